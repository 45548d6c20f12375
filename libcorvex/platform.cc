#include "libcorvex/platform.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

/***
****  Threads
***/

struct cx_thread {
    void (*func)(void*);
    void* arg;
    // Written by the starting thread and by the thread itself; whichever comes first.
    std::atomic<cx_thread_id> thread;
};

static void* cx_threadRun(void* record) {
    auto* t = static_cast<cx_thread*>(record);
    t->thread.store(pthread_self());
    t->func(t->arg);
    delete t;
    return nullptr;
}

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
    auto* t = new (std::nothrow) cx_thread{func, arg, {}};
    if (t == nullptr)
        return nullptr;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete t;
        return nullptr;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

    sigset_t blocked, previous;
    cx_fillSteeringSignals(&blocked);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    pthread_t id;
    const int err = pthread_create(&id, &attr, cx_threadRun, t);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);

    if (err != 0) {
        delete t;
        errno = err;
        return nullptr;
    }
    // The thread may already have finished and freed t: only its id is known to be valid here.
    return t;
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

void cx_lockUnlock(cx_lock* l) {
    if (!cx_lockHave(l))
        return;  // not ours: unlocking would break another thread's exclusion
    l->depth.fetch_sub(1);
    pthread_mutex_unlock(&l->lock);
}

bool cx_lockHave(const cx_lock* l) {
    return l->depth.load() > 0 && pthread_equal(l->lockThread.load(), pthread_self()) != 0;
}
