// The texts of the web replies, the code-page conversion and the Unicode escape decoder.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "libcorvex/variant-interface.h"
#include "task-library/code-page.h"
#include "task-library/formatters.h"
#include "nas/owner.h"

namespace {

std::string Take(char* text) {
    Text_Ptr owned(text);
    EXPECT_NE(text, nullptr);
    return text ? std::string(text) : std::string();
}

class FormattersTest : public testing::Test {
protected:
    // Runs once, before the first test of the suite. The expected dates hold in UTC only, and
    // tzset makes the C library take up the changed TZ. The setting stays in force for the rest of
    // the process.
    static void SetUpTestSuite() {
        Cx_Init_Formatter();
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(FormattersTest, TextsOfTheWebReplies) {
    // Percentages are cut, not rounded: 0.99999 is 99.999 and gives "99.9%", so "100%" means done.
    // Below ten there are two decimals, as in "9.99%". A time shows at most two units and drops
    // the second once the first reaches four: 3 days and 2 hours keeps both, 4 days and 1 hour is
    // "4 days". Seconds are dropped from dates.
    const struct {
        std::string text;
        const char* expected;
    } cases[] = {
        {Take(Cx_Convert_Size(1023)), "1023 B"},
        {Take(Cx_Convert_Size(0)), "0"},
        {Take(Cx_Convert_Size(-5)), "-5"},
        {Take(Cx_Convert_Size(1024)), "1.00 KB"},
        {Take(Cx_Convert_Size(1536L * 1024)), "1.50 MB"},
        {Take(Cx_Convert_Size(150L * 1024 * 1024)), "150.0 MB"},
        {Take(Cx_Convert_Size(5L * 1024 * 1024 * 1024 * 1024)), "5.00 TB"},
        {Take(Cx_Convert_Mem(0)), "0"},
        {Take(Cx_Convert_Mem(512)), "0.50 KB"},
        {Take(Cx_Convert_Speed(0)), "0 KB/s"},
        {Take(Cx_Convert_Speed(1023L * 1024)), "1.00 MB/s"},  // above 999.95 KB/s: MB/s
        {Take(Cx_Convert_Speed(999L * 1024)), "999 KB/s"},
        {Take(Cx_Convert_Speed(1536L * 1024)), "1.50 MB/s"},
        {Take(Cx_Convert_Speed(150L * 1024 * 1024)), "150.0 MB/s"},
        {Take(Cx_Convert_Speed(1536L * 1024 * 1024)), "1.5 GB/s"},
        {Take(Cx_Convert_Percent(0.12345)), "12.3%"},
        {Take(Cx_Convert_Percent(0.09999)), "9.99%"},
        {Take(Cx_Convert_Percent(1.5)), "100%"},
        {Take(Cx_Convert_Percent(1.0)), "100%"},
        {Take(Cx_Convert_Percent(0)), "0.00%"},
        {Take(Cx_Convert_Percent(0.99999)), "99.9%"},
        {Take(Cx_Convert_Time(86400 + 3600 + 1)), "1 day, 1 hour"},
        {Take(Cx_Convert_Time(4 * 86400 + 3600)), "4 days"},
        {Take(Cx_Convert_Time(3 * 86400 + 2 * 3600)), "3 days, 2 hours"},
        {Take(Cx_Convert_Time(2 * 86400)), "2 days"},
        {Take(Cx_Convert_Time(59)), "59 seconds"},
        {Take(Cx_Convert_Time(1)), "1 second"},
        {Take(Cx_Convert_Time(0)), "0 seconds"},
        {Take(Cx_Convert_Time(3600 + 60)), "1 hour, 1 minute"},
        {Take(Cx_Convert_Time(4 * 3600 + 60)), "4 hours"},
        {Take(Cx_Convert_Time(120 + 5)), "2 minutes, 5 seconds"},
        {Take(Cx_Convert_Time(60)), "1 minute"},
        {Take(Cx_Convert_Time(-1)), "- -"},
        {Take(Cx_Convert_Date(0)), "- -"},
        {Take(Cx_Convert_Date(-7)), "- -"},
        {Take(Cx_Convert_Date(1700000000)), "2023/11/14 22:13"},
        {Take(Cx_Convert_Date(86400 * 31)), "1970/02/01 00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.expected);
}

TEST_F(FormattersTest, StatusTexts) {
    // The same dictionary serves the whole test, so the order of the steps matters: each added key
    // stays for the checks after it.
    cx_benc t;
    cx_bencInitDict(&t, 4);
    EXPECT_EQ(Take(Cx_Convert_Status(&t, 0)), "Stopped");  // no "percentDone"
    cx_bencDictAddReal(&t, "percentDone", 0.999);
    EXPECT_EQ(Take(Cx_Convert_Status(&t, 0)), "Stopped");
    // Adding a key again has to replace its value: 0.999 still counts as stopped, and the change
    // to 1.0 makes it finished.
    cx_bencDictAddReal(&t, "percentDone", 1.0);
    EXPECT_EQ(Take(Cx_Convert_Status(&t, 0)), "Finished");
    EXPECT_EQ(Take(Cx_Convert_Status(&t, 1)), "Will Verify");
    EXPECT_EQ(Take(Cx_Convert_Status(&t, 2)), "Verifying (0%)");
    cx_bencDictAddReal(&t, "recheckProgress", 0.4567);
    // 45.67 is cut to 45, not rounded to 46.
    EXPECT_EQ(Take(Cx_Convert_Status(&t, 2)), "Verifying (45%)");
    EXPECT_EQ(Take(Cx_Convert_Status(&t, 3)), "Queued");
    EXPECT_EQ(Take(Cx_Convert_Status(&t, 4)), "Downloading");
    EXPECT_EQ(Take(Cx_Convert_Status(&t, 5)), "Queued");
    EXPECT_EQ(Take(Cx_Convert_Status(&t, 6)), "Seeding");  // no "leftUntilDone"
    cx_bencDictAddInt(&t, "leftUntilDone", 1);
    EXPECT_EQ(Take(Cx_Convert_Status(&t, 6)), "Uploading");
    cx_bencDictAddInt(&t, "leftUntilDone", 0);
    EXPECT_EQ(Take(Cx_Convert_Status(&t, 6)), "Seeding");
    // Numbers outside the known states, on either side, give an empty text and not a null, which
    // Take would report.
    EXPECT_EQ(Take(Cx_Convert_Status(&t, 7)), "");
    EXPECT_EQ(Take(Cx_Convert_Status(&t, -1)), "");
    cx_bencFree(&t);
}

// The status written in place (a list's form) is the formatter's text, its length told, a long
// one cut as every formatter's text is.
TEST(StatusTextOf, IsTheFormattersTextWithItsLength) {
    // The facts come in three pairs, a flag saying that the value is known and then the value: the
    // share done, the recheck progress and the amount left. They match the three dictionary keys
    // of StatusTexts, and a 0 flag stands for a missing key. The 1e300 row is cut after 31
    // characters, losing its "%)", and NAN counts as 0.
    const struct {
        long status;
        Cx_Status_Facts facts;
        const char* expected;
    } cases[] = {
        {0, {0, 0, 0, 0, 0, 0}, "Stopped"},
        {0, {1, 1.0, 0, 0, 0, 0}, "Finished"},
        {0, {1, 0.5, 0, 0, 0, 0}, "Stopped"},
        {1, {0, 0, 0, 0, 0, 0}, "Will Verify"},
        {2, {0, 0, 0, 0, 0, 0}, "Verifying (0%)"},
        {2, {0, 0, 1, 0.4567, 0, 0}, "Verifying (45%)"},
        {2, {0, 0, 1, 1e300, 0, 0}, "Verifying (10000000000000000762"},
        {2, {0, 0, 1, NAN, 0, 0}, "Verifying (0%)"},
        {3, {0, 0, 0, 0, 0, 0}, "Queued"},
        {4, {0, 0, 0, 0, 0, 0}, "Downloading"},
        {5, {0, 0, 0, 0, 0, 0}, "Queued"},
        {6, {0, 0, 0, 0, 0, 0}, "Seeding"},
        {6, {0, 0, 0, 0, 1, 1}, "Uploading"},
        {6, {0, 0, 0, 0, 1, 0}, "Seeding"},
        {7, {0, 0, 0, 0, 0, 0}, ""},
        {-1, {0, 0, 0, 0, 0, 0}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The call is not told the buffer's size, so a caller has to provide CX_STATUS_TEXT_SIZE
        // bytes.
        char text[CX_STATUS_TEXT_SIZE];
        const size_t len = Cx_Status_Text_Of(c.status, &c.facts, text);
        EXPECT_EQ(std::string(text), c.expected);
        EXPECT_EQ(len, strlen(c.expected));
        // The allocating form has to give the same text from the same facts, the cut one included.
        EXPECT_EQ(Take(Cx_Convert_Status_Of(c.status, &c.facts)), c.expected);
    }
}

TEST(StrReplaceTest, ReplacesEveryOccurrenceOnce) {
    const struct {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    } cases[] = {
        {"a-b-c", "-", "--", "a--b--c"},  // inserted copies are not searched again
        {"aaa", "a", "ba", "bababa"},     {"hello", "xyz", "q", "hello"},
        {"hello", "", "q", "hello"},  // an empty text to replace changes nothing
        {"a'b", "'", "'\\''", "a'\\''b"}, {"", "a", "b", ""},
    };
    for (const auto& c : cases) {
        // The replacement goes through a pointer to the text, which may then point to a different
        // block. The text therefore starts on the heap, and whatever the pointer holds afterwards
        // is what gets freed.
        char* text = strdup(c.text);
        EXPECT_EQ(Cx_Str_Replace(&text, c.from, c.to), 0);
        EXPECT_STREQ(text, c.expected);
        free(text);
    }
    char* text = strdup("x");
    // A refused call must leave both the text and the pointer alone, so the final comparison and
    // the free still work on the original block.
    EXPECT_EQ(Cx_Str_Replace(&text, nullptr, "y"), -1);
    EXPECT_EQ(Cx_Str_Replace(&text, "x", nullptr), -1);
    EXPECT_EQ(Cx_Str_Replace(nullptr, "x", "y"), -1);
    EXPECT_STREQ(text, "x");
    free(text);
}

// The reference: the iconv program over the same bytes.
std::string Iconv_Program(const std::string& from, const std::string& input) {
    // The input goes through a file so that its bytes need no shell quoting; the name in from is
    // put into the command as it is. EXPECT is used throughout because googletest's ASSERT cannot
    // be used in a function that returns a value.
    char path[] = "/tmp/code-page-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    std::string out;
    FILE* p = popen(("iconv -f " + from + " -t UTF-8 " + path).c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (p != nullptr) {
        char buf[4096];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        // A non-zero exit, from bytes iconv rejects or from a missing program, fails the test and
        // does not pass for a short reference.
        EXPECT_EQ(pclose(p), 0);
    }
    unlink(path);
    return out;
}

TEST(CodeConvertTest, Gb2312AgreesWithIconv) {
    // "中文下载" in GB2312.
    const std::string gb = "\xD6\xD0\xCE\xC4\xCF\xC2\xD4\xD8";
    char out[64];
    EXPECT_EQ(Code_Convert("gb2312", "UTF-8", gb.data(), gb.size(), out, sizeof out), 0);
    EXPECT_EQ(Iconv_Program("gb2312", gb), "中文下载");
    EXPECT_EQ(std::string(out), "中文下载");

    // The punctuation row and every character of the first level (rows 0xB0 to 0xD7, the
    // last five cells of 0xD7 unassigned), between ASCII runs: one text of several kilobytes.
    std::string text = "name: ";
    for (int row = 0xA1; row <= 0xD7; ++row) {
        // Goes from row 0xA1 straight to 0xB0. With 94 cells a row and five left out of the last,
        // that makes 94 + 40 * 94 - 5 = 3849 characters of two bytes each, besides the ASCII.
        if (row > 0xA1 && row < 0xB0)
            continue;
        for (int cell = 0xA1; cell <= 0xFE; ++cell) {
            if (row == 0xD7 && cell > 0xF9)
                break;
            text += static_cast<char>(row);
            text += static_cast<char>(cell);
        }
        text += " row " + std::to_string(row) + "\n";
    }
    const std::string reference = Iconv_Program("gb2312", text);
    // Stops here if the reference came back empty or cut off, as comparing against it would prove
    // nothing.
    ASSERT_GT(reference.size(), text.size());
    // One byte more than the text, for the terminator. The fill of 'x' makes a missing terminator
    // visible in the comparison below.
    std::string converted(reference.size() + 1, 'x');
    EXPECT_EQ(Code_Convert("gb2312", "UTF-8", text.data(), text.size(), converted.data(),
                           converted.size()),
              0);
    EXPECT_EQ(converted.c_str(), reference);
    // One byte short of room for the end of the text: refused, not cut.
    EXPECT_EQ(Code_Convert("gb2312", "UTF-8", text.data(), text.size(), converted.data(),
                           reference.size()),
              -1);
}

TEST(CodeConvertTest, FailuresLeaveTheOutputCleared) {
    char out[8];
    // Filled with 'x' before each failing call, so the zeros found afterwards must come from the
    // call itself.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(Code_Convert("no-such-code", "UTF-8", "abc", 3, out, sizeof out), -1);
    EXPECT_EQ(out[0], '\0');
    memset(out, 'x', sizeof out);
    // An invalid sequence, and an output too small: -1, cleared.
    EXPECT_EQ(Code_Convert("UTF-8", "UTF-16LE", "\xFF\xFE", 2, out, sizeof out), -1);
    // Built with an explicit length, the string covers all eight bytes, so text left behind a
    // leading zero would be found.
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '\0'));
    EXPECT_EQ(Code_Convert("UTF-8", "UTF-8", "0123456789", 10, out, sizeof out), -1);
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '\0'));
    // The last byte always ends the text.
    EXPECT_EQ(Code_Convert("UTF-8", "UTF-8", "0123456", 7, out, sizeof out), 0);
    EXPECT_STREQ(out, "0123456");
}

TEST(Utf16EscapeTest, Decodes) {
    const struct {
        std::string in;
        std::string expected;
    } cases[] = {
        {"plain", "plain"},
        {"\\u0041\\u00e9\\u4E2D", "A\xC3\xA9\xE4\xB8\xAD"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},  // beyond the basic plane: four bytes
        {"\\\"q\\\" \\/ \\\\", "\"q\" / \\"},
        {"\\uzz41", "A"},           // other characters count as 0
        {"\\u00", "\xEF\xBF\xBD"},  // cut short
        {"\\u", "\xEF\xBF\xBD"},
        {"a\\", "a\\"},               // a trailing backslash stays
        {"\\ud83d", "\xEF\xBF\xBD"},  // a lone or trailing high surrogate
        {"\\ud83dx", "\xEF\xBF\xBDx"},
        {"\\ud83d\\u0041",
         "\xEF\xBF\xBD"
         "A"},                        // the pair is broken; A stands on its own
        {"\\ude00", "\xEF\xBF\xBD"},  // a lone low surrogate
        {"\\ud83d\\ude0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // The decoder rewrites its argument in place, so it works on a copy and the failure
        // message can still show the input.
        std::string text = c.in;
        UTF8_From_UTF16BE(text);
        EXPECT_EQ(text, c.expected) << c.in;
    }
}

}  // namespace
