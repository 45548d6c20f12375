// The peer manager's connections: finished handshakes become peers, candidates are scored and
// dialled, and peers beyond the limits or idle too long are closed.
#include "libcorvex/peer-mgr-internal.h"

#include <event2/event.h>

#include <algorithm>
#include <vector>

#include "libcorvex/bandwidth.h"
#include "libcorvex/clients.h"
#include "libcorvex/crypto.h"
#include "libcorvex/handshake.h"
#include "libcorvex/libutp/utp.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-io.h"
#include "libcorvex/peer-msgs.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/utils.h"

// ---- handshakes and new peers ------------------------------------------------------------------

namespace {

using Torrent = cx_torrent_peers;
// Bounds one round of dialling over the whole session, whether it comes from the pulse or from
// dialNow.
constexpr int kMaxConnectionsPerPulse = 6;
constexpr int kMinimumReconnectIntervalSecs = 5;
// The two bounds of the idle time allowed in shouldPeerBeClosed; the fuller the torrent, the
// nearer to the lower one.
constexpr int kMinUploadIdleSecs = 60;
constexpr int kMaxUploadIdleSecs = 300;
constexpr int kSeedPexGraceSecs = 30;

auto peerAddr = [](cx_peer* p) -> const cx_address& { return p->atom->addr; };

// Links atom and peer both ways. A set atom->peer is what later makes a second handshake from the
// same address fail, and the insertion keeps t->peers ordered by address.
cx_peer* peerNew(Torrent* t, peer_atom* atom) {
    cx_peer* peer = new cx_peer{};
    // Before the metadata arrives the piece count is unknown, so both bitfields start with no
    // pieces.
    const size_t pieceCount = cx_torrentHasMetadata(t->tor) ? t->tor->info.pieceCount : 0;
    cx_bitfieldConstruct(&peer->have, pieceCount);
    cx_bitfieldConstruct(&peer->blame, pieceCount);
    peer->atom = atom;
    atom->peer = peer;
    cx_peerMgrInsertByAddr(t->peers, peer, peerAddr);
    return peer;
}

// A handshake that made no peer counts against its address; one that never heard from the peer
// marks it unreachable.
void noteHandshakeFailed(Torrent* t, const cx_address* addr, bool readAnythingFromPeer) {
    peer_atom* atom = cx_peerMgrGetExistingAtom(t, addr);
    if (atom == nullptr)
        return;
    // The count selects the wait in getReconnectIntervalSecs, so each failure up to the sixth
    // lengthens the pause before the next dial.
    ++atom->numFails;
    if (!readAnythingFromPeer) {
        cx_deep(cx_torrentName(t->tor), "marking peer %s as unreachable... numFails is %d",
                cx_address_to_string(addr), atom->numFails);
        atom->flags2 |= MYFLAG_UNREACHABLE;
    }
}

// What a finished handshake shows of its address: reached now, over uTP or not, and reachable
// when we dialled it.
void noteConnected(peer_atom* atom, cx_peerIo* io, time_t now) {
    atom->time = now;
    atom->lastConnectionAt = now;
    // Data from an earlier connection must not count for this one: a recent value would shorten
    // the reconnect wait and make the peer look livelier than it is.
    atom->piece_data_time = 0;
    if (!cx_peerIoIsIncoming(io)) {
        atom->flags |= ADDED_F_CONNECTABLE;
        // Clearing the mark ends the doubled reconnect wait.
        atom->flags2 &= static_cast<uint8_t>(~MYFLAG_UNREACHABLE);
    }
    if (io->utp_socket != nullptr)
        atom->flags |= ADDED_F_UTP_FLAGS;
}

// Returns true only when the handshake became a peer. The checks run from the torrent through the
// ban to the limits, and the connection is taken from the handshake only after they pass.
bool myHandshakeDoneCB(cx_handshake* handshake, cx_peerIo* io, bool readAnythingFromPeer,
                       bool isConnected, const uint8_t* peer_id, void* vmanager) {
    cx_peerMgr* manager = static_cast<cx_peerMgr*>(vmanager);
    SessionLock lock(manager->session);
    cx_port port = 0;
    const cx_address* addr = cx_peerIoGetAddress(io, &port);
    cx_torrent* tor = cx_peerIoHasTorrentHash(io)
                          ? cx_torrentFindFromHash(manager->session, cx_peerIoGetTorrentHash(io))
                          : nullptr;
    Torrent* t = cx_peerMgrTorrentPeers(tor);
    // The handshake leaves its list whatever the outcome. Incoming ones are listed in the manager,
    // since their torrent is not known when they arrive; outgoing ones belong to a torrent.
    if (cx_peerIoIsIncoming(io))
        cx_peerMgrEraseItem(manager->incomingHandshakes, handshake);
    else if (t != nullptr)
        cx_peerMgrEraseItem(t->outgoingHandshakes, handshake);

    // A handshake that succeeded for a stopped torrent also ends here and counts as a failure of
    // the address.
    if (!isConnected || t == nullptr || !t->isRunning) {
        if (t != nullptr)
            noteHandshakeFailed(t, addr, readAnythingFromPeer);
        return false;
    }
    peer_atom* atom = cx_peerMgrEnsureAtomExists(t, addr, port, 0, -1, CX_PEER_FROM_INCOMING);
    if (atom == nullptr)
        return false;
    // Noted before the refusals below, so a peer turned away for a ban or a full torrent still has
    // its contact time recorded.
    noteConnected(atom, io, cx_peerMgrNow(manager));
    if ((atom->flags2 & MYFLAG_BANNED) != 0) {
        cx_deep(cx_torrentName(tor), "banned peer %s tried to reconnect",
                cx_address_to_string(addr));
        return false;
    }
    // Only incoming peers are refused here. Outgoing ones may push the torrent over its limit, and
    // enforceTorrentPeerLimit trims it at the next pulse.
    if (cx_peerIoIsIncoming(io) && t->peers.size() >= cx_torrentGetPeerLimit(tor))
        return false;
    // One peer per address: when both sides dial each other, the handshake that finishes second is
    // dropped.
    if (atom->peer != nullptr)
        return false;
    cx_peer* peer = peerNew(t, atom);
    if (peer_id != nullptr) {
        char client[128];
        cx_clientForId(client, sizeof(client), peer_id);
        peer->client = cx_strdup(client);
    }
    // From here on the peer holds the connection instead of the handshake.
    peer->io = cx_handshakeStealIO(handshake);
    // The connection was created under the session's bandwidth; moving it below the torrent's
    // makes the torrent's own limits apply.
    cx_peerIoSetParent(peer->io, &tor->bandwidth);
    // Created last, because by now the peer has its connection in place.
    peer->msgs = cx_peerMsgsNew(tor, peer, cx_peerMgrPeerCallback, t);
    return true;
}

void initiateConnection(cx_peerMgr* manager, Torrent* t, peer_atom* atom) {
    cx_session* session = manager->session;
    cx_torrent* tor = t->tor;
    const time_t now = cx_peerMgrNow(manager);
    // uTP is tried unless it has failed for this address before. An address first learnt through
    // PEX must also carry the uTP flag, else the dial goes over TCP.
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
        cx_peerMgrInsertByAddr(t->outgoingHandshakes, h, cx_peerMgrHandshakeAddr);
    }
    // Stamped on failure too, so an address whose connection could not even be created waits like
    // any other. Until noteConnected catches up, the newer attempt time also ranks the atom behind
    // those without a failed last attempt.
    atom->lastConnectionAttemptAt = now;
    atom->time = now;
}

// An incoming connection comes over TCP or uTP; a negative socket or a null uTP socket means that
// kind is not in use.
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
    SessionLock lock(session);
    // The blocklist is checked before any handshake object exists, so a blocked address costs no
    // more than closing its socket.
    if (cx_sessionIsAddressBlocked(session, addr)) {
        cx_ndbg("peer-mgr", "Banned IP address \"%s\" tried to connect to us",
                cx_address_to_string(addr));
        closeIncoming(session, socket, utp_socket);
        return;
    }
    // One pending incoming handshake per address; a further connection is closed while the first
    // is still undecided.
    if (cx_peerMgrGetExistingHandshake(manager->incomingHandshakes, addr) != nullptr) {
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
    cx_peerMgrInsertByAddr(manager->incomingHandshakes, handshake, cx_peerMgrHandshakeAddr);
}

// ---- connection candidates ---------------------------------------------------------------------

namespace {

// A lower score is dialled sooner. Both pointers are borrowed, so a candidate is good only for the
// round that collected it.
struct peer_candidate {
    uint64_t score;
    Torrent* t;
    peer_atom* atom;
};

// How long an address must rest after its last contact. Three failures give 900 seconds, or 1800
// when it is also marked unreachable.
int getReconnectIntervalSecs(const peer_atom* atom, time_t now) {
    int sec;
    // A peer that gave or took piece data within the last ten seconds may be redialled soon,
    // whatever its failures.
    if (atom->piece_data_time != 0 && now - atom->piece_data_time <= 10)
        sec = kMinimumReconnectIntervalSecs;
    else if (now - atom->time < kMinimumReconnectIntervalSecs)
        sec = kMinimumReconnectIntervalSecs;
    else {
        static const int waits[] = {0, 5, 120, 900, 1800, 3600, 7200};
        // The index stops at 6, so from the sixth failure on the wait stays at 7200 seconds.
        sec = waits[std::min<int>(atom->numFails, 6)];
    }
    if ((atom->flags2 & MYFLAG_UNREACHABLE) != 0)
        sec *= 2;
    return sec;
}

// Shifts the score left and puts the low `width` bits of the value below it, so fields added
// earlier outweigh later ones. Score 1 with width 4 and value 2 becomes 18. The width must be
// below 64.
void appendField(uint64_t* score, int width, uint64_t value) {
    *score = (*score << width) | (value & ((uint64_t{1} << width) - 1));
}

// Packs the criteria into one number, most important first; a smaller number wins. The widths add
// up to 60 bits, so a new field has 4 bits to spare before the first one is shifted out.
uint64_t getPeerCandidateScore(const cx_torrent* tor, const peer_atom* atom, uint8_t salt,
                               time_t now) {
    uint64_t score = 0;
    // Addresses whose last attempt did not lead to a connection go behind the others.
    appendField(&score, 1, atom->lastConnectionAt < atom->lastConnectionAttemptAt ? 1 : 0);
    // Among the rest, the longest untried goes first; the fields below decide between addresses
    // last tried in the same second.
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
    // Torrents started within the last two minutes go ahead, and below, those still downloading go
    // ahead of complete ones.
    appendField(&score, 1, now - tor->startDate < 120 ? 0 : 1);
    appendField(&score, 1, cx_torrentIsSeed(tor) ? 1 : 0);
    appendField(&score, 1, (atom->flags & ADDED_F_CONNECTABLE) != 0 ? 0 : 1);
    // Likely leechers go first: known values 0 to 99 keep their order, an unknown one counts as
    // 100, and a certain seed moves to 101 so that it ranks behind the unknown.
    int seed = atom->seedProbability;
    if (seed < 0)
        seed = 100;
    else if (seed == 100)
        seed = 101;
    appendField(&score, 8, static_cast<uint64_t>(seed));
    appendField(&score, 4, atom->fromBest);
    // Random, so that otherwise equal addresses are not dialled in pool order.
    appendField(&score, 8, salt);
    return score;
}

// Counts finished peers over the whole session; handshakes under way are not included.
size_t connectedPeerCount(cx_session* session) {
    size_t n = 0;
    for (cx_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
        if (Torrent* t = cx_peerMgrTorrentPeers(tor))
            n += t->peers.size();
    return n;
}

// Whether an address may be dialled now. Two seeds have nothing to give each other, and an address
// in use, still resting, blocklisted or banned is passed over.
bool isPeerCandidate(const Torrent* t, peer_atom* atom, time_t now) {
    const cx_torrent* tor = t->tor;
    if (cx_torrentIsSeed(tor) && cx_peerMgrAtomIsSeed(atom))
        return false;
    if (cx_peerMgrPeerIsInUse(t, atom))
        return false;
    if (now - atom->time < getReconnectIntervalSecs(atom, now))
        return false;
    if (cx_peerMgrIsAtomBlocklisted(tor->session, atom))
        return false;
    return (atom->flags2 & MYFLAG_BANNED) == 0;
}

std::vector<peer_candidate> getPeerCandidates(cx_session* session, time_t now) {
    std::vector<peer_candidate> candidates;
    // Dialling stops at 95 percent of the session limit, rounded down: with a limit of 10 it stops
    // once 9 peers are connected.
    if (connectedPeerCount(session) >= static_cast<size_t>(session->peerLimit * 0.95))
        return candidates;
    const uint64_t now_msec = cx_time_msec();
    for (cx_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next) {
        Torrent* t = cx_peerMgrTorrentPeers(tor);
        if (t == nullptr || !t->isRunning)
            continue;
        if (t->peers.size() >= cx_torrentGetPeerLimit(tor))
            continue;
        // A complete torrent already uploading at its limit could not serve another peer, so it
        // looks for none.
        if (cx_torrentIsSeed(tor) &&
            cx_peerMgrIsBandwidthMaxedOut(&tor->bandwidth, now_msec, CX_UP))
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
    std::vector<peer_candidate> c = getPeerCandidates(manager->session, cx_peerMgrNow(manager));
    const size_t n = std::min(c.size(), static_cast<size_t>(max));
    // Only the best n matter, not their order, so a partial selection replaces a full sort. When
    // every candidate fits, even that is skipped.
    if (n < c.size())
        std::nth_element(
            c.begin(), c.begin() + static_cast<long>(n), c.end(),
            [](const peer_candidate& a, const peer_candidate& b) { return a.score < b.score; });
    for (size_t i = 0; i < n; ++i)
        initiateConnection(manager, c[i].t, c[i].atom);
}

}  // namespace

// Without a limit the answer is false. Reaching the wanted speed exactly counts as maxed out, so a
// limit of 0 is maxed out even while nothing flows.
bool cx_peerMgrIsBandwidthMaxedOut(cx_bandwidth* b, uint64_t now_msec, cx_direction dir) {
    if (!cx_bandwidthIsLimited(b, dir))
        return false;
    const unsigned int got = cx_bandwidthGetPieceSpeed_Bps(b, now_msec, dir);
    const double want = cx_bandwidthGetDesiredSpeed_Bps(b, dir);
    return got >= want;
}

// ---- closing peers -----------------------------------------------------------------------------

namespace {

// A snapshot of what peers are compared by, taken before any is closed so that the sort works on
// fixed values.
struct peer_liveliness {
    cx_peer* peer;
    Torrent* t;
    time_t pieceDataTime;
    time_t time;
    unsigned int speed;
    bool doPurge;
};

// Peers marked for purging go last whatever their speed. Then faster goes before slower, later
// piece data before older, and later contact before earlier.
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
    // Works on its own list, so closing a peer does not disturb a walk over t->peers.
    for (size_t i = keep; i < l.size(); ++i)
        cx_peerMgrClosePeer(l[i].t, l[i].peer);
}

peer_liveliness livelinessOf(Torrent* t, cx_peer* peer, uint64_t now_msec) {
    return {peer,
            t,
            peer->atom->piece_data_time,
            peer->atom->time,
            cx_peerMgrPeerPieceSpeedBoth(peer, now_msec),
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
    // Two seeds have no pieces to trade. Where peer exchange is possible they stay connected for a
    // grace period, otherwise the peer goes at once.
    if (cx_torrentIsSeed(tor) && cx_peerIsSeed(peer)) {
        const bool pex = cx_sessionIsPexEnabled(tor->session) && !tor->info.isPrivate;
        if (!pex || now - atom->time >= kSeedPexGraceSecs)
            return true;
    }
    // Below nine tenths of the peer limit the idle rule softens in proportion. With a limit of 60
    // the mark is 54: at 27 peers the strictness is 0.5 and 180 idle seconds are allowed, at 54 or
    // more just 60.
    const int relaxIfFewerThan = static_cast<int>(cx_torrentGetPeerLimit(tor) * 0.9 + 0.5);
    const float strictness =
        peerCount >= relaxIfFewerThan
            ? 1.0f
            : static_cast<float>(peerCount) / static_cast<float>(std::max(1, relaxIfFewerThan));
    const int lo = kMinUploadIdleSecs;
    const int hi = kMaxUploadIdleSecs;
    const int limit = static_cast<int>(hi - (hi - lo) * strictness);
    // The later of last contact and last piece data, so a peer that has just connected is not idle
    // merely because it has sent nothing yet.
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
    // Taken once before closing, so the whole list is judged by the same strictness.
    const int count = static_cast<int>(t->peers.size());
    for (cx_peer* peer : t->peers)
        if (shouldPeerBeClosed(t, peer, count, now))
            bad.push_back(peer);
    // Closed in a second pass, so that t->peers is not changed while it is being walked.
    for (cx_peer* peer : bad)
        cx_peerMgrClosePeer(t, peer);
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

// Peers of all torrents compete in one list, so a torrent with slow peers may lose many while a
// busy one loses none.
void enforceSessionPeerLimit(cx_session* session, uint64_t now_msec) {
    const size_t max = session->peerLimit;
    if (connectedPeerCount(session) <= max)
        return;
    std::vector<peer_liveliness> l;
    for (cx_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
        if (Torrent* t = cx_peerMgrTorrentPeers(tor))
            for (cx_peer* peer : t->peers)
                l.push_back(livelinessOf(t, peer, now_msec));
    closeLeastLively(std::move(l), max);
}

// New peers of a running torrent are dialled at once rather than at the next pulse; the pulse
// after such a dial then skips its own, so no more connections are attempted per period.
void dialNow(evutil_socket_t, short, void* vsession) {
    cx_session* session = static_cast<cx_session*>(vsession);
    SessionLock lock(session);
    cx_peerMgr* manager = session->peerMgr;
    if (manager == nullptr)  // closed meanwhile
        return;
    // Cleared before the early return below, so a later request can be queued even when this one
    // dials nothing.
    manager->dialSoonQueued = false;
    // One early round per pulse period; further new addresses wait for a later round.
    if (manager->dialedBeforePulse)
        return;
    makeNewPeerConnections(manager, kMaxConnectionsPerPulse);
    manager->dialedBeforePulse = true;
}

}  // namespace

unsigned int cx_peerMgrPeerPieceSpeedBoth(const cx_peer* peer, uint64_t now_msec) {
    return cx_peerGetPieceSpeed_Bps(peer, now_msec, CX_UP) +
           cx_peerGetPieceSpeed_Bps(peer, now_msec, CX_DOWN);
}

// The periodic upkeep. Limits come first, then idle and useless peers, and dialling last, so that
// places freed in this pass can be filled at once.
void cx_peerMgrReconnectPulse(cx_peerMgr* manager) {
    cx_session* session = manager->session;
    const time_t now = cx_peerMgrNow(manager);
    const uint64_t now_msec = cx_time_msec();
    for (cx_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
        if (Torrent* t = cx_peerMgrTorrentPeers(tor); t != nullptr && t->isRunning)
            enforceTorrentPeerLimit(t, now_msec);
    // Runs after the torrents' own limits, whose cuts may already have brought the session below
    // its total.
    enforceSessionPeerLimit(session, now_msec);
    for (cx_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next) {
        Torrent* t = cx_peerMgrTorrentPeers(tor);
        if (t == nullptr)
            continue;
        if (t->isRunning)
            closeBadPeers(t, now);
        else
            cx_peerMgrRemoveAllPeers(t);
    }
    // An early round used up this period's dials, so the flag is spent here and the next pulse
    // dials again.
    if (manager->dialedBeforePulse)
        manager->dialedBeforePulse = false;
    else
        makeNewPeerConnections(manager, kMaxConnectionsPerPulse);
}

// In the event thread, after the work at hand: a tracker's whole reply is known by then.
void cx_peerMgrDialSoon(void* vsession) {
    cx_session* session = static_cast<cx_session*>(vsession);
    // A zero timeout with no descriptor makes libevent run dialNow from its loop rather than
    // inside this call.
    const timeval now = {0, 0};
    // Reached when there is no event loop or the event could not be added: dialNow will not run,
    // so the queued flag must be cleared here or it would stay set.
    if (session->event_base == nullptr ||
        event_base_once(session->event_base, -1, EV_TIMEOUT, dialNow, session, &now) != 0)
        if (session->peerMgr != nullptr)
            session->peerMgr->dialSoonQueued = false;  // the pulse dials them
}
