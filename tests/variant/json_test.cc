// The JSON reader and the JSON writer's numbers and strings, and UTF-8 validation.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "libcorvex/ConvertUTF.h"
#include "libcorvex/JSON_parser.h"
#include "libcorvex/json.h"
#include "tests/variant/tree.h"

namespace {

// Checks the JSON reader, the JSON writer and the Unicode conversions by comparing exact texts and
// result codes. Reader cases are written back as lean JSON, so a tree left half built by an error
// can be compared as well. Writer cases come from hand-made tables, from random numbers set
// against printf, and from seeded random trees whose texts are folded into one digest. That digest
// depends on the order of random draws and of the two output modes, so a change to the generator
// changes it as much as a change to the writer does.
struct ReadCase {
    std::string input;
    int result;
    std::string lean;  // what was built, as lean JSON ("" for nothing)
};

TEST(JsonRead, Table) {
    // EINVAL is for input in which no list or dictionary begins, such as "1" or blanks; EILSEQ is
    // for text that goes wrong after one has begun. What was finished before the error stays in
    // the tree. A number is finished only by a comma or a closing bracket or brace: "[1,2" leaves
    // [1], and "[1 2]" leaves [].
    ReadCase const cases[] = {
        {"{}", 0, "{}"},
        {" [ ] \r\n\t", 0, "[]"},
        {"1", EINVAL, ""},
        {"\"s\"", EINVAL, ""},
        {"", EINVAL, ""},
        {"    ", EINVAL, ""},
        {R"({"a":1,"a":2})", 0, R"({"a":1,"a":2})"},
        {R"({"n":null})", 0, R"({"n":""})"},
        {"[1.5,-0,2e3,100000000000000000000,-100000000000000000000]", 0,
         "[1.5000,0,2000,9223372036854775807,-9223372036854775808]"},
        {R"(["\ud83d\ude00"])", 0, R"(["\ud83d\ude00"])"},
        {R"(["\u00e9\u0041\u0000x"])", 0, R"(["\u00e9A\u0000x"])"},
        {R"(["\ude00"])", EILSEQ, "[]"},
        {R"(["\ud83d"])", EILSEQ, "[]"},
        {R"(["\ud83dx"])", EILSEQ, "[]"},
        {R"(["\ud83d\u0041"])", EILSEQ, "[]"},
        {R"(["\b\f\n\r\t\/\\\""])", 0, R"(["\b\f\n\r\t/\\\""])"},
        {R"(["\x"])", EILSEQ, "[]"},
        {"[\"a\tb\"]", EILSEQ, "[]"},
        {"{} x", EILSEQ, "{}"},
        {"[1,2", EILSEQ, "[1]"},
        {"[1,2,", EILSEQ, "[1,2]"},
        {"{\"a\":{\"b\":[", EILSEQ, "{\"a\":{\"b\":[]}}"},
        {"{\"a\"", EILSEQ, "{}"},
        {"[", EILSEQ, "[]"},
        {R"({"a":1,})", EILSEQ, R"({"a":1})"},
        {"[1,]", EILSEQ, "[1]"},
        {"[1.]", 0, "[1]"},
        {"[1.e5]", 0, "[100000]"},
        {"[0e5]", EILSEQ, "[]"},
        {"[01]", EILSEQ, "[]"},
        {"[-]", EILSEQ, "[]"},
        {"[1 2]", EILSEQ, "[]"},
        {"[true,false,null]", 0, "[true,false,\"\"]"},
        {"[True]", EILSEQ, "[]"},
        {"[nul]", EILSEQ, "[]"},
        {"[1]]", EILSEQ, "[1]"},
        {"[1}", EILSEQ, "[1]"},
        {"{\"a\" 1}", EILSEQ, "{}"},
        {"{1:2}", EILSEQ, "{}"},
        {"[/* c */1]", EILSEQ, "[]"},
        {"[1e999,-1e999]", 0, "[null,null]"},
        {"[\"\xff\xfe\"]", 0, "[\"\"]"},
    };
    for (const ReadCase& c : cases) {
        Tree t;
        t.b.type = CX_TYPE_STR;  // stale content: must be forgotten, never freed
        const uint8_t* end = nullptr;
        int const err = cx_jsonParse("test", c.input.data(), c.input.size(), &t.b, &end);
        EXPECT_EQ(c.result, err) << c.input;
        std::string lean = toText(&t.b, CX_FMT_JSON_LEAN);
        // A built tree's text ends in a newline, which the table leaves out. A value of no type
        // gives empty text, on which pop_back must not be called.
        if (!lean.empty()) {
            lean.pop_back();
        }
        EXPECT_EQ(c.lean, lean) << c.input;
        // Even after an error the value must be empty or a proper container, because Tree's
        // destructor frees it whatever the result was.
        EXPECT_TRUE(t.b.type == 0 || cx_bencIsList(&t.b) || cx_bencIsDict(&t.b)) << c.input;
    }
}

TEST(JsonRead, DuplicateKeyLookupFindsTheFirst) {
    Tree t;
    ASSERT_EQ(0, parseJson(R"({"a":1,"a":2})", &t.b));
    int64_t v = 0;
    EXPECT_TRUE(cx_bencDictFindInt(&t.b, "a", &v));
    EXPECT_EQ(1, v);
}

TEST(JsonRead, ErrorNamesLineColumnAndStopPosition) {
    cx_setMessageLevel(CX_MSG_ERR);
    std::string const text = "{\"a\":\n\"x\ty\"}";
    Tree t;
    testing::internal::CaptureStderr();
    const uint8_t* end = nullptr;
    EXPECT_EQ(EILSEQ, cx_jsonParse("file.json", text.data(), text.size(), &t.b, &end));
    std::string const log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              log.find("JSON parser failed in file.json at line 2, column 3: \"\ty\"}\""))
        << log;
    EXPECT_EQ('\t', *end);
}

TEST(JsonParser, DepthLimitAndComments) {
    JSON_config config;
    init_JSON_config(&config);
    // With a depth of 3 two brackets may be open and the third is refused, so the limit is one
    // more than the nesting it allows.
    config.depth = 3;
    JSON_parser jc = new_JSON_parser(&config);
    EXPECT_EQ(1, JSON_parser_char(jc, '['));
    EXPECT_EQ(1, JSON_parser_char(jc, '['));
    EXPECT_EQ(0, JSON_parser_char(jc, '['));
    delete_JSON_parser(jc);

    config.depth = -1;
    config.allow_comments = 1;
    jc = new_JSON_parser(&config);
    // Characters are fed one at a time. With comments allowed they may stand before the first
    // bracket and between tokens, whereas the table above shows cx_jsonParse refusing them.
    for (char c : std::string("/* a */[1 /**/, 2]")) {
        ASSERT_EQ(1, JSON_parser_char(jc, c)) << c;
    }
    EXPECT_TRUE(JSON_parser_done(jc));
    delete_JSON_parser(jc);

    EXPECT_TRUE(JSON_parser_is_legal_white_space_string(" \t\r\n"));
    EXPECT_FALSE(JSON_parser_is_legal_white_space_string(" x"));
}

// The returned length sets the string's size, so no terminator is relied on. The largest double
// has 309 digits before the point; with sign, point and four decimals that makes 315 characters,
// which fit in the buffer.
std::string realText(double d) {
    char buf[400];
    return std::string(buf, cx_jsonRealText(d, buf, sizeof(buf)));
}

TEST(JsonWrite, Reals) {
    struct Case {
        double value;
        const char* text;
    } const cases[] = {
        {2.0, "2"},
        {2.000001, "2"},
        {0.12349, "0.1234"},
        {-1.5, "-1.5000"},
        {0.25, "0.2500"},
        {-0.000001, "0"},
        {-0.00002, "-0.0000"},
        {1.99999, "1.9999"},
        {3000000000.0, "3000000000.0000"},
        {-3000000000.5, "-3000000000.5000"},
        {2147483647.0, "2147483647"},
        {-2147483648.0, "-2147483648"},
        {2147483648.0, "2147483648.0000"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, realText(c.value)) << c.value;
    }
    char huge[512];
    snprintf(huge, sizeof(huge), "%.4f", 1e300);
    EXPECT_EQ(huge, realText(1e300));
}

// The writer's own number texts against the C library's printf in the "C" locale.
TEST(JsonWrite, RealsMatchPrintfOnRandomValues) {
    // The fixed seed makes a failing value come back on the next run.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> small(-1e6, 1e6);
    for (int i = 0; i < 20000; ++i) {
        // Odd rounds stay within a million of zero; even rounds multiply by 2 to the power 0 to
        // 79, reaching about 6e29, far beyond 64-bit integers.
        double const d = i % 2 ? small(rng) : std::ldexp(small(rng), static_cast<int>(rng() % 80));
        Tree t;
        cx_bencInitReal(&t.b, d);
        char expected[512];
        int const n = snprintf(expected, sizeof(expected), "%f", d);
        std::string const benc = toText(&t.b, CX_FMT_BENC);
        // Bencode has no real type, so a real is written as a string of its %f text with the
        // length in front.
        ASSERT_EQ(std::to_string(n) + ":" + expected, benc) << d;
        // The range tests must come first, since casting a double that does not fit to int is
        // undefined. The lower bound is -2147483649 because a value such as -2147483648.5 still
        // truncates to the smallest int. Values this close to an integer are written without
        // decimals, so the %.4f text below would not match them.
        if (d > -2147483649.0 && d < 2147483648.0 && std::fabs(d - (int)d) < 0.00001) {
            continue;
        }
        // cx_truncd cuts to four decimals first, so that printf does not round the last digit up.
        snprintf(expected, sizeof(expected), "%.4f", cx_truncd(d, 4));
        ASSERT_EQ(expected, realText(d)) << d;
    }
}

TEST(JsonWrite, Strings) {
    struct Case {
        std::string raw;
        std::string json;
    } const cases[] = {
        {"\xc3\xa9", R"("\u00e9")"},
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
        {"a\xff"
         "b",
         R"("ab")"},
        {"\x01", R"("\u0001")"},
        {"a/b", R"("a/b")"},
        {"", R"("")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x7f", "\"\x7f\""},
        {"\xe2\x82", R"("")"},
        {"\xed\xa0\x80", R"("")"},
        {"\xc0\x80"
         "x",
         R"("x")"},
        {"\xe2\x82\xac", R"("\u20ac")"},
    };
    for (const Case& c : cases) {
        Tree t;
        // The length is passed along, so a string holding only a NUL byte reaches the writer
        // whole.
        cx_bencInitRaw(&t.b, c.raw.data(), c.raw.size());
        EXPECT_EQ(c.json + "\n", toText(&t.b, CX_FMT_JSON_LEAN)) << c.json;
    }
}

// Plain text is tested and copied a word at a time, the last word overlapping: a byte that needs
// care is caught at every place of strings of every length up to three words.
TEST(JsonWrite, StringsOfEveryLengthWithOneByteThatNeedsCare) {
    // 0x7f and the space are there as the opposite check: they lie next to bytes that need care
    // but must pass unchanged.
    struct Special {
        std::string raw;
        std::string json;
    } const specials[] = {
        {"\"", R"(\")"},           {"\\", R"(\\)"}, {"\n", R"(\n)"},  {"\x1f", R"(\u001f)"},
        {"\xc3\xa9", R"(\u00e9)"}, {"\xff", ""},    {"\x7f", "\x7f"}, {" ", " "},
    };
    for (size_t len = 0; len <= 24; ++len) {
        std::string const plain(len, 'a');
        Tree t;
        cx_bencInitRaw(&t.b, plain.data(), plain.size());
        EXPECT_EQ("\"" + plain + "\"\n", toText(&t.b, CX_FMT_JSON_LEAN)) << len;
        for (const Special& special : specials) {
            // When at equals len the special byte comes last, after all the plain text. The text
            // before it is all a and the text after it all b, so a copy that is shifted, lost or
            // repeated around the special byte shows in the result.
            for (size_t at = 0; at <= len; ++at) {
                std::string const raw =
                    std::string(at, 'a') + special.raw + std::string(len - at, 'b');
                std::string const json = "\"" + std::string(at, 'a') + special.json +
                                         std::string(len - at, 'b') + "\"\n";
                Tree s;
                cx_bencInitRaw(&s.b, raw.data(), raw.size());
                EXPECT_EQ(json, toText(&s.b, CX_FMT_JSON_LEAN)) << special.json << " at " << at;
            }
        }
    }
}

// Nesting deeper than the lines the writer copies whole: lists and dictionaries taking turns,
// each holding the next level and a number, written in both forms, every line's indentation
// and every comma in place.
TEST(JsonWrite, DeepNestingIndentsEveryLevel) {
    int const depth = 13;
    Tree t;
    cx_bencInitList(&t.b, 2);
    cx_benc* level = &t.b;
    for (int d = 1; d < depth; ++d) {
        // next points into level's own array. Room for two entries is asked for up front, so that
        // adding the number afterwards does not make the array grow and move next away.
        cx_benc* next =
            cx_bencIsList(level) ? cx_bencListAddDict(level, 2) : cx_bencDictAddList(level, "k", 2);
        if (cx_bencIsList(level))
            cx_bencListAddInt(level, d);
        else
            cx_bencDictAddInt(level, "z", d);
        level = next;
    }
    cx_bencListAddInt(level, depth);  // the deepest level is a list (depth is odd)
    std::string indented = "1";
    std::string lean = "1";
    // Builds the expected text from the innermost level outwards, each round wrapping the text of
    // the round before. The contents of level d are indented by 4 * d spaces and its closing
    // bracket by 4 less: at level 13 that is 52 and 48. The root is level 1 and a list, so odd
    // levels are lists and even ones dictionaries.
    for (int d = depth; d >= 1; --d) {
        std::string const inner(static_cast<size_t>(4 * d), ' ');
        std::string const outer(static_cast<size_t>(4 * (d - 1)), ' ');
        std::string const number = std::to_string(d);
        if (d == depth) {
            indented = "[\n" + inner + number + "\n" + outer + "]";
            lean = "[" + number + "]";
        } else if (d % 2 == 1) {
            // The indented form puts a space between the comma and the line break; the lean form
            // has a bare comma.
            indented = "[\n" + inner + indented + ", \n" + inner + number + "\n" + outer + "]";
            lean = "[" + lean + "," + number + "]";
        } else {
            indented = "{\n" + inner + "\"k\": " + indented + ", \n" + inner + "\"z\": " + number +
                       "\n" + outer + "}";
            lean = "{\"k\":" + lean + ",\"z\":" + number + "}";
        }
    }
    EXPECT_EQ(indented + "\n", toText(&t.b, CX_FMT_JSON));
    EXPECT_EQ(lean + "\n", toText(&t.b, CX_FMT_JSON_LEAN));
}

// Generated trees of every kind of value, as the JSON writer must take them: keys out of order,
// repeated and empty, pairs the writers leave out (a key that is not text, a value of no type),
// strings with escapes, text beyond ASCII and broken UTF-8 across the
// inline and heap lengths, numbers at their limits, empty and deep containers.
class TreeMaker {
public:
    explicit TreeMaker(uint32_t seed) : rng_(seed) {}

    void make(cx_benc* b, int depth) {
        // Cases 0 to 3 are plain values. Below depth 4 only those can be drawn, so the nesting
        // ends: the deepest containers are at depth 4 and their children at depth 5. The root can
        // be a plain value too.
        switch (depth > 4 ? pick(4) : pick(7)) {
            case 0:
                cx_bencInitInt(b, integer());
                break;
            case 1:
                cx_bencInitBool(b, static_cast<int>(pick(2)));
                break;
            case 2:
                cx_bencInitReal(b, real());
                break;
            case 3: {
                std::string const s = text();
                cx_bencInitRaw(b, s.data(), s.size());
                break;
            }
            case 4:
            case 5:
                makeList(b, depth);
                break;
            default:
                makeDict(b, depth);
                break;
        }
    }

private:
    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

    int64_t integer() {
        static const int64_t kEdges[] = {0, -1, 1, INT64_MIN, INT64_MAX, 4294967296};
        // One draw in three is an edge value. The others shift a 32-bit draw down by 2 to the
        // power 31, giving the whole range of a signed 32-bit integer.
        return pick(3) == 0 ? kEdges[pick(6)] : static_cast<int64_t>(rng_()) - (1LL << 31);
    }

    double real() {
        static const double kEdges[] = {0.0,
                                        -0.0,
                                        0.5,
                                        1e300,
                                        -1e-300,
                                        2147483647.0,
                                        std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(),
                                        123.456789};
        // The divisor runs from 1 to 100000, so the results range from whole numbers in the
        // billions to small fractions.
        return pick(2) == 0 ? kEdges[pick(9)]
                            : (static_cast<double>(rng_()) - 2147483648.0) / (1 + pick(100000));
    }

    std::string text() {
        // A NUL byte is piece 20: it cannot stand in a C string.
        static const char* const kPieces[] = {"a",
                                              "Z",
                                              "0",
                                              " ",
                                              "\"",
                                              "\\",
                                              "/",
                                              "\n",
                                              "\t",
                                              "\x01",
                                              "\x1f",
                                              "\x7f",
                                              "\xc3\xa9",
                                              "\xe6\x97\xa5",
                                              "\xf0\x9f\x8e\xb5",
                                              "\xff",
                                              "\x80",
                                              "\xe2\x82",
                                              "\xed\xa0\x80",
                                              "abcdefgh"};
        std::string s;
        // One string in four has up to 29 pieces and the others at most 5, so both inline and heap
        // strings occur. Neighbouring pieces can join: "\xe2\x82" followed by "\x80" makes one
        // valid character.
        uint32_t const pieces = pick(4) == 0 ? pick(30) : pick(6);
        for (uint32_t i = 0; i < pieces; ++i) {
            uint32_t const which = pick(21);
            if (which == 20)
                s.push_back('\0');
            else
                s += kPieces[which];
        }
        return s;
    }

    void makeList(cx_benc* b, int depth) {
        uint32_t const n = pick(6);
        // Half of the containers start without reserved room, so they are built by growing.
        cx_bencInitList(b, pick(2) == 0 ? 0 : n);
        for (uint32_t i = 0; i < n; ++i) {
            // child points into the list's array, so it is filled before the next add, which may
            // move that array.
            cx_benc* child = cx_bencListAdd(b);
            if (pick(12) == 0)
                memset(child, 0, sizeof *child);  // a value of no type
            else
                make(child, depth + 1);
        }
    }

    void makeDict(cx_benc* b, int depth) {
        static const char* const kKeys[] = {"b",
                                            "a",
                                            "ab",
                                            "",
                                            "key with \"quote\"",
                                            "\xc3\xa9t\xc3\xa9",
                                            "a much longer key than sixteen bytes",
                                            "B",
                                            "z",
                                            "a"};
        uint32_t const n = pick(7);
        cx_bencInitDict(b, pick(2) == 0 ? 0 : n);
        for (uint32_t i = 0; i < n; ++i) {
            // cx_bencDictAdd appends without a look-up: keys may repeat.
            cx_benc* value = cx_bencDictAdd(b, kKeys[pick(10)]);
            make(value, depth + 1);
            uint32_t const odd = pick(20);
            // Keys and values alternate in vals, so right after an add the new value is at count -
            // 1 and its key at count - 2.
            size_t const at = b->val.l.count;
            if (odd == 0) {
                // Whatever make built is freed before the record is cleared; clearing alone would
                // lose the pointers to its heap memory.
                cx_bencFree(value);
                memset(value, 0, sizeof *value);
            } else if (odd == 1) {
                cx_bencFree(&b->val.l.vals[at - 2]);
                cx_bencInitInt(&b->val.l.vals[at - 2], 7);  // a key that is not text
            }
        }
    }

    // The one source of randomness for a tree. Adding, removing or reordering a single pick
    // changes everything drawn after it, and with it the expected digest.
    std::mt19937 rng_;
};

// Takes the hash so far and returns it extended by text, so hashing two texts in turn equals
// hashing them joined. The unsigned char matters: a signed one would turn bytes from 0x80 up into
// negative numbers and flip the upper bits of the hash. The product wraps modulo 2 to the power
// 64, which is well defined for uint64_t.
uint64_t fnv1a(uint64_t hash, const std::string& text) {
    for (unsigned char c : text)
        hash = (hash ^ c) * 1099511628211ULL;
    return hash;
}

// The texts of thousands of generated trees, in both JSON forms, are those the writer has always
// made: their digest is the one the writer of the previous release gave.
TEST(JsonWrite, GeneratedTreesWriteAsBefore) {
    uint64_t hash = 14695981039346656037ULL;
    size_t bytes = 0;
    for (uint32_t seed = 1; seed <= 3000; ++seed) {
        TreeMaker maker(seed);
        Tree t;
        maker.make(&t.b, 0);
        for (cx_fmt_mode mode : {CX_FMT_JSON, CX_FMT_JSON_LEAN}) {
            std::string const text = toText(&t.b, mode);
            bytes += text.size();
            hash = fnv1a(hash, text);
        }
    }
    if (getenv("PELLORAN_PRINT_DIGEST") != nullptr)
        printf("digest %llu bytes %zu\n", static_cast<unsigned long long>(hash), bytes);
    // The total size is compared apart from the digest: if only the digest differs, the texts
    // changed without changing their summed length.
    EXPECT_EQ(bytes, 847842u);
    EXPECT_EQ(hash, 17695568687160437141ULL);
}

// A key without a value at the end of a dictionary (which no add makes, but a tree assembled by
// hand can hold) is left out, whether the dictionary is written in its own order or sorted.
TEST(JsonWrite, AKeyWithoutAValueIsLeftOut) {
    // The first case has its keys in order and the second has them backwards, so the second only
    // passes if the writer sorts. The third has no complete pair at all and must give an empty
    // dictionary.
    struct Case {
        std::vector<const char*> keys;  // each with the value 1 but the last
        std::string lean;
    } const cases[] = {
        {{"a", "b", "c"}, R"({"a":1,"b":1})"},
        {{"d", "c", "b", "a", "z"}, R"({"a":1,"b":1,"c":1,"d":1})"},
        {{"a"}, "{}"},
    };
    for (const Case& c : cases) {
        Tree t;
        cx_bencInitDict(&t.b, 0);
        for (const char* key : c.keys)
            cx_bencDictAddInt(&t.b, key, 1);
        // The value is freed while it still belongs to the dictionary, then the count drops so
        // that the array ends in a key. Three keys make six entries, then five: two pairs and the
        // lone c.
        cx_bencFree(&t.b.val.l.vals[t.b.val.l.count - 1]);
        --t.b.val.l.count;
        EXPECT_EQ(c.lean + "\n", toText(&t.b, CX_FMT_JSON_LEAN)) << c.lean;
        EXPECT_EQ(toText(&t.b, CX_FMT_JSON).back(), '\n');
    }
}

// end is the start of the first bad sequence, not the byte that breaks it: "x\xe2\x82" stops at 1.
// c0 80 is an overlong NUL, ed a0 80 a surrogate, and f4 41 lacks a continuation byte. f4 8f bf bf
// is U+10FFFF, the last code point, so f4 90 is already too high. A NUL byte inside the given
// length is ordinary text.
TEST(VariantUtf8, Validate) {
    struct Case {
        std::string text;
        bool valid;
        size_t end;
    } const cases[] = {
        {"\xc3\xa9", true, 2},
        {"ab\xc0\x80", false, 2},
        {"\xed\xa0\x80", false, 0},
        {"\xf4\x41\x80\x80", false, 0},
        {"\xf4\x90\x80\x80", false, 0},
        {"\xf4\x8f\xbf\xbf", true, 4},
        {"x\xe2\x82", false, 1},
        {"\xf8\x88\x80\x80\x80", false, 0},
        {std::string("a\0b", 3), true, 3},
    };
    for (const Case& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(c.valid, cx_utf8_validate(c.text.data(), static_cast<int>(c.text.size()), &end))
            << c.end;
        EXPECT_EQ(c.end, static_cast<size_t>(end - c.text.data()));
        auto const* p = reinterpret_cast<const UTF8*>(c.text.data());
        // The second validator must give the same verdict for the whole text, including a bad
        // sequence that follows good characters.
        EXPECT_EQ(c.valid, isLegalUTF8Sequence(p, p + c.text.size()));
    }
    // The end pointer may be null when the position is not wanted. Text of length 0 is valid, but
    // a null text with a positive length is not.
    EXPECT_TRUE(cx_utf8_validate("", 0, nullptr));
    EXPECT_FALSE(cx_utf8_validate(nullptr, 3, nullptr));
    EXPECT_TRUE(cx_utf8_validate("abc", -1, nullptr));
}

TEST(VariantUtf8, ConversionsRoundTripAndReportLimits) {
    // One character for each UTF-8 length, 1 + 2 + 3 + 4 = 10 bytes. In UTF-16 only the last one
    // needs two units, which makes 5.
    std::u32string const text = U"a\u00e9\u20ac\U0001F600";
    UTF8 utf8[16];
    const UTF32* s32 = reinterpret_cast<const UTF32*>(text.data());
    UTF8* t8 = utf8;
    // The converters move both the source and the target pointer, so the difference from the
    // buffer's start is the length written, and t8 serves as the end of the next source.
    ASSERT_EQ(conversionOK,
              ConvertUTF32toUTF8(&s32, s32 + text.size(), &t8, utf8 + 16, strictConversion));
    EXPECT_EQ(10, t8 - utf8);

    UTF16 utf16[8];
    const UTF8* s8 = utf8;
    UTF16* t16 = utf16;
    ASSERT_EQ(conversionOK, ConvertUTF8toUTF16(&s8, t8, &t16, utf16 + 8, strictConversion));
    EXPECT_EQ(5, t16 - utf16);

    UTF32 back[8];
    const UTF16* s16 = utf16;
    UTF32* t32 = back;
    ASSERT_EQ(conversionOK, ConvertUTF16toUTF32(&s16, t16, &t32, back + 8, strictConversion));
    EXPECT_EQ(std::u32string(reinterpret_cast<char32_t*>(back), 4), text);

    // No room: the source stays at the character that did not fit.
    UTF16 two[2];
    s8 = utf8;
    t16 = two;
    EXPECT_EQ(targetExhausted, ConvertUTF8toUTF16(&s8, utf8 + 10, &t16, two + 2, strictConversion));
    EXPECT_EQ(3, s8 - utf8);

    // A cut-off sequence, a lone surrogate, a value beyond Unicode.
    UTF8 const cut[] = {0xe2, 0x82};
    s8 = cut;
    t32 = back;
    EXPECT_EQ(sourceExhausted, ConvertUTF8toUTF32(&s8, cut + 2, &t32, back + 8, strictConversion));
    UTF16 const lone[] = {0xDC00};
    s16 = lone;
    t8 = utf8;
    EXPECT_EQ(sourceIllegal, ConvertUTF16toUTF8(&s16, lone + 1, &t8, utf8 + 16, strictConversion));
    // The call above may have moved the pointers, so both are set again before the same input is
    // tried in lenient mode.
    s16 = lone;
    t8 = utf8;
    EXPECT_EQ(conversionOK, ConvertUTF16toUTF8(&s16, lone + 1, &t8, utf8 + 16, lenientConversion));
    // 0x110000 is one past the last code point. Lenient conversion to UTF-16 replaces it with
    // U+FFFD and reports success, while strict conversion to UTF-8 refuses it.
    UTF32 const big[] = {0x110000};
    s32 = big;
    t16 = utf16;
    EXPECT_EQ(conversionOK, ConvertUTF32toUTF16(&s32, big + 1, &t16, utf16 + 8, lenientConversion));
    EXPECT_EQ(0xFFFD, utf16[0]);
    s32 = big;
    t8 = utf8;
    EXPECT_EQ(sourceIllegal, ConvertUTF32toUTF8(&s32, big + 1, &t8, utf8 + 16, strictConversion));
}

}  // namespace
