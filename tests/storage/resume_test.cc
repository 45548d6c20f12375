// Resume files: what a restart keeps, and that a resume file never claims data not on disk.
#include <errno.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <filesystem>

#include "libcorvex/bencode.h"
#include "libcorvex/cache.h"
#include "libcorvex/inout.h"
#include "libcorvex/resume.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent-queue.h"
#include "libcorvex/utils.h"
#include "storage_fixture.h"

namespace {

Layout smallLayout(const std::string& name, int seed) {
    return Layout(name, {{"one.bin", 70000}, {"two.bin", 60000}}, 32768, seed);
}

std::vector<cx_torrent*> loadAll(cx_session* session) {
    cx_ctor* ctor = cx_ctorNew(session);
    cx_ctorSetPaused(ctor, CX_FORCE, true);
    int n = 0;
    cx_torrent** list = cx_sessionLoadTorrents(session, ctor, &n);
    cx_ctorFree(ctor);
    std::vector<cx_torrent*> out(list, list + n);
    cx_free(list);
    return out;
}

cx_torrent* byName(const std::vector<cx_torrent*>& all, const std::string& name) {
    for (cx_torrent* t : all)
        if (name == cx_torrentName(t))
            return t;
    return nullptr;
}

std::string resumeFileOf(const std::string& config, cx_torrent* tor) {
    char* base = cx_metainfoGetBasename(&tor->info);
    const std::string path = config + "/resume/" + base + ".resume";
    cx_free(base);
    return path;
}

}  // namespace

TEST_F(StorageTest, ARestartKeepsIdsQueueOrderProgressAndOwners) {
    const Layout a = smallLayout("alpha", 11);
    const Layout b = smallLayout("beta", 12);
    const Layout c = smallLayout("gamma", 13);
    cx_torrent* ta = add(a);
    cx_torrent* tb = add(b);
    cx_torrent* tc = add(c);
    for (cx_torrent* t : {ta, tb, tc})
        ASSERT_TRUE(verify(t));
    // Ids that are not the first ones a new process gives out.
    const int ids[] = {cx_torrentId(ta), cx_torrentId(tb), cx_torrentId(tc)};
    ASSERT_EQ(feedPiece(tb, b, 0), 0);
    ASSERT_EQ(feedPiece(tb, b, 2), 0);
    onEvent([&] {
        cx_torrentSetUserName(tb, "anna");
        cx_torrentSetDataName(tb, "Beta Data");
        cx_torrentSetQueuePosition(tc, 0);  // gamma, alpha, beta
        tb->uploadedCur = 1234;
    });
    std::string progress = pieces(tb);
    EXPECT_EQ(progress, "1010");
    stop();  // saves every torrent

    start();
    const std::vector<cx_torrent*> all = loadAll(session_);
    ASSERT_EQ(all.size(), 3u);
    cx_torrent* la = byName(all, "alpha");
    cx_torrent* lb = byName(all, "beta");
    cx_torrent* lc = byName(all, "gamma");
    ASSERT_TRUE(la && lb && lc);
    EXPECT_EQ(cx_torrentId(la), ids[0]);
    EXPECT_EQ(cx_torrentId(lb), ids[1]);
    EXPECT_EQ(cx_torrentId(lc), ids[2]);
    EXPECT_EQ(cx_torrentGetQueuePosition(lc), 0);
    EXPECT_EQ(cx_torrentGetQueuePosition(la), 1);
    EXPECT_EQ(cx_torrentGetQueuePosition(lb), 2);
    EXPECT_STREQ(cx_torrentGetUserName(lb), "anna");
    EXPECT_STREQ(cx_torrentGetDataName(lb), "Beta Data");
    EXPECT_EQ(cx_torrentGetUserName(la), nullptr);
    // Progress comes from the resume file, with no verification.
    EXPECT_EQ(lb->verifyState, CX_VERIFY_NONE);
    EXPECT_EQ(pieces(lb), "1010");
    EXPECT_EQ(lb->uploadedPrev, 1234u);
    // A new torrent gets an id no loaded torrent holds, and the end of the queue.
    cx_torrent* td = add(smallLayout("delta", 14));
    ASSERT_NE(td, nullptr);
    for (int id : ids)
        EXPECT_NE(cx_torrentId(td), id);
    EXPECT_EQ(cx_torrentGetQueuePosition(td), 3);
}

TEST_F(StorageTest, AResumeFieldThatDoesNotFitMeansVerify) {
    const Layout a = smallLayout("misfit", 21);
    a.writeFiles(downloads_);
    cx_torrent* tor = add(a);
    ASSERT_TRUE(verify(tor));
    EXPECT_EQ(pieces(tor), "1111");
    const std::string resume = resumeFileOf(config_, tor);
    stop();
    // Piece 2 damaged on disk: taken from the file, the field would claim it.
    {
        std::string one = readFile(downloads_ + "/misfit/one.bin");
        one[66000] ^= 1;
        writeFile(downloads_ + "/misfit/one.bin", one);
    }
    // 130000 bytes are 8 blocks: a field of one byte.
    struct Case {
        const char* what;
        std::string blocks;
    } cases[] = {{"an empty field", std::string()},
                 {"a field one byte long", std::string(2, '\xff')}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cx_benc top;
        ASSERT_EQ(cx_bencLoadFile(&top, CX_FMT_BENC, resume.c_str()), 0);
        cx_benc* progress = nullptr;
        ASSERT_TRUE(cx_bencDictFindDict(&top, "progress", &progress));
        cx_bencDictRemove(progress, "blocks");
        cx_bencDictAddRaw(progress, "blocks", c.blocks.data(), c.blocks.size());
        ASSERT_EQ(cx_bencToFile(&top, CX_FMT_BENC, resume.c_str()), 0);
        cx_bencFree(&top);
        // Neither is taken as data: the torrent is verified and finds what is on disk.
        start();
        std::vector<cx_torrent*> all = loadAll(session_);
        ASSERT_EQ(all.size(), 1u);
        for (int i = 0; i < 500 && pieces(all[0]) != "1101"; ++i)
            usleep(10000);
        EXPECT_EQ(pieces(all[0]), "1101");
        stop();
    }
}

TEST_F(StorageTest, ASaveWritesCachedBlocksFirst) {
    const Layout a = smallLayout("cached", 31);
    cx_torrent* tor = add(a);
    ASSERT_TRUE(verify(tor));
    ASSERT_EQ(feedPiece(tor, a, 1), 0);
    const std::string part = downloads_ + "/cached/one.bin.part";
    onEvent([&] {
        // The piece waits in the cache (its limit is far above one piece).
        EXPECT_GT(cx_cacheGetCounts(tor->session->cache).blocks, 0u);
        EXPECT_FALSE(std::filesystem::exists(part));
        cx_torrentSetDirty(tor);
        cx_torrentSave(tor);
        EXPECT_EQ(cx_cacheGetCounts(tor->session->cache).blocks, 0u);
    });
    EXPECT_TRUE(readFile(part).substr(32768, 32768) == a.bytes.substr(32768, 32768));
    EXPECT_TRUE(std::filesystem::exists(resumeFileOf(config_, tor)));
}

// A download folder on a file system of 96 KiB that fills while a 130000-byte torrent is
// written: one local error, and every piece still counted is on disk and correct.
TEST_F(StorageTest, AFullDiskGivesOneLocalErrorAndCountsOnlyWhatIsOnDisk) {
    const std::string small = dir_.file("small");
    std::filesystem::create_directories(small);
    if (getenv("MOUNT_LAB_INSIDE") == nullptr ||
        mount("tmpfs", small.c_str(), "tmpfs", 0, "size=96k") != 0)
        GTEST_SKIP() << "no mount namespace for a small file system";
    downloads_ = small;
    cx_benc extra;
    cx_bencInitDict(&extra, 1);
    cx_bencDictAddInt(&extra, CX_PREFS_KEY_MAX_CACHE_SIZE_MB, 0);
    start(&extra);
    cx_bencFree(&extra);
    const Layout a = smallLayout("filling", 41);
    cx_torrent* tor = add(a);
    ASSERT_TRUE(verify(tor));
    int failures = 0;
    for (cx_piece_index_t p = 0; p < a.pieceCount(); ++p)
        failures += feedPiece(tor, a, p) != 0;
    EXPECT_GT(failures, 0);
    std::string have;
    onEvent([&] {
        EXPECT_EQ(tor->error, CX_STAT_LOCAL_ERROR);
        EXPECT_NE(std::string(tor->errorString).find(cx_strerror(ENOSPC)), std::string::npos)
            << tor->errorString;
        cx_cacheFlushTorrent(tor->session->cache, tor);
        for (cx_piece_index_t p = 0; p < tor->info.pieceCount; ++p) {
            if (!cx_cpPieceIsComplete(&tor->completion, p))
                continue;
            have += '1';
            std::string got(cx_torPieceCountBytes(tor, p), '\0');
            EXPECT_EQ(cx_ioRead(tor, p, 0, static_cast<uint32_t>(got.size()),
                                reinterpret_cast<uint8_t*>(got.data())),
                      0);
            EXPECT_TRUE(got == a.bytes.substr(p * 32768ul, got.size())) << p;
        }
    });
    EXPECT_LT(have.size(), 4u);
    EXPECT_GT(have.size(), 0u);
    stop();
    umount(small.c_str());
}
