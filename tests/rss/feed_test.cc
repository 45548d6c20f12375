// Reading fetched feeds: the item records (URL choice, magnet values, dates, ages, sizes),
// hostile bodies refused before the XML parser (entity declarations, too many items or tags,
// too large) with the memory they cost bounded, the magnet decoder, and the download buffer.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <string>

#include "task-library/rss-feed.h"
#include "task-library/rss-update.h"
#include "tests/nas/child.h"

namespace {

// Fixed clock handed to the reader, so ages come out the same on every run: an item dated
// 784111777 is 1700000000 - 784111777 = 915888223 seconds old.
const time_t kNow = 1700000000;

// Owns the item array through its destructor, so a copy would release the same reference twice.
// The starting rc of -9 is neither the 0 nor the -1 the tests look for, and Item returns a
// borrowed pointer that must not outlive this object.
struct Read_Result {
    int rc = -9;
    json_object* items = nullptr;
    std::string title = "<none>";
    ~Read_Result() { json_object_put(items); }
    json_object* Item(size_t i) const { return json_object_array_get_idx(items, i); }
};

// The body is taken by value because the reader gets a writable pointer to its bytes. The title is
// copied and freed here, while the items pass to out, so each call needs a fresh Read_Result: a
// second read into the same one would lose the first array.
void Read(std::string body, Read_Result* out, int feed_id = 42) {
    char* title = nullptr;
    out->rc = RSS_Feed_Read(body.data(), body.size(), feed_id, kNow, &out->items, &title);
    if (title != nullptr)
        out->title = title;
    free(title);
}

std::string Str(json_object* dict, const char* key) {
    json_object* value = nullptr;
    return json_object_object_get_ex(dict, key, &value) ? json_object_get_string(value) : "<none>";
}

// Items go in unescaped, so a test can plant broken markup. The prolog lands between the XML
// declaration and the root element, where XML wants a document type.
std::string Rss(const std::string& items, const std::string& prolog = "") {
    return "<?xml version=\"1.0\"?>\n" + prolog +
           "<rss version=\"2.0\"><channel><title>Chan &amp; Co</title>"
           "<link>http://feed/</link><description>d</description>" +
           items + "</channel></rss>";
}

// One item for each source of the URL: an enclosure or a magnet wins over the link, a lone link is
// used itself, and with none of them the url is empty. The magnet sits in CDATA, so the XML parser
// leaves its &amp; alone and a later decoding step has to turn it into &.
TEST(RssFeed, ItemRecords) {
    Read_Result r;
    Read(Rss(R"(<item><title>Enc</title><link>http://site/page</link>
                 <enclosure url="http://site/a.torrent" length="12345"
                  type="application/x-bittorrent"/>
                 <pubDate>Sun, 06 Nov 1994 08:49:37 GMT</pubDate></item>
               <item><title>Mag</title><link>http://site/m</link>
                 <torrent xmlns="http://xmlns.ezrss.it/0.1/">
                   <magnetURI><![CDATA[magnet:?xt=urn:btih:abc&amp;dn=a%20b]]></magnetURI>
                 </torrent>
                 <pubDate>not a date</pubDate></item>
               <item><title>Link only</title><link>http://site/l.torrent</link></item>
               <item><description>nothing</description></item>)"),
         &r);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.title, "Chan & Co");
    ASSERT_EQ(json_object_array_length(r.items), 4u);
    const struct {
        const char* key;
        const char* values[4];
    } expected[] = {
        {"id", {"1", "2", "3", "4"}},
        {"feed-id", {"42", "42", "42", "42"}},
        {"title", {"Enc", "Mag", "Link only", "<none>"}},
        {"link", {"http://site/page", "http://site/m", "http://site/l.torrent", "<none>"}},
        {"url",
         {"http://site/a.torrent", "magnet:?xt=urn:btih:abc&dn=a b", "http://site/l.torrent", ""}},
        {"size", {"12345", "0", "0", "0"}},
        {"pubdate", {"784111777", "0", "<none>", "<none>"}},
        {"age", {"915888223", "1700000000", "0", "0"}},
    };
    // Value i of a row belongs to item i + 1. An unreadable date is stored as pubdate 0 and so has
    // age 1700000000, while an item with no pubDate has no pubdate key and age 0.
    for (const auto& e : expected)
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(Str(r.Item(i), e.key), e.values[i]) << e.key << " of item " << i + 1;
}

// The link has 12 + 3000 = 3012 characters; the item is still accepted, and its url keeps 1023 of
// them.
TEST(RssFeed, LongUrlsAreCut) {
    Read_Result r;
    Read(
        Rss("<item><title>x</title><link>http://site/" + std::string(3000, 'a') + "</link></item>"),
        &r);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(Str(r.Item(0), "url").size(), 1023u);
}

std::string Repeated(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += text;
    return out;
}

// count attributes named prefix0, prefix1...
std::string Attributes(const std::string& prefix, int count) {
    // The number keeps the names distinct, since XML forbids a repeated attribute and the count
    // alone must cause a refusal. The leading space lets the result follow an element name
    // directly: prefix "a" and count 2 give a0="u0" a1="u1".
    std::string out;
    for (int i = 0; i < count; ++i)
        out += " " + prefix + std::to_string(i) + "=\"u" + std::to_string(i) + "\"";
    return out;
}

// depth elements, each inside the one before.
std::string Nested(int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += "<b>";
        close += "</b>";
    }
    return open + close;
}

TEST(RssFeed, BodiesThatAreNoFeed) {
    std::string items;
    for (int i = 0; i < RSS_FEED_MAX_ITEMS + 1; ++i)
        items += "<item/>";
    // More tags than the bound, none holding more children than theirs.
    std::string tags;
    // Each round adds 1000 tags, one p and its 999 children, and there is one round more than the
    // bound holds whole thousands, so the total passes it. A bound of 2500 would give 3 rounds and
    // 3000 tags.
    for (int i = 0; i <= RSS_FEED_MAX_TAGS / 1000; ++i)
        tags += "<p>" + Repeated("<b/>", 999) + "</p>";
    // Each body should break one rule, so that its refusal points at one check. The truncated one
    // ends after "Cha" in the channel title, before any item. The namespace one has MAX - 1
    // declarations and two plain attributes, MAX + 1 together, so it is refused only if
    // declarations count as attributes.
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"empty", ""},
        {"html", "<html><body>not a feed</body></html>"},
        {"text", "just text"},
        {"truncated", Rss("<item><title>x</title>").substr(0, 60)},
        {"entity declared",
         Rss("<item><title>&a;</title></item>", "<!DOCTYPE rss [<!ENTITY a \"x\">]>")},
        {"internal subset", Rss("<item/>", "<!doctype rss [ <!ELEMENT rss ANY> ]>")},
        {"too many items", Rss(items)},
        {"too many tags", Rss("<item><description>" + tags + "</description></item>")},
        {"too large",
         Rss("<item><title>" + std::string(RSS_FEED_MAX_BYTES, 'x') + "</title></item>")},
        {"nested too deep", Rss("<item>" + Nested(RSS_FEED_MAX_DEPTH) + "</item>")},
        {"too many children",
         Rss("<item><description>" + Repeated("<b/>", RSS_FEED_MAX_CHILDREN + 1) +
             "</description></item>")},
        {"too many attributes",
         Rss("<item><title " + Attributes("a", RSS_FEED_MAX_ATTRIBUTES + 1) + ">t</title></item>")},
        {"too many namespace declarations",
         Rss("<item><title " + Attributes("xmlns:n", RSS_FEED_MAX_ATTRIBUTES - 1) +
             " a=\"\" b=\"\">t</title></item>")},
        {"6,000 levels", Nested(6000)},
        // Names the reader's namespace handling reads past the end of.
        {"root named with an empty local part", "<r: xmlns:rd=\"\"/>"},
        {"element named with an empty local part", Rss("<item><r: xmlns:xy=\"a\"/></item>")},
        {"attribute named with an empty local part",
         "<r xmlns:rdf=\"\"><a: xmlns:ab=\"\" b:=\"c\"/></r>"},
        {"attribute of a declared prefix, empty local part",
         Rss("<item xmlns:rd=\"u\" rd:=\"x\"/>")},
        {"unbound element prefix", Rss("<item><media:content url=\"x\"/></item>")},
        {"unbound attribute prefix", Rss("<item><link ab:href=\"x\"/></item>")},
        {"prefix undeclared", Rss("<item xmlns:rd=\"\"><rd:x/></item>")},
    };
    // A refusal must also leave items null, not a partly filled array the caller would have to
    // release.
    for (const auto& c : cases) {
        Read_Result r;
        Read(c.body, &r);
        EXPECT_EQ(r.rc, -1) << c.what;
        EXPECT_EQ(r.items, nullptr) << c.what;
    }
    // Nesting, children and attributes up to their bounds and names in declared namespaces are
    // read.
    const std::string nested =
        Rss("<item xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><title>deep</title><dc:creator "
            "dc:role=\"a\">x</dc:creator><description>" +
            Nested(RSS_FEED_MAX_DEPTH - 4) + Repeated("<b/>", RSS_FEED_MAX_CHILDREN - 2) + "<b " +
            Attributes("a", RSS_FEED_MAX_ATTRIBUTES) + "/></description></item>");
    // The body sits exactly on three bounds: rss, channel, item and description add 4 levels to
    // MAX_DEPTH - 4, description holds 1 + (MAX_CHILDREN - 2) + 1 children, and the last b carries
    // MAX_ATTRIBUTES attributes. Adding an element around or inside these would tip it over.
    Read_Result deep;
    Read(nested, &deep);
    EXPECT_EQ(deep.rc, 0);
    EXPECT_EQ(Str(deep.Item(0), "title"), "deep");
    // An external document type alone is harmless and never fetched.
    Read_Result r;
    // Unlike the refused document types above, this one has no bracketed internal subset.
    Read(Rss("<item><title>t</title></item>",
             "<!DOCTYPE rss PUBLIC \"-//Netscape Communications//DTD RSS 0.91//EN\" "
             "\"http://127.0.0.1:9/rss-0.91.dtd\">"),
         &r);
    EXPECT_EQ(r.rc, 0);
}

// Peak memory added by reading body in a fresh process, in MiB; -1 when the read was accepted.
long Peak_MiB_Of_Refused(const std::string& body) {
    // ru_maxrss is a high-water mark that does not fall when memory is freed, so a measurement in
    // the test process would be hidden by earlier peaks.
    const pid_t child = Start_Child([&body] {
        // Copied before the first getrusage, so that the body's own size is not charged to the
        // reader.
        std::string copy = body;
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        json_object* items = nullptr;
        char* title = nullptr;
        const int rc = RSS_Feed_Read(copy.data(), copy.size(), 1, kNow, &items, &title);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        if (rc != -1)
            return 255;
        // Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB. An exit status has only 8
        // bits, and the cap of 250 keeps a large growth from wrapping round or being taken for
        // 255, the mark of an accepted body.
        return static_cast<int>(std::min(250L, (after.ru_maxrss - before.ru_maxrss) / 1024));
    });
    const int status = Wait_Child(child);
    return status == 255 ? -1 : status;
}

TEST(RssFeed, BombAndHugeFeedEndWithBoundedMemory) {
    // Each entity refers ten times to the one before: a is 100 characters, e1 is 1,000, and e9
    // would be 100 * 10^9 characters if expanded.
    std::string entities = "<!ENTITY a \"" + std::string(100, 'a') + "\">";
    std::string previous = "a";
    for (int i = 1; i < 10; ++i) {
        std::string refs;
        for (int k = 0; k < 10; ++k)
            refs += "&" + previous + ";";
        previous = "e" + std::to_string(i);
        entities += "<!ENTITY " + previous + " \"" + refs + "\">";
    }
    const std::string bomb =
        Rss("<item><title>&e9;</title></item>", "<!DOCTYPE rss [" + entities + "]>");
    std::string items;
    for (int i = 0; i < 100000; ++i)
        items += "<item><title>t" + std::to_string(i) + "</title><link>http://x/" +
                 std::to_string(i) + "</link></item>";
    const std::string huge = Rss(items);
    // The lower bound matters as much as the upper: an accepted body gives -1, which would pass
    // the check for less than 64 by itself.
    EXPECT_GE(Peak_MiB_Of_Refused(bomb), 0);
    EXPECT_LT(Peak_MiB_Of_Refused(bomb), 64);
    EXPECT_GE(Peak_MiB_Of_Refused(huge), 0);
    EXPECT_LT(Peak_MiB_Of_Refused(huge), 64);
}

// The result is the length written minus one, so an empty output gives -1. Size counts the
// terminator: "abcdef" into 4 bytes leaves "abc" and returns 2. An invalid hex digit fills its
// half of the byte with ones, so %g1 gives 0xf1, and a percent sign cut short by the end is
// dropped.
TEST(RssFeed, MagnetValues) {
    const struct {
        const char* in;
        int size;
        int rc;
        const char* out;
    } cases[] = {
        {"magnet:?xt=urn:btih:abc&amp;dn=a%20b", 64, 29, "magnet:?xt=urn:btih:abc&dn=a b"},
        {"&lt;&gt;&amp;&apos;&quot;", 16, 4, "<>&'\""},
        {"a&b&amp", 16, 6, "a&b&amp"},
        {"%41%4a%zz", 16, 2, "AJ\xff"},
        {"%g1", 16, 0, "\xf1"},
        {"ab%4", 16, 2, "ab4"},
        {"ab%", 16, 1, "ab"},
        {"abcdef", 4, 2, "abc"},
        {"%00abc", 16, -1, ""},
        {"", 16, -1, nullptr},
        {"x", 0, -1, nullptr},
    };
    for (const auto& c : cases) {
        std::string in = c.in;
        char out[64];
        // Filled with a visible byte so that an output left unwritten or without its terminator
        // cannot compare equal.
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(Parse_Xml_String(in.data(), out, c.size), c.rc) << c.in;
        if (c.out != nullptr) {
            EXPECT_STREQ(out, c.out) << c.in;
        }
    }
    char out[8];
    EXPECT_EQ(Parse_Xml_String(nullptr, out, 8), -1);
    char in[] = "x";
    EXPECT_EQ(Parse_Xml_String(in, nullptr, 8), -1);
    // '/' and ':' are the neighbours of '0' and '9' in ASCII, and 'g' follows 'f', so a range
    // check off by one shows here.
    const struct {
        char c;
        int v;
    } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'/', -1}, {':', -1}};
    for (const auto& d : digits)
        EXPECT_EQ(Url_V(d.c), d.v) << d.c;
}

// The callback must report the whole chunk as taken even when it stores less, because libcurl ends
// the transfer on any other count. The first chunk is 6 bytes with 3 backslashes: 6 is returned
// and "abc" stored.
TEST(RssFeed, DownloadBufferDropsBackslashesAndStopsAtTheCap) {
    FeedBuffer buffer{static_cast<char*>(calloc(16, 1)), 0, 16, 0};
    std::string chunk = "a\\b\\\\c";
    EXPECT_EQ(Curl_Write_Data(chunk.data(), 1, chunk.size(), &buffer), chunk.size());
    // The explicit length keeps the NUL inside the string. Only "de" is stored, yet all 5 bytes
    // are reported.
    std::string with_nul("de\0fg", 5);
    EXPECT_EQ(Curl_Write_Data(with_nul.data(), 5, 1, &buffer), 5u);
    // 5 bytes are in use, so 40 more cannot fit in 16 and the buffer has to grow.
    std::string grow(40, 'x');
    EXPECT_EQ(Curl_Write_Data(grow.data(), 1, grow.size(), &buffer), grow.size());
    EXPECT_EQ(std::string(buffer.data, buffer.used), "abcde" + grow);
    EXPECT_GT(buffer.capacity, buffer.used);
    // With 45 bytes already held, a chunk of the full cap goes over it. Returning 0 for a chunk
    // that is not empty makes libcurl stop.
    std::string big(RSS_FEED_MAX_BYTES, 'y');
    EXPECT_EQ(Curl_Write_Data(big.data(), 1, big.size(), &buffer), 0u);
    EXPECT_EQ(buffer.too_large, 1);
    // Growth may have moved the block, so the pointer to free is the one in the buffer now.
    free(buffer.data);
}

}  // namespace
