/*
 * Formats messages and either queues them for a front end or prints them at once, and writes trace
 * lines to a separate stream chosen by the environment. The message functions meet in cx_vmsg,
 * which holds one lock while it formats and delivers, so the queue pointers, the count and the
 * queuing switch change together. The trace path takes no message lock and builds its whole line
 * before writing it. Both paths put errno back, so logging can sit between a failed call and the
 * code that examines its error.
 */
#include "libcorvex/log.h"

#include <string.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "libcorvex/platform.h"
#include "libcorvex/utils.h"

cx_msg_level __cx_message_level = CX_MSG_ERR;

// Queue state, guarded by the message lock.
static bool messageQueuing = false;
static cx_msg_list* messageQueue = nullptr;
// Points at the link the next message goes into: messageQueue itself while the queue is empty,
// otherwise the next field of the last record. Appending therefore needs no walk and no special
// case.
static cx_msg_list** messageQueueTail = &messageQueue;
static int messageQueueCount = 0;

// Made on first use; a function-local static is initialised once even when two threads log
// their first message at the same moment.
static cx_lock* cx_messageLock() {
    static cx_lock* const lock = cx_lockNew();
    return lock;
}

namespace {
// Holds the message lock for a scope (a lock that could not be made is simply not taken).
struct MessageLockGuard {
    // Member initialisers run before the constructor body, so the lock exists by the time it is
    // taken.
    cx_lock* lock = cx_messageLock();
    MessageLockGuard() {
        if (lock != nullptr)
            cx_lockLock(lock);
    }
    ~MessageLockGuard() {
        if (lock != nullptr)
            cx_lockUnlock(lock);
    }
    MessageLockGuard(const MessageLockGuard&) = delete;
    MessageLockGuard& operator=(const MessageLockGuard&) = delete;
};
}  // namespace

cx_msg_level cx_getMessageLevel(void) {
    // Relaxed order is enough because the level guards no other data; a thread may merely notice a
    // change a little late.
    return __atomic_load_n(&__cx_message_level, __ATOMIC_RELAXED);
}

void cx_setMessageLevel(cx_msg_level level) {
    __atomic_store_n(&__cx_message_level, level, __ATOMIC_RELAXED);
}

void cx_setMessageQueuing(bool enabled) {
    MessageLockGuard guard;
    messageQueuing = enabled;
}

bool cx_getMessageQueuing(void) {
    MessageLockGuard guard;
    return messageQueuing;
}

cx_msg_list* cx_getQueuedMessages(void) {
    MessageLockGuard guard;
    cx_msg_list* list = messageQueue;
    messageQueue = nullptr;
    // Without this reset the next message would be linked into the list just handed to the caller.
    messageQueueTail = &messageQueue;
    messageQueueCount = 0;
    return list;
}

void cx_freeMessageList(cx_msg_list* list) {
    while (list != nullptr) {
        cx_msg_list* next = list->next;
        free(list->message);
        free(list->name);
        free(list);
        list = next;
    }
}

/***
****  Trace stream
***/

// Decided once from CX_DEBUG_FD: 1 is standard output, 2 standard error, anything else none.
FILE* cx_getLog(void) {
    // The environment is read on the first call only; changing the variable later has no effect.
    static FILE* const stream = []() -> FILE* {
        const char* value = getenv("CX_DEBUG_FD");
        if (value == nullptr || *value == '\0')
            return nullptr;
        const int fd = atoi(value);
        if (fd == 1)
            return stdout;
        if (fd == 2)
            return stderr;
        return nullptr;
    }();
    return stream;
}

bool cx_deepLoggingIsActive(void) {
    static const bool active = cx_getLog() != nullptr;
    return active;
}

struct tm* cx_localtime_r(const time_t* clock, struct tm* result) {
    return localtime_r(clock, result);
}

char* cx_getLogTimeStr(char* buf, int buflen) {
    if (buf == nullptr || buflen <= 0)
        return buf;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const time_t seconds = tv.tv_sec;
    struct tm now;
    char clock[64];
    if (cx_localtime_r(&seconds, &now) == nullptr ||
        strftime(clock, sizeof(clock), "%H:%M:%S", &now) == 0)
        clock[0] = '\0';
    // Microseconds are cut down to whole milliseconds: 45678 gives 45, printed as ".045".
    cx_snprintf(buf, static_cast<size_t>(buflen), "%s.%03d", clock,
                static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

static const char* cx_baseName(const char* file) {
    const char* slash = file != nullptr ? strrchr(file, '/') : nullptr;
    return slash != nullptr ? slash + 1 : (file != nullptr ? file : "");
}

void cx_deepLog(const char* file, int line, const char* name, const char* fmt, ...) {
    FILE* stream = cx_getLog();
    if (stream == nullptr)
        return;
    // Allocation and stream output may change errno, so the caller's value is kept until the end.
    const int saved_errno = errno;
    char timestr[64];
    std::string text = "[";
    text += cx_getLogTimeStr(timestr, sizeof(timestr));
    text += "] ";
    if (name != nullptr) {
        text += name;
        text += ' ';
    }
    va_list args;
    va_start(args, fmt);
    char* message = cx_strdup_vprintf(fmt, args);
    va_end(args);
    if (message != nullptr) {
        text += message;
        free(message);
    }
    char where[512];
    cx_snprintf(where, sizeof(where), " (%s:%d)\n", cx_baseName(file), line);
    text += where;
    // The line goes out in a single call, which keeps lines from different threads from mixing.
    fputs(text.c_str(), stream);
    errno = saved_errno;
}

/***
****  Messages
***/

// Appends a copy of text to the queue, dropping the oldest message past the cap. Called with
// the message lock held.
static void cx_queueMessage(const char* file, int line, cx_msg_level level, const char* name,
                            const char* text) {
    auto* record = static_cast<cx_msg_list*>(calloc(1, sizeof(cx_msg_list)));
    if (record == nullptr)
        return;
    record->level = level;
    record->when = cx_time();
    record->message = cx_strdup(text);
    record->name = cx_strdup(name);
    record->file = file;
    record->line = line;
    // A NULL name is legal and is no failure. If a needed copy could not be made, the whole record
    // is dropped, so queued records always have their text.
    if (record->message == nullptr || (name != nullptr && record->name == nullptr)) {
        cx_freeMessageList(record);
        return;
    }
    *messageQueueTail = record;
    messageQueueTail = &record->next;
    // The new record is linked before the cap is tested: the count reaches 10001, the oldest
    // record goes, and it is 10000 again.
    if (++messageQueueCount > CX_MAX_MSG_LOG) {
        cx_msg_list* oldest = messageQueue;
        messageQueue = oldest->next;
        if (messageQueue == nullptr)
            messageQueueTail = &messageQueue;
        // cx_freeMessageList follows next, so the record must be cut off first or the whole queue
        // would be freed with it.
        oldest->next = nullptr;
        cx_freeMessageList(oldest);
        --messageQueueCount;
    }
}

static void cx_printMessage(const char* name, const char* text) {
    FILE* stream = cx_getLog();
    // Ordinary messages still need somewhere to go when no trace stream was chosen.
    if (stream == nullptr)
        stream = stderr;
    char timestr[64];
    cx_getLogTimeStr(timestr, sizeof(timestr));
    if (name != nullptr)
        fprintf(stream, "[%s] %s: %s\n", timestr, name, text);
    else
        fprintf(stream, "[%s] %s\n", timestr, text);
    fflush(stream);
}

void cx_vmsg(const char* file, int line, cx_msg_level level, const char* name, const char* fmt,
             va_list args) {
    const int saved_errno = errno;
    {
        // The inner scope releases the lock before errno is restored, so unlocking cannot disturb
        // the restored value either.
        MessageLockGuard guard;
        char text[1024];
        cx_vsnprintf(text, sizeof(text), fmt, args);
        // A message that formats to nothing is neither queued nor printed.
        if (text[0] != '\0') {
            if (messageQueuing)
                cx_queueMessage(file, line, level, name, text);
            else
                cx_printMessage(name, text);
        }
    }
    errno = saved_errno;
}

void cx_msg(const char* file, int line, cx_msg_level level, const char* name, const char* fmt,
            ...) {
    va_list args;
    va_start(args, fmt);
    cx_vmsg(file, line, level, name, fmt, args);
    va_end(args);
}

void cx_msg_positional(const char* file, int line, cx_msg_level level, const char* name,
                       const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    cx_vmsg(file, line, level, name, cx_strip_positional_args(fmt), args);
    va_end(args);
}
