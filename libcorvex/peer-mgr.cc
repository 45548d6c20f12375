// The peer manager itself: its life, its torrents' start and stop, and the timers that drive
// bandwidth, choking, request upkeep and the address pools.
#include "libcorvex/peer-mgr-internal.h"

#include <event2/event.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "libcorvex/bandwidth.h"
#include "libcorvex/handshake.h"
#include "libcorvex/peer-msgs.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/utils.h"
#include "libcorvex/webseed.h"

namespace {

using Torrent = cx_torrent_peers;
// This is both the timer's period and the time span handed to cx_bandwidthAllocate, so the
// allocation matches the pulse rate only while both use the same constant.
constexpr int kBandwidthPeriodMsec = 500;
constexpr int kRechokePeriodMsec = 10000;
constexpr int kRefillUpkeepPeriodMsec = 10000;
constexpr int kAtomPeriodMsec = 60000;

}  // namespace

// Falls back to the library's cached clock when there is no manager or no clock was set, so
// callers need not test for either.
time_t cx_peerMgrNow(const cx_peerMgr* manager) {
    if (manager != nullptr && manager->clock != nullptr)
        return manager->clock(manager->clockData);
    return cx_time();
}

time_t cx_peerMgrTorrentNow(const Torrent* t) {
    return cx_peerMgrNow(t->manager);
}

// Gives null both for something that is not a valid torrent and for a torrent not yet added or
// already removed; the public functions rely on this to return early.
Torrent* cx_peerMgrTorrentPeers(const cx_torrent* tor) {
    return cx_isTorrent(tor) ? tor->torrentPeers : nullptr;
}

// ---- timers ------------------------------------------------------------------------------------

namespace {

// The timers are one-shot, so every pulse must call this at its end or it never runs again. The
// period therefore counts from the end of the work, not from its start.
void rearm(event* timer, int msec) {
    if (timer != nullptr)
        cx_timerAddMsec(timer, msec);
}

// Runs in stages: every torrent's peers are pulsed first, then bandwidth is handed out for the
// whole session, and only then are slots filled, completeness rechecked and reconnects tried.
void bandwidthPulse(evutil_socket_t, short, void* vmanager) {
    cx_peerMgr* manager = static_cast<cx_peerMgr*>(vmanager);
    cx_session* session = manager->session;
    SessionLock lock(session);
    for (cx_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
        if (Torrent* t = cx_peerMgrTorrentPeers(tor)) {
            // The walk uses a copy of the list, so a pulse that adds or removes entries in
            // t->peers does not invalidate the iteration. Peers already marked for closing get no
            // pulse.
            const std::vector<cx_peer*> peers = t->peers;
            for (cx_peer* peer : peers)
                if (!peer->doPurge)
                    cx_peerMsgsPulse(peer->msgs);
        }
    cx_bandwidthAllocate(&session->bandwidth, CX_UP, kBandwidthPeriodMsec);
    cx_bandwidthAllocate(&session->bandwidth, CX_DOWN, kBandwidthPeriodMsec);
    const uint64_t now_msec = cx_time_msec();
    for (cx_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next) {
        Torrent* t = cx_peerMgrTorrentPeers(tor);
        if (t != nullptr)
            cx_peerMgrUnchokeIntoFreeSlots(t, now_msec);
        if (t != nullptr && t->needsCompletenessCheck) {
            // Cleared before the call, so a request raised during the recheck stays set for the
            // next pulse instead of being lost.
            t->needsCompletenessCheck = false;
            cx_torrentRecheckCompleteness(tor);
        }
    }
    cx_peerMgrReconnectPulse(manager);
    rearm(manager->bandwidthTimer, kBandwidthPeriodMsec);
}

void rechokePulse(evutil_socket_t, short, void* vmanager) {
    cx_peerMgr* manager = static_cast<cx_peerMgr*>(vmanager);
    SessionLock lock(manager->session);
    cx_peerMgrRechokeAll(manager);
    rearm(manager->rechokeTimer, kRechokePeriodMsec);
}

void refillUpkeepPulse(evutil_socket_t, short, void* vmanager) {
    cx_peerMgr* manager = static_cast<cx_peerMgr*>(vmanager);
    SessionLock lock(manager->session);
    cx_peerMgrRefillUpkeep(manager);
    rearm(manager->refillUpkeepTimer, kRefillUpkeepPeriodMsec);
}

void atomPulse(evutil_socket_t, short, void* vmanager) {
    cx_peerMgr* manager = static_cast<cx_peerMgr*>(vmanager);
    SessionLock lock(manager->session);
    // Read once, so all torrents' address pools are judged against the same moment.
    const time_t now = cx_peerMgrNow(manager);
    for (cx_torrent* tor = manager->session->torrentList; tor != nullptr; tor = tor->next)
        if (Torrent* t = cx_peerMgrTorrentPeers(tor))
            cx_peerMgrAtomPulseTorrent(t, now);
    rearm(manager->atomTimer, kAtomPeriodMsec);
}

// Does nothing for a timer that exists, so repeated calls neither duplicate it nor shift its
// schedule. If creation fails the pointer stays null, and a later call tries again.
void ensureTimer(cx_peerMgr* m, event** timer, event_callback_fn pulse, int msec) {
    if (*timer != nullptr)
        return;
    *timer = evtimer_new(m->session->event_base, pulse, m);
    rearm(*timer, msec);
}

// Called both when the manager is made and at each torrent start, so a session whose event base
// did not exist at first still gets its timers later.
void ensureMgrTimersExist(cx_peerMgr* m) {
    if (m->session->event_base == nullptr)
        return;
    ensureTimer(m, &m->bandwidthTimer, bandwidthPulse, kBandwidthPeriodMsec);
    ensureTimer(m, &m->rechokeTimer, rechokePulse, kRechokePeriodMsec);
    ensureTimer(m, &m->refillUpkeepTimer, refillUpkeepPulse, kRefillUpkeepPeriodMsec);
    ensureTimer(m, &m->atomTimer, atomPulse, kAtomPeriodMsec);
}

// The pointer is reset so that rearm skips the timer and a second call is harmless.
void freeTimer(event** timer) {
    if (*timer != nullptr)
        event_free(*timer);
    *timer = nullptr;
}

// Each abort takes its handshake out of the list (through the handshake's end); one that is
// still there afterwards is dropped here.
void abortHandshakes(std::vector<cx_handshake*>& handshakes) {
    while (!handshakes.empty()) {
        // Comparing sizes tells whether the abort already removed its entry. With three
        // handshakes, a drop to two means nothing is left to do; popping regardless would discard
        // a second one that was never aborted. Each round shrinks the list, so the loop ends.
        const size_t before = handshakes.size();
        cx_handshakeAbort(handshakes.back());
        if (handshakes.size() == before)
            handshakes.pop_back();
    }
}

// The running flag falls first, so anything triggered by closing peers and handshakes already sees
// a stopped torrent. The address pool and the web seeds are kept for the next start; only
// cx_peerMgrRemoveTorrent frees them.
void stopTorrent(Torrent* t) {
    t->isRunning = false;
    t->pieceReplication.clear();
    cx_peerMgrPieceListMarkUnsorted(t);
    cx_peerMgrRemoveAllPeers(t);
    abortHandshakes(t->outgoingHandshakes);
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
        // The inner scope releases the session lock before the manager is deleted. Timers go
        // first, because their callbacks hold a raw pointer to the manager. Torrent records hold
        // one too and are not freed here, so they must not be used afterwards.
        SessionLock lock(session);
        freeTimer(&manager->bandwidthTimer);
        freeTimer(&manager->rechokeTimer);
        freeTimer(&manager->refillUpkeepTimer);
        freeTimer(&manager->atomTimer);
        abortHandshakes(manager->incomingHandshakes);
    }
    delete manager;
}

// The data pointer is stored as given and passed to every clock call, so it must stay valid until
// the clock is replaced. The lock keeps function and data changing together.
void cx_peerMgrSetClock(cx_peerMgr* manager, time_t (*clock)(void* data), void* data) {
    SessionLock lock(manager->session);
    manager->clock = clock;
    manager->clockData = data;
}

time_t cx_peerMgrTime(const cx_session* session) {
    return cx_peerMgrNow(session != nullptr ? session->peerMgr : nullptr);
}

void cx_peerMgrOnBlocklistChanged(cx_peerMgr* manager) {
    SessionLock lock(manager->session);
    // Only the cached answers are reset, with -1 meaning not known; no address is looked up and no
    // connected peer is closed here.
    for (cx_torrent* tor = manager->session->torrentList; tor != nullptr; tor = tor->next)
        if (Torrent* t = cx_peerMgrTorrentPeers(tor))
            for (peer_atom* atom : t->pool)
                atom->blocklisted = -1;
}

// ---- torrents ----------------------------------------------------------------------------------

void cx_peerMgrAddTorrent(cx_peerMgr* manager, cx_torrent* tor) {
    // Adding a torrent twice keeps the first record, since replacing it would leak its pool and
    // peers.
    if (manager == nullptr || tor->torrentPeers != nullptr)
        return;
    SessionLock lock(manager->session);
    Torrent* t = new Torrent;
    t->tor = tor;
    t->manager = manager;
    tor->torrentPeers = t;
}

namespace {

// Requests must be withdrawn while the web seed is alive, because the peer that identifies them is
// obtained from it. The caller has to drop its own pointer from the list.
void freeWebseed(Torrent* t, cx_webseed* w) {
    cx_peerMgrRemoveAllRequestsToPeer(t, cx_webseedPeer(w));
    cx_webseedFree(w);
}

// One web seed for each URL of the torrent's metainfo (a URL listed twice, once): those already
// made are kept, those the metainfo no longer lists go. A magnet's metainfo, once its metadata
// arrived, lists its link's web seeds and its own, a multi-file torrent's as folders.
void syncWebseeds(Torrent* t) {
    cx_torrent* tor = t->tor;
    std::vector<cx_webseed*> synced;
    for (int i = 0; i < tor->info.webseedCount; ++i) {
        const char* url = tor->info.webseeds[i];
        auto same = [url](cx_webseed* w) { return strcmp(cx_webseedUrl(w), url) == 0; };
        if (std::any_of(synced.begin(), synced.end(), same))
            continue;
        // A kept web seed moves from the old list to the new one, so what remains in the old list
        // is exactly what the metainfo no longer names. With A and B made and B, C, B listed, B is
        // kept, C is created, the second B is skipped and A is freed.
        const auto made = std::find_if(t->webseeds.begin(), t->webseeds.end(), same);
        if (made != t->webseeds.end()) {
            synced.push_back(*made);
            t->webseeds.erase(made);
        } else {
            synced.push_back(cx_webseedNew(tor, url, cx_peerMgrPeerCallback, t));
        }
    }
    for (cx_webseed* w : t->webseeds)
        freeWebseed(t, w);
    t->webseeds = std::move(synced);
}

}  // namespace

// The order matters: stopping the torrent removes the peers, which point into the address pool, so
// the atoms may be deleted only after that. Freeing web seeds still needs the record, which
// therefore goes last.
void cx_peerMgrRemoveTorrent(cx_torrent* tor) {
    Torrent* t = tor->torrentPeers;
    if (t == nullptr)
        return;
    SessionLock lock(tor->session);
    stopTorrent(t);
    for (cx_webseed* w : t->webseeds)
        freeWebseed(t, w);
    for (peer_atom* atom : t->pool)
        delete atom;
    delete t;
    // From here on, calls for this torrent find no record and return early, and it may be added
    // again.
    tor->torrentPeers = nullptr;
}

void cx_peerMgrStartTorrent(cx_torrent* tor) {
    Torrent* t = cx_peerMgrTorrentPeers(tor);
    if (t == nullptr)
        return;
    SessionLock lock(tor->session);
    ensureMgrTimersExist(t->manager);
    t->isRunning = true;
    // Read anew at every start, so a limit changed while the torrent was stopped takes effect now.
    t->maxPeers = cx_torrentGetPeerLimit(tor);
    // Made at the first start, once the torrent has its id.
    syncWebseeds(t);
    // Tells cx_peerMgrOnTorrentGotMetainfo that the web seeds are in use and must be synced;
    // before the first start it leaves their creation to this function.
    t->webseedsMade = true;
    cx_peerMgrPieceListMarkUnsorted(t);
    // Called directly so that choking is decided now rather than at the next timer pulse, up to
    // ten seconds away.
    cx_peerMgrRechokeAll(t->manager);
}

void cx_peerMgrStopTorrent(cx_torrent* tor) {
    Torrent* t = cx_peerMgrTorrentPeers(tor);
    if (t == nullptr)
        return;
    SessionLock lock(tor->session);
    stopTorrent(t);
}

void cx_peerMgrClearInterest(cx_torrent* tor) {
    Torrent* t = cx_peerMgrTorrentPeers(tor);
    if (t == nullptr)
        return;
    SessionLock lock(tor->session);
    // Peers whose message layer is absent are skipped, as there is nothing to send the change
    // through.
    for (cx_peer* peer : t->peers)
        if (peer->msgs != nullptr)
            cx_peerMsgsSetInterested(peer->msgs, false);
}

void cx_peerMgrRebuildRequests(cx_torrent* tor) {
    Torrent* t = cx_peerMgrTorrentPeers(tor);
    if (t == nullptr)
        return;
    SessionLock lock(tor->session);
    cx_peerMgrPieceListRebuild(t);
}

void cx_peerMgrOnTorrentGotMetainfo(cx_torrent* tor) {
    Torrent* t = cx_peerMgrTorrentPeers(tor);
    if (t == nullptr)
        return;
    SessionLock lock(tor->session);
    // Anything built while the piece count was unknown is built again.
    t->pieces.clear();
    t->piecesBuilt = false;
    t->pieceSortState = PIECES_UNSORTED;
    // Emptied rather than resized, because counts made without the real number of pieces cannot be
    // carried over.
    t->pieceReplication.clear();
    for (cx_peer* peer : t->peers)
        cx_peerMgrSizeHaveSetsToPieces(t, peer);
    // A magnet's metadata brings its full web seed list, used in this same run.
    if (t->webseedsMade)
        syncWebseeds(t);
    // Must follow the sync so that web seeds created just now are covered too. A web seed counts
    // as holding every piece, so its set is rebuilt at the real piece count and filled; the old
    // set is destroyed first to release what it held.
    for (cx_webseed* w : t->webseeds) {
        cx_peer* peer = cx_webseedPeer(w);
        cx_bitfieldDestruct(&peer->have);
        cx_bitfieldConstruct(&peer->have, tor->info.pieceCount);
        cx_bitfieldSetHasAll(&peer->have);
    }
}
