#include "libcorvex/utils.h"

#include <locale.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

/***
****  Memory
***/

void* cx_malloc(size_t size) {
    return size != 0 ? malloc(size) : nullptr;
}

void* cx_malloc0(size_t size) {
    return size != 0 ? calloc(1, size) : nullptr;
}

void cx_free(void* p) {
    free(p);
}

void* cx_memdup(const void* src, size_t byteCount) {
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
        return n > 0 ? static_cast<size_t>(n) : size_t{4096};
    }();
    return size;
}

void* cx_valloc(size_t bufLen) {
    const size_t page = cx_pageSize();
    if (bufLen > SIZE_MAX - page)
        return nullptr;
    const size_t rounded = (bufLen + page - 1) / page * page;
    if (rounded == 0)
        return nullptr;
    void* buf = nullptr;
    if (posix_memalign(&buf, page, rounded) == 0)
        return buf;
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
    const size_t n = len < 0 ? strlen(static_cast<const char*>(in)) : static_cast<size_t>(len);
    auto* out = static_cast<char*>(malloc(n + 1));
    if (out == nullptr)
        return nullptr;
    memcpy(out, in, n);
    out[n] = '\0';
    return out;
}

// The "C" locale, made once: the library's texts (logs, JSON, unit texts) always use a "."
// decimal point, and switching the process's own locale would race with other threads.
static locale_t cx_cLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

int cx_vsnprintf(char* buf, size_t buflen, const char* fmt, va_list args) {
    const locale_t c = cx_cLocale();
    // uselocale only changes the calling thread's locale.
    const locale_t previous = c != nullptr ? uselocale(c) : nullptr;
    const int n = vsnprintf(buf, buflen, fmt, args);
    if (previous != nullptr)
        uselocale(previous);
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
    va_copy(again, args);
    const int n = cx_vsnprintf(small, sizeof(small), fmt, args);
    char* out = nullptr;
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
        const size_t n = len < siz - 1 ? len : siz - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

const char* cx_strerror(int i) {
    // strerror_r keeps the text per call; the GNU form returns a static or the given buffer.
    static thread_local char buf[128];
    const char* text = strerror_r(i, buf, sizeof(buf));
    return text != nullptr && *text != '\0' ? text : "Unknown Error";
}

int cx_strcmp0(const char* str1, const char* str2) {
    if (str1 != nullptr && str2 != nullptr)
        return strcmp(str1, str2);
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
    size_t len = strlen(str);
    while (len > 0 && isspace(static_cast<unsigned char>(str[len - 1])))
        --len;
    size_t start = 0;
    while (start < len && isspace(static_cast<unsigned char>(str[start])))
        ++start;
    memmove(str, str + start, len - start);
    str[len - start] = '\0';
    return str;
}

bool cx_str_has_suffix(const char* str, const char* suffix) {
    if (str == nullptr)
        return false;
    if (suffix == nullptr)
        return true;
    const size_t str_len = strlen(str);
    const size_t suffix_len = strlen(suffix);
    return suffix_len <= str_len &&
           strncasecmp(str + str_len - suffix_len, suffix, suffix_len) == 0;
}

const char* cx_memmem(const char* haystack, size_t haystacklen, const char* needle,
                      size_t needlelen) {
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
    buf.clear();
    bool changed = false;
    for (const char* in = str; *in != '\0';) {
        const char c = *in++;
        buf.push_back(c);
        if (c != '%')
            continue;
        const char* digits = in;
        while (isdigit(static_cast<unsigned char>(*digits)))
            ++digits;
        if (digits != in && *digits == '$') {
            in = digits + 1;
            changed = true;
        }
        if (*in == '\'') {
            ++in;
            changed = true;
        }
    }
    return changed ? buf.c_str() : str;
}

/***
****  Time
***/

time_t __cx_current_time = 0;
