// The filter tests on item titles (words, quality names, season and episode ranges over the
// SxxEyy and NxM forms) and the item URLs that may be handed on.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "task-library/rss-filter.h"

namespace {

// A filter that fails to parse is reported here, since the null it leaves also yields 0 and would
// otherwise pass unnoticed in the cases that expect a mismatch.
int Match(const std::string& filter, const char* title) {
    json_object* f = json_tokener_parse(filter.c_str());
    EXPECT_NE(f, nullptr) << filter;
    const int rc = RSS_Filter_Match(f, title);
    json_object_put(f);
    return rc;
}

// The arguments are first season, last season, first episode, last episode. They go in as JSON
// numbers, without quotes.
std::string Series(int s, int e, int a, int b) {
    return R"({"tv-series":{"enabled":true,"season-start":)" + std::to_string(s) +
           R"(,"season-end":)" + std::to_string(e) + R"(,"episode-start":)" + std::to_string(a) +
           R"(,"episode-end":)" + std::to_string(b) + "}}";
}

// The episode limits apply only at the ends of the season range: the start to the first season,
// the end to the last. With seasons 2 to 4 and episodes 6 to 1, S02E05 fails because 5 < 6, and
// the 1 concerns season 4 alone. When both seasons are the same, both limits hold, each inclusive.
TEST(RssFilter, SeriesRanges) {
    const struct {
        int s, e, a, b;
        const char* title;
        int expected;
    } cases[] = {
        {1, 3, 0, 0, "Show.S02E05.720p", 1},  // a season inside the range, any episode
        {2, 2, 6, 9, "Show.S02E05.720p", 0},  // one season, episode below the range
        {2, 2, 5, 9, "Show.S02E05.720p", 1},
        {2, 2, 1, 5, "Show.S02E05.720p", 1},
        {2, 2, 1, 4, "Show.S02E05.720p", 0},
        {2, 4, 6, 1, "Show.S02E05.720p", 0},  // first season: from episode 6 on
        {2, 4, 5, 1, "Show.S02E05.720p", 1},
        {1, 2, 9, 5, "Show.S02E05.720p", 1},  // last season: up to episode 5
        {1, 2, 9, 4, "Show.S02E05.720p", 0},
        {3, 5, 0, 99, "Show.S02E05.720p", 0},  // outside the seasons
        {1, 3, 0, 0, "show.s02e05.hdtv", 1},   // letter case ignored
        {1, 3, 0, 0, "Show 2x05 HDTV", 1},
        {2, 2, 4, 6, "Show 2x5", 1},
        {1, 1, 1, 99, "Show.S01E02.1920x1080", 0},  // NxM decides: season 1920
        {1920, 1920, 1080, 1080, "Show.S01E02.1920x1080", 1},
        {1, 3, 0, 99, "Show.Season.Two", 0},  // no season and episode: fails
        {1, 3, 0, 99, "Show.S02.720p", 0},
        {1, 3, 0, 99, "", 0},
    };
    // Many rows share a title, so the message adds the ranges to tell them apart.
    for (const auto& c : cases)
        EXPECT_EQ(Match(Series(c.s, c.e, c.a, c.b), c.title), c.expected)
            << c.title << " in seasons " << c.s << "-" << c.e << " episodes " << c.a << "-" << c.b;
    // A disabled series block is ignored: season 2 lies outside 5 to 5, yet the title passes.
    EXPECT_EQ(
        Match(R"({"tv-series":{"enabled":false,"season-start":5,"season-end":5}})", "Show.S02E05"),
        1);
}

// The groups are joined by and: the last two rows differ only in the quality asked for, and that
// alone turns 1 into 0. Within include or quality one hit is enough, while one excluded word
// rejects. Matching is by substring without regard to case, so DVDR accepts DVDRip, and an empty
// word is found in any title. Qualities that are all false set no limit.
TEST(RssFilter, WordsAndQuality) {
    const struct {
        const char* filter;
        const char* title;
        int expected;
    } cases[] = {
        {"{}", "Anything at all", 1},
        {"{}", "", 1},
        {R"({"include":["hdtv"]})", "Show.HDTV.x264", 1},
        {R"({"include":["xvid","hdtv"]})", "Show.HDTV.x264", 1},
        {R"({"include":["xvid"]})", "Show.HDTV.x264", 0},
        {R"({"include":["the show"]})", "The Show S01", 1},
        {R"({"include":["show"],"exclude":["X264"]})", "Show.HDTV.x264", 0},
        {R"({"exclude":["xvid"]})", "Show.HDTV.x264", 1},
        {R"({"include":[""]})", "Show", 1},
        {R"({"exclude":[""]})", "Show", 0},
        {R"({"quality":{"720p":true}})", "Show.S02E05.720p", 1},
        {R"({"quality":{"720p":false,"1080p":false}})", "Show.S02E05.480p", 1},
        {R"({"quality":{"1080p":true}})", "Show.S02E05.720p", 0},
        {R"({"quality":{"1080p":true,"720p":true}})", "Show.S02E05.720P", 1},
        {R"({"quality":{"PDTV":true}})", "Show.HR.PDTV", 1},
        {R"({"quality":{"HDTV":true}})", "Show.HR.HDTV", 1},
        {R"({"quality":{"DVDR":true}})", "Show.DVDRip", 1},
        {R"({"quality":{"HR.PDTV":true}})", "Show.PDTV", 0},
        {R"({"include":["show"],"quality":{"720p":true},)"
         R"("tv-series":{"enabled":true,"season-start":2,"season-end":2,"episode-start":1,)"
         R"("episode-end":9}})",
         "Show.S02E05.720p", 1},
        {R"({"include":["show"],"quality":{"1080p":true},)"
         R"("tv-series":{"enabled":true,"season-start":2,"season-end":2,"episode-start":1,)"
         R"("episode-end":9}})",
         "Show.S02E05.720p", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Match(c.filter, c.title), c.expected) << c.filter << " on " << c.title;
    // A null filter matches nothing, unlike the empty object, which accepts any title.
    EXPECT_EQ(RSS_Filter_Match(nullptr, "x"), 0);
}

TEST(RssFilter, ItemUrlsHandedOn) {
    const struct {
        const char* url;
        int allowed;
    } cases[] = {
        {"http://site/a.torrent", 1},
        {"HTTPS://site/a.torrent", 1},
        {"ftp://site/a.torrent", 1},
        {"magnet:?xt=urn:btih:abc", 1},
        {"/etc/passwd", 0},
        {"file:///etc/passwd", 0},
        {"FILE:///etc/shadow", 0},
        {"/volume1/.@tmp/cgi-upload.abcdef", 0},
        {"../../etc/passwd", 0},
        {"gopher://site/x", 0},
        {"scp://site/x", 0},
        {"http://", 0},
        {"magnet:", 0},
        {"http://site/a\nb", 0},
        {"", 0},
        {nullptr, 0},
    };
    // The null row reaches the function as it is; only the message replaces it with text.
    for (const auto& c : cases)
        EXPECT_EQ(RSS_Item_Url_Allowed(c.url), c.allowed) << (c.url ? c.url : "(null)");
}

}  // namespace
