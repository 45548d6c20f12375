/*
 * Walks a tree of nodes to share out transfer budget, and measures speed from short ring histories
 * kept in each node. A period starts in cx_bandwidthAllocate, which refills budgets down the tree,
 * gathers the connections, then lets them move chunks through the installed operations. Transfers
 * reported to cx_bandwidthUsed draw budgets down and feed the histories. cx_bandwidthClamp reads
 * both on its way up the tree, so its answers depend on that booking.
 */
#include "libcorvex/bandwidth.h"

#include <string.h>

#include <atomic>
#include <vector>

#include "libcorvex/crypto.h"
#include "libcorvex/cx-assert.h"
#include "libcorvex/log.h"
#include "libcorvex/utils.h"

namespace {

constexpr size_t kRoundRobinChunk = 3000;
// The probe is larger than one byte because braking scales and truncates: 1 * 0.8 would become 0
// and make a connection with budget look exhausted.
constexpr unsigned int kBandwidthLeftProbe = 1024;

std::atomic<unsigned int> nextUniqueKey{0};
std::atomic<const cx_peerIoOps*> peerIoOps{nullptr};

struct PooledPeer {
    cx_peerIo* io;
    cx_priority_t priority;
};

// Insertion and removal must share this order, since both search the sorted child list. Comparing
// avoids the wraparound that subtracting unsigned keys would give.
int compareByKey(const void* a, const void* b) {
    const unsigned int ka = static_cast<const cx_bandwidth*>(a)->uniqueKey;
    const unsigned int kb = static_cast<const cx_bandwidth*>(b)->uniqueKey;
    return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

void addToHistory(bratecontrol* r, uint64_t now, uint64_t size) {
    auto& newest = r->transfers[r->newest];
    // A clock that went back would keep the newest slot from ever ageing out.
    if (newest.date >= now + HISTORY_MSEC)
        newest.date = now > GRANULARITY_MSEC ? now - GRANULARITY_MSEC : 0;
    // A slot keeps the date of its first transfer. With a slot dated 1000, a transfer at 1200
    // joins it, while one at 1201 opens the next slot and overwrites the oldest.
    if (now <= newest.date + GRANULARITY_MSEC) {
        newest.size += size;
    } else {
        r->newest = (r->newest + 1) % HISTORY_SIZE;
        r->transfers[r->newest].date = now;
        r->transfers[r->newest].size = size;
    }
    // Drops the cached reading; otherwise a query in the same millisecond would miss these bytes.
    r->cache_time = 0;
}

// Sums slots from the newest backwards until one falls out of the window, relying on dates that
// descend in that direction. With a 2000 ms interval, 50000 bytes read as 25000 bytes per second.
// The cache is keyed by time alone, so one history must always be read with the same interval.
unsigned int getSpeed(bratecontrol* r, unsigned int interval_msec, uint64_t now) {
    if (now == 0)
        now = cx_time_msec();
    if (now != r->cache_time) {
        const int64_t cutoff = static_cast<int64_t>(now) - interval_msec;
        uint64_t bytes = 0;
        int i = r->newest;
        for (int seen = 0; seen<HISTORY_SIZE&& static_cast<int64_t>(r->transfers[i].date)> cutoff;
             ++seen) {
            bytes += r->transfers[i].size;
            i = (i + HISTORY_SIZE - 1) % HISTORY_SIZE;
        }
        r->cache_val =
            interval_msec > 0 ? static_cast<unsigned int>(bytes * 1000u / interval_msec) : 0;
        r->cache_time = now;
    }
    return r->cache_val;
}

// Slows a node down as its measured speed nears its limit.
unsigned int brakeNearLimit(cx_bandwidth* b, cx_direction dir, unsigned int byteCount,
                            uint64_t* now) {
    // The caller's zero is replaced by the clock here, so one clamp reads it at most once and
    // every ancestor is judged at the same instant.
    if (*now == 0)
        *now = cx_time_msec();
    const double current = getSpeed(&b->band[dir].raw, HISTORY_MSEC, *now);
    const double desired = b->band[dir].desiredSpeed_Bps;
    // A desired speed of 0 yields ratio 0 instead of a division by zero. At a limit of 100000, a
    // measured 95000 cuts 1000 bytes to 800, 85000 cuts them to 900, and anything above 100000
    // gives 0.
    const double r = desired >= 1 ? current / desired : 0;
    if (r > 1.0)
        return 0;
    if (r > 0.9)
        return static_cast<unsigned int>(byteCount * 0.8);
    if (r > 0.8)
        return static_cast<unsigned int>(byteCount * 0.9);
    return byteCount;
}

// Applies each node's budget and brake, then passes the reduced count to the parent, so the result
// never grows on the way up. The climb ends at the root, at a node that ignores its parent's
// limits, or once nothing is left.
unsigned int clampAt(cx_bandwidth* b, cx_direction dir, unsigned int byteCount, uint64_t* now) {
    if (b == nullptr)
        return byteCount;
    const cx_band& band = b->band[dir];
    if (band.isLimited) {
        if (byteCount > band.bytesLeft)
            byteCount = band.bytesLeft;
        if (byteCount > 0)
            byteCount = brakeNearLimit(b, dir, byteCount, now);
    }
    if (b->parent != nullptr && band.honorParentLimits && byteCount > 0)
        byteCount = clampAt(b->parent, dir, byteCount, now);
    return byteCount;
}

// Depth first from b: refills the budgets of limited nodes and gathers the connections with
// the priority they inherit.
void allocateBandwidth(cx_bandwidth* b, cx_priority_t parentPriority, cx_direction dir,
                       unsigned int period_msec, std::vector<PooledPeer>* pool,
                       const cx_peerIoOps* ops) {
    // The highest priority on the path wins: a child can raise what it inherits but not lower it.
    const cx_priority_t priority = b->priority > parentPriority ? b->priority : parentPriority;
    cx_band& band = b->band[dir];
    if (band.isLimited) {
        // The product is taken in 64 bits so that it cannot overflow. 100000 bytes per second over
        // 500 ms gives 50000; the assignment replaces any unused budget rather than adding to it.
        const uint64_t budget = static_cast<uint64_t>(band.desiredSpeed_Bps) * period_msec / 1000u;
        band.bytesLeft = budget > UINT32_MAX ? UINT32_MAX : static_cast<unsigned int>(budget);
    }
    if (b->peer != nullptr && ops != nullptr) {
        ops->setPriority(b->peer, priority);
        pool->push_back({b->peer, priority});
    }
    for (int i = 0, n = cx_ptrArraySize(&b->children); i < n; ++i)
        allocateBandwidth(static_cast<cx_bandwidth*>(cx_ptrArrayNth(&b->children, i)), priority,
                          dir, period_msec, pool, ops);
}

// Gives each connection a small chunk at a time, picked at random, until none can use more.
void roundRobin(std::vector<cx_peerIo*>& peers, cx_direction dir, const cx_peerIoOps* ops) {
    size_t n = peers.size();
    cx_deep("bandwidth", "%d peers to go round-robin for %s", static_cast<int>(n),
            dir == CX_DOWN ? "download" : "upload");
    while (n > 0) {
        const size_t i = static_cast<size_t>(cx_cryptoWeakRandInt(static_cast<int>(n)));
        const size_t used = ops->flush(peers[i], dir, kRoundRobinChunk);
        cx_deep("bandwidth", "peer #%d of %d used %d bytes in this pass", static_cast<int>(i),
                static_cast<int>(n), static_cast<int>(used));
        // A short chunk means this connection is done for the pass. It is swapped behind the live
        // range, which reorders the caller's vector; the loop ends only when every connection has
        // come up short.
        if (used < kRoundRobinChunk) {
            std::swap(peers[i], peers[n - 1]);
            --n;
        }
    }
}

}  // namespace

void cx_bandwidthSetPeerIoOps(const cx_peerIoOps* ops) {
    peerIoOps.store(ops);
}

// The parent is attached last because cx_bandwidthSetParent asserts the magic number and sorts by
// the unique key.
void cx_bandwidthConstruct(cx_bandwidth* b, cx_session* session, cx_bandwidth* parent) {
    memset(b, 0, sizeof(*b));
    b->session = session;
    b->children = CX_PTR_ARRAY_INIT;
    b->magicNumber = BANDWIDTH_MAGIC_NUMBER;
    b->uniqueKey = nextUniqueKey.fetch_add(1);
    b->band[CX_UP].honorParentLimits = true;
    b->band[CX_DOWN].honorParentLimits = true;
    cx_bandwidthSetParent(b, parent);
}

void cx_bandwidthDestruct(cx_bandwidth* b) {
    cx_bandwidthSetParent(b, nullptr);
    // Children left behind would point at freed memory; they become roots.
    for (int i = 0, n = cx_ptrArraySize(&b->children); i < n; ++i)
        static_cast<cx_bandwidth*>(cx_ptrArrayNth(&b->children, i))->parent = nullptr;
    cx_ptrArrayDestruct(&b->children, nullptr);
    // The fill also overwrites the magic number, so cx_isBandwidth rejects the node afterwards.
    memset(b, 0xFF, sizeof(*b));
}

bool cx_isBandwidth(const cx_bandwidth* b) {
    return b != nullptr && b->magicNumber == BANDWIDTH_MAGIC_NUMBER;
}

void cx_bandwidthSetParent(cx_bandwidth* b, cx_bandwidth* parent) {
    CX_ASSERT(cx_isBandwidth(b));
    CX_ASSERT(parent == nullptr || (cx_isBandwidth(parent) && parent != b));
    if (b->parent != nullptr) {
        cx_ptrArrayRemoveSorted(&b->parent->children, b, compareByKey);
        b->parent = nullptr;
    }
    if (parent != nullptr) {
        cx_ptrArrayInsertSorted(&parent->children, b, compareByKey);
        b->parent = parent;
    }
}

void cx_bandwidthAllocate(cx_bandwidth* b, cx_direction dir, unsigned int period_msec) {
    CX_ASSERT(cx_isBandwidth(b));
    const cx_peerIoOps* ops = peerIoOps.load();
    std::vector<PooledPeer> pool;
    allocateBandwidth(b, CX_PRI_LOW, dir, period_msec, &pool, ops);
    // Budgets have been refilled by now, even when no operations are installed.
    if (ops == nullptr)
        return;

    // Each list holds its own priority and every one above it, so that the budget left by
    // higher priorities goes to the lower ones.
    std::vector<cx_peerIo*> high, normal, low;
    for (const PooledPeer& p : pool) {
        // The reference taken here keeps each connection held through the rounds, until the
        // matching unref in the last loop.
        ops->ref(p.io);
        ops->flushOutgoingProtocolMsgs(p.io);
        // A high priority connection lands in all three lists, a normal one in two and a low one
        // in one.
        if (p.priority >= CX_PRI_HIGH)
            high.push_back(p.io);
        if (p.priority >= CX_PRI_NORMAL)
            normal.push_back(p.io);
        low.push_back(p.io);
    }
    roundRobin(high, dir, ops);
    roundRobin(normal, dir, ops);
    roundRobin(low, dir, ops);

    // Switching waits until all rounds are over, so it reflects the budget that is finally left.
    for (const PooledPeer& p : pool) {
        ops->setEnabled(p.io, dir, cx_peerIoHasBandwidthLeft(p.io, dir));
        ops->unref(p.io);
    }
}

unsigned int cx_bandwidthClamp(cx_bandwidth* b, cx_direction dir, unsigned int byteCount) {
    uint64_t now = 0;
    return clampAt(b, dir, byteCount, &now);
}

// Only piece data consumes budget, while the raw history counts everything. The subtraction stops
// at zero: 3000 bytes against 2000 left leaves 0, not a wrapped value. Ancestors are charged even
// when the node does not honour their limits.
void cx_bandwidthUsed(cx_bandwidth* b, cx_direction dir, size_t byteCount, bool isPieceData,
                      uint64_t now_msec) {
    for (; b != nullptr; b = b->parent) {
        cx_band& band = b->band[dir];
        if (band.isLimited && isPieceData)
            band.bytesLeft -=
                byteCount < band.bytesLeft ? static_cast<unsigned int>(byteCount) : band.bytesLeft;
        addToHistory(&band.raw, now_msec, byteCount);
        if (isPieceData)
            addToHistory(&band.piece, now_msec, byteCount);
    }
}

unsigned int cx_bandwidthGetRawSpeed_Bps(cx_bandwidth* b, uint64_t now_msec, cx_direction dir) {
    return getSpeed(&b->band[dir].raw, HISTORY_MSEC, now_msec);
}

unsigned int cx_bandwidthGetPieceSpeed_Bps(cx_bandwidth* b, uint64_t now_msec, cx_direction dir) {
    return getSpeed(&b->band[dir].piece, HISTORY_MSEC, now_msec);
}

bool cx_peerIoHasBandwidthLeft(cx_peerIo* io, cx_direction dir) {
    const cx_peerIoOps* ops = peerIoOps.load();
    return ops != nullptr && cx_bandwidthClamp(ops->bandwidth(io), dir, kBandwidthLeftProbe) > 0;
}
