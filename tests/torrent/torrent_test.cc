/*
 * Runs torrents through a real session and checks what a caller can see: activity, ids, queue
 * order, errors and the files left on disk. TorrentTest opens a session in its own folder before a
 * test and closes it afterwards; add() builds a torrent from the bytes of makeMetainfo(). Torrent
 * calls such as start, stop and remove hand work to the session's event thread, so the tests make
 * a call, run settle(), and then look at the result. State that the event thread changes is read
 * or set through onEventThread() where a test depends on the timing. The geometry test at the end
 * needs no session and fills in bare cx_torrent values.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/cx-assert.h"
#include "libcorvex/cxevent.h"
#include "libcorvex/fdlimit.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "session_helpers.h"

namespace {

// Bencoded metainfo of a single-file torrent of totalSize bytes; the seed changes the hash.
std::string makeMetainfo(const std::string& name, uint64_t totalSize, uint32_t pieceSize,
                         int seed) {
    cx_benc top;
    cx_bencInitDict(&top, 2);
    cx_bencDictAddStr(&top, "announce", "http://127.0.0.1:1/announce");
    cx_benc* info = cx_bencDictAddDict(&top, "info", 4);
    cx_bencDictAddInt(info, "length", static_cast<int64_t>(totalSize));
    cx_bencDictAddStr(info, "name", name.c_str());
    cx_bencDictAddInt(info, "piece length", pieceSize);
    // Rounds up so that a short last piece gets a hash too: 100000 bytes in pieces of 32768 give
    // (100000 + 32767) / 32768 = 4 pieces, so 80 bytes of hashes.
    const size_t pieces = (totalSize + pieceSize - 1) / pieceSize;
    // The hashes are filler, 20 bytes for a piece, with the seed as each byte. Torrents made with
    // different seeds therefore have different info dictionaries even when name and size are
    // equal.
    std::string hashes(pieces * 20, static_cast<char>(seed));
    cx_bencDictAddRaw(info, "pieces", hashes.data(), hashes.size());
    int len = 0;
    char* text = cx_bencToStr(&top, CX_FMT_BENC, &len);
    // The length comes from len, not from a search for a terminator, because the hashes are raw
    // bytes and a seed of 0 would otherwise cut the text short.
    std::string out(text, static_cast<size_t>(len));
    cx_free(text);
    cx_bencFree(&top);
    return out;
}

// A session in its own folder with a download folder, and helpers to add torrents to it.
class TorrentTest : public ::testing::Test {
protected:
    // Opens the session for SetUp() and again for restartWith(). The extra settings may be null
    // and stay the caller's to free.
    void startWith(const cx_benc* extra = nullptr) {
        // Counts up over the whole test process, so the first session gets 52001 and a restarted
        // one does not ask for the port its predecessor has just used.
        static int port = 52000;
        downloads_ = dir_.file("downloads");
        std::filesystem::create_directories(downloads_);
        session_ = startSession(dir_.file("config"), ++port, extra);
        ASSERT_NE(session_, nullptr);
    }
    void SetUp() override { startWith(); }
    // The session is null when startWith() failed, and then there is nothing to close.
    void TearDown() override {
        if (session_ != nullptr)
            cx_sessionClose(session_);
    }
    // The old session is closed first because both use the same config folder. Torrent pointers
    // from before the restart are dead afterwards, so a test restarts before it adds anything.
    void restartWith(const cx_benc* extra) {
        cx_sessionClose(session_);
        startWith(extra);
    }

    // Adds a torrent; err gets the parse result when none was made.
    cx_torrent* add(const std::string& metainfo, bool paused = false, int* err = nullptr) {
        // The constructor serves for one cx_torrentNew() call and is freed right after it; the
        // torrent stays with the session.
        cx_ctor* ctor = cx_ctorNew(session_);
        cx_ctorSetMetainfo(ctor, reinterpret_cast<const uint8_t*>(metainfo.data()),
                           metainfo.size());
        cx_ctorSetDownloadDir(ctor, CX_FORCE, downloads_.c_str());
        cx_ctorSetPaused(ctor, CX_FORCE, paused);
        cx_torrent* tor = cx_torrentNew(ctor, err);
        cx_ctorFree(ctor);
        // The order matters: until the work queued for the new torrent has run, its verify state
        // could still read as idle and the wait would end too early. With a null torrent
        // waitVerified() returns at once.
        settle();
        waitVerified(tor);
        return tor;
    }

    // A new torrent is verified in the verification thread first: waits until it is done.
    void waitVerified(cx_torrent* tor) {
        // Looks up to 1000 times with 10 ms between, so about ten seconds at most. When the time
        // runs out it just returns, and the caller's own checks show the state that was reached.
        for (int i = 0; tor != nullptr && i < 1000; ++i) {
            bool done = false;
            // The result is captured by reference and read on the next line, which works because
            // onEventThread() returns after the function has run.
            onEventThread(session_, [&] { done = tor->verifyState == CX_VERIFY_NONE; });
            if (done)
                return;
            usleep(10000);
        }
    }

    // Waits until the work handed to the event thread so far has run.
    void settle() {
        // The empty function queues behind the work handed over earlier, so once it has run that
        // work has run too. Work of other threads, such as verification, is not covered;
        // waitVerified() is for that.
        onEventThread(session_, [] {});
    }

    // Asks on the event thread, so the answer cannot fall in the middle of a start or stop running
    // there.
    cx_torrent_activity activity(cx_torrent* tor) {
        cx_torrent_activity a = CX_STATUS_STOPPED;
        onEventThread(session_, [&] { a = cx_torrentGetActivity(tor); });
        return a;
    }

    // Members are destroyed after TearDown(), so the folder object outlives the session that uses
    // it.
    TempDir dir_;
    std::string downloads_;
    cx_session* session_ = nullptr;
};

TEST_F(TorrentTest, CreatedStartedStoppedAndRemovedWithItsSavedFile) {
    cx_torrent* tor = add(makeMetainfo("alpha", 100000, 32768, 1));
    ASSERT_NE(tor, nullptr);
    EXPECT_TRUE(cx_isTorrent(tor));
    EXPECT_STREQ(cx_torrentName(tor), "alpha");
    EXPECT_TRUE(cx_torrentHasMetadata(tor));
    EXPECT_EQ(cx_torrentGetDownloadDir(tor), downloads_);
    EXPECT_EQ(cx_sessionCountTorrents(session_), 1);
    EXPECT_EQ(tor->queuePosition, 0);
    EXPECT_EQ(tor->blockSize, 16384u);
    // 100000 - 3 * 32768 = 1696 bytes remain for the fourth piece.
    EXPECT_EQ(tor->lastPieceSize, 100000u % 32768u);

    // A new torrent is verified first, then started as its constructor asked.
    EXPECT_EQ(activity(tor), CX_STATUS_DOWNLOAD);
    // Copied as a string because the path is checked again after the removal, when the torrent can
    // no longer be asked.
    const std::string saved = cx_torrentInfo(tor)->torrent;
    EXPECT_TRUE(std::filesystem::exists(saved));
    EXPECT_TRUE(std::filesystem::is_directory(tor->pieceTempDir));
    EXPECT_EQ(cx_torrentFindFromId(session_, cx_torrentId(tor)), tor);
    EXPECT_EQ(cx_torrentFindFromHashString(session_, tor->info.hashString), tor);

    cx_torrentStop(tor);
    settle();
    EXPECT_EQ(activity(tor), CX_STATUS_STOPPED);
    cx_torrentStart(tor);
    settle();
    EXPECT_EQ(activity(tor), CX_STATUS_DOWNLOAD);

    // The id and the piece folder are copied for the same reason: tor must not be touched once its
    // removal has run.
    const int id = cx_torrentId(tor);
    const std::string pieces = tor->pieceTempDir;
    // False leaves downloaded data alone; the saved torrent file and the piece folder are the
    // session's own and go in either case.
    cx_torrentRemove(tor, false, nullptr);
    settle();
    EXPECT_EQ(cx_sessionCountTorrents(session_), 0);
    EXPECT_EQ(cx_torrentFindFromId(session_, id), nullptr);
    EXPECT_FALSE(std::filesystem::exists(saved));
    EXPECT_FALSE(std::filesystem::exists(pieces));
    // The session keeps a record of removed torrents, so the id can still be found there after the
    // lookup by id has failed.
    const std::string removed = jsonOf(&session_->removedTorrents);
    EXPECT_NE(removed.find("\"id\": " + std::to_string(id)), std::string::npos) << removed;
}

// The delete function is a plain function pointer that gets just a path, so what it sees has to be
// kept in a global.
std::vector<std::string> g_deleted;

// Really deletes, since the test also checks that the file is gone, and reports 0 for success or
// the errno value.
int recordDelete(const char* path) {
    g_deleted.push_back(path);
    return remove(path) == 0 ? 0 : errno;
}

// Writes a file as the torrent would have written it: with the torrent's mark.
void writeOwnFile(cx_torrent* tor, const std::string& path, const std::string& bytes) {
    writeFile(path, bytes);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The mark holds the torrent's hash string, which is what ties a file to one torrent when the
    // names alone would fit another.
    EXPECT_TRUE(cx_fileSetMark(fd, cx_torrentInfo(tor)->hashString));
    close(fd);
}

// Data is deleted when the file belongs to the torrent by name and by mark. The four files cover a
// match with the default delete, a match with a delete function, the right name with another
// torrent's mark, and a file no torrent knows.
TEST_F(TorrentTest, RemovingWithDataDeletesOnlyTheTorrentsFiles) {
    cx_torrent* own = add(makeMetainfo("own", 20000, 16384, 90), true);
    cx_torrent* mine = add(makeMetainfo("mine", 20000, 16384, 91), true);
    cx_torrent* theirs = add(makeMetainfo("theirs", 20000, 16384, 92), true);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    writeOwnFile(own, downloads_ + "/own", "own data");
    writeOwnFile(mine, downloads_ + "/mine", "mine");
    // This file has the name that the third torrent would use but carries the mark of the first,
    // so removing the third with its data must leave it in place.
    writeOwnFile(own, downloads_ + "/theirs", "another torrent's file of the same name");
    writeFile(downloads_ + "/other", "not a torrent's");
    cx_torrentRemove(own, true, nullptr);
    cx_torrentRemove(theirs, true, nullptr);
    // Emptied before the one removal that passes recordDelete, so the list compared at the end
    // belongs to that removal alone.
    g_deleted.clear();
    cx_torrentRemove(mine, true, recordDelete);
    settle();
    EXPECT_FALSE(std::filesystem::exists(downloads_ + "/own"));
    EXPECT_FALSE(std::filesystem::exists(downloads_ + "/mine"));
    EXPECT_TRUE(std::filesystem::exists(downloads_ + "/other"));
    EXPECT_TRUE(std::filesystem::exists(downloads_ + "/theirs"));
    // The delete function is given the path of each file of the torrent's own.
    EXPECT_EQ(g_deleted, std::vector<std::string>{downloads_ + "/mine"});
}

// cx_torrentFree() takes the torrent out of the session but keeps its saved file, unlike
// cx_torrentRemove(). The second half shows that this file is enough to bring the torrent back.
TEST_F(TorrentTest, FreeKeepsTheSavedFileAndAReloadFindsIt) {
    cx_torrent* tor = add(makeMetainfo("kept", 40000, 16384, 2), true);
    ASSERT_NE(tor, nullptr);
    EXPECT_EQ(activity(tor), CX_STATUS_STOPPED);  // paused by its constructor
    const std::string saved = cx_torrentInfo(tor)->torrent;
    cx_torrentFree(tor);
    settle();
    EXPECT_EQ(cx_sessionCountTorrents(session_), 0);
    EXPECT_TRUE(std::filesystem::exists(saved));

    // This constructor gets no metainfo: it carries just the options for the torrents that the
    // load finds in the config folder.
    cx_ctor* ctor = cx_ctorNew(session_);
    cx_ctorSetPaused(ctor, CX_FORCE, true);
    int count = 0;
    cx_torrent** loaded = cx_sessionLoadTorrents(session_, ctor, &count);
    cx_ctorFree(ctor);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(cx_torrentName(loaded[0]), "kept");
    EXPECT_EQ(activity(loaded[0]), CX_STATUS_STOPPED);
    // Frees the array alone; the torrents in it belong to the session.
    cx_free(loaded);
}

TEST_F(TorrentTest, SavedCopyKeepsAnInfoDictionaryNotInCanonicalForm) {
    // "pieces" before "name": written out again in sorted order it would hash differently.
    const std::string info =
        "d6:pieces20:" + std::string(20, 'p') + "4:name5:unord12:piece lengthi16384e6:lengthi100ee";
    const std::string meta = "d8:announce27:http://127.0.0.1:1/announce4:info" + info + "e";
    cx_torrent* tor = add(meta, true);
    ASSERT_NE(tor, nullptr);
    const std::string hash = tor->info.hashString;
    const std::string saved = readFile(tor->info.torrent);
    // Compares the raw bytes, so a copy with the same keys in another order would fail here.
    EXPECT_NE(saved.find("4:info" + info), std::string::npos);
    cx_torrentFree(tor);
    settle();

    cx_ctor* ctor = cx_ctorNew(session_);
    int count = 0;
    cx_torrent** loaded = cx_sessionLoadTorrents(session_, ctor, &count);
    cx_ctorFree(ctor);
    ASSERT_EQ(count, 1);
    // The hash is computed over the bytes of the info dictionary, so an equal hash after the
    // reload means the torrent kept its identity.
    EXPECT_EQ(std::string(loaded[0]->info.hashString), hash);
    cx_free(loaded);
}

TEST_F(TorrentTest, DuplicatesAndBadMetainfoMakeNoTorrent) {
    const std::string meta = makeMetainfo("dup", 20000, 16384, 3);
    ASSERT_NE(add(meta), nullptr);
    // Starts at a value that is neither of the expected results, so a call that left err untouched
    // would be noticed.
    int err = -1;
    EXPECT_EQ(add(meta, false, &err), nullptr);
    EXPECT_EQ(err, CX_PARSE_DUPLICATE);
    err = -1;
    // 80002 bytes are exactly two pieces of 40001, so the sizes agree with each other. What is
    // refused is the piece size: it is odd and too large for one block of 16384 bytes, so it
    // cannot be halved into equal blocks.
    EXPECT_EQ(add(makeMetainfo("odd", 80002, 40001, 4), false, &err), nullptr);
    EXPECT_EQ(err, CX_PARSE_ERR);
    EXPECT_EQ(cx_sessionCountTorrents(session_), 1);
}

TEST_F(TorrentTest, IdsAreNeverGivenOutTwiceAndKeptIdsAreClaimedAtLoad) {
    cx_torrent* a = add(makeMetainfo("a", 20000, 16384, 5), true);
    cx_torrent* b = add(makeMetainfo("b", 20000, 16384, 6), true);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The ids are copied now because b is removed below and its id is still needed for the
    // comparisons.
    const int idA = cx_torrentId(a);
    const int idB = cx_torrentId(b);
    EXPECT_GE(idA, 1);
    EXPECT_GT(idB, idA);
    cx_torrentRemove(b, false, nullptr);
    settle();
    cx_torrent* c = add(makeMetainfo("c", 20000, 16384, 7), true);
    ASSERT_NE(c, nullptr);
    EXPECT_GT(cx_torrentId(c), idB);

    // An id kept from an earlier run is taken when free; one in use gives the next free id;
    // later new torrents continue above the kept one.
    cx_sessionLock(session_);
    // Free again at this point: b is gone and c was given a larger id. The claims run under the
    // session lock, which cx_sessionClaimTorrentId() requires.
    EXPECT_EQ(cx_sessionClaimTorrentId(session_, idB), idB);
    const int taken = cx_sessionClaimTorrentId(session_, idA);
    EXPECT_NE(taken, idA);
    EXPECT_NE(taken, cx_torrentId(c));
    // Far above the ids in use, so the torrent added next shows whether the counter was moved up
    // past a claimed id.
    EXPECT_EQ(cx_sessionClaimTorrentId(session_, 100000), 100000);
    cx_sessionUnlock(session_);
    cx_torrent* d = add(makeMetainfo("d", 20000, 16384, 8), true);
    ASSERT_NE(d, nullptr);
    EXPECT_GT(cx_torrentId(d), 100000);
}

// The session lock is a checked precondition: a call without it aborts in builds that check.
TEST_F(TorrentTest, ClaimingAnIdWithoutTheSessionLockTripsTheAssert) {
    if (!CX_ASSERTS_ON)
        GTEST_SKIP() << "assertions are compiled out in this build";
    // The session has threads running, and a plain fork would copy just the calling one. This
    // style runs the test program again for the death check instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern accepts any line number but wants the file and the exact condition, so a crash
    // for another reason does not pass.
    EXPECT_DEATH(cx_sessionClaimTorrentId(session_, 0),
                 "torrent\\.cc:[0-9]+: CX_ASSERT failed: cx_sessionIsLocked\\(session\\)");
}

TEST_F(TorrentTest, WorkQueuedForAFreedTorrentFindsNothing) {
    cx_torrent* tor = add(makeMetainfo("gone", 20000, 16384, 9), true);
    ASSERT_NE(tor, nullptr);
    const int id = cx_torrentId(tor);
    std::atomic<bool> release{false};
    std::atomic<bool> blocked{false};
    // Holds the event thread so that every call below only hands its work over.
    struct Hold {
        std::atomic<bool>* release;
        std::atomic<bool>* blocked;
    } hold{&release, &blocked};
    cx_runInEventThread(
        session_,
        [](void* v) {
            auto* h = static_cast<Hold*>(v);
            h->blocked->store(true);
            while (!h->release->load())
                cx_wait_msec(1);
        },
        &hold);
    // Goes on once the event thread is known to sit inside the job, so neither call below can be
    // carried out early.
    while (!blocked.load())
        cx_wait_msec(1);
    // Queued first, so the verify request handed over next comes up when the torrent no longer
    // exists and has to end without touching it.
    cx_torrentRemove(tor, false, nullptr);
    cx_torrentVerify(tor);  // still a valid torrent here: its removal has not run
    // Must come before settle(), which would otherwise wait for an event thread that is still
    // held.
    release.store(true);
    settle();
    EXPECT_EQ(cx_torrentFindFromId(session_, id), nullptr);
    EXPECT_EQ(cx_sessionCountTorrents(session_), 0);
}

TEST_F(TorrentTest, RemovingMovesTheQueueForward) {
    std::vector<cx_torrent*> t;
    for (int i = 0; i < 4; ++i)
        t.push_back(add(makeMetainfo("q" + std::to_string(i), 20000, 16384, 20 + i), true));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(t[static_cast<size_t>(i)]->queuePosition, i);
    // Takes out position 1, so the torrents behind it move from 2 and 3 to 1 and 2 while the one
    // in front stays at 0.
    cx_torrentRemove(t[1], false, nullptr);
    settle();
    EXPECT_EQ(t[0]->queuePosition, 0);
    EXPECT_EQ(t[2]->queuePosition, 1);
    EXPECT_EQ(t[3]->queuePosition, 2);
}

TEST_F(TorrentTest, DoneScriptGetsItsEnvironmentAndNoDescriptorOfOurs) {
    const std::string out = dir_.file("script-out");
    std::filesystem::create_directories(out);
    const std::string script = dir_.file("done.sh");
    // Both outputs are written under temporary names and then renamed, so a file with its final
    // name is complete. The descriptor list is renamed last: once it exists, the environment file
    // is there too, and the test needs to wait for just one of them.
    writeFile(script,
              "#!/bin/sh\n"
              "env > '" +
                  out +
                  "/env.tmp'\n"
                  "ls -l /proc/self/fd > '" +
                  out +
                  "/fds.tmp'\n"
                  "mv '" +
                  out + "/env.tmp' '" + out +
                  "/env'\n"
                  "mv '" +
                  out + "/fds.tmp' '" + out + "/fds'\n");
    chmod(script.c_str(), 0755);
    cx_benc extra;
    cx_bencInitDict(&extra, 2);
    cx_bencDictAddBool(&extra, CX_PREFS_KEY_SCRIPT_TORRENT_DONE_ENABLED, true);
    cx_bencDictAddStr(&extra, CX_PREFS_KEY_SCRIPT_TORRENT_DONE_FILENAME, script.c_str());
    // The script settings are handed over when a session starts, so the one opened by SetUp() is
    // replaced.
    restartWith(&extra);
    cx_bencFree(&extra);

    // A descriptor of the test that is not close-on-exec: the script must not get it.
    const int leak = open("/dev/zero", O_RDONLY);
    ASSERT_GE(leak, 0);
    cx_torrent* tor = add(makeMetainfo("finished name", 40000, 16384, 30));
    ASSERT_NE(tor, nullptr);
    // Marks the pieces as present without any data; the recheck then finds the torrent complete,
    // and this change from leecher to seed is what runs the script.
    onEventThread(session_, [&] {
        for (cx_piece_index_t p = 0; p < tor->info.pieceCount; ++p)
            cx_torrentSetHasPiece(tor, p, true);
        cx_torrentRecheckCompleteness(tor);
    });
    EXPECT_EQ(tor->completeness, CX_SEED);
    // The script runs on its own, so the test waits up to 500 * 10 ms, five seconds, for its last
    // file.
    for (int i = 0; i < 500 && !std::filesystem::exists(out + "/fds"); ++i)
        cx_wait_msec(10);
    // Closed after the wait, so the descriptor was open the whole time the script could have
    // inherited it.
    close(leak);
    const std::string env = readFile(out + "/env");
    EXPECT_NE(env.find("CX_APP_VERSION=2.61\n"), std::string::npos) << env;
    EXPECT_NE(env.find("CX_TORRENT_ID=" + std::to_string(cx_torrentId(tor)) + "\n"),
              std::string::npos);
    EXPECT_NE(env.find(std::string("CX_TORRENT_HASH=") + tor->info.hashString + "\n"),
              std::string::npos);
    EXPECT_NE(env.find("CX_TORRENT_NAME=finished name\n"), std::string::npos);
    EXPECT_NE(env.find("CX_TORRENT_DIR=" + downloads_ + "\n"), std::string::npos);
    EXPECT_NE(env.find("CX_TIME_LOCALTIME="), std::string::npos);

    // ls sees its standard descriptors, the file it writes and the folder it lists; nothing of
    // the session (sockets, pipes, the test's /dev/zero).
    const std::string fds = readFile(out + "/fds");
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("pipe:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("/dev/zero"), std::string::npos) << fds;
    // ls needs 0 to 2 and one more for the folder it lists, so a descriptor 4 would be an
    // inherited one.
    EXPECT_EQ(fds.find(" 4 -> "), std::string::npos) << fds;
    EXPECT_NE(fds.find(" 0 -> /dev/null"), std::string::npos) << fds;
}

TEST_F(TorrentTest, AnnounceListIsWrittenToTheSavedFileOrNotTakenAtAll) {
    cx_torrent* tor = add(makeMetainfo("trackers", 20000, 16384, 40), true);
    ASSERT_NE(tor, nullptr);
    const std::string saved = tor->info.torrent;
    char a[] = "http://127.0.0.1:2/announce";
    char b[] = "udp://127.0.0.1:3/announce";
    char c[] = "http://127.0.0.1:4/announce";
    // Given out of tier order on purpose. The result is sorted by tier and keeps the given order
    // within a tier: a from tier 0, then b and c from tier 1, which the saved file holds as
    // [[a],[b,c]].
    const cx_tracker_info list[] = {{1, b, nullptr, 0}, {0, a, nullptr, 0}, {1, c, nullptr, 0}};
    ASSERT_TRUE(cx_torrentSetAnnounceList(tor, list, 3));
    ASSERT_EQ(tor->info.trackerCount, 3);
    EXPECT_STREQ(tor->info.trackers[0].announce, a);
    EXPECT_STREQ(tor->info.trackers[1].announce, b);
    cx_benc meta;
    ASSERT_EQ(cx_bencLoadFile(&meta, CX_FMT_BENC, saved.c_str()), 0);
    int len = 0;
    // The lean form has no spaces, so the nested list can be looked for as one string.
    char* text = cx_bencToStr(&meta, CX_FMT_JSON_LEAN, &len);
    const std::string json(text, static_cast<size_t>(len));
    cx_free(text);
    cx_bencFree(&meta);
    EXPECT_NE(json.find("\"announce\":\"http://127.0.0.1:2/announce\""), std::string::npos);
    EXPECT_NE(json.find("\"announce-list\":[[\"http://127.0.0.1:2/announce\"],[\"udp://"
                        "127.0.0.1:3/announce\",\"http://127.0.0.1:4/announce\"]]"),
              std::string::npos)
        << json;

    // A bad URL is refused before anything changes.
    char bad[] = "ftp://127.0.0.1/announce";
    const cx_tracker_info badList[] = {{0, bad, nullptr, 0}};
    EXPECT_FALSE(cx_torrentSetAnnounceList(tor, badList, 1));
    EXPECT_EQ(tor->info.trackerCount, 3);

    // A saved file that cannot be read: refused, the torrent's trackers unchanged.
    const std::string before = readFile(saved);
    std::filesystem::rename(saved, saved + ".away");
    // A folder in the file's place makes the read fail even for root, which permission bits would
    // not do.
    std::filesystem::create_directory(saved);
    const cx_tracker_info one[] = {{0, a, nullptr, 0}};
    EXPECT_FALSE(cx_torrentSetAnnounceList(tor, one, 1));
    EXPECT_EQ(tor->info.trackerCount, 3);
    // Puts the real file back, since the last part needs one that can be read but not written.
    std::filesystem::remove(saved);
    std::filesystem::rename(saved + ".away", saved);

    // A saved file that cannot be written (its folder mounted read-only): refused, and the file
    // and the torrent's trackers are as they were.
    const std::string folder = std::filesystem::path(saved).parent_path().string();
    // Mounts the folder onto itself first, so that the read-only switch applies to this mount
    // alone and not to the file system below it.
    const std::string bind = "mount --bind '" + folder + "' '" + folder + "' 2>/dev/null && " +
                             "mount -o remount,ro,bind '" + folder + "' 2>/dev/null";
    // The variable is tested first, so no mount is tried outside an environment made for it. A
    // skip here still leaves the checks above done.
    if (getenv("MOUNT_LAB_INSIDE") == nullptr || system(bind.c_str()) != 0)
        GTEST_SKIP() << "no mount namespace for a read-only folder";
    EXPECT_FALSE(cx_torrentSetAnnounceList(tor, one, 1));
    EXPECT_EQ(tor->info.trackerCount, 3);
    EXPECT_EQ(readFile(saved), before);
    // Unmounted before the test ends, so that the closing session can write to its folder again.
    EXPECT_EQ(system(("umount '" + folder + "'").c_str()), 0);
}

TEST_F(TorrentTest, TrackerEventsAndLocalErrors) {
    cx_torrent* tor = add(makeMetainfo("errors", 20000, 16384, 50), true);
    ASSERT_NE(tor, nullptr);
    cx_tracker_event warning{
        CX_TRACKER_WARNING, "slow down", "http://127.0.0.1:2/a", nullptr, 0, -1};
    cx_tracker_event clear{CX_TRACKER_ERROR_CLEAR, nullptr, nullptr, nullptr, 0, -1};
    cx_torrentSetLocalError(tor, "disk %s", "full");
    EXPECT_EQ(tor->error, CX_STAT_LOCAL_ERROR);
    EXPECT_STREQ(tor->errorString, "disk full");
    // The clear event applies to tracker errors and warnings. The local error stays until the
    // warning below replaces it, and from then on the same event does clear the state.
    cx_torrentOnTrackerEvent(tor, &clear);
    EXPECT_EQ(tor->error, CX_STAT_LOCAL_ERROR);  // a tracker cannot clear a local error
    cx_torrentOnTrackerEvent(tor, &warning);
    EXPECT_EQ(tor->error, CX_STAT_TRACKER_WARNING);
    EXPECT_STREQ(tor->errorTracker, "http://127.0.0.1:2/a");
    cx_torrentOnTrackerEvent(tor, &clear);
    EXPECT_EQ(tor->error, CX_STAT_OK);
    const std::string longText(300, 'x');
    cx_torrentSetLocalError(tor, "%s", longText.c_str());
    // Of the 300 characters 127 are kept, plus the terminator, so a long message is cut and not
    // refused.
    EXPECT_EQ(strlen(tor->errorString), 127u);
}

TEST_F(TorrentTest, MissingDataKeepsATorrentFromStarting) {
    cx_torrent* tor = add(makeMetainfo("vanished", 20000, 16384, 60), true);
    ASSERT_NE(tor, nullptr);
    // Claims piece 0 while no file exists, which is how a torrent looks when its data was deleted
    // between runs.
    onEventThread(session_, [&] { cx_torrentSetHasPiece(tor, 0, true); });
    cx_torrentStart(tor);
    settle();
    EXPECT_EQ(activity(tor), CX_STATUS_STOPPED);
    EXPECT_EQ(tor->error, CX_STAT_LOCAL_ERROR);
    EXPECT_NE(std::string(tor->errorString).find("No data found!"), std::string::npos);

    // Four bytes of 20000 are enough for the start to go ahead: it asks whether data is there, not
    // whether it is whole.
    writeFile(downloads_ + "/vanished", "data");
    cx_torrentClearError(tor);
    cx_torrentStart(tor);
    settle();
    EXPECT_EQ(activity(tor), CX_STATUS_DOWNLOAD);
}

TEST_F(TorrentTest, AMagnetTorrentWithoutMetadataIsALeecher) {
    // add() takes metainfo bytes, so the steps are repeated here for a link, with the same
    // settle() and wait at the end.
    cx_ctor* ctor = cx_ctorNew(session_);
    ASSERT_EQ(cx_ctorSetMetainfoFromMagnetLink(
                  ctor, "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=linked"),
              0);
    cx_ctorSetDownloadDir(ctor, CX_FORCE, downloads_.c_str());
    cx_torrent* tor = cx_torrentNew(ctor, nullptr);
    cx_ctorFree(ctor);
    ASSERT_NE(tor, nullptr);
    settle();
    waitVerified(tor);
    EXPECT_FALSE(cx_torrentHasMetadata(tor));
    // With no blocks nothing is missing either, so a plain comparison of counts would call this
    // torrent complete. The checks below pin down that it counts as a leecher at 0 percent.
    EXPECT_EQ(tor->blockCount, 0u);
    EXPECT_EQ(tor->completeness, CX_LEECH);
    EXPECT_FALSE(cx_torrentIsSeed(tor));
    EXPECT_EQ(activity(tor), CX_STATUS_DOWNLOAD);
    EXPECT_DOUBLE_EQ(cx_cpPercentDone(&tor->completion), 0.0);
    // The hash is in capitals and the name is left out: the lookup goes by the hash and ignores
    // its case.
    EXPECT_EQ(cx_torrentFindFromMagnetLink(
                  session_, "magnet:?xt=urn:btih:0123456789ABCDEF0123456789ABCDEF01234567"),
              tor);
}

TEST_F(TorrentTest, StartingWhileCheckingOnlyMarksTheStartAfterTheCheck) {
    cx_torrent* tor = add(makeMetainfo("checking", 20000, 16384, 70), true);
    ASSERT_NE(tor, nullptr);
    // The state is set by hand and no real check is queued, so it stays at waiting until the test
    // sets it back at the end.
    onEventThread(session_, [&] { cx_torrentSetVerifyState(tor, CX_VERIFY_WAIT); });
    cx_torrentStart(tor);
    settle();
    EXPECT_TRUE(tor->startAfterVerify);
    EXPECT_FALSE(tor->isRunning);
    EXPECT_EQ(activity(tor), CX_STATUS_CHECK_WAIT);
    onEventThread(session_, [&] { cx_torrentSetVerifyState(tor, CX_VERIFY_NONE); });
}

TEST_F(TorrentTest, RestartingASeedWhoseRatioIsReachedDisablesItsRatioLimit) {
    cx_torrent* tor = add(makeMetainfo("seeded", 20000, 16384, 80), true);
    ASSERT_NE(tor, nullptr);
    // The start looks for data on disk, so the file has to exist. Its content would not match the
    // hashes, which does not matter because no check runs after this point.
    writeFile(downloads_ + "/seeded", std::string(20000, 's'));
    onEventThread(session_, [&] {
        cx_torrentSetHasPiece(tor, 0, true);
        cx_torrentSetHasPiece(tor, 1, true);
        cx_torrentRecheckCompleteness(tor);
        // The limit is this torrent's own and already met: 20000 bytes uploaded of 20000 give 1.0.
        // A start asked for in this state has to lift the limit, or the seed would be due to stop
        // again at once.
        tor->ratioLimitMode = CX_RATIOLIMIT_SINGLE;
        tor->desiredRatio = 1.0f;
        tor->uploadedPrev = 20000;  // one full copy uploaded: ratio 1 reached
    });
    EXPECT_EQ(tor->completeness, CX_SEED);
    cx_torrentStart(tor);
    settle();
    EXPECT_EQ(tor->ratioLimitMode, CX_RATIOLIMIT_UNLIMITED);
    EXPECT_EQ(activity(tor), CX_STATUS_SEED);
}

TEST(TorrentGeometry, BlocksPiecesAndRequests) {
    struct Case {
        uint64_t total;
        uint32_t pieceSize;
        uint32_t blockSize;
        uint32_t lastPieceSize;
        uint32_t blockCount;
        uint32_t lastBlockSize;
    };
    // In the second row 49152-byte pieces use blocks of 12288, a quarter of a piece. Two full
    // pieces take 98304 bytes and 8 blocks; the remaining 1696 bytes are the last piece and also
    // the ninth block. In the first row the remainder is 0, and the last piece then counts as a
    // full one.
    const Case cases[] = {
        {98304, 49152, 12288, 49152, 8, 12288},  // a whole number of pieces
        {100000, 49152, 12288, 1696, 9, 1696},
        {32868, 16384, 16384, 100, 3, 100},
        {10, 16384, 16384, 10, 1, 10},
    };
    for (const Case& c : cases) {
        // Zeroed, with just the total size, piece size and piece count filled in:
        // cx_torrentInitGeometry() derives the rest from these three.
        cx_torrent tor{};
        tor.info.totalSize = c.total;
        tor.info.pieceSize = c.pieceSize;
        tor.info.pieceCount =
            static_cast<cx_piece_index_t>((c.total + c.pieceSize - 1) / c.pieceSize);
        cx_torrentInitGeometry(&tor);
        EXPECT_EQ(tor.blockSize, c.blockSize) << c.total;
        EXPECT_EQ(tor.lastPieceSize, c.lastPieceSize) << c.total;
        EXPECT_EQ(tor.blockCount, c.blockCount) << c.total;
        EXPECT_EQ(tor.lastBlockSize, c.lastBlockSize) << c.total;
        const cx_piece_index_t last = tor.info.pieceCount - 1;
        // A request may be up to 16384 bytes even where blocks are 12288, so it need not line up
        // with the torrent's own blocks.
        EXPECT_TRUE(cx_torrentReqIsValid(&tor, last, 0, std::min(c.lastPieceSize, 16384u)));
        EXPECT_FALSE(cx_torrentReqIsValid(&tor, last + 1, 0, 1));
        EXPECT_FALSE(cx_torrentReqIsValid(&tor, 0, 0, 0));
        EXPECT_FALSE(cx_torrentReqIsValid(&tor, last, c.lastPieceSize, 1));  // one byte past
        cx_block_index_t first = 0;
        cx_block_index_t lastBlock = 0;
        cx_torGetPieceBlockRange(&tor, last, &first, &lastBlock);
        // The last piece can hold fewer blocks than the others, so its range must end at the
        // torrent's last block and not at a full piece's count.
        EXPECT_EQ(lastBlock, tor.blockCount - 1);
        // These torrents never pass through cx_torrentFree(), so what the geometry set up for the
        // completion is released by hand.
        cx_cpDestruct(&tor.completion);
    }
    cx_torrent big{};
    big.info.totalSize = 65536;
    big.info.pieceSize = 65536;
    big.info.pieceCount = 1;
    cx_torrentInitGeometry(&big);
    // Well inside the 65536-byte piece, so it is the length alone, one byte over 16384, that gets
    // it refused.
    EXPECT_FALSE(cx_torrentReqIsValid(&big, 0, 0, 16385));
    // 49152 + 16384 = 65536, a request that ends exactly at the end of the piece.
    EXPECT_TRUE(cx_torrentReqIsValid(&big, 0, 49152, 16384));
    cx_piece_index_t piece = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    // Block 3 starts at 3 * 16384 = 49152, and _cx_block() below turns that offset back into 3, so
    // the two conversions agree.
    cx_torrentGetBlockLocation(&big, 3, &piece, &offset, &length);
    EXPECT_EQ(offset, 49152u);
    EXPECT_EQ(length, 16384u);
    EXPECT_EQ(_cx_block(&big, 0, 49152), 3u);
    cx_cpDestruct(&big.completion);
}

}  // namespace
