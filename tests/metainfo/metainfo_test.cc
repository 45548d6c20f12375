// The metadata parser: its checks (each naming the offending key), trackers, web seeds, the
// info-hash of the bytes as read, and the saved copies in a session's torrents directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "libcorvex/block-size.h"
#include "libcorvex/crypto.h"
#include "libcorvex/log.h"
#include "libcorvex/metainfo.h"
#include "libcorvex/session-hooks.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/utils.h"
#include "tests/metainfo/bencode_builder.h"

using namespace bencode_builder;
namespace fs = std::filesystem;

namespace {

// What a parse gave: the result, the bad tag it logged (empty when none), and the record.
struct Parsed {
    // Starts as a failure, so a Parsed that was not filled in cannot pass for a good one.
    cx_parse_result result = CX_PARSE_ERR;
    std::string badTag;
    // Zeroed so that the destructor may run on a record that no parse has filled.
    cx_info info{};
    Parsed() = default;
    // A copy would hold the same pointers, and both destructors would free them. This is also why
    // parseInto fills a reference instead of returning a value.
    Parsed(const Parsed&) = delete;
    ~Parsed() { cx_metainfoFree(&info); }
};

// Empties the message queue and returns the key named by the last matching message, or an empty
// string when none matches.
std::string takeBadTag() {
    std::string tag;
    cx_msg_list* list = cx_getQueuedMessages();
    for (cx_msg_list* m = list; m != nullptr; m = m->next) {
        const std::string text = m->message;
        const std::string prefix = "Invalid metadata entry \"";
        // rfind from position 0 tests for a prefix. The tag is the rest without the closing quote:
        // with a 24-character prefix, a message of 31 characters ending in pieces" gives 31 - 24 -
        // 1 = 6 characters, "pieces".
        if (text.rfind(prefix, 0) == 0)
            tag = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    }
    cx_freeMessageList(list);
    return tag;
}

// Parses the bytes through a constructor, as a client would. The record in out is overwritten, so
// a caller that uses the same Parsed twice has to free the first record itself.
void parseInto(const std::string& bytes, Parsed& out, cx_session* session = nullptr) {
    cx_setMessageQueuing(true);
    // Queued messages outlive a test, so old ones are thrown away here; otherwise takeBadTag could
    // report the key of an earlier parse.
    cx_freeMessageList(cx_getQueuedMessages());
    cx_ctor* ctor = cx_ctorNew(session);
    EXPECT_EQ(
        0, cx_ctorSetMetainfo(ctor, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    out.result = cx_torrentParse(ctor, &out.info);
    // Read straight after the parse, before other library calls can add messages.
    out.badTag = takeBadTag();
    cx_ctorFree(ctor);
}

// The arguments are already bencoded, so a test can put a string where a number belongs. The
// defaults fit together: 100000 bytes in pieces of 32768 need 4 hashes, three full pieces and one
// of 1696 bytes. A test that changes one of these values usually has to change the piece count
// too.
std::string singleInfo(std::string name = Str("x"), std::string length = Int(100000),
                       std::string pieceLength = Int(32768), std::string pieces = Pieces(4)) {
    // Keys are written in sorted order, so the result is canonical and can be hashed as it stands.
    return Dict(
        {{"length", length}, {"name", name}, {"piece length", pieceLength}, {"pieces", pieces}});
}

// One piece by default, enough for files that add up to between 1 and 16384 bytes.
std::string multiInfo(const std::string& files, std::string pieces = Pieces(1)) {
    return Dict(
        {{"files", files}, {"name", Str("top")}, {"piece length", Int(16384)}, {"pieces", pieces}});
}

// The path is a bencoded list of elements, not a plain string, which lets a test pass an empty
// list or odd elements.
std::string file(const std::string& path, int64_t length) {
    return Dict({{"length", Int(length)}, {"path", path}});
}

std::string withInfo(const std::string& info) {
    return Dict({{"info", info}});
}

// Hashes the given bytes independently of the parser, in the hex form that hashString has.
std::string sha1Hex(const std::string& bytes) {
    uint8_t hash[20];
    cx_sha1(hash, bytes.data(), static_cast<int>(bytes.size()), nullptr);
    char hex[41];
    cx_sha1_to_hex(hex, hash);
    return hex;
}

TEST(MetainfoParse, RejectsBadEntriesNamingTheKey) {
    // Two files of this size add up to 2^64 - 2, which still fits in 64 unsigned bits; the third
    // file of 4 bytes takes the sum to 2^64 + 2. The overflow therefore has to be noticed while
    // adding, as the wrapped total would be a mere 2.
    const int64_t big = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* what;
        std::string metainfo;
        // The key reported is not always the one holding the odd value. Three hashes for 100000
        // bytes are blamed on "files", as is a total size of 0, and a single file called ".." is
        // blamed on "path" although the text came from "name".
        const char* badTag;
    } cases[] = {
        {"pieces too few for the size",
         withInfo(singleInfo(Str("x"), Int(100000), Int(32768), Pieces(3))), "files"},
        {"pieces not a multiple of 20",
         withInfo(singleInfo(Str("x"), Int(100000), Int(32768), Str(std::string(41, 'p')))),
         "pieces"},
        {"piece length 0", withInfo(singleInfo(Str("x"), Int(100000), Int(0))), "piece length"},
        {"piece length beyond 32 bits",
         withInfo(singleInfo(Str("x"), Int(100000), Int(int64_t{1} << 32), Pieces(1))),
         "piece length"},
        {"negative length", withInfo(singleInfo(Str("x"), Int(-1))), "length"},
        {"length not an integer", withInfo(singleInfo(Str("x"), Str("5"))), "length"},
        {"total beyond 64 bits",
         withInfo(multiInfo(List({file(List({Str("a")}), big), file(List({Str("b")}), big),
                                  file(List({Str("c")}), 4)}))),
         "length"},
        {"missing name",
         withInfo(
             Dict({{"length", Int(100000)}, {"piece length", Int(32768)}, {"pieces", Pieces(4)}})),
         "name"},
        {"empty name", withInfo(singleInfo(Str(""))), "name"},
        {"single file named ..", withInfo(singleInfo(Str(".."))), "path"},
        {"single file name holding ../", withInfo(singleInfo(Str("a/../b"))), "path"},
        {"absolute single file name", withInfo(singleInfo(Str("/etc/passwd"))), "path"},
        {"path element ../etc", withInfo(multiInfo(List({file(List({Str("../etc")}), 10)}))),
         "path"},
        {"path element ..", withInfo(multiInfo(List({file(List({Str(".."), Str("x")}), 10)}))),
         "path"},
        {"path element .", withInfo(multiInfo(List({file(List({Str("a"), Str(".")}), 10)}))),
         "path"},
        {"empty path element", withInfo(multiInfo(List({file(List({Str(""), Str("x")}), 10)}))),
         "path"},
        {"element with a slash escaping",
         withInfo(multiInfo(List({file(List({Str("a/../../x")}), 10)}))), "path"},
        {"empty path list", withInfo(multiInfo(List({file(List({}), 10)}))), "path"},
        {"no path", withInfo(multiInfo(List({Dict({{"length", Int(10)}})}))), "path"},
        {"file entry not a dictionary", withInfo(multiInfo(List({Int(3)}))), "files"},
        {"no files", withInfo(multiInfo(List({}), Pieces(0))), "files"},
        {"total size 0", withInfo(multiInfo(List({file(List({Str("a")}), 0)}), Pieces(0))),
         "files"},
        {"neither info nor magnet-info", Dict({{"announce", Str("http://a/announce")}}), "info"},
        {"info not a dictionary", Dict({{"info", List({})}}), "info"},
        {"magnet hash of 19 bytes",
         Dict({{"magnet-info", Dict({{"info_hash", Str(std::string(19, 'h'))}})}}), "info_hash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop, so each case starts from a zeroed record and the comparison
        // below cannot see leftovers.
        Parsed p;
        parseInto(c.metainfo, p);
        EXPECT_EQ(CX_PARSE_ERR, p.result);
        EXPECT_EQ(c.badTag, p.badTag);
        // Nothing of a rejected parse is kept.
        const cx_info zero{};
        // Compares all the bytes of the record, pointers included, so a field that was set before
        // the rejection and not cleared again is caught.
        EXPECT_EQ(0, memcmp(&zero, &p.info, sizeof zero));
    }
}

TEST(MetainfoParse, SingleFile) {
    const std::string info = singleInfo(Str("movie.mkv"));
    Parsed p;
    parseInto(Dict({{"comment", Str("c")},
                    {"created by", Str("me")},
                    {"creation date", Int(1234)},
                    {"info", info}}),
              p);
    ASSERT_EQ(CX_PARSE_OK, p.result);
    EXPECT_STREQ("movie.mkv", p.info.name);
    EXPECT_EQ(100000u, p.info.totalSize);
    EXPECT_EQ(4u, p.info.pieceCount);
    EXPECT_EQ(32768u, p.info.pieceSize);
    // A single-file torrent still has a file list, with one entry that repeats the torrent's name
    // and size.
    ASSERT_EQ(1u, p.info.fileCount);
    EXPECT_STREQ("movie.mkv", p.info.files[0].name);
    EXPECT_EQ(100000u, p.info.files[0].length);
    EXPECT_FALSE(p.info.isMultifile);
    EXPECT_FALSE(p.info.isPrivate);
    EXPECT_STREQ("c", p.info.comment);
    EXPECT_STREQ("me", p.info.creator);
    EXPECT_EQ(1234, p.info.dateCreated);
    // Index 3 is the last of the 4 hashes, so this also shows that the whole "pieces" string was
    // copied.
    EXPECT_EQ(0, memcmp(p.info.pieces[3].hash, "pppppppppppppppppppp", 20));
    // The hash covers the inner dictionary alone. The comment, creator and date around it must not
    // change it.
    EXPECT_EQ(sha1Hex(info), p.info.hashString);
    // Without a session there is no torrents directory, so no path for a saved copy is set.
    EXPECT_EQ(nullptr, p.info.torrent);
}

// The number 7 between two path elements is left out without failing the parse, and "path.utf-8"
// is preferred where a file has both forms.
TEST(MetainfoParse, MultiFileNamesSkipNonStringElements) {
    Parsed p;
    parseInto(withInfo(multiInfo(List({file(List({Str("a"), Int(7), Str("b.txt")}), 100),
                                       Dict({{"length", Int(5)},
                                             {"path", List({Str("ignored")})},
                                             {"path.utf-8", List({Str("wins")})}})}))),
              p);
    ASSERT_EQ(CX_PARSE_OK, p.result) << p.badTag;
    ASSERT_EQ(2u, p.info.fileCount);
    // The torrent's name is the first directory, followed by the string elements joined with
    // slashes.
    EXPECT_STREQ("top/a/b.txt", p.info.files[0].name);
    EXPECT_STREQ("top/wins", p.info.files[1].name);
    EXPECT_EQ(105u, p.info.totalSize);
    EXPECT_TRUE(p.info.isMultifile);
}

TEST(MetainfoParse, NameUtf8WinsUnlessEmptyAndPrivateFlag) {
    struct Case {
        std::string info;
        // A key to set to 1 beside "info", or empty for none. The third case uses it to show that
        // "private" also counts outside the info dictionary.
        std::string top;
        const char* name;
        // The second case has "private" set to 2 and expects true, so the flag is not limited to
        // the value 1.
        bool isPrivate;
    } cases[] = {
        {Dict({{"length", Int(1)},
               {"name.utf-8", Str("u")},
               {"piece length", Int(16384)},
               {"pieces", Pieces(1)}}),
         "", "u", false},
        {Dict({{"length", Int(1)},
               {"name", Str("n")},
               {"name.utf-8", Str("u")},
               {"piece length", Int(16384)},
               {"pieces", Pieces(1)},
               {"private", Int(2)}}),
         "", "u", true},
        {Dict({{"length", Int(1)},
               {"name", Str("n")},
               {"piece length", Int(16384)},
               {"pieces", Pieces(1)}}),
         "private", "n", true},
        // An empty "name.utf-8" does not hide "name".
        {Dict({{"length", Int(1)},
               {"name", Str("n")},
               {"name.utf-8", Str("")},
               {"piece length", Int(16384)},
               {"pieces", Pieces(1)}}),
         "", "n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p;
        parseInto(c.top.empty() ? withInfo(c.info) : Dict({{"info", c.info}, {c.top, Int(1)}}), p);
        ASSERT_EQ(CX_PARSE_OK, p.result) << p.badTag;
        EXPECT_STREQ(c.name, p.info.name);
        EXPECT_EQ(c.isPrivate, p.info.isPrivate);
    }
}

// Tiers are numbered by what is kept. The first list has only an ftp URL and the second is empty,
// so both vanish; the third list becomes tier 0 and the fourth tier 1. The separate "announce" is
// not used, because the list yielded trackers.
TEST(MetainfoParse, TrackersInTiersWithoutGaps) {
    Parsed p;
    parseInto(Dict({{"announce", Str("http://ignored/announce")},
                    {"announce-list",
                     List({List({Str("ftp://invalid/announce")}), List({}),
                           List({Str(" http://a/announce "), Str("udp://b:80")}),
                           List({Str("http://c/x/announce.php?k=1"), Str("http://c/tracker")})})},
                    {"info", singleInfo()}}),
              p);
    ASSERT_EQ(CX_PARSE_OK, p.result);
    // Asserted before the loop, which reads exactly four entries.
    ASSERT_EQ(4, p.info.trackerCount);
    const struct {
        const char* announce;
        const char* scrape;
        int tier;
    } want[] = {{"http://a/announce", "http://a/scrape", 0},
                {"udp://b:80", "udp://b:80", 0},
                {"http://c/x/announce.php?k=1", "http://c/x/scrape.php?k=1", 1},
                {"http://c/tracker", nullptr, 1}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The first URL has spaces around it in the input, so this also checks that they are
        // trimmed.
        EXPECT_STREQ(want[i].announce, p.info.trackers[i].announce);
        if (want[i].scrape == nullptr)
            EXPECT_EQ(nullptr, p.info.trackers[i].scrape);
        else
            EXPECT_STREQ(want[i].scrape, p.info.trackers[i].scrape);
        EXPECT_EQ(want[i].tier, p.info.trackers[i].tier);
        // Ids count on across tiers and do not start again at 0 in tier 1.
        EXPECT_EQ(static_cast<uint32_t>(i), p.info.trackers[i].id);
    }
}

// The list is present, but its one URL is dropped. What counts is whether a tracker was kept, not
// whether the key exists, so "announce" is used and put in tier 0.
TEST(MetainfoParse, AnnounceAloneWhenTheListKeepsNothing) {
    Parsed p;
    parseInto(Dict({{"announce", Str("udp://t:6969")},
                    {"announce-list", List({List({Str("bad url")})})},
                    {"info", singleInfo()}}),
              p);
    ASSERT_EQ(1, p.info.trackerCount);
    EXPECT_STREQ("udp://t:6969", p.info.trackers[0].announce);
    EXPECT_EQ(0, p.info.trackers[0].tier);
}

TEST(MetainfoParse, WebSeeds) {
    const std::string seeds =
        List({Str("http://ws/a"), Str("udp://ws/b"), Str("https://ws/c/"), Str("ftp://ws/d")});
    Parsed multi;
    parseInto(
        Dict({{"info", multiInfo(List({file(List({Str("a")}), 1), file(List({Str("b")}), 1)}))},
              {"url-list", seeds}}),
        multi);
    ASSERT_EQ(CX_PARSE_OK, multi.result);
    ASSERT_EQ(3, multi.info.webseedCount);
    EXPECT_STREQ("http://ws/a/", multi.info.webseeds[0]);
    EXPECT_STREQ("https://ws/c/", multi.info.webseeds[1]);
    EXPECT_STREQ("ftp://ws/d/", multi.info.webseeds[2]);

    // With a single file the URL names the file itself and gets no slash. "url-list" is a plain
    // string here, which is accepted as a list of one.
    Parsed single;
    parseInto(Dict({{"info", singleInfo()}, {"url-list", Str("http://ws/file")}}), single);
    ASSERT_EQ(1, single.info.webseedCount);
    EXPECT_STREQ("http://ws/file", single.info.webseeds[0]);
}

TEST(MetainfoParse, MagnetInfo) {
    // Twenty bytes of 0xab, which print as "ab" repeated twenty times. That makes the fallback
    // name below easy to recognise.
    const std::string hash(20, '\xab');
    Parsed named;
    parseInto(
        Dict({{"announce", Str("http://t/announce")},
              {"magnet-info", Dict({{"display-name", Str("Shown")}, {"info_hash", Str(hash)}})}}),
        named);
    ASSERT_EQ(CX_PARSE_OK, named.result);
    EXPECT_STREQ("Shown", named.info.name);
    // A magnet dictionary knows no files yet, and the parse still succeeds with a count of 0.
    EXPECT_EQ(0u, named.info.fileCount);
    EXPECT_EQ(1, named.info.trackerCount);

    Parsed unnamed;
    parseInto(Dict({{"magnet-info", Dict({{"info_hash", Str(hash)}})}}), unnamed);
    ASSERT_EQ(CX_PARSE_OK, unnamed.result);
    // Without a display name the hex hash becomes the name, so name is set in both cases.
    EXPECT_STREQ("abababababababababababababababababababab", unnamed.info.name);
}

TEST(MetainfoParse, BlockSizeMustDivideThePiece) {
    struct Case {
        // Length 1 with one hash is valid for all these piece sizes, so only the block size
        // decides. 16385 halves to 8192, which does not divide it, and is refused; 20000 halves to
        // 10000, which does. 2^31 would be negative in a signed 32-bit field and has to be
        // accepted.
        int64_t pieceLength;
        cx_parse_result result;
    } cases[] = {{16385, CX_PARSE_ERR},
                 {20000, CX_PARSE_OK},
                 {16384, CX_PARSE_OK},
                 {int64_t{1} << 31, CX_PARSE_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pieceLength);
        Parsed p;
        parseInto(withInfo(singleInfo(Str("x"), Int(1), Int(c.pieceLength), Pieces(1))), p);
        EXPECT_EQ(c.result, p.result);
    }
}

TEST(MetainfoBlockSize, HalvedUntilItFitsAndDividesThePiece) {
    // The size is halved until it is at most 16384, and the result is 0 if it does not divide the
    // piece. For 3 << 20, which is 3145728, seven halvings give 24576 and the eighth gives 12288,
    // a divisor. 0xffffffff comes down to 16383 after eighteen halvings and leaves a remainder, so
    // it gives 0, the value that makes a parse fail.
    const struct {
        uint32_t pieceSize;
        uint32_t blockSize;
    } cases[] = {{0, 0},          {1, 1},     {16384, 16384},    {32768, 16384},
                 {20000, 10000},  {16385, 0}, {3u << 20, 12288}, {0x80000000u, 16384},
                 {0xffffffffu, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(c.blockSize, cx_getBlockSize(c.pieceSize)) << c.pieceSize;
}

// Trackers and peers hash the info dictionary as the file holds it, canonical or not.
TEST(MetainfoParse, InfoHashIsOfTheBytesAsRead) {
    const std::string pieces = Pieces(1);
    // Non-canonical in three ways: the keys are not sorted, the length of "private" is written as
    // 07, and its value as -0. Decoding and writing it out again would change all three, and with
    // them the hash.
    const std::string asRead = "d6:pieces" + pieces + "4:name1:x12:piece lengthi16384e" +
                               "6:lengthi5e" + "07:privatei-0ee";
    // The same values in canonical form, which is what the encoder is expected to write.
    const std::string sorted = Dict({{"length", Int(5)},
                                     {"name", Str("x")},
                                     {"piece length", Int(16384)},
                                     {"pieces", pieces},
                                     {"private", Int(0)}});
    const std::string metainfo = "d8:announce3:abc4:info" + asRead + "e";
    Parsed p;
    parseInto(metainfo, p);
    ASSERT_EQ(CX_PARSE_OK, p.result) << p.badTag;
    EXPECT_EQ(sha1Hex(asRead), p.info.hashString);
    // Guards the test itself: if both forms had the same hash, the check before it would prove
    // nothing.
    EXPECT_NE(sha1Hex(sorted), p.info.hashString);

    // The same dictionary built in memory is hashed in its written-out form.
    cx_benc top;
    // From here on only the decoded tree is passed on. It does not remember the original spelling,
    // so the parser has to encode the info dictionary again and the hash is that of the sorted
    // form.
    ASSERT_EQ(0, cx_bencLoad(metainfo.data(), metainfo.size(), &top, nullptr));
    cx_info inf{};
    size_t infoLength = 0;
    bool hasInfo = false;
    ASSERT_TRUE(cx_metainfoParse(nullptr, &top, &inf, &hasInfo, &infoLength));
    EXPECT_TRUE(hasInfo);
    EXPECT_EQ(sha1Hex(sorted), inf.hashString);
    // The reported length is that of the encoded form, not of the bytes the tree was loaded from.
    EXPECT_EQ(sorted.size(), infoLength);
    cx_metainfoFree(&inf);
    cx_bencFree(&top);
}

TEST(MetainfoFindInfo, FindsTheFirstTopLevelInfoDictionary) {
    const std::string info = singleInfo();
    struct Case {
        const char* what;
        std::string bytes;
        bool found;
        // Counted from the start of the buffer to the "d" that opens the dictionary. "d4:info" is
        // 7 bytes, so the plain case has 7; two leading spaces make it 9; and
        // "d1:ai1e1:bl1:xe4:info" is 1 + 6 + 8 + 6 = 21.
        size_t offset;
    } cases[] = {
        {"plain", "d4:info" + info + "e", true, 7},
        {"after other keys", "d1:ai1e1:bl1:xe4:info" + info + "e", true, 21},
        {"skipped bytes before the value", "  d4:info" + info + "e", true, 9},
        {"first of two", "d4:info" + info + "4:infod1:ai1eee", true, 7},
        {"a nested info key is not it", "d1:ad4:info" + info + "ee", false, 0},
        {"info key used as a value", "d1:a4:info1:bi1ee", false, 0},
        {"info not a dictionary", "d4:infoli1eee", false, 0},
        {"top-level list", "l4:info" + info + "e", false, 0},
        {"no info", "d1:ai1ee", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t offset = 0;
        size_t len = 0;
        // The search works on raw bytes and has to keep track of nesting and of keys against
        // values. In "d1:a4:info1:bi1ee" the text "info" is the value of "a", and in the nested
        // case it is a key one level down; neither may match.
        EXPECT_EQ(c.found, cx_metainfoFindInfo(c.bytes.data(), c.bytes.size(), &offset, &len));
        if (c.found) {
            EXPECT_EQ(c.offset, offset);
            // Offset and length together must cut out the dictionary exactly, from its "d" to its
            // closing "e", because these are the bytes that get hashed.
            EXPECT_EQ(info, c.bytes.substr(offset, len));
        }
    }
}

TEST(MetainfoNames, BasenameAndScrape) {
    cx_info inf{};
    char name[] = "a/b";
    // The record only borrows the buffers of this test, so it must not be given to
    // cx_metainfoFree.
    inf.name = name;
    strcpy(inf.hashString, "0123456789abcdef0123456789abcdef01234567");
    char* base = cx_metainfoGetBasename(&inf);
    // The slash becomes an underscore so that the name stays a single file name, and the first 16
    // of the 40 hash digits follow.
    EXPECT_STREQ("a_b.0123456789abcdef", base);
    cx_free(base);

    // A long name is cut so that the saved copy's file name fits, at a character boundary.
    std::string longName(228, 'a');
    // The file name may have 255 bytes. ".torrent" takes 8 and the dot with 16 hash digits takes
    // 17, which leaves 230 for the name. The 228 letters and one two-byte character fill that
    // exactly, so 19 of these 20 characters are cut.
    for (int i = 0; i < 20; ++i)
        longName += "\xc3\xa9";  // é
    inf.name = longName.data();
    base = cx_metainfoGetBasename(&inf);
    const std::string cut = base;
    cx_free(base);
    EXPECT_EQ(255u, cut.size() + strlen(".torrent"));
    EXPECT_EQ(std::string(228, 'a') + "\xc3\xa9.0123456789abcdef", cut);
    inf.name = nullptr;

    // The word "announce" at the start of the last path segment is replaced by "scrape", and what
    // follows it, such as ".php" or a query, is kept. Other http paths have no scrape URL and give
    // null, while a udp address without a path is returned unchanged.
    const struct {
        const char* announce;
        const char* scrape;
    } cases[] = {
        {"http://t/announce", "http://t/scrape"},
        {"http://t/x/announce.php", "http://t/x/scrape.php"},
        {"http://t/announce?passkey=x", "http://t/scrape?passkey=x"},
        {"http://t/tracker", nullptr},
        {"udp://t:80", "udp://t:80"},
        {"udp://t:80/announce", "udp://t:80/scrape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announce);
        char* scrape = cx_convertAnnounceToScrape(c.announce);
        if (c.scrape == nullptr)
            EXPECT_EQ(nullptr, scrape);
        else
            EXPECT_STREQ(c.scrape, scrape);
        cx_free(scrape);
    }
}

// ---- with a session -----------------------------------------------------------------------

// A stand-in session: the hooks answer from this record.
struct FakeSession {
    // The directory hook returns a pointer into this string, so changing it makes paths handed out
    // earlier invalid.
    std::string torrentDir;
    // While this is empty it equals no 20-byte hash, so no torrent counts as existing.
    std::string existingHash;  // 20 bytes
    std::string recordedHash;
    // Stays empty until the setTorrentFile hook is called, which is how a test can tell that it
    // was not.
    std::string recordedFile;
};

// The cast holds only while the code under test passes the pointer on to the hooks and does not
// read it as a real cx_session. Dropping const is fine because the record behind it is not a const
// object.
FakeSession* fake(const cx_session* s) {
    return reinterpret_cast<FakeSession*>(const_cast<cx_session*>(s));
}

cx_session* asSession(FakeSession* f) {
    return reinterpret_cast<cx_session*>(f);
}

class MetainfoWithSession : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/metainfo-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(templ));
        dir_ = templ;
        // Only the path is set. The directory itself does not exist until a test creates it, so
        // tests that write files there have to do so first.
        session_.torrentDir = dir_ + "/torrents";
        cx_session_hooks hooks{};
        // The lambdas capture nothing and find their state through the session argument, which
        // lets them be stored as plain functions.
        hooks.torrentDir = [](const cx_session* s) { return fake(s)->torrentDir.c_str(); };
        hooks.torrentExists = [](const cx_session* s, const uint8_t* hash) {
            // The hash has no terminator, so the string is built with an explicit length of 20.
            return fake(s)->existingHash == std::string(reinterpret_cast<const char*>(hash), 20);
        };
        hooks.setTorrentFile = [](cx_session* s, const char* hashString, const char* file) {
            fake(s)->recordedHash = hashString;
            fake(s)->recordedFile = file;
        };
        cx_sessionHooksSet(&hooks);
    }
    void TearDown() override {
        // The hooks are global to the process. They are cleared so that later tests do not call
        // into a session that is gone.
        cx_sessionHooksSet(nullptr);
        fs::remove_all(dir_);
    }
    std::string dir_;
    FakeSession session_;
};

TEST_F(MetainfoWithSession, SavedCopyPathAndDuplicates) {
    const std::string metainfo = withInfo(singleInfo(Str("dir/name")));
    Parsed first;
    parseInto(metainfo, first, asSession(&session_));
    ASSERT_EQ(CX_PARSE_OK, first.result);
    const std::string expected =
        session_.torrentDir + "/dir_name." + std::string(first.info.hashString, 16) + ".torrent";
    // The path is worked out by the parse itself. Nothing has been saved at this point, and the
    // file need not exist.
    EXPECT_STREQ(expected.c_str(), first.info.torrent);

    // Planting the hash just parsed makes the session claim to have this torrent, so the same
    // bytes now count as a duplicate.
    session_.existingHash.assign(reinterpret_cast<const char*>(first.info.hash), 20);
    Parsed again;
    parseInto(metainfo, again, asSession(&session_));
    EXPECT_EQ(CX_PARSE_DUPLICATE, again.result);
    // A duplicate outranks a piece size without a block size.
    Parsed odd;
    session_.existingHash.clear();
    // This parse serves to get the hash of a torrent whose piece size of 16385 has no block size.
    // It relies on the record still holding the hash after that check has failed.
    parseInto(withInfo(singleInfo(Str("x"), Int(1), Int(16385), Pieces(1))), odd,
              asSession(&session_));
    session_.existingHash.assign(reinterpret_cast<const char*>(odd.info.hash), 20);
    // The next parse overwrites the record, so its strings have to be freed first.
    cx_metainfoFree(&odd.info);
    parseInto(withInfo(singleInfo(Str("x"), Int(1), Int(16385), Pieces(1))), odd,
              asSession(&session_));
    // The same bytes would give an error for the block size alone; the duplicate has to be
    // reported instead.
    EXPECT_EQ(CX_PARSE_DUPLICATE, odd.result);
}

std::string readFile(const std::string& path) {
    // Binary mode, since the contents are compared byte for byte. A file that cannot be opened
    // reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(MetainfoWithSession, MigrateMovesTheOldCopyWhole) {
    // Not canonical on purpose: the copy must keep its bytes.
    const std::string metainfo = "d4:info" + singleInfo() + "1:z0:1:a0:e";
    Parsed p;
    parseInto(metainfo, p, asSession(&session_));
    ASSERT_EQ(CX_PARSE_OK, p.result);
    fs::create_directories(session_.torrentDir);
    // Old names consist of the full 40-digit hash and a suffix such as "-cli" or "-daemon", or no
    // suffix at all; the current form has the torrent's name and 16 digits.
    const std::string old = session_.torrentDir + "/" + p.info.hashString + "-cli";
    // The temporary stream is closed at the end of the statement, so the bytes are on file before
    // the migration reads them.
    std::ofstream(old, std::ios::binary) << metainfo;

    cx_metainfoMigrate(asSession(&session_), &p.info);
    const std::string current =
        session_.torrentDir + "/x." + std::string(p.info.hashString, 16) + ".torrent";
    EXPECT_EQ(metainfo, readFile(current));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_STREQ(current.c_str(), p.info.torrent);
    // The session is told the new path too, or it would go on pointing at the file that was
    // removed.
    EXPECT_EQ(p.info.hashString, session_.recordedHash);
    EXPECT_EQ(current, session_.recordedFile);
    // Only the copy is left: no temporary file stays behind.
    EXPECT_EQ(1,
              std::distance(fs::directory_iterator(session_.torrentDir), fs::directory_iterator()));

    // Once the current name exists, nothing more happens.
    std::ofstream(old, std::ios::binary) << "other";
    cx_metainfoMigrate(asSession(&session_), &p.info);
    EXPECT_TRUE(fs::exists(old));

    // Removes the copy under the current name and the leftover under the old one.
    cx_metainfoRemoveSaved(asSession(&session_), &p.info);
    EXPECT_FALSE(fs::exists(current));
    EXPECT_FALSE(fs::exists(old));
}

// A copy that cannot be written leaves the old one and no temporary file behind.
TEST_F(MetainfoWithSession, FailedMigrateKeepsTheOldCopy) {
    Parsed p;
    parseInto(withInfo(singleInfo()), p, asSession(&session_));
    ASSERT_EQ(CX_PARSE_OK, p.result);
    const std::string current(p.info.torrent);
    // Also creates the torrents directory as its parent. A regular file cannot be renamed over a
    // directory, so the migration fails at its last step, when the temporary file has already been
    // written.
    fs::create_directories(current);  // in the way of the rename
    const std::string old = session_.torrentDir + "/" + p.info.hashString + "-daemon";
    std::ofstream(old, std::ios::binary) << "bytes";
    cx_setMessageQueuing(true);
    cx_metainfoMigrate(asSession(&session_), &p.info);
    bool logged = false;
    cx_msg_list* list = cx_getQueuedMessages();
    // The message has to start with the target path, so an unrelated error does not count.
    for (cx_msg_list* m = list; m != nullptr; m = m->next)
        logged = logged || std::string(m->message).rfind("Couldn't create \"" + current, 0) == 0;
    cx_freeMessageList(list);
    EXPECT_TRUE(logged);
    EXPECT_EQ("bytes", readFile(old));
    // The record keeps the intended path even though the copy failed, and the session hook is not
    // called.
    EXPECT_STREQ(current.c_str(), p.info.torrent);
    EXPECT_TRUE(session_.recordedFile.empty());
    // The two entries are the directory in the way and the old copy. A third would be a temporary
    // file left behind.
    EXPECT_EQ(2,
              std::distance(fs::directory_iterator(session_.torrentDir), fs::directory_iterator()));
}

TEST_F(MetainfoWithSession, MigrateFindsTheBareHashName) {
    Parsed p;
    parseInto(withInfo(singleInfo()), p, asSession(&session_));
    ASSERT_EQ(CX_PARSE_OK, p.result);
    fs::create_directories(session_.torrentDir);
    // The plain hash with no suffix is an old name of its own and has to be found like the
    // suffixed ones.
    const std::string old = session_.torrentDir + "/" + p.info.hashString;
    std::ofstream(old, std::ios::binary) << "bytes";
    cx_metainfoMigrate(asSession(&session_), &p.info);
    EXPECT_EQ("bytes", readFile(p.info.torrent));
    EXPECT_FALSE(fs::exists(old));
}

}  // namespace
