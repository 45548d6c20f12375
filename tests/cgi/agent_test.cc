// The CGI agent on a request given through the CGI environment and a body descriptor, in a NAS
// root laid out in a temporary folder.
#include "nas/cgi-agent.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "tests/cgi/test-files.h"

namespace {

using namespace std::string_literals;

void Write_File(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Gives each test its own NAS tree and a cleared CGI environment. A test sets the variables first,
// then builds an agent and calls Read_Request, because the request is taken from the process
// environment. TearDown deletes the tree, so files left by one test cannot reach the counts of the
// next.
class CgiAgent : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = Make_Temp_Dir("cgi-agent");
        // With an empty root_ the paths below would point at the real /etc and /volume1, so setup
        // stops here.
        ASSERT_FALSE(root_.empty());
        setenv("NAS_ROOT", root_.c_str(), 1);
        ASSERT_EQ(mkdir((root_ + "/etc").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/etc/nas").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/volume1").c_str(), 0755), 0);
        long long now = static_cast<long long>(time(nullptr));
        Write_File(root_ + "/etc/nas/volumes.json",
                   R"({"volumes": [{"id": 1, "readonly": false}]})");
        Write_File(root_ + "/etc/nas/users.json",
                   R"({"users": [{"name": "admin", "uid": 0, "gid": 0},
                                 {"name": "alice", "uid": 1001, "gid": 100}],
                       "administrators": ["admin"]})");
        // Expiry times are relative to now, so the table does not age: "good" and "boss" have an
        // hour left, while "old" ran out ten seconds ago. "other-app" is just as fresh but tied to
        // the app "photos", which leaves its app as the only reason to refuse it.
        Write_File(root_ + "/etc/nas/sessions.json",
                   R"({"sessions": [
                       {"cookie": "good", "user": "alice", "expiry": )" +
                       std::to_string(now + 3600) + R"(},
                       {"cookie": "boss", "user": "admin", "expiry": )" +
                       std::to_string(now + 3600) + R"(},
                       {"cookie": "old", "user": "alice", "expiry": )" +
                       std::to_string(now - 10) + R"(},
                       {"cookie": "other-app", "user": "alice", "app": "photos", "expiry": )" +
                       std::to_string(now + 3600) + R"(}]})");
        // Environment variables belong to the whole process, so values set by an earlier test
        // would otherwise become part of this request.
        for (const char* name :
             {"QUERY_STRING", "REQUEST_METHOD", "CONTENT_TYPE", "CONTENT_LENGTH", "HTTP_COOKIE"})
            unsetenv(name);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        unsetenv("NAS_ROOT");
    }

    // A descriptor that reads the body, as standard input would.
    static int Body(const std::string& bytes) {
        // A memory file holds the whole body without a reader, where a pipe could block on the 2
        // MiB case. Writing leaves the offset at the end, hence the seek back to 0 before the
        // agent reads. The caller closes the descriptor.
        int fd = memfd_create("body", MFD_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
        return fd;
    }

    // An empty length removes CONTENT_LENGTH altogether, which stands for a request that does not
    // declare its size, not for one of size 0.
    static void Post(const char* type, const std::string& length) {
        setenv("REQUEST_METHOD", "POST", 1);
        setenv("CONTENT_TYPE", type, 1);
        if (length.empty())
            unsetenv("CONTENT_LENGTH");
        else
            setenv("CONTENT_LENGTH", length.c_str(), 1);
    }

    int Uploads_Left() const { return Count_Files(root_ + "/volume1/.@tmp"); }

    std::string root_;
};

// The boundary must stay the same as the one spelled out in Upload_Body and in the text-only body
// further down.
const char* kMultipart = "multipart/form-data; boundary=b0undary";

// Builds a form with one text field and one file. The data goes in byte for byte, and the CR LF
// after it belongs to the closing boundary, so a reader must not count it as file content.
std::string Upload_Body(const std::string& data) {
    return "--b0undary\r\nContent-Disposition: form-data; name=\"act\"\r\n\r\ntorrent-add\r\n"
           "--b0undary\r\nContent-Disposition: form-data; name=\"torrent\"; "
           "filename=\"x.torrent\"\r\n"
           "Content-Type: application/x-bittorrent\r\n\r\n" +
           data + "\r\n--b0undary--\r\n";
}

TEST_F(CgiAgent, ParametersComeFromTheQueryAndTheBody) {
    setenv("QUERY_STRING", "act=get-pref&id=7", 1);
    setenv("REQUEST_METHOD", "GET", 1);
    {
        O_CGI_AGENT agent(0, 0);
        // A GET request needs no body, so an invalid descriptor must do no harm.
        EXPECT_EQ(agent.Read_Request(-1), 0);
        EXPECT_STREQ(agent.Get_Param("act"), "get-pref");
        EXPECT_STREQ(agent.Get_Param("id"), "7");
        EXPECT_EQ(agent.Get_Param("missing"), nullptr);
        EXPECT_EQ(agent.Get_Param(nullptr), nullptr);
    }
    std::string body = "id=8&name=a+b%21";
    Post("application/x-www-form-urlencoded; charset=UTF-8", std::to_string(body.size()));
    int fd = Body(body);
    // QUERY_STRING is still set from the first half, so id now arrives twice, as 7 and as 8. The
    // name value covers both escapes of a form body: the plus becomes a space and %21 becomes an
    // exclamation mark.
    O_CGI_AGENT agent(0, 0);
    EXPECT_EQ(agent.Read_Request(fd), 0);
    EXPECT_STREQ(agent.Get_Param("id"), "7");  // the query string's comes first
    EXPECT_STREQ(agent.Get_Param("name"), "a b!");
    close(fd);
}

TEST_F(CgiAgent, AnUploadLivesInATemporaryFileUntilTheAgentEnds) {
    // Holds what could end the file too early: a NUL byte, a line that starts like the boundary
    // but goes on with "-ish", and a final CR LF of its own. The s suffix keeps the text after the
    // NUL in the string.
    const std::string data = "d8:announce\0\r\n--b0undary-ish\r\n"s;
    std::string body = Upload_Body(data);
    // The same body is read once with its declared length and once without one, where only the end
    // of the input marks the end.
    for (const std::string& length : {std::to_string(body.size()), ""s}) {
        Post(kMultipart, length);
        int fd = Body(body);
        // Kept outside the block as a copy, so the file can still be looked for after the agent is
        // destroyed.
        std::string path;
        {
            O_CGI_AGENT agent(0, 0);
            EXPECT_EQ(agent.Read_Request(fd), 0) << "length " << length;
            EXPECT_STREQ(agent.Get_Param("act"), "torrent-add");
            const Cgi_Param* upload = agent.Get_Upload("torrent");
            ASSERT_NE(upload, nullptr);
            EXPECT_EQ(agent.Get_Upload("act"), nullptr);
            path = agent.Get_Param("torrent");
            EXPECT_EQ(path.rfind(root_ + "/volume1/.@tmp/", 0), 0u) << path;
            EXPECT_EQ(Read_File(path), data);
            EXPECT_EQ(upload->file_size, data.size());
            EXPECT_EQ(upload->file_name, "x.torrent");
        }
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "upload outlived its agent";
        close(fd);
    }
}

TEST_F(CgiAgent, AFailedBodyAddsNothingAndLeavesNoFile) {
    // With 3000 data bytes, a cut at 2000 falls inside the file part. That case declares 2000 as
    // well, so the length agrees with the bytes received and only the absent closing boundary
    // shows the truncation.
    const std::string upload = Upload_Body(std::string(3000, 'u'));
    const std::string big(2u << 20, 'x');
    // The urlencoded case declares 8 MiB but supplies three bytes. Expecting CGI_E_TOO_LARGE
    // instead of CGI_E_TRUNCATED means the declared length is judged before the body is found to
    // be short.
    const struct {
        const char* what;
        const char* type;
        std::string length;
        std::string body;
        int max_body_mb;
        int status;
    } cases[] = {
        {"body shorter than its length", kMultipart, std::to_string(upload.size() + 10), upload, 0,
         CGI_E_TRUNCATED},
        {"upload cut short", kMultipart, "2000", upload.substr(0, 2000), 0, CGI_E_TRUNCATED},
        {"length above the cap", kMultipart, std::to_string(big.size()), big, 1, CGI_E_TOO_LARGE},
        {"body above the cap without a length", kMultipart, "", big, 1, CGI_E_TOO_LARGE},
        {"length not a number", kMultipart, "12x", upload, 0, CGI_E_MALFORMED},
        {"multipart without a boundary", "multipart/form-data", std::to_string(upload.size()),
         upload, 0, CGI_E_MALFORMED},
        {"urlencoded body above the text limit", "application/x-www-form-urlencoded",
         std::to_string(8u << 20), "a=1", 0, CGI_E_TOO_LARGE},
    };
    setenv("QUERY_STRING", "act=torrent-add", 1);
    for (const auto& c : cases) {
        Post(c.type, c.length);
        int fd = Body(c.body);
        O_CGI_AGENT agent(0, c.max_body_mb);
        EXPECT_EQ(agent.Read_Request(fd), c.status) << c.what;
        EXPECT_EQ(agent.Get_Request_Status(), c.status) << c.what;
        // The body's own act field has the same value as the one in the query, so the value alone
        // could not show a leak. A count of 1 proves that only the query's parameter was kept.
        EXPECT_EQ(agent.Get_Form().params.size(), 1u) << c.what;
        EXPECT_STREQ(agent.Get_Param("act"), "torrent-add") << c.what;
        EXPECT_EQ(Uploads_Left(), 0) << c.what;
        close(fd);
    }
}

TEST_F(CgiAgent, WithoutVolumeOneOnlyUploadsFail) {
    // Without the volume list there is no place for an upload, but a form made of text fields must
    // still be read.
    ASSERT_EQ(unlink((root_ + "/etc/nas/volumes.json").c_str()), 0);
    const std::string text_only =
        "--b0undary\r\nContent-Disposition: form-data; name=\"act\"\r\n\r\nget-pref\r\n"
        "--b0undary--\r\n";
    const std::string upload = Upload_Body("data");
    const std::pair<const std::string*, int> cases[] = {{&text_only, 0}, {&upload, -2}};
    for (const auto& [body, status] : cases) {
        Post(kMultipart, std::to_string(body->size()));
        int fd = Body(*body);
        O_CGI_AGENT agent(0, 0);
        EXPECT_EQ(agent.Read_Request(fd), status);
        // No query string is set here, so act can come only from the body. In the upload case it
        // precedes the file, yet it must vanish too: a body counts as a whole or not at all.
        EXPECT_EQ(agent.Get_Param("act") != nullptr, status == 0);
        close(fd);
    }
}

TEST_F(CgiAgent, AFloodOfQueryParametersCountsForNothing) {
    // The loop brings the total to 1025 parameters. Unlike a failed body, which leaves the query's
    // parameters in place, this refusal drops even the first one, so act cannot be acted upon.
    std::string query = "act=torrent-add";
    for (int i = 0; i < 1024; ++i)
        query += "&p" + std::to_string(i) + "=1";
    setenv("QUERY_STRING", query.c_str(), 1);
    std::string body = Upload_Body("data");
    Post(kMultipart, std::to_string(body.size()));
    int fd = Body(body);
    O_CGI_AGENT agent(0, 0);
    EXPECT_EQ(agent.Read_Request(fd), CGI_E_TOO_MANY);
    EXPECT_TRUE(agent.Get_Form().params.empty());
    EXPECT_EQ(Uploads_Left(), 0);
    close(fd);
}

TEST_F(CgiAgent, TypedGettersAreStrict) {
    // Values are judged after decoding: sp becomes a space and a 1, plus becomes "+1", and both
    // are refused as integers. The over value is one more than the largest 32-bit int, and nul
    // hides a zero byte in the middle.
    setenv("QUERY_STRING",
           "n=12&neg=-3&zeros=007&max=2147483647&over=2147483648&a=12a&empty=&dec=1.5&sp=+1"
           "&plus=%2B1&hex=0x10&t=true&T=TRUE&f=False&one=1&zero=0&q=yes%3F&yes=yes&two=2"
           "&nul=ab%00cd&port=65536",
           1);
    setenv("REQUEST_METHOD", "GET", 1);
    O_CGI_AGENT agent(0, 0);
    ASSERT_EQ(agent.Read_Request(-1), 0);
    const struct {
        const char* name;
        int rc;
        int value;
    } ints[] = {
        {"n", 0, 12},     {"neg", 0, -3},     {"zeros", 0, 7},   {"max", 0, 2147483647},
        {"over", -34, 0}, {"a", -22, 0},      {"empty", -22, 0}, {"dec", -22, 0},
        {"sp", -22, 0},   {"plus", -22, 0},   {"hex", -22, 0},   {"q", -22, 0},
        {"nul", -22, 0},  {"missing", -2, 0},
    };
    for (const auto& c : ints) {
        // The odd starting value shows that a failed getter leaves the caller's variable alone, so
        // a default set beforehand survives.
        int v = -999;
        EXPECT_EQ(agent.Get_Integer_Param(c.name, &v), c.rc) << c.name;
        EXPECT_EQ(v, c.rc == 0 ? c.value : -999) << c.name;
    }
    int port = -1;
    // 65536 fits an int but not the given range, and it gets the same -34 as a number too large
    // for an int. Text that is no number, such as 12a, still gives -22 when a range is passed.
    EXPECT_EQ(agent.Get_Integer_Param("port", &port, 1, 65535), -34);
    EXPECT_EQ(agent.Get_Integer_Param("n", &port, 1, 65535), 0);
    EXPECT_EQ(port, 12);
    EXPECT_EQ(agent.Get_Integer_Param("n", &port, 13, 65535), -34);
    EXPECT_EQ(agent.Get_Integer_Param("a", &port, 1, 65535), -22);

    const struct {
        const char* name;
        int rc;
        bool value;
    } bools[] = {
        {"t", 0, true},      {"T", 0, true},      {"f", 0, false},        {"one", 0, true},
        {"zero", 0, false},  {"q", -22, false},   {"yes", -22, false},    {"empty", -22, false},
        {"two", -22, false}, {"dec", -22, false}, {"missing", -2, false},
    };
    for (const auto& c : bools) {
        // Starting from the opposite of the expected value means a getter that reports success
        // without writing is caught.
        bool v = !c.value;
        EXPECT_EQ(agent.Get_Boolean_Param(c.name, &v), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value) << c.name;
        }
    }
    EXPECT_EQ(agent.Get_Param("nul"), nullptr) << "a text with a NUL byte would be cut short";
}

TEST_F(CgiAgent, ReviveSessionFindsTheUserOfTheCookie) {
    // The cookie name must match whole and in case, quotes around the value are dropped, and an
    // unknown first NAS_SID does not stop the search for a later one. The caller names the app
    // "pelloran": sessions without an app are accepted, the one for "photos" is not. After a
    // refusal the user name is empty and the id is -1, even when the session itself was found.
    const struct {
        const char* cookie;  // nullptr: no Cookie header
        int require_admin;
        int rc;
        const char* user;
        int uid;
    } cases[] = {
        {"NAS_SID=good", 0, 0, "alice", 1001},
        {"theme=dark; NAS_SID=\"good\"; lang=en", 0, 0, "alice", 1001},
        {"NAS_SID=nope; NAS_SID=good", 0, 0, "alice", 1001},
        {"NAS_SID=old", 0, -110, "", -1},
        {"NAS_SID=unknown", 0, -2, "", -1},
        {"NAS_SID=", 0, -22, "", -1},
        {"XNAS_SID=good; nas_sid=good", 0, -2, "", -1},
        {nullptr, 0, -2, "", -1},
        {"NAS_SID=other-app", 0, -2, "", -1},
        {"NAS_SID=good", 1, -13, "", -1},
        {"NAS_SID=boss", 1, 0, "admin", 0},
    };
    for (const auto& c : cases) {
        if (c.cookie != nullptr)
            setenv("HTTP_COOKIE", c.cookie, 1);
        else
            unsetenv("HTTP_COOKIE");
        O_APP_CGI_AGENT agent(0, 0);
        // The label is printed on failure, and a null pointer must not be streamed as text.
        const char* label = c.cookie != nullptr ? c.cookie : "(none)";
        int rc = agent.Revive_Session(c.require_admin, "pelloran");
        // For the empty cookie value just a failure is demanded, whatever its code.
        if (c.rc == -22) {
            EXPECT_NE(rc, 0) << label;
        } else {
            EXPECT_EQ(rc, c.rc) << label;
        }
        EXPECT_STREQ(agent.Get_User_Name(), c.user) << label;
        EXPECT_EQ(agent.Get_User_Id(), c.uid) << label;
    }
    setenv("HTTP_COOKIE", "NAS_SID=good", 1);
    O_APP_CGI_AGENT app(0, 0);
    EXPECT_EQ(app.Revive_Session(0, ""), -22) << "an app must name itself";
    // The plain agent accepts a null app name, whereas the app agent above refuses an empty one.
    O_CGI_AGENT desktop(0, 0);
    EXPECT_EQ(desktop.Revive_Session(0, nullptr), 0);
}

TEST_F(CgiAgent, XSendFileSendsTheBytesAfterTheHeaders) {
    // The NUL, the 0xff byte and the CR LF would expose text handling, either by cutting the data
    // short or by making Content-Length disagree with what is sent.
    const std::string data = "d4:infod4:name1:xee\0\xff\r\n"s;
    const std::string path = root_ + "/t.torrent";
    Write_File(path, data);
    O_CGI_AGENT agent(0, 0);
    testing::internal::CaptureStdout();
    int rc = agent.X_SendFile(path.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "Content-Type: application/octet-stream\nContent-Length: " +
                       std::to_string(data.size()) + "\n\n" + data);

    // One capture spans both failures, a missing file and a folder. Nothing may be printed for
    // either, since headers already sent would keep the caller from writing its own error reply.
    testing::internal::CaptureStdout();
    EXPECT_EQ(agent.X_SendFile((root_ + "/missing").c_str()), -2);
    EXPECT_EQ(agent.X_SendFile(root_.c_str()), -21);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "")
        << "a failure must leave the reply to the caller";
}

}  // namespace
