#pragma once
// The peer manager, one per session: for every torrent the pool of known peer addresses (atoms)
// with what was learnt about each, the connected peers and the handshakes in progress. It decides
// whom to connect to, accepts incoming connections, turns finished handshakes into peers, picks
// the blocks to ask each peer for, takes arriving blocks (checking completed pieces and banning
// peers that send corrupt data), chokes and unchokes, closes idle peers and books transfers.
// Its timers run on the session's event thread; every public operation takes the session lock.
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "libcorvex/announcer.h"
#include "libcorvex/bitfield.h"
#include "libcorvex/completion.h"
#include "libcorvex/history.h"
#include "libcorvex/net.h"

struct cx_session;
struct cx_torrent;
struct cx_peerIo;
struct cx_peermsgs;
struct UTPSocket;

typedef struct cx_peerMgr cx_peerMgr;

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

// Flags of an address, as peer exchange sends them.
enum {
    ADDED_F_ENCRYPTION_FLAG = 1,
    ADDED_F_SEED_FLAG = 2,
    ADDED_F_UTP_FLAGS = 4,
    ADDED_F_HOLEPUNCH = 8,
    ADDED_F_CONNECTABLE = 16
};

enum { CX_PEERS_CONNECTED = 0, CX_PEERS_INTERESTING = 1 };

enum {
    ENCRYPTION_PREFERENCE_UNKNOWN = 0,
    ENCRYPTION_PREFERENCE_YES = 1,
    ENCRYPTION_PREFERENCE_NO = 2
};

struct peer_atom;

// One connection to a peer.
typedef struct cx_peer {
    bool peerIsChoked;        // we choke the peer
    bool peerIsInterested;    // the peer wants our data
    bool clientIsChoked;      // the peer chokes us
    bool clientIsInterested;  // we want the peer's data
    bool doPurge;             // close at the next chance
    uint8_t strikes;          // corrupt pieces it contributed to
    uint8_t encryption_preference;
    cx_port dht_port;  // host order
    int pendingReqsToClient;
    int pendingReqsToPeer;
    struct cx_peerIo* io;
    struct peer_atom* atom;
    cx_bitfield blame;  // pieces it sent blocks of
    cx_bitfield have;   // pieces it has
    float progress;
    char* client;  // name from the peer id, or NULL
    time_t chokeChangedAt;
    cx_recentHistory blocksSentToClient;
    cx_recentHistory blocksSentToPeer;
    cx_recentHistory cancelsSentToClient;
    cx_recentHistory cancelsSentToPeer;
    struct cx_peermsgs* msgs;
} cx_peer;

bool cx_isPex(const cx_pex* pex);
int cx_pexCompare(const void* a, const void* b);

// One row of cx_peerMgrPeerStats.
typedef struct cx_peer_stat {
    bool isUTP;
    char addr[46];
    char client[80];
    cx_port port;  // host order
    float progress;
    float rateToPeer_KBps;
    float rateToClient_KBps;
    uint8_t from;
    bool isEncrypted;
    bool isDownloadingFrom;
    bool isUploadingTo;
    bool isSeed;
    bool peerIsChoked;
    bool peerIsInterested;
    bool clientIsChoked;
    bool clientIsInterested;
    bool isIncoming;
    char flagStr[32];
    int blocksToPeer;
    int blocksToClient;
    int cancelsToPeer;
    int cancelsToClient;
    int pendingReqsToPeer;
    int pendingReqsToClient;
} cx_peer_stat;

// ---- the manager -------------------------------------------------------------------------------

cx_peerMgr* cx_peerMgrNew(struct cx_session* session);
// Aborts the incoming handshakes and stops the timers.
void cx_peerMgrFree(cx_peerMgr* manager);
// An incoming connection: a counted TCP descriptor (or -1) or a uTP socket, with the peer's
// address and its port in network order.
void cx_peerMgrAddIncoming(cx_peerMgr* manager, const cx_address* addr, cx_port port, int socket,
                           struct UTPSocket* utp_socket);
// The session's blocklists changed: every cached blocklist answer is asked again.
void cx_peerMgrOnBlocklistChanged(cx_peerMgr* manager);
// The seconds clock the manager's decisions read: clock(data) in place of the library's cached
// clock; NULL restores it. For tests.
void cx_peerMgrSetClock(cx_peerMgr* manager, time_t (*clock)(void* data), void* data);
time_t cx_peerMgrTime(const struct cx_session* session);

// ---- torrents ----------------------------------------------------------------------------------

void cx_peerMgrAddTorrent(cx_peerMgr* manager, struct cx_torrent* tor);
void cx_peerMgrRemoveTorrent(struct cx_torrent* tor);
void cx_peerMgrStartTorrent(struct cx_torrent* tor);
void cx_peerMgrStopTorrent(struct cx_torrent* tor);
// Makes us not interested in any peer (the torrent became a seed).
void cx_peerMgrClearInterest(struct cx_torrent* tor);
// The wanted pieces changed.
void cx_peerMgrRebuildRequests(struct cx_torrent* tor);
// A magnet torrent got its metadata: every peer's progress is computed again.
void cx_peerMgrOnTorrentGotMetainfo(struct cx_torrent* tor);
// A downloaded piece's check, done off the event thread, ended: as when the block that completed
// it arrived (peers told of a passed piece, those who sent a failed one struck).
void cx_peerMgrPieceChecked(struct cx_torrent* tor, cx_piece_index_t piece, bool passed);

// ---- addresses ---------------------------------------------------------------------------------

// Adds an address of the torrent's swarm learnt from source (a CX_PEER_FROM_*), with the chance
// in percent that it is a seed (-1 unknown). Addresses that may not be peers (port 0, loopback,
// link-local, multicast, mapped) and blocked ones are dropped; a known address keeps its port,
// takes the better source and the flags, and its seed probability while that is unknown.
void cx_peerMgrAddPex(struct cx_torrent* tor, uint8_t source, const cx_pex* pex,
                      int8_t seedProbability);
// Copies at most max of the torrent's known addresses, in address order, into out (seeds carry
// ADDED_F_SEED_FLAG); returns how many.
size_t cx_peerMgrKnownPeers(const struct cx_torrent* tor, cx_pex* out, size_t max);
// Records from compact address lists (6 bytes for IPv4, 18 for IPv6, each with the port) with
// one flag byte per record when the flag bytes match the records, else flags 0. New arrays
// (free with cx_free), their length into *setme_count.
cx_pex* cx_peerMgrCompactToPex(const void* compact, size_t compactLen, const uint8_t* added_f,
                               size_t added_f_len, size_t* setme_count);
cx_pex* cx_peerMgrCompact6ToPex(const void* compact, size_t compactLen, const uint8_t* added_f,
                                size_t added_f_len, size_t* setme_count);
// The connected (CX_PEERS_CONNECTED) or interesting (CX_PEERS_INTERESTING) addresses of one
// family (0 IPv4, 1 IPv6), the most useful first, at most max, sorted by cx_pexCompare; a new
// array (free with cx_free) into *setme_pex. Returns the count.
int cx_peerMgrGetPeers(struct cx_torrent* tor, cx_pex** setme_pex, uint8_t family, uint8_t mode,
                       int max);
// Whether the address is known as a seed of the torrent.
bool cx_peerMgrPeerIsSeed(const struct cx_torrent* tor, const cx_address* addr);
void cx_peerMgrSetUtpSupported(struct cx_torrent* tor, const cx_address* addr);
// Marks the address as not speaking uTP (or as speaking it again).
void cx_peerMgrSetUtpFailed(struct cx_torrent* tor, const cx_address* addr, bool failed);
void cx_peerMgrMarkAllAsSeeds(struct cx_torrent* tor);

// ---- requests (for the wire) -------------------------------------------------------------------

// Chooses up to numwant blocks to ask the peer for, records them as requested and writes them
// to setme; returns how many.
int cx_peerMgrGetNextRequests(struct cx_torrent* tor, cx_peer* peer, int numwant,
                              cx_block_index_t* setme);
// The same for a web seed: up to numwant runs of consecutive blocks, each inside one piece, as
// pairs (first block, last block) into setme_pairs (2 * numwant entries); returns the pairs.
int cx_peerMgrGetNextRequestRuns(struct cx_torrent* tor, cx_peer* peer, int numwant,
                                 cx_block_index_t* setme_pairs);
bool cx_peerMgrDidPeerRequest(const struct cx_torrent* tor, const cx_peer* peer,
                              cx_block_index_t block);
void cx_peerUpdateProgress(struct cx_torrent* tor, cx_peer* peer);
const cx_address* cx_peerAddress(const cx_peer* peer);
unsigned int cx_peerGetPieceSpeed_Bps(const cx_peer* peer, uint64_t now_msec, int direction);

// ---- statistics --------------------------------------------------------------------------------

// Fills count entries: -1 where we have the piece (or are a seed), else how many connected peers
// have it; all 0 without metadata.
void cx_peerMgrTorrentAvailability(const struct cx_torrent* tor, int8_t* tab, unsigned int count);
// Bytes we still want that connected peers can give.
uint64_t cx_peerMgrGetDesiredAvailable(const struct cx_torrent* tor);
void cx_peerMgrTorrentStats(struct cx_torrent* tor, int* setmePeersConnected,
                            int* setmeWebseedsSendingToUs, int* setmePeersSendingToUs,
                            int* setmePeersGettingFromUs, int* setmePeersFrom);
// A new array (free with cx_free) of one download speed per web seed of the metadata
// ("url-list" order), in kilo-units per second (cx_speed_K), -1 for one without a running
// transfer; NULL when the torrent has no peer manager record.
double* cx_peerMgrWebSpeeds_KBps(const struct cx_torrent* tor);
// A new array (free with cx_free) of one row per connected peer, the count into *setmeCount.
cx_peer_stat* cx_peerMgrPeerStats(const struct cx_torrent* tor, int* setmeCount);
