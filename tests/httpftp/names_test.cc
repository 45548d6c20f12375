// Names from outside input: URLs, response headers and FTP listing lines, and the rule that makes
// any of them one safe path component.
#include <gtest/gtest.h>

#include <string>

#include "task-library/download-name.h"

namespace {

struct Url_Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* file_name;
    const char* user;
    const char* password;
};

TEST(GetUrlInfo, TableOfUrls) {
    const Url_Case cases[] = {
        {"http://example.test", "http", "example.test", "index.html", "", ""},
        {"HTTP://example.test/", "http", "example.test", "index.html", "", ""},
        {"ftp://u:p@host/a/b/", "ftp", "host", "b", "u", "p"},
        {"https://host:8443/dir/file.iso?x=1#frag", "https", "host", "file.iso", "", ""},
        {"http://[::1]:80/x/y.bin", "http", "[::1]", "y.bin", "", ""},
        {"ftp://us%40er:p%3Aw@host/f", "ftp", "host", "f", "us@er", "p:w"},
        {"ftp://host/", "ftp", "host", "host", "", ""},
        {"http://host/a%20b.txt", "http", "host", "a%20b.txt", "", ""},
        // Malformed: no "//", bad scheme characters, empty host, junk after the host.
        {"http:/host/x", "", "", "", "", ""},
        {"ht_tp://host/x", "", "", "", "", ""},
        {"http:///x", "", "", "", "", ""},
        {"http://host?x", "", "", "", "", ""},
        {"no scheme at all", "", "", "", "", ""},
    };
    for (const Url_Case& c : cases) {
        _T_URI_INFO_* info = Get_Url_Info(c.url);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->scheme, c.scheme) << c.url;
        EXPECT_EQ(info->host, c.host) << c.url;
        EXPECT_EQ(info->file_name, c.file_name) << c.url;
        EXPECT_EQ(info->user, c.user) << c.url;
        EXPECT_EQ(info->password, c.password) << c.url;
        if (*c.scheme != '\0') {
            EXPECT_EQ(info->path, "/") << c.url;
        }
        Uri_Info_Free(info);
    }
    _T_URI_INFO_* none = Get_Url_Info(nullptr);
    EXPECT_TRUE(none->scheme.empty());
    Uri_Info_Free(none);
}

TEST(DownloadSafeName, OneComponentInsideTheFolder) {
    const std::pair<std::string, std::string> cases[] = {
        {"file.bin", "file.bin"},
        {"../../etc/passwd", "passwd"},
        {"..\\..\\win.ini", "win.ini"},
        {"/abs/path/name", "name"},
        {"..", ""},
        {".", ""},
        {"dir/", ""},
        {"", ""},
        {"   ", ""},
        {" spaced name ", "spaced name"},
        {"new\nline\r.txt", "newline.txt"},
        {std::string("nul\0byte", 8), "nulbyte"},
        {"$(rm -rf ~);x", "$(rm -rf ~);x"},
        {".hidden", ".hidden"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(Download_Safe_Name(in), out) << in;
    // Cut to 255 bytes, never inside a character.
    EXPECT_EQ(Download_Safe_Name(std::string(300, 'a')).size(), 255u);
    std::string wide;
    for (int i = 0; i < 100; ++i)
        wide += "\xE4\xB8\xAD";  // U+4E2D, three bytes
    const std::string cut = Download_Safe_Name(wide);
    EXPECT_EQ(cut.size(), 255u);
    EXPECT_EQ(cut.substr(252), "\xE4\xB8\xAD");
    // What the cut leaves is checked again: dots or blanks before a long run of bytes that
    // are no characters never come out as "." or as a name ending in a blank.
    const std::string dots = Download_Safe_Name(".." + std::string(300, '\x9c'));
    EXPECT_EQ(dots.size(), 255u);
    EXPECT_EQ(dots.substr(0, 3), "..\x9c");
    EXPECT_EQ(Download_Safe_Name("a " + std::string(252, ' ') + "\xE4\xB8\xAD"), "a");
    // A lead byte at the end never pulls bytes in from past the name.
    EXPECT_EQ(Download_Safe_Name("name\xFC"), "name\xFC");
    EXPECT_EQ(Download_Safe_Name("x\xE4"), "x\xE4");
}

TEST(DownloadHeaderFileName, LocationAndContentDisposition) {
    const std::pair<std::string, std::string> named[] = {
        {"Location: http://host/dir/final.bin?token=1\r\n", "final.bin"},
        {"location: /relative/path/rel.bin?x\r\n", "rel.bin"},
        {"Location: next.bin\r\n", "next.bin"},
        {"Content-Disposition: attachment; filename=\"report.pdf\"\r\n", "report.pdf"},
        {"content-disposition: inline; filename=plain.txt\r\n", "plain.txt"},
        {"Content-Disposition: attachment; filename=\"../../evil.sh\"\r\n", "evil.sh"},
        {"Content-Disposition: attachment; filename=\"%2e%2e%2fup.txt\"\r\n", "up.txt"},
        {"Content-Disposition: attachment; filename=\"a%20b.txt\";\r\n", "a b.txt"},
        {"Location: http://host/\r\n", "index.html"},
    };
    for (const auto& [line, name] : named) {
        std::string out = "unset";
        EXPECT_TRUE(Download_Header_File_Name(line.data(), line.size(), &out)) << line;
        EXPECT_EQ(out, name) << line;
    }
    const std::string unnamed[] = {
        "Content-Type: text/plain\r\n",
        "Content-Disposition: attachment\r\n",
        "Content-Disposition: attachment; filename=\"..\"\r\n",
        "HTTP/1.1 302 Found\r\n",
    };
    for (const std::string& line : unnamed) {
        std::string out = "unset";
        EXPECT_FALSE(Download_Header_File_Name(line.data(), line.size(), &out)) << line;
        EXPECT_EQ(out, "unset");
    }
}

TEST(FtpParseListLine, LongListingColumns) {
    struct Case {
        const char* line;
        bool ok;
        Ftp_List_Kind kind;
        int64_t size;
        const char* name;
    };
    const Case cases[] = {
        {"-rw-r--r--   1 owner group   1234 Sep 02  3:47 music.mp3\r", true, FTP_LIST_FILE, 1234,
         "music.mp3"},
        {"drwxr-xr-x   2 owner group      0 Aug 31 18:50 e-books", true, FTP_LIST_FOLDER, 0,
         "e-books"},
        {"lrwxrwxrwx   1 owner group      7 Aug 31 18:50 link name -> target", true, FTP_LIST_LINK,
         7, "link name"},
        {"-rw-r--r--   1 owner group     10 Aug 31 2020 name  with  blanks ", true, FTP_LIST_FILE,
         10, "name  with  blanks "},
        {"-rw-r--r--   1 owner group   -5 Aug 31 2020 negative", true, FTP_LIST_FILE, 0,
         "negative"},
        {"-rw-r--r--   1 owner group   12x Aug 31 2020 junk-size", true, FTP_LIST_FILE, 0,
         "junk-size"},
        {"drwxr-xr-x   2 owner group      0 Aug 31 18:50 .", false, FTP_LIST_FILE, 0, ""},
        {"drwxr-xr-x   2 owner group      0 Aug 31 18:50 ..", false, FTP_LIST_FILE, 0, ""},
        {"total 12", false, FTP_LIST_FILE, 0, ""},
        {"", false, FTP_LIST_FILE, 0, ""},
        {"-rw-r--r-- 1 owner group 5 Aug 31 18:50", false, FTP_LIST_FILE, 0, ""},
    };
    for (const Case& c : cases) {
        _T_FTP_LIST_LINE_ out{FTP_LIST_FILE, -1, "unset"};
        EXPECT_EQ(Ftp_Parse_List_Line(c.line, &out), c.ok) << c.line;
        if (!c.ok)
            continue;
        EXPECT_EQ(out.kind, c.kind) << c.line;
        EXPECT_EQ(out.size, c.size) << c.line;
        EXPECT_EQ(out.name, c.name) << c.line;
    }
}

}  // namespace
