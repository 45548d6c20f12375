#pragma once
// The service daemon's error log: lines appended with the local time in front, and the
// backtrace a crash leaves there before the process ends with the signal that crashed it.

#define TVK_ERROR_LOG "/usr/builtin/var/log/tvk_daemon.error"

// Appends "[ YYYY/MM/DD hh:mm:ss ] " and the formatted message to the error log, opened for
// this one message; dropped when the file cannot be opened.
void log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Makes SIGSEGV write "Obtained N stack frames." and up to 10 frames to the error log (with
// async-signal-safe calls only, on a stack of its own), then end the process by SIGSEGV, so
// that a crash is never reported as success. Call once at start, before any thread.
void Service_Log_Catch_Crash(void);
