// Forwarders of the zlib, PCRE2, libevent and libm functions taskcgi's code calls to the
// libraries opened on first use.
#include "web-api/lazy-codecs.h"

#include "task-library/lazy-symbol.h"

// A test names libraries that do not exist to see the failure.
#ifndef LAZY_ZLIB_FILE
#define LAZY_ZLIB_FILE "libz.so.1"
#endif
#ifndef LAZY_PCRE2_FILE
#define LAZY_PCRE2_FILE "libpcre2-8.so.0"
#endif
#ifndef LAZY_EVENT_FILE
#define LAZY_EVENT_FILE "libevent-2.1.so.7"
#endif
#ifndef LAZY_LIBM_FILE
#define LAZY_LIBM_FILE "libm.so.6"
#endif

namespace {

Lazy_Library g_zlib{LAZY_ZLIB_FILE, {}, nullptr};
Lazy_Library g_pcre2{LAZY_PCRE2_FILE, {}, nullptr};
Lazy_Library g_event{LAZY_EVENT_FILE, {}, nullptr};
Lazy_Library g_libm{LAZY_LIBM_FILE, {}, nullptr};

}  // namespace

#define LAZY_ZLIB(result, name, params, args) LAZY_REQUIRED(g_zlib, result, name, params, args)
#define LAZY_PCRE2(result, name, params, args) LAZY_REQUIRED(g_pcre2, result, name, params, args)
#define LAZY_EVENT(result, name, params, args) LAZY_REQUIRED(g_event, result, name, params, args)

LAZY_ZLIB(int, inflateInit2_,
          (z_streamp strm, int windowBits, const char* version, int stream_size),
          (strm, windowBits, version, stream_size))
LAZY_ZLIB(int, inflate, (z_streamp strm, int flush), (strm, flush))
LAZY_ZLIB(int, inflateEnd, (z_streamp strm), (strm))

// The 8-bit names: pcre2.h maps the generic names onto them.
LAZY_PCRE2(pcre2_code_8*, pcre2_compile_8,
           (PCRE2_SPTR8 pattern, PCRE2_SIZE length, uint32_t options, int* errorcode,
            PCRE2_SIZE* erroroffset, pcre2_compile_context_8* ccontext),
           (pattern, length, options, errorcode, erroroffset, ccontext))
LAZY_PCRE2(void, pcre2_code_free_8, (pcre2_code_8 * code), (code))
LAZY_PCRE2(int, pcre2_get_error_message_8,
           (int errorcode, PCRE2_UCHAR8* buffer, PCRE2_SIZE bufflen), (errorcode, buffer, bufflen))
LAZY_PCRE2(int, pcre2_pattern_info_8, (const pcre2_code_8* code, uint32_t what, void* where),
           (code, what, where))
LAZY_PCRE2(pcre2_match_context_8*, pcre2_match_context_create_8,
           (pcre2_general_context_8 * gcontext), (gcontext))
LAZY_PCRE2(void, pcre2_match_context_free_8, (pcre2_match_context_8 * mcontext), (mcontext))
LAZY_PCRE2(int, pcre2_set_depth_limit_8, (pcre2_match_context_8 * mcontext, uint32_t value),
           (mcontext, value))
LAZY_PCRE2(int, pcre2_set_match_limit_8, (pcre2_match_context_8 * mcontext, uint32_t value),
           (mcontext, value))
LAZY_PCRE2(pcre2_match_data_8*, pcre2_match_data_create_from_pattern_8,
           (const pcre2_code_8* code, pcre2_general_context_8* gcontext), (code, gcontext))
LAZY_PCRE2(void, pcre2_match_data_free_8, (pcre2_match_data_8 * match_data), (match_data))
LAZY_PCRE2(PCRE2_SIZE*, pcre2_get_ovector_pointer_8, (pcre2_match_data_8 * match_data),
           (match_data))
LAZY_PCRE2(int, pcre2_match_8,
           (const pcre2_code_8* code, PCRE2_SPTR8 subject, PCRE2_SIZE length,
            PCRE2_SIZE startoffset, uint32_t options, pcre2_match_data_8* match_data,
            pcre2_match_context_8* mcontext),
           (code, subject, length, startoffset, options, match_data, mcontext))

// The buffer and event functions the task library and libcorvex's code name (the RPC body sink,
// the variant's buffer writer, timers); no web request calls them.
LAZY_EVENT(struct evbuffer*, evbuffer_new, (void), ())
LAZY_EVENT(void, evbuffer_free, (struct evbuffer * buf), (buf))
LAZY_EVENT(size_t, evbuffer_get_length, (const struct evbuffer* buf), (buf))
LAZY_EVENT(int, evbuffer_add, (struct evbuffer * buf, const void* data, size_t datlen),
           (buf, data, datlen))
LAZY_EVENT(int, evbuffer_add_reference,
           (struct evbuffer * outbuf, const void* data, size_t datlen,
            evbuffer_ref_cleanup_cb cleanupfn, void* cleanupfn_arg),
           (outbuf, data, datlen, cleanupfn, cleanupfn_arg))
LAZY_EVENT(ev_ssize_t, evbuffer_copyout, (struct evbuffer * buf, void* data_out, size_t datlen),
           (buf, data_out, datlen))
LAZY_EVENT(int, event_add, (struct event * ev, const struct timeval* timeout), (ev, timeout))
LAZY_EVENT(void, event_free, (struct event * ev), (ev))

// The rounding mode, named by the C++ runtime's floating-point text conversions (linked in as an
// archive): the only libm functions taskcgi needs. GCC declares both itself as built-ins, with
// the default visibility, so the forwarders take the names as assembler labels to stay hidden.
extern "C" LAZY_HIDDEN int Lazy_Fegetround(void) __asm__("fegetround");
extern "C" LAZY_HIDDEN int Lazy_Fesetround(int rounding_direction) __asm__("fesetround");

int Lazy_Fegetround(void) {
    static decltype(Lazy_Fegetround)* const real =
        reinterpret_cast<decltype(Lazy_Fegetround)*>(Lazy_Required_Symbol(g_libm, "fegetround"));
    return real();
}

int Lazy_Fesetround(int rounding_direction) {
    static decltype(Lazy_Fesetround)* const real =
        reinterpret_cast<decltype(Lazy_Fesetround)*>(Lazy_Required_Symbol(g_libm, "fesetround"));
    return real(rounding_direction);
}
