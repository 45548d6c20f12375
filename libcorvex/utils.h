#pragma once
// The small functions every module of the torrent library relies on: memory and strings, numbers
// and sorted arrays, paths and files, time, URLs, Base64, info-hash text and UTF-8 cleaning.
// The functions the task library binds to at load time have C linkage, so the whole interface
// is declared that way.
#include <locale.h>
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
// The "C" locale, made once (NULL when it cannot be made): numbers are read and written with a
// "." decimal point through it, never by switching the locale that other threads share.
locale_t cx_cLocale(void);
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

// ---- numbers and arrays ----------------------------------------------------------------------

typedef struct number_range {
    int low;
    int high;
} number_range;

// Ratios without a value: nothing uploaded and nothing downloaded, or nothing downloaded.
#define CX_RATIO_NA -1
#define CX_RATIO_INF -2

// The most numbers cx_parseNumberRange expands, so that a range sent from outside cannot make
// it allocate without bound.
enum { CX_NUMBER_RANGE_MAX = 1 << 20 };

// numerator / denominator; CX_RATIO_INF or CX_RATIO_NA for a denominator of 0.
double cx_getRatio(uint64_t numerator, uint64_t denominator);
// x cut, not rounded, to precision decimals; NaN and the infinities come back unchanged.
double cx_truncd(double x, int precision);
// "%.*f" of cx_truncd(x, precision); returns buf.
char* cx_strtruncd(char* buf, double x, int precision, size_t buflen);
// x with 2 decimals below 10, 1 below 100, else none; returns buf.
char* cx_strpercent(char* buf, double x, size_t buflen);
// "None", the given infinity text, or the percent text of ratio; returns buf.
char* cx_strratio(char* buf, size_t buflen, double ratio, const char* infinity);
uint64_t cx_htonll(uint64_t x);
uint64_t cx_ntohll(uint64_t x);
// Moves the elements after index_to_remove down by one.
void cx_removeElementFromArray(void* array, size_t index_to_remove, size_t sizeof_element,
                               size_t nmemb);
// Index of the first element of the sorted array not less than key (compar(key, element));
// *exact_match (may be NULL) tells whether an equal element was met.
size_t cx_lowerBound(const void* key, const void* base, size_t nmemb, size_t size,
                     int (*compar)(const void* key, const void* element), bool* exact_match);
// The sorted distinct numbers of a text such as "1-3,5"; len < 0 means the whole text. NULL
// with *setmeCount 0 for an empty or bad text, a number beyond the int range, or more than
// CX_NUMBER_RANGE_MAX numbers. Free the result with cx_free.
int* cx_parseNumberRange(const char* str, int len, int* setmeCount);

// ---- paths and files -------------------------------------------------------------------------

// New strings with the POSIX basename / dirname of path.
char* cx_basename(const char* path);
char* cx_dirname(const char* path);
// New string joining the NULL-terminated list of elements with "/".
char* cx_buildPath(const char* first_element, ...) __attribute__((sentinel));
int cx_mkdir(const char* path, int permissions);
// Makes every missing folder of the path; 0, or -1 with errno (ENOTDIR when a file is in the
// way), logged.
int cx_mkdirp(const char* path, int permissions);
char* cx_mkdtemp(char* templ);
// Whether the file exists; its modification time into *mtime when mtime is not NULL.
bool cx_fileExists(const char* filename, time_t* mtime);
bool cx_is_same_file(const char* filename1, const char* filename2);
char* cx_realpath(const char* path, char* resolved_path);
// The whole file in a new buffer followed by a NUL, its length in *size; NULL with errno (EISDIR
// for a file that is not a regular one).
uint8_t* cx_loadFile(const char* path, size_t* size);
// Moves a regular file, by rename or else by copy; *renamed (may be NULL) tells which. 0, or -1
// with errno; on failure the source stays and no partial target is left.
int cx_moveFile(const char* oldpath, const char* newpath, bool* renamed);
// Saves len bytes as filename atomically: a hidden temporary file beside it, synced, renamed
// over it, then the folder synced, so a crash leaves the old file or the new one, never a torn
// one. 0, or the errno of the failure (no temporary file is left behind).
int cx_saveFile(const char* filename, const void* data, size_t len);
// Makes the renames inside a folder durable; 0 or an errno.
int cx_syncFolder(const char* folder);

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

// Wall-clock time in milliseconds.
uint64_t cx_time_msec(void);
void cx_wait_msec(long msec);
// (Re)arms a libevent timer.
void cx_timerAdd(struct event* timer, int seconds, int microseconds);
// Frees *ev when set and clears it.
void cx_eventFreeAndClear(struct event** ev);
// Closes *fd when open and sets it to -1.
void cx_closeAndClear(int* fd);
void cx_timerAddMsec(struct event* timer, int msec);

// New NUL-terminated string with the contents of buf; frees buf.
char* evbuffer_free_to_str(struct evbuffer* buf);

// ---- URLs and addresses ----------------------------------------------------------------------

// True when every byte, up to url_len bytes (url_len < 0: no limit) or the first NUL, is one of
// the URL characters.
bool isValidURLChars(const char* url, int url_len);
// An "http://", "https://" or "udp://" URL of valid characters that parses.
bool cx_urlIsValidTracker(const char* url);
// An "http://", "https://", "ftp://" or "sftp://" URL of valid characters that parses.
bool cx_urlIsValid(const char* url, int url_len);
// Whether str is a literal IPv4 or IPv6 address.
bool cx_addressIsIP(const char* str);
// Splits a URL (len < 0: the whole text) into new strings of scheme, host and path (with a
// leading "/") and the port (the scheme's default when absent or 0). 0, or 1 when it is not a
// URL with a scheme, a host and a port within 0 to 65535.
int cx_urlParse(const char* url, int len, char** setme_protocol, char** setme_host, int* setme_port,
                char** setme_path);
// A new string (free with cx_free) of text's first length bytes (length < 0: up to its NUL)
// with the percent escapes decoded ("+" stays as it is); NULL for NULL text.
char* cx_http_unescape(const char* text, int length);

// ---- Base64, info-hash text, UTF-8 -----------------------------------------------------------

// Base64 of length bytes (length <= 0: strlen) as a new string without line breaks.
char* cx_base64_encode(const void* input, int length, int* setme_len);
// The bytes of Base64 text (length < 1: strlen), broken into lines or not, in a new buffer.
char* cx_base64_decode(const void* input, int length, int* setme_len);
// 40 lower-case hexadecimal digits and a NUL into out (41 bytes).
void cx_sha1_to_hex(char* out, const uint8_t* sha1);
// 20 bytes from 40 hexadecimal digits of either case.
void cx_hex_to_sha1(uint8_t* out, const char* in);
// A new UTF-8 copy of the first max_len bytes (max_len < 0: strlen) of a name: as it is when it
// is valid UTF-8, else converted from the current character set or from ISO-8859-15, else with
// "?" in place of every byte that is not valid.
char* cx_utf8clean(const char* str, int max_len);

}  // extern "C"
