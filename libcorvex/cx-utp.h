#pragma once
// uTP peer connections over the session's shared UDP socket.
#include <stddef.h>

struct cx_session;

// Stops the uTP timer; called when the session closes.
void cx_utpClose(struct cx_session* session);
struct sockaddr;
// A datagram of the shared UDP socket that is neither DHT nor tracker; true when uTP took it.
// The stand-in takes none.
bool cx_utpPacket(const unsigned char* buf, size_t buflen, const struct sockaddr* from, int fromlen,
                  struct cx_session* session);
