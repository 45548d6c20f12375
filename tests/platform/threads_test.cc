/*
 * Exercises the thread and lock wrappers with real threads. Worker threads record what they see in
 * atomic flags, and the test's own thread waits for a flag and then does the checking. The thread
 * tests cover identity, signal masks and joining, including the part of a thread's end that
 * follows its function. The lock tests cover recursion, ownership and mutual exclusion. Probes and
 * locks live in the test body, so threads that use them must be finished before it returns.
 */
#include "libcorvex/platform.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/kit/slowdown.h"

namespace {

// Waits for a flag that another thread sets; fails the test after ten seconds (scaled).
void waitFor(const std::atomic<bool>& flag) {
    const auto deadline =
        std::chrono::steady_clock::now() + pelloranScaled(std::chrono::seconds(10));
    while (!flag.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The flag is read once more, so one set right at the deadline still counts. A failed ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_TRUE(flag.load());
}

// The test fills in self and release; the thread writes the rest, with done last, so its findings
// are complete once done reads true.
struct ThreadProbe {
    std::atomic<cx_thread*> self{nullptr};
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> inOwnThread{false};
    std::atomic<bool> steeringBlocked{false};
    std::atomic<bool> faultsOpen{false};
    std::atomic<bool> done{false};
};

void probeThread(void* arg) {
    auto* p = static_cast<ThreadProbe*>(arg);
    p->started = true;
    // The handle reaches self only after cx_threadNew has returned, which may be later than the
    // start of this function. Without the wait the thread could compare itself with null.
    while (!p->release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    p->inOwnThread = cx_amInThread(p->self.load());
    sigset_t mask;
    // With a null set the call changes nothing and only reports the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    p->steeringBlocked = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGHUP) == 1 &&
                         sigismember(&mask, SIGUSR1) == 1 && sigismember(&mask, SIGINT) == 1;
    // Faults must stay unblocked: on Linux a blocked SIGSEGV raised by the thread itself kills the
    // process without running its handler.
    p->faultsOpen = sigismember(&mask, SIGSEGV) == 0 && sigismember(&mask, SIGBUS) == 0;
    p->done = true;
}

TEST(CxThreads, KnowThemselvesAndBlockSteeringSignals) {
    ThreadProbe probe;
    cx_thread* t = cx_threadNew(probeThread, &probe);
    ASSERT_NE(t, nullptr);
    probe.self = t;
    waitFor(probe.started);
    EXPECT_FALSE(cx_amInThread(t));
    probe.release = true;
    waitFor(probe.done);
    EXPECT_TRUE(probe.inOwnThread);
    EXPECT_TRUE(probe.steeringBlocked);
    EXPECT_TRUE(probe.faultsOpen);

    // The caller's own mask is left as it was.
    sigset_t mask;
    // A new thread inherits its creator's mask, so blocking signals in the creator around the
    // start would show up here if they were not restored.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGTERM), 0);
    EXPECT_TRUE(cx_areThreadsEqual(cx_getCurrentThread(), pthread_self()));
}

TEST(CxThreads, ManyShortThreadsAreJoined) {
    std::atomic<int> ran{0};
    constexpr int kThreads = 200;
    for (int i = 0; i < kThreads; ++i)
        ASSERT_NE(cx_threadNew([](void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); },
                               &ran),
                  nullptr);
    // The counter shows that the functions ran, not that the threads have ended; the join below
    // covers that.
    for (int i = 0; i < 10000 && ran.load() < kThreads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ran.load(), kThreads);
    EXPECT_TRUE(cx_threadJoinAll(60000));
}

// A thread's end goes on after its function has returned: its thread-local objects are
// destroyed (and its thread-specific values freed) afterwards. Joining waits for all of it.
std::atomic<bool> g_endOver{false};

// The sleep comes before the flag, so a join that returned as soon as the thread function did
// would find g_endOver still false.
struct SlowEnd {
    ~SlowEnd() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_endOver = true;
    }
};

TEST(CxThreads, JoinAllWaitsForTheWholeEndOfEachThread) {
    std::atomic<bool> returned{false};
    ASSERT_NE(cx_threadNew(
                  [](void* arg) {
                      // A thread-local object in a function is constructed when control first
                      // reaches it, so this line is what makes the destructor run at the thread's
                      // end.
                      static thread_local SlowEnd end;
                      (void)&end;
                      static_cast<std::atomic<bool>*>(arg)->store(true);
                  },
                  &returned),
              nullptr);
    waitFor(returned);
    EXPECT_TRUE(cx_threadJoinAll(60000));
    EXPECT_TRUE(g_endOver.load());
    EXPECT_TRUE(cx_threadJoinAll(0));  // none left
}

// The caller's own thread is never waited for, and a thread that does not end in time makes
// the wait give up rather than hang.
TEST(CxThreads, JoinAllSkipsItsCallerAndGivesUpOnAThreadThatRunsOn) {
    // joinedAll is -1 until the worker's call returns, then 1 for success or 0 for giving up.
    struct Shared {
        std::atomic<bool> release{false};
        std::atomic<int> joinedAll{-1};
    } shared;
    ASSERT_NE(cx_threadNew(
                  [](void* arg) {
                      auto* s = static_cast<Shared*>(arg);
                      // If the caller counted itself, this would run into the timeout and store 0.
                      s->joinedAll = cx_threadJoinAll(60000) ? 1 : 0;  // only itself is left
                      while (!s->release.load())
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  },
                  &shared),
              nullptr);
    for (int i = 0; i < 60000 && shared.joinedAll.load() < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(shared.joinedAll.load(), 1);
    // The worker is still looping on release, so the 50 ms run out.
    EXPECT_FALSE(cx_threadJoinAll(50));
    shared.release = true;
    EXPECT_TRUE(cx_threadJoinAll(60000));
}

TEST(CxThreads, RefusesAMissingFunction) {
    EXPECT_EQ(cx_threadNew(nullptr, nullptr), nullptr);
}

struct LockProbe {
    cx_lock* lock;
    // Starts as true so that the later check for false passes only if the other thread has really
    // stored its answer.
    std::atomic<bool> haveSeenByOther{true};
    std::atomic<bool> acquired{false};
    std::atomic<bool> checked{false};
};

TEST(CxLocks, RecursiveOwnerIsKnownOnlyToItself) {
    cx_lock* l = cx_lockNew();
    ASSERT_NE(l, nullptr);
    EXPECT_FALSE(cx_lockHave(l));
    cx_lockLock(l);
    cx_lockLock(l);
    EXPECT_TRUE(cx_lockHave(l));

    LockProbe probe{l};
    // A plain std::thread shows that the lock also tells apart threads that cx_threadNew did not
    // make.
    std::thread other([&] {
        probe.haveSeenByOther = cx_lockHave(l);
        cx_lockUnlock(l);  // not the owner: must change nothing
        // Set after the foreign unlock, so the owner's next check sees the lock as that call left
        // it.
        probe.checked = true;
        cx_lockLock(l);  // blocks until the owner has unlocked twice
        probe.acquired = true;
        cx_lockUnlock(l);
    });
    waitFor(probe.checked);
    EXPECT_FALSE(probe.haveSeenByOther);
    EXPECT_TRUE(cx_lockHave(l));

    cx_lockUnlock(l);
    // Two locks less one unlock leave a depth of one, so the owner still holds it.
    EXPECT_TRUE(cx_lockHave(l));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(probe.acquired) << "the other thread got in while the owner still held the lock";
    cx_lockUnlock(l);
    EXPECT_FALSE(cx_lockHave(l));
    // The other thread uses the lock until its last unlock, so it must end before the lock is
    // freed.
    other.join();
    EXPECT_TRUE(probe.acquired);
    cx_lockUnlock(l);  // unlocking a free lock changes nothing
    EXPECT_FALSE(cx_lockHave(l));
    cx_lockFree(l);
    cx_lockFree(nullptr);
}

TEST(CxLocks, ExcludeAcrossThreads) {
    cx_lock* l = cx_lockNew();
    ASSERT_NE(l, nullptr);
    long counter = 0;  // guarded by l only: a race would lose increments
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            cx_lockLock(l);
            // The second lock and the first unlock must not let another thread in. Three threads
            // of 20000 rounds then give exactly 60000.
            cx_lockLock(l);
            ++counter;
            cx_lockUnlock(l);
            cx_lockUnlock(l);
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter, 60000);
    cx_lockFree(l);
}

}  // namespace
