/*
 * Renders byte counts and transfer speeds as short texts through three static unit tables, one
 * each for sizes, speeds and memory. An init call fills its table through one shared helper, and
 * the formatters then pick a row by magnitude, divide and print into the caller's buffer. The
 * tables own copies of their unit names, so the strings passed to an init may go away afterwards.
 * Nothing here locks, so an init must not run while another thread formats or exports the tables.
 */
#include "libcorvex/formatter.h"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "libcorvex/bencode.h"
#include "libcorvex/utils.h"

namespace {
// One row of a table. The static tables start zeroed, so before an init the name is null, which
// cx_unitName handles, and the value is 0.
struct formatter_unit {
    char* name;
    int64_t value;
};

struct formatter_units {
    formatter_unit units[4];
};
}  // namespace

static formatter_units size_units;
static formatter_units speed_units;
static formatter_units mem_units;

unsigned int cx_speed_K = 0;
unsigned int cx_mem_K = 0;

// a × b, held at INT64_MAX rather than overflowing for a very large kilo.
static int64_t cx_saturatingMultiply(int64_t a, int64_t b) {
    int64_t product = 0;
    // With kilo 100000 the rows are 10^5, 10^10 and 10^15, but 10^20 exceeds INT64_MAX (about 9.22
    // * 10^18) and is capped. Capping at the top is enough because kilo is unsigned, so no product
    // is negative.
    return __builtin_mul_overflow(a, b, &product) ? INT64_MAX : product;
}

static void cx_formatterInit(formatter_units* table, unsigned int kilo, const char* kb,
                             const char* mb, const char* gb, const char* tb) {
    const char* names[4] = {kb, mb, gb, tb};
    int64_t value = kilo;
    for (int i = 0; i < 4; ++i) {
        // A second init replaces the names of the first instead of leaking them.
        cx_free(table->units[i].name);
        table->units[i].name = cx_strdup(names[i]);
        table->units[i].value = value;
        value = cx_saturatingMultiply(value, kilo);
    }
}

void cx_formatter_size_init(unsigned int kilo, const char* kb, const char* mb, const char* gb,
                            const char* tb) {
    cx_formatterInit(&size_units, kilo, kb, mb, gb, tb);
}

void cx_formatter_speed_init(unsigned int kilo, const char* kb, const char* mb, const char* gb,
                             const char* tb) {
    cx_speed_K = kilo;
    cx_formatterInit(&speed_units, kilo, kb, mb, gb, tb);
}

void cx_formatter_mem_init(unsigned int kilo, const char* kb, const char* mb, const char* gb,
                           const char* tb) {
    cx_mem_K = kilo;
    cx_formatterInit(&mem_units, kilo, kb, mb, gb, tb);
}

static const char* cx_unitName(const formatter_unit& unit) {
    return unit.name != nullptr ? unit.name : "";
}

static char* cx_formatBytes(char* buf, int64_t bytes, size_t buflen, const formatter_units& u) {
    const formatter_unit* unit = &u.units[CX_FMT_TB];
    // Picks the row whose successor is still larger than the count. At kilo 1000, 999999 stays in
    // KB while 1500000 moves to MB; a negative count ends up in KB.
    if (bytes < u.units[CX_FMT_MB].value)
        unit = &u.units[CX_FMT_KB];
    else if (bytes < u.units[CX_FMT_GB].value)
        unit = &u.units[CX_FMT_MB];
    else if (bytes < u.units[CX_FMT_TB].value)
        unit = &u.units[CX_FMT_GB];

    // A table never set up has unit values of 0: the division gives an infinity, not a fault.
    const double value = static_cast<double>(bytes) / static_cast<double>(unit->value);
    // A unit of 1 arises with kilo 1 and has no fraction to show. Otherwise 1500000 bytes at kilo
    // 1000 give 1.5, printed as 1.50, and 150000000 give 150.0.
    const int precision = unit->value == 1 ? 0 : (value < 100.0 ? 2 : 1);
    cx_snprintf(buf, buflen, "%.*f %s", precision, value, cx_unitName(*unit));
    return buf;
}

char* cx_formatter_size_B(char* buf, int64_t bytes, size_t buflen) {
    return cx_formatBytes(buf, bytes, buflen, size_units);
}

char* cx_formatter_mem_B(char* buf, int64_t bytes, size_t buflen) {
    return cx_formatBytes(buf, bytes, buflen, mem_units);
}

char* cx_formatter_speed_KBps(char* buf, double KBps, size_t buflen) {
    const double K = static_cast<double>(speed_units.units[CX_FMT_KB].value);
    if (KBps <= 999.95) {
        // Cut to an integer; held within the int range so that no value is undefined.
        const int whole = KBps < INT_MIN ? INT_MIN : static_cast<int>(KBps);
        cx_snprintf(buf, buflen, "%d %s", whole, cx_unitName(speed_units.units[CX_FMT_KB]));
        return buf;
    }
    // At kilo 1000, 1500 becomes 1.50 in MB, and 1500000 becomes 1500, which is divided once more
    // to 1.5 in GB. Speeds stop at the GB row.
    const double MBps = KBps / K;
    // The limits sit where rounding would add a digit: 99.994 prints as 99.99, while 99.996 takes
    // the one-decimal branch and prints as 100.0 rather than 100.00.
    if (MBps <= 99.995)
        cx_snprintf(buf, buflen, "%.2f %s", MBps, cx_unitName(speed_units.units[CX_FMT_MB]));
    else if (MBps <= 999.95)
        cx_snprintf(buf, buflen, "%.1f %s", MBps, cx_unitName(speed_units.units[CX_FMT_MB]));
    else
        cx_snprintf(buf, buflen, "%.1f %s", MBps / K, cx_unitName(speed_units.units[CX_FMT_GB]));
    return buf;
}

static void cx_formatterAddUnits(cx_benc* d, const char* bytes_key, const char* units_key,
                                 const formatter_units& table) {
    // The KB row holds kilo itself, from which a reader of the dictionary can derive the other
    // factors.
    cx_bencDictAddInt(d, bytes_key, table.units[CX_FMT_KB].value);
    cx_benc* names = cx_bencDictAddList(d, units_key, 4);
    for (const formatter_unit& unit : table.units)
        cx_bencListAddStr(names, cx_unitName(unit));
}

void cx_formatter_get_units(cx_benc* d) {
    cx_formatterAddUnits(d, "memory-bytes", "memory-units", mem_units);
    cx_formatterAddUnits(d, "size-bytes", "size-units", size_units);
    cx_formatterAddUnits(d, "speed-bytes", "speed-units", speed_units);
}
