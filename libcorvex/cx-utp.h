#pragma once
// uTP peer connections over the session's shared UDP socket: datagrams the UDP socket does not
// give to the DHT or the trackers go to the session's uTP context, the context sends through the
// session's UDP sockets, incoming connections become incoming peers, ICMP port-unreachable
// errors end the connections they concern, and a timer on the event loop drives the context's
// timeouts. The context and its timer exist from the first datagram or the first outgoing
// connection until the session closes.
#include <stddef.h>
#include <sys/socket.h>

struct cx_session;
struct UTPSocket;

// A datagram of the shared UDP socket that is neither DHT nor tracker: 1 when uTP took it, 0
// when it is no uTP datagram, -1 when the timer could not be made.
int cx_utpPacket(const unsigned char* buf, size_t buflen, const struct sockaddr* from, int fromlen,
                 struct cx_session* session);
// The context's datagram sender; closure is the session. Sends on the socket of the
// destination's family, when that socket is open.
void cx_utpSendTo(void* closure, const unsigned char* buf, size_t buflen, const struct sockaddr* to,
                  socklen_t tolen);
// An ICMP port-unreachable error that quotes buf, a datagram we sent to to: the connection
// it belongs to fails (refused while it was connecting). True when one did.
bool cx_utpHandleICMP(struct cx_session* session, const unsigned char* buf, size_t buflen,
                      const struct sockaddr* to, socklen_t tolen);
// A uTP socket towards to, not yet connecting; NULL once the session closes uTP.
struct UTPSocket* cx_utpOpenSocket(struct cx_session* session, const struct sockaddr* to,
                                   socklen_t tolen);
// Stops the timer and frees the context with its sockets (their owners are told first); called
// when the session closes. No context is made again for this session.
void cx_utpClose(struct cx_session* session);
