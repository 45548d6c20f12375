#pragma once
// Inside the peer manager: its records and what its files share. peer-mgr.cc holds the manager,
// its torrents and its timers; peer-mgr-addresses.cc the pool of known addresses;
// peer-mgr-connections.cc handshakes, dialling and closing; peer-mgr-peers.cc connected peers and
// their events; peer-mgr-requests.cc piece selection and requests; peer-mgr-choke.cc choking;
// peer-mgr-stats.cc statistics. Only these files include it; callers use peer-mgr.h.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <vector>

#include "libcorvex/bandwidth.h"
#include "libcorvex/peer-mgr.h"

struct event;
struct cx_handshake;
struct cx_peer_event;
struct cx_torrent;
struct cx_webseed;

constexpr int kCancelHistorySec = 60;

enum : uint8_t { MYFLAG_BANNED = 1, MYFLAG_UNREACHABLE = 2 };
enum { PIECES_UNSORTED = 0, PIECES_SORTED_BY_INDEX = 1, PIECES_SORTED_BY_WEIGHT = 2 };

struct peer_atom {
    uint8_t fromFirst;
    uint8_t fromBest;
    uint8_t flags;
    uint8_t flags2;
    int8_t seedProbability;  // -1 unknown
    int8_t blocklisted;      // -1 not looked up yet
    cx_port port;            // network order
    bool utp_failed;
    uint16_t numFails;
    time_t time;
    time_t piece_data_time;
    time_t lastConnectionAttemptAt;
    time_t lastConnectionAt;
    time_t shelf_date;
    cx_peer* peer;
    cx_address addr;
};

struct weighted_piece {
    cx_piece_index_t index;
    int16_t salt;
    int16_t requestCount;
};

struct block_request {
    cx_block_index_t block;
    cx_peer* peer;
    time_t sentAt;
};

// Requests by block, then peer. A tree: a block that arrives takes its request out without
// moving the thousands outstanding behind it, as an erase from a sorted array did.
struct block_request_less {
    bool operator()(const block_request& a, const block_request& b) const {
        if (a.block != b.block)
            return a.block < b.block;
        return a.peer < b.peer;
    }
};
using cx_request_set = std::set<block_request, block_request_less>;

struct cx_torrent_peers {
    std::vector<cx_handshake*> outgoingHandshakes;  // by address
    std::vector<peer_atom*> pool;                   // by address
    std::vector<cx_peer*> peers;                    // by address
    std::vector<cx_webseed*> webseeds;              // one per web-seed URL
    bool webseedsMade = false;                      // since the first start
    cx_torrent* tor = nullptr;
    cx_peerMgr* manager = nullptr;
    cx_peer* optimistic = nullptr;
    int optimisticUnchokeTimeScaler = 0;
    bool isRunning = false;
    bool needsCompletenessCheck = false;
    cx_request_set requests;
    std::vector<weighted_piece> pieces;
    bool piecesBuilt = false;
    int pieceSortState = PIECES_UNSORTED;
    std::vector<uint16_t> pieceReplication;  // empty while not kept
    int endgame = 0;
    int interestedCount = 0;
    int maxPeers = 0;
    time_t lastCancel = 0;
};

struct cx_peerMgr {
    cx_session* session = nullptr;
    std::vector<cx_handshake*> incomingHandshakes;  // by address
    event* bandwidthTimer = nullptr;
    event* rechokeTimer = nullptr;
    event* refillUpkeepTimer = nullptr;
    event* atomTimer = nullptr;
    std::atomic<bool> dialSoonQueued{false};
    bool dialedBeforePulse = false;  // the next pulse's dials were made early
    time_t (*clock)(void* data) = nullptr;
    void* clockData = nullptr;
};

// ---- peer-mgr.cc
// ---------------------------------------------------------------------------------

// The manager's clock: the one a test set, else the wall clock.
time_t cx_peerMgrNow(const cx_peerMgr* manager);
time_t cx_peerMgrTorrentNow(const cx_torrent_peers* t);
// The torrent's peer records, or NULL for a torrent that is gone or has none.
cx_torrent_peers* cx_peerMgrTorrentPeers(const cx_torrent* tor);

// ---- peer-mgr-addresses.cc
// -----------------------------------------------------------------------

bool cx_peerMgrAddrLess(const cx_address& a, const cx_address& b);
const cx_address& cx_peerMgrHandshakeAddr(const cx_handshake* h);

// Lists kept sorted by address: where addr is or would go; *exact when it is there.
template <typename T, typename AddrOf>
typename std::vector<T>::iterator cx_peerMgrFindByAddr(std::vector<T>& v, const cx_address& addr,
                                                       AddrOf addrOf, bool* exact) {
    auto it = std::lower_bound(v.begin(), v.end(), addr, [&](const T& x, const cx_address& a) {
        return cx_peerMgrAddrLess(addrOf(x), a);
    });
    *exact = it != v.end() && cx_address_compare(&addrOf(*it), &addr) == 0;
    return it;
}

template <typename T, typename AddrOf>
void cx_peerMgrInsertByAddr(std::vector<T>& v, T item, AddrOf addrOf) {
    bool exact = false;
    v.insert(cx_peerMgrFindByAddr(v, addrOf(item), addrOf, &exact), item);
}

template <typename T>
void cx_peerMgrEraseItem(std::vector<T>& v, T item) {
    auto it = std::find(v.begin(), v.end(), item);
    if (it != v.end())
        v.erase(it);
}

peer_atom* cx_peerMgrGetExistingAtom(const cx_torrent_peers* t, const cx_address* addr);
cx_handshake* cx_peerMgrGetExistingHandshake(std::vector<cx_handshake*>& v, const cx_address* addr);
bool cx_peerMgrAtomIsSeed(const peer_atom* atom);
void cx_peerMgrAtomSetSeedProbability(peer_atom* atom, int seedProbability);
bool cx_peerMgrIsAtomBlocklisted(cx_session* session, peer_atom* atom);
// Whether the address has a peer or a handshake in progress.
bool cx_peerMgrPeerIsInUse(const cx_torrent_peers* t, const peer_atom* atom);
// The address's atom, made when new (NULL when the pool is full of addresses in use).
peer_atom* cx_peerMgrEnsureAtomExists(cx_torrent_peers* t, const cx_address* addr, cx_port port,
                                      uint8_t flags, int8_t seedProbability, uint8_t from);
// Cuts the pool to its size for the torrent's peer limit, keeping the most useful addresses.
void cx_peerMgrAtomPulseTorrent(cx_torrent_peers* t, time_t now);

// ---- peer-mgr-connections.cc
// ---------------------------------------------------------------------

bool cx_peerMgrIsBandwidthMaxedOut(cx_bandwidth* b, uint64_t now_msec, cx_direction dir);
unsigned int cx_peerMgrPeerPieceSpeedBoth(const cx_peer* peer, uint64_t now_msec);
// Closes peers over the limits and idle ones, then dials new ones.
void cx_peerMgrReconnectPulse(cx_peerMgr* manager);
// Queued to the event thread: dials the new addresses of running torrents.
void cx_peerMgrDialSoon(void* vsession);

// ---- peer-mgr-peers.cc
// ---------------------------------------------------------------------------

bool cx_peerIsSeed(const cx_peer* peer);
void cx_peerMgrClosePeer(cx_torrent_peers* t, cx_peer* peer);
void cx_peerMgrRemoveAllPeers(cx_torrent_peers* t);
bool cx_peerMgrPieceIsInteresting(const cx_torrent* tor, cx_piece_index_t piece);
void cx_peerMgrSizeHaveSetsToPieces(cx_torrent_peers* t, cx_peer* peer);
// What a peer's messages (or a web seed) report; takes the session lock.
void cx_peerMgrPeerCallback(cx_peer* peer, const cx_peer_event* e, void* vt);

// ---- peer-mgr-requests.cc
// ------------------------------------------------------------------------

bool cx_peerMgrReplicationExists(const cx_torrent_peers* t);
void cx_peerMgrPieceListRebuild(cx_torrent_peers* t);
int cx_peerMgrPieceListLookup(cx_torrent_peers* t, cx_piece_index_t index);
void cx_peerMgrPieceListResortPiece(cx_torrent_peers* t, int pos);
void cx_peerMgrPieceListRemovePiece(cx_torrent_peers* t, cx_piece_index_t index);
void cx_peerMgrPieceListMarkUnsorted(cx_torrent_peers* t);
// Forgets the request for (block, peer), if there is one.
void cx_peerMgrRemoveRequest(cx_torrent_peers* t, cx_block_index_t block, cx_peer* peer);
// Takes a request back: the peer is told to forget it (a cancel, counted) and so is the request.
void cx_peerMgrCancelRequest(cx_torrent_peers* t, cx_block_index_t block, cx_peer* peer,
                             time_t now);
// The first request for the block; those for the same block follow it (one per peer asked).
cx_request_set::iterator cx_peerMgrFirstRequestFor(cx_torrent_peers* t, cx_block_index_t block);
void cx_peerMgrRemoveAllRequestsToPeer(cx_torrent_peers* t, cx_peer* peer);
void cx_peerMgrReplicationRemovePeer(cx_torrent_peers* t, const cx_peer* peer);
void cx_peerMgrReplicationAddHaveSet(cx_torrent_peers* t, const cx_bitfield* have);
// Cancels the requests no block came for in time.
void cx_peerMgrRefillUpkeep(cx_peerMgr* manager);

// ---- peer-mgr-choke.cc
// ---------------------------------------------------------------------------

bool cx_peerMgrWeDownloadFrom(const cx_torrent* tor, const cx_peer* peer);
bool cx_peerMgrWeUploadTo(const cx_peer* peer);
void cx_peerMgrUnchokeIntoFreeSlots(cx_torrent_peers* t, uint64_t now_msec);
void cx_peerMgrRechokeAll(cx_peerMgr* manager);
