/*
 * Feeds magnet links to cx_magnetParse and checks the record that comes back, then turns such
 * records into metainfo dictionaries and reads those back. A link travels from a table row through
 * parse(), which hands the record to a Magnet that frees it, and small helpers turn its C arrays
 * and raw hash into values that compare by content. The parsing tests cover which hashes are
 * accepted, how parameters are split and decoded, and how many trackers and web seeds are kept.
 * The last test passes a parsed record to cx_magnetCreateMetainfo and walks the resulting
 * dictionary through the bencode lookups, so it depends on the parser working first.
 */
#include "libcorvex/magnet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/utils.h"

namespace {

// Forty hex digits, the length of a 20-byte hash at two digits a byte. The digits are lower case
// because hashHex() results are compared with this text directly.
const std::string kHex = "0123456789abcdef0123456789abcdef01234567";
// Thirty-two characters of five bits each make 160 bits, the same 20 bytes that forty hex digits
// hold.
const std::string kBase32 = "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U";  // "abcdefghijklmnopqrst"
const std::string kBase32Hex = "6162636465666768696a6b6c6d6e6f7071727374";

// Lets unique_ptr release the record through the library, so a failing ASSERT that returns early
// from a test still frees it.
struct MagnetFree {
    void operator()(cx_magnet_info* info) const { cx_magnetFree(info); }
};
using Magnet = std::unique_ptr<cx_magnet_info, MagnetFree>;

// A refused link gives an empty Magnet, which tests compare with nullptr before they touch a
// field.
Magnet parse(const std::string& link) {
    return Magnet(cx_magnetParse(link.c_str()));
}

std::string hashHex(const cx_magnet_info* info) {
    // Two digits for each of the 20 bytes plus the closing zero.
    char hex[41];
    cx_sha1_to_hex(hex, info->hash);
    return hex;
}

// Copies the entries, so the result stays valid after the record is freed. With a count of zero
// the list pointer is not used at all, so it may be null.
std::vector<std::string> strings(char** list, int count) {
    return count > 0 ? std::vector<std::string>(list, list + count) : std::vector<std::string>();
}

struct HashCase {
    // Owned here because most rows join several strings; the expected hash beside it may be a bare
    // pointer, since it refers to a literal or a namespace constant that outlives the table.
    std::string link;
    const char* hash;  // nullptr: the link is refused
};

TEST(MagnetParse, TakesOnlyWellFormedHashes) {
    const std::string btih = "magnet:?xt=urn:btih:";
    const HashCase cases[] = {
        {btih + kHex, "0123456789abcdef0123456789abcdef01234567"},
        {btih + "0123456789ABCDEF0123456789ABCDEF01234567",
         "0123456789abcdef0123456789abcdef01234567"},
        {btih + kBase32, kBase32Hex.c_str()},
        {btih + "mfrggzdfmztwq2lknnwg23tpobyxe43u", kBase32Hex.c_str()},
        // lengths other than 40 and 32
        {btih + kHex.substr(0, 39), nullptr},
        {btih + kHex + "8", nullptr},
        {btih + kBase32.substr(0, 31), nullptr},
        {btih + kBase32 + "A", nullptr},
        // every character must belong to the form its length claims
        {btih + kHex.substr(0, 39) + "g", nullptr},
        {btih + kHex.substr(0, 39) + " ", nullptr},
        {btih + "z" + kHex.substr(1), nullptr},
        {btih + kBase32.substr(0, 31) + "1", nullptr},
        {btih + kBase32.substr(0, 31) + "=", nullptr},
        {btih + "8" + kBase32.substr(1), nullptr},
        // not a BitTorrent info-hash, or no hash at all
        {"magnet:?xt=urn:sha1:" + kHex, nullptr},
        {"magnet:?dn=name&tr=http://t/a", nullptr},
        {"magnet:?", nullptr},
        {"magnet:xt=urn:btih:" + kHex, nullptr},
        {"http://example.com/?xt=urn:btih:" + kHex, nullptr},
        {"", nullptr},
        // a later usable hash replaces an earlier one; an unusable one does not
        {btih + kHex + "&xt=urn:btih:" + kBase32, kBase32Hex.c_str()},
        {btih + kHex + "&xt=urn:btih:" + kBase32.substr(0, 31) + "1", kHex.c_str()},
        {btih + kHex + "&xt=urn:btih:", kHex.c_str()},
    };
    for (const HashCase& c : cases) {
        Magnet info = parse(c.link);
        // Refusal is expected as a null record, not as a record with an empty hash.
        if (c.hash == nullptr) {
            EXPECT_EQ(info, nullptr) << c.link;
        } else {
            // Must be an ASSERT: the next check reads the hash through this pointer. That check
            // compares a std::string with a C string, so it goes by content and not by address.
            ASSERT_NE(info, nullptr) << c.link;
            EXPECT_EQ(hashHex(info.get()), c.hash) << c.link;
        }
    }
    // A null link is refused like a malformed one, and freeing a null record has to be harmless.
    EXPECT_EQ(cx_magnetParse(nullptr), nullptr);
    cx_magnetFree(nullptr);
}

// A key without "=" must not run on into the next parameter. In "&flag&dn=after%20flag" a search
// for the next "=" that ignored "&" would take "flag&dn" as the key and lose the name. Empty
// parameters from "&&", a trailing "&" or a bare "=" are passed over in the same way.
TEST(MagnetParse, AParameterWithoutValueEndsAtTheNextAmpersand) {
    const std::string head = "magnet:?xt=urn:btih:" + kHex;
    struct {
        std::string link;
        // In the last row both "dn=" and a bare "dn" follow "dn=kept", so neither an empty nor a
        // missing value may replace a name already read.
        const char* name;
    } cases[] = {
        {head + "&flag&dn=after%20flag", "after flag"},
        {"magnet:?flag&xt=urn:btih:" + kHex + "&dn=n", "n"},
        {head + "&&dn=x&", "x"},
        {head + "&=&dn=y", "y"},
        {head + "&dn=kept&dn=&dn", "kept"},
    };
    for (const auto& c : cases) {
        Magnet info = parse(c.link);
        ASSERT_NE(info, nullptr) << c.link;
        EXPECT_EQ(hashHex(info.get()), kHex) << c.link;
        ASSERT_NE(info->displayName, nullptr) << c.link;
        EXPECT_STREQ(info->displayName, c.name) << c.link;
    }
}

TEST(MagnetParse, DecodesNamesTrackersAndWebSeeds) {
    // The number after "tr." has to be a positive integer: "tr.1" and "tr.01" are taken, while 0,
    // 00, -1, x, 2x and nothing at all are dropped along with their URLs. Each dropped URL is
    // distinct, so a failure shows which key got through.
    Magnet info = parse("magnet:?xt=urn:btih:" + kHex +
                        "&dn=first&dn=A%20b+c%26d&tr=http%3A%2F%2Ft%2Fa%3Fk%3D1&tr=&tr.1=udp://u:1"
                        "&tr.01=http://leading-zero/&tr.0=http://zero/&tr.-1=http://minus/"
                        "&tr.x=http://x/&tr.2x=http://2x/&tr.=http://dot/&tr.00=http://zeros/"
                        "&ws=http%3A%2F%2Fw%2F&ws=&kt=ignored");
    ASSERT_NE(info, nullptr);
    // The second "dn" replaces the first. "%26" becomes an "&" inside the name, which works only
    // if the link is split at "&" before the escapes are decoded.
    EXPECT_STREQ(info->displayName, "A b+c&d");  // "+" is no escape
    // Trackers keep the order of the link whether they are numbered or not, and the empty "tr="
    // adds no entry.
    EXPECT_EQ(strings(info->trackers, info->trackerCount),
              (std::vector<std::string>{"http://t/a?k=1", "udp://u:1", "http://leading-zero/"}));
    // Unlike an empty tracker, an empty "ws=" is kept as an empty string, so the count is 2.
    EXPECT_EQ(strings(info->webseeds, info->webseedCount),
              (std::vector<std::string>{"http://w/", ""}));
}

TEST(MagnetParse, KeepsTheFirst64TrackersAndWebSeeds) {
    std::string link = "magnet:?xt=urn:btih:" + kHex;
    // Seventy of each are offered, six more than are kept. Every URL carries its index, so the
    // checks below can tell a dropped tail from overwritten entries.
    for (int i = 0; i < 70; ++i)
        link += "&tr=http://t" + std::to_string(i) + "/&ws=http://w" + std::to_string(i) + "/";
    Magnet info = parse(link);
    ASSERT_NE(info, nullptr);
    // Both counts are asserted before index 63 is read, as a shorter array would make that read
    // run past its end.
    ASSERT_EQ(info->trackerCount, MAX_TRACKERS);
    ASSERT_EQ(info->webseedCount, MAX_WEBSEEDS);
    EXPECT_STREQ(info->trackers[0], "http://t0/");
    EXPECT_STREQ(info->trackers[63], "http://t63/");
    EXPECT_STREQ(info->webseeds[63], "http://w63/");
}

// The tracker tiers of a metainfo dictionary, or {"announce"} when it has a single announce.
std::vector<std::vector<std::string>> tiersOf(cx_benc* top, std::string* announce) {
    // When the key is missing the caller's string is left alone, so an announce that is still
    // empty means there was none.
    const char* single = nullptr;
    if (cx_bencDictFindStr(top, "announce", &single))
        *announce = single;
    std::vector<std::vector<std::string>> tiers;
    cx_benc* list = nullptr;
    // A missing list and an empty one both return no tiers, so the caller looks up "announce-list"
    // again to tell them apart.
    if (!cx_bencDictFindList(top, "announce-list", &list))
        return tiers;
    for (size_t i = 0; i < cx_bencListSize(list); ++i) {
        cx_benc* tier = cx_bencListChild(list, i);
        std::vector<std::string> urls;
        for (size_t j = 0; j < cx_bencListSize(tier); ++j) {
            const char* url = nullptr;
            if (cx_bencGetStr(cx_bencListChild(tier, j), &url))
                urls.emplace_back(url);
        }
        // Pushed even when no URL was read from the tier, so an unexpected empty tier shows up in
        // the comparison.
        tiers.push_back(urls);
    }
    return tiers;
}

TEST(MagnetMetainfo, StandsInForATorrentFile) {
    // The tracker count decides the form. One tracker gives a plain "announce" and no list; two
    // give an "announce-list" with a tier for each and no "announce"; none gives an
    // "announce-list" that is present but empty.
    struct {
        std::string params;
        const char* announce;                         // "" when absent
        std::vector<std::vector<std::string>> tiers;  // announce-list
        bool hasAnnounceList;
        std::vector<std::string> webseeds;
        const char* name;  // nullptr when absent
    } cases[] = {
        {"&tr=http://a/", "http://a/", {}, false, {}, nullptr},
        {"&tr=http://a/&tr=udp://b:1&dn=Name",
         "",
         {{"http://a/"}, {"udp://b:1"}},
         true,
         {},
         "Name"},
        {"&ws=http://w/&ws=http://v/", "", {}, true, {"http://w/", "http://v/"}, nullptr},
    };
    for (const auto& c : cases) {
        Magnet info = parse("magnet:?xt=urn:btih:" + kHex + c.params);
        ASSERT_NE(info, nullptr);
        cx_benc top;
        // Fills top with a tree that this test has to release with cx_bencFree at the end of the
        // round.
        cx_magnetCreateMetainfo(info.get(), &top);

        std::string announce;
        const auto tiers = tiersOf(&top, &announce);
        EXPECT_EQ(announce, c.announce) << c.params;
        EXPECT_EQ(tiers, c.tiers) << c.params;
        cx_benc* list = nullptr;
        EXPECT_EQ(cx_bencDictFindList(&top, "announce-list", &list), c.hasAnnounceList);

        std::vector<std::string> webseeds;
        if (cx_bencDictFindList(&top, "url-list", &list))
            for (size_t i = 0; i < cx_bencListSize(list); ++i) {
                const char* url = nullptr;
                if (cx_bencGetStr(cx_bencListChild(list, i), &url))
                    webseeds.emplace_back(url);
            }
        EXPECT_EQ(webseeds, c.webseeds) << c.params;

        cx_benc* magnetInfo = nullptr;
        ASSERT_TRUE(cx_bencDictFindDict(&top, "magnet-info", &magnetInfo));
        const uint8_t* raw = nullptr;
        size_t rawLen = 0;
        // Read as raw bytes with a length, because a binary hash may contain zeros that would end
        // a C string early.
        ASSERT_TRUE(cx_bencDictFindRaw(magnetInfo, "info_hash", &raw, &rawLen));
        ASSERT_EQ(rawLen, 20u);
        EXPECT_EQ(memcmp(raw, info->hash, 20), 0);
        const char* name = nullptr;
        EXPECT_EQ(cx_bencDictFindStr(magnetInfo, "display-name", &name), c.name != nullptr);
        // The lookup above is only an EXPECT, so the test goes on after a miss and name may still
        // be null here.
        if (c.name != nullptr && name != nullptr) {
            EXPECT_STREQ(name, c.name);
        }
        // A magnet link brings only the hash, so the dictionary has "magnet-info" in place of
        // "info".
        EXPECT_EQ(cx_bencDictFind(&top, "info"), nullptr);
        cx_bencFree(&top);
    }
}

}  // namespace
