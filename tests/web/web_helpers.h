#pragma once
// What the web client tests share: a session with only what the web client needs, and a record
// of the done calls of a batch of tasks.
#include <stddef.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct cx_session;

// A session holding an event thread, a configuration folder (for the cookie file) and a
// running web client. It ends the way the real session ends: web client when idle, then now
// once the deadline has passed, then the event thread.
class WebSession {
public:
    explicit WebSession(const std::string& configDir = "");
    ~WebSession();
    WebSession(const WebSession&) = delete;
    WebSession& operator=(const WebSession&) = delete;

    cx_session* get() const { return session_; }
    bool webRuns() const;
    // Runs func on the event thread and waits for it.
    void runOnEventThread(const std::function<void()>& func);
    // Asks for the idle close on the event thread, waits up to deadlineSecs for the web thread
    // to end, then closes it at once. True when it ended within the deadline.
    bool closeWeb(int deadlineSecs);

private:
    cx_session* session_;
};

// What one done call said.
struct Outcome {
    bool done = false;
    bool did_connect = false;
    bool did_timeout = false;
    long code = -1;
    std::string body;
    bool onEventThread = false;
    bool webRanMeanwhile = false;  // the session still had its web client during the call
};

// Done calls of n tasks: pass doneFunc and slot(i) to cx_webRun for task i.
class Outcomes {
public:
    explicit Outcomes(size_t n);
    void* slot(size_t i) { return &slots_[i]; }
    static void doneFunc(cx_session* session, bool did_connect, bool did_timeout, long code,
                         const void* body, size_t length, void* user_data);
    // Waits until every task is done; false after the time-out.
    bool waitAll(int seconds);
    Outcome get(size_t i);
    size_t doneCount();
    // Called on the event thread after task i's outcome was recorded.
    std::function<void(size_t)> afterDone;

private:
    struct Slot {
        Outcomes* owner;
        size_t index;
    };
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Outcome> outcomes_;
    std::vector<Slot> slots_;
    size_t done_ = 0;
};

// Polls pred every 10 ms; false once seconds have passed.
bool eventually(const std::function<bool()>& pred, int seconds = 10);
