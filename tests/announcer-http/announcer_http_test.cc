// The announce and scrape URLs, and the replies of HTTP trackers: compact and dictionary peers,
// multiscrape rows, error texts, and the replies a sound client refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "libcorvex/announcer-http.h"
#include "libcorvex/announcer.h"

namespace {

// Checks that the HTTP tracker code turns a request into the right URL and a raw reply into the
// right response. makeRequest and the two parse helpers build a fixed request, and the reply text
// is written out by hand or with bstr and hash, so no tracker is needed. The URL tests compare
// query text; the reply tests pass a status code and a body to the parser and read the fields
// back. Where a reply leaves a value out or gives one that cannot be used, the tests expect the
// response to show its "unknown" value, such as -1 seeders.
cx_announce_request makeRequest(const std::string& url) {
    cx_announce_request req{};
    req.url = url;
    req.event = CX_ANNOUNCE_EVENT_STARTED;
    req.port = 51413;
    req.key = 0xabc;
    req.numwant = NUMWANT;
    req.up = 1;
    req.down = 2;
    req.leftUntilComplete = 3;
    memcpy(req.peer_id, "-CX2610-abcdefghijkl", 20);
    memset(req.info_hash, 0x41, 20);
    return req;
}

// The response is set up from the request before the parser fills it, so what a test sees for a
// field the body lacks comes from both calls. Body and length are passed separately, which keeps
// bodies with zero bytes whole.
cx_announce_response parseAnnounce(long code, const std::string& body) {
    const cx_announce_request req = makeRequest("http://t/announce");
    cx_announce_response response;
    cx_announceResponseInit(&response, &req);
    cx_tracker_http_parse_announce(&response, code, body.data(), body.size());
    return response;
}

// Gives the same 20 bytes that parseScrape sets with memset, so hash('b') is the hash of its row
// 1.
std::string hash(char c) {
    return std::string(20, c);
}

// Row i asks for the hash made of 20 times 'a' + i, so the default of 3 gives rows for a, b and c
// in that order. The status is fixed at 200; other codes need a direct call to the parser.
cx_scrape_response parseScrape(const std::string& body, int hashes = 3) {
    cx_scrape_request req{};
    req.url = "http://t/scrape";
    req.info_hash_count = hashes;
    for (int i = 0; i < hashes; ++i)
        memset(req.info_hash[i], 'a' + i, 20);
    cx_scrape_response response;
    cx_scrapeResponseInit(&response, &req);
    cx_tracker_http_parse_scrape(&response, 200, body.data(), body.size());
    return response;
}

// Writes a bencoded string with its length counted from the bytes, so "abc" becomes "3:abc" and
// binary text with zero bytes still gets the right prefix.
std::string bstr(const std::string& s) {
    return std::to_string(s.size()) + ":" + s;
}

}  // namespace

TEST(HttpTrackerUrl, AnnounceQueryWithEventsCryptoAndIds) {
    // The info hash bytes are 0x41, the letter A, so they show up unescaped in the expected URL;
    // the key 0xabc is expected in hex without leading zeros.
    cx_announce_request req = makeRequest("http://t:80/announce");
    EXPECT_EQ(cx_tracker_http_announce_url(&req, false, nullptr),
              "http://t:80/announce?info_hash=AAAAAAAAAAAAAAAAAAAA&peer_id=-CX2610-abcdefghijkl"
              "&port=51413&uploaded=1&downloaded=2&left=3&numwant=80&key=abc&compact=1"
              "&supportcrypto=1&event=started");

    struct Case {
        const char* url;
        cx_announce_event event;
        bool partialSeed;
        uint64_t corrupt;
        const char* trackerId;
        bool requireCrypto;
        // Only the end of the URL is compared, so a tail also proves that nothing follows it. With
        // a partial seed, for example, started turns into paused while stopped stays stopped.
        const char* expectedTail;
    } cases[] = {
        {"http://t/a?passkey=x", CX_ANNOUNCE_EVENT_NONE, false, 0, "", false,
         "&compact=1&supportcrypto=1"},
        {"http://t/a", CX_ANNOUNCE_EVENT_STARTED, true, 0, "", false, "&event=paused"},
        {"http://t/a", CX_ANNOUNCE_EVENT_STOPPED, true, 0, "", false, "&event=stopped"},
        {"http://t/a", CX_ANNOUNCE_EVENT_COMPLETED, false, 7, "", true,
         "&requirecrypto=1&corrupt=7&event=completed"},
        // The tracker's id is its own text: escaped, it cannot add or change a parameter.
        {"http://t/a", CX_ANNOUNCE_EVENT_NONE, false, 0, "id&left=0/x y", false,
         "&trackerid=id%26left%3D0%2Fx%20y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedTail);
        // A fresh request for each case keeps fields set by the case before from leaking into this
        // one.
        req = makeRequest(c.url);
        req.event = c.event;
        req.partial_seed = c.partialSeed;
        req.corrupt = c.corrupt;
        req.tracker_id_str = c.trackerId;
        const std::string url = cx_tracker_http_announce_url(&req, c.requireCrypto, nullptr);
        // rfind with position 0 can match only at the start, so this is a prefix test: a URL that
        // already has a "?" must go on with "&", and any other with "?".
        EXPECT_EQ(
            url.rfind(std::string(c.url) + (strchr(c.url, '?') ? "&" : "?") + "info_hash=", 0), 0u)
            << url;
        EXPECT_EQ(url.substr(url.size() - strlen(c.expectedTail)), c.expectedTail) << url;
    }

    uint8_t ipv6[16];
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", ipv6), 1);
    req = makeRequest("http://t/a");
    req.event = CX_ANNOUNCE_EVENT_NONE;
    const std::string url = cx_tracker_http_announce_url(&req, false, ipv6);
    // The address is searched for as text, with each colon escaped as %3A, right after the crypto
    // flag.
    EXPECT_NE(url.find("&supportcrypto=1&ipv6=2001%3Adb8%3A%3A1"), std::string::npos) << url;
}

TEST(HttpTrackerUrl, ScrapeNamesEveryHash) {
    cx_scrape_request req{};
    req.url = "http://t/scrape";
    req.info_hash_count = 2;
    // One hash is all letters and the other all 0xff, so both the plain and the escaped form of a
    // byte are covered; 0xff must give lower-case %ff.
    memset(req.info_hash[0], 0x41, 20);
    memset(req.info_hash[1], 0xff, 20);
    std::string ff;
    for (int i = 0; i < 20; ++i)
        ff += "%ff";
    EXPECT_EQ(cx_tracker_http_scrape_url(&req),
              "http://t/scrape?info_hash=" + hash('A') + "&info_hash=" + ff);
    req.url = "http://t/scrape?key=1";
    req.info_hash_count = 1;
    EXPECT_EQ(cx_tracker_http_scrape_url(&req), "http://t/scrape?key=1&info_hash=" + hash('A'));
}

TEST(HttpTrackerReply, AnnounceFieldsAndPeers) {
    // The explicit length of 13 is needed because the third byte is zero and would otherwise end
    // the string. It holds two 6-byte entries, address then port, and one stray byte; 0x1ae1 is
    // port 6881.
    const std::string compact4(
        "\xc6\x12\x00\x02\x1a\xe1"
        "\xc6\x12\x00\x03\x1a\xe2"
        "\x01",
        13);
    // One 18-byte entry: the 16 address bytes of 2001::7, then port 0x0050, which is 80.
    std::string compact6(16, '\0');
    compact6[0] = '\x20';
    compact6[1] = '\x01';
    compact6[15] = '\x07';
    compact6 += std::string("\x00\x50", 2);
    const std::string body =
        "d8:completei5e10:downloadedi9e10:incompletei3e8:intervali900e"
        "12:min intervali60e5:peers" +
        bstr(compact4) + "6:peers6" + bstr(compact6) +
        "10:tracker id3:t&x15:warning message4:slowe";
    const cx_announce_response r = parseAnnounce(200, body);
    EXPECT_EQ(r.errmsg, "");
    EXPECT_EQ(r.warning, "slow");
    EXPECT_EQ(r.tracker_id_str, "t&x");
    EXPECT_EQ(r.seeders, 5);
    EXPECT_EQ(r.leechers, 3);
    EXPECT_EQ(r.downloads, 9);
    EXPECT_EQ(r.interval, 900);
    EXPECT_EQ(r.min_interval, 60);
    ASSERT_EQ(r.pex.size(), 2u);  // the odd trailing byte is no peer
    EXPECT_STREQ(cx_address_to_string(&r.pex[1].addr), "198.18.0.3");
    // Ports are kept in network byte order, hence ntohs before the comparison.
    EXPECT_EQ(ntohs(r.pex[1].port), 6882);
    ASSERT_EQ(r.pex6.size(), 1u);
    EXPECT_STREQ(cx_address_to_string(&r.pex6[0].addr), "2001::7");
    EXPECT_EQ(ntohs(r.pex6[0].port), 80);
}

TEST(HttpTrackerReply, DictionaryPeersSkipBadEntries) {
    const std::string body =
        "d5:peersl"
        "d2:ip10:198.18.0.54:porti6881ee"   // kept
        "d2:ip10:198.18.0.64:porti70000ee"  // port out of range
        "d2:ip4:host4:porti6881ee"          // not an address
        "d2:ip9:127.0.0.14:porti6881ee"     // may not be a peer
        "d2:ip10:198.18.0.74:porti0ee"      // port 0
        "d4:porti6881ee"                    // no ip
        "i5e"                               // not a dictionary
        "d2:ip11:2001:db8::94:porti1ee"     // kept, IPv6 with the IPv4 ones
        "ee";
    const cx_announce_response r = parseAnnounce(200, body);
    EXPECT_EQ(r.errmsg, "");
    // Of the eight entries only the first and the last survive. ASSERT stops the test here on a
    // wrong count, since the next lines index the vector.
    ASSERT_EQ(r.pex.size(), 2u);
    EXPECT_STREQ(cx_address_to_string(&r.pex[0].addr), "198.18.0.5");
    // In a dictionary list, peers of both families land in pex in the order of the reply, unlike
    // the compact form with its separate pex6.
    EXPECT_STREQ(cx_address_to_string(&r.pex[1].addr), "2001:db8::9");
}

TEST(HttpTrackerReply, ErrorsAndRepliesThatAreNoAnswer) {
    struct Case {
        long code;
        std::string body;
        const char* errmsg;
    } cases[] = {
        {404, "", "Tracker gave HTTP response code 404 (Not Found)"},
        {0, "", "Tracker gave HTTP response code 0 (No Response)"},
        {100, "", "Tracker gave HTTP response code 100 (Unknown Error)"},
        {200, "d14:failure reason9:forbiddene", "forbidden"},
        // A 200 that is not a bencoded dictionary is an error, so that the announcer moves on.
        {200, "<html>busy</html>", "Tracker gave a reply that is not a bencoded dictionary"},
        {200, "", "Tracker gave a reply that is not a bencoded dictionary"},
        {200, "li1ee", "Tracker gave a reply that is not a bencoded dictionary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const cx_announce_response r = parseAnnounce(c.code, c.body);
        EXPECT_EQ(r.errmsg, c.errmsg);
        EXPECT_EQ(r.seeders, -1);
        EXPECT_TRUE(r.pex.empty());
        // This response has already been through one parse of an empty body, so the second parse
        // must replace the error text left by the first.
        cx_scrape_response s = parseScrape("", 1);
        cx_tracker_http_parse_scrape(&s, c.code, c.body.data(), c.body.size());
        EXPECT_EQ(s.errmsg, c.errmsg);
    }
    // Counts and intervals that do not fit an int are not taken.
    const cx_announce_response r =
        parseAnnounce(200, "d8:completei4294967296e8:intervali-99999999999ee");
    // 4294967296 is 2 to the 32nd and would become 0 if cut to 32 bits; -1 shows that it was
    // refused instead of truncated.
    EXPECT_EQ(r.seeders, -1);
    EXPECT_EQ(r.interval, 0);
}

TEST(HttpTrackerReply, ScrapeRowsMatchOnlyWholeHashes) {
    // The four numbers all differ, so a parser that mixes up two fields is noticed.
    const std::string stats = "d8:completei1e10:downloadedi2e11:downloadersi4e10:incompletei3ee";
    const std::string body = "d5:filesd" + bstr(hash('a')) + stats +
                             // a key longer than 20 bytes that begins with b's hash
                             bstr(hash('b') + "xyz") + stats +
                             // a short key that is a prefix of c's hash
                             bstr(std::string(5, 'c')) + stats +
                             "e5:flagsd20:min_request_intervali3600eee";
    const cx_scrape_response r = parseScrape(body);
    EXPECT_EQ(r.errmsg, "");
    EXPECT_EQ(r.min_request_interval, 3600);
    // The row count follows the three hashes asked for, not the keys that matched.
    ASSERT_EQ(r.row_count, 3);
    EXPECT_EQ(r.rows[0].seeders, 1);
    EXPECT_EQ(r.rows[0].leechers, 3);
    EXPECT_EQ(r.rows[0].downloads, 2);
    EXPECT_EQ(r.rows[0].downloaders, 4);
    // Rows b and c had only keys of 23 and 5 bytes near them, so they keep their unknown values;
    // for downloaders that is 0, not -1.
    for (int i : {1, 2}) {
        EXPECT_EQ(r.rows[i].seeders, -1);
        EXPECT_EQ(r.rows[i].leechers, -1);
        EXPECT_EQ(r.rows[i].downloads, -1);
        EXPECT_EQ(r.rows[i].downloaders, 0);
    }
}
