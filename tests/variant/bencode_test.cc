// The bencode reader and writer, golden files, trees nested a million levels deep, and the
// readers' nesting limit.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>

#include <event2/buffer.h>

#include "libcorvex/bencode.h"
#include "tests/variant/tree.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string golden(const char* name) {
    return readFile(std::string(GOLDEN_DIR) + "/" + name);
}

struct ParseCase {
    std::string input;
    int result;
    std::string lean;  // the value as lean JSON, on success
    size_t end;        // where the value ended, on success
};

TEST(BencodeParse, Table) {
    ParseCase const cases[] = {
        {"", 1, "", 0},
        {"   ", 1, "", 0},
        {"l", 1, "", 0},
        {"d1:a", 1, "", 0},
        {"e", EILSEQ, "", 0},
        {"i42e", 0, "[42]", 4},
        {"i42", EILSEQ, "", 0},
        {"ie", 0, "[0]", 2},
        {"i-0e", 0, "[0]", 4},
        {"i00e", 0, "[0]", 4},
        {"i03e", EILSEQ, "", 0},
        {"i-03e", 0, "[-3]", 5},
        {"i-e", EILSEQ, "", 0},
        {"i1xe", EILSEQ, "", 0},
        {"i9223372036854775807e", 0, "[9223372036854775807]", 21},
        {"i-9223372036854775808e", 0, "[-9223372036854775808]", 22},
        {"i9223372036854775808e", EILSEQ, "", 0},
        {"4:spam", 0, "[\"spam\"]", 6},
        {"5:spam", EILSEQ, "", 0},
        {"04:spam", 0, "[\"spam\"]", 7},
        {"4spam", EILSEQ, "", 0},
        {"99999999999999999999999:x", EILSEQ, "", 0},
        {"d3:fooi1ee", 0, "[{\"foo\":1}]", 10},
        {"di1ei2ee", EILSEQ, "", 0},
        {"dli1eei2ee", EILSEQ, "", 0},
        {"d3:fooe", EILSEQ, "", 0},
        {"i1ei2e", 0, "[1]", 3},
        {"xx4:spam", 0, "[\"spam\"]", 8},
        {"d1:b0:1:a0:e", 0, "[{\"b\":\"\",\"a\":\"\"}]", 12},
        {"l4:spami-1eli2eedee", 0, "[[\"spam\",-1,[2],{}]]", 19},
        {"lli1eee", 0, "[[[1]]]", 7},
        {"lee", 0, "[[]]", 2},
    };
    for (const ParseCase& c : cases) {
        Tree t;
        t.b.type = CX_TYPE_INT;  // stale content is forgotten
        char* end = nullptr;
        int const err = cx_bencLoad(c.input.data(), c.input.size(), &t.b, &end);
        EXPECT_EQ(c.result, err) << c.input;
        if (err != 0) {
            EXPECT_EQ(0, t.b.type) << "left empty after a failure: " << c.input;
            continue;
        }
        // Wrapped in a list so that scalars print as JSON too (the lean writer does not
        // sort this way round: keys keep their sorted order).
        Tree wrap;
        cx_bencInitList(&wrap.b, 1);
        *cx_bencListAdd(&wrap.b) = t.b;
        memset(&t.b, 0, sizeof(t.b));
        std::string lean = toText(&wrap.b, CX_FMT_JSON_LEAN);
        lean.pop_back();
        if (c.input != "d1:b0:1:a0:e") {
            EXPECT_EQ(c.lean, lean) << c.input;
        } else {
            // Keys are stored in the order met (the writer sorts them).
            const char* key = nullptr;
            cx_benc* val = nullptr;
            ASSERT_TRUE(cx_bencDictChild(cx_bencListChild(&wrap.b, 0), 0, &key, &val));
            EXPECT_STREQ("b", key);
        }
        EXPECT_EQ(c.end, static_cast<size_t>(end - c.input.data())) << c.input;
    }
}

TEST(BencodeParse, PartsReportTheirEnd) {
    std::string const text = "i-12e4:spamrest";
    auto const* p = reinterpret_cast<const uint8_t*>(text.data());
    auto const* const end = p + text.size();
    int64_t v = 0;
    ASSERT_EQ(0, cx_bencParseInt(p, end, &p, &v));
    EXPECT_EQ(-12, v);
    const uint8_t* str = nullptr;
    size_t len = 0;
    ASSERT_EQ(0, cx_bencParseStr(p, end, &p, &str, &len));
    EXPECT_EQ("spam", std::string(reinterpret_cast<const char*>(str), len));
    EXPECT_EQ("rest", std::string(reinterpret_cast<const char*>(p)));
}

// Every prefix of a valid document fails cleanly (the tree released, the record empty), and
// the whole document reads.
TEST(BencodeParse, EveryTruncationFailsCleanly) {
    std::string const text = golden("mixed.benc");
    for (size_t n = 0; n < text.size(); ++n) {
        Tree t;
        int const err = cx_bencLoad(text.data(), n, &t.b, nullptr);
        EXPECT_NE(0, err) << n;
        EXPECT_EQ(0, t.b.type) << n;
    }
    Tree t;
    EXPECT_EQ(0, cx_bencLoad(text.data(), text.size(), &t.b, nullptr));
}

// The tree of the golden files: every type, keys out of order, escapes and edge reals.
void buildMixed(cx_benc* top) {
    cx_bencInitDict(top, 4);
    cx_bencDictAddStr(top, "b", "x");
    cx_benc* a = cx_bencDictAddList(top, "a", 0);
    cx_bencListAddInt(a, 1);
    cx_bencListAddInt(a, -5);
    cx_bencListAddBool(a, true);
    cx_bencListAddReal(a, 0.25);
    cx_bencListAddStr(a, "\xc3\xa9");
    cx_bencListAddRaw(a, "q\"\\/\t\x01", 6);
    cx_bencListAddList(a, 0);
    cx_bencListAddDict(a, 0);
    cx_benc* ab = cx_bencDictAddDict(top, "ab", 0);
    cx_bencDictAddReal(ab, "z", 3000000000.0);
    cx_bencDictAddReal(ab, "y", -1.5);
    cx_bencDictAddInt(top, "n", INT64_MIN);
}

TEST(VariantWriters, GoldenFilesInEveryMode) {
    Tree t;
    buildMixed(&t.b);
    EXPECT_EQ(golden("mixed.benc"), toText(&t.b, CX_FMT_BENC));
    EXPECT_EQ(golden("mixed.json"), toText(&t.b, CX_FMT_JSON));
    EXPECT_EQ(golden("mixed.lean.json"), toText(&t.b, CX_FMT_JSON_LEAN));
    EXPECT_EQ("", toText(&t.b, static_cast<cx_fmt_mode>(3)));
    struct evbuffer* buf = cx_bencToBuf(&t.b, CX_FMT_JSON);
    std::string const fromBuf(reinterpret_cast<const char*>(evbuffer_pullup(buf, -1)),
                              evbuffer_get_length(buf));
    evbuffer_free(buf);
    EXPECT_EQ(golden("mixed.json"), fromBuf);

    Tree nested;
    ASSERT_EQ(0, parseJson(R"({"b":{},"a":[1,2]})", &nested.b));
    EXPECT_EQ(golden("nested.json"), toText(&nested.b, CX_FMT_JSON));
    EXPECT_EQ(golden("nested.lean.json"), toText(&nested.b, CX_FMT_JSON_LEAN));
    EXPECT_EQ(golden("nested.benc"), toText(&nested.b, CX_FMT_BENC));
}

TEST(VariantWriters, ScalarsAndEmptyValues) {
    struct Case {
        const char* json;  // the value, read as JSON
        const char* benc;
        const char* indented;
    } const cases[] = {
        {"[-5]", "li-5ee", "[\n    -5\n]\n"},
        {"[true]", "li1ee", "[\n    true\n]\n"},
        {"[0.25]", "l8:0.250000e", "[\n    0.2500\n]\n"},
        {"[\"\"]", "l0:e", "[\n    \"\"\n]\n"},
        {"[]", "le", "[\n]\n"},
        {"{\"b\":1,\"a\":2,\"ab\":3}", "d1:ai2e2:abi3e1:bi1ee",
         "{\n    \"a\": 2, \n    \"ab\": 3, \n    \"b\": 1\n}\n"},
    };
    for (const Case& c : cases) {
        Tree t;
        ASSERT_EQ(0, parseJson(c.json, &t.b)) << c.json;
        EXPECT_EQ(c.benc, toText(&t.b, CX_FMT_BENC)) << c.json;
        EXPECT_EQ(c.indented, toText(&t.b, CX_FMT_JSON)) << c.json;
    }
    // Empty records inside containers are left out (a dictionary pair whole), so the output
    // stays well-formed in every mode.
    Tree holes;
    cx_bencInitDict(&holes.b, 0);
    cx_bencDictAdd(&holes.b, "a")->type = 0;
    cx_benc* list = cx_bencDictAddList(&holes.b, "b", 0);
    cx_bencListAdd(list)->type = 0;
    cx_bencListAddInt(list, 1);
    cx_bencListAdd(list)->type = 0;
    cx_bencDictAdd(&holes.b, "c")->type = 0;
    cx_bencDictAddDict(&holes.b, "d", 0);
    cx_bencDictAdd(cx_bencDictFind(&holes.b, "d"), "x")->type = 0;
    EXPECT_EQ("d1:bli1ee1:ddee", toText(&holes.b, CX_FMT_BENC));
    EXPECT_EQ("{\"b\":[1],\"d\":{}}\n", toText(&holes.b, CX_FMT_JSON_LEAN));
    EXPECT_EQ("{\n    \"b\": [\n        1\n    ], \n    \"d\": {\n    }\n}\n",
              toText(&holes.b, CX_FMT_JSON));

    cx_benc empty;
    memset(&empty, 0, sizeof(empty));
    EXPECT_EQ("", toText(&empty, CX_FMT_JSON)) << "nothing written, no final line feed";
    EXPECT_EQ("", toText(&empty, CX_FMT_BENC));
}

// A .torrent written by another program (keys in byte order) reads and writes back byte for
// byte: the info-hash depends on it.
TEST(VariantWriters, TorrentRoundTripIsByteIdentical) {
    std::string const text = golden("sample.torrent");
    ASSERT_FALSE(text.empty());
    Tree t;
    ASSERT_EQ(0, cx_bencLoad(text.data(), text.size(), &t.b, nullptr));
    EXPECT_EQ(text, toText(&t.b, CX_FMT_BENC));
    cx_benc* info = nullptr;
    ASSERT_TRUE(cx_bencDictFindDict(&t.b, "info", &info));
}

// A list nested depth levels deep, built in code: the readers refuse such nesting, but trees
// the program builds itself may be as deep as memory allows.
void buildNestedLists(cx_benc* top, size_t depth) {
    cx_bencInitList(top, 1);
    cx_benc* inner = top;
    for (size_t level = 1; level < depth; ++level)
        inner = cx_bencListAddList(inner, 1);
}

// A million nested lists: written in every mode but the indented one (whose output grows with
// the square of the depth), merged and freed, all within the default 8 MB stack.
TEST(VariantDeep, MillionNestedLists) {
    size_t const depth = 1000000;
    std::string text(depth, 'l');
    text.append(depth, 'e');
    Tree t;
    buildNestedLists(&t.b, depth);
    EXPECT_EQ(text, toText(&t.b, CX_FMT_BENC));
    std::string lean = toText(&t.b, CX_FMT_JSON_LEAN);
    EXPECT_EQ(2 * depth + 1, lean.size());

    Tree merged;
    cx_bencInitDict(&merged.b, 0);
    Tree wrapper;
    cx_bencInitDict(&wrapper.b, 1);
    buildNestedLists(cx_bencDictAdd(&wrapper.b, "deep"), depth);
    cx_bencMergeDicts(&merged.b, &wrapper.b);
    EXPECT_EQ(2 * depth + 10, toText(&merged.b, CX_FMT_JSON_LEAN).size());
}

// Outside input nested deeper than the limit is a parse error for both readers, found as soon
// as the limit is passed: a million levels cost no more than 513.
TEST(VariantDeep, ReadersRefuseNestingBeyondTheLimit) {
    struct Form {
        const char* name;
        std::string open, leaf, close;  // leaf: the innermost dictionary's value
        bool json;
    };
    Form const forms[] = {
        {"bencode lists", "l", "", "e", false},
        {"bencode dicts", "d1:k", "i0e", "e", false},
        {"json arrays", "[", "", "]", true},
        {"json objects", "{\"k\":", "0", "}", true},
    };
    struct Depth {
        size_t levels;
        bool closed;
        int result;
    };
    Depth const depths[] = {
        {1, true, 0},
        {CX_BENC_MAX_DEPTH, true, 0},
        {CX_BENC_MAX_DEPTH + 1, true, EILSEQ},
        {1000000, true, EILSEQ},
        {10000000, false, EILSEQ},  // an unclosed body of 10 to 50 MB
    };
    for (const Form& form : forms) {
        for (const Depth& d : depths) {
            std::string text;
            text.reserve(d.levels * (form.open.size() + form.close.size()) + 2);
            for (size_t i = 0; i < d.levels; ++i)
                text += form.open;
            text += form.leaf;
            if (d.closed)
                for (size_t i = 0; i < d.levels; ++i)
                    text += form.close;
            Tree t;
            int const rc = form.json ? parseJson(text, &t.b)
                                     : cx_bencLoad(text.data(), text.size(), &t.b, nullptr);
            EXPECT_EQ(d.result, rc) << form.name << " " << d.levels;
        }
    }
}

TEST(VariantDeep, IndentationBeyond255Levels) {
    size_t const depth = 300;
    std::string text(depth, '[');
    text.append(depth, ']');
    Tree t;
    ASSERT_EQ(0, parseJson(text, &t.b));
    std::string const out = toText(&t.b, CX_FMT_JSON);
    // The innermost closing bracket is indented by 4 spaces for each of the 299 levels around.
    std::string const inner = "[\n" + std::string(4 * (depth - 1), ' ') + "]";
    EXPECT_NE(std::string::npos, out.find(inner));
    Tree back;
    EXPECT_EQ(0, parseJson(out, &back.b));
}

}  // namespace

namespace {

// Numbers are read and written the same under a decimal-comma locale, and the process locale
// is never switched to get there. The German locale is built into a private folder (LOCPATH).
TEST(VariantLocale, DecimalCommaChangesNothing) {
    char dir[] = "/tmp/variant-locale-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string const command =
        std::string("localedef -i de_DE -f UTF-8 '") + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
    int const status = system(command.c_str());
    setenv("LOCPATH", dir, 1);
    bool const ready = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) <= 1 &&
                       setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    if (!ready) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
    }
    char check[8];
    snprintf(check, sizeof(check), "%.1f", 1.5);
    EXPECT_STREQ("1,5", check);

    Tree t;
    buildMixed(&t.b);
    EXPECT_EQ(golden("mixed.benc"), toText(&t.b, CX_FMT_BENC));
    EXPECT_EQ(golden("mixed.json"), toText(&t.b, CX_FMT_JSON));
    Tree read;
    ASSERT_EQ(0, parseJson("[1.5, \"0.25\"]", &read.b));
    double d = 0;
    EXPECT_TRUE(cx_bencGetReal(cx_bencListChild(&read.b, 0), &d));
    EXPECT_EQ(1.5, d);
    EXPECT_TRUE(cx_bencGetReal(cx_bencListChild(&read.b, 1), &d));
    EXPECT_EQ(0.25, d);
    EXPECT_STREQ("de_DE.UTF-8", setlocale(LC_NUMERIC, nullptr));

    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    std::filesystem::remove_all(dir);
}

}  // namespace
