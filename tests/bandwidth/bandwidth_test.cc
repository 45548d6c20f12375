#include "libcorvex/bandwidth.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "fake_peer_io.h"
#include "libcorvex/utils.h"

namespace {

constexpr uint64_t kStart = 10'000'000;  // ms; any clock far from 0
constexpr unsigned int kPeriodMsec = 500;

// A session root, one torrent under it and peer connections under the torrent.
struct Tree {
    uint64_t clock = kStart;
    cx_bandwidth root{};
    cx_bandwidth torrent{};
    std::vector<std::unique_ptr<cx_peerIo>> peers;

    Tree() {
        cx_bandwidthSetPeerIoOps(&fakePeerIoOps);
        cx_bandwidthConstruct(&root, nullptr, nullptr);
        cx_bandwidthConstruct(&torrent, nullptr, &root);
    }
    ~Tree() {
        for (auto& p : peers)
            cx_bandwidthDestruct(&p->bandwidth);
        cx_bandwidthDestruct(&torrent);
        cx_bandwidthDestruct(&root);
        cx_bandwidthSetPeerIoOps(nullptr);
    }
    cx_peerIo* addPeer(cx_bandwidth* parent) {
        peers.push_back(std::make_unique<cx_peerIo>());
        cx_peerIo* io = peers.back().get();
        cx_bandwidthConstruct(&io->bandwidth, nullptr, parent);
        cx_bandwidthSetPeer(&io->bandwidth, io);
        io->clock = &clock;
        return io;
    }
    void limit(cx_bandwidth* b, cx_direction dir, unsigned int Bps) {
        cx_bandwidthSetLimited(b, dir, true);
        cx_bandwidthSetDesiredSpeed_Bps(b, dir, Bps);
    }
    // One allocation period followed by the connections' own reads or writes, which go on
    // every 20 ms while their node allows (as socket events do between periods).
    void runPeriod(cx_direction dir, size_t bytesPerEvent) {
        cx_bandwidthAllocate(&root, dir, kPeriodMsec);
        for (uint64_t t = 20; t < kPeriodMsec; t += 20) {
            clock = clock + 20;
            for (size_t k = 0; k < peers.size(); ++k) {
                cx_peerIo* io = peers[(k + t / 20) % peers.size()].get();  // rotating order
                if (io->enabled[dir] && fakeFlush(io, dir, bytesPerEvent) == 0)
                    io->enabled[dir] = false;
            }
        }
        clock = clock + 20;
    }
};

double jainIndex(const std::vector<double>& x) {
    const double sum = std::accumulate(x.begin(), x.end(), 0.0);
    double squares = 0;
    for (double v : x)
        squares += v * v;
    return squares > 0 ? sum * sum / (static_cast<double>(x.size()) * squares) : 0;
}

// Ten connections under a 1 MB/s session limit for 200 periods: the budget is spent and shared
// fairly, in either direction.
TEST(Bandwidth, TenConnectionsShareTheSessionLimit) {
    for (cx_direction dir : {CX_DOWN, CX_UP}) {
        SCOPED_TRACE(dir == CX_DOWN ? "download" : "upload");
        Tree tree;
        constexpr unsigned int kLimit = 1'000'000;
        tree.limit(&tree.root, dir, kLimit);
        for (int i = 0; i < 10; ++i)
            tree.addPeer(&tree.torrent);
        constexpr int kPeriods = 200;
        for (int p = 0; p < kPeriods; ++p)
            tree.runPeriod(dir, 4000);

        std::vector<double> shares;
        double total = 0;
        for (const auto& io : tree.peers) {
            shares.push_back(static_cast<double>(io->moved[dir]));
            total += static_cast<double>(io->moved[dir]);
            EXPECT_EQ(0u, io->moved[1 - dir]);
            EXPECT_EQ(1, io->refCount);  // references dropped after each period
        }
        const double budget = double(kLimit) * kPeriods * kPeriodMsec / 1000;
        EXPECT_LE(total, budget);
        EXPECT_NEAR(total, budget, budget * 0.01) << "moved " << total << " of " << budget;
        EXPECT_GE(jainIndex(shares), 0.95);
        printf("%s: moved %.0f of %.0f bytes (%.3f %%), Jain index %.4f\n",
               dir == CX_DOWN ? "download" : "upload", total, budget, 100 * total / budget,
               jainIndex(shares));
    }
}

TEST(Bandwidth, HighPriorityIsServedFirst) {
    Tree tree;
    cx_bandwidth urgent{};
    cx_bandwidthConstruct(&urgent, nullptr, &tree.root);
    urgent.priority = CX_PRI_HIGH;
    tree.limit(&tree.root, CX_UP, 30000);  // 15,000 bytes a period
    std::vector<cx_peerIo*> normal;
    for (int i = 0; i < 5; ++i)
        normal.push_back(tree.addPeer(&tree.torrent));
    cx_peerIo* first = tree.addPeer(&urgent);

    cx_bandwidthAllocate(&tree.root, CX_UP, kPeriodMsec);
    EXPECT_EQ(CX_PRI_HIGH, first->priority);
    EXPECT_EQ(15000u, first->moved[CX_UP]);
    for (cx_peerIo* io : normal) {
        EXPECT_EQ(CX_PRI_NORMAL, io->priority);
        EXPECT_EQ(0u, io->moved[CX_UP]);
        EXPECT_FALSE(io->enabled[CX_UP]);  // no budget left for them
    }
    EXPECT_FALSE(first->enabled[CX_UP]);
    // Nothing was read in the other direction.
    EXPECT_EQ(0u, first->moved[CX_DOWN]);
    cx_bandwidthDestruct(&first->bandwidth);
    tree.peers.pop_back();
    cx_bandwidthDestruct(&urgent);
}

TEST(Bandwidth, BudgetOfAPeriod) {
    struct Case {
        unsigned int Bps;
        unsigned int period;
        unsigned int budget;
    };
    const std::vector<Case> cases = {
        {100 * 1024, 500, 51200},          // 100 KB/s in units of 1024
        {10 * 1024 * 1024, 500, 5242880},  // high limits do not wrap
        {4000000000u, 2000, 4294967295u},  // capped rather than wrapped
        {1, 500, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bps);
        Tree tree;
        tree.limit(&tree.root, CX_DOWN, c.Bps);
        cx_bandwidthAllocate(&tree.root, CX_DOWN, c.period);
        EXPECT_EQ(c.budget, tree.root.band[CX_DOWN].bytesLeft);
        EXPECT_EQ(0u, tree.root.band[CX_UP].bytesLeft);  // not limited: not refilled
    }
}

// Clamping slows a node down as its measured speed (of that direction) nears its limit.
TEST(Bandwidth, ClampNearTheLimit) {
    struct Case {
        unsigned int measuredPercent;
        unsigned int clamped;
    };
    const std::vector<Case> cases = {{0, 1000}, {50, 1000}, {80, 1000}, {85, 900},
                                     {90, 900}, {95, 800},  {100, 800}, {101, 0}};
    for (cx_direction dir : {CX_DOWN, CX_UP}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(dir == CX_DOWN ? "down " : "up ") +
                         std::to_string(c.measuredPercent) + "%");
            Tree tree;
            tree.limit(&tree.root, dir, 10000);
            cx_bandwidthAllocate(&tree.root, dir, 1000);
            // Protocol bytes: they count in the speed but not against the budget.
            const uint64_t bytes = 2 * 10000 * c.measuredPercent / 100;
            if (bytes > 0)
                cx_bandwidthUsed(&tree.root, dir, bytes, false, cx_time_msec());
            // The other direction is busy far beyond any limit; it must not matter.
            cx_bandwidthUsed(&tree.root, static_cast<cx_direction>(1 - dir), 10000000, false,
                             cx_time_msec());
            EXPECT_EQ(c.clamped, cx_bandwidthClamp(&tree.root, dir, 1000));
        }
    }
}

TEST(Bandwidth, ParentLimitsAndBudgets) {
    Tree tree;
    tree.limit(&tree.root, CX_DOWN, 20);       // 10 bytes a period
    tree.limit(&tree.torrent, CX_DOWN, 4000);  // 2000 bytes a period
    cx_bandwidthAllocate(&tree.root, CX_DOWN, kPeriodMsec);
    EXPECT_EQ(10u, cx_bandwidthClamp(&tree.torrent, CX_DOWN, 5000));
    EXPECT_TRUE(cx_bandwidthHonorParentLimits(&tree.torrent, CX_DOWN, false));
    EXPECT_FALSE(cx_bandwidthHonorParentLimits(&tree.torrent, CX_DOWN, false));
    EXPECT_EQ(2000u, cx_bandwidthClamp(&tree.torrent, CX_DOWN, 5000));
    EXPECT_EQ(5000u, cx_bandwidthClamp(nullptr, CX_DOWN, 5000));

    // Piece data uses up the budget of every limited node on the way up; protocol data not.
    cx_bandwidthUsed(&tree.torrent, CX_DOWN, 1500, true, tree.clock);
    EXPECT_EQ(500u, tree.torrent.band[CX_DOWN].bytesLeft);
    EXPECT_EQ(0u, tree.root.band[CX_DOWN].bytesLeft);  // not below 0
    cx_bandwidthUsed(&tree.torrent, CX_DOWN, 400, false, tree.clock);
    EXPECT_EQ(500u, tree.torrent.band[CX_DOWN].bytesLeft);
    EXPECT_EQ(950u, cx_bandwidthGetRawSpeed_Bps(&tree.root, tree.clock, CX_DOWN));
    EXPECT_EQ(750u, cx_bandwidthGetPieceSpeed_Bps(&tree.root, tree.clock, CX_DOWN));
}

TEST(Bandwidth, SpeedHistory) {
    Tree tree;
    cx_bandwidth* b = &tree.root;
    const uint64_t t = kStart;
    // Three bookings within 200 ms share one slot.
    cx_bandwidthUsed(b, CX_UP, 500, true, t);
    const int slot = b->band[CX_UP].piece.newest;
    cx_bandwidthUsed(b, CX_UP, 500, true, t + 100);
    cx_bandwidthUsed(b, CX_UP, 500, true, t + 200);
    EXPECT_EQ(slot, b->band[CX_UP].piece.newest);
    EXPECT_EQ(1500u, b->band[CX_UP].piece.transfers[slot].size);
    EXPECT_EQ(750u, cx_bandwidthGetPieceSpeed_Bps(b, t + 200, CX_UP));
    // A later booking opens a new slot; old slots leave the 2-second window.
    cx_bandwidthUsed(b, CX_UP, 1000, true, t + 201);
    EXPECT_EQ(1250u, cx_bandwidthGetPieceSpeed_Bps(b, t + 300, CX_UP));
    EXPECT_EQ(500u, cx_bandwidthGetPieceSpeed_Bps(b, t + 2100, CX_UP));
    EXPECT_EQ(0u, cx_bandwidthGetPieceSpeed_Bps(b, t + 2201, CX_UP));
    // Ten slots at most: the eleventh overwrites the oldest.
    for (uint64_t i = 1; i <= 11; ++i)
        cx_bandwidthUsed(b, CX_DOWN, 100, false, t + i * 201);
    EXPECT_EQ(500u, cx_bandwidthGetRawSpeed_Bps(b, t + 11 * 201, CX_DOWN));
}

TEST(Bandwidth, ClockStepBackwardsStillCounts) {
    Tree tree;
    cx_bandwidth* b = &tree.root;
    cx_bandwidthUsed(b, CX_DOWN, 1000, false, kStart);
    const uint64_t back = kStart - 5000;
    cx_bandwidthUsed(b, CX_DOWN, 2000, false, back);
    const bratecontrol& raw = b->band[CX_DOWN].raw;
    EXPECT_EQ(back - GRANULARITY_MSEC, raw.transfers[raw.newest].date);
    EXPECT_EQ(1500u, cx_bandwidthGetRawSpeed_Bps(b, back, CX_DOWN));
}

TEST(Bandwidth, ChildrenInKeyOrder) {
    Tree tree;
    std::vector<cx_peerIo*> visits;
    cx_peerIo* a = tree.addPeer(nullptr);
    cx_peerIo* b = tree.addPeer(nullptr);
    cx_peerIo* c = tree.addPeer(nullptr);
    for (cx_peerIo* io : {c, a, b}) {
        io->visits = &visits;
        io->pending[CX_DOWN] = 0;
        cx_bandwidthSetParent(&io->bandwidth, &tree.torrent);
    }
    cx_bandwidthAllocate(&tree.root, CX_DOWN, kPeriodMsec);
    ASSERT_EQ(3u, visits.size());
    EXPECT_EQ(a, visits[0]);
    EXPECT_EQ(b, visits[1]);
    EXPECT_EQ(c, visits[2]);
    // Unlimited: every connection is left reading.
    EXPECT_TRUE(a->enabled[CX_DOWN] && b->enabled[CX_DOWN] && c->enabled[CX_DOWN]);

    // Moving a node takes it out of its old parent's list.
    cx_bandwidthSetParent(&b->bandwidth, &tree.root);
    EXPECT_EQ(2, cx_ptrArraySize(&tree.torrent.children));
    EXPECT_EQ(2, cx_ptrArraySize(&tree.root.children));
    cx_bandwidthSetParent(&b->bandwidth, nullptr);
    EXPECT_EQ(1, cx_ptrArraySize(&tree.root.children));
}

TEST(Bandwidth, DestroyedNodesAreRecognisable) {
    Tree tree;
    cx_bandwidth child{};
    cx_bandwidthConstruct(&child, nullptr, &tree.torrent);
    EXPECT_TRUE(cx_isBandwidth(&child));
    EXPECT_TRUE(cx_bandwidthAreParentLimitsHonored(&child, CX_UP));
    EXPECT_FALSE(cx_bandwidthIsLimited(&child, CX_UP));
    EXPECT_TRUE(cx_bandwidthSetDesiredSpeed_Bps(&child, CX_UP, 5));
    EXPECT_FALSE(cx_bandwidthSetDesiredSpeed_Bps(&child, CX_UP, 5));
    EXPECT_EQ(5.0, cx_bandwidthGetDesiredSpeed_Bps(&child, CX_UP));
    EXPECT_GT(child.uniqueKey, tree.torrent.uniqueKey);
    cx_bandwidthDestruct(&child);
    EXPECT_FALSE(cx_isBandwidth(&child));
    EXPECT_EQ(0, cx_ptrArraySize(&tree.torrent.children));
    // A parent that goes first leaves its children as roots, not pointing at freed memory.
    cx_bandwidth parent{}, orphan{};
    cx_bandwidthConstruct(&parent, nullptr, nullptr);
    cx_bandwidthConstruct(&orphan, nullptr, &parent);
    cx_bandwidthDestruct(&parent);
    EXPECT_EQ(nullptr, orphan.parent);
    cx_bandwidthDestruct(&orphan);
}

TEST(Bandwidth, ProtocolMessagesGoOutFirst) {
    Tree tree;
    cx_peerIo* io = tree.addPeer(&tree.torrent);
    io->pending[CX_DOWN] = 7000;
    io->protocolQueued = 68;
    cx_bandwidthAllocate(&tree.root, CX_DOWN, kPeriodMsec);
    EXPECT_EQ(0u, io->protocolQueued);
    EXPECT_EQ(7000u, io->moved[CX_DOWN]);  // unlimited: everything waiting moves
    EXPECT_EQ(34u, cx_bandwidthGetRawSpeed_Bps(&tree.root, tree.clock, CX_UP));
}

}  // namespace
