#pragma once
// The web client: the library's outgoing HTTP(S) and FTP requests (tracker announces and
// scrapes, web seed ranges, the port test, blocklist and add-by-URL downloads) run on a thread
// of their own over libcurl's multi interface. A caller on the event thread queues a task with
// a URL and a done function; the done function later runs on the event thread with the outcome.
// Also the HTTP reason phrases and the URL escaping the tracker protocol, magnet links and web
// seeds use.
#include <stddef.h>
#include <stdint.h>

struct cx_session;
struct evbuffer;
// One per session while its thread runs (session->web).
struct cx_web;
// One request.
struct cx_web_task;

typedef enum { CX_WEB_CLOSE_WHEN_IDLE = 0, CX_WEB_CLOSE_NOW = 1 } cx_web_close_mode;

// Properties of a running transfer; the values are libcurl's information codes.
typedef enum {
    CX_WEB_GET_CODE = 0x200002,       // the response code (long)
    CX_WEB_GET_REDIRECTS = 0x200014,  // redirects followed (long)
    CX_WEB_GET_REAL_URL = 0x100001    // the final URL (const char*, owned by the transfer)
} cx_web_task_info;

enum {
    // The longest wait of the web thread between looks at its queue.
    THREADFUNC_MAX_SLEEP_MSEC = 1000,
    // No body may grow beyond this many bytes held in its buffer, counted after content
    // decoding; a transfer that would is cut off and reported with response code 0.
    CX_WEB_MAX_RESPONSE_BYTES = 32 * 1024 * 1024
};

// Runs on the event thread once a task has finished. response_code 0 means no usable response:
// no connection (did_connect false), the time-out (did_timeout true), a transfer that failed
// part way, or a body over CX_WEB_MAX_RESPONSE_BYTES. The body is what was received so far.
typedef void (*cx_web_done_func)(struct cx_session* session, bool did_connect, bool did_timeout,
                                 long response_code, const void* response,
                                 size_t response_byte_count, void* user_data);

// Starts the session's web thread and returns once it runs (or could not start); nothing when
// one runs already.
void cx_webInit(struct cx_session* session);

// Asks the web thread to end. CX_WEB_CLOSE_WHEN_IDLE returns at once; the thread ends once no
// task is queued, in transfer or waiting for its done function. CX_WEB_CLOSE_NOW waits until the
// thread has ended; tasks not finished by then are dropped without their done functions.
// Nothing when no web thread runs.
void cx_webClose(struct cx_session* session, cx_web_close_mode close_mode);

// Queues a GET of url; range ("first-last" bytes) and cookies (a Cookie header's value) may be
// NULL. The body goes into buffer when given (its callbacks then run on the web thread), else
// into a buffer of the task's own. NULL, and the done function is never called, when the
// session has no running web thread. Call on the event thread.
struct cx_web_task* cx_webRunWithBuffer(struct cx_session* session, const char* url,
                                        const char* range, const char* cookies,
                                        cx_web_done_func done_func, void* done_func_user_data,
                                        struct evbuffer* buffer);
struct cx_web_task* cx_webRun(struct cx_session* session, const char* url, const char* range,
                              const char* cookies, cx_web_done_func done_func,
                              void* done_func_user_data);

// Ends a task its caller no longer wants: a transfer is cut off, a queued task never starts,
// and the done function runs as for a transfer that failed part way (response code 0). Call on
// the event thread before the task's done function has run (the task is alive until then).
void cx_webCancel(struct cx_session* session, struct cx_web_task* task);

// Reads one property of a task into destination (a long, or a const char* for the final URL).
// Only while that task's transfer runs, from its body buffer's callback on the web thread;
// anywhere else the destination is left as it is.
void cx_webGetTaskInfo(struct cx_web_task* task, cx_web_task_info info, void* destination);

// The reason phrase of an HTTP status code; "Unknown Error" for codes it does not know.
const char* cx_webGetResponseStr(long response_code);

// Appends text (length < 0: up to its NUL) to buffer: ASCII letters, digits, ',', '-' and '.'
// as they are, '/' as it is unless escape_slashes, every other byte as "%XX".
void cx_http_escape(struct evbuffer* buffer, const char* text, int length, bool escape_slashes);

// cx_http_unescape, the decoder, is in utils: the metadata side needs it without the engine.

// The 20 digest bytes as URL text into out (61 bytes of room): bytes that are RFC 2396
// unreserved characters as they are, others as "%xx" in lower-case hex.
void cx_http_escape_sha1(char* out, const uint8_t* digest);
