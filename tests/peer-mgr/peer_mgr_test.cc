// The peer manager against scripted peers, on a clock the test moves: idle peers closed at the
// limits, corrupt data banning a seed while an honest one completes the download, unchoking
// within the upload slots and the optimistic unchoke, the flag strings, a replaced have-set
// leaving the counts, the order in which pieces are asked for, known addresses merged and handed
// out, and whom it dials when (addresses made local to the lab namespace). Run by tests/net/lab.sh
// (the session listens on its peer port; the test adds local routes).
#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <memory>

#include "libcorvex/bencode.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/peer-msgs.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/utils.h"
#include "scripted_peer.h"
#include "tests/kit/slowdown.h"

namespace {

uint32_t pieceBytes(uint32_t piece) {
    return piece + 1 == kPieceCount ? static_cast<uint32_t>(kTorrentSize % kPieceSize)
                                    : static_cast<uint32_t>(kPieceSize);
}

struct IdleRow {
    int peerLimit;
    int idleSecs;
    bool closed;
};

TEST(PeerMgrTest, IdlePeersAreClosedAtTheLimits) {
    // With a full torrent the limit is 60 seconds; with 1 peer of 50 allowed it is
    // 300 - 240 * 1/45 = 294.
    const IdleRow rows[] = {{1, 59, false}, {1, 61, true}, {50, 293, false}, {50, 296, true}};
    for (const IdleRow& row : rows) {
        SCOPED_TRACE(testing::Message() << "limit " << row.peerLimit << ", idle " << row.idleSecs);
        WireSession s(true);
        cx_torrentSetPeerLimit(s.tor(), static_cast<uint16_t>(row.peerLimit));
        ScriptedPeer peer(&s, 1);
        ASSERT_TRUE(peer.handshaken());
        WireSession::waitPulses(1);
        ASSERT_EQ(s.peers().size(), 1u);
        s.advance(row.idleSecs);
        EXPECT_EQ(peer.closedWithin(1500), row.closed);
    }
}

// Answers every request with the block's bytes (honest) or with garbage of the right size until
// done says so, for at most 30 seconds; true when our side closed the connection.
bool serveRequests(ScriptedPeer* peer, bool honest, const std::function<bool()>& done) {
    peer->send(message(BT_FEXT_HAVE_ALL));
    bool unchoked = false;
    const uint64_t deadline = cx_time_msec() + 30000;
    while (!done() && cx_time_msec() < deadline) {
        const WireMessage m = peer->read(500);
        if (m.eof)
            return true;
        if (m.timeout || m.keepAlive)
            continue;
        if (m.id == BT_INTERESTED && !unchoked) {
            peer->send(message(BT_UNCHOKE));
            unchoked = true;
        }
        if (m.id != BT_REQUEST)
            continue;
        const uint32_t index = m.word(0);
        const uint32_t offset = m.word(1);
        const uint32_t length = m.word(2);
        const std::string bytes =
            honest ? torrentData().substr(static_cast<size_t>(index) * kPieceSize + offset, length)
                   : std::string(length, '\x5a');
        peer->send(message(BT_PIECE, u32(index) + u32(offset) + bytes));
    }
    return false;
}

// Takes the connections the manager dials to a subnet (made local to the lab namespace while it
// lives) on one port, and tells which addresses were dialed; each connection fails at once: closed
// unread (the address then counts as unreachable) or after 100 bytes that are no handshake.
class Dialed {
public:
    static constexpr uint16_t kPort = 7001;
    explicit Dialed(const std::string& subnet = "198.18.64.0/24", uint16_t port = kPort)
        : subnet_(subnet) {
        EXPECT_EQ(system(("ip route replace local " + subnet_ + " dev lo").c_str()), 0);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        EXPECT_EQ(listen(fd_, 64), 0);
    }
    ~Dialed() {
        close(fd_);
        EXPECT_EQ(system(("ip route del local " + subnet_ + " dev lo").c_str()), 0);
    }
    void answerWithJunk(const std::string& address) { answering_.insert(address); }
    std::vector<std::string> order;
    // The addresses dialed within msec (in order into `order`). A busy machine may run the
    // session's pulses late: while fewer than `awaited` addresses have come, the window stretches
    // (to a bound that only catches a hang).
    std::set<std::string> collect(int msec, size_t awaited = 0) {
        std::set<std::string> dialed;
        order.clear();
        const uint64_t start = cx_time_msec();
        const uint64_t window = start + static_cast<uint64_t>(msec);
        const uint64_t bound =
            start + static_cast<uint64_t>(pelloranScaled(std::chrono::seconds(30)).count());
        for (uint64_t now = start;; now = cx_time_msec()) {
            const uint64_t deadline = dialed.size() < awaited ? bound : window;
            if (now >= deadline)
                break;
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(deadline - now)) <= 0)
                continue;
            sockaddr_in local{};
            socklen_t len = sizeof(local);
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
            dialed.insert(text);
            order.push_back(text);
            if (answering_.count(text) != 0) {
                const std::string junk(100, 'x');
                EXPECT_EQ(write(c, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
            }
            close(c);
        }
        return dialed;
    }

private:
    std::string subnet_;
    int fd_ = -1;
    std::set<std::string> answering_;
};

TEST(PeerMgrTest, ACorruptSeedIsBannedAndAnHonestOneCompletesTheDownload) {
    WireSession s(false);
    {
        ScriptedPeer bad(&s, 1);
        ASSERT_TRUE(bad.handshaken());
        EXPECT_TRUE(serveRequests(&bad, false, [] { return false; }));
        // Closed after its fifth corrupt piece: whole pieces booked as corrupt (of 32 KiB, or
        // the last one's 20000 bytes), at least five (checks already running when it was closed
        // may book a few more), nothing kept.
        const uint64_t corrupt = cx_torrentStat(s.tor())->corruptEver;
        const uint64_t shortPiece = pieceBytes(kPieceCount - 1);
        bool fiveOrMorePieces = false;
        for (uint64_t shortOnes = 0; shortOnes * shortPiece <= corrupt; ++shortOnes) {
            const uint64_t rest = corrupt - shortOnes * shortPiece;
            fiveOrMorePieces |= rest % kPieceSize == 0 && rest / kPieceSize + shortOnes >= 5;
        }
        EXPECT_TRUE(fiveOrMorePieces) << corrupt;
        EXPECT_EQ(cx_torrentStat(s.tor())->haveValid, 0u);
    }
    {
        // The banned address is not taken again.
        ScriptedPeer again(&s, 1);
        EXPECT_TRUE(again.closedWithin(1500));
    }
    {
        // Nor dialed, long after, while another address is.
        Dialed dialed("198.18.9.0/24", 6881);
        cx_pex other{};
        ASSERT_TRUE(cx_address_from_string(&other.addr, "198.18.9.3"));
        other.port = htons(6881);
        cx_peerMgrAddPex(s.tor(), CX_PEER_FROM_TRACKER, &other, -1);
        s.advance(3600);
        EXPECT_EQ(dialed.collect(1300, 1), std::set<std::string>{"198.18.9.3"});
    }
    ScriptedPeer honest(&s, 2);
    ASSERT_TRUE(honest.handshaken());
    serveRequests(&honest, true, [&] { return cx_torrentStat(s.tor())->percentDone >= 1.0f; });
    EXPECT_EQ(cx_torrentStat(s.tor())->percentDone, 1.0f);
    EXPECT_EQ(cx_torrentStat(s.tor())->haveValid, kTorrentSize);
    // The file is whole once the cache is flushed: when the torrent stops.
    cx_torrentStop(s.tor());
    for (int i = 0; i < 200 && cx_torrentStat(s.tor())->activity != CX_STATUS_STOPPED; ++i)
        cx_wait_msec(10);
    WireSession::waitPulses(1);
    EXPECT_EQ(readFile(s.downloadDir() + "/wire.bin"), torrentData());
}

int countFlag(const std::vector<cx_peer_stat>& peers, char flag) {
    return static_cast<int>(std::count_if(peers.begin(), peers.end(), [&](const cx_peer_stat& p) {
        return strchr(p.flagStr, flag) != nullptr;
    }));
}

std::unique_ptr<WireSession> sessionWith(bool seed, const char* key, int value) {
    cx_benc extra;
    cx_bencInitDict(&extra, 1);
    cx_bencDictAddInt(&extra, key, value);
    auto s = std::make_unique<WireSession>(seed, &extra);
    cx_bencFree(&extra);
    return s;
}

TEST(PeerMgrTest, UnchokedPeersStayWithinTheSlotsAndTheOptimisticUnchoke) {
    auto session = sessionWith(true, "upload-slots-per-torrent", 2);
    WireSession& s = *session;
    std::vector<std::unique_ptr<ScriptedPeer>> leechers;
    for (int host = 1; host <= 5; ++host) {
        leechers.push_back(std::make_unique<ScriptedPeer>(&s, host));
        ASSERT_TRUE(leechers.back()->handshaken());
        leechers.back()->send(message(BT_INTERESTED));
    }
    // Two slots are taken at once; the next rechoke (ten seconds) adds the optimistic one.
    int most = 0;
    std::vector<cx_peer_stat> peers;
    for (int i = 0; i < 28; ++i) {
        cx_wait_msec(500);
        peers = s.peers();
        ASSERT_EQ(peers.size(), 5u);
        const int unchoked = countFlag(peers, 'U');
        most = std::max(most, unchoked);
        if (countFlag(peers, 'O') == 1 && i >= 4)
            break;
    }
    EXPECT_EQ(most, 3);
    EXPECT_EQ(countFlag(peers, 'O'), 1);
    std::multiset<std::string> flags;
    for (const cx_peer_stat& p : peers)
        flags.insert(p.flagStr);
    // Incoming, plaintext, interested; we are a seed and want nothing from them.
    EXPECT_EQ(flags, (std::multiset<std::string>{"UI", "UI", "OUI", "uI", "uI"}));
}

// A peer that took a free upload slot moments before a rechoke ranks it out cannot be choked yet
// (choke changes wait ten seconds); it must still count against the slots, or a peer ranked in
// over it and the optimistic one make two beyond the slots.
TEST(PeerMgrTest, APeerHeldInAFreeSlotCountsAgainstTheSlots) {
    auto session = sessionWith(false, "upload-slots-per-torrent", 1);
    WireSession& s = *session;
    auto interested = [&](int host) {
        auto peer = std::make_unique<ScriptedPeer>(&s, host);
        EXPECT_TRUE(peer->handshaken());
        peer->send(message(BT_INTERESTED));
        return peer;
    };
    // The first takes the free slot; at the next rechoke the second becomes the optimistic one.
    auto first = interested(1);
    ASSERT_TRUE(first->readUntil(BT_UNCHOKE));
    auto optimistic = interested(2);
    ASSERT_TRUE(optimistic->readUntil(BT_UNCHOKE, nullptr, 12000));
    const uint64_t nextRechoke = cx_time_msec() + 10000;
    // A peer that will send us blocks, and so rank above the newcomer below at the rechoke (all
    // pieces but the last: a seed would not be unchoked at all).
    auto fast = std::make_unique<ScriptedPeer>(&s, 4);
    ASSERT_TRUE(fast->handshaken());
    fast->send(message(BT_BITFIELD, "\xfe"));
    // The slot frees; a newcomer takes it, on a clock that then stays within its ten seconds.
    s.advance(20);
    first.reset();
    auto held = interested(3);
    ASSERT_TRUE(held->readUntil(BT_UNCHOKE));
    fast->send(message(BT_INTERESTED));
    std::vector<std::pair<uint32_t, uint32_t>> asked;
    uint64_t nextBlock = 0;
    int most = 0;
    while (cx_time_msec() < nextRechoke + 1500) {
        const WireMessage m = fast->read(100);
        ASSERT_FALSE(m.eof);
        if (!m.timeout && m.id == BT_INTERESTED)
            fast->send(message(BT_UNCHOKE));
        if (!m.timeout && m.id == BT_REQUEST)
            asked.emplace_back(m.word(0), m.word(1));
        if (!asked.empty() && cx_time_msec() >= nextBlock) {
            const auto [index, offset] = asked.front();
            asked.erase(asked.begin());
            const size_t at = static_cast<size_t>(index) * kPieceSize + offset;
            fast->send(
                message(BT_PIECE, u32(index) + u32(offset) + torrentData().substr(at, kBlockSize)));
            nextBlock = cx_time_msec() + 700;
        }
        most = std::max(most, countFlag(s.peers(), 'U'));
    }
    EXPECT_LE(most, 2);
    EXPECT_GT(cx_torrentStat(s.tor())->haveValid, 0u);
}

TEST(PeerMgrTest, AReplacedHaveSetLeavesTheCounts) {
    WireSession s(false);
    ScriptedPeer peer(&s, 1);
    ASSERT_TRUE(peer.handshaken());
    // Pieces 0 and 1; our requests for them make the counts.
    peer.send(message(BT_BITFIELD, "\xc0"));
    ASSERT_TRUE(peer.readUntil(BT_INTERESTED));
    peer.send(message(BT_UNCHOKE));
    ASSERT_TRUE(peer.readUntil(BT_REQUEST));
    EXPECT_EQ(cx_torrentStat(s.tor())->desiredAvailable, 2u * kPieceSize);
    peer.send(message(BT_FEXT_HAVE_NONE));
    WireSession::waitPulses(1);
    EXPECT_EQ(cx_torrentStat(s.tor())->desiredAvailable, 0u);
    peer.send(message(BT_HAVE, u32(3)));
    WireSession::waitPulses(1);
    EXPECT_EQ(cx_torrentStat(s.tor())->desiredAvailable, static_cast<uint64_t>(kPieceSize));
}

// The order in which pieces are asked for: a file's first and last pieces (high priority)
// first, a piece begun before another is begun, then the rarest. One peer holds every piece,
// another all but the last two: the first four blocks asked of the first peer are those of
// pieces 0 and 7 (the last piece is two blocks too), the next two those of piece 6.
TEST(PeerMgrTest, PiecesAreAskedForByPriorityThenTheRarestFirst) {
    WireSession s(false);
    ScriptedPeer common(&s, 1);
    ScriptedPeer full(&s, 2);
    ASSERT_TRUE(common.handshaken());
    ASSERT_TRUE(full.handshaken());
    common.send(message(BT_BITFIELD, "\xfc"));  // pieces 0-5
    ASSERT_TRUE(common.readUntil(BT_INTERESTED));
    full.send(message(BT_BITFIELD, "\xff"));
    ASSERT_TRUE(full.readUntil(BT_INTERESTED));
    full.send(message(BT_UNCHOKE));
    std::vector<uint32_t> pieces;
    WireMessage m;
    while (pieces.size() < 6 && full.readUntil(BT_REQUEST, &m)) {
        pieces.push_back(m.word(0));
        const size_t at = static_cast<size_t>(m.word(0)) * kPieceSize + m.word(1);
        full.send(message(BT_PIECE,
                          u32(m.word(0)) + u32(m.word(1)) + torrentData().substr(at, m.word(2))));
    }
    ASSERT_EQ(pieces.size(), 6u);
    std::sort(pieces.begin(), pieces.begin() + 4);
    EXPECT_EQ(pieces, (std::vector<uint32_t>{0, 0, 7, 7, 6, 6}));
}

cx_pex pexOf(const char* address, uint8_t flags = 0, uint16_t port = 6881) {
    cx_pex pex{};
    EXPECT_TRUE(cx_address_from_string(&pex.addr, address)) << address;
    pex.port = htons(port);
    pex.flags = flags;
    return pex;
}

std::vector<std::string> addressesOf(const cx_pex* pex, int count) {
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i)
        v.push_back(cx_address_to_string(&pex[i].addr));
    return v;
}

std::vector<std::string> getPeers(cx_torrent* tor, uint8_t family, uint8_t mode, int max) {
    cx_pex* pex = nullptr;
    const int n = cx_peerMgrGetPeers(tor, &pex, family, mode, max);
    std::vector<std::string> v = addressesOf(pex, n);
    cx_free(pex);
    return v;
}

TEST(PeerMgrTest, AnAddressLearntTwiceKeepsItsSeedStateAndGainsFlags) {
    WireSession s(false);
    cx_torrentStop(s.tor());  // no connection attempts meanwhile
    struct Row {
        const char* address;
        int8_t firstSeed, secondSeed;
        uint8_t firstFlags, secondFlags;
        bool seed;
        uint8_t flags;
    } rows[] = {
        // Only an unknown seed probability is replaced; the flags are OR-ed in either way.
        {"198.18.20.1", -1, 100, ADDED_F_ENCRYPTION_FLAG, 0, true,
         ADDED_F_ENCRYPTION_FLAG | ADDED_F_SEED_FLAG},
        {"198.18.20.2", 0, 100, 0, ADDED_F_UTP_FLAGS, false, ADDED_F_UTP_FLAGS},
        {"198.18.20.3", 100, 0, 0, 0, true, ADDED_F_SEED_FLAG},
        {"198.18.20.4", 50, -1, ADDED_F_CONNECTABLE, ADDED_F_ENCRYPTION_FLAG, false,
         ADDED_F_CONNECTABLE | ADDED_F_ENCRYPTION_FLAG},
        // A flag alone makes no seed: the probability does.
        {"198.18.20.5", -1, -1, 0, ADDED_F_SEED_FLAG, false, ADDED_F_SEED_FLAG},
    };
    for (const Row& row : rows) {
        const cx_pex first = pexOf(row.address, row.firstFlags);
        const cx_pex second = pexOf(row.address, row.secondFlags, 6999);
        cx_peerMgrAddPex(s.tor(), CX_PEER_FROM_TRACKER, &first, row.firstSeed);
        cx_peerMgrAddPex(s.tor(), CX_PEER_FROM_PEX, &second, row.secondSeed);
    }
    // Never atoms: port 0, loopback, link-local.
    const cx_pex refused[] = {pexOf("198.18.20.9", 0, 0), pexOf("127.0.0.1"), pexOf("fe80::1")};
    for (const cx_pex& pex : refused)
        cx_peerMgrAddPex(s.tor(), CX_PEER_FROM_TRACKER, &pex, -1);
    cx_pex known[16];
    ASSERT_EQ(cx_peerMgrKnownPeers(s.tor(), known, std::size(known)), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].address);
        EXPECT_STREQ(cx_address_to_string(&known[i].addr), rows[i].address);
        EXPECT_EQ(ntohs(known[i].port), 6881);  // the first port stays
        EXPECT_EQ(known[i].flags, rows[i].flags);
        EXPECT_EQ(cx_peerMgrPeerIsSeed(s.tor(), &known[i].addr), rows[i].seed);
    }
}

TEST(PeerMgrTest, KnownAddressesComeTheBestSourceFirst) {
    WireSession s(false);
    cx_torrentStop(s.tor());
    struct Added {
        const char* address;
        uint8_t first, second;
    } added[] = {
        // The best source is the lower one, whichever came first.
        {"198.18.21.5", CX_PEER_FROM_RESUME, CX_PEER_FROM_RESUME},
        {"198.18.21.4", CX_PEER_FROM_PEX, CX_PEER_FROM_LTEP},
        {"198.18.21.3", CX_PEER_FROM_DHT, CX_PEER_FROM_DHT},
        {"198.18.21.2", CX_PEER_FROM_PEX, CX_PEER_FROM_TRACKER},
        {"198.18.21.1", CX_PEER_FROM_TRACKER, CX_PEER_FROM_PEX},
        {"2001:db8::21", CX_PEER_FROM_INCOMING, CX_PEER_FROM_INCOMING},
    };
    for (const Added& a : added) {
        const cx_pex pex = pexOf(a.address);
        cx_peerMgrAddPex(s.tor(), a.first, &pex, -1);
        cx_peerMgrAddPex(s.tor(), a.second, &pex, -1);
    }
    struct Row {
        uint8_t family;
        int max;
        std::vector<std::string> got;  // in address order
    } rows[] = {
        {0, 1, {"198.18.21.1"}},  // a tie with .2, the first one kept in order
        {0, 2, {"198.18.21.1", "198.18.21.2"}},
        {0, 3, {"198.18.21.1", "198.18.21.2", "198.18.21.3"}},
        {0, 4, {"198.18.21.1", "198.18.21.2", "198.18.21.3", "198.18.21.4"}},
        {0, 100, {"198.18.21.1", "198.18.21.2", "198.18.21.3", "198.18.21.4", "198.18.21.5"}},
        {0, 0, {}},
        {1, 100, {"2001:db8::21"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "family " << int(row.family) << ", max " << row.max);
        EXPECT_EQ(getPeers(s.tor(), row.family, CX_PEERS_INTERESTING, row.max), row.got);
        EXPECT_EQ(getPeers(s.tor(), row.family, CX_PEERS_CONNECTED, row.max),
                  std::vector<std::string>{});
    }
}

TEST(PeerMgrTest, KnownAddressesOfConnectedPeersAndOfASeed) {
    WireSession s(true);
    const cx_pex seed = pexOf("198.18.22.1");
    const cx_pex leecher = pexOf("198.18.22.2");
    cx_peerMgrAddPex(s.tor(), CX_PEER_FROM_TRACKER, &seed, 100);
    cx_peerMgrAddPex(s.tor(), CX_PEER_FROM_TRACKER, &leecher, 0);
    // First learnt from PEX, then it connects to us: it stays a PEX address.
    const cx_pex fromPex = pexOf("198.18.9.1");
    cx_peerMgrAddPex(s.tor(), CX_PEER_FROM_PEX, &fromPex, -1);
    ScriptedPeer peer(&s, 1);
    ASSERT_TRUE(peer.handshaken());
    WireSession::waitPulses(1);
    const std::vector<cx_peer_stat> peers = s.peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].from, CX_PEER_FROM_PEX);
    EXPECT_STREQ(peers[0].flagStr, "XI");
    EXPECT_EQ(getPeers(s.tor(), 0, CX_PEERS_CONNECTED, 10), std::vector<std::string>{"198.18.9.1"});
    // We seed: a seed's address is of no use to hand out.
    EXPECT_EQ(getPeers(s.tor(), 0, CX_PEERS_INTERESTING, 10),
              (std::vector<std::string>{"198.18.9.1", "198.18.22.2"}));
}

void addDialable(cx_torrent* tor, const char* address, int8_t seedProbability,
                 uint8_t from = CX_PEER_FROM_TRACKER, uint8_t flags = 0) {
    const cx_pex pex = pexOf(address, flags, Dialed::kPort);
    cx_peerMgrAddPex(tor, from, &pex, seedProbability);
}

// A pulse or two at the clock's present time.
constexpr int kVisitMsec = 1300;

TEST(PeerMgrTest, WhomTheManagerDials) {
    Dialed dialed;
    WireSession s(true);
    cx_torrentStop(s.tor());
    addDialable(s.tor(), "198.18.64.1", 100);  // a seed, and we seed
    addDialable(s.tor(), "198.18.64.2", 0);
    addDialable(s.tor(), "198.18.64.3", -1);  // blocklisted below
    addDialable(s.tor(), "198.18.64.4", -1);
    const std::string list = s.downloadDir() + "/../blocklist.txt";
    writeFile(list, "lab:198.18.64.3-198.18.64.3\n");
    ASSERT_EQ(cx_blocklistSetContent(s.session(), list.c_str()), 1);
    cx_blocklistSetEnabled(s.session(), true);
    cx_peerMgrOnBlocklistChanged(s.session()->peerMgr);
    cx_torrentStart(s.tor());
    EXPECT_EQ(dialed.collect(kVisitMsec, 2), (std::set<std::string>{"198.18.64.2", "198.18.64.4"}));
}

// Starts the torrent: of the seven addresses it knows, last is dialed last. The first six go
// out at the start, the pulse after dials none, and the seventh waits for the one after that.
void expectDialedLast(WireSession* s, Dialed* dialed, const char* last) {
    cx_torrentStart(s->tor());
    dialed->collect(kVisitMsec + 1500, 7);
    ASSERT_EQ(dialed->order.size(), 7u);
    EXPECT_EQ(dialed->order.back(), last);
}

struct Contender {
    int8_t seedProbability;
    uint8_t from;
    bool connectable;
};

// Five clearly better addresses and two contenders: at most six are dialed a pulse, so the
// contender that ranks worse is the seventh, dialed a pulse later.
TEST(PeerMgrTest, CandidatesAreDialedBestScoreFirst) {
    Dialed dialed;
    struct Row {
        const char* name;
        Contender better, worse;
    } rows[] = {
        {"connectable before any seed probability or source",
         {-1, CX_PEER_FROM_RESUME, true},
         {0, CX_PEER_FROM_INCOMING, false}},
        {"lower seed probability before a better source",
         {0, CX_PEER_FROM_RESUME, true},
         {50, CX_PEER_FROM_INCOMING, true}},
        {"unknown before a seed",
         {-1, CX_PEER_FROM_RESUME, true},
         {100, CX_PEER_FROM_INCOMING, true}},
        {"the better source", {0, CX_PEER_FROM_TRACKER, true}, {0, CX_PEER_FROM_DHT, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WireSession s(false);
        cx_torrentStop(s.tor());
        for (int i = 1; i <= 5; ++i)
            addDialable(s.tor(), ("198.18.64." + std::to_string(i)).c_str(), 0,
                        CX_PEER_FROM_INCOMING, ADDED_F_CONNECTABLE);
        for (const auto& [address, c] :
             {std::pair{"198.18.64.6", row.better}, std::pair{"198.18.64.7", row.worse}})
            addDialable(s.tor(), address, c.seedProbability, c.from,
                        c.connectable ? ADDED_F_CONNECTABLE : 0);
        expectDialedLast(&s, &dialed, "198.18.64.7");
    }
}

TEST(PeerMgrTest, AnAddressTriedBeforeComesAfterNewOnes) {
    Dialed dialed;
    WireSession s(false);
    addDialable(s.tor(), "198.18.64.7", 0, CX_PEER_FROM_INCOMING, ADDED_F_CONNECTABLE);
    ASSERT_EQ(dialed.collect(kVisitMsec, 1), std::set<std::string>{"198.18.64.7"});
    s.advance(60);  // its wait is over
    cx_torrentStop(s.tor());
    // Not connectable, seed probability unknown, the worst source: still before it.
    for (int i = 1; i <= 6; ++i)
        addDialable(s.tor(), ("198.18.64." + std::to_string(i)).c_str(), -1, CX_PEER_FROM_RESUME);
    expectDialedLast(&s, &dialed, "198.18.64.7");
}

TEST(PeerMgrTest, NoNewConnectionsFromNinetyFivePercentOfTheSessionLimit) {
    // A limit of 3 allows 2.85 peers, taken as 2: with 2 connected nobody is dialed.
    auto session = sessionWith(false, "peer-limit-global", 3);
    WireSession& s = *session;
    Dialed dialed;
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    for (int host = 1; host <= 2; ++host) {
        peers.push_back(std::make_unique<ScriptedPeer>(&s, host));
        ASSERT_TRUE(peers.back()->handshaken());
    }
    addDialable(s.tor(), "198.18.64.9", -1);
    EXPECT_EQ(dialed.collect(kVisitMsec), std::set<std::string>{});
    peers.pop_back();
    EXPECT_EQ(dialed.collect(kVisitMsec, 1), std::set<std::string>{"198.18.64.9"});
}

TEST(PeerMgrTest, ReconnectWaitsGrowWithFailures) {
    Dialed dialed;
    WireSession s(true);
    cx_torrentStop(s.tor());
    // .1 fails having sent nothing (unreachable: every wait doubles), .2 after sending junk.
    const std::string unreachable = "198.18.64.1";
    const std::string reachable = "198.18.64.2";
    dialed.answerWithJunk(reachable);
    addDialable(s.tor(), unreachable.c_str(), -1);
    addDialable(s.tor(), reachable.c_str(), -1);
    cx_torrentStart(s.tor());
    // The wait after n failures in a row.
    const time_t waits[] = {0, 5, 120, 900, 1800, 3600, 7200, 7200};
    struct Atom {
        std::string address;
        int factor;
        time_t last = 0;
        int fails = 0;
    } atoms[] = {{unreachable, 2}, {reachable, 1}};
    const time_t start = s.now();
    EXPECT_EQ(dialed.collect(kVisitMsec, 2), (std::set<std::string>{unreachable, reachable}));
    for (Atom& a : atoms) {
        a.last = start;
        a.fails = 1;
    }
    // Each moment the reachable one is due for its 1st to 7th retry, and a second before.
    std::vector<time_t> visits;
    for (time_t due = start, n = 1; n <= 7; ++n) {
        due += waits[n];
        visits.push_back(due - 1);
        visits.push_back(due);
    }
    for (time_t at : visits) {
        s.advance(at - s.now());
        std::set<std::string> expected;
        for (Atom& a : atoms)
            if (at - a.last >= waits[std::min(a.fails, 7)] * a.factor) {
                expected.insert(a.address);
                a.last = at;
                ++a.fails;
            }
        SCOPED_TRACE(testing::Message() << "at +" << at - start << " s");
        EXPECT_EQ(dialed.collect(kVisitMsec, expected.size()), expected);
    }
}

TEST(PeerMgrTest, APeerThatTookDataIsDialedAgainAfterFiveSeconds) {
    Dialed dialed("198.18.9.0/24", 6881);
    WireSession s(true);
    {
        ScriptedPeer peer(&s, 5);
        ASSERT_TRUE(peer.handshaken());
        peer.send(message(BT_INTERESTED));
        ASSERT_TRUE(peer.readUntil(BT_UNCHOKE));
        peer.send(request(BT_REQUEST, 0, 0, kBlockSize));
        ASSERT_TRUE(peer.readUntil(BT_PIECE));
    }
    for (int i = 0; i < 60 && !s.peers().empty(); ++i)
        cx_wait_msec(50);
    ASSERT_TRUE(s.peers().empty());
    // It moved piece data just now: no failure counts, yet five seconds pass first.
    EXPECT_EQ(dialed.collect(kVisitMsec), std::set<std::string>{});
    s.advance(4);
    EXPECT_EQ(dialed.collect(kVisitMsec), std::set<std::string>{});
    s.advance(1);
    EXPECT_EQ(dialed.collect(kVisitMsec, 1), std::set<std::string>{"198.18.9.5"});
}

TEST(PeerMgrTest, CompactAddressesBecomeRecords) {
    const uint8_t v4[12] = {198, 18, 0, 1, 0x1a, 0xe1, 198, 18, 0, 2, 0x1a, 0xe2};
    const uint8_t flags[2] = {ADDED_F_SEED_FLAG, ADDED_F_ENCRYPTION_FLAG};
    struct Row {
        size_t flagCount;
        uint8_t first, second;
    } rows[] = {{0, 0, 0}, {1, 0, 0}, {2, ADDED_F_SEED_FLAG, ADDED_F_ENCRYPTION_FLAG}};
    for (const Row& row : rows) {
        size_t n = 0;
        cx_pex* pex = cx_peerMgrCompactToPex(v4, sizeof(v4), flags, row.flagCount, &n);
        ASSERT_EQ(n, 2u);
        EXPECT_STREQ(cx_address_to_string(&pex[1].addr), "198.18.0.2");
        EXPECT_EQ(ntohs(pex[1].port), 6882);
        EXPECT_EQ(pex[0].flags, row.first);
        EXPECT_EQ(pex[1].flags, row.second);
        cx_free(pex);
    }
    uint8_t v6[18 + 5] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 1;
    v6[17] = 80;
    size_t n = 0;
    cx_pex* pex = cx_peerMgrCompact6ToPex(v6, sizeof(v6), nullptr, 0, &n);
    ASSERT_EQ(n, 1u);  // the trailing bytes make no record
    EXPECT_STREQ(cx_address_to_string(&pex[0].addr), "2001:db8::1");
    EXPECT_EQ(ntohs(pex[0].port), 80);
    cx_free(pex);
}

}  // namespace
