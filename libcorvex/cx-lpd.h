#pragma once
// Local peer discovery: multicast announces of the session's public torrents on the local
// network, and the peers learnt from other clients' announces. One session at a time may run it;
// event thread only.
#include <stddef.h>
#include <stdint.h>
#include <time.h>

struct cx_session;
struct cx_torrent;
struct cx_pex;

// The group the announces go to, and the longest datagram taken.
#define CX_LPD_GROUP "239.192.152.143"
enum { CX_LPD_PORT = 6771, CX_LPD_MAX_DATAGRAM = 200 };
// The announces taken from one sender address within one upkeep interval.
enum { CX_LPD_MAX_PER_SENDER = 4 };

// 1 when started; -1 when it already runs, the peer port is 0 or a socket step failed (errno
// kept). The address is not used.
int cx_lpdInit(struct cx_session* session, const void* address);
// Stops it when this session runs it.
void cx_lpdUninit(struct cx_session* session);
bool cx_lpdEnabled(const struct cx_session* session);

// Sends one announce of the torrent; true when the whole datagram went out.
bool cx_lpdSendAnnounce(const struct cx_torrent* tor);
// Reads a received announce (NUL-terminated) into peer's port and hands the peer to its torrent:
// 1 when a peer was added, -1 when the announce was valid but named no torrent that may use local
// discovery, 0 when it is no valid announce. Takes the session lock.
int cx_lpdConsiderAnnounce(struct cx_pex* peer, const char* message);
// Whether a datagram from sender (an IPv4 address in host order) is read: false once the
// interval's budget (none before the first upkeep) or the sender's share of it is spent.
bool cx_lpdTakeDatagram(uint32_t sender);
// The upkeep step: announces at most one due torrent and renews the flood budget. Whether an
// announce was sent; -1 when not running.
int cx_lpdAnnounceMore(time_t now, int interval);
