#pragma once
// The library's address type with its conversions and comparisons, the rules that decide
// whether an address may belong to a peer, outgoing peer connections, listening sockets, and
// the host's global addresses.
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

struct cx_session;
struct UTPSocket;

typedef enum { CX_AF_INET = 0, CX_AF_INET6 = 1, NUM_CX_AF_INET_TYPES = 2 } cx_address_type;

// An IPv4 or IPv6 address in network byte order.
typedef struct cx_address {
    cx_address_type type;
    union {
        struct in6_addr addr6;
        struct in_addr addr4;
    } addr;
} cx_address;

// A port; in network byte order wherever the peer code passes it.
typedef uint16_t cx_port;

enum { CX_INET6_ADDRSTRLEN = 46 };

extern const cx_address cx_inaddr_any;
extern const cx_address cx_in6addr_any;

// One-time network set-up.
void cx_netInit(void);

// Text form in a buffer of the calling thread, valid until its next call.
const char* cx_address_to_string(const cx_address* addr);
// Text form in the caller's buffer; returns buf, or NULL when it does not fit.
const char* cx_address_to_string_with_buf(const cx_address* addr, char* buf, size_t buflen);
// Parses dotted IPv4 text, else IPv6 text; false (dst untouched) for anything else.
bool cx_address_from_string(cx_address* dst, const char* src);
// Address and port (network order) of an AF_INET or AF_INET6 socket address.
bool cx_address_from_sockaddr_storage(cx_address* setme_addr, cx_port* setme_port,
                                      const struct sockaddr_storage* from);
// Byte order within a family; every IPv6 address sorts before every IPv4 address.
int cx_address_compare(const cx_address* a, const cx_address* b);
bool cx_address_is_valid(const cx_address* a);
// Nonzero port, valid, not IPv6 link-local, not IPv4-mapped, not martian (loopback, multicast,
// unspecified, 0/8).
bool cx_address_is_valid_for_peers(const cx_address* addr, cx_port port);

// The error text of err, copied into buf.
void cx_net_strerror(char* buf, size_t buflen, int err);
// IP type-of-service byte; the setsockopt result.
int cx_netSetTOS(int s, int tos);
// The TCP congestion-control algorithm by name; the setsockopt result.
int cx_netSetCongestionControl(int s, const char* algorithm);

// Sets SO_REUSEADDR on an outgoing TCP socket before it is bound or connects, so that the
// TIME_WAIT it may leave on its port never keeps a later listener off that port.
void cx_netLetListenersReusePort(int s);

// A nonblocking TCP connection under way to addr:port (network order), counted against the
// session's peer limit and bound to the session's public address. -EINVAL for an address that
// may not be a peer's, -1 when no socket may or could be made, else the negated errno.
int cx_netOpenPeerSocket(struct cx_session* session, const cx_address* addr, cx_port port,
                         bool clientIsSeed);
// A uTP socket towards addr:port (network order) that sends through the session's UDP sockets,
// not yet connecting; NULL for an address that may not be a peer's or once uTP is closed.
struct UTPSocket* cx_netOpenPeerUTPSocket(struct cx_session* session, const cx_address* addr,
                                          cx_port port, bool clientIsSeed);
// A nonblocking listening socket on addr:port (host order); -1 on failure, logged unless
// suppressMsgs.
int cx_netBindTCP(const cx_address* addr, cx_port port, bool suppressMsgs);
// Whether IPv6 works here; decided by the first call of the process.
bool cx_net_hasIPv6(cx_port port);
// Accepts a peer through the session's socket accounting and makes it nonblocking; -1 on
// failure. The peer's port comes out in network order.
int cx_netAccept(struct cx_session* session, int b, cx_address* addr, cx_port* port);
// Closes a counted peer socket.
void cx_netClose(struct cx_session* session, int s);
// Closes any socket.
void cx_netCloseSocket(int fd);

// The host's global unicast address of family af (AF_INET or AF_INET6) into addr, its length
// into *addr_len, which gives the room on entry. 1, or -1 when there is none or no room.
int cx_globalAddress(int af, void* addr, int* addr_len);
// The host's global IPv6 address (16 bytes) or NULL; probed again at most every 30 minutes.
const unsigned char* cx_globalIPv6(void);
