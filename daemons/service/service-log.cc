/*
 * Writes the service's error log in two ways that share one path and one line prefix. Ordinary
 * messages go through log_message, which may allocate and ask the C library for the local time,
 * and which stores the zone offset on the way. The SIGSEGV handler may do neither, so it works
 * from the stored path and offset and does its own date arithmetic and number formatting.
 * Service_Log_Catch_Crash fills that stored state first and installs the handler last.
 */
#include "daemons/service/service-log.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "daemons/common/daemon-process.h"
#include "nas/nas.h"

namespace {

constexpr int kMaxFrames = 10;
constexpr size_t kPrefixSize = 96;  // "[ 2026/12/13 03:12:22 ] " and room for any int fields

// What the crash handler needs, made before any crash: it may not allocate or read the zone.
char g_szLogPath[4096];
// Seconds to add to UTC. The handler can interrupt a store, so the value is atomic and is read
// whole.
std::atomic<long> g_lUtcOffset{0};
alignas(16) char g_altStack[64 * 1024];

// Used inside the handler too, so it calls nothing but open. O_NOFOLLOW makes the open fail when
// the log's last path component is a symbolic link; the message is then dropped.
int Open_Log(const char* path) {
    return open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// ---------------------------------------------------------------- async-signal-safe formatting

// Civil date of a count of days since 1970-01-01 (proleptic Gregorian calendar).
void Civil_From_Days(long days, long* year, int* month, int* day) {
    // Counts from 1 March of year 0, so that a leap day falls at the end of the counted year. Day
    // 0 becomes 719468: era 4, year of era 369, day of year 306, mp 10, which gives 1 January
    // 1970.
    days += 719468;
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const long doe = days - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

// Writes value in decimal, zero-padded to width digits; the position after it.
char* Put_Number(char* out, long value, int width) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    // Negating as unsigned also works for the smallest long, whose positive value does not fit in
    // a long.
    unsigned long rest = negative ? 0UL - static_cast<unsigned long>(value) : value;
    do {
        digits[n++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0 && n < static_cast<int>(sizeof digits));
    if (negative)
        *out++ = '-';
    // The sign is not counted in width: 7 with width 2 gives "07", -7 gives "-07". No terminator
    // is written; callers go by the returned position.
    for (int pad = n; pad < width; ++pad)
        *out++ = '0';
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

char* Put_Text(char* out, const char* text) {
    while (*text != '\0')
        *out++ = *text++;
    return out;
}

// The line prefix for now, by the zone offset last seen outside the handler.
size_t Safe_Prefix(char (&out)[kPrefixSize]) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long local = static_cast<long>(now.tv_sec) + g_lUtcOffset.load();
    long days = local / 86400;
    long seconds = local % 86400;
    // Division rounds toward zero, so a time before 1970 leaves a negative rest: -1 becomes second
    // 86399 of day -1.
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    long year = 0;
    int month = 0;
    int day = 0;
    Civil_From_Days(days, &year, &month, &day);
    char* p = Put_Text(out, "[ ");
    p = Put_Number(p, year, 4);
    *p++ = '/';
    p = Put_Number(p, month, 2);
    *p++ = '/';
    p = Put_Number(p, day, 2);
    *p++ = ' ';
    p = Put_Number(p, seconds / 3600, 2);
    *p++ = ':';
    p = Put_Number(p, seconds / 60 % 60, 2);
    *p++ = ':';
    p = Put_Number(p, seconds % 60, 2);
    p = Put_Text(p, " ] ");
    return static_cast<size_t>(p - out);
}

void Write_Safe(int fd, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        // Any other error ends the attempt: the handler has nowhere to report it and must still
        // reach raise.
        if (n <= 0)
            return;
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void On_Crash(int sig) {
    const int saved_errno = errno;
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    const int fd = Open_Log(g_szLogPath);
    if (fd >= 0) {
        char prefix[kPrefixSize];
        char line[96];
        // Taken once, so that every line of one crash carries the same time.
        const size_t prefix_len = Safe_Prefix(prefix);
        char* p = Put_Text(line, "Obtained ");
        p = Put_Number(p, count, 1);
        p = Put_Text(p, " stack frames.\n");
        Write_Safe(fd, prefix, prefix_len);
        Write_Safe(fd, line, static_cast<size_t>(p - line));
        for (int i = 0; i < count; ++i) {
            Write_Safe(fd, prefix, prefix_len);
            backtrace_symbols_fd(&frames[i], 1, fd);  // one line, ended by a line feed
        }
        close(fd);
    }
    // Ends the process by the same signal: whoever waits for it sees the crash.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // The default action must be back before the signal is unblocked and raised, or raise would
    // enter this handler again. The kernel blocks the signal while its handler runs, hence the
    // unblocking.
    sigaction(sig, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    errno = saved_errno;
    raise(sig);
}

// When the conversion fails, the offset stored earlier stays in use.
void Remember_Utc_Offset(time_t now) {
    tm local{};
    if (localtime_r(&now, &local) != nullptr)
        g_lUtcOffset.store(local.tm_gmtoff);
}

}  // namespace

void log_message(const char* format, ...) {
    const time_t now = time(nullptr);
    Remember_Utc_Offset(now);
    char prefix[kPrefixSize];
    Daemon_Log_Prefix(prefix, sizeof prefix);
    va_list args;
    va_start(args, format);
    char* body = nullptr;
    const int len = vasprintf(&body, format, args);
    va_end(args);
    // After a failure the content of body is not defined, so it must not be freed.
    if (len < 0)
        return;
    // Joined first so that prefix and text are handed over as one piece. No line feed is added;
    // the format must bring its own.
    const std::string line = std::string(prefix) + body;
    free(body);
    const int fd = Open_Log(Nas_Path(TVK_ERROR_LOG).c_str());
    if (fd < 0)
        return;
    Nas_Write_All(fd, line.data(), line.size());
    close(fd);
}

void Service_Log_Catch_Crash(void) {
    snprintf(g_szLogPath, sizeof g_szLogPath, "%s", Nas_Path(TVK_ERROR_LOG).c_str());
    Remember_Utc_Offset(time(nullptr));
    // The first backtrace loads the unwinder; a crash must not be the first.
    void* warm[1];
    backtrace(warm, 1);
    stack_t stack{};
    stack.ss_sp = g_altStack;
    stack.ss_size = sizeof g_altStack;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = On_Crash;
    // A stack overflow leaves no room for a handler on the crashed stack; this flag moves it to
    // g_altStack.
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}
