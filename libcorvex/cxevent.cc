#include "libcorvex/cxevent.h"

#include <errno.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "libcorvex/log.h"
#include "libcorvex/platform.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"

namespace {

constexpr char kRunCommand = 'r';
constexpr long kStartPollMsec = 100;

// One queued call: the function and its argument, written to the pipe as raw bytes.
struct cx_run_data {
    void (*func)(void*);
    void* user_data;
};

}  // namespace

struct cx_event_handle {
    std::atomic<uint8_t> die;  // only ever goes from 0 to 1
    int fds[2];                // the pipe: [0] read end, [1] write end
    cx_lock* lock;             // keeps one writer's command whole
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

// Reads exactly len bytes from the nonblocking pipe; the writer put them in with one write, so
// they are all there once the first arrived. The bytes read, 0 at end of file, -1 on error.
ssize_t readFully(cx_event_handle* h, void* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = read(h->fds[0], static_cast<char*>(buf) + got, len - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            return static_cast<ssize_t>(got);
        } else if (errno == EINTR || (errno == EAGAIN && got > 0 && h->die.load() == 0)) {
            continue;
        } else {
            return got > 0 ? static_cast<ssize_t>(got) : -1;
        }
    }
    return static_cast<ssize_t>(got);
}

// Runs every command waiting in the pipe.
void readFromPipe(evutil_socket_t /*fd*/, short eventType, void* arg) {
    auto* h = static_cast<cx_event_handle*>(arg);
    cx_deep("event", "Got an event! type is %d", static_cast<int>(eventType));
    for (;;) {
        char command = 0;
        const ssize_t ret = readFully(h, &command, 1);
        cx_deep("event", "command is [%c], ret is %d, errno is %d", command != 0 ? command : ' ',
                static_cast<int>(ret), ret < 0 ? errno : 0);
        if (ret < 0)
            return;  // nothing more waits
        if (ret == 0) {
            cx_deep("event", "readFromPipe: eof, freeing the pipe event");
            event_free(h->pipeEvent);
            h->pipeEvent = nullptr;
            return;
        }
        if (command != kRunCommand)
            continue;
        cx_run_data data;
        const ssize_t n = readFully(h, &data, sizeof(data));
        if (h->die.load() != 0)
            continue;
        if (n == static_cast<ssize_t>(sizeof(data))) {
            cx_deep("event", "invoking function at %p with user_data %p",
                    reinterpret_cast<void*>(data.func), data.user_data);
            data.func(data.user_data);
        }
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

void eventThreadBody(void* arg) {
    auto* h = static_cast<cx_event_handle*>(arg);
    cx_session* session = h->session;
    signal(SIGPIPE, SIG_IGN);

    h->threadId = cx_getCurrentThread();
    h->base = event_base_new();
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

bool writeAll(int fd, const void* buf, size_t len) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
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
    // Only the reader is nonblocking: a writer waits while the pipe is full.
    fcntl(h->fds[0], F_SETFL, fcntl(h->fds[0], F_GETFL) | O_NONBLOCK);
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
    // Under the lock, so that no writer is halfway through a command when the pipe closes.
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
    // The command byte and its record go in one write, which a pipe keeps whole.
    char command[1 + sizeof(cx_run_data)];
    const cx_run_data data = {func, user_data};
    command[0] = kRunCommand;
    memcpy(command + 1, &data, sizeof(data));
    cx_lockLock(h->lock);
    // Once closing, the write end is closed and its number may already belong to another file.
    if (h->die.load() != 0)
        cx_ndbg("event", "The event thread is closing; dropping work for %p",
                reinterpret_cast<void*>(func));
    else if (!writeAll(h->fds[1], command, sizeof(command)))
        cx_nerr("event", "Couldn't hand work to the event thread: %s", cx_strerror(errno));
    cx_lockUnlock(h->lock);
}
