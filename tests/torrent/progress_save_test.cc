// Progress between timed saves: pieces completed since a torrent's last save reach its resume
// file within seconds, in one save per period however many pieces complete.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "libcorvex/bencode.h"
#include "libcorvex/resume.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"
#include "storage_fixture.h"

namespace {

double slowdown() {
    const char* s = getenv("PELLORAN_TEST_SLOWDOWN");
    const double v = s != nullptr ? atof(s) : 1.0;
    return v >= 1.0 ? v : 1.0;
}

std::string resumeFileOf(const std::string& config, cx_torrent* tor) {
    char* base = cx_metainfoGetBasename(&tor->info);
    const std::string path = config + "/resume/" + base + ".resume";
    cx_free(base);
    return path;
}

// The number of blocks the resume file claims; -1 when it cannot be read.
int claimedBlocks(const std::string& path) {
    const std::string text = readFile(path);
    cx_benc top;
    if (text.empty() || cx_bencLoad(text.data(), text.size(), &top, nullptr) != 0)
        return -1;
    int count = -1;
    cx_benc* progress = cx_bencDictFind(&top, "progress");
    const uint8_t* raw = nullptr;
    size_t len = 0;
    const char* word = nullptr;
    if (progress != nullptr && cx_bencDictFindStr(progress, "blocks", &word) &&
        strcmp(word, "none") == 0) {
        count = 0;
    } else if (progress != nullptr && cx_bencDictFindRaw(progress, "blocks", &raw, &len)) {
        count = 0;
        for (size_t i = 0; i < len; ++i)
            count += __builtin_popcount(raw[i]);
    }
    cx_bencFree(&top);
    return count;
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// Each case feeds pieces one at a time at a pace and watches the resume file: every save
// replaces it (a new inode), so the inodes seen are at most the saves made.
TEST_F(StorageTest, CompletedPiecesReachTheResumeFileWithinSecondsInOneSavePerPeriod) {
    struct Case {
        const char* name;
        int periodSecs;
        int pieces;
        int pieceGapMs;
        bool saved;  // the pieces reach the file without a stop or a timed save
    };
    const Case cases[] = {
        {"one piece", 2, 1, 0, true},
        {"a piece every 100 ms for 4 s", 2, 40, 100, true},
        {"progress saves off", 0, 10, 100, false},
    };
    int seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Layout layout(std::string("progress-") + std::to_string(seed),
                            {{"data.bin", 48 * 32768}}, 32768, seed);
        ++seed;
        cx_torrent* tor = add(layout, true);
        ASSERT_NE(tor, nullptr);
        ASSERT_TRUE(verify(tor));  // written once, claiming nothing
        cx_sessionSetProgressSaveSecs(session_, c.periodSecs);
        const std::string path = resumeFileOf(config_, tor);
        ASSERT_EQ(claimedBlocks(path), 0);
        std::set<ino_t> inodes{inodeOf(path)};

        const auto begin = std::chrono::steady_clock::now();
        for (int p = 0; p < c.pieces; ++p) {
            ASSERT_EQ(feedPiece(tor, layout, p), 0);
            inodes.insert(inodeOf(path));
            std::this_thread::sleep_for(std::chrono::milliseconds(c.pieceGapMs));
        }
        const double fedSecs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const int blocks = c.pieces * 2;  // 32 KiB pieces of 16 KiB blocks
        // Saved: a hang bound only (due within a period and a tick). Not saved: as long as
        // a save would have taken, and more.
        const double waitSecs = c.saved ? 30 * slowdown() : c.periodSecs + 3.0;
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSecs);
        while (claimedBlocks(path) != blocks && std::chrono::steady_clock::now() < until) {
            inodes.insert(inodeOf(path));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        inodes.insert(inodeOf(path));
        if (c.saved) {
            EXPECT_EQ(claimedBlocks(path), blocks);
            // Coalesced: no more saves than periods (and the first) while the pieces came.
            const size_t periods = static_cast<size_t>(fedSecs / c.periodSecs) + 2;
            EXPECT_LE(inodes.size() - 1, periods) << fedSecs << " s of pieces";
        } else {
            EXPECT_EQ(claimedBlocks(path), 0);
            EXPECT_EQ(inodes.size(), 1u);
        }
        cx_sessionSetProgressSaveSecs(session_, CX_PROGRESS_SAVE_SECS);
        cx_torrentRemove(tor, true, nullptr);
    }
}
