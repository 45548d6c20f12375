// The peer manager's statistics: availability, peer counts, web seed speeds and per-peer rows.
#include "libcorvex/peer-mgr-internal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "libcorvex/formatter.h"
#include "libcorvex/peer-io.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "libcorvex/webseed.h"

namespace {

using Torrent = cx_torrent_peers;

// Letters are added in a fixed order, so equal states give equal strings: an encrypted incoming
// uTP peer learnt from peer exchange, with both sides choked and uninterested and no transfer
// either way, gives TEXI. D and d, U and u, and H and X exclude each other, so at most nine
// letters come out, which fits flagStr with its terminator.
std::string flagString(const Torrent* t, const cx_peer* peer) {
    std::string s;
    const cx_peerIo* io = peer->io;
    if (io != nullptr && io->utp_socket != nullptr)
        s += 'T';
    if (t->optimistic == peer)
        s += 'O';
    // The small letter is tried only after the transfer test fails, so it marks interest that has
    // not led to a transfer.
    if (cx_peerMgrWeDownloadFrom(t->tor, peer))
        s += 'D';
    else if (peer->clientIsInterested)
        s += 'd';
    if (cx_peerMgrWeUploadTo(peer))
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
    // Both casts come before the division to keep the fraction: 1500 bytes per second with a unit
    // of 1000 gives 1.5.
    return static_cast<float>(Bps) / static_cast<float>(cx_speed_K != 0 ? cx_speed_K : 1000);
}

}  // namespace

// Each entry samples a single piece rather than averaging a range: 10 pieces over 4 entries give a
// step of 2.5 and show pieces 0, 2, 5 and 7. With more entries than pieces, neighbouring entries
// repeat a piece.
void cx_peerMgrTorrentAvailability(const cx_torrent* tor, int8_t* tab, unsigned int count) {
    // Filled before the early return, so the caller gets zeros even without a record or metadata.
    // The count test below also keeps the interval from being divided by zero.
    std::fill(tab, tab + count, 0);
    const Torrent* t = cx_peerMgrTorrentPeers(tor);
    if (t == nullptr || !cx_torrentHasMetadata(tor) || count == 0)
        return;
    SessionLock lock(tor->session);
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
        // The cap keeps the count inside int8_t. Without it 255 peers would typically wrap to -1,
        // which callers read as a piece we already have.
        tab[i] = static_cast<int8_t>(std::min(n, 127));
    }
}

uint64_t cx_peerMgrGetDesiredAvailable(const cx_torrent* tor) {
    const Torrent* t = cx_peerMgrTorrentPeers(tor);
    if (t == nullptr || cx_torrentIsSeed(tor) || !cx_torrentHasMetadata(tor) || t->peers.empty())
        return 0;
    SessionLock lock(tor->session);
    // One connected seed can supply everything, so the whole remainder is the answer and the walk
    // over the pieces is skipped.
    for (const cx_peer* peer : t->peers)
        if (cx_peerMgrAtomIsSeed(peer->atom))
            return cx_cpLeftUntilDone(&tor->completion);
    // stopTorrent and the arrival of metadata both empty the replication counts, so they must be
    // known to exist before the loop indexes them.
    if (!cx_peerMgrReplicationExists(t))
        return 0;
    uint64_t desired = 0;
    // Only wanted pieces that some peer holds count, and only their missing bytes: if a piece
    // lacking 16384 bytes has two holders and one lacking 32768 has none, the sum is 16384.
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
    // The caller's array must have room for CX_PEER_FROM__MAX entries, since all of them are
    // written even when the torrent has no record.
    std::fill(setmePeersFrom, setmePeersFrom + CX_PEER_FROM__MAX, 0);
    const Torrent* t = cx_peerMgrTorrentPeers(tor);
    if (t == nullptr)
        return;
    SessionLock lock(tor->session);
    for (cx_webseed* w : t->webseeds)
        if (cx_webseedIsActive(w))
            ++*setmeWebseedsSendingToUs;
    for (const cx_peer* peer : t->peers) {
        // A peer without an io adds to none of these figures, though cx_peerMgrPeerStats still
        // gives it a row, so the two counts may differ.
        if (peer->io == nullptr)
            continue;
        ++*setmePeersConnected;
        ++setmePeersFrom[peer->atom->fromFirst];
        if (cx_peerMgrWeDownloadFrom(tor, peer))
            ++*setmePeersSendingToUs;
        if (cx_peerMgrWeUploadTo(peer))
            ++*setmePeersGettingFromUs;
    }
}

double* cx_peerMgrWebSpeeds_KBps(const cx_torrent* tor) {
    const Torrent* t = cx_peerMgrTorrentPeers(tor);
    if (t == nullptr)
        return nullptr;
    SessionLock lock(tor->session);
    const size_t count = static_cast<size_t>(std::max(0, tor->info.webseedCount));
    // At least one element is allocated, so a torrent without web seeds does not ask for zero
    // bytes.
    double* ret = static_cast<double*>(cx_malloc0(std::max<size_t>(1, count) * sizeof(double)));
    const uint64_t now_msec = cx_time_msec();
    for (size_t i = 0; i < count; ++i) {
        // Web seeds are made at the torrent's first start: none running before it.
        unsigned int Bps = 0;
        // The index test must come first, because the list is empty before the first start and may
        // be shorter than the metadata's count.
        const bool running =
            i < t->webseeds.size() && cx_webseedGetSpeed_Bps(t->webseeds[i], now_msec, &Bps);
        ret[i] = running ? toKBps(Bps) : -1.0;
    }
    return ret;
}

cx_peer_stat* cx_peerMgrPeerStats(const cx_torrent* tor, int* setmeCount) {
    *setmeCount = 0;
    const Torrent* t = cx_peerMgrTorrentPeers(tor);
    if (t == nullptr)
        return nullptr;
    SessionLock lock(tor->session);
    // Two clocks are in play: speeds are measured against the millisecond clock, while the
    // histories below use the manager's seconds clock, which cx_peerMgrSetClock can replace.
    const uint64_t now_msec = cx_time_msec();
    const time_t now = cx_peerMgrTorrentNow(t);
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
        // The io may be null here, so each field read from it tests the pointer first and falls
        // back to false.
        s->isUTP = peer->io != nullptr && peer->io->utp_socket != nullptr;
        s->isEncrypted = peer->io != nullptr && cx_peerIoIsEncrypted(peer->io);
        s->rateToPeer_KBps = toKBps(cx_peerGetPieceSpeed_Bps(peer, now_msec, CX_UP));
        s->rateToClient_KBps = toKBps(cx_peerGetPieceSpeed_Bps(peer, now_msec, CX_DOWN));
        s->peerIsChoked = peer->peerIsChoked;
        s->peerIsInterested = peer->peerIsInterested;
        s->clientIsChoked = peer->clientIsChoked;
        s->clientIsInterested = peer->clientIsInterested;
        s->isIncoming = peer->io != nullptr && cx_peerIoIsIncoming(peer->io);
        s->isDownloadingFrom = cx_peerMgrWeDownloadFrom(tor, peer);
        s->isUploadingTo = cx_peerMgrWeUploadTo(peer);
        s->isSeed = cx_peerIsSeed(peer);
        // These four counts cover only the last kCancelHistorySec seconds, not the life of the
        // connection.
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
