#include "libcorvex/peer-mgr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "libcorvex/announcer.h"
#include "libcorvex/bandwidth.h"
#include "libcorvex/clients.h"
#include "libcorvex/crypto.h"
#include "libcorvex/cxevent.h"
#include "libcorvex/formatter.h"
#include "libcorvex/handshake.h"
#include "libcorvex/libutp/utp.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-io.h"
#include "libcorvex/peer-msgs.h"
#include "libcorvex/webseed.h"
#include "libcorvex/session.h"
#include "libcorvex/stats.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

namespace {

constexpr int kBandwidthPeriodMsec = 500;
constexpr int kRechokePeriodMsec = 10000;
constexpr int kRefillUpkeepPeriodMsec = 10000;
constexpr int kAtomPeriodMsec = 60000;
constexpr int kMaxConnectionsPerPulse = 6;
constexpr int kMinimumReconnectIntervalSecs = 5;
constexpr int kRequestTtlSecs = 120;
constexpr int kMaxBadPiecesPerPeer = 5;
constexpr int kOptimisticUnchokeMultiplier = 4;
constexpr int kMinUploadIdleSecs = 60;
constexpr int kMaxUploadIdleSecs = 300;
constexpr int kCancelHistorySec = 60;
constexpr int kNewPeerSecs = 45;
constexpr int kSeedPexGraceSecs = 30;
constexpr int kMinChokePeriodSecs = 10;  // as the wire keeps a choke state at least
// Addresses kept per torrent between two prunings; more are dropped.
constexpr size_t kMaxKnownPeers = 1000;

enum : uint8_t { MYFLAG_BANNED = 1, MYFLAG_UNREACHABLE = 2 };
enum { PIECES_UNSORTED = 0, PIECES_SORTED_BY_INDEX = 1, PIECES_SORTED_BY_WEIGHT = 2 };

}  // namespace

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

namespace {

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

}  // namespace

struct cx_torrent_peers {
    std::vector<cx_handshake*> outgoingHandshakes;  // by address
    std::vector<peer_atom*> pool;                   // by address
    std::vector<cx_peer*> peers;                    // by address
    std::vector<cx_webseed*> webseeds;              // one per web-seed URL
    cx_torrent* tor = nullptr;
    cx_peerMgr* manager = nullptr;
    cx_peer* optimistic = nullptr;
    int optimisticUnchokeTimeScaler = 0;
    bool isRunning = false;
    bool needsCompletenessCheck = false;
    std::vector<block_request> requests;  // by block, then peer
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

namespace {

using Torrent = cx_torrent_peers;

// ---- small helpers -----------------------------------------------------------------------------

time_t nowOf(const cx_peerMgr* manager) {
    if (manager != nullptr && manager->clock != nullptr)
        return manager->clock(manager->clockData);
    return cx_time();
}

time_t nowOf(const Torrent* t) {
    return nowOf(t->manager);
}

class ManagerLock {
public:
    explicit ManagerLock(cx_session* session) : session_(session) { cx_sessionLock(session_); }
    ~ManagerLock() { cx_sessionUnlock(session_); }
    ManagerLock(const ManagerLock&) = delete;
    ManagerLock& operator=(const ManagerLock&) = delete;

private:
    cx_session* session_;
};

Torrent* torrentPeers(const cx_torrent* tor) {
    return cx_isTorrent(tor) ? tor->torrentPeers : nullptr;
}

bool addrLess(const cx_address& a, const cx_address& b) {
    return cx_address_compare(&a, &b) < 0;
}

const cx_address& handshakeAddr(const cx_handshake* h) {
    return *cx_handshakeGetAddr(h, nullptr);
}

template <typename T, typename AddrOf>
typename std::vector<T>::iterator findByAddr(std::vector<T>& v, const cx_address& addr,
                                             AddrOf addrOf, bool* exact) {
    auto it = std::lower_bound(v.begin(), v.end(), addr, [&](const T& x, const cx_address& a) {
        return addrLess(addrOf(x), a);
    });
    *exact = it != v.end() && cx_address_compare(&addrOf(*it), &addr) == 0;
    return it;
}

template <typename T, typename AddrOf>
void insertByAddr(std::vector<T>& v, T item, AddrOf addrOf) {
    bool exact = false;
    v.insert(findByAddr(v, addrOf(item), addrOf, &exact), item);
}

template <typename T>
void eraseItem(std::vector<T>& v, T item) {
    auto it = std::find(v.begin(), v.end(), item);
    if (it != v.end())
        v.erase(it);
}

auto atomAddr = [](peer_atom* a) -> const cx_address& { return a->addr; };
auto peerAddr = [](cx_peer* p) -> const cx_address& { return p->atom->addr; };
auto hsAddr = [](cx_handshake* h) -> const cx_address& { return handshakeAddr(h); };

peer_atom* getExistingAtom(const Torrent* t, const cx_address* addr) {
    auto& pool = const_cast<Torrent*>(t)->pool;
    bool exact = false;
    auto it = findByAddr(pool, *addr, atomAddr, &exact);
    return exact ? *it : nullptr;
}

cx_handshake* getExistingHandshake(std::vector<cx_handshake*>& v, const cx_address* addr) {
    bool exact = false;
    auto it = findByAddr(v, *addr, hsAddr, &exact);
    return exact ? *it : nullptr;
}

bool atomIsSeed(const peer_atom* atom) {
    return atom->seedProbability == 100;
}

void atomSetSeedProbability(peer_atom* atom, int seedProbability) {
    atom->seedProbability = static_cast<int8_t>(seedProbability);
    if (seedProbability == 100)
        atom->flags |= ADDED_F_SEED_FLAG;
    else if (seedProbability >= 0)
        atom->flags &= static_cast<uint8_t>(~ADDED_F_SEED_FLAG);
}

bool isAtomBlocklisted(cx_session* session, peer_atom* atom) {
    if (atom->blocklisted < 0)
        atom->blocklisted = cx_sessionIsAddressBlocked(session, &atom->addr) ? 1 : 0;
    return atom->blocklisted != 0;
}

bool peerIsSeed(const cx_peer* peer) {
    return peer->progress >= 1.0f || atomIsSeed(peer->atom);
}

bool peerIsInUse(const Torrent* t, const peer_atom* atom) {
    Torrent* self = const_cast<Torrent*>(t);
    return atom->peer != nullptr ||
           getExistingHandshake(self->outgoingHandshakes, &atom->addr) != nullptr ||
           getExistingHandshake(self->manager->incomingHandshakes, &atom->addr) != nullptr;
}

int shelfLife(uint8_t from) {
    switch (from) {
        case CX_PEER_FROM_INCOMING:
        case CX_PEER_FROM_LTEP:
            return 6 * 3600;
        case CX_PEER_FROM_TRACKER:
        case CX_PEER_FROM_DHT:
            return 3 * 3600;
        case CX_PEER_FROM_PEX:
            return 2 * 3600;
        case CX_PEER_FROM_RESUME:
            return 3600;
        case CX_PEER_FROM_LPD:
            return 10 * 60;
        default:
            return 3600;
    }
}

// Whether a is worth keeping before b: piece data within the last hour first (the latest
// first), then the latest shelf date.
bool moreUseful(const peer_atom* a, const peer_atom* b, time_t now) {
    auto recentData = [now](const peer_atom* x) {
        return x->piece_data_time != 0 && now - x->piece_data_time <= 3600 ? x->piece_data_time
                                                                           : time_t{0};
    };
    const time_t da = recentData(a);
    const time_t db = recentData(b);
    if (da != db)
        return da > db;
    return a->shelf_date > b->shelf_date;
}

// A full pool makes room by forgetting its least useful address that is not in use; false when
// every address is in use.
bool makeRoomInPool(Torrent* t) {
    const time_t now = nowOf(t);
    auto victim = t->pool.end();
    for (auto it = t->pool.begin(); it != t->pool.end(); ++it)
        if (!peerIsInUse(t, *it) && (victim == t->pool.end() || moreUseful(*victim, *it, now)))
            victim = it;
    if (victim == t->pool.end())
        return false;
    delete *victim;
    t->pool.erase(victim);
    return true;
}

peer_atom* ensureAtomExists(Torrent* t, const cx_address* addr, cx_port port, uint8_t flags,
                            int8_t seedProbability, uint8_t from) {
    peer_atom* a = getExistingAtom(t, addr);
    if (a != nullptr) {
        a->fromBest = std::min(a->fromBest, from);
        if (a->seedProbability == -1)
            atomSetSeedProbability(a, seedProbability);
        a->flags |= flags;
        return a;
    }
    if (t->pool.size() >= kMaxKnownPeers && !makeRoomInPool(t))
        return nullptr;
    a = new peer_atom{};
    a->addr = *addr;
    a->port = port;
    a->flags = flags;
    a->fromFirst = from;
    a->fromBest = from;
    a->shelf_date = nowOf(t) + shelfLife(from) + cx_cryptoWeakRandInt(600);
    a->blocklisted = -1;
    atomSetSeedProbability(a, seedProbability);
    insertByAddr(t->pool, a, atomAddr);
    return a;
}

// ---- pieces and requests -----------------------------------------------------------------------

uint32_t blocksPerPiece(const cx_torrent* tor) {
    return tor->blockCountInPiece;
}

bool replicationExists(const Torrent* t) {
    return !t->pieceReplication.empty();
}

// Orders pieces: nearly finished first, then file priority, then rarest, then the salt.
struct WeightLess {
    const Torrent* t;
    bool operator()(const weighted_piece& a, const weighted_piece& b) const {
        const cx_torrent* tor = t->tor;
        auto key = [&](const weighted_piece& p) -> int64_t {
            const int64_t missing =
                static_cast<int64_t>(cx_cpMissingBlocksInPiece(&tor->completion, p.index));
            const int64_t pending = p.requestCount;
            return missing > pending ? missing - pending : blocksPerPiece(tor) + pending;
        };
        const int64_t ka = key(a);
        const int64_t kb = key(b);
        if (ka != kb)
            return ka < kb;
        const int pa = tor->info.pieces[a.index].priority;
        const int pb = tor->info.pieces[b.index].priority;
        if (pa != pb)
            return pa > pb;
        if (replicationExists(t)) {
            const uint16_t ra = t->pieceReplication[a.index];
            const uint16_t rb = t->pieceReplication[b.index];
            if (ra != rb)
                return ra < rb;
        }
        return a.salt < b.salt;
    }
};

void replicationNew(Torrent* t) {
    const cx_piece_index_t n = t->tor->info.pieceCount;
    t->pieceReplication.assign(n, 0);
    for (const cx_peer* peer : t->peers)
        for (cx_piece_index_t i = 0; i < n; ++i)
            if (cx_bitfieldHas(&peer->have, i))
                ++t->pieceReplication[i];
}

void pieceListSort(Torrent* t, int mode) {
    if (mode == PIECES_SORTED_BY_WEIGHT) {
        if (!replicationExists(t) && t->tor->info.pieceCount > 0)
            replicationNew(t);
        std::sort(t->pieces.begin(), t->pieces.end(), WeightLess{t});
    } else {
        std::sort(
            t->pieces.begin(), t->pieces.end(),
            [](const weighted_piece& a, const weighted_piece& b) { return a.index < b.index; });
    }
    t->pieceSortState = mode;
}

void pieceListRebuild(Torrent* t) {
    cx_torrent* tor = t->tor;
    if (!cx_torrentHasMetadata(tor) || cx_torrentIsSeed(tor)) {
        t->pieces.clear();
        t->piecesBuilt = true;
        return;
    }
    if (t->piecesBuilt)
        pieceListSort(t, PIECES_SORTED_BY_INDEX);
    std::vector<weighted_piece> fresh;
    size_t old = 0;
    for (cx_piece_index_t i = 0; i < tor->info.pieceCount; ++i) {
        if (tor->info.pieces[i].dnd || cx_cpPieceIsComplete(&tor->completion, i))
            continue;
        while (old < t->pieces.size() && t->pieces[old].index < i)
            ++old;
        if (old < t->pieces.size() && t->pieces[old].index == i)
            fresh.push_back(t->pieces[old]);
        else
            fresh.push_back({i, static_cast<int16_t>(cx_cryptoWeakRandInt(4096)), 0});
    }
    t->pieces = std::move(fresh);
    t->piecesBuilt = true;
    pieceListSort(t, PIECES_SORTED_BY_WEIGHT);
}

int pieceListLookup(Torrent* t, cx_piece_index_t index) {
    for (size_t i = 0; i < t->pieces.size(); ++i)
        if (t->pieces[i].index == index)
            return static_cast<int>(i);
    return -1;
}

// One piece changed its weight: it moves to its place (or the list is sorted when unsorted).
void pieceListResortPiece(Torrent* t, int pos) {
    if (pos < 0 || static_cast<size_t>(pos) >= t->pieces.size())
        return;
    if (t->pieceSortState != PIECES_SORTED_BY_WEIGHT) {
        pieceListSort(t, PIECES_SORTED_BY_WEIGHT);
        return;
    }
    auto& v = t->pieces;
    const WeightLess less{t};
    const bool outOfOrder = (pos > 0 && less(v[pos], v[pos - 1])) ||
                            (static_cast<size_t>(pos) + 1 < v.size() && less(v[pos + 1], v[pos]));
    if (!outOfOrder)
        return;
    const weighted_piece p = v[pos];
    v.erase(v.begin() + pos);
    v.insert(std::lower_bound(v.begin(), v.end(), p, less), p);
}

void pieceListRemovePiece(Torrent* t, cx_piece_index_t index) {
    const int pos = pieceListLookup(t, index);
    if (pos >= 0)
        t->pieces.erase(t->pieces.begin() + pos);
}

void pieceListMarkUnsorted(Torrent* t) {
    if (t->pieceSortState == PIECES_SORTED_BY_WEIGHT)
        t->pieceSortState = PIECES_UNSORTED;
}

void changePieceRequestCount(Torrent* t, cx_piece_index_t index, int delta) {
    const int pos = pieceListLookup(t, index);
    if (pos < 0)
        return;
    weighted_piece& p = t->pieces[pos];
    p.requestCount = static_cast<int16_t>(std::max(0, p.requestCount + delta));
    pieceListResortPiece(t, pos);
}

bool requestLess(const block_request& a, const block_request& b) {
    if (a.block != b.block)
        return a.block < b.block;
    return a.peer < b.peer;
}

std::vector<block_request>::iterator findRequest(Torrent* t, cx_block_index_t block,
                                                 const cx_peer* peer) {
    const block_request key{block, const_cast<cx_peer*>(peer), 0};
    auto it = std::lower_bound(t->requests.begin(), t->requests.end(), key, requestLess);
    if (it != t->requests.end() && it->block == block && it->peer == peer)
        return it;
    return t->requests.end();
}

void requestListAdd(Torrent* t, cx_block_index_t block, cx_peer* peer, time_t now) {
    const block_request r{block, peer, now};
    t->requests.insert(std::lower_bound(t->requests.begin(), t->requests.end(), r, requestLess), r);
}

cx_piece_index_t pieceOfBlock(const cx_torrent* tor, cx_block_index_t block) {
    return static_cast<cx_piece_index_t>(static_cast<uint64_t>(block) * tor->blockSize /
                                         tor->info.pieceSize);
}

void decrementPendingReqCount(cx_peer* peer) {
    if (peer->pendingReqsToPeer > 0)
        --peer->pendingReqsToPeer;
}

// Forgets the request for (block, peer), if there is one.
void removeRequest(Torrent* t, cx_block_index_t block, cx_peer* peer) {
    auto it = findRequest(t, block, peer);
    if (it == t->requests.end())
        return;
    t->requests.erase(it);
    decrementPendingReqCount(peer);
    changePieceRequestCount(t, pieceOfBlock(t->tor, block), -1);
}

void removeAllRequestsToPeer(Torrent* t, cx_peer* peer) {
    std::vector<cx_piece_index_t> touched;
    auto keep = std::remove_if(t->requests.begin(), t->requests.end(), [&](const block_request& r) {
        if (r.peer != peer)
            return false;
        touched.push_back(pieceOfBlock(t->tor, r.block));
        return true;
    });
    t->requests.erase(keep, t->requests.end());
    peer->pendingReqsToPeer = 0;
    for (cx_piece_index_t piece : touched)
        changePieceRequestCount(t, piece, -1);
}

void updateEndgame(Torrent* t) {
    const uint64_t requested = static_cast<uint64_t>(t->requests.size()) * t->tor->blockSize;
    if (requested < cx_cpLeftUntilDone(&t->tor->completion)) {
        t->endgame = 0;
        return;
    }
    if (t->endgame != 0)
        return;
    int downloading = 0;
    for (const cx_peer* peer : t->peers)
        downloading += peer->pendingReqsToPeer > 0 ? 1 : 0;
    for (cx_webseed* w : t->webseeds)
        downloading += cx_webseedIsActive(w) ? 1 : 0;
    t->endgame = static_cast<int>(t->requests.size()) / std::max(1, downloading);
}

// Whether the block may be asked of this peer now.
bool blockIsTakeable(Torrent* t, cx_block_index_t block, const cx_peer* peer, int numwant,
                     int got) {
    const block_request key{block, nullptr, 0};
    auto it = std::lower_bound(t->requests.begin(), t->requests.end(), key, requestLess);
    int others = 0;
    for (; it != t->requests.end() && it->block == block; ++it) {
        if (it->peer == peer)
            return false;
        ++others;
    }
    if (others == 0)
        return true;
    return t->endgame != 0 && others == 1 && peer->pendingReqsToPeer + numwant - got >= t->endgame;
}

// Restores the weight order of the first `examined` pieces, from the last back.
void resortExamined(Torrent* t, size_t examined) {
    auto& v = t->pieces;
    const WeightLess less{t};
    size_t i = std::min(examined, v.size());
    if (i == v.size() && i > 0)
        --i;
    while (i-- > 0) {
        const weighted_piece p = v[i];
        auto at = std::lower_bound(v.begin() + static_cast<long>(i) + 1, v.end(), p, less);
        const size_t dest = static_cast<size_t>(at - v.begin());
        if (dest > i + 1) {
            std::move(v.begin() + static_cast<long>(i) + 1, at, v.begin() + static_cast<long>(i));
            v[dest - 1] = p;
        }
    }
}

// ---- peers -------------------------------------------------------------------------------------

void peerDestruct(Torrent* t, cx_peer* peer) {
    removeAllRequestsToPeer(t, peer);
    cx_peerMsgsFree(peer->msgs);
    peer->msgs = nullptr;
    if (peer->io != nullptr) {
        cx_peerIoClear(peer->io);
        cx_peerIoUnref(peer->io);
        peer->io = nullptr;
    }
    cx_bitfieldDestruct(&peer->have);
    cx_bitfieldDestruct(&peer->blame);
    cx_free(peer->client);
    if (peer->atom != nullptr)
        peer->atom->peer = nullptr;
    if (t->optimistic == peer)
        t->optimistic = nullptr;
    delete peer;
}

void replicationRemovePeer(Torrent* t, const cx_peer* peer) {
    if (!replicationExists(t))
        return;
    const cx_bitfield* have = &peer->have;
    if (cx_bitfieldHasNone(have))
        return;
    const bool all = cx_bitfieldHasAll(have);
    for (size_t i = 0; i < t->pieceReplication.size(); ++i)
        if ((all || cx_bitfieldHas(have, i)) && t->pieceReplication[i] > 0)
            --t->pieceReplication[i];
    pieceListMarkUnsorted(t);
}

void replicationAddHaveSet(Torrent* t, const cx_bitfield* have) {
    if (!replicationExists(t) || cx_bitfieldHasNone(have))
        return;
    const bool all = cx_bitfieldHasAll(have);
    for (size_t i = 0; i < t->pieceReplication.size(); ++i)
        if (all || cx_bitfieldHas(have, i))
            ++t->pieceReplication[i];
    pieceListMarkUnsorted(t);
}

void removePeer(Torrent* t, cx_peer* peer) {
    peer_atom* atom = peer->atom;
    atom->time = nowOf(t);
    eraseItem(t->peers, peer);
    replicationRemovePeer(t, peer);
    peerDestruct(t, peer);
}

void closePeer(Torrent* t, cx_peer* peer) {
    peer_atom* atom = peer->atom;
    if (atom->piece_data_time != 0) {
        cx_deep(cx_torrentName(t->tor), "resetting atom %s numFails to 0",
                cx_address_to_string(&atom->addr));
        atom->numFails = 0;
    } else {
        ++atom->numFails;
        cx_deep(cx_torrentName(t->tor), "incremented atom %s numFails to %d",
                cx_address_to_string(&atom->addr), atom->numFails);
    }
    removePeer(t, peer);
}

void removeAllPeers(Torrent* t) {
    while (!t->peers.empty())
        removePeer(t, t->peers.back());
}

void addStrike(Torrent* t, cx_peer* peer) {
    ++peer->strikes;
    cx_deep(cx_torrentName(t->tor), "peer %s now has %d strikes",
            cx_address_to_string(&peer->atom->addr), peer->strikes);
    if (peer->strikes >= kMaxBadPiecesPerPeer) {
        peer->atom->flags2 |= MYFLAG_BANNED;
        peer->doPurge = true;
        cx_deep(cx_torrentName(t->tor), "banning peer %s", cx_address_to_string(&peer->atom->addr));
    }
}

float computeProgress(const cx_torrent* tor, const cx_peer* peer) {
    const cx_bitfield* have = &peer->have;
    if (cx_bitfieldHasAll(have))
        return 1.0f;
    if (cx_bitfieldHasNone(have))
        return 0.0f;
    const float count = static_cast<float>(cx_bitfieldCountTrueBits(have));
    if (cx_torrentHasMetadata(tor))
        return std::clamp(count / static_cast<float>(tor->info.pieceCount), 0.0f, 1.0f);
    // Without metadata nothing but a have-all says the peer has every piece.
    const float p = count / static_cast<float>(have->bit_count + 1);
    return std::clamp(p, 0.0f, 0.99f);
}

// ---- events from the wire ----------------------------------------------------------------------

bool pieceIsInteresting(const cx_torrent* tor, cx_piece_index_t piece) {
    return !tor->info.pieces[piece].dnd && !cx_cpPieceIsComplete(&tor->completion, piece);
}

// A peer that shows a piece we want gets our interest at once while the download rechoke's
// limit allows one more, rather than only at the next rechoke up to ten seconds later.
void considerInterest(Torrent* t, cx_peer* peer, const cx_piece_index_t* onePiece) {
    cx_torrent* tor = t->tor;
    if (peer->clientIsInterested || peer->msgs == nullptr || !cx_torrentHasMetadata(tor) ||
        cx_torrentIsSeed(tor) || !cx_torrentIsPieceTransferAllowed(tor, CX_DOWN) ||
        t->interestedCount >= std::max(t->maxPeers, 5))
        return;
    bool wanted = false;
    if (onePiece != nullptr)
        wanted = *onePiece < tor->info.pieceCount && pieceIsInteresting(tor, *onePiece);
    else
        for (cx_piece_index_t i = 0; i < tor->info.pieceCount && !wanted; ++i)
            wanted = cx_bitfieldHas(&peer->have, i) && pieceIsInteresting(tor, i);
    if (wanted) {
        cx_peerMsgsSetInterested(peer->msgs, true);
        ++t->interestedCount;
    }
}

void replaceHaveSet(Torrent* t, cx_peer* peer, const cx_bitfield* have) {
    // The old set leaves the counts before the new one enters them.
    replicationRemovePeer(t, peer);
    cx_bitfieldSetFromBitfield(&peer->have, have);
    replicationAddHaveSet(t, &peer->have);
    considerInterest(t, peer, nullptr);
}

// The metadata came: the peer's sets take the piece count, a have-all stays all and a bitfield
// sent before is cut to the pieces there are.
void sizeHaveSetsToPieces(Torrent* t, cx_peer* peer) {
    const size_t pieceCount = t->tor->info.pieceCount;
    cx_bitfield have;
    cx_bitfieldConstruct(&have, pieceCount);
    cx_bitfieldSetFromBitfield(&have, &peer->have);
    cx_bitfieldDestruct(&peer->have);
    peer->have = have;
    cx_bitfieldDestruct(&peer->blame);
    cx_bitfieldConstruct(&peer->blame, pieceCount);
    cx_peerUpdateProgress(t->tor, peer);
    considerInterest(t, peer, nullptr);
}

void gotHave(Torrent* t, cx_peer* peer, cx_piece_index_t piece) {
    considerInterest(t, peer, &piece);
    if (!replicationExists(t) || piece >= t->pieceReplication.size())
        return;
    ++t->pieceReplication[piece];
    pieceListResortPiece(t, pieceListLookup(t, piece));
}

void pieceDataMoved(Torrent* t, cx_peer* peer, cx_direction dir, uint32_t length) {
    cx_torrent* tor = t->tor;
    const time_t now = nowOf(t);
    if (dir == CX_DOWN) {
        tor->downloadedCur += length;
        cx_statsAddDownloaded(tor->session, length);
    } else {
        tor->uploadedCur += length;
        cx_announcerAddBytes(tor, CX_ANN_UP, length);
        cx_statsAddUploaded(tor->session, length);
    }
    tor->activityDate = now;
    cx_torrentSetDirty(tor);
    if (peer->atom != nullptr)  // web seeds have no address
        peer->atom->piece_data_time = now;
}

void takeOffDownloaded(cx_torrent* tor, uint64_t bytes) {
    tor->downloadedCur = tor->downloadedCur > bytes ? tor->downloadedCur - bytes : 0;
}

void pieceFinished(Torrent* t, const cx_peer* sender, cx_piece_index_t piece, bool passed) {
    cx_torrent* tor = t->tor;
    const uint32_t size = cx_torPieceCountBytes(tor, piece);
    if (passed) {
        // What web seeds bring is not reported to trackers as downloaded.
        if (sender->atom != nullptr)
            cx_announcerAddBytes(tor, CX_ANN_DOWN, size);
        for (cx_peer* p : t->peers)
            if (p->msgs != nullptr)
                cx_peerMsgsHave(p->msgs, piece);
        pieceListRemovePiece(t, piece);
    } else {
        for (cx_peer* p : t->peers) {
            if (cx_bitfieldHas(&p->blame, piece)) {
                cx_deep(cx_torrentName(tor), "peer %s contributed to corrupt piece (%u)",
                        cx_address_to_string(&p->atom->addr), piece);
                addStrike(t, p);
            }
        }
        takeOffDownloaded(tor, size);
        cx_announcerAddBytes(tor, CX_ANN_CORRUPT, size);
        pieceListResortPiece(t, pieceListLookup(t, piece));
    }
    // Blame counts the last attempt at the piece only, so an honest peer is not struck again for
    // a later corrupt copy it had no part in.
    for (cx_peer* p : t->peers)
        cx_bitfieldRem(&p->blame, piece);
}

void gotBlock(Torrent* t, cx_peer* peer, const cx_peer_event* e) {
    cx_torrent* tor = t->tor;
    const cx_block_index_t block = _cx_block(tor, e->pieceIndex, e->offset);
    removeRequest(t, block, peer);
    // Everyone else who was asked for it is told to forget it.
    const block_request key{block, nullptr, 0};
    std::vector<cx_peer*> others;
    for (auto it = std::lower_bound(t->requests.begin(), t->requests.end(), key, requestLess);
         it != t->requests.end() && it->block == block; ++it)
        others.push_back(it->peer);
    for (cx_peer* other : others) {
        if (other->msgs != nullptr) {
            cx_historyAdd(&other->cancelsSentToPeer, nowOf(t), 1);
            cx_peerMsgsCancel(other->msgs, block);
        }
        removeRequest(t, block, other);
    }
    cx_historyAdd(&peer->blocksSentToClient, nowOf(t), 1);
    const cx_block_outcome outcome = cx_torrentBlockArrived(tor, block);
    if (outcome == CX_BLOCK_ALREADY_PRESENT) {
        takeOffDownloaded(tor, cx_torBlockCountBytes(tor, block));
        cx_deep(cx_torrentName(tor), "we have this block already...");
        return;
    }
    if (outcome == CX_BLOCK_PIECE_PASSED || outcome == CX_BLOCK_PIECE_FAILED)
        pieceFinished(t, peer, e->pieceIndex, outcome == CX_BLOCK_PIECE_PASSED);
    else
        pieceListResortPiece(t, pieceListLookup(t, e->pieceIndex));
    t->needsCompletenessCheck = true;
}

void peerCallbackFunc(cx_peer* peer, const cx_peer_event* e, void* vt) {
    Torrent* t = static_cast<Torrent*>(vt);
    ManagerLock lock(t->tor->session);
    switch (e->eventType) {
        case CX_PEER_CLIENT_GOT_BLOCK:
            gotBlock(t, peer, e);
            break;
        case CX_PEER_CLIENT_GOT_CHOKE:
            removeAllRequestsToPeer(t, peer);
            break;
        case CX_PEER_CLIENT_GOT_DATA:
            if (e->wasPieceData)
                pieceDataMoved(t, peer, CX_DOWN, e->length);
            break;
        case CX_PEER_PEER_GOT_DATA:
            if (e->wasPieceData)
                pieceDataMoved(t, peer, CX_UP, e->length);
            break;
        case CX_PEER_CLIENT_GOT_PORT:
            if (e->port != 0)
                peer->atom->port = e->port;
            break;
        case CX_PEER_CLIENT_GOT_REJ: {
            const cx_torrent* tor = t->tor;
            if (cx_torrentHasMetadata(tor) && e->pieceIndex < tor->info.pieceCount &&
                e->offset < cx_torPieceCountBytes(tor, e->pieceIndex)) {
                const cx_block_index_t block = _cx_block(tor, e->pieceIndex, e->offset);
                if (block < tor->blockCount)
                    removeRequest(t, block, peer);
            } else {
                cx_deep(cx_torrentName(tor), "Peer %s sent an out-of-range reject message",
                        peer->atom != nullptr ? cx_address_to_string(&peer->atom->addr) : "");
            }
            break;
        }
        case CX_PEER_CLIENT_GOT_BITFIELD:
        case CX_PEER_CLIENT_GOT_HAVE_ALL:
        case CX_PEER_CLIENT_GOT_HAVE_NONE:
            replaceHaveSet(t, peer, e->bitfield);
            break;
        case CX_PEER_CLIENT_GOT_HAVE:
            gotHave(t, peer, e->pieceIndex);
            break;
        case CX_PEER_ERROR:
            if (e->err == ERANGE || e->err == EMSGSIZE || e->err == ENOTCONN || e->err == ENOBUFS) {
                cx_deep(cx_torrentName(t->tor),
                        "setting %s doPurge flag because we got an ERANGE, "
                        "EMSGSIZE, or ENOTCONN error",
                        cx_address_to_string(&peer->atom->addr));
                peer->doPurge = true;
            } else {
                cx_deep(cx_torrentName(t->tor), "unhandled error: %s", cx_strerror(e->err));
            }
            break;
        default:
            break;
    }
}

// ---- handshakes and new peers ------------------------------------------------------------------

cx_peer* peerNew(Torrent* t, peer_atom* atom) {
    cx_peer* peer = new cx_peer{};
    const size_t pieceCount = cx_torrentHasMetadata(t->tor) ? t->tor->info.pieceCount : 0;
    cx_bitfieldConstruct(&peer->have, pieceCount);
    cx_bitfieldConstruct(&peer->blame, pieceCount);
    peer->atom = atom;
    atom->peer = peer;
    insertByAddr(t->peers, peer, peerAddr);
    return peer;
}

bool myHandshakeDoneCB(cx_handshake* handshake, cx_peerIo* io, bool readAnythingFromPeer,
                       bool isConnected, const uint8_t* peer_id, void* vmanager) {
    cx_peerMgr* manager = static_cast<cx_peerMgr*>(vmanager);
    ManagerLock lock(manager->session);
    cx_port port = 0;
    const cx_address* addr = cx_peerIoGetAddress(io, &port);
    cx_torrent* tor = cx_peerIoHasTorrentHash(io)
                          ? cx_torrentFindFromHash(manager->session, cx_peerIoGetTorrentHash(io))
                          : nullptr;
    Torrent* t = torrentPeers(tor);
    if (cx_peerIoIsIncoming(io))
        eraseItem(manager->incomingHandshakes, handshake);
    else if (t != nullptr)
        eraseItem(t->outgoingHandshakes, handshake);

    if (!isConnected || t == nullptr || !t->isRunning) {
        peer_atom* atom = t != nullptr ? getExistingAtom(t, addr) : nullptr;
        if (atom != nullptr) {
            ++atom->numFails;
            if (!readAnythingFromPeer) {
                cx_deep(cx_torrentName(tor), "marking peer %s as unreachable... numFails is %d",
                        cx_address_to_string(addr), atom->numFails);
                atom->flags2 |= MYFLAG_UNREACHABLE;
            }
        }
        return false;
    }
    const time_t now = nowOf(manager);
    peer_atom* atom = ensureAtomExists(t, addr, port, 0, -1, CX_PEER_FROM_INCOMING);
    if (atom == nullptr)
        return false;
    atom->time = now;
    atom->lastConnectionAt = now;
    atom->piece_data_time = 0;
    if (!cx_peerIoIsIncoming(io)) {
        atom->flags |= ADDED_F_CONNECTABLE;
        atom->flags2 &= static_cast<uint8_t>(~MYFLAG_UNREACHABLE);
    }
    if (io->utp_socket != nullptr)
        atom->flags |= ADDED_F_UTP_FLAGS;
    if ((atom->flags2 & MYFLAG_BANNED) != 0) {
        cx_deep(cx_torrentName(tor), "banned peer %s tried to reconnect",
                cx_address_to_string(addr));
        return false;
    }
    if (cx_peerIoIsIncoming(io) && t->peers.size() >= cx_torrentGetPeerLimit(tor))
        return false;
    if (atom->peer != nullptr)
        return false;
    cx_peer* peer = peerNew(t, atom);
    if (peer_id != nullptr) {
        char client[128];
        cx_clientForId(client, sizeof(client), peer_id);
        peer->client = cx_strdup(client);
    }
    peer->io = cx_handshakeStealIO(handshake);
    cx_peerIoSetParent(peer->io, &tor->bandwidth);
    peer->msgs = cx_peerMsgsNew(tor, peer, peerCallbackFunc, t);
    return true;
}

void initiateConnection(cx_peerMgr* manager, Torrent* t, peer_atom* atom) {
    cx_session* session = manager->session;
    cx_torrent* tor = t->tor;
    const time_t now = nowOf(manager);
    bool utp = cx_sessionIsUTPEnabled(session) && !atom->utp_failed;
    if (atom->fromFirst == CX_PEER_FROM_PEX)
        utp = utp && (atom->flags & ADDED_F_UTP_FLAGS) != 0;
    cx_peerIo* io = cx_peerIoNewOutgoing(session, &session->bandwidth, &atom->addr, atom->port,
                                         tor->info.hash, tor->completeness == CX_SEED, utp);
    if (io == nullptr) {
        cx_deep(cx_torrentName(tor), "peerIo not created; marking peer %s as unreachable",
                cx_address_to_string(&atom->addr));
        atom->flags2 |= MYFLAG_UNREACHABLE;
        ++atom->numFails;
    } else {
        cx_handshake* h = cx_handshakeNew(io, session->encryptionMode, myHandshakeDoneCB, manager);
        cx_peerIoUnref(io);  // the handshake holds its own
        insertByAddr(t->outgoingHandshakes, h, hsAddr);
    }
    atom->lastConnectionAttemptAt = now;
    atom->time = now;
}

// ---- connection candidates ---------------------------------------------------------------------

struct peer_candidate {
    uint64_t score;
    Torrent* t;
    peer_atom* atom;
};

int getReconnectIntervalSecs(const peer_atom* atom, time_t now) {
    int sec;
    if (atom->piece_data_time != 0 && now - atom->piece_data_time <= 10)
        sec = kMinimumReconnectIntervalSecs;
    else if (now - atom->time < kMinimumReconnectIntervalSecs)
        sec = kMinimumReconnectIntervalSecs;
    else {
        static const int waits[] = {0, 5, 120, 900, 1800, 3600, 7200};
        sec = waits[std::min<int>(atom->numFails, 6)];
    }
    if ((atom->flags2 & MYFLAG_UNREACHABLE) != 0)
        sec *= 2;
    return sec;
}

int getMaxAtomCount(int n) {
    if (n >= 55)
        return n + 150;
    if (n >= 20)
        return 2 * n + 95;
    return 4 * n + 55;
}

void appendField(uint64_t* score, int width, uint64_t value) {
    *score = (*score << width) | (value & ((uint64_t{1} << width) - 1));
}

uint64_t getPeerCandidateScore(const cx_torrent* tor, const peer_atom* atom, uint8_t salt,
                               time_t now) {
    uint64_t score = 0;
    appendField(&score, 1, atom->lastConnectionAt < atom->lastConnectionAttemptAt ? 1 : 0);
    appendField(&score, 32, static_cast<uint64_t>(atom->lastConnectionAttemptAt));
    int priority = 1;
    switch (cx_torrentGetPriority(tor)) {
        case CX_PRI_HIGH:
            priority = 0;
            break;
        case CX_PRI_LOW:
            priority = 2;
            break;
        default:
            break;
    }
    appendField(&score, 4, static_cast<uint64_t>(priority));
    appendField(&score, 1, now - tor->startDate < 120 ? 0 : 1);
    appendField(&score, 1, cx_torrentIsSeed(tor) ? 1 : 0);
    appendField(&score, 1, (atom->flags & ADDED_F_CONNECTABLE) != 0 ? 0 : 1);
    int seed = atom->seedProbability;
    if (seed < 0)
        seed = 100;
    else if (seed == 100)
        seed = 101;
    appendField(&score, 8, static_cast<uint64_t>(seed));
    appendField(&score, 4, atom->fromBest);
    appendField(&score, 8, salt);
    return score;
}

bool isBandwidthMaxedOut(cx_bandwidth* b, uint64_t now_msec, cx_direction dir) {
    if (!cx_bandwidthIsLimited(b, dir))
        return false;
    const unsigned int got = cx_bandwidthGetPieceSpeed_Bps(b, now_msec, dir);
    const double want = cx_bandwidthGetDesiredSpeed_Bps(b, dir);
    return got >= want;
}

size_t connectedPeerCount(cx_session* session) {
    size_t n = 0;
    for (cx_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
        if (Torrent* t = torrentPeers(tor))
            n += t->peers.size();
    return n;
}

bool isPeerCandidate(const Torrent* t, peer_atom* atom, time_t now) {
    const cx_torrent* tor = t->tor;
    if (cx_torrentIsSeed(tor) && atomIsSeed(atom))
        return false;
    if (peerIsInUse(t, atom))
        return false;
    if (now - atom->time < getReconnectIntervalSecs(atom, now))
        return false;
    if (isAtomBlocklisted(tor->session, atom))
        return false;
    return (atom->flags2 & MYFLAG_BANNED) == 0;
}

std::vector<peer_candidate> getPeerCandidates(cx_session* session, time_t now) {
    std::vector<peer_candidate> candidates;
    if (connectedPeerCount(session) >= static_cast<size_t>(session->peerLimit * 0.95))
        return candidates;
    const uint64_t now_msec = cx_time_msec();
    for (cx_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next) {
        Torrent* t = torrentPeers(tor);
        if (t == nullptr || !t->isRunning)
            continue;
        if (t->peers.size() >= cx_torrentGetPeerLimit(tor))
            continue;
        if (cx_torrentIsSeed(tor) && isBandwidthMaxedOut(&tor->bandwidth, now_msec, CX_UP))
            continue;
        for (peer_atom* atom : t->pool)
            if (isPeerCandidate(t, atom, now))
                candidates.push_back(
                    {getPeerCandidateScore(tor, atom,
                                           static_cast<uint8_t>(cx_cryptoWeakRandInt(256)), now),
                     t, atom});
    }
    return candidates;
}

void makeNewPeerConnections(cx_peerMgr* manager, int max) {
    std::vector<peer_candidate> c = getPeerCandidates(manager->session, nowOf(manager));
    const size_t n = std::min(c.size(), static_cast<size_t>(max));
    if (n < c.size())
        std::nth_element(
            c.begin(), c.begin() + static_cast<long>(n), c.end(),
            [](const peer_candidate& a, const peer_candidate& b) { return a.score < b.score; });
    for (size_t i = 0; i < n; ++i)
        initiateConnection(manager, c[i].t, c[i].atom);
}

// ---- closing peers -----------------------------------------------------------------------------

struct peer_liveliness {
    cx_peer* peer;
    Torrent* t;
    time_t pieceDataTime;
    time_t time;
    unsigned int speed;
    bool doPurge;
};

unsigned int peerPieceSpeedBoth(const cx_peer* peer, uint64_t now_msec) {
    return cx_peerGetPieceSpeed_Bps(peer, now_msec, CX_UP) +
           cx_peerGetPieceSpeed_Bps(peer, now_msec, CX_DOWN);
}

bool livelierThan(const peer_liveliness& a, const peer_liveliness& b) {
    if (a.doPurge != b.doPurge)
        return !a.doPurge;
    if (a.speed != b.speed)
        return a.speed > b.speed;
    if (a.pieceDataTime != b.pieceDataTime)
        return a.pieceDataTime > b.pieceDataTime;
    return a.time > b.time;
}

// Closes the least lively of the listed peers until `keep` remain.
void closeLeastLively(std::vector<peer_liveliness> l, size_t keep) {
    if (l.size() <= keep)
        return;
    std::sort(l.begin(), l.end(), livelierThan);
    for (size_t i = keep; i < l.size(); ++i)
        closePeer(l[i].t, l[i].peer);
}

peer_liveliness livelinessOf(Torrent* t, cx_peer* peer, uint64_t now_msec) {
    return {peer,
            t,
            peer->atom->piece_data_time,
            peer->atom->time,
            peerPieceSpeedBoth(peer, now_msec),
            peer->doPurge};
}

bool shouldPeerBeClosed(const Torrent* t, const cx_peer* peer, int peerCount, time_t now) {
    const cx_torrent* tor = t->tor;
    const peer_atom* atom = peer->atom;
    if (peer->doPurge) {
        cx_deep(cx_torrentName(tor), "purging peer %s because its doPurge flag is set",
                cx_address_to_string(&atom->addr));
        return true;
    }
    if (cx_torrentIsSeed(tor) && peerIsSeed(peer)) {
        const bool pex = cx_sessionIsPexEnabled(tor->session) && !tor->info.isPrivate;
        if (!pex || now - atom->time >= kSeedPexGraceSecs)
            return true;
    }
    const int relaxIfFewerThan = static_cast<int>(cx_torrentGetPeerLimit(tor) * 0.9 + 0.5);
    const float strictness =
        peerCount >= relaxIfFewerThan
            ? 1.0f
            : static_cast<float>(peerCount) / static_cast<float>(std::max(1, relaxIfFewerThan));
    const int lo = kMinUploadIdleSecs;
    const int hi = kMaxUploadIdleSecs;
    const int limit = static_cast<int>(hi - (hi - lo) * strictness);
    const time_t last = std::max(atom->time, atom->piece_data_time);
    const int idle = static_cast<int>(now - last);
    if (idle > limit) {
        cx_deep(cx_torrentName(tor),
                "purging peer %s because it's been %d secs since we shared "
                "anything",
                cx_address_to_string(&atom->addr), idle);
        return true;
    }
    return false;
}

void closeBadPeers(Torrent* t, time_t now) {
    std::vector<cx_peer*> bad;
    const int count = static_cast<int>(t->peers.size());
    for (cx_peer* peer : t->peers)
        if (shouldPeerBeClosed(t, peer, count, now))
            bad.push_back(peer);
    for (cx_peer* peer : bad)
        closePeer(t, peer);
}

void enforceTorrentPeerLimit(Torrent* t, uint64_t now_msec) {
    const size_t max = cx_torrentGetPeerLimit(t->tor);
    if (t->peers.size() <= max)
        return;
    std::vector<peer_liveliness> l;
    for (cx_peer* peer : t->peers)
        l.push_back(livelinessOf(t, peer, now_msec));
    closeLeastLively(std::move(l), max);
}

void enforceSessionPeerLimit(cx_session* session, uint64_t now_msec) {
    const size_t max = session->peerLimit;
    if (connectedPeerCount(session) <= max)
        return;
    std::vector<peer_liveliness> l;
    for (cx_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
        if (Torrent* t = torrentPeers(tor))
            for (cx_peer* peer : t->peers)
                l.push_back(livelinessOf(t, peer, now_msec));
    closeLeastLively(std::move(l), max);
}

void reconnectPulse(cx_peerMgr* manager) {
    cx_session* session = manager->session;
    const time_t now = nowOf(manager);
    const uint64_t now_msec = cx_time_msec();
    for (cx_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
        if (Torrent* t = torrentPeers(tor); t != nullptr && t->isRunning)
            enforceTorrentPeerLimit(t, now_msec);
    enforceSessionPeerLimit(session, now_msec);
    for (cx_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next) {
        Torrent* t = torrentPeers(tor);
        if (t == nullptr)
            continue;
        if (t->isRunning)
            closeBadPeers(t, now);
        else
            removeAllPeers(t);
    }
    if (manager->dialedBeforePulse)
        manager->dialedBeforePulse = false;
    else
        makeNewPeerConnections(manager, kMaxConnectionsPerPulse);
}

// New peers of a running torrent are dialled at once rather than at the next pulse; the pulse
// after such a dial then skips its own, so no more connections are attempted per period.
void dialNow(evutil_socket_t, short, void* vsession) {
    cx_session* session = static_cast<cx_session*>(vsession);
    ManagerLock lock(session);
    cx_peerMgr* manager = session->peerMgr;
    if (manager == nullptr)  // closed meanwhile
        return;
    manager->dialSoonQueued = false;
    if (manager->dialedBeforePulse)
        return;
    makeNewPeerConnections(manager, kMaxConnectionsPerPulse);
    manager->dialedBeforePulse = true;
}

// In the event thread, after the work at hand: a tracker's whole reply is known by then.
void dialSoon(void* vsession) {
    cx_session* session = static_cast<cx_session*>(vsession);
    const timeval now = {0, 0};
    if (session->event_base == nullptr ||
        event_base_once(session->event_base, -1, EV_TIMEOUT, dialNow, session, &now) != 0)
        if (session->peerMgr != nullptr)
            session->peerMgr->dialSoonQueued = false;  // the pulse dials them
}

// ---- choking -----------------------------------------------------------------------------------

bool weDownloadFrom(const cx_torrent* tor, const cx_peer* peer) {
    return !cx_torrentHasMetadata(tor) || (peer->clientIsInterested && !peer->clientIsChoked);
}

bool weUploadTo(const cx_peer* peer) {
    return peer->peerIsInterested && !peer->peerIsChoked;
}

enum { RECHOKE_STATE_GOOD = 0, RECHOKE_STATE_UNTESTED = 1, RECHOKE_STATE_BAD = 2 };

struct cx_rechoke_info {
    cx_peer* peer;
    int salt;
    int rechoke_state;
};

bool isPeerInteresting(const cx_peer* peer, const std::vector<bool>& interesting) {
    if (peerIsSeed(peer))
        return true;
    for (cx_piece_index_t i = 0; i < interesting.size(); ++i)
        if (interesting[i] && cx_bitfieldHas(&peer->have, i))
            return true;
    return false;
}

void rechokeDownloads(Torrent* t) {
    cx_torrent* tor = t->tor;
    if (cx_torrentIsSeed(tor) || !cx_torrentIsPieceTransferAllowed(tor, CX_DOWN))
        return;
    const time_t now = nowOf(t);
    const int maxPeersLimit = cx_torrentGetPeerLimit(tor);
    uint64_t blocks = 0;
    uint64_t cancels = 0;
    for (const cx_peer* peer : t->peers) {
        const uint64_t b = cx_historyGet(&peer->blocksSentToClient, now, kCancelHistorySec);
        const uint64_t c = cx_historyGet(&peer->cancelsSentToPeer, now, kCancelHistorySec);
        if (b > 0) {
            blocks += b;
            cancels += c;
        }
    }
    int maxPeers = 0;
    if (cancels > 0) {
        const double rate = static_cast<double>(cancels) / static_cast<double>(cancels + blocks);
        const double mult = rate > 0.5 ? 0.5 : 1.0 - rate;
        maxPeers = static_cast<int>(t->interestedCount * mult);
        t->lastCancel = now;
        cx_deep(cx_torrentName(tor),
                "cancel rate is %.3f -- reducing the number of peers we're "
                "interested in by %.0f percent",
                rate, mult * 100);
    }
    if (now != t->lastCancel) {
        const int sinceCancel = static_cast<int>(std::min<time_t>(now - t->lastCancel, 120));
        const int add = 15 * sinceCancel / 120;
        maxPeers = t->maxPeers + add;
        cx_deep(cx_torrentName(tor),
                "time since last cancel is %d -- increasing the number of "
                "peers we're interested in by %d",
                sinceCancel, add);
    }
    maxPeers = std::min(std::max(maxPeers, 5), maxPeersLimit);
    t->maxPeers = maxPeers;

    std::vector<bool> interesting(tor->info.pieceCount, false);
    for (cx_piece_index_t i = 0; i < tor->info.pieceCount; ++i)
        interesting[i] = pieceIsInteresting(tor, i);
    std::vector<cx_rechoke_info> rechoke;
    for (cx_peer* peer : t->peers) {
        if (peer->msgs == nullptr)
            continue;
        if (!isPeerInteresting(peer, interesting)) {
            cx_peerMsgsSetInterested(peer->msgs, false);
            continue;
        }
        const uint64_t b = cx_historyGet(&peer->blocksSentToClient, now, kCancelHistorySec);
        const uint64_t c = cx_historyGet(&peer->cancelsSentToPeer, now, kCancelHistorySec);
        int state;
        if (b == 0 && c == 0)
            state = RECHOKE_STATE_UNTESTED;
        else if (c == 0 || c * 10 < b)
            state = RECHOKE_STATE_GOOD;
        else
            state = RECHOKE_STATE_BAD;
        rechoke.push_back({peer, cx_cryptoWeakRandInt(INT32_MAX), state});
    }
    std::sort(rechoke.begin(), rechoke.end(),
              [](const cx_rechoke_info& a, const cx_rechoke_info& b) {
                  if (a.rechoke_state != b.rechoke_state)
                      return a.rechoke_state < b.rechoke_state;
                  return a.salt < b.salt;
              });
    t->interestedCount = std::min(static_cast<int>(rechoke.size()), maxPeers);
    for (size_t i = 0; i < rechoke.size(); ++i)
        cx_peerMsgsSetInterested(rechoke[i].peer->msgs, static_cast<int>(i) < t->interestedCount);
}

struct ChokeData {
    bool isInterested;
    bool wasChoked;
    bool isChoked;
    int rate;
    int salt;
    cx_peer* peer;
};

int getRate(const cx_torrent* tor, const cx_peer* peer, uint64_t now_msec) {
    unsigned int Bps;
    if (cx_torrentIsSeed(tor))
        Bps = cx_peerGetPieceSpeed_Bps(peer, now_msec, CX_UP);
    else if (tor->info.isPrivate)
        Bps = peerPieceSpeedBoth(peer, now_msec);
    else
        Bps = cx_peerGetPieceSpeed_Bps(peer, now_msec, CX_DOWN);
    return static_cast<int>(std::min<unsigned int>(Bps, INT32_MAX));
}

bool isNew(const cx_peer* peer) {
    return peer->io != nullptr && cx_peerIoGetAge(peer->io) < kNewPeerSecs;
}

void rechokeUploads(Torrent* t, uint64_t now_msec) {
    cx_torrent* tor = t->tor;
    const bool chokeAll = !cx_torrentIsPieceTransferAllowed(tor, CX_UP);
    const bool maxedOut = isBandwidthMaxedOut(&tor->bandwidth, now_msec, CX_UP);
    if (t->optimisticUnchokeTimeScaler <= 0)
        t->optimistic = nullptr;
    else
        --t->optimisticUnchokeTimeScaler;

    std::vector<ChokeData> choke;
    for (cx_peer* peer : t->peers) {
        if (peer->msgs == nullptr)
            continue;
        if (peerIsSeed(peer) || chokeAll) {
            cx_peerMsgsSetChoke(peer->msgs, true);
        } else if (peer != t->optimistic) {
            choke.push_back({peer->peerIsInterested, peer->peerIsChoked, true,
                             getRate(tor, peer, now_msec), cx_cryptoWeakRandInt(INT32_MAX), peer});
        }
    }
    std::sort(choke.begin(), choke.end(), [](const ChokeData& a, const ChokeData& b) {
        if (a.rate != b.rate)
            return a.rate > b.rate;
        if (a.wasChoked != b.wasChoked)
            return !a.wasChoked;
        return a.salt < b.salt;
    });
    const int slots = cx_sessionGetUploadSlotsPerTorrent(tor->session);
    // A choke state changed within the last ten seconds stays as it is (cx_peerMsgsSetChoke), so
    // such a peer keeps its state here, and an unchoked interested one keeps its slot: else one
    // ranked in over it would add a slot beyond the limit until the next rechoke.
    const time_t now = nowOf(t);
    auto isHeld = [now](const ChokeData& c) {
        return now - kMinChokePeriodSecs < c.peer->chokeChangedAt;
    };
    int unchokedInterested = 0;
    for (ChokeData& c : choke) {
        if (!isHeld(c))
            continue;
        c.isChoked = c.wasChoked;
        if (!c.wasChoked && c.isInterested)
            ++unchokedInterested;
    }
    size_t i = 0;
    for (; i < choke.size() && unchokedInterested < slots; ++i) {
        if (isHeld(choke[i]))
            continue;
        choke[i].isChoked = maxedOut ? choke[i].wasChoked : false;
        if (choke[i].isInterested)
            ++unchokedInterested;
    }
    if (t->optimistic == nullptr && !maxedOut && i < choke.size()) {
        std::vector<ChokeData*> pool;
        for (size_t j = i; j < choke.size(); ++j) {
            if (!choke[j].isInterested || isHeld(choke[j]))
                continue;
            const int weight = isNew(choke[j].peer) ? 3 : 1;
            for (int w = 0; w < weight; ++w)
                pool.push_back(&choke[j]);
        }
        if (!pool.empty()) {
            ChokeData* c =
                pool[static_cast<size_t>(cx_cryptoWeakRandInt(static_cast<int>(pool.size())))];
            c->isChoked = false;
            t->optimistic = c->peer;
            t->optimisticUnchokeTimeScaler = kOptimisticUnchokeMultiplier;
        }
    }
    for (const ChokeData& c : choke)
        cx_peerMsgsSetChoke(c.peer->msgs, c.isChoked);
}

// Between two rechokes a peer that becomes interested takes a free upload slot at once, so a new
// leecher does not wait up to ten seconds for its first byte.
void unchokeIntoFreeSlots(Torrent* t, uint64_t now_msec) {
    cx_torrent* tor = t->tor;
    if (!t->isRunning || !cx_torrentIsPieceTransferAllowed(tor, CX_UP) ||
        isBandwidthMaxedOut(&tor->bandwidth, now_msec, CX_UP))
        return;
    int used = 0;
    for (const cx_peer* peer : t->peers)
        used += peer != t->optimistic && weUploadTo(peer) ? 1 : 0;
    const int slots = cx_sessionGetUploadSlotsPerTorrent(tor->session);
    for (cx_peer* peer : t->peers) {
        if (used >= slots)
            break;
        if (peer->msgs != nullptr && peer->peerIsChoked && peer->peerIsInterested &&
            !peerIsSeed(peer)) {
            cx_peerMsgsSetChoke(peer->msgs, false);
            used += peer->peerIsChoked ? 0 : 1;
        }
    }
}

void rechokeTorrent(Torrent* t, uint64_t now_msec) {
    if (t->isRunning && !t->peers.empty()) {
        rechokeUploads(t, now_msec);
        rechokeDownloads(t);
    }
}

void rechokeAll(cx_peerMgr* manager) {
    const uint64_t now_msec = cx_time_msec();
    for (cx_torrent* tor = manager->session->torrentList; tor != nullptr; tor = tor->next)
        if (Torrent* t = torrentPeers(tor))
            rechokeTorrent(t, now_msec);
}

// ---- timers ------------------------------------------------------------------------------------

void rearm(event* timer, int msec) {
    if (timer != nullptr)
        cx_timerAddMsec(timer, msec);
}

void bandwidthPulse(evutil_socket_t, short, void* vmanager) {
    cx_peerMgr* manager = static_cast<cx_peerMgr*>(vmanager);
    cx_session* session = manager->session;
    ManagerLock lock(session);
    for (cx_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
        if (Torrent* t = torrentPeers(tor)) {
            const std::vector<cx_peer*> peers = t->peers;
            for (cx_peer* peer : peers)
                if (!peer->doPurge)
                    cx_peerMsgsPulse(peer->msgs);
        }
    cx_bandwidthAllocate(&session->bandwidth, CX_UP, kBandwidthPeriodMsec);
    cx_bandwidthAllocate(&session->bandwidth, CX_DOWN, kBandwidthPeriodMsec);
    const uint64_t now_msec = cx_time_msec();
    for (cx_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next) {
        Torrent* t = torrentPeers(tor);
        if (t != nullptr)
            unchokeIntoFreeSlots(t, now_msec);
        if (t != nullptr && t->needsCompletenessCheck) {
            t->needsCompletenessCheck = false;
            cx_torrentRecheckCompleteness(tor);
        }
    }
    reconnectPulse(manager);
    rearm(manager->bandwidthTimer, kBandwidthPeriodMsec);
}

void rechokePulse(evutil_socket_t, short, void* vmanager) {
    cx_peerMgr* manager = static_cast<cx_peerMgr*>(vmanager);
    ManagerLock lock(manager->session);
    rechokeAll(manager);
    rearm(manager->rechokeTimer, kRechokePeriodMsec);
}

void refillUpkeep(cx_peerMgr* manager) {
    const time_t now = nowOf(manager);
    for (cx_torrent* tor = manager->session->torrentList; tor != nullptr; tor = tor->next) {
        Torrent* t = torrentPeers(tor);
        if (t == nullptr || t->requests.empty())
            continue;
        std::vector<block_request> stale;
        for (const block_request& r : t->requests)
            if (r.sentAt <= now - kRequestTtlSecs && r.peer->msgs != nullptr &&
                !cx_peerMsgsIsReadingBlock(r.peer->msgs, r.block))
                stale.push_back(r);
        for (const block_request& r : stale) {
            cx_historyAdd(&r.peer->cancelsSentToPeer, now, 1);
            cx_peerMsgsCancel(r.peer->msgs, r.block);
            removeRequest(t, r.block, r.peer);
        }
    }
}

void refillUpkeepPulse(evutil_socket_t, short, void* vmanager) {
    cx_peerMgr* manager = static_cast<cx_peerMgr*>(vmanager);
    ManagerLock lock(manager->session);
    refillUpkeep(manager);
    rearm(manager->refillUpkeepTimer, kRefillUpkeepPeriodMsec);
}

void atomPulseTorrent(Torrent* t, time_t now) {
    const size_t max = static_cast<size_t>(getMaxAtomCount(cx_torrentGetPeerLimit(t->tor)));
    if (t->pool.size() <= max)
        return;
    std::vector<peer_atom*> keep;
    std::vector<peer_atom*> test;
    for (peer_atom* a : t->pool)
        (peerIsInUse(t, a) ? keep : test).push_back(a);
    std::sort(test.begin(), test.end(),
              [now](const peer_atom* a, const peer_atom* b) { return moreUseful(a, b, now); });
    size_t i = 0;
    for (; i < test.size() && keep.size() < max; ++i)
        keep.push_back(test[i]);
    for (; i < test.size(); ++i)
        delete test[i];
    std::sort(keep.begin(), keep.end(),
              [](const peer_atom* a, const peer_atom* b) { return addrLess(a->addr, b->addr); });
    t->pool = std::move(keep);
}

void atomPulse(evutil_socket_t, short, void* vmanager) {
    cx_peerMgr* manager = static_cast<cx_peerMgr*>(vmanager);
    ManagerLock lock(manager->session);
    const time_t now = nowOf(manager);
    for (cx_torrent* tor = manager->session->torrentList; tor != nullptr; tor = tor->next)
        if (Torrent* t = torrentPeers(tor))
            atomPulseTorrent(t, now);
    rearm(manager->atomTimer, kAtomPeriodMsec);
}

void ensureMgrTimersExist(cx_peerMgr* m) {
    event_base* base = m->session->event_base;
    if (base == nullptr)
        return;
    if (m->bandwidthTimer == nullptr) {
        m->bandwidthTimer = evtimer_new(base, bandwidthPulse, m);
        rearm(m->bandwidthTimer, kBandwidthPeriodMsec);
    }
    if (m->rechokeTimer == nullptr) {
        m->rechokeTimer = evtimer_new(base, rechokePulse, m);
        rearm(m->rechokeTimer, kRechokePeriodMsec);
    }
    if (m->refillUpkeepTimer == nullptr) {
        m->refillUpkeepTimer = evtimer_new(base, refillUpkeepPulse, m);
        rearm(m->refillUpkeepTimer, kRefillUpkeepPeriodMsec);
    }
    if (m->atomTimer == nullptr) {
        m->atomTimer = evtimer_new(base, atomPulse, m);
        rearm(m->atomTimer, kAtomPeriodMsec);
    }
}

void freeTimer(event** timer) {
    if (*timer != nullptr)
        event_free(*timer);
    *timer = nullptr;
}

void stopTorrent(Torrent* t) {
    t->isRunning = false;
    t->pieceReplication.clear();
    pieceListMarkUnsorted(t);
    removeAllPeers(t);
    // Each abort takes its handshake out of the array.
    while (!t->outgoingHandshakes.empty()) {
        const size_t before = t->outgoingHandshakes.size();
        cx_handshakeAbort(t->outgoingHandshakes.back());
        if (t->outgoingHandshakes.size() == before)
            t->outgoingHandshakes.pop_back();
    }
}

std::string flagString(const Torrent* t, const cx_peer* peer) {
    std::string s;
    const cx_peerIo* io = peer->io;
    if (io != nullptr && io->utp_socket != nullptr)
        s += 'T';
    if (t->optimistic == peer)
        s += 'O';
    if (weDownloadFrom(t->tor, peer))
        s += 'D';
    else if (peer->clientIsInterested)
        s += 'd';
    if (weUploadTo(peer))
        s += 'U';
    else if (peer->peerIsInterested)
        s += 'u';
    if (!peer->clientIsChoked && !peer->clientIsInterested)
        s += 'K';
    if (!peer->peerIsChoked && !peer->peerIsInterested)
        s += '?';
    if (io != nullptr && cx_peerIoIsEncrypted(io))
        s += 'E';
    if (peer->atom->fromFirst == CX_PEER_FROM_DHT)
        s += 'H';
    else if (peer->atom->fromFirst == CX_PEER_FROM_PEX)
        s += 'X';
    if (io != nullptr && cx_peerIoIsIncoming(io))
        s += 'I';
    return s;
}

// A program that never set the speed unit gets kilobytes of 1000 bytes.
float toKBps(unsigned int Bps) {
    return static_cast<float>(Bps) / static_cast<float>(cx_speed_K != 0 ? cx_speed_K : 1000);
}

cx_pex* newPexArray(size_t n) {
    return static_cast<cx_pex*>(cx_malloc0(std::max<size_t>(1, n) * sizeof(cx_pex)));
}

cx_pex* compactToPex(const uint8_t* bytes, size_t len, size_t addrLen, cx_address_type type,
                     const uint8_t* added_f, size_t added_f_len, size_t* setme_count) {
    const size_t n = len / (addrLen + 2);
    cx_pex* pex = newPexArray(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = bytes + i * (addrLen + 2);
        pex[i].addr.type = type;
        if (type == CX_AF_INET)
            memcpy(&pex[i].addr.addr.addr4, p, addrLen);
        else
            memcpy(&pex[i].addr.addr.addr6, p, addrLen);
        memcpy(&pex[i].port, p + addrLen, 2);
        if (added_f != nullptr && added_f_len == n)
            pex[i].flags = added_f[i];
    }
    *setme_count = n;
    return pex;
}

}  // namespace

// ---- the manager -------------------------------------------------------------------------------

cx_peerMgr* cx_peerMgrNew(cx_session* session) {
    cx_peerMgr* manager = new cx_peerMgr;
    manager->session = session;
    ensureMgrTimersExist(manager);
    return manager;
}

void cx_peerMgrFree(cx_peerMgr* manager) {
    cx_session* session = manager->session;
    {
        ManagerLock lock(session);
        freeTimer(&manager->bandwidthTimer);
        freeTimer(&manager->rechokeTimer);
        freeTimer(&manager->refillUpkeepTimer);
        freeTimer(&manager->atomTimer);
        while (!manager->incomingHandshakes.empty()) {
            const size_t before = manager->incomingHandshakes.size();
            cx_handshakeAbort(manager->incomingHandshakes.back());
            if (manager->incomingHandshakes.size() == before)
                manager->incomingHandshakes.pop_back();
        }
    }
    delete manager;
}

void cx_peerMgrSetClock(cx_peerMgr* manager, time_t (*clock)(void* data), void* data) {
    ManagerLock lock(manager->session);
    manager->clock = clock;
    manager->clockData = data;
}

time_t cx_peerMgrTime(const cx_session* session) {
    return nowOf(session != nullptr ? session->peerMgr : nullptr);
}

namespace {

void closeIncoming(cx_session* session, int socket, UTPSocket* utp_socket) {
    if (socket >= 0)
        cx_netClose(session, socket);
    if (utp_socket != nullptr)
        UTP_Close(utp_socket);
}

}  // namespace

void cx_peerMgrAddIncoming(cx_peerMgr* manager, const cx_address* addr, cx_port port, int socket,
                           UTPSocket* utp_socket) {
    cx_session* session = manager->session;
    ManagerLock lock(session);
    if (cx_sessionIsAddressBlocked(session, addr)) {
        cx_ndbg("peer-mgr", "Banned IP address \"%s\" tried to connect to us",
                cx_address_to_string(addr));
        closeIncoming(session, socket, utp_socket);
        return;
    }
    if (getExistingHandshake(manager->incomingHandshakes, addr) != nullptr) {
        closeIncoming(session, socket, utp_socket);
        return;
    }
    cx_peerIo* io =
        cx_peerIoNewIncoming(session, &session->bandwidth, addr, port, socket, utp_socket);
    if (io == nullptr)
        return;
    cx_handshake* handshake =
        cx_handshakeNew(io, session->encryptionMode, myHandshakeDoneCB, manager);
    cx_peerIoUnref(io);  // the handshake holds its own
    insertByAddr(manager->incomingHandshakes, handshake, hsAddr);
}

void cx_peerMgrOnBlocklistChanged(cx_peerMgr* manager) {
    ManagerLock lock(manager->session);
    for (cx_torrent* tor = manager->session->torrentList; tor != nullptr; tor = tor->next)
        if (Torrent* t = torrentPeers(tor))
            for (peer_atom* atom : t->pool)
                atom->blocklisted = -1;
}

// ---- torrents ----------------------------------------------------------------------------------

void cx_peerMgrAddTorrent(cx_peerMgr* manager, cx_torrent* tor) {
    if (manager == nullptr || tor->torrentPeers != nullptr)
        return;
    ManagerLock lock(manager->session);
    Torrent* t = new Torrent;
    t->tor = tor;
    t->manager = manager;
    tor->torrentPeers = t;
}

void cx_peerMgrRemoveTorrent(cx_torrent* tor) {
    Torrent* t = tor->torrentPeers;
    if (t == nullptr)
        return;
    ManagerLock lock(tor->session);
    stopTorrent(t);
    for (cx_webseed* w : t->webseeds) {
        removeAllRequestsToPeer(t, cx_webseedPeer(w));
        cx_webseedFree(w);
    }
    for (peer_atom* atom : t->pool)
        delete atom;
    delete t;
    tor->torrentPeers = nullptr;
}

void cx_peerMgrStartTorrent(cx_torrent* tor) {
    Torrent* t = torrentPeers(tor);
    if (t == nullptr)
        return;
    ManagerLock lock(tor->session);
    ensureMgrTimersExist(t->manager);
    t->isRunning = true;
    t->maxPeers = cx_torrentGetPeerLimit(tor);
    // Made at the first start, once the torrent has its id.
    if (t->webseeds.empty())
        for (int i = 0; i < tor->info.webseedCount; ++i)
            t->webseeds.push_back(cx_webseedNew(tor, tor->info.webseeds[i], peerCallbackFunc, t));
    pieceListMarkUnsorted(t);
    rechokeAll(t->manager);
}

void cx_peerMgrStopTorrent(cx_torrent* tor) {
    Torrent* t = torrentPeers(tor);
    if (t == nullptr)
        return;
    ManagerLock lock(tor->session);
    stopTorrent(t);
}

void cx_peerMgrClearInterest(cx_torrent* tor) {
    Torrent* t = torrentPeers(tor);
    if (t == nullptr)
        return;
    ManagerLock lock(tor->session);
    for (cx_peer* peer : t->peers)
        if (peer->msgs != nullptr)
            cx_peerMsgsSetInterested(peer->msgs, false);
}

void cx_peerMgrRebuildRequests(cx_torrent* tor) {
    Torrent* t = torrentPeers(tor);
    if (t == nullptr)
        return;
    ManagerLock lock(tor->session);
    pieceListRebuild(t);
}

void cx_peerMgrOnTorrentGotMetainfo(cx_torrent* tor) {
    Torrent* t = torrentPeers(tor);
    if (t == nullptr)
        return;
    ManagerLock lock(tor->session);
    // Anything built while the piece count was unknown is built again.
    t->pieces.clear();
    t->piecesBuilt = false;
    t->pieceSortState = PIECES_UNSORTED;
    t->pieceReplication.clear();
    for (cx_peer* peer : t->peers)
        sizeHaveSetsToPieces(t, peer);
    for (cx_webseed* w : t->webseeds) {
        cx_peer* peer = cx_webseedPeer(w);
        cx_bitfieldDestruct(&peer->have);
        cx_bitfieldConstruct(&peer->have, tor->info.pieceCount);
        cx_bitfieldSetHasAll(&peer->have);
    }
}

// ---- addresses ---------------------------------------------------------------------------------

bool cx_isPex(const cx_pex* pex) {
    return pex != nullptr && (pex->addr.type == CX_AF_INET || pex->addr.type == CX_AF_INET6);
}

int cx_pexCompare(const void* va, const void* vb) {
    const cx_pex* a = static_cast<const cx_pex*>(va);
    const cx_pex* b = static_cast<const cx_pex*>(vb);
    const int i = cx_address_compare(&a->addr, &b->addr);
    if (i != 0)
        return i;
    if (a->port != b->port)
        return a->port < b->port ? -1 : 1;
    return 0;
}

void cx_peerMgrAddPex(cx_torrent* tor, uint8_t source, const cx_pex* pex, int8_t seedProbability) {
    Torrent* t = torrentPeers(tor);
    if (t == nullptr || !cx_isPex(pex))
        return;
    cx_session* session = tor->session;
    if (!cx_address_is_valid_for_peers(&pex->addr, pex->port) ||
        cx_sessionIsAddressBlocked(session, &pex->addr))
        return;
    bool added = false;
    {
        ManagerLock lock(session);
        const bool known = getExistingAtom(t, &pex->addr) != nullptr;
        added = ensureAtomExists(t, &pex->addr, pex->port, pex->flags, seedProbability, source) !=
                    nullptr &&
                !known && t->isRunning;
    }
    cx_peerMgr* manager = session->peerMgr;
    if (added && manager != nullptr && !manager->dialSoonQueued.exchange(true))
        cx_runInEventThread(session, dialSoon, session);
}

size_t cx_peerMgrKnownPeers(const cx_torrent* tor, cx_pex* out, size_t max) {
    const Torrent* t = torrentPeers(tor);
    if (t == nullptr)
        return 0;
    ManagerLock lock(tor->session);
    size_t n = 0;
    for (; n < t->pool.size() && n < max; ++n)
        out[n] = {t->pool[n]->addr, t->pool[n]->port, t->pool[n]->flags};
    return n;
}

cx_pex* cx_peerMgrCompactToPex(const void* compact, size_t compactLen, const uint8_t* added_f,
                               size_t added_f_len, size_t* setme_count) {
    return compactToPex(static_cast<const uint8_t*>(compact), compactLen, 4, CX_AF_INET, added_f,
                        added_f_len, setme_count);
}

cx_pex* cx_peerMgrCompact6ToPex(const void* compact, size_t compactLen, const uint8_t* added_f,
                                size_t added_f_len, size_t* setme_count) {
    return compactToPex(static_cast<const uint8_t*>(compact), compactLen, 16, CX_AF_INET6, added_f,
                        added_f_len, setme_count);
}

int cx_peerMgrGetPeers(cx_torrent* tor, cx_pex** setme_pex, uint8_t family, uint8_t mode, int max) {
    *setme_pex = nullptr;
    Torrent* t = torrentPeers(tor);
    if (t == nullptr)
        return 0;
    ManagerLock lock(tor->session);
    std::vector<peer_atom*> atoms;
    if (mode == CX_PEERS_CONNECTED) {
        for (cx_peer* peer : t->peers)
            atoms.push_back(peer->atom);
    } else {
        for (peer_atom* atom : t->pool) {
            if (cx_torrentIsSeed(tor) && atomIsSeed(atom))
                continue;
            // A banned address is never handed out, also while it dials in again.
            if ((atom->flags2 & MYFLAG_BANNED) != 0)
                continue;
            if (peerIsInUse(t, atom) || !isAtomBlocklisted(tor->session, atom))
                atoms.push_back(atom);
        }
    }
    std::sort(atoms.begin(), atoms.end(), [](const peer_atom* a, const peer_atom* b) {
        if (a->piece_data_time != b->piece_data_time)
            return a->piece_data_time > b->piece_data_time;
        if (a->fromBest != b->fromBest)
            return a->fromBest < b->fromBest;
        return a->numFails < b->numFails;
    });
    const cx_address_type type = family == 0 ? CX_AF_INET : CX_AF_INET6;
    const size_t cap = std::min(atoms.size(), static_cast<size_t>(std::max(0, max)));
    cx_pex* pex = newPexArray(cap);
    size_t n = 0;
    for (size_t i = 0; i < atoms.size() && n < cap; ++i)
        if (atoms[i]->addr.type == type)
            pex[n++] = {atoms[i]->addr, atoms[i]->port, atoms[i]->flags};
    std::qsort(pex, n, sizeof(cx_pex), cx_pexCompare);
    *setme_pex = pex;
    return static_cast<int>(n);
}

bool cx_peerMgrPeerIsSeed(const cx_torrent* tor, const cx_address* addr) {
    const Torrent* t = torrentPeers(tor);
    if (t == nullptr)
        return false;
    ManagerLock lock(tor->session);
    const peer_atom* atom = getExistingAtom(t, addr);
    return atom != nullptr && atomIsSeed(atom);
}

void cx_peerMgrSetUtpSupported(cx_torrent* tor, const cx_address* addr) {
    if (Torrent* t = torrentPeers(tor))
        if (peer_atom* atom = getExistingAtom(t, addr))
            atom->flags |= ADDED_F_UTP_FLAGS;
}

void cx_peerMgrSetUtpFailed(cx_torrent* tor, const cx_address* addr, bool failed) {
    if (Torrent* t = torrentPeers(tor))
        if (peer_atom* atom = getExistingAtom(t, addr))
            atom->utp_failed = failed;
}

void cx_peerMgrMarkAllAsSeeds(cx_torrent* tor) {
    if (Torrent* t = torrentPeers(tor)) {
        ManagerLock lock(tor->session);
        for (peer_atom* atom : t->pool)
            atomSetSeedProbability(atom, 100);
    }
}

// ---- requests ----------------------------------------------------------------------------------

namespace {

// Chooses blocks for the peer in weight order: a list, or with intervals pairs (first, last) of
// runs of consecutive blocks inside one piece, numwant counting the pairs.
int takeRequests(cx_torrent* tor, cx_peer* peer, int numwant, bool intervals,
                 cx_block_index_t* setme) {
    Torrent* t = torrentPeers(tor);
    if (t == nullptr || numwant <= 0 || !cx_torrentHasMetadata(tor))
        return 0;
    ManagerLock lock(tor->session);
    if (!t->piecesBuilt)
        pieceListRebuild(t);
    if (t->pieceSortState != PIECES_SORTED_BY_WEIGHT)
        pieceListSort(t, PIECES_SORTED_BY_WEIGHT);
    updateEndgame(t);
    const time_t now = nowOf(t);
    int got = 0;
    size_t examined = 0;
    for (size_t i = 0; i < t->pieces.size() && got < numwant; ++i, ++examined) {
        weighted_piece& p = t->pieces[i];
        if (!cx_bitfieldHas(&peer->have, p.index))
            continue;
        cx_block_index_t first = 0;
        cx_block_index_t last = 0;
        cx_torGetPieceBlockRange(tor, p.index, &first, &last);
        bool extending = false;  // the last interval ends just before b, in this piece
        for (cx_block_index_t b = first; b <= last; ++b) {
            if (got >= numwant && !extending)
                break;
            if (cx_cpBlockIsComplete(&tor->completion, b) ||
                !blockIsTakeable(t, b, peer, numwant, got)) {
                extending = false;
                continue;
            }
            if (!intervals) {
                setme[got++] = b;
            } else if (extending) {
                setme[2 * got - 1] = b;
            } else {
                setme[2 * got] = b;
                setme[2 * got + 1] = b;
                ++got;
            }
            extending = intervals;
            requestListAdd(t, b, peer, now);
            ++peer->pendingReqsToPeer;
            ++p.requestCount;
        }
    }
    if (got > 0)
        resortExamined(t, examined);
    return got;
}

}  // namespace

int cx_peerMgrGetNextRequests(cx_torrent* tor, cx_peer* peer, int numwant,
                              cx_block_index_t* setme) {
    return takeRequests(tor, peer, numwant, false, setme);
}

int cx_peerMgrGetNextRequestRuns(cx_torrent* tor, cx_peer* peer, int numwant,
                                 cx_block_index_t* setme_pairs) {
    return takeRequests(tor, peer, numwant, true, setme_pairs);
}

bool cx_peerMgrDidPeerRequest(const cx_torrent* tor, const cx_peer* peer, cx_block_index_t block) {
    Torrent* t = torrentPeers(tor);
    return t != nullptr && findRequest(t, block, peer) != t->requests.end();
}

void cx_peerUpdateProgress(cx_torrent* tor, cx_peer* peer) {
    peer->progress = computeProgress(tor, peer);
    if (peer->progress >= 1.0f && peer->atom != nullptr)
        atomSetSeedProbability(peer->atom, 100);
    // What this peer says it has outweighs a seed mark its address got earlier: a client that
    // seeded from there and comes back to download must not stay choked or be closed as a seed.
    if (peer->progress < 1.0f && peer->atom != nullptr && atomIsSeed(peer->atom) &&
        cx_torrentHasMetadata(tor))
        atomSetSeedProbability(peer->atom, 0);
}

const cx_address* cx_peerAddress(const cx_peer* peer) {
    return &peer->atom->addr;
}

unsigned int cx_peerGetPieceSpeed_Bps(const cx_peer* peer, uint64_t now_msec, int direction) {
    if (peer->io == nullptr)
        return 0;
    return cx_peerIoGetPieceSpeed_Bps(peer->io, now_msec, static_cast<cx_direction>(direction));
}

// ---- statistics --------------------------------------------------------------------------------

void cx_peerMgrTorrentAvailability(const cx_torrent* tor, int8_t* tab, unsigned int count) {
    std::fill(tab, tab + count, 0);
    const Torrent* t = torrentPeers(tor);
    if (t == nullptr || !cx_torrentHasMetadata(tor) || count == 0)
        return;
    ManagerLock lock(tor->session);
    const bool seed = cx_torrentIsSeed(tor);
    const float interval = static_cast<float>(tor->info.pieceCount) / static_cast<float>(count);
    for (unsigned int i = 0; i < count; ++i) {
        const cx_piece_index_t piece =
            static_cast<cx_piece_index_t>(interval * static_cast<float>(i));
        if (seed || cx_cpPieceIsComplete(&tor->completion, piece)) {
            tab[i] = -1;
            continue;
        }
        int n = 0;
        for (const cx_peer* peer : t->peers)
            n += cx_bitfieldHas(&peer->have, piece) ? 1 : 0;
        tab[i] = static_cast<int8_t>(std::min(n, 127));
    }
}

uint64_t cx_peerMgrGetDesiredAvailable(const cx_torrent* tor) {
    const Torrent* t = torrentPeers(tor);
    if (t == nullptr || cx_torrentIsSeed(tor) || !cx_torrentHasMetadata(tor) || t->peers.empty())
        return 0;
    ManagerLock lock(tor->session);
    for (const cx_peer* peer : t->peers)
        if (atomIsSeed(peer->atom))
            return cx_cpLeftUntilDone(&tor->completion);
    if (!replicationExists(t))
        return 0;
    uint64_t desired = 0;
    for (cx_piece_index_t i = 0; i < tor->info.pieceCount; ++i)
        if (!tor->info.pieces[i].dnd && t->pieceReplication[i] > 0)
            desired += cx_cpMissingBytesInPiece(&tor->completion, i);
    return desired;
}

void cx_peerMgrTorrentStats(cx_torrent* tor, int* setmePeersConnected,
                            int* setmeWebseedsSendingToUs, int* setmePeersSendingToUs,
                            int* setmePeersGettingFromUs, int* setmePeersFrom) {
    *setmePeersConnected = 0;
    *setmeWebseedsSendingToUs = 0;
    *setmePeersSendingToUs = 0;
    *setmePeersGettingFromUs = 0;
    std::fill(setmePeersFrom, setmePeersFrom + CX_PEER_FROM__MAX, 0);
    const Torrent* t = torrentPeers(tor);
    if (t == nullptr)
        return;
    ManagerLock lock(tor->session);
    for (cx_webseed* w : t->webseeds)
        if (cx_webseedIsActive(w))
            ++*setmeWebseedsSendingToUs;
    for (const cx_peer* peer : t->peers) {
        if (peer->io == nullptr)
            continue;
        ++*setmePeersConnected;
        ++setmePeersFrom[peer->atom->fromFirst];
        if (weDownloadFrom(tor, peer))
            ++*setmePeersSendingToUs;
        if (weUploadTo(peer))
            ++*setmePeersGettingFromUs;
    }
}

double* cx_peerMgrWebSpeeds_KBps(const cx_torrent* tor) {
    const Torrent* t = torrentPeers(tor);
    if (t == nullptr)
        return nullptr;
    ManagerLock lock(tor->session);
    const size_t count = static_cast<size_t>(std::max(0, tor->info.webseedCount));
    double* ret = static_cast<double*>(cx_malloc0(std::max<size_t>(1, count) * sizeof(double)));
    const uint64_t now_msec = cx_time_msec();
    for (size_t i = 0; i < count; ++i) {
        // Web seeds are made at the torrent's first start: none running before it.
        unsigned int Bps = 0;
        const bool running =
            i < t->webseeds.size() && cx_webseedGetSpeed_Bps(t->webseeds[i], now_msec, &Bps);
        ret[i] = running ? toKBps(Bps) : -1.0;
    }
    return ret;
}

cx_peer_stat* cx_peerMgrPeerStats(const cx_torrent* tor, int* setmeCount) {
    *setmeCount = 0;
    const Torrent* t = torrentPeers(tor);
    if (t == nullptr)
        return nullptr;
    ManagerLock lock(tor->session);
    const uint64_t now_msec = cx_time_msec();
    const time_t now = nowOf(t);
    cx_peer_stat* ret = static_cast<cx_peer_stat*>(
        cx_malloc0(std::max<size_t>(1, t->peers.size()) * sizeof(cx_peer_stat)));
    int n = 0;
    for (const cx_peer* peer : t->peers) {
        cx_peer_stat* s = &ret[n++];
        const peer_atom* atom = peer->atom;
        cx_address_to_string_with_buf(&atom->addr, s->addr, sizeof(s->addr));
        cx_strlcpy(s->client, peer->client != nullptr ? peer->client : "", sizeof(s->client));
        s->port = ntohs(atom->port);
        s->from = atom->fromFirst;
        s->progress = peer->progress;
        s->isUTP = peer->io != nullptr && peer->io->utp_socket != nullptr;
        s->isEncrypted = peer->io != nullptr && cx_peerIoIsEncrypted(peer->io);
        s->rateToPeer_KBps = toKBps(cx_peerGetPieceSpeed_Bps(peer, now_msec, CX_UP));
        s->rateToClient_KBps = toKBps(cx_peerGetPieceSpeed_Bps(peer, now_msec, CX_DOWN));
        s->peerIsChoked = peer->peerIsChoked;
        s->peerIsInterested = peer->peerIsInterested;
        s->clientIsChoked = peer->clientIsChoked;
        s->clientIsInterested = peer->clientIsInterested;
        s->isIncoming = peer->io != nullptr && cx_peerIoIsIncoming(peer->io);
        s->isDownloadingFrom = weDownloadFrom(tor, peer);
        s->isUploadingTo = weUploadTo(peer);
        s->isSeed = peerIsSeed(peer);
        s->blocksToPeer =
            static_cast<int>(cx_historyGet(&peer->blocksSentToPeer, now, kCancelHistorySec));
        s->blocksToClient =
            static_cast<int>(cx_historyGet(&peer->blocksSentToClient, now, kCancelHistorySec));
        s->cancelsToPeer =
            static_cast<int>(cx_historyGet(&peer->cancelsSentToPeer, now, kCancelHistorySec));
        s->cancelsToClient =
            static_cast<int>(cx_historyGet(&peer->cancelsSentToClient, now, kCancelHistorySec));
        s->pendingReqsToPeer = peer->pendingReqsToPeer;
        s->pendingReqsToClient = peer->pendingReqsToClient;
        cx_strlcpy(s->flagStr, flagString(t, peer).c_str(), sizeof(s->flagStr));
    }
    *setmeCount = n;
    return ret;
}
