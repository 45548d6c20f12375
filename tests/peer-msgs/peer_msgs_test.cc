// The wire messages against scripted peers: what ends a connection and what is ignored with the
// connection kept, the queue of a peer's requests, and a peer that never reads what we send.
// Run by tests/net/lab.sh (the session listens on its peer port).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>

#include "libcorvex/bencode.h"
#include "libcorvex/metainfo.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/peer-msgs.h"
#include "libcorvex/torrent-stats.h"
#include "scripted_peer.h"

namespace {

struct HostileRow {
    const char* name;
    bool fast;  // the peer announces the Fast extension
    std::string bytes;
    bool dropped;  // else ignored with the connection kept
};

std::vector<HostileRow> hostileRows() {
    const std::string block(kBlockSize, 'x');
    return {
        {"keep-alive", true, u32(0), false},
        {"piece of length 9", true, messageWithLength(9, BT_PIECE, std::string(8, '\0')), true},
        // Only the header is sent: the length is refused before any payload is waited for.
        {"piece of length 16394", true, messageWithLength(16394, BT_PIECE), true},
        {"have of length 6", true, messageWithLength(6, BT_HAVE, std::string(5, '\0')), true},
        {"unknown id 10", true, message(10), true},
        {"have beyond the last piece", true, message(BT_HAVE, u32(kPieceCount)), true},
        {"bitfield of the wrong length", true, message(BT_BITFIELD, "\xff\xff"), true},
        {"extension message beyond the input limit", true, messageWithLength(1 << 20, BT_LTEP),
         true},
        {"fast message from a peer without it", false, message(BT_FEXT_HAVE_ALL), true},
        {"a second have-set", true,
         message(BT_BITFIELD, "\xf0") + message(BT_FEXT_HAVE_NONE) + message(BT_FEXT_HAVE_ALL),
         false},
        {"the same have twice", true, message(BT_HAVE, u32(3)) + message(BT_HAVE, u32(3)), false},
        {"misaligned block", true, message(BT_PIECE, u32(0) + u32(1) + block.substr(1)), false},
        {"block that leaves its piece", true,
         message(BT_PIECE, u32(kPieceCount - 1) + u32(kBlockSize) + block), false},
        {"block we did not ask for", true, message(BT_PIECE, u32(0) + u32(0) + block), false},
        {"extension handshake that is not bencoded", true, message(BT_LTEP, std::string("\0{}", 3)),
         false},
    };
}

// A new peer sends the row's bytes: dropped within a second and a half, or kept as the only peer.
void expectEnd(WireSession* s, int host, const HostileRow& row) {
    ScriptedPeer peer(s, host, row.fast);
    ASSERT_TRUE(peer.handshaken());
    peer.send(row.bytes);
    if (row.dropped) {
        EXPECT_TRUE(peer.closedWithin(1500));
    } else {
        EXPECT_FALSE(peer.closedWithin(1200));
        EXPECT_EQ(s->peers().size(), 1u);
    }
}

TEST(PeerMsgsTest, HostileInputEndsTheConnectionOrIsIgnored) {
    WireSession s(false);
    int host = 1;
    for (const HostileRow& row : hostileRows()) {
        SCOPED_TRACE(row.name);
        expectEnd(&s, host++, row);
    }
    // Nothing that came in was stored.
    EXPECT_EQ(cx_torrentStat(s.tor())->haveValid, 0u);
    EXPECT_EQ(cx_torrentStat(s.tor())->corruptEver, 0u);
}

TEST(PeerMsgsTest, BeforeTheMetadataHavesAreBounded) {
    WireSession s(false, nullptr, true);
    ASSERT_FALSE(cx_torrentHasMetadata(s.tor()));
    const HostileRow rows[] = {
        {"have of a piece beyond any we know", true, message(BT_HAVE, u32(100)), false},
        {"bitfield", true, message(BT_BITFIELD, "\xff\xff"), false},
        {"have no bitfield could hold", true, message(BT_HAVE, u32(0x7fffffff)), true},
        {"bitfield beyond the input limit", true, messageWithLength(1 << 20, BT_BITFIELD), true},
    };
    int host = 1;
    for (const HostileRow& row : rows) {
        SCOPED_TRACE(row.name);
        expectEnd(&s, host++, row);
        // Without the metadata only a have-all makes a seed.
        for (const cx_peer_stat& p : s.peers()) {
            EXPECT_FALSE(p.isSeed);
            EXPECT_LT(p.progress, 1.0f);
        }
    }
    ScriptedPeer all(&s, host++);
    ASSERT_TRUE(all.handshaken());
    all.send(message(BT_FEXT_HAVE_ALL));
    EXPECT_FALSE(all.closedWithin(1200));
    EXPECT_TRUE(s.peers().at(0).isSeed);
}

TEST(PeerMsgsTest, BeforeTheMetadataUploadOnlyMakesASeed) {
    WireSession s(false, nullptr, true);
    ASSERT_FALSE(cx_torrentHasMetadata(s.tor()));
    struct Row {
        const char* handshake;
        bool seed;
    } rows[] = {
        {"d11:upload_onlyi1ee", true},  {"d11:upload_onlyi2ee", true},
        {"d11:upload_onlyi0ee", false}, {"d11:upload_only1:1e", false},
        {"d4:reqqi250ee", false},
    };
    int host = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.handshake);
        ScriptedPeer peer(&s, host++);
        ASSERT_TRUE(peer.handshaken());
        peer.send(message(BT_LTEP, std::string(1, '\0') + row.handshake));
        EXPECT_FALSE(peer.closedWithin(1200));
        const std::vector<cx_peer_stat> peers = s.peers();
        ASSERT_EQ(peers.size(), 1u);
        EXPECT_EQ(peers[0].isSeed, row.seed);
        EXPECT_LT(peers[0].progress, 1.0f);
    }
}

// What a magnet torrent goes through once its metadata is complete: the info and the geometry,
// then the peer manager.
void completeMetadata(WireSession* s) {
    onEventThread(s->session(), [s] {
        const std::string meta = torrentMetainfo();
        cx_benc benc;
        ASSERT_EQ(cx_bencLoad(meta.data(), meta.size(), &benc, nullptr), 0);
        cx_info info{};
        const bool parsed = cx_metainfoParse(s->session(), &benc, &info, nullptr, nullptr);
        cx_bencFree(&benc);
        ASSERT_TRUE(parsed);
        cx_torrent* tor = s->tor();
        cx_sessionLock(s->session());
        cx_metainfoFree(&tor->info);
        tor->info = info;
        cx_cpDestruct(&tor->completion);  // sized again for the pieces now known
        cx_torrentInitGeometry(tor);
        cx_sessionUnlock(s->session());
        cx_peerMgrOnTorrentGotMetainfo(tor);
    });
}

TEST(PeerMsgsTest, TheMetadataSizesWhatPeersHave) {
    WireSession s(false, nullptr, true);
    struct Row {
        const char* name;
        std::string bytes;
        float progress;  // once the 8 pieces are known
    } rows[] = {
        {"have-all", message(BT_FEXT_HAVE_ALL), 1.0f},
        {"bitfield with bits beyond the last piece only",
         message(BT_BITFIELD, std::string("\x00\xff", 2)), 0.0f},
        {"bitfield of pieces 0 and 1", message(BT_BITFIELD, "\xc0"), 0.25f},
        {"have 3 and have 100", message(BT_HAVE, u32(3)) + message(BT_HAVE, u32(100)), 0.125f},
    };
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    for (const Row& row : rows) {
        peers.push_back(std::make_unique<ScriptedPeer>(&s, static_cast<int>(peers.size()) + 1));
        ASSERT_TRUE(peers.back()->handshaken());
        peers.back()->send(row.bytes);
    }
    WireSession::waitPulses(2);
    ASSERT_EQ(s.peers().size(), std::size(rows));
    completeMetadata(&s);
    ASSERT_TRUE(cx_torrentHasMetadata(s.tor()));
    const std::vector<cx_peer_stat> stats = s.peers();  // in address order, as the rows
    ASSERT_EQ(stats.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_FLOAT_EQ(stats[i].progress, rows[i].progress);
        EXPECT_EQ(stats[i].isSeed, rows[i].progress == 1.0f);
    }
    // The pieces are asked for now: the seed is asked for blocks once it unchokes us.
    ASSERT_TRUE(peers[0]->readUntil(BT_INTERESTED, nullptr, 12000));
    peers[0]->send(message(BT_UNCHOKE));
    WireMessage m;
    ASSERT_TRUE(peers[0]->readUntil(BT_REQUEST, &m));
    EXPECT_LT(m.word(0), static_cast<uint32_t>(kPieceCount));
}

// Unchoked for its interest (a free upload slot), then asks for blocks.
std::unique_ptr<ScriptedPeer> unchokedLeecher(WireSession* s, int host) {
    auto peer = std::make_unique<ScriptedPeer>(s, host);
    EXPECT_TRUE(peer->handshaken());
    WireMessage m;
    EXPECT_TRUE(peer->readUntil(BT_FEXT_HAVE_ALL, &m));
    peer->send(message(BT_INTERESTED));
    EXPECT_TRUE(peer->readUntil(BT_UNCHOKE, &m));
    return peer;
}

TEST(PeerMsgsTest, MessagesThatCameWithTheHandshakeAreAnswered) {
    const struct Row {
        const char* name;
        std::string withHandshake;
        bool dropped;
    } rows[] = {
        {"have-all and unchoke", message(BT_FEXT_HAVE_ALL) + message(BT_UNCHOKE), false},
        {"extension handshake, bitfield and unchoke",
         message(BT_LTEP, std::string(1, '\0') + "d1:md6:ut_pexi1ee4:reqqi250ee") +
             message(BT_BITFIELD, "\xff") + message(BT_UNCHOKE),
         false},
        {"bitfield of the wrong length", message(BT_BITFIELD, "\xff\xff"), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WireSession s(false);
        ScriptedPeer peer(&s, 1, true, row.withHandshake);
        ASSERT_TRUE(peer.handshaken());
        if (row.dropped) {
            EXPECT_TRUE(peer.closedWithin(1500));
            continue;
        }
        // Our interest in what it has, then requests, without another byte from the peer.
        WireMessage m;
        ASSERT_TRUE(peer.readUntil(BT_INTERESTED));
        ASSERT_TRUE(peer.readUntil(BT_REQUEST, &m));
        const uint32_t index = m.word(0), offset = m.word(1), length = m.word(2);
        ASSERT_LT(index, static_cast<uint32_t>(kPieceCount));
        peer.send(message(
            BT_PIECE,
            u32(index) + u32(offset) +
                torrentData().substr(static_cast<size_t>(index) * kPieceSize + offset, length)));
        // The block was taken, and the peer stays.
        EXPECT_FALSE(peer.closedWithin(600));
        const cx_stat* st = cx_torrentStat(s.tor());
        EXPECT_EQ(st->haveUnchecked + st->haveValid, length);
        EXPECT_EQ(st->corruptEver, 0u);
        EXPECT_GE(s.peers().at(0).progress, 1.0f);
    }
}

TEST(PeerMsgsTest, RequestsBeyondTheAnnouncedQueueAreRejected) {
    WireSession s(true);
    auto peer = unchokedLeecher(&s, 1);
    constexpr int kSent = 1000;  // more than the queue and what the socket takes meanwhile
    std::string burst;
    for (int i = 0; i < kSent; ++i)
        burst += request(BT_REQUEST, static_cast<uint32_t>(i % (kPieceCount - 1)), 0, kBlockSize);
    // Sent at once and not read for a while: the queue fills.
    peer->send(burst);
    cx_wait_msec(1000);
    const cx_peer_stat before = s.peers().at(0);
    EXPECT_LE(before.pendingReqsToClient, REQQ);
    // Rejects wait in the low-priority batch, opened at a pulse: ten seconds on it goes.
    WireSession::waitPulses(1);
    s.advance(11);
    int pieces = 0;
    int rejects = 0;
    for (WireMessage m = peer->read(2000); !m.eof && !m.timeout; m = peer->read(2000)) {
        pieces += m.id == BT_PIECE ? 1 : 0;
        rejects += m.id == BT_FEXT_REJECT ? 1 : 0;
    }
    const std::vector<cx_peer_stat> stats = s.peers();
    ASSERT_EQ(stats.size(), 1u);
    // Every request was served, rejected or is still queued; no more than the 512 we announce
    // were held, so those beyond, less what had gone out before the queue filled, were rejected.
    EXPECT_EQ(pieces + rejects + stats[0].pendingReqsToClient, kSent);
    EXPECT_GT(rejects, 0);
    EXPECT_GE(rejects, kSent - REQQ - before.blocksToPeer);
}

TEST(PeerMsgsTest, ServedBlocksHoldTheData) {
    WireSession s(true);
    auto peer = unchokedLeecher(&s, 1);
    const uint32_t last = kPieceCount - 1;
    const uint32_t lastLength = static_cast<uint32_t>(kTorrentSize % kPieceSize - kBlockSize);
    peer->send(request(BT_REQUEST, 2, kBlockSize, kBlockSize) +
               request(BT_REQUEST, last, kBlockSize, lastLength) +
               // Not a whole block of the piece: rejected.
               request(BT_REQUEST, last, kBlockSize, kBlockSize));
    WireMessage m;
    ASSERT_TRUE(peer->readUntil(BT_PIECE, &m));
    EXPECT_EQ(m.word(0), 2u);
    EXPECT_EQ(m.payload.substr(8), torrentData().substr(2 * kPieceSize + kBlockSize, kBlockSize));
    ASSERT_TRUE(peer->readUntil(BT_PIECE, &m));
    EXPECT_EQ(m.word(0), last);
    EXPECT_EQ(m.payload.substr(8), torrentData().substr(last * kPieceSize + kBlockSize));
    // The reject waits in the low-priority batch, opened at a pulse: ten seconds on it goes.
    WireSession::waitPulses(1);
    s.advance(11);
    ASSERT_TRUE(peer->readUntil(BT_FEXT_REJECT, &m));
    EXPECT_EQ(m.word(2), static_cast<uint32_t>(kBlockSize));
}

TEST(PeerMsgsTest, APeerThatNeverReadsIsDropped) {
    WireSession s(true);
    ScriptedPeer peer(&s, 1);
    ASSERT_TRUE(peer.handshaken());
    // Requests for a piece that does not exist: each one answered with a reject that the peer
    // never reads.
    const std::string one = request(BT_REQUEST, 99, 0, kBlockSize);
    std::string flood;
    for (int i = 0; i < 200000; ++i)
        flood += one;
    size_t sent = 0;
    bool closed = false;
    for (int round = 0; round < 100 && !closed && sent < flood.size(); ++round) {
        const ssize_t n = ::send(peer.fd(), flood.data() + sent, flood.size() - sent,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<size_t>(n);
        closed = n < 0 && errno != EAGAIN;
        cx_wait_msec(50);
    }
    EXPECT_TRUE(closed || peer.closedWithin(3000));
    EXPECT_TRUE(s.peers().empty());
}

}  // namespace
