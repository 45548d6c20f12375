/*
 * Opens, reads, moves and closes the session's datagram sockets, and sorts what arrives on them.
 * On a wake, onDatagram first empties the socket's ICMP error queue, then reads one datagram, asks
 * cx_udpDestination who owns it and calls that handler. The shared state is the session's udp_
 * fields, where udp_port 0 means not started and a negative descriptor means no socket. Start-up
 * opens the sockets, sizes their buffers, starts the DHT and only then adds the read events;
 * shutdown runs the other way. A port change binds fresh sockets and slides them under the old
 * descriptor numbers.
 */
#include "libcorvex/cx-udp.h"

#include <errno.h>
#include <fcntl.h>
#include <event2/event.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "libcorvex/announcer-udp.h"
#include "libcorvex/cx-dht.h"
#include "libcorvex/cx-utp.h"
#include "libcorvex/log.h"
#include "libcorvex/net.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"

namespace {

constexpr const char* kName = "UDP";

// The kernel caps a request at the sysctl limit without failing setsockopt, so the size is read
// back. With a limit of 212992 a request for 4194304 reads back as 425984, since Linux doubles the
// value it stores, and both lines are logged.
void logBufferShortfall(int fd, int option, int wanted, const char* what, const char* sysctl) {
    int got = 0;
    socklen_t len = sizeof(got);
    if (getsockopt(fd, SOL_SOCKET, option, &got, &len) != 0 || got >= wanted)
        return;
    cx_nerr(kName, "Failed to set %s buffer: requested %d, got %d", what, wanted, got);
    cx_ninf(kName, "Please add the line \"%s = %d\" to /etc/sysctl.conf", sysctl, wanted);
}

void setSocketBuffers(int fd, bool large) {
    const int rcv = large ? CX_UDP_LARGE_RCVBUF : CX_UDP_SMALL_BUF;
    const int snd = large ? CX_UDP_LARGE_SNDBUF : CX_UDP_SMALL_BUF;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv)) != 0)
        cx_nerr(kName, "Failed to set receive buffer: %s", cx_strerror(errno));
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof(snd)) != 0)
        cx_nerr(kName, "Failed to set send buffer: %s", cx_strerror(errno));
    // The sizes for uTP switched off are not read back, so a shortfall there goes unreported.
    if (large) {
        logBufferShortfall(fd, SO_RCVBUF, rcv, "receive", "net.core.rmem_max");
        logBufferShortfall(fd, SO_SNDBUF, snd, "send", "net.core.wmem_max");
    }
}

// The kernel queues the ICMP errors our datagrams draw (IP_RECVERR, IPV6_RECVERR), so that a
// uTP connection to a port where nobody listens learns it at once.
int openDatagramSocket(int family) {
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    // Failing to get ICMP errors is only logged and the socket is still returned: uTP then has to
    // wait for its own timeouts. A failed socket() skips the option and returns -1.
    if (fd >= 0 &&
        (family == AF_INET ? setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on))
                           : setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on))) != 0)
        cx_ndbg(kName, "Couldn't ask for ICMP errors: %s", cx_strerror(errno));
    return fd;
}

// Walks the control messages of one error-queue entry. The kernel maps port unreachable to
// ECONNREFUSED for both ICMP versions, so a single errno test serves both; the origin test leaves
// out errors raised locally.
bool isPortUnreachable(msghdr* msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
        const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
        // The length test keeps the memcpy below inside the control message.
        if ((!v4 && !v6) || c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err)))
            continue;
        sock_extended_err ee;
        memcpy(&ee, CMSG_DATA(c), sizeof(ee));
        if ((ee.ee_origin == SO_EE_ORIGIN_ICMP || ee.ee_origin == SO_EE_ORIGIN_ICMP6) &&
            ee.ee_errno == ECONNREFUSED)
            return true;
    }
    return false;
}

// Takes the queued errors (a bounded number per wake: the rest wake the event again). Each one
// carries the datagram it quotes and that datagram's destination. Only a port-unreachable error
// is passed on: other errors (a smaller path MTU, an unreachable host) may pass.
void readErrorQueue(int fd, cx_session* session) {
    constexpr int kMaxErrorsPerWake = 64;
    for (int i = 0; i < kMaxErrorsPerWake; ++i) {
        unsigned char buf[CX_UDP_MAX_DATAGRAM];
        sockaddr_storage to{};
        alignas(cmsghdr) unsigned char control[256];
        iovec iov{buf, sizeof(buf)};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        // Fails with EAGAIN once the queue is empty, which is the usual way out of this loop.
        const ssize_t got = recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (got < 0)
            return;
        const size_t len = std::min<size_t>(static_cast<size_t>(got), sizeof(buf));
        // The quoted bytes count as the whole datagram, so len is passed twice and a shortened
        // quote is not dropped as oversized. With DHT passed as false, a quote beginning with 'd'
        // yields CX_UDP_DROP and never reaches uTP.
        if (isPortUnreachable(&msg) &&
            cx_udpDestination(buf, len, len, false, session->isUTPEnabled) == CX_UDP_TO_UTP)
            cx_utpHandleICMP(session, buf, len, reinterpret_cast<sockaddr*>(&to), msg.msg_namelen);
    }
}

void onDatagram(evutil_socket_t fd, short /*what*/, void* vsession) {
    auto* session = static_cast<cx_session*>(vsession);
    // A queued error wakes the read event even when no datagram waits. Left in the queue, it would
    // wake the event again on every turn of the loop.
    readErrorQueue(fd, session);
    // One byte more than we take, so that a terminator fits behind a DHT message.
    unsigned char buf[CX_UDP_MAX_DATAGRAM + 1];
    sockaddr_storage from{};
    socklen_t fromlen = sizeof(from);
    // MSG_TRUNC makes the kernel tell the datagram's real length, so one that did not fit is
    // seen as such and never handled cut short.
    const ssize_t wire = recvfrom(fd, buf, CX_UDP_MAX_DATAGRAM, MSG_TRUNC,
                                  reinterpret_cast<sockaddr*>(&from), &fromlen);
    // Covers a wake caused by an error alone, where nothing can be read, and an empty datagram.
    // Only one datagram is taken per call; the persistent event fires again while more wait.
    if (wire <= 0)
        return;
    // For a datagram of 5000 bytes wire is 5000 and len 4095; cx_udpDestination sees that they
    // differ and answers CX_UDP_DROP.
    const size_t len = std::min<size_t>(static_cast<size_t>(wire), CX_UDP_MAX_DATAGRAM);
    switch (cx_udpDestination(buf, len, static_cast<size_t>(wire), cx_sessionAllowsDHT(session),
                              session->isUTPEnabled)) {
        case CX_UDP_TO_DHT:
            // len is at most 4095, the last index of buf.
            buf[len] = '\0';
            cx_dhtCallback(buf, static_cast<int>(len), reinterpret_cast<sockaddr*>(&from),
                           static_cast<int>(fromlen), session);
            break;
        case CX_UDP_TO_TRACKER:
            if (!tau_handle_message(session, buf, len, from.ss_family))
                cx_ndbg(kName, "Couldn't parse UDP tracker packet.");
            break;
        case CX_UDP_TO_UTP:
            if (!cx_utpPacket(buf, len, reinterpret_cast<sockaddr*>(&from),
                              static_cast<int>(fromlen), session))
                cx_ndbg(kName, "Unexpected UDP packet");
            break;
        case CX_UDP_DROP:
            // Only oversized datagrams are logged; those dropped because their protocol is
            // switched off pass silently.
            if (static_cast<size_t>(wire) > len)
                cx_ndbg(kName, "Dropped a datagram of %zd bytes", wire);
            break;
    }
}

bool bindSocket(int fd, const sockaddr* sa, socklen_t len) {
    return bind(fd, sa, len) == 0;
}

// A new IPv4 socket bound to the session's UDP port; -1 when that fails.
int boundIPv4Socket(cx_session* session) {
    const int fd = openDatagramSocket(AF_INET);
    if (fd < 0) {
        cx_nerr(kName, "Couldn't create IPv4 socket");
        return -1;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(session->udp_port));
    bool isDefault = true;
    const cx_address* pub = cx_sessionGetPublicAddress(session, CX_AF_INET, &isDefault);
    // Without a configured address sin_addr stays zero, which binds to all local IPv4 addresses.
    if (pub != nullptr && !isDefault)
        sin.sin_addr = pub->addr.addr4;
    if (!bindSocket(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin))) {
        cx_nerr(kName, "Couldn't bind IPv4 socket");
        close(fd);
        return -1;
    }
    return fd;
}

// Makes the event but does not add it; cx_udpInit does that once everything else is set up.
void openIPv4(cx_session* session) {
    const int fd = boundIPv4Socket(session);
    if (fd < 0)
        return;
    session->udp_socket = fd;
    session->udp_event =
        event_new(session->event_base, fd, EV_READ | EV_PERSIST, onDatagram, session);
    if (session->udp_event == nullptr)
        cx_nerr(kName, "Couldn't allocate IPv4 event");
}

// Puts the socket fd under the descriptor number of an open socket, and closes fd. The same
// number keeps the senders and the DHT working. The read event is removed first and added
// again after: the poller keys its watch on the file, not the number, so the new socket under
// the old number must be registered anew.
bool moveSocketUnder(int fd, int number, event* ev) {
    if (ev != nullptr)
        event_del(ev);
    // dup3 closes the old socket and installs the new one in one step, so no other thread can be
    // given the number in between. Close-on-exec is not inherited by the duplicate and has to be
    // asked for.
    const bool moved = dup3(fd, number, O_CLOEXEC) >= 0;
    // Also done when dup3 failed: the old socket is then still under the number and goes on being
    // read.
    if (ev != nullptr)
        event_add(ev, nullptr);
    close(fd);
    return moved;
}

// With no recorded address the next rebindIPv6 cannot take its shortcut and binds anew.
void forgetIPv6Binding(cx_session* session) {
    cx_free(session->udp6_bound);
    session->udp6_bound = nullptr;
}

// Binds an IPv6 socket to the current global address, replacing an open one under its number. With
// force false it only replaces: a socket opened here would have no read event, which openIPv6
// makes.
void rebindIPv6(cx_session* session, bool force) {
    const unsigned char* ipv6 = cx_globalIPv6();
    if (ipv6 == nullptr || (!force && session->udp6_socket < 0)) {
        forgetIPv6Binding(session);
        return;
    }
    // udp6_bound holds the host's global address as of the last successful bind, even when a
    // configured public address was bound instead.
    if (session->udp6_bound != nullptr && memcmp(session->udp6_bound, ipv6, 16) == 0)
        return;
    int fd = openDatagramSocket(AF_INET6);
    const int on = 1;
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(session->udp_port));
    memcpy(&sin6.sin6_addr, ipv6, 16);
    bool isDefault = true;
    const cx_address* pub = cx_sessionGetPublicAddress(session, CX_AF_INET6, &isDefault);
    if (pub != nullptr && !isDefault)
        sin6.sin6_addr = pub->addr.addr6;
    // IPV6_V6ONLY must be set before bind; without it a socket bound to :: would also claim the
    // IPv4 side of the port and clash with the IPv4 socket.
    if (fd < 0 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0 ||
        !bindSocket(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6))) {
        cx_nerr(kName, "Couldn't rebind IPv6 socket");
        cx_closeAndClear(&fd);
        forgetIPv6Binding(session);
        return;
    }
    if (session->udp6_socket < 0) {
        session->udp6_socket = fd;
    } else if (!moveSocketUnder(fd, session->udp6_socket, session->udp6_event)) {
        cx_nerr(kName, "Couldn't rebind IPv6 socket");
        forgetIPv6Binding(session);
        return;
    }
    if (session->udp6_bound == nullptr)
        session->udp6_bound = static_cast<unsigned char*>(cx_malloc(16));
    // Recorded only after success, so a failed attempt is tried again on the next call.
    memcpy(session->udp6_bound, ipv6, 16);
}

void openIPv6(cx_session* session) {
    rebindIPv6(session, true);
    if (session->udp6_socket < 0)
        return;
    session->udp6_event = event_new(session->event_base, session->udp6_socket, EV_READ | EV_PERSIST,
                                    onDatagram, session);
    if (session->udp6_event == nullptr)
        cx_nerr(kName, "Couldn't allocate IPv6 event");
}

}  // namespace

// The tests run from the most specific to the least, since uTP takes whatever is left. A bencoded
// DHT message is a dictionary and starts with 'd'; with the DHT off it is dropped, not offered to
// uTP.
cx_udp_destination cx_udpDestination(const unsigned char* buf, size_t len, size_t wireLength,
                                     bool dhtAllowed, bool utpEnabled) {
    if (len == 0 || wireLength > len)
        return CX_UDP_DROP;
    if (buf[0] == 'd')
        return dhtAllowed ? CX_UDP_TO_DHT : CX_UDP_DROP;
    // A tracker reply starts with a big-endian 32-bit action from 0 to 3 and a 32-bit transaction
    // id, hence 8 bytes. 00 00 00 01 plus four more bytes goes to the tracker code; 00 00 00 04,
    // or only seven bytes, falls through to uTP.
    if (len >= 8 && buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] <= 3)
        return CX_UDP_TO_TRACKER;
    return utpEnabled ? CX_UDP_TO_UTP : CX_UDP_DROP;
}

void cx_udpInit(cx_session* session) {
    session->udp_port = session->private_peer_port;
    if (session->udp_port == 0)
        return;
    openIPv4(session);
    if (cx_globalIPv6() != nullptr)
        openIPv6(session);
    cx_udpSetSocketBuffers(session);
    if (session->isDHTEnabled)
        cx_dhtInit(session);
    // An event is null when its socket was not opened or the event could not be allocated.
    for (event* ev : {session->udp_event, session->udp6_event})
        if (ev != nullptr)
            event_add(ev, nullptr);
}

void cx_udpUninit(cx_session* session) {
    cx_dhtUninit(session);
    // The events go before the descriptors, because the poller must drop its watch while the
    // number still names the socket.
    cx_eventFreeAndClear(&session->udp_event);
    cx_eventFreeAndClear(&session->udp6_event);
    cx_closeAndClear(&session->udp_socket);
    cx_closeAndClear(&session->udp6_socket);
    forgetIPv6Binding(session);
    session->udp_port = 0;
}

void cx_udpPortChanged(cx_session* session) {
    if (session->udp_port == 0 || session->udp_port == session->private_peer_port)
        return;
    if (session->udp_socket < 0) {  // no IPv4 socket to keep: start afresh on the new port
        cx_udpUninit(session);
        cx_udpInit(session);
        return;
    }
    // Set first, because boundIPv4Socket and rebindIPv6 take the port from here.
    session->udp_port = session->private_peer_port;
    const int fd = boundIPv4Socket(session);
    if (fd >= 0 && !moveSocketUnder(fd, session->udp_socket, session->udp_event))
        cx_nerr(kName, "Couldn't move the IPv4 socket to port %d", session->udp_port);
    // The host's address has usually not changed, only the port; with the old record kept,
    // rebindIPv6 would see a match and leave the socket on the old port.
    forgetIPv6Binding(session);
    rebindIPv6(session, false);
    // Buffer sizes belong to the socket, not the number, so the new sockets need them set again.
    cx_udpSetSocketBuffers(session);
}

void cx_udpSetSocketBuffers(cx_session* session) {
    for (int fd : {session->udp_socket, session->udp6_socket})
        if (fd >= 0)
            setSocketBuffers(fd, session->isUTPEnabled);
}

ssize_t cx_udpSendTo(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                     socklen_t tolen) {
    const ssize_t sent = sendto(fd, buf, len, flags, to, tolen);
    // A full buffer would refuse a second try as well, so that failure goes straight back with
    // errno intact.
    if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK)
        return sent;
    return sendto(fd, buf, len, flags, to, tolen);
}
