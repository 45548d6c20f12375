/*
 * Gives tests a session reduced to its event thread and web client, and carries results between
 * those threads and the waiting test thread. The constructor starts the event thread before the
 * web client and the destructor ends them in reverse, because the idle close is itself run on the
 * event thread. Done calls arrive with a slot pointer that leads back to the shared record, where
 * one mutex guards the outcomes and the count that waiters watch.
 */
#include "tests/web/web_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "libcorvex/cxevent.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"
#include "libcorvex/web.h"

namespace {

// The session's pointers can change on another thread while a test polls them, so they are read
// atomically.
template <typename T>
T loadShared(T* field) {
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}

}  // namespace

bool eventually(const std::function<bool()>& pred, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

WebSession::WebSession(const std::string& configDir) : session_(new cx_session()) {
    session_->magicNumber = CX_SESSION_MAGIC_NUMBER;
    // Descriptor 0 is valid, so -1 has to mark the absent sockets.
    session_->udp_socket = -1;
    session_->udp6_socket = -1;
    if (!configDir.empty())
        session_->dirs.configDir = cx_strdup(configDir.c_str());
    cx_eventInit(session_);
    cx_webInit(session_);
}

WebSession::~WebSession() {
    if (webRuns())
        closeWeb(20);
    cx_eventClose(session_);
    // The event thread may still use the session after the close call, so deletion waits for its
    // pointer to clear.
    EXPECT_TRUE(eventually([&] { return loadShared(&session_->events) == nullptr; }));
    cx_clearConfigDir(&session_->dirs);
    session_->magicNumber = 0;
    delete session_;
}

bool WebSession::webRuns() const {
    return loadShared(&session_->web) != nullptr;
}

void WebSession::runOnEventThread(const std::function<void()>& func) {
    struct Call {
        const std::function<void()>* func;
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
    } call;
    call.func = &func;
    cx_runInEventThread(
        session_,
        [](void* arg) {
            auto* c = static_cast<Call*>(arg);
            (*c->func)();
            std::lock_guard<std::mutex> guard(c->lock);
            c->done = true;
            // Notifying under the lock keeps the waiter from returning, and so ending the life of
            // call on its stack, before this touch of it is over.
            c->changed.notify_all();
        },
        &call);
    std::unique_lock<std::mutex> lock(call.lock);
    call.changed.wait(lock, [&] { return call.done; });
}

bool WebSession::closeWeb(int deadlineSecs) {
    runOnEventThread([&] { cx_webClose(session_, CX_WEB_CLOSE_WHEN_IDLE); });
    // Taken before the forced close, so a client that had to be forced still gives false.
    const bool ended = eventually([&] { return !webRuns(); }, deadlineSecs);
    cx_webClose(session_, CX_WEB_CLOSE_NOW);
    return ended;
}

Outcomes::Outcomes(size_t n) : outcomes_(n), slots_(n) {
    for (size_t i = 0; i < n; ++i)
        slots_[i] = Slot{this, i};
}

void Outcomes::doneFunc(cx_session* session, bool did_connect, bool did_timeout, long code,
                        const void* body, size_t length, void* user_data) {
    auto* slot = static_cast<Slot*>(user_data);
    Outcomes* self = slot->owner;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        Outcome& o = self->outcomes_[slot->index];
        o.done = true;
        o.did_connect = did_connect;
        o.did_timeout = did_timeout;
        o.code = code;
        o.body.assign(static_cast<const char*>(body), length);
        o.onEventThread = cx_amInEventThread(session);
        o.webRanMeanwhile = loadShared(&session->web) != nullptr;
    }
    // Runs without the lock, so the hook may call get() or doneCount(). The count rises only
    // afterwards, so waitAll() cannot return while a hook is still running.
    if (self->afterDone)
        self->afterDone(slot->index);
    std::lock_guard<std::mutex> guard(self->lock_);
    ++self->done_;
    self->changed_.notify_all();
}

bool Outcomes::waitAll(int seconds) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds),
                             [&] { return done_ == outcomes_.size(); });
}

Outcome Outcomes::get(size_t i) {
    std::lock_guard<std::mutex> guard(lock_);
    return outcomes_[i];
}

size_t Outcomes::doneCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return done_;
}
