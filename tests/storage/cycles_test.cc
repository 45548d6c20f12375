// Verification, stop and removal racing statistics and saves from other threads.
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "libcorvex/cxevent.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-stats.h"
#include "storage_fixture.h"

namespace {

struct SaveAll {
    cx_session* session;
    std::atomic<bool>* pending;
};

void saveAll(void* vdata) {
    auto* data = static_cast<SaveAll*>(vdata);
    // Other threads add torrents under the session lock, as the session's save timer knows.
    cx_sessionLock(data->session);
    for (cx_torrent* t = data->session->torrentList; t != nullptr; t = t->next) {
        cx_torrentSetDirty(t);
        cx_torrentSave(t);
    }
    cx_sessionUnlock(data->session);
    data->pending->store(false);
    delete data;
}

}  // namespace

// STORAGE_CYCLES cycles (1,000 by default): a torrent with data on disk is added (and so
// queued for verification), verified again, stopped and removed at once, while one thread
// takes every torrent's statistics under the lock and another has all torrents saved.
TEST_F(StorageTest, VerifyStopRemoveCyclesWithStatisticsAndSaves) {
    const char* env = getenv("STORAGE_CYCLES");
    const int cycles = env != nullptr ? atoi(env) : 1000;
    const Layout layout("cycled", {{"a.bin", 300000}, {"b.bin", 200000}}, 32768, 99);
    layout.writeFiles(downloads_);
    std::atomic<bool> done{false};
    std::thread stats([&] {
        while (!done.load()) {
            cx_sessionLock(session_);
            for (cx_torrent* t = session_->torrentList; t != nullptr; t = t->next)
                cx_torrentStat(t);
            cx_sessionUnlock(session_);
            std::this_thread::yield();
        }
    });
    std::atomic<bool> pending{false};
    std::thread saves([&] {
        while (!done.load()) {
            if (!pending.exchange(true))
                cx_runInEventThread(session_, saveAll, new SaveAll{session_, &pending});
            usleep(1000);
        }
    });
    for (int i = 0; i < cycles; ++i) {
        cx_torrent* tor = add(layout, i % 2 == 0);
        ASSERT_NE(tor, nullptr) << i;
        cx_torrentVerify(tor);
        if (i % 3 == 0)
            usleep(static_cast<useconds_t>(i % 7) * 200);  // now and then mid-verification
        cx_torrentStop(tor);
        cx_torrentRemove(tor, false, nullptr);
        onEvent([] {});
    }
    done.store(true);
    stats.join();
    saves.join();
    onEvent([] {});
    EXPECT_FALSE(pending.load());
    EXPECT_EQ(cx_sessionCountTorrents(session_), 0);
    // The last torrent verifies fully once nothing interrupts it.
    cx_torrent* tor = add(layout);
    ASSERT_TRUE(verify(tor));
    EXPECT_EQ(pieces(tor), std::string(layout.pieceCount(), '1'));
}
