#pragma once
// The DHT node bound to a session: its identity and known nodes in "dht.dat", a bootstrap
// thread, the node's timer and datagrams, the torrents' announces and the peers found. One
// session at a time may run it.
#include "libcorvex/net.h"

struct cx_session;
struct cx_torrent;

typedef enum {
    CX_DHT_STOPPED = 0,
    CX_DHT_BROKEN = 1,
    CX_DHT_POOR = 2,
    CX_DHT_FIREWALLED = 3,
    CX_DHT_GOOD = 4
} cx_dht_status;

// 1 when started; -1 when a session already runs it or the node failed to start.
int cx_dhtInit(struct cx_session* session);
// Stops it for this session (nothing for another session), saving the nodes when the table is
// worth keeping; the bootstrap thread is stopped and joined first.
void cx_dhtUninit(struct cx_session* session);
bool cx_dhtEnabled(const struct cx_session* session);
// The session's UDP port (network order) while the DHT runs, else 0.
cx_port cx_dhtPort(const struct cx_session* session);
// The status of the AF_INET or AF_INET6 side; the good and dubious node count into *nodes_return.
cx_dht_status cx_dhtStatus(struct cx_session* session, int af, int* nodes_return);
const char* cx_dhtPrintableStatus(int status);
// Pings a node (port in network order) so that it may enter the table: 1 when a ping was sent
// or handed to the event thread; 0 when the DHT does not run here, for another family, or, with
// bootstrap set, when that family needs no more nodes.
int cx_dhtAddNode(struct cx_session* session, const cx_address* address, cx_port port,
                  bool bootstrap);
// One announce of a torrent on af: 1 started (or nothing to do), 0 not now, -1 not allowed.
int cx_dhtAnnounce(struct cx_torrent* tor, int af, bool announce);
// The per-second announce step.
void cx_dhtUpkeep(struct cx_session* session);
struct sockaddr;
// One datagram that began with 'd', NUL-terminated after its buflen bytes, from the shared UDP
// socket; no data is a timer tick.
void cx_dhtCallback(const unsigned char* buf, int buflen, struct sockaddr* from, int fromlen,
                    struct cx_session* session);
