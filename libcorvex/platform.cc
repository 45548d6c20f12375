#include "libcorvex/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "libcorvex/log.h"
#include "libcorvex/utils.h"

/***
****  Threads
***/

struct cx_thread {
    void (*func)(void*);
    void* arg;
    // Written by the starting thread and by the thread itself; whichever comes first.
    std::atomic<cx_thread_id> thread;
    pthread_t id;  // set under the registry's lock before the record is listed
    bool joining;  // under the registry's lock: one thread is joining it, no other may
};

namespace {

// Every thread started and not yet joined. A thread's end is not over when its function
// returns: its thread-local objects and thread-specific values (OpenSSL's per-thread state
// among them) are freed afterwards. A process whose exit handlers ran meanwhile would see
// that state freed twice, once by the handlers and once by the ending thread; so threads are
// joined, never detached, and a closing process waits with cx_threadJoinAll.
struct ThreadRegistry {
    std::mutex lock;
    std::vector<cx_thread*> threads;
};

// Never destroyed: threads may still be listed while the process's exit handlers run.
ThreadRegistry& registry() {
    static auto* r = new ThreadRegistry();
    return *r;
}

// Joins the threads that have ended completely, without waiting for the others; the
// registry's lock is held.
void joinEndedLocked(ThreadRegistry& r) {
    std::erase_if(r.threads, [](cx_thread* t) {
        if (t->joining || pthread_tryjoin_np(t->id, nullptr) != 0)
            return false;
        delete t;
        return true;
    });
}

void* cx_threadRun(void* record) {
    auto* t = static_cast<cx_thread*>(record);
    t->thread.store(pthread_self());
    t->func(t->arg);
    return nullptr;
}

}  // namespace

// Signals sent to steer the process go to its main thread; faults still reach the thread that
// caused them.
static void cx_fillSteeringSignals(sigset_t* set) {
    sigfillset(set);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(set, fault);
}

cx_thread* cx_threadNew(void (*func)(void*), void* arg) {
    if (func == nullptr)
        return nullptr;
    auto* t = new (std::nothrow) cx_thread{func, arg, {}, {}, false};
    if (t == nullptr)
        return nullptr;

    ThreadRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    joinEndedLocked(r);  // threads come and go all the time; their records go with them

    sigset_t blocked, previous;
    cx_fillSteeringSignals(&blocked);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    pthread_t id;
    const int err = pthread_create(&id, nullptr, cx_threadRun, t);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    if (err != 0) {
        delete t;
        errno = err;
        return nullptr;
    }
    t->id = id;
    r.threads.push_back(t);
    return t;
}

bool cx_threadJoinAll(long timeoutMsec) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const long ms = timeoutMsec > 0 ? timeoutMsec : 0;
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }

    ThreadRegistry& r = registry();
    for (;;) {
        cx_thread* next = nullptr;
        {
            std::lock_guard<std::mutex> guard(r.lock);
            for (cx_thread* t : r.threads) {
                if (!t->joining && pthread_equal(t->id, pthread_self()) == 0) {
                    next = t;
                    break;
                }
            }
            if (next == nullptr)
                return true;  // none left but the caller and those another caller joins
            next->joining = true;
        }
        // Outside the lock: the thread may start threads of its own before it ends.
        const int err = pthread_clockjoin_np(next->id, nullptr, CLOCK_MONOTONIC, &deadline);
        std::lock_guard<std::mutex> guard(r.lock);
        next->joining = false;
        if (err != 0)
            return false;
        std::erase(r.threads, next);
        delete next;
    }
}

bool cx_amInThread(const cx_thread* t) {
    return t != nullptr && pthread_equal(t->thread.load(), pthread_self()) != 0;
}

cx_thread_id cx_getCurrentThread(void) {
    return pthread_self();
}

bool cx_areThreadsEqual(cx_thread_id a, cx_thread_id b) {
    return pthread_equal(a, b) != 0;
}

/***
****  Locks
***/

struct cx_lock {
    // Written only while the mutex is held; read without it by cx_lockHave, which is enough
    // to tell the calling thread whether it is the owner.
    std::atomic<int> depth;
    std::atomic<cx_thread_id> lockThread;
    pthread_mutex_t lock;
};

cx_lock* cx_lockNew(void) {
    auto* l = new (std::nothrow) cx_lock{};
    if (l == nullptr)
        return nullptr;
    pthread_mutexattr_t attr;
    bool ok = pthread_mutexattr_init(&attr) == 0;
    if (ok) {
        ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
             pthread_mutex_init(&l->lock, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
    }
    if (!ok) {
        delete l;
        return nullptr;
    }
    return l;
}

void cx_lockFree(cx_lock* l) {
    if (l == nullptr)
        return;
    pthread_mutex_destroy(&l->lock);
    delete l;
}

void cx_lockLock(cx_lock* l) {
    if (pthread_mutex_lock(&l->lock) != 0)
        abort();  // only possible on a corrupted lock; going on would break exclusion
    l->lockThread.store(pthread_self());
    l->depth.fetch_add(1);
}

bool cx_lockTryLock(cx_lock* l) {
    if (pthread_mutex_trylock(&l->lock) != 0)
        return false;
    l->lockThread.store(pthread_self());
    l->depth.fetch_add(1);
    return true;
}

void cx_lockUnlock(cx_lock* l) {
    if (!cx_lockHave(l))
        return;  // not ours: unlocking would break another thread's exclusion
    l->depth.fetch_sub(1);
    pthread_mutex_unlock(&l->lock);
}

bool cx_lockHave(const cx_lock* l) {
    return l->depth.load() > 0 && pthread_equal(l->lockThread.load(), pthread_self()) != 0;
}

/***
****  Directories
***/

// $name when it is set and not empty, else NULL.
static const char* cx_envValue(const char* name) {
    const char* value = getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

static std::string cx_findHomeDir() {
    if (const char* home = cx_envValue("HOME"))
        return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pwent;
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pwent, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    return "";
}

// Computed once for the process; later changes to the environment have no effect.
static const std::string& cx_homeDir() {
    static const std::string home = cx_findHomeDir();
    return home;
}

static std::string cx_findDefaultConfigDir(const char* appname) {
    if (appname == nullptr || *appname == '\0')
        appname = "Corvex";
    if (const char* dir = cx_envValue("CORVEX_HOME"))
        return dir;
    if (const char* config = cx_envValue("XDG_CONFIG_HOME"))
        return std::string(config) + "/" + appname;
    return cx_homeDir() + "/.config/" + appname;
}

const char* cx_getDefaultConfigDir(const char* appname) {
    static const std::string dir = cx_findDefaultConfigDir(appname);
    return dir.c_str();
}

static std::string cx_findDefaultDownloadDir() {
    const std::string& home = cx_homeDir();
    const char* config = cx_envValue("XDG_CONFIG_HOME");
    const std::string file =
        (config != nullptr ? std::string(config) : home + "/.config") + "/user-dirs.dirs";
    size_t size = 0;
    uint8_t* loaded = cx_loadFile(file.c_str(), &size);
    std::string text(reinterpret_cast<const char*>(loaded), loaded != nullptr ? size : 0);
    cx_free(loaded);

    // Only a line that sets the variable counts, not one that mentions it in a comment.
    static const char kKey[] = "XDG_DOWNLOAD_DIR=\"";
    std::string value;
    for (size_t at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + 1)) {
        const size_t lineStart = text.rfind('\n', at);
        const size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
        if (text.find_first_not_of(" \t", from) != at)
            continue;
        const size_t begin = at + sizeof kKey - 1;
        const size_t end = text.find('"', begin);
        if (end != std::string::npos && text.find('\n', begin) >= end)
            value = text.substr(begin, end - begin);
        break;
    }
    if (value.rfind("$HOME/", 0) == 0)
        value = home + value.substr(5);
    return value.empty() ? home + "/Downloads" : value;
}

const char* cx_getDefaultDownloadDir(void) {
    static const std::string dir = cx_findDefaultDownloadDir();
    return dir.c_str();
}

// The data folders that may hold the web client, in the order they are searched.
static std::vector<std::string> cx_webClientCandidates() {
    std::vector<std::string> candidates;
    if (const char* dataHome = cx_envValue("XDG_DATA_HOME"))
        candidates.emplace_back(dataHome);
    else
        candidates.push_back(cx_homeDir() + "/.local/share");

    const char* dataDirs = getenv("XDG_DATA_DIRS");
    const std::string path = std::string("/usr/local/share:") +
                             (dataDirs != nullptr ? dataDirs : "") + ":/usr/local/share:/usr/share";
    size_t begin = 0;
    for (;;) {
        const size_t colon = path.find(':', begin);
        if (colon == std::string::npos) {
            if (begin < path.size())
                candidates.push_back(path.substr(begin));
            break;
        }
        if (colon - begin > 1)
            candidates.push_back(path.substr(begin, colon - begin));
        begin = colon + 1;
    }
    return candidates;
}

static std::string cx_findWebClientDir() {
    if (const char* dir = cx_envValue("MANTLE_HOME"))
        return dir;
    if (const char* dir = cx_envValue("CORVEX_WEB_HOME"))
        return dir;
    for (const std::string& candidate : cx_webClientCandidates()) {
        const std::string web = candidate + "/corvex/web";
        const std::string index = web + "/index.html";
        cx_inf("Searching for web interface file \"%s\"", index.c_str());
        if (access(index.c_str(), R_OK) == 0)
            return web;
    }
    return "";
}

const char* cx_getWebClientDir(const cx_session* session) {
    (void)session;
    static const std::string dir = cx_findWebClientDir();
    return dir.empty() ? nullptr : dir.c_str();
}

const char* cx_getDefaultPieceSubDir(void) {
    return "pieces";
}

int64_t cx_getFreeSpace(const char* path) {
    struct statvfs buf;
    if (path == nullptr || statvfs(path, &buf) != 0)
        return -1;
    return static_cast<int64_t>(buf.f_bavail) * static_cast<int64_t>(buf.f_frsize);
}

/***
****  Session directories
***/

// Moves every entry of oldDir into newDir by rename, never over an existing entry, and logs
// how many moved.
static void cx_migrateFiles(const std::string& oldDir, const char* newDir) {
    if (newDir == nullptr || oldDir == newDir)
        return;
    DIR* dir = opendir(oldDir.c_str());
    if (dir == nullptr)
        return;
    int count = 0;
    while (const struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        const std::string from = oldDir + "/" + entry->d_name;
        const std::string to = std::string(newDir) + "/" + entry->d_name;
        int moved = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && errno == EINVAL) {
            // The file system cannot refuse to replace: look first.
            struct stat st;
            moved = lstat(to.c_str(), &st) == 0 ? -1 : rename(from.c_str(), to.c_str());
        }
        if (moved == 0)
            ++count;
    }
    closedir(dir);
    if (count > 0)
        cx_inf("Migrated %1$d files from \"%2$s\" to \"%3$s\"", count, oldDir.c_str(), newDir);
}

static void cx_migrateOldConfigDir(const cx_sessionDirs* dirs) {
    static std::atomic<bool> migrated{false};
    if (migrated.exchange(true))
        return;
    const std::string oldDir = cx_homeDir() + "/.corvex";
    cx_migrateFiles(oldDir + "/torrents", dirs->torrentDir);
    cx_migrateFiles(oldDir + "/cache", dirs->resumeDir);
}

void cx_setConfigDir(cx_sessionDirs* dirs, const char* configDir) {
    cx_clearConfigDir(dirs);
    if (configDir == nullptr)
        return;
    dirs->configDir = cx_strdup(configDir);
    dirs->resumeDir = cx_buildPath(configDir, "resume", nullptr);
    cx_mkdirp(dirs->resumeDir, 0777);
    dirs->torrentDir = cx_buildPath(configDir, "torrents", nullptr);
    cx_mkdirp(dirs->torrentDir, 0777);
    cx_migrateOldConfigDir(dirs);
}

void cx_clearConfigDir(cx_sessionDirs* dirs) {
    cx_free(dirs->configDir);
    cx_free(dirs->resumeDir);
    cx_free(dirs->torrentDir);
    *dirs = cx_sessionDirs{};
}

const char* cx_sessionGetConfigDir(const cx_sessionDirs* dirs) {
    return dirs->configDir;
}

const char* cx_getResumeDir(const cx_sessionDirs* dirs) {
    return dirs->resumeDir;
}

const char* cx_getTorrentDir(const cx_sessionDirs* dirs) {
    return dirs->torrentDir;
}

/***
****  Wildcard match
***/

enum class cx_wild { no, yes, abort };

// Matches the set that begins after "[" at *pp against c; leaves *pp on the closing "]".
// An unterminated set matches nothing.
static bool cx_wildSet(const unsigned char** pp, unsigned char c, bool* terminated) {
    const unsigned char* p = *pp;
    const bool negated = *p == '^';
    if (negated)
        ++p;
    bool matched = false;
    if (*p == '-')
        ++p;  // a leading "-" is neither a range nor a member
    if (*p != ']') {
        for (; *p != '\0' && *p != ']'; ++p) {
            if (p[1] == '-' && p[2] != ']' && p[2] != '\0') {
                if (c >= p[0] && c <= p[2])
                    matched = true;
                p += 2;
            } else if (c == *p) {
                matched = true;
            }
        }
    }
    *terminated = *p == ']';
    *pp = p;
    return matched != negated;
}

static cx_wild cx_wildMatch(const unsigned char* text, const unsigned char* p) {
    for (; *p != '\0'; ++text, ++p) {
        if (*text == '\0' && *p != '*')
            return cx_wild::abort;
        switch (*p) {
            case '\\':
                if (p[1] != '\0')
                    ++p;  // a trailing backslash stands for itself
                if (*text != *p)
                    return cx_wild::no;
                break;
            case '?':
                break;
            case '*': {
                while (p[1] == '*')
                    ++p;
                if (p[1] == '\0')
                    return cx_wild::yes;
                for (; *text != '\0'; ++text) {
                    const cx_wild m = cx_wildMatch(text, p + 1);
                    if (m != cx_wild::no)
                        return m;
                }
                return cx_wild::abort;
            }
            case '[': {
                ++p;
                bool terminated = false;
                const bool inSet = cx_wildSet(&p, *text, &terminated);
                if (!terminated || !inSet)
                    return cx_wild::no;
                break;
            }
            default:
                if (*text != *p)
                    return cx_wild::no;
                break;
        }
    }
    return *text == '\0' ? cx_wild::yes : cx_wild::no;
}

bool cx_wildmat(const char* text, const char* p) {
    if (text == nullptr || p == nullptr)
        return false;
    if (p[0] == '*' && p[1] == '\0')
        return true;
    return cx_wildMatch(reinterpret_cast<const unsigned char*>(text),
                        reinterpret_cast<const unsigned char*>(p)) == cx_wild::yes;
}
