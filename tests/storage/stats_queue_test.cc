// Torrent statistics, seeding limits and the queue.
#include <limits.h>

#include "libcorvex/session-settings.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-queue.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/utils.h"
#include "storage_fixture.h"

namespace {

Layout tiny(const std::string& name, int seed) {
    return Layout(name, {{"a.bin", 40000}, {"one-byte", 1}, {"c.bin", 60000}}, 32768, seed);
}

std::string positions(const std::vector<cx_torrent*>& all) {
    std::string out;
    for (const cx_torrent* t : all)
        out += std::to_string(cx_torrentGetQueuePosition(t));
    return out;
}

}  // namespace

TEST_F(StorageTest, QueueMoves) {
    std::vector<cx_torrent*> t;
    for (int i = 0; i < 4; ++i)
        t.push_back(add(tiny("q" + std::to_string(i), 100 + i)));
    ASSERT_EQ(positions(t), "0123");
    struct Case {
        const char* what;
        std::function<void()> move;
        const char* expected;  // positions of t[0] .. t[3]
    } cases[] = {
        {"the one at 3 to 1", [&] { cx_torrentSetQueuePosition(t[3], 1); }, "0231"},
        {"back to 3 from 1", [&] { cx_torrentSetQueuePosition(t[3], 3); }, "0123"},
        {"to 100: last", [&] { cx_torrentSetQueuePosition(t[0], 100); }, "3012"},
        {"negative: first", [&] { cx_torrentSetQueuePosition(t[0], -5); }, "0123"},
        {"the ones at 2 and 3 to the top",
         [&] {
             cx_torrent* set[] = {t[3], t[2]};
             cx_torrentsQueueMoveTop(set, 2);
         },
         "2301"},
        {"the ones at 0 and 1 to the bottom",
         [&] {
             cx_torrent* set[] = {t[2], t[3]};
             cx_torrentsQueueMoveBottom(set, 2);
         },
         "0123"},
        {"up: the front one stays",
         [&] {
             cx_torrent* set[] = {t[0], t[2]};
             cx_torrentsQueueMoveUp(set, 2);
         },
         "0213"},
        {"down: the back one stays",
         [&] {
             cx_torrent* set[] = {t[0], t[2]};
             cx_torrentsQueueMoveDown(set, 2);
         },
         "1023"},
    };
    for (const Case& c : cases) {
        onEvent(c.move);
        EXPECT_EQ(positions(t), c.expected) << c.what;
    }
}

TEST_F(StorageTest, QueueSlotsStalledTorrentsAndAStartThatFails) {
    cx_benc extra;
    cx_bencInitDict(&extra, 4);
    cx_bencDictAddBool(&extra, CX_PREFS_KEY_DOWNLOAD_QUEUE_ENABLED, true);
    cx_bencDictAddInt(&extra, CX_PREFS_KEY_DOWNLOAD_QUEUE_SIZE, 2);
    cx_bencDictAddBool(&extra, CX_PREFS_KEY_SEED_QUEUE_ENABLED, false);
    cx_bencDictAddInt(&extra, CX_PREFS_KEY_QUEUE_STALLED_MINUTES, 1);
    start(&extra);
    cx_bencFree(&extra);
    std::vector<cx_torrent*> t;
    for (int i = 0; i < 4; ++i) {
        t.push_back(add(tiny("s" + std::to_string(i), 200 + i)));
        ASSERT_TRUE(verify(t.back()));
    }
    for (cx_torrent* tor : t)
        cx_torrentStart(tor);
    onEvent([] {});
    onEvent([&] {
        EXPECT_EQ(cx_torrentGetActivity(t[0]), CX_STATUS_DOWNLOAD);
        EXPECT_EQ(cx_torrentGetActivity(t[1]), CX_STATUS_DOWNLOAD);
        EXPECT_EQ(cx_torrentGetActivity(t[2]), CX_STATUS_DOWNLOAD_WAIT);
        EXPECT_EQ(cx_sessionCountQueueFreeSlots(session_, CX_DOWN), 0);
        EXPECT_EQ(cx_sessionCountQueueFreeSlots(session_, CX_UP), INT_MAX);
        EXPECT_EQ(cx_sessionGetNextQueuedTorrent(session_, CX_DOWN), t[2]);
        // t[2] claims data that is gone: its start fails and t[3] behind it takes the slot.
        cx_torrentSetHasPiece(t[2], 0, true);
        // t[0] idle for longer than the stalled minutes leaves its slot.
        t[0]->startDate = t[0]->activityDate = time(nullptr) - 120;
        EXPECT_TRUE(cx_torrentIsStalled(t[0]));
        EXPECT_FALSE(cx_torrentIsStalled(t[1]));
        EXPECT_EQ(cx_sessionCountQueueFreeSlots(session_, CX_DOWN), 1);
        cx_sessionQueuePulse(session_);
    });
    onEvent([&] {
        EXPECT_EQ(cx_torrentGetActivity(t[3]), CX_STATUS_DOWNLOAD);
        EXPECT_TRUE(cx_torrentIsQueued(t[2]));
        EXPECT_EQ(t[2]->error, CX_STAT_LOCAL_ERROR);
    });
}

TEST_F(StorageTest, StatisticsAndSeedingLimits) {
    const Layout layout = tiny("stats", 300);
    cx_torrent* tor = add(layout);
    ASSERT_TRUE(verify(tor));
    onEvent([&] {
        const cx_stat* s = cx_torrentStat(tor);
        EXPECT_EQ(s->idleSecs, -1);  // never started
        EXPECT_FALSE(s->isStalled);
        EXPECT_EQ(s->eta, CX_ETA_NOT_AVAIL);
        EXPECT_FLOAT_EQ(s->seedRatioPercentDone, 1);  // no ratio applies to a leecher
        // The own upload limit at 0 forbids uploads whatever the session says.
        EXPECT_TRUE(cx_torrentIsPieceTransferAllowed(tor, CX_UP));
        cx_torrentSetSpeedLimit_Bps(tor, CX_UP, 0);
        cx_torrentUseSpeedLimit(tor, CX_UP, true);
        EXPECT_FALSE(cx_torrentIsPieceTransferAllowed(tor, CX_UP));
        // Changes below a hundredth and idle limits of 0 change nothing.
        cx_torrentSetRatioMode(tor, CX_RATIOLIMIT_SINGLE);
        cx_torrentSetRatioLimit(tor, 1.0);
        cx_torrentSetIdleLimit(tor, 30);
        tor->isDirty = false;
        cx_torrentSetRatioLimit(tor, 1.004);
        cx_torrentSetIdleLimit(tor, 0);
        EXPECT_FALSE(tor->isDirty);
        EXPECT_EQ(cx_torrentGetIdleLimit(tor), 30);
    });
    // Piece 1 (blocks 2 and 3) holds the end of a.bin, the one-byte file at 40000 and c.bin from
    // 40001: its first block from there (9151 bytes) and block 3 whole.
    ASSERT_EQ(feedPiece(tor, layout, 1), 0);
    onEvent([&] {
        cx_file_index_t n = 0;
        cx_file_stat* files = cx_torrentFiles(tor, &n);
        ASSERT_EQ(n, 3u);
        EXPECT_EQ(files[0].bytesCompleted, 40000u - 32768u);
        EXPECT_EQ(files[1].bytesCompleted, 1u);
        EXPECT_FLOAT_EQ(files[1].progress, 1);
        EXPECT_EQ(files[2].bytesCompleted, 9151u + 16384u);
        cx_torrentFilesFree(files);
    });
    for (cx_piece_index_t p : {0u, 2u, 3u})
        ASSERT_EQ(feedPiece(tor, layout, p), 0);
    onEvent([&] {
        ASSERT_TRUE(cx_torrentIsSeed(tor));
        // Ratio 2 on a seed that downloaded nothing in any run: the base is its size.
        tor->downloadedCur = tor->downloadedPrev = 0;
        cx_torrentSetRatioLimit(tor, 2.0);
        tor->uploadedPrev = layout.bytes.size();
        const cx_stat* s = cx_torrentStat(tor);
        EXPECT_FLOAT_EQ(s->seedRatioPercentDone, 0.5f);
        EXPECT_FALSE(s->finished);
        tor->uploadedPrev = 2 * layout.bytes.size();
        EXPECT_TRUE(cx_torrentStat(tor)->finished);
    });
    // Running, the pulse stops a seed once its ratio is reached (a start past it would lift
    // the limit).
    bool hit = false;
    cx_torrentSetRatioLimitHitCallback(
        tor, [](cx_torrent*, void* flag) { *static_cast<bool*>(flag) = true; }, &hit);
    onEvent([&] { tor->uploadedPrev = 0; });
    cx_torrentStartNow(tor);
    onEvent([] {});
    onEvent([&] {
        tor->uploadedCur = 2 * layout.bytes.size();
        cx_torrentCheckSeedLimit(tor);
    });
    EXPECT_TRUE(hit);
    onEvent([&] { cx_sessionTorrentsPulse(session_); });
    onEvent([&] { EXPECT_EQ(cx_torrentGetActivity(tor), CX_STATUS_STOPPED); });
}
