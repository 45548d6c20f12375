// Blocklists: the two text forms line by line, conversion into the binary file (merging, bad and
// over-long lines, failures that must keep the old rules), lookups against an independent oracle
// on a list of 400,000 rules, and the binary file reused by a new list.
#include "libcorvex/blocklist.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libcorvex/log.h"
#include "libcorvex/net.h"
#include "libcorvex/utils.h"

namespace fs = std::filesystem;

namespace {

uint32_t ip(const char* text) {
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

cx_address addressOf(uint32_t hostOrder) {
    cx_address a{};
    a.type = CX_AF_INET;
    a.addr.addr4.s_addr = htonl(hostOrder);
    return a;
}

std::string dotted(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
    return buf;
}

class BlocklistTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "cx-blocklist-XXXXXX").string();
        ASSERT_NE(cx_mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        cx_setMessageLevel(CX_MSG_INF);
        cx_setMessageQueuing(true);
        cx_freeMessageList(cx_getQueuedMessages());
    }
    void TearDown() override {
        for (_cx_blocklist* b : lists_)
            _cx_blocklistFree(b);
        cx_freeMessageList(cx_getQueuedMessages());
        cx_setMessageQueuing(false);
        cx_setMessageLevel(CX_MSG_ERR);
        fs::remove_all(dir_);
    }

    std::string path(const char* name) const { return dir_ + "/" + name; }
    std::string bin() const { return path("blocklist.bin"); }

    std::string writeText(const std::string& content, const char* name = "list.txt") {
        std::ofstream(path(name), std::ios::binary) << content;
        return path(name);
    }
    _cx_blocklist* newList(bool enabled = true) {
        lists_.push_back(_cx_blocklistNew(bin().c_str(), enabled));
        return lists_.back();
    }
    // A new list over the binary file filled from the text.
    _cx_blocklist* convert(const std::string& text, int* setmeCount = nullptr) {
        _cx_blocklist* b = newList();
        const int n = _cx_blocklistSetContent(b, writeText(text).c_str());
        if (setmeCount != nullptr)
            *setmeCount = n;
        return b;
    }
    static bool blocks(_cx_blocklist* b, const char* addr) {
        cx_address a;
        EXPECT_TRUE(cx_address_from_string(&a, addr)) << addr;
        return _cx_blocklistHasAddress(b, &a);
    }
    // The records of the binary file.
    std::vector<cx_ipv4_range> records() const {
        std::ifstream in(bin(), std::ios::binary);
        std::vector<cx_ipv4_range> v;
        cx_ipv4_range r;
        while (in.read(reinterpret_cast<char*>(&r), sizeof(r)))
            v.push_back(r);
        return v;
    }
    static std::string logged() {
        std::string all;
        cx_msg_list* list = cx_getQueuedMessages();
        for (cx_msg_list* m = list; m != nullptr; m = m->next)
            all += std::string(m->message) + "\n";
        cx_freeMessageList(list);
        return all;
    }
    // Names in the folder, to see that no temporary file was left.
    std::vector<std::string> folderNames() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
    std::vector<_cx_blocklist*> lists_;
};

// ---- one line ----------------------------------------------------------------------------------

struct LineCase {
    const char* line;
    bool ok;
    const char* begin;
    const char* end;
};

TEST(BlocklistLine, BothFormsAndWhatTheyRefuse) {
    const LineCase cases[] = {
        // P2P: the range follows the last colon.
        {"name:1.2.3.4-1.2.3.255", true, "1.2.3.4", "1.2.3.255"},
        {"a:b:c:10.0.0.0-10.255.255.255", true, "10.0.0.0", "10.255.255.255"},
        {":0.0.0.0-0.0.0.0", true, "0.0.0.0", "0.0.0.0"},
        {"x: 1.2.3.4-1.2.3.5 trailing words", true, "1.2.3.4", "1.2.3.5"},
        {"x:001.002.003.004-1.2.3.5", true, "1.2.3.4", "1.2.3.5"},
        {"x:255.255.255.255-255.255.255.255", true, "255.255.255.255", "255.255.255.255"},
        {"x:1.2.3.400-1.2.3.5", false, nullptr, nullptr},
        {"x:1.2.3.4-1.2.3.256", false, nullptr, nullptr},
        {"x:-1.2.3.4-1.2.3.5", false, nullptr, nullptr},
        {"x:1.2.3.4 -1.2.3.5", false, nullptr, nullptr},
        {"x:1.2.3-1.2.3.5", false, nullptr, nullptr},
        {"x:1.2.3.4-1.2.3", false, nullptr, nullptr},
        {"x:99999999999999999999.2.3.4-1.2.3.5", false, nullptr, nullptr},
        // A range whose begin is above its end is kept as written.
        {"x:1.2.3.9-1.2.3.1", true, "1.2.3.9", "1.2.3.1"},
        // DAT: three-digit numbers, " - ", an access level and a name.
        {"1.2.3.4 - 1.2.3.5 , 100 , name", true, "1.2.3.4", "1.2.3.5"},
        {"000.000.000.000 - 000.255.255.255 , 000 , name", true, "0.0.0.0", "0.255.255.255"},
        {"  9.8.7.6-9.8.7.7,0,", true, "9.8.7.6", "9.8.7.7"},
        {"1.2.3.4 - 1.2.3.5 , 100", true, "1.2.3.4", "1.2.3.5"},
        {"1.2.3.4 - 1.2.3.5 , 100 , has:colon:inside", true, "1.2.3.4", "1.2.3.5"},
        {"1.2.3.4 - 1.2.3.5", false, nullptr, nullptr},
        {"1.2.3.4 - 1.2.3.5 ,", false, nullptr, nullptr},
        {"1.2.3.1234 - 1.2.3.5 , 1 , n", false, nullptr, nullptr},
        {"0001.2.3.4 - 1.2.3.5 , 1 , n", false, nullptr, nullptr},
        {"1.2.3.4 - 1.2.3.300 , 1 , n", false, nullptr, nullptr},
        // Neither form.
        {"", false, nullptr, nullptr},
        {"# a comment", false, nullptr, nullptr},
        {"name:", false, nullptr, nullptr},
        {"::1-::2", false, nullptr, nullptr},
    };
    for (const LineCase& c : cases) {
        cx_ipv4_range r{7, 7};
        EXPECT_EQ(_cx_blocklistParseLine(c.line, &r), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(r.begin, ip(c.begin)) << c.line;
            EXPECT_EQ(r.end, ip(c.end)) << c.line;
        } else {
            EXPECT_EQ(r.begin, 7u) << c.line << ": untouched on failure";
        }
    }
}

// ---- conversion --------------------------------------------------------------------------------

TEST_F(BlocklistTest, OverlapsMergeAndTouchingRangesStayApart) {
    int n = 0;
    _cx_blocklist* b = convert(
        "a:1.0.0.0-1.0.0.255\n"
        "b:1.0.0.128-1.0.1.10\n"
        "c:2.0.0.0-2.0.0.9\n"
        "d:2.0.0.10-2.0.0.20\n"
        "e:3.0.0.0-3.0.0.100\n"
        "f:3.0.0.5-3.0.0.6\n",
        &n);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(_cx_blocklistGetRuleCount(b), 4);
    const std::vector<cx_ipv4_range> want = {{ip("1.0.0.0"), ip("1.0.1.10")},
                                             {ip("2.0.0.0"), ip("2.0.0.9")},
                                             {ip("2.0.0.10"), ip("2.0.0.20")},
                                             {ip("3.0.0.0"), ip("3.0.0.100")}};
    const std::vector<cx_ipv4_range> got = records();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].begin, want[i].begin) << i;
        EXPECT_EQ(got[i].end, want[i].end) << i;
    }
    EXPECT_NE(logged().find("Blocklist \"blocklist.bin\" updated with 4 entries"),
              std::string::npos);
    for (const char* a : {"1.0.0.0", "1.0.1.10", "2.0.0.9", "2.0.0.10", "3.0.0.50"})
        EXPECT_TRUE(blocks(b, a)) << a;
    for (const char* a : {"0.255.255.255", "1.0.1.11", "2.0.0.21", "3.0.0.101"})
        EXPECT_FALSE(blocks(b, a)) << a;
}

TEST_F(BlocklistTest, DatLineBlocksItsRangeOnly) {
    _cx_blocklist* b = convert("1.2.3.4 - 1.2.3.5 , 100 , name\n");
    EXPECT_TRUE(blocks(b, "1.2.3.4"));
    EXPECT_TRUE(blocks(b, "1.2.3.5"));
    EXPECT_FALSE(blocks(b, "1.2.3.6"));
    EXPECT_FALSE(blocks(b, "1.2.3.3"));
}

// Bad, truncated and over-long lines are skipped with their line numbers; the rest still counts.
TEST_F(BlocklistTest, BadLinesAreSkippedWithTheirNumbers) {
    const std::string longName(CX_BLOCKLIST_MAX_LINE, 'n');
    int n = 0;
    _cx_blocklist* b = convert(
        "ok:1.1.1.1-1.1.1.1\r\n"                                       // 1: CR LF line end
        "x:1.2.3.400-1.2.3.5\n"                                        // 2: no address
        "\n"                                                           // 3: empty
            + longName + ":5.5.5.5-5.5.5.5\n"                          // 4: over-long, would parse
            + "7.7.7.7 - 7.7.7.7 , 0 , dat\n"                          // 5
            + "nul:8.8.8.8-8.8.8.8" + std::string(1, '\0') + "junk\n"  // 6: text ends at the NUL
            + "cut:9.9.9.9-9.9.",                                      // 7: truncated, no line end
        &n);
    EXPECT_EQ(n, 3);
    const std::string log = logged();
    for (int line : {2, 3, 4, 7})
        EXPECT_NE(
            log.find("blocklist skipped invalid address at line " + std::to_string(line) + "\n"),
            std::string::npos)
            << line << "\n"
            << log;
    for (int line : {1, 5, 6})
        EXPECT_EQ(log.find("at line " + std::to_string(line) + "\n"), std::string::npos) << line;
    EXPECT_TRUE(blocks(b, "1.1.1.1"));
    EXPECT_FALSE(blocks(b, "5.5.5.5"));
    EXPECT_TRUE(blocks(b, "7.7.7.7"));
    EXPECT_TRUE(blocks(b, "8.8.8.8"));
    EXPECT_FALSE(blocks(b, "9.9.9.9"));

    // A line of exactly the longest length still counts.
    const std::string name(CX_BLOCKLIST_MAX_LINE - strlen(":6.6.6.6-6.6.6.6"), 'n');
    EXPECT_EQ(_cx_blocklistSetContent(b, writeText(name + ":6.6.6.6-6.6.6.6").c_str()), 1);
    EXPECT_TRUE(blocks(b, "6.6.6.6"));
}

TEST_F(BlocklistTest, EmptyTextGivesAnEmptyBinaryFile) {
    int n = -1;
    _cx_blocklist* b = convert("", &n);
    EXPECT_EQ(n, 0);
    ASSERT_TRUE(fs::exists(bin()));
    EXPECT_EQ(fs::file_size(bin()), 0u);
    EXPECT_EQ(_cx_blocklistGetRuleCount(b), 0);
    EXPECT_FALSE(blocks(b, "1.2.3.4"));
    EXPECT_NE(logged().find("Blocklist \"blocklist.bin\" updated with 0 entries"),
              std::string::npos);
}

TEST_F(BlocklistTest, Ipv6AndDisabledListsBlockNothing) {
    _cx_blocklist* b = convert("all:0.0.0.0-255.255.255.255\n");
    EXPECT_TRUE(blocks(b, "203.0.113.7"));
    EXPECT_FALSE(blocks(b, "2001:db8::1"));
    EXPECT_FALSE(blocks(b, "::ffff:203.0.113.7"));
    _cx_blocklistSetEnabled(b, false);
    EXPECT_FALSE(_cx_blocklistIsEnabled(b));
    EXPECT_FALSE(blocks(b, "203.0.113.7"));
    _cx_blocklistSetEnabled(b, true);
    EXPECT_TRUE(blocks(b, "203.0.113.7"));

    // A list made disabled maps nothing until asked, then blocks once enabled.
    _cx_blocklist* later = newList(false);
    EXPECT_FALSE(blocks(later, "203.0.113.7"));
    _cx_blocklistSetEnabled(later, true);
    EXPECT_TRUE(blocks(later, "203.0.113.7"));
}

// The binary file alone gives the rules to a new list: nothing is parsed again.
TEST_F(BlocklistTest, BinaryFileIsReusedByTheNextLoad) {
    convert("a:10.0.0.0-10.0.0.255\nb:10.0.0.100-10.0.1.0\n1.2.3.4 - 1.2.3.4 , 0 , x\n");
    const std::vector<cx_ipv4_range> first = records();
    EXPECT_EQ(fs::file_size(bin()), 2 * sizeof(cx_ipv4_range));
    fs::remove(path("list.txt"));
    logged();

    _cx_blocklist* again = newList();
    EXPECT_TRUE(_cx_blocklistExists(again));
    EXPECT_EQ(_cx_blocklistGetRuleCount(again), 2);
    EXPECT_NE(logged().find("Blocklist \"blocklist.bin\" contains 2 entries"), std::string::npos);
    EXPECT_TRUE(blocks(again, "10.0.1.0"));
    EXPECT_TRUE(blocks(again, "1.2.3.4"));
    EXPECT_FALSE(blocks(again, "10.0.1.1"));
    const std::vector<cx_ipv4_range> second = records();
    ASSERT_EQ(second.size(), first.size());
    EXPECT_EQ(memcmp(second.data(), first.data(), first.size() * sizeof(cx_ipv4_range)), 0);
}

TEST_F(BlocklistTest, MissingFilesAndNullContent) {
    // No binary file yet: an empty list, and no message about it.
    _cx_blocklist* b = newList();
    EXPECT_FALSE(_cx_blocklistExists(b));
    EXPECT_EQ(_cx_blocklistGetRuleCount(b), 0);
    EXPECT_FALSE(blocks(b, "1.2.3.4"));
    EXPECT_EQ(logged(), "");

    EXPECT_EQ(_cx_blocklistSetContent(b, writeText("a:1.2.3.4-1.2.3.4\n").c_str()), 1);
    // A text list that cannot be read: 0 rules, the error with its path, the old rules kept.
    const std::string missing = path("no-such-list.txt");
    EXPECT_EQ(_cx_blocklistSetContent(b, missing.c_str()), 0);
    EXPECT_NE(logged().find("Couldn't read \"" + missing + "\": No such file or directory"),
              std::string::npos);
    EXPECT_TRUE(blocks(b, "1.2.3.4"));

    // No content: the binary file goes, and the list is empty.
    EXPECT_EQ(_cx_blocklistSetContent(b, nullptr), 0);
    EXPECT_FALSE(_cx_blocklistExists(b));
    EXPECT_EQ(_cx_blocklistGetRuleCount(b), 0);
    EXPECT_FALSE(blocks(b, "1.2.3.4"));
}

// A save that fails part way (here the file size limit) leaves the old file and its rules, and
// no temporary file.
TEST_F(BlocklistTest, FailedSaveKeepsTheOldRules) {
    _cx_blocklist* b = convert("a:1.2.3.4-1.2.3.4\n");
    std::string big;
    for (int i = 0; i < 1000; ++i)
        big += "r:10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "-10.0." +
               std::to_string(i / 250) + "." + std::to_string(i % 250) + "\n";
    const std::string text = writeText(big, "big.txt");
    const std::vector<std::string> before = folderNames();

    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 4096;
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int n = _cx_blocklistSetContent(b, text.c_str());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(n, 0);
    EXPECT_NE(logged().find("Couldn't save file \"" + bin() + "\": File too large"),
              std::string::npos);
    EXPECT_EQ(folderNames(), before);
    EXPECT_EQ(fs::file_size(bin()), sizeof(cx_ipv4_range));
    EXPECT_TRUE(blocks(b, "1.2.3.4"));
    EXPECT_FALSE(blocks(b, "10.0.0.0"));

    // The same list converts once the limit is gone.
    EXPECT_EQ(_cx_blocklistSetContent(b, text.c_str()), 1000);
    EXPECT_TRUE(blocks(b, "10.0.3.249"));
}

// A list with more ranges than the library takes is refused whole, not cut short.
TEST_F(BlocklistTest, TooManyRulesAreRefused) {
    _cx_blocklist* b = convert("a:1.2.3.4-1.2.3.4\n");
    const std::string text = path("huge.txt");
    {
        FILE* out = fopen(text.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        for (uint32_t i = 0; i <= CX_BLOCKLIST_MAX_RULES; ++i) {
            const unsigned c = (i >> 8) & 255, d = i & 255;
            fprintf(out, ":11.%u.%u.%u-11.%u.%u.%u\n", i >> 16, c, d, i >> 16, c, d);
        }
        ASSERT_EQ(fclose(out), 0);
    }
    EXPECT_EQ(_cx_blocklistSetContent(b, text.c_str()), 0);
    EXPECT_NE(logged().find("holds more than " + std::to_string(CX_BLOCKLIST_MAX_RULES) + " rules"),
              std::string::npos);
    EXPECT_EQ(_cx_blocklistGetRuleCount(b), 1);
    EXPECT_TRUE(blocks(b, "1.2.3.4"));
}

// ---- lookups against an oracle ---------------------------------------------------------------

// Independent of the merge: the raw ranges sorted by begin with the running maximum of their
// ends; an address is blocked when some range beginning at or below it reaches it.
class Oracle {
public:
    explicit Oracle(std::vector<cx_ipv4_range> ranges) : ranges_(std::move(ranges)) {
        std::sort(ranges_.begin(), ranges_.end(),
                  [](const cx_ipv4_range& a, const cx_ipv4_range& b) { return a.begin < b.begin; });
        uint32_t reach = 0;
        bool any = false;
        for (const cx_ipv4_range& r : ranges_) {
            if (r.begin <= r.end) {
                reach = any ? std::max(reach, r.end) : r.end;
                any = true;
            }
            maxEnd_.push_back(any ? static_cast<int64_t>(reach) : -1);
        }
    }
    bool blocks(uint32_t a) const {
        const auto it =
            std::upper_bound(ranges_.begin(), ranges_.end(), a,
                             [](uint32_t v, const cx_ipv4_range& r) { return v < r.begin; });
        if (it == ranges_.begin())
            return false;
        return maxEnd_[static_cast<size_t>(it - ranges_.begin()) - 1] >= static_cast<int64_t>(a);
    }

private:
    std::vector<cx_ipv4_range> ranges_;
    std::vector<int64_t> maxEnd_;
};

TEST_F(BlocklistTest, FourHundredThousandRulesAgreeWithTheOracle) {
    std::mt19937 rng(20261212);
    std::vector<cx_ipv4_range> ranges;
    std::string text;
    // Short ranges clustered in part of the space, so that many overlap or touch; a few wide
    // ones; a few written backwards (kept, blocking nothing).
    for (int i = 0; i < 400000; ++i) {
        cx_ipv4_range r;
        r.begin = 0x40000000u + (rng() % 0x40000000u);
        const uint32_t kind = rng() % 100;
        const uint32_t len = kind < 90 ? rng() % 256 : kind < 99 ? rng() % 65536 : rng() % 4000000;
        r.end = r.begin + len;
        if (kind == 0 && len > 0)
            std::swap(r.begin, r.end);
        if (i % 5 == 0 && i > 0) {
            // Touching the previous range, to keep adjacency common.
            r.begin = ranges.back().end + 1;
            r.end = r.begin + rng() % 16;
        }
        ranges.push_back(r);
        if (i % 2 == 0)
            text +=
                "range " + std::to_string(i) + ":" + dotted(r.begin) + "-" + dotted(r.end) + "\n";
        else
            text += dotted(r.begin) + " - " + dotted(r.end) + " , 100 , range\n";
    }
    int n = 0;
    _cx_blocklist* b = convert(text, &n);
    ASSERT_GT(n, 0);
    ASSERT_EQ(_cx_blocklistGetRuleCount(b), n);

    // The file is sorted and free of overlaps.
    const std::vector<cx_ipv4_range> rules = records();
    ASSERT_EQ(rules.size(), static_cast<size_t>(n));
    for (size_t i = 1; i < rules.size(); ++i)
        ASSERT_GT(rules[i].begin, rules[i - 1].end) << i;

    const Oracle oracle(ranges);
    std::vector<uint32_t> probes;
    for (int i = 0; i < 1000000; ++i)
        probes.push_back(i % 2 == 0 ? static_cast<uint32_t>(rng())
                                    : 0x40000000u + (rng() % 0x40000000u));
    for (size_t i = 0; i < ranges.size(); i += 7) {
        probes.push_back(ranges[i].begin);
        probes.push_back(ranges[i].end);
        probes.push_back(ranges[i].begin - 1);
        probes.push_back(ranges[i].end + 1);
    }
    size_t blocked = 0;
    for (uint32_t a : probes) {
        const cx_address addr = addressOf(a);
        const bool got = _cx_blocklistHasAddress(b, &addr);
        ASSERT_EQ(got, oracle.blocks(a)) << dotted(a);
        blocked += got ? 1 : 0;
    }
    // Both answers occur often enough for the comparison to mean something.
    EXPECT_GT(blocked, probes.size() / 20);
    EXPECT_LT(blocked, probes.size() - probes.size() / 20);
}

}  // namespace
