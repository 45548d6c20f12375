// Settings without a running session: the defaults, loading, and the type-of-service words.
#include <gtest/gtest.h>

#include <string>

#include "libcorvex/bencode.h"
#include "libcorvex/json.h"
#include "libcorvex/session-settings.h"
#include "session_helpers.h"

namespace {

// The search goes on after the inserted text, so a replacement that itself holds the searched text
// is not replaced again. The searched text must not be empty: it would match at each position and
// the loop would never end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(SessionSettings, DefaultsEqualTheGoldenFile) {
    std::string golden = readFile(std::string(SESSION_TEST_DATA) + "/golden-settings.json");
    const std::string downloads = defaultDownloadDir();
    // The golden file holds a placeholder for the directory above the download directory:
    // "/home/u/Downloads" gives "/home/u". This lets the comparison hold whoever runs the test.
    golden = replaceAll(golden, "@HOME@", downloads.substr(0, downloads.rfind('/')));
    cx_benc expected;
    ASSERT_EQ(0, cx_jsonParse("golden", golden.data(), golden.size(), &expected, nullptr));

    cx_benc defaults;
    cx_bencInitDict(&defaults, 0);
    cx_sessionGetDefaultSettings(&defaults);
    // A dictionary keeps its keys and values as separate entries in one list, so 64 settings make
    // a count of 128.
    EXPECT_EQ(64u, defaults.val.l.count / 2);
    EXPECT_EQ(jsonOf(&expected), jsonOf(&defaults));
    cx_bencFree(&expected);
    cx_bencFree(&defaults);
}

TEST(SessionSettings, LoadMergesDefaultsCallerAndFile) {
    TempDir dir;
    cx_benc dict;
    cx_bencInitDict(&dict, 0);
    EXPECT_TRUE(cx_sessionLoadSettings(&dict, dir.path().c_str(), nullptr));
    EXPECT_EQ(64u, dict.val.l.count / 2);  // no file, no caller values: exactly the defaults
    cx_bencFree(&dict);

    // The file wins over the caller, the caller over the defaults.
    writeFile(dir.file("settings.json"), R"({"peer-port": 1234, "watch-dir": "/w"})");
    // The dictionary was freed above and has to be initialised again before it is reused.
    cx_bencInitDict(&dict, 0);
    cx_bencDictAddInt(&dict, "peer-port", 4321);
    cx_bencDictAddInt(&dict, "seed-queue-size", 3);
    EXPECT_TRUE(cx_sessionLoadSettings(&dict, dir.path().c_str(), nullptr));
    // The lookups share these variables. Each value is compared only after its lookup succeeded,
    // so a missing key fails instead of passing on a value left from before.
    int64_t i = 0;
    const char* s = nullptr;
    EXPECT_TRUE(cx_bencDictFindInt(&dict, "peer-port", &i) && i == 1234);
    EXPECT_TRUE(cx_bencDictFindInt(&dict, "seed-queue-size", &i) && i == 3);
    EXPECT_TRUE(cx_bencDictFindStr(&dict, "watch-dir", &s) && std::string(s) == "/w");
    // Neither the file nor the caller names this key, so its value can only come from the
    // defaults.
    EXPECT_TRUE(cx_bencDictFindInt(&dict, "rpc-port", &i) && i == 9091);
    cx_bencFree(&dict);
}

TEST(SessionSettings, AFileThatDoesNotParseFailsTheLoadButKeepsDefaultsAndCallerValues) {
    TempDir dir;
    // An object cut short, valid JSON whose top is not an object, and text that is no JSON.
    for (const char* content : {"{ \"peer-port\": ", "[1, 2]", "not json at all"}) {
        writeFile(dir.file("settings.json"), content);
        cx_benc dict;
        cx_bencInitDict(&dict, 0);
        cx_bencDictAddInt(&dict, "peer-port", 4321);
        EXPECT_FALSE(cx_sessionLoadSettings(&dict, dir.path().c_str(), nullptr)) << content;
        int64_t i = 0;
        EXPECT_TRUE(cx_bencDictFindInt(&dict, "peer-port", &i) && i == 4321) << content;
        // The caller's key is also one of the defaults, so it replaces a value and adds no 65th
        // pair.
        EXPECT_EQ(64u, dict.val.l.count / 2) << content;
        cx_bencFree(&dict);
        // Loading never touches the file.
        EXPECT_EQ(content, readFile(dir.file("settings.json")));
    }
}

TEST(SessionSettings, TypeOfServiceWords) {
    // Each text is parsed and the resulting number is written back, which need not give the same
    // text: "mincost" parses to 2 and comes back as "lowcost", and "010" is read as octal 8, which
    // is "throughput". A number above the range stops at 255, while a negative one, an unknown
    // word or one with too many digits gives 0.
    struct Case {
        const char* text;
        int value;
        const char* written;
    } const cases[] = {
        {"", 0, "default"},
        {"default", 0, "default"},
        {"LowDelay", 16, "lowdelay"},
        {"throughput", 8, "throughput"},
        {"RELIABILITY", 4, "reliability"},
        {"lowcost", 2, "lowcost"},
        {"mincost", 2, "lowcost"},
        {"0x20", 32, "32"},
        {"010", 8, "throughput"},
        {"184", 184, "184"},
        {"fast", 0, "default"},
        {"-7", 0, "default"},
        {"4096", 255, "255"},
        {"99999999999999999999", 0, "default"},
    };
    for (const Case& c : cases) {
        const int value = cx_sessionParseTOS(c.text);
        EXPECT_EQ(c.value, value) << c.text;
        char buf[32];
        EXPECT_STREQ(c.written, cx_sessionFormatTOS(value, buf, sizeof(buf))) << c.text;
    }
}

}  // namespace
