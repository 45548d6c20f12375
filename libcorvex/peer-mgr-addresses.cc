// The peer manager's pool of known addresses per torrent: kept sorted, bounded and pruned, and
// handed out to trackers, peer exchange and the statistics.
#include "libcorvex/peer-mgr-internal.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "libcorvex/crypto.h"
#include "libcorvex/cxevent.h"
#include "libcorvex/handshake.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/utils.h"

namespace {

using Torrent = cx_torrent_peers;
// Addresses kept per torrent between two prunings; more are dropped.
constexpr size_t kMaxKnownPeers = 1000;

// The key by which pool lookups and insertions place an atom. It returns a reference into the
// atom, so no address is copied.
auto atomAddr = [](peer_atom* a) -> const cx_address& { return a->addr; };

// Seconds an address keeps its shelf date ahead of the present, by the source it came from.
// cx_peerMgrEnsureAtomExists adds this to the time of learning, and moreUseful compares the sums,
// so a longer life here means later removal.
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
    // Folds "never" and "over an hour ago" into 0, so that such atoms tie and the shelf date
    // decides. With now = 10000, a time of 6400 still counts and 6399 gives 0.
    auto recentData = [now](const peer_atom* x) {
        return x->piece_data_time != 0 && now - x->piece_data_time <= 3600 ? x->piece_data_time
                                                                           : time_t{0};
    };
    const time_t da = recentData(a);
    const time_t db = recentData(b);
    if (da != db)
        return da > db;
    // The comparison stays strict: std::sort needs equal atoms to come out false both ways.
    return a->shelf_date > b->shelf_date;
}

// A full pool makes room by forgetting its least useful address that is not in use; false when
// every address is in use.
bool makeRoomInPool(Torrent* t) {
    const time_t now = cx_peerMgrTorrentNow(t);
    auto victim = t->pool.end();
    // One pass that keeps the worst candidate so far. Of equally useful atoms the first in address
    // order goes.
    for (auto it = t->pool.begin(); it != t->pool.end(); ++it)
        if (!cx_peerMgrPeerIsInUse(t, *it) &&
            (victim == t->pool.end() || moreUseful(*victim, *it, now)))
            victim = it;
    if (victim == t->pool.end())
        return false;
    delete *victim;
    // Erasing keeps the others in address order but invalidates iterators, so a position found
    // before this call can't be used for inserting.
    t->pool.erase(victim);
    return true;
}

// The pool size pruning aims at for a limit of n peers: the smaller the limit, the more spares per
// peer. The pieces join without a drop: 19 gives 131, 20 gives 135, 54 gives 203 and 55 gives 205.
int getMaxAtomCount(int n) {
    if (n >= 55)
        return n + 150;
    if (n >= 20)
        return 2 * n + 95;
    return 4 * n + 55;
}

// Asks for at least one element, so that an empty result is still an array to hand over. The
// caller owns it.
cx_pex* newPexArray(size_t n) {
    return static_cast<cx_pex*>(cx_malloc0(std::max<size_t>(1, n) * sizeof(cx_pex)));
}

cx_pex* compactToPex(const uint8_t* bytes, size_t len, size_t addrLen, cx_address_type type,
                     const uint8_t* added_f, size_t added_f_len, size_t* setme_count) {
    // An entry is the address followed by a two-byte port. For IPv4 that makes 6 bytes, so 20
    // bytes hold 3 entries and the last 2 bytes are ignored.
    const size_t n = len / (addrLen + 2);
    cx_pex* pex = newPexArray(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = bytes + i * (addrLen + 2);
        pex[i].addr.type = type;
        if (type == CX_AF_INET)
            memcpy(&pex[i].addr.addr.addr4, p, addrLen);
        else
            memcpy(&pex[i].addr.addr.addr6, p, addrLen);
        // Copied bytewise because p may be unaligned; the port stays in network order.
        memcpy(&pex[i].port, p + addrLen, 2);
        // Flags match addresses by index, so a list of any other length is ignored as a whole.
        if (added_f != nullptr && added_f_len == n)
            pex[i].flags = added_f[i];
    }
    *setme_count = n;
    return pex;
}

}  // namespace

bool cx_peerMgrAddrLess(const cx_address& a, const cx_address& b) {
    return cx_address_compare(&a, &b) < 0;
}

const cx_address& cx_peerMgrHandshakeAddr(const cx_handshake* h) {
    return *cx_handshakeGetAddr(h, nullptr);
}

// The port plays no part, so one address has one atom per torrent. The const_cast only lets the
// shared search take the pool; nothing is changed.
peer_atom* cx_peerMgrGetExistingAtom(const Torrent* t, const cx_address* addr) {
    auto& pool = const_cast<Torrent*>(t)->pool;
    bool exact = false;
    auto it = cx_peerMgrFindByAddr(pool, *addr, atomAddr, &exact);
    return exact ? *it : nullptr;
}

cx_handshake* cx_peerMgrGetExistingHandshake(std::vector<cx_handshake*>& v,
                                             const cx_address* addr) {
    bool exact = false;
    auto it = cx_peerMgrFindByAddr(v, *addr, cx_peerMgrHandshakeAddr, &exact);
    return exact ? *it : nullptr;
}

bool cx_peerMgrAtomIsSeed(const peer_atom* atom) {
    return atom->seedProbability == 100;
}

// A negative value means unknown and leaves the seed flag as it was; 0 to 99 clears it and 100
// sets it.
void cx_peerMgrAtomSetSeedProbability(peer_atom* atom, int seedProbability) {
    atom->seedProbability = static_cast<int8_t>(seedProbability);
    if (seedProbability == 100)
        atom->flags |= ADDED_F_SEED_FLAG;
    else if (seedProbability >= 0)
        atom->flags &= static_cast<uint8_t>(~ADDED_F_SEED_FLAG);
}

// The answer is cached in the atom, with -1 for not yet asked. A changed blocklist shows here only
// after the field is set back to -1.
bool cx_peerMgrIsAtomBlocklisted(cx_session* session, peer_atom* atom) {
    if (atom->blocklisted < 0)
        atom->blocklisted = cx_sessionIsAddressBlocked(session, &atom->addr) ? 1 : 0;
    return atom->blocklisted != 0;
}

// Atoms in use must not be deleted, since a connected peer points to its atom. The incoming
// handshakes belong to the whole manager, so one from this address counts for each torrent that
// knows it.
bool cx_peerMgrPeerIsInUse(const Torrent* t, const peer_atom* atom) {
    Torrent* self = const_cast<Torrent*>(t);
    return atom->peer != nullptr ||
           cx_peerMgrGetExistingHandshake(self->outgoingHandshakes, &atom->addr) != nullptr ||
           cx_peerMgrGetExistingHandshake(self->manager->incomingHandshakes, &atom->addr) !=
               nullptr;
}

peer_atom* cx_peerMgrEnsureAtomExists(Torrent* t, const cx_address* addr, cx_port port,
                                      uint8_t flags, int8_t seedProbability, uint8_t from) {
    peer_atom* a = cx_peerMgrGetExistingAtom(t, addr);
    if (a != nullptr) {
        // A lower source number is the better one; fromFirst, the port and the shelf date stay as
        // first learned.
        a->fromBest = std::min(a->fromBest, from);
        if (a->seedProbability == -1)
            cx_peerMgrAtomSetSeedProbability(a, seedProbability);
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
    // The random part spreads the dates of addresses that arrive together in one batch.
    a->shelf_date = cx_peerMgrTorrentNow(t) + shelfLife(from) + cx_cryptoWeakRandInt(600);
    a->blocklisted = -1;
    // Must follow the assignment of flags, which would otherwise overwrite the seed flag set here.
    cx_peerMgrAtomSetSeedProbability(a, seedProbability);
    cx_peerMgrInsertByAddr(t->pool, a, atomAddr);
    return a;
}

// Prunes the pool to the size for the torrent's peer limit. Atoms in use all stay, even beyond
// that size; the most useful others fill the rest. With a limit of 50 the size is 195: of 300
// atoms with 20 in use, 175 others stay and 105 are deleted.
void cx_peerMgrAtomPulseTorrent(Torrent* t, time_t now) {
    const size_t max = static_cast<size_t>(getMaxAtomCount(cx_torrentGetPeerLimit(t->tor)));
    if (t->pool.size() <= max)
        return;
    std::vector<peer_atom*> keep;
    std::vector<peer_atom*> test;
    for (peer_atom* a : t->pool)
        (cx_peerMgrPeerIsInUse(t, a) ? keep : test).push_back(a);
    std::sort(test.begin(), test.end(),
              [now](const peer_atom* a, const peer_atom* b) { return moreUseful(a, b, now); });
    size_t i = 0;
    for (; i < test.size() && keep.size() < max; ++i)
        keep.push_back(test[i]);
    for (; i < test.size(); ++i)
        delete test[i];
    // The survivors are now in order of usefulness, and address lookups need them back in address
    // order.
    std::sort(keep.begin(), keep.end(), [](const peer_atom* a, const peer_atom* b) {
        return cx_peerMgrAddrLess(a->addr, b->addr);
    });
    t->pool = std::move(keep);
}

bool cx_isPex(const cx_pex* pex) {
    return pex != nullptr && (pex->addr.type == CX_AF_INET || pex->addr.type == CX_AF_INET6);
}

int cx_pexCompare(const void* va, const void* vb) {
    const cx_pex* a = static_cast<const cx_pex*>(va);
    const cx_pex* b = static_cast<const cx_pex*>(vb);
    const int i = cx_address_compare(&a->addr, &b->addr);
    if (i != 0)
        return i;
    // Ports are compared as stored, in network order. That is consistent, but on a little-endian
    // machine port 256 sorts before port 1.
    if (a->port != b->port)
        return a->port < b->port ? -1 : 1;
    return 0;
}

void cx_peerMgrAddPex(cx_torrent* tor, uint8_t source, const cx_pex* pex, int8_t seedProbability) {
    Torrent* t = cx_peerMgrTorrentPeers(tor);
    if (t == nullptr || !cx_isPex(pex))
        return;
    cx_session* session = tor->session;
    if (!cx_address_is_valid_for_peers(&pex->addr, pex->port) ||
        cx_sessionIsAddressBlocked(session, &pex->addr))
        return;
    bool added = false;
    {
        SessionLock lock(session);
        // Has to be asked before the atom is ensured, because afterwards the address is known in
        // either case.
        const bool known = cx_peerMgrGetExistingAtom(t, &pex->addr) != nullptr;
        added = cx_peerMgrEnsureAtomExists(t, &pex->addr, pex->port, pex->flags, seedProbability,
                                           source) != nullptr &&
                !known && t->isRunning;
    }
    cx_peerMgr* manager = session->peerMgr;
    // The exchange lets only the first new address queue a dial; later ones find the flag set and
    // rely on the call already waiting. It comes last in the condition so that the flag is set
    // only when a call really follows.
    if (added && manager != nullptr && !manager->dialSoonQueued.exchange(true))
        cx_runInEventThread(session, cx_peerMgrDialSoon, session);
}

// Fills out, which must have room for max entries, in address order; a small max therefore gives
// the lowest addresses.
size_t cx_peerMgrKnownPeers(const cx_torrent* tor, cx_pex* out, size_t max) {
    const Torrent* t = cx_peerMgrTorrentPeers(tor);
    if (t == nullptr)
        return 0;
    SessionLock lock(tor->session);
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

// Returns the count and hands the caller an array to free. The array is NULL only when the torrent
// has no peer data; with no matches it is allocated and the count is 0.
int cx_peerMgrGetPeers(cx_torrent* tor, cx_pex** setme_pex, uint8_t family, uint8_t mode, int max) {
    *setme_pex = nullptr;
    Torrent* t = cx_peerMgrTorrentPeers(tor);
    if (t == nullptr)
        return 0;
    SessionLock lock(tor->session);
    std::vector<peer_atom*> atoms;
    // Connected peers are listed without the seed, ban and blocklist filters below.
    if (mode == CX_PEERS_CONNECTED) {
        for (cx_peer* peer : t->peers)
            atoms.push_back(peer->atom);
    } else {
        for (peer_atom* atom : t->pool) {
            // Two seeds have nothing to give each other.
            if (cx_torrentIsSeed(tor) && cx_peerMgrAtomIsSeed(atom))
                continue;
            // A banned address is never handed out, also while it dials in again.
            if ((atom->flags2 & MYFLAG_BANNED) != 0)
                continue;
            // An address in use passes even if blocklisted, and the blocklist isn't consulted for
            // it.
            if (cx_peerMgrPeerIsInUse(t, atom) || !cx_peerMgrIsAtomBlocklisted(tor->session, atom))
                atoms.push_back(atom);
        }
    }
    // Best first, since the cut at cap below drops the tail: latest piece data, then better
    // source, then fewer failures.
    std::sort(atoms.begin(), atoms.end(), [](const peer_atom* a, const peer_atom* b) {
        if (a->piece_data_time != b->piece_data_time)
            return a->piece_data_time > b->piece_data_time;
        if (a->fromBest != b->fromBest)
            return a->fromBest < b->fromBest;
        return a->numFails < b->numFails;
    });
    const cx_address_type type = family == 0 ? CX_AF_INET : CX_AF_INET6;
    // Counted before the family filter, so the array can be larger than the result. A negative max
    // becomes 0 before the cast, which would turn it into a huge size.
    const size_t cap = std::min(atoms.size(), static_cast<size_t>(std::max(0, max)));
    cx_pex* pex = newPexArray(cap);
    size_t n = 0;
    for (size_t i = 0; i < atoms.size() && n < cap; ++i)
        if (atoms[i]->addr.type == type)
            pex[n++] = {atoms[i]->addr, atoms[i]->port, atoms[i]->flags};
    // Usefulness has decided who is in; the result itself goes out by address and port.
    std::qsort(pex, n, sizeof(cx_pex), cx_pexCompare);
    *setme_pex = pex;
    return static_cast<int>(n);
}

bool cx_peerMgrPeerIsSeed(const cx_torrent* tor, const cx_address* addr) {
    const Torrent* t = cx_peerMgrTorrentPeers(tor);
    if (t == nullptr)
        return false;
    SessionLock lock(tor->session);
    const peer_atom* atom = cx_peerMgrGetExistingAtom(t, addr);
    return atom != nullptr && cx_peerMgrAtomIsSeed(atom);
}

// An unknown address is ignored; no atom is made for it.
void cx_peerMgrSetUtpSupported(cx_torrent* tor, const cx_address* addr) {
    if (Torrent* t = cx_peerMgrTorrentPeers(tor))
        if (peer_atom* atom = cx_peerMgrGetExistingAtom(t, addr))
            atom->flags |= ADDED_F_UTP_FLAGS;
}

void cx_peerMgrSetUtpFailed(cx_torrent* tor, const cx_address* addr, bool failed) {
    if (Torrent* t = cx_peerMgrTorrentPeers(tor))
        if (peer_atom* atom = cx_peerMgrGetExistingAtom(t, addr))
            atom->utp_failed = failed;
}

// Covers the atoms known now; addresses learned later bring their own probability.
void cx_peerMgrMarkAllAsSeeds(cx_torrent* tor) {
    if (Torrent* t = cx_peerMgrTorrentPeers(tor)) {
        SessionLock lock(tor->session);
        for (peer_atom* atom : t->pool)
            cx_peerMgrAtomSetSeedProbability(atom, 100);
    }
}
