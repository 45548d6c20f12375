/*
 * Turns one batch from a search site into uniform result records and appends them to the caller's
 * JSON list. Search_Rss_Batch walks a parsed feed, Search_Json_Batch walks the list named by the
 * engine's settings; both fill a Result for each item, which Result_Record writes out, so the two
 * paths meet in one record layout. For RSS the general reading comes first and the site rules
 * last, since their values replace the general ones. Nothing is kept between calls.
 */
#include "task-library/search-batch.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <mrss.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <string>

#include "nas/nas.h"
#include "task-library/date-parse.h"
#include "nas/owner.h"
#include "task-library/rss-feed.h"
#include "task-library/search-run.h"
#include "task-library/search-site.h"

namespace {

constexpr size_t kTorrentMax = 1023;

// Null gives an empty string. The limit counts bytes, and strnlen does not look past it, however
// long the text is.
std::string Cut(const char* text, size_t max = SEARCH_TEXT_MAX) {
    if (text == nullptr)
        return std::string();
    return std::string(text, strnlen(text, max));
}

bool Is(const char* name, const char* what) {
    return name != nullptr && strcmp(name, what) == 0;
}

// Seconds since the date; 0 when there is none, it cannot be read, or it lies ahead.
int64_t Age_Of(const std::string& date, time_t now) {
    if (date.empty())
        return 0;
    // date_parse is given a writable buffer, so it works on a copy and the date that goes into the
    // record stays as it was.
    std::string copy = date;
    const int64_t when = date_parse(copy.data());
    if (when < 0)
        return 0;
    const int64_t age = static_cast<int64_t>(now) - when;
    return age > 0 ? age : 0;
}

// n bytes times 2 to the power shift; -1 when it does not fit.
int64_t Shifted(double n, int shift) {
    const double bytes = ldexp(n, shift);
    // The bound lies just under 2^63 (about 9.22e18), which keeps the cast below within int64_t.
    // strtod can return NaN or infinity for texts such as "nan" and "inf"; isfinite stops those.
    // Shifted(1.5, 20) gives 1572864.
    if (!std::isfinite(bytes) || bytes < 0 || bytes >= 9.0e18)
        return -1;
    return static_cast<int64_t>(bytes);
}

// A number followed by a unit ("1.5 MiB"): bytes by the unit words given (KB / MB / GB).
int64_t Size_With_Unit(const char* text, const char* kb, const char* mb, const char* gb) {
    char* end = nullptr;
    const double n = strtod(text, &end);
    // strtod leaves end at the start when it read no number, which tells a text such as "n/a" from
    // a real 0.
    if (end == text)
        return -1;
    // The unit may stand anywhere in the text but must match in case. Without a known unit the
    // number counts as bytes.
    if (strstr(text, gb) != nullptr)
        return Shifted(n, 30);
    if (strstr(text, mb) != nullptr)
        return Shifted(n, 20);
    if (strstr(text, kb) != nullptr)
        return Shifted(n, 10);
    return Shifted(n, 0);
}

// The text from after marker up to the first of the stops or the end; false without marker.
bool Text_After(const char* text, const char* marker, std::initializer_list<const char*> stops,
                std::string* out) {
    const char* at = text != nullptr ? strstr(text, marker) : nullptr;
    // out is left alone on a miss; Rss_Result relies on this to keep the category "Unknown".
    if (at == nullptr)
        return false;
    at += strlen(marker);
    size_t len = strlen(at);
    // The nearest stop wins, whatever its place in the list: "Movies, Size 1.5 GB" with the stops
    // ", Size" and "." is cut at index 6, the comma, and not at the point.
    for (const char* stop : stops) {
        const char* found = strstr(at, stop);
        if (found != nullptr)
            len = std::min(len, static_cast<size_t>(found - at));
    }
    *out = Cut(std::string(at, len).c_str());
    return true;
}

// The buffer holds kTorrentMax bytes and the closing NUL. A missing value and one that
// Parse_Xml_String refuses both become an empty string.
std::string Decoded(char* value) {
    char out[kTorrentMax + 1];
    if (value == nullptr || Parse_Xml_String(value, out, sizeof out) < 0)
        return std::string();
    return out;
}

// The third "/"-separated component of a link ("/torrent/123/name" -> "123").
std::string Third_Component(const char* link) {
    std::string text = link != nullptr ? link : "";
    size_t start = 0;
    // Each round moves start past one slash. In "/torrent/123/name" the slashes at 0 and 8 put
    // start at 9; a link with fewer than two slashes has no third component and gives "".
    for (int i = 0; i < 2; ++i) {
        const size_t slash = text.find('/', start);
        if (slash == std::string::npos)
            return std::string();
        start = slash + 1;
    }
    // Without a further slash find returns npos, and substr clamps the huge count to the end of
    // the text, so "/torrent/123" gives "123" too.
    return text.substr(start, text.find('/', start) - start);
}

// The defaults are what a record shows when the batch says nothing: -1 for an unknown size or
// count, 0 for an unknown age. RSS results leave hash empty, and JSON results leave has_magnet
// false.
struct Result {
    std::string site, category = "Unknown", title, date, torrent, magnet, link, hash;
    int64_t size = -1, seeds = -1, peers = -1, age = 0;
    bool has_magnet = false;
};

json_object* Result_Record(const Result& r) {
    json_object* record = Json_Dict_Init();
    if (record == nullptr)
        return nullptr;
    Json_Dict_Add_Str(record, "site", r.site.c_str());
    Json_Dict_Add_Str(record, "category", r.category.c_str());
    Json_Dict_Add_Str(record, "title", r.title.c_str());
    Json_Dict_Add_Int(record, "size", r.size);
    Json_Dict_Add_Int(record, "seeds", r.seeds);
    Json_Dict_Add_Int(record, "peers", r.peers);
    Json_Dict_Add_Str(record, "date", r.date.c_str());
    Json_Dict_Add_Int(record, "age", r.age);
    Json_Dict_Add_Str(record, "torrent", r.torrent.c_str());
    // The member is left out rather than written empty, so that a reader can tell by its presence
    // whether the result has a magnet.
    if (r.has_magnet)
        Json_Dict_Add_Str(record, "magnet", r.magnet.c_str());
    Json_Dict_Add_Str(record, "link", r.link.c_str());
    Json_Dict_Add_Str(record, "hash", r.hash.c_str());
    return record;
}

// The address of the .torrent among the item's other tags: a "torrent" tag's "magnetURI"
// child or a "torrentfile" tag, whichever comes first.
bool Torrent_From_Tags(mrss_item_t* item, std::string* out) {
    for (mrss_tag_t* tag = item->other_tags; tag != nullptr; tag = tag->next) {
        if (Is(tag->name, "torrentfile")) {
            *out = Decoded(tag->value);
            // The search ends here even if the value decoded to an empty string; the caller then
            // does not fall back to the item's link.
            return true;
        }
        if (tag->name == nullptr || strcasecmp(tag->name, "torrent") != 0)
            continue;
        // A "torrent" tag without a "magnetURI" child does not end the search; the outer loop goes
        // on to the next tag.
        for (mrss_tag_t* child = tag->children; child != nullptr; child = child->next)
            if (child->name != nullptr && strcasecmp(child->name, "magnetURI") == 0) {
                *out = Decoded(child->value);
                return true;
            }
    }
    return false;
}

// Expects r to hold the general reading already. A rule that finds nothing mostly leaves that
// reading in place, and a site without a rule passes through unchanged.
void Apply_Site_Rules(const std::string& site, mrss_item_t* item, Result& r) {
    if (site == SEARCH_SITE_BUILTIN_RSS_1) {
        // The general pass reads only the leading integer of this tag, so "1.5 MiB" arrives here
        // as 1 and is replaced by 1572864.
        for (mrss_tag_t* tag = item->other_tags; tag != nullptr; tag = tag->next)
            if (Is(tag->name, "size") && tag->value != nullptr)
                r.size = Size_With_Unit(tag->value, "KiB", "MiB", "GiB");
    } else if (site == SEARCH_SITE_SEEDS_IN_TEXT) {
        const char* seeds = item->description ? strstr(item->description, "Seeds: ") : nullptr;
        intmax_t s = 0, p = 0;
        // Both numbers must be read before either is stored, so a half-matching description keeps
        // the values from the tags. "Seeds: 12 , Leechers 3" gives 12 and 3.
        if (seeds != nullptr && strstr(seeds, "Leechers") != nullptr &&
            sscanf(seeds, "Seeds: %jd , Leechers %jd", &s, &p) == 2) {
            r.seeds = s;
            r.peers = p;
        }
    } else if (site == SEARCH_SITE_GENRE) {
        std::string text;
        // From "Genre: Drama.<br />Size: 700 MB<br />" the category becomes "Drama", ended by the
        // point, and the size 700 * 1048576 = 734003200.
        if (Text_After(item->description, "Genre: ", {"<br />", "."}, &text))
            r.category = text;
        if (Text_After(item->description, "Size: ", {"<br />"}, &text))
            r.size = Size_With_Unit(text.c_str(), "KB", "MB", "GB");
    } else if (site == SEARCH_SITE_DIRECT_LINK) {
        r.link =
            Cut((std::string(SEARCH_DIRECT_LINK_HOME) + (item->link ? item->link : "")).c_str());
    }
}

Result Rss_Result(const std::string& site, mrss_item_t* item, time_t now) {
    Result r;
    r.site = site;
    // Sources for the torrent address in falling order: the enclosure, the item's tags, then the
    // link. For the direct-link site the last step builds a download address from the link's third
    // component, 123 in "/torrent/123/name".
    if (item->enclosure_url != nullptr && *item->enclosure_url != '\0')
        r.torrent = item->enclosure_url;
    else if (!Torrent_From_Tags(item, &r.torrent))
        r.torrent = site == SEARCH_SITE_DIRECT_LINK
                        ? SEARCH_DIRECT_LINK_DOWNLOAD + Third_Component(item->link)
                        : Cut(item->link);
    // Applied after the choice, so that the shorter limit holds whichever source supplied the
    // address.
    r.torrent = Cut(r.torrent.c_str(), kTorrentMax);
    if (item->category != nullptr && item->category->category != nullptr &&
        *item->category->category != '\0')
        r.category = Cut(item->category->category);
    // The description is searched only while the category is still "Unknown"; a category element
    // of the feed goes first.
    if (r.category == "Unknown")
        Text_After(item->description, "Category: ", {", Size", "."}, &r.category);
    // A length of 0 is taken as not given and leaves the size at -1. A "size" tag in the loop
    // below overrides the enclosure, and among repeated tags the last one counts.
    if (item->enclosure_length != 0)
        r.size = item->enclosure_length;
    for (mrss_tag_t* tag = item->other_tags; tag != nullptr; tag = tag->next) {
        const char* value = tag->value != nullptr ? tag->value : "";
        if (Is(tag->name, "size"))
            r.size = strtoll(value, nullptr, 10);
        else if (Is(tag->name, "seeds") || Is(tag->name, "seeders") || Is(tag->name, "numSeeders"))
            r.seeds = Shifted(strtod(value, nullptr), 0);
        else if (Is(tag->name, "peers") || Is(tag->name, "leechers") ||
                 Is(tag->name, "numLeechers"))
            r.peers = Shifted(strtod(value, nullptr), 0);
    }
    char magnet[kTorrentMax + 1];
    // The buffer is read only when the call returns 1; any other result leaves the record without
    // a magnet.
    if (RSS_Item_Magnet(item, magnet, sizeof magnet) == 1) {
        r.magnet = magnet;
        r.has_magnet = true;
    }
    r.title = Cut(item->title);
    r.date = Cut(item->pubDate);
    r.age = Age_Of(r.date, now);
    r.link = Cut(item->link);
    Apply_Site_Rules(site, item, r);
    return r;
}

// A JSON member as text ("" when absent or of another type).
std::string Member_Text(json_object* entry, const char* key) {
    const char* text = nullptr;
    return key != nullptr && Json_Dict_Find_Str(entry, key, &text) ? Cut(text) : std::string();
}

// A JSON member as a number: an integer, a real, or a decimal text; -1 otherwise.
int64_t Member_Number(json_object* entry, const char* key, bool size_text) {
    json_object* value = nullptr;
    if (key == nullptr || !Json_Dict_Find_Obj(entry, key, &value) || value == nullptr)
        return -1;
    long long n = 0;
    double real = 0;
    const char* text = nullptr;
    // Integers are tried first, so that they do not pass through a double and lose digits beyond
    // 2^53.
    if (Json_Get_Int64(value, &n))
        return n;
    if (Json_Get_Double(value, &real))
        return Shifted(real, 0);
    // With size_text a unit counts, so "700 MB" gives 734003200; seeds and peers take just the
    // leading integer.
    if (Json_Get_Str(value, &text))
        return size_text ? Get_Size_From_Str(text) : strtoll(text, nullptr, 10);
    return -1;
}

// "2026-11-02" as "02 Nov 2026 00:00:00 +0800"; other texts as they are.
std::string Site3_Date(const std::string& date) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const size_t first = date.find('-');
    const size_t second = first == std::string::npos ? first : date.find('-', first + 1);
    // Fewer than two dashes means another date form, which is returned untouched.
    if (second == std::string::npos)
        return date;
    const std::string year = date.substr(0, first);
    const std::string month = date.substr(first + 1, second - first - 1);
    const std::string day = date.substr(second + 1);
    const long m = strtol(month.c_str(), nullptr, 10);
    // "11" picks kMonths[10], "Nov". A month outside 1 to 12, or one that is no number, keeps its
    // own text, which also keeps the index within the table.
    const std::string mon = m >= 1 && m <= 12 ? kMonths[m - 1] : month;
    return Cut((day + " " + mon + " " + year + " 00:00:00 +0800").c_str());
}

// The engine's settings name the member for each field; a null name counts as a missing member and
// gives the field's default.
Result Json_Result(const _T_BT_ENGINE_SETTING_* e, json_object* entry, time_t now) {
    Result r;
    r.site = e->site != nullptr ? e->site : "";
    r.category = Member_Text(entry, e->category_key);
    if (r.category.empty())
        r.category = "Unknown";
    r.title = Member_Text(entry, e->title_key);
    if (r.title.empty())
        r.title = "[No Title]";
    r.size = Member_Number(entry, e->size_key, true);
    r.seeds = Member_Number(entry, e->seeds_key, false);
    r.peers = Member_Number(entry, e->peers_key, false);
    r.date = Member_Text(entry, e->date_key);
    // Must come before Age_Of, which reads the date in its rewritten form with the time zone.
    if (r.site == SEARCH_SITE_BUILTIN_MODULE)
        r.date = Site3_Date(r.date);
    r.age = Age_Of(r.date, now);
    r.torrent = Member_Text(entry, e->torrent_key);
    r.link = Member_Text(entry, e->link_key);
    r.hash = Member_Text(entry, e->hash_key);
    return r;
}

// The batch's result list: the top object's list key, or the first member object holding one.
json_object* Result_List(json_object* top, const char* list_key) {
    json_object* list = nullptr;
    if (list_key == nullptr || !Json_Is_Dict(top))
        return nullptr;
    if (Json_Dict_Find_List(top, list_key, &list))
        return list;
    // Looks one level down only, in the order of the members. The list returned belongs to top and
    // is valid only as long as top is.
    json_object_object_foreach(top, key, member) {
        (void)key;
        if (Json_Is_Dict(member) && Json_Dict_Find_List(member, list_key, &list))
            return list;
    }
    return nullptr;
}

}  // namespace

int64_t Get_Size_From_Str(const char* text) {
    if (text == nullptr)
        return 0;
    const long long n = strtoll(text, nullptr, 10);
    int shift = 0;
    if (strstr(text, "KB") != nullptr)
        shift = 10;
    else if (strstr(text, "MB") != nullptr)
        shift = 20;
    else if (strstr(text, "GB") != nullptr)
        shift = 30;
    if (shift == 0)
        return n;
    // Checked before shifting, because the product could overflow. For "GB" the largest number
    // that fits is LLONG_MAX >> 30 = 8589934591; a negative number with a unit gives -1 as well.
    return n < 0 || n > (LLONG_MAX >> shift) ? -1 : n << shift;
}

int Search_Rss_Batch(const _T_BT_ENGINE_SETTING_* engine, char* data, size_t len, time_t now,
                     json_object* results, int room) {
    if (engine == nullptr || data == nullptr || !Json_Is_List(results))
        return -1;
    mrss_t* parsed = nullptr;
    if (RSS_Feed_Parse_Body(data, len, &parsed) != 0)
        return -1;
    Feed_Ptr feed(parsed);
    const std::string site = engine->site != nullptr ? engine->site : "";
    int added = 0;
    // A room of 0 or less adds nothing and returns 0, which the caller can tell from the -1 of an
    // unreadable feed.
    for (mrss_item_t* item = feed->item; item != nullptr && added < room; item = item->next) {
        json_object* record = Result_Record(Rss_Result(site, item, now));
        // A failure here ends the batch but keeps the records already appended, and the count
        // returned covers just those.
        if (record == nullptr || Json_List_Add(results, record) != 0)
            break;
        ++added;
    }
    return added;
}

int Search_Json_Batch(const _T_BT_ENGINE_SETTING_* engine, const char* data, time_t now,
                      json_object* results, int room) {
    // The text must end in a NUL, since its length is measured here. The size is checked before
    // parsing, so an oversized batch costs no parse; exactly SEARCH_BATCH_MAX_BYTES still passes.
    if (engine == nullptr || data == nullptr || !Json_Is_List(results) ||
        strlen(data) > SEARCH_BATCH_MAX_BYTES)
        return -1;
    json_object* parsed = nullptr;
    if (Json_From_String(data, &parsed) != 0)
        return -1;
    Json_Ptr top(parsed);
    // list points into the tree that top holds, so top has to live until the loop is done.
    json_object* list = Result_List(top.get(), engine->list_key);
    if (list == nullptr)
        return -1;
    int added = 0;
    const int count = Json_List_Length(list);
    for (int i = 0; i < count && added < room; ++i) {
        json_object* entry = Json_List_Get(list, i);
        // Entries that are no objects are skipped without using up room.
        if (!Json_Is_Dict(entry))
            continue;
        json_object* record = Result_Record(Json_Result(engine, entry, now));
        if (record == nullptr || Json_List_Add(results, record) != 0)
            break;
        ++added;
    }
    return added;
}
