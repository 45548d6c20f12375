/*
 * Speaks the UDP tracker protocol for the announcer. A request becomes a stored payload on the
 * record of its host and port, and trackerUpkeep moves that record one stage at a time: resolve
 * the host, get a connection id, then send what is queued. DNS answers and connect replies call
 * trackerUpkeep again, so the stages chain without waiting for the periodic call. Replies from the
 * shared sockets enter through tau_handle_message, which finds their request by transaction id. A
 * request leaves its queue before its callback runs, because a callback may queue another one on
 * the same tracker.
 */
#include "libcorvex/announcer-udp.h"

#include <errno.h>
#include <event2/dns.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libcorvex/crypto.h"
#include "libcorvex/cx-udp.h"
#include "libcorvex/log.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"

namespace {

// BEP 15 fixes this value; it stands in a connect request where later datagrams carry the
// connection id.
constexpr uint64_t kProtocolId = 0x41727101980ULL;
constexpr size_t kHeaderLen = 8;  // action and transaction id of a reply

// A pending request, owned by its tracker's queue until it is answered, fails or, having no
// callback, has been sent.
template <typename Response, typename Func>
struct TauRequest {
    // The id joins it only at sending, since it is unknown before the connect reply and may be
    // renewed while the request waits.
    std::vector<uint8_t> payload;  // without the leading connection id
    time_t created_at = 0;
    // Zero means still waiting: sendQueue sends only such requests and takeSent matches only the
    // others.
    time_t sent_at = 0;
    uint32_t transaction_id = 0;
    // Preset when queued, so a failure has to fill in no more than the flags and the error text.
    Response response;
    Func callback = nullptr;
    void* user_data = nullptr;
};
using TauAnnounce = TauRequest<cx_announce_response, cx_announce_response_func>;
using TauScrape = TauRequest<cx_scrape_response, cx_scrape_response_func>;

void put32(std::vector<uint8_t>& out, uint32_t v) {
    v = htonl(v);
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + 4);
}

// High half first, so kProtocolId goes out as the bytes 00 00 04 17 27 10 19 80.
void put64(std::vector<uint8_t>& out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v >> 32));
    put32(out, static_cast<uint32_t>(v));
}

// Copied out rather than read through a cast, because a field may lie unaligned in the datagram.
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

uint32_t newTransactionId() {
    uint32_t id;
    cx_cryptoRandBuf(&id, sizeof(id));
    return id;
}

// The error text of an error reply, or fallback.
std::string errorText(uint32_t action, const uint8_t* body, size_t len, const char* fallback) {
    // The text fills the rest of the datagram without a terminator, so its length comes from len.
    if (action == TAU_ACTION_ERROR && len > 0)
        return std::string(reinterpret_cast<const char*>(body), len);
    return fallback;
}

// Consumes the request: the response is freed once the callback has returned, so a callback copies
// what it wants to keep.
template <typename Req>
void finish(std::unique_ptr<Req> req) {
    if (req->callback != nullptr)
        req->callback(&req->response, req->user_data);
}

}  // namespace

// The state of one endpoint. The fields tell its stage: no addr means it needs a lookup, a passed
// connection_expiration_time means it needs a connection id, and otherwise queued requests can go
// out.
struct tau_tracker {
    cx_session* session = nullptr;
    std::string key;
    std::string host;
    int port = 0;
    // Separate from dns_request because a lookup can be answered before evdns_getaddrinfo has
    // returned a handle.
    bool is_asking_dns = false;
    evdns_getaddrinfo_request* dns_request = nullptr;
    evutil_addrinfo* addr = nullptr;
    time_t addr_expiration_time = 0;
    // Nonzero while a connect request is out; this keeps trackerUpkeep from sending another and
    // lets tau_handle_message look for the reply.
    time_t connecting_at = 0;
    // Starts at zero, so the first upkeep with an address counts the connection as expired and
    // asks for one.
    time_t connection_expiration_time = 0;
    uint64_t connection_id = 0;
    uint32_t connection_transaction_id = 0;
    // Zero until shutdown starts. From this time on a timeout pass fails every request still
    // queued, whatever its age.
    time_t close_at = 0;
    std::vector<std::unique_ptr<TauAnnounce>> announces;
    std::vector<std::unique_ptr<TauScrape>> scrapes;

    ~tau_tracker() {
        if (dns_request != nullptr)
            evdns_getaddrinfo_cancel(dns_request);
        if (addr != nullptr)
            evutil_freeaddrinfo(addr);
    }
};

struct cx_announcer_udp {
    cx_session* session = nullptr;
    std::vector<std::unique_ptr<tau_tracker>> trackers;
};

namespace {

void trackerUpkeep(tau_tracker* t);

// Fails every pending request; the queues are taken first, as callbacks may queue new ones.
void failAll(tau_tracker* t, bool did_connect, bool did_timeout, const std::string& errmsg) {
    auto announces = std::move(t->announces);
    auto scrapes = std::move(t->scrapes);
    t->announces.clear();
    t->scrapes.clear();
    for (auto& req : announces) {
        req->response.did_connect = did_connect;
        req->response.did_timeout = did_timeout;
        req->response.errmsg = errmsg;
        finish(std::move(req));
    }
    for (auto& req : scrapes) {
        req->response.did_connect = did_connect;
        req->response.did_timeout = did_timeout;
        req->response.errmsg = errmsg;
        finish(std::move(req));
    }
}

void onDns(int result, evutil_addrinfo* res, void* vtracker) {
    // A cancelled lookup belongs to a tracker already freed.
    if (result == EVUTIL_EAI_CANCEL)
        return;
    auto* t = static_cast<tau_tracker*>(vtracker);
    // Cleared before failAll and the upkeep below, since either may lead to a new lookup, which
    // starts only while none is marked as running.
    t->is_asking_dns = false;
    t->dns_request = nullptr;
    if (result != 0) {
        cx_deep(t->key.c_str(), "DNS lookup failed");
        char* text = cx_strdup_printf("DNS Lookup failed: %s", evutil_gai_strerror(result));
        failAll(t, false, false, text != nullptr ? text : "DNS Lookup failed");
        cx_free(text);
        return;
    }
    cx_deep(t->key.c_str(), "DNS lookup succeeded");
    if (t->addr != nullptr)
        evutil_freeaddrinfo(t->addr);
    // The record owns the list from here on and frees it on expiry or in its destructor.
    t->addr = res;
    t->addr_expiration_time = time(nullptr) + TAU_DNS_TTL_SECS;
    trackerUpkeep(t);
}

// The first resolved address whose family has an open socket of the session, with that socket.
const evutil_addrinfo* usableAddress(const tau_tracker* t, int* fd) {
    for (const evutil_addrinfo* ai = t->addr; ai != nullptr; ai = ai->ai_next) {
        // Other families get -1 and are passed over, which is why sendTo can take anything that is
        // not IPv4 for IPv6.
        const int s = ai->ai_family == AF_INET    ? t->session->udp_socket
                      : ai->ai_family == AF_INET6 ? t->session->udp6_socket
                                                  : -1;
        if (s >= 0) {
            *fd = s;
            return ai;
        }
    }
    return nullptr;
}

void sendTo(tau_tracker* t, const std::vector<uint8_t>& datagram) {
    int fd = -1;
    const evutil_addrinfo* ai = usableAddress(t, &fd);
    if (ai == nullptr) {
        // No socket of any resolved family: the request times out.
        cx_deep(t->key.c_str(), "%s", cx_strerror(EAFNOSUPPORT));
        return;
    }
    // The port is set in a copy: the lookup names no service, so the resolved addresses do not
    // carry the tracker's port, and the cached list stays as it was.
    sockaddr_storage ss{};
    memcpy(&ss, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof(ss)));
    const uint16_t port = htons(static_cast<uint16_t>(t->port));
    if (ai->ai_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&ss)->sin_port = port;
    else
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = port;
    // A failed send is only logged. The request still counts as sent and ends by its timeout.
    if (cx_udpSendTo(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&ss),
                     ai->ai_addrlen) < 0)
        cx_deep(t->key.c_str(), "sendto failed: %s", cx_strerror(errno));
}

void sendConnect(tau_tracker* t) {
    // Set before the send and kept even if that fails, so a lost connect request ends in
    // timeoutRequests.
    t->connecting_at = time(nullptr);
    t->connection_transaction_id = newTransactionId();
    cx_deep(t->key.c_str(), "Trying to connect. Transaction ID is %u",
            t->connection_transaction_id);
    std::vector<uint8_t> datagram;
    put64(datagram, kProtocolId);
    put32(datagram, TAU_ACTION_CONNECT);
    put32(datagram, t->connection_transaction_id);
    sendTo(t, datagram);
}

void sendPayload(tau_tracker* t, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> datagram;
    // The connection id takes the first 8 bytes, so an announce payload of 90 bytes makes a
    // datagram of 98.
    datagram.reserve(8 + payload.size());
    put64(datagram, t->connection_id);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    cx_deep(t->key.c_str(), "sending request w/connection id %lu",
            static_cast<unsigned long>(t->connection_id));
    sendTo(t, datagram);
}

template <typename Req>
void sendQueue(tau_tracker* t, std::vector<std::unique_ptr<Req>>& queue, time_t now) {
    for (auto it = queue.begin(); it != queue.end();) {
        // A request is sent once. If no answer comes it stays queued until timeoutQueue takes it.
        if ((*it)->sent_at != 0) {
            ++it;
            continue;
        }
        sendPayload(t, (*it)->payload);
        (*it)->sent_at = now;
        // Nobody waits for an answer to these.
        if ((*it)->callback == nullptr)
            it = queue.erase(it);
        else
            ++it;
    }
}

// Ends the connect stage, for a reply or, with an error action and no body, for a timeout. A valid
// id lets the upkeep at the end send the queue. Otherwise every pending request fails, as none can
// be sent without an id.
void onConnectionResponse(tau_tracker* t, uint32_t action, const uint8_t* body, size_t len) {
    // Reset first: callbacks run by failAll may queue new requests, whose upkeep must be free to
    // connect again.
    t->connecting_at = 0;
    t->connection_transaction_id = 0;
    if (action == TAU_ACTION_CONNECT && len >= 8) {
        uint64_t id;
        memcpy(&id, body, 8);
        t->connection_id = cx_ntohll(id);
        t->connection_expiration_time = time(nullptr) + TAU_CONNECTION_TTL_SECS;
        cx_deep(t->key.c_str(), "Got a new connection ID from tracker: %lu",
                static_cast<unsigned long>(t->connection_id));
    } else {
        failAll(t, true, false, errorText(action, body, len, "Connection failed"));
    }
    trackerUpkeep(t);
}

template <typename Req, typename Finish>
void timeoutQueue(std::vector<std::unique_ptr<Req>>& queue, time_t now, bool closing,
                  Finish finish) {
    // Expired requests are moved here before any callback runs, since a callback may add to the
    // queue and invalidate its iterators.
    std::vector<std::unique_ptr<Req>> expired;
    for (auto it = queue.begin(); it != queue.end();) {
        // The bound is strict: with a life of 60, a request created at 100 still stands at 160 and
        // expires at 161.
        if (closing || (*it)->created_at + TAU_REQUEST_TTL < now) {
            expired.push_back(std::move(*it));
            it = queue.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& req : expired) {
        req->response.did_connect = false;
        req->response.did_timeout = true;
        finish(std::move(req));
    }
}

void timeoutRequests(tau_tracker* t, time_t now) {
    const bool closing = t->close_at != 0 && now >= t->close_at;
    // An unanswered connect fails the whole queue through onConnectionResponse, which also runs
    // the upkeep again, so nothing is left to check here.
    if (t->connecting_at != 0 && t->connecting_at + TAU_REQUEST_TTL < now) {
        onConnectionResponse(t, TAU_ACTION_ERROR, nullptr, 0);
        return;
    }
    timeoutQueue(t->announces, now, closing, finish<TauAnnounce>);
    timeoutQueue(t->scrapes, now, closing, finish<TauScrape>);
}

void startDns(tau_tracker* t) {
    evutil_addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = EVUTIL_AI_CANONNAME;
    // With one socket type and protocol given, an address is not listed again for each kind of
    // socket.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    t->is_asking_dns = true;
    cx_deep(t->key.c_str(), "Trying a new DNS lookup");
    // A literal address is answered at once, inside this call.
    evdns_getaddrinfo_request* req =
        evdns_getaddrinfo(t->session->evdns_base, t->host.c_str(), nullptr, &hints, onDns, t);
    // If onDns has already run there is nothing left to cancel, so the handle is kept only while
    // the lookup is open.
    if (t->is_asking_dns)
        t->dns_request = req;
}

// Takes the tracker's next step. For a first request that is the DNS lookup; its answer calls this
// again and the connect request goes out; the connect reply calls it once more and the queues are
// sent. With nothing pending it does no more than drop an expired address, so idle trackers cause
// no traffic.
void trackerUpkeep(tau_tracker* t) {
    const time_t now = time(nullptr);
    if (t->addr != nullptr && now >= t->addr_expiration_time) {
        cx_deep(t->key.c_str(), "Expiring old DNS result");
        evutil_freeaddrinfo(t->addr);
        t->addr = nullptr;
    }
    if (t->announces.empty() && t->scrapes.empty())
        return;
    if (t->addr == nullptr && !t->is_asking_dns) {
        if (t->session->evdns_base == nullptr) {
            failAll(t, false, false, "DNS Lookup failed: no resolver");
            return;
        }
        // onDns continues with an upkeep of its own, possibly before startDns returns, so this
        // call has nothing more to do.
        startDns(t);
        return;
    }
    // A connection that expires at 1000 is already renewed at 1000, and connecting_at limits this
    // to one connect request at a time.
    if (t->addr != nullptr && now >= t->connection_expiration_time && t->connecting_at == 0) {
        sendConnect(t);
        return;
    }
    // Reached while a lookup or a connect is under way too, so requests also time out when the
    // tracker never gets as far as a connection.
    timeoutRequests(t, now);
    // Tested after the timeouts, whose callbacks can run a nested upkeep and change the address or
    // the connection.
    if (t->addr != nullptr && now < t->connection_expiration_time) {
        sendQueue(t, t->announces, now);
        sendQueue(t, t->scrapes, now);
    }
}

// Created on first use; elsewhere a null announcer_udp is read as having no UDP trackers.
cx_announcer_udp* announcerUdp(cx_session* session) {
    if (session->announcer_udp == nullptr) {
        session->announcer_udp = new cx_announcer_udp();
        session->announcer_udp->session = session;
    }
    return session->announcer_udp;
}

// Finds or creates the record for a URL's host and port. The path is not part of the key, so URLs
// that differ only there share one connection id. Returns null if the URL cannot be parsed.
tau_tracker* getTracker(cx_session* session, const std::string& url) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* path = nullptr;
    int port = 0;
    const bool ok = cx_urlParse(url.c_str(), -1, &scheme, &host, &port, &path) == 0;
    std::string hostText = ok ? host : "";
    cx_free(scheme);
    cx_free(host);
    cx_free(path);
    if (!ok)
        return nullptr;
    char* key = cx_strdup_printf("%s:%d", hostText.c_str(), port);
    const std::string keyText = key != nullptr ? key : "";
    cx_free(key);
    cx_announcer_udp* tau = announcerUdp(session);
    for (auto& t : tau->trackers)
        if (t->key == keyText)
            return t.get();
    // Held by pointer, so the record stays where it is when the vector grows and the returned
    // pointer keeps its meaning.
    auto t = std::make_unique<tau_tracker>();
    t->session = session;
    t->key = keyText;
    t->host = hostText;
    t->port = port;
    cx_deep(t->key.c_str(), "New tau_tracker created");
    tau->trackers.push_back(std::move(t));
    return tau->trackers.back().get();
}

std::vector<uint8_t> announcePayload(const cx_announce_request* in, uint32_t transaction_id) {
    std::vector<uint8_t> p;
    p.reserve(90);
    put32(p, TAU_ACTION_ANNOUNCE);
    put32(p, transaction_id);
    p.insert(p.end(), in->info_hash, in->info_hash + 20);
    p.insert(p.end(), in->peer_id, in->peer_id + 20);
    // The wire order is downloaded, left, uploaded; swapping lines here would misreport the counts
    // without any error.
    put64(p, in->down);
    put64(p, in->leftUntilComplete);
    put64(p, in->up);
    put32(p, static_cast<uint32_t>(in->event));  // the wire's events are the announcer's
    put32(p, 0);                                 // IP address: the sender's
    put32(p, static_cast<uint32_t>(in->key));
    put32(p, static_cast<uint32_t>(in->numwant));
    // The last two bytes bring the payload to 90: six fields of 4 bytes, two of 20, three of 8 and
    // this one.
    const uint16_t port = htons(static_cast<uint16_t>(in->port));
    const auto* pp = reinterpret_cast<const uint8_t*>(&port);
    p.insert(p.end(), pp, pp + 2);
    return p;
}

// Takes the first sent request with the transaction id off the queue.
template <typename Req>
std::unique_ptr<Req> takeSent(std::vector<std::unique_ptr<Req>>& queue, uint32_t id) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        // Unsent requests are skipped, as no tracker can have answered them yet.
        if ((*it)->sent_at != 0 && (*it)->transaction_id == id) {
            std::unique_ptr<Req> req = std::move(*it);
            queue.erase(it);
            return req;
        }
    }
    return nullptr;
}

// The life of a request counts from here, so time spent on the lookup and the connect is part of
// it.
template <typename Req, typename Func>
std::unique_ptr<Req> newRequest(Func callback, void* user_data) {
    auto req = std::make_unique<Req>();
    req->callback = callback;
    req->user_data = user_data;
    req->created_at = time(nullptr);
    req->transaction_id = newTransactionId();
    return req;
}

// Queues a request on its tracker and runs the tracker's upkeep; a URL without a host is
// answered at once.
template <typename Req>
void enqueue(tau_tracker* t, std::unique_ptr<Req> req,
             std::vector<std::unique_ptr<Req>> tau_tracker::*queue) {
    // The member pointer passed by the caller selects the announces or the scrapes, so both kinds
    // share this path.
    if (t == nullptr) {
        req->response.errmsg = "Unsupported url";
        finish(std::move(req));
        return;
    }
    (t->*queue).push_back(std::move(req));
    trackerUpkeep(t);
}

}  // namespace

// Checks the shape only; whether the transaction id is one of ours is for tau_handle_message to
// find out.
bool tau_parse_reply(const uint8_t* msg, size_t len, uint32_t* action, uint32_t* transaction_id) {
    if (len <= 7)
        return false;
    *action = get32(msg);
    *transaction_id = get32(msg + 4);
    switch (*action) {
        case TAU_ACTION_CONNECT:
            // The 8-byte header and an 8-byte connection id, no more and no less.
            return len == 16;
        case TAU_ACTION_ANNOUNCE:
        case TAU_ACTION_SCRAPE:
            // For an announce this covers the header and three counts of 4 bytes; a peer list may
            // be empty.
            return len >= 20;
        case TAU_ACTION_ERROR:
            return true;
        default:
            return false;
    }
}

void tau_parse_announce_reply(cx_announce_response* response, uint32_t action, const uint8_t* body,
                              size_t len, cx_address_type peer_type) {
    cx_announce_response& r = *response;
    r.did_connect = true;
    r.did_timeout = false;
    if (action == TAU_ACTION_ANNOUNCE && len >= 12) {
        // The wire order is interval, leechers, seeders. A value above INT_MAX turns negative
        // here, which the announcer ignores.
        r.interval = static_cast<int>(get32(body));
        r.leechers = static_cast<int>(get32(body + 4));
        r.seeders = static_cast<int>(get32(body + 8));
        // Over IPv4 a body of 24 bytes holds 12 bytes of counts and two peers of 6.
        std::vector<cx_pex> peers = cx_trackerCompactToPex(body + 12, len - 12, peer_type);
        (peer_type == CX_AF_INET6 ? r.pex6 : r.pex) = std::move(peers);
    } else {
        r.errmsg = errorText(action, body, len, "Unknown error");
    }
}

void tau_parse_scrape_reply(cx_scrape_response* response, uint32_t action, const uint8_t* body,
                            size_t len) {
    cx_scrape_response& r = *response;
    r.did_connect = true;
    r.did_timeout = false;
    if (action == TAU_ACTION_SCRAPE) {
        // Rows carry no hash and follow the order of the request. If three were asked for and the
        // body has 30 bytes, two rows are filled and the third keeps its preset unknown counts.
        for (int i = 0; i < r.row_count && len >= 12; ++i, body += 12, len -= 12) {
            r.rows[i].seeders = static_cast<int>(get32(body));
            r.rows[i].downloads = static_cast<int>(get32(body + 4));
            r.rows[i].leechers = static_cast<int>(get32(body + 8));
        }
    } else {
        r.errmsg = errorText(action, body, len, "Unknown error");
    }
}

void cx_tracker_udp_announce(cx_session* session, const cx_announce_request* request,
                             cx_announce_response_func response_func, void* user_data) {
    auto req = newRequest<TauAnnounce>(response_func, user_data);
    cx_announceResponseInit(&req->response, request);
    // Everything the tracker needs is copied into the payload now, so the caller may free the
    // request after this call.
    req->payload = announcePayload(request, req->transaction_id);
    enqueue(getTracker(session, request->url), std::move(req), &tau_tracker::announces);
}

void cx_tracker_udp_scrape(cx_session* session, const cx_scrape_request* request,
                           cx_scrape_response_func response_func, void* user_data) {
    auto req = newRequest<TauScrape>(response_func, user_data);
    cx_scrapeResponseInit(&req->response, request);
    put32(req->payload, TAU_ACTION_SCRAPE);
    put32(req->payload, req->transaction_id);
    // The clamped row_count is used, so the hashes sent and the rows that will take the reply
    // agree in number and order.
    for (int i = 0; i < req->response.row_count; ++i)
        req->payload.insert(req->payload.end(), request->info_hash[i], request->info_hash[i] + 20);
    enqueue(getTracker(session, request->url), std::move(req), &tau_tracker::scrapes);
}

void cx_tracker_udp_upkeep(cx_session* session) {
    if (session->announcer_udp == nullptr)
        return;
    // By index: an upkeep's callbacks may add trackers.
    auto& trackers = session->announcer_udp->trackers;
    for (size_t i = 0; i < trackers.size(); ++i)
        trackerUpkeep(trackers[i].get());
}

bool cx_tracker_udp_is_idle(const cx_session* session) {
    if (session->announcer_udp == nullptr)
        return true;
    for (const auto& t : session->announcer_udp->trackers)
        if (!t->announces.empty() || !t->scrapes.empty())
            return false;
    return true;
}

void cx_tracker_udp_start_shutdown(cx_session* session) {
    if (session->announcer_udp == nullptr)
        return;
    const time_t now = time(nullptr);
    auto& trackers = session->announcer_udp->trackers;
    for (size_t i = 0; i < trackers.size(); ++i) {
        // Queued requests get one more push now; later upkeeps send what becomes possible within
        // the grace and fail the rest after it.
        trackers[i]->close_at = now + TAU_SHUTDOWN_GRACE_SECS;
        trackerUpkeep(trackers[i].get());
    }
}

void cx_tracker_udp_close(cx_session* session) {
    delete session->announcer_udp;
    session->announcer_udp = nullptr;
}

size_t cx_tracker_udp_tracker_count(const cx_session* session) {
    return session->announcer_udp != nullptr ? session->announcer_udp->trackers.size() : 0;
}

// Offers the datagram to each tracker in turn. The result false leaves it to the caller, which may
// have other uses for the shared socket.
bool tau_handle_message(cx_session* session, const uint8_t* msg, size_t msglen, int family) {
    uint32_t action = 0;
    uint32_t id = 0;
    if (session->announcer_udp == nullptr || !tau_parse_reply(msg, msglen, &action, &id))
        return false;
    const uint8_t* body = msg + kHeaderLen;
    const size_t len = msglen - kHeaderLen;
    auto& trackers = session->announcer_udp->trackers;
    for (size_t i = 0; i < trackers.size(); ++i) {
        tau_tracker* t = trackers[i].get();
        // connecting_at has to be tested as well: the stored id is 0 when no connect is out, and a
        // reply could carry 0.
        if (t->connecting_at != 0 && t->connection_transaction_id == id) {
            cx_deep(t->key.c_str(), "%u is my connection request!", id);
            onConnectionResponse(t, action, body, len);
            return true;
        }
        // Taking the request off the queue first means that a repeated reply finds nothing and the
        // callback runs once.
        if (std::unique_ptr<TauAnnounce> req = takeSent(t->announces, id)) {
            cx_deep(t->key.c_str(), "%u is an announce request!", id);
            // A tracker lists peers of the family it was reached over: 18-byte entries over
            // IPv6, 6-byte ones over IPv4.
            tau_parse_announce_reply(&req->response, action, body, len,
                                     family == AF_INET6 ? CX_AF_INET6 : CX_AF_INET);
            finish(std::move(req));
            return true;
        }
        if (std::unique_ptr<TauScrape> req = takeSent(t->scrapes, id)) {
            cx_deep(t->key.c_str(), "%u is a scrape request!", id);
            tau_parse_scrape_reply(&req->response, action, body, len);
            finish(std::move(req));
            return true;
        }
    }
    return false;
}
