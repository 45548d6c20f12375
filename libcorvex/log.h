#pragma once
// One logging facility for the torrent library and the task library: a message is formatted
// once, then queued for a front end or printed at once with a time stamp. A separate trace
// channel (the deep log) writes developer lines when CX_DEBUG_FD asks for them.
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

extern "C" {

typedef enum { CX_MSG_ERR = 1, CX_MSG_INF = 2, CX_MSG_DBG = 3 } cx_msg_level;

// The queue keeps at most this many messages, dropping the oldest.
enum { CX_MAX_MSG_LOG = 10000 };

typedef struct cx_msg_list {
    cx_msg_level level;
    int line;     // source line
    time_t when;  // the library's cached clock: 0 while no session runs
    char* name;   // may be NULL
    char* message;
    const char* file;  // not copied: a string that lives for the whole process
    struct cx_msg_list* next;
} cx_msg_list;

// The current level; the task library reads it directly. Read and written atomically so that
// threads may test it while another changes it.
extern cx_msg_level __cx_message_level;

// Logs one message. Callers test cx_msgLoggingIsActive first (the macros below do), so that a
// disabled message is never formatted. errno is the same afterwards.
void cx_msg(const char* file, int line, cx_msg_level level, const char* name, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

void cx_vmsg(const char* file, int line, cx_msg_level level, const char* name, const char* fmt,
             va_list args) __attribute__((format(printf, 5, 0)));
// cx_msg for a format that may number its arguments ("%1$s"): the numbers are stripped first.
void cx_msg_positional(const char* file, int line, cx_msg_level level, const char* name,
                       const char* fmt, ...) __attribute__((format(printf, 5, 6)));

cx_msg_level cx_getMessageLevel(void);
void cx_setMessageLevel(cx_msg_level level);

static inline bool cx_msgLoggingIsActive(cx_msg_level level) {
    return level <= __atomic_load_n(&__cx_message_level, __ATOMIC_RELAXED);
}

void cx_setMessageQueuing(bool enabled);
bool cx_getMessageQueuing(void);
// Detaches and returns the whole queue, oldest first; free it with cx_freeMessageList.
cx_msg_list* cx_getQueuedMessages(void);
void cx_freeMessageList(cx_msg_list* list);

// The trace stream (standard output for CX_DEBUG_FD=1, standard error for 2) or NULL.
FILE* cx_getLog(void);
// The local time as "HH:MM:SS.mmm" in buf; returns buf.
char* cx_getLogTimeStr(char* buf, int buflen);
bool cx_deepLoggingIsActive(void);
// Writes one trace line "[time] name text (file:line)" to the trace stream, if there is one.
void cx_deepLog(const char* file, int line, const char* name, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
struct tm* cx_localtime_r(const time_t* clock, struct tm* result);

}  // extern "C"

// Numbered formats ("%1$s") are stored in their numbered form and stripped just before the
// call, so the arguments must appear in order.
#define cx_msg_at_level(level, name, ...)                                    \
    do {                                                                     \
        if (cx_msgLoggingIsActive(level))                                    \
            cx_msg_positional(__FILE__, __LINE__, level, name, __VA_ARGS__); \
    } while (0)

#define cx_nerr(name, ...) cx_msg_at_level(CX_MSG_ERR, name, __VA_ARGS__)
#define cx_ninf(name, ...) cx_msg_at_level(CX_MSG_INF, name, __VA_ARGS__)
#define cx_ndbg(name, ...) cx_msg_at_level(CX_MSG_DBG, name, __VA_ARGS__)
#define cx_err(...) cx_msg_at_level(CX_MSG_ERR, NULL, __VA_ARGS__)
#define cx_inf(...) cx_msg_at_level(CX_MSG_INF, NULL, __VA_ARGS__)
#define cx_dbg(...) cx_msg_at_level(CX_MSG_DBG, NULL, __VA_ARGS__)

#define cx_deep(name, ...)                                     \
    do {                                                       \
        if (cx_deepLoggingIsActive())                          \
            cx_deepLog(__FILE__, __LINE__, name, __VA_ARGS__); \
    } while (0)
