// Query strings and urlencoded bodies, and the limits of a form.
#include "nas/cgi-form.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Feeds urlencoded text to the form parser and checks the name and value pairs it appends, their
// order and the limits set on the form. Pairs_Of copies the parameters into plain pairs, so a
// whole form compares in one step. Limits must be set on the form before it is parsed.
Pairs Pairs_Of(const Cgi_Form& form) {
    Pairs out;
    for (const Cgi_Param& p : form.params)
        out.emplace_back(p.name, p.value);
    return out;
}

TEST(CgiForm, UrlencodedPairsArriveDecoded) {
    // The first equals sign splits a pair, so "x==y" gives "=y". A pair with an empty name is
    // dropped, a repeated name is kept.
    const std::pair<std::string, Pairs> cases[] = {
        {"", {}},
        {"act=torrent-list", {{"act", "torrent-list"}}},
        {"a=1&b=two+words&c=%2F%26%3D", {{"a", "1"}, {"b", "two words"}, {"c", "/&="}}},
        {"flag&empty=&x==y", {{"flag", ""}, {"empty", ""}, {"x", "=y"}}},
        {"&&=skipped&a=1&", {{"a", "1"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"n%00ame=v%00alue", {{"n\0ame"s, "v\0alue"s}}},
        {"a;b=1", {{"a;b", "1"}}},
    };
    for (const auto& [text, want] : cases) {
        Cgi_Form form;
        EXPECT_EQ(Cgi_Parse_Urlencoded(&form, text), 0) << text;
        EXPECT_EQ(Pairs_Of(form), want) << text;
    }
}

TEST(CgiForm, FindGivesTheFirstOfAName) {
    Cgi_Form form;
    ASSERT_EQ(Cgi_Parse_Urlencoded(&form, "id=1&id=2"), 0);
    // Fatal on null, since the next line dereferences the result.
    ASSERT_NE(Cgi_Form_Find(form, "id"), nullptr);
    EXPECT_EQ(Cgi_Form_Find(form, "id")->value, "1");
    EXPECT_EQ(Cgi_Form_Find(form, "ID"), nullptr);
}

TEST(CgiForm, LimitsStopAFloodOfParameters) {
    Cgi_Form many;
    many.limits.max_params = 3;
    EXPECT_EQ(Cgi_Parse_Urlencoded(&many, "a=1&b=2&c=3&d=4"), CGI_E_TOO_MANY);
    EXPECT_EQ(many.params.size(), 3u);

    Cgi_Form big;
    big.limits.max_text_bytes = 10;
    // Name and value both count: 1 + 10 is 11, over 10. The refused pair adds nothing, so the 9
    // bytes below still fit.
    EXPECT_EQ(Cgi_Parse_Urlencoded(&big, "a=1234567890"), CGI_E_TOO_MANY);
    EXPECT_TRUE(big.params.empty());
    EXPECT_EQ(big.text_bytes, 0u);
    EXPECT_EQ(Cgi_Parse_Urlencoded(&big, "a=12345678"), 0);
    EXPECT_EQ(big.text_bytes, 9u);
    Cgi_Form_Truncate(&big, 0);
    EXPECT_EQ(big.text_bytes, 0u);
}

}  // namespace
