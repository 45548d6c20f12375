#pragma once
// The peer manager: for every torrent, the known peer addresses, the connected peers and the
// handshakes in progress; it accepts incoming connections and decides whom to connect to.
// For now it knows no peers: an incoming connection gets its handshake, paced by the
// bandwidth pulse, and is closed once the handshake ends.
#include "libcorvex/net.h"

struct cx_session;
struct cx_torrent;
struct UTPSocket;

typedef struct cx_peerMgr cx_peerMgr;

cx_peerMgr* cx_peerMgrNew(struct cx_session* session);
// Aborts the incoming handshakes and stops the pulse.
void cx_peerMgrFree(cx_peerMgr* manager);
// An incoming connection: a counted TCP descriptor (or -1) or a uTP socket, with the peer's
// address and its port in network order.
void cx_peerMgrAddIncoming(cx_peerMgr* manager, const cx_address* addr, cx_port port, int socket,
                           struct UTPSocket* utp_socket);
// The session's blocklists changed: every cached blocklist answer is asked again.
void cx_peerMgrOnBlocklistChanged(cx_peerMgr* manager);
// Whether the address is known as a seed of the torrent.
bool cx_peerMgrPeerIsSeed(const struct cx_torrent* tor, const cx_address* addr);
// Marks the address as not speaking uTP (or as speaking it again).
void cx_peerMgrSetUtpFailed(struct cx_torrent* tor, const cx_address* addr, bool failed);

// ---- known addresses -------------------------------------------------------------------------
// For now the addresses are only kept, one pool per torrent, for the connection logic to come.

struct cx_pex;

// Where an address was learnt; lower is better.
enum {
    CX_PEER_FROM_INCOMING = 0,
    CX_PEER_FROM_LPD = 1,
    CX_PEER_FROM_TRACKER = 2,
    CX_PEER_FROM_DHT = 3,
    CX_PEER_FROM_PEX = 4,
    CX_PEER_FROM_RESUME = 5,
    CX_PEER_FROM_LTEP = 6
};

enum { ADDED_F_SEED_FLAG = 2 };

// Adds an address of the torrent's swarm learnt from source (a CX_PEER_FROM_*), with the chance
// in percent that it is a seed (-1 unknown). Addresses that may not be peers (port 0, loopback,
// link-local, multicast, mapped) and blocked ones are dropped; a known address keeps its port,
// takes the better source and the flags, and its seed probability while that is unknown.
void cx_peerMgrAddPex(struct cx_torrent* tor, uint8_t source, const struct cx_pex* pex,
                      int8_t seedProbability);
// Copies at most max of the torrent's known addresses, in address order, into out (seeds carry
// ADDED_F_SEED_FLAG); returns how many.
size_t cx_peerMgrKnownPeers(const struct cx_torrent* tor, struct cx_pex* out, size_t max);
