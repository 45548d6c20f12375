#pragma once
// The thin layer over POSIX the torrent library runs on: detached threads, recursive locks that
// know their owner, the library's default directories, free disk space and wildcard matching.
#include <pthread.h>

#include <cstdint>

typedef pthread_t cx_thread_id;

// A detached thread; the thread frees its own record when its function returns, so a caller
// may keep the pointer only while the thread is known to run.
struct cx_thread;

// A recursive lock: the owner may lock again and must unlock as often.
struct cx_lock;

// Starts a detached thread running func(arg), with the process's steering signals blocked.
// NULL when the thread could not be started.
cx_thread* cx_threadNew(void (*func)(void*), void* arg);

// Whether the calling thread is t's thread.
bool cx_amInThread(const cx_thread* t);

cx_thread_id cx_getCurrentThread(void);
bool cx_areThreadsEqual(cx_thread_id a, cx_thread_id b);

// A recursive lock with depth 0; NULL when out of resources.
cx_lock* cx_lockNew(void);
void cx_lockFree(cx_lock* l);
void cx_lockLock(cx_lock* l);
// Unlocks once; a thread that does not hold l changes nothing.
void cx_lockUnlock(cx_lock* l);
// True when the calling thread holds l.
bool cx_lockHave(const cx_lock* l);

// The default configuration directory: $CORVEX_HOME; else $XDG_CONFIG_HOME/appname; else
// home/.config/appname. A NULL or empty appname means "Corvex". The first call decides for the
// whole process.
const char* cx_getDefaultConfigDir(const char* appname);

// The name of the sub-directory that holds piece-temp files.
const char* cx_getDefaultPieceSubDir(void);

// Bytes available to unprivileged users on path's file system; -1 on error.
int64_t cx_getFreeSpace(const char* path);

// Shell-style wildcard match of text against the pattern p: "*", "?", "[set]", "[^set]" with
// ranges, and "\" to take the next character literally.
bool cx_wildmat(const char* text, const char* p);
