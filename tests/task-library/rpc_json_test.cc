// The RPC client's reader of the daemon's replies: the same texts taken or refused as by the
// general JSON reader, into the same tree (printed here as JSON), and nothing left on refusal.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "libcorvex/variant-interface.h"
#include "nas/owner.h"
#include "task-library/rpc-json.h"

namespace {

// The tree as lean JSON without its final line end, "" for an empty record.
std::string Printed(const cx_benc* tree) {
    if (tree->type == 0)
        return "";
    int len = 0;
    Text_Ptr text(cx_bencToStr(tree, CX_FMT_JSON_LEAN, &len));
    std::string printed = text ? std::string(text.get(), static_cast<size_t>(len)) : "(none)";
    if (!printed.empty() && printed.back() == '\n')
        printed.pop_back();
    return printed;
}

std::string Nested(int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
}

TEST(RpcJson, ReadsWhatTheGeneralReaderReads) {
    const struct {
        std::string text;
        int err;
        const char* tree;  // lean JSON of what is read (keys sorted, reals to 4 places)
    } cases[] = {
        {R"({"result":"success","arguments":{"torrents":[]},"tag":6})", 0,
         R"({"arguments":{"torrents":[]},"result":"success","tag":6})"},
        {" \t\r\n[1, -2, 0, -0, 3.5, 1e3, 2E-2, 0.5e+1, 1.] \n", 0,
         "[1,-2,0,0,3.5000,1000,0.0200,5,1]"},
        {"[9223372036854775807,9223372036854775808,-9223372036854775808,-99999999999999999999]", 0,
         "[9223372036854775807,9223372036854775807,-9223372036854775808,-9223372036854775808]"},
        {R"([true,false,null,"",{}])", 0, R"([true,false,"","",{}])"},
        {R"(["a\"b\\c\/d\b\f\n\r\t","\u00e9\u20ac\ud83d\ude00","x\u0000y"])", 0,
         "[\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\",\"\\u00e9\\u20ac\\ud83d\\ude00\",\"x\\u0000y\"]"},
        {R"({"k\u0000cut":1,"k":2,"k":3})", 0, R"({"k":1,"k":2,"k":3})"},
        {"[\"caf\xc3\xa9\"]", 0, "[\"caf\\u00e9\"]"},
        {Nested(512), 0, nullptr},
        // Refused.
        {"", EINVAL, nullptr},
        {"   ", EINVAL, nullptr},
        {"5", EINVAL, nullptr},
        {"\"text\"", EINVAL, nullptr},
        {"{", EILSEQ, nullptr},
        {"[1,]", EILSEQ, nullptr},
        {R"({"a":1,})", EILSEQ, nullptr},
        {"[01]", EILSEQ, nullptr},
        {"[0e5]", EILSEQ, nullptr},
        {"[-]", EILSEQ, nullptr},
        {"[1e]", EILSEQ, nullptr},
        {"[.5]", EILSEQ, nullptr},
        {"[tru]", EILSEQ, nullptr},
        {"[nul]", EILSEQ, nullptr},
        {"[\"a\tb\"]", EILSEQ, nullptr},
        {R"(["\x"])", EILSEQ, nullptr},
        {R"(["\ud83d"])", EILSEQ, nullptr},
        {R"(["\ude00"])", EILSEQ, nullptr},
        {R"(["\u12g4"])", EILSEQ, nullptr},
        {R"({"a" 1})", EILSEQ, nullptr},
        {R"({1:2})", EILSEQ, nullptr},
        {"[1] [2]", EILSEQ, nullptr},
        {"[1] x", EILSEQ, nullptr},
        {"[/* no */1]", EILSEQ, nullptr},
        {std::string("[1,\0 2]", 6), EILSEQ, nullptr},
        {R"(["unterminated)", EILSEQ, nullptr},
        {Nested(513), EILSEQ, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        cx_benc ours;
        const int err = Rpc_Json_Parse(c.text.data(), c.text.size(), &ours);
        EXPECT_EQ(err, c.err);
        cx_benc general;
        const int general_err =
            cx_jsonParse(nullptr, c.text.data(), c.text.size(), &general, nullptr);
        EXPECT_EQ(err == 0, general_err == 0);
        if (err == 0) {
            if (c.tree != nullptr) {
                EXPECT_EQ(Printed(&ours), c.tree);
            }
            EXPECT_EQ(Printed(&ours), Printed(&general));
        } else {
            EXPECT_EQ(ours.type, 0);  // nothing to free
        }
        cx_bencFree(&ours);
        cx_bencFree(&general);
    }
}

}  // namespace
