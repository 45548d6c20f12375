// The size, speed and memory unit tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "libcorvex/bencode.h"
#include "libcorvex/formatter.h"

namespace {

// Checks the exact text that the formatters give for byte counts and speeds, and the unit table
// that clients receive. The init calls store unit names and a kilo value in shared state, which
// the formatting calls and cx_formatter_get_units read later. Each test therefore runs the init
// calls it depends on first and does not rely on test order.
TEST(Formatter, BytesWithKilo1000) {
    cx_formatter_size_init(1000, "kB", "MB", "GB", "TB");
    cx_formatter_mem_init(1000, "KiB", "MiB", "GiB", "TiB");
    struct Case {
        int64_t bytes;
        const char* size;
    } cases[] = {
        {0, "0.00 kB"},          {999, "1.00 kB"},  // 0.999 printed with 2 decimals
        {1500000, "1.50 MB"},    {150000000, "150.0 MB"},    {999999999, "1000.0 MB"},
        {1000000000, "1.00 GB"}, {1000000000000, "1.00 TB"}, {INT64_MAX, "9223372.0 TB"},
        {-5000, "-5.00 kB"},
    };
    // The unit is chosen before rounding: 999999999 is below 1000000000, so it stays in MB and
    // prints as 1000.0. 1.50 MB has two decimals, 150.0 MB has one.
    for (const Case& c : cases) {
        char buf[32];
        EXPECT_STREQ(cx_formatter_size_B(buf, c.bytes, sizeof(buf)), c.size) << c.bytes;
    }
    char buf[32];
    // The names do not set the scale: kilo is 1000 here, so 2500000 / 1000000 gives 2.50 even with
    // a MiB label.
    EXPECT_STREQ(cx_formatter_mem_B(buf, 2500000, sizeof(buf)), "2.50 MiB");
    EXPECT_EQ(cx_mem_K, 1000u);
}

TEST(Formatter, BytesWithKilo1024AndKilo1) {
    char buf[32];
    cx_formatter_size_init(1024, "KB", "MB", "GB", "TB");
    EXPECT_STREQ(cx_formatter_size_B(buf, 1024, sizeof(buf)), "1.00 KB");
    // 1572864 bytes divided by 1048576 is 1.5.
    EXPECT_STREQ(cx_formatter_size_B(buf, 1024 * 1024 * 3 / 2, sizeof(buf)), "1.50 MB");
    // A unit worth one byte shows no decimals.
    cx_formatter_size_init(1, "B", "B", "B", "B");
    EXPECT_STREQ(cx_formatter_size_B(buf, 1234, sizeof(buf)), "1234 B");
    // A second init replaces the first names.
    cx_formatter_size_init(1000, "kB", "MB", "GB", "TB");
    EXPECT_STREQ(cx_formatter_size_B(buf, 2000, sizeof(buf)), "2.00 kB");
    // The result is cut to the buffer.
    char small[5];
    // Five bytes hold four characters and the terminator, so "2.00 kB" loses its unit.
    EXPECT_STREQ(cx_formatter_size_B(small, 2000, sizeof(small)), "2.00");
}

TEST(Formatter, Speeds) {
    cx_formatter_speed_init(1000, "kB/s", "MB/s", "GB/s", "TB/s");
    EXPECT_EQ(cx_speed_K, 1000u);
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double KBps;
        const char* text;
    } cases[] = {
        {0, "0 kB/s"},
        {999.9, "999 kB/s"},
        {999.96, "1.00 MB/s"},
        {99994, "99.99 MB/s"},
        {150000, "150.0 MB/s"},
        {1500000, "1.5 GB/s"},
        {5e9, "5000.0 GB/s"},
        {-3.7, "-3 kB/s"},
        // No undefined conversion for values an int cannot hold.
        {-1e300, "-2147483648 kB/s"},
        {-inf, "-2147483648 kB/s"},
        {inf, "inf GB/s"},
        {std::nan(""), "nan GB/s"},
    };
    // The smallest unit drops the fraction, so 999.9 gives 999 and -3.7 gives -3, while 999.96
    // already moves up to 1.00 MB/s. GB/s is the largest unit used: 5e9 prints as 5000.0 GB/s.
    for (const Case& c : cases) {
        char buf[48];
        EXPECT_STREQ(cx_formatter_speed_KBps(buf, c.KBps, sizeof(buf)), c.text) << c.KBps;
    }
}

TEST(Formatter, UnitsForClients) {
    cx_formatter_mem_init(1024, "KiB", "MiB", "GiB", "TiB");
    cx_formatter_size_init(1000, "kB", "MB", "GB", "TB");
    cx_formatter_speed_init(1000, "kB/s", "MB/s", "GB/s", "TB/s");
    cx_benc d;
    ASSERT_EQ(cx_bencInitDict(&d, 6), 0);
    cx_formatter_get_units(&d);

    struct Pair {
        const char* key;
        int64_t kilo;
        // An empty name marks a row whose value is the kilo number; otherwise the value is a list
        // of names and this is its last.
        std::string last_name;
    } want[] = {{"memory-bytes", 1024, ""}, {"memory-units", 0, "TiB"}, {"size-bytes", 1000, ""},
                {"size-units", 0, "TB"},    {"speed-bytes", 1000, ""},  {"speed-units", 0, "TB/s"}};
    for (size_t i = 0; i < 6; ++i) {
        const char* key = nullptr;
        cx_benc* value = nullptr;
        // Has to stop the test on failure, because key and value would still be null below.
        ASSERT_TRUE(cx_bencDictChild(&d, i, &key, &value));
        EXPECT_STREQ(key, want[i].key);
        if (want[i].last_name.empty()) {
            int64_t kilo = 0;
            EXPECT_TRUE(cx_bencGetInt(value, &kilo));
            EXPECT_EQ(kilo, want[i].kilo);
        } else {
            ASSERT_EQ(cx_bencListSize(value), 4u);
            const char* name = nullptr;
            EXPECT_TRUE(cx_bencGetStr(cx_bencListChild(value, 3), &name));
            EXPECT_EQ(name, want[i].last_name);
        }
    }
    // Index 6 is one past the end, which shows that the table has no further entries.
    EXPECT_FALSE(cx_bencDictChild(&d, 6, nullptr, nullptr));
    cx_bencFree(&d);
}

}  // namespace
