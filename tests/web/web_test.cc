// The web client without a server: URL text, reason phrases and the thread's life.
#include "libcorvex/web.h"

#include <event2/buffer.h>
#include <string.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libcorvex/session.h"
#include "libcorvex/utils.h"
#include "tests/web/web_helpers.h"

namespace {

// A length of -2 exists only in this helper and becomes the text's full size, which lets a case
// hold a zero byte. Other values, -1 included, go to cx_http_escape unchanged.
std::string escaped(const std::string& text, bool escapeSlashes, int length = -2) {
    evbuffer* buf = evbuffer_new();
    cx_http_escape(buf, text.c_str(), length == -2 ? static_cast<int>(text.size()) : length,
                   escapeSlashes);
    std::string out(evbuffer_get_length(buf), '\0');
    evbuffer_remove(buf, out.data(), out.size());
    evbuffer_free(buf);
    return out;
}

TEST(WebText, Escape) {
    struct Case {
        std::string text;
        bool escapeSlashes;
        int length;
        const char* expected;
    };
    // Letters, digits, comma, hyphen and dot stay as they are, while underscore and tilde are
    // escaped, with upper-case hex digits. The slash depends on the flag: "a/b c" gives
    // "a%2Fb%20c" with it and "a/b%20c" without.
    const std::vector<Case> cases = {
        {"a/b c", true, -2, "a%2Fb%20c"},
        {"a/b c", false, -2, "a/b%20c"},
        {"AZaz09,-.", true, -2, "AZaz09,-."},
        {"_~:?&=+%", false, -2, "%5F%7E%3A%3F%26%3D%2B%25"},
        {"\xff\x80\x01", false, -2, "%FF%80%01"},
        {std::string("a\0b", 3), false, -2, "a%00b"},
        {"abcdef", false, 3, "abc"},
        {"abc/def", true, -1, "abc%2Fdef"},  // up to the terminator
        {"", true, -2, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, escaped(c.text, c.escapeSlashes, c.length)) << c.text;
}

TEST(WebText, EscapeAppends) {
    evbuffer* buf = evbuffer_new();
    evbuffer_add(buf, "x=", 2);
    cx_http_escape(buf, "1 2", -1, true);
    const size_t n = evbuffer_get_length(buf);
    // An evbuffer may hold its bytes in several chunks and adds no terminator, so pullup with -1
    // first joins them all and the string is built from the pointer and the length.
    EXPECT_EQ("x=1%202", std::string(reinterpret_cast<char*>(evbuffer_pullup(buf, -1)), n));
    evbuffer_free(buf);
}

TEST(WebText, EscapeSha1) {
    struct Case {
        uint8_t fill;
        const char* expected;
    };
    // Room for the longest result: 20 bytes of three characters each, plus the terminator.
    char out[61];
    uint8_t digest[20];
    for (const Case& c :
         {Case{0x41, "AAAAAAAAAAAAAAAAAAAA"},
          Case{0xff, "%ff%ff%ff%ff%ff%ff%ff%ff%ff%ff%ff%ff%ff%ff%ff%ff%ff%ff%ff%ff"},
          Case{'~', "~~~~~~~~~~~~~~~~~~~~"}}) {
        memset(digest, c.fill, sizeof(digest));
        // Filling with 'Z' exposes a missing terminator, since the comparison would then run on
        // into the filler.
        memset(out, 'Z', sizeof(out));
        cx_http_escape_sha1(out, digest);
        EXPECT_STREQ(c.expected, out);
    }
    // Here underscore and tilde stay and the hex digits are lower case, unlike cx_http_escape.
    // Seven bytes are kept and thirteen become three characters each, 46 in all.
    const uint8_t mixed[20] = {'-',  '.',  '_',  '~',  'a',  'Z', '9', '/', '%', ' ',
                               0x00, 0x0a, 0x7f, 0x80, 0xab, '+', '&', '=', '?', '!'};
    cx_http_escape_sha1(out, mixed);
    EXPECT_STREQ("-._~aZ9%2f%25%20%00%0a%7f%80%ab%2b%26%3d%3f%21", out);
}

TEST(WebText, Unescape) {
    struct Case {
        const char* text;
        int length;
        const char* expected;
    };
    // A percent sign without two hex digits after it is copied as it stands, and a plus does not
    // turn into a space. The length counts escaped input: 3 of "%41%42%43" covers only "%41",
    // hence "A".
    for (const Case& c :
         {Case{"a%20b", -1, "a b"}, Case{"%2fx%2F", -1, "/x/"}, Case{"50%", -1, "50%"},
          Case{"%zz%4", -1, "%zz%4"}, Case{"a+b", -1, "a+b"}, Case{"%41%42%43", 3, "A"},
          Case{"caf%C3%A9", -1, "caf\xc3\xa9"}, Case{"", -1, ""}}) {
        char* out = cx_http_unescape(c.text, c.length);
        ASSERT_NE(nullptr, out) << c.text;
        EXPECT_STREQ(c.expected, out) << c.text;
        // The result is a fresh string that the caller has to release with cx_free.
        cx_free(out);
    }
    EXPECT_EQ(nullptr, cx_http_unescape(nullptr, -1));
}

TEST(WebText, ResponseStr) {
    struct Case {
        long code;
        const char* expected;
    };
    // Code 0 has a text of its own, while codes without an entry, such as 100, 308, 418 and -1,
    // share "Unknown Error".
    for (const Case& c :
         {Case{0, "No Response"}, Case{100, "Unknown Error"}, Case{101, "Switching Protocols"},
          Case{200, "OK"}, Case{206, "Partial Content"}, Case{306, "(Unused)"},
          Case{307, "Temporary Redirect"}, Case{308, "Unknown Error"}, Case{404, "Not Found"},
          Case{416, "Requested Range Not Satisfiable"}, Case{418, "Unknown Error"},
          Case{503, "Service Unavailable"}, Case{505, "HTTP Version Not Supported"},
          Case{-1, "Unknown Error"}})
        EXPECT_STREQ(c.expected, cx_webGetResponseStr(c.code)) << c.code;
}

// Queuing is refused, and the done function never called, while no web thread runs: before it
// started and after it ended.
TEST(WebThread, QueuingWithoutThreadGivesNull) {
    // Declared before the session so that it is destroyed after it: a done call during the
    // session's teardown would still find its slot.
    Outcomes outcomes(2);
    WebSession ws;
    ASSERT_TRUE(ws.webRuns());
    cx_webClose(ws.get(), CX_WEB_CLOSE_NOW);
    // Checked without polling, because the immediate close returns only once the web client is
    // gone.
    EXPECT_FALSE(ws.webRuns());
    ws.runOnEventThread([&] {
        EXPECT_EQ(nullptr, cx_webRun(ws.get(), "http://127.0.0.1:9/", nullptr, nullptr,
                                     Outcomes::doneFunc, outcomes.slot(0)));
    });
    cx_webClose(ws.get(), CX_WEB_CLOSE_NOW);  // nothing to close: returns
    cx_webClose(ws.get(), CX_WEB_CLOSE_WHEN_IDLE);

    // A zeroed session on which cx_webInit was never called stands for the time before the start.
    cx_session none{};
    EXPECT_EQ(nullptr, cx_webRun(&none, "http://127.0.0.1:9/", nullptr, nullptr, Outcomes::doneFunc,
                                 outcomes.slot(1)));
    EXPECT_EQ(0u, outcomes.doneCount());
}

// An idle web client ends soon after the idle close, and a second start gives a fresh one.
TEST(WebThread, IdleCloseEndsAndRestarts) {
    WebSession ws;
    EXPECT_TRUE(ws.closeWeb(5));
    // The event thread has kept running, so only the web client is started again.
    cx_webInit(ws.get());
    EXPECT_TRUE(ws.webRuns());
    cx_webInit(ws.get());  // one runs already: nothing
    EXPECT_TRUE(ws.closeWeb(5));
}

}  // namespace
