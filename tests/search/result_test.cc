// Result batches (RSS feeds and module JSON texts) and the readers of result files: the sort,
// filter and paging table, categories, sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nas/nas.h"
#include "task-library/formatters.h"
#include "task-library/search-batch.h"
#include "task-library/search-result.h"
#include "task-library/search-run.h"
#include "task-library/search-site.h"
#include "tests/search/search-root.h"

namespace {

// Passed to the batches in place of the clock, so the expected ages stay the same whenever the
// tests run.
const time_t kNow = 1796000000;  // 2026-11-30 00:53:20 UTC

// An engine record for a site, as a search makes it.
struct Engine {
    // The record holds plain pointers: the key names lie in static arrays, the site in the string
    // next to it. An Engine must therefore not be copied or moved, as e.site would go on pointing
    // into the old object's string.
    _T_BT_ENGINE_SETTING_ e{};
    std::string site;
    explicit Engine(const std::string& name) : site(name) {
        // Static and writable because the record takes char pointers and keeps them after the
        // constructor has returned.
        static char category[] = "category", title[] = "title", size[] = "size", seeds[] = "seeds",
                    peers[] = "peers", date[] = "date", torrent[] = "torrent", link[] = "link",
                    hash[] = "hash", list[] = "list";
        e.category_key = category;
        e.title_key = title;
        e.size_key = size;
        e.seeds_key = seeds;
        e.peers_key = peers;
        e.date_key = date;
        e.torrent_key = torrent;
        e.link_key = link;
        e.hash_key = hash;
        e.list_key = list;
        e.site = site.data();
    }
};

std::string Str(json_object* r, const char* key) {
    const char* text = nullptr;
    return Json_Dict_Find_Str(r, key, &text) ? text : "<none>";
}

// The start value -99 remains when the key is absent, which keeps that apart from the -1 that the
// batches store for an unknown size or seed count.
long long Num(json_object* r, const char* key) {
    long long n = -99;
    Json_Dict_Find_Int64(r, key, &n);
    return n;
}

// The feed is taken by value because the batch gets a writable buffer. The caller frees the
// returned list with Json_Free. The Engine is gone by then, so the results cannot lean on its
// strings.
json_object* Rss(const std::string& site, std::string feed, int expected) {
    Engine engine(site);
    json_object* results = Json_List_Init();
    // Expected is the number of results, or -1 when the text is refused as a whole.
    EXPECT_EQ(expected, Search_Rss_Batch(&engine.e, feed.data(), feed.size(), kNow, results,
                                         SEARCH_MAX_RESULTS));
    return results;
}

std::string Feed(const std::string& items) {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>t</title>" + items +
           "</channel></rss>";
}

TEST(Search_Batch, RssItemsWithTheirSiteRules) {
    json_object* r = Rss(
        "Other",
        Feed(
            // enclosure and plain numbers
            "<item><title>One</title><link>http://h/1</link>"
            "<enclosure url=\"http://h/1.torrent\" length=\"2048\" type=\"x\"/>"
            "<category>Video</category><pubDate>Sat, 28 Nov 2026 00:00:00 +0000</pubDate>"
            "<seeders>12.9</seeders><leechers>3</leechers></item>"
            // a torrent tag with a magnet link: both the torrent and the magnet
            "<item><title>Two</title><link>http://h/2</link><description>Category: Books, Size 3"
            "</description><torrent><magnetURI>magnet:?xt=urn:btih:ab%20cd&amp;dn=x</magnetURI>"
            "</torrent><size>777</size><pubDate>garbage</pubDate></item>"
            // a torrentfile tag; the date lies ahead
            "<item><title>Three</title><link>http://h/3</link><torrentfile>http://h/3.torrent"
            "</torrentfile><pubDate>Sat, 01 Jan 2050 00:00:00 +0000</pubDate></item>"),
        3);
    // The enclosure supplies both the torrent address and, through its length, the size. A seed
    // count of 12.9 loses its fraction and becomes 12.
    json_object* one = Json_List_Get(r, 0);
    EXPECT_EQ("Other", Str(one, "site"));
    EXPECT_EQ("http://h/1.torrent", Str(one, "torrent"));
    EXPECT_EQ("Video", Str(one, "category"));
    EXPECT_EQ(2048, Num(one, "size"));
    EXPECT_EQ(12, Num(one, "seeds"));
    EXPECT_EQ(3, Num(one, "peers"));
    // The date is 1795824000 in seconds, so the age is 1796000000 - 1795824000 = 176000 seconds, a
    // little over two days.
    EXPECT_EQ(kNow - 1795824000, Num(one, "age"));
    EXPECT_EQ("<none>", Str(one, "magnet"));
    EXPECT_EQ("", Str(one, "hash"));
    json_object* two = Json_List_Get(r, 1);
    // Two decodings have been applied: the XML entity &amp; became &, and %20 became a blank.
    EXPECT_EQ("magnet:?xt=urn:btih:ab cd&dn=x", Str(two, "torrent"));
    EXPECT_EQ("magnet:?xt=urn:btih:ab cd&dn=x", Str(two, "magnet"));
    // There is no category tag, so the category is taken from the description up to the comma. The
    // size comes from its tag, 777, and not from the "Size 3" in the same description.
    EXPECT_EQ("Books", Str(two, "category"));
    EXPECT_EQ(777, Num(two, "size"));
    EXPECT_EQ(-1, Num(two, "seeds"));
    // A date that cannot be read gives age 0, the same as a date in the future for the third item,
    // so an age is not negative here.
    EXPECT_EQ(0, Num(two, "age"));
    json_object* three = Json_List_Get(r, 2);
    EXPECT_EQ("http://h/3.torrent", Str(three, "torrent"));
    EXPECT_EQ("Unknown", Str(three, "category"));
    EXPECT_EQ(-1, Num(three, "size"));
    EXPECT_EQ(0, Num(three, "age"));
    Json_Free(r);

    // Each row checks one number and, if text_key is set, one text. Sizes with a binary unit keep
    // their fraction: 1.5 MiB is 1.5 * 1048576 = 1572864. 2 GiB is 2147483648, one more than a
    // signed 32-bit number holds. The genre ends at the escaped line break, and the direct link is
    // built from the number 4711 in the path.
    struct Case {
        std::string site, item, key;
        long long number;
        std::string text_key, text;
    } cases[] = {
        {g_atSearchBuiltinSites[0].name, "<size>1.5 MiB</size>", "size", 1572864, "", ""},
        {g_atSearchBuiltinSites[0].name, "<size>2 KiB</size>", "size", 2048, "", ""},
        {g_atSearchBuiltinSites[0].name, "<size>2 GiB</size>", "size", 2147483648LL, "", ""},
        {g_atSearchBuiltinSites[0].name, "<size>99</size>", "size", 99, "", ""},
        {SEARCH_SITE_SEEDS_IN_TEXT, "<description>Seeds: 41 , Leechers 7</description>", "seeds",
         41, "", ""},
        {SEARCH_SITE_SEEDS_IN_TEXT, "<description>Seeds: 41 , Leechers 7</description>", "peers", 7,
         "", ""},
        {SEARCH_SITE_GENRE, "<description>Genre: Jazz&lt;br /&gt;Size: 3 MB</description>", "size",
         3LL << 20, "category", "Jazz"},
        {SEARCH_SITE_DIRECT_LINK, "<link>/torrent/4711/name</link>", "size", -1, "torrent",
         SEARCH_DIRECT_LINK_DOWNLOAD "4711"},
        {SEARCH_SITE_DIRECT_LINK, "<link>/torrent/4711/name</link>", "size", -1, "link",
         SEARCH_DIRECT_LINK_HOME "/torrent/4711/name"},
    };
    for (const Case& c : cases) {
        json_object* list = Rss(c.site, Feed("<item><title>x</title>" + c.item + "</item>"), 1);
        json_object* item = Json_List_Get(list, 0);
        EXPECT_EQ(c.number, Num(item, c.key.c_str())) << c.site << " " << c.item;
        if (!c.text_key.empty()) {
            EXPECT_EQ(c.text, Str(item, c.text_key.c_str())) << c.site << " " << c.item;
        }
        // Each row builds its own list, and the item and its texts are borrowed from it, so it is
        // freed only after the checks.
        Json_Free(list);
    }
    // Not a feed, or one declaring entities: no results.
    Json_Free(Rss("Other", "not xml", -1));
    Json_Free(Rss("Other", "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"b\">]><rss/>", -1));
}

TEST(Search_Batch, JsonResultsThroughTheEngineKeys) {
    // The list may lie inside another object, and an entry that is not an object, like the 7, is
    // skipped and not counted. The date is rewritten only for the third built-in site; its month
    // 13 has no name and stays as digits. Expected -1 stands for text without a usable list.
    struct Case {
        const char* what;
        std::string site;
        std::string text;
        int expected;
        const char* key;
        std::string value;
    } cases[] = {
        {"no title", "S", R"({"list": [{"size": 5}]})", 1, "title", "[No Title]"},
        {"no category", "S", R"({"list": [{"category": ""}]})", 1, "category", "Unknown"},
        {"nested list", "S", R"({"x": 1, "data": {"list": [{"title": "a"}, 7, {"title": "b"}]}})",
         2, "title", "a"},
        {"site 3 date", g_atSearchBuiltinSites[2].name, R"({"list": [{"date": "2026-11-02"}]})", 1,
         "date", "02 Nov 2026 00:00:00 +0800"},
        {"site 3 odd month", g_atSearchBuiltinSites[2].name,
         R"({"list": [{"date": "2026-13-02"}]})", 1, "date", "02 13 2026 00:00:00 +0800"},
        {"other site's date", "S", R"({"list": [{"date": "2026-11-02"}]})", 1, "date",
         "2026-11-02"},
        {"no list", "S", R"({"items": []})", -1, "", ""},
        {"not JSON", "S", "{", -1, "", ""},
    };
    for (const Case& c : cases) {
        Engine engine(c.site);
        json_object* results = Json_List_Init();
        EXPECT_EQ(c.expected, Search_Json_Batch(&engine.e, c.text.c_str(), kNow, results, 100))
            << c.what;
        // Without results there is no first record to look at.
        if (c.expected > 0) {
            EXPECT_EQ(c.value, Str(Json_List_Get(results, 0), c.key)) << c.what;
        }
        Json_Free(results);
    }
    // Sizes as text or number, and the room left in the result file.
    Engine engine("S");
    json_object* results = Json_List_Init();
    // The last argument is the room left: with 2, the third record is dropped and the call returns
    // 2, not an error.
    EXPECT_EQ(2, Search_Json_Batch(&engine.e,
                                   R"({"list": [{"size": "1.5 GB", "seeds": "4"}, {"size": 10},
                                                {"size": 11}]})",
                                   kNow, results, 2));
    // The fraction of a size text is dropped here, so "1.5 GB" gives 1 GB; the binary units in the
    // RSS table keep it.
    EXPECT_EQ(1LL << 30, Num(Json_List_Get(results, 0), "size"));
    EXPECT_EQ(4, Num(Json_List_Get(results, 0), "seeds"));
    EXPECT_EQ(10, Num(Json_List_Get(results, 1), "size"));
    Json_Free(results);
}

TEST(Search_Batch, SizeTexts) {
    // Units are powers of 1024 and a number without one is in bytes. The last row would be about
    // 10^23 bytes, more than 64 bits can hold, and gives -1, while text without a number gives 0.
    const struct {
        const char* text;
        int64_t bytes;
    } cases[] = {{"12 KB", 12 << 10},   {"3MB", 3 << 20}, {"2 GB", 2LL << 30},      {"700", 700},
                 {"1.5 GB", 1LL << 30}, {"x", 0},         {"99999999999999 GB", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(c.bytes, Get_Size_From_Str(c.text)) << c.text;
}

// Each test writes one search with Write_Results and reads it back through the functions that the
// reader offers. The index is overwritten by each call, so only the search written last can be
// found.
class Search_Reader_Test : public testing::Test {
protected:
    Search_Root root;
    void SetUp() override { Cx_Init_Formatter(); }

    // A result file of id with results named "r00".."rNN", and its index entry.
    void Write_Results(int id, const std::string& owner, const std::string& query,
                       const std::vector<std::string>& results) const {
        std::string items;
        for (const std::string& r : results)
            items += (items.empty() ? "" : ",") + r;
        char path[4096];
        // The path comes from the function of the library, so the file lies where the readers
        // look. Nas_Unroot is applied first because root.Write takes paths as seen inside the
        // root.
        Search_Result_Path(id, path, sizeof path);
        root.Write(Nas_Unroot(path), "{\"items\": [" + items + "]}");
        // The index has a total of 1 whatever the number of results, so the larger totals expected
        // in the tests must be counted from the result file.
        root.Write("/usr/local/Vantorium/pelloran/tmp/btindex.json",
                   R"({"change_count": 1, "items": [{"query": ")" + query + R"(", "search_id": )" +
                       std::to_string(id) + R"(, "owner": ")" + owner +
                       R"(", "total": 1, "finish": 1}]})");
    }
    // Only odd numbers get a magnet link, which gives the sorting test a key that some results
    // lack.
    static std::string Result(int n, const std::string& category, long long size) {
        char title[16];
        // Two digits with a leading zero make the order by text the same as the order by number:
        // "r09" comes before "r10".
        snprintf(title, sizeof title, "r%02d", n);
        return R"({"site": "S", "category": ")" + category + R"(", "title": ")" + title +
               R"(", "size": )" + std::to_string(size) + R"(, "seeds": )" + std::to_string(n % 7) +
               R"(, "peers": 1, "date": "", "age": 0, "torrent": "t", "link": "l", "hash": "")" +
               (n % 2 ? R"(, "magnet": "magnet:?m")" : "") + "}";
    }
    // The titles of a page, and its total.
    static std::string Page(int id, const char* sortby, const char* orderby, const char* filter,
                            const char* category, int start, int limit, int* rc_out = nullptr) {
        // The query is fixed to "q", so the search must have been written under that query. A
        // failed call leaves no item list, and the page is then empty; rc_out is for the tests
        // that want the result code.
        cx_benc out{};
        const int rc =
            Cx_Search_Result(id, "q", sortby, orderby, filter, category, &out, start, limit);
        if (rc_out != nullptr)
            *rc_out = rc;
        std::string titles;
        cx_benc* items = nullptr;
        if (cx_bencDictFindList(&out, "items", &items))
            for (size_t i = 0; i < cx_bencListSize(items); ++i) {
                const char* title = "";
                cx_bencDictFindStr(cx_bencListChild(items, i), "title", &title);
                // The title is borrowed from out, so it is copied before out is freed.
                titles += std::string(titles.empty() ? "" : " ") + title;
            }
        int64_t total = -1;
        cx_bencDictFindInt(&out, "total", &total);
        cx_bencFree(&out);
        return titles + " | " + std::to_string(total);
    }
};

TEST_F(Search_Reader_Test, SortFilterAndPaging) {
    std::vector<std::string> results;
    // Sizes fall as the numbers rise, from 999 for r01 to 975 for r25, so an order by size is the
    // reverse of the order by title. Every fifth result is Music, five in all.
    for (int n = 1; n <= 25; ++n)
        results.push_back(Result(n, n % 5 == 0 ? "Music" : "video", 1000 - n));
    results.push_back(R"({"site": "S", "category": "VIDEO", "title": "Odd R99", "size": 5000,
                          "seeds": 0, "peers": 0, "date": "", "age": 0, "torrent": "t",
                          "link": "l", "hash": ""})");
    Write_Results(7, "alice", "q", results);
    // The total counts the matches up to the end of the page, not all of them: 3 for the first
    // three by size, but 26 when limit is 0. A negative limit gives an empty page. The sort key,
    // direction, filter and category are all compared without regard to case, so "R9" finds "Odd
    // R99"; it does not find "r09", where a 0 comes between.
    struct Case {
        const char *sortby, *orderby, *filter, *category;
        int start, limit;
        std::string expected;
    } cases[] = {
        // start 10, limit 10 over 26 matches: matches 11 to 20 ("Odd R99" sorts first), total 20
        {"title", "asc", "r", "", 10, 10, "r10 r11 r12 r13 r14 r15 r16 r17 r18 r19 | 20"},
        {"title", "asc", "r", "", 20, 0, "r20 r21 r22 r23 r24 r25 | 26"},
        {"size", "DESC", "", "", 0, 3, "Odd R99 r01 r02 | 3"},
        {"Size", "asc", "", "", 0, 3, "r25 r24 r23 | 3"},
        {"title", "desc", "", "music", 0, 0, "r25 r20 r15 r10 r05 | 5"},
        {"title", "asc", "R9", "Video", 0, 0, "Odd R99 | 1"},
        {"title", "asc", "", "", 0, -1, " | 0"},
        {"title", "asc", "nothing", "", 0, 5, " | 0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Page(7, c.sortby, c.orderby, c.filter, c.category, c.start, c.limit))
            << c.sortby << " " << c.orderby << " " << c.filter << " " << c.start << "+" << c.limit;
    // Sorting by a key that one result lacks fails; so does a search without results.
    int rc = 0;
    // The even results and "Odd R99" have no magnet key, so there is no full order to sort by.
    Page(7, "magnet", "asc", "", "", 0, 0, &rc);
    EXPECT_EQ(-1, rc);
    Page(8, "title", "asc", "", "", 0, 0, &rc);
    EXPECT_EQ(-1, rc);
}

TEST_F(Search_Reader_Test, ItemsOwnerFormAndCategories) {
    // The category "video" appears in two spellings, and the fourth record has both a magnet and a
    // hash with "yts" in it; the checks below depend on these.
    Write_Results(9, "alice", "Cats",
                  {Result(1, "Video", 2048), Result(2, "music", 1), Result(3, "video", 3),
                   R"({"site": "S", "category": "Apps", "title": "y", "size": 1, "seeds": 1,
                       "peers": 1, "date": "d", "age": 5, "torrent": "t", "link": "l",
                       "hash": "x-yts-1", "magnet": "magnet:?hidden"})"});
    cx_benc out{};
    // This form finds the search by owner and query, not by id, and "cats" matches the stored
    // "Cats".
    ASSERT_EQ(0, Cx_Search_Result("alice", "cats", "title", "asc", "", "", &out, 0, 0));
    bool finish = false;
    ASSERT_TRUE(cx_bencDictFindBool(&out, "finish", &finish));
    EXPECT_TRUE(finish);
    cx_benc* items = nullptr;
    ASSERT_TRUE(cx_bencDictFindList(&out, "items", &items));
    ASSERT_EQ(4u, cx_bencListSize(items));
    const char* text = nullptr;
    cx_benc* first = cx_bencListChild(items, 0);
    ASSERT_TRUE(cx_bencDictFindStr(first, "size", &text));
    EXPECT_STREQ("2.00 KB", text);
    EXPECT_TRUE(cx_bencDictFindStr(first, "magnet", &text));
    // Sorted by title, "y" comes last, at index 3. Its record has a magnet, but the reply leaves
    // it out, while r01 with its empty hash keeps its own.
    EXPECT_FALSE(cx_bencDictFindStr(cx_bencListChild(items, 3), "magnet", &text));
    cx_bencFree(&out);
    // The query exists, but under alice, so bob gets an error and not her results. The reply is
    // freed after a failure as well.
    EXPECT_EQ(-1, Cx_Search_Result("bob", "cats", "title", "asc", "", "", &out, 0, 0));
    cx_bencFree(&out);

    ASSERT_EQ(0, Cx_Search_Category("CATS", &out));
    ASSERT_TRUE(cx_bencDictFindList(&out, "items", &items));
    std::string categories;
    for (size_t i = 0; i < cx_bencListSize(items); ++i) {
        cx_bencGetStr(cx_bencListChild(items, i), &text);
        categories += std::string(text) + " ";
    }
    // Four results give three categories, with "Video" and "video" merged under the spelling met
    // first. The order ignores case: by byte value "Video" would come before "music".
    EXPECT_EQ("Apps music Video ", categories);
    cx_bencFree(&out);
    EXPECT_EQ(-1, Cx_Search_Category("dogs", &out));
    cx_bencFree(&out);
}

}  // namespace
