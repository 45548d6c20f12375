#pragma once
// The thin layer over POSIX the torrent library runs on: threads, recursive locks that
// know their owner, the library's default directories, free disk space and wildcard matching.
#include <pthread.h>

#include <cstdint>

typedef pthread_t cx_thread_id;

// A thread of the library. Its record lives until the thread has been joined: by
// cx_threadJoinAll, or by the next cx_threadNew once the thread has ended.
struct cx_thread;

// A recursive lock: the owner may lock again and must unlock as often.
struct cx_lock;

// Starts a thread running func(arg), with the process's steering signals blocked. NULL when
// the thread could not be started.
cx_thread* cx_threadNew(void (*func)(void*), void* arg);

// Waits, at most timeoutMsec, until every thread started by cx_threadNew (but the caller's
// own) has ended completely, its thread-local and thread-specific values freed too; true when
// none is left. A program calls it before it exits: the exit handlers of libraries such as
// OpenSSL free every thread's state of theirs, which a thread still ending would free again.
bool cx_threadJoinAll(long timeoutMsec);

// Whether the calling thread is t's thread.
bool cx_amInThread(const cx_thread* t);

cx_thread_id cx_getCurrentThread(void);
bool cx_areThreadsEqual(cx_thread_id a, cx_thread_id b);

// A recursive lock with depth 0; NULL when out of resources.
cx_lock* cx_lockNew(void);
void cx_lockFree(cx_lock* l);
void cx_lockLock(cx_lock* l);
// Locks l when that can be done without waiting; false when another thread holds it.
bool cx_lockTryLock(cx_lock* l);
// Unlocks once; a thread that does not hold l changes nothing.
void cx_lockUnlock(cx_lock* l);
// True when the calling thread holds l.
bool cx_lockHave(const cx_lock* l);

struct cx_session;

// A session's configuration folder with its "resume" and "torrents" sub-folders; the session
// keeps one of these.
struct cx_sessionDirs {
    char* configDir;
    char* resumeDir;
    char* torrentDir;
};

// Stores configDir, makes configDir/resume and configDir/torrents (mode 0777), then, once per
// process, moves the files of the older layout home/.corvex/torrents and home/.corvex/cache
// into them. Existing files are never replaced.
void cx_setConfigDir(cx_sessionDirs* dirs, const char* configDir);
// Frees the stored paths.
void cx_clearConfigDir(cx_sessionDirs* dirs);
const char* cx_sessionGetConfigDir(const cx_sessionDirs* dirs);
const char* cx_getResumeDir(const cx_sessionDirs* dirs);
const char* cx_getTorrentDir(const cx_sessionDirs* dirs);

// The default configuration directory: $CORVEX_HOME; else $XDG_CONFIG_HOME/appname; else
// home/.config/appname. A NULL or empty appname means "Corvex". The first call decides for the
// whole process.
const char* cx_getDefaultConfigDir(const char* appname);

// The default download directory: XDG_DOWNLOAD_DIR of the user's user-dirs.dirs file, else
// home/Downloads. Computed once for the process.
const char* cx_getDefaultDownloadDir(void);

// The web client's folder: $MANTLE_HOME; else $CORVEX_WEB_HOME; else the first data folder
// holding corvex/web/index.html, as its corvex/web path; NULL when none. Computed once.
const char* cx_getWebClientDir(const cx_session* session);

// The name of the sub-directory that holds piece-temp files.
const char* cx_getDefaultPieceSubDir(void);

// Bytes available to unprivileged users on path's file system; -1 on error.
int64_t cx_getFreeSpace(const char* path);

// Shell-style wildcard match of text against the pattern p: "*", "?", "[set]", "[^set]" with
// ranges, and "\" to take the next character literally.
bool cx_wildmat(const char* text, const char* p);
