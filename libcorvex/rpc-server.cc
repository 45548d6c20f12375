/*
 * Serves the session's RPC interface, its web client files and torrent uploads over HTTP. A
 * request passes the address, password and host checks in that order; the path after the
 * configured URL then picks a handler, and everything but web files and uploads must first show
 * the current session id in a header. RPC calls are answered through a callback, so each waiting
 * request has a record in a list on the server, which lets the listener be stopped while replies
 * are outstanding. Starting, stopping and freeing run on the session's event thread, and the
 * setters hand such work over to it.
 */
#include "libcorvex/rpc-server.h"

#include <event2/buffer.h>
#include <openssl/crypto.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/crypto.h"
#include "libcorvex/cxevent.h"
#include "libcorvex/http-server.h"
#include "libcorvex/log.h"
#include "libcorvex/net.h"
#include "libcorvex/platform.h"
#include "libcorvex/rpcimpl.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"
#include "libcorvex/web.h"

static const char MY_NAME[] = "RPC Server";
static const char MY_REALM[] = "Corvex";
static const char CX_RPC_SESSION_ID_HEADER[] = "X-Corvex-Session-Id";

// SESSION_ID_LEN counts both the random bytes drawn and the characters of the id, since each byte
// gives one character.
enum {
    SESSION_ID_LEN = 48,
    SESSION_ID_LIFETIME_SECS = 3600,
    STATIC_FILE_EXPIRY_SECS = 86400,
    // Limits on what a client may send: a request line and headers, and a body (an upload of a
    // .torrent file or a torrent-add holding one in Base64).
    MAX_HEADERS_BYTES = 64 * 1024,
    // Base64 turns 3 bytes into 4 characters, so a torrent-add of 16 MiB carries at most about 12
    // MiB of metainfo, less the JSON around it.
    MAX_BODY_BYTES = 16 * 1024 * 1024,
    // A connection with nothing to read or write for this long is closed, so that silent or
    // half-sent requests cannot hold descriptors for good; clients open a new one.
    IDLE_SECS = 20
};

// Settings and listener state in one object. The plain fields have no initialisers here and rely
// on cx_rpcInit creating the object with its members zeroed.
struct cx_rpc_server {
    bool isEnabled;
    bool isPasswordEnabled;
    bool isWhitelistEnabled;
    int port;
    // Prefix that request paths must start with; "web/", "rpc" or "upload" is looked for directly
    // behind it, so a separating slash has to be part of this text.
    std::string url;
    cx_address bindAddress;
    // Text form of bindAddress, written by setBindAddress; the listener is opened with this text
    // and not with the binary form.
    char bindAddressText[CX_INET6_ADDRSTRLEN];
    // Null while stopped, and also while isRunning is true if the port could not be bound.
    cx_http_server* httpd;
    bool isRunning;  // started, whether or not the port could be bound
    struct cx_session* session;
    std::string username;
    // What cx_ssha1 made of the password, or the caller's own text if that began with '{'.
    std::string salted_password;
    // The Authorization value that last matched, so that a client repeating it is not decoded
    // and hashed again; forgotten when the user name or password changes.
    std::string acceptedAuthorization;
    // The list as it was given, kept so that the getter returns the same text; the vector below
    // holds its split patterns and is the one that is matched.
    std::string whitelistStr;
    std::vector<std::string> whitelist;
    // Empty until first needed; read it through currentSessionId, which replaces it once it has
    // expired.
    std::string sessionId;
    time_t sessionIdExpiresAt;
    // Set once deflateInit2 has succeeded; from then on the stream is reset and reused for each
    // reply until closeServer ends it.
    bool isStreamInitialized;
    z_stream stream;
    // Requests waiting for a reply, linked through their records (no allocation per request);
    // forgotten when the listener goes, since freeing it frees them.
    struct ResponseData* pending;
};

// Ties an RPC call to the HTTP request that waits for it. rpcResponseFunc deletes it, also when
// the listener stopped first; stopServer only unlinks it, because the RPC code still holds the
// pointer.
struct ResponseData {
    // Null once stopServer has run, which tells rpcResponseFunc that nobody is left to answer;
    // server is cleared along with it.
    cx_http_exchange* req;
    cx_rpc_server* server;
    // Noted when the request arrives, so the callback need not read the headers again.
    bool acceptsGzip;
    ResponseData* prev;
    ResponseData* next;
};

namespace {

// ---- settings ------------------------------------------------------------------------------

void missingKey(const char* key) {
    cx_nerr(MY_NAME, "Couldn't find settings key \"%s\"", key);
}

bool findBool(cx_benc* settings, const char* key, bool* setme) {
    if (cx_bencDictFindBool(settings, key, setme))
        return true;
    missingKey(key);
    return false;
}

const char* findStr(cx_benc* settings, const char* key) {
    const char* str = nullptr;
    if (cx_bencDictFindStr(settings, key, &str))
        return str;
    missingKey(key);
    return nullptr;
}

// Falls back to the any-address when text is null, malformed or not IPv4, so the server has an
// address to listen on even with a bad setting.
void setBindAddress(cx_rpc_server* server, const char* text) {
    server->bindAddress = cx_inaddr_any;
    if (text != nullptr) {
        cx_address addr;
        if (!cx_address_from_string(&addr, text))
            cx_nerr(MY_NAME, "%s is not a valid address", text);
        else if (addr.type != CX_AF_INET)
            cx_nerr(MY_NAME, "%s is not an IPv4 address. RPC listeners must be IPv4", text);
        else
            server->bindAddress = addr;
    }
    // The text is made from the address finally chosen, so after a rejected setting it shows the
    // fallback and not the rejected text.
    cx_address_to_string_with_buf(&server->bindAddress, server->bindAddressText,
                                  sizeof(server->bindAddressText));
}

// ---- session id ----------------------------------------------------------------------------

const char* currentSessionId(cx_rpc_server* server) {
    const time_t now = cx_time();
    if (server->sessionId.empty() || now >= server->sessionIdExpiresAt) {
        static const char pool[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        unsigned char buf[SESSION_ID_LEN];
        cx_cryptoRandBuf(buf, sizeof(buf));
        server->sessionId.clear();
        // sizeof(pool) counts the terminating NUL, hence the - 1, which leaves 62 characters. A
        // byte of 200 gives 200 % 62 = 14, the character 'e'.
        for (unsigned char c : buf)
            server->sessionId += pool[c % (sizeof(pool) - 1)];
        server->sessionIdExpiresAt = now + SESSION_ID_LIFETIME_SECS;
    }
    return server->sessionId.c_str();
}

// ---- request headers -----------------------------------------------------------------------

// The request headers the server looks at, found in one pass over the list; nullptr when absent.
// The first of repeated headers counts.
struct RequestHeaders {
    const char* acceptEncoding = nullptr;
    const char* authorization = nullptr;
    const char* contentType = nullptr;
    const char* host = nullptr;
    const char* sessionId = nullptr;
};

// A filled slot is left alone, which is what makes the first of several equal headers win.
void keepFirst(const char** slot, const char* value) {
    if (*slot == nullptr)
        *slot = value;
}

RequestHeaders readHeaders(cx_http_exchange* req) {
    // Each entry pairs a header name with the member that receives it, so reading another header
    // takes one new member and one new row. The stored length lets most headers be skipped without
    // a text comparison.
    static const struct {
        const char* name;
        size_t len;
        const char* RequestHeaders::*slot;
    } wanted[] = {
        {"Accept-Encoding", sizeof("Accept-Encoding") - 1, &RequestHeaders::acceptEncoding},
        {"Authorization", sizeof("Authorization") - 1, &RequestHeaders::authorization},
        {"Content-Type", sizeof("Content-Type") - 1, &RequestHeaders::contentType},
        {"Host", sizeof("Host") - 1, &RequestHeaders::host},
        {CX_RPC_SESSION_ID_HEADER, sizeof(CX_RPC_SESSION_ID_HEADER) - 1,
         &RequestHeaders::sessionId},
    };
    RequestHeaders found;
    for (const auto& [key, value] : cx_httpExchangeRequest(req)->headers)
        for (const auto& w : wanted)
            if (key.size() == w.len && strcasecmp(key.c_str(), w.name) == 0)
                keepFirst(&(found.*w.slot), value.c_str());
    return found;
}

// Any mention of "gzip" in the header counts; quality values are not evaluated.
bool acceptsGzip(const RequestHeaders& headers) {
    return headers.acceptEncoding != nullptr && strstr(headers.acceptEncoding, "gzip") != nullptr;
}

// ---- replies -------------------------------------------------------------------------------

void addHeader(cx_http_exchange* req, const char* key, const char* value) {
    cx_httpAddReplyHeader(req, key, value);
}

// Sends the reply, written at once where the socket takes it. req is gone afterwards.
void sendReply(cx_http_exchange* req, int code, const char* reason, struct evbuffer* body) {
    const size_t len = evbuffer_get_length(body);
    // evbuffer_pullup with -1 joins the buffer's chunks into one contiguous block, which the
    // single data pointer needs. An empty buffer is sent as "" with length 0.
    const void* data = len > 0 ? static_cast<const void*>(evbuffer_pullup(body, -1)) : "";
    cx_httpSendReply(req, code, reason, data != nullptr ? data : "", data != nullptr ? len : 0);
}

// Builds a small HTML page from the code and its standard text. The optional text is appended as
// it is, so callers pass ready markup; null leaves just the heading.
void sendSimpleResponse(cx_http_exchange* req, int code, const char* text) {
    const char* code_text = cx_webGetResponseStr(code);
    struct evbuffer* body = evbuffer_new();
    if (body == nullptr)
        return;
    evbuffer_add_printf(body, "<h1>%d: %s</h1>", code, code_text);
    if (text != nullptr)
        evbuffer_add_printf(body, "%s", text);
    sendReply(req, code, code_text, body);
    evbuffer_free(body);
}

// Deflates content into out in gzip form when that is smaller; false (out untouched) when not.
// The fastest level: the replies are JSON that shrinks well at any level, and the client is
// nearly always on the loopback interface, where deflating costs more time than it saves.
bool gzipInto(cx_rpc_server* server, struct evbuffer* out, const void* content, size_t len) {
    if (!server->isStreamInitialized) {
        memset(&server->stream, 0, sizeof(server->stream));
        // Window bits of 31 are zlib's 15 for the largest window plus 16 for a gzip wrapper in
        // place of the zlib one, to match the "gzip" that addResponse announces.
        if (deflateInit2(&server->stream, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK)
            return false;
        server->isStreamInitialized = true;
    }
    // avail_in and avail_out are 32-bit counts, so a longer reply would be cut by the casts below;
    // it is sent uncompressed instead.
    if (len == 0 || len > UINT32_MAX)
        return false;
    struct evbuffer_iovec space;
    // Asks for one contiguous extent as large as the input. Reserved space is not part of the
    // buffer until it is committed, so the early returns leave out as it was.
    if (evbuffer_reserve_space(out, static_cast<ev_ssize_t>(len), &space, 1) != 1 ||
        space.iov_len < len)
        return false;
    z_stream* s = &server->stream;
    s->next_in = static_cast<Bytef*>(const_cast<void*>(content));
    s->avail_in = static_cast<uInt>(len);
    s->next_out = static_cast<Bytef*>(space.iov_base);
    // The output space is capped at the input's size, and that cap is the size test. For 1000
    // bytes of input that deflate to 300, avail_out ends at 700 and produced is 300; if more than
    // 1000 were needed, deflate would stop short of Z_STREAM_END.
    s->avail_out = static_cast<uInt>(len);
    const int state = deflate(s, Z_FINISH);
    const size_t produced = len - s->avail_out;
    // Done whatever the result was, because the stream is shared: an unfinished one would
    // otherwise run on into the next reply.
    deflateReset(s);
    if (state != Z_STREAM_END)
        return false;
    space.iov_len = produced;
    return evbuffer_commit_space(out, &space, 1) == 0;
}

// The Content-Encoding header is added only after compression has succeeded, so it cannot be
// attached to plain content. As it adds a header, it has to run before sendReply.
void addResponse(cx_rpc_server* server, cx_http_exchange* req, bool gzip, struct evbuffer* out,
                 const void* content, size_t len) {
    if (gzip && gzipInto(server, out, content, len))
        addHeader(req, "Content-Encoding", "gzip");
    else
        evbuffer_add(out, content, len);
}

// ---- web client files ----------------------------------------------------------------------

const char* mimetypeGuess(const std::string& path) {
    static const struct {
        const char* suffix;
        const char* mime_type;
    } types[] = {{"css", "text/css"},
                 {"gif", "image/gif"},
                 {"html", "text/html"},
                 {"ico", "image/vnd.microsoft.icon"},
                 {"js", "application/javascript"},
                 {"png", "image/png"}};
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos)
        for (const auto& t : types)
            if (path.compare(dot + 1, std::string::npos, t.suffix) == 0)
                return t.mime_type;
    return "application/octet-stream";
}

// Writes the time in GMT in the form HTTP dates use. If it cannot be converted or formatted, the
// header is left out and the reply still goes out.
void addHttpDate(cx_http_exchange* req, const char* key, time_t when) {
    struct tm tm;
    char buf[64];
    if (gmtime_r(&when, &tm) != nullptr &&
        strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm) > 0)
        addHeader(req, key, buf);
}

// Reads the whole file into memory, sends it and frees it. Only GET is served; the Allow header
// names that for clients refused with 405.
void serveFile(cx_rpc_server* server, cx_http_exchange* req, bool gzip,
               const std::string& filename) {
    if (cx_httpExchangeRequest(req)->method != CX_HTTP_GET) {
        addHeader(req, "Allow", "GET");
        sendSimpleResponse(req, 405, nullptr);
        return;
    }
    size_t len = 0;
    uint8_t* file = cx_loadFile(filename.c_str(), &len);
    if (file == nullptr) {
        const std::string text = filename + " (" + cx_strerror(errno) + ")";
        sendSimpleResponse(req, 404, text.c_str());
        return;
    }
    const time_t now = time(nullptr);
    addHeader(req, "Content-Type", mimetypeGuess(filename));
    addHttpDate(req, "Date", now);
    // Lets browsers keep the file for a day, so a changed web client may not show up at once for
    // someone who already has it cached.
    addHttpDate(req, "Expires", now + STATIC_FILE_EXPIRY_SECS);
    struct evbuffer* out = evbuffer_new();
    if (out != nullptr) {
        addResponse(server, req, gzip, out, file, len);
        sendReply(req, 200, "OK", out);
        evbuffer_free(out);
    }
    cx_free(file);
}

void handleWebClient(cx_rpc_server* server, cx_http_exchange* req, const RequestHeaders& headers) {
    const char* webClientDir = cx_getWebClientDir(server->session);
    if (webClientDir == nullptr || *webClientDir == '\0') {
        sendSimpleResponse(
            req, 404,
            "<p>Couldn't find Corvex's web interface files!</p>"
            "<p>Users: to tell Corvex where to look, set the CORVEX_WEB_HOME environment variable "
            "to the folder where the web interface's index.html is located.</p>"
            "<p>Package Builders: to set a custom default at compile time, #define "
            "PACKAGE_DATA_DIR in libcorvex/platform.c or tweak cx_getMantleDir() by hand.</p>");
        return;
    }
    // Skips the URL prefix and the 4 characters of "web/", both of which handleRequest has already
    // matched, so the offset is within the path. With the prefix "/corvex/",
    // "/corvex/web/style.css?v=2" leaves "style.css?v=2".
    std::string subpath = cx_httpExchangeRequest(req)->uri.substr(server->url.size() + 4);
    const size_t query = subpath.find('?');
    // The query goes first, so that dots in it do not trip the check below and "web/?x=1" still
    // ends up as an empty path, meaning index.html.
    if (query != std::string::npos)
        subpath.erase(query);
    if (subpath.find("..") != std::string::npos) {
        sendSimpleResponse(req, 404, "<p>Tsk, tsk.</p>");
        return;
    }
    if (subpath.empty())
        subpath = "index.html";
    serveFile(server, req, acceptsGzip(headers), std::string(webClientDir) + "/" + subpath);
}

// ---- upload ----------------------------------------------------------------------------------

// A part's body as a torrent-add of a URL or of bencoded metainfo; false for anything else.
bool addTorrentFromPart(cx_session* session, std::string body, bool paused) {
    // The line break before the next boundary belongs to the multipart delimiter, but
    // cx_rpcExtractParts leaves it on the body. It has to go before the text is tested as a URL or
    // encoded as metainfo.
    if (body.size() > 1 && body.compare(body.size() - 2, 2, "\r\n") == 0)
        body.resize(body.size() - 2);
    // Builds the same JSON request a client would send, so an upload takes the same path as a
    // torrent-add over RPC.
    cx_benc top;
    cx_bencInitDict(&top, 2);
    cx_bencDictAddStr(&top, "method", "torrent-add");
    cx_benc* args = cx_bencDictAddDict(&top, "arguments", 2);
    cx_bencDictAddBool(args, "paused", paused);
    bool handled = true;
    cx_benc probe;
    if (cx_urlIsValid(body.c_str(), static_cast<int>(body.size()))) {
        // A URL goes in as "filename" and the content of a .torrent file as "metainfo".
        cx_bencDictAddStr(args, "filename", body.c_str());
    } else if (cx_bencLoad(body.data(), body.size(), &probe, nullptr) == 0) {
        // The parse only shows that the body is bencoded; the result is dropped, and the raw bytes
        // are what gets passed on, in Base64 because JSON text cannot hold arbitrary binary.
        cx_bencFree(&probe);
        int b64len = 0;
        char* b64 = cx_base64_encode(body.data(), static_cast<int>(body.size()), &b64len);
        if (b64 != nullptr)
            cx_bencDictAddStr(args, "metainfo", b64);
        else
            handled = false;
        cx_free(b64);
    } else {
        handled = false;
    }
    if (handled) {
        int len = 0;
        char* json = cx_bencToStr(&top, CX_FMT_JSON_LEAN, &len);
        // No callback is given, so the outcome is not seen here: true means that the request was
        // handed over, not that the torrent was added.
        cx_rpc_request_exec_json(session, json, len, nullptr, nullptr);
        cx_free(json);
    }
    cx_bencFree(&top);
    return handled;
}

// Sends the JSON text of an upload's result without the HTML heading that sendSimpleResponse would
// put in front of it.
void sendUploadReply(cx_http_exchange* req, int code, const char* text) {
    struct evbuffer* body = evbuffer_new();
    if (body == nullptr)
        return;
    evbuffer_add_printf(body, "%s", text);
    sendReply(req, code, cx_webGetResponseStr(code), body);
    evbuffer_free(body);
}

// handleRequest routes uploads here before its session header check, so the id is checked here
// instead: it has to come as a form part whose headers name the session id header.
void handleUpload(cx_rpc_server* server, cx_http_exchange* req, const RequestHeaders& headers) {
    if (cx_httpExchangeRequest(req)->method != CX_HTTP_POST) {
        sendSimpleResponse(req, 405, nullptr);
        return;
    }
    const char* uri = cx_httpExchangeRequest(req)->uri.c_str();
    const char* query = strchr(uri, '?');
    // Read from the query and applied to every torrent of the upload.
    const bool paused = query != nullptr && strstr(query + 1, "paused=true") != nullptr;
    const std::string& body = cx_httpExchangeRequest(req)->body;
    const std::vector<cx_mimepart> parts =
        cx_rpcExtractParts(headers.contentType, body.data(), body.size());
    // A copy, so that the comparison does not depend on the server's string staying unchanged.
    const std::string id = currentSessionId(server);
    bool accepted = false;
    for (const cx_mimepart& p : parts) {
        if (p.headers.find(CX_RPC_SESSION_ID_HEADER) != std::string::npos) {
            // Compared as a prefix because the part's body still ends in a line break: a
            // 48-character id arrives as 50 bytes. The first part that names the header decides,
            // and later ones are not looked at.
            accepted = p.body.compare(0, id.size(), id) == 0 && p.body.size() >= id.size();
            break;
        }
    }
    if (!accepted) {
        sendUploadReply(req, 409, "{ \"success\": false, \"msg\": \"Bad Session-Id\" }");
        return;
    }
    // The loop covers all parts, the one with the session id too; a part that is neither a URL nor
    // bencoded is passed over, and the results are not reported.
    for (const cx_mimepart& p : parts)
        addTorrentFromPart(server->session, p.body, paused);
    sendUploadReply(req, 200, "{ \"success\": true, \"msg\": \"Torrent Added\" }");
}

// ---- RPC -----------------------------------------------------------------------------------

ResponseData* newResponseData(cx_rpc_server* server, cx_http_exchange* req, bool gzip) {
    // Puts the record at the head of the list: its next is the old head, whose prev is then
    // pointed back at it.
    auto* data = new ResponseData{req, server, gzip, nullptr, server->pending};
    if (data->next != nullptr)
        data->next->prev = data;
    server->pending = data;
    return data;
}

// Takes the record out of the pending list without deleting it. A null prev means it is the head,
// so server->pending moves on; data->server must therefore still be set, which holds until
// stopServer clears it.
void forgetResponseData(ResponseData* data) {
    if (data->prev != nullptr)
        data->prev->next = data->next;
    else
        data->server->pending = data->next;
    if (data->next != nullptr)
        data->next->prev = data->prev;
    data->prev = data->next = nullptr;
}

// Receives the RPC reply and ends the life of the record on every path, so it must run just once
// per record.
void rpcResponseFunc(cx_session* /*session*/, struct evbuffer* response, void* user_data) {
    auto* data = static_cast<ResponseData*>(user_data);
    // stopServer has already unlinked the record and cleared its server, so forgetResponseData
    // must not be called here.
    if (data->req == nullptr) {  // the listener went away meanwhile
        delete data;
        return;
    }
    // Unlinked before sending, because the exchange is gone after the reply and stopServer must
    // not find a record that refers to it.
    forgetResponseData(data);
    if (!data->acceptsGzip) {
        // The reply's own buffer is handed over as it is: no copy, no second buffer.
        addHeader(data->req, "Content-Type", "application/json; charset=UTF-8");
        sendReply(data->req, 200, "OK", response);
        delete data;
        return;
    }
    struct evbuffer* out = evbuffer_new();
    if (out != nullptr) {
        const size_t len = evbuffer_get_length(response);
        const void* content = evbuffer_pullup(response, -1);
        addResponse(data->server, data->req, true, out, content, len);
        addHeader(data->req, "Content-Type", "application/json; charset=UTF-8");
        sendReply(data->req, 200, "OK", out);
        evbuffer_free(out);
    } else {
        sendSimpleResponse(data->req, 500, nullptr);
    }
    delete data;
}

// A GET carries its call in the query and a POST carries it as JSON in the body. Both give the
// record to rpcResponseFunc, which deletes it, so data must not be used after the exec call. A GET
// without a query is refused with 405.
void handleRpc(cx_rpc_server* server, cx_http_exchange* req, bool gzip) {
    const cx_http_request_in* in = cx_httpExchangeRequest(req);
    const char* query = strchr(in->uri.c_str(), '?');
    if (in->method == CX_HTTP_GET && query != nullptr) {
        ResponseData* data = newResponseData(server, req, gzip);
        cx_rpc_request_exec_uri(server->session, query + 1, -1, rpcResponseFunc, data);
    } else if (in->method == CX_HTTP_POST) {
        ResponseData* data = newResponseData(server, req, gzip);
        cx_rpc_request_exec_json(server->session, in->body.data(),
                                 static_cast<int>(in->body.size()), rpcResponseFunc, data);
    } else {
        addHeader(req, "Allow", "GET, POST");
        sendSimpleResponse(req, 405, nullptr);
    }
}

// ---- checks --------------------------------------------------------------------------------

bool isAddressAllowed(const cx_rpc_server* server, const char* address) {
    if (!server->isWhitelistEnabled)
        return true;
    for (const std::string& pattern : server->whitelist)
        if (cx_wildmat(address, pattern.c_str()))
            return true;
    return false;
}

// While no password guards the server, a web page could reach it through a host name that
// resolves to the loopback address; only requests naming an address, "localhost" or a
// whitelisted name are served then.
bool isHostAllowed(const cx_rpc_server* server, const RequestHeaders& headers) {
    if (server->isPasswordEnabled)
        return true;
    const char* header = headers.host;
    if (header == nullptr)
        return true;  // an HTTP/1.0 client that names no host
    std::string host = header;
    // Removes the port. A bracketed IPv6 address is cut at its bracket, since it contains colons
    // itself: "[::1]:80" has its ']' at 4 and gives the 3 characters "::1", while "localhost:80"
    // is cut at the colon. A missing ']' gives an empty name, which is refused.
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
    } else {
        const size_t colon = host.find(':');
        if (colon != std::string::npos)
            host.erase(colon);
    }
    if (host.empty())
        return false;
    cx_address addr;
    if (strcasecmp(host.c_str(), "localhost") == 0 || cx_address_from_string(&addr, host.c_str()))
        return true;
    // The patterns are used for host names even if the address whitelist is switched off.
    for (const std::string& pattern : server->whitelist)
        if (cx_wildmat(host.c_str(), pattern.c_str()))
            return true;
    return false;
}

// Accepts the Basic scheme only. A header equal to the last accepted one passes without decoding;
// any other is decoded, split and checked against the stored user name and salted hash.
bool credentialsMatch(cx_rpc_server* server, const RequestHeaders& headers) {
    const char* auth = headers.authorization;
    if (auth == nullptr || strncasecmp(auth, "basic ", 6) != 0)
        return false;
    const std::string& known = server->acceptedAuthorization;
    const size_t auth_len = strlen(auth);
    // Compared in constant time, as the stored hash is, so the reply time tells nothing.
    if (!known.empty() && known.size() == auth_len &&
        CRYPTO_memcmp(known.data(), auth, auth_len) == 0)
        return true;
    int len = 0;
    char* decoded = cx_base64_decode(auth + 6, -1, &len);
    std::string text = decoded != nullptr ? std::string(decoded, static_cast<size_t>(len)) : "";
    cx_free(decoded);
    // Split at the first colon: a password may contain colons, a user name may not. "ann:a:b"
    // gives the user "ann" and the password "a:b".
    const size_t colon = text.find(':');
    if (text.empty() || colon == std::string::npos)
        return false;
    const std::string user = text.substr(0, colon);
    const std::string pass = text.substr(colon + 1);
    if (user != server->username ||
        !cx_ssha1_matches(server->salted_password.c_str(), pass.c_str()))
        return false;
    // Reached only after a full match, so a failed attempt cannot displace or fill the remembered
    // value.
    server->acceptedAuthorization.assign(auth, auth_len);
    return true;
}

// Without the header the request is invalid at once; otherwise currentSessionId may renew an
// expired id, which makes the client's old one fail.
bool isSessionIdValid(cx_rpc_server* server, const RequestHeaders& headers) {
    return headers.sessionId != nullptr && strcmp(headers.sessionId, currentSessionId(server)) == 0;
}

// Answers 409 with the current id in a header. That is how a client gets its first id and how it
// recovers after a renewal: it repeats the request with the id it was given.
void sendSessionIdConflict(cx_rpc_server* server, cx_http_exchange* req) {
    const char* id = currentSessionId(server);
    addHeader(req, CX_RPC_SESSION_ID_HEADER, id);
    char* text = cx_strdup_printf(
        "<p>Your request had an invalid session-id header.</p>"
        "<p>To fix this, follow these steps:"
        "<ol><li> When reading a response, get its X-Corvex-Session-Id header and remember it"
        "<li> Add the updated header to your outgoing requests"
        "<li> When you get this 409 error message, resend your request with the updated header"
        "</ol></p>"
        "<p>This requirement has been added to help prevent "
        "<a href=\"https://en.wikipedia.org/wiki/Cross-site_request_forgery\">CSRF</a> "
        "attacks.</p>"
        "<p><code>%s: %s</code></p>",
        CX_RPC_SESSION_ID_HEADER, id);
    sendSimpleResponse(req, 409, text);
    cx_free(text);
}

// Entry point for each request the HTTP server delivers. The order matters: each check answers and
// returns on failure, so later steps can rely on the earlier ones, and the handlers can rely on
// the URL prefix having matched.
void handleRequest(cx_http_exchange* req, void* arg) {
    auto* server = static_cast<cx_rpc_server*>(arg);
    addHeader(req, "Server", MY_REALM);
    if (!isAddressAllowed(server, cx_httpExchangePeer(req))) {
        sendSimpleResponse(
            req, 403,
            "<p>Unauthorized IP Address.</p>"
            "<p>Either disable the IP address whitelist or add your address to it.</p>"
            "<p>If you're editing settings.json, see the 'rpc-whitelist' and "
            "'rpc-whitelist-enabled' entries.</p>"
            "<p>If you're still using ACLs, use a whitelist instead. See the corvex-daemon "
            "manpage for details.</p>");
        return;
    }
    const RequestHeaders headers = readHeaders(req);
    if (server->isPasswordEnabled && !credentialsMatch(server, headers)) {
        addHeader(req, "WWW-Authenticate", "Basic realm=\"Corvex\"");
        sendSimpleResponse(req, 401, "Unauthorized User");
        return;
    }
    if (!isHostAllowed(server, headers)) {
        sendSimpleResponse(req, 421, "<p>Unknown host name.</p>");
        return;
    }
    const char* uri = cx_httpExchangeRequest(req)->uri.c_str();
    if (strncmp(uri, server->url.c_str(), server->url.size()) != 0) {
        // Any path outside the prefix is sent to the web client, so opening the bare address in a
        // browser leads there.
        char* location = cx_strdup_printf("%sweb/", server->url.c_str());
        addHeader(req, "Location", location);
        cx_free(location);
        sendSimpleResponse(req, 301, nullptr);
        return;
    }
    const char* rest = uri + server->url.size();
    // Web files and uploads come before the session header check: a browser loading a page cannot
    // add the header, and an upload carries the id in its body. Everything after that needs the
    // id, so even an unknown path gets 409 before it can get 404.
    if (strncmp(rest, "web/", 4) == 0)
        handleWebClient(server, req, headers);
    else if (strncmp(rest, "upload", 6) == 0)
        handleUpload(server, req, headers);
    else if (!isSessionIdValid(server, headers))
        sendSessionIdConflict(server, req);
    else if (strncmp(rest, "rpc", 3) == 0)
        handleRpc(server, req, acceptsGzip(headers));
    else
        sendSimpleResponse(req, 404, uri);
}

// ---- listening -----------------------------------------------------------------------------

void startServer(cx_rpc_server* server) {
    if (server->isRunning)
        return;
    // Set before binding and kept if that fails, so a later port change still goes through
    // restartServer and tries again.
    server->isRunning = true;
    const cx_http_server_limits limits = {{MAX_HEADERS_BYTES, MAX_BODY_BYTES}, IDLE_SECS};
    server->httpd = cx_httpServerNew(server->session->event_base, server->bindAddressText,
                                     server->port, limits, handleRequest, server);
    if (server->httpd == nullptr)
        cx_nerr(MY_NAME, "Couldn't bind to %s:%d", server->bindAddressText, server->port);
}

// Detaches the waiting requests and then frees the listener. The records stay allocated until
// their RPC calls finish.
void stopServer(cx_rpc_server* server) {
    for (ResponseData* data = server->pending; data != nullptr;) {
        // Saved first, because the record's own links are cleared in the loop.
        ResponseData* next = data->next;
        data->req = nullptr;
        data->server = nullptr;
        data->prev = data->next = nullptr;
        data = next;
    }
    server->pending = nullptr;
    // Comes after the loop: it frees the exchanges, so by then no record may still point to one.
    cx_httpServerFree(server->httpd);
    server->httpd = nullptr;
    server->isRunning = false;
}

// Looks at the flag when it runs and not when it was queued, so after several quick changes the
// last value decides.
void onEnabledChanged(void* vserver) {
    auto* server = static_cast<cx_rpc_server*>(vserver);
    if (server->isEnabled)
        startServer(server);
    else
        stopServer(server);
}

// Reopens the listener with the current settings; a server that is not running stays stopped.
void restartServer(void* vserver) {
    auto* server = static_cast<cx_rpc_server*>(vserver);
    if (server->isRunning) {
        stopServer(server);
        startServer(server);
    }
}

void startServerInEventThread(void* vserver) {
    startServer(static_cast<cx_rpc_server*>(vserver));
}

// Last step of cx_rpcClose, on the event thread. Records still waiting for an RPC reply no longer
// refer to the server after stopServer, so deleting it leaves them valid.
void closeServer(void* vserver) {
    auto* server = static_cast<cx_rpc_server*>(vserver);
    stopServer(server);
    if (server->isStreamInitialized)
        deflateEnd(&server->stream);
    delete server;
}

}  // namespace

cx_rpc_server* cx_rpcInit(struct cx_session* session, cx_benc* settings) {
    // The empty parentheses matter: they zero the flags, pointers, port and stream state, so a
    // missing setting leaves its feature off and the listener counts as stopped.
    auto* server = new cx_rpc_server();
    server->session = session;
    server->port = CX_DEFAULT_RPC_PORT;  // kept when the setting is missing or out of range
    bool flag = false;
    int64_t i = 0;
    if (findBool(settings, "rpc-enabled", &flag))
        server->isEnabled = flag;
    // The range is tested on the 64-bit value before the cast. 4294976387, for example, would be
    // cut to 9091 and look valid; here it becomes 0, which cx_rpcSetPort ignores, so the default
    // stays.
    if (cx_bencDictFindInt(settings, "rpc-port", &i))
        cx_rpcSetPort(server, i < 1 || i > 65535 ? 0 : static_cast<int>(i));
    else
        missingKey("rpc-port");
    if (const char* url = findStr(settings, "rpc-url"))
        cx_rpcSetUrl(server, url);
    if (findBool(settings, "rpc-whitelist-enabled", &flag))
        server->isWhitelistEnabled = flag;
    if (findBool(settings, "rpc-authentication-required", &flag))
        server->isPasswordEnabled = flag;
    if (const char* whitelist = findStr(settings, "rpc-whitelist"))
        cx_rpcSetWhitelist(server, whitelist);
    if (const char* username = findStr(settings, "rpc-username"))
        cx_rpcSetUsername(server, username);
    if (const char* password = findStr(settings, "rpc-password"))
        cx_rpcSetPassword(server, password);
    setBindAddress(server, findStr(settings, "rpc-bind-address"));
    if (server->isEnabled) {
        cx_ninf(MY_NAME, "Serving RPC and Web requests on port 127.0.0.1:%d%s", server->port,
                server->url.c_str());
        // Queued only now that URL, credentials, whitelist and bind address are set, so that the
        // first request meets the complete settings.
        cx_runInEventThread(session, startServerInEventThread, server);
        if (server->isWhitelistEnabled)
            cx_ninf(MY_NAME, "%s", "Whitelist enabled");
        if (server->isPasswordEnabled)
            cx_ninf(MY_NAME, "%s", "Password required");
    }
    return server;
}

// The server is deleted on the event thread and the caller's pointer is cleared, so calling this
// again with the same pointer does nothing.
void cx_rpcClose(cx_rpc_server** server) {
    if (*server != nullptr)
        cx_runInEventThread((*server)->session, closeServer, *server);
    *server = nullptr;
}

void cx_rpcSetEnabled(cx_rpc_server* server, bool isEnabled) {
    server->isEnabled = isEnabled;
    cx_runInEventThread(server->session, onEnabledChanged, server);
}

bool cx_rpcIsEnabled(const cx_rpc_server* server) {
    return server->isEnabled;
}

// An invalid or unchanged port is ignored without an error. The listener is restarted only if the
// server is enabled and the session has its event thread; otherwise the new port is used at the
// next start.
void cx_rpcSetPort(cx_rpc_server* server, int port) {
    if (port < 1 || port > 65535 || port == server->port)
        return;
    server->port = port;
    if (server->isEnabled && server->session != nullptr && server->session->events != nullptr)
        cx_runInEventThread(server->session, restartServer, server);
}

int cx_rpcGetPort(const cx_rpc_server* server) {
    return server->port;
}

// Takes effect with the next request, since the prefix is compared each time; the listener need
// not restart.
void cx_rpcSetUrl(cx_rpc_server* server, const char* url) {
    server->url = url != nullptr ? url : "";
    cx_deep(MY_NAME, "setting our URL to [%s]", server->url.c_str());
}

const char* cx_rpcGetUrl(const cx_rpc_server* server) {
    return server->url.c_str();
}

void cx_rpcSetWhitelist(cx_rpc_server* server, const char* whitelist) {
    server->whitelistStr = whitelist != nullptr ? whitelist : "";
    server->whitelist.clear();
    std::string token;
    // The loop has no end condition because the terminating NUL is handled inside it: it closes
    // the last pattern just as a separator does, and then breaks.
    for (const char* walk = server->whitelistStr.c_str();; ++walk) {
        if (*walk == ' ' || *walk == ',' || *walk == ';' || *walk == '\0') {
            if (token.find_first_of("+-") != std::string::npos)
                cx_ninf(MY_NAME,
                        "Adding address to whitelist: %s (And it has a '+' or '-'!  Are you using "
                        "an old ACL by mistake?)",
                        token.c_str());
            else
                cx_ninf(MY_NAME, "Adding address to whitelist: %s", token.c_str());
            server->whitelist.push_back(token);
            token.clear();
            if (*walk == '\0')
                break;
        } else {
            token += *walk;
        }
    }
}

const char* cx_rpcGetWhitelist(const cx_rpc_server* server) {
    return server->whitelistStr.c_str();
}

void cx_rpcSetWhitelistEnabled(cx_rpc_server* server, bool isEnabled) {
    server->isWhitelistEnabled = isEnabled;
}

bool cx_rpcGetWhitelistEnabled(const cx_rpc_server* server) {
    return server->isWhitelistEnabled;
}

void cx_rpcSetUsername(cx_rpc_server* server, const char* username) {
    server->username = username != nullptr ? username : "";
    // The remembered header holds the old user name and would otherwise go on being accepted.
    server->acceptedAuthorization.clear();
    cx_deep(MY_NAME, "setting our Username to [%s]", server->username.c_str());
}

const char* cx_rpcGetUsername(const cx_rpc_server* server) {
    return server->username.c_str();
}

// Text starting with '{' is taken as already hashed and stored unchanged; anything else is hashed
// first. Null counts as an empty password.
void cx_rpcSetPassword(cx_rpc_server* server, const char* password) {
    if (password == nullptr)
        password = "";
    // Without this, a client repeating its old header would still get in after the password has
    // changed.
    server->acceptedAuthorization.clear();
    if (*password == '{') {
        server->salted_password = password;
    } else {
        char* hashed = cx_ssha1(password);
        server->salted_password = hashed != nullptr ? hashed : "";
        cx_free(hashed);
    }
    cx_deep(MY_NAME, "setting our Password to [%s]", server->salted_password.c_str());
}

// Returns the salted form and not the text given to the setter, unless that text was already
// hashed.
const char* cx_rpcGetPassword(const cx_rpc_server* server) {
    return server->salted_password.c_str();
}

// Besides the login itself this switches the Host check: with the password off, isHostAllowed
// starts to refuse unknown host names.
void cx_rpcSetPasswordEnabled(cx_rpc_server* server, bool isEnabled) {
    server->isPasswordEnabled = isEnabled;
    cx_deep(MY_NAME, "setting 'password enabled' to %d", isEnabled ? 1 : 0);
}

bool cx_rpcIsPasswordEnabled(const cx_rpc_server* server) {
    return server->isPasswordEnabled;
}

const char* cx_rpcGetBindAddress(const cx_rpc_server* server) {
    return server->bindAddressText;
}

// Splits a multipart body into the headers and body of each part. With the boundary "X",
// "--X\r\nA: b\r\n\r\nhi\r\n--X--" gives the headers "\r\nA: b" and the body "hi\r\n"; both line
// breaks stay, and callers have to allow for them.
std::vector<cx_mimepart> cx_rpcExtractParts(const char* contentType, const void* data, size_t len) {
    const std::string body(static_cast<const char*>(data), len);
    const char* in = contentType != nullptr ? strstr(contentType, "boundary=") : nullptr;
    // The delimiter in the body is the announced boundary with two dashes in front. Without one in
    // the header a fixed fallback text is used.
    const std::string boundary =
        std::string("--") + (in != nullptr ? in + strlen("boundary=") : "arglebargle");
    std::vector<cx_mimepart> parts;
    size_t pos = body.find(boundary);
    while (pos != std::string::npos) {
        const size_t start = pos + boundary.size();
        const size_t next = body.find(boundary, start);
        const size_t end = next == std::string::npos ? body.size() : next;
        const size_t gap = body.find("\r\n\r\n", start);
        // The search for the blank line runs to the end of the whole body, so it can hit one in a
        // later part; requiring gap + 4 <= end rejects that and keeps the length from going below
        // zero. The closing delimiter has no blank line after it and adds no part.
        if (end > start && gap != std::string::npos && gap + 4 <= end)
            parts.push_back({body.substr(start, gap - start), body.substr(gap + 4, end - gap - 4)});
        pos = next;
    }
    return parts;
}
