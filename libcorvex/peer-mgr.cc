#include "libcorvex/peer-mgr.h"

#include <algorithm>
#include <map>
#include <vector>

#include "libcorvex/announcer.h"
#include "libcorvex/log.h"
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

struct cx_peerMgr {
    cx_session* session;
    std::map<int, std::vector<KnownPeer>> knownPeers{};  // by torrent id, in address order
};

cx_peerMgr* cx_peerMgrNew(cx_session* session) {
    return new cx_peerMgr{session};
}

void cx_peerMgrFree(cx_peerMgr* manager) {
    delete manager;
}

void cx_peerMgrAddIncoming(cx_peerMgr* manager, const cx_address* addr, cx_port /*port*/,
                           int socket, UTPSocket* /*utp_socket*/) {
    // No torrent can take a peer yet, so the connection ends here.
    cx_ndbg("peer-mgr", "Closing incoming connection from %s: no torrent to serve",
            cx_address_to_string(addr));
    if (socket >= 0)
        cx_netClose(manager->session, socket);
}

void cx_peerMgrOnBlocklistChanged(cx_peerMgr* /*manager*/) {}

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
