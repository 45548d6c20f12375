// The RPC listener's HTTP/1.x request reader: one request at a time out of a connection's
// bytes, its head capped and its body (by Content-Length or chunked) capped.
#pragma once

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

enum cx_http_method {
    CX_HTTP_GET,
    CX_HTTP_POST,
    CX_HTTP_HEAD,
    CX_HTTP_PUT,
    CX_HTTP_DELETE,
    CX_HTTP_OPTIONS,
    CX_HTTP_TRACE,
    CX_HTTP_CONNECT,
    CX_HTTP_PATCH
};

enum cx_http_read_status {
    CX_HTTP_NEED_MORE,  // the request is not whole yet: read more and call again
    CX_HTTP_COMPLETE,   // one whole request is in the record
    CX_HTTP_BAD,        // not a request this reader takes: answer 400 and close
    CX_HTTP_TOO_LARGE   // the head or the body passes its cap: answer 413 and close
};

struct cx_http_limits {
    size_t maxHead;  // the request line and the headers, line ends included
    size_t maxBody;  // the body once decoded
};

// One request, filled by cx_httpRead; reused for the next one after cx_httpReset.
struct cx_http_request_in {
    cx_http_method method;
    std::string uri;
    int minor;  // HTTP/1.<minor>
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool keepAlive;        // whether the connection serves another request after this one
    bool expectsContinue;  // "Expect: 100-continue" with a body still to come
    // Where the reader is; private to it.
    int state;
    size_t bodyLeft;
    size_t consumed;
};

void cx_httpReset(cx_http_request_in* req);

// Reads on from data[0 .. len): the bytes a connection has that no earlier request took.
// *used is how many bytes of data the request took so far (drop them before the next call
// only once the result is CX_HTTP_COMPLETE; until then pass the same bytes plus new ones).
cx_http_read_status cx_httpRead(cx_http_request_in* req, const char* data, size_t len,
                                const cx_http_limits& limits, size_t* used);

// The first header named name (any case), or nullptr.
const char* cx_httpFindHeader(const cx_http_request_in* req, const char* name);
