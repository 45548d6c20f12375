#include "libcorvex/peer-mgr.h"

#include <event2/event.h>

#include <algorithm>
#include <map>
#include <vector>

#include "libcorvex/announcer.h"
#include "libcorvex/handshake.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-io.h"
#include "libcorvex/ptrarray.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent.h"

namespace {

// What is known of one address of a torrent's swarm.
struct KnownPeer {
    cx_pex pex;
    uint8_t fromFirst;
    uint8_t fromBest;
    int8_t seedProbability;  // -1 unknown
};

// Addresses kept per torrent; those beyond are dropped until connections are made.
constexpr size_t kMaxKnownPeers = 1000;

}  // namespace

namespace {

constexpr int kBandwidthPeriodMsec = 500;

}  // namespace

struct cx_peerMgr {
    cx_session* session;
    cx_ptrArray incomingHandshakes;  // sorted by the peer's address
    event* bandwidthTimer;
    std::map<int, std::vector<KnownPeer>> knownPeers{};  // by torrent id, in address order
};

namespace {

int handshakeCompareToAddr(const void* va, const void* vb) {
    const cx_handshake* a = static_cast<const cx_handshake*>(va);
    return cx_address_compare(cx_handshakeGetAddr(a, nullptr), static_cast<const cx_address*>(vb));
}

int handshakeCompare(const void* a, const void* b) {
    return handshakeCompareToAddr(
        a, cx_handshakeGetAddr(static_cast<const cx_handshake*>(b), nullptr));
}

cx_handshake* getExistingHandshake(cx_ptrArray* handshakes, const cx_address* addr) {
    if (cx_ptrArrayEmpty(handshakes))
        return nullptr;
    bool exact = false;
    const int pos = cx_ptrArrayLowerBound(handshakes, addr, handshakeCompareToAddr, &exact);
    return exact ? static_cast<cx_handshake*>(cx_ptrArrayNth(handshakes, pos)) : nullptr;
}

// No torrent takes peers yet: the handshake's end closes the connection.
bool myHandshakeDoneCB(cx_handshake* handshake, cx_peerIo* io, bool /*readAnythingFromPeer*/,
                       bool isConnected, const uint8_t* /*peer_id*/, void* vmanager) {
    cx_peerMgr* manager = static_cast<cx_peerMgr*>(vmanager);
    cx_ptrArrayRemoveSorted(&manager->incomingHandshakes, handshake, handshakeCompare);
    cx_deep("peer-mgr", "handshake with %s ended (%s); no torrent takes peers yet",
            cx_peerIoGetAddrStr(io), isConnected ? "connected" : "failed");
    return false;
}

// Lets every connection read and write its share; re-arms itself.
void bandwidthPulse(evutil_socket_t, short, void* vmanager) {
    cx_peerMgr* manager = static_cast<cx_peerMgr*>(vmanager);
    cx_session* session = manager->session;
    cx_sessionLock(session);
    cx_bandwidthAllocate(&session->bandwidth, CX_UP, kBandwidthPeriodMsec);
    cx_bandwidthAllocate(&session->bandwidth, CX_DOWN, kBandwidthPeriodMsec);
    const timeval period = {0, kBandwidthPeriodMsec * 1000};
    evtimer_add(manager->bandwidthTimer, &period);
    cx_sessionUnlock(session);
}

}  // namespace

cx_peerMgr* cx_peerMgrNew(cx_session* session) {
    cx_peerMgr* manager = new cx_peerMgr{session, CX_PTR_ARRAY_INIT, nullptr};
    manager->bandwidthTimer = evtimer_new(session->event_base, bandwidthPulse, manager);
    const timeval period = {0, kBandwidthPeriodMsec * 1000};
    evtimer_add(manager->bandwidthTimer, &period);
    return manager;
}

void cx_peerMgrFree(cx_peerMgr* manager) {
    cx_sessionLock(manager->session);
    event_free(manager->bandwidthTimer);
    // Each abort takes its handshake out of the array.
    while (!cx_ptrArrayEmpty(&manager->incomingHandshakes))
        cx_handshakeAbort(
            static_cast<cx_handshake*>(cx_ptrArrayBack(&manager->incomingHandshakes)));
    cx_ptrArrayDestruct(&manager->incomingHandshakes, nullptr);
    cx_sessionUnlock(manager->session);
    delete manager;
}

void cx_peerMgrAddIncoming(cx_peerMgr* manager, const cx_address* addr, cx_port port, int socket,
                           UTPSocket* utp_socket) {
    cx_session* session = manager->session;
    cx_sessionLock(session);
    if (cx_sessionIsAddressBlocked(session, addr)) {
        cx_ndbg("peer-mgr", "Banned IP address \"%s\" tried to connect to us",
                cx_address_to_string(addr));
        if (socket >= 0)
            cx_netClose(session, socket);
    } else if (getExistingHandshake(&manager->incomingHandshakes, addr) != nullptr) {
        if (socket >= 0)
            cx_netClose(session, socket);
    } else {
        cx_peerIo* io =
            cx_peerIoNewIncoming(session, &session->bandwidth, addr, port, socket, utp_socket);
        if (io != nullptr) {
            cx_handshake* handshake =
                cx_handshakeNew(io, session->encryptionMode, myHandshakeDoneCB, manager);
            cx_peerIoUnref(io);  // the handshake holds its own
            cx_ptrArrayInsertSorted(&manager->incomingHandshakes, handshake, handshakeCompare);
        }
    }
    cx_sessionUnlock(session);
}

void cx_peerMgrOnBlocklistChanged(cx_peerMgr* /*manager*/) {}

bool cx_peerMgrPeerIsSeed(const cx_torrent* /*tor*/, const cx_address* /*addr*/) {
    return false;
}

void cx_peerMgrSetUtpFailed(cx_torrent* /*tor*/, const cx_address* /*addr*/, bool /*failed*/) {}

// ---- known addresses -----------------------------------------------------------------------

namespace {

bool addressLess(const KnownPeer& k, const cx_address& addr) {
    return cx_address_compare(&k.pex.addr, &addr) < 0;
}

void setSeedProbability(KnownPeer* k, int8_t seedProbability) {
    k->seedProbability = seedProbability;
    if (seedProbability == 100)
        k->pex.flags |= ADDED_F_SEED_FLAG;
    else if (seedProbability >= 0)
        k->pex.flags &= static_cast<uint8_t>(~ADDED_F_SEED_FLAG);
}

// Pools of torrents that have left the session go (looked at whenever a pool is made), so that
// the map holds no more than the live torrents and those removed since.
void forgetRemovedTorrents(cx_peerMgr* manager) {
    std::erase_if(manager->knownPeers, [&](const auto& entry) {
        return cx_torrentFindFromId(manager->session, entry.first) == nullptr;
    });
}

}  // namespace

void cx_peerMgrAddPex(cx_torrent* tor, uint8_t source, const cx_pex* pex, int8_t seedProbability) {
    if (!cx_isTorrent(tor) || pex == nullptr || tor->session->peerMgr == nullptr)
        return;
    cx_session* session = tor->session;
    if (!cx_address_is_valid_for_peers(&pex->addr, pex->port) ||
        cx_sessionIsAddressBlocked(session, &pex->addr))
        return;
    cx_sessionLock(session);
    cx_peerMgr* manager = session->peerMgr;
    if (manager->knownPeers.count(tor->uniqueId) == 0)
        forgetRemovedTorrents(manager);
    std::vector<KnownPeer>& pool = manager->knownPeers[tor->uniqueId];
    auto at = std::lower_bound(pool.begin(), pool.end(), pex->addr, addressLess);
    if (at != pool.end() && cx_address_compare(&at->pex.addr, &pex->addr) == 0) {
        at->fromBest = std::min(at->fromBest, source);
        at->pex.flags |= pex->flags;
        if (at->seedProbability == -1)
            setSeedProbability(&*at, seedProbability);
    } else if (pool.size() < kMaxKnownPeers) {
        KnownPeer k{*pex, source, source, -1};
        setSeedProbability(&k, seedProbability);
        pool.insert(at, k);
    }
    cx_sessionUnlock(session);
}

size_t cx_peerMgrKnownPeers(const cx_torrent* tor, cx_pex* out, size_t max) {
    if (!cx_isTorrent(tor) || tor->session->peerMgr == nullptr)
        return 0;
    cx_sessionLock(tor->session);
    const auto& pools = tor->session->peerMgr->knownPeers;
    const auto found = pools.find(tor->uniqueId);
    size_t n = 0;
    if (found != pools.end())
        for (; n < found->second.size() && n < max; ++n)
            out[n] = found->second[n].pex;
    cx_sessionUnlock(tor->session);
    return n;
}
