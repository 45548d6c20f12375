/*
 * Drives the per-second ring of counts through cx_historyAdd and cx_historyGet, each test starting
 * from its own zeroed cx_recentHistory. Adds go in with times that never run backwards, and sums
 * are then read for a given now and window length.
 */
#include "libcorvex/history.h"

#include <gtest/gtest.h>

#include "libcorvex/utils.h"

namespace {

TEST(RecentHistory, SumsTheSecondsInsideTheWindow) {
    cx_recentHistory h{};
    cx_historyAdd(&h, 100, 5);
    cx_historyAdd(&h, 130, 7);
    EXPECT_EQ(12u, cx_historyGet(&h, 150, 60));
    EXPECT_EQ(7u, cx_historyGet(&h, 150, 30));
    EXPECT_EQ(0u, cx_historyGet(&h, 200, 60));
    // The window starts just after now - sec.
    EXPECT_EQ(7u, cx_historyGet(&h, 160, 60));
}

TEST(RecentHistory, SameSecondAddsIntoOneSlice) {
    cx_recentHistory h{};
    cx_historyAdd(&h, 50, 1);
    cx_historyAdd(&h, 50, 2);
    cx_historyAdd(&h, 50, 3);
    EXPECT_EQ(1, h.newest);
    EXPECT_EQ(6u, cx_historyGet(&h, 50, 1));
}

TEST(RecentHistory, OneTurnOfTheRingAtMost) {
    // Three periods of one add per second end exactly at now, so asking for 10000 seconds gives
    // only the last 60 slices.
    cx_recentHistory h{};
    for (time_t t = 1000; t < 1000 + 3 * CX_RECENT_HISTORY_PERIOD_SEC; ++t)
        cx_historyAdd(&h, t, 1);
    const time_t now = 1000 + 3 * CX_RECENT_HISTORY_PERIOD_SEC - 1;
    EXPECT_EQ(60u, cx_historyGet(&h, now, 10000));
    EXPECT_EQ(10u, cx_historyGet(&h, now, 10));
}

TEST(RecentHistory, NowZeroReadsTheCachedClock) {
    cx_recentHistory h{};
    cx_historyAdd(&h, 500, 4);
    cx_timeUpdate(510);
    EXPECT_EQ(4u, cx_historyGet(&h, 0, 60));
    // The cached clock outlives this test, so it is put back to 0.
    cx_timeUpdate(0);
}

TEST(RecentHistory, LargeCountsDoNotWrap) {
    cx_recentHistory h{};
    cx_historyAdd(&h, 10, 4000000000u);
    cx_historyAdd(&h, 11, 4000000000u);
    EXPECT_EQ(8000000000ull, cx_historyGet(&h, 11, 60));
}

}  // namespace
