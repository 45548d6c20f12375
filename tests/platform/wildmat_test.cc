#include "libcorvex/platform.h"

#include <gtest/gtest.h>

namespace {

struct WildCase {
    const char* text;
    const char* pattern;
    bool match;
};

TEST(Wildmat, MatchesLikeTheShell) {
    // A star also crosses dots and may match nothing, while a question mark takes exactly one
    // character. In a set, a dash beside a letter at either end adds no range: "[a-]" accepts the
    // dash and "[-a]" accepts "a" but not "b".
    const WildCase cases[] = {
        // address whitelists
        {"192.168.1.5", "192.168.*.*", true},
        {"192.168.1.5", "192.168.1.?", true},
        {"192.168.1.50", "192.168.1.?", false},
        {"192.168.1.5", "10.*", false},
        {"192.168.1.5", "[12]92.*", true},
        {"392.168.1.5", "[12]92.*", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.10", false},
        {"127.0.0.10", "127.0.0.1", false},
        // "*"
        {"", "*", true},
        {"anything", "*", true},
        {"", "?", false},
        {"", "", true},
        {"a", "", false},
        {"abc", "a**c", true},
        {"abc", "a*", true},
        {"abc", "*c", true},
        {"abc", "*b", false},
        {"abcbd", "*b*d", true},
        {"ab", "ab*", true},
        {"a", "a*b", false},
        // escapes
        {"abc", "a\\bc", true},
        {"a*c", "a\\*c", true},
        {"abc", "a\\*c", false},
        {"a\\", "a\\", true},  // a trailing backslash stands for itself
        // sets
        {"b", "[a-c]", true},
        {"d", "[a-c]", false},
        {"d", "[^a-c]", true},
        {"b", "[^a-c]", false},
        {"-", "[a-]", true},
        {"x", "[]", false},
        {"x", "[^]", true},
        {"-", "[-]", false},
        {"a", "[-a]", true},
        {"b", "[-a]", false},
        {"a", "[a", false},             // an unterminated set matches nothing
        {"\xe9", "[\xe0-\xef]", true},  // ranges compare bytes, above 127 too
        {"A", "a", false},
    };
    for (const WildCase& c : cases)
        EXPECT_EQ(cx_wildmat(c.text, c.pattern), c.match)
            << "text \"" << c.text << "\" pattern \"" << c.pattern << "\"";
}

TEST(Wildmat, RefusesMissingArguments) {
    EXPECT_FALSE(cx_wildmat(nullptr, "*"));
    EXPECT_FALSE(cx_wildmat("a", nullptr));
}

TEST(Wildmat, ManyStarsOnLongTextFinishQuickly) {
    // Gives up once the text runs out instead of trying every split of it.
    std::string text(100000, 'a');
    // The text has no "b", so the pattern can fail only at its last part, after eight stars have
    // each found an "a". Retrying every split from there would take far too long.
    EXPECT_FALSE(cx_wildmat(text.c_str(), "*a*a*a*a*a*a*a*a*b"));
    // The joined string is a temporary that lives until the end of this statement, so its pointer
    // stays valid during the call.
    EXPECT_TRUE(cx_wildmat((text + "b").c_str(), "*a*a*a*a*a*a*a*a*b"));
}

}  // namespace
