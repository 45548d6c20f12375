#pragma once
// The DHT node bound to a session. One session at a time may run it.
// For now the node does not start: every session reads as not running the DHT.
#include "libcorvex/net.h"

struct cx_session;

typedef enum {
    CX_DHT_STOPPED = 0,
    CX_DHT_BROKEN = 1,
    CX_DHT_POOR = 2,
    CX_DHT_FIREWALLED = 3,
    CX_DHT_GOOD = 4
} cx_dht_status;

// 1 when started; -1 when a session already runs it or the node failed to start.
int cx_dhtInit(struct cx_session* session);
// Stops it for this session (nothing for another session).
void cx_dhtUninit(struct cx_session* session);
bool cx_dhtEnabled(const struct cx_session* session);
// The session's UDP port while the DHT runs, else 0.
cx_port cx_dhtPort(const struct cx_session* session);
// The status of the AF_INET or AF_INET6 side; the good and dubious node count into *nodes_return.
cx_dht_status cx_dhtStatus(struct cx_session* session, int af, int* nodes_return);
const char* cx_dhtPrintableStatus(int status);
// The per-second announce step.
void cx_dhtUpkeep(struct cx_session* session);
struct sockaddr;
// One datagram that began with 'd', NUL-terminated after its len bytes, from the shared UDP
// socket; the stand-in drops it.
void cx_dhtCallback(const unsigned char* buf, int buflen, struct sockaddr* from, int fromlen,
                    struct cx_session* session);
