// The peer manager's piece selection: pieces in weight order (nearly done, priority, rarity), the
// requests sent out per block and peer, and the endgame.
#include "libcorvex/peer-mgr-internal.h"

#include <algorithm>
#include <vector>

#include "libcorvex/crypto.h"
#include "libcorvex/peer-msgs.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent.h"
#include "libcorvex/webseed.h"

// ---- pieces and requests -----------------------------------------------------------------------

namespace {

using Torrent = cx_torrent_peers;
// A request this old or older is stale: one sent at second 1000 is cancelled from 1120 on, but not
// at 1119.
constexpr int kRequestTtlSecs = 120;

uint32_t blocksPerPiece(const cx_torrent* tor) {
    return tor->blockCountInPiece;
}

// A piece's place in the weight order: nearly finished first, then file priority, then rarest,
// then the salt. Made once per piece and step of a sort or search, since counting the missing
// blocks is the costly part and a comparator would count them again for every comparison.
struct PieceWeight {
    int64_t unfinished;  // missing blocks not yet asked for; past the piece size once all are
    int priority;
    uint16_t replication;
    int16_t salt;
};

// Reads completion and request count afresh, so the result is only good until either changes. In a
// 16-block piece, 10 missing blocks with 4 requests out weigh 6. With 10 out they weigh 16 + 10 =
// 26, behind any piece that still has blocks to ask for.
PieceWeight weightOf(const Torrent* t, const weighted_piece& p) {
    const cx_torrent* tor = t->tor;
    const int64_t missing =
        static_cast<int64_t>(cx_cpMissingBlocksInPiece(&tor->completion, p.index));
    const int64_t pending = p.requestCount;
    // While replication is not kept, all pieces tie on rarity.
    const uint16_t replication =
        cx_peerMgrReplicationExists(t) ? t->pieceReplication[p.index] : uint16_t{0};
    return {missing > pending ? missing - pending : blocksPerPiece(tor) + pending,
            tor->info.pieces[p.index].priority, replication, p.salt};
}

// The smaller weight is asked for first. Priority is compared the other way round because a higher
// number means more urgent.
bool operator<(const PieceWeight& a, const PieceWeight& b) {
    if (a.unfinished != b.unfinished)
        return a.unfinished < b.unfinished;
    if (a.priority != b.priority)
        return a.priority > b.priority;
    if (a.replication != b.replication)
        return a.replication < b.replication;
    return a.salt < b.salt;
}

// Where a piece of weight w goes in [from, end) of the weight-ordered list.
std::vector<weighted_piece>::iterator weightLowerBound(const Torrent* t,
                                                       std::vector<weighted_piece>::iterator from,
                                                       std::vector<weighted_piece>::iterator end,
                                                       const PieceWeight& w) {
    // Each step of the search weighs one piece anew, so the range must already be in order by
    // current weights, not by those of an earlier sort.
    return std::lower_bound(from, end, w, [t](const weighted_piece& p, const PieceWeight& x) {
        return weightOf(t, p) < x;
    });
}

// Sorts by weight with each piece weighed once.
void sortByWeight(Torrent* t) {
    std::vector<std::pair<PieceWeight, weighted_piece>> weighed;
    weighed.reserve(t->pieces.size());
    for (const weighted_piece& p : t->pieces)
        weighed.emplace_back(weightOf(t, p), p);
    // Only the weights are compared; a plain pair comparison would also need an order for
    // weighted_piece.
    std::sort(weighed.begin(), weighed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < weighed.size(); ++i)
        t->pieces[i] = weighed[i].second;
}

// Counts from nothing, at a cost of peers times pieces, so it runs only when no counts exist.
// After that, haves and leaving peers adjust them one by one. Web seeds are not in t->peers and do
// not count.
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
        // Without pieces the counts would stay empty, which reads as not kept, so making them is
        // pointless.
        if (!cx_peerMgrReplicationExists(t) && t->tor->info.pieceCount > 0)
            replicationNew(t);
        sortByWeight(t);
    } else {
        std::sort(
            t->pieces.begin(), t->pieces.end(),
            [](const weighted_piece& a, const weighted_piece& b) { return a.index < b.index; });
    }
    t->pieceSortState = mode;
}

// A piece that is complete or unwanted is not in the list, and its count needs no care. The count
// does not go below zero, and the piece is moved to its new place at once.
void changePieceRequestCount(Torrent* t, cx_piece_index_t index, int delta) {
    const int pos = cx_peerMgrPieceListLookup(t, index);
    if (pos < 0)
        return;
    weighted_piece& p = t->pieces[pos];
    p.requestCount = static_cast<int16_t>(std::max(0, p.requestCount + delta));
    cx_peerMgrPieceListResortPiece(t, pos);
}

// The set's order ignores sentAt, so any time will do in the key. The cast only serves to build
// that key.
cx_request_set::iterator findRequest(Torrent* t, cx_block_index_t block, const cx_peer* peer) {
    return t->requests.find(block_request{block, const_cast<cx_peer*>(peer), 0});
}

// Records the request only; the peer's pending count and the piece's request count are the
// caller's to raise.
void requestListAdd(Torrent* t, cx_block_index_t block, cx_peer* peer, time_t now) {
    t->requests.insert(block_request{block, peer, now});
}

// The product needs 64 bits: block 300000 at 16384 bytes starts at 4915200000, past what 32 bits
// hold. With 262144-byte pieces that is piece 18750.
cx_piece_index_t pieceOfBlock(const cx_torrent* tor, cx_block_index_t block) {
    return static_cast<cx_piece_index_t>(static_cast<uint64_t>(block) * tor->blockSize /
                                         tor->info.pieceSize);
}

void decrementPendingReqCount(cx_peer* peer) {
    if (peer->pendingReqsToPeer > 0)
        --peer->pendingReqsToPeer;
}

// Endgame begins once the requests out cover all that is left. Its value is the mean number of
// requests per active source: 40 requests over 4 sources give 10. It is then kept as it is until
// the requests no longer cover the rest, when it falls back to 0. Fewer requests than sources also
// give 0, which leaves endgame off.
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
    // Outside endgame a block is asked of one peer only. In endgame a second peer may be asked,
    // never a third, and only if its pending requests plus what it still wants reach the mean:
    // with endgame 10, 6 pending and 5 wanted make 11 and pass, 3 pending make 8 and do not.
    auto it = cx_peerMgrFirstRequestFor(t, block);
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
    // Only the examined pieces can have changed weight, so the tail behind them is still in order.
    // Going backwards, each piece is put into a tail that is already sorted, which is what the
    // binary search needs.
    auto& v = t->pieces;
    size_t i = std::min(examined, v.size());
    // The last piece alone is a sorted tail, so the walk starts one before it.
    if (i == v.size() && i > 0)
        --i;
    while (i-- > 0) {
        const weighted_piece p = v[i];
        auto at =
            weightLowerBound(t, v.begin() + static_cast<long>(i) + 1, v.end(), weightOf(t, p));
        const size_t dest = static_cast<size_t>(at - v.begin());
        // Say the piece at 2 belongs before the one at 5: those at 3 and 4 move down to 2 and 3,
        // and it lands at 4. When dest is i + 1 it already stands right.
        if (dest > i + 1) {
            std::move(v.begin() + static_cast<long>(i) + 1, at, v.begin() + static_cast<long>(i));
            v[dest - 1] = p;
        }
    }
}

}  // namespace

bool cx_peerMgrReplicationExists(const Torrent* t) {
    return !t->pieceReplication.empty();
}

void cx_peerMgrPieceListRebuild(Torrent* t) {
    cx_torrent* tor = t->tor;
    // Nothing can be chosen, so the empty list counts as built. It has to be rebuilt when the
    // metadata comes.
    if (!cx_torrentHasMetadata(tor) || cx_torrentIsSeed(tor)) {
        t->pieces.clear();
        t->piecesBuilt = true;
        return;
    }
    // Index order lets the loop below walk the old list and the pieces side by side in a single
    // pass.
    if (t->piecesBuilt)
        pieceListSort(t, PIECES_SORTED_BY_INDEX);
    std::vector<weighted_piece> fresh;
    size_t old = 0;
    for (cx_piece_index_t i = 0; i < tor->info.pieceCount; ++i) {
        if (tor->info.pieces[i].dnd || cx_cpPieceIsComplete(&tor->completion, i))
            continue;
        // A piece already listed keeps its salt and its request count. A new salt would reshuffle
        // equal pieces at each rebuild, and a lost count would make blocks already asked for look
        // free in the weight.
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

// The list is ordered by weight, not index, so it has to be searched from end to end. A position
// is stale as soon as the list is sorted or changed.
int cx_peerMgrPieceListLookup(Torrent* t, cx_piece_index_t index) {
    for (size_t i = 0; i < t->pieces.size(); ++i)
        if (t->pieces[i].index == index)
            return static_cast<int>(i);
    return -1;
}

// One piece changed its weight: it moves to its place (or the list is sorted when unsorted).
void cx_peerMgrPieceListResortPiece(Torrent* t, int pos) {
    if (pos < 0 || static_cast<size_t>(pos) >= t->pieces.size())
        return;
    // A binary search needs an ordered list, so one in any other state is sorted whole, which
    // places this piece too.
    if (t->pieceSortState != PIECES_SORTED_BY_WEIGHT) {
        pieceListSort(t, PIECES_SORTED_BY_WEIGHT);
        return;
    }
    auto& v = t->pieces;
    const PieceWeight w = weightOf(t, v[pos]);
    // Looking at the two neighbours is enough to see that a piece may stay, which spares the
    // search and the moves.
    const bool outOfOrder =
        (pos > 0 && w < weightOf(t, v[pos - 1])) ||
        (static_cast<size_t>(pos) + 1 < v.size() && weightOf(t, v[pos + 1]) < w);
    if (!outOfOrder)
        return;
    const weighted_piece p = v[pos];
    v.erase(v.begin() + pos);
    v.insert(weightLowerBound(t, v.begin(), v.end(), w), p);
}

// Taking one piece out leaves the others in order, so the sort state stands.
void cx_peerMgrPieceListRemovePiece(Torrent* t, cx_piece_index_t index) {
    const int pos = cx_peerMgrPieceListLookup(t, index);
    if (pos >= 0)
        t->pieces.erase(t->pieces.begin() + pos);
}

// Used when a whole have set shifts many weights at once: one later sort is cheaper than moving
// piece after piece. A list not in weight order has nothing to lose.
void cx_peerMgrPieceListMarkUnsorted(Torrent* t) {
    if (t->pieceSortState == PIECES_SORTED_BY_WEIGHT)
        t->pieceSortState = PIECES_UNSORTED;
}

// Forgets the request for (block, peer), if there is one.
void cx_peerMgrRemoveRequest(Torrent* t, cx_block_index_t block, cx_peer* peer) {
    auto it = findRequest(t, block, peer);
    // Set, pending count and piece count go down together. Leaving early when there is no such
    // request keeps a repeated call from lowering the counts twice.
    if (it == t->requests.end())
        return;
    t->requests.erase(it);
    decrementPendingReqCount(peer);
    changePieceRequestCount(t, pieceOfBlock(t->tor, block), -1);
}

// A peer without msgs cannot be told, so only the record goes.
void cx_peerMgrCancelRequest(Torrent* t, cx_block_index_t block, cx_peer* peer, time_t now) {
    if (peer->msgs != nullptr) {
        cx_historyAdd(&peer->cancelsSentToPeer, now, 1);
        cx_peerMsgsCancel(peer->msgs, block);
    }
    cx_peerMgrRemoveRequest(t, block, peer);
}

// A null peer sorts before real ones, so this lands on the block's first request. If the block has
// none, it gives the next block's or the end, and callers must compare the block before using it.
cx_request_set::iterator cx_peerMgrFirstRequestFor(Torrent* t, cx_block_index_t block) {
    return t->requests.lower_bound(block_request{block, nullptr, 0});
}

// The set is ordered by block, so finding one peer's requests takes a full walk. A piece is noted
// once per request: three blocks of piece 7 lower its count three times.
void cx_peerMgrRemoveAllRequestsToPeer(Torrent* t, cx_peer* peer) {
    std::vector<cx_piece_index_t> touched;
    std::erase_if(t->requests, [&](const block_request& r) {
        if (r.peer != peer)
            return false;
        touched.push_back(pieceOfBlock(t->tor, r.block));
        return true;
    });
    peer->pendingReqsToPeer = 0;
    for (cx_piece_index_t piece : touched)
        changePieceRequestCount(t, piece, -1);
}

// Undoes what the peer's set added, so it must run while peer->have still holds that set, before
// it is replaced or freed.
void cx_peerMgrReplicationRemovePeer(Torrent* t, const cx_peer* peer) {
    if (!cx_peerMgrReplicationExists(t))
        return;
    const cx_bitfield* have = &peer->have;
    if (cx_bitfieldHasNone(have))
        return;
    const bool all = cx_bitfieldHasAll(have);
    for (size_t i = 0; i < t->pieceReplication.size(); ++i)
        if ((all || cx_bitfieldHas(have, i)) && t->pieceReplication[i] > 0)
            --t->pieceReplication[i];
    cx_peerMgrPieceListMarkUnsorted(t);
}

// The counterpart of cx_peerMgrReplicationRemovePeer. Without counts there is nothing to add to,
// as replicationNew will read the peers' sets when it makes them.
void cx_peerMgrReplicationAddHaveSet(Torrent* t, const cx_bitfield* have) {
    if (!cx_peerMgrReplicationExists(t) || cx_bitfieldHasNone(have))
        return;
    const bool all = cx_bitfieldHasAll(have);
    for (size_t i = 0; i < t->pieceReplication.size(); ++i)
        if (all || cx_bitfieldHas(have, i))
            ++t->pieceReplication[i];
    cx_peerMgrPieceListMarkUnsorted(t);
}

void cx_peerMgrRefillUpkeep(cx_peerMgr* manager) {
    const time_t now = cx_peerMgrNow(manager);
    for (cx_torrent* tor = manager->session->torrentList; tor != nullptr; tor = tor->next) {
        Torrent* t = cx_peerMgrTorrentPeers(tor);
        if (t == nullptr || t->requests.empty())
            continue;
        std::vector<block_request> stale;
        // Stale requests are copied out first, since cancelling erases from the set being walked.
        // A block whose data is arriving right now is spared however old its request is.
        for (const block_request& r : t->requests)
            if (r.sentAt <= now - kRequestTtlSecs && r.peer->msgs != nullptr &&
                !cx_peerMsgsIsReadingBlock(r.peer->msgs, r.block))
                stale.push_back(r);
        for (const block_request& r : stale)
            cx_peerMgrCancelRequest(t, r.block, r.peer, now);
    }
}

// ---- requests ----------------------------------------------------------------------------------

namespace {

// Chooses blocks for the peer in weight order: a list, or with intervals pairs (first, last) of
// runs of consecutive blocks inside one piece, numwant counting the pairs.
int takeRequests(cx_torrent* tor, cx_peer* peer, int numwant, bool intervals,
                 cx_block_index_t* setme) {
    Torrent* t = cx_peerMgrTorrentPeers(tor);
    if (t == nullptr || numwant <= 0 || !cx_torrentHasMetadata(tor))
        return 0;
    SessionLock lock(tor->session);
    if (!t->piecesBuilt)
        cx_peerMgrPieceListRebuild(t);
    if (t->pieceSortState != PIECES_SORTED_BY_WEIGHT)
        pieceListSort(t, PIECES_SORTED_BY_WEIGHT);
    // Must come before the choice, as blockIsTakeable goes by the endgame value.
    updateEndgame(t);
    const time_t now = cx_peerMgrTorrentNow(t);
    int got = 0;
    size_t examined = 0;
    // The count of examined pieces includes those skipped, because resortExamined works on
    // everything from the front of the list.
    for (size_t i = 0; i < t->pieces.size() && got < numwant; ++i, ++examined) {
        // The request count is raised in place and the list left alone until the loop is done;
        // moving pieces now would make the walk skip or repeat some.
        weighted_piece& p = t->pieces[i];
        if (!cx_bitfieldHas(&peer->have, p.index))
            continue;
        cx_block_index_t first = 0;
        cx_block_index_t last = 0;
        cx_torGetPieceBlockRange(tor, p.index, &first, &last);
        bool extending = false;  // the last interval ends just before b, in this piece
        for (cx_block_index_t b = first; b <= last; ++b) {
            // A full quota of runs still lets the last one grow. With numwant 1 and blocks 32 to
            // 35 of which 34 is complete, the pair becomes (32, 33); 34 ends the run and the loop
            // stops at 35.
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
                // got already counts the open run, so its end is at 2 * got - 1: index 1 for the
                // first pair.
                setme[2 * got - 1] = b;
            } else {
                setme[2 * got] = b;
                setme[2 * got + 1] = b;
                ++got;
            }
            extending = intervals;
            // The three records rise together here, as cx_peerMgrRemoveRequest lowers them
            // together.
            requestListAdd(t, b, peer, now);
            ++peer->pendingReqsToPeer;
            ++p.requestCount;
        }
    }
    // With nothing taken no weight has changed, and the order still holds.
    if (got > 0)
        resortExamined(t, examined);
    return got;
}

}  // namespace

// setme must have room for numwant blocks; the result says how many were filled in.
int cx_peerMgrGetNextRequests(cx_torrent* tor, cx_peer* peer, int numwant,
                              cx_block_index_t* setme) {
    return takeRequests(tor, peer, numwant, false, setme);
}

// setme_pairs needs room for 2 * numwant entries. The result counts pairs, while the peer's
// pending count rises by every block in them.
int cx_peerMgrGetNextRequestRuns(cx_torrent* tor, cx_peer* peer, int numwant,
                                 cx_block_index_t* setme_pairs) {
    return takeRequests(tor, peer, numwant, true, setme_pairs);
}

// True from the moment the block is chosen for the peer until its request is removed by arrival,
// reject, cancel or choke.
bool cx_peerMgrDidPeerRequest(const cx_torrent* tor, const cx_peer* peer, cx_block_index_t block) {
    Torrent* t = cx_peerMgrTorrentPeers(tor);
    return t != nullptr && findRequest(t, block, peer) != t->requests.end();
}
