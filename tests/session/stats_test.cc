// Session statistics and their file, with the move from the older bencoded file.
#include <gtest/gtest.h>

#include <string>

#include "libcorvex/bencode.h"
#include "libcorvex/stats.h"
#include "libcorvex/utils.h"
#include "session_helpers.h"

namespace {

// The counters as read back from the JSON file, signed so that -1 can stand for one that was not
// found.
struct Counters {
    int64_t downloaded, filesAdded, secondsActive, sessionCount, uploaded;
};

// Reads the file rather than asking the session, so the tests see what was really saved. Each
// counter begins at -1, which keeps one that no lookup set apart from a saved zero.
Counters fileCounters(const std::string& path) {
    cx_benc top;
    Counters c{-1, -1, -1, -1, -1};
    loadJson(&top, path);
    EXPECT_EQ(5u, top.val.l.count / 2);
    cx_bencDictFindInt(&top, "downloaded-bytes", &c.downloaded);
    cx_bencDictFindInt(&top, "files-added", &c.filesAdded);
    cx_bencDictFindInt(&top, "seconds-active", &c.secondsActive);
    cx_bencDictFindInt(&top, "session-count", &c.sessionCount);
    cx_bencDictFindInt(&top, "uploaded-bytes", &c.uploaded);
    cx_bencFree(&top);
    return c;
}

class StatsTest : public ::testing::Test {
protected:
    // A test that closes the session itself must set the pointer to null afterwards, or it would
    // be closed a second time here.
    void TearDown() override {
        if (session_ != nullptr)
            cx_sessionClose(session_);
    }
    // Called by each test rather than from SetUp, so that a test can put a statistics file in
    // place first, or start again on the same directory. A failed assertion here returns only from
    // this helper, not from the test.
    void start() {
        session_ = startSession(dir_.path(), 23400);
        ASSERT_NE(nullptr, session_);
    }
    TempDir dir_;
    cx_session* session_ = nullptr;
};

TEST_F(StatsTest, NothingIsWrittenUntilBytesMove) {
    start();
    // The lambdas capture by reference and the tests read the results right after the call, so the
    // work must have finished by the time it returns.
    onEventThread(session_, [&] {
        cx_statsSaveDirty(session_);
        cx_statsFileCreated(session_);  // counted, but does not make the counts dirty
        cx_statsSaveDirty(session_);
    });
    EXPECT_FALSE(cx_fileExists(dir_.file("stats.json").c_str(), nullptr));

    onEventThread(session_, [&] {
        // Moving bytes makes the counts dirty, and the save then writes all of them, including the
        // file counted earlier.
        cx_statsAddUploaded(session_, 100);
        cx_statsSaveDirty(session_);
    });
    const Counters c = fileCounters(dir_.file("stats.json"));
    EXPECT_EQ(1, c.sessionCount);
    EXPECT_EQ(100, c.uploaded);
    EXPECT_EQ(0, c.downloaded);
    EXPECT_EQ(1, c.filesAdded);
    // Fixed key order, as the file always had it.
    const std::string text = readFile(dir_.file("stats.json"));
    EXPECT_LT(text.find("downloaded-bytes"), text.find("files-added"));
    EXPECT_LT(text.find("session-count"), text.find("uploaded-bytes"));
}

TEST_F(StatsTest, RunsAddUpAcrossRestarts) {
    start();
    onEventThread(session_, [&] {
        cx_statsAddUploaded(session_, 300);
        cx_statsAddDownloaded(session_, 100);
    });
    // Closing comes before the second start, which reads the totals this run leaves in the file.
    cx_sessionClose(session_);  // saves what is dirty
    session_ = nullptr;

    start();
    cx_session_stats current{}, total{};
    onEventThread(session_, [&] {
        cx_statsAddDownloaded(session_, 50);
        cx_sessionGetStats(session_, &current);
        cx_sessionGetCumulativeStats(session_, &total);
    });
    // The current figures cover this run alone: 50 bytes down and none up give a ratio of 0. The
    // totals add the first run: 300 up over 100 + 50 down give 2.0.
    EXPECT_EQ(1u, current.sessionCount);
    EXPECT_EQ(50u, current.downloadedBytes);
    EXPECT_EQ(0u, current.uploadedBytes);
    EXPECT_FLOAT_EQ(0.0f, current.ratio);
    EXPECT_EQ(2u, total.sessionCount);
    EXPECT_EQ(150u, total.downloadedBytes);
    EXPECT_EQ(300u, total.uploadedBytes);
    EXPECT_FLOAT_EQ(2.0f, total.ratio);
}

TEST_F(StatsTest, RatioWithoutDownloads) {
    start();
    cx_session_stats stats{};
    // Read before anything is uploaded: with both counts at zero the ratio is not available, while
    // one byte up and none down makes it infinite.
    onEventThread(session_, [&] { cx_sessionGetStats(session_, &stats); });
    EXPECT_FLOAT_EQ(static_cast<float>(CX_RATIO_NA), stats.ratio);
    onEventThread(session_, [&] {
        cx_statsAddUploaded(session_, 1);
        cx_sessionGetStats(session_, &stats);
    });
    EXPECT_FLOAT_EQ(static_cast<float>(CX_RATIO_INF), stats.ratio);
}

TEST_F(StatsTest, TheOldBencodedFileIsReadWhenThereIsNoJsonFile) {
    // In bencoding the number before a colon is the length of the key, and "i1000e" is the integer
    // 1000, so a changed key needs its length changed too.
    const std::string benc =
        "d16:downloaded-bytesi1000e11:files-addedi3e14:seconds-activei50e"
        "13:session-counti4e14:uploaded-bytesi2000ee";
    writeFile(dir_.file("stats.benc"), benc);
    start();
    onEventThread(session_, [&] {
        // Besides giving 1000 + 10, this makes the counts dirty; without it the save would write
        // no JSON file.
        cx_statsAddDownloaded(session_, 10);
        cx_statsSaveDirty(session_);
    });
    const Counters c = fileCounters(dir_.file("stats.json"));
    EXPECT_EQ(1010, c.downloaded);
    EXPECT_EQ(3, c.filesAdded);
    // The running session adds its own seconds to the 50 read, so only a lower bound is certain.
    EXPECT_GE(c.secondsActive, 50);
    EXPECT_EQ(5, c.sessionCount);
    EXPECT_EQ(2000, c.uploaded);
    EXPECT_EQ(benc, readFile(dir_.file("stats.benc")));  // never written

    // Once the JSON file exists it is the one read.
    cx_sessionClose(session_);
    // The session is closed before the file is replaced, since closing can save counts over it.
    session_ = nullptr;
    writeFile(dir_.file("stats.json"),
              R"({"downloaded-bytes": 7, "files-added": 0, "seconds-active": 0,)"
              R"( "session-count": 1, "uploaded-bytes": 0})");
    start();
    cx_session_stats total{};
    onEventThread(session_, [&] { cx_sessionGetCumulativeStats(session_, &total); });
    // The bencoded file still says 1000, so 7 shows that it was neither read nor added. The
    // session count is the file's 1 plus this run.
    EXPECT_EQ(7u, total.downloadedBytes);
    EXPECT_EQ(2u, total.sessionCount);
}

TEST_F(StatsTest, UnreadableOrOddFilesCountAsZero) {
    // Text that does not parse, an object with a negative number and a string for a count, and a
    // top that is not an object.
    for (const char* content :
         {"{ broken", R"({"uploaded-bytes": -5, "session-count": "many"})", "[]"}) {
        writeFile(dir_.file("stats.json"), content);
        start();
        cx_session_stats total{};
        onEventThread(session_, [&] { cx_sessionGetCumulativeStats(session_, &total); });
        EXPECT_EQ(0u, total.uploadedBytes) << content;
        // Nothing usable was read, so the one session counted is the running one.
        EXPECT_EQ(1u, total.sessionCount) << content;
        cx_sessionClose(session_);
        session_ = nullptr;
    }
}

TEST_F(StatsTest, ClearingWritesZeros) {
    writeFile(dir_.file("stats.json"),
              R"({"downloaded-bytes": 9, "files-added": 9, "seconds-active": 9,)"
              R"( "session-count": 9, "uploaded-bytes": 9})");
    start();
    onEventThread(session_, [&] {
        // No bytes move in this test, so the zeros found in the file also show that clearing makes
        // the counts dirty.
        cx_sessionClearStats(session_);
        cx_statsSaveDirty(session_);
    });
    const Counters c = fileCounters(dir_.file("stats.json"));
    EXPECT_EQ(0, c.downloaded);
    EXPECT_EQ(0, c.filesAdded);
    // Clearing takes away the running session's own count too, which is why this is 0 and not 1.
    EXPECT_EQ(0, c.sessionCount);
    EXPECT_EQ(0, c.uploaded);
    // A second may pass between the clearing and the save.
    EXPECT_LE(c.secondsActive, 1);
}

}  // namespace
