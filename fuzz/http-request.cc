// The RPC listener's request reader on what a client sends (input: a byte that sets the size
// of the pieces the bytes arrive in, then the bytes). Requests are read one after another as a
// kept-alive connection would; each is read to the same result whole and in pieces, never
// takes more than it was given, and never passes the caps.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "libcorvex/http-request.h"

namespace {

const cx_http_limits kLimits{512, 1024};

struct Result {
    cx_http_read_status status;
    size_t used;
    cx_http_request_in req;
};

Result readOne(const std::string& bytes, size_t step) {
    Result r{CX_HTTP_NEED_MORE, 0, {}};
    cx_httpReset(&r.req);
    size_t have = 0;
    while (r.status == CX_HTTP_NEED_MORE && have < bytes.size()) {
        have = std::min(bytes.size(), have + step);
        r.status = cx_httpRead(&r.req, bytes.data(), have, kLimits, &r.used);
        if (r.used > have)
            abort();
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t step = data[0] % 64 + 1;
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    while (!rest.empty()) {
        const Result whole = readOne(rest, rest.size());
        const Result pieces = readOne(rest, step);
        if (whole.status != pieces.status)
            abort();
        if (whole.status != CX_HTTP_COMPLETE)
            break;
        const cx_http_request_in& a = whole.req;
        const cx_http_request_in& b = pieces.req;
        if (whole.used != pieces.used || whole.used == 0 || a.method != b.method ||
            a.uri != b.uri || a.body != b.body || a.headers != b.headers ||
            a.keepAlive != b.keepAlive || a.body.size() > kLimits.maxBody || a.uri.empty())
            abort();
        rest.erase(0, whole.used);
    }
    return 0;
}
