// The dispatcher and its operations against the scripted RPC server: what each wrapper sends
// and which signals go to the file-handling daemon, the id forms, the start of a daemon that is
// not running (once for many callers, detached, waited for), and the settings save hand-shake.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libcorvex/variant-interface.h"
#include "nas/lock.h"
#include "task-library/corvexd-interface.h"
#include "task-library/rpc-dispatch.h"
#include "task-library/rpc-reply.h"
#include "tests/rpc/rpc-root.h"
#include "tests/kit/slowdown.h"

// Every signal this process sends, in the order sent. A receiver cannot tell the order of two
// signals that are pending together, so the test takes the sender's side: this definition in
// the executable comes first in symbol lookup, also for the task library's calls.
std::vector<std::pair<pid_t, int>> g_sent_signals;

extern "C" int kill(pid_t pid, int signo) {
    g_sent_signals.emplace_back(pid, signo);
    return static_cast<int>(syscall(SYS_kill, pid, signo));
}

namespace {

const char kFileHandleDaemon[] = "tvk-file-handle-d";
const char kHash[] = "0123456789abcdef0123456789ABCDEF01234567";

void Free_Benc(cx_benc* b) {
    if (b != nullptr) {
        cx_bencFree(b);
        free(b);
    }
}

json_object* Field(json_object* o, const char* key) {
    json_object* value = nullptr;
    json_object_object_get_ex(o, key, &value);
    return value;
}

// The request of the last answered RPC as the server logged it (the caller puts it).
json_object* Last_Request(const Rpc_Nas_Root& root) {
    std::vector<json_object*> lines = root.Requests();
    json_object* found = nullptr;
    for (auto it = lines.rbegin(); it != lines.rend() && found == nullptr; ++it) {
        if (json_object_get_int(Field(*it, "status")) == 200)
            found = json_object_get(Field(*it, "request"));
    }
    Put_All(lines);
    return found;
}

long long Now_Ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::vector<std::string> Sorted_Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The signals sent to pid since the last call, in order.
std::vector<int> Signals_Sent(pid_t pid) {
    std::vector<int> sent;
    for (const auto& [to, signo] : g_sent_signals)
        if (to == pid)
            sent.push_back(signo);
    g_sent_signals.clear();
    return sent;
}

// The signals the file-handling daemon got since the last call: a SIGHUP of our own marks the
// end, so that a signal the call sent cannot still be on its way.
std::vector<std::string> Signals_Received(const Rpc_Nas_Root& root, pid_t daemon) {
    syscall(SYS_kill, daemon, SIGHUP);  // not one of the signals sent by the calls
    for (int i = 0;
         i < 500 && root.Standin_Log(kFileHandleDaemon).find("SIGHUP") == std::string::npos; ++i)
        usleep(10000);
    usleep(100000);
    std::vector<std::string> lines = Sorted_Lines(root.Standin_Log(kFileHandleDaemon));
    unlink(root.Path("/tmp/standin/tvk-file-handle-d.log").c_str());
    lines.erase(std::remove(lines.begin(), lines.end(), "parent SIGHUP"), lines.end());
    return lines;
}

int Raw_Dispatch(long tag, const char* arguments, const char* fields) {
    cx_benc args{};
    cx_benc list{};
    EXPECT_EQ(cx_jsonParse(nullptr, arguments, strlen(arguments), &args, nullptr), 0);
    if (fields != nullptr) {
        EXPECT_EQ(cx_jsonParse(nullptr, fields, strlen(fields), &list, nullptr), 0);
    }
    const int rc = Cx_Request_Handle(tag, &args, fields != nullptr ? &list : nullptr);
    cx_bencFree(&args);
    cx_bencFree(&list);
    Free_Benc(Cx_Response_Take());
    return rc;
}

cx_benc* Parsed(const std::string& json) {
    cx_benc* b = static_cast<cx_benc*>(calloc(1, sizeof(cx_benc)));
    EXPECT_EQ(cx_jsonParse(nullptr, json.data(), json.size(), b, nullptr), 0) << json;
    return b;
}

struct Row {
    const char* name;
    std::function<int(cx_benc**)> call;
    const char* method;
    long tag;
    std::string arguments;
    bool signals;
    int result;
};

TEST(RpcDispatch, EveryOperationSendsItsMethodTagAndArguments) {
    Rpc_Nas_Root root;
    root.Start_Server();
    const pid_t daemon = root.Launch_Standin(kFileHandleDaemon);
    ASSERT_GT(daemon, 1);
    Signals_Received(root, daemon);
    Signals_Sent(daemon);
    const std::string abs_x = root.Path("/volume1/Download/x");
    const std::string abs_inc = root.Path("/volume1/Download/.inc");
    const std::string add_args =
        R"({"filename":"/volume1/Download/a.torrent","download-dir":"/Download/x",)"
        R"("incomplete-dir":"/Download/.inc","incomplete-dir-enabled":true,)"
        R"("user-name":"alice","address":"a","enable_top_queue":1})";

    const Row rows[] = {
        {"start all", [](cx_benc** o) { return DEREV_Torrent_Start(o, "all"); }, "torrent-start", 0,
         "{}", true, 0},
        {"start now 7", [](cx_benc** o) { return DEREV_Torrent_Start_Now(o, "7"); },
         "torrent-start-now", 1, R"({"ids":[7]})", true, 0},
        {"stop a range", [](cx_benc** o) { return DEREV_Torrent_Stop(o, "1,3-5"); }, "torrent-stop",
         2, R"({"ids":[1,3,4,5]})", true, 0},
        {"verify a hash", [](cx_benc** o) { return DEREV_Torrent_Verify(o, kHash); },
         "torrent-verify", 3, std::string(R"({"ids":")") + kHash + "\"}", true, 0},
        {"reannounce none", [](cx_benc** o) { return DEREV_Torrent_Reannounce(o, ""); },
         "torrent-reannounce", 4, R"({"ids":[-1]})", true, 0},
        {"set",
         [](cx_benc** o) {
             cx_benc* a = Parsed(R"({"downloadLimit":100})");
             const int rc = DEREV_Torrent_Set(o, "2", a);
             Free_Benc(a);
             return rc;
         },
         "torrent-set", 5, R"({"ids":[2],"downloadLimit":100})", true, 0},
        {"list", [](cx_benc**) { return Raw_Dispatch(6, R"({"ids":[1]})", R"(["id",3,"name"])"); },
         "torrent-get", 6, R"({"ids":[1],"fields":["id","name"]})", false, 0},
        {"detail", [](cx_benc**) { return Raw_Dispatch(7, R"({"ids":[1]})", R"(["files"])"); },
         "torrent-get", 7, R"({"ids":[1],"fields":["files"]})", false, 0},
        {"add",
         [&](cx_benc** o) {
             cx_benc* a = Parsed(add_args);
             const int rc = DEREV_Torrent_Add(o, a);
             Free_Benc(a);
             return rc;
         },
         "torrent-add", 8,
         R"({"filename":"/volume1/Download/a.torrent","download-dir":")" + abs_x +
             R"(","incomplete-dir":")" + abs_inc +
             R"(","incomplete-dir-enabled":true,"user-name":"alice","address":"a"})",
         true, 0},
        {"remove with data", [](cx_benc** o) { return DEREV_Torrent_Remove(o, "3", 1); },
         "torrent-remove", 9, R"({"ids":[3],"delete-local-data":true})", true, 0},
        {"remove a user's",
         [](cx_benc** o) {
             *o = Cx_Benc_Dict_Init();
             return DEREV_Torrent_Remove_User("bob");
         },
         "torrent-remove", 9, R"({"user-name":"bob","delete-local-data":false})", true, 0},
        {"set location",
         [](cx_benc** o) { return DEREV_Torrent_Set_Location(o, "3", "/volume1/Download/y", 5); },
         "torrent-set-location", 10, R"({"ids":[3],"location":"/volume1/Download/y","move":true})",
         true, 0},
        {"session set",
         [](cx_benc** o) {
             cx_benc* a = Parsed(
                 R"({"speed-limit-down":50,"download-dir":"/Download/x","incomplete-dir":"/Download/.inc"})");
             const int rc = DEREV_Session_Set(o, a);
             Free_Benc(a);
             return rc;
         },
         "session-set", 11,
         R"({"speed-limit-down":50,"download-dir":")" + abs_x + R"(","incomplete-dir":")" +
             abs_inc + R"("})",
         true, 0},
        {"session get", [](cx_benc** o) { return DEREV_Session_Get(o); }, "session-get", 12, "{}",
         true, 0},
        {"stats", [](cx_benc** o) { return DEREV_Session_Stats(o); }, "session-stats", 13, "{}",
         true, 0},
        {"close", [](cx_benc** o) { return DEREV_Session_Close(o); }, "session-close", 14, "{}",
         true, 0},
        {"top", [](cx_benc** o) { return DEREV_Queue_Move_Top(o, "5"); }, "queue-move-top", 15,
         R"({"ids":[5]})", true, 0},
        {"up", [](cx_benc** o) { return DEREV_Queue_Move_Up(o, "5"); }, "queue-move-up", 16,
         R"({"ids":[5]})", true, 0},
        {"down", [](cx_benc** o) { return DEREV_Queue_Move_Down(o, "5"); }, "queue-move-down", 17,
         R"({"ids":[5]})", true, 0},
        {"bottom", [](cx_benc** o) { return DEREV_Queue_Move_Bottom(o, "5"); }, "queue-move-bottom",
         18, R"({"ids":[5]})", true, 0},
        {"blocklist", [](cx_benc** o) { return DEREV_Blocklist_Update(o); }, "blocklist-update", 19,
         "{}", true, 0},
        {"port test", [](cx_benc** o) { return DEREV_Port_Test(o); }, "port-test", 20, "{}", true,
         0},
        {"schedule set",
         [](cx_benc** o) {
             cx_benc* a = Parsed(R"({"alt-speed-time-enabled":true})");
             const int rc = DEREV_Scheduler_Set(o, a);
             Free_Benc(a);
             return rc;
         },
         "session-set", 21, R"({"alt-speed-time-enabled":true})", true, 0},
        {"schedule get", [](cx_benc** o) { return DEREV_Scheduler_Get(o); }, "session-get", 22,
         "{}", true, 0},
        {"speed state", [](cx_benc** o) { return DEREV_Get_Scheduler_Stat(o); }, "session-get", 23,
         "{}", false, 0},
        {"unknown tag", [](cx_benc**) { return Raw_Dispatch(24, "{}", nullptr); }, "torrent-start",
         24, "{}", true, -1},
        {"negative tag", [](cx_benc**) { return Raw_Dispatch(-5, "{}", nullptr); }, "torrent-start",
         -5, "{}", true, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cx_benc* out = nullptr;
        EXPECT_EQ(row.call(&out), row.result);
        Free_Benc(out);
        json_object* request = Last_Request(root);
        ASSERT_NE(request, nullptr);
        EXPECT_STREQ(json_object_get_string(Field(request, "method")), row.method);
        EXPECT_EQ(json_object_get_int64(Field(request, "tag")), row.tag);
        json_object* expected = json_tokener_parse(row.arguments.c_str());
        EXPECT_TRUE(json_object_equal(Field(request, "arguments"), expected))
            << json_object_to_json_string(Field(request, "arguments"));
        json_object_put(expected);
        json_object_put(request);
        // Sent in this order (do not close, then in use) and received by the daemon itself.
        const std::vector<int> in_order = {SIGILL, SIGINT};
        EXPECT_EQ(Signals_Sent(daemon), row.signals ? in_order : std::vector<int>());
        const std::vector<std::string> both = {"parent SIGILL", "parent SIGINT"};
        EXPECT_EQ(Signals_Received(root, daemon), row.signals ? both : std::vector<std::string>());
    }
}

// A call refused before any request: its result, an empty reply, nothing in the server's log.
void Expect_Refused_Before_Any_Rpc(const Rpc_Nas_Root& root, int (*call)(cx_benc**, cx_benc*),
                                   const std::string& arguments, int expected) {
    root.Clear_Requests();
    cx_benc* args = Parsed(arguments);
    cx_benc* out = nullptr;
    EXPECT_EQ(call(&out, args), expected);
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(Cx_Benc_Dict_Size(out), 0);
    std::vector<json_object*> lines = root.Requests();
    EXPECT_TRUE(lines.empty());
    Put_All(lines);
    Free_Benc(out);
    Free_Benc(args);
}

TEST(RpcDispatch, AddKeepsTopQueueFlagAndRefusesAnUnknownFolder) {
    Rpc_Nas_Root root;
    root.Start_Server();
    cx_benc* args = Parsed(R"({"filename":"/volume1/Download/b.torrent","enable_top_queue":true,
                               "download-dir":"/Download/x"})");
    cx_benc* out = nullptr;
    ASSERT_EQ(DEREV_Torrent_Add(&out, args), 0);
    bool top = false;
    EXPECT_TRUE(cx_bencDictFindBool(out, "enable_top_queue", &top) && top);
    int64_t id = 0;
    EXPECT_TRUE(cx_bencDictFindInt(out, "id", &id) && id > 0);
    Free_Benc(out);
    json_object* request = Last_Request(root);
    EXPECT_EQ(json_object_get_string(Field(Field(request, "arguments"), "download-dir")),
              root.Path("/volume1/Download/x"));
    json_object_put(request);

    // The same torrent again: the existing one's name.
    out = nullptr;
    EXPECT_EQ(DEREV_Torrent_Add(&out, args), CX_RPC_ERR_DUPLICATE);
    const char* name = nullptr;
    EXPECT_TRUE(cx_bencDictFindStr(out, "exist_name", &name) && strcmp(name, "b.torrent") == 0);
    Free_Benc(out);
    Free_Benc(args);

    // A folder that does not resolve never reaches the daemon, which would take it from "/".
    for (const char* folders : {R"("incomplete-dir":"/NoShare/i")",
                                R"("download-dir":"/NoShare/x")", R"("download-dir":"")",
                                R"("download-dir":"/")", R"("download-dir":"/Download/../etc")"}) {
        SCOPED_TRACE(folders);
        Expect_Refused_Before_Any_Rpc(
            root, DEREV_Torrent_Add,
            std::string(R"({"filename":"/volume1/Download/c.torrent",)") + folders + "}", -219);
    }
}

// A location reaches the daemon only absolute, without "." or "..", and not "/".
TEST(RpcDispatch, SetLocationRefusesAnUnsoundFolderBeforeAnyRpc) {
    Rpc_Nas_Root root;
    root.Start_Server();
    static const char* location = nullptr;
    for (const char* bad :
         {"", "x", "Download/a", "a/../b", "/volume1/../etc", "/volume1/./a", "/", "//"}) {
        SCOPED_TRACE(bad);
        location = bad;
        Expect_Refused_Before_Any_Rpc(
            root,
            [](cx_benc** out, cx_benc*) {
                return DEREV_Torrent_Set_Location(out, "1", location, 1);
            },
            "{}", -EINVAL);
    }
    EXPECT_FALSE(Cx_Is_Sound_Folder(nullptr));
    for (const char* good : {"/volume1/Download", "/volume1/Download/.incomplete", "/a..b/c."})
        EXPECT_TRUE(Cx_Is_Sound_Folder(good)) << good;
}

TEST(RpcDispatch, SessionSetRefusesAFolderOfNoShareBeforeAnyRpc) {
    Rpc_Nas_Root root;
    root.Start_Server();
    for (const char* key : {"download-dir", "incomplete-dir"}) {
        SCOPED_TRACE(key);
        Expect_Refused_Before_Any_Rpc(
            root, DEREV_Session_Set,
            std::string(R"({"speed-limit-up":1,")") + key + R"(":"/NoShare/x"})", -1);
    }
}

TEST(RpcDispatch, FailedCallNeverHandsOutTheLastReply) {
    Rpc_Nas_Root root;
    root.Start_Server();
    cx_benc* args = Parsed(R"({"filename":"/volume1/Download/d.torrent"})");
    cx_benc* out = nullptr;
    ASSERT_EQ(DEREV_Torrent_Add(&out, args), 0);
    EXPECT_GT(Cx_Benc_Dict_Size(out), 0);
    Free_Benc(out);
    Free_Benc(args);
    for (const char* control : {R"({"status": 500})", R"({"drop": true})"}) {
        SCOPED_TRACE(control);
        root.Control(control);
        out = nullptr;
        EXPECT_EQ(DEREV_Torrent_Start(&out, "all"), 1);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(Cx_Benc_Dict_Size(out), 0);
        Free_Benc(out);
        // Not even the flag the add keeps aside for its reply.
        args = Parsed(R"({"filename":"/volume1/Download/e.torrent","enable_top_queue":1})");
        out = nullptr;
        EXPECT_EQ(DEREV_Torrent_Add(&out, args), 1);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(Cx_Benc_Dict_Size(out), 0);
        Free_Benc(out);
        Free_Benc(args);
    }
}

// The daemon's fixed command line, its folder under the NAS root.
std::string Start_Arguments(const Rpc_Nas_Root& root) {
    return "--config-dir " + root.Path("/usr/local/Vantorium/pelloran/etc") +
           " --no-watch-dir --logfile /dev/null";
}

// A child process that asks the daemon to start every torrent, as a web request would, and
// exits 0 when it was answered.
pid_t Fork_Start_All() {
    const pid_t child = fork();
    if (child == 0) {
        cx_benc* out = nullptr;
        const int rc = DEREV_Torrent_Start(&out, "all");
        Free_Benc(out);
        _exit(rc == 0 ? 0 : 10 + rc);
    }
    return child;
}

// Ten callers at once find the daemon down: one starts it, all are answered.
void Start_From_Ten_Callers(const char* control) {
    Rpc_Nas_Root root;
    root.Control(control);
    root.Install_Server();
    std::vector<pid_t> children;
    for (int i = 0; i < 10; ++i)
        children.push_back(Fork_Start_All());
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(root.Starts(), std::vector<std::string>{Start_Arguments(root)});
    int answered = 0;
    for (int status : root.Statuses())
        answered += status == 200;
    EXPECT_EQ(answered, 10);
}

TEST(RpcDispatch, TenCallersStartTheDaemonOnce) {
    Start_From_Ten_Callers("{}");
}

TEST(RpcDispatch, TenCallersStartASlowDaemonOnce) {
    Start_From_Ten_Callers(R"({"start_delay_ms": 1500})");
}

// A caller killed while it waits for the slow daemon it started (a web request cut short): the
// next request finds that daemon setting up, waits for it and is answered; none starts another.
TEST(RpcDispatch, ARequestWaitsForADaemonWhoseStarterWasKilled) {
    Rpc_Nas_Root root;
    root.Control(R"({"start_delay_ms": 1500})");
    root.Install_Server();
    const pid_t starter = Fork_Start_All();
    // The daemon writes its pid file before its delay: the starter is then waiting for it.
    const auto bound = pelloranScaled(std::chrono::milliseconds(30000));
    EXPECT_TRUE(root.Wait_For(CX_DAEMON_PID_FILE, static_cast<int>(bound.count())));
    kill(starter, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the daemon answered before its starter was killed";
    cx_benc* out = nullptr;
    EXPECT_EQ(DEREV_Torrent_Start(&out, "all"), 0);
    Free_Benc(out);
    EXPECT_EQ(root.Starts().size(), 1u);
    const std::vector<int> statuses = root.Statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
}

// A daemon is waited for while its process lives: a start longer than an idle machine's (a busy
// NAS's syncs and CPU, many torrents to load) is answered, and one that ends without listening is
// given up on soon after, not at the end of the whole wait (a minute).
TEST(RpcDispatch, AStartIsWaitedForWhileTheDaemonLives) {
    struct Case {
        const char* control;
        bool answered;
    };
    const Case cases[] = {
        {R"({"start_delay_ms": 11000})", true},
        {R"({"start_delay_ms": 500, "exit_at_start": true})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        Rpc_Nas_Root root;
        root.Control(c.control);
        root.Install_Server();
        cx_benc* out = nullptr;
        const long long start = Now_Ms();
        const int rc = DEREV_Torrent_Start(&out, "all");
        const long long elapsed = Now_Ms() - start;
        Free_Benc(out);
        EXPECT_EQ(rc == 0, c.answered) << rc;
        EXPECT_EQ(root.Starts().size(), 1u);
        const std::vector<int> statuses = root.Statuses();
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), c.answered ? 1 : 0);
        if (!c.answered) {
            printf("a daemon that ended at start: %d after %lld ms\n", rc, elapsed);
            EXPECT_LT(elapsed, 30000);
        }
    }
}

// A daemon that accepts connections is asked at once: no caller waits for the start lock (held
// here all along, as by a caller starting a daemon that hangs) and none starts another daemon.
TEST(RpcDispatch, ADaemonThatListensIsAskedWithoutTheStartLock) {
    Rpc_Nas_Root root;
    root.Start_Server();
    int lock = -1;
    ASSERT_EQ(Get_File_Lock(CX_DAEMON_START_LOCK, 0, &lock), 0);
    const pid_t child = Fork_Start_All();
    // A hang only: the child is ended once this bound, far above a request's time, is over.
    const auto bound = pelloranScaled(std::chrono::milliseconds(30000));
    int status = 0;
    pid_t done = 0;
    for (auto waited = std::chrono::milliseconds(0); waited < bound && done == 0;
         waited += std::chrono::milliseconds(10)) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0)
            usleep(10000);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    Release_File_Lock(lock);
    ASSERT_EQ(done, child) << "the request waited for the start lock";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(root.Starts().size(), 1u);
    const std::vector<int> statuses = root.Statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
}

// A listener on the daemon's port that counts the connections it accepts and answers each
// request (read whole) with a bare success.
class Counting_Daemon {
public:
    Counting_Daemon() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(CX_RPC_PORT);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        EXPECT_EQ(listen(listener_, 16), 0);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Counting_Daemon() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    int Connections() const { return connections_; }

private:
    void Serve() {
        for (;;) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ++connections_;
            Answer(fd);
            close(fd);
        }
    }
    static void Answer(int fd) {
        std::string request;
        char buf[4096];
        size_t head_end = std::string::npos;
        size_t length = 0;
        while (head_end == std::string::npos || request.size() < head_end + 4 + length) {
            const ssize_t got = read(fd, buf, sizeof buf);
            if (got <= 0)
                return;  // a connection that sends nothing gets nothing
            request.append(buf, static_cast<size_t>(got));
            head_end = request.find("\r\n\r\n");
            const size_t at = request.find("Content-Length: ");
            if (at != std::string::npos)
                length = strtoul(request.c_str() + at + 16, nullptr, 10);
        }
        const std::string body = R"({"result":"success","tag":0,"arguments":{}})";
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        EXPECT_EQ(write(fd, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    }
    int listener_ = -1;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A daemon that listens is asked over one connection a request: no connection of its own to
// see whether it is there.
TEST(RpcDispatch, EachRequestTakesOneConnection) {
    Rpc_Nas_Root root;
    Counting_Daemon daemon;
    for (int request = 1; request <= 3; ++request) {
        cx_benc* out = nullptr;
        EXPECT_EQ(DEREV_Torrent_Start(&out, "all"), 0);
        Free_Benc(out);
        EXPECT_EQ(daemon.Connections(), request);
    }
    EXPECT_TRUE(root.Starts().empty());
}

TEST(RpcDispatch, StartedDaemonInheritsNoDescriptor) {
    Rpc_Nas_Root root;
    root.Install_Server();
    // A web request's output pipe: the web server waits for its end before it answers.
    int out_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    const pid_t request = fork();
    if (request == 0) {
        close(out_pipe[0]);
        cx_benc* out = nullptr;
        const int rc = DEREV_Torrent_Start(&out, "all");
        Free_Benc(out);
        _exit(rc);
    }
    close(out_pipe[1]);
    int status = 0;
    ASSERT_EQ(waitpid(request, &status, 0), request);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(root.Starts().size(), 1u);
    pollfd p{out_pipe[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the daemon holds the request's output open";
    char c = 0;
    EXPECT_EQ(read(out_pipe[0], &c, 1), 0);
    close(out_pipe[0]);
    // Nor the start lock.
    int lock = -1;
    ASSERT_EQ(Get_File_Lock(CX_DAEMON_START_LOCK, 0, &lock), 0);
    Release_File_Lock(lock);
}

TEST(RpcDispatch, SettingsSavedBeforeTheAcknowledgementAreRead) {
    Rpc_Nas_Root root;
    // A daemon slow to save: only a client that waits for the acknowledgement reads the new
    // settings.
    root.Control(R"({"save_delay_ms": 400})");
    root.Start_Server();
    root.Make_Dir("/volume1/Watch/alice");
    struct Case {
        const char* watch_dir;
        int get_result;
        const char* shown;
    } const cases[] = {
        {"/volume1/Watch/alice", 0, "/Watch/alice"},
        {"/volume1/Watch/missing", -2, "/Watch/missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.watch_dir);
        cx_benc* args =
            Parsed(std::string(R"({"watch-dir-enabled":true,"watch-dir":")") + c.watch_dir + "\"}");
        cx_benc* out = nullptr;
        EXPECT_EQ(DEREV_Session_Set(&out, args), 0);
        Free_Benc(out);
        Free_Benc(args);
        EXPECT_NE(root.Read(CX_DAEMON_SETTINGS_FILE).find(c.watch_dir), std::string::npos);
        EXPECT_FALSE(root.Wait_For(CX_DAEMON_SIGNAL_ACK, 0));
        out = nullptr;
        EXPECT_EQ(DEREV_Session_Get(&out), c.get_result);
        const char* shown = nullptr;
        bool enabled = false;
        EXPECT_TRUE(cx_bencDictFindStr(out, "dropscout", &shown) && strcmp(shown, c.shown) == 0);
        EXPECT_TRUE(cx_bencDictFindBool(out, "enable_watch", &enabled) && enabled);
        EXPECT_TRUE(cx_bencDictFindStr(out, "default_dl_dir", &shown));
        Free_Benc(out);
    }
}

// The watch folder as the daemon's settings file has it, read without any save.
TEST(RpcDispatch, WatchFolderOfTheSettingsFile) {
    Rpc_Nas_Root root;
    root.Start_Server();
    ASSERT_GT(root.Launch_Standin("dropscout"), 0);
    struct Case {
        const char* settings;
        int result;
        const char* shown;  // NULL: no "dropscout"
        const char* reloads;
    } const cases[] = {
        {R"({"watch-dir-enabled": true})", -1, nullptr, ""},
        // Switched off: a missing folder is no failure.
        {R"({"watch-dir-enabled": false, "watch-dir": "/share/USB1/gone"})", 0, "/USB1/gone", ""},
        // Under no volume or share: the default folder is shown and the watch-folder daemon
        // reloads.
        {R"({"watch-dir-enabled": true, "watch-dir": "/srv/watch"})", 0, "/Download",
         "parent SIGHUP\nlock held\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        root.Write(CX_DAEMON_SETTINGS_FILE, c.settings);
        cx_benc* out = nullptr;
        EXPECT_EQ(DEREV_Session_Get(&out), c.result);
        const char* shown = nullptr;
        EXPECT_EQ(cx_bencDictFindStr(out, "dropscout", &shown), c.shown != nullptr);
        if (c.shown != nullptr && shown != nullptr) {
            EXPECT_STREQ(shown, c.shown);
        }
        Free_Benc(out);
        EXPECT_EQ(root.Standin_Log("dropscout"), c.reloads);
    }
}

TEST(RpcDispatch, StaleAcknowledgementNeverCounts) {
    Rpc_Nas_Root root;
    root.Control(R"({"mute_usr1": true})");
    root.Start_Server();
    root.Write(CX_DAEMON_SIGNAL_ACK, "");
    cx_benc* args = Parsed(R"({"speed-limit-up":7})");
    cx_benc* out = nullptr;
    const long long start = Now_Ms();
    EXPECT_EQ(DEREV_Session_Set(&out, args), -110);
    const long long elapsed = Now_Ms() - start;
    printf("no acknowledgement: -110 after %lld ms\n", elapsed);
    // It did wait: the eleven sleeps, not a stale file; and no longer.
    EXPECT_GE(elapsed, 10000);
    EXPECT_LT(elapsed, 10000 + pelloranScaled(std::chrono::milliseconds(5000)).count());
    EXPECT_NE(root.Read(CX_DAEMON_SETTINGS_FILE).find("speed-limit-up"), std::string::npos);
    Free_Benc(out);
    Free_Benc(args);
}

}  // namespace
