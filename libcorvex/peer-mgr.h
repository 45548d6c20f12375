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
