// The transport against the scripted RPC server: authentication and session-id negotiation as
// the server logs it, the bound on 409 answers, HTTP and connection failures, gzip.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libcorvex/variant-interface.h"
#include "task-library/formatters.h"
#include "task-library/rpc-dispatch.h"
#include "task-library/rpc-reply.h"
#include "task-library/rpc-transport.h"
#include "tests/rpc/rpc-root.h"
#include "tests/kit/slowdown.h"

namespace {

cx_benc* Request(const char* method, long tag) {
    cx_benc* request = Cx_Benc_Dict_Init();
    cx_bencDictAddStr(request, "method", method);
    cx_bencDictAddDict(request, "arguments", 0);
    cx_bencDictAddInt(request, "tag", tag);
    return request;
}

int Submit(const char* method, long tag) {
    cx_benc* request = Request(method, tag);
    const int rc = Cx_Rpc_Submit(&request);
    EXPECT_EQ(request, nullptr);
    return rc;
}

// Lists the test daemon's torrents (id, name, status): count records, the last named last_name.
void Expect_Torrent_List(size_t count, const char* last_name) {
    cx_benc* request = Request("torrent-get", 6);
    cx_benc* args = nullptr;
    ASSERT_TRUE(cx_bencDictFindDict(request, "arguments", &args));
    cx_benc* fields = cx_bencDictAddList(args, "fields", 3);
    for (const char* f : {"id", "name", "status"})
        cx_bencListAddStr(fields, f);
    ASSERT_EQ(Cx_Rpc_Submit(&request), 0);
    cx_benc* files = nullptr;
    ASSERT_TRUE(cx_bencDictFindList(g_ptResponse, "files", &files));
    ASSERT_EQ(cx_bencListSize(files), count);
    const char* name = nullptr;
    ASSERT_TRUE(cx_bencDictFindStr(cx_bencListChild(files, count - 1), "name", &name));
    EXPECT_STREQ(name, last_name);
}

std::string Reply_Json() {
    if (g_ptResponse == nullptr)
        return "(none)";
    int len = 0;
    char* text = cx_bencToStr(g_ptResponse, CX_FMT_JSON_LEAN, &len);
    std::string out(text, static_cast<size_t>(len));
    cx_free(text);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

json_object* Field(json_object* line, const char* key) {
    json_object* value = nullptr;
    json_object_object_get_ex(line, key, &value);
    return value;
}

long long Now_Ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// As in a new process: no id known yet (the saved file is read again at the next request).
void Forget_Session_Id() {
    free(g_pszSessionId);
    g_pszSessionId = nullptr;
}

struct stat Stat_No_Follow(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(RpcTransport, FirstRequestLearnsTheIdAndTheNextProcessGoesStraightThrough) {
    Rpc_Nas_Root root;
    root.Start_Server();
    Forget_Session_Id();
    ASSERT_EQ(Submit("session-stats", 13), 0);
    // Credentials at once, without an id; then with the id the 409 announced.
    EXPECT_EQ(root.Statuses(), (std::vector<int>{409, 200}));
    std::vector<json_object*> lines = root.Requests();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(json_object_get_boolean(Field(lines[0], "auth")));
    EXPECT_EQ(Field(lines[0], "session"), nullptr);
    EXPECT_TRUE(json_object_get_boolean(Field(lines[1], "auth")));
    ASSERT_NE(g_pszSessionId, nullptr);
    const std::string id = g_pszSessionId;
    EXPECT_STREQ(json_object_get_string(Field(lines[1], "session")), id.c_str());
    EXPECT_EQ(json_object_get_int(Field(Field(lines[1], "request"), "tag")), 13);
    Put_All(lines);

    // The id is handed to the next process in a file only its owner can read.
    const struct stat st = Stat_No_Follow(root.Path(CX_RPC_SESSION_FILE));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(root.Read(CX_RPC_SESSION_FILE), id);

    root.Clear_Requests();
    ASSERT_EQ(Submit("session-stats", 13), 0);
    EXPECT_EQ(root.Statuses(), (std::vector<int>{200}));

    root.Clear_Requests();
    Forget_Session_Id();
    ASSERT_EQ(Submit("session-stats", 13), 0);
    EXPECT_EQ(root.Statuses(), (std::vector<int>{200}));
    EXPECT_STREQ(g_pszSessionId, id.c_str());
}

TEST(RpcTransport, SavedIdIsTakenOnlyFromTheOwnersPlainFile) {
    Rpc_Nas_Root root;
    root.Start_Server();
    Forget_Session_Id();
    ASSERT_EQ(Submit("session-stats", 13), 0);
    const std::string id = g_pszSessionId;
    const std::string saved = root.Path(CX_RPC_SESSION_FILE);
    const std::string elsewhere = root.Path("/tmp/elsewhere");
    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
        bool link;
    } const cases[] = {
        // Another first letter, whatever the daemon's id begins with.
        {"stale id", (id[0] == 'x' ? "y" : "x") + id.substr(1), 0600, false},
        {"readable by others", id, 0644, false},
        {"link to the id", id, 0600, true},
        {"white space", id.substr(0, 10) + " " + id.substr(11), 0600, false},
        {"line end", id + "\n", 0600, false},
        {"too long", std::string(CX_RPC_MAX_SESSION_ID + 1, 'a'), 0600, false},
        {"empty", "", 0600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(saved.c_str());
        root.Write("/tmp/elsewhere", c.content);
        ASSERT_EQ(chmod(elsewhere.c_str(), c.mode), 0);
        const int placed = c.link ? symlink(elsewhere.c_str(), saved.c_str())
                                  : rename(elsewhere.c_str(), saved.c_str());
        ASSERT_EQ(placed, 0);
        Forget_Session_Id();
        root.Clear_Requests();
        ASSERT_EQ(Submit("session-stats", 13), 0);
        EXPECT_EQ(root.Statuses(), (std::vector<int>{409, 200}));
        EXPECT_STREQ(g_pszSessionId, id.c_str());
        // The bad file is replaced, never written through.
        const struct stat st = Stat_No_Follow(saved);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(root.Read(CX_RPC_SESSION_FILE), id);
        if (c.link) {
            EXPECT_EQ(root.Read("/tmp/elsewhere"), c.content);
        }
    }
}

TEST(RpcTransport, LowerCaseSessionHeaderIsNotTakenAndResendsAreBounded) {
    Rpc_Nas_Root root;
    root.Control(R"({ "lowercase_session_header": true })");
    root.Start_Server();
    Forget_Session_Id();
    EXPECT_EQ(Submit("session-stats", 13), 1);
    EXPECT_EQ(g_pszSessionId, nullptr);
    int conflicts = 0;
    for (int status : root.Statuses())
        conflicts += status == 409;
    EXPECT_EQ(conflicts, 1 + CX_RPC_MAX_RESENDS);
    EXPECT_EQ(Reply_Json(), "{}");
}

TEST(RpcTransport, FailuresOfTheDaemon) {
    // A daemon that took the connection is never taken as absent, whatever it answered.
    struct Case {
        const char* control;
        int expected;
        const char* reply;
    } const cases[] = {
        {R"({ "status": 500 })", 1, "{}"},
        {R"({ "drop": true })", 1, "{}"},
        {R"({ "result": "disk \"1\" full" })", -1,
         R"({"error_code":5401,"error_msg":"disk \"1\" full","success":false})"},
        {R"({ "delay_ms": 300 })", 0, "{}"},
        {"{}", 0, "{}"},
    };
    Rpc_Nas_Root root;
    root.Start_Server();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        root.Control(c.control);
        // A reply of an earlier call must not survive a call that got none.
        const std::string earlier =
            R"({"result":"success","tag":8,"arguments":{"torrent-added":{"id":9}}})";
        ASSERT_EQ(Cx_Response_Handle(earlier.c_str(), earlier.size()), 0);
        EXPECT_EQ(Submit("torrent-start", 0), c.expected);
        EXPECT_EQ(Reply_Json(), c.reply);
        EXPECT_EQ(Cx_Rpc_Daemon_Unreached(), 0);
    }
}

TEST(RpcTransport, ReplyBeyondTheCapFailsPlainOrGzipped) {
    struct Case {
        long pad;
        bool gzip;
        int expected;
    } const cases[] = {{CX_RPC_MAX_REPLY_BYTES - 4096, false, 0},
                       {CX_RPC_MAX_REPLY_BYTES, false, 1},
                       {CX_RPC_MAX_REPLY_BYTES - 4096, true, 0},
                       {CX_RPC_MAX_REPLY_BYTES, true, 1}};
    Rpc_Nas_Root root;
    root.Start_Server();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pad) + (c.gzip ? " gzipped" : " plain"));
        root.Control(R"({ "pad_bytes": )" + std::to_string(c.pad) + R"(, "gzip_always": )" +
                     (c.gzip ? "true" : "false") + " }");
        EXPECT_EQ(Submit("session-stats", 13), c.expected);
        std::vector<json_object*> lines = root.Requests();
        ASSERT_FALSE(lines.empty());
        // Gzipped, a few hundred kilobytes on the wire: the cap counts what they inflate to.
        EXPECT_EQ(json_object_get_boolean(Field(lines.back(), "gzip")), c.gzip);
        Put_All(lines);
    }
    EXPECT_EQ(Reply_Json(), "{}");
}

TEST(RpcTransport, DaemonNotListeningFailsAtOnce) {
    Rpc_Nas_Root root;
    const long long start = Now_Ms();
    EXPECT_EQ(Submit("torrent-start", 0), 1);
    const long long elapsed = Now_Ms() - start;
    printf("refused connection answered after %lld ms\n", elapsed);
    // A refused connection is an answer: no time-out, no retry (a few milliseconds here; the
    // bound leaves room for a loaded machine).
    EXPECT_LT(elapsed, pelloranScaled(std::chrono::milliseconds(1000)).count());
    EXPECT_EQ(Reply_Json(), "{}");
    // Nothing was sent: the dispatcher may start the daemon and send the request again.
    EXPECT_EQ(Cx_Rpc_Daemon_Unreached(), 1);
}

// Requests sent ahead are answered each on a connection of its own, in whatever order their
// replies are read: each reply is its own, a stale id costs each request one resend, an exchange
// dropped unread leaves nothing behind, and without a daemon nothing is sent.
TEST(RpcTransport, RequestsSentAheadEachGetTheirOwnReply) {
    Rpc_Nas_Root root;
    cx_benc* request = Request("session-stats", 13);
    cx_rpc_exchange* refused = Cx_Rpc_Send(&request);
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(Cx_Rpc_Found_No_Daemon(refused), 1);
    EXPECT_EQ(Cx_Rpc_Finish(refused), 1);
    EXPECT_EQ(Cx_Rpc_Daemon_Unreached(), 1);
    EXPECT_EQ(Reply_Json(), "{}");

    root.Start_Server();
    root.Control(R"({"replies": {"session-get": {"alt-speed-up": 11}}})");
    Forget_Session_Id();
    cx_benc* first = Request("session-get", 23);
    cx_benc* second = Request("session-stats", 13);
    cx_benc* dropped = Request("session-stats", 7);
    cx_rpc_exchange* first_sent = Cx_Rpc_Send(&first);
    cx_rpc_exchange* second_sent = Cx_Rpc_Send(&second);
    cx_rpc_exchange* dropped_sent = Cx_Rpc_Send(&dropped);
    EXPECT_EQ(Cx_Rpc_Found_No_Daemon(first_sent), 0);
    Cx_Rpc_Drop(dropped_sent);
    EXPECT_EQ(Cx_Rpc_Finish(second_sent), 0);
    EXPECT_EQ(Reply_Json(), "{}");
    EXPECT_EQ(Cx_Rpc_Finish(first_sent), 0);
    EXPECT_NE(Reply_Json().find(R"("alt-speed-up":11)"), std::string::npos) << Reply_Json();
    EXPECT_EQ(Cx_Rpc_Daemon_Unreached(), 0);
    // Each of the two was answered 409 once and then carried out once; the dropped one never.
    std::vector<int> statuses = root.Statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 2);
    // (the dropped one's 409 is logged only if the server read it before the close)
    EXPECT_GE(std::count(statuses.begin(), statuses.end(), 409), 2);
    EXPECT_LE(statuses.size(), 5u);
}

// With the heap faulted in ahead of large replies (as the CGI program asks), replies of every
// size, below and above the size that triggers it, still arrive whole; a torrent-get's heap is
// faulted in while its reply is awaited, whether the reply comes at once or late.
TEST(RpcTransport, RepliesArriveWholeWithTheHeapFaultedInAhead) {
    Rpc_Nas_Root root;
    std::string torrents = "[";
    for (int id = 1; id <= 3000; ++id)
        torrents += (id > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(id) +
                    R"(,"name":"torrent )" + std::to_string(id) + R"(","status":4})";
    root.Torrents(torrents + "]");
    root.Start_Server();
    Cx_Init_Formatter();
    Cx_Rpc_Prefault_Replies(1);
    for (const long pad : {0L, 60L * 1024, 600L * 1024, 4L * 1024 * 1024}) {
        SCOPED_TRACE(pad);
        root.Control(R"({ "pad_bytes": )" + std::to_string(pad) + " }");
        EXPECT_EQ(Submit("session-stats", 13), 0);
    }
    for (const int delay_ms : {0, 300}) {
        SCOPED_TRACE(delay_ms);
        root.Control(R"({ "pad_bytes": 0, "delay_ms": )" + std::to_string(delay_ms) + " }");
        ASSERT_NO_FATAL_FAILURE(Expect_Torrent_List(3000, "torrent 3000"));
    }
    Cx_Rpc_Prefault_Replies(0);
}

// The daemon on the loopback interface is not asked for gzip; a reply that comes gzipped all the
// same is decoded.
TEST(RpcTransport, LoopbackAsksForNoGzipButAGzippedReplyIsDecoded) {
    Rpc_Nas_Root root;
    std::string torrents = "[";
    for (int id = 1; id <= 40; ++id) {
        torrents += (id > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(id) +
                    R"(,"name":"a rather long and repetitive torrent name number )" +
                    std::to_string(id) + R"(","status":4,"queuePosition":0})";
    }
    root.Torrents(torrents + "]");
    root.Start_Server();
    Cx_Init_Formatter();
    for (const bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzipped" : "plain");
        root.Control(std::string(R"({ "gzip_always": )") + (gzip ? "true" : "false") + " }");
        ASSERT_NO_FATAL_FAILURE(
            Expect_Torrent_List(40, "a rather long and repetitive torrent name number 40"));
        std::vector<json_object*> lines = root.Requests();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(json_object_get_boolean(Field(lines.back(), "gzip")), gzip);
        EXPECT_EQ(Field(lines.back(), "accept_encoding"), nullptr);
        Put_All(lines);
    }
}

TEST(RpcTransport, SessionHeaderLines) {
    const std::string long_id(CX_RPC_MAX_SESSION_ID + 1, 'x');
    struct Case {
        std::string line;
        const char* stored;  // NULL: unchanged
    } const cases[] = {
        {"X-Corvex-Session-Id: abc123\r\n", "abc123"},
        {"X-Corvex-Session-Id: def456 trailing\r\n", "def456"},
        {"x-corvex-session-id: lower\r\n", nullptr},
        {"X-Corvex-Session-Id:nospace\r\n", nullptr},
        {"X-Corvex-Session-Id: ", nullptr},
        {"X-Corvex-Session-Id: " + long_id + "\r\n", nullptr},
        {"Server: Corvex\r\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        free(g_pszSessionId);
        g_pszSessionId = strdup("before");
        std::string line = c.line;
        EXPECT_EQ(Cx_Parse_Response_Header(line.data(), 1, line.size(), nullptr), line.size());
        EXPECT_STREQ(g_pszSessionId, c.stored != nullptr ? c.stored : "before");
    }
    free(g_pszSessionId);
    g_pszSessionId = nullptr;
}

}  // namespace
