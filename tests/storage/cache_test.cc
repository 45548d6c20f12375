// The block cache: trims, runs, ranks and flushes.
#include <event2/buffer.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "libcorvex/cache.h"
#include "libcorvex/inout.h"
#include "libcorvex/session.h"
#include "storage_fixture.h"

namespace {

// 100 blocks of 16 KiB in pieces of 4 blocks.
Layout hundredBlocks() {
    return Layout("blocks", {{"a.bin", 100 * 16384}}, 65536, 66);
}

int writeBlock(cx_cache* cache, cx_torrent* tor, const Layout& layout, cx_block_index_t block) {
    evbuffer* buf = evbuffer_new();
    evbuffer_add(buf, layout.bytes.data() + static_cast<size_t>(block) * 16384, 16384);
    const int err = cx_cacheWriteBlock(cache, tor, block / 4, (block % 4) * 16384, 16384, buf);
    evbuffer_free(buf);
    return err;
}

}  // namespace

TEST_F(StorageTest, CacheTrimsAQuarterAtOnceBestRunsFirst) {
    const Layout layout = hundredBlocks();
    cx_torrent* tor = add(layout);
    ASSERT_TRUE(verify(tor));
    onEvent([&] {
        cx_cache* cache = tor->session->cache;
        ASSERT_EQ(cx_cacheSetLimit(cache, 1 << 20), 0);  // 64 blocks
        const cx_cache_counts before = cx_cacheGetCounts(cache);
        // A run of 3 blocks ending in a complete piece (blocks 0-2 of piece 0, the piece counted
        // present) and 20 single blocks of unfinished pieces.
        cx_torrentSetHasPiece(tor, 0, true);
        for (cx_block_index_t b = 0; b < 3; ++b)
            ASSERT_EQ(writeBlock(cache, tor, layout, b), 0);
        for (cx_block_index_t b = 0; b < 20; ++b)
            ASSERT_EQ(writeBlock(cache, tor, layout, 5 + 2 * b), 0);
        // Rewriting a block keeps one entry and counts a second cache write.
        ASSERT_EQ(writeBlock(cache, tor, layout, 5), 0);
        cx_cache_counts c = cx_cacheGetCounts(cache);
        EXPECT_EQ(c.cache_writes - before.cache_writes, 3u + 20u + 1u);
        EXPECT_EQ(c.blocks, 23u);
        EXPECT_EQ(c.disk_writes, before.disk_writes);
        // Flush done takes only the run that completes a piece, with one write.
        ASSERT_EQ(cx_cacheFlushDone(cache), 0);
        c = cx_cacheGetCounts(cache);
        EXPECT_EQ(c.disk_writes - before.disk_writes, 1u);
        EXPECT_EQ(c.disk_write_bytes - before.disk_write_bytes, 3u * 16384u);
        EXPECT_EQ(c.blocks, 20u);
        // Nothing qualifies now: flush done writes nothing.
        ASSERT_EQ(cx_cacheFlushDone(cache), 0);
        EXPECT_EQ(cx_cacheGetCounts(cache).disk_writes, c.disk_writes);
        // The 65th block makes a trim: the best run (45 blocks across pieces) goes in one
        // write, which covers the quarter of the limit (17 blocks).
        for (cx_block_index_t b = 50; b < 94; ++b)
            ASSERT_EQ(writeBlock(cache, tor, layout, b), 0);
        EXPECT_EQ(cx_cacheGetCounts(cache).disk_writes, c.disk_writes);
        EXPECT_EQ(cx_cacheGetCounts(cache).blocks, 64u);
        ASSERT_EQ(writeBlock(cache, tor, layout, 94), 0);
        const cx_cache_counts after = cx_cacheGetCounts(cache);
        EXPECT_EQ(after.disk_writes - c.disk_writes, 1u);
        EXPECT_EQ(after.disk_write_bytes - c.disk_write_bytes, 45u * 16384u);
        EXPECT_EQ(after.blocks, 20u);
    });
}

TEST_F(StorageTest, CacheReadsCachedBlocksWithoutTheDiskAndALimitBelowABlockWritesAtOnce) {
    const Layout layout = hundredBlocks();
    cx_torrent* tor = add(layout);
    ASSERT_TRUE(verify(tor));
    onEvent([&] {
        cx_cache* cache = tor->session->cache;
        ASSERT_EQ(writeBlock(cache, tor, layout, 10), 0);
        // Read from the cache: no file exists yet.
        std::string got(16384, '\0');
        EXPECT_EQ(cx_cacheReadBlock(cache, tor, 2, 2 * 16384, 16384,
                                    reinterpret_cast<uint8_t*>(got.data())),
                  0);
        EXPECT_TRUE(got == layout.bytes.substr(10 * 16384, 16384));
        EXPECT_EQ(cx_cacheReadBlock(cache, tor, 2, 3 * 16384, 16384,
                                    reinterpret_cast<uint8_t*>(got.data())),
                  ENOENT);
        // 16383 bytes hold no block: every write goes to disk.
        ASSERT_EQ(cx_cacheSetLimit(cache, 16383), 0);
        EXPECT_EQ(cx_cacheGetCounts(cache).blocks, 0u);
        ASSERT_EQ(writeBlock(cache, tor, layout, 11), 0);
        EXPECT_EQ(cx_cacheGetCounts(cache).blocks, 0u);
        EXPECT_EQ(cx_cacheReadBlock(cache, tor, 2, 3 * 16384, 16384,
                                    reinterpret_cast<uint8_t*>(got.data())),
                  0);
        EXPECT_TRUE(got == layout.bytes.substr(11 * 16384, 16384));
    });
}

// A piece completed by arriving blocks is checked against the bytes the cache holds or wrote,
// whatever the order they came in, however the cache wrote them meanwhile, whatever replaced a
// block after it was hashed, and however far the hasher thread is behind; a late copy of a
// block already present changes nothing.
TEST_F(StorageTest, ArrivingBlocksAreCheckedAsTheCacheHoldsThemInAnyOrder) {
    // Steps, one piece a case: a digit is that block of the piece arriving, "xN" block N
    // arriving with a wrong byte, "cN" block N arriving in 16 chains of 1 KiB as a socket's
    // reads leave it, "wN" a wrong copy of block N put into the cache without being counted
    // (it replaces the cached one), "rN" a right copy so, "F" the piece's cached blocks written
    // to disk, "H" the hasher held (blocks queue up), "L" the hasher let go by another thread
    // a moment later (the event thread goes on meanwhile, into the piece's check).
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        bool passes;
    };
    const Case cases[] = {
        {"in order", {"0", "1", "2", "3"}, true},
        {"in chains", {"c0", "c1", "2", "c3"}, true},
        {"in chains, the last after a write", {"c0", "c1", "F", "c2", "c3"}, true},
        {"backwards", {"3", "2", "1", "0"}, true},
        {"written to disk between blocks", {"0", "1", "F", "2", "F", "3"}, true},
        {"written before the gap was filled", {"1", "F", "0", "2", "3"}, true},
        {"a wrong block", {"0", "x1", "2", "3"}, false},
        {"a wrong last block", {"0", "1", "2", "x3"}, false},
        {"a hashed block replaced by a wrong copy", {"0", "1", "w0", "2", "3"}, false},
        {"a written block replaced by a wrong copy", {"0", "F", "w0", "1", "2", "3"}, false},
        {"a wrong piece fetched again", {"0", "x1", "2", "3", "0", "1", "2", "3"}, true},
        {"a wrong late copy of a block of a passed piece", {"0", "1", "2", "3", "x0"}, true},
        {"a wrong late copy after the piece was written", {"0", "1", "2", "3", "F", "x2"}, true},
        {"completed while the hasher is behind", {"H", "0", "1", "2", "L", "3"}, true},
        {"a wrong block while the hasher is behind", {"H", "0", "x1", "2", "L", "3"}, false},
        {"written before the hasher read it", {"H", "0", "1", "F", "2", "L", "3"}, true},
        {"in chains, written before hashed", {"H", "c0", "c1", "F", "L", "c2", "c3"}, true},
        {"a queued block replaced by a wrong copy", {"H", "0", "1", "w0", "L", "2", "3"}, false},
        {"a queued block replaced, then put right",
         {"H", "0", "1", "w0", "r0", "L", "2", "3"},
         true},
        {"replaced twice after being written",
         {"H", "0", "1", "F", "w1", "r1", "L", "2", "3"},
         true},
    };
    const Layout layout = hundredBlocks();
    cx_torrent* tor = add(layout);
    ASSERT_TRUE(verify(tor));
    cx_piece_index_t piece = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread letGo;
        onEvent([&] {
            cx_cache* cache = tor->session->cache;
            for (const std::string& step : c.steps) {
                if (step == "F") {
                    ASSERT_EQ(cx_cacheFlushPiece(cache, tor, piece), 0);
                    continue;
                }
                if (step == "H") {
                    cx_cacheHoldHashing(cache, true);
                    continue;
                }
                if (step == "L") {
                    // The hasher was really behind: what went through in order still waits.
                    EXPECT_GT(cx_cacheGetCounts(cache).hashes_queued, 0u);
                    letGo = std::thread([cache] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        cx_cacheHoldHashing(cache, false);
                    });
                    continue;
                }
                const cx_block_index_t block = piece * 4 + static_cast<uint32_t>(step.back() - '0');
                std::string bytes = layout.bytes.substr(static_cast<size_t>(block) * 16384, 16384);
                if (step[0] == 'w' || step[0] == 'r') {
                    if (step[0] == 'w')
                        bytes[100] ^= 1;
                    evbuffer* buf = evbuffer_new();
                    evbuffer_add(buf, bytes.data(), bytes.size());
                    ASSERT_EQ(
                        cx_cacheWriteBlock(cache, tor, piece, (block % 4) * 16384, 16384, buf), 0);
                    evbuffer_free(buf);
                    continue;
                }
                if (step[0] == 'c') {
                    const char* at = layout.bytes.data() + static_cast<size_t>(block) * 16384;
                    evbuffer* buf = evbuffer_new();
                    for (int i = 0; i < 16; ++i)
                        evbuffer_add_reference(buf, at + i * 1024, 1024, nullptr, nullptr);
                    ASSERT_EQ(cx_torrentWriteBlock(tor, piece, (block % 4) * 16384, 16384, buf), 0);
                    evbuffer_free(buf);
                    cx_torrentBlockArrived(tor, block);
                    continue;
                }
                if (step[0] == 'x')
                    bytes[100] ^= 1;
                ASSERT_EQ(cx_torrentGotBlock(tor, piece, (block % 4) * 16384, 16384, bytes.data()),
                          0);
            }
            EXPECT_EQ(cx_cpPieceIsComplete(&tor->completion, piece), c.passes);
            // What passed is on disk as it should be once the cache is written.
            ASSERT_EQ(cx_cacheFlushPiece(cache, tor, piece), 0);
            if (c.passes) {
                EXPECT_TRUE(cx_ioTestPiece(tor, piece));
            }
        });
        if (letGo.joinable())
            letGo.join();
        cx_cacheHoldHashing(tor->session->cache, false);  // a case that failed before its "L"
        ++piece;
    }
}

namespace {

size_t threadCount() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

}  // namespace

// The hasher is one thread a cache: blocks of many torrents take no thread more, and a cache
// freed while blocks wait to be hashed stops its thread, drops them, and leaks nothing (the
// sanitizer build checks the buffers the hasher still held).
TEST_F(StorageTest, OneHasherThreadForManyTorrentsAndAFreedCacheEndsIt) {
    std::vector<Layout> layouts;
    std::vector<cx_torrent*> tors;
    for (int i = 0; i < 40; ++i) {
        layouts.emplace_back("many" + std::to_string(i),
                             std::vector<FileSpec>{{"a.bin", 4 * 16384}}, 65536, 100 + i);
        tors.push_back(add(layouts.back()));
    }
    for (cx_torrent* tor : tors)
        ASSERT_TRUE(verify(tor));
    const size_t before = threadCount();
    onEvent([&] {
        for (size_t i = 0; i < tors.size(); ++i)
            for (cx_block_index_t b = 0; b < 4; ++b)
                ASSERT_EQ(cx_torrentGotBlock(tors[i], 0, b * 16384, 16384,
                                             layouts[i].bytes.data() + b * 16384),
                          0);
    });
    EXPECT_LE(threadCount(), before + 1);
    for (cx_torrent* tor : tors)
        EXPECT_EQ(pieces(tor), "1");

    // A cache of its own, freed with blocks queued (the hasher held), freed while the hasher
    // works, and freed before any block was hashed.
    const Layout& layout = layouts[0];
    cx_torrent* tor = tors[0];
    for (const bool hold : {true, false}) {
        SCOPED_TRACE(hold ? "held" : "working");
        for (int round = 0; round < 10; ++round) {
            onEvent([&] {
                cx_cache* cache = cx_cacheNew(1 << 20);
                cx_cacheHoldHashing(cache, hold);
                for (int again = 0; again < 2; ++again)
                    for (cx_block_index_t b = 0; b < 4; ++b)
                        ASSERT_EQ(writeBlock(cache, tor, layout, b), 0);
                if (hold) {
                    // The second copies voided the piece's hash; the first copies' buffers,
                    // replaced in the cache, are held by the queue alone.
                    EXPECT_EQ(cx_cacheGetCounts(cache).hashes_queued, 4u);
                }
                cx_cacheFree(cache);
            });
        }
    }
    onEvent([&] { cx_cacheFree(cx_cacheNew(1 << 20)); });
}
