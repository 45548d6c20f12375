// The web client against real servers: lighttpd (files, ranges, a gzip bomb, HTTPS with a test
// CA) and a scripted server (echo, redirect, stall, delayed replies). client_test.py starts them
// inside the test's own network namespace and passes their addresses in the environment.
#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/cxevent.h"
#include "libcorvex/log.h"
#include "libcorvex/net.h"
#include "libcorvex/session.h"
#include "libcorvex/web.h"
#include "tests/net/net_helpers.h"
#include "tests/web/web_helpers.h"

namespace {

// Seconds added to the wall clock that this whole program reads through time() (see below).
std::atomic<long> g_wallClockStep{0};

}  // namespace

// Every time() of this program, the library's included (it is linked in statically): the real
// wall clock plus the step a test has set, as when the system's clock is set while it runs.
extern "C" time_t time(time_t* out) noexcept {
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t value = now.tv_sec + g_wallClockStep.load();
    if (out != nullptr)
        *out = value;
    return value;
}

namespace {

std::string env(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Whether the scripted server has received a request for path.
bool requested(const std::string& path) {
    return readFile(env("WEB_TEST_REQUESTS")).find(path + "\n") != std::string::npos;
}

// The servers of client_test.py; the whole suite is skipped when run without them.
class WebClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (env("WEB_TEST_HTTP").empty())
            GTEST_SKIP() << "run through client_test.py";
    }
    static std::string http(const std::string& path) { return env("WEB_TEST_HTTP") + path; }
    static std::string helper(const std::string& path) { return env("WEB_TEST_HELPER") + path; }
    static std::string docroot(const std::string& name) {
        return env("WEB_TEST_DOCROOT") + "/" + name;
    }
    // Queues one task on the event thread, as the library's callers do.
    static cx_web_task* queue(WebSession& ws, const std::string& url, const char* range,
                              const char* cookies, Outcomes& outcomes, size_t i,
                              evbuffer* buffer = nullptr) {
        cx_web_task* task = nullptr;
        ws.runOnEventThread([&] {
            task = cx_webRunWithBuffer(ws.get(), url.c_str(), range, cookies, Outcomes::doneFunc,
                                       outcomes.slot(i), buffer);
        });
        return task;
    }
    // One task to its end.
    static Outcome fetch(const std::string& url, const char* range = nullptr,
                         const char* cookies = nullptr, const std::string& configDir = "") {
        WebSession ws(configDir);
        Outcomes outcomes(1);
        EXPECT_NE(nullptr, queue(ws, url, range, cookies, outcomes, 0));
        EXPECT_TRUE(outcomes.waitAll(120)) << url;
        return outcomes.get(0);
    }
};

// 200 tasks queued in one turn of the event thread all finish there with their own bodies.
TEST_F(WebClient, QueuedTasksFinishWithTheirBodies) {
    constexpr size_t kCount = 200;
    WebSession ws;
    Outcomes outcomes(kCount);
    ws.runOnEventThread([&] {
        for (size_t i = 0; i < kCount; ++i) {
            char path[32];
            snprintf(path, sizeof(path), "/f%03zu", i);
            ASSERT_NE(nullptr, cx_webRun(ws.get(), http(path).c_str(), nullptr, nullptr,
                                         Outcomes::doneFunc, outcomes.slot(i)));
        }
    });
    ASSERT_TRUE(outcomes.waitAll(120)) << outcomes.doneCount() << " of " << kCount;
    for (size_t i = 0; i < kCount; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "f%03zu", i);
        const Outcome o = outcomes.get(i);
        EXPECT_EQ(200, o.code) << name;
        EXPECT_TRUE(o.did_connect) << name;
        EXPECT_FALSE(o.did_timeout) << name;
        EXPECT_TRUE(o.onEventThread) << name;
        EXPECT_TRUE(o.body == readFile(docroot(name))) << name << ": " << o.body.size();
    }
}

TEST_F(WebClient, ReplyOutcomes) {
    struct Case {
        const char* what;
        std::string url;
        const char* range;
        long code;
        bool connected;
        std::string body;  // expected body; "*" for any
    };
    const std::string f001 = readFile(docroot("f001"));
    ASSERT_GE(f001.size(), 20u);
    const std::vector<Case> cases = {
        {"missing file", http("/no-such-file"), nullptr, 404, true, "*"},
        {"refused port", env("WEB_TEST_REFUSED"), nullptr, 0, false, ""},
        {"byte range", http("/f001"), "5-14", 206, true, f001.substr(5, 10)},
        {"range past the end", http("/f001"), "999999999-", 416, true, "*"},
        {"redirect", helper("/redirect"), nullptr, 200, true, "GET /echo/redirected HTTP/1.1"},
        {"file URL", "file:///etc/hostname", nullptr, 0, false, ""},
        {"redirect to a file URL", helper("/redirect-file"), nullptr, 0, true, ""},
    };
    for (const Case& c : cases) {
        const Outcome o = fetch(c.url, c.range);
        EXPECT_EQ(c.code, o.code) << c.what;
        EXPECT_EQ(c.connected, o.did_connect) << c.what;
        EXPECT_FALSE(o.did_timeout) << c.what;
        if (c.body != "*") {
            EXPECT_EQ(c.body, o.body.substr(0, c.body.size())) << c.what;
        }
        if (c.code == 404) {
            EXPECT_FALSE(o.body.empty()) << "the error page is the body";
        }
    }
}

// What goes out with a request: the fixed headers, the caller's cookies and range.
TEST_F(WebClient, RequestHeaders) {
    struct Case {
        const char* range;
        const char* cookies;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {nullptr,
         nullptr,
         {"User-Agent: Corvex/2.61", "Accept-Encoding: gzip;q=1.0, deflate, identity"}},
        {"5-9",
         "a=1; b=two",
         {"Range: bytes=5-9", "Accept-Encoding: identity", "Cookie: a=1; b=two"}},
    };
    for (const Case& c : cases) {
        const Outcome o = fetch(helper("/echo/headers"), c.range, c.cookies);
        ASSERT_EQ(200, o.code);
        for (const std::string& line : c.lines)
            EXPECT_NE(std::string::npos, o.body.find(line + "\n")) << line << " in\n" << o.body;
        if (c.cookies == nullptr) {
            EXPECT_EQ(std::string::npos, o.body.find("Cookie:")) << o.body;
        }
    }
}

// The session's configured public IPv4 address is the source of the requests.
TEST_F(WebClient, OutgoingAddress) {
    WebSession ws;
    cx_bindinfo bind{};
    bind.socket = -1;
    ASSERT_TRUE(cx_address_from_string(&bind.addr, "127.0.0.2"));
    ws.get()->public_ipv4 = &bind;
    Outcomes outcomes(1);
    ASSERT_NE(nullptr, queue(ws, helper("/echo/source"), nullptr, nullptr, outcomes, 0));
    ASSERT_TRUE(outcomes.waitAll(60));
    EXPECT_NE(std::string::npos, outcomes.get(0).body.find("client: 127.0.0.2\n"))
        << outcomes.get(0).body;
    ASSERT_TRUE(ws.closeWeb(20));
    ws.get()->public_ipv4 = nullptr;
}

// A connection that we close first (here the connection cache, at the web client's close)
// leaves its port in TIME_WAIT for a minute; a listener on that port, as on our peer port,
// still gets it. With and without an outgoing address (bound before connecting).
TEST_F(WebClient, ClosedConnectionsLeaveTheirPortToAListener) {
    struct Row {
        int port;
        const char* outgoing;
    };
    for (const Row& row : {Row{51413, nullptr}, Row{51415, "127.0.0.2"}}) {
        SCOPED_TRACE(row.port);
        {
            OnlyEphemeralPort only(row.port);
            ASSERT_TRUE(only.written());
            WebSession ws;
            cx_bindinfo bind{};
            bind.socket = -1;
            if (row.outgoing != nullptr) {
                ASSERT_TRUE(cx_address_from_string(&bind.addr, row.outgoing));
                ws.get()->public_ipv4 = &bind;
            }
            Outcomes outcomes(1);
            ASSERT_NE(nullptr, queue(ws, http("/f000"), nullptr, nullptr, outcomes, 0));
            ASSERT_TRUE(outcomes.waitAll(60));
            EXPECT_EQ(200, outcomes.get(0).code);
            ASSERT_TRUE(ws.closeWeb(20));
            ws.get()->public_ipv4 = nullptr;
        }
        ASSERT_TRUE(eventually([&] { return inTimeWait(row.port); }));  // the case is made
        const int fd = cx_netBindTCP(&cx_inaddr_any, static_cast<cx_port>(row.port), false);
        EXPECT_GE(fd, 0);
        cx_netCloseSocket(fd);
    }
}

// cookies.txt of the configuration folder is sent, and never written, even when a server sets
// cookies.
TEST_F(WebClient, CookieFileIsReadOnly) {
    char dir[] = "/tmp/web-cookies-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string file = std::string(dir) + "/cookies.txt";
    const std::string jar =
        "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tjar\tyes\n";
    writeFile(file, jar);
    const Outcome sent = fetch(helper("/echo/jar"), nullptr, nullptr, dir);
    EXPECT_NE(std::string::npos, sent.body.find("Cookie: jar=yes\n")) << sent.body;
    const Outcome set = fetch(helper("/setcookie"), nullptr, nullptr, dir);
    EXPECT_EQ(200, set.code);
    EXPECT_EQ(jar, readFile(file));
    unlink(file.c_str());
    rmdir(dir);
}

// A server that accepts and never answers: the time-out of a scrape URL (30 s), which wins over
// the announce one (90 s), ends the task as timed out after connecting.
TEST_F(WebClient, StalledServerTimesOut) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = fetch(helper("/stall/announce/scrape"));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(0, o.code);
    EXPECT_TRUE(o.did_connect);
    EXPECT_TRUE(o.did_timeout);
    EXPECT_TRUE(o.body.empty());
    EXPECT_LT(seconds, 85) << "the announce time-out was used";
}

// The session's idle close waits for a reply still in flight, and for a task its done function
// queues; the done functions run while the web client still exists.
TEST_F(WebClient, IdleCloseFinishesTransfersInFlight) {
    WebSession ws;
    Outcomes outcomes(2);
    outcomes.afterDone = [&](size_t i) {
        if (i == 0) {
            EXPECT_NE(nullptr, cx_webRun(ws.get(), helper("/echo/after-close").c_str(), nullptr,
                                         nullptr, Outcomes::doneFunc, outcomes.slot(1)));
        }
    };
    ASSERT_NE(nullptr, queue(ws, helper("/slow/idle"), nullptr, nullptr, outcomes, 0));
    ASSERT_TRUE(eventually([] { return requested("/slow/idle"); }));
    ws.runOnEventThread([&] { cx_webClose(ws.get(), CX_WEB_CLOSE_WHEN_IDLE); });
    EXPECT_TRUE(ws.webRuns());
    writeFile(env("WEB_TEST_RELEASE"), "go");
    EXPECT_TRUE(eventually([&] { return !ws.webRuns(); }, 20));
    ASSERT_EQ(2u, outcomes.doneCount());
    const Outcome slow = outcomes.get(0);
    EXPECT_EQ(200, slow.code);
    EXPECT_EQ("late reply", slow.body);
    EXPECT_TRUE(slow.webRanMeanwhile);
    EXPECT_EQ(200, outcomes.get(1).code);
    unlink(env("WEB_TEST_RELEASE").c_str());
}

// Closing now drops what is in transfer and queued without done calls (and without leaks), and
// later queuing is refused.
TEST_F(WebClient, CloseNowDropsUnfinished) {
    WebSession ws;
    Outcomes outcomes(3);
    ASSERT_NE(nullptr, queue(ws, helper("/stall/now-1"), nullptr, nullptr, outcomes, 0));
    ASSERT_NE(nullptr, queue(ws, helper("/stall/now-2"), nullptr, nullptr, outcomes, 1));
    ASSERT_TRUE(eventually([] { return requested("/stall/now-1") && requested("/stall/now-2"); }));
    cx_webClose(ws.get(), CX_WEB_CLOSE_NOW);
    EXPECT_FALSE(ws.webRuns());
    EXPECT_EQ(nullptr, queue(ws, helper("/echo/late"), nullptr, nullptr, outcomes, 2));
    ws.runOnEventThread([] {});  // anything already handed to the event thread has run
    EXPECT_EQ(0u, outcomes.doneCount());
}

// A cancelled task ends at once with code 0 and its done function, whether its transfer
// was running (a stalled one that would wait for its 240 s time-out) or it was still queued.
TEST_F(WebClient, CancelledTasksEndWithTheirDoneFunctions) {
    WebSession ws;
    Outcomes outcomes(2);
    cx_web_task* stalled =
        queue(ws, helper("/stall/cancel-running"), nullptr, nullptr, outcomes, 0);
    ASSERT_NE(nullptr, stalled);
    ASSERT_TRUE(eventually([] { return requested("/stall/cancel-running"); }));
    ws.runOnEventThread([&] {
        cx_webCancel(ws.get(), stalled);
        cx_web_task* queued = cx_webRun(ws.get(), helper("/stall/cancel-queued").c_str(), nullptr,
                                        nullptr, Outcomes::doneFunc, outcomes.slot(1));
        ASSERT_NE(nullptr, queued);
        cx_webCancel(ws.get(), queued);
    });
    ASSERT_TRUE(outcomes.waitAll(60));
    for (size_t i = 0; i < 2; ++i) {
        const Outcome o = outcomes.get(i);
        EXPECT_EQ(0, o.code) << i;
        EXPECT_FALSE(o.did_timeout) << i;
        EXPECT_TRUE(o.onEventThread) << i;
    }
    EXPECT_TRUE(ws.closeWeb(20));
}

// A body callback on the web thread reads the running transfer's code, redirect count and final
// URL, as web seeds do; elsewhere (here the done function) the destination stays untouched.
TEST_F(WebClient, TaskInfoInBodyCallback) {
    struct Seen {
        std::atomic<cx_web_task*> task{nullptr};
        long code = -1;
        long redirects = -1;
        std::string realUrl;
        long codeInDone = -7;
    } seen;
    evbuffer* buffer = evbuffer_new();
    evbuffer_add_cb(
        buffer,
        [](evbuffer*, const evbuffer_cb_info* info, void* arg) {
            auto* s = static_cast<Seen*>(arg);
            cx_web_task* task = s->task.load();
            if (info->n_added == 0 || task == nullptr || s->code != -1)
                return;
            const char* url = nullptr;
            cx_webGetTaskInfo(task, CX_WEB_GET_CODE, &s->code);
            cx_webGetTaskInfo(task, CX_WEB_GET_REDIRECTS, &s->redirects);
            cx_webGetTaskInfo(task, CX_WEB_GET_REAL_URL, &url);
            s->realUrl = url != nullptr ? url : "";
        },
        &seen);
    WebSession ws;
    Outcomes outcomes(1);
    outcomes.afterDone = [&](size_t) {
        cx_webGetTaskInfo(seen.task.load(), CX_WEB_GET_CODE, &seen.codeInDone);
    };
    ws.runOnEventThread([&] {
        seen.task = cx_webRunWithBuffer(ws.get(), helper("/redirect").c_str(), nullptr, nullptr,
                                        Outcomes::doneFunc, outcomes.slot(0), buffer);
    });
    ASSERT_NE(nullptr, seen.task.load());
    ASSERT_TRUE(outcomes.waitAll(60));
    EXPECT_EQ(200, outcomes.get(0).code);
    EXPECT_EQ(200, seen.code);
    EXPECT_EQ(1, seen.redirects);
    EXPECT_EQ(helper("/echo/redirected"), seen.realUrl);
    EXPECT_EQ(-7, seen.codeInDone);
    ASSERT_TRUE(ws.closeWeb(20));
    evbuffer_free(buffer);
}

// Whether a queued log message holds text; the queue is emptied.
bool loggedSince(const char* text) {
    cx_msg_list* list = cx_getQueuedMessages();
    bool found = false;
    for (const cx_msg_list* m = list; m != nullptr; m = m->next)
        found = found || strstr(m->message, text) != nullptr;
    cx_freeMessageList(list);
    return found;
}

// A real session that sends nothing beyond what a test queues, logging down to debug level
// into the message queue.
cx_session* startQuietSession(const char* dir) {
    cx_benc settings;
    cx_bencInitDict(&settings, 0);
    cx_bencDictAddBool(&settings, "dht-enabled", false);
    cx_bencDictAddBool(&settings, "lpd-enabled", false);
    cx_bencDictAddBool(&settings, "port-forwarding-enabled", false);
    cx_bencDictAddBool(&settings, "rpc-enabled", false);
    cx_bencDictAddInt(&settings, "peer-port", 51413);
    cx_bencDictAddInt(&settings, "message-level", CX_MSG_DBG);
    cx_session* session = cx_sessionInit("web-test", dir, true, &settings);
    cx_bencFree(&settings);
    return session;
}

// Queues url on the session's event thread and waits until the scripted server has it.
void queueOnSession(cx_session* session, const std::string& url, const std::string& path,
                    Outcomes& outcomes) {
    struct Queue {
        cx_session* session;
        const std::string* url;
        Outcomes* outcomes;
        std::atomic<bool> queued{false};
    } q{session, &url, &outcomes};
    cx_runInEventThread(
        session,
        [](void* arg) {
            auto* q = static_cast<Queue*>(arg);
            EXPECT_NE(nullptr, cx_webRun(q->session, q->url->c_str(), nullptr, nullptr,
                                         Outcomes::doneFunc, q->outcomes->slot(0)));
            q->queued = true;
        },
        &q);
    EXPECT_TRUE(eventually([&] { return q.queued.load(); }));
    EXPECT_TRUE(eventually([&] { return requested(path); }));
}

// cx_sessionClose on a thread of its own. A close that has not returned within a minute fails
// the program at once: it cannot be stopped, and the test runner would otherwise only see a
// time-out much later.
class BoundedClose {
public:
    explicit BoundedClose(cx_session* session) : state_(std::make_shared<State>()) {
        closer_ = std::thread([session, state = state_] {
            cx_sessionClose(session);
            std::lock_guard<std::mutex> guard(state->lock);
            state->done = true;
            state->changed.notify_all();
        });
    }
    BoundedClose(const BoundedClose&) = delete;
    BoundedClose& operator=(const BoundedClose&) = delete;
    ~BoundedClose() {
        if (closer_.joinable())
            wait();
    }

    // Waits for the close; the seconds it took.
    long wait() {
        {
            std::unique_lock<std::mutex> lock(state_->lock);
            if (!state_->changed.wait_for(lock, std::chrono::seconds(60),
                                          [&] { return state_->done; })) {
                ADD_FAILURE() << "cx_sessionClose still runs after 60 s";
                fflush(stdout);
                std::_Exit(1);
            }
        }
        closer_.join();
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                start_)
            .count();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
    };
    std::shared_ptr<State> state_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::thread closer_;
};

// A real session in a folder of its own; the message queuing and level it sets are undone at
// the end.
class WebSessionClose : public WebClient {
protected:
    void SetUp() override {
        WebClient::SetUp();
        if (IsSkipped())
            return;
        ASSERT_NE(nullptr, mkdtemp(dir_));
        session_ = startQuietSession(dir_);
        ASSERT_NE(nullptr, session_);
        ASSERT_NE(nullptr, __atomic_load_n(&session_->web, __ATOMIC_ACQUIRE))
            << "the session starts its web client";
    }
    void TearDown() override {
        g_wallClockStep = 0;
        cx_setMessageQueuing(false);
        cx_freeMessageList(cx_getQueuedMessages());
        cx_setMessageLevel(level_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Queues a request for path on the session, starts its close and returns once the close
    // step is done (the web client asked to close when idle): the session then waits for its
    // helpers. (The session is not read from here on: the closer frees it.)
    std::unique_ptr<BoundedClose> closeWithRequest(const char* path, Outcomes& outcomes) {
        queueOnSession(session_, helper(path), path, outcomes);
        loggedSince("");
        auto close = std::make_unique<BoundedClose>(session_);
        EXPECT_TRUE(eventually([] { return loggedSince("waiting on port unmap"); }));
        return close;
    }

    char dir_[32] = "/tmp/web-session-XXXXXX";
    cx_msg_level level_ = cx_getMessageLevel();
    cx_session* session_ = nullptr;  // freed by the test's close
};

// The real session's close: a reply still in flight when it closes gets its done call, after
// the close step and before the close returns.
TEST_F(WebSessionClose, ReplyInFlightFinishes) {
    Outcomes outcomes(1);
    std::atomic<bool> closedAtDone{false};
    outcomes.afterDone = [&](size_t) {
        closedAtDone = __atomic_load_n(&session_->isClosed, __ATOMIC_ACQUIRE);
    };
    // Only once the close step is done does the reply go out.
    const auto close = closeWithRequest("/slow/session", outcomes);
    writeFile(env("WEB_TEST_RELEASE"), "go");
    close->wait();
    ASSERT_EQ(1u, outcomes.doneCount());
    EXPECT_EQ(200, outcomes.get(0).code);
    EXPECT_EQ("late reply", outcomes.get(0).body);
    EXPECT_TRUE(closedAtDone.load());
    unlink(env("WEB_TEST_RELEASE").c_str());
}

// A transfer that never ends holds the session's close only until its deadline (20 s); it is
// then dropped without its done call (and without a leak). The deadline runs on a clock of its
// own: the wall clock set back an hour meanwhile (a time sync, say) does not hold the close an
// hour longer.
TEST_F(WebSessionClose, BoundedByDeadline) {
    Outcomes outcomes(1);
    const auto close = closeWithRequest("/stall/session", outcomes);
    g_wallClockStep = -3600;
    EXPECT_LE(close->wait(), 23);
    EXPECT_EQ(0u, outcomes.doneCount());
}

// Nor does the wall clock set forward an hour cut the close short of a reply that arrives well
// within the deadline.
TEST_F(WebSessionClose, WallClockSetForward) {
    Outcomes outcomes(1);
    const auto close = closeWithRequest("/slow/step-forward", outcomes);
    g_wallClockStep = 3600;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    writeFile(env("WEB_TEST_RELEASE"), "go");
    EXPECT_LE(close->wait(), 10);
    ASSERT_EQ(1u, outcomes.doneCount());
    EXPECT_EQ(200, outcomes.get(0).code);
    unlink(env("WEB_TEST_RELEASE").c_str());
}

long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return atol(line.c_str() + strlen(key));
    }
    return -1;
}

// Bodies over the cap fail their task, whether announced by their length, sent into the
// caller's buffer or inflated from a small gzip stream, and the memory they may take stays
// bounded by the cap. A body of exactly the cap still arrives whole.
TEST_F(WebClient, OversizedBodiesFail) {
    struct Case {
        const char* what;
        const char* path;
        bool callerBuffer;
    };
    const std::vector<Case> cases = {
        {"100 MB file", "/big.bin", false},
        {"100 MB file into the caller's buffer", "/big.bin", true},
        {"gzip bomb", "/bomb", false},
    };
    for (const Case& c : cases) {
        WebSession ws;
        // Peak memory from here on (writing 5 resets the high-water mark).
        writeFile("/proc/self/clear_refs", "5");
        const long before = statusKiB("VmRSS:");
        evbuffer* buffer = c.callerBuffer ? evbuffer_new() : nullptr;
        Outcomes outcomes(1);
        ASSERT_NE(nullptr, queue(ws, http(c.path), nullptr, nullptr, outcomes, 0, buffer));
        ASSERT_TRUE(outcomes.waitAll(120)) << c.what;
        const long peak = statusKiB("VmHWM:");
        const Outcome o = outcomes.get(0);
        EXPECT_EQ(0, o.code) << c.what;
        EXPECT_TRUE(o.did_connect) << c.what;
        EXPECT_FALSE(o.did_timeout) << c.what;
        EXPECT_TRUE(o.body.empty()) << c.what << ": " << o.body.size();
#if !defined(__SANITIZE_THREAD__)
        // The cap plus room for libraries; far below the 100 MB or 256 MiB of the bodies.
        EXPECT_LT(peak - before, (CX_WEB_MAX_RESPONSE_BYTES + (24 << 20)) / 1024) << c.what;
#else
        (void)peak;
        (void)before;
#endif
        ASSERT_TRUE(ws.closeWeb(20));
        if (buffer != nullptr)
            evbuffer_free(buffer);
    }
    const Outcome whole = fetch(http("/cap.bin"));
    EXPECT_EQ(200, whole.code);
    EXPECT_EQ(static_cast<size_t>(CX_WEB_MAX_RESPONSE_BYTES), whole.body.size());
}

// HTTPS with certificate checks switched on accepts the server with the right CA bundle and
// refuses it with another; with checks off (the default) any certificate is taken.
TEST_F(WebClient, Https) {
    struct Case {
        const char* what;
        bool verify;
        std::string bundle;
        long code;
        bool connected;
    };
    const std::vector<Case> cases = {
        {"right bundle", true, env("WEB_TEST_CA"), 200, true},
        {"wrong bundle", true, env("WEB_TEST_WRONG_CA"), 0, false},
        {"no checks", false, env("WEB_TEST_WRONG_CA"), 200, true},
    };
    const std::string body = readFile(docroot("f002"));
    for (const Case& c : cases) {
        // Read when the web thread starts; no web thread runs while they change.
        if (c.verify)
            setenv("CX_CURL_SSL_VERIFY", "1", 1);
        else
            unsetenv("CX_CURL_SSL_VERIFY");
        setenv("CURL_CA_BUNDLE", c.bundle.c_str(), 1);
        const Outcome o = fetch(env("WEB_TEST_HTTPS") + "/f002");
        EXPECT_EQ(c.code, o.code) << c.what;
        EXPECT_EQ(c.connected, o.did_connect) << c.what;
        if (c.code == 200) {
            EXPECT_TRUE(o.body == body) << c.what;
        }
    }
    unsetenv("CX_CURL_SSL_VERIFY");
    unsetenv("CURL_CA_BUNDLE");
}

}  // namespace
