/*
 * Opens, binds, accepts and closes peer sockets, and converts and classifies the addresses they
 * use. An outgoing TCP connection passes an address check, gets its socket options, is bound to
 * the session's public address if there is one, and then starts a connect that completes later.
 * Peer-facing functions take ports in network order, while cx_netBindTCP takes host order and
 * converts. Descriptors obtained with a session are given back through cx_netClose, whereas
 * listeners and probe sockets that fail or finish here are closed directly. The last two functions
 * find this host's own global address by asking the kernel which source address it would route
 * from.
 */
#include "libcorvex/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "libcorvex/cx-utp.h"
#include "libcorvex/fdlimit.h"
#include "libcorvex/log.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"

const cx_address cx_inaddr_any = {CX_AF_INET, {}};
const cx_address cx_in6addr_any = {CX_AF_INET6, {}};

namespace {

// Until this second every IPv6 address outside 2000::/3 counts as martian.
constexpr time_t kIPv6GlobalOnlyUntil = 1356130799;
constexpr time_t kGlobalIPv6ProbeInterval = 1800;
constexpr int kListenBacklog = 128;
constexpr int kSeedReceiveBuffer = 8192;
// Any stable global unicast address of each family; a UDP connect sends nothing to them.
constexpr const char* kProbeIPv4 = "198.41.0.4";
constexpr const char* kProbeIPv6 = "2001:503:ba3e::2:30";
constexpr uint16_t kProbePort = 6969;

std::atomic<bool> netInitialised{false};

// Expects a type that has already been checked: anything other than CX_AF_INET is treated as IPv6.
int familyOf(const cx_address* a) {
    return a->type == CX_AF_INET ? AF_INET : AF_INET6;
}

// The mask keeps the top three bits, so first bytes 0x20 to 0x3F pass. For 2001:: the test is 0x20
// & 0xE0 = 0x20, a match; for fe80:: it is 0xFE & 0xE0 = 0xE0, no match.
bool isGlobalUnicastIPv6(const uint8_t* b) {
    return (b[0] & 0xE0) == 0x20;
}

bool isMartian(const cx_address* a) {
    if (a->type == CX_AF_INET) {
        // The address is stored in network order, so b[0] is the first number of the dotted form
        // on any host: 127 for 127.0.0.1. Values from 224 up are multicast and reserved space.
        // Private ranges such as 10.x are not rejected here, so peers on a local network stay
        // reachable.
        const auto* b = reinterpret_cast<const uint8_t*>(&a->addr.addr4.s_addr);
        return b[0] == 0 || b[0] == 127 || b[0] >= 224;
    }
    const uint8_t* b = a->addr.addr6.s6_addr;
    if (b[0] == 0xFF || IN6_IS_ADDR_UNSPECIFIED(&a->addr.addr6) ||
        IN6_IS_ADDR_LOOPBACK(&a->addr.addr6))
        return true;
    return cx_time() <= kIPv6GlobalOnlyUntil && !isGlobalUnicastIPv6(b);
}

bool isIPv4Mapped(const cx_address* a) {
    return a->type == CX_AF_INET6 && IN6_IS_ADDR_V4MAPPED(&a->addr.addr6);
}

// A link-local address is ambiguous without an interface scope, and toSockaddr leaves the scope id
// at zero.
bool isIPv6LinkLocal(const cx_address* a) {
    return a->type == CX_AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&a->addr.addr6);
}

// The socket address of addr:port (port in network order); its length.
socklen_t toSockaddr(const cx_address* addr, cx_port port, sockaddr_storage* ss) {
    // Clears padding and the IPv6 flow and scope fields, which are not set below.
    memset(ss, 0, sizeof(*ss));
    if (addr->type == CX_AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(ss);
        sin->sin_family = AF_INET;
        sin->sin_addr = addr->addr.addr4;
        sin->sin_port = port;
        return sizeof(*sin);
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = addr->addr.addr6;
    sin6->sin6_port = port;
    return sizeof(*sin6);
}

// Reads the flags first so that O_NONBLOCK is added without dropping those already set.
bool makeNonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool setIntOption(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

const char* errText(int err, char* buf, size_t buflen) {
    cx_net_strerror(buf, buflen, err);
    return buf;
}

// Binds a new socket to the session's public address of the peer's family, port 0.
int bindToPublicAddress(cx_session* session, int s, cx_address_type type) {
    // Having no public address for this family is not an error: the socket stays unbound and the
    // kernel picks the source address at connect time.
    const cx_address* source = cx_sessionGetPublicAddress(session, type, nullptr);
    if (source == nullptr)
        return 0;
    sockaddr_storage ss;
    const socklen_t len = toSockaddr(source, 0, &ss);
    if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) == 0)
        return 0;
    // Saved before formatting and logging, since either may change errno; the caller receives it
    // negated.
    const int err = errno;
    char text[128];
    cx_err("Couldn't set source address %s on %d: %s", cx_address_to_string(source), s,
           errText(err, text, sizeof(text)));
    return -err;
}

int connectPeer(int s, const cx_address* addr, cx_port port) {
    sockaddr_storage ss;
    const socklen_t len = toSockaddr(addr, port, &ss);
    int rc;
    do {
        rc = connect(s, reinterpret_cast<sockaddr*>(&ss), len);
    } while (rc < 0 && errno == EINTR);
    // On a non-blocking socket EINPROGRESS is the normal outcome, so a return of 0 means the
    // attempt has started, not that the peer has answered.
    if (rc == 0 || errno == EINPROGRESS)
        return 0;
    const int err = errno;
    // A host without an IPv6 route would log this for every IPv6 peer. Only the message is
    // dropped; the error is still returned.
    const bool quietUnreachable =
        addr->type == CX_AF_INET6 && (err == ENETUNREACH || err == EHOSTUNREACH);
    if (!quietUnreachable) {
        char text[128];
        cx_err("Couldn't connect socket %d to %s, port %d (errno %d - %s)", s,
               cx_address_to_string(addr), ntohs(port), err, errText(err, text, sizeof(text)));
    }
    return -err;
}

bool isGlobalUnicast(int af, const void* raw) {
    if (af == AF_INET6)
        return isGlobalUnicastIPv6(static_cast<const uint8_t*>(raw));
    const auto* b = static_cast<const uint8_t*>(raw);
    if (b[0] == 0 || b[0] == 127 || b[0] == 10 || b[0] >= 224)
        return false;
    return !(b[0] == 172 && (b[1] & 0xF0) == 16) && !(b[0] == 192 && b[1] == 168);
}

}  // namespace

void cx_netInit(void) {
    netInitialised.store(true);
}

const char* cx_address_to_string_with_buf(const cx_address* addr, char* buf, size_t buflen) {
    if (!cx_address_is_valid(addr))
        return nullptr;
    return inet_ntop(familyOf(addr), &addr->addr, buf, static_cast<socklen_t>(buflen));
}

// The result is valid until the same thread calls this again, so two calls within one log
// statement would print the same text twice. An invalid address gives an empty string, which keeps
// the result usable with %s.
const char* cx_address_to_string(const cx_address* addr) {
    // One buffer a thread, so that two threads never overwrite each other's text.
    thread_local char buf[CX_INET6_ADDRSTRLEN];
    const char* text = cx_address_to_string_with_buf(addr, buf, sizeof(buf));
    return text != nullptr ? text : "";
}

// Parses into a local first, so dst keeps its old value when the text is neither IPv4 nor IPv6.
bool cx_address_from_string(cx_address* dst, const char* src) {
    cx_address parsed{};
    if (src == nullptr)
        return false;
    if (inet_pton(AF_INET, src, &parsed.addr.addr4) == 1) {
        parsed.type = CX_AF_INET;
    } else if (inet_pton(AF_INET6, src, &parsed.addr.addr6) == 1) {
        parsed.type = CX_AF_INET6;
    } else {
        return false;
    }
    *dst = parsed;
    return true;
}

// The port is copied as it stands, in network order. For any other family the outputs are left
// untouched.
bool cx_address_from_sockaddr_storage(cx_address* setme_addr, cx_port* setme_port,
                                      const struct sockaddr_storage* from) {
    if (from->ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(from);
        setme_addr->type = CX_AF_INET;
        setme_addr->addr.addr4 = sin->sin_addr;
        *setme_port = sin->sin_port;
        return true;
    }
    if (from->ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(from);
        setme_addr->type = CX_AF_INET6;
        setme_addr->addr.addr6 = sin6->sin6_addr;
        *setme_port = sin6->sin6_port;
        return true;
    }
    return false;
}

int cx_address_compare(const cx_address* a, const cx_address* b) {
    if (a->type != b->type)
        return a->type == CX_AF_INET ? 1 : -1;
    return a->type == CX_AF_INET ? memcmp(&a->addr.addr4, &b->addr.addr4, 4)
                                 : memcmp(&a->addr.addr6, &b->addr.addr6, 16);
}

bool cx_address_is_valid(const cx_address* a) {
    return a != nullptr && (a->type == CX_AF_INET || a->type == CX_AF_INET6);
}

bool cx_address_is_valid_for_peers(const cx_address* addr, cx_port port) {
    return port != 0 && cx_address_is_valid(addr) && !isIPv6LinkLocal(addr) &&
           !isIPv4Mapped(addr) && !isMartian(addr);
}

void cx_net_strerror(char* buf, size_t buflen, int err) {
    if (buflen > 0)
        cx_strlcpy(buf, cx_strerror(err), buflen);
}

int cx_netSetTOS(int s, int tos) {
    return setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
}

// The length includes the terminating zero. The algorithm must not be NULL, as strlen reads it.
int cx_netSetCongestionControl(int s, const char* algorithm) {
    return setsockopt(s, IPPROTO_TCP, TCP_CONGESTION, algorithm,
                      static_cast<socklen_t>(strlen(algorithm) + 1));
}

// Lets a listener take this outgoing socket's port once the socket is closed. The kernel
// gives an outgoing socket any port of its ephemeral range (at bind or at connect), a
// listening port we open later included. When we close first, the socket lingers a minute in
// TIME_WAIT, and a TIME_WAIT left by a socket without SO_REUSEADDR keeps every new listener off
// that port, even one with SO_REUSEADDR. With it, the kernel still never hands out a port
// that another socket holds, and the peer sees the same connection. (IP_BIND_ADDRESS_NO_PORT
// does not help: a port picked at connect time leaves the same TIME_WAIT.)
void cx_netLetListenersReusePort(int s) {
    if (!setIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1)) {
        char text[128];
        cx_inf("Unable to set SO_REUSEADDR on socket %d: %s", s,
               errText(errno, text, sizeof(text)));
    }
}

// Returns the descriptor, or a negative value: -EINVAL for an unusable address, a negated errno
// from bind or connect, and plain -1 when the socket could not be created or made non-blocking.
// The options come before the connect because the receive buffer influences the window negotiated
// in the handshake, and a blocking connect would stall the caller. Failing to set the buffer size
// or address reuse is only logged.
int cx_netOpenPeerSocket(cx_session* session, const cx_address* addr, cx_port port,
                         bool clientIsSeed) {
    if (!cx_address_is_valid_for_peers(addr, port))
        return -EINVAL;
    const int s = cx_fdSocketCreate(session, familyOf(addr), SOCK_STREAM);
    if (s < 0)
        return -1;
    // A seed only uploads, so a small receive buffer is enough.
    if (clientIsSeed && !setIntOption(s, SOL_SOCKET, SO_RCVBUF, kSeedReceiveBuffer)) {
        char text[128];
        cx_inf("Unable to set SO_RCVBUF on socket %d: %s", s, errText(errno, text, sizeof(text)));
    }
    if (!makeNonblocking(s)) {
        cx_netClose(session, s);
        return -1;
    }
    cx_netLetListenersReusePort(s);
    int rc = bindToPublicAddress(session, s, addr->type);
    if (rc == 0)
        rc = connectPeer(s, addr, port);
    if (rc < 0) {
        cx_netClose(session, s);
        return rc;
    }
    cx_deep("net", "New OUTGOING connection %d (%s)", s, cx_address_to_string(addr));
    return s;
}

UTPSocket* cx_netOpenPeerUTPSocket(cx_session* session, const cx_address* addr, cx_port port,
                                   bool /*clientIsSeed*/) {
    if (!cx_address_is_valid_for_peers(addr, port))
        return nullptr;
    sockaddr_storage ss;
    const socklen_t len = toSockaddr(addr, port, &ss);
    return cx_utpOpenSocket(session, reinterpret_cast<sockaddr*>(&ss), len);
}

int cx_netBindTCP(const cx_address* addr, cx_port port, bool suppressMsgs) {
    if (!cx_address_is_valid(addr))
        return -1;
    const int fd = socket(familyOf(addr), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    bool ok = makeNonblocking(fd) && setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
              setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    // With IPV6_V6ONLY an IPv6 wildcard listener leaves the same port free for a separate IPv4
    // one. A system that does not know the option is tolerated; any other failure gives up the
    // socket. The errno tested is that of this setsockopt, the last call made.
    if (ok && addr->type == CX_AF_INET6 && !setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1))
        ok = errno == ENOPROTOOPT;
    if (!ok) {
        cx_netCloseSocket(fd);
        return -1;
    }
    sockaddr_storage ss;
    const socklen_t len = toSockaddr(addr, htons(port), &ss);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // Kept across the logging and the close, then restored, so that callers can tell why the
        // bind failed; cx_net_hasIPv6 relies on errno.
        const int err = errno;
        if (!suppressMsgs) {
            char text[128];
            const char* where = cx_address_to_string(addr);
            errText(err, text, sizeof(text));
            if (err == EADDRINUSE)
                cx_err("Couldn't bind port %d on %s: %s (%s)", port, where, text,
                       "Is another copy of Corvex already running?");
            else
                cx_err("Couldn't bind port %d on %s: %s", port, where, text);
        }
        cx_netCloseSocket(fd);
        errno = err;
        return -1;
    }
    if (!suppressMsgs)
        cx_dbg("Bound socket %d to port %d on %s", fd, port, cx_address_to_string(addr));
    if (listen(fd, kListenBacklog) != 0) {
        const int err = errno;
        cx_netCloseSocket(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// The probe runs once, with the first caller's port, and later calls return that answer whatever
// port they pass. Only EAFNOSUPPORT counts as no IPv6: a port already in use gives EADDRINUSE,
// which still shows that the family exists.
bool cx_net_hasIPv6(cx_port port) {
    static const bool hasIPv6 = [port] {
        const int fd = cx_netBindTCP(&cx_in6addr_any, port, true);
        const bool available = fd >= 0 || errno != EAFNOSUPPORT;
        if (fd >= 0)
            cx_netCloseSocket(fd);
        return available;
    }();
    return hasIPv6;
}

int cx_netAccept(cx_session* session, int b, cx_address* addr, cx_port* port) {
    const int fd = cx_fdSocketAccept(session, b, addr, port);
    if (fd >= 0 && !makeNonblocking(fd)) {
        cx_netClose(session, fd);
        return -1;
    }
    return fd;
}

void cx_netClose(cx_session* session, int s) {
    cx_fdSocketClose(session, s);
}

void cx_netCloseSocket(int fd) {
    if (fd >= 0)
        close(fd);
}

int cx_globalAddress(int af, void* addr, int* addr_len) {
    if (af != AF_INET && af != AF_INET6)
        return -1;
    cx_address probe{};
    if (!cx_address_from_string(&probe, af == AF_INET ? kProbeIPv4 : kProbeIPv6))
        return -1;
    const int fd = socket(af, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage ss;
    socklen_t len = toSockaddr(&probe, htons(kProbePort), &ss);
    // Connecting a datagram socket makes the kernel choose a route and with it a local address,
    // which getsockname then reads.
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    sockaddr_storage local{};
    // getsockname takes the buffer's capacity here, so the length left from the probe address must
    // be replaced.
    len = sizeof(local);
    const bool named = connected && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    cx_netCloseSocket(fd);
    cx_address found{};
    cx_port unused = 0;
    if (!named || !cx_address_from_sockaddr_storage(&found, &unused, &local))
        return -1;
    const int size = af == AF_INET ? 4 : 16;
    if (!isGlobalUnicast(af, &found.addr) || *addr_len < size)
        return -1;
    memcpy(addr, &found.addr, static_cast<size_t>(size));
    *addr_len = size;
    return 1;
}

// Returns 16 bytes of static storage that the caller must not free, or NULL when the latest probe
// found no global address.
const unsigned char* cx_globalIPv6(void) {
    static std::mutex mutex;
    static unsigned char cached[16];
    static bool have = false;
    static bool probed = false;
    static time_t lastProbe = 0;
    std::lock_guard<std::mutex> guard(mutex);
    const time_t now = time(nullptr);
    // Failures are cached like successes, so a host without IPv6 is not probed on each call. After
    // a probe at second 1000 the answer is reused until second 2800. A clock set back below
    // lastProbe forces a new probe, as the old answer could otherwise persist far too long.
    if (!probed || now - lastProbe >= kGlobalIPv6ProbeInterval || now < lastProbe) {
        int len = sizeof(cached);
        have = cx_globalAddress(AF_INET6, cached, &len) > 0;
        probed = true;
        lastProbe = now;
    }
    return have ? cached : nullptr;
}
