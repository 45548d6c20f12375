#pragma once
// The small functions every module of the torrent library relies on: memory and strings, numbers
// and sorted arrays, paths and files, time, URLs, Base64, info-hash text and UTF-8 cleaning.
// The functions the task library binds to at load time have C linkage, so the whole interface
// is declared that way.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

struct evbuffer;
struct event;

extern "C" {

// ---- memory --------------------------------------------------------------------------------

// malloc; size 0 gives NULL.
void* cx_malloc(size_t size);
// Zero-filled allocation; size 0 gives NULL.
void* cx_malloc0(size_t size);
// Frees anything the library hands out as a new string or buffer; NULL is ignored.
void cx_free(void* p);
// New copy of byteCount bytes (NULL for a NULL source or a count of 0).
void* cx_memdup(const void* src, size_t byteCount);
// Page-aligned buffer rounded up to whole pages.
void* cx_valloc(size_t bufLen);

#define cx_new(struct_type, n_structs) \
    ((struct_type*)cx_malloc(sizeof(struct_type) * ((size_t)(n_structs))))
#define cx_new0(struct_type, n_structs) \
    ((struct_type*)cx_malloc0(sizeof(struct_type) * ((size_t)(n_structs))))
#define cx_renew(struct_type, mem, n_structs) \
    ((struct_type*)realloc((mem), sizeof(struct_type) * ((size_t)(n_structs))))

// ---- strings -------------------------------------------------------------------------------

// New copy of a NUL-terminated string; NULL gives NULL.
char* cx_strdup(const char* in);
// New string of the first len bytes plus a NUL; len < 0 copies the whole string; NULL gives NULL.
char* cx_strndup(const void* in, int len);
// New formatted string (numbers always with a "." decimal point).
char* cx_strdup_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
char* cx_strdup_vprintf(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
// vsnprintf that is always terminated when buflen > 0 and returns the full length the result
// would have (numbers always with a "." decimal point, whatever the process's locale).
int cx_snprintf(char* buf, size_t buflen, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int cx_vsnprintf(char* buf, size_t buflen, const char* fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
// BSD strlcpy: copies at most siz - 1 bytes, terminates when siz > 0, returns strlen(src).
size_t cx_strlcpy(char* dst, const char* src, size_t siz);
// strerror text, or "Unknown Error".
const char* cx_strerror(int i);
// strcmp where NULL equals NULL and sorts before any string.
int cx_strcmp0(const char* str1, const char* str2);
char* cx_strsep(char** str, const char* delims);
// Removes leading and trailing white space in place; NULL gives NULL.
char* cx_strstrip(char* str);
// Case-insensitive (ASCII) test that str ends with suffix.
bool cx_str_has_suffix(const char* str, const char* suffix);
const char* cx_memmem(const char* haystack, size_t haystacklen, const char* needle,
                      size_t needlelen);
// A printf format without argument positions ("%1$s" becomes "%s"). Returns str itself when
// nothing changed, else a buffer of the calling thread valid until its next call.
const char* cx_strip_positional_args(const char* str);

// ---- time ----------------------------------------------------------------------------------

// The library's cached clock in seconds, set once a second by the running session; 0 while no
// session runs. Read and written atomically: many threads read it.
extern time_t __cx_current_time;

static inline time_t cx_time(void) {
    return __atomic_load_n(&__cx_current_time, __ATOMIC_RELAXED);
}

static inline void cx_timeUpdate(time_t now) {
    __atomic_store_n(&__cx_current_time, now, __ATOMIC_RELAXED);
}

}  // extern "C"
