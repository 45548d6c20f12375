// Piece input and output and verification against data on disk.
#include <errno.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "libcorvex/cache.h"
#include "libcorvex/inout.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"
#include "storage_fixture.h"

namespace {

// Files of 0 bytes at the start, the middle and the end, files shorter than a piece and one
// spanning several: 5 pieces of 32 KiB, the last one short.
Layout mixedLayout(int seed = 1) {
    return Layout("mixed",
                  {{"empty-first", 0},
                   {"a.bin", 40000},
                   {"sub/empty-middle", 0},
                   {"sub/b.bin", 1000},
                   {"c.bin", 100000},
                   {"empty-last", 0}},
                  32768, seed);
}

std::string readPiece(cx_torrent* tor, cx_piece_index_t piece, int* err) {
    std::string out(cx_torPieceCountBytes(tor, piece), '\0');
    *err = cx_ioRead(tor, piece, 0, static_cast<uint32_t>(out.size()),
                     reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

void flipByte(const std::string& path, size_t at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x40));
}

}  // namespace

TEST_F(StorageTest, ExistingDataVerifiesAndDamageLosesOnlyItsPieces) {
    const Layout layout = mixedLayout();
    ASSERT_EQ(layout.pieceCount(), 5u);
    const std::string top = downloads_ + "/mixed/";
    struct Case {
        const char* what;
        std::function<void()> damage;
        const char* expected;
    } cases[] = {
        {"intact", [] {}, "11111"},
        // byte 40000 + 1000 + 30000 = 71000 lies in piece 2
        {"one flipped byte", [&] { flipByte(top + "c.bin", 30000); }, "11011"},
        // a.bin covers pieces 0 and 1, b.bin lies inside piece 1
        {"a missing file", [&] { std::filesystem::remove(top + "a.bin"); }, "00111"},
        {"a missing small file", [&] { std::filesystem::remove(top + "sub/b.bin"); }, "10111"},
        {"a shortened file", [&] { std::filesystem::resize_file(top + "c.bin", 99999); }, "11110"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(downloads_ + "/mixed");
        layout.writeFiles(downloads_);
        c.damage();
        cx_torrent* tor = add(layout);
        ASSERT_NE(tor, nullptr);
        ASSERT_TRUE(verify(tor));
        EXPECT_EQ(pieces(tor), c.expected);
        onEvent([&] {
            for (cx_piece_index_t p = 0; p < 5; ++p)
                EXPECT_NE(tor->info.pieces[p].timeChecked, 0);
        });
        cx_torrentRemove(tor, false, nullptr);
        onEvent([] {});
    }
}

TEST_F(StorageTest, BlocksAreWrittenAcrossFilesAndReadBack) {
    const Layout layout = mixedLayout(2);
    cx_torrent* tor = add(layout);
    ASSERT_NE(tor, nullptr);
    ASSERT_TRUE(verify(tor));
    onEvent([&] {
        // Nothing on disk yet: a read finds no file and leaves the torrent's error alone.
        int err = 0;
        readPiece(tor, 0, &err);
        EXPECT_EQ(err, ENOENT);
        EXPECT_EQ(tor->error, CX_STAT_OK);
        uint8_t b = 0;
        EXPECT_EQ(cx_ioRead(tor, 5, 0, 1, &b), EINVAL);
        EXPECT_EQ(cx_ioWrite(tor, 5, 0, 1, &b), EINVAL);
    });
    for (cx_piece_index_t p = 0; p < layout.pieceCount(); ++p)
        ASSERT_EQ(feedPiece(tor, layout, p), 0);
    EXPECT_EQ(pieces(tor), "11111");
    onEvent([&] {
        // Whole pieces read back, through the cache and from disk.
        for (cx_piece_index_t p = 0; p < layout.pieceCount(); ++p) {
            std::string got(cx_torPieceCountBytes(tor, p), '\0');
            for (uint32_t off = 0; off < got.size(); off += tor->blockSize)
                EXPECT_EQ(
                    cx_cacheReadBlock(
                        tor->session->cache, tor, p, off,
                        std::min<uint32_t>(tor->blockSize, static_cast<uint32_t>(got.size()) - off),
                        reinterpret_cast<uint8_t*>(got.data()) + off),
                    0);
            EXPECT_TRUE(got == layout.bytes.substr(p * 32768ul, got.size())) << p;
        }
        EXPECT_EQ(cx_cacheFlushTorrent(tor->session->cache, tor), 0);
        for (cx_piece_index_t p = 0; p < layout.pieceCount(); ++p) {
            int err = 0;
            const std::string got = readPiece(tor, p, &err);
            EXPECT_EQ(err, 0);
            EXPECT_TRUE(got == layout.bytes.substr(p * 32768ul, got.size())) << p;
        }
        cx_file_index_t file = 0;
        uint64_t offset = 0;
        cx_ioFindFileLocation(tor, 1, 40000 - 32768, &file, &offset);
        EXPECT_EQ(file, 3u);  // the empty file between is passed over
        EXPECT_EQ(offset, 0u);
    });
    // Finished files lose their partial suffix; empty files are never made.
    for (size_t i = 0; i < layout.files.size(); ++i) {
        const std::string path = downloads_ + "/mixed/" + layout.files[i].path;
        EXPECT_FALSE(std::filesystem::exists(path + ".part")) << path;
        if (layout.files[i].length == 0)
            EXPECT_FALSE(std::filesystem::exists(path)) << path;
        else
            EXPECT_TRUE(readFile(path) == layout.fileBytes(i)) << path;
    }
    // The data verifies from disk alone.
    ASSERT_TRUE(verify(tor));
    EXPECT_EQ(pieces(tor), "11111");
}

TEST_F(StorageTest, APieceWithWrongBytesIsDroppedAndCountedCorrupt) {
    Layout layout = mixedLayout(3);
    cx_torrent* tor = add(layout);
    ASSERT_TRUE(verify(tor));
    Layout bad = layout;
    bad.bytes[32768 + 5] ^= 1;
    EXPECT_EQ(feedPiece(tor, bad, 1), 0);
    EXPECT_EQ(feedPiece(tor, layout, 2), 0);
    EXPECT_EQ(pieces(tor), "00100");
    onEvent([&] {
        EXPECT_EQ(tor->corruptCur, 32768u);
        EXPECT_EQ(cx_cpMissingBlocksInPiece(&tor->completion, 1), 2u);
    });
}
