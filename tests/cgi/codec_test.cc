// Percent-encoding, form decoding and Base64.
#include "nas/cgi-codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Runs three text codecs over tables of input and expected output, compared byte for byte. Strings
// that hold a NUL are built with the s suffix, because a plain literal would end at that byte. The
// encoder writes a space as %20, while the form decoder also reads plus as a space.
TEST(CgiCodec, UrlEncodeKeepsOnlyUnreservedCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Ubuntu-22.04_x~", "Ubuntu-22.04_x~"},
        {"a b+c", "a%20b%2Bc"},
        {"say \"hi\";\r\n", "say%20%22hi%22%3B%0D%0A"},
        {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
        {"\0/%"s, "%00%2F%25"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(URL_Encode(in), out) << in;
}

TEST(CgiCodec, FormDecodeTurnsPlusAndPercentIntoBytes) {
    // In "%%41" the first percent has no two hex digits after it and stays; decoding resumes at
    // the next character, so "%41" still becomes "A".
    const std::pair<std::string, std::string> cases[] = {
        {"a+b", "a b"},       {"%41%62%2b", "Ab+"},
        {"%00x", "\0x"s},     {"100%", "100%"},  // a lone percent stands for itself
        {"%4", "%4"},                            // so does an incomplete escape
        {"%zz%4g", "%zz%4g"},                    // and one that is not hex
        {"%%41", "%A"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(Url_Form_Decode(in), out) << in;
}

TEST(CgiCodec, Base64DecodesStandardTextAndRefusesTheRest) {
    struct Case {
        const char* text;
        int rc;
        std::string bytes;
    };
    const Case cases[] = {
        {"", 0, ""},
        {"aGVsbG8=", 0, "hello"},
        {"aGVs\nbG8h", 0, "hello!"},
        {"AAEC/w==", 0, "\0\1\2\xff"s},
        {"aGVsbG8", -22, ""},       // padding missing
        {"aGVs*G8=", -22, ""},      // not in the alphabet
        {"aGVsbG8=aGk=", -22, ""},  // data after the padding
        {"a", -22, ""},
    };
    for (const Case& c : cases) {
        // Starting from old text shows that success replaces the output and a refusal empties it.
        std::string out = "stale";
        EXPECT_EQ(Base64_Decode(c.text, &out), c.rc) << c.text;
        EXPECT_EQ(out, c.bytes) << c.text;
    }
    EXPECT_EQ(Base64_Decode("aGk=", nullptr), -22);
}

}  // namespace
