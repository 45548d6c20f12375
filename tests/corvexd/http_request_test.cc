// The RPC listener's request reader, fed whole, byte by byte and pipelined.
#include <gtest/gtest.h>

#include <string>

#include "libcorvex/http-request.h"

namespace {

// Checks the incremental HTTP request reader: which texts it completes, which it refuses or finds
// too large, and how many bytes one request takes. Two table tests push each text through feed in
// several piece sizes, since the result must not depend on where the input is cut; the third calls
// the reader directly on several requests in a row. A request record is reset before each new
// request, then read from a buffer that starts at that request's first byte. The limits here are
// 1024 bytes of head and 4096 of body.
const cx_http_limits kLimits{1024, 4096};

// The tests look at used only after CX_HTTP_COMPLETE; for a refused request just the status
// counts.
struct Outcome {
    cx_http_read_status status;
    size_t used;
};

// Feeds text as a connection would see it, in pieces of step bytes.
Outcome feed(cx_http_request_in* req, const std::string& text, size_t step) {
    cx_httpReset(req);
    size_t have = 0;
    size_t used = 0;
    cx_http_read_status status = CX_HTTP_NEED_MORE;
    // Each call passes the text from its first byte again, with at most step new bytes at the end:
    // 7 bytes in steps of 3 are read as 3, 6 and 7. A step of 0 would never end the loop.
    while (status == CX_HTTP_NEED_MORE && have < text.size()) {
        have = std::min(text.size(), have + step);
        status = cx_httpRead(req, text.data(), have, kLimits, &used);
    }
    return {status, used};
}

TEST(HttpRequest, RequestsWholeAndInPieces) {
    // The chunk sizes 5 and 1 add up to the six-byte body hello!, without the extension or the
    // trailer. keepAlive follows the version unless a Connection header says otherwise, even as
    // one item of a list.
    const struct {
        const char* name;
        std::string text;
        cx_http_method method;
        const char* uri;
        std::string body;
        bool keepAlive;
    } cases[] = {
        {"GET, HTTP/1.1", "GET /corvex/web/ HTTP/1.1\r\nHost: a\r\n\r\n", CX_HTTP_GET,
         "/corvex/web/", "", true},
        {"POST with a length", "POST /corvex/rpc HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         CX_HTTP_POST, "/corvex/rpc", "hello", true},
        {"bare line feeds", "POST /x HTTP/1.1\nContent-length: 2\n\nhi", CX_HTTP_POST, "/x", "hi",
         true},
        {"chunked, with an extension and a trailer",
         "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n"
         "1\r\n!\r\n0\r\nX-Trailer: 1\r\n\r\n",
         CX_HTTP_POST, "/x", "hello!", true},
        {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", CX_HTTP_GET, "/", "", false},
        {"HTTP/1.0 asking to stay", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", CX_HTTP_GET,
         "/", "", true},
        {"HTTP/1.1 asking to close", "GET / HTTP/1.1\r\nConnection: foo, close\r\n\r\n",
         CX_HTTP_GET, "/", "", false},
        {"an empty line before", "\r\nHEAD / HTTP/1.1\r\n\r\n", CX_HTTP_HEAD, "/", "", true},
    };
    for (const auto& c : cases) {
        for (size_t step : {c.text.size(), size_t{1}, size_t{3}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            cx_http_request_in req;
            const Outcome got = feed(&req, c.text, step);
            ASSERT_EQ(got.status, CX_HTTP_COMPLETE);
            // Each text is exactly one request, so all of it must be used, including an empty line
            // before it or a trailer after the last chunk.
            EXPECT_EQ(got.used, c.text.size());
            EXPECT_EQ(req.method, c.method);
            EXPECT_EQ(req.uri, c.uri);
            EXPECT_EQ(req.body, c.body);
            EXPECT_EQ(req.keepAlive, c.keepAlive);
        }
    }
}

TEST(HttpRequest, RefusedAndCappedRequests) {
    // Sizes sit just past the caps: 4097 is one over the body limit, and chunks of hex 800 and 801
    // are 2048 + 2049 = 4097 bytes. A length too big to represent is a bad request, not a large
    // one.
    const struct {
        const char* name;
        std::string text;
        cx_http_read_status status;
    } cases[] = {
        {"unknown method", "FETCH / HTTP/1.1\r\n\r\n", CX_HTTP_BAD},
        {"lower-case method", "get / HTTP/1.1\r\n\r\n", CX_HTTP_BAD},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", CX_HTTP_BAD},
        {"no version", "GET /\r\n\r\n", CX_HTTP_BAD},
        {"a header without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", CX_HTTP_BAD},
        {"a space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", CX_HTTP_BAD},
        {"a fold with nothing before", "GET / HTTP/1.1\r\n folded\r\n\r\n", CX_HTTP_BAD},
        {"a signed length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", CX_HTTP_BAD},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         CX_HTTP_BAD},
        {"an unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", CX_HTTP_BAD},
        {"a bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         CX_HTTP_BAD},
        {"a chunk without its line end",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabcd\r\n", CX_HTTP_BAD},
        {"a length past the cap", "POST / HTTP/1.1\r\nContent-Length: 4097\r\n\r\n",
         CX_HTTP_TOO_LARGE},
        {"a length that overflows",
         "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", CX_HTTP_BAD},
        {"chunks past the cap",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'a') +
             "\r\n801\r\n",
         CX_HTTP_TOO_LARGE},
        {"a head past the cap", "GET / HTTP/1.1\r\nX: " + std::string(1100, 'b') + "\r\n\r\n",
         CX_HTTP_TOO_LARGE},
        {"an endless head", "GET / HTTP/1.1\r\nX: " + std::string(1100, 'b'), CX_HTTP_TOO_LARGE},
    };
    for (const auto& c : cases) {
        // The endless head has no closing blank line, so the reader must give up on size alone
        // instead of asking for more.
        for (size_t step : {c.text.size(), size_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            cx_http_request_in req;
            EXPECT_EQ(feed(&req, c.text, step).status, c.status);
        }
    }
}

TEST(HttpRequest, PipelinedRequestsOneAtATime) {
    const std::string text =
        "POST /a HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc"
        "GET /b HTTP/1.1\r\nX-Corvex-Session-Id: one\r\nx-corvex-session-id: two\r\n\r\n"
        "GET /c HTTP/1.1\r\n";
    cx_http_request_in req;
    cx_httpReset(&req);
    size_t used = 0;
    // 61 bytes are exactly the first head: 18 for the request line, 19 and 22 for the headers, 2
    // for the blank line.
    ASSERT_EQ(cx_httpRead(&req, text.data(), 61, kLimits, &used), CX_HTTP_NEED_MORE);
    EXPECT_TRUE(req.expectsContinue);  // the head is in, the body is not
    ASSERT_EQ(cx_httpRead(&req, text.data(), text.size(), kLimits, &used), CX_HTTP_COMPLETE);
    EXPECT_EQ(req.uri, "/a");
    EXPECT_EQ(req.body, "abc");
    EXPECT_FALSE(req.expectsContinue);
    // used is 64 here, the head plus the three body bytes, although the buffer held more; the rest
    // starts at GET /b.
    std::string rest = text.substr(used);
    cx_httpReset(&req);
    ASSERT_EQ(cx_httpRead(&req, rest.data(), rest.size(), kLimits, &used), CX_HTTP_COMPLETE);
    EXPECT_EQ(req.uri, "/b");
    // Names match in any letter case, and the first of two equal headers wins.
    EXPECT_STREQ(cx_httpFindHeader(&req, "X-CORVEX-SESSION-ID"), "one");
    EXPECT_EQ(cx_httpFindHeader(&req, "Authorization"), nullptr);
    rest = rest.substr(used);
    cx_httpReset(&req);
    // The third request lacks its blank line, so it stays incomplete.
    EXPECT_EQ(cx_httpRead(&req, rest.data(), rest.size(), kLimits, &used), CX_HTTP_NEED_MORE);
}

}  // namespace
