// The session's blocklists: text lists found in the "blocklists" folder are converted at start,
// their binary files serve the next start alone, new content goes to "blocklist.bin", a hidden
// temporary file left by a crash is passed over, and the session's flag switches every list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "libcorvex/bencode.h"
#include "libcorvex/net.h"
#include "libcorvex/session.h"
#include "session_helpers.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPeerPort = 23310;

bool blocked(cx_session* s, const char* text) {
    cx_address a;
    EXPECT_TRUE(cx_address_from_string(&a, text)) << text;
    bool is = false;
    onEventThread(s, [&] { is = cx_sessionIsAddressBlocked(s, &a); });
    return is;
}

cx_session* startWithBlocklists(const TempDir& dir, bool enabled) {
    cx_benc extra;
    cx_bencInitDict(&extra, 1);
    cx_bencDictAddBool(&extra, "blocklist-enabled", enabled);
    cx_session* s = startSession(dir.path(), kPeerPort, &extra);
    cx_bencFree(&extra);
    return s;
}

TEST(SessionBlocklists, ConvertedAtStartReusedAtTheNextAndSwitchedTogether) {
    TempDir dir;
    const std::string lists = dir.path() + "/blocklists";
    fs::create_directories(lists);
    writeFile(lists + "/level1.p2p", "a:10.0.0.0-10.0.0.255\nb:10.0.0.128-10.0.1.10\n");
    writeFile(lists + "/extra.dat", "20.0.0.1 - 20.0.0.2 , 100 , x\n");
    // What a crash during a save leaves: hidden, so neither loaded nor converted.
    writeFile(lists + "/.blocklist.bin.tmp.AbC123", "c:30.0.0.0-30.0.0.1\n");

    cx_session* s = startWithBlocklists(dir, true);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(fs::exists(lists + "/level1.bin"));
    EXPECT_TRUE(fs::exists(lists + "/extra.bin"));
    EXPECT_FALSE(fs::exists(lists + "/.blocklist.bin.tmp.bin"));
    EXPECT_FALSE(fs::exists(lists + "/.blocklist.bin.bin"));
    EXPECT_EQ(cx_blocklistGetRuleCount(s), 2);
    EXPECT_TRUE(blocked(s, "10.0.1.10"));
    EXPECT_TRUE(blocked(s, "20.0.0.2"));
    EXPECT_FALSE(blocked(s, "10.0.1.11"));
    EXPECT_FALSE(blocked(s, "30.0.0.0"));

    onEventThread(s, [&] { cx_blocklistSetEnabled(s, false); });
    EXPECT_FALSE(blocked(s, "10.0.1.10"));
    EXPECT_FALSE(blocked(s, "20.0.0.2"));
    onEventThread(s, [&] { cx_blocklistSetEnabled(s, true); });
    EXPECT_TRUE(blocked(s, "20.0.0.2"));

    // New content (what "blocklist-update" hands over) goes to "blocklist.bin".
    const std::string update = dir.path() + "/blocklist.tmp";
    writeFile(update, "u:40.0.0.0-40.0.0.9\nv:40.0.0.10-40.0.0.19\n");
    int n = -1;
    onEventThread(s, [&] { n = cx_blocklistSetContent(s, update.c_str()); });
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(fs::exists(lists + "/blocklist.bin"));
    EXPECT_EQ(cx_blocklistGetRuleCount(s), 4);
    EXPECT_TRUE(blocked(s, "40.0.0.15"));
    cx_sessionClose(s);

    // The next start has only the binary files; it also starts with the lists off.
    fs::remove(lists + "/level1.p2p");
    fs::remove(lists + "/extra.dat");
    s = startWithBlocklists(dir, false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cx_blocklistGetRuleCount(s), 4);
    EXPECT_FALSE(blocked(s, "40.0.0.15"));
    onEventThread(s, [&] { cx_blocklistSetEnabled(s, true); });
    EXPECT_TRUE(blocked(s, "10.0.0.200"));
    EXPECT_TRUE(blocked(s, "20.0.0.1"));
    EXPECT_TRUE(blocked(s, "40.0.0.15"));
    cx_sessionClose(s);
}

}  // namespace
