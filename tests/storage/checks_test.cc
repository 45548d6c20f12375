// Pieces checked by the block cache's hashing threads: while a check runs the piece is neither
// had, offered nor fetched again; its result counts only while nothing changed the piece since;
// torrents removed and sessions closed with checks in flight; how many hashers there are; more
// checks than the pool holds.
#include <dirent.h>
#include <sched.h>
#include <event2/buffer.h>
#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libcorvex/cache.h"
#include "libcorvex/crypto.h"
#include "libcorvex/hash-pool.h"
#include "libcorvex/inout.h"
#include "libcorvex/resume.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"
#include "storage_fixture.h"

namespace {

// 8 pieces of 4 blocks of 16 KiB.
Layout eightPieces(int seed = 71) {
    return Layout("checked", {{"c.bin", 8 * 65536}}, 65536, seed);
}

// Hands one block over as the peer wire does (wrong: one byte flipped); the outcome.
cx_block_outcome arrive(cx_torrent* tor, const Layout& layout, cx_piece_index_t piece,
                        uint32_t block, bool wrong = false) {
    std::string bytes = layout.bytes.substr(piece * 65536ul + block * 16384ul, 16384);
    if (wrong)
        bytes[7] ^= 1;
    evbuffer* buf = evbuffer_new();
    evbuffer_add(buf, bytes.data(), bytes.size());
    const int err = cx_torrentWriteBlock(tor, piece, block * 16384, 16384, buf);
    const size_t left = evbuffer_get_length(buf);
    evbuffer_free(buf);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(left, 0u);
    return cx_torrentBlockArrived(tor, piece * 4 + block);
}

bool pieceOffered(cx_torrent* tor, cx_piece_index_t piece) {
    size_t n = 0;
    uint8_t* raw = cx_cpCreatePieceBitfield(&tor->completion, &n);
    const bool has = piece / 8 < n && (raw[piece / 8] & (0x80 >> (piece % 8))) != 0;
    cx_free(raw);
    return has;
}

size_t threadsOfProcess() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Waits for every check handed over: each comes back once, with its ticket (100 + its piece) and
// its own result (right[piece]), its blocks let go; taken holds those the test took earlier.
void expectEachBackOnce(cx_hash_pool* pool, const std::vector<bool>& right,
                        std::vector<cx_piece_check> taken = {}) {
    cx_hashPoolWaitIdle(pool);
    for (cx_piece_check& c : cx_hashPoolTakeResults(pool))
        taken.push_back(std::move(c));
    std::vector<int> seen(right.size());
    for (const cx_piece_check& c : taken) {
        ASSERT_LT(c.piece, right.size());
        ++seen[c.piece];
        EXPECT_EQ(c.ticket, 100u + c.piece);
        EXPECT_EQ(c.passed, right[c.piece]) << "piece " << c.piece;
        EXPECT_TRUE(c.blocks.empty());
    }
    EXPECT_EQ(seen, std::vector<int>(right.size(), 1));
    EXPECT_EQ(cx_hashPoolPending(pool), 0u);
}

}  // namespace

TEST_F(StorageTest, APieceInCheckCountsOnlyOnceItsCheckPassedAndNothingChangedItMeanwhile) {
    struct Case {
        const char* name;
        bool wrongLastBlock;
        std::function<void(cx_torrent*, cx_piece_index_t)> meanwhile;
        bool had;      // after the check's result
        bool corrupt;  // counted corrupt
    };
    const Layout layout = eightPieces();
    auto dropPiece = [](cx_torrent* tor, cx_piece_index_t p) {
        cx_torrentSetHasPiece(tor, p, false);
    };
    const Case cases[] = {
        {"passes", false, nullptr, true, false},
        {"fails", true, nullptr, false, true},
        {"written and let go by the cache while hashed", false,
         [](cx_torrent* tor, cx_piece_index_t) {
             ASSERT_EQ(cx_cacheFlushTorrent(tor->session->cache, tor), 0);
         },
         true, false},
        {"saved to the resume file while in check", false,
         [](cx_torrent* tor, cx_piece_index_t) { cx_torrentSaveResume(tor); }, true, false},
        {"dropped while in check (a failed write)", false, dropPiece, false, false},
        {"a failing check dropped, the piece fetched again right", true,
         [&](cx_torrent* tor, cx_piece_index_t p) {
             dropPiece(tor, p);
             for (uint32_t b = 0; b < 4; ++b)
                 arrive(tor, layout, p, b);
         },
         true, false},
        {"found present by a verify while in check", false,
         [](cx_torrent* tor, cx_piece_index_t p) { cx_torrentSetHasPiece(tor, p, true); }, true,
         false},
        {"the whole completion reset", false,
         [](cx_torrent* tor, cx_piece_index_t) { cx_cpReset(&tor->completion); }, false, false},
    };
    cx_torrent* tor = add(layout);
    ASSERT_TRUE(verify(tor));
    cx_piece_index_t piece = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onEvent([&] {
            const uint64_t corrupt0 = tor->corruptCur;
            for (uint32_t b = 0; b < 3; ++b)
                EXPECT_EQ(arrive(tor, layout, piece, b), CX_BLOCK_ADDED);
            // Results are handed on by the event thread, which runs this: the check stays in
            // flight until the test takes its result.
            EXPECT_EQ(arrive(tor, layout, piece, 3, c.wrongLastBlock), CX_BLOCK_PIECE_IN_CHECK);
            EXPECT_TRUE(cx_cpPieceIsInCheck(&tor->completion, piece));
            EXPECT_FALSE(cx_cpPieceIsComplete(&tor->completion, piece));
            EXPECT_FALSE(pieceOffered(tor, piece));
            EXPECT_NE(cx_cpGetStatus(&tor->completion), CX_SEED);
            // Not fetched again: every block counts as there for the requests...
            for (uint32_t b = 0; b < 4; ++b)
                EXPECT_TRUE(cx_cpBlockIsComplete(&tor->completion, piece * 4 + b));
            // ...but what a resume file claims leaves the piece out.
            EXPECT_FALSE(cx_bitfieldHas(&tor->completion.blockBitfield, piece * 4 + 3));
            // A late copy (endgame), even a wrong one, is taken and dropped.
            EXPECT_EQ(arrive(tor, layout, piece, 1, true), CX_BLOCK_ALREADY_PRESENT);
            if (c.meanwhile)
                c.meanwhile(tor, piece);
            cx_cacheFinishChecks(tor->session->cache, tor->session);
            EXPECT_FALSE(cx_cpPieceIsInCheck(&tor->completion, piece));
            EXPECT_EQ(cx_cpPieceIsComplete(&tor->completion, piece), c.had);
            EXPECT_EQ(pieceOffered(tor, piece), c.had);
            if (!c.had) {  // nothing of a piece not had stays counted
                EXPECT_EQ(cx_cpMissingBlocksInPiece(&tor->completion, piece), 4u);
            }
            EXPECT_EQ(tor->corruptCur - corrupt0, c.corrupt ? 65536u : 0u);
            // What was had is on disk as it should be once the cache is written.
            ASSERT_EQ(cx_cacheFlushTorrent(tor->session->cache, tor), 0);
            if (c.had) {
                EXPECT_TRUE(cx_ioTestPiece(tor, piece));
            }
        });
        ++piece;
    }
}

// The last piece's check is what completes the torrent; a resume save taken meanwhile claims
// only the pieces checked.
TEST_F(StorageTest, TheTorrentIsCompleteOnlyOnceItsLastCheckPassed) {
    const Layout layout = eightPieces(72);
    cx_torrent* tor = add(layout);
    ASSERT_TRUE(verify(tor));
    onEvent([&] {
        for (cx_piece_index_t p = 0; p < 8; ++p)
            for (uint32_t b = 0; b < 4; ++b)
                arrive(tor, layout, p, b);
        EXPECT_EQ(cx_cpHaveValid(&tor->completion), 0u);
        EXPECT_EQ(cx_cpGetStatus(&tor->completion), CX_LEECH);
        EXPECT_FALSE(cx_bitfieldHasAll(&tor->completion.blockBitfield));
        cx_cacheFinishChecks(tor->session->cache, tor->session);
        EXPECT_EQ(cx_cpGetStatus(&tor->completion), CX_SEED);
    });
    EXPECT_EQ(pieces(tor), "11111111");
}

// Results for a torrent no longer there are dropped; a session closed with checks queued stops
// and awaits its hashing threads (the sanitizers see anything touched after its free or
// leaked); many torrents share the cache's few threads.
TEST_F(StorageTest, ChecksOutliveNeitherTheirTorrentNorTheSession) {
    const size_t threads0 = threadsOfProcess();
    std::vector<Layout> layouts;
    for (int i = 0; i < 40; ++i)
        layouts.emplace_back("many" + std::to_string(i),
                             std::vector<FileSpec>{{"m.bin", 8 * 65536}}, 65536, 100 + i);
    std::vector<cx_torrent*> tors;
    for (const Layout& l : layouts) {
        tors.push_back(add(l));
        ASSERT_TRUE(verify(tors.back()));
    }
    for (int round = 0; round < 2; ++round) {
        onEvent([&] {
            for (size_t t = 0; t < tors.size(); ++t)
                for (uint32_t b = 0; b < 4; ++b)
                    arrive(tors[t], layouts[t], static_cast<cx_piece_index_t>(round), b);
            EXPECT_GT(cx_cachePendingChecks(tors[0]->session->cache), 0u);
            if (round == 1) {  // removed at once, their checks still queued or running
                for (size_t t = 0; t < tors.size(); t += 2)
                    cx_torrentRemove(tors[t], false, nullptr);
            }
        });
    }
    EXPECT_LE(threadsOfProcess(), threads0 + 4);
    onEvent([&] { cx_cacheFinishChecks(session_->cache, session_); });
    for (size_t t = 1; t < tors.size(); t += 2)
        EXPECT_EQ(pieces(tors[t]), "11000000");
    // And the session goes with checks queued.
    onEvent([&] {
        for (size_t t = 1; t < tors.size(); t += 2)
            for (cx_piece_index_t p = 2; p < 8; ++p)
                for (uint32_t b = 0; b < 4; ++b)
                    arrive(tors[t], layouts[t], p, b);
    });
    stop();
    EXPECT_LE(threadsOfProcess(), threads0 + 4);
}

// More checks than the pool's bound holds: the caller hashes queued ones itself instead of
// waiting, and every check still comes back once, with its own result, whoever hashed it.
TEST_F(StorageTest, ChecksBeyondThePoolsBoundComeBackOnceEachWithTheirOwnResult) {
    constexpr uint32_t kPieces = 48;
    constexpr size_t kBlocks = 4;
    constexpr size_t kBlock = 16384;
    static std::atomic<int> wakes{0};
    wakes = 0;
    // Room for two pieces: one running on a hasher and one queued, which the next hand-over
    // takes and hashes itself.
    cx_hash_pool* pool = cx_hashPoolNew(
        session_, [](void*) { ++wakes; }, 2 * kBlocks * kBlock);
    ASSERT_NE(pool, nullptr);
    std::vector<bool> right(kPieces);
    std::vector<cx_piece_check> taken;
    for (uint32_t p = 0; p < kPieces; ++p) {
        std::string bytes(kBlocks * kBlock, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 131 + p * 7) >> 3);
        cx_piece_check check{1, p, 100u + p, {}, nullptr, {}, false};
        cx_sha1(check.expected, bytes.data(), static_cast<int>(bytes.size()), nullptr);
        right[p] = p % 3 != 1;
        if (!right[p])
            check.expected[p % 20] ^= 1;
        if (p % 4 == 2) {  // begun elsewhere: its first block already in a running hash
            check.begun = cx_sha1New();
            EVP_DigestUpdate(check.begun.get(), bytes.data(), kBlock);
        }
        for (size_t b = check.begun != nullptr ? 1 : 0; b < kBlocks; ++b) {
            std::shared_ptr<evbuffer> block(evbuffer_new(), evbuffer_free);
            evbuffer_add(block.get(), bytes.data() + b * kBlock, kBlock);
            check.blocks.push_back(std::move(block));
        }
        cx_hashPoolSubmit(pool, &check);
        // Once a hand-over returns, what the pool holds queued and running is within its
        // bound: two pieces' bytes, so at most two checks (finished ones only leave it).
        for (cx_piece_check& c : cx_hashPoolTakeResults(pool))
            taken.push_back(std::move(c));
        EXPECT_LE(cx_hashPoolPending(pool), 2u) << "after piece " << p;
    }
    expectEachBackOnce(pool, right, std::move(taken));
    onEvent([] {});  // the wake-ups handed to the event thread have run
    EXPECT_GE(wakes.load(), 1);
    cx_hashPoolFree(pool);
}

// Checks queued behind long ones are taken several at once (hashed side by side in vector lanes
// where the CPU has them, of different lengths, so that lanes end at different blocks; a check
// begun from a running hash alone): each still comes back once with its own result.
TEST_F(StorageTest, ChecksQueuedTogetherComeBackOnceEachWithTheirOwnResult) {
    constexpr uint32_t kLong = 4;  // one for each hasher there may be: they keep them all busy
    constexpr uint32_t kPieces = kLong + 40;
    constexpr size_t kBlock = 16384;
    static std::atomic<int> wakes{0};
    wakes = 0;
    cx_hash_pool* pool = cx_hashPoolNew(
        session_, [](void*) { ++wakes; }, UINT64_MAX);
    ASSERT_NE(pool, nullptr);
    std::vector<bool> right(kPieces);
    const std::string block(kBlock, 'L');
    for (uint32_t p = 0; p < kPieces; ++p) {
        // A long piece is one block's bytes over and over (64 MiB); the others of 1 to 80 KiB.
        const size_t length = p < kLong ? 4096 * kBlock : 1 + (p * 2377) % (5 * kBlock);
        std::string bytes;
        for (size_t i = 0; p >= kLong && i < length; ++i)
            bytes.push_back(static_cast<char>((i * 131 + p * 7) >> 3));
        cx_piece_check check{1, p, 100u + p, {}, nullptr, {}, false};
        if (p < kLong) {
            const cx_digest ctx = cx_sha1New();
            for (size_t at = 0; at < length; at += kBlock)
                EVP_DigestUpdate(ctx.get(), block.data(), kBlock);
            unsigned int n = 0;
            EVP_DigestFinal_ex(ctx.get(), check.expected, &n);
        } else {
            cx_sha1(check.expected, bytes.data(), static_cast<int>(bytes.size()), nullptr);
        }
        right[p] = p % 3 != 1;
        if (!right[p])
            check.expected[p % 20] ^= 1;
        size_t from = 0;
        if (p >= kLong && p % 9 == 5) {  // begun elsewhere: its first bytes in a running hash
            from = length / 2;
            check.begun = cx_sha1New();
            EVP_DigestUpdate(check.begun.get(), bytes.data(), from);
        }
        for (size_t at = from; at < length; at += kBlock) {
            std::shared_ptr<evbuffer> b(evbuffer_new(), evbuffer_free);
            const size_t n = std::min(kBlock, length - at);
            if (p < kLong)
                evbuffer_add_reference(b.get(), block.data(), n, nullptr, nullptr);
            else
                evbuffer_add(b.get(), bytes.data() + at, n);
            check.blocks.push_back(std::move(b));
        }
        cx_hashPoolSubmit(pool, &check);
    }
    expectEachBackOnce(pool, right);
    onEvent([] {});  // the wake-ups handed to the event thread have run
    EXPECT_GE(wakes.load(), 1);
    cx_hashPoolFree(pool);
}

// The hashers are about half the CPUs the daemon may run on, not half the machine's: held to two
// CPUs, one hasher checks every piece.
TEST_F(StorageTest, HashersFollowTheCpusTheDaemonMayRunOn) {
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
        if (CPU_ISSET(cpu, &mine))
            CPU_SET(cpu, &two);
    if (CPU_COUNT(&two) < 2)
        GTEST_SKIP() << "fewer than two CPUs";
    const Layout layout = eightPieces(73);
    cx_torrent* tor = add(layout);
    ASSERT_TRUE(verify(tor));
    const size_t threads0 = threadsOfProcess();
    onEvent([&] {
        // The pool starts with the cache's first block, on the event thread held to two CPUs.
        ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
        for (cx_piece_index_t p = 0; p < 8; ++p)
            for (uint32_t b = 0; b < 4; ++b)
                arrive(tor, layout, p, b);
        EXPECT_EQ(sched_setaffinity(0, sizeof(mine), &mine), 0);
    });
    EXPECT_LE(threadsOfProcess(), threads0 + 1);
    onEvent([&] { cx_cacheFinishChecks(session_->cache, session_); });
    EXPECT_EQ(pieces(tor), "11111111");
}

// Blocks of a piece not yet complete that leave the cache go into the piece's running SHA-1 when
// they come next in order, so that its check does not read them back; a block that arrives again
// for bytes it took (the piece fetched anew) voids it, and so does a flush of the torrent. Steps:
// a block arriving ("0".."3", "w" before it: wrong), "F" the piece's blocks written, "T" the
// torrent's, "D" the piece dropped; then the bytes the running hash covers.
TEST_F(StorageTest, BlocksLeavingTheCacheEarlyAreHashedInOrder) {
    struct Case {
        const char* steps;
        uint32_t covered;
    };
    const Case cases[] = {
        {"0 1 F", 32768}, {"0 F 1 F 2 F", 49152}, {"1 F 0 F", 16384}, {"1 2 F", 0},
        {"0 1 F D 0", 0}, {"0 1 T", 0},           {"w0 1 F", 32768},
    };
    const Layout layout = eightPieces(75);
    cx_torrent* tor = add(layout);
    ASSERT_TRUE(verify(tor));
    cx_piece_index_t piece = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        onEvent([&] {
            std::istringstream steps(c.steps);
            for (std::string step; steps >> step;) {
                if (step == "F") {
                    EXPECT_EQ(cx_cacheFlushPiece(session_->cache, tor, piece), 0);
                } else if (step == "T") {
                    EXPECT_EQ(cx_cacheFlushTorrent(session_->cache, tor), 0);
                } else if (step == "D") {
                    cx_torrentSetHasPiece(tor, piece, false);
                } else {
                    const bool wrong = step[0] == 'w';
                    arrive(tor, layout, piece, static_cast<uint32_t>(step.back() - '0'), wrong);
                }
            }
            const cx_digest ctx = cx_sha1New();
            EXPECT_EQ(cx_cacheTakePieceHash(session_->cache, tor, piece, ctx.get()), c.covered);
        });
        ++piece;
    }
}

// A piece checked from its running hash and its cached blocks: right bytes pass (and are on
// disk), a wrong block the running hash took fails the piece, which then passes fetched again.
TEST_F(StorageTest, APieceCheckedFromItsRunningHashPassesOnlyWithTheRightBytes) {
    const Layout layout = eightPieces(76);
    cx_torrent* tor = add(layout);
    ASSERT_TRUE(verify(tor));
    for (const bool wrongFirst : {false, true}) {
        SCOPED_TRACE(wrongFirst ? "a wrong first block" : "right bytes");
        const cx_piece_index_t piece = wrongFirst ? 1 : 0;
        onEvent([&] {
            const uint64_t corrupt0 = tor->corruptCur;
            arrive(tor, layout, piece, 0, wrongFirst);
            arrive(tor, layout, piece, 1);
            EXPECT_EQ(cx_cacheFlushPiece(session_->cache, tor, piece), 0);
            arrive(tor, layout, piece, 2);
            EXPECT_EQ(arrive(tor, layout, piece, 3), CX_BLOCK_PIECE_IN_CHECK);
            cx_cacheFinishChecks(session_->cache, session_);
            EXPECT_EQ(cx_cpPieceIsComplete(&tor->completion, piece), !wrongFirst);
            EXPECT_EQ(tor->corruptCur - corrupt0, wrongFirst ? 65536u : 0u);
            if (wrongFirst) {  // fetched again, right
                for (uint32_t b = 0; b < 4; ++b)
                    arrive(tor, layout, piece, b);
                cx_cacheFinishChecks(session_->cache, session_);
                EXPECT_TRUE(cx_cpPieceIsComplete(&tor->completion, piece));
            }
            ASSERT_EQ(cx_cacheFlushTorrent(session_->cache, tor), 0);
            EXPECT_TRUE(cx_ioTestPiece(tor, piece));
        });
    }
}
