// The date parser against GNU date on the layouts feeds and search sites use, the corner cases
// of its step order (am/pm carried over, unknown zones), the words it refuses, and the first
// use of its tables from many threads at once.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "task-library/date-parse.h"

namespace {

int64_t Parse(const std::string& text) {
    std::string copy = text;
    const int64_t value = date_parse(copy.data());
    EXPECT_EQ(copy, text) << "the caller's text was changed";
    return value;
}

// What `date -u -d TEXT +%s` says, or -1 when it refuses the text.
int64_t Gnu_Date(const std::string& text) {
    const std::string command = "date -u -d '" + text + "' +%s 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char line[64] = {};
    const bool read = fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    return read && status == 0 ? strtoll(line, nullptr, 10) : -1;
}

// Seconds since the epoch of today's date (UTC) at the given time.
int64_t Today_At(int hour, int minute, int second) {
    const time_t now = time(nullptr);
    return now - now % 86400 + hour * 3600 + minute * 60 + second;
}

class DateParse : public testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(DateParse, AgreesWithGnuDate) {
    const char* forms[] = {
        // RFC 822 / 1123 with named and numeric zones
        "Sun, 06 Nov 1994 08:49:37 GMT",
        "Sun, 6 Nov 1994 8:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 +0100",
        "Tue, 15 Nov 1994 12:45:26 EST",
        "Tue, 15 Nov 1994 12:45 EST",
        "Tue, 15 Nov 1994 12:45:26 +0000",
        "Tue, 15 Nov 1994 12:45:26 -0000",
        "Tue, 15 Nov 1994 12:45:26 Z",
        "Tuesday, 15 November 1994 12:45:26 GMT",
        "Mon, 01 Mar 2004 00:00:00 +1200",
        "Mon, 01 Mar 2004 00:00:00 -1200",
        "Fri, 01 Jan 1971 00:00:00 UT",
        "Thu, 31 Dec 2099 23:59:59 GMT",
        "Sat, 29 Feb 2020 10:10:10 CET",
        "Sat, 29 Feb 2020 10:10:10 JST",
        "Sat, 29 Feb 2020 10:10:10 CDT",
        "Sat, 29 Feb 2020 10:10:10 MDT",
        "Sat, 29 Feb 2020 10:10:10 PDT",
        "Sat, 29 Feb 2020 10:10:10 EDT",
        "Sat, 29 Feb 2020 10:10:10 AST",
        "Sat, 29 Feb 2020 10:10:10 HST",
        // RFC 850 and asctime
        "06-Nov-94 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37 GMT",
        "Monday, 28-Feb-00 13:14:15 GMT",
        "Sun Nov  6 08:49:37 1994",
        "Wed Feb 29 23:59:59 2012",
        "Wed Feb 29 23:59:59 UTC 2012",
        // ISO-like and compact
        "2010-05-01 12:00:00",
        "1999-12-31 23:59:59",
        "2000-02-29 00:00:01",
        "20240710",
        // day month year, with and without time, seconds, am/pm; time first
        "15 Nov 1994 12:45:26 PST",
        "15 Nov 1994 12:45 -0800",
        "15 Nov 1994 12:45:26",
        "15 Nov 1994 12:45",
        "15-Nov-1994 12:45:26",
        "15-Nov-1994 12:45",
        "15-Nov-1994",
        "15 Nov 1994",
        "01 March 2004 07:30:00 pm",
        "01 March 2004 07:30 am",
        "01 March 2004 12:30 am",
        "01 March 2004 12:30 pm",
        "28 February 2000 1:02:03 PM",
        "12:00:00 GMT 15-Nov-1994",
        "12:00:00 15 Nov 1994",
    };
    for (const char* form : forms) {
        const int64_t expected = Gnu_Date(form);
        ASSERT_NE(expected, -1) << "GNU date refuses " << form;
        EXPECT_EQ(Parse(form), expected) << form;
    }
}

TEST_F(DateParse, StepOrderAndCarriedWords) {
    const int64_t rfc = 784111777;  // 1994-11-06 08:49:37 UTC
    const struct {
        const char* text;
        int64_t expected;
    } cases[] = {
        {"  \tSun, 06 Nov 1994 08:49:37 GMT", rfc},
        {"Sun, 06 Nov 1994 08:49:37 +0100", rfc - 3600},
        // the weekday with its comma fails two steps after their pm was accepted; the pm stays
        // in force for the step without seconds that then fits
        {"Sun, 06 Nov 1994 08:49:37 pm GMT", rfc - 37 + 12 * 3600},
        // an unknown zone fails the zone step; the step without a zone takes the time as UTC
        {"06 Nov 1994 08:49:37 XYZ", rfc},
        {"06/Nov/1994:08:49:37 +0000", rfc},
        {"06/Nov/1994:08:49:37 -0100", rfc + 3600},
        {"Sun, 06 Nov 1994 08:49:37 a", rfc + 3600},
        {"Sun, 06 Nov 1994 08:49:37 n", rfc - 3600},
        {"SUN, 06 NOV 1994 08:49:37 gmt", rfc},
        {"1994 11 06", rfc - (8 * 3600 + 49 * 60 + 37)},
        {"1700000000", 1700000000},
        {"300000000", 300000000},
        {"2000000000", 2000000000},
        {"299999999", -1},
        {"2000000001", -1},
        {"123", -1},
        {"", -1},
        {"yesterday", -1},
        {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
        {"Funday, 06-Nov-94 08:49:37 GMT", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Parse(c.text), c.expected) << c.text;
}

TEST_F(DateParse, TimesOfToday) {
    const struct {
        const char* text;
        int hour, minute, second;
    } cases[] = {
        {"12:30 pm", 12, 30, 0}, {"12:30 am", 0, 30, 0}, {"01:02:03 PM", 13, 2, 3},
        {"23:59", 23, 59, 0},    {"7:05:09", 7, 5, 9},
    };
    for (const auto& c : cases) {
        const int64_t before = Today_At(c.hour, c.minute, c.second);
        const int64_t value = Parse(c.text);
        const int64_t after = Today_At(c.hour, c.minute, c.second);
        EXPECT_TRUE(value == before || value == after) << c.text << " gave " << value;
    }
}

// Month numbers outside 1 to 12 have no days-before entry: such a date is refused.
TEST_F(DateParse, MonthNumbersOutsideTheYearAreRefused) {
    const char* texts[] = {"2010-13-01 12:00:00", "2010-00-01 12:00:00", "2010 13 01", "2010 00 01",
                           "201099999"};
    for (const char* text : texts)
        EXPECT_EQ(Parse(text), -1) << text;
    // Out-of-range days and hours are not checked: they simply add up.
    EXPECT_EQ(Parse("2010-05-01 25:00:00"), Parse("2010-05-02 01:00:00"));
    EXPECT_EQ(Parse("40 Jan 2001 00:00:00"), Parse("09 Feb 2001 00:00:00"));
}

// Huge fields and words at the size limit neither overflow nor read past their buffers.
TEST_F(DateParse, HostileFields) {
    const std::string long_word(5000, 'x');
    const std::string texts[] = {
        "2147483647 Jan 2147483647 2147483647:2147483647:2147483647 GMT",
        "-2147483648-Jan--2147483648 -2147483648:-2147483648",
        long_word + ", 06 Nov 1994 08:49:37 GMT",
        "06 Nov 1994 08:49:37 " + long_word,
        "06/" + long_word + "/1994:08:49:37 +0000",
    };
    for (const std::string& text : texts)
        Parse(text);
    EXPECT_EQ(Parse("06 Nov 1994 08:49:37 " + long_word), 784111777);
}

// The first use of the tables from many threads at once: every thread sees them whole.
TEST_F(DateParse, FirstUseFromManyThreads) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::atomic<bool> go{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                char text[] = "Sunday 06 November 1994 08:49:37 pm PST";
                if (date_parse(text) != 784111777 + 12 * 3600 + 8 * 3600)
                    wrong.fetch_add(1);
            });
        go.store(true);
        for (auto& thread : threads)
            thread.join();
        _exit(wrong.load() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
