// The string and regular-expression helpers: captures, trimming, the options every pattern is
// compiled with, and the refusals of null, empty and bad input.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "task-library/text-match.h"
#include "nas/owner.h"

namespace {

// The capture as text, "<null>" for NULL.
std::string Capture(const char* pattern, const char* subject, int group) {
    // Text_Ptr takes over the returned text and frees it, so each row can be run without a cleanup
    // of its own.
    Text_Ptr out(getRegExMatch(pattern, subject, group));
    return out ? std::string(out.get()) : std::string("<null>");
}

TEST(TextMatch, Captures) {
    // Group 0 is the whole match and groups up to 9 can be asked for: the pattern with ten groups
    // gives "i" for 9 and nothing for 10. The last row has no match, but a nested repeat over a
    // long run of "a" can be split in a huge number of ways, so the call has to give up with null
    // and not run on.
    const struct {
        const char* pattern;
        const char* subject;
        int group;
        const char* expected;
    } cases[] = {
        {"(S\\d+E\\d+)", " S01E02 ", 1, "S01E02"},
        {"(S\\d+E\\d+)", " S01E02 ", 2, "<null>"},
        {"(S\\d+E\\d+)", " S01E02 ", 0, "S01E02"},
        {"S(\\d+)E\\d+", "Show.s02e05.720p", 1, "02"},  // caseless
        {"S\\d+E(\\d+)", "Show.S02E05.720p", 1, "05"},
        {"(\\d+)x\\d+", "Show 3x07 HDTV", 1, "3"},
        {"\\d+x(\\d+)", "Show 3x07 HDTV", 1, "07"},
        {"(\\d+) x (\\d+)", "3x07", 2, "07"},  // extended: blanks in the pattern ignored
        {"a(\\s*)b", "a   b", 1, "<null>"},    // a capture of white space only is empty
        {"(a)|(b)", "b", 1, "<null>"},         // unset group
        {"(x)(y)?", "x", 2, "<null>"},
        {"name=(.*)$", "name=  Über Größe  ", 1, "Über Größe"},  // UTF-8
        {"(.)", "\xff\xfe", 1, "<null>"},  // invalid UTF-8 matches nothing that is a character
        {"(", "abc", 0, "<null>"},         // does not compile
        {nullptr, "abc", 0, "<null>"},
        {"(a)", nullptr, 1, "<null>"},
        {"(a)", "", 1, "<null>"},
        {"(a)", "a", -1, "<null>"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "abcdefghij", 9, "i"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "abcdefghij", 10, "<null>"},
        {"(a+)+$", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", 1, "<null>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Capture(c.pattern, c.subject, c.group), c.expected)
            << (c.pattern ? c.pattern : "(null)") << " on " << (c.subject ? c.subject : "(null)")
            << " group " << c.group;
}

TEST(TextMatch, Matches) {
    // "x264 $" matches because blanks in a pattern are ignored. An empty pattern matches any text
    // except an empty one, and a pattern that does not compile counts as no match.
    const struct {
        const char* pattern;
        const char* subject;
        int expected;
    } cases[] = {
        {"hdtv", "Show.HDTV.x264", 1},
        {"^filename\\s*=", "Filename = a.zip", 1},
        {"x264 $", "Show.x264", 1},
        {"xvid", "Show.x264", 0},
        {"[", "abc", 0},
        {nullptr, "abc", 0},
        {"a", nullptr, 0},
        {"", "", 0},
        {"", "abc", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isRegExMatch(c.pattern, c.subject), c.expected)
            << (c.pattern ? c.pattern : "(null)") << " on " << (c.subject ? c.subject : "(null)");
}

TEST(TextMatch, StripAndCopy) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a b \t\n", "a b"}, {"abc", "abc"}, {" \t\r\n\v\f ", ""}, {"", ""}, {"\tx", "x"},
    };
    for (const auto& c : cases) {
        // strstrip writes into its argument, so it gets a copy and not the literal.
        std::string text = c.in;
        char* buffer = text.data();
        // The same pointer comes back even with leading blanks: the text is moved to the front, so
        // a caller can still free what it allocated.
        EXPECT_EQ(strstrip(buffer), buffer);
        EXPECT_STREQ(buffer, c.out) << "'" << c.in << "'";
    }
    EXPECT_EQ(strstrip(nullptr), nullptr);

    Text_Ptr copy(Strdup("feed"));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy.get(), "feed");
    // Empty text gives null like null itself, so callers have to treat null as no text.
    EXPECT_EQ(Strdup(""), nullptr);
    EXPECT_EQ(Strdup(nullptr), nullptr);
}

}  // namespace
