#include "libcorvex/http-server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "libcorvex/web.h"

namespace {

struct Connection;

// Accepted connections taken per wake-up of the listener, so that a flood of them cannot hold
// the event loop.
const int MAX_ACCEPTS_PER_WAKEUP = 64;
const size_t READ_CHUNK = 16384;
// How long the listener rests when accepting fails for want of descriptors or memory: the
// socket stays readable meanwhile, and trying at once again would spin.
const int ACCEPT_PAUSE_SECS = 1;

}  // namespace

struct cx_http_exchange {
    Connection* conn;  // nullptr once the client is gone
    cx_http_request_in request;
    std::vector<std::pair<std::string, std::string>> replyHeaders;
};

struct cx_http_server {
    struct event_base* base;
    int fd;
    struct event* listener;
    struct event* acceptPause;
    cx_http_server_limits limits;
    cx_http_handler handler;
    void* userData;
    std::set<Connection*> connections;
};

namespace {

struct Connection {
    cx_http_server* server;
    int fd;
    struct event* ev;
    short watching;   // what ev waits for: EV_READ, EV_WRITE or nothing
    std::string in;   // bytes read that no request has taken yet
    std::string out;  // reply bytes not written yet, from outSent on
    size_t outSent;
    cx_http_exchange* exchange;  // the request being read or answered
    bool dispatched;             // the exchange is with the handler, awaiting its reply
    bool continueSent;           // "100 Continue" went out for the request being read
    bool closing;                // closed once out is written
    bool inCallback;             // inside onEvent: replies are written when it returns
    char peer[INET6_ADDRSTRLEN];
};

void onEvent(evutil_socket_t fd, short what, void* arg);

void watch(Connection* c, short what) {
    if (what == c->watching)
        return;
    event_del(c->ev);
    c->watching = what;
    if (what == 0)
        return;
    event_assign(c->ev, c->server->base, c->fd, static_cast<short>(what | EV_PERSIST), onEvent, c);
    const struct timeval idle = {c->server->limits.idleSeconds, 0};
    event_add(c->ev, &idle);
}

// Closes the connection; an exchange with the handler is left to its reply (freeExchanges:
// freed here too, when the whole server goes).
void closeConnection(Connection* c, bool freeExchanges) {
    if (c->exchange != nullptr) {
        if (c->dispatched && !freeExchanges)
            c->exchange->conn = nullptr;
        else
            delete c->exchange;
    }
    event_free(c->ev);
    close(c->fd);
    c->server->connections.erase(c);
    delete c;
}

// Writes what is waiting; false when the connection was closed.
bool flush(Connection* c) {
    while (c->outSent < c->out.size()) {
        const ssize_t n =
            send(c->fd, c->out.data() + c->outSent, c->out.size() - c->outSent, MSG_NOSIGNAL);
        if (n > 0) {
            c->outSent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            watch(c, EV_WRITE);
            return true;
        } else {
            closeConnection(c, false);
            return false;
        }
    }
    c->out.clear();
    c->outSent = 0;
    if (c->closing) {
        closeConnection(c, false);
        return false;
    }
    watch(c, c->dispatched ? 0 : EV_READ);
    return true;
}

// An answer of the server itself (a request it does not take); the connection closes after it
// unless told otherwise.
void sendOwnError(cx_http_exchange* exchange, int code, bool close) {
    if (close)
        exchange->request.keepAlive = false;
    const char* reason = cx_webGetResponseStr(code);
    const std::string body = "<h1>" + std::to_string(code) + ": " + reason + "</h1>";
    cx_httpSendReply(exchange, code, reason, body.data(), body.size());
}

// Takes the requests that are whole, one at a time, as long as each is answered at once.
void processInput(Connection* c) {
    while (!c->closing && !c->dispatched) {
        cx_http_exchange* exchange = c->exchange;
        size_t used = 0;
        const cx_http_read_status status = cx_httpRead(
            &exchange->request, c->in.data(), c->in.size(), c->server->limits.request, &used);
        if (status == CX_HTTP_NEED_MORE) {
            if (exchange->request.expectsContinue && !c->continueSent) {
                c->out += "HTTP/1.1 100 Continue\r\n\r\n";
                c->continueSent = true;
            }
            return;
        }
        c->dispatched = true;
        c->continueSent = false;
        if (status != CX_HTTP_COMPLETE) {
            c->in.clear();
            sendOwnError(exchange, status == CX_HTTP_BAD ? 400 : 413, true);
            return;
        }
        c->in.erase(0, used);
        if (c->in.empty() && c->in.capacity() > 65536)
            c->in.shrink_to_fit();
        const cx_http_method method = exchange->request.method;
        if (method == CX_HTTP_TRACE || method == CX_HTTP_CONNECT || method == CX_HTTP_PATCH)
            sendOwnError(exchange, 501, false);
        else
            c->server->handler(exchange, c->server->userData);
    }
}

// Serves what the connection holds and writes the replies; false when it was closed. Replies
// the handler sends meanwhile are only queued, so that none closes the connection under it.
bool serve(Connection* c) {
    c->inCallback = true;
    processInput(c);
    c->inCallback = false;
    return flush(c);
}

// Reads what the socket has; false when the connection was closed.
bool readSome(Connection* c) {
    char buf[READ_CHUNK];
    const ssize_t n = recv(c->fd, buf, sizeof(buf), 0);
    if (n > 0) {
        c->in.append(buf, static_cast<size_t>(n));
        // Chunk framing aside, no request the reader takes needs more than this.
        const cx_http_limits& limits = c->server->limits.request;
        if (c->in.size() > limits.maxHead + 2 * limits.maxBody + READ_CHUNK && !c->dispatched) {
            c->in.clear();
            c->dispatched = true;
            sendOwnError(c->exchange, 413, true);
        }
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return true;
    closeConnection(c, false);
    return false;
}

void onEvent(evutil_socket_t, short what, void* arg) {
    auto* c = static_cast<Connection*>(arg);
    if ((what & EV_TIMEOUT) != 0) {
        closeConnection(c, false);
        return;
    }
    c->inCallback = true;
    if ((what & EV_READ) != 0 && !readSome(c))
        return;
    c->inCallback = false;
    serve(c);
}

void onAccept(evutil_socket_t fd, short, void* arg) {
    auto* server = static_cast<cx_http_server*>(arg);
    for (int i = 0; i < MAX_ACCEPTS_PER_WAKEUP; ++i) {
        struct sockaddr_in addr;
        socklen_t len = sizeof(addr);
        const int client = accept4(fd, reinterpret_cast<struct sockaddr*>(&addr), &len,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                errno != ECONNABORTED) {
                event_del(server->listener);
                const struct timeval pause = {ACCEPT_PAUSE_SECS, 0};
                event_add(server->acceptPause, &pause);
            }
            return;
        }
        auto* c = new Connection{server,  client, nullptr, 0,     {},    {}, 0,
                                 nullptr, false,  false,   false, false, {}};
        c->ev = event_new(server->base, -1, 0, nullptr, nullptr);
        if (c->ev == nullptr ||
            inet_ntop(AF_INET, &addr.sin_addr, c->peer, sizeof(c->peer)) == nullptr) {
            if (c->ev != nullptr)
                event_free(c->ev);
            close(client);
            delete c;
            continue;
        }
        c->exchange = new cx_http_exchange{c, {}, {}};
        cx_httpReset(&c->exchange->request);
        server->connections.insert(c);
        watch(c, EV_READ);
    }
}

void onAcceptPauseOver(evutil_socket_t, short, void* arg) {
    auto* server = static_cast<cx_http_server*>(arg);
    event_add(server->listener, nullptr);
}

// "Date: ..." for now, formatted once a second.
const std::string& dateHeader() {
    thread_local time_t formatted = 0;
    thread_local std::string header;
    const time_t now = time(nullptr);
    if (now != formatted || header.empty()) {
        struct tm tm;
        char buf[64];
        if (gmtime_r(&now, &tm) != nullptr &&
            strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm) > 0)
            header = std::string("Date: ") + buf + "\r\n";
        formatted = now;
    }
    return header;
}

bool hasReplyHeader(const cx_http_exchange* exchange, const char* name) {
    for (const auto& [key, value] : exchange->replyHeaders)
        if (strcasecmp(key.c_str(), name) == 0)
            return true;
    return false;
}

void appendNumber(std::string* out, size_t n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof(buf), n);
    out->append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

cx_http_server* cx_httpServerNew(struct event_base* base, const char* address, int port,
                                 const cx_http_server_limits& limits, cx_http_handler handler,
                                 void* user_data) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1)
        return nullptr;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 128) != 0) {
        close(fd);
        return nullptr;
    }
    auto* server = new cx_http_server{base, fd, nullptr, nullptr, limits, handler, user_data, {}};
    server->listener = event_new(base, fd, EV_READ | EV_PERSIST, onAccept, server);
    server->acceptPause = evtimer_new(base, onAcceptPauseOver, server);
    if (server->listener == nullptr || server->acceptPause == nullptr ||
        event_add(server->listener, nullptr) != 0) {
        cx_httpServerFree(server);
        return nullptr;
    }
    return server;
}

void cx_httpServerFree(cx_http_server* server) {
    if (server == nullptr)
        return;
    while (!server->connections.empty())
        closeConnection(*server->connections.begin(), true);
    if (server->listener != nullptr)
        event_free(server->listener);
    if (server->acceptPause != nullptr)
        event_free(server->acceptPause);
    close(server->fd);
    delete server;
}

const cx_http_request_in* cx_httpExchangeRequest(const cx_http_exchange* exchange) {
    return &exchange->request;
}

const char* cx_httpExchangePeer(const cx_http_exchange* exchange) {
    return exchange->conn != nullptr ? exchange->conn->peer : "";
}

void cx_httpAddReplyHeader(cx_http_exchange* exchange, const char* key, const char* value) {
    exchange->replyHeaders.emplace_back(key, value);
}

void cx_httpSendReply(cx_http_exchange* exchange, int code, const char* reason, const void* body,
                      size_t len) {
    Connection* c = exchange->conn;
    if (c == nullptr) {
        delete exchange;
        return;
    }
    const cx_http_request_in& req = exchange->request;
    const bool keep = req.keepAlive && !c->closing;
    std::string& out = c->out;
    out += req.minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
    appendNumber(&out, static_cast<size_t>(code));
    out += ' ';
    out += reason;
    out += "\r\n";
    for (const auto& [key, value] : exchange->replyHeaders) {
        out += key;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (!hasReplyHeader(exchange, "Date"))
        out += dateHeader();
    if (!hasReplyHeader(exchange, "Content-Length")) {
        out += "Content-Length: ";
        appendNumber(&out, len);
        out += "\r\n";
    }
    if (!keep)
        out += "Connection: close\r\n";
    else if (req.minor == 0)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (req.method != CX_HTTP_HEAD)
        out.append(static_cast<const char*>(body), len);
    if (!keep)
        c->closing = true;
    cx_httpReset(&exchange->request);
    exchange->replyHeaders.clear();
    c->dispatched = false;
    if (!c->inCallback)
        serve(c);
}
