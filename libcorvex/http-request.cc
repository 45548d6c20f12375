/*
 * Parses HTTP/1.0 and 1.1 requests from a buffer that may grow between calls. cx_httpRead waits
 * for a whole head, which settles how the body is delimited, then copies the body into the request
 * by length or chunk by chunk. Progress is kept in the request as a state and an offset, consumed,
 * counted from the start of the buffer. So until a request completes, each call must pass the same
 * bytes from the same start, with new ones after them; cx_httpReset comes before the next request.
 */
#include "libcorvex/http-request.h"

#include <string.h>
#include <strings.h>

#include <string_view>

namespace {

// A head leads to READING_BODY or READING_CHUNK_SIZE; chunk sizes and chunks then alternate until
// a size of 0 leads to the trailer. Completion has no state of its own, only a returned status.
enum State { READING_HEAD, READING_BODY, READING_CHUNK_SIZE, READING_CHUNK, READING_TRAILER };

// The longest line giving a chunk's size (with its extensions) that is read.
const size_t MAX_CHUNK_LINE = 1024;

const struct {
    std::string_view name;
    cx_http_method method;
} kMethods[] = {
    {"GET", CX_HTTP_GET},     {"POST", CX_HTTP_POST},       {"HEAD", CX_HTTP_HEAD},
    {"PUT", CX_HTTP_PUT},     {"DELETE", CX_HTTP_DELETE},   {"OPTIONS", CX_HTTP_OPTIONS},
    {"TRACE", CX_HTTP_TRACE}, {"CONNECT", CX_HTTP_CONNECT}, {"PATCH", CX_HTTP_PATCH},
};

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The next line of text (its end, "\n" or "\r\n", left out) and where the one after starts;
// false when no whole line is there yet.
bool nextLine(std::string_view text, size_t from, std::string_view* line, size_t* after) {
    // A start at or past the end of the text finds nothing, so it counts as no line yet; line and
    // after are then left unset.
    const size_t end = text.find('\n', from);
    if (end == std::string_view::npos)
        return false;
    *line = text.substr(from, end - from);
    if (!line->empty() && line->back() == '\r')
        line->remove_suffix(1);
    *after = end + 1;
    return true;
}

// Whether list (a comma-separated header value) holds token, in any case.
bool hasToken(const char* list, std::string_view token) {
    std::string_view rest = list;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        // For the last item comma is npos, and substr then takes all that is left.
        if (equalsNoCase(trim(rest.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

// Decimal or hexadecimal digits only, no sign, no overflow.
bool parseSize(std::string_view digits, int base, size_t* value) {
    if (digits.empty())
        return false;
    size_t v = 0;
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        // Tests v * base + d against SIZE_MAX without computing it. With a 64-bit size_t and base
        // 10, v = 1844674407370955161 still takes a 5 (giving SIZE_MAX) but not a 6.
        if (d < 0 || v > (SIZE_MAX - static_cast<size_t>(d)) / static_cast<size_t>(base))
            return false;
        v = v * static_cast<size_t>(base) + static_cast<size_t>(d);
    }
    *value = v;
    return true;
}

bool parseRequestLine(cx_http_request_in* req, std::string_view line) {
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are allowed, so a URI with a raw space in it is refused rather than cut.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return false;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    bool known = false;
    // Method names are compared in exact case, unlike header names: "get" is not known.
    for (const auto& m : kMethods)
        if (m.name == method) {
            req->method = m.method;
            known = true;
        }
    if (!known || uri.empty() || uri.find('\0') != std::string_view::npos)
        return false;
    if (version != "HTTP/1.0" && version != "HTTP/1.1")
        return false;
    req->uri.assign(uri);
    // The check above leaves only '0' or '1' as the last character.
    req->minor = version.back() - '0';
    return true;
}

// The line must not be empty, since front() is read at once; readHead stops at the empty line
// before calling this.
bool parseHeaderLine(cx_http_request_in* req, std::string_view line) {
    if (line.front() == ' ' || line.front() == '\t') {
        // A folded line continues the header before it.
        if (req->headers.empty())
            return false;
        std::string& value = req->headers.back().second;
        value += ' ';
        value += trim(line);
        return true;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    const std::string_view name = line.substr(0, colon);
    // A blank before the colon, as in "Host : a", makes the whole request bad.
    if (name.find_first_of(" \t") != std::string_view::npos)
        return false;
    req->headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
    return true;
}

// What the head says of the body and the connection; the reader's next state.
cx_http_read_status settleHead(cx_http_request_in* req, const cx_http_limits& limits) {
    // Points into a header's own string, which stays valid because the headers are not changed
    // here.
    const char* length = nullptr;
    bool chunked = false;
    for (const auto& [name, value] : req->headers) {
        if (equalsNoCase(name, "Content-Length")) {
            if (length != nullptr && strcmp(length, value.c_str()) != 0)
                return CX_HTTP_BAD;  // two lengths that differ: which body is meant is unclear
            length = value.c_str();
        } else if (equalsNoCase(name, "Transfer-Encoding")) {
            // Chunked is the one coding that can be undone here, so a list such as "gzip, chunked"
            // is refused.
            if (!equalsNoCase(trim(value), "chunked"))
                return CX_HTTP_BAD;
            chunked = true;
        }
    }
    const char* connection = cx_httpFindHeader(req, "Connection");
    // HTTP/1.1 keeps the connection open unless told "close"; HTTP/1.0 closes it unless told
    // "keep-alive".
    req->keepAlive = req->minor >= 1 ? connection == nullptr || !hasToken(connection, "close")
                                     : connection != nullptr && hasToken(connection, "keep-alive");
    const char* expect = cx_httpFindHeader(req, "Expect");
    const bool continueAsked = expect != nullptr && equalsNoCase(trim(expect), "100-continue");
    // Chunked framing takes precedence over a Content-Length, which is then not parsed. The total
    // is not known yet, so readChunks applies maxBody as each size arrives.
    if (chunked) {
        req->state = READING_CHUNK_SIZE;
        req->expectsContinue = continueAsked;
        return CX_HTTP_NEED_MORE;
    }
    // Without a length the size stays 0, and cx_httpRead completes the request at once with an
    // empty body.
    size_t size = 0;
    if (length != nullptr && !parseSize(trim(length), 10, &size))
        return CX_HTTP_BAD;
    if (size > limits.maxBody)
        return CX_HTTP_TOO_LARGE;
    req->bodyLeft = size;
    req->state = READING_BODY;
    req->expectsContinue = continueAsked && size > 0;
    return CX_HTTP_NEED_MORE;
}

cx_http_read_status readHead(cx_http_request_in* req, std::string_view data,
                             const cx_http_limits& limits) {
    // Empty lines before a request are skipped, as a client may send one after a body.
    size_t start = req->consumed;
    while (start < data.size() && (data[start] == '\r' || data[start] == '\n'))
        ++start;
    // This pattern also matches the end of "\r\n\r\n", so two searches cover both line ends, mixed
    // or not. The earlier end wins: in "GET / HTTP/1.0\n\n" bare is 14 and the head ends at 16.
    size_t end = data.find("\n\r\n", start);
    size_t bare = data.find("\n\n", start);
    size_t headEnd = std::string_view::npos;
    if (end != std::string_view::npos)
        headEnd = end + 3;
    if (bare != std::string_view::npos && bare + 2 < headEnd)
        headEnd = bare + 2;
    // Nothing has been stored in the request yet, so the next call simply scans again from the
    // same place. The cap applies to an unfinished head too, or a client could make the buffer
    // grow without end.
    if (headEnd == std::string_view::npos)
        return data.size() - start > limits.maxHead ? CX_HTTP_TOO_LARGE : CX_HTTP_NEED_MORE;
    if (headEnd - start > limits.maxHead)
        return CX_HTTP_TOO_LARGE;
    std::string_view line;
    size_t at = start;
    if (!nextLine(data, at, &line, &at) || !parseRequestLine(req, line))
        return CX_HTTP_BAD;
    while (nextLine(data, at, &line, &at) && !line.empty())
        if (!parseHeaderLine(req, line))
            return CX_HTTP_BAD;
    req->consumed = headEnd;
    return settleHead(req, limits);
}

// Each pass takes one whole unit and moves consumed past it, so a later call resumes there. For
// "5\r\nhello\r\n0\r\n\r\n" consumed goes 3, 10, 13, 15 and the body is "hello".
cx_http_read_status readChunks(cx_http_request_in* req, std::string_view data,
                               const cx_http_limits& limits) {
    for (;;) {
        std::string_view line;
        size_t after = 0;
        switch (req->state) {
            case READING_CHUNK_SIZE: {
                // The same cap whether the line is whole yet or not, so that the outcome does
                // not depend on how the bytes arrive.
                if (!nextLine(data, req->consumed, &line, &after))
                    return data.size() - req->consumed > MAX_CHUNK_LINE ? CX_HTTP_BAD
                                                                        : CX_HTTP_NEED_MORE;
                if (after - req->consumed > MAX_CHUNK_LINE)
                    return CX_HTTP_BAD;
                size_t size = 0;
                // Extensions after a semicolon are dropped: "1a;x=y" gives 26.
                if (!parseSize(trim(line.substr(0, line.find(';'))), 16, &size))
                    return CX_HTTP_BAD;
                // The body never grows past maxBody, so the subtraction cannot wrap, whereas
                // adding size to the body's length could.
                if (size > limits.maxBody - req->body.size())
                    return CX_HTTP_TOO_LARGE;
                req->consumed = after;
                req->bodyLeft = size;  // in the trailer: the bytes of it read so far
                req->state = size == 0 ? READING_TRAILER : READING_CHUNK;
                break;
            }
            case READING_CHUNK: {
                // The chunk's bytes and the line end after them.
                if (data.size() - req->consumed < req->bodyLeft + 1)
                    return CX_HTTP_NEED_MORE;
                const size_t at = req->consumed + req->bodyLeft;
                // A line end is at most two bytes, so three or more without a newline cannot be
                // one. The chunk is appended only after its line end is checked, so waiting here
                // never adds it twice.
                if (!nextLine(data, at, &line, &after))
                    return data.size() - at > 2 ? CX_HTTP_BAD : CX_HTTP_NEED_MORE;
                if (!line.empty())
                    return CX_HTTP_BAD;
                req->body.append(data.substr(req->consumed, req->bodyLeft));
                req->consumed = after;
                req->state = READING_CHUNK_SIZE;
                break;
            }
            default: {  // trailers, read and dropped up to the empty line, capped as a head
                const bool whole = nextLine(data, req->consumed, &line, &after);
                // Counts an unfinished line as well. After "A: 1\r\n" bodyLeft is 6, and the
                // closing "\r\n" makes seen 8.
                const size_t seen = req->bodyLeft + (whole ? after : data.size()) - req->consumed;
                if (seen > limits.maxHead)
                    return CX_HTTP_TOO_LARGE;
                if (!whole)
                    return CX_HTTP_NEED_MORE;
                req->bodyLeft = seen;
                req->consumed = after;
                if (line.empty())
                    return CX_HTTP_COMPLETE;
                break;
            }
        }
    }
}

}  // namespace

// Offsets start from 0 again, so the caller must first drop the finished request's bytes (the used
// count) from its buffer.
void cx_httpReset(cx_http_request_in* req) {
    req->method = CX_HTTP_GET;
    req->uri.clear();
    req->minor = 1;
    req->headers.clear();
    req->body.clear();
    // A large upload's room is not kept for the small requests that follow it.
    if (req->body.capacity() > 65536)
        req->body.shrink_to_fit();
    req->keepAlive = false;
    req->expectsContinue = false;
    req->state = READING_HEAD;
    req->bodyLeft = 0;
    req->consumed = 0;
}

cx_http_read_status cx_httpRead(cx_http_request_in* req, const char* data, size_t len,
                                const cx_http_limits& limits, size_t* used) {
    const std::string_view text(data, len);
    cx_http_read_status status = CX_HTTP_NEED_MORE;
    if (req->state == READING_HEAD) {
        status = readHead(req, text, limits);
        // A finished head also returns CX_HTTP_NEED_MORE, but with the state moved on, so the body
        // is tried in the same call.
        if (status != CX_HTTP_NEED_MORE)
            return status;
    }
    if (req->state == READING_BODY) {
        // A body with a length is copied only once it is all in the buffer; until then used covers
        // just the head.
        if (len - req->consumed < req->bodyLeft) {
            *used = req->consumed;
            return CX_HTTP_NEED_MORE;
        }
        req->body.assign(text.substr(req->consumed, req->bodyLeft));
        req->consumed += req->bodyLeft;
        req->bodyLeft = 0;
        status = CX_HTTP_COMPLETE;
    } else if (req->state != READING_HEAD) {
        status = readChunks(req, text, limits);
    }
    *used = req->consumed;
    // The body is already here, so there is no longer any reason to ask the client to go on and
    // send it.
    if (status == CX_HTTP_COMPLETE)
        req->expectsContinue = false;
    return status;
}

// Returns the first header of that name, in any case, or null. The pointer is into the request's
// own string and does not outlive a reset.
const char* cx_httpFindHeader(const cx_http_request_in* req, const char* name) {
    for (const auto& [key, value] : req->headers)
        if (equalsNoCase(key, name))
            return value.c_str();
    return nullptr;
}
