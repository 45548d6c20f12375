/*
 * Turns numbers from the torrent daemon into short display texts and replaces text in malloc'd
 * strings. The formatters build their text in a stack buffer or a string and hand it out through
 * Text_Copy, which limits the length and allocates the caller's copy. Cx_Init_Formatter must run
 * first, since the size, memory and speed texts take their units from the torrent library's shared
 * state. The status functions are layered: one reads the facts from a torrent, one allocates, and
 * Cx_Status_Text_Of picks the words.
 */
#include "task-library/formatters.h"

#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>

#include "libcorvex/variant-interface.h"

namespace {

// Every text fits 31 characters and its end.
constexpr size_t kTextSize = 32;
// Cx_Convert_Status_Of passes a buffer of the header's size and copies it with this file's limit.
// If the two sizes drifted apart, status texts could be cut.
static_assert(kTextSize == CX_STATUS_TEXT_SIZE, "a status text is a formatter's text");

// Copies at most 31 characters and adds the end. The result is null when memory runs out, and
// callers pass that on.
char* Text_Copy(const char* text) {
    return strndup(text, kTextSize - 1);
}

// printf into a text of at most 31 characters (longer output is cut).
char* __attribute__((format(printf, 1, 2))) Text_Printf(const char* format, ...) {
    char buf[kTextSize];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0)
        buf[0] = '\0';
    return Text_Copy(buf);
}

// Just 1 takes the singular, so 0 gives "0 seconds".
std::string Plural_Part(long count, const char* singular, const char* plural) {
    char buf[64];
    snprintf(buf, sizeof buf, "%ld %s", count, count == 1 ? singular : plural);
    return buf;
}

// The larger unit alone, or joined with the next smaller one when that is not 0 and the larger
// count is below 4.
std::string Two_Parts(long big, const std::string& big_text, long small,
                      const std::string& small_text) {
    // 1 day and 1 hour give "1 day, 1 hour", while 4 days and 1 hour give "4 days", as the smaller
    // unit matters little by then.
    if (small != 0 && big < 4)
        return big_text + ", " + small_text;
    return big_text;
}

std::string Cx_Str_Time(long seconds) {
    if (seconds < 0)
        return "- -";
    // Each remainder is taken within the next larger unit: 90061 seconds are 1 day, 1 hour, 1
    // minute and 1 second, shown as "1 day, 1 hour". Only neighbouring units are joined, so 1 day
    // and 2 minutes show as "1 day".
    const long days = seconds / 86400;
    const long hours = (seconds % 86400) / 3600;
    const long minutes = (seconds % 3600) / 60;
    const long secs = seconds % 60;
    const std::string d = Plural_Part(days, "day", "days");
    const std::string h = Plural_Part(hours, "hour", "hours");
    const std::string m = Plural_Part(minutes, "minute", "minutes");
    const std::string s = Plural_Part(secs, "second", "seconds");
    if (days != 0)
        return Two_Parts(days, d, hours, h);
    if (hours != 0)
        return Two_Parts(hours, h, minutes, m);
    if (minutes != 0)
        return Two_Parts(minutes, m, secs, s);
    return s;
}

}  // namespace

void Cx_Init_Formatter(void) {
    cx_formatter_mem_init(1024, "KB", "MB", "GB", "TB");
    cx_formatter_size_init(1024, "KB", "MB", "GB", "TB");
    cx_formatter_speed_init(1024, "KB/s", "MB/s", "GB/s", "TB/s");
}

char* Cx_Convert_Size(long bytes) {
    // Negative counts are shown as the plain number. Counts below 1024 are written here in bytes,
    // because the units set up for the library start at "KB".
    if (bytes < 0)
        return Text_Printf("%ld", bytes);
    if (bytes == 0)
        return Text_Copy("0");
    if (bytes < 1024)
        return Text_Printf("%ld B", bytes);
    char buf[kTextSize];
    return Text_Copy(cx_formatter_size_B(buf, bytes, sizeof buf));
}

char* Cx_Convert_Mem(long bytes) {
    if (bytes == 0)
        return Text_Copy("0");
    char buf[kTextSize];
    return Text_Copy(cx_formatter_mem_B(buf, bytes, sizeof buf));
}

char* Cx_Convert_Speed(long bytes_per_second) {
    // Before Cx_Init_Formatter the kilo is 0; the speed is then shown in bytes, not as a
    // division by zero.
    const double kilo = cx_speed_K != 0 ? static_cast<double>(cx_speed_K) : 1.0;
    char buf[kTextSize];
    return Text_Copy(
        cx_formatter_speed_KBps(buf, static_cast<double>(bytes_per_second) / kilo, sizeof buf));
}

// 0.12345 becomes 12.345 and shows as "12.3%"; 0.05678 shows as "5.67%". The value is truncated
// before printing because printf rounds: 99.96 would otherwise appear as "100.0%" for a torrent
// that is not finished.
char* Cx_Convert_Percent(double fraction) {
    const double p = fraction * 100.0;
    if (p > 100.0)
        return Text_Copy("100%");
    const int decimals = p < 10.0 ? 2 : (p < 100.0 ? 1 : 0);
    return Text_Printf("%.*f%%", decimals, cx_truncd(p, decimals));
}

char* Cx_Convert_Date(time_t when) {
    struct tm local {};
    // localtime_r is given a buffer of this call's own, so threads do not overwrite each other's
    // date. A time it cannot convert is shown like a missing one.
    if (when <= 0 || localtime_r(&when, &local) == nullptr)
        return Text_Copy("- -");
    return Text_Printf("%d/%02d/%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min);
}

char* Cx_Convert_Time(long seconds) {
    return Text_Copy(Cx_Str_Time(seconds).c_str());
}

// Fills out and returns the length without the end. facts must not be null; a fact that is absent
// falls back to "Stopped", "Verifying (0%)" or "Seeding".
size_t Cx_Status_Text_Of(long status, const Cx_Status_Facts* facts, char out[CX_STATUS_TEXT_SIZE]) {
    const char* name = "";
    switch (status) {
        case 0:
            name = facts->has_done && facts->done == 1.0 ? "Finished" : "Stopped";
            break;
        case 1:
            name = "Will Verify";
            break;
        case 2: {
            // A progress that is not finite counts as 0. The percentage is rounded down, so 0.456
            // shows as 45% and 0.999 as 99%, not 100%.
            const double progress =
                facts->has_progress && isfinite(facts->progress) ? facts->progress : 0;
            const int n = snprintf(out, CX_STATUS_TEXT_SIZE, "%s (%.0f%%)", "Verifying",
                                   floor(progress * 100.0));
            if (n < 0) {
                out[0] = '\0';
                return 0;
            }
            // snprintf returns the length it wanted to write, which can exceed the buffer. The cap
            // makes the result the length really in out.
            return std::min(static_cast<size_t>(n), size_t{CX_STATUS_TEXT_SIZE - 1});
        }
        case 3:
        case 5:
            name = "Queued";
            break;
        case 4:
            name = "Downloading";
            break;
        case 6:
            name = !facts->has_left || facts->left < 1 ? "Seeding" : "Uploading";
            break;
        default:
            break;
    }
    const size_t len = strlen(name);
    memcpy(out, name, len + 1);
    return len;
}

char* Cx_Convert_Status_Of(long status, const Cx_Status_Facts* facts) {
    char text[CX_STATUS_TEXT_SIZE];
    Cx_Status_Text_Of(status, facts, text);
    return Text_Copy(text);
}

char* Cx_Convert_Status(struct cx_benc* torrent, long status) {
    // All facts start as absent, so a null torrent still gets a name for its status.
    Cx_Status_Facts facts{};
    if (torrent != nullptr) {
        // Looked up only where the status needs them.
        if (status == 0)
            facts.has_done = cx_bencDictFindReal(torrent, "percentDone", &facts.done);
        if (status == 2)
            facts.has_progress = cx_bencDictFindReal(torrent, "recheckProgress", &facts.progress);
        if (status == 6)
            facts.has_left = cx_bencDictFindInt(torrent, "leftUntilDone", &facts.left);
    }
    return Cx_Convert_Status_Of(status, &facts);
}

int Cx_Str_Replace(char** text, const char* from, const char* to) {
    if (text == nullptr || *text == nullptr || from == nullptr || to == nullptr)
        return -1;
    const size_t from_len = strlen(from);
    // strstr finds an empty text at any position and the search would not move forward, so the
    // loop below would not end.
    if (from_len == 0)
        return 0;
    std::string result;
    // Running out of memory becomes a return code here, since callers use this as a C function and
    // cannot handle an exception.
    try {
        const char* rest = *text;
        for (const char* hit = strstr(rest, from); hit != nullptr; hit = strstr(rest, from)) {
            result.append(rest, static_cast<size_t>(hit - rest));
            result.append(to);
            rest = hit + from_len;
        }
        result.append(rest);
    } catch (const std::bad_alloc&) {
        return 1;
    }
    // The new text is complete before the old one is freed, so a failure leaves *text usable. On
    // success the pointer changes even if nothing was found, so callers must not keep the old one.
    char* copy = static_cast<char*>(malloc(result.size() + 1));
    if (copy == nullptr)
        return 1;
    memcpy(copy, result.c_str(), result.size() + 1);
    free(*text);
    *text = copy;
    return 0;
}
