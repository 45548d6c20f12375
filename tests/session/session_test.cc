// A running session: its settings file, the clamps on its settings, the alternative speed
// schedule, the peer listener, and starting and closing. Runs in a network namespace of its own.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/cxevent.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/utils.h"
#include "session_helpers.h"

namespace {

// Every one of the 64 keys with a value other than its default, and two keys of another program.
void unusualSettings(cx_benc* d, const TempDir& dir, int peerPort) {
    // d may be uninitialised on entry, and the caller frees it. The round trip test expects
    // exactly the 67 keys added here in the saved file, so a new setting has to be added here and
    // counted there.
    cx_bencInitDict(d, 0);
    cx_bencDictAddInt(d, "alt-speed-down", 77);
    cx_bencDictAddBool(d, "alt-speed-enabled", true);
    cx_bencDictAddInt(d, "alt-speed-time-begin", 60);
    cx_bencDictAddInt(d, "alt-speed-time-day", CX_SCHED_WEEKEND);
    cx_bencDictAddBool(d, "alt-speed-time-enabled", false);
    cx_bencDictAddInt(d, "alt-speed-time-end", 120);
    cx_bencDictAddInt(d, "alt-speed-up", 33);
    cx_bencDictAddStr(d, "bind-address-ipv4", "127.0.0.1");
    cx_bencDictAddStr(d, "bind-address-ipv6", "::1");
    cx_bencDictAddBool(d, "blocklist-enabled", true);
    cx_bencDictAddStr(d, "blocklist-url", "http://blocklist.invalid/level1.gz");
    cx_bencDictAddInt(d, "cache-size-mb", 4);
    cx_bencDictAddBool(d, "dht-enabled", false);
    cx_bencDictAddStr(d, "dht-bootstrap-host", "dht-router.invalid");
    cx_bencDictAddStr(d, "download-dir", dir.file("dl").c_str());
    cx_bencDictAddBool(d, "download-queue-enabled", false);
    cx_bencDictAddInt(d, "download-queue-size", 7);
    cx_bencDictAddInt(d, "encryption", 2);
    cx_bencDictAddInt(d, "idle-seeding-limit", 45);
    cx_bencDictAddBool(d, "idle-seeding-limit-enabled", true);
    cx_bencDictAddStr(d, "incomplete-dir", dir.file("inc").c_str());
    cx_bencDictAddBool(d, "incomplete-dir-enabled", true);
    cx_bencDictAddBool(d, "lpd-enabled", false);
    cx_bencDictAddInt(d, "message-level", 1);
    cx_bencDictAddStr(d, "peer-congestion-algorithm", "reno");
    cx_bencDictAddInt(d, "peer-limit-global", 300);
    cx_bencDictAddInt(d, "peer-limit-per-torrent", 70);
    cx_bencDictAddInt(d, "peer-port", peerPort);
    cx_bencDictAddInt(d, "peer-port-random-high", 60000);
    cx_bencDictAddInt(d, "peer-port-random-low", 50000);
    cx_bencDictAddBool(d, "peer-port-random-on-start", false);
    cx_bencDictAddStr(d, "peer-socket-tos", "lowdelay");
    cx_bencDictAddBool(d, "pex-enabled", false);
    cx_bencDictAddStr(d, "piece-temp-dir", dir.file("pieces-elsewhere").c_str());
    cx_bencDictAddBool(d, "port-forwarding-enabled", false);
    cx_bencDictAddInt(d, "preallocation", 2);
    cx_bencDictAddBool(d, "prefetch-enabled", true);
    cx_bencDictAddBool(d, "queue-stalled-enabled", false);
    cx_bencDictAddInt(d, "queue-stalled-minutes", 12);
    cx_bencDictAddReal(d, "ratio-limit", 1.5);
    cx_bencDictAddBool(d, "ratio-limit-enabled", true);
    cx_bencDictAddBool(d, "rename-partial-files", false);
    cx_bencDictAddBool(d, "rpc-authentication-required", true);
    cx_bencDictAddStr(d, "rpc-bind-address", "127.0.0.1");
    cx_bencDictAddBool(d, "rpc-enabled", true);
    cx_bencDictAddStr(d, "rpc-password", "{0123456789abcdef0123456789abcdef01234567salt");
    cx_bencDictAddInt(d, "rpc-port", 9999);
    cx_bencDictAddStr(d, "rpc-url", "/elsewhere/");
    cx_bencDictAddStr(d, "rpc-username", "user");
    cx_bencDictAddStr(d, "rpc-whitelist", "127.0.0.*");
    cx_bencDictAddBool(d, "rpc-whitelist-enabled", false);
    cx_bencDictAddBool(d, "scrape-paused-torrents-enabled", false);
    cx_bencDictAddBool(d, "script-torrent-done-enabled", true);
    cx_bencDictAddStr(d, "script-torrent-done-filename", "/bin/true");
    cx_bencDictAddBool(d, "seed-queue-enabled", true);
    cx_bencDictAddInt(d, "seed-queue-size", 3);
    cx_bencDictAddInt(d, "speed-limit-down", 250);
    cx_bencDictAddBool(d, "speed-limit-down-enabled", true);
    cx_bencDictAddInt(d, "speed-limit-up", 125);
    cx_bencDictAddBool(d, "speed-limit-up-enabled", true);
    cx_bencDictAddBool(d, "start-added-torrents", false);
    cx_bencDictAddBool(d, "trash-original-torrent-files", true);
    cx_bencDictAddInt(d, "umask", 022 | 0100);
    cx_bencDictAddInt(d, "upload-slots-per-torrent", 9);
    cx_bencDictAddBool(d, "utp-enabled", false);
    cx_bencDictAddStr(d, "watch-dir", "/share/watch");
    cx_bencDictAddBool(d, "watch-dir-enabled", true);
}

// Each key of expected has the same value in actual, read as the type expected holds.
void expectSameValues(cx_benc* expected, cx_benc* actual) {
    // Walks expected by index until there is no child left. The check runs one way: keys that only
    // actual has go unnoticed, which is why the round trip test also compares the number of keys.
    // A mismatch does not end the loop.
    for (size_t n = 0;; ++n) {
        const char* key = nullptr;
        cx_benc* value = nullptr;
        if (!cx_bencDictChild(expected, n, &key, &value))
            break;
        bool b1 = false, b2 = false;
        int64_t i1 = 0, i2 = 0;
        double r1 = 0, r2 = 0;
        const char *s1 = nullptr, *s2 = nullptr;
        // The type comes from expected, and the typed lookup in actual has to convert where
        // needed: "prefetch-enabled" is true in expected and the integer 1 in the saved file, and
        // the two must match.
        if (cx_bencIsBool(value)) {
            cx_bencGetBool(value, &b1);
            EXPECT_TRUE(cx_bencDictFindBool(actual, key, &b2) && b1 == b2) << key;
        } else if (cx_bencIsInt(value)) {
            cx_bencGetInt(value, &i1);
            EXPECT_TRUE(cx_bencDictFindInt(actual, key, &i2) && i1 == i2) << key << " " << i2;
        } else if (cx_bencIsReal(value)) {
            cx_bencGetReal(value, &r1);
            EXPECT_TRUE(cx_bencDictFindReal(actual, key, &r2) && r1 == r2) << key;
        } else {
            cx_bencGetStr(value, &s1);
            EXPECT_TRUE(cx_bencDictFindStr(actual, key, &s2) && std::string(s1) == s2) << key;
        }
    }
}

// Gives each test its own folder and at most one session. TearDown runs before the members are
// destroyed, so the session is closed while its folder still exists.
class SessionTest : public ::testing::Test {
protected:
    void TearDown() override {
        // A test that closes the session itself must set session_ to null, or it would be closed
        // twice.
        if (session_ != nullptr)
            cx_sessionClose(session_);
        umask(022);  // a test may have changed the process's mask through "umask"
        if (cx_bencIsDict(&loaded_))
            cx_bencFree(&loaded_);
    }
    // Writes settings as the settings file, loads it, starts a session from what was loaded
    // (kept in loaded_), saves, and reads back what was saved.
    void startFromFileAndSave(const cx_benc* settings, cx_benc* saved) {
        // The ASSERT macros return from this helper alone, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop as well. saved is filled by the last step and holds
        // nothing usable if an earlier one failed; on success the caller frees it.
        ASSERT_EQ(0, cx_bencToFile(settings, CX_FMT_JSON, dir_.file("settings.json").c_str()));
        cx_bencInitDict(&loaded_, 0);
        ASSERT_TRUE(cx_sessionLoadSettings(&loaded_, dir_.path().c_str(), nullptr));
        session_ = cx_sessionInit("test", dir_.path().c_str(), false, &loaded_);
        ASSERT_NE(nullptr, session_);
        cx_sessionSaveSettings(session_, dir_.path().c_str(), &loaded_);
        loadJson(saved, dir_.file("settings.json"));
    }
    TempDir dir_;
    cx_session* session_ = nullptr;
    cx_benc loaded_{};
};

TEST_F(SessionTest, LoadSaveLoadRoundTripsEveryKey) {
    cx_benc original;
    unusualSettings(&original, dir_, 23001);
    cx_benc saved;
    ASSERT_NO_FATAL_FAILURE(startFromFileAndSave(&original, &saved));
    // A dict's list holds a key and its value as separate items, so 67 settings make a count of
    // 134.
    EXPECT_EQ(67u, saved.val.l.count / 2);
    expectSameValues(&original, &saved);
    int64_t prefetch = -1;  // written as an integer, read back as the same flag
    EXPECT_TRUE(cx_bencDictFindInt(&saved, "prefetch-enabled", &prefetch) && prefetch == 1);

    // Saving again changes nothing.
    const std::string first = readFile(dir_.file("settings.json"));
    // The second save meets the file the first one wrote, so comparing the bytes catches drift in
    // key order, number format or merged values.
    cx_sessionSaveSettings(session_, dir_.path().c_str(), &loaded_);
    EXPECT_EQ(first, readFile(dir_.file("settings.json")));

    cx_bencFree(&saved);
    cx_bencFree(&original);
}

// The three flags the set above leaves at their defaults, since each decides another key: the
// schedule decides "alt-speed-enabled" (here never on: no day), a random port on start replaces
// "peer-port".
TEST_F(SessionTest, ScheduleLocalDiscoveryAndRandomPortFlagsRoundTrip) {
    cx_benc original;
    unusualSettings(&original, dir_, 23009);
    cx_bencDictAddBool(&original, "alt-speed-time-enabled", true);
    cx_bencDictAddInt(&original, "alt-speed-time-day", 0);
    cx_bencDictAddBool(&original, "lpd-enabled", true);
    cx_bencDictAddBool(&original, "peer-port-random-on-start", true);
    cx_benc saved;
    ASSERT_NO_FATAL_FAILURE(startFromFileAndSave(&original, &saved));
    // The file asked for 23009, yet the port saved is one drawn from 50000 to 60000 at start, and
    // it is the port the session reports.
    int64_t port = 0;
    ASSERT_TRUE(cx_bencDictFindInt(&saved, "peer-port", &port));
    EXPECT_GE(port, 50000);
    EXPECT_LE(port, 60000);
    EXPECT_EQ(port, cx_sessionGetPeerPort(session_));
    // The two keys the session decided are put into the expected set: the drawn port, and
    // "alt-speed-enabled", which went in as true and comes out false because a schedule with no
    // day is never on.
    cx_bencDictAddInt(&original, "peer-port", port);
    cx_bencDictAddBool(&original, "alt-speed-enabled", false);
    expectSameValues(&original, &saved);

    cx_bencFree(&saved);
    cx_bencFree(&original);
}

// Three sources can disagree at save time: the dict loaded at start, the file as it is now, and
// the running session. A live setting must beat the file, and another program's key must come from
// the present file, not from the older dict.
TEST_F(SessionTest, SaveKeepsWhatOtherProgramsWroteAndWritesLiveValues) {
    writeFile(dir_.file("settings.json"), R"({"watch-dir": "/old", "seed-queue-size": 4})");
    cx_benc loaded;
    cx_bencInitDict(&loaded, 0);
    ASSERT_TRUE(cx_sessionLoadSettings(&loaded, dir_.path().c_str(), nullptr));
    quietSettings(&loaded, 23002);
    session_ = cx_sessionInit("test", dir_.path().c_str(), false, &loaded);
    ASSERT_NE(nullptr, session_);

    // Another program changes its key in the file, the RPC server changes a live value.
    writeFile(dir_.file("settings.json"),
              R"({"watch-dir": "/new", "watch-dir-enabled": true, "seed-queue-size": 4})");
    onEventThread(session_, [&] { cx_sessionSetQueueSize(session_, CX_UP, 8); });
    // At this point loaded says "/old" and 4, the file "/new" and 4, and the session 8; the saved
    // file has to say "/new" and 8.
    cx_sessionSaveSettings(session_, dir_.path().c_str(), &loaded);

    cx_benc saved;
    loadJson(&saved, dir_.file("settings.json"));
    const char* s = nullptr;
    bool b = false;
    int64_t i = 0;
    EXPECT_TRUE(cx_bencDictFindStr(&saved, "watch-dir", &s) && std::string(s) == "/new");
    EXPECT_TRUE(cx_bencDictFindBool(&saved, "watch-dir-enabled", &b) && b);
    EXPECT_TRUE(cx_bencDictFindInt(&saved, "seed-queue-size", &i) && i == 8);
    EXPECT_TRUE(cx_bencDictFindInt(&saved, "peer-port", &i) && i == 23002);
    // The default piece-temp root is written as its full path.
    EXPECT_TRUE(cx_bencDictFindStr(&saved, "piece-temp-dir", &s) &&
                std::string(s) == dir_.file("pieces"));
    cx_bencFree(&saved);
    cx_bencFree(&loaded);
}

TEST_F(SessionTest, SaveKeepsAFileThatDoesNotParseAsBadBeforeWriting) {
    session_ = startSession(dir_.path(), 23003);
    ASSERT_NE(nullptr, session_);
    // Without its closing brace the text does not parse, so the save can merge nothing from it.
    // The old bytes must survive exactly in the .bad file, and settings.json is then written
    // afresh.
    const std::string broken = "{\"watch-dir\": \"/w\", \"peer-port\": 1";
    writeFile(dir_.file("settings.json"), broken);
    cx_sessionSaveSettings(session_, dir_.path().c_str(), nullptr);
    EXPECT_EQ(broken, readFile(dir_.file("settings.json.bad")));
    cx_benc saved;
    loadJson(&saved, dir_.file("settings.json"));
    // Two fewer than the 67 of the round trip, whose set included "watch-dir" and
    // "watch-dir-enabled": the broken file's "/w" is not carried over.
    EXPECT_EQ(65u, saved.val.l.count / 2);
    cx_bencFree(&saved);
}

// Bad values go in through the settings dict at start and again through the setters, and are read
// back from the live session. Not every one moves to the nearest bound: "encryption" 7 becomes 0,
// "preallocation" -1 becomes 1, and a port out of range gives way to a fixed number.
TEST_F(SessionTest, OutOfRangeSettingsAreClamped) {
    // The largest KB/s value whose bytes still fit 32 bits is 4294967: times 1000 it gives
    // 4294967000, under 4294967295, while one more would overflow. Seven day bits give at most
    // 127, nine permission bits at most 0777.
    struct Case {
        const char* key;
        int64_t given;
        int64_t applied;
    } const cases[] = {
        {"alt-speed-time-begin", -5, 0},
        {"alt-speed-time-end", 5000, 1439},
        {"alt-speed-time-day", 255, 127},
        {"peer-port-random-low", 60000, 50000},  // swapped with the high end below
        {"peer-port-random-high", 50000, 60000},
        {"peer-limit-global", 100000, 65535},
        {"peer-limit-per-torrent", -4, 0},
        {"idle-seeding-limit", 70000, 65535},
        {"cache-size-mb", -5, 0},
        {"download-queue-size", -3, 0},
        {"seed-queue-size", -1, 0},
        {"queue-stalled-minutes", -9, 0},
        {"upload-slots-per-torrent", -2, 0},
        {"speed-limit-up", -10, 0},
        {"speed-limit-down", int64_t{1} << 40, 4294967},  // 32 bits of bytes per second
        {"alt-speed-up", -1, 0},
        {"umask", 0x1fff, 0777},
        {"encryption", 7, 0},
        {"preallocation", -1, 1},
        {"peer-port", 70000, 51413},  // refused: the default stands
        {"rpc-port", -1, 9091},
    };
    cx_benc extra;
    cx_bencInitDict(&extra, 0);
    for (const Case& c : cases)
        cx_bencDictAddInt(&extra, c.key, c.given);
    cx_bencDictAddReal(&extra, "ratio-limit", -1.5);
    cx_bencDictAddStr(&extra, "bind-address-ipv4", "::1");       // of the other family
    cx_bencDictAddStr(&extra, "bind-address-ipv6", "10.0.0.1");  // likewise
    cx_bencDictAddStr(&extra, "peer-socket-tos", "0x1ff");
    cx_benc settings;
    cx_bencInitDict(&settings, 0);
    // No settings file is loaded here: the session starts from a partial dict, with the quiet
    // values first and the bad ones merged over them, which also replaces the port 0 with 70000.
    quietSettings(&settings, 0, nullptr);
    cx_bencMergeDicts(&settings, &extra);
    session_ = cx_sessionInit("test", dir_.path().c_str(), false, &settings);
    ASSERT_NE(nullptr, session_);

    cx_benc live;
    cx_bencInitDict(&live, 0);
    onEventThread(session_, [&] { cx_sessionGetSettings(session_, &live); });
    for (const Case& c : cases) {
        int64_t i = -1;
        EXPECT_TRUE(cx_bencDictFindInt(&live, c.key, &i)) << c.key;
        EXPECT_EQ(c.applied, i) << c.key;
    }
    double ratio = -1;
    EXPECT_TRUE(cx_bencDictFindReal(&live, "ratio-limit", &ratio) && ratio == 0.0);
    const char* text = nullptr;
    EXPECT_TRUE(cx_bencDictFindStr(&live, "bind-address-ipv4", &text) &&
                std::string(text) == "0.0.0.0");
    EXPECT_TRUE(cx_bencDictFindStr(&live, "bind-address-ipv6", &text) && std::string(text) == "::");
    EXPECT_TRUE(cx_bencDictFindStr(&live, "peer-socket-tos", &text) && std::string(text) == "255");

    // The setters clamp alike.
    onEventThread(session_, [&] {
        // A port of 0 or above 65535 is ignored and not clamped, so two bad calls in a row leave
        // 51413 in place.
        cx_sessionSetPeerPort(session_, 0);
        cx_sessionSetPeerPort(session_, 65536);
        EXPECT_EQ(51413, cx_sessionGetPeerPort(session_));
        cx_sessionSetAltSpeedBegin(session_, -1);
        cx_sessionSetAltSpeedEnd(session_, 1440);
        cx_sessionSetAltSpeedDay(session_, 0xffff);
        EXPECT_EQ(0, cx_sessionGetAltSpeedBegin(session_));
        EXPECT_EQ(1439, cx_sessionGetAltSpeedEnd(session_));
        EXPECT_EQ(CX_SCHED_ALL, cx_sessionGetAltSpeedDay(session_));
        cx_sessionSetPeerLimit(session_, 70000);
        EXPECT_EQ(65535, cx_sessionGetPeerLimit(session_));
        cx_sessionSetIdleLimit(session_, -3);
        EXPECT_EQ(0, cx_sessionGetIdleLimit(session_));
        // Both ends are brought into 1 to 65535 and put in order, so low 70000 and high 0 end as 1
        // and 65535.
        cx_sessionSetPeerPortRandomRange(session_, 70000, 0);
        EXPECT_EQ(1, session_->randomPortLow);
        EXPECT_EQ(65535, session_->randomPortHigh);
        cx_sessionSetCacheLimit_MB(session_, -1);
        EXPECT_EQ(0, cx_sessionGetCacheLimit_MB(session_));
    });
    cx_bencFree(&live);
    cx_bencFree(&settings);
    cx_bencFree(&extra);
}

TEST_F(SessionTest, RandomPortStaysInItsRange) {
    session_ = startSession(dir_.path(), 23004);
    ASSERT_NE(nullptr, session_);
    onEventThread(session_, [&] {
        // A range of one port is the edge case: high minus low is 0 here, and the single value
        // must still come out.
        cx_sessionSetPeerPortRandomRange(session_, 49152, 49152);
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(49152, cx_sessionGetRandomPort(session_));
        // Ends given in reverse are accepted, and both belong to the range: 11 ports, from 40000
        // to 40010.
        cx_sessionSetPeerPortRandomRange(session_, 40010, 40000);
        for (int i = 0; i < 200; ++i) {
            const int port = cx_sessionGetRandomPort(session_);
            EXPECT_GE(port, 40000);
            EXPECT_LE(port, 40010);
        }
    });
}

// The id fills a buffer of 21 bytes, 20 characters and the terminator. After the fixed prefix of
// eight, twelve characters count as base-36 digits. If eleven of them add up to 200, the remaining
// one must be 16, the digit g, to reach 216, which is 6 times 36. One id could pass by chance, so
// 200 are tried.
TEST(PeerId, CheckDigitMakesTheSumAMultipleOf36) {
    for (int n = 0; n < 200; ++n) {
        char id[21];
        cx_peerIdInit(id);
        EXPECT_EQ(20u, strlen(id));
        EXPECT_EQ(0, memcmp(id, "-CX2610-", 8));
        int total = 0;
        for (int i = 8; i < 20; ++i) {
            const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
            const char* at = strchr(digits, id[i]);
            ASSERT_NE(nullptr, at) << id;
            total += static_cast<int>(at - digits);
        }
        EXPECT_EQ(0, total % 36) << id;
    }
}

TEST_F(SessionTest, SavedTorrentFilesAreFoundByInfoHash) {
    // The folder is filled before the session starts. Besides the good file it holds a truncated
    // one that must not spoil the search, and a copy of the good one without the .torrent ending.
    std::filesystem::create_directories(dir_.file("torrents"));
    // A minimal bencoded info dict: 3 bytes of data in pieces of 16384 make one piece, hence one
    // 20-byte hash. The info hash is the SHA-1 of exactly these bytes, so a change to this text
    // needs a new hash below.
    const std::string info =
        "d6:lengthi3e4:name1:a12:piece lengthi16384e6:pieces20:" + std::string(20, 'x') + "e";
    writeFile(dir_.file("torrents/a.torrent"), "d4:info" + info + "e");
    writeFile(dir_.file("torrents/broken.torrent"), "d4:info");
    writeFile(dir_.file("torrents/notes.txt"), "d4:info" + info + "e");
    session_ = startSession(dir_.path(), 23008);
    ASSERT_NE(nullptr, session_);
    onEventThread(session_, [&] {
        const char* hash = "03e54294f1f0ffe138d1f9120afea3bfa37c61bd";
        const char* found = cx_sessionFindTorrentFile(session_, hash);
        // A failed ASSERT leaves this lambda and not the test; runWork still marks the work as
        // done, so onEventThread returns.
        ASSERT_NE(nullptr, found);
        EXPECT_EQ(dir_.file("torrents/a.torrent"), found);
        EXPECT_EQ(nullptr, cx_sessionFindTorrentFile(session_, std::string(40, '0').c_str()));
        cx_sessionSetTorrentFile(session_, std::string(40, '1').c_str(), "/elsewhere.torrent");
        found = cx_sessionFindTorrentFile(session_, std::string(40, '1').c_str());
        ASSERT_NE(nullptr, found);
        EXPECT_STREQ("/elsewhere.torrent", found);
    });
}

// ---- limits and the alternative speed schedule ------------------------------------------------

TEST_F(SessionTest, EffectiveLimitFollowsTheActiveLimit) {
    session_ = startSession(dir_.path(), 23005);
    ASSERT_NE(nullptr, session_);
    onEventThread(session_, [&] {
        cx_bandwidth* root = &session_->bandwidth;
        unsigned int limit = 1;
        EXPECT_FALSE(cx_sessionGetActiveSpeedLimit_Bps(session_, CX_DOWN, &limit));
        EXPECT_FALSE(cx_bandwidthIsLimited(root, CX_DOWN));

        // A limit of 0 is active but does not throttle the node.
        cx_sessionSetSpeedLimit_KBps(session_, CX_DOWN, 0);
        cx_sessionLimitSpeed(session_, CX_DOWN, true);
        EXPECT_TRUE(cx_sessionGetActiveSpeedLimit_Bps(session_, CX_DOWN, &limit));
        EXPECT_EQ(0u, limit);
        EXPECT_FALSE(cx_bandwidthIsLimited(root, CX_DOWN));

        // 100 KB/s at 1000 bytes each. The limit was switched on earlier, so the new value reaches
        // the node at once; uploads have a switch of their own and stay unlimited.
        cx_sessionSetSpeedLimit_KBps(session_, CX_DOWN, 100);
        EXPECT_TRUE(cx_bandwidthIsLimited(root, CX_DOWN));
        EXPECT_EQ(100000.0, cx_bandwidthGetDesiredSpeed_Bps(root, CX_DOWN));
        EXPECT_FALSE(cx_bandwidthIsLimited(root, CX_UP));

        // The alternative limits win while they are on, in both directions.
        cx_sessionSetAltSpeed_KBps(session_, CX_DOWN, 20);
        cx_sessionSetAltSpeed_KBps(session_, CX_UP, 10);
        cx_sessionUseAltSpeed(session_, true);  // on the event thread: applied at once
        EXPECT_EQ(20000.0, cx_bandwidthGetDesiredSpeed_Bps(root, CX_DOWN));
        EXPECT_EQ(10000.0, cx_bandwidthGetDesiredSpeed_Bps(root, CX_UP));
        EXPECT_TRUE(cx_bandwidthIsLimited(root, CX_UP));
        cx_sessionUseAltSpeed(session_, false);
        EXPECT_EQ(100000.0, cx_bandwidthGetDesiredSpeed_Bps(root, CX_DOWN));
        EXPECT_FALSE(cx_bandwidthIsLimited(root, CX_UP));
    });
}

// What the schedule should hold, worked out minute by minute from the rule.
bool expectedScheduled(int begin, int end, int days, int minuteOfWeek) {
    // Minute 0 of the week is Sunday 00:00, and day n is bit n of the mask. A period belongs to
    // the day it begins on, so its part after midnight looks at the previous day; adding 6 before
    // the modulo turns Sunday 0 into Saturday 6. With 1320 to 360 on Saturday, minute 100 is
    // Sunday 01:40: yesterday is set and 100 < 360, so it is on.
    const int day = minuteOfWeek / 1440;
    const int minute = minuteOfWeek % 1440;
    const int previousDay = (day + 6) % 7;
    const bool today = (days & (1 << day)) != 0;
    const bool yesterday = (days & (1 << previousDay)) != 0;
    // Equal ends fail this test and fall through to the overnight rule, which gives 24 hours: 600
    // to 600 on Monday covers Monday 600 to 1439 and Tuesday 0 to 599.
    if (end > begin)
        return today && minute >= begin && minute < end;
    return (today && minute >= begin) || (yesterday && minute < end);
}

TEST_F(SessionTest, ScheduleTable) {
    struct Case {
        int begin;
        int end;
        int days;
    } const cases[] = {
        {1320, 360, CX_SCHED_SAT},      // Saturday 22:00 to Sunday 05:59
        {540, 1020, CX_SCHED_WEEKDAY},  // the default hours on weekdays
        {600, 600, CX_SCHED_MON},       // equal ends: a whole day from Monday 10:00
        {0, 0, CX_SCHED_ALL},           // every minute
        {0, 1439, CX_SCHED_SUN},        // all of Sunday but its last minute
        {1439, 0, CX_SCHED_WED},        // one minute before midnight
        {300, 200, CX_SCHED_WEEKEND},   // overnight on both weekend days
        {540, 1020, 0},                 // no day: never
    };
    session_ = startSession(dir_.path(), 23006);
    ASSERT_NE(nullptr, session_);
    for (const Case& c : cases) {
        onEventThread(session_, [&] {
            cx_sessionSetAltSpeedBegin(session_, c.begin);
            cx_sessionSetAltSpeedEnd(session_, c.end);
            cx_sessionSetAltSpeedDay(session_, c.days);
        });
        int mismatches = 0;
        // Each minute of the week is compared with expectedScheduled, a separate working-out of
        // the same rule. Mismatches are counted, so a wrong row gives one message and not
        // thousands.
        for (int m = 0; m < MINUTES_PER_WEEK; ++m)
            if (cx_sessionAltSpeedScheduledAt(session_, m) !=
                expectedScheduled(c.begin, c.end, c.days, m))
                ++mismatches;
        EXPECT_EQ(0, mismatches) << c.begin << "-" << c.end << " days " << c.days;
    }
    // Saturday 22:00 to Sunday 05:59, spelled out.
    onEventThread(session_, [&] {
        cx_sessionSetAltSpeedBegin(session_, 1320);
        cx_sessionSetAltSpeedEnd(session_, 360);
        cx_sessionSetAltSpeedDay(session_, CX_SCHED_SAT);
    });
    // Saturday starts at 8640, so 22:00 is 9960 and the last minute of the week 10079; the period
    // runs on into minute 0, Sunday 00:00, and stops before 360.
    const int saturday = 6 * 1440;
    EXPECT_FALSE(cx_sessionAltSpeedScheduledAt(session_, saturday + 1319));
    EXPECT_TRUE(cx_sessionAltSpeedScheduledAt(session_, saturday + 1320));
    EXPECT_TRUE(cx_sessionAltSpeedScheduledAt(session_, 10079));
    EXPECT_TRUE(cx_sessionAltSpeedScheduledAt(session_, 0));
    EXPECT_TRUE(cx_sessionAltSpeedScheduledAt(session_, 359));
    EXPECT_FALSE(cx_sessionAltSpeedScheduledAt(session_, 360));
}

// The clock the test sets; counts how often the session read it.
struct TestClock {
    std::atomic<time_t> now{0};
    std::atomic<int> reads{0};
};

time_t readTestClock(void* data) {
    auto* clock = static_cast<TestClock*>(data);
    // Counted before the time is read: a tick that raises the count after setClockAndTick has
    // noted it must then see the new time.
    clock->reads.fetch_add(1);
    return clock->now.load();
}

struct SwitchLog {
    std::atomic<int> count{0};
    std::atomic<bool> lastEnabled{false};
    std::atomic<bool> lastByUser{false};
};

void recordSwitch(cx_session* /*session*/, bool enabled, bool byUser, void* data) {
    auto* log = static_cast<SwitchLog*>(data);
    // The count goes up last, so a thread that sees the new number also sees the flags that belong
    // to it.
    log->lastEnabled.store(enabled);
    log->lastByUser.store(byUser);
    log->count.fetch_add(1);
}

// Sets the clock and waits until the session's one-second timer has read it twice.
void setClockAndTick(TestClock* clock, time_t when) {
    // The time is stored before the count is noted, so the next read gets the new time. That read
    // marks the start of a tick, not its end; the second one shows that the tick before it has
    // finished. After about 5 seconds, 500 waits of 10 ms, it gives up without a failure and
    // leaves that to the checks that follow.
    clock->now.store(when);
    const int start = clock->reads.load();
    for (int i = 0; i < 500 && clock->reads.load() < start + 2; ++i)
        cx_wait_msec(10);
}

TEST_F(SessionTest, ScheduleSwitchesOnlyAtItsBoundaries) {
    // Saturday 2026-12-12 00:00 UTC; the test runs with TZ=UTC.
    const time_t saturday = 1797033600;
    TestClock clock;
    clock.now.store(saturday + 21 * 3600 + 58 * 60);
    SwitchLog log;
    session_ = startSession(dir_.path(), 23007);
    ASSERT_NE(nullptr, session_);
    onEventThread(session_, [&] {
        // Clock and callback go in first and the schedule is switched on last, so by then it has
        // the test's time and hours, and a switch it made would be logged.
        cx_sessionSetScheduleClock(session_, readTestClock, &clock);
        cx_sessionSetAltSpeedFunc(session_, recordSwitch, &log);
        cx_sessionSetAltSpeedBegin(session_, 1320);
        cx_sessionSetAltSpeedEnd(session_, 360);
        cx_sessionSetAltSpeedDay(session_, CX_SCHED_SAT);
        cx_sessionUseAltSpeedTime(session_, true);
    });
    EXPECT_EQ(0, log.count.load());  // 21:58 is outside, and it was off

    setClockAndTick(&clock, saturday + 22 * 3600);  // the period begins
    EXPECT_EQ(1, log.count.load());
    EXPECT_TRUE(log.lastEnabled.load());
    EXPECT_FALSE(log.lastByUser.load());

    // The user turns it off inside the period; the schedule must not turn it on again before its
    // next beginning.
    onEventThread(session_, [&] { cx_sessionUseAltSpeed(session_, false); });
    EXPECT_EQ(2, log.count.load());
    EXPECT_TRUE(log.lastByUser.load());
    // Later ticks of the boundary's own minute leave the user's choice alone.
    setClockAndTick(&clock, saturday + 22 * 3600 + 30);
    EXPECT_EQ(2, log.count.load());
    EXPECT_FALSE(cx_sessionUsesAltSpeed(session_));

    setClockAndTick(&clock, saturday + 22 * 3600 + 30 * 60);  // inside: the user's choice stands
    // 30 hours after Saturday midnight is minute 360 of Sunday. The end is a boundary too, but the
    // alternative speed is already off, so nothing is switched and the count stays at 2.
    setClockAndTick(&clock, saturday + 30 * 3600);            // Sunday 06:00, the period's end
    EXPECT_EQ(2, log.count.load());
    EXPECT_FALSE(cx_sessionUsesAltSpeed(session_));

    setClockAndTick(&clock, saturday + 7 * 86400 + 22 * 3600);  // the next period
    EXPECT_EQ(3, log.count.load());
    EXPECT_TRUE(cx_sessionUsesAltSpeed(session_));

    // A change of the schedule by the user applies at once.
    onEventThread(session_, [&] { cx_sessionSetAltSpeedDay(session_, CX_SCHED_MON); });
    // The clock still says Saturday 22:00; with Monday as the day that is outside, so the
    // alternative speed goes off without waiting for a tick, and counts as the user's doing.
    EXPECT_EQ(4, log.count.load());
    EXPECT_FALSE(log.lastEnabled.load());
    EXPECT_TRUE(log.lastByUser.load());
    // log is a local of this test and is gone before TearDown closes the session, so the callback
    // must be taken out here.
    onEventThread(session_, [&] { cx_sessionClearAltSpeedFunc(session_); });
}

// ---- the peer listener -----------------------------------------------------------------------

// The local ports of the TCP sockets listening in this network namespace.
std::vector<int> listeningPorts() {
    return socketPorts("ss -ltnH");
}

int countPort(const std::vector<int>& ports, int port) {
    int n = 0;
    for (int p : ports)
        n += p == port ? 1 : 0;
    return n;
}

TEST_F(SessionTest, ChangingThePeerPortMovesTheListener) {
    // Ports are counted over the whole network namespace, so sockets of other programs could
    // disturb the numbers elsewhere.
    if (getenv("NET_LAB_INSIDE") == nullptr)
        GTEST_SKIP() << "runs only inside its own network namespace";
    session_ = startSession(dir_.path(), 23100);
    ASSERT_NE(nullptr, session_);
    std::vector<int> ports = listeningPorts();
    EXPECT_EQ(2, countPort(ports, 23100));            // IPv4 and IPv6
    EXPECT_EQ(2, countPort(boundUdpPorts(), 23100));  // IPv4 and IPv6
    onEventThread(session_, [&] { cx_sessionSetPeerPort(session_, 23101); });
    ports = listeningPorts();
    EXPECT_EQ(0, countPort(ports, 23100));
    EXPECT_EQ(2, countPort(ports, 23101));
    EXPECT_EQ(23101, cx_sessionGetPeerPort(session_));
    // The UDP socket (uTP, the DHT, UDP trackers) follows.
    ports = boundUdpPorts();
    EXPECT_EQ(0, countPort(ports, 23100));
    EXPECT_EQ(2, countPort(ports, 23101));

    // Closed here to check that the TCP and UDP sockets are gone when cx_sessionClose returns; the
    // null keeps TearDown from closing it again.
    cx_sessionClose(session_);
    session_ = nullptr;
    EXPECT_EQ(0, countPort(listeningPorts(), 23101));
    EXPECT_EQ(0, countPort(boundUdpPorts(), 23101));
}

// The switches set the value asked for: requests queued while the event thread is busy, as
// RPC requests from another thread are, never cancel out.
struct Hold {
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
};

void holdEventThread(void* vhold) {
    auto* hold = static_cast<Hold*>(vhold);
    // Reports that the event thread is now inside this task, so what is queued from here on stays
    // queued until released is set.
    hold->holding = true;
    while (!hold->released)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(SessionTest, SwitchesSetTheValueAskedFor) {
    session_ = startSession(dir_.path(), 23009);
    ASSERT_NE(nullptr, session_);
    struct Switch {
        const char* what;
        void (*set)(cx_session*, bool);
        bool (*get)(const cx_session*);
    };
    const Switch switches[] = {
        {"DHT", cx_sessionSetDHTEnabled, cx_sessionIsDHTEnabled},
        {"uTP", cx_sessionSetUTPEnabled, cx_sessionIsUTPEnabled},
        {"LPD", cx_sessionSetLPDEnabled, cx_sessionIsLPDEnabled},
    };
    struct Case {
        bool before;
        std::vector<bool> asked;  // queued in this order
    };
    // A setter that queued a flip for each request would end {false, {true, true}} at off. One
    // that compared the request with the state at the time of asking would drop the second half of
    // {false, {true, false}}, as the state is still off, and end at on.
    const Case cases[] = {
        {false, {true, true}},  {true, {false, true}},        {false, {true, false}},
        {true, {false, false}}, {false, {true, false, true}},
    };
    for (const Switch& sw : switches) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(sw.what) + " from " + (c.before ? "on" : "off") + ", " +
                         std::to_string(c.asked.size()) + " requests, last " +
                         (c.asked.back() ? "on" : "off"));
            onEventThread(session_, [&] { sw.set(session_, c.before); });
            ASSERT_EQ(sw.get(session_), c.before);
            Hold hold;
            // Queued directly: onEventThread would wait for this task to end, and it ends only
            // after released is set below.
            cx_runInEventThread(session_, holdEventThread, &hold);
            while (!hold.holding)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (bool on : c.asked)
                sw.set(session_, on);
            hold.released = true;
            // An empty task behind the requests: when it has run, they have run too, and
            // holdEventThread is done with hold, which goes out of scope at the end of this pass.
            onEventThread(session_, [] {});
            EXPECT_EQ(sw.get(session_), c.asked.back());
        }
    }
    onEventThread(session_, [&] {
        cx_sessionSetDHTEnabled(session_, false);
        cx_sessionSetLPDEnabled(session_, false);
    });
}

// ---- start and close ---------------------------------------------------------------------------

int openDescriptors() {
    // The iterator holds a descriptor of its own while it runs, so the result is one too high each
    // time; that cancels out when two counts are compared.
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST(SessionLifecycle, TwoHundredStartsAndCloses) {
    TempDir dir;
    // Taken before the first session. If each start and close lost one descriptor, the count after
    // the loop would be 200 higher.
    const int descriptorsBefore = openDescriptors();
    double slowestClose = 0;
    for (int i = 0; i < 200; ++i) {
        cx_session* session = startSession(dir.path(), 23200);
        ASSERT_NE(nullptr, session);
        ASSERT_NE(nullptr, __atomic_load_n(&session->web, __ATOMIC_ACQUIRE));  // its web thread
        const auto begin = std::chrono::steady_clock::now();
        cx_sessionClose(session);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
        slowestClose = std::max(slowestClose, took.count());
    }
    EXPECT_EQ(descriptorsBefore, openDescriptors());
    printf("slowest of 200 closes: %.3f s\n", slowestClose);
    ::testing::Test::RecordProperty("slowest_close_ms", static_cast<int>(slowestClose * 1000));
}

// A global and not a local of the test, because the hung task is given no data pointer and still
// runs after cx_sessionClose has returned.
std::atomic<bool> g_releaseEventThread{false};

void hangEventThread(void* /*unused*/) {
    while (!g_releaseEventThread.load())
        cx_wait_msec(50);
}

// An event thread stuck in a task cannot take part in a close. cx_sessionClose must then return by
// itself after a while and leave the session allocated, since the thread will use it again once it
// is let go.
TEST(SessionLifecycle, CloseGivesUpOnAHungEventThreadWithoutFreeingTheSession) {
    TempDir dir;
    cx_session* session = startSession(dir.path(), 23300);
    ASSERT_NE(nullptr, session);
    // Not onEventThread, whose wait would have no end while the task hangs.
    cx_runInEventThread(session, hangEventThread, nullptr);
    const auto begin = std::chrono::steady_clock::now();
    cx_sessionClose(session);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    printf("close with a hung event thread returned after %.1f s\n", took.count());
    // Still allocated: the address sanitizer would report this read otherwise.
    EXPECT_EQ(CX_SESSION_MAGIC_NUMBER, session->magicNumber);
    EXPECT_FALSE(session->isClosed);
    // Let the thread go: it ends without touching freed memory.
    g_releaseEventThread.store(true);
    // Waits up to 2 seconds, 200 times 10 ms, for events to become null, the sign that the event
    // thread has wound up. This comes before dir is removed at the end of the test.
    for (int i = 0; i < 200 && __atomic_load_n(&session->events, __ATOMIC_ACQUIRE) != nullptr; ++i)
        cx_wait_msec(10);
    EXPECT_EQ(nullptr, __atomic_load_n(&session->events, __ATOMIC_ACQUIRE));
}

}  // namespace
