/*
 * Turns a date written as text into seconds since the epoch by trying a fixed list of sscanf
 * layouts until one fits. date_parse walks kSteps in order: Read_Layout fills a Reading from the
 * text, Resolve_Words turns its month and zone words into numbers through sorted word tables, and
 * Seconds_Of does the calendar arithmetic. A layout that reads but holds an unknown word does not
 * end the search, so the order of kSteps decides between layouts that fit the same text. The
 * tables are built on first use and only read afterwards.
 */
#include "task-library/date-parse.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

// A table of lower-case words and their values, sorted once when first used; the function-local
// statics that hold them are built under the compiler's initialisation lock, so threads that
// parse at once never see a table half sorted.
class Word_Table {
public:
    explicit Word_Table(std::vector<std::pair<std::string, int>> entries)
        : entries_(std::move(entries)) {
        // Find does a binary search, so the entries must be in order; the month and zone lists do
        // not arrive that way.
        std::sort(entries_.begin(), entries_.end());
    }
    bool Find(const char* word, int* value) const {
        auto at = std::lower_bound(
            entries_.begin(), entries_.end(), word,
            [](const std::pair<std::string, int>& e, const char* w) { return e.first < w; });
        // lower_bound gives the first entry not below the word, which can be another word: "sund"
        // lands on "sunday" and is refused, so only the listed spellings count.
        if (at == entries_.end() || at->first != word)
            return false;
        *value = at->second;
        return true;
    }

private:
    std::vector<std::pair<std::string, int>> entries_;
};

enum { AMPM_NONE = 0, AMPM_AM = 1, AMPM_PM = 2 };

const Word_Table& Ampm_Table() {
    static const Word_Table table({{"am", AMPM_AM}, {"pm", AMPM_PM}});
    return table;
}

const Word_Table& Weekday_Table() {
    static const Word_Table table({{"sun", 0},
                                   {"sunday", 0},
                                   {"mon", 1},
                                   {"monday", 1},
                                   {"tue", 2},
                                   {"tuesday", 2},
                                   {"wed", 3},
                                   {"wednesday", 3},
                                   {"thu", 4},
                                   {"thursday", 4},
                                   {"fri", 5},
                                   {"friday", 5},
                                   {"sat", 6},
                                   {"saturday", 6}});
    return table;
}

const Word_Table& Month_Table() {
    static const Word_Table table(
        {{"jan", 0},       {"january", 0},   {"feb", 1},      {"february", 1}, {"mar", 2},
         {"march", 2},     {"apr", 3},       {"april", 3},    {"may", 4},      {"jun", 5},
         {"june", 5},      {"jul", 6},       {"july", 6},     {"aug", 7},      {"august", 7},
         {"sep", 8},       {"september", 8}, {"oct", 9},      {"october", 9},  {"nov", 10},
         {"november", 10}, {"dec", 11},      {"december", 11}});
    return table;
}

std::vector<std::pair<std::string, int>> Zone_Entries() {
    const int hour = 3600;
    // Values are seconds east of UTC, which Seconds_Of later subtracts: "est" is -18000, five
    // hours behind.
    std::vector<std::pair<std::string, int>> zones = {
        {"gmt", 0},      {"utc", 0},      {"ut", 0},       {"cet", 3600},   {"ced", 7200},
        {"mez", 3600},   {"mesz", 7200},  {"jst", 32400},  {"jdt", 36000},  {"bst", -3600},
        {"nst", -12600}, {"ast", -14400}, {"adt", -10800}, {"est", -18000}, {"edt", -14400},
        {"cst", -21600}, {"cdt", -18000}, {"mst", -25200}, {"mdt", -21600}, {"pst", -28800},
        {"pdt", -25200}, {"yst", -32400}, {"ydt", -28800}, {"hst", -36000}, {"hdt", -32400},
        {"z", 0}};
    // Numeric zones in whole hours, with a missing sign read as plus: h = 2 adds "0200" and
    // "+0200" as 7200 and "-0200" as -7200.
    for (int h = 0; h <= 12; ++h) {
        char name[8];
        snprintf(name, sizeof name, "%02d00", h);
        zones.emplace_back(name, h * hour);
        zones.emplace_back(std::string("+") + name, h * hour);
        zones.emplace_back(std::string("-") + name, -h * hour);
    }
    // Military letters: "a" to "i" and "k" to "m" west, "n" to "y" east ("j" is no zone).
    for (char c = 'a'; c <= 'i'; ++c)
        zones.emplace_back(std::string(1, c), -(c - 'a' + 1) * hour);
    // The count goes on at 10 because "j" is left out, so "m" ends at -12 hours, -43200.
    for (char c = 'k'; c <= 'm'; ++c)
        zones.emplace_back(std::string(1, c), -(c - 'k' + 10) * hour);
    for (char c = 'n'; c <= 'y'; ++c)
        zones.emplace_back(std::string(1, c), (c - 'n' + 1) * hour);
    return zones;
}

const Word_Table& Zone_Table() {
    static const Word_Table table(Zone_Entries());
    return table;
}

// Looks a word up regardless of its case. The buffer holds the longest word a layout can read, 400
// characters, plus the terminator; *value is written only when the word is found.
bool Find_Word(const Word_Table& table, const char* word, int* value) {
    char lower[402];
    size_t i = 0;
    for (; word[i] != '\0' && i + 1 < sizeof lower; ++i)
        lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(word[i])));
    lower[i] = '\0';
    return table.Find(lower, value);
}

// One sscanf layout: its format and, per conversion, what the field is.
//   d day, y year, n month as a number, H hour, M minute, S second (integers);
//   m month, w weekday, z zone, a am/pm (words of at most 400 characters).
struct Layout {
    const char* format;
    // Must have one letter per conversion of format, in the same order: Read_Layout chooses each
    // sscanf target, number or word buffer, from these letters alone.
    const char* fields;
};

// A step: a layout with an am/pm word tried first, then one without (either may be absent).
struct Step {
    // Tried first because the plain layout would also fit "10:20:30 PM", leave "PM" unread and so
    // lose twelve hours.
    Layout with_ampm;
    Layout plain;
};

#define W "%400[a-zA-Z]"
#define WC "%400[a-zA-Z,]"
#define AP "%400[apmAPM]"
// Stops at a colon, so a layout without seconds cannot take the ":30" of "10:20:30" for a zone.
#define ZN "%400[^: \t\n]"

// sscanf does not report text left over after the last conversion, so within a form the fuller
// layouts must stand before the shorter ones: "1 Jan 2024 10:20" also fits the date-only step and
// would lose its time there. A blank in a format matches any amount of white space, none included,
// so the "%4d %2d %2d" step also splits "20240102" into 2024, 01 and 02 by the field widths.
const Step kSteps[] = {
    {{nullptr, nullptr}, {"%d/" W "/%d:%d:%d:%d " ZN, "dmyHMSz"}},
    {{nullptr, nullptr}, {"%4d-%2d-%2d %2d:%2d:%2d", "yndHMS"}},
    {{"%d-" W "-%d %d:%d:%d " AP " " ZN, "dmyHMSaz"}, {"%d-" W "-%d %d:%d:%d " ZN, "dmyHMSz"}},
    {{"%d-" W "-%d %d:%d " AP " " ZN, "dmyHMaz"}, {"%d-" W "-%d %d:%d " ZN, "dmyHMz"}},
    {{"%d-" W "-%d %d:%d:%d " AP, "dmyHMSa"}, {"%d-" W "-%d %d:%d:%d", "dmyHMS"}},
    {{"%d-" W "-%d %d:%d " AP, "dmyHMa"}, {"%d-" W "-%d %d:%d", "dmyHM"}},
    {{"%d " W " %d %d:%d:%d " AP " " ZN, "dmyHMSaz"}, {"%d " W " %d %d:%d:%d " ZN, "dmyHMSz"}},
    {{"%d " W " %d %d:%d " AP " " ZN, "dmyHMaz"}, {"%d " W " %d %d:%d " ZN, "dmyHMz"}},
    {{"%d " W " %d %d:%d:%d " AP, "dmyHMSa"}, {"%d " W " %d %d:%d:%d", "dmyHMS"}},
    {{"%d " W " %d %d:%d " AP, "dmyHMa"}, {"%d " W " %d %d:%d", "dmyHM"}},
    {{"%d " W " %d:%d:%d " AP, "dmHMSa"}, {"%d " W " %d:%d:%d", "dmHMS"}},
    {{"%d " W " %d:%d " AP, "dmHMa"}, {"%d " W " %d:%d", "dmHM"}},
    {{"%d:%d:%d " AP " " ZN " %d-" W "-%d", "HMSazdmy"},
     {"%d:%d:%d " ZN " %d-" W "-%d", "HMSzdmy"}},
    {{"%d:%d " AP " " ZN " %d-" W "-%d", "HMazdmy"}, {"%d:%d " ZN " %d-" W "-%d", "HMzdmy"}},
    {{"%d:%d:%d " AP " %d-" W "-%d", "HMSadmy"}, {"%d:%d:%d %d-" W "-%d", "HMSdmy"}},
    {{"%d:%d " AP " %d-" W "-%d", "HMadmy"}, {"%d:%d %d-" W "-%d", "HMdmy"}},
    {{"%d:%d:%d " AP " " ZN " %d " W " %d", "HMSazdmy"},
     {"%d:%d:%d " ZN " %d " W " %d", "HMSzdmy"}},
    {{"%d:%d " AP " " ZN " %d " W " %d", "HMazdmy"}, {"%d:%d " ZN " %d " W " %d", "HMzdmy"}},
    {{"%d:%d:%d " AP " %d " W " %d", "HMSadmy"}, {"%d:%d:%d %d " W " %d", "HMSdmy"}},
    {{"%d:%d " AP " %d " W " %d", "HMadmy"}, {"%d:%d %d " W " %d", "HMdmy"}},
    {{WC " %d-" W "-%d %d:%d:%d " AP " " ZN, "wdmyHMSaz"},
     {W ", %d-" W "-%d %d:%d:%d " ZN, "wdmyHMSz"}},
    {{WC " %d-" W "-%d %d:%d " AP " " ZN, "wdmyHMaz"}, {W ", %d-" W "-%d %d:%d " ZN, "wdmyHMz"}},
    {{WC " %d-" W "-%d %d:%d:%d " AP, "wdmyHMSa"}, {W ", %d-" W "-%d %d:%d:%d", "wdmyHMS"}},
    {{WC " %d-" W "-%d %d:%d " AP, "wdmyHMa"}, {W ", %d-" W "-%d %d:%d", "wdmyHM"}},
    {{WC " %d " W " %d %d:%d:%d " AP " " ZN, "wdmyHMSaz"},
     {W ", %d " W " %d %d:%d:%d " ZN, "wdmyHMSz"}},
    {{WC " %d " W " %d %d:%d " AP " " ZN, "wdmyHMaz"}, {W ", %d " W " %d %d:%d " ZN, "wdmyHMz"}},
    {{WC " %d " W " %d %d:%d:%d " AP, "wdmyHMSa"}, {W ", %d " W " %d %d:%d:%d", "wdmyHMS"}},
    {{WC " %d " W " %d %d:%d " AP, "wdmyHMa"}, {W ", %d " W " %d %d:%d", "wdmyHM"}},
    {{WC " " W " %d %d:%d:%d " AP " " ZN " %d", "wmdHMSazy"},
     {W " " W " %d %d:%d:%d " ZN " %d", "wmdHMSzy"}},
    {{WC " " W " %d %d:%d " AP " " ZN " %d", "wmdHMazy"},
     {W " " W " %d %d:%d " ZN " %d", "wmdHMzy"}},
    {{WC " " W " %d %d:%d:%d " AP " %d", "wmdHMSay"}, {W " " W " %d %d:%d:%d %d", "wmdHMSy"}},
    {{WC " " W " %d %d:%d " AP " %d", "wmdHMay"}, {W " " W " %d %d:%d %d", "wmdHMy"}},
    {{W " %d %d:%d:%d " AP, "mdHMSa"}, {W " %d %d:%d:%d", "mdHMS"}},
    {{W " %d %d:%d " AP, "mdHMa"}, {W " %d %d:%d", "mdHM"}},
    {{nullptr, nullptr}, {"%d-" W "-%d", "dmy"}},
    {{nullptr, nullptr}, {"%d " W " %d", "dmy"}},
    {{"%d:%d:%d " AP, "HMSa"}, {"%d:%d:%d", "HMS"}},
    {{"%d:%d " AP, "HMa"}, {"%d:%d", "HM"}},
    {{nullptr, nullptr}, {"%4d %2d %2d", "ynd"}},
    {{nullptr, nullptr}, {W " %d " W " %d %d:%d:%d " ZN, "wdmyHMSz"}},
};

#undef W
#undef WC
#undef AP
#undef ZN

// What one layout read, before its words are looked up.
struct Reading {
    // Read_Layout replaces the day, month and year with today's before it stores what the text
    // gave; the time fields stay 0 unless read, so a bare date means midnight.
    int day = 1, month = 0, year = 1970, hour = 0, minute = 0, second = 0;
    int month_number = 0;
    bool month_is_number = false;
    // The word pointers point into the Scratch of the same call and hold only until the next
    // layout is read into it.
    const char* month_word = nullptr;
    const char* weekday_word = nullptr;
    const char* zone_word = nullptr;
    const char* ampm_word = nullptr;
};

// The longest field list, "wdmyHMSaz", has nine letters. A longer one needs this raised and
// another argument in the sscanf call.
constexpr int kMaxFields = 9;
constexpr int kWordSize = 401;

// Each field has both a number and a word slot at its own index, so a field's position is enough
// to find its value.
struct Scratch {
    int numbers[kMaxFields];
    char words[kMaxFields][kWordSize];
};

// Runs one layout on text; true when every one of its fields was read.
bool Read_Layout(const char* text, const Layout& layout, const tm& today, Scratch* scratch,
                 Reading* out) {
    const size_t count = strlen(layout.fields);
    void* args[kMaxFields] = {};
    for (size_t i = 0; i < count; ++i) {
        const bool word = strchr("mwza", layout.fields[i]) != nullptr;
        args[i] =
            word ? static_cast<void*>(scratch->words[i]) : static_cast<void*>(&scratch->numbers[i]);
    }
    // Passes all nine pointers whatever the layout; sscanf ignores arguments beyond those its
    // format uses, so the null ones are never written through as long as fields and format agree.
    const int read = sscanf(text, layout.format, args[0], args[1], args[2], args[3], args[4],
                            args[5], args[6], args[7], args[8]);
    // A partial match is a failure, and so is the negative result sscanf gives for text that ends
    // before the first conversion.
    if (read != static_cast<int>(count))
        return false;
    *out = Reading{};
    out->day = today.tm_mday;
    out->month = today.tm_mon;
    out->year = today.tm_year + 1900;
    for (size_t i = 0; i < count; ++i) {
        const int n = scratch->numbers[i];
        const char* w = scratch->words[i];
        switch (layout.fields[i]) {
            case 'd':
                out->day = n;
                break;
            case 'y':
                out->year = n;
                break;
            case 'n':
                out->month_number = n, out->month_is_number = true;
                break;
            case 'H':
                out->hour = n;
                break;
            case 'M':
                out->minute = n;
                break;
            case 'S':
                out->second = n;
                break;
            case 'm':
                out->month_word = w;
                break;
            case 'w':
                out->weekday_word = w;
                break;
            case 'z':
                out->zone_word = w;
                break;
            case 'a':
                out->ampm_word = w;
                break;
        }
    }
    return true;
}

// Looks up the words of a reading: true when all are known (and a month number is 1 to 12).
bool Resolve_Words(Reading* r, int* zone_offset) {
    // The weekday only has to be a known word; its value is dropped and not compared with the
    // date.
    int ignored = 0;
    *zone_offset = 0;
    // A numeric month is 1 to 12 in the text but 0 to 11 in Reading, the form the month words and
    // kDaysBefore use.
    if (r->month_is_number) {
        if (r->month_number < 1 || r->month_number > 12)
            return false;
        r->month = r->month_number - 1;
    }
    if (r->month_word != nullptr && !Find_Word(Month_Table(), r->month_word, &r->month))
        return false;
    if (r->weekday_word != nullptr && !Find_Word(Weekday_Table(), r->weekday_word, &ignored))
        return false;
    // Without a zone word the offset stays 0, which means UTC.
    if (r->zone_word != nullptr && !Find_Word(Zone_Table(), r->zone_word, zone_offset))
        return false;
    return true;
}

bool Is_Leap(int64_t year) {
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

// Needs a reading that Resolve_Words accepted, since r.month indexes kDaysBefore and must be 0 to
// 11.
int64_t Seconds_Of(const Reading& r, int ampm, int zone_offset) {
    static const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    int64_t hour = r.hour;
    // On the 12-hour clock 12 am is hour 0 and 12 pm stays 12, while 3 pm becomes 15.
    if (ampm == AMPM_AM && hour == 12)
        hour = 0;
    else if (ampm == AMPM_PM && hour != 12)
        hour += 12;
    int64_t y = r.year;
    // Brings the year to a count from 1900: 2024 gives 124, and of the two-digit years 24 gives
    // 124 (2024) while 99 stays 99 (1999).
    if (y > 1900)
        y -= 1900;
    else if (y < 70)
        y += 100;
    // (y - 69) / 4 counts the leap days of the years before this one, 1972 being the first. For 1
    // January 2024 this is 54 * 365 + 13 = 19723 days, or 1704067200 seconds.
    int64_t days = (y - 70) * 365 + (y - 69) / 4 + kDaysBefore[r.month];
    // The current year's own leap day counts only from March on, month 2 here.
    if (r.month >= 2 && Is_Leap(y + 1900))
        days += 1;
    days += static_cast<int64_t>(r.day) - 1;
    // A zone east of UTC is ahead of it, so its offset is taken away: 10:00 "+0200" is 08:00 UTC.
    return ((days * 24 + hour) * 60 + r.minute) * 60 + r.second - zone_offset;
}

}  // namespace

int64_t date_parse(char* text) {
    if (text == nullptr)
        return -1;
    const time_t now = time(nullptr);
    tm today{};
    localtime_r(&now, &today);
    // The %[ conversions do not skip leading blanks as %d does, so a blank before a weekday or
    // month name would make those layouts fail.
    while (*text == ' ' || *text == '\t')
        ++text;

    Scratch scratch;
    int ampm = AMPM_NONE;  // stays in force from a step that read it, also when that step failed
    for (const Step& step : kSteps) {
        Reading reading;
        bool matched = false;
        if (step.with_ampm.format != nullptr &&
            Read_Layout(text, step.with_ampm, today, &scratch, &reading)) {
            int value = AMPM_NONE;
            // The am/pm pattern can bite into a zone name: in "10:20:30 MST" it reads "M" and
            // leaves "ST" as the zone. "m" is not in the table, so the plain layout gets its turn
            // and reads "MST" whole.
            if (Find_Word(Ampm_Table(), reading.ampm_word, &value)) {
                ampm = value;
                matched = true;
            }
        }
        if (!matched && step.plain.format != nullptr)
            matched = Read_Layout(text, step.plain, today, &scratch, &reading);
        int zone_offset = 0;
        // An unknown word sends the search on. In "2 Jan 2024 10:20:30 PM" the zone layout takes
        // "PM" for a zone and is refused here; a later step reads it as am/pm and gives 22:20:30.
        if (matched && Resolve_Words(&reading, &zone_offset))
            return Seconds_Of(reading, ampm, zone_offset);
    }
    // A plain number is taken as seconds since the epoch when it is plausible as such.
    int number = 0;
    // Reached only when no step gave a date. The lower bound turns away short numbers, such as a
    // bare "2024".
    if (sscanf(text, "%d", &number) == 1 && number >= 300000000 && number <= 2000000000)
        return number;
    return -1;
}
