// The block cache: trims, runs, ranks and flushes.
#include <event2/buffer.h>

#include <string>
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
        // write, which covers the quarter of the limit (17 blocks), all but its 3 blocks of the
        // unfinished piece it ends in, kept for that piece's check.
        for (cx_block_index_t b = 50; b < 94; ++b)
            ASSERT_EQ(writeBlock(cache, tor, layout, b), 0);
        EXPECT_EQ(cx_cacheGetCounts(cache).disk_writes, c.disk_writes);
        EXPECT_EQ(cx_cacheGetCounts(cache).blocks, 64u);
        ASSERT_EQ(writeBlock(cache, tor, layout, 94), 0);
        const cx_cache_counts after = cx_cacheGetCounts(cache);
        EXPECT_EQ(after.disk_writes - c.disk_writes, 1u);
        EXPECT_EQ(after.disk_write_bytes - c.disk_write_bytes, 42u * 16384u);
        EXPECT_EQ(after.blocks, 23u);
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
// whatever the order they came in, however the cache wrote them meanwhile, and whatever
// replaced a block after it was hashed; a late copy of a block already present changes nothing.
TEST_F(StorageTest, ArrivingBlocksAreCheckedAsTheCacheHoldsThemInAnyOrder) {
    // Steps, one piece a case: a digit is that block of the piece arriving, "xN" block N
    // arriving with a wrong byte, "cN" block N arriving in 16 chains of 1 KiB as a socket's
    // reads leave it, "wN" a wrong copy of block N put into the cache without being counted
    // (it replaces the cached one), "F" the piece's cached blocks written to disk.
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
    };
    const Layout layout = hundredBlocks();
    cx_torrent* tor = add(layout);
    ASSERT_TRUE(verify(tor));
    cx_piece_index_t piece = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onEvent([&] {
            cx_cache* cache = tor->session->cache;
            for (const std::string& step : c.steps) {
                if (step == "F") {
                    ASSERT_EQ(cx_cacheFlushPiece(cache, tor, piece), 0);
                    continue;
                }
                const cx_block_index_t block = piece * 4 + static_cast<uint32_t>(step.back() - '0');
                std::string bytes = layout.bytes.substr(static_cast<size_t>(block) * 16384, 16384);
                if (step[0] == 'w') {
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
            // Blocks handed over as the peer wire does leave the check to the hashing threads.
            cx_cacheFinishChecks(cache, tor->session);
            EXPECT_EQ(cx_cpPieceIsComplete(&tor->completion, piece), c.passes);
            // What passed is on disk as it should be once the cache is written.
            ASSERT_EQ(cx_cacheFlushPiece(cache, tor, piece), 0);
            if (c.passes) {
                EXPECT_TRUE(cx_ioTestPiece(tor, piece));
            }
        });
        ++piece;
    }
}
