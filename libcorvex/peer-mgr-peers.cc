// The peer manager's connected peers: their end, strikes and progress, and what their messages
// report (blocks, haves, chokes, data moved).
#include "libcorvex/peer-mgr-internal.h"

#include <errno.h>

#include <algorithm>
#include <vector>

#include "libcorvex/announcer.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-io.h"
#include "libcorvex/peer-msgs.h"
#include "libcorvex/session.h"
#include "libcorvex/stats.h"
#include "libcorvex/torrent.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/utils.h"

// ---- peers -------------------------------------------------------------------------------------

namespace {

using Torrent = cx_torrent_peers;
// Strikes are counted before this is compared, so the fifth corrupt piece a peer had a part in
// bans its address.
constexpr int kMaxBadPiecesPerPeer = 5;

// Frees the peer and clears what still points at it. The atom stays in the pool and may be dialled
// again, so its back pointer must go too. The caller has already taken the peer off t->peers and
// its have set out of the replication counts.
void peerDestruct(Torrent* t, cx_peer* peer) {
    // Requests hold the bare peer pointer and are counted in their pieces' requestCount. They go
    // while the peer is still whole, or the set would keep a dead pointer.
    cx_peerMgrRemoveAllRequestsToPeer(t, peer);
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

// Takes a connected peer out of the torrent, stamping its atom with the time it left. The
// replication counts are lowered by reading peer->have, so that step must come before peerDestruct
// frees the set. The peer must have an atom, which web seeds lack.
void removePeer(Torrent* t, cx_peer* peer) {
    peer_atom* atom = peer->atom;
    atom->time = cx_peerMgrTorrentNow(t);
    cx_peerMgrEraseItem(t->peers, peer);
    cx_peerMgrReplicationRemovePeer(t, peer);
    peerDestruct(t, peer);
}

// The ban is a flag on the atom, so it outlives this connection. The peer itself is only marked
// for purging, which lets pieceFinished call this while it walks t->peers.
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

// The share of pieces the peer has, from 0 to 1. With metadata, 50 of 200 pieces give 0.25.
// Without it the piece count is unknown and the result stays at 0.99 or below: 1000 bits set of
// 1000 give 1000/1001, cut to 0.99, so the peer is not yet taken for a seed on that ground.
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

}  // namespace

// Either sign is enough: the peer's own set, or the mark on its address. cx_peerUpdateProgress
// keeps the two in step once the metadata is there.
bool cx_peerIsSeed(const cx_peer* peer) {
    return peer->progress >= 1.0f || cx_peerMgrAtomIsSeed(peer->atom);
}

// Closes one peer and settles its address's failure count first. piece_data_time is set by
// pieceDataMoved for both directions, so having uploaded to the peer clears the count as well as
// having downloaded from it. A connection that moved no piece data adds one.
void cx_peerMgrClosePeer(Torrent* t, cx_peer* peer) {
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

// Each removePeer takes its peer off the list, which is what ends the loop. Working from the back
// leaves the others in place. Unlike cx_peerMgrClosePeer this leaves numFails as it was.
void cx_peerMgrRemoveAllPeers(Torrent* t) {
    while (!t->peers.empty())
        removePeer(t, t->peers.back());
}

// ---- events from the wire ----------------------------------------------------------------------

namespace {

// A peer that shows a piece we want gets our interest at once while the download rechoke's
// limit allows one more, rather than only at the next rechoke up to ten seconds later.
void considerInterest(Torrent* t, cx_peer* peer, const cx_piece_index_t* onePiece) {
    cx_torrent* tor = t->tor;
    // The limit is never below five: with maxPeers 2 up to five peers may hold our interest, with
    // maxPeers 50 up to fifty.
    if (peer->clientIsInterested || peer->msgs == nullptr || !cx_torrentHasMetadata(tor) ||
        cx_torrentIsSeed(tor) || !cx_torrentIsPieceTransferAllowed(tor, CX_DOWN) ||
        t->interestedCount >= std::max(t->maxPeers, 5))
        return;
    // After a single have only that piece needs a look; after a whole set the scan stops at the
    // first wanted piece. The index is bounded first because cx_peerMgrPieceIsInteresting indexes
    // info.pieces unchecked.
    bool wanted = false;
    if (onePiece != nullptr)
        wanted = *onePiece < tor->info.pieceCount && cx_peerMgrPieceIsInteresting(tor, *onePiece);
    else
        for (cx_piece_index_t i = 0; i < tor->info.pieceCount && !wanted; ++i)
            wanted = cx_bitfieldHas(&peer->have, i) && cx_peerMgrPieceIsInteresting(tor, i);
    if (wanted) {
        cx_peerMsgsSetInterested(peer->msgs, true);
        ++t->interestedCount;
    }
}

// Swaps in a complete set, so whatever the peer had announced before is dropped. The replication
// calls only mark the piece list unsorted; the sort waits until the list is next needed.
void replaceHaveSet(Torrent* t, cx_peer* peer, const cx_bitfield* have) {
    // The old set leaves the counts before the new one enters them.
    cx_peerMgrReplicationRemovePeer(t, peer);
    cx_bitfieldSetFromBitfield(&peer->have, have);
    cx_peerMgrReplicationAddHaveSet(t, &peer->have);
    considerInterest(t, peer, nullptr);
}

// Adds one to the piece's replication but does not touch peer->have. It therefore relies on one
// call per piece the peer newly has, as cx_peerMgrReplicationRemovePeer later takes off just one
// per set bit.
void gotHave(Torrent* t, cx_peer* peer, cx_piece_index_t piece) {
    considerInterest(t, peer, &piece);
    if (!cx_peerMgrReplicationExists(t) || piece >= t->pieceReplication.size())
        return;
    ++t->pieceReplication[piece];
    // A piece we do not want, or already have, is not in the list: the lookup gives -1 and the
    // resort ignores it.
    cx_peerMgrPieceListResortPiece(t, cx_peerMgrPieceListLookup(t, piece));
}

// Uploaded bytes go to the announcer at once, downloaded ones only when their piece passes, in
// pieceFinished. The time noted on the atom is what makes cx_peerMgrClosePeer forgive earlier
// failures.
void pieceDataMoved(Torrent* t, cx_peer* peer, cx_direction dir, uint32_t length) {
    cx_torrent* tor = t->tor;
    const time_t now = cx_peerMgrTorrentNow(t);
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

// The counter is unsigned, so it stops at zero instead of wrapping: taking 16384 from 10000 leaves
// 0.
void takeOffDownloaded(cx_torrent* tor, uint64_t bytes) {
    tor->downloadedCur = tor->downloadedCur > bytes ? tor->downloadedCur - bytes : 0;
}

// fromPeers: a peer (not a web seed) brought the piece, or a part of it.
void pieceFinished(Torrent* t, bool fromPeers, cx_piece_index_t piece, bool passed) {
    cx_torrent* tor = t->tor;
    const uint32_t size = cx_torPieceCountBytes(tor, piece);
    if (passed) {
        // What web seeds bring is not reported to trackers as downloaded.
        if (fromPeers)
            cx_announcerAddBytes(tor, CX_ANN_DOWN, size);
        for (cx_peer* p : t->peers)
            if (p->msgs != nullptr)
                cx_peerMsgsHave(p->msgs, piece);
        cx_peerMgrPieceListRemovePiece(t, piece);
    } else {
        // All peers that gave a part of the failed piece get a strike, as the check cannot tell
        // which block was bad.
        for (cx_peer* p : t->peers) {
            if (cx_bitfieldHas(&p->blame, piece)) {
                cx_deep(cx_torrentName(tor), "peer %s contributed to corrupt piece (%u)",
                        cx_address_to_string(&p->atom->addr), piece);
                addStrike(t, p);
            }
        }
        // pieceDataMoved counted these bytes as they came in, so a corrupt piece is taken off the
        // total again.
        takeOffDownloaded(tor, size);
        cx_announcerAddBytes(tor, CX_ANN_CORRUPT, size);
        cx_peerMgrPieceListResortPiece(t, cx_peerMgrPieceListLookup(t, piece));
    }
    // Blame counts the last attempt at the piece only, so an honest peer is not struck again for
    // a later corrupt copy it had no part in.
    for (cx_peer* p : t->peers)
        cx_bitfieldRem(&p->blame, piece);
}

void gotBlock(Torrent* t, cx_peer* peer, const cx_peer_event* e) {
    cx_torrent* tor = t->tor;
    const cx_block_index_t block = _cx_block(tor, e->pieceIndex, e->offset);
    // The sender's own request goes first, so that the walk below finds only the other peers asked
    // for this block.
    cx_peerMgrRemoveRequest(t, block, peer);
    // Everyone else who was asked for it is told to forget it.
    std::vector<cx_peer*> others;
    // The peers are gathered before any cancel, because a cancel erases the very entry the
    // iterator stands on. Requests for one block lie next to each other in the set.
    for (auto it = cx_peerMgrFirstRequestFor(t, block);
         it != t->requests.end() && it->block == block; ++it)
        others.push_back(it->peer);
    for (cx_peer* other : others)
        cx_peerMgrCancelRequest(t, block, other, cx_peerMgrTorrentNow(t));
    cx_historyAdd(&peer->blocksSentToClient, cx_peerMgrTorrentNow(t), 1);
    const cx_block_outcome outcome = cx_torrentBlockArrived(tor, block);
    // A duplicate changes neither the piece nor its weight, so only the byte count is put right.
    if (outcome == CX_BLOCK_ALREADY_PRESENT) {
        takeOffDownloaded(tor, cx_torBlockCountBytes(tor, block));
        cx_deep(cx_torrentName(tor), "we have this block already...");
        return;
    }
    if (outcome == CX_BLOCK_PIECE_PASSED || outcome == CX_BLOCK_PIECE_FAILED)
        pieceFinished(t, peer->atom != nullptr, e->pieceIndex, outcome == CX_BLOCK_PIECE_PASSED);
    else
        cx_peerMgrPieceListResortPiece(t, cx_peerMgrPieceListLookup(t, e->pieceIndex));
    t->needsCompletenessCheck = true;
}

void gotReject(Torrent* t, cx_peer* peer, const cx_peer_event* e) {
    const cx_torrent* tor = t->tor;
    // The numbers come from the peer, so they are checked before a block is worked out from them.
    // An offset equal to the piece's size in bytes is already out of range.
    if (cx_torrentHasMetadata(tor) && e->pieceIndex < tor->info.pieceCount &&
        e->offset < cx_torPieceCountBytes(tor, e->pieceIndex)) {
        const cx_block_index_t block = _cx_block(tor, e->pieceIndex, e->offset);
        if (block < tor->blockCount)
            cx_peerMgrRemoveRequest(t, block, peer);
    } else {
        cx_deep(cx_torrentName(tor), "Peer %s sent an out-of-range reject message",
                peer->atom != nullptr ? cx_address_to_string(&peer->atom->addr) : "");
    }
}

// A peer whose connection broke or overflowed is closed at the next chance.
void gotError(Torrent* t, cx_peer* peer, int err) {
    // Only a mark is set here. Our caller still holds the peer, and freeing it now would leave
    // that caller with a dead pointer.
    if (err == ERANGE || err == EMSGSIZE || err == ENOTCONN || err == ENOBUFS) {
        cx_deep(cx_torrentName(t->tor),
                "setting %s doPurge flag because we got an ERANGE, "
                "EMSGSIZE, or ENOTCONN error",
                cx_address_to_string(&peer->atom->addr));
        peer->doPurge = true;
    } else {
        cx_deep(cx_torrentName(t->tor), "unhandled error: %s", cx_strerror(err));
    }
}

}  // namespace

// Takes the result of a piece check that did not come through gotBlock. Who brought the piece is
// read from the blame sets, which has to happen before pieceFinished clears them.
void cx_peerMgrPieceChecked(cx_torrent* tor, cx_piece_index_t piece, bool passed) {
    Torrent* t = cx_peerMgrTorrentPeers(tor);
    if (t == nullptr)
        return;
    bool fromPeers = false;
    for (const cx_peer* p : t->peers)
        fromPeers = fromPeers || (p->atom != nullptr && cx_bitfieldHas(&p->blame, piece));
    pieceFinished(t, fromPeers, piece, passed);
    t->needsCompletenessCheck = true;
}

// The caller must make sure that piece is below the piece count.
bool cx_peerMgrPieceIsInteresting(const cx_torrent* tor, cx_piece_index_t piece) {
    return !tor->info.pieces[piece].dnd && !cx_cpPieceIsComplete(&tor->completion, piece);
}

// The metadata came: the peer's sets take the piece count, a have-all stays all and a bitfield
// sent before is cut to the pieces there are.
void cx_peerMgrSizeHaveSetsToPieces(Torrent* t, cx_peer* peer) {
    const size_t pieceCount = t->tor->info.pieceCount;
    cx_bitfield have;
    cx_bitfieldConstruct(&have, pieceCount);
    cx_bitfieldSetFromBitfield(&have, &peer->have);
    cx_bitfieldDestruct(&peer->have);
    // The struct copy hands over whatever the local set owns, so the local one must not be
    // destructed as well.
    peer->have = have;
    cx_bitfieldDestruct(&peer->blame);
    cx_bitfieldConstruct(&peer->blame, pieceCount);
    // Progress held at 0.99 for want of metadata can reach 1 now, and wanted pieces can be told
    // for the first time.
    cx_peerUpdateProgress(t->tor, peer);
    considerInterest(t, peer, nullptr);
}

// Entry point for all events; vt is the torrent's peer records. The session lock is held until the
// handler returns, so the handlers take none themselves.
void cx_peerMgrPeerCallback(cx_peer* peer, const cx_peer_event* e, void* vt) {
    Torrent* t = static_cast<Torrent*>(vt);
    SessionLock lock(t->tor->session);
    switch (e->eventType) {
        case CX_PEER_CLIENT_GOT_BLOCK:
            gotBlock(t, peer, e);
            break;
        // Requests to a choking peer are forgotten, which frees their blocks for other peers.
        case CX_PEER_CLIENT_GOT_CHOKE:
            cx_peerMgrRemoveAllRequestsToPeer(t, peer);
            break;
        case CX_PEER_CLIENT_GOT_DATA:
            // Only piece data counts; other protocol traffic leaves the totals alone.
            if (e->wasPieceData)
                pieceDataMoved(t, peer, CX_DOWN, e->length);
            break;
        case CX_PEER_PEER_GOT_DATA:
            if (e->wasPieceData)
                pieceDataMoved(t, peer, CX_UP, e->length);
            break;
        // Port 0 is no port to dial, so the one already known is kept.
        case CX_PEER_CLIENT_GOT_PORT:
            if (e->port != 0)
                peer->atom->port = e->port;
            break;
        case CX_PEER_CLIENT_GOT_REJ:
            gotReject(t, peer, e);
            break;
        // All three carry a complete set in e->bitfield, so they share one path.
        case CX_PEER_CLIENT_GOT_BITFIELD:
        case CX_PEER_CLIENT_GOT_HAVE_ALL:
        case CX_PEER_CLIENT_GOT_HAVE_NONE:
            replaceHaveSet(t, peer, e->bitfield);
            break;
        case CX_PEER_CLIENT_GOT_HAVE:
            gotHave(t, peer, e->pieceIndex);
            break;
        case CX_PEER_ERROR:
            gotError(t, peer, e->err);
            break;
        default:
            break;
    }
}

// Recomputes progress from peer->have and carries it to the address's seed mark: 200 of 200 pieces
// set it to 100, 150 of 200 clear an earlier mark to 0. Clearing waits for the metadata, because
// before that even a peer with every piece may show less than 1.
void cx_peerUpdateProgress(cx_torrent* tor, cx_peer* peer) {
    peer->progress = computeProgress(tor, peer);
    if (peer->progress >= 1.0f && peer->atom != nullptr)
        cx_peerMgrAtomSetSeedProbability(peer->atom, 100);
    // What this peer says it has outweighs a seed mark its address got earlier: a client that
    // seeded from there and comes back to download must not stay choked or be closed as a seed.
    if (peer->progress < 1.0f && peer->atom != nullptr && cx_peerMgrAtomIsSeed(peer->atom) &&
        cx_torrentHasMetadata(tor))
        cx_peerMgrAtomSetSeedProbability(peer->atom, 0);
}

// Only for peers with an atom. The pointer leads into the atom, so it is good as long as the atom
// is.
const cx_address* cx_peerAddress(const cx_peer* peer) {
    return &peer->atom->addr;
}

// Without a connection there is nothing to measure, and the speed is 0.
unsigned int cx_peerGetPieceSpeed_Bps(const cx_peer* peer, uint64_t now_msec, int direction) {
    if (peer->io == nullptr)
        return 0;
    return cx_peerIoGetPieceSpeed_Bps(peer->io, now_msec, static_cast<cx_direction>(direction));
}
