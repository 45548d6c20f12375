/*
 * General helpers for a C-style library: allocation, string handling, locale-independent
 * formatting, timers, number parsing, file moves and saves, URL parsing, Base64, hex and UTF-8
 * cleaning. Most functions stand alone, but a few small ones carry the rest: string results are
 * usually built by cx_strndup on the malloc heap and belong to the caller, and number formatting
 * goes through cx_vsnprintf, which switches the thread to the "C" locale. File work is layered,
 * with cx_readFully and cx_writeFully under loading, copying and saving. Error reporting differs
 * by function: some return -1 or null with errno set, while cx_syncFolder and cx_saveFile return
 * the error number itself. Several functions keep per-thread buffers, so their results last only
 * until the next call on that thread.
 */
#include "libcorvex/utils.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <fcntl.h>
#include <iconv.h>
#include <libgen.h>
#include <locale.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "libcorvex/ConvertUTF.h"
#include "libcorvex/log.h"

/***
****  Memory
***/

void* cx_malloc(size_t size) {
    // A size of zero gives null without calling malloc, so a null result means failure only when
    // the size was not zero.
    return size != 0 ? malloc(size) : nullptr;
}

void* cx_malloc0(size_t size) {
    return size != 0 ? calloc(1, size) : nullptr;
}

void cx_free(void* p) {
    free(p);
}

void* cx_memdup(const void* src, size_t byteCount) {
    // Null covers three cases here: no source, nothing to copy, or no memory.
    if (src == nullptr || byteCount == 0)
        return nullptr;
    void* copy = malloc(byteCount);
    if (copy != nullptr)
        memcpy(copy, src, byteCount);
    return copy;
}

static size_t cx_pageSize() {
    // Computed once; a function-local static is initialised safely even with several threads.
    static const size_t size = [] {
        const long n = sysconf(_SC_PAGESIZE);
        // If sysconf reports an error (-1), 4096 is used, so cx_valloc never divides by zero.
        return n > 0 ? static_cast<size_t>(n) : size_t{4096};
    }();
    return size;
}

void* cx_valloc(size_t bufLen) {
    const size_t page = cx_pageSize();
    // Rejects sizes whose rounding below would wrap past SIZE_MAX and give a block that is far too
    // small.
    if (bufLen > SIZE_MAX - page)
        return nullptr;
    // Rounds up to whole pages. With a page of 4096, 5000 becomes 9095 / 4096 * 4096 = 8192, while
    // 4096 stays 4096 and 0 stays 0.
    const size_t rounded = (bufLen + page - 1) / page * page;
    if (rounded == 0)
        return nullptr;
    void* buf = nullptr;
    if (posix_memalign(&buf, page, rounded) == 0)
        return buf;
    // Falls back to an unaligned block of the same size, so callers may not rely on the alignment.
    // Either kind of block is released with free.
    return malloc(rounded);
}

/***
****  Strings
***/

char* cx_strdup(const char* in) {
    return cx_strndup(in, -1);
}

char* cx_strndup(const void* in, int len) {
    if (in == nullptr)
        return nullptr;
    // A negative len means "up to the terminator". Otherwise exactly len bytes are copied, NULs
    // included, so the source must have that many readable bytes and need not be terminated.
    const size_t n = len < 0 ? strlen(static_cast<const char*>(in)) : static_cast<size_t>(len);
    auto* out = static_cast<char*>(malloc(n + 1));
    if (out == nullptr)
        return nullptr;
    memcpy(out, in, n);
    out[n] = '\0';
    return out;
}

// The library's texts (logs, JSON, unit texts) always use a "." decimal point.
locale_t cx_cLocale() {
    // Made once and kept for the life of the process, because threads may have it selected at any
    // moment. It is null if newlocale fails, and cx_vsnprintf then formats in the thread's current
    // locale.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

int cx_vsnprintf(char* buf, size_t buflen, const char* fmt, va_list args) {
    const locale_t c = cx_cLocale();
    // uselocale only changes the calling thread's locale.
    const locale_t previous = c != nullptr ? uselocale(c) : nullptr;
    // The result is the full length the text needs, even if buflen was smaller. cx_strdup_vprintf
    // depends on this to size its second attempt.
    const int n = vsnprintf(buf, buflen, fmt, args);
    if (previous != nullptr)
        uselocale(previous);
    // After a formatting error the buffer's content is unspecified, so it is made an empty string
    // that callers can still print.
    if (n < 0 && buf != nullptr && buflen > 0)
        buf[0] = '\0';
    return n;
}

int cx_snprintf(char* buf, size_t buflen, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = cx_vsnprintf(buf, buflen, fmt, args);
    va_end(args);
    return n;
}

char* cx_strdup_vprintf(const char* fmt, va_list args) {
    char small[2048];
    va_list again;
    // The first formatting pass uses up args, so the second pass for long texts needs its own
    // copy, taken before that pass.
    va_copy(again, args);
    const int n = cx_vsnprintf(small, sizeof(small), fmt, args);
    char* out = nullptr;
    // Up to 2047 characters fit beside the terminator and are copied from the stack. A text of
    // 2048 goes to the other branch, which allocates 2049 bytes and formats again.
    if (n >= 0 && static_cast<size_t>(n) < sizeof(small)) {
        out = cx_strndup(small, n);
    } else if (n >= 0) {
        out = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
        if (out != nullptr)
            cx_vsnprintf(out, static_cast<size_t>(n) + 1, fmt, again);
    }
    va_end(again);
    return out;
}

char* cx_strdup_printf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char* out = cx_strdup_vprintf(fmt, args);
    va_end(args);
    return out;
}

size_t cx_strlcpy(char* dst, const char* src, size_t siz) {
    const size_t len = strlen(src);
    if (siz > 0) {
        // Keeps one byte for the terminator. "abcdef" with siz 4 stores "abc" and returns 6, so a
        // result of siz or more tells the caller that the text was cut.
        const size_t n = len < siz - 1 ? len : siz - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

const char* cx_strerror(int i) {
    // strerror_r keeps the text per call; the GNU form returns a static or the given buffer.
    static thread_local char buf[128];
    // The buffer belongs to the thread, so a second call on the same thread may overwrite the text
    // of the first. Copy it if both are needed.
    const char* text = strerror_r(i, buf, sizeof(buf));
    return text != nullptr && *text != '\0' ? text : "Unknown Error";
}

int cx_strcmp0(const char* str1, const char* str2) {
    if (str1 != nullptr && str2 != nullptr)
        return strcmp(str1, str2);
    // Null sorts before every string, the empty one included, and two nulls are equal, which gives
    // sorting a consistent order.
    if (str1 != nullptr)
        return 1;
    if (str2 != nullptr)
        return -1;
    return 0;
}

char* cx_strsep(char** str, const char* delims) {
    return strsep(str, delims);
}

char* cx_strstrip(char* str) {
    if (str == nullptr)
        return nullptr;
    // Trailing space goes first, so an all-blank string shrinks to length 0 and the second loop
    // stops at once. "  ab " gets len 4 and start 2, and two bytes are moved to the front. The
    // cast to unsigned char matters because isspace is undefined for negative values.
    size_t len = strlen(str);
    while (len > 0 && isspace(static_cast<unsigned char>(str[len - 1])))
        --len;
    size_t start = 0;
    while (start < len && isspace(static_cast<unsigned char>(str[start])))
        ++start;
    // The text slides to the front instead of returning a pointer into the middle, so the caller
    // can still free the pointer it passed. The two areas may overlap, hence memmove.
    memmove(str, str + start, len - start);
    str[len - start] = '\0';
    return str;
}

bool cx_str_has_suffix(const char* str, const char* suffix) {
    if (str == nullptr)
        return false;
    // A null suffix counts as empty, and so matches any string that is not null.
    if (suffix == nullptr)
        return true;
    const size_t str_len = strlen(str);
    const size_t suffix_len = strlen(suffix);
    // The length test must come first, or the pointer computed after it would lie before the start
    // of str. Case is ignored, so "a.TXT" ends with ".txt".
    return suffix_len <= str_len &&
           strncasecmp(str + str_len - suffix_len, suffix, suffix_len) == 0;
}

const char* cx_memmem(const char* haystack, size_t haystacklen, const char* needle,
                      size_t needlelen) {
    // An empty needle matches at the start, and this is tested before the null checks, so a null
    // haystack then comes back as null.
    if (needlelen == 0)
        return haystack;
    if (haystack == nullptr || needle == nullptr)
        return nullptr;
    return static_cast<const char*>(memmem(haystack, haystacklen, needle, needlelen));
}

const char* cx_strip_positional_args(const char* str) {
    if (str == nullptr)
        return nullptr;
    // One buffer per thread, so that threads logging at once never share a result.
    static thread_local std::string buf;
    // Clearing invalidates the pointer returned by this thread's previous call, so a caller must
    // use one result before asking for the next.
    buf.clear();
    bool changed = false;
    for (const char* in = str; *in != '\0';) {
        const char c = *in++;
        buf.push_back(c);
        if (c != '%')
            continue;
        // Looks ahead without moving in, since digits after "%" may be a width. "%1$s" becomes
        // "%s", while "%10d" has no "$" and keeps its digits.
        const char* digits = in;
        while (isdigit(static_cast<unsigned char>(*digits)))
            ++digits;
        if (digits != in && *digits == '$') {
            in = digits + 1;
            changed = true;
        }
        // Drops the thousands-grouping flag too. It is tested after the position, so "%1$'d" loses
        // both and becomes "%d".
        if (*in == '\'') {
            ++in;
            changed = true;
        }
    }
    // A text that needed no change is returned as the caller's own pointer. The result must
    // therefore not be freed, and its lifetime depends on which case applied.
    return changed ? buf.c_str() : str;
}

/***
****  Time
***/

time_t __cx_current_time = 0;

uint64_t cx_time_msec(void) {
    struct timeval tv;
    // This is wall-clock time, which can jump forwards or backwards when the system clock is set,
    // so a difference between two readings may be negative.
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

void cx_wait_msec(long msec) {
    if (msec <= 0)
        return;
    // Splits the time so that the nanoseconds stay below one second, as nanosleep requires: 1500
    // gives 1 s and 500000000 ns. On an interruption nanosleep writes the remaining time back into
    // left, and the loop continues with that.
    struct timespec left = {msec / 1000, (msec % 1000) * 1000000};
    // Sleeps the whole time even when a signal interrupts it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void cx_eventFreeAndClear(event** ev) {
    // The pointer is set to null afterwards, so calling this again on the same variable does
    // nothing.
    if (*ev != nullptr)
        event_free(*ev);
    *ev = nullptr;
}

void cx_closeAndClear(int* fd) {
    // Descriptor 0 is valid, so only negative values mean "not open". Storing -1 keeps a second
    // call from closing a number the system has since given to another file.
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void cx_timerAdd(struct event* timer, int seconds, int microseconds) {
    const struct timeval tv = {seconds, microseconds};
    event_add(timer, &tv);
}

void cx_timerAddMsec(struct event* timer, int msec) {
    // 1500 ms becomes 1 s and 500000 microseconds, which keeps the second part below one million.
    cx_timerAdd(timer, msec / 1000, (msec % 1000) * 1000);
}

char* evbuffer_free_to_str(struct evbuffer* buf) {
    if (buf == nullptr)
        return nullptr;
    // The length is taken first because the buffer's content may hold NUL bytes. The caller
    // receives no length, so such content looks shorter when read as a C string.
    const size_t n = evbuffer_get_length(buf);
    auto* out = static_cast<char*>(malloc(n + 1));
    if (out != nullptr) {
        evbuffer_copyout(buf, out, n);
        out[n] = '\0';
    }
    // The buffer is consumed even when the allocation failed, so the caller must not touch it
    // after this call.
    evbuffer_free(buf);
    return out;
}

/***
****  Numbers and arrays
***/

double cx_getRatio(uint64_t numerator, uint64_t denominator) {
    // Zero over zero gives CX_RATIO_NA, and anything else over zero gives CX_RATIO_INF.
    // cx_strratio turns both markers into words.
    if (denominator > 0)
        return static_cast<double>(numerator) / static_cast<double>(denominator);
    return numerator > 0 ? CX_RATIO_INF : CX_RATIO_NA;
}

double cx_truncd(double x, int precision) {
    // Infinities and NaN have no decimal digits to cut, so they pass through unchanged.
    if (!std::isfinite(x))
        return x;
    if (precision < 0)
        precision = 0;
    // Room for the widest double printed with 14 decimals (309 digits, sign, point, decimals),
    // printed without the process's locale so that the point is always ".".
    char text[400];
    // Cutting text avoids the error of multiplying and flooring. 0.29 is stored slightly too low,
    // and 0.29 * 100 would floor to 28, but with 14 decimals it prints as 0.29000000000000 and
    // cuts to 0.29 at precision 2.
    const auto printed = std::to_chars(text, text + sizeof(text), x, std::chars_format::fixed, 14);
    if (printed.ec != std::errc())
        return x;
    char* end = printed.ptr;
    char* point = std::find(text, end, '.');
    if (point != end) {
        // With no decimals the point goes as well. Cutting digits rounds towards zero, so 1.999 at
        // precision 2 gives 1.99 and -1.999 gives -1.99. A precision of 14 reaches the end of the
        // text and cuts nothing.
        char* cut = precision == 0 ? point : point + 1 + precision;
        if (cut < end)
            end = cut;
    }
    double value = 0;
    const auto parsed = std::from_chars(text, end, value);
    return parsed.ec == std::errc() ? value : x;
}

char* cx_strtruncd(char* buf, double x, int precision, size_t buflen) {
    if (precision < 0)
        precision = 0;
    // "%.*f" alone would round 1.999 to "2.00". Since the value is truncated to the same precision
    // first, the text is "1.99".
    cx_snprintf(buf, buflen, "%.*f", precision, cx_truncd(x, precision));
    return buf;
}

char* cx_strpercent(char* buf, double x, size_t buflen) {
    // Fewer decimals as the number grows: 9.999 prints as "9.99", 45.67 as "45.6" and 123.4 as
    // "123". Truncating means 99.99 shows as "99.9" and never as 100.
    const int decimals = x < 10.0 ? 2 : (x < 100.0 ? 1 : 0);
    return cx_strtruncd(buf, x, decimals, buflen);
}

char* cx_strratio(char* buf, size_t buflen, double ratio, const char* infinity) {
    // Compared as ints, as the two markers are; a NaN or a huge value is neither marker.
    const bool in_int_range = ratio > INT_MIN - 1.0 && ratio < INT_MAX + 1.0;
    const int as_int = in_int_range ? static_cast<int>(ratio) : 0;
    if (in_int_range && as_int == CX_RATIO_NA)
        cx_snprintf(buf, buflen, "%s", "None");
    else if (in_int_range && as_int == CX_RATIO_INF)
        cx_snprintf(buf, buflen, "%s", infinity != nullptr ? infinity : "");
    else
        cx_strpercent(buf, ratio, buflen);
    return buf;
}

uint64_t cx_htonll(uint64_t x) {
    const uint32_t high = static_cast<uint32_t>(x >> 32);
    const uint32_t low = static_cast<uint32_t>(x);
    // On a little-endian machine each half has its bytes reversed and the halves change places, so
    // 0x0102030405060708 becomes 0x0807060504030201. cx_ntohll does the same steps, so it undoes
    // this.
    return (static_cast<uint64_t>(htonl(low)) << 32) | htonl(high);
}

uint64_t cx_ntohll(uint64_t x) {
    const uint32_t high = static_cast<uint32_t>(x >> 32);
    const uint32_t low = static_cast<uint32_t>(x);
    return (static_cast<uint64_t>(ntohl(low)) << 32) | ntohl(high);
}

void cx_removeElementFromArray(void* array, size_t index_to_remove, size_t sizeof_element,
                               size_t nmemb) {
    // Rejecting an index at or past the end also keeps the subtraction in the memmove size from
    // wrapping below zero.
    if (array == nullptr || index_to_remove >= nmemb)
        return;
    auto* a = static_cast<char*>(array);
    // Removing index 1 of 5 moves three elements down, and removing the last moves none. The last
    // slot keeps its old bytes, and the caller must lower its own count.
    memmove(a + sizeof_element * index_to_remove, a + sizeof_element * (index_to_remove + 1),
            sizeof_element * (nmemb - index_to_remove - 1));
}

size_t cx_lowerBound(const void* key, const void* base, size_t nmemb, size_t size,
                     int (*compar)(const void* key, const void* element), bool* exact_match) {
    // The answer lies between first and first + len, so an empty array gives 0 and a key above
    // every element gives nmemb. The array must already be sorted in the order compar defines.
    size_t first = 0;
    size_t len = nmemb;
    bool exact = false;
    const auto* bytes = static_cast<const char*>(base);
    while (len > 0) {
        const size_t half = len / 2;
        const size_t middle = first + half;
        const int c = compar(key, bytes + size * middle);
        // A match does not end the search; it goes on to the left to find the first of several
        // equal elements. For key 20 in {10, 20, 20, 30} it probes indexes 2, 1 and 0, then
        // returns 1 with exact set.
        if (c <= 0) {
            if (c == 0)
                exact = true;
            len = half;
        } else {
            first = middle + 1;
            len -= half + 1;
        }
    }
    if (exact_match != nullptr)
        *exact_match = exact;
    return first;
}

// One decimal number as strtol reads it, within the int range; *end is left after it.
static bool cx_parseRangeNumber(const char* text, const char** end, int* setme) {
    char* stop = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an old
    // ERANGE would make a good number fail.
    errno = 0;
    const long value = strtol(text, &stop, 10);
    // stop equals text when no digits were found, as for an empty section. The int limits are
    // tested separately because long may be wider than int.
    if (stop == text || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    *end = stop;
    *setme = static_cast<int>(value);
    return true;
}

// One section: a number, or two joined by "-" that end the section, as [min, max].
static bool cx_parseNumberSection(const std::string& section, number_range* range) {
    const char* walk = section.c_str();
    const char* end = walk;
    int a = 0;
    if (!cx_parseRangeNumber(walk, &end, &a))
        return false;
    int b = a;
    // The first strtol takes a leading minus as a sign, so only a later one is a separator: "-5-3"
    // reads as -5 to 3. "5-" fails because no number follows.
    if (*end == '-') {
        walk = end + 1;
        if (!cx_parseRangeNumber(walk, &end, &b) || *end != '\0')
            return false;
    }
    // The ends may come in either order, so "7-3" means the same as "3-7".
    range->low = std::min(a, b);
    range->high = std::max(a, b);
    return true;
}

int* cx_parseNumberRange(const char* str, int len, int* setmeCount) {
    *setmeCount = 0;
    // The count is already 0 here, so every failure below returns null with a count of 0. On
    // success the caller owns the array.
    if (str == nullptr)
        return nullptr;
    // The bytes up to a NUL, as a C string would read them.
    const std::string text = len < 0 ? std::string(str) : std::string(str, strnlen(str, len));
    if (text.empty())
        return nullptr;

    std::vector<number_range> ranges;
    // 64 bits wide because one range over the whole int span holds 4294967296 numbers, more than
    // an int can count.
    int64_t total = 0;
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        const std::string section =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        number_range range;
        if (!cx_parseNumberSection(section, &range))
            return nullptr;
        // Counted before anything is expanded: a huge range fails like a bad section.
        total += static_cast<int64_t>(range.high) - range.low + 1;
        if (total > CX_NUMBER_RANGE_MAX)
            return nullptr;
        ranges.push_back(range);
        // The last section has no comma after it. A trailing comma as in "1," leaves one more
        // empty section, which fails to parse and rejects the whole text.
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }

    // The ranges sorted and joined where they overlap or touch, then written out: the numbers
    // themselves are never sorted, so a range of a million costs a million stores.
    std::sort(ranges.begin(), ranges.end(),
              [](const number_range& a, const number_range& b) { return a.low < b.low; });
    // total counts repeated numbers once for each range, so it is an upper bound. "1-3,2,5"
    // reserves five ints and fills four: 1, 2, 3, 5.
    auto* out = static_cast<int*>(cx_malloc(static_cast<size_t>(total) * sizeof(int)));
    if (out == nullptr)
        return nullptr;
    int count = 0;
    int64_t next = INT64_MIN;  // the first number not yet written
    for (const number_range& range : ranges) {
        // Starting at next skips numbers an earlier range has written. The counter is 64 bits wide
        // because a range may end at INT_MAX, where stepping an int once more would overflow.
        for (int64_t i = std::max<int64_t>(range.low, next); i <= range.high; ++i)
            out[count++] = static_cast<int>(i);
        // Taking the maximum matters when a short range lies inside a longer one: after 1-9, the
        // range 2-3 must not pull next back from 10 to 4.
        next = std::max<int64_t>(next, static_cast<int64_t>(range.high) + 1);
    }
    *setmeCount = count;
    return out;
}

/***
****  Paths and files
***/

char* cx_basename(const char* path) {
    if (path == nullptr)
        return nullptr;
    // The library's basename may change its argument and may return a pointer into it, so it works
    // on a copy and the result is duplicated before that copy is destroyed.
    std::string copy = path;
    return cx_strdup(basename(copy.data()));
}

char* cx_dirname(const char* path) {
    if (path == nullptr)
        return nullptr;
    std::string copy = path;
    return cx_strdup(dirname(copy.data()));
}

char* cx_buildPath(const char* first_element, ...) {
    std::string path;
    va_list args;
    va_start(args, first_element);
    // The argument list has to end with a null pointer, which is the only thing that stops the
    // loop. "a", "b", nullptr gives "a/b"; slashes already in the elements are kept.
    for (const char* element = first_element; element != nullptr;
         element = va_arg(args, const char*)) {
        if (element != first_element)
            path += '/';
        path += element;
    }
    va_end(args);
    return cx_strdup(path.c_str());
}

int cx_mkdir(const char* path, int permissions) {
    return mkdir(path, static_cast<mode_t>(permissions));
}

// cx_mkdirp that also lists the folders it made, so that a caller can treat only those.
static int cx_mkdirpListing(const char* path_in, int permissions, std::vector<std::string>* made) {
    if (path_in == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const std::string path = path_in;
    // Skipping leading slashes means the root itself is never created. For "/a/b//c" the prefixes
    // tried are "/a", "/a/b" and "/a/b//c". An empty path or one of slashes alone succeeds without
    // doing anything.
    size_t pos = path.find_first_not_of('/');
    while (pos != std::string::npos && pos <= path.size()) {
        const size_t slash = path.find('/', pos);
        const std::string prefix = path.substr(0, slash);
        struct stat sb;
        // stat follows symbolic links, so a link to a folder counts as a folder.
        if (stat(prefix.c_str(), &sb) != 0) {
            // Another process may make the same folder at the same moment.
            if (mkdir(prefix.c_str(), static_cast<mode_t>(permissions)) != 0 &&
                !(errno == EEXIST && stat(prefix.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))) {
                // Logging may change errno, so it is saved here and put back before returning.
                const int err = errno;
                cx_err("Couldn't create \"%1$s\": %2$s", prefix.c_str(), cx_strerror(err));
                errno = err;
                return -1;
            }
            if (made != nullptr)
                made->push_back(prefix);
        } else if (!S_ISDIR(sb.st_mode)) {
            char* in_the_way = cx_strdup_printf("File \"%s\" is in the way", prefix.c_str());
            cx_err("Couldn't create \"%1$s\": %2$s", path.c_str(),
                   in_the_way != nullptr ? in_the_way : "");
            cx_free(in_the_way);
            errno = ENOTDIR;
            return -1;
        }
        if (slash == std::string::npos)
            break;
        // Jumps over a run of slashes. After a trailing slash nothing is left, the result is npos
        // and the loop ends.
        pos = path.find_first_not_of('/', slash);
    }
    return 0;
}

int cx_mkdirp(const char* path_in, int permissions) {
    return cx_mkdirpListing(path_in, permissions, nullptr);
}

char* cx_mkdtemp(char* templ) {
    // The template must be writable and end in "XXXXXX". The name is filled in place, so the
    // returned pointer is templ itself.
    return mkdtemp(templ);
}

bool cx_fileExists(const char* filename, time_t* mtime) {
    struct stat sb;
    // True for anything stat can reach, folders included, not only regular files. mtime is left
    // untouched when the result is false.
    if (filename == nullptr || stat(filename, &sb) != 0)
        return false;
    if (mtime != nullptr)
        *mtime = sb.st_mtime;
    return true;
}

bool cx_is_same_file(const char* filename1, const char* filename2) {
    struct stat sb1, sb2;
    // Device and inode together identify a file, so two hard links, or a link and its target,
    // count as the same. A file that cannot be read by stat matches nothing, not even itself.
    return filename1 != nullptr && filename2 != nullptr && stat(filename1, &sb1) == 0 &&
           stat(filename2, &sb2) == 0 && sb1.st_dev == sb2.st_dev && sb1.st_ino == sb2.st_ino;
}

char* cx_realpath(const char* path, char* resolved_path) {
    return realpath(path, resolved_path);
}

// Opens a file that is read once from start to end.
static int cx_openForScanning(const char* path) {
    // O_CLOEXEC keeps the descriptor from leaking into programs this process starts. The
    // read-ahead advice that follows is only a hint, so its result is ignored.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

// Closes a file whose pages are not needed again, keeping errno.
static void cx_closeDroppingCache(int fd) {
    // Callers often close after a failure and report errno afterwards, so neither call here may
    // replace it.
    const int err = errno;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
    errno = err;
}

// Reads up to len bytes, retrying after signals and short reads; the count read, or -1.
static ssize_t cx_readFully(int fd, char* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = read(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // A read of 0 is the end of the file. A result smaller than len therefore means the data
        // ran out, not that the caller should try again.
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

static bool cx_writeFully(int fd, const char* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        // write may accept only part of the data, for instance when a signal arrives, so the loop
        // carries on from the first byte not yet written.
        const ssize_t n = write(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

uint8_t* cx_loadFile(const char* path, size_t* size) {
    static const char* const err_fmt = "Couldn't read \"%1$s\": %2$s";
    errno = 0;
    struct stat sb;
    if (stat(path, &sb) != 0) {
        const int err = errno;
        // A file that cannot be reached is logged only at debug level, while the later failures
        // are logged as errors.
        cx_dbg(err_fmt, path, cx_strerror(err));
        errno = err;
        return nullptr;
    }
    if (!S_ISREG(sb.st_mode)) {
        cx_err(err_fmt, path, "Not a regular file");
        // EISDIR is used for every kind of non-regular file, such as a pipe or a device, not just
        // for folders.
        errno = EISDIR;
        return nullptr;
    }
    const int fd = cx_openForScanning(path);
    if (fd < 0) {
        const int err = errno;
        cx_err(err_fmt, path, cx_strerror(err));
        errno = err;
        return nullptr;
    }
    const size_t want = static_cast<size_t>(sb.st_size);
    // The extra byte holds a NUL that *size does not count, so text files can be used as C
    // strings. It also means an empty file gives a valid pointer with size 0, distinct from the
    // null of a failure.
    auto* buf = static_cast<uint8_t*>(malloc(want + 1));
    if (buf == nullptr) {
        cx_err(err_fmt, path, "Memory allocation failed");
        cx_closeDroppingCache(fd);
        errno = ENOMEM;
        return nullptr;
    }
    // At most the size seen by stat is read, so bytes appended to the file since then are left
    // out.
    const ssize_t got = cx_readFully(fd, reinterpret_cast<char*>(buf), want);
    if (got < 0) {
        const int err = errno;
        cx_err(err_fmt, path, cx_strerror(err));
        free(buf);
        cx_closeDroppingCache(fd);
        errno = err;
        return nullptr;
    }
    cx_closeDroppingCache(fd);
    // A file that shrank since the stat gives what it holds now.
    buf[got] = '\0';
    *size = static_cast<size_t>(got);
    return buf;
}

// Copies the source's bytes into the target (truncated first); false with errno on any error
// or an early end of the source.
static bool cx_copyFileData(int in, int out, off_t bytes) {
    const size_t buflen = 128 * 1024;
    std::unique_ptr<char, decltype(&free)> buf(static_cast<char*>(cx_valloc(buflen)), &free);
    if (buf == nullptr) {
        errno = ENOMEM;
        return false;
    }
    off_t left = bytes;
    while (left > 0) {
        // The last piece is usually smaller: 300000 bytes are copied as 131072, 131072 and 37856.
        const size_t want = left < static_cast<off_t>(buflen) ? static_cast<size_t>(left) : buflen;
        const ssize_t got = cx_readFully(in, buf.get(), want);
        // Reaching the end early is not an error for read and leaves errno alone, so EIO is set to
        // give the caller a reason.
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return false;
        }
        if (!cx_writeFully(out, buf.get(), static_cast<size_t>(got)))
            return false;
        left -= got;
    }
    // The source is removed next: its data must be on disk in the target first.
    return fsync(out) == 0;
}

int cx_moveFile(const char* oldpath, const char* newpath, bool* renamed) {
    // renamed becomes true only when a plain rename did the job. After a successful copy it stays
    // false, although the function returns 0.
    if (renamed != nullptr)
        *renamed = false;
    struct stat source;
    if (oldpath == nullptr || newpath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (stat(oldpath, &source) != 0)
        return -1;
    if (!S_ISREG(source.st_mode)) {
        errno = ENOENT;
        return -1;
    }

    // Folders made here get the source's owner and mode; folders that were there keep theirs.
    std::vector<std::string> made;
    // Takes the part before the last slash: "/x/y/z" gives "/x/y". Both "name" and "/name" give an
    // empty folder, so nothing has to be made.
    std::string folder = newpath;
    folder = folder.substr(
        0, folder.find_last_of('/') == std::string::npos ? 0 : folder.find_last_of('/'));
    if (!folder.empty()) {
        if (cx_mkdirpListing(folder.c_str(), 0777, &made) != 0)
            return -1;
        for (const std::string& dir : made) {
            if (chown(dir.c_str(), source.st_uid, source.st_gid) != 0)
                cx_dbg("Couldn't set the owner of \"%1$s\": %2$s", dir.c_str(), cx_strerror(errno));
            if (chmod(dir.c_str(), source.st_mode & 07777) != 0)
                cx_dbg("Couldn't set the mode of \"%1$s\": %2$s", dir.c_str(), cx_strerror(errno));
        }
    }

    // Renaming is tried first because it moves no data. If it fails for whatever reason, such as
    // source and target lying on different file systems, the copy below is tried.
    if (rename(oldpath, newpath) == 0) {
        if (renamed != nullptr)
            *renamed = true;
        return 0;
    }

    const int in = cx_openForScanning(oldpath);
    if (in < 0)
        return -1;
    const int out = open(newpath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
    if (out < 0) {
        cx_closeDroppingCache(in);
        return -1;
    }
    // The owner is set before the mode because changing the owner can clear the set-user-ID and
    // set-group-ID bits, which the 07777 mask passes on. A failure of either is only logged, and
    // the move goes on.
    if (fchown(out, source.st_uid, source.st_gid) != 0)
        cx_dbg("Couldn't set the owner of \"%1$s\": %2$s", newpath, cx_strerror(errno));
    if (fchmod(out, source.st_mode & 07777) != 0)
        cx_dbg("Couldn't set the mode of \"%1$s\": %2$s", newpath, cx_strerror(errno));

    const bool copied = cx_copyFileData(in, out, source.st_size);
    // Taken right after the copy, before unlink and other calls can overwrite the reason for a
    // failure.
    const int err = errno;
    cx_closeDroppingCache(in);
    cx_closeDroppingCache(out);
    if (!copied) {
        // No half-written target is left behind; the source stays whole.
        unlink(newpath);
        errno = err;
        return -1;
    }
    // The data has already reached the target, so a source that cannot be removed is only logged.
    // The move still counts as done, and both files then exist.
    if (unlink(oldpath) != 0)
        cx_dbg("Couldn't remove \"%1$s\": %2$s", oldpath, cx_strerror(errno));
    return 0;
}

int cx_syncFolder(const char* folder) {
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // EINVAL is not treated as an error, since some file systems do not support fsync on a folder.
    // The error number is fixed before close can change errno.
    const int err = fsync(fd) != 0 && errno != EINVAL ? errno : 0;
    close(fd);
    return err;
}

int cx_saveFile(const char* filename, const void* data, size_t len) {
    // A null data pointer is accepted only with a length of 0, which writes an empty file.
    if (filename == nullptr || *filename == '\0' || (data == nullptr && len > 0))
        return EINVAL;
    // The data goes to a temporary file, is synced, and is then renamed over the target, so a
    // reader sees either the old content or the new one, never a mixture. The folder is synced
    // last so that the rename itself is kept on disk.
    const std::string target = filename;
    const size_t slash = target.rfind('/');
    // The temporary file must share the target's folder, because rename cannot cross file systems.
    // "a.txt" gives ".", "/a.txt" gives "/" and "/d/a.txt" gives "/d".
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // Hidden, so that a folder scan never takes a half-written file for one of its own.
    std::string tmp = folder + "/." + base + ".tmp.XXXXXX";
    // mkostemp replaces the X's in tmp with the name it chose, which the rename and unlink below
    // then use. It creates the file with mode 0600, and the rename carries that mode to the
    // target.
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    // Cleared so that a write which stops without setting errno is reported as EIO and not as some
    // older error.
    errno = 0;
    if (!cx_writeFully(fd, static_cast<const char*>(data), len) || fsync(fd) != 0)
        err = errno != 0 ? errno : EIO;
    // close may be the first to report a failed write, so its result counts, but it never hides an
    // earlier error.
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp.c_str(), target.c_str()) != 0)
        err = errno;
    if (err != 0) {
        unlink(tmp.c_str());
        return err;
    }
    // By now the target already has the new content, so an error from here means only that the
    // rename may not survive a crash.
    return cx_syncFolder(folder.c_str());
}

/***
****  URLs and addresses
***/

static bool cx_isURLChar(unsigned char c) {
    static const char punctuation[] = "-_.!~*'();/?:@&=+$,<>#%\"{}|\\^[]`";
    // strchr also finds the terminator of its text, so without the test for NUL that byte would
    // count as allowed.
    return isalnum(c) != 0 || (c != '\0' && strchr(punctuation, c) != nullptr);
}

bool isValidURLChars(const char* url, int url_len) {
    if (url == nullptr)
        return false;
    // Stops at url_len or at a NUL, whichever comes first, and a negative url_len leaves only the
    // NUL. An empty text passes, so callers also need cx_urlParse to reject it.
    for (int i = 0; (url_len < 0 || i < url_len) && url[i] != '\0'; ++i)
        if (!cx_isURLChar(static_cast<unsigned char>(url[i])))
            return false;
    return true;
}

static bool cx_startsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool cx_urlIsValidTracker(const char* url) {
    return url != nullptr && isValidURLChars(url, -1) &&
           cx_urlParse(url, -1, nullptr, nullptr, nullptr, nullptr) == 0 &&
           (cx_startsWith(url, "http://") || cx_startsWith(url, "https://") ||
            cx_startsWith(url, "udp://"));
}

bool cx_urlIsValid(const char* url, int url_len) {
    if (url == nullptr)
        return false;
    // The copy ends the text at url_len, so the checks below can treat it as an ordinary C string.
    // Unlike the tracker test, this one takes ftp and sftp but not udp.
    const std::string text =
        url_len < 0 ? std::string(url) : std::string(url, strnlen(url, url_len));
    const char* u = text.c_str();
    return isValidURLChars(u, -1) && cx_urlParse(u, -1, nullptr, nullptr, nullptr, nullptr) == 0 &&
           (cx_startsWith(u, "http://") || cx_startsWith(u, "https://") ||
            cx_startsWith(u, "ftp://") || cx_startsWith(u, "sftp://"));
}

bool cx_addressIsIP(const char* str) {
    // Sized for an IPv6 address, the larger of the two, so the IPv4 attempt can use the same
    // space. The bytes are thrown away; only whether they parse matters.
    unsigned char addr[sizeof(struct in6_addr)];
    return str != nullptr &&
           (inet_pton(AF_INET, str, addr) == 1 || inet_pton(AF_INET6, str, addr) == 1);
}

static int cx_defaultPort(const std::string& scheme) {
    if (scheme == "udp" || scheme == "http")
        return 80;
    if (scheme == "https")
        return 443;
    if (scheme == "ftp")
        return 21;
    if (scheme == "sftp")
        return 22;
    // 0 stands for "no known port". cx_urlParse passes it on for other schemes and does not fail.
    return 0;
}

// The host of a URL whose authority begins at host_begin, and where it ends (npos: at the end of
// the text). An IPv6 literal comes in brackets ("udp://[2001:db8::1]:6969/announce"): its host
// is the address without them, and only a port or a path may follow the closing bracket.
static bool cx_urlSplitHost(const std::string& url, size_t host_begin, std::string* host,
                            size_t* host_end) {
    // Brackets are checked first because the colons inside an IPv6 address would otherwise end the
    // host early. In the plain case npos is the largest size_t, so the minimum picks whichever of
    // ":" and "/" exists and comes first.
    if (host_begin < url.size() && url[host_begin] == '[') {
        const size_t close = url.find(']', host_begin);
        if (close == std::string::npos)
            return false;
        *host = url.substr(host_begin + 1, close - host_begin - 1);
        *host_end = close + 1 < url.size() ? close + 1 : std::string::npos;
        if (*host_end != std::string::npos && url[*host_end] != ':' && url[*host_end] != '/')
            return false;
    } else {
        *host_end = std::min(url.find(':', host_begin), url.find('/', host_begin));
        *host = url.substr(host_begin, *host_end == std::string::npos ? std::string::npos
                                                                      : *host_end - host_begin);
    }
    return !host->empty();
}

int cx_urlParse(const char* url_in, int len, char** setme_protocol, char** setme_host,
                int* setme_port, char** setme_path) {
    if (url_in == nullptr)
        return 1;
    const std::string url =
        len < 0 ? std::string(url_in) : std::string(url_in, strnlen(url_in, len));
    const size_t sep = url.find("://");
    if (sep == std::string::npos)
        return 1;
    const std::string scheme = url.substr(0, sep);
    std::string host;
    size_t host_end = std::string::npos;
    // The 3 skips "://", so the host search starts right behind it and does not take the colon of
    // the scheme for a port.
    if (!cx_urlSplitHost(url, sep + 3, &host, &host_end))
        return 1;

    int port = 0;
    std::string path;
    if (host_end != std::string::npos && url[host_end] == ':') {
        const char* digits = url.c_str() + host_end + 1;
        char* stop = nullptr;
        errno = 0;
        const long value = strtol(digits, &stop, 10);
        if (errno == ERANGE || value < 0 || value > 65535)
            return 1;
        port = static_cast<int>(value);
        // Whatever follows the number becomes the path, even without a slash: after ":80?x=1" it
        // is "?x=1", and the check below makes it "/?x=1".
        path = stop;
    } else if (host_end != std::string::npos) {
        path = url.substr(host_end);
    }
    if (port == 0)
        port = cx_defaultPort(scheme);
    if (path.empty() || path[0] != '/')
        path.insert(path.begin(), '/');

    if (setme_protocol != nullptr)
        *setme_protocol = cx_strdup(scheme.c_str());
    if (setme_host != nullptr)
        *setme_host = cx_strdup(host.c_str());
    if (setme_port != nullptr)
        *setme_port = port;
    if (setme_path != nullptr)
        *setme_path = cx_strdup(path.c_str());
    return 0;
}

/***
****  Base64 and info-hash text
***/

char* cx_base64_encode(const void* input, int length, int* setme_len) {
    if (setme_len != nullptr)
        *setme_len = 0;
    if (input == nullptr)
        return nullptr;
    // A length of zero or less means the input is a C string to be measured, so it must then be
    // NUL-terminated.
    if (length <= 0)
        length = static_cast<int>(strlen(static_cast<const char*>(input)));
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (b64 == nullptr || mem == nullptr) {
        BIO_free(b64);
        BIO_free(mem);
        return nullptr;
    }
    // Without this flag the encoder breaks its output into lines; callers get the text in one
    // piece. "abc" gives "YWJj" with a length of 4.
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64, mem);
    char* out = nullptr;
    // The encoder works in groups of three bytes and holds back an incomplete one. The flush
    // writes that last group with its padding, so the result would be cut short without it.
    if (BIO_write(b64, input, length) == length && BIO_flush(b64) == 1) {
        char* data = nullptr;
        // data points into memory owned by mem, so it has to be copied before the chain is freed.
        const long n = BIO_get_mem_data(mem, &data);
        if (n >= 0 && n <= INT_MAX) {
            out = cx_strndup(data != nullptr ? data : "", static_cast<int>(n));
            if (out != nullptr && setme_len != nullptr)
                *setme_len = static_cast<int>(n);
        }
    }
    // The push linked the two objects, so this one call frees both.
    BIO_free_all(b64);
    return out;
}

// Decodes length bytes of Base64 into out (room for length bytes); the count decoded.
static int cx_base64DecodeInto(const void* input, int length, char* out, bool one_line) {
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new_mem_buf(input, length);
    if (b64 == nullptr || mem == nullptr) {
        BIO_free(b64);
        BIO_free(mem);
        return 0;
    }
    if (one_line)
        BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64, mem);
    int total = 0;
    while (total < length) {
        // One read may return only part of the data, so it repeats until nothing more comes. The
        // limit shrinks with total and keeps the writes inside out.
        const int n = BIO_read(b64, out + total, length - total);
        if (n <= 0)
            break;
        total += n;
    }
    BIO_free_all(b64);
    return total;
}

char* cx_base64_decode(const void* input, int length, int* setme_len) {
    if (setme_len != nullptr)
        *setme_len = 0;
    if (input == nullptr)
        return nullptr;
    if (length < 1)
        length = static_cast<int>(strlen(static_cast<const char*>(input)));
    // Decoding shrinks the text, so length bytes always leave a NUL after the data.
    auto* out = static_cast<char*>(calloc(static_cast<size_t>(length) + 1, 1));
    if (out == nullptr)
        return nullptr;
    int n = cx_base64DecodeInto(input, length, out, false);
    // In its default mode the decoder expects text broken into lines and can yield nothing for one
    // long line. A second attempt then reads the input as a single line.
    if (n == 0)
        n = cx_base64DecodeInto(input, length, out, true);
    if (setme_len != nullptr)
        *setme_len = n;
    // When nothing could be decoded the result is still an allocated, zero-filled buffer, with a
    // length of 0. Null means only missing input or memory.
    return out;
}

void cx_sha1_to_hex(char* out, const uint8_t* sha1) {
    static const char hex[] = "0123456789abcdef";
    // Reads exactly 20 bytes and writes 40 digits plus a terminator, so out needs room for 41. The
    // high four bits come first: 0x4f becomes "4f".
    for (int i = 0; i < 20; ++i) {
        out[2 * i] = hex[sha1[i] >> 4];
        out[2 * i + 1] = hex[sha1[i] & 0xf];
    }
    out[40] = '\0';
}

static int cx_hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Any other character counts as 0, so cx_hex_to_sha1 cannot report bad input. Callers must
    // check the text themselves if that matters.
    return 0;
}

void cx_hex_to_sha1(uint8_t* out, const char* in) {
    // Reads 40 characters without looking for a terminator, so the input must be at least that
    // long. "4f" gives 4 << 4 | 15 = 79, which is 0x4f.
    for (int i = 0; i < 20; ++i)
        out[i] = static_cast<uint8_t>(cx_hexValue(in[2 * i]) << 4 | cx_hexValue(in[2 * i + 1]));
}

/***
****  UTF-8 cleaning
***/

// The text converted whole from the character set "from" into UTF-8; false when the set is
// unknown or the text does not convert completely.
static bool cx_convertToUtf8(const char* from, const std::string& in, std::string* out) {
    const iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    // Four bytes is the longest UTF-8 sequence, so this leaves room when each input byte stands
    // for one character. If the space did run out, iconv would fail and the text would be treated
    // as not convertible.
    std::string buf(in.size() * 4 + 10, '\0');
    // iconv's interface asks for a non-const pointer although it does not modify the input. It
    // moves src and dst forward and lowers both counters as it works.
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = buf.data();
    size_t dst_left = buf.size();
    const bool done =
        iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1) && src_left == 0;
    iconv_close(cd);
    // out is changed only after a complete conversion, so the caller can try one character set
    // after another with the same string. What dst_left still holds is the unused tail of buf.
    if (done)
        out->assign(buf.data(), buf.size() - dst_left);
    return done;
}

char* cx_utf8clean(const char* str, int max_len) {
    if (str == nullptr)
        return nullptr;
    const std::string in = max_len < 0
                               ? std::string(str)
                               : std::string(str, strnlen(str, static_cast<size_t>(max_len)));
    if (in.size() > INT_MAX / 4)
        return nullptr;  // no name is that long; the lengths below are ints
    // Text that is already valid is copied as it is. Trying the conversions first would turn its
    // multi-byte characters into wrong ones.
    if (cx_utf8_validate(in.c_str(), static_cast<int>(in.size()), nullptr))
        return cx_strndup(in.data(), static_cast<int>(in.size()));

    std::string out;
    if (cx_convertToUtf8("CURRENT", in, &out) || cx_convertToUtf8("ISO-8859-15", in, &out))
        return cx_strndup(out.data(), static_cast<int>(out.size()));

    // Keep the valid stretches; a "?" for each byte at which validation fails.
    out.clear();
    const char* walk = in.c_str();
    const char* end = walk + in.size();
    // Each round copies the valid stretch up to bad and then steps over one byte, so the loop
    // always moves forward. The bytes "a", 0xFF, "b" become "a?b".
    while (walk < end) {
        const char* bad = end;
        cx_utf8_validate(walk, static_cast<int>(end - walk), &bad);
        out.append(walk, bad);
        if (bad < end) {
            out += '?';
            ++bad;
        }
        walk = bad;
    }
    return cx_strndup(out.data(), static_cast<int>(out.size()));
}

char* cx_http_unescape(const char* text, int length) {
    if (text == nullptr)
        return nullptr;
    const size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    // The decoder takes its length as an int, so a longer text is refused before the cast could
    // change its value.
    if (n > INT_MAX)
        return nullptr;
    // The decoder reads a length of 0 as "up to the terminator".
    if (n == 0)
        return cx_strndup("", 0);
    int outLength = 0;
    char* decoded = curl_easy_unescape(nullptr, text, static_cast<int>(n), &outLength);
    if (decoded == nullptr)
        return nullptr;
    // Copied by length because an escape such as "%00" may decode to a NUL. The copy also lets the
    // caller use plain free, while curl's own block goes back through curl_free. "a%20b" gives "a
    // b" with outLength 3.
    char* result = cx_strndup(decoded, outLength);
    curl_free(decoded);
    return result;
}
