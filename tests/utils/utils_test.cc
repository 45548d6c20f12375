// Strings, numbers, number ranges, URLs, Base64 and info-hash text.
#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "libcorvex/utils.h"

namespace {

// Table-driven checks of the string, number, URL, Base64 and info-hash helpers in
// libcorvex/utils.h. Most tests walk an array of inputs with their expected results and call the
// helper once or more per row. Output variables often start with a wrong value, so that a helper
// which forgets to set them is noticed. Returned strings are released through Take or cx_free, and
// the tests share no state with each other.
std::string Take(char* s) {
    std::string out = s != nullptr ? s : "(null)";
    cx_free(s);
    return out;
}

TEST(UtilMemory, SizeZeroGivesNullAndCopiesAreExact) {
    // Null is the normal answer to a request for zero bytes, so a caller cannot read it as out of
    // memory without looking at the size.
    EXPECT_EQ(cx_malloc(0), nullptr);
    EXPECT_EQ(cx_malloc0(0), nullptr);
    auto* zeroed = static_cast<unsigned char*>(cx_malloc0(64));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(zeroed[i], 0);
    cx_free(zeroed);
    cx_free(nullptr);

    // The zero in the middle shows that the copy goes by size and does not stop as a string copy
    // would.
    const char bytes[] = {'a', '\0', 'b'};
    auto* copy = static_cast<char*>(cx_memdup(bytes, sizeof(bytes)));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(copy, bytes, sizeof(bytes)), 0);
    cx_free(copy);

    void* page = cx_valloc(10);
    ASSERT_NE(page, nullptr);
    // Even a 10-byte request starts on a 4096-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
    cx_free(page);
}

TEST(UtilStrings, Strndup) {
    // A length of -1 takes the whole string. Length 0 gives an empty string and not null; null
    // comes back only for null input.
    struct Case {
        const char* in;
        int len;
        const char* want;
    } cases[] = {
        {"hello", -1, "hello"},
        {"hello", 3, "hel"},
        {"hello", 0, ""},
        {nullptr, 5, "(null)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Take(cx_strndup(c.in, c.len)), c.want) << c.len;
    EXPECT_EQ(Take(cx_strdup(nullptr)), "(null)");
    EXPECT_EQ(Take(cx_strdup("x y")), "x y");
}

TEST(UtilStrings, StrdupPrintfKeepsLongResults) {
    // Long enough to show up a fixed buffer that would cut the result.
    const std::string big(5000, 'z');
    EXPECT_EQ(Take(cx_strdup_printf("%s", big.c_str())), big);
    EXPECT_EQ(Take(cx_strdup_printf("%d-%s", 7, "x")), "7-x");
}

TEST(UtilStrings, SnprintfAndStrlcpyTerminateAndReportTheFullLength) {
    char buf[4] = {'#', '#', '#', '#'};
    // The return value is the length of the full text, 6, although only three characters and the
    // terminator fit. A result not below the buffer size therefore means the text was cut.
    EXPECT_EQ(cx_snprintf(buf, sizeof(buf), "%s", "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
    // With no buffer and size 0 the call only measures.
    EXPECT_EQ(cx_snprintf(nullptr, 0, "%d", 12345), 5);

    struct Case {
        const char* src;
        size_t size;
        const char* want;
    } cases[] = {{"abcdef", 4, "abc"}, {"ab", 4, "ab"}, {"abcd", 1, ""}};
    for (const Case& c : cases) {
        // Filled with marks, so the terminator found below must come from the call; with size 1
        // the terminator is all that fits.
        char out[8] = "#######";
        EXPECT_EQ(cx_strlcpy(out, c.src, c.size), strlen(c.src));
        EXPECT_STREQ(out, c.want);
    }
    char untouched[2] = {'#', '\0'};
    // Size 0 leaves no room even for a terminator: the buffer stays as it was, but the source
    // length is still returned.
    EXPECT_EQ(cx_strlcpy(untouched, "abc", 0), 3u);
    EXPECT_EQ(untouched[0], '#');
}

TEST(UtilStrings, SmallHelpers) {
    struct StripCase {
        const char* in;
        const char* want;
    } strips[] = {{"  a b \t\n", "a b"}, {"", ""}, {" \t ", ""}, {"x", "x"}};
    for (const StripCase& c : strips) {
        // The function takes a writable char pointer, so the literal is copied first; the copy
        // also has to outlive the returned pointer.
        std::string s = c.in;
        EXPECT_STREQ(cx_strstrip(s.data()), c.want);
    }
    EXPECT_EQ(cx_strstrip(nullptr), nullptr);

    // The comparison ignores case. A text shorter than the suffix does not match, a null text does
    // not either, but a null suffix matches.
    EXPECT_TRUE(cx_str_has_suffix("file.TORRENT", ".torrent"));
    EXPECT_FALSE(cx_str_has_suffix("torrent", ".torrent"));
    EXPECT_FALSE(cx_str_has_suffix(nullptr, "x"));
    EXPECT_TRUE(cx_str_has_suffix("x", nullptr));

    // Null equals null and sorts before every string here, including the empty one.
    EXPECT_EQ(cx_strcmp0(nullptr, nullptr), 0);
    EXPECT_LT(cx_strcmp0(nullptr, ""), 0);
    EXPECT_GT(cx_strcmp0("", nullptr), 0);
    EXPECT_LT(cx_strcmp0("a", "b"), 0);

    EXPECT_STREQ(cx_strerror(ENOENT), strerror(ENOENT));
    EXPECT_STRNE(cx_strerror(99999), "");

    const char hay[] = "ab\0cd";
    // The search goes by the given lengths, so it passes the zero byte at index 2 and finds the
    // match at index 3.
    EXPECT_EQ(cx_memmem(hay, 5, "cd", 2), hay + 3);
    EXPECT_EQ(cx_memmem(hay, 5, "dc", 2), nullptr);
}

TEST(UtilStrings, EvbufferToString) {
    struct evbuffer* buf = evbuffer_new();
    ASSERT_NE(buf, nullptr);
    evbuffer_add_printf(buf, "%s=%d", "answer", 42);
    // The call takes the buffer over, so the test must not free it. An empty buffer gives an empty
    // string, not null.
    EXPECT_EQ(Take(evbuffer_free_to_str(buf)), "answer=42");
    EXPECT_EQ(Take(evbuffer_free_to_str(evbuffer_new())), "");
}

TEST(UtilStrings, StripPositionalArgs) {
    struct Case {
        const char* in;
        const char* want;
        // True where there is nothing to strip and the input pointer itself comes back. The caller
        // therefore must not free the result.
        bool same_pointer;
    } cases[] = {
        {"Couldn't save file \"%1$s\": %2$s", "Couldn't save file \"%s\": %s", false},
        {"%1$'d items", "%d items", false},
        {"%'d items", "%d items", false},
        {"100%% of %s", "100%% of %s", true},
        {"no arguments", "no arguments", true},
        {"%12d wide", "%12d wide", true},
    };
    // Digits are removed only when a dollar sign follows them: "%1$s" becomes "%s", but the width
    // in "%12d" stays. The apostrophe flag is dropped too, and "%%" is left alone.
    for (const Case& c : cases) {
        const char* out = cx_strip_positional_args(c.in);
        EXPECT_STREQ(out, c.want);
        EXPECT_EQ(out == c.in, c.same_pointer) << c.in;
    }
}

/***
****  Numbers
***/

TEST(NumberRange, Table) {
    // Results are sorted and free of duplicates, so "1-3,5,3" gives 1, 2, 3, 5, and a reversed
    // range such as "3-1" is accepted. In "-2-1" the first minus is a sign and the second
    // separates the ends. One bad section refuses the whole text, as "1,,2" shows.
    struct Case {
        const char* text;
        // Limits how much of the text is read: 3 stops "1-3,5" before the comma. -1 reads up to
        // the terminator.
        int len;
        std::vector<int> want;  // empty: NULL with count 0
    } cases[] = {
        {"1-3,5,3", -1, {1, 2, 3, 5}},
        {"3-1", -1, {1, 2, 3}},
        {"7x", -1, {7}},
        {"7", -1, {7}},
        {" 4, 2", -1, {2, 4}},
        {"1-3,5", 3, {1, 2, 3}},
        {"-2-1", -1, {-2, -1, 0, 1}},
        {"2147483647", -1, {INT_MAX}},
        {"-2147483648", -1, {INT_MIN}},
        {"1-3x", -1, {}},
        {"1,,2", -1, {}},
        {"1,", -1, {}},
        {"", -1, {}},
        {"x", -1, {}},
        {"5-", -1, {}},
        // Beyond the int range: refused, not wrapped.
        {"2147483648", -1, {}},
        {"1-99999999999", -1, {}},
        {"-2147483649", -1, {}},
        // A web id like this must not expand to two billion numbers.
        {"1-2000000000", -1, {}},
        {"-2147483648-2147483647", -1, {}},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that the 0 expected on refusal must have been written by the call.
        int count = -1;
        int* numbers = cx_parseNumberRange(c.text, c.len, &count);
        std::vector<int> got;
        if (numbers != nullptr)
            got.assign(numbers, numbers + count);
        else
            EXPECT_EQ(count, 0) << c.text;
        EXPECT_EQ(got, c.want) << '"' << c.text << '"';
        cx_free(numbers);
    }
}

TEST(NumberRange, CapCountsEverySection) {
    int count = 0;
    const std::string at_cap = "1-" + std::to_string(CX_NUMBER_RANGE_MAX);
    int* numbers = cx_parseNumberRange(at_cap.c_str(), -1, &count);
    ASSERT_NE(numbers, nullptr);
    EXPECT_EQ(count, CX_NUMBER_RANGE_MAX);
    // The range starts at 1, so its last number equals its count.
    EXPECT_EQ(numbers[count - 1], CX_NUMBER_RANGE_MAX);
    cx_free(numbers);

    // Small sections add up: together they pass the cap.
    const std::string over = at_cap + ",1-1";
    EXPECT_EQ(cx_parseNumberRange(over.c_str(), -1, &count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(Truncd, CutsWithoutRounding) {
    const double inf = std::numeric_limits<double>::infinity();
    // Digits are cut towards zero, so -1.25 with one decimal gives -1.2 and not -1.3. Large values
    // and infinities have to come back unchanged.
    struct Case {
        double x;
        int precision;
        double want;
    } cases[] = {
        {1.99999, 2, 1.99},
        {-1.25, 1, -1.2},
        {0.12349, 4, 0.1234},
        {2.999, 0, 2.0},
        {5.0, 3, 5.0},
        {-0.75, 0, -0.0},
        // Far beyond a 128-byte text and the int range: kept exactly.
        {1e300, 2, 1e300},
        {-1.7976931348623157e308, 1, -1.7976931348623157e308},
        {9007199254740993.0, 2, 9007199254740993.0},
        {3e9 + 0.5, 0, 3e9},
        {inf, 2, inf},
        {-inf, 2, -inf},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cx_truncd(c.x, c.precision), c.want) << c.x << " " << c.precision;
    // Kept out of the table because NaN does not compare equal to itself.
    EXPECT_TRUE(std::isnan(cx_truncd(std::nan(""), 2)));
}

TEST(Truncd, TextForms) {
    // The percent form shows fewer decimals as the value grows: 1.99, then 15.6, then 150, each
    // cut and not rounded. The ratio form does the same but reads -1 and -2 as markers, for "None"
    // and for the text that the caller passes for infinity.
    struct Case {
        double x;
        const char* truncd2;
        const char* percent;
        const char* ratio;
    } cases[] = {
        {1.999, "1.99", "1.99", "1.99"},
        {15.678, "15.67", "15.6", "15.6"},
        {150.9, "150.90", "150", "150"},
        {-1.0, "-1.00", "-1.00", "None"},
        {-2.0, "-2.00", "-2.00", "Inf"},
        {1e20, "100000000000000000000.00", "100000000000000000000", "100000000000000000000"},
    };
    for (const Case& c : cases) {
        char buf[64];
        EXPECT_STREQ(cx_strtruncd(buf, c.x, 2, sizeof(buf)), c.truncd2);
        EXPECT_STREQ(cx_strpercent(buf, c.x, sizeof(buf)), c.percent);
        EXPECT_STREQ(cx_strratio(buf, sizeof(buf), c.x, "Inf"), c.ratio);
    }
    char buf[64];
    EXPECT_STREQ(cx_strratio(buf, sizeof(buf), std::nan(""), "Inf"), "nan");
}

TEST(UtilNumbers, RatioByteOrderAndArrays) {
    EXPECT_EQ(cx_getRatio(1, 2), 0.5);
    // A zero divisor does not reach the division: with something to divide the result is the
    // infinity marker, and 0 of 0 is not available.
    EXPECT_EQ(cx_getRatio(5, 0), CX_RATIO_INF);
    EXPECT_EQ(cx_getRatio(0, 0), CX_RATIO_NA);

    // All eight bytes differ, so a misplaced one shows. The most significant byte must come first
    // in memory whatever the byte order of the host.
    const uint64_t x = 0x0102030405060708ull;
    uint8_t wire[8];
    const uint64_t big = cx_htonll(x);
    memcpy(wire, &big, sizeof(wire));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(wire[i], i + 1);
    EXPECT_EQ(cx_ntohll(big), x);

    int a[] = {1, 2, 3, 4};
    // Removing index 1 moves the later elements down one place. The fourth slot is no longer part
    // of the array, so it is not checked.
    cx_removeElementFromArray(a, 1, sizeof(int), 4);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(a[1], 3);
    EXPECT_EQ(a[2], 4);

    const int sorted[] = {10, 20, 20, 30};
    // The key comes first and the element second. Subtraction is enough here because these small
    // values cannot overflow.
    auto compare = [](const void* key, const void* element) {
        return *static_cast<const int*>(key) - *static_cast<const int*>(element);
    };
    struct Case {
        int key;
        size_t index;
        bool exact;
    } cases[] = {{5, 0, false}, {10, 0, true}, {20, 1, true}, {25, 3, false}, {40, 4, false}};
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so the call has to set it.
        bool exact = !c.exact;
        // The index is that of the first element not below the key: 20 finds the first of its two
        // copies at 1, 25 gives 3 as the place to insert, and 40 gives 4, one past the end.
        EXPECT_EQ(cx_lowerBound(&c.key, sorted, 4, sizeof(int), compare, &exact), c.index);
        EXPECT_EQ(exact, c.exact) << c.key;
    }
}

/***
****  URLs
***/

TEST(Urls, Parse) {
    // A missing, empty or zero port falls back to the default of the scheme, such as 443 for
    // https, and to 0 for a scheme without a known one. A missing path becomes "/". The host must
    // not be empty, and the port has to lie within 0 to 65535.
    struct Case {
        const char* url;
        bool ok;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"udp://tracker:6969/announce", true, "udp", "tracker", 6969, "/announce"},
        {"http://example.org", true, "http", "example.org", 80, "/"},
        {"https://example.org:0/a?b=c", true, "https", "example.org", 443, "/a?b=c"},
        {"ftp://h/x", true, "ftp", "h", 21, "/x"},
        {"sftp://h:", true, "sftp", "h", 22, "/"},
        {"gopher://h/x", true, "gopher", "h", 0, "/x"},
        {"example.org/announce", false, "", "", 0, ""},
        {"http:///path", false, "", "", 0, ""},
        {"http://:80/path", false, "", "", 0, ""},
        {"http://h:65536/", false, "", "", 0, ""},
        {"http://h:-1/", false, "", "", 0, ""},
        // IPv6 literals come in brackets, and the host is the address without them.
        {"udp://[2001:db8::1]:6969/announce", true, "udp", "2001:db8::1", 6969, "/announce"},
        {"http://[::1]/announce", true, "http", "::1", 80, "/announce"},
        {"http://[fd00::5]", true, "http", "fd00::5", 80, "/"},
        {"udp://[2001:db8::1", false, "", "", 0, ""},
        {"udp://[]:6969/", false, "", "", 0, ""},
        {"udp://[::1]x/announce", false, "", "", 0, ""},
    };
    for (const Case& c : cases) {
        // The pointers start as null so that the frees below are harmless after a refused URL.
        char* scheme = nullptr;
        char* host = nullptr;
        char* path = nullptr;
        int port = -1;
        const int rc = cx_urlParse(c.url, -1, &scheme, &host, &port, &path);
        EXPECT_EQ(rc == 0, c.ok) << c.url;
        if (rc == 0) {
            EXPECT_STREQ(scheme, c.scheme);
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port) << c.url;
            EXPECT_STREQ(path, c.path);
        }
        cx_free(scheme);
        cx_free(host);
        cx_free(path);
    }
    // Only the first len bytes count.
    int port = 0;
    EXPECT_EQ(cx_urlParse("http://h:81/x", 11, nullptr, nullptr, &port, nullptr), 0);
    EXPECT_EQ(port, 81);
}

TEST(Urls, Validity) {
    // The two checks accept different schemes: udp only for trackers, ftp and sftp only for other
    // URLs, http and https for both. A raw space, a control character or a byte beyond ASCII fails
    // both, while the escaped "%20" passes.
    struct Case {
        const char* url;
        bool tracker;
        bool url_ok;
    } cases[] = {
        {"udp://tracker.example:6969/announce", true, false},
        {"http://t.example/announce?x=1&y=%20", true, true},
        {"https://t.example/a", true, true},
        {"ftp://files.example/a", false, true},
        {"sftp://files.example/a", false, true},
        {"http://t.example/a b", false, false},
        {"http://t.example/\x01", false, false},
        {"http://t.example/\xc3\xa9", false, false},
        {"magnet:?xt=urn:btih:abc", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cx_urlIsValidTracker(c.url), c.tracker) << c.url;
        EXPECT_EQ(cx_urlIsValid(c.url, -1), c.url_ok) << c.url;
    }
    EXPECT_FALSE(cx_urlIsValidTracker(nullptr));
    EXPECT_FALSE(isValidURLChars(nullptr, 3));
    // The check stops after url_len bytes.
    EXPECT_TRUE(isValidURLChars("abc def", 3));
    // The fourth byte is the space, which is not allowed in a URL.
    EXPECT_FALSE(isValidURLChars("abc def", 4));

    // Only literal addresses count, of either IP version; host names do not, and neither does a
    // part above 255.
    EXPECT_TRUE(cx_addressIsIP("192.168.1.5"));
    EXPECT_TRUE(cx_addressIsIP("::1"));
    EXPECT_FALSE(cx_addressIsIP("example.org"));
    EXPECT_FALSE(cx_addressIsIP("256.1.1.1"));
}

/***
****  Base64 and info-hash text
***/

TEST(Base64, RoundTripsAndLineBreaks) {
    struct Case {
        std::string plain;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    for (const Case& c : cases) {
        if (!c.plain.empty()) {
            int len = -1;
            EXPECT_EQ(
                Take(cx_base64_encode(c.plain.data(), static_cast<int>(c.plain.size()), &len)),
                c.encoded);
            EXPECT_EQ(len, static_cast<int>(strlen(c.encoded)));
        }
        if (*c.encoded != '\0') {
            int len = -1;
            // -1 takes the length from the terminator. The decoded bytes may contain zeros, as
            // "AP8Q" does, so the result has to be read through len.
            char* decoded = cx_base64_decode(c.encoded, -1, &len);
            ASSERT_NE(decoded, nullptr);
            EXPECT_EQ(std::string(decoded, static_cast<size_t>(len)), c.plain);
            cx_free(decoded);
        }
    }
    // A long input encodes without line breaks and decodes from a text broken into lines.
    const std::string plain(200, 'q');
    int len = 0;
    std::string encoded = Take(cx_base64_encode(plain.data(), 200, &len));
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    // 200 bytes encode to 67 groups of four, 268 characters, so the first line gets 64 and the
    // second 204.
    std::string broken = encoded.substr(0, 64) + "\n" + encoded.substr(64) + "\n";
    for (const std::string& text : {encoded, broken}) {
        char* decoded = cx_base64_decode(text.c_str(), static_cast<int>(text.size()), &len);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(std::string(decoded, static_cast<size_t>(len)), plain);
        cx_free(decoded);
    }
    // Null input gives null and resets the length to 0, even though the size passed is 5.
    EXPECT_EQ(cx_base64_encode(nullptr, 5, &len), nullptr);
    EXPECT_EQ(len, 0);
}

TEST(InfoHashText, HexBothWays) {
    uint8_t sha1[20];
    // The largest value is 19 * 13 + 7 = 254, so no byte wraps and all twenty differ.
    for (int i = 0; i < 20; ++i)
        sha1[i] = static_cast<uint8_t>(i * 13 + 7);
    // Two digits for each of the 20 bytes, and the terminator.
    char hex[41];
    cx_sha1_to_hex(hex, sha1);
    EXPECT_EQ(strlen(hex), 40u);
    EXPECT_STREQ(hex, "0714212e3b4855626f7c8996a3b0bdcad7e4f1fe");

    uint8_t back[20] = {};
    // Hex is written in lower case but read in upper case as well.
    cx_hex_to_sha1(back, "0714212E3B4855626F7C8996A3B0BDCAD7E4F1FE");
    EXPECT_EQ(memcmp(back, sha1, 20), 0);
}

TEST(Utf8Clean, ValidTextStaysAndOtherTextIsConverted) {
    // Valid UTF-8 is returned as it is; other bytes are taken as a single-byte Western encoding
    // and converted. With length 3 the invalid byte of "abc\xe9" is never reached, so nothing is
    // converted.
    struct Case {
        const char* in;
        int len;
        const char* want;
    } cases[] = {
        {"plain name", -1, "plain name"},
        {"caf\xc3\xa9", -1, "caf\xc3\xa9"},
        {"caf\xe9", -1, "caf\xc3\xa9"},    // Latin-1 e-acute
        {"\xa4 5", -1, "\xe2\x82\xac 5"},  // the euro sign of ISO-8859-15
        {"abc\xe9", 3, "abc"},
        {"", -1, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Take(cx_utf8clean(c.in, c.len)), c.want) << c.in;
    // Null stays null whatever length is passed, unlike the empty string, which gives an empty
    // copy.
    EXPECT_EQ(cx_utf8clean(nullptr, 3), nullptr);
}

}  // namespace
