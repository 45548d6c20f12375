#include "libcorvex/web.h"

#include <curl/curl.h>
#include <errno.h>
#include <event2/buffer.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libcorvex/cxevent.h"
#include "libcorvex/log.h"
#include "libcorvex/net.h"
#include "libcorvex/platform.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"

static_assert(CX_WEB_GET_CODE == static_cast<int>(CURLINFO_RESPONSE_CODE));
static_assert(CX_WEB_GET_REDIRECTS == static_cast<int>(CURLINFO_REDIRECT_COUNT));
static_assert(CX_WEB_GET_REAL_URL == static_cast<int>(CURLINFO_EFFECTIVE_URL));

namespace {

constexpr const char* kName = "web";
constexpr const char* kUserAgent = "Corvex/2.61";
constexpr const char* kAcceptedEncodings = "gzip;q=1.0, deflate, identity";
// Only what trackers, web seeds and add-by-URL use: URLs from torrent files must not reach
// local files or other protocols, also not through a redirect.
constexpr const char* kProtocols = "http,https,ftp,ftps";
constexpr int kRunning = -1;  // close_mode while the thread runs
constexpr long kClosingSleepMsec = 100;
constexpr long kDropWaitMsec = 1000;  // for done functions in flight once closing now
constexpr long kPollMsec = 10;
constexpr size_t kMaxBody = CX_WEB_MAX_RESPONSE_BYTES;

}  // namespace

struct cx_web_task {
    long code = 0;
    long timeout_secs = 0;
    bool did_connect = false;
    bool did_timeout = false;
    bool overflowed = false;  // the body went over CX_WEB_MAX_RESPONSE_BYTES
    evbuffer* response = nullptr;
    evbuffer* freebuf = nullptr;  // the response buffer when the task made it
    std::string url;
    std::optional<std::string> range;
    std::optional<std::string> cookies;
    std::string outgoing;  // libcurl's interface text ("host!ADDR"), empty for the default
    cx_session* session = nullptr;
    cx_web_done_func done_func = nullptr;
    void* done_func_user_data = nullptr;
    CURL* curl_easy = nullptr;
    std::atomic<bool> cancelled{false};  // the caller no longer wants it (cx_webCancel)
    // Finish steps handed to the event thread and not run yet; shared with the web record so
    // that a late one never touches a web record that is gone.
    std::shared_ptr<std::atomic<int>> pending;
    cx_web_task* next = nullptr;
};

struct cx_web {
    bool curl_verbose = false;
    bool curl_ssl_verify = false;
    std::optional<std::string> curl_ca_bundle;
    std::atomic<int> close_mode{kRunning};
    cx_web_task* tasks = nullptr;  // queued, not yet handed to libcurl; newest first
    cx_lock* taskLock = nullptr;
    std::string cookie_filename;
    CURLM* multi = nullptr;
    bool accepting = true;                // under g_lifeLock: false once the thread is ending
    std::vector<cx_web_task*> transfers;  // inside libcurl (web thread only)
    std::shared_ptr<std::atomic<int>> pending = std::make_shared<std::atomic<int>>(0);
};

namespace {

// Guards each session's web pointer together with the life of the record it points to: the
// thread publishes and clears it, callers queue and closers signal under it, so nobody reaches a
// record that its thread is freeing.
std::mutex g_lifeLock;

// The task whose body the calling thread is writing now (see cx_webGetTaskInfo).
thread_local cx_web_task* t_writingTask = nullptr;

// The session's fields that several threads read and write (its web pointer, its event-thread
// handle, its closed flag).
template <typename T>
T loadShared(const T* field) {
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}
template <typename T>
void storeShared(T* field, T value) {
    __atomic_store_n(field, value, __ATOMIC_RELEASE);
}

cx_web* webOf(const cx_session* session) {
    return loadShared(&session->web);
}

bool isClosing(const cx_web* web, const cx_session* session) {
    return web->close_mode.load() != kRunning || !cx_isSession(session) ||
           loadShared(&session->isClosed);
}

// libcurl's multi calls fail only on misuse or lack of memory; say so in the trace.
void traceMulti(CURLMcode code, const char* what) {
    if (code != CURLM_OK)
        cx_deep(kName, "%s: %s", what, curl_multi_strerror(code));
}

// ---- tasks -------------------------------------------------------------------------------------

void freeTask(cx_web_task* task) {
    if (task->freebuf != nullptr)
        evbuffer_free(task->freebuf);
    delete task;
}

// The task's outgoing address: the session's public IPv4 address when one was configured, else
// its public IPv6 address; read on the caller's (event) thread, which owns the bind records.
std::string outgoingInterface(const cx_session* session) {
    if (!cx_isSession(session))
        return {};
    for (const int family : {CX_AF_INET, CX_AF_INET6}) {
        bool isDefault = true;
        const cx_address* addr = cx_sessionGetPublicAddress(session, family, &isDefault);
        if (addr != nullptr && !isDefault) {
            char text[128];
            if (cx_address_to_string_with_buf(addr, text, sizeof(text)) != nullptr)
                return std::string("host!") + text;
        }
    }
    return {};
}

// Runs on the event thread: hands the outcome to the done function, then frees the task.
void finishTask(void* vtask) {
    auto* task = static_cast<cx_web_task*>(vtask);
    cx_deep(kName, "finished web task %p; got %ld", static_cast<void*>(task), task->code);
    if (task->done_func != nullptr) {
        const size_t length = evbuffer_get_length(task->response);
        // Never a null body, so that a done function may copy even an empty one.
        static const unsigned char empty[1] = {0};
        const unsigned char* body = evbuffer_pullup(task->response, -1);
        task->done_func(task->session, task->did_connect, task->did_timeout, task->code,
                        body != nullptr ? body : empty, body != nullptr ? length : 0,
                        task->done_func_user_data);
    }
    // Only after the done function, which may queue the next task: the thread counts as idle
    // only when nothing is queued and nothing is pending.
    const std::shared_ptr<std::atomic<int>> pending = std::move(task->pending);
    freeTask(task);
    if (pending != nullptr)
        pending->fetch_sub(1);
}

void postFinish(cx_web* web, cx_web_task* task) {
    task->pending = web->pending;
    web->pending->fetch_add(1);
    cx_runInEventThread(task->session, finishTask, task);
}

// ---- transfer set-up ---------------------------------------------------------------------------

long getTimeoutFromURL(const cx_web* web, const cx_web_task* task) {
    if (isClosing(web, task->session))
        return 20;
    if (task->url.find("scrape") != std::string::npos)
        return 30;
    if (task->url.find("announce") != std::string::npos)
        return 90;
    return 240;
}

// Our connections leave no TIME_WAIT that keeps our peer port's listener off; tracker replies
// are small, so their sockets get small buffers.
int sockoptfunction(void* vtask, curl_socket_t fd, curlsocktype /*purpose*/) {
    const auto* task = static_cast<const cx_web_task*>(vtask);
    cx_netLetListenersReusePort(fd);
    int sndbuf = 0;
    int rcvbuf = 0;
    if (task->url.find("scrape") != std::string::npos) {
        sndbuf = 1024;
        rcvbuf = 2048;
    } else if (task->url.find("announce") != std::string::npos) {
        sndbuf = 1024;
        rcvbuf = 3072;
    } else {
        return CURL_SOCKOPT_OK;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) != 0)
        cx_deep(kName, "couldn't size the buffers of socket %d: %s", static_cast<int>(fd),
                cx_strerror(errno));
    return CURL_SOCKOPT_OK;
}

size_t writeFunc(char* ptr, size_t size, size_t nmemb, void* vtask) {
    auto* task = static_cast<cx_web_task*>(vtask);
    const size_t byteCount = size * nmemb;
    const size_t held = evbuffer_get_length(task->response);
    if (held > kMaxBody || byteCount > kMaxBody - held) {
        // Cut off at once and let the memory go: the body is incomplete whatever comes next.
        task->overflowed = true;
        evbuffer_drain(task->response, held);
        return 0;
    }
    cx_web_task* const outer = t_writingTask;
    t_writingTask = task;
    const int added = evbuffer_add(task->response, ptr, byteCount);
    t_writingTask = outer;
    if (added != 0)
        return 0;
    cx_deep(kName, "wrote %zu bytes to task %p's buffer", byteCount, static_cast<void*>(task));
    return byteCount;
}

// Collects the first failing setopt, so that a transfer is never started half set up.
struct EasyOptions {
    CURL* easy;
    CURLcode result = CURLE_OK;

    template <typename T>
    void set(CURLoption option, T value) {
        if (result == CURLE_OK)
            result = curl_easy_setopt(easy, option, value);
    }
};

CURL* createEasy(const cx_web* web, cx_web_task* task) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr)
        return nullptr;
    task->timeout_secs = getTimeoutFromURL(web, task);
    EasyOptions o{easy};
    o.set(CURLOPT_AUTOREFERER, 1L);
    if (!web->cookie_filename.empty())
        o.set(CURLOPT_COOKIEFILE, web->cookie_filename.c_str());
    o.set(CURLOPT_ACCEPT_ENCODING, kAcceptedEncodings);
    o.set(CURLOPT_FOLLOWLOCATION, 1L);
    o.set(CURLOPT_MAXREDIRS, -1L);
    o.set(CURLOPT_NOSIGNAL, 1L);
    o.set(CURLOPT_PRIVATE, static_cast<void*>(task));
    o.set(CURLOPT_SOCKOPTFUNCTION, sockoptfunction);
    o.set(CURLOPT_SOCKOPTDATA, static_cast<void*>(task));
    if (web->curl_ssl_verify) {
        if (web->curl_ca_bundle)
            o.set(CURLOPT_CAINFO, web->curl_ca_bundle->c_str());
    } else {
        o.set(CURLOPT_SSL_VERIFYHOST, 0L);
        o.set(CURLOPT_SSL_VERIFYPEER, 0L);
    }
    o.set(CURLOPT_TIMEOUT, task->timeout_secs);
    o.set(CURLOPT_URL, task->url.c_str());
    o.set(CURLOPT_PROTOCOLS_STR, kProtocols);
    o.set(CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
    o.set(CURLOPT_USERAGENT, kUserAgent);
    o.set(CURLOPT_VERBOSE, web->curl_verbose ? 1L : 0L);
    o.set(CURLOPT_WRITEFUNCTION, writeFunc);
    o.set(CURLOPT_WRITEDATA, static_cast<void*>(task));
    // A body the task keeps whole: refuse a declared length over the cap before any byte.
    if (task->freebuf != nullptr)
        o.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(CX_WEB_MAX_RESPONSE_BYTES));
    if (!task->outgoing.empty())
        o.set(CURLOPT_INTERFACE, task->outgoing.c_str());
    if (task->cookies)
        o.set(CURLOPT_COOKIE, task->cookies->c_str());
    if (task->range) {
        o.set(CURLOPT_RANGE, task->range->c_str());
        o.set(CURLOPT_ACCEPT_ENCODING, "identity");
    }
    if (o.result != CURLE_OK) {
        cx_nerr(kName, "Couldn't set up the request of \"%s\": %s", task->url.c_str(),
                curl_easy_strerror(o.result));
        curl_easy_cleanup(easy);
        return nullptr;
    }
    return easy;
}

// ---- the thread --------------------------------------------------------------------------------

cx_web_task* takeQueued(cx_web* web) {
    cx_lockLock(web->taskLock);
    cx_web_task* tasks = web->tasks;
    web->tasks = nullptr;
    cx_lockUnlock(web->taskLock);
    return tasks;
}

bool hasQueued(cx_web* web) {
    cx_lockLock(web->taskLock);
    const bool queued = web->tasks != nullptr;
    cx_lockUnlock(web->taskLock);
    return queued;
}

// Nothing queued, nothing inside libcurl, no done function still to run.
bool isIdle(cx_web* web) {
    return web->transfers.empty() && web->pending->load() == 0 && !hasQueued(web);
}

// Hands every queued task to libcurl, oldest first.
void startQueued(cx_web* web) {
    std::vector<cx_web_task*> batch;
    for (cx_web_task* task = takeQueued(web); task != nullptr; task = task->next)
        batch.push_back(task);
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        cx_web_task* task = *it;
        task->next = nullptr;
        if (task->cancelled.load()) {
            postFinish(web, task);  // never started: code 0
            continue;
        }
        cx_deep(kName, "adding task to curl: [%s]", task->url.c_str());
        task->curl_easy = createEasy(web, task);
        if (task->curl_easy != nullptr &&
            curl_multi_add_handle(web->multi, task->curl_easy) == CURLM_OK) {
            web->transfers.push_back(task);
            continue;
        }
        if (task->curl_easy != nullptr)
            curl_easy_cleanup(task->curl_easy);
        task->curl_easy = nullptr;
        postFinish(web, task);  // never connected: code 0
    }
}

void forgetTransfer(cx_web* web, cx_web_task* task) {
    traceMulti(curl_multi_remove_handle(web->multi, task->curl_easy), "remove a transfer");
    curl_easy_cleanup(task->curl_easy);
    task->curl_easy = nullptr;
    for (auto it = web->transfers.begin(); it != web->transfers.end(); ++it) {
        if (*it == task) {
            web->transfers.erase(it);
            break;
        }
    }
}

void finishTransfer(cx_web* web, CURL* easy, CURLcode result) {
    char* privateData = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &privateData) != CURLE_OK ||
        privateData == nullptr)
        return;
    auto* task = reinterpret_cast<cx_web_task*>(privateData);
    long code = 0;
    long requestBytes = 0;
    double totalTime = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        code = 0;
    if (curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestBytes) != CURLE_OK)
        requestBytes = 0;
    if (curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME, &totalTime) != CURLE_OK)
        totalTime = 0;
    if (task->overflowed)
        cx_ndbg(kName, "Dropped the body of \"%s\": over %d bytes", task->url.c_str(),
                CX_WEB_MAX_RESPONSE_BYTES);
    else if (result != CURLE_OK)
        cx_deep(kName, "task %p failed: %s", static_cast<void*>(task), curl_easy_strerror(result));
    // A transfer libcurl gave up on (cut off, too big, timed out part way) has no usable status,
    // whatever the status line said: its body is incomplete.
    if (result != CURLE_OK)
        code = 0;
    task->code = code;
    task->did_connect = code > 0 || requestBytes > 0;
    task->did_timeout = code == 0 && (totalTime >= static_cast<double>(task->timeout_secs) ||
                                      result == CURLE_OPERATION_TIMEDOUT);
    forgetTransfer(web, task);
    postFinish(web, task);
}

void pumpFinished(cx_web* web) {
    int remaining = 0;
    while (CURLMsg* msg = curl_multi_info_read(web->multi, &remaining)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle != nullptr)
            finishTransfer(web, msg->easy_handle, msg->data.result);
    }
}

// Transfers their callers cancelled end now, as ones cut off part way (code 0).
void endCancelled(cx_web* web) {
    const std::vector<cx_web_task*> running = web->transfers;
    for (cx_web_task* task : running) {
        if (!task->cancelled.load())
            continue;
        cx_deep(kName, "cancelled task \"%s\"", task->url.c_str());
        task->code = 0;
        task->did_connect = true;
        forgetTransfer(web, task);
        postFinish(web, task);
    }
}

void waitForWork(cx_web* web, cx_session* session) {
    long msec = -1;
    if (curl_multi_timeout(web->multi, &msec) != CURLM_OK || msec < 0)
        msec = THREADFUNC_MAX_SLEEP_MSEC;
    if (isClosing(web, session))
        msec = std::min(msec, kClosingSleepMsec);
    msec = std::min<long>(msec, THREADFUNC_MAX_SLEEP_MSEC);
    // poll, not select: the engine's descriptors may lie above FD_SETSIZE. cx_webRun and
    // cx_webClose wake the wait.
    if (msec > 0 &&
        curl_multi_poll(web->multi, nullptr, 0, static_cast<int>(msec), nullptr) != CURLM_OK)
        cx_wait_msec(msec);
}

void runTransfers(cx_web* web, cx_session* session) {
    for (;;) {
        const int mode = web->close_mode.load();
        if (mode == CX_WEB_CLOSE_NOW || (mode == CX_WEB_CLOSE_WHEN_IDLE && isIdle(web)))
            return;
        startQueued(web);
        waitForWork(web, session);
        int running = 0;
        CURLMcode code;
        while ((code = curl_multi_perform(web->multi, &running)) == CURLM_CALL_MULTI_PERFORM) {
        }
        traceMulti(code, "run the transfers");
        pumpFinished(web);
        endCancelled(web);
    }
}

// Ends the thread's work: what is still queued or inside libcurl is dropped without its done
// function; done functions already handed to the event thread get a little while to run.
void dropUnfinished(cx_web* web, cx_session* session) {
    cx_web_task* queued = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lifeLock);
        web->accepting = false;
        queued = takeQueued(web);
    }
    while (queued != nullptr) {
        cx_web_task* next = queued->next;
        cx_deep(kName, "Discarding task \"%s\"", queued->url.c_str());
        freeTask(queued);
        queued = next;
    }
    while (!web->transfers.empty()) {
        cx_web_task* task = web->transfers.back();
        cx_deep(kName, "Discarding task \"%s\"", task->url.c_str());
        forgetTransfer(web, task);
        freeTask(task);
    }
    // The session ends its event thread soon after the web thread: a done function still in
    // the event thread's queue then would never run. (A late one touches only its task.)
    const bool now = web->close_mode.load() == CX_WEB_CLOSE_NOW;
    long waited = 0;
    while (web->pending->load() > 0 && (!now || waited < kDropWaitMsec) &&
           loadShared(&session->events) != nullptr) {
        cx_wait_msec(kPollMsec);
        waited += kPollMsec;
    }
}

struct StartData {
    cx_session* session;
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
};

void reportStarted(const std::shared_ptr<StartData>& start) {
    std::lock_guard<std::mutex> guard(start->lock);
    start->done = true;
    start->changed.notify_all();
}

std::optional<std::string> environmentValue(const char* name) {
    const char* value = getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

cx_web* newWeb(cx_session* session) {
    auto* web = new cx_web();
    web->taskLock = cx_lockNew();
    web->curl_verbose = getenv("CX_CURL_VERBOSE") != nullptr;
    web->curl_ssl_verify = getenv("CX_CURL_SSL_VERIFY") != nullptr;
    web->curl_ca_bundle = environmentValue("CURL_CA_BUNDLE");
    if (web->curl_ssl_verify) {
        cx_ninf(kName, "will verify tracker certs using envvar CURL_CA_BUNDLE: %s",
                web->curl_ca_bundle ? web->curl_ca_bundle->c_str() : "none");
        cx_ninf(kName,
                "NB: this only works if you built against libcurl with openssl or gnutls, "
                "NOT nss");
        cx_ninf(kName,
                "NB: invalid certs will show up as 'Could not connect to tracker' like "
                "many other errors");
    }
    const char* configDir = cx_sessionGetConfigDir(&session->dirs);
    if (configDir != nullptr && *configDir != '\0')
        web->cookie_filename = std::string(configDir) + "/cookies.txt";
    web->multi = curl_multi_init();
    if (web->taskLock == nullptr || web->multi == nullptr) {
        cx_nerr(kName, "Couldn't start the web client");
        if (web->multi != nullptr)
            traceMulti(curl_multi_cleanup(web->multi), "free the transfers");
        cx_lockFree(web->taskLock);
        delete web;
        return nullptr;
    }
    return web;
}

void freeWeb(cx_web* web) {
    traceMulti(curl_multi_cleanup(web->multi), "free the transfers");
    cx_lockFree(web->taskLock);
    delete web;
}

struct ThreadArgs {
    std::shared_ptr<StartData> start;
};

void cx_webThreadFunc(void* vargs) {
    std::unique_ptr<ThreadArgs> args(static_cast<ThreadArgs*>(vargs));
    cx_session* session = args->start->session;
    if (curl_global_init(CURL_GLOBAL_SSL) != CURLE_OK &&
        curl_global_init(CURL_GLOBAL_NOTHING) != CURLE_OK) {
        cx_nerr(kName, "Couldn't initialise libcurl");
        reportStarted(args->start);
        return;
    }
    cx_web* web = newWeb(session);
    if (web != nullptr) {
        std::lock_guard<std::mutex> guard(g_lifeLock);
        storeShared(&session->web, web);
    }
    reportStarted(args->start);
    args.reset();
    if (web != nullptr) {
        runTransfers(web, session);
        dropUnfinished(web, session);
        {
            std::lock_guard<std::mutex> guard(g_lifeLock);
            storeShared(&session->web, static_cast<cx_web*>(nullptr));
        }
        freeWeb(web);
    }
    curl_global_cleanup();
}

}  // namespace

// ---- interface ---------------------------------------------------------------------------------

void cx_webInit(cx_session* session) {
    if (session == nullptr || webOf(session) != nullptr)
        return;
    auto start = std::make_shared<StartData>();
    start->session = session;
    auto args = std::make_unique<ThreadArgs>(ThreadArgs{start});
    if (cx_threadNew(cx_webThreadFunc, args.get()) == nullptr) {
        cx_nerr(kName, "Couldn't start the web thread");
        return;
    }
    args.release();  // the thread's now
    std::unique_lock<std::mutex> lock(start->lock);
    start->changed.wait(lock, [&] { return start->done; });
}

void cx_webClose(cx_session* session, cx_web_close_mode close_mode) {
    if (session == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(g_lifeLock);
        cx_web* web = webOf(session);
        if (web == nullptr)
            return;
        // Never back from "now" to "when idle".
        int running = kRunning;
        if (!web->close_mode.compare_exchange_strong(running, close_mode) &&
            close_mode == CX_WEB_CLOSE_NOW)
            web->close_mode.store(CX_WEB_CLOSE_NOW);
        traceMulti(curl_multi_wakeup(web->multi), "wake the web thread");
    }
    if (close_mode == CX_WEB_CLOSE_NOW) {
        while (webOf(session) != nullptr)
            cx_wait_msec(100);
    }
}

cx_web_task* cx_webRunWithBuffer(cx_session* session, const char* url, const char* range,
                                 const char* cookies, cx_web_done_func done_func,
                                 void* done_func_user_data, evbuffer* buffer) {
    if (session == nullptr || url == nullptr || webOf(session) == nullptr)
        return nullptr;
    auto* task = new cx_web_task();
    task->session = session;
    task->url = url;
    if (range != nullptr)
        task->range = range;
    if (cookies != nullptr)
        task->cookies = cookies;
    task->done_func = done_func;
    task->done_func_user_data = done_func_user_data;
    task->outgoing = outgoingInterface(session);
    if (buffer == nullptr) {
        task->freebuf = evbuffer_new();
        if (task->freebuf == nullptr) {
            delete task;
            return nullptr;
        }
    }
    task->response = buffer != nullptr ? buffer : task->freebuf;

    std::lock_guard<std::mutex> guard(g_lifeLock);
    cx_web* web = webOf(session);
    if (web == nullptr || !web->accepting) {
        freeTask(task);
        return nullptr;
    }
    cx_lockLock(web->taskLock);
    task->next = web->tasks;
    web->tasks = task;
    cx_lockUnlock(web->taskLock);
    traceMulti(curl_multi_wakeup(web->multi), "wake the web thread");
    return task;
}

cx_web_task* cx_webRun(cx_session* session, const char* url, const char* range, const char* cookies,
                       cx_web_done_func done_func, void* done_func_user_data) {
    return cx_webRunWithBuffer(session, url, range, cookies, done_func, done_func_user_data,
                               nullptr);
}

void cx_webCancel(cx_session* session, cx_web_task* task) {
    if (session == nullptr || task == nullptr)
        return;
    // Under the life lock: a thread that is dropping its tasks has stopped accepting first.
    std::lock_guard<std::mutex> guard(g_lifeLock);
    cx_web* web = webOf(session);
    if (web == nullptr || !web->accepting)
        return;
    task->cancelled.store(true);
    traceMulti(curl_multi_wakeup(web->multi), "wake the web thread");
}

void cx_webGetTaskInfo(cx_web_task* task, cx_web_task_info info, void* destination) {
    // libcurl's handles belong to the web thread; a body callback of this very task runs there
    // while the transfer is alive.
    if (task == nullptr || task != t_writingTask || task->curl_easy == nullptr ||
        destination == nullptr)
        return;
    if (curl_easy_getinfo(task->curl_easy, static_cast<CURLINFO>(info), destination) != CURLE_OK)
        cx_deep(kName, "no information %d for task %p", static_cast<int>(info),
                static_cast<void*>(task));
}

const char* cx_webGetResponseStr(long code) {
    switch (code) {
        case 0:
            return "No Response";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 306:
            return "(Unused)";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request-URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown Error";
    }
}

// ---- URL text ----------------------------------------------------------------------------------

namespace {

bool isAsciiAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_rfc2396_alnum(unsigned char c) {
    return isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

size_t textLength(const char* text, int length) {
    return length < 0 ? strlen(text) : static_cast<size_t>(length);
}

}  // namespace

void cx_http_escape(evbuffer* buffer, const char* text, int length, bool escape_slashes) {
    if (buffer == nullptr || text == nullptr)
        return;
    static const char hex[] = "0123456789ABCDEF";
    const size_t n = textLength(text, length);
    std::string out;
    out.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (isAsciiAlnum(c) || c == ',' || c == '-' || c == '.' || (c == '/' && !escape_slashes)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (evbuffer_add(buffer, out.data(), out.size()) != 0)
        cx_nerr(kName, "Couldn't add %zu bytes of URL text", out.size());
}

void cx_http_escape_sha1(char* out, const uint8_t* digest) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 20; ++i) {
        const uint8_t c = digest[i];
        if (is_rfc2396_alnum(c)) {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '%';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 15];
        }
    }
    *out = '\0';
}
