// Torrent input: parsing stored .torrent files, the uploads read from a request body, and the
// add of a source (upload, URL served by lighttpd or an FTP server, magnet link) against the
// scripted RPC server, with the free-space rule on a small tmpfs volume. After every path the
// upload folder is empty, and a local file the app did not make is neither read nor removed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "libcorvex/variant-interface.h"
#include "nas/root.h"
#include "task-library/formatters.h"
#include "task-library/torrent-input.h"
#include "tests/rpc/rpc-root.h"

namespace fs = std::filesystem;

namespace {

// Paths as the NAS sees them. They go through root_.Path(), or through root_.Write() and
// root_.Make_Dir(), before a test touches them on the host; passing one straight to fopen() would
// reach the real file system instead of the test root.
const char kUploadFolder[] = "/volume1/.@tmp";
const char kStore[] = "/usr/local/Vantorium/pelloran/etc/plugin.conf.d/curl-download.json";
const char kCompleteFile[] = "/usr/local/Vantorium/pelloran/tmp/complete.conf";
// Both ports are fixed, because Web_Url() and the FTP addresses in the tests are built from the
// same constants the servers are started with. Two runs that share a network stack would compete
// for them.
const int kWebPort = 8181;
const int kFtpPort = 2121;

// A bencoded byte string is its length in bytes, a colon and the raw bytes, so "Pack" becomes
// 4:Pack. Nothing is escaped, which is why the zero-free filler used for piece hashes can go
// through here as well.
std::string Benc_Text(const std::string& s) {
    return std::to_string(s.size()) + ":" + s;
}

// A multi-file .torrent of the given files (path below the name, length).
std::string Torrent_Bytes(const std::string& name,
                          const std::vector<std::pair<std::string, int64_t>>& files,
                          int64_t piece_length = 1 << 20) {
    // Bencode wants dictionary keys in sorted order, so the literals below put length before path,
    // and files, name, piece length, pieces in that sequence. A key added here has to go in its
    // sorted place.
    std::string list = "l";
    int64_t total = 0;
    for (const auto& [path, length] : files) {
        // For {"a.bin", 10} this appends d6:lengthi10e4:pathl5:a.binee. The path is a list with a
        // single component, so a name containing a slash would not become a subfolder; the closing
        // "ee" ends the list and then the dictionary.
        list += "d6:lengthi" + std::to_string(length) + "e4:pathl" + Benc_Text(path) + "ee";
        total += length;
    }
    list += "e";
    // Rounds up to whole pieces: 2448 bytes with the default piece length of 1048576 give 0 + 1 =
    // 1 piece. A total that divides evenly adds nothing, and an empty total gives no pieces.
    const int64_t pieces = total / piece_length + (total % piece_length != 0 ? 1 : 0);
    // Each piece needs a 20-byte SHA-1 hash, so the pieces string must be exactly pieces * 20
    // bytes long. The hashes are just x characters, since no payload is downloaded that would be
    // checked against them. The last "ee" closes the info dictionary and the outer one.
    return "d4:infod5:files" + list + "4:name" + Benc_Text(name) + "12:piece lengthi" +
           std::to_string(piece_length) + "e6:pieces" +
           Benc_Text(std::string(static_cast<size_t>(pieces) * 20, 'x')) + "ee";
}

// An ASSERT in a void helper returns from the helper alone; the calling test is marked as failed
// but runs on. Empty bytes are fine and leave an empty file, which the tests then grow with
// truncate().
void Write_File(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

// A file that can't be opened yields "<missing>" rather than an empty string, so a comparison with
// the expected content tells a lost file from an empty one. The content is read in binary and may
// hold NUL bytes.
std::string Read_File(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "<missing>";
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    fclose(f);
    return out;
}

// Goes from the library's reply to json-c by way of lean JSON text. The reply stays with the
// caller, who frees it with Free_Benc(), and the returned document is a reference the caller must
// put. A null reply gives a null document, which Code() and Success() accept.
json_object* To_Json(cx_benc* reply) {
    if (reply == nullptr)
        return nullptr;
    int len = 0;
    char* text = cx_bencToStr(reply, CX_FMT_JSON_LEAN, &len);
    json_object* doc = json_tokener_parse(text);
    cx_free(text);
    return doc;
}

// Releasing a reply takes two steps: cx_bencFree() for what the value holds, then free() for the
// struct itself. Null is allowed, so a call that failed without making a reply needs no special
// case.
void Free_Benc(cx_benc* b) {
    if (b != nullptr) {
        cx_bencFree(b);
        free(b);
    }
}

// Tests the port by really connecting on loopback and hanging up at once, so the server sees one
// short empty connection for a successful probe. Port and address are converted to network byte
// order, as connect() expects.
bool Port_Open(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return open;
}

// A child program that ends with the test.
class Child {
public:
    // execv() does not search PATH, so argv[0] must be a full path. The vector is taken by value
    // to give the child writable strings whose pointers stay valid until the exec.
    explicit Child(std::vector<std::string> argv) {
        pid_ = fork();
        if (pid_ == 0) {
            // The server's output is discarded so that it does not mix with the test log. Standard
            // input is inherited unchanged.
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(a.data());
            // execv() finds the end of the argument list by this null pointer.
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached when execv() fails. _exit() skips exit handlers and stdio flushing, which
            // would otherwise run a second time in this copy of the test process. The parent
            // notices through Wait_Port() giving up.
            _exit(127);
        }
    }
    ~Child() {
        // A failed fork() leaves -1 here, and kill(-1, SIGKILL) would signal every process the
        // test may signal, so the check must stay. waitpid() then reaps the child, and its port is
        // no longer held by a live process when the next test starts.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Wait_Port(int port) const {
        // 500 tries with 10 ms between them make about five seconds before giving up. A server
        // that failed to start is not told apart from a slow one; both end in false.
        for (int i = 0; i < 500; ++i) {
            if (Port_Open(port))
                return true;
            usleep(10000);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

// Fixture shared by the tests that need a NAS tree and the RPC server. A typical test stores an
// upload with Upload(), sends it through Add(), then checks the returned code, the requests from
// Adds_Sent() and that Upload_Folder_Entries() is empty. The web and FTP servers run only in tests
// that start them.
class Torrent_Input : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings, folders, task store and host name are put in place before the server
        // starts at the end. alice and bob begin with equal settings, so where their results
        // differ the cause is share permissions or something the test itself changed.
        Cx_Init_Formatter();
        root_.Write("/usr/local/Vantorium/pelloran/etc/tvk_user.json",
                    R"({"alice": {"download-dir": "/Download", "watch-dir": "/Watch",
                        "incomplete-dir": "/Download/.incomplete", "watch-dir-enabled": false,
                        "enable_auto_remove": false},
                        "bob": {"download-dir": "/Download", "watch-dir": "/Watch",
                        "incomplete-dir": "/Download/.incomplete", "watch-dir-enabled": false,
                        "enable_auto_remove": false}})");
        root_.Make_Dir("/volume1/Download/.incomplete");
        root_.Make_Dir(kUploadFolder);
        root_.Write(kStore, R"({"download-id-seq": 0, "download-tasks": []})");
        root_.Write("/etc/hostname", "nas-host\n");
        root_.Start_Server();
    }

    std::string Upload_Dir() const { return root_.Path(kUploadFolder); }

    // The order of directory_iterator is unspecified, so the result suits a check for emptiness
    // but not a comparison with an ordered list. Dot entries are left out by the iterator.
    std::vector<std::string> Upload_Folder_Entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Upload_Dir()))
            names.push_back(entry.path().filename());
        return names;
    }

    // A file as the CGI agent stores an upload.
    std::string Upload(const std::string& bytes) const {
        std::string path = Upload_Dir() + "/cgi-upload.XXXXXX";
        // mkstemp() replaces the six X characters in place, which is why path is a mutable string
        // and is returned after the call. The checks are EXPECT because ASSERT can't be used in a
        // function that returns a value.
        const int fd = mkstemp(path.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        return path;
    }

    // Besides plain files the document root holds .sh scripts, which the configuration below hands
    // to /bin/sh as CGI programs. They print their own status line and headers, so a test can get
    // a 503, a redirect or a cookie that static files would not give.
    void Start_Web() {
        const std::string docroot = root_.Path("/srv/www");
        root_.Make_Dir("/srv/www");
        Write_File(docroot + "/good.torrent", Torrent_Bytes("Web Pack", {{"a.bin", 1000}}));
        Write_File(docroot + "/page.html", "<html>not a torrent</html>\n");
        Write_File(docroot + "/busy.sh",
                   "printf 'Status: 503 Service Unavailable\\r\\nContent-Type: text/plain\\r\\n"
                   "\\r\\nbusy\\n'\n");
        // A redirect to a local file, which a fetch must not follow.
        Write_File(docroot + "/local.sh", "printf 'Status: 302 Found\\r\\nLocation: file://" +
                                              root_.Path("/etc/hostname") + "\\r\\n\\r\\n'\n");
        // A tracker's passkey cookie, and a page that shows the cookies it was sent.
        Write_File(docroot + "/login.sh",
                   "printf 'Content-Type: text/plain\\r\\nSet-Cookie: passkey=alice-secret; "
                   "Max-Age=3600\\r\\n\\r\\nhello\\n'\n");
        Write_File(docroot + "/cookies.sh",
                   "printf 'Content-Type: text/plain\\r\\n\\r\\n[%s]\\n' \"$HTTP_COOKIE\"\n");
        // Above the cap on fetched .torrent files (sparse).
        Write_File(docroot + "/big.torrent", "");
        // One byte above the cap is the smallest size that must be refused. truncate() extends the
        // empty file without writing data, so it costs hardly any disk space.
        ASSERT_EQ(truncate((docroot + "/big.torrent").c_str(), CX_TORRENT_MAX_BYTES + 1), 0);
        const std::string conf = root_.Path("/srv/lighttpd.conf");
        Write_File(conf, "server.document-root = \"" + docroot +
                             "\"\nserver.port = " + std::to_string(kWebPort) +
                             "\nserver.bind = \"127.0.0.1\"\nserver.modules = (\"mod_cgi\")\n"
                             "cgi.assign = (\".sh\" => \"/bin/sh\")\nserver.errorlog = \"" +
                             root_.Path("/srv/error.log") +
                             "\"\nmimetype.assign = (\"\" => \"application/octet-stream\")\n");
        // -D keeps lighttpd in the foreground. Without it the server would detach into another
        // process, and the SIGKILL in ~Child() would hit a process that had already ended while
        // the server kept the port.
        web_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f", conf});
        ASSERT_TRUE(web_->Wait_Port(kWebPort));
    }

    // Offers one real torrent and one text file, so that the FTP path can be tried both with
    // content that parses and with content that does not. It returns once the port accepts
    // connections.
    void Start_Ftp() {
        const std::string ftproot = root_.Path("/srv/ftp");
        root_.Make_Dir("/srv/ftp");
        Write_File(ftproot + "/good.torrent", Torrent_Bytes("Ftp Pack", {{"f.bin", 500}}));
        Write_File(ftproot + "/notes.txt", "just text\n");
        ftp_ = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/python3", PELLORAN_FTP_SERVER, std::to_string(kFtpPort), ftproot, "utf8",
            root_.Path("/srv/ftp.log")});
        ASSERT_TRUE(ftp_->Wait_Port(kFtpPort));
    }

    std::string Web_Url(const char* name) const {
        return "http://127.0.0.1:" + std::to_string(kWebPort) + "/" + name;
    }

    // The add of one source for alice (or the given request's user) into /Download.
    int Add(const char* source, json_object** doc, const char* user = "alice",
            const char* dir = "/Download", const char* address = nullptr,
            const char* unwanted = nullptr, const char* auth = nullptr) {
        // The braces zero the struct, so fields not set below are null or 0 rather than leftovers
        // from the stack.
        _T_TORRENT_ADD_REQUEST_ request{};
        request.source = source;
        request.download_dir = dir;
        request.user = user;
        request.address = address;
        request.file_unwanted = unwanted;
        request.auth_user = auth;
        // The fixed password goes along only when a user name is given; otherwise both stay null
        // and the fetch is anonymous.
        request.auth_password = auth != nullptr ? "ftppw" : nullptr;
        cx_benc* reply = nullptr;
        const int code = Cx_Torrent_Add_Source(&request, &reply);
        // A reply is expected on refusals too, since the tests read the error code from it. It is
        // turned into JSON before it is freed, and the caller owns *doc afterwards.
        EXPECT_NE(reply, nullptr);
        *doc = To_Json(reply);
        Free_Benc(reply);
        return code;
    }

    // The arguments of the torrent-add requests the server answered.
    std::vector<std::string> Adds_Sent() const {
        std::vector<std::string> adds;
        std::vector<json_object*> lines = root_.Requests();
        for (json_object* line : lines) {
            json_object* request = json_object_object_get(line, "request");
            json_object* method = json_object_object_get(request, "method");
            // Only requests answered with 200 count, so one that the server turned down with
            // another status does not inflate the number of adds. The method check guards strcmp()
            // against a request without a method.
            const bool answered =
                json_object_get_int(json_object_object_get(line, "status")) == 200;
            if (answered && method != nullptr &&
                strcmp(json_object_get_string(method), "torrent-add") == 0)
                adds.push_back(
                    json_object_to_json_string(json_object_object_get(request, "arguments")));
        }
        // The text from json_object_to_json_string() belongs to its object, so it has been copied
        // into adds before the log lines are released here.
        Put_All(lines);
        return adds;
    }

    // Members are destroyed in reverse order, so the FTP and web servers are killed before root_,
    // whose folders they serve, goes away. Keep root_ declared first.
    Rpc_Nas_Root root_;
    std::unique_ptr<Child> web_;
    std::unique_ptr<Child> ftp_;
};

// A missing error_code reads as 0, the same as success. That lets a test compare Code() with the
// expected return value for accepted and refused adds alike.
int Code(json_object* doc) {
    json_object* v = nullptr;
    return json_object_object_get_ex(doc, "error_code", &v) ? json_object_get_int(v) : 0;
}

// A missing or false success key, and a null document, count as failure.
bool Success(json_object* doc) {
    json_object* v = nullptr;
    return json_object_object_get_ex(doc, "success", &v) && json_object_get_boolean(v);
}

// The scheme is compared without regard to case, and ftps is not among the accepted ones. Null and
// empty text must be answered with 0 instead of crashing. Both sides are reduced to zero or
// non-zero, so any non-zero yes passes.
TEST(Torrent_Input_Text, CurlUrlsByTheirSchemeInAnyCase) {
    const std::pair<const char*, int> cases[] = {
        {"http://a/b.torrent", 1},
        {"HTTPS://a/b", 1},
        {"Ftp://a/b", 1},
        {"ftps://a/b", 0},
        {"magnet:?xt=urn:btih:", 0},
        {"file:///etc/passwd", 0},
        {"/etc/hostname", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Cx_Is_Curl_URL(text) != 0, expected != 0) << (text ? text : "(null)");
}

// A path counts when it names a regular file directly in the upload folder, with a name of either
// accepted pattern. Each refused case breaks one such condition, for instance a symbolic link, a
// right name in another folder, or a missing file.
TEST_F(Torrent_Input, OnlyTheAppsOwnUploadFilesCount) {
    const std::string upload = Upload("x");
    const std::string fetched_style = Upload_Dir() + "/torrent.Ab12Cd";
    Write_File(fetched_style, "x");
    const std::string link = Upload_Dir() + "/cgi-upload.Link01";
    ASSERT_EQ(symlink(root_.Path("/etc/hostname").c_str(), link.c_str()), 0);
    const std::string second_name = Upload_Dir() + "/cgi-upload.Hard01";
    // The leading :: is needed because the local string named link hides the function. The hard
    // link is a regular file with a fitting name, so what sets it apart is a link count of two:
    // removing or reading it would concern a file that also lives elsewhere.
    ASSERT_EQ(::link(root_.Path("/etc/hostname").c_str(), second_name.c_str()), 0);
    const std::string other_name = Upload_Dir() + "/other.Abc123";
    Write_File(other_name, "x");
    root_.Make_Dir("/volume1/Download/sub");
    const std::string elsewhere = root_.Path("/volume1/Download/cgi-upload.Abc123");
    Write_File(elsewhere, "x");
    // The same upload is accepted under its host path and under its NAS path from Nas_Unroot().
    // The spelling with "/../" leads to that very file and is still refused, so the path text
    // itself is checked and not just where it ends up.
    const std::pair<std::string, int> cases[] = {
        {upload, 1},
        {fetched_style, 1},
        {Nas_Unroot(upload), 1},
        {link, 0},
        {second_name, 0},
        {other_name, 0},
        {elsewhere, 0},
        {Upload_Dir() + "/../.@tmp/" + fs::path(upload).filename().string(), 0},
        {Upload_Dir() + "/cgi-upload.missing", 0},
        {"/etc/hostname", 0},
        {root_.Path("/etc/hostname"), 0},
        {"relative/cgi-upload.Abc123", 0},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(Cx_Is_Upload_File(path.c_str()), expected) << path;
}

// The torrent stores zz, aa, mm at positions 0, 1, 2. The reply is sorted by name, yet file_id
// keeps the stored position: aa.bin comes first with id 1 and zz.bin last with id 0. Those ids are
// what a list of unwanted files refers to, so renumbering after the sort would deselect the wrong
// file.
TEST_F(Torrent_Input, ParseListsFilesByNameWithTheirIndex) {
    const std::string path =
        Upload(Torrent_Bytes("Pack", {{"zz.bin", 300}, {"aa.bin", 100}, {"mm.bin", 2048}}));
    cx_benc* reply = nullptr;
    ASSERT_EQ(DEREV_Torrent_Parse(&reply, const_cast<char*>(path.c_str())), 0);
    json_object* doc = To_Json(reply);
    Free_Benc(reply);
    EXPECT_TRUE(Success(doc));
    EXPECT_STREQ(json_object_get_string(json_object_object_get(doc, "name")), "Pack");
    // The sum is 300 + 100 + 2048 = 2448. The expected text comes from the formatter itself, so
    // the test holds the total and not a certain wording; the returned string must be freed.
    char* total = Cx_Convert_Size(2448);
    EXPECT_STREQ(json_object_get_string(json_object_object_get(doc, "total_size")), total);
    free(total);
    EXPECT_EQ(json_object_get_string(json_object_object_get(doc, "torrent")), path);
    json_object* files = json_object_object_get(doc, "files");
    // An ASSERT, because the loop below indexes three entries and a shorter list would hand it
    // null objects.
    ASSERT_EQ(json_object_array_length(files), 3u);
    const std::pair<const char*, int> expected[] = {
        {"Pack/aa.bin", 1}, {"Pack/mm.bin", 2}, {"Pack/zz.bin", 0}};
    for (size_t i = 0; i < 3; ++i) {
        json_object* file = json_object_array_get_idx(files, i);
        EXPECT_STREQ(json_object_get_string(json_object_object_get(file, "file_name")),
                     expected[i].first);
        EXPECT_EQ(json_object_get_int(json_object_object_get(file, "file_id")), expected[i].second);
    }
    EXPECT_EQ(json_object_get_int64(
                  json_object_object_get(json_object_array_get_idx(files, 1), "file_isize")),
              2048);
    json_object_put(doc);

    // Not a torrent, a folder, nothing, and a file above the cap: -1.
    const std::string junk = Upload("<html>");
    const std::string big = Upload("");
    ASSERT_EQ(truncate(big.c_str(), CX_TORRENT_MAX_BYTES + 1), 0);
    for (const std::string& bad : {junk, Upload_Dir(), Upload_Dir() + "/none", big}) {
        // Reset before each call: the previous reply has been freed, and a parse that fails
        // without setting the pointer would otherwise lead to a second free.
        reply = nullptr;
        EXPECT_EQ(DEREV_Torrent_Parse(&reply, const_cast<char*>(bad.c_str())), -1) << bad;
        Free_Benc(reply);
    }
}

// Runs an upload function with the body on standard input.
template <typename Call>
int With_Body(const std::string& body, const char* content_length, Call call) {
    // The body goes through a file put in place of descriptor 0, because the upload functions read
    // standard input as a CGI program does. The declared length is a separate argument, so a test
    // can promise more bytes than the body has or leave the variable unset.
    char name[] = "/tmp/h14-body.XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    // The write left the offset at the end, and the duplicate made by dup2() shares that offset,
    // so without rewinding the call would read an empty body. Unlinking the name next is harmless:
    // the data lives until the last descriptor is closed.
    lseek(fd, 0, SEEK_SET);
    unlink(name);
    const int saved = dup(0);
    dup2(fd, 0);
    close(fd);
    if (content_length != nullptr)
        setenv("CONTENT_LENGTH", content_length, 1);
    else
        unsetenv("CONTENT_LENGTH");
    const int rc = call();
    // Puts the original standard input back, and clears CONTENT_LENGTH below, so that nothing of
    // this request reaches the next call or test.
    dup2(saved, 0);
    close(saved);
    unsetenv("CONTENT_LENGTH");
    return rc;
}

// The CRLF after the data belongs to the delimiter that follows, so it must not end up in the
// stored file. The closing line with the boundary and two more dashes is left to the caller, which
// lets several parts be joined.
std::string Part(const std::string& boundary, const char* file_name, const std::string& data) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"torrent\"; filename=\"" +
           file_name + "\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" + data + "\r\n";
}

TEST_F(Torrent_Input, UploadsKeepExactlyThePartBytes) {
    const std::string boundary = "----WebKitFormBoundaryh14";
    std::string data = Torrent_Bytes("Up", {{"u.bin", 77}});
    // The length of 24 is given because the text holds a NUL: built from the bare literal, the
    // string would stop after 22 bytes and the test would lose its binary tail. The bytes start
    // like a delimiter, CRLF and two dashes, and then differ from it.
    data += std::string("\r\n--not the boundary\r\n\0\xff", 24);  // looks like one, is not
    const std::string body = Part(boundary, "up.torrent", data) + "--" + boundary + "--\r\n";
    const std::string length = std::to_string(body.size());

    char* path = nullptr;
    ASSERT_EQ(With_Body(body, length.c_str(), [&] { return Cx_Upload_Torrent(&path); }), 0);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(Read_File(path), data);
    EXPECT_EQ(Cx_Is_Upload_File(path), 1);
    unlink(path);
    free(path);

    // A body cut short in its part fails and leaves no file.
    const std::string cut = body.substr(0, body.size() / 2);
    path = nullptr;
    // The length still announces the whole body while only half is there, so reading hits the end
    // early. The result must be -EIO with path left null, and the partly written file must be
    // gone.
    EXPECT_EQ(With_Body(cut, length.c_str(), [&] { return Cx_Upload_Torrent(&path); }), -EIO);
    EXPECT_EQ(path, nullptr);
    EXPECT_TRUE(Upload_Folder_Entries().empty());

    // Without CONTENT_LENGTH: -1 and no file.
    path = nullptr;
    EXPECT_EQ(With_Body(body, nullptr, [&] { return Cx_Upload_Torrent(&path); }), -1);
    EXPECT_EQ(path, nullptr);
    EXPECT_TRUE(Upload_Folder_Entries().empty());

    // Two parts, each in its own file with the browser's name.
    const std::string second = "second part\r\n--" + boundary.substr(0, 5) + " tail";
    // The second part holds CRLF, two dashes and the first five characters of the boundary, then
    // goes on with " tail". A reader that has matched this much of the delimiter must give the
    // bytes back to the data when the match breaks off.
    const std::string multi = Part(boundary, "one.torrent", data) +
                              Part(boundary, "two.torrent", second) + "--" + boundary + "--\r\n";
    const std::string multi_length = std::to_string(multi.size());
    _T_BT_FILE_INFO_* parts = nullptr;
    ASSERT_EQ(
        With_Body(multi, multi_length.c_str(), [&] { return Cx_Upload_Multi_Torrent(&parts); }), 0);
    // The list follows the order of the parts in the body. The two ASSERTs protect the
    // dereferences below from a list that came back too short.
    ASSERT_NE(parts, nullptr);
    ASSERT_NE(parts->next, nullptr);
    EXPECT_EQ(parts->next->next, nullptr);
    EXPECT_STREQ(parts->file_name, "one.torrent");
    EXPECT_STREQ(parts->next->file_name, "two.torrent");
    EXPECT_EQ(Read_File(parts->path), data);
    EXPECT_EQ(Read_File(parts->next->path), second);
    // The files are removed while the list still exists, since their paths are read from its
    // records.
    for (_T_BT_FILE_INFO_* p = parts; p != nullptr; p = p->next)
        unlink(p->path);
    Cx_File_Info_Struct_Free(parts);
    EXPECT_TRUE(Upload_Folder_Entries().empty());  // the stored body is gone too
}

TEST_F(Torrent_Input, UploadedTorrentIsAddedRecordedAndRemoved) {
    const std::string upload = Upload(Torrent_Bytes("Up Pack", {{"a.bin", 10}, {"b.bin", 20}}));
    json_object* doc = nullptr;
    // "1" is the position of b.bin in the torrent, and the daemon is expected to get it as the
    // array [ 1 ].
    EXPECT_EQ(Add(upload.c_str(), &doc, "alice", "/Download", nullptr, "1"), 0);
    EXPECT_TRUE(Success(doc));
    const int id = json_object_get_int(json_object_object_get(doc, "id"));
    EXPECT_GT(id, 0);
    json_object_put(doc);
    EXPECT_TRUE(Upload_Folder_Entries().empty());

    // The upload folder is already empty here, yet the request carries the upload's path as
    // filename. The file therefore has to outlive the daemon's answer and be removed after it.
    // Note that the request uses host paths, as the rooted incomplete-dir shows.
    const std::vector<std::string> adds = Adds_Sent();
    ASSERT_EQ(adds.size(), 1u);
    json_object* args = json_tokener_parse(adds[0].c_str());
    EXPECT_EQ(json_object_get_string(json_object_object_get(args, "filename")), upload);
    EXPECT_STREQ(json_object_get_string(json_object_object_get(args, "user-name")), "alice");
    EXPECT_EQ(json_object_get_string(json_object_object_get(args, "incomplete-dir")),
              root_.Path("/volume1/Download/.incomplete"));
    EXPECT_STREQ(json_object_to_json_string(json_object_object_get(args, "files-unwanted")),
                 "[ 1 ]");
    json_object_put(args);

    json_object* complete = json_object_from_file(root_.Path(kCompleteFile).c_str());
    json_object* record = json_object_array_get_idx(json_object_object_get(complete, "files"), 0);
    ASSERT_NE(record, nullptr);
    // The record keeps the id as text and the folder as the NAS path the user gave, unlike the
    // host paths sent to the daemon.
    EXPECT_EQ(json_object_get_string(json_object_object_get(record, "id")), std::to_string(id));
    EXPECT_STREQ(json_object_get_string(json_object_object_get(record, "tar_dir")), "/Download");
    json_object_put(complete);
}

// A user without an incomplete folder (a new user's settings): the add names no folder, and
// the daemon keeps the data in its own; an empty folder would be taken from "/".
TEST_F(Torrent_Input, AUserWithoutAnIncompleteFolderSendsNone) {
    // Replaces the settings while the server is already running, so the add has to work from the
    // file's current content. The incomplete-dir key is present but empty, which must be treated
    // like having no folder.
    root_.Write("/usr/local/Vantorium/pelloran/etc/tvk_user.json",
                R"({"bob": {"download-dir": "/Download", "watch-dir": "/Watch",
                    "incomplete-dir": "", "watch-dir-enabled": false,
                    "enable_auto_remove": false}})");
    json_object* doc = nullptr;
    EXPECT_EQ(Add(Upload(Torrent_Bytes("New Pack", {{"a.bin", 10}})).c_str(), &doc, "bob"), 0);
    json_object_put(doc);
    const std::vector<std::string> adds = Adds_Sent();
    ASSERT_EQ(adds.size(), 1u);
    json_object* args = json_tokener_parse(adds[0].c_str());
    for (const char* key : {"incomplete-dir", "download-dir"})
        EXPECT_FALSE(json_object_object_get_ex(args, key, nullptr)) << key;
    json_object_put(args);
}

TEST_F(Torrent_Input, MagnetLinksAreAddedAtOnceAndADuplicateNamesTheExistingOne) {
    const char kLink[] = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Film";
    json_object* doc = nullptr;
    EXPECT_EQ(Add(kLink, &doc), 0);
    EXPECT_TRUE(Success(doc));
    json_object_put(doc);
    // The second add of the same link is sent as well, which is why two requests are counted
    // below: the daemon finds the duplicate, and its answer is turned into 5044 with a duplicate
    // flag and the existing name.
    EXPECT_EQ(Add(kLink, &doc), 5044);
    EXPECT_EQ(Code(doc), 5044);
    EXPECT_FALSE(Success(doc));
    EXPECT_TRUE(json_object_get_boolean(json_object_object_get(doc, "duplicate")));
    EXPECT_STRNE(json_object_get_string(json_object_object_get(doc, "exist_name")), "");
    json_object_put(doc);
    const std::vector<std::string> adds = Adds_Sent();
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0].find("files-unwanted"), std::string::npos);
}

TEST_F(Torrent_Input, UrlsServedByLighttpdAndAnFtpServer) {
    Start_Web();
    Start_Ftp();
    const std::string good = Web_Url("good.torrent");
    const std::string missing = Web_Url("missing.torrent");
    const std::string big = Web_Url("big.torrent");
    const std::string page = Web_Url("page.html");
    const std::string busy = Web_Url("busy.sh");
    const std::string ftp_good = "ftp://127.0.0.1:" + std::to_string(kFtpPort) + "/good.torrent";
    const std::string ftp_text = "ftp://127.0.0.1:" + std::to_string(kFtpPort) + "/notes.txt";
    struct Case {
        std::string url;
        const char* auth;
        int code;
        bool added;  // a torrent-add was sent
    };
    // Over HTTP, a page that is no torrent succeeds without a torrent-add, since the address is
    // queued as an ordinary download. The text file over FTP is refused with 5041 instead. A file
    // above the cap has its own code, 5040, apart from 5009 for one that is missing.
    const Case cases[] = {
        {good, nullptr, 0, true},       {missing, nullptr, 5009, false},
        {big, nullptr, 5040, false},    {page, nullptr, 0, false},  // an HTTP/FTP task instead
        {ftp_good, "ftpuser", 0, true}, {ftp_text, "ftpuser", 5041, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The log is emptied for each case, so the count below is this address's own and not the
        // sum so far.
        root_.Clear_Requests();
        json_object* doc = nullptr;
        EXPECT_EQ(Add(c.url.c_str(), &doc, "alice", "/Download", nullptr, nullptr, c.auth), c.code);
        EXPECT_EQ(Code(doc), c.code);
        EXPECT_EQ(Success(doc), c.code == 0);
        json_object_put(doc);
        EXPECT_EQ(Adds_Sent().size(), c.added ? 1u : 0u);
        EXPECT_TRUE(Upload_Folder_Entries().empty());
    }
    // The page became alice's queued HTTP/FTP task.
    json_object* store = json_object_from_file(root_.Path(kStore).c_str());
    json_object* tasks = json_object_object_get(store, "download-tasks");
    // Six addresses were tried and one task exists, so neither the failed fetches nor the real
    // torrents left one behind.
    ASSERT_EQ(json_object_array_length(tasks), 1u);
    json_object* task = json_object_array_get_idx(tasks, 0);
    EXPECT_EQ(json_object_get_string(json_object_object_get(task, "url")), page);
    EXPECT_STREQ(json_object_get_string(json_object_object_get(task, "owner")), "alice");
    EXPECT_EQ(json_object_get_int(json_object_object_get(task, "status")), 2);
    EXPECT_STREQ(json_object_get_string(json_object_object_get(task, "download-dir")), "/Download");
    json_object_put(store);

    // The fetch alone: the body in a file of the app's own, or nothing left on failure.
    char* path = nullptr;
    EXPECT_EQ(Cx_Download_Torrent_url(&path, good.c_str(), nullptr, nullptr), 0);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(Cx_Is_Upload_File(path), 1);
    EXPECT_EQ(Read_File(path), Torrent_Bytes("Web Pack", {{"a.bin", 1000}}));
    unlink(path);
    free(path);
    // On a caller's multi handle: the record holds the file; the cap fails the transfer.
    CURLM* multi = curl_multi_init();
    // Each record is put in front of the list, and its URL is a separate heap copy that does not
    // depend on the loop's strings. Both transfers then run together on one multi handle, so the
    // failure of the large one must not disturb the other.
    _T_DOWNLOAD_TORRENT_* records = nullptr;
    for (const std::string& url : {big, good}) {
        _T_DOWNLOAD_TORRENT_* record = Cx_Download_Torrent_Struct_Initial();
        record->url = strdup(url.c_str());
        record->next = records;
        records = record;
        ASSERT_EQ(Cx_Download_Torrent(record, nullptr, nullptr, multi), 0);
    }
    // running starts at 1 to enter the loop, then curl_multi_perform() sets it to the number of
    // unfinished transfers. The poll waits for socket activity for at most 100 ms, which avoids
    // spinning.
    for (int running = 1; running > 0;) {
        curl_multi_perform(multi, &running);
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    std::map<std::string, CURLcode> results;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        char* url = nullptr;
        // Messages arrive in the order the transfers finish, so the result is matched to its
        // address through the handle's private pointer, which holds the URL text.
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &url);
        results[url] = message->data.result;
    }
    EXPECT_EQ(results[good], CURLE_OK);
    // The cap shows up as a write error because the body is refused while it is being received,
    // not after it has been stored in full. The check of received below confirms that no more than
    // the cap was counted.
    EXPECT_EQ(results[big], CURLE_WRITE_ERROR);
    for (_T_DOWNLOAD_TORRENT_* r = records; r != nullptr; r = r->next) {
        // The record's stream is still open and may hold data in its buffer. Read_File() opens the
        // path anew and would see a shortened file without this flush.
        fflush(r->file);
        if (r->url == good) {
            EXPECT_EQ(Read_File(r->path), Torrent_Bytes("Web Pack", {{"a.bin", 1000}}));
        }
        EXPECT_LE(r->received, CX_TORRENT_MAX_BYTES);
        // libcurl wants an easy handle taken off the multi handle before it is cleaned up, and the
        // multi handle cleaned up last. Paths are unlinked before the records holding them are
        // freed.
        curl_multi_remove_handle(multi, r->curl);
        curl_easy_cleanup(r->curl);
        unlink(r->path);
    }
    Cx_Download_Torrent_Struct_Free(records);
    curl_multi_cleanup(multi);
    // Only the missing file and the 503 answer have results of their own. A refused connection, a
    // file: address, an oversized body and a redirect to a file: address share the general
    // failure, and path must stay null for each.
    const std::pair<std::string, int> failures[] = {
        {missing, CX_FETCH_NOT_FOUND},
        {busy, CX_FETCH_UNAVAILABLE},
        {big, CX_FETCH_FAILED},
        {"http://127.0.0.1:1/x", CX_FETCH_FAILED},
        {"file:///etc/hostname", CX_FETCH_FAILED},
        {Web_Url("local.sh"), CX_FETCH_FAILED},
    };
    for (const auto& [url, result] : failures) {
        path = nullptr;
        EXPECT_EQ(Cx_Download_Torrent_url(&path, url.c_str(), nullptr, nullptr), result) << url;
        EXPECT_EQ(path, nullptr);
    }
    EXPECT_TRUE(Upload_Folder_Entries().empty());
}

// Each user's fetches keep their own cookies, in a jar only the app can read; a fetch without
// a user keeps none. A jar that is a link is not used, and what it points to stays as it was.
TEST_F(Torrent_Input, FetchesKeepEachUsersCookiesApart) {
    Start_Web();
    const std::string jars = root_.Path("/usr/local/Vantorium/pelloran/tmp/cookies");
    root_.Make_Dir("/usr/local/Vantorium/pelloran/tmp/cookies");
    const std::string hostname = root_.Path("/etc/hostname");
    // carol's jar name is taken by a link to another file before her first fetch. If the jar were
    // written through the link, the host name file would change, which is checked at the end.
    ASSERT_EQ(symlink(hostname.c_str(), (jars + "/carol.txt").c_str()), 0);
    auto fetch = [&](const char* name, const char* owner) {
        char* path = nullptr;
        const int rc =
            Cx_Download_Torrent_url_For(&path, Web_Url(name).c_str(), nullptr, nullptr, owner);
        EXPECT_EQ(rc, 0) << name;
        const std::string body = path != nullptr ? Read_File(path) : "<none>";
        if (path != nullptr)
            unlink(path);
        free(path);
        return body;
    };
    EXPECT_EQ(fetch("login.sh", "alice"), "hello\n");
    EXPECT_EQ(fetch("login.sh", "carol"), "hello\n");
    // The page prints the cookies it received in brackets, so none shows as []. alice gets back
    // what her login stored. carol logged in too, but her jar is a link and was not used.
    // "../alice" must not be taken as a path that leads to a jar.
    const struct {
        const char* owner;
        const char* sent;
    } cases[] = {{"alice", "[passkey=alice-secret]\n"},
                 {"bob", "[]\n"},
                 {"carol", "[]\n"},
                 {nullptr, "[]\n"},
                 {"../alice", "[]\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner != nullptr ? c.owner : "(none)");
        EXPECT_EQ(fetch("cookies.sh", c.owner), c.sent);
    }
    char* path = nullptr;
    ASSERT_EQ(Cx_Download_Torrent_url(&path, Web_Url("cookies.sh").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(Read_File(path), "[]\n");
    unlink(path);
    free(path);
    struct stat st {};
    // The folder existed before the first fetch, so its mode has to be right even when the fetch
    // did not create it. lstat() is used for the jar because stat() would follow a link and report
    // on its target.
    ASSERT_EQ(stat(jars.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat((jars + "/alice.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(Read_File(jars + "/alice.txt").find("alice-secret"), std::string::npos);
    EXPECT_EQ(Read_File(hostname), "nas-host\n");
    EXPECT_EQ(access(root_.Path("/tmp/cookie.txt").c_str(), F_OK), -1);
    EXPECT_TRUE(Upload_Folder_Entries().empty());
}

// A fetch removes the app's fetched files older than an hour, and nothing else.
TEST_F(Torrent_Input, AFetchSweepsFetchedFilesOlderThanAnHour) {
    Start_Web();
    // Read once, so the ages of the files below are relative to the same moment. They lie 60
    // seconds on either side of the limit, which leaves room for a slow run without moving a file
    // across it.
    const time_t now = time(nullptr);
    const struct {
        const char* name;
        time_t age;
        bool kept;
    } files[] = {
        {"torrent.Old001", CX_FETCHED_MAX_AGE_SECONDS + 60, false},
        {"torrent.New001", CX_FETCHED_MAX_AGE_SECONDS - 60, true},
        {"cgi-upload.Old002", CX_FETCHED_MAX_AGE_SECONDS + 60, true},  // the CGI agent's own
        {"notes.Old003", CX_FETCHED_MAX_AGE_SECONDS + 60, true},
        {"torrent.Old-04", CX_FETCHED_MAX_AGE_SECONDS + 60, true},  // not a name the app makes
    };
    for (const auto& f : files) {
        const std::string path = Upload_Dir() + "/" + f.name;
        Write_File(path, "x");
        // Sets access and modification time alike, so the age is the same whichever of the two the
        // sweep looks at.
        const timespec times[2] = {{now - f.age, 0}, {now - f.age, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // An old file with a fitting name in another folder shows that the sweep stays inside the
    // upload folder.
    const std::string elsewhere = root_.Path("/volume1/Download/torrent.Old005");
    Write_File(elsewhere, "x");
    const timespec old[2] = {{now - 2 * CX_FETCHED_MAX_AGE_SECONDS, 0},
                             {now - 2 * CX_FETCHED_MAX_AGE_SECONDS, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, elsewhere.c_str(), old, 0), 0);
    char* path = nullptr;
    // Any fetch triggers the sweep; the content fetched does not matter here. Its own new file
    // must survive, as checked below.
    ASSERT_EQ(Cx_Download_Torrent_url(&path, Web_Url("good.torrent").c_str(), nullptr, nullptr), 0);
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(access((Upload_Dir() + "/" + f.name).c_str(), F_OK) == 0, f.kept);
    }
    EXPECT_EQ(access(path, F_OK), 0);  // this fetch's own file
    EXPECT_EQ(Read_File(elsewhere), "x");
    unlink(path);
    free(path);
}

TEST_F(Torrent_Input, LocalPathsTheAppDidNotMakeAreRefusedAndLeftAlone) {
    const std::string hostname = root_.Path("/etc/hostname");
    const std::string link = Upload_Dir() + "/cgi-upload.Link01";
    ASSERT_EQ(symlink(hostname.c_str(), link.c_str()), 0);
    const std::string torrent_elsewhere = root_.Path("/volume1/Download/a.torrent");
    // This one is a valid torrent, so it can be refused only for where it lies, not for what it
    // holds.
    Write_File(torrent_elsewhere, Torrent_Bytes("Elsewhere", {{"e.bin", 5}}));
    for (const std::string& source :
         {std::string("/etc/hostname"), hostname, link, torrent_elsewhere,
          std::string("file:///etc/hostname"), std::string("../../etc/hostname")}) {
        SCOPED_TRACE(source);
        json_object* doc = nullptr;
        EXPECT_EQ(Add(source.c_str(), &doc), 5041);
        EXPECT_EQ(Code(doc), 5041);
        json_object_put(doc);
    }
    EXPECT_EQ(Read_File(hostname), "nas-host\n");
    EXPECT_EQ(Read_File(torrent_elsewhere), Torrent_Bytes("Elsewhere", {{"e.bin", 5}}));
    struct stat st {};
    // lstat() looks at the link itself, so this proves that the link was not removed; the host
    // name file it points to was checked above.
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(Adds_Sent().empty());

    // The RSS filters' one-call add prints its refusal and leaves the file as well.
    testing::internal::CaptureStdout();
    // This call reports on standard output instead of through a reply, so the output is captured.
    // It is expected to carry the error code and end with a newline.
    Torrent_Add("/etc/hostname", "/Download", "alice");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("5041"), std::string::npos) << printed;
    EXPECT_EQ(printed.back(), '\n');
    EXPECT_EQ(Read_File(hostname), "nas-host\n");
}

TEST_F(Torrent_Input, RefusedAddsStillRemoveTheUpload) {
    const std::string torrent = Torrent_Bytes("Pack", {{"a.bin", 10}});
    // Sets up the refusals: a folder that already has the target name, and a share where alice may
    // write and other users have no access. diary exists in that share and none does not, yet bob
    // must get 5613 for both, or the answer would reveal which names exist.
    root_.Make_Dir("/volume1/Download/taken");
    root_.Add_Share("Private", R"({"alice": "rw", "*": "no"})");
    root_.Make_Dir("/volume1/Private/diary");
    struct Case {
        const char* what;
        std::string bytes;
        const char* user;
        const char* dir;
        const char* address;
        int code;
    };
    const Case cases[] = {
        {"not a torrent", "<html>", "alice", "/Download", nullptr, 5041},
        {"folder missing", torrent, "alice", "/Download/none", nullptr, 5005},
        {"read-only share", torrent, "bob", "/Public", nullptr, 5613},
        {"existing target", torrent, "alice", "/Download", "taken", 5008},
        // Whether a name exists is told only to who may use the folder.
        {"existing target, no access", torrent, "bob", "/Private", "diary", 5613},
        {"absent target, no access", torrent, "bob", "/Private", "none", 5613},
        {"target with a slash", torrent, "alice", "/Download", "a/b", 5303},
        {"target ..", torrent, "alice", "/Download", "..", 5303},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh upload is stored for each case because the add is expected to consume it,
        // whatever the outcome.
        const std::string upload = Upload(c.bytes);
        json_object* doc = nullptr;
        EXPECT_EQ(Add(upload.c_str(), &doc, c.user, c.dir, c.address), c.code);
        EXPECT_EQ(Code(doc), c.code);
        json_object_put(doc);
        EXPECT_TRUE(Upload_Folder_Entries().empty());
    }
    EXPECT_TRUE(Adds_Sent().empty());
    json_object* doc = nullptr;
    const std::string upload = Upload(torrent);
    // The same torrent with a free target name goes through, which shows that the refusals above
    // came from the folder, user or name and not from the torrent.
    EXPECT_EQ(Add(upload.c_str(), &doc, "alice", "/Download", "fresh"), 0);
    json_object_put(doc);
    ASSERT_EQ(Adds_Sent().size(), 1u);
    EXPECT_NE(Adds_Sent()[0].find("\"address\": \"fresh\""), std::string::npos) << Adds_Sent()[0];
}

TEST_F(Torrent_Input, WantedFilesMayFillTheFreeSpaceExactly) {
    // Volume 2 is a small tmpfs of its own: its free space does not move while the test runs.
    root_.Make_Dir("/volume2");
    // Mounting needs the privilege to do so, and a failure ends the test here with the system's
    // message. Folders on the volume are made after this point, since a mount hides what was there
    // before.
    ASSERT_EQ(mount("tmpfs", root_.Path("/volume2").c_str(), "tmpfs", 0, "size=1m"), 0)
        << strerror(errno);
    // So are an external device's share and a removable-archive share, each of another size.
    root_.Make_Dir("/share/USB1");
    root_.Make_Dir("/volume1/Tarnvault1");
    ASSERT_EQ(mount("tmpfs", root_.Path("/share/USB1").c_str(), "tmpfs", 0, "size=2m"), 0);
    ASSERT_EQ(mount("tmpfs", root_.Path("/volume1/Tarnvault1").c_str(), "tmpfs", 0, "size=3m"), 0);
    root_.Write("/etc/nas/volumes.json",
                R"({"volumes": [{"id": 1, "readonly": false}, {"id": 2, "readonly": false}],
                    "home_volume": 2})");
    root_.Write("/etc/nas/shares.json", R"({"shares": [
        {"name": "Download", "volume": 1, "permissions": {"*": "rw"}},
        {"name": "Small", "volume": 2, "permissions": {"*": "rw"}},
        {"name": "homes", "volume": 2, "home": true, "permissions": {"*": "rw"}},
        {"name": "USB1", "external": true, "permissions": {"*": "rw"}},
        {"name": "Tarnvault1", "volume": 1, "permissions": {"*": "rw"}}]})");
    root_.Make_Dir("/volume2/Small");
    // A share's folder, writable by the users the share lets in.
    ASSERT_EQ(chmod(root_.Path("/volume2/Small").c_str(), 0777), 0);
    root_.Make_Dir("/volume2/homes");
    // Counts the blocks open to unprivileged users times the fragment size, the unit those blocks
    // are given in. Both factors are widened to 64 bits before the multiplication.
    auto free_of = [&](const char* fixed) {
        struct statvfs st {};
        EXPECT_EQ(statvfs(root_.Path(fixed).c_str(), &st), 0) << fixed;
        return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
    };
    const int64_t free_bytes = free_of("/volume2/Small");
    // The folders /Small/sub and /homes/alice are not created by this test, so the answer has to
    // come from the share's volume and not from the folder itself.
    const std::pair<const char*, int64_t> places[] = {
        {"/Small/sub", free_bytes},
        {"/homes/alice", free_bytes},
        {"/USB1/films", free_of("/share/USB1")},
        {"/Tarnvault1", free_of("/volume1/Tarnvault1")},
    };
    for (const auto& [folder, expected] : places) {
        unsigned long long reported = 0;
        EXPECT_EQ(Cx_Get_Free_Space(folder, &reported), 0) << folder;
        EXPECT_EQ(static_cast<int64_t>(reported), expected) << folder;
    }
    // If the two mounts had equal free space, the comparison above would pass even when the wrong
    // volume was measured.
    EXPECT_NE(free_of("/share/USB1"), free_bytes);
    unsigned long long reported = 0;
    EXPECT_EQ(Cx_Get_Free_Space("/NoSuchShare", &reported), -1);
    EXPECT_EQ(Cx_Get_Free_Space("relative", &reported), -1);

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int64_t>> files;
        const char* unwanted;
        int code;
    };
    // The limit is inclusive: free_bytes passes and free_bytes + 1 gives 5605. In the mixed cases
    // b.bin is 1 TiB; leaving out index 1 leaves exactly free_bytes, while leaving out index 0
    // still asks for the full 1 TiB.
    const Case cases[] = {
        {"equal", {{"a.bin", free_bytes}}, nullptr, 0},
        {"one byte short", {{"a.bin", free_bytes + 1}}, nullptr, 5605},
        {"unwanted file left out", {{"a.bin", free_bytes}, {"b.bin", int64_t(1) << 40}}, "1", 0},
        {"wanted file too big", {{"a.bin", 1}, {"b.bin", int64_t(1) << 40}}, "0", 5605},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root_.Clear_Requests();
        // Pieces of 1 GiB keep the torrent small: 1 TiB plus a.bin needs 1025 hashes, or 20500
        // bytes, where the default piece length would need over 20 MB. The upload lies on volume
        // 1, so storing it does not change the free space being tested.
        const std::string upload = Upload(Torrent_Bytes(c.what, c.files, int64_t(1) << 30));
        json_object* doc = nullptr;
        EXPECT_EQ(Add(upload.c_str(), &doc, "alice", "/Small", nullptr, c.unwanted), c.code);
        json_object_put(doc);
        EXPECT_EQ(Adds_Sent().size(), c.code == 0 ? 1u : 0u);
        EXPECT_TRUE(Upload_Folder_Entries().empty());
    }
    // MNT_DETACH takes the mounts out of the tree even if something still holds them open, so they
    // are not left inside the test root when it is cleared.
    for (const char* fixed : {"/volume2", "/share/USB1", "/volume1/Tarnvault1"})
        umount2(root_.Path(fixed).c_str(), MNT_DETACH);
}

}  // namespace
