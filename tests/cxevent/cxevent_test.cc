#include "libcorvex/cxevent.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <event2/util.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "libcorvex/session.h"

namespace {

// Polls until pred holds; false after the limit.
template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

cx_event_handle* eventsOf(const cx_session& s) {
    return __atomic_load_n(&s.events, __ATOMIC_ACQUIRE);
}

// A session with a running event thread; closed and waited for at the end.
class EventThread : public ::testing::Test {
protected:
    void SetUp() override {
        cx_eventInit(&session_);
        ASSERT_NE(nullptr, eventsOf(session_));
    }
    void TearDown() override {
        if (eventsOf(session_) != nullptr)
            cx_eventClose(&session_);
        ASSERT_TRUE(eventually([&] { return eventsOf(session_) == nullptr; }));
    }
    // Runs func on the event thread and waits for it.
    template <typename Func>
    void runAndWait(Func func) {
        struct Call {
            Func* func;
            std::atomic<bool> done{false};
        } call{&func};
        cx_runInEventThread(
            &session_,
            [](void* arg) {
                auto* c = static_cast<Call*>(arg);
                (*c->func)();
                c->done.store(true);
            },
            &call);
        ASSERT_TRUE(eventually([&] { return call.done.load(); }));
    }

    cx_session session_{};
};

// Runs on the event thread only, so it needs no lock.
struct Ledger {
    static constexpr int kThreads = 2;
    uint64_t next[kThreads] = {};
    uint64_t outOfOrder = 0;
    uint64_t calls = 0;
    bool wrongThread = false;
    cx_session* session = nullptr;
};

Ledger ledger;

// The argument carries the posting thread in its top bits and its sequence number below.
void record(void* arg) {
    const auto value = reinterpret_cast<uintptr_t>(arg);
    const int thread = static_cast<int>(value >> 32);
    const uint64_t seq = value & 0xFFFFFFFFu;
    if (seq != ledger.next[thread])
        ++ledger.outOfOrder;
    ledger.next[thread] = seq + 1;
    ++ledger.calls;
    ledger.wrongThread |= !cx_amInEventThread(ledger.session);
}

TEST_F(EventThread, CommandsFromTwoThreadsRunInPostingOrder) {
    constexpr uint64_t kPerThread = 100000;
    ledger = Ledger{};
    ledger.session = &session_;
    std::vector<std::thread> posters;
    for (uintptr_t t = 0; t < Ledger::kThreads; ++t)
        posters.emplace_back([this, t] {
            for (uintptr_t i = 0; i < kPerThread; ++i)
                cx_runInEventThread(&session_, record, reinterpret_cast<void*>((t << 32) | i));
        });
    for (auto& p : posters)
        p.join();
    uint64_t calls = 0, outOfOrder = 0;
    bool wrongThread = true;
    runAndWait([&] {
        calls = ledger.calls;
        outOfOrder = ledger.outOfOrder;
        wrongThread = ledger.wrongThread;
    });
    EXPECT_EQ(Ledger::kThreads * kPerThread, calls);
    EXPECT_EQ(0u, outOfOrder);
    EXPECT_FALSE(wrongThread);
}

// A poster holds a lock that the commands it posts take too, as the session lock is, and posts
// far more than a pipe could hold while the event thread waits for that lock in the first one.
// Posting must not wait for the event thread: every command runs, in order, once it lets go.
struct LockedWork {
    std::mutex shared;
    std::atomic<bool> firstEntered{false};
    std::atomic<uint64_t> calls{0};
    uint64_t outOfOrder = 0;  // event thread only
};

LockedWork lockedWork;

void takeSharedLock(void* arg) {
    const auto seq = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg));
    lockedWork.firstEntered.store(true);
    std::lock_guard<std::mutex> guard(lockedWork.shared);
    if (seq != lockedWork.calls.load())
        ++lockedWork.outOfOrder;
    lockedWork.calls.fetch_add(1);
}

TEST_F(EventThread, PostingUnderALockTheCommandsTakeNeverWaits) {
    constexpr uint64_t kCommands = 20000;
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        std::lock_guard<std::mutex> guard(lockedWork.shared);
        cx_runInEventThread(&session_, takeSharedLock, reinterpret_cast<void*>(uintptr_t{0}));
        // The event thread now waits for our lock and reads nothing more.
        while (!lockedWork.firstEntered.load())
            std::this_thread::yield();
        for (uintptr_t i = 1; i < kCommands; ++i)
            cx_runInEventThread(&session_, takeSharedLock, reinterpret_cast<void*>(i));
        posted.store(true);
    });
    // A poster that waits for the event thread never gets here: report it instead of hanging.
    if (!eventually([&] { return posted.load(); }, std::chrono::seconds(30))) {
        ADD_FAILURE() << "posting under the shared lock never finished";
        fflush(stdout);
        std::_Exit(1);
    }
    poster.join();
    EXPECT_TRUE(
        eventually([&] { return lockedWork.calls.load() == kCommands; }, std::chrono::seconds(30)))
        << lockedWork.calls.load() << " of " << kCommands << " ran";
    uint64_t outOfOrder = 1;
    runAndWait([&] { outOfOrder = lockedWork.outOfOrder; });
    EXPECT_EQ(0u, outOfOrder);
}

TEST_F(EventThread, ACallFromTheEventThreadRunsAtOnce) {
    EXPECT_FALSE(cx_amInEventThread(&session_));
    bool inside = false;
    bool ranBeforeReturn = false;
    runAndWait([&] {
        inside = cx_amInEventThread(&session_);
        bool ran = false;
        cx_runInEventThread(
            &session_, [](void* arg) { *static_cast<bool*>(arg) = true; }, &ran);
        ranBeforeReturn = ran;
    });
    EXPECT_TRUE(inside);
    EXPECT_TRUE(ranBeforeReturn);
}

TEST_F(EventThread, BasesArePublishedWithTheHandle) {
    EXPECT_NE(nullptr, session_.event_base);
    EXPECT_NE(nullptr, session_.evdns_base);
    event_base* seen = nullptr;
    runAndWait([&] { seen = session_.event_base; });
    EXPECT_EQ(session_.event_base, seen);
}

// The resolver answers from the hosts file without sending anything.
TEST_F(EventThread, ResolverRunsOnTheEventThread) {
    struct Lookup {
        std::atomic<bool> done{false};
        int result = -1;
        bool loopback = false;
    } lookup;
    runAndWait([&] {
        evutil_addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        evdns_getaddrinfo(
            session_.evdns_base, "localhost", nullptr, &hints,
            [](int result, evutil_addrinfo* res, void* arg) {
                auto* l = static_cast<Lookup*>(arg);
                l->result = result;
                if (res != nullptr) {
                    const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
                    l->loopback = ntohl(sin->sin_addr.s_addr) == INADDR_LOOPBACK;
                    evutil_freeaddrinfo(res);
                }
                l->done = true;
            },
            &lookup);
    });
    ASSERT_TRUE(eventually([&] { return lookup.done.load(); }));
    EXPECT_EQ(0, lookup.result);
    EXPECT_TRUE(lookup.loopback);
}

// After close the thread keeps running until its last event is gone, then clears the handle;
// work handed over meanwhile is dropped.
struct TimerProbe {
    cx_session* session = nullptr;
    event* timer = nullptr;
    std::atomic<bool> fired{false};
    std::atomic<bool> handleSetWhenFired{false};
};

void onTimer(evutil_socket_t, short, void* arg) {
    auto* probe = static_cast<TimerProbe*>(arg);
    probe->handleSetWhenFired = eventsOf(*probe->session) != nullptr;
    event_free(probe->timer);
    probe->fired = true;
}

TEST_F(EventThread, CloseEndsTheThreadOnceItsEventsAreGone) {
    TimerProbe probe;
    probe.session = &session_;
    runAndWait([&] {
        probe.timer = evtimer_new(session_.event_base, onTimer, &probe);
        const timeval delay = {0, 200000};
        evtimer_add(probe.timer, &delay);
    });
    cx_eventClose(&session_);

    // Work handed over while the thread winds down is dropped, and a caller waiting for it is let
    // go when the thread ends; nothing is written through the pipe's old number, which the
    // descriptors opened here most likely take over.
    char path[] = "/tmp/cxevent-reused-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    std::vector<int> reused;
    for (int i = 0; i < 16; ++i)
        reused.push_back(open(path, O_WRONLY | O_APPEND | O_CLOEXEC));
    std::atomic<bool> lateRan{false};
    cx_sessionRunAndWait(
        &session_, [](void* arg) { static_cast<std::atomic<bool>*>(arg)->store(true); }, &lateRan);
    EXPECT_EQ(nullptr, eventsOf(session_));
    struct stat sb;
    ASSERT_EQ(0, fstat(file, &sb));
    EXPECT_EQ(0, sb.st_size);
    EXPECT_FALSE(lateRan.load());
    for (int fd : reused)
        close(fd);
    close(file);
    unlink(path);
    EXPECT_TRUE(probe.fired.load());
    EXPECT_TRUE(probe.handleSetWhenFired.load());
    EXPECT_EQ(nullptr, session_.event_base);
    EXPECT_EQ(nullptr, session_.evdns_base);
}

// A session's close breaks a stuck loop from its own thread, and the event thread may be ending
// just then, freeing its base: the break reaches the live base or finds none, never a freed one
// (whose lock it would wait on for ever). Many ends, each with breaks sent all the way through.
TEST(EventThreadEnd, BreakWhileTheThreadEnds) {
    ASSERT_EQ(0, evthread_use_pthreads());  // as the session does: breaks come from other threads
    for (int round = 0; round < 60; ++round) {
        cx_session session{};
        cx_eventInit(&session);
        ASSERT_NE(nullptr, eventsOf(session));
        std::atomic<bool> ended{false};
        std::atomic<long> breaks{0};
        std::thread breaker([&] {
            while (!ended.load()) {
                cx_eventBreakLoop(&session);
                ++breaks;
            }
        });
        while (breaks.load() == 0)
            std::this_thread::yield();
        cx_eventClose(&session);
        const bool threadEnded = eventually([&] { return eventsOf(session) == nullptr; });
        // A break stuck on a freed base never returns: report it instead of hanging the run.
        const long before = breaks.load();
        const bool breaksGoOn = eventually([&] { return breaks.load() > before + 10; });
        ended = true;
        if (!breaksGoOn) {
            ADD_FAILURE() << "a break after round " << round << "'s end never returned";
            fflush(stdout);
            std::_Exit(1);
        }
        breaker.join();
        ASSERT_TRUE(threadEnded) << round;
        EXPECT_EQ(nullptr, session.event_base);
    }
}

}  // namespace
