#pragma once
// The session's shared UDP sockets on the peer port: one IPv4 socket and, when the host has a
// global IPv6 address, one IPv6 socket. The DHT, the UDP trackers and uTP share them; each
// incoming datagram goes to one of them by its first bytes. ICMP port-unreachable errors that
// quote a uTP datagram of ours go to uTP.
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>

struct cx_session;

enum {
    // Room for one incoming datagram; a longer one is dropped.
    CX_UDP_MAX_DATAGRAM = 4095,
    CX_UDP_LARGE_RCVBUF = 4194304,
    CX_UDP_LARGE_SNDBUF = 1048576,
    CX_UDP_SMALL_BUF = 32768
};

// Opens the sockets on the session's peer port (nothing for port 0) and starts the DHT when it
// is enabled.
void cx_udpInit(struct cx_session* session);
// Stops the DHT and closes the sockets.
void cx_udpUninit(struct cx_session* session);
// Moves the open sockets to the session's new peer port under their descriptor numbers, so the
// DHT keeps its table and uTP and the UDP trackers go on through them (nothing while UDP is not
// started or the port is the same).
void cx_udpPortChanged(struct cx_session* session);
// Sizes the buffers of each open socket by whether uTP is enabled.
void cx_udpSetSocketBuffers(struct cx_session* session);

typedef enum {
    CX_UDP_DROP = 0,
    CX_UDP_TO_DHT = 1,
    CX_UDP_TO_TRACKER = 2,
    CX_UDP_TO_UTP = 3
} cx_udp_destination;

// Who gets a datagram of wireLength bytes whose first len bytes are buf (len < wireLength
// when it did not fit the read buffer).
cx_udp_destination cx_udpDestination(const unsigned char* buf, size_t len, size_t wireLength,
                                     bool dhtAllowed, bool utpEnabled);

// sendto on a shared socket. An ICMP error that an earlier datagram drew fails the next send
// once without sending it, so a failed send is tried once more (not when the buffer is full).
ssize_t cx_udpSendTo(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to,
                     socklen_t tolen);
