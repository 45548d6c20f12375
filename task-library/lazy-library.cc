// Forwarders of the curl_* and mrss_* functions to the libraries opened on first use.
// libcurl's type-checking macros would rewrite the definitions below.
#define CURL_DISABLE_TYPECHECK
#include "task-library/lazy-library.h"

#include <errno.h>
#include <stdarg.h>

#include "task-library/lazy-symbol.h"

// Defines the curl_* and mrss_* functions under their own names and passes each call on to the
// real library's function. A forwarder's first call resolves its symbol through Lazy_Symbol, which
// also opens the library if no earlier call did, and keeps the pointer in a static of that
// forwarder. Without a pointer the forwarder gives back a failure value or, where it returns
// nothing, does nothing. The variadic forwarders must first take their argument off the list with
// the type the caller passed: the two setopt ones do so through Forward_Option, curl_easy_getinfo
// by itself.
#define LAZY_DEFINITION LAZY_HIDDEN

// The variadic forwarders keep libcurl's own signatures, whose last named parameter is an enum;
// va_start only takes its place in the argument list, as libcurl's own definitions do.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// A test names libraries that do not exist to see the failure values.
#ifndef LAZY_CURL_FILE
#define LAZY_CURL_FILE "libcurl.so.4"
#endif
#ifndef LAZY_MRSS_FILE
#define LAZY_MRSS_FILE "libmrss.so.0"
#endif

namespace {

// One record for all curl forwarders, so whichever of them runs first opens libcurl for the rest.
// The handle stays null until then, and for good if the opening fails.
Lazy_Library g_curl{LAZY_CURL_FILE, {}, nullptr};
Lazy_Library g_mrss{LAZY_MRSS_FILE, {}, nullptr};

// The real function, looked up once per forwarder (function-local statics start thread-safely);
// nullptr when its library cannot be opened.
#define LAZY_REAL(library, name)        \
    static decltype(name)* const real = \
        reinterpret_cast<decltype(name)*>(Lazy_Symbol(library, #name))

// setopt's value by the option's type range: a long, a pointer (data, string, list, callback or
// blob) or a curl_off_t.
template <typename Handle, typename Option, typename Result>
Result Forward_Option(Result (*real)(Handle*, Option, ...), Handle* handle, Option option,
                      va_list args) {
    // libcurl numbers an option as a type base plus an index: longs from 0, object pointers from
    // 10000, function pointers from 20000, curl_off_t from 30000, blobs from 40000.
    // CURLOPT_TIMEOUT is 13, below 10000, so its value is read as a long. Reading with another
    // type than the caller passed is undefined behaviour.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        return real(handle, option, va_arg(args, long));
    // Both bounds are needed because blobs are numbered above the curl_off_t options but are
    // passed as pointers.
    if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
        return real(handle, option, va_arg(args, curl_off_t));
    return real(handle, option, va_arg(args, void*));
}

}  // namespace

LAZY_DEFINITION CURLcode curl_global_init(long flags) {
    // A lookup that fails is kept as well: the static stays null and later calls fail without
    // trying again.
    LAZY_REAL(g_curl, curl_global_init);
    return real != nullptr ? real(flags) : CURLE_FAILED_INIT;
}

LAZY_DEFINITION void curl_global_cleanup(void) {
    LAZY_REAL(g_curl, curl_global_cleanup);
    if (real != nullptr)
        real();
}

LAZY_DEFINITION CURL* curl_easy_init(void) {
    LAZY_REAL(g_curl, curl_easy_init);
    return real != nullptr ? real() : nullptr;
}

LAZY_DEFINITION void curl_easy_cleanup(CURL* curl) {
    LAZY_REAL(g_curl, curl_easy_cleanup);
    // Skipping the call loses nothing: without the library curl_easy_init gave no handle to clean
    // up.
    if (real != nullptr)
        real(curl);
}

LAZY_DEFINITION CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    LAZY_REAL(g_curl, curl_easy_setopt);
    // Checked before va_start, so that this early return leaves no argument list without its
    // va_end.
    if (real == nullptr)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    const CURLcode code = Forward_Option(real, curl, option, args);
    va_end(args);
    return code;
}

// Every CURLINFO_* takes one pointer to where the value goes.
LAZY_DEFINITION CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    LAZY_REAL(g_curl, curl_easy_getinfo);
    // On this path the caller's variable is not written and keeps whatever it held before.
    if (real == nullptr)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    // A void* serves whatever the pointer refers to (long, double, char*), as the real function
    // works out the type from info.
    void* out = va_arg(args, void*);
    va_end(args);
    return real(curl, info, out);
}

LAZY_DEFINITION CURLcode curl_easy_perform(CURL* curl) {
    LAZY_REAL(g_curl, curl_easy_perform);
    return real != nullptr ? real(curl) : CURLE_FAILED_INIT;
}

LAZY_DEFINITION char* curl_easy_escape(CURL* curl, const char* text, int length) {
    LAZY_REAL(g_curl, curl_easy_escape);
    return real != nullptr ? real(curl, text, length) : nullptr;
}

LAZY_DEFINITION char* curl_easy_unescape(CURL* curl, const char* text, int length, int* out) {
    LAZY_REAL(g_curl, curl_easy_unescape);
    return real != nullptr ? real(curl, text, length, out) : nullptr;
}

LAZY_DEFINITION void curl_free(void* p) {
    // Strings from curl_easy_escape and curl_easy_unescape come back here, so that the library
    // that allocated them also frees them.
    LAZY_REAL(g_curl, curl_free);
    if (real != nullptr)
        real(p);
}

LAZY_DEFINITION curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    LAZY_REAL(g_curl, curl_slist_append);
    return real != nullptr ? real(list, text) : nullptr;
}

LAZY_DEFINITION void curl_slist_free_all(curl_slist* list) {
    LAZY_REAL(g_curl, curl_slist_free_all);
    if (real != nullptr)
        real(list);
}

LAZY_DEFINITION CURLM* curl_multi_init(void) {
    LAZY_REAL(g_curl, curl_multi_init);
    return real != nullptr ? real() : nullptr;
}

LAZY_DEFINITION CURLMcode curl_multi_cleanup(CURLM* multi) {
    LAZY_REAL(g_curl, curl_multi_cleanup);
    // The multi functions report through CURLMcode, so their failure value differs from the
    // CURLE_FAILED_INIT of the easy ones.
    return real != nullptr ? real(multi) : CURLM_INTERNAL_ERROR;
}

LAZY_DEFINITION CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    LAZY_REAL(g_curl, curl_multi_setopt);
    if (real == nullptr)
        return CURLM_INTERNAL_ERROR;
    va_list args;
    va_start(args, option);
    const CURLMcode code = Forward_Option(real, multi, option, args);
    va_end(args);
    return code;
}

LAZY_DEFINITION CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
    LAZY_REAL(g_curl, curl_multi_add_handle);
    return real != nullptr ? real(multi, curl) : CURLM_INTERNAL_ERROR;
}

LAZY_DEFINITION CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
    LAZY_REAL(g_curl, curl_multi_remove_handle);
    return real != nullptr ? real(multi, curl) : CURLM_INTERNAL_ERROR;
}

LAZY_DEFINITION CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    LAZY_REAL(g_curl, curl_multi_perform);
    return real != nullptr ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

LAZY_DEFINITION CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    LAZY_REAL(g_curl, curl_multi_info_read);
    // A null result also means that no message is left, so a loop that reads until null ends here
    // too; left is not written then.
    return real != nullptr ? real(multi, left) : nullptr;
}

LAZY_DEFINITION CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count,
                                          int timeout_ms, int* ready) {
    LAZY_REAL(g_curl, curl_multi_poll);
    // The failure returns at once, without waiting timeout_ms and without writing ready.
    return real != nullptr ? real(multi, extra, count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

LAZY_DEFINITION CURLMcode curl_multi_fdset(CURLM* multi, fd_set* read_set, fd_set* write_set,
                                           fd_set* error_set, int* max_fd) {
    LAZY_REAL(g_curl, curl_multi_fdset);
    return real != nullptr ? real(multi, read_set, write_set, error_set, max_fd)
                           : CURLM_INTERNAL_ERROR;
}

LAZY_DEFINITION CURLMcode curl_multi_timeout(CURLM* multi, long* timeout_ms) {
    LAZY_REAL(g_curl, curl_multi_timeout);
    return real != nullptr ? real(multi, timeout_ms) : CURLM_INTERNAL_ERROR;
}

LAZY_DEFINITION mrss_error_t mrss_parse_buffer(char* buffer, size_t size, mrss_t** feed) {
    LAZY_REAL(g_mrss, mrss_parse_buffer);
    if (real != nullptr)
        return real(buffer, size, feed);
    // MRSS_ERR_POSIX sends the caller to errno for the reason, so errno has to be set before
    // returning. The feed pointer is left unwritten.
    errno = ELIBACC;
    return MRSS_ERR_POSIX;
}

LAZY_DEFINITION mrss_error_t mrss_free(mrss_generic_t element) {
    LAZY_REAL(g_mrss, mrss_free);
    if (real != nullptr)
        return real(element);
    // Freeing nothing succeeds even without the library; any other element cannot have come from
    // it and is refused.
    return element == nullptr ? MRSS_OK : MRSS_ERR_DATA;
}
