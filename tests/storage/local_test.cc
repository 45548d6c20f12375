// A torrent's local data: relocation across file systems and deletion.
#include <stdlib.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "libcorvex/cache.h"
#include "libcorvex/crypto.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-local.h"
#include "libcorvex/utils.h"
#include "storage_fixture.h"

namespace {

// 50 files of a total size in MiB (STORAGE_RELOCATE_MIB, 32 by default; 1024 for the full run).
Layout fiftyFiles() {
    const char* env = getenv("STORAGE_RELOCATE_MIB");
    const uint64_t total = static_cast<uint64_t>(env != nullptr ? atoi(env) : 32) << 20;
    std::vector<FileSpec> files;
    for (int i = 0; i < 50; ++i)
        files.push_back({"dir" + std::to_string(i % 5) + "/file" + std::to_string(i) + ".bin",
                         total / 50 + static_cast<uint64_t>(i)});
    return Layout("moving", files, 1 << 20, 77);
}

}  // namespace

TEST_F(StorageTest, RelocationAcrossFileSystemsKeepsServingAndMovesCachedBlocks) {
    const std::string src = dir_.file("src");
    std::filesystem::create_directories(src);
    if (getenv("MOUNT_LAB_INSIDE") == nullptr ||
        mount("tmpfs", src.c_str(), "tmpfs", 0, "size=1200m") != 0)
        GTEST_SKIP() << "no mount namespace for a second file system";
    const Layout layout = fiftyFiles();
    // Piece 3 on disk is zeros: its bytes arrive as blocks and stay in the cache.
    {
        Layout onDisk = layout;
        std::fill(onDisk.bytes.begin() + (3 << 20), onDisk.bytes.begin() + (4 << 20), '\0');
        onDisk.writeFiles(src);
    }
    downloads_ = src;
    cx_torrent* tor = add(layout);
    ASSERT_TRUE(verify(tor));
    std::string expected(layout.pieceCount(), '1');
    expected[3] = '0';
    ASSERT_EQ(pieces(tor), expected);
    // All of piece 3 but its last block: the piece stays incomplete, its blocks in the cache.
    const uint32_t block = 16384;
    const uint64_t piece3 = 3ull << 20;
    onEvent([&] {
        for (uint32_t off = 0; off + block < (1u << 20); off += block)
            ASSERT_EQ(cx_torrentGotBlock(tor, 3, off, block, layout.bytes.data() + piece3 + off),
                      0);
        EXPECT_EQ(cx_cacheGetCounts(tor->session->cache).blocks, 63u);
    });

    const std::string target = dir_.file("moved");
    volatile double progress = 0;
    volatile int state = -1;
    cx_torrentSetLocation(tor, target.c_str(), true, &progress, &state);
    // The event thread answers while the files are copied.
    long worstMs = 0;
    int rounds = 0;
    while (__atomic_load_n(&state, __ATOMIC_ACQUIRE) != CX_LOC_DONE &&
           __atomic_load_n(&state, __ATOMIC_ACQUIRE) != CX_LOC_ERROR) {
        const auto t0 = std::chrono::steady_clock::now();
        onEvent([] {});
        const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - t0)
                                              .count());
        worstMs = std::max(worstMs, ms);
        ++rounds;
        usleep(5000);
    }
    printf("relocation of %zu bytes: %d event-thread round trips, worst %ld ms\n",
           layout.bytes.size(), rounds, worstMs);
    ASSERT_EQ(state, CX_LOC_DONE);
    EXPECT_DOUBLE_EQ(progress, 1.0);
    EXPECT_LT(worstMs, 100);
    EXPECT_FALSE(std::filesystem::exists(src + "/moving"));
    EXPECT_EQ(std::string(cx_torrentGetDownloadDir(tor)), target);
    // The cached blocks were written before the move: the moved files hold them.
    std::string moved;
    for (size_t i = 0; i < layout.files.size(); ++i)
        moved += readFile(target + "/moving/" + layout.files[i].path);
    ASSERT_EQ(moved.size(), layout.bytes.size());
    EXPECT_TRUE(
        moved.compare(piece3, (1u << 20) - block, layout.bytes, piece3, (1u << 20) - block) == 0);
    EXPECT_TRUE(moved.compare(0, piece3, layout.bytes, 0, piece3) == 0);
    // The last block completes the piece in the moved files.
    onEvent([&] {
        const uint32_t last = (1u << 20) - block;
        EXPECT_EQ(cx_torrentGotBlock(tor, 3, last, block, layout.bytes.data() + piece3 + last), 0);
        EXPECT_EQ(cx_cacheFlushTorrent(tor->session->cache, tor), 0);
    });
    EXPECT_EQ(pieces(tor), std::string(layout.pieceCount(), '1'));
    for (size_t i = 0; i < layout.files.size(); ++i) {
        const std::string path = target + "/moving/" + layout.files[i].path;
        EXPECT_EQ(sha1Hex(readFile(path)), sha1Hex(layout.fileBytes(i))) << path;
    }
    ASSERT_TRUE(verify(tor));
    EXPECT_EQ(pieces(tor), std::string(layout.pieceCount(), '1'));
    stop();
    umount(src.c_str());
}

TEST_F(StorageTest, DeletionKeepsUnrelatedFilesAndRemovesJunkOnlyFolders) {
    const Layout layout("deleted", {{"keep/a.bin", 1000}, {"junk/b.bin", 1000}, {"c.bin", 10}},
                        32768, 88);
    cx_torrent* tor = add(layout);
    ASSERT_EQ(feedPiece(tor, layout, 0), 0);  // the torrent writes its files itself
    onEvent([&] { EXPECT_EQ(cx_cacheFlushTorrent(tor->session->cache, tor), 0); });
    writeFile(downloads_ + "/deleted/keep/user-notes.txt", "mine");
    writeFile(downloads_ + "/deleted/junk/Thumbs.db", "junk");
    cx_torrentRemove(tor, true, nullptr);
    onEvent([] {});
    EXPECT_TRUE(std::filesystem::exists(downloads_ + "/deleted/keep/user-notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(downloads_ + "/deleted/keep/a.bin"));
    EXPECT_FALSE(std::filesystem::exists(downloads_ + "/deleted/junk"));
    EXPECT_FALSE(std::filesystem::exists(downloads_ + "/deleted/c.bin"));
    for (const auto& e : std::filesystem::directory_iterator(downloads_))
        EXPECT_EQ(e.path().filename(), "deleted");
}
