/*
 * Finds peers on the local network by multicasting announces of the session's torrents and
 * listening for those of others. Two events drive it once cx_lpdInit has opened the sockets. A
 * readable socket runs onDatagram, which charges the datagram to a budget, parses it and hands a
 * matching peer to the peer manager. A repeating timer runs the upkeep, which sends at most one
 * announce and refills that budget. Both paths share the global state g, whose session pointer
 * also marks whether the module is running, so a second start is refused until cx_lpdUninit clears
 * it.
 */
#include "libcorvex/cx-lpd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <string>

#include "libcorvex/announcer.h"
#include "libcorvex/log.h"
#include "libcorvex/net.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

namespace {

constexpr const char* kName = "LPD";
constexpr int LPD_UPKEEP_INTERVAL_SECS = 5;
// Seconds between two announces of a downloading torrent. The value of announcePriority multiplies
// it, so a seeding torrent waits 2 * 240 = 480 seconds.
constexpr int lpd_announceInterval = 240;
// Datagrams accepted per second of upkeep interval: with 5 seconds the budget is 5 * 10 = 50.
constexpr int lpd_announceCapFactor = 10;
constexpr unsigned char lpd_ttlSameSubnet = 1;

struct lpd_protocolVersion {
    int major;
    int minor;
};
constexpr lpd_protocolVersion kVersion{1, 1};

// The module's state: one running session at a time.
struct LpdState {
    cx_session* session = nullptr;
    int lpd_socket = -1;   // receives the group's datagrams
    int lpd_socket2 = -1;  // sends our announces
    event* lpd_event = nullptr;
    event* upkeep_timer = nullptr;
    cx_port lpd_port = 0;  // host order; the peer port when started, renewed at each announce
    sockaddr_in lpd_mcastAddr{};
    // Datagrams still taken in this upkeep interval; 0 until the first upkeep.
    int lpd_unsolicitedMsgCounter = 0;
    // Datagrams taken from each sender in this interval (one sender cannot use up the budget).
    std::map<uint32_t, int> perSender;
};
LpdState g;

// The header of an announce: its version, and where the parameters begin. Nothing may follow
// the closing blank lines.
const char* lpd_extractHeader(const char* text, lpd_protocolVersion* version) {
    const size_t len = strnlen(text, CX_LPD_MAX_DATAGRAM + 1);
    if (len == 0 || len > CX_LPD_MAX_DATAGRAM)
        return nullptr;
    int consumed = 0;
    if (sscanf(text, "BT-SEARCH * HTTP/%d.%d\r\n%n", &version->major, &version->minor, &consumed) !=
            2 ||
        consumed == 0 || version->major < 0 || version->minor < 0)
        return nullptr;
    const char* end = strstr(text, "\r\n\r\n\r\n");
    // The first run of three line breaks must also be the end of the text, six characters before
    // its terminator; this rejects a message with a second announce appended.
    if (end == nullptr || end + 6 != text + len)
        return nullptr;
    return strstr(text, "\r\n");
}

// The value of a parameter, cut to n - 1 characters; false when it is absent.
bool lpd_extractParam(const char* params, const char* name, size_t n, std::string* value) {
    if (strlen(name) >= 27)
        return false;
    const std::string key = std::string("\r\n") + name + ": ";
    const char* at = strstr(params, key.c_str());
    if (at == nullptr)
        return false;
    at += key.size();
    const char* end = strstr(at, "\r\n");
    if (end == nullptr)
        return false;
    value->assign(at, std::min<size_t>(static_cast<size_t>(end - at), n - 1));
    return true;
}

// A port of 1 to 65535 in decimal digits alone.
bool parsePort(const std::string& text, cx_port* port) {
    // The limit of five digits keeps the number at 99999 or less, so std::stoi cannot overflow and
    // throw; the range check below then rejects 0 and 65536 to 99999.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = std::stoi(text);
    if (value < 1 || value > 65535)
        return false;
    *port = htons(static_cast<uint16_t>(value));
    return true;
}

bool isHashString(const std::string& text) {
    return text.size() == 40 &&
           text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Applied in both directions: a private torrent is neither announced nor given peers learned here.
// The cx_isTorrent test must stay first, since the others dereference tor.
bool torrentMayUseLPD(const cx_torrent* tor) {
    return cx_isTorrent(tor) && cx_sessionAllowsLPD(tor->session) && !tor->info.isPrivate;
}

// 1 while downloading, 2 while seeding, 0 for no announce.
int announcePriority(cx_torrent* tor) {
    switch (cx_torrentGetActivity(tor)) {
        case CX_STATUS_DOWNLOAD:
            return 1;
        case CX_STATUS_SEED:
            return 2;
        default:
            return 0;
    }
}

void onDatagram(evutil_socket_t fd, short /*what*/, void* /*arg*/) {
    char buf[CX_LPD_MAX_DATAGRAM + 1];
    sockaddr_in from{};
    socklen_t fromlen = sizeof(from);
    // The datagram is read before any test, since an unread one would keep the persistent read
    // event firing. MSG_TRUNC makes the call return the real length, so an oversized datagram
    // shows up as n above the limit instead of passing as a shortened message.
    const ssize_t n = recvfrom(fd, buf, CX_LPD_MAX_DATAGRAM, MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (g.session == nullptr || !cx_sessionAllowsLPD(g.session) || n < 0)
        return;
    if (!cx_lpdTakeDatagram(ntohl(from.sin_addr.s_addr)))
        return;
    if (n >= 1 && n <= CX_LPD_MAX_DATAGRAM && from.sin_family == AF_INET) {
        buf[n] = '\0';
        cx_pex peer{};
        peer.addr.type = CX_AF_INET;
        peer.addr.addr.addr4 = from.sin_addr;
        // Only 0, a malformed message, falls through to the log line below; -1 means the announce
        // was understood but is of no use here.
        if (cx_lpdConsiderAnnounce(&peer, buf) != 0)
            return;
    }
    cx_ndbg(kName, "Discarded invalid multicast message");
}

void onUpkeep(evutil_socket_t /*fd*/, short /*what*/, void* /*arg*/) {
    cx_lpdAnnounceMore(time(nullptr), LPD_UPKEEP_INTERVAL_SECS);
    // The timer fires once per arming, so it is armed again after each upkeep.
    if (g.upkeep_timer != nullptr)
        cx_timerAdd(g.upkeep_timer, LPD_UPKEEP_INTERVAL_SECS, 0);
}

// Needs g.lpd_mcastAddr filled in beforehand. On failure the socket stays in g for the caller to
// release through closeAll.
bool openReceiveSocket() {
    g.lpd_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (g.lpd_socket < 0)
        return false;
    const int on = 1;
    const unsigned char loop = 0;
    ip_mreq mreq{};
    mreq.imr_multiaddr = g.lpd_mcastAddr.sin_addr;
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    // SO_REUSEADDR has to precede bind to have an effect; it lets other programs on this host that
    // set it too listen on the same port.
    return setsockopt(g.lpd_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
           bind(g.lpd_socket, reinterpret_cast<const sockaddr*>(&g.lpd_mcastAddr),
                sizeof(g.lpd_mcastAddr)) == 0 &&
           setsockopt(g.lpd_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0 &&
           setsockopt(g.lpd_socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) == 0;
}

bool openSendSocket() {
    g.lpd_socket2 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A TTL of 1 keeps announces on the local subnet, as routers do not forward them.
    const unsigned char ttl = lpd_ttlSameSubnet;
    const unsigned char loop = 0;
    return g.lpd_socket2 >= 0 &&
           setsockopt(g.lpd_socket2, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0 &&
           setsockopt(g.lpd_socket2, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) == 0;
}

// Also runs after a start that failed halfway, when some handles are still unset. The events are
// freed before the sockets close, because libevent must not watch a descriptor that is already
// closed.
void closeAll() {
    cx_eventFreeAndClear(&g.lpd_event);
    cx_eventFreeAndClear(&g.upkeep_timer);
    cx_closeAndClear(&g.lpd_socket);
    cx_closeAndClear(&g.lpd_socket2);
    g.perSender.clear();
    g.lpd_unsolicitedMsgCounter = 0;
    g.session = nullptr;
}

}  // namespace

int cx_lpdInit(cx_session* session, const void* /*address*/) {
    if (g.session != nullptr)
        return -1;
    g.lpd_port = cx_sessionGetPeerPort(session);
    if (g.lpd_port == 0)
        return -1;
    cx_ndbg(kName, "Initialising Local Peer Discovery");
    g.lpd_mcastAddr = sockaddr_in{};
    g.lpd_mcastAddr.sin_family = AF_INET;
    g.lpd_mcastAddr.sin_port = htons(CX_LPD_PORT);
    inet_pton(AF_INET, CX_LPD_GROUP, &g.lpd_mcastAddr.sin_addr);
    if (openReceiveSocket() && openSendSocket()) {
        g.session = session;
        g.lpd_event =
            event_new(session->event_base, g.lpd_socket, EV_READ | EV_PERSIST, onDatagram, nullptr);
        g.upkeep_timer = evtimer_new(session->event_base, onUpkeep, nullptr);
        if (g.lpd_event != nullptr && g.upkeep_timer != nullptr &&
            event_add(g.lpd_event, nullptr) == 0) {
            cx_timerAdd(g.upkeep_timer, LPD_UPKEEP_INTERVAL_SECS, 0);
            cx_ndbg(kName, "Local Peer Discovery initialised");
            return 1;
        }
    }
    // Saved because the cleanup and logging calls may overwrite errno before it is reported to the
    // caller.
    const int err = errno;
    closeAll();
    cx_ndbg(kName, "LPD initialisation failed (errno = %d)", err);
    errno = err;
    return -1;
}

void cx_lpdUninit(cx_session* session) {
    if (g.session == nullptr || g.session != session)
        return;
    cx_ndbg(kName, "Uninitialising Local Peer Discovery");
    closeAll();
    cx_ndbg(kName, "Done uninitialising Local Peer Discovery");
}

bool cx_lpdEnabled(const cx_session* session) {
    return session != nullptr && g.session == session;
}

bool cx_lpdSendAnnounce(const cx_torrent* tor) {
    if (g.session == nullptr || !cx_isTorrent(tor))
        return false;
    // The port we listen on now: it may have changed since the start.
    g.lpd_port = cx_sessionGetPeerPort(g.session);
    char hash[41];
    for (size_t i = 0; i < 40; ++i)
        hash[i] = static_cast<char>(toupper(static_cast<unsigned char>(tor->info.hashString[i])));
    hash[40] = '\0';
    char msg[CX_LPD_MAX_DATAGRAM + 1];
    // The text must satisfy lpd_extractHeader and lpd_extractParam: each parameter on its own
    // line, and three line breaks at the end. The port is printed as a number, hence kept in host
    // order.
    const int len =
        snprintf(msg, sizeof(msg),
                 "BT-SEARCH * HTTP/%u.%u\r\nHost: %s:%u\r\nPort: %u\r\nInfohash: "
                 "%s\r\n\r\n\r\n",
                 kVersion.major, kVersion.minor, CX_LPD_GROUP, CX_LPD_PORT, g.lpd_port, hash);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof(msg))
        return false;
    const ssize_t sent =
        sendto(g.lpd_socket2, msg, static_cast<size_t>(len), 0,
               reinterpret_cast<const sockaddr*>(&g.lpd_mcastAddr), sizeof(g.lpd_mcastAddr));
    if (sent != len)
        return false;
    cx_ndbg(cx_torrentName(tor), "LPD announce message away");
    return true;
}

// Returns 1 when the peer was added, 0 for a bad header, version or port, and -1 for an unusable
// hash or torrent. The caller supplies peer->addr from the sender; the port comes from the
// message, since the UDP source port is not where the peer accepts connections. Any minor version
// of major 1 is accepted.
int cx_lpdConsiderAnnounce(cx_pex* peer, const char* message) {
    lpd_protocolVersion version{-1, -1};
    const char* params = lpd_extractHeader(message, &version);
    if (params == nullptr || version.major != 1)
        return 0;
    std::string port;
    if (!lpd_extractParam(params, "Port", 25, &port) || !parsePort(port, &peer->port))
        return 0;
    std::string hash;
    // One character more than a hash holds, so that a longer value is seen as such.
    if (!lpd_extractParam(params, "Infohash", 42, &hash) || !isHashString(hash)) {
        cx_ndbg(kName, "Cannot serve torrent #%s", hash.c_str());
        return -1;
    }
    if (g.session == nullptr)
        return -1;
    // Held across both the lookup and the use of the torrent, so that the pointer found stays
    // valid until the peer is added.
    SessionLock lock(g.session);
    cx_torrent* tor = cx_torrentFindFromHashString(g.session, hash.c_str());
    if (!torrentMayUseLPD(tor)) {
        cx_ndbg(kName, "Cannot serve torrent #%s", hash.c_str());
        return -1;
    }
    cx_peerMgrAddPex(tor, CX_PEER_FROM_LPD, peer, -1);
    cx_ndbg(cx_torrentName(tor), "Learned %d local peer from LPD (%s:%u)", 1,
            cx_address_to_string(&peer->addr), ntohs(peer->port));
    return 1;
}

bool cx_lpdTakeDatagram(uint32_t sender) {
    // Goes on counting below zero, so that the upkeep can report the excess: with a budget of 50,
    // the 53rd datagram leaves -3, logged as 3 dropped.
    --g.lpd_unsolicitedMsgCounter;
    if (g.lpd_unsolicitedMsgCounter < 0)
        return false;
    // The map is cleared every interval and holds at most the interval's budget of senders.
    int& count = g.perSender[sender];
    return ++count <= CX_LPD_MAX_PER_SENDER;
}

// Returns -1 when not running, 1 when an announce went out and 0 otherwise. One announce per call
// spreads the traffic: at one call every 5 seconds, 240 / 5 = 48 downloading torrents can keep
// their period, and with more the announces come later.
int cx_lpdAnnounceMore(time_t now, int interval) {
    if (g.session == nullptr)
        return -1;
    bool sent = false;
    {
        SessionLock lock(g.session);
        for (cx_torrent* tor = nullptr;
             cx_sessionAllowsLPD(g.session) && (tor = cx_torrentNext(g.session, tor)) != nullptr;) {
            const int priority = torrentMayUseLPD(tor) ? announcePriority(tor) : 0;
            if (priority == 0 || tor->lpdAnnounceAt > now)
                continue;
            sent = cx_lpdSendAnnounce(tor);
            // Set even when the send failed; otherwise the same torrent would be picked first on
            // the next call and hold up those after it.
            tor->lpdAnnounceAt = now + priority * lpd_announceInterval;
            break;
        }
    }
    const int cap = interval * lpd_announceCapFactor;
    if (g.lpd_unsolicitedMsgCounter < 0)
        cx_ninf(kName, "Dropped %d announces in the last interval (max. %d allowed)",
                -g.lpd_unsolicitedMsgCounter, cap);
    g.lpd_unsolicitedMsgCounter = cap;
    g.perSender.clear();
    return sent ? 1 : 0;
}
