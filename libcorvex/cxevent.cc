#include "libcorvex/cxevent.h"

#include <errno.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "libcorvex/log.h"
#include "libcorvex/platform.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"

namespace {

constexpr char kRunCommand = 'r';
constexpr long kStartPollMsec = 100;

// One queued call: the function and its argument.
struct cx_run_data {
    void (*func)(void*);
    void* user_data;
};

}  // namespace

struct cx_event_handle {
    std::atomic<uint8_t> die;  // only ever goes from 0 to 1
    int fds[2];                // the wake-up pipe: [0] read end, [1] write end
    cx_lock* lock;             // guards pending, die's setting and the write end
    // Work handed over and not yet taken by the event thread, in posting order. It lives here
    // rather than in the pipe so that posting never waits on a busy event thread, which may
    // itself be waiting on a lock the poster holds.
    std::deque<cx_run_data> pending;
    cx_session* session;
    cx_thread* thread;
    cx_thread_id threadId;  // set by the event thread before it publishes the handle
    event_base* base;
    event* pipeEvent;
};

namespace {

// Held while another thread breaks a loop, and by an event thread while it withdraws its base
// from session->event_base, so that no break reaches a base that is being freed.
std::mutex g_breakLock;

cx_event_handle* handleOf(const cx_session* session) {
    return __atomic_load_n(&session->events, __ATOMIC_ACQUIRE);
}

void publishHandle(cx_session* session, cx_event_handle* handle) {
    __atomic_store_n(&session->events, handle, __ATOMIC_RELEASE);
}

// Reads every wake-up byte waiting in the nonblocking pipe. False at end of file: the write end
// was closed.
bool drainPipe(cx_event_handle* h) {
    for (;;) {
        char bytes[64];
        const ssize_t n = read(h->fds[0], bytes, sizeof(bytes));
        cx_deep("event", "command is [%c], ret is %d, errno is %d", n > 0 ? bytes[0] : ' ',
                static_cast<int>(n), n < 0 ? errno : 0);
        if (n == 0)
            return false;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return true;  // EAGAIN: nothing more waits
    }
}

std::deque<cx_run_data> takePending(cx_event_handle* h) {
    std::deque<cx_run_data> batch;
    cx_lockLock(h->lock);
    batch.swap(h->pending);
    cx_lockUnlock(h->lock);
    return batch;
}

// Runs every command handed over so far, outside the lock, so that they may hand over more.
void readFromPipe(evutil_socket_t /*fd*/, short eventType, void* arg) {
    auto* h = static_cast<cx_event_handle*>(arg);
    cx_deep("event", "Got an event! type is %d", static_cast<int>(eventType));
    if (!drainPipe(h)) {
        cx_deep("event", "readFromPipe: eof, freeing the pipe event");
        event_free(h->pipeEvent);
        h->pipeEvent = nullptr;
        return;
    }
    for (const cx_run_data& data : takePending(h)) {
        if (h->die.load() != 0)
            return;
        cx_deep("event", "invoking function at %p with user_data %p",
                reinterpret_cast<void*>(data.func), data.user_data);
        data.func(data.user_data);
    }
}

void logFromLibevent(int severity, const char* message) {
    if (severity < EVENT_LOG_WARN)
        cx_msg_at_level(CX_MSG_DBG, "event", "%s", message);
    else
        cx_msg_at_level(CX_MSG_ERR, "event", "%s", message);
}

// A resolver with the system's configuration that listens only while it has requests, so that
// the loop can run dry at close. (The flag must be set before the name servers are added.)
evdns_base* newResolver(event_base* base) {
    evdns_base* dns = evdns_base_new(base, EVDNS_BASE_DISABLE_WHEN_INACTIVE);
    if (dns != nullptr &&
        evdns_base_resolv_conf_parse(dns, DNS_OPTIONS_ALL, "/etc/resolv.conf") != 0)
        cx_ndbg("event", "No resolver configuration; using the defaults");
    return dns;
}

// Changes to one socket within one loop turn (an HTTP reply turns reading off and writing on,
// then back) become one epoll_ctl at the next poll, or none when they cancel out. This is safe
// because no socket is registered under a number that another descriptor shares, and the one
// place that puts a new socket under a registered number re-registers its event (the UDP
// rebind).
event_base* newEventBase() {
    event_base* base = nullptr;
    if (event_config* config = event_config_new()) {
        event_config_set_flag(config, EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST);
        base = event_base_new_with_config(config);
        event_config_free(config);
    }
    return base != nullptr ? base : event_base_new();
}

void eventThreadBody(void* arg) {
    auto* h = static_cast<cx_event_handle*>(arg);
    cx_session* session = h->session;
    signal(SIGPIPE, SIG_IGN);

    h->threadId = cx_getCurrentThread();
    h->base = newEventBase();
    __atomic_store_n(&session->event_base, h->base, __ATOMIC_RELEASE);
    session->evdns_base = h->base != nullptr ? newResolver(h->base) : nullptr;
    if (h->base != nullptr)
        h->pipeEvent = event_new(h->base, h->fds[0], EV_READ | EV_PERSIST, readFromPipe, h);
    if (h->pipeEvent != nullptr)
        event_add(h->pipeEvent, nullptr);
    event_set_log_callback(logFromLibevent);
    publishHandle(session, h);

    while (h->base != nullptr && h->die.load() == 0) {
        if (event_base_dispatch(h->base) != 0)
            break;
    }
    // Without an event base there is nothing to run; stay until close, like a working thread.
    while (h->base == nullptr && h->die.load() == 0)
        cx_wait_msec(kStartPollMsec);

    if (h->pipeEvent != nullptr)
        event_free(h->pipeEvent);
    // The closer and the last writers hold the lock while they touch the handle; taking it once
    // more waits until they have let go of it.
    cx_lockLock(h->lock);
    cx_lockUnlock(h->lock);
    // The resolver lives on the event base, so it cannot outlive it.
    if (session->evdns_base != nullptr) {
        evdns_base_free(session->evdns_base, 0);
        session->evdns_base = nullptr;
    }
    close(h->fds[0]);
    cx_lockFree(h->lock);
    {
        std::lock_guard<std::mutex> guard(g_breakLock);
        __atomic_store_n(&session->event_base, static_cast<event_base*>(nullptr), __ATOMIC_RELEASE);
    }
    if (h->base != nullptr)
        event_base_free(h->base);
    publishHandle(session, nullptr);
    delete h;
    cx_ndbg("event", "Closing libevent thread");
}

// Wakes the event thread; the caller holds the lock. A full pipe already holds a wake-up.
bool wakeEventThread(cx_event_handle* h) {
    for (;;) {
        const ssize_t n = write(h->fds[1], &kRunCommand, 1);
        if (n == 1 || (n < 0 && errno == EAGAIN))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

}  // namespace

void cx_eventInit(cx_session* session) {
    publishHandle(session, nullptr);
    auto* h = new cx_event_handle();
    h->lock = cx_lockNew();
    if (h->lock == nullptr || pipe2(h->fds, O_CLOEXEC) != 0) {
        cx_nerr("event", "Couldn't start the event thread: %s", cx_strerror(errno));
        cx_lockFree(h->lock);
        delete h;
        return;
    }
    // Both ends nonblocking: no poster ever waits on the event thread.
    for (int fd : h->fds)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    h->session = session;
    h->thread = cx_threadNew(eventThreadBody, h);
    if (h->thread == nullptr) {
        cx_nerr("event", "Couldn't start the event thread");
        close(h->fds[0]);
        close(h->fds[1]);
        cx_lockFree(h->lock);
        delete h;
        return;
    }
    while (handleOf(session) == nullptr)
        cx_wait_msec(kStartPollMsec);
}

void cx_eventClose(cx_session* session) {
    cx_event_handle* h = handleOf(session);
    if (h == nullptr)
        return;
    // Under the lock, so that no poster is halfway through a hand-over when the pipe closes.
    cx_lockLock(h->lock);
    h->die.store(1);
    cx_deep("event", "closing the pipe's write end");
    close(h->fds[1]);
    cx_lockUnlock(h->lock);
}

void cx_eventBreakLoop(cx_session* session) {
    std::lock_guard<std::mutex> guard(g_breakLock);
    if (event_base* base = __atomic_load_n(&session->event_base, __ATOMIC_ACQUIRE))
        event_base_loopbreak(base);
}

bool cx_amInEventThread(const cx_session* session) {
    const cx_event_handle* h = handleOf(session);
    return h != nullptr && cx_areThreadsEqual(h->threadId, cx_getCurrentThread());
}

void cx_runInEventThread(cx_session* session, void (*func)(void*), void* user_data) {
    if (cx_amInEventThread(session)) {
        func(user_data);
        return;
    }
    cx_event_handle* h = handleOf(session);
    if (h == nullptr)
        return;
    cx_lockLock(h->lock);
    // Once closing, the write end is closed and its number may already belong to another file.
    if (h->die.load() != 0) {
        cx_ndbg("event", "The event thread is closing; dropping work for %p",
                reinterpret_cast<void*>(func));
    } else {
        // Only the first command of a batch wakes the thread; it takes the whole queue.
        const bool wasIdle = h->pending.empty();
        h->pending.push_back({func, user_data});
        if (wasIdle && !wakeEventThread(h)) {
            cx_nerr("event", "Couldn't hand work to the event thread: %s", cx_strerror(errno));
            h->pending.pop_back();
        }
    }
    cx_lockUnlock(h->lock);
}
