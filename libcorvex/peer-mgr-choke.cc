// The peer manager's choking: whom we download from (interest, cut back when cancels run high)
// and whom we upload to (the fastest, one optimistic unchoke, free slots filled between rechokes).
#include "libcorvex/peer-mgr-internal.h"

#include <algorithm>
#include <vector>

#include "libcorvex/crypto.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-io.h"
#include "libcorvex/peer-msgs.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/utils.h"

namespace {

using Torrent = cx_torrent_peers;
// Counted in rechokes, not seconds: the optimistic peer keeps its place through the four rechokes
// after the one that picked it, and the fifth clears it.
constexpr int kOptimisticUnchokeMultiplier = 4;
constexpr int kNewPeerSecs = 45;
constexpr int kMinChokePeriodSecs = 10;  // as the wire keeps a choke state at least

// The values are the sort order in rechokeDownloads, so a lower number gets our interest first.
enum { RECHOKE_STATE_GOOD = 0, RECHOKE_STATE_UNTESTED = 1, RECHOKE_STATE_BAD = 2 };

struct cx_rechoke_info {
    cx_peer* peer;
    // Random tie-breaker drawn anew at each rechoke, so peers in the same state do not keep a
    // fixed order.
    int salt;
    int rechoke_state;
};

// A seed has whatever piece we want, so its bitfield is not searched. For others one wanted piece
// is enough.
bool isPeerInteresting(const cx_peer* peer, const std::vector<bool>& interesting) {
    if (cx_peerIsSeed(peer))
        return true;
    for (cx_piece_index_t i = 0; i < interesting.size(); ++i)
        if (interesting[i] && cx_bitfieldHas(&peer->have, i))
            return true;
    return false;
}

// How many peers we may be interested in: cut back by the share of cancels among the blocks of
// the last minute, grown again while no cancel comes.
int interestLimit(Torrent* t, time_t now) {
    const cx_torrent* tor = t->tor;
    uint64_t blocks = 0;
    uint64_t cancels = 0;
    for (const cx_peer* peer : t->peers) {
        const uint64_t b = cx_historyGet(&peer->blocksSentToClient, now, kCancelHistorySec);
        const uint64_t c = cx_historyGet(&peer->cancelsSentToPeer, now, kCancelHistorySec);
        // Peers that sent no block in the window add neither blocks nor cancels, so cancels to a
        // silent peer do not lower the limit.
        if (b > 0) {
            blocks += b;
            cancels += c;
        }
    }
    int maxPeers = 0;
    if (cancels > 0) {
        // 10 cancels against 30 blocks give a rate of 0.25 and a factor of 0.75, so 40 interested
        // peers become 30. The factor stops at 0.5, so one pass at most halves the count, apart
        // from rounding.
        const double rate = static_cast<double>(cancels) / static_cast<double>(cancels + blocks);
        const double mult = rate > 0.5 ? 0.5 : 1.0 - rate;
        maxPeers = static_cast<int>(t->interestedCount * mult);
        // Setting this to now also keeps the growth step below from overwriting the cut just made.
        t->lastCancel = now;
        cx_deep(cx_torrentName(tor),
                "cancel rate is %.3f -- reducing the number of peers we're "
                "interested in by %.0f percent",
                rate, mult * 100);
    }
    if (now != t->lastCancel) {
        const int sinceCancel = static_cast<int>(std::min<time_t>(now - t->lastCancel, 120));
        // The gain rises with the quiet time and is added to the stored limit at each rechoke: 60
        // seconds without a cancel add 7 peers, 120 or more add 15, and under 8 seconds the
        // integer division gives 0.
        const int add = 15 * sinceCancel / 120;
        maxPeers = t->maxPeers + add;
        cx_deep(cx_torrentName(tor),
                "time since last cancel is %d -- increasing the number of "
                "peers we're interested in by %d",
                sinceCancel, add);
    }
    // The torrent's peer limit is applied last and so wins over the floor of five: a limit of 3
    // yields 3.
    return std::min(std::max(maxPeers, 5), static_cast<int>(cx_torrentGetPeerLimit(tor)));
}

int rechokeState(const cx_peer* peer, time_t now) {
    const uint64_t b = cx_historyGet(&peer->blocksSentToClient, now, kCancelHistorySec);
    const uint64_t c = cx_historyGet(&peer->cancelsSentToPeer, now, kCancelHistorySec);
    if (b == 0 && c == 0)
        return RECHOKE_STATE_UNTESTED;
    // Good means fewer than one cancel per ten blocks: 1 cancel with 11 blocks passes, 1 with 10
    // does not. Cancels without a single block count as bad.
    if (c == 0 || c * 10 < b)
        return RECHOKE_STATE_GOOD;
    return RECHOKE_STATE_BAD;
}

void rechokeDownloads(Torrent* t) {
    cx_torrent* tor = t->tor;
    if (cx_torrentIsSeed(tor) || !cx_torrentIsPieceTransferAllowed(tor, CX_DOWN))
        return;
    const time_t now = cx_peerMgrTorrentNow(t);
    const int maxPeers = interestLimit(t, now);
    // The next rechoke without cancels grows from this stored value.
    t->maxPeers = maxPeers;

    // Worked out once per rechoke, because the answer for a piece is the same whichever peer is
    // looked at.
    std::vector<bool> interesting(tor->info.pieceCount, false);
    for (cx_piece_index_t i = 0; i < tor->info.pieceCount; ++i)
        interesting[i] = cx_peerMgrPieceIsInteresting(tor, i);
    std::vector<cx_rechoke_info> rechoke;
    for (cx_peer* peer : t->peers) {
        if (peer->msgs == nullptr)
            continue;
        if (!isPeerInteresting(peer, interesting)) {
            // Interest is withdrawn here and the peer stays out of the ranking, so it uses up none
            // of the limited places.
            cx_peerMsgsSetInterested(peer->msgs, false);
            continue;
        }
        rechoke.push_back({peer, cx_cryptoWeakRandInt(INT32_MAX), rechokeState(peer, now)});
    }
    std::sort(rechoke.begin(), rechoke.end(),
              [](const cx_rechoke_info& a, const cx_rechoke_info& b) {
                  if (a.rechoke_state != b.rechoke_state)
                      return a.rechoke_state < b.rechoke_state;
                  return a.salt < b.salt;
              });
    // Counts the peers really marked, which may be fewer than the limit; the next cut for cancels
    // is taken from this number.
    t->interestedCount = std::min(static_cast<int>(rechoke.size()), maxPeers);
    for (size_t i = 0; i < rechoke.size(); ++i)
        cx_peerMsgsSetInterested(rechoke[i].peer->msgs, static_cast<int>(i) < t->interestedCount);
}

// One peer's entry in an upload rechoke. The verdict is collected in isChoked and sent in a single
// pass at the end, so a peer is not toggled while the ranking is still being worked out.
struct ChokeData {
    bool isInterested;
    bool wasChoked;
    bool isChoked;
    int rate;
    int salt;
    cx_peer* peer;
};

// The speed by which a peer earns a slot: what it takes from us when we seed, both directions
// added on a private torrent, and otherwise what it gives us.
int getRate(const cx_torrent* tor, const cx_peer* peer, uint64_t now_msec) {
    unsigned int Bps;
    if (cx_torrentIsSeed(tor))
        Bps = cx_peerGetPieceSpeed_Bps(peer, now_msec, CX_UP);
    else if (tor->info.isPrivate)
        Bps = cx_peerMgrPeerPieceSpeedBoth(peer, now_msec);
    else
        Bps = cx_peerGetPieceSpeed_Bps(peer, now_msec, CX_DOWN);
    // Clamped so that a huge unsigned speed cannot turn negative and rank last.
    return static_cast<int>(std::min<unsigned int>(Bps, INT32_MAX));
}

bool isNew(const cx_peer* peer) {
    return peer->io != nullptr && cx_peerIoGetAge(peer->io) < kNewPeerSecs;
}

// A state changed at second 100 is held through 109 and free again at 110.
bool isHeld(const ChokeData& c, time_t now) {
    return now - kMinChokePeriodSecs < c.peer->chokeChangedAt;
}

// Unchokes one interested peer ranked from `from` on as the optimistic one, a new peer thrice as
// likely as another.
void pickOptimistic(Torrent* t, std::vector<ChokeData>& choke, size_t from, time_t now) {
    // The entries point into choke, which must not grow or be sorted while they are in use. One
    // new peer and two others make five entries, so the new one is drawn with a chance of 3 in 5.
    std::vector<ChokeData*> pool;
    for (size_t j = from; j < choke.size(); ++j) {
        if (!choke[j].isInterested || isHeld(choke[j], now))
            continue;
        const int weight = isNew(choke[j].peer) ? 3 : 1;
        for (int w = 0; w < weight; ++w)
            pool.push_back(&choke[j]);
    }
    // With nobody eligible t->optimistic stays null, and the next rechoke tries again.
    if (pool.empty())
        return;
    ChokeData* c = pool[static_cast<size_t>(cx_cryptoWeakRandInt(static_cast<int>(pool.size())))];
    c->isChoked = false;
    t->optimistic = c->peer;
    t->optimisticUnchokeTimeScaler = kOptimisticUnchokeMultiplier;
}

void rechokeUploads(Torrent* t, uint64_t now_msec) {
    cx_torrent* tor = t->tor;
    const bool chokeAll = !cx_torrentIsPieceTransferAllowed(tor, CX_UP);
    const bool maxedOut = cx_peerMgrIsBandwidthMaxedOut(&tor->bandwidth, now_msec, CX_UP);
    if (t->optimisticUnchokeTimeScaler <= 0)
        t->optimistic = nullptr;
    else
        --t->optimisticUnchokeTimeScaler;

    std::vector<ChokeData> choke;
    for (cx_peer* peer : t->peers) {
        if (peer->msgs == nullptr)
            continue;
        // This test comes before the one for the optimistic peer, so that peer too is choked once
        // it is a seed or uploading is not allowed.
        if (cx_peerIsSeed(peer) || chokeAll) {
            cx_peerMsgsSetChoke(peer->msgs, true);
        } else if (peer != t->optimistic) {
            // The optimistic peer is left out of the list, so its unchoke stands and takes none of
            // the slots. Listed peers start as choked and must earn the opposite.
            choke.push_back({peer->peerIsInterested, peer->peerIsChoked, true,
                             getRate(tor, peer, now_msec), cx_cryptoWeakRandInt(INT32_MAX), peer});
        }
    }
    std::sort(choke.begin(), choke.end(), [](const ChokeData& a, const ChokeData& b) {
        if (a.rate != b.rate)
            return a.rate > b.rate;
        // At equal speed the peer already unchoked goes first, which avoids needless swaps between
        // equals.
        if (a.wasChoked != b.wasChoked)
            return !a.wasChoked;
        return a.salt < b.salt;
    });
    const int slots = cx_sessionGetUploadSlotsPerTorrent(tor->session);
    // A choke state changed within the last ten seconds stays as it is (cx_peerMsgsSetChoke), so
    // such a peer keeps its state here, and an unchoked interested one keeps its slot: else one
    // ranked in over it would add a slot beyond the limit until the next rechoke.
    const time_t now = cx_peerMgrTorrentNow(t);
    int unchokedInterested = 0;
    for (ChokeData& c : choke) {
        if (!isHeld(c, now))
            continue;
        c.isChoked = c.wasChoked;
        if (!c.wasChoked && c.isInterested)
            ++unchokedInterested;
    }
    size_t i = 0;
    // Uninterested peers met on the way are unchoked without using a slot. With 4 slots and 1
    // taken by a held peer, the walk ends after 3 more interested ones.
    for (; i < choke.size() && unchokedInterested < slots; ++i) {
        if (isHeld(choke[i], now))
            continue;
        // At the bandwidth limit nobody is newly unchoked, but peers that already had their turn
        // keep it.
        choke[i].isChoked = maxedOut ? choke[i].wasChoked : false;
        if (choke[i].isInterested)
            ++unchokedInterested;
    }
    // Here i is the first rank the walk did not reach, so the draw is among peers that earned no
    // slot by speed.
    if (t->optimistic == nullptr && !maxedOut && i < choke.size())
        pickOptimistic(t, choke, i, now);
    for (const ChokeData& c : choke)
        cx_peerMsgsSetChoke(c.peer->msgs, c.isChoked);
}

void rechokeTorrent(Torrent* t, uint64_t now_msec) {
    if (t->isRunning && !t->peers.empty()) {
        rechokeUploads(t, now_msec);
        rechokeDownloads(t);
    }
}

}  // namespace

bool cx_peerMgrWeDownloadFrom(const cx_torrent* tor, const cx_peer* peer) {
    // Without metadata we cannot yet tell which pieces we want, so interest and choke state are
    // not asked.
    return !cx_torrentHasMetadata(tor) || (peer->clientIsInterested && !peer->clientIsChoked);
}

bool cx_peerMgrWeUploadTo(const cx_peer* peer) {
    return peer->peerIsInterested && !peer->peerIsChoked;
}

// Between two rechokes a peer that becomes interested takes a free upload slot at once, so a new
// leecher does not wait up to ten seconds for its first byte.
void cx_peerMgrUnchokeIntoFreeSlots(Torrent* t, uint64_t now_msec) {
    cx_torrent* tor = t->tor;
    if (!t->isRunning || !cx_torrentIsPieceTransferAllowed(tor, CX_UP) ||
        cx_peerMgrIsBandwidthMaxedOut(&tor->bandwidth, now_msec, CX_UP))
        return;
    int used = 0;
    // The optimistic peer is not counted, just as in rechokeUploads, so both places agree on how
    // many slots are free.
    for (const cx_peer* peer : t->peers)
        used += peer != t->optimistic && cx_peerMgrWeUploadTo(peer) ? 1 : 0;
    const int slots = cx_sessionGetUploadSlotsPerTorrent(tor->session);
    for (cx_peer* peer : t->peers) {
        if (used >= slots)
            break;
        if (peer->msgs != nullptr && peer->peerIsChoked && peer->peerIsInterested &&
            !cx_peerIsSeed(peer)) {
            cx_peerMsgsSetChoke(peer->msgs, false);
            // The state is read back because the call may leave a recently choked peer choked;
            // such a peer must not use up a slot.
            used += peer->peerIsChoked ? 0 : 1;
        }
    }
}

void cx_peerMgrRechokeAll(cx_peerMgr* manager) {
    // One clock reading serves the whole pass, so speeds in different torrents are measured at the
    // same moment.
    const uint64_t now_msec = cx_time_msec();
    for (cx_torrent* tor = manager->session->torrentList; tor != nullptr; tor = tor->next)
        if (Torrent* t = cx_peerMgrTorrentPeers(tor))
            rechokeTorrent(t, now_msec);
}
