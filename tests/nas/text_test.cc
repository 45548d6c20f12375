/*
 * Checks three separate text helpers: escaping for single-quoted shell arguments, encryption of
 * strings under a key, and a regular expression wrapper. None of them needs a NAS root here.
 * Escaped text is also run through a real shell, and encrypted text is decrypted, tried with a
 * wrong key and then altered.
 */
#include "nas/nas.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(NasText, EscapesForSingleQuotedShellArguments) {
    // Nothing can be escaped inside single quotes, so each quote becomes four characters: close,
    // backslash, quote, reopen. The caller adds the outer pair. Dollar signs, backticks and double
    // quotes stay as they are because the shell takes them literally there.
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"it's", "it'\\''s"},
        {"''", "'\\'''\\''"},
        {"$(x) `y` \"z\"", "$(x) `y` \"z\""},
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_EQ(Escaped_For_Single_Quote_Rounded_String(c.in, out, sizeof out), 0) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
    char small[5];
    // "a'b" grows to six characters plus the terminator, seven bytes in all, so five are too few.
    EXPECT_EQ(Escaped_For_Single_Quote_Rounded_String("a'b", small, sizeof small), -75);
    // What the shell makes of it is the text itself.
    const std::string nasty = "a'; touch /tmp/pwned; echo '";
    char escaped[256];
    ASSERT_EQ(Escaped_For_Single_Quote_Rounded_String(nasty.c_str(), escaped, sizeof escaped), 0);
    // printf %s adds no newline, so the output has to equal the text exactly.
    FILE* p = popen(("printf %s '" + std::string(escaped) + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char got[256] = {};
    ASSERT_NE(fgets(got, sizeof got, p), nullptr);
    pclose(p);
    EXPECT_EQ(std::string(got), nasty);
}

TEST(NasText, EnciphersAndDeciphersWithAKey) {
    const char* key = "w83n.57e/6hq1";
    const char* texts[] = {"", "p@ss word", "ünïcødé 密码", "a'\"\\\n"};
    for (const char* text : texts) {
        char* cipher = nullptr;
        ASSERT_EQ(Encrypt_Str(text, key, &cipher), 0);
        // Searching for an empty string always succeeds, so the empty text is replaced by a byte
        // that must not occur in the cipher text.
        EXPECT_EQ(std::string(cipher).find(text[0] ? text : "\x01"), std::string::npos);
        char* again = nullptr;
        ASSERT_EQ(Encrypt_Str(text, key, &again), 0);
        EXPECT_STRNE(cipher, again);  // salted: equal secrets do not look equal
        char* plain = nullptr;
        ASSERT_EQ(Decrypt_Str(cipher, key, &plain), 0);
        EXPECT_STREQ(plain, text);
        free(plain);
        plain = nullptr;
        // A wrong key is reported instead of yielding garbage, and plain stays null, so there is
        // nothing to free.
        EXPECT_EQ(Decrypt_Str(cipher, "another key", &plain), -74);
        EXPECT_EQ(plain, nullptr);
        std::string altered = cipher;
        // Picks a replacement that differs from the character already there, so the text really
        // changes.
        altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
        EXPECT_LT(Decrypt_Str(altered.c_str(), key, &plain), 0);
        free(cipher);
        free(again);
    }
    char* plain = nullptr;
    const char* bad[] = {"", "not base64!", "AAAA",
                         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
    for (const char* text : bad)
        EXPECT_EQ(Decrypt_Str(text, key, &plain), -22) << text;
    EXPECT_EQ(Encrypt_Str("x", "", &plain), -22);
    EXPECT_EQ(Encrypt_Str(std::string(70000, 'x').c_str(), key, &plain), -22);
}

TEST(NasRegex, MatchesWithOptionsAndGroups) {
    // rc is 1 for a match, 0 for none and negative when matching could not be completed. The
    // nested (a+)+$ backtracks exponentially on a long run of a's followed by "!", and gives -7
    // instead of running on.
    struct Case {
        const char* pattern;
        int options;
        const char* subject;
        int rc;
    } const cases[] = {
        {"^ERROR: Wrong password : ", 0, "ERROR: Wrong password : a.zip", 1},
        {"^ERROR: Wrong password : ", 0, "x ERROR: Wrong password : a.zip", 0},
        {"s(\\d+)e(\\d+)", Emulated_Regex::CASELESS, "Show.S01E02.mkv", 1},
        {"s (\\d+) e (\\d+)  # extended", Emulated_Regex::CASELESS | Emulated_Regex::EXTENDED,
         "S01E02", 1},
        {"^b$", 0, "a\nb", 0},
        {"^b$", Emulated_Regex::MULTILINE, "a\nb", 1},
        {"é.", Emulated_Regex::UTF8, "café!", 1},
        // Invalid UTF-8 in a subject is no error; an invalid byte matches nothing.
        {"caf", Emulated_Regex::UTF8, "\xff caf\xe9", 1},
        {"caf.", Emulated_Regex::UTF8, "caf\xff", 0},
        {"(a+)+$", 0, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", -7},
    };
    for (const Case& c : cases) {
        Emulated_Regex re(c.pattern, c.options);
        ASSERT_TRUE(re.Is_Valid()) << c.pattern << ": " << re.Error_Text();
        EXPECT_EQ(re.Match(c.subject), c.rc) << c.pattern << " on " << c.subject;
    }
    // The lazy (.+?) leaves the closing quote and the line end to the optional parts after it, so
    // group 2 is the bare file name.
    Emulated_Regex re(
        "Content-Disposition:\\s*(inline|attachment);\\s*filename=\"?(.+?)\"?;?\\r?\\n?$", 0);
    std::vector<std::string> groups;
    const std::string header = "Content-Disposition: attachment; filename=\"a b.iso\"\r\n";
    ASSERT_EQ(re.Match(header.c_str(), header.size(), &groups), 1);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[1], "attachment");
    EXPECT_EQ(groups[2], "a b.iso");
    Emulated_Regex optional("(a)|(b)", 0);
    ASSERT_EQ(optional.Match("b", 1, &groups), 1);
    // Group 0 is the whole match. Group 1 took no part but keeps its place as an empty string, so
    // group numbers remain valid indexes.
    EXPECT_EQ(groups, (std::vector<std::string>{"b", "", "b"}));

    Emulated_Regex broken("(unclosed", 0);
    EXPECT_FALSE(broken.Is_Valid());
    EXPECT_FALSE(broken.Error_Text().empty());
    EXPECT_EQ(broken.Match("x"), -22);
    Emulated_Regex ok("x", 0);
    EXPECT_EQ(ok.Match(nullptr), -22);
}

}  // namespace
