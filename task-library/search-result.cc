/*
 * Keeps the result file of each search: new batches are merged into it, and pages of results or
 * the list of categories are read out of it. Merging holds the file's lock from reading to
 * writing, while the queries hold it just for loading and then filter, sort and page their own
 * copy in memory. Callers that know a query rather than a search id go through the search index
 * first. The records are those built by the batch readers, whose member names the queries rely on.
 */
#include "task-library/search-result.h"
#include "task-library/search-batch.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "libcorvex/variant-interface.h"
#include "nas/nas.h"
#include "task-library/formatters.h"
#include "nas/owner.h"
#include "task-library/search-run.h"
#include "task-library/search-site.h"

namespace {

constexpr int kPathLen = 4096;

// Loads a result file under its lock: 0 and its "items"; -37; -1.
int Load_Results(int search_id, Json_Ptr& doc, json_object** items) {
    char path[kPathLen];
    Search_Result_Path(search_id, path, sizeof path);
    json_object* loaded = nullptr;
    {
        // The inner scope ends the guard's life as soon as the file is parsed, so slow sorting or
        // formatting does not keep a batch from being merged.
        File_Lock_Guard lock;
        if (lock.Take(path, SEARCH_LOCK_WAIT_MS) != 0)
            return SEARCH_ERR_LOCK;
        if (Json_From_File(path, &loaded) != 0)
            return -1;
    }
    doc.reset(loaded);
    return Json_Dict_Find_List(doc.get(), "items", items) ? 0 : -1;
}

int Process_Batch(_T_BT_ENGINE_SETTING_* engine, bool rss) {
    if (engine == nullptr)
        return -1;
    // Cleared first and set only after the file is written, so that a failed batch shows a count
    // of 0 and not that of the batch before.
    engine->batch_count = 0;
    if (engine->received == nullptr)
        return -1;
    char path[kPathLen];
    Search_Result_Path(engine->search_id, path, sizeof path);
    // Held until the function returns. Were it released between reading and writing, a batch
    // merged in between would be overwritten.
    File_Lock_Guard lock;
    json_object* loaded = nullptr;
    json_object* items = nullptr;
    if (lock.Take(path, SEARCH_LOCK_WAIT_MS) != 0 || Json_From_File(path, &loaded) != 0)
        return -1;
    Json_Ptr doc(loaded);
    if (!Json_Dict_Find_List(doc.get(), "items", &items))
        return -1;
    // The cap applies to the whole search, not to one batch. A full file leaves a room of 0: the
    // batch is still parsed, adds nothing and counts as a success.
    const int room = SEARCH_MAX_RESULTS - Json_List_Length(items);
    const time_t now = time(nullptr);
    const int added =
        rss ? Search_Rss_Batch(engine, engine->received, strlen(engine->received), now, items, room)
            : Search_Json_Batch(engine, engine->received, now, items, room);
    if (added < 0)
        return -1;
    // A batch that added nothing leaves the file as it is and skips the write.
    if (added > 0 && Json_To_File(path, doc.get()) != 0)
        return -1;
    engine->batch_count = added;
    return 0;
}

// These keys are compared as numbers; as text "10" would sort before "9".
bool Numeric_Key(const char* key) {
    for (const char* k : {"size", "seeds", "peers", "age"})
        if (strcasecmp(key, k) == 0)
            return true;
    return false;
}

// A result's sort value: false when the result lacks the key.
struct Sort_Value {
    json_object* result;
    long long number = 0;
    std::string text;
};

bool Sort_Value_Of(json_object* result, const char* key, bool numeric, Sort_Value* out) {
    json_object* value = nullptr;
    if (!Json_Is_Dict(result))
        return false;
    // The key names a member in any case, as the sort words do.
    json_object_object_foreach(result, name, member) {
        if (strcasecmp(name, key) == 0) {
            value = member;
            break;
        }
    }
    if (value == nullptr)
        return false;
    const char* text = nullptr;
    out->result = result;
    // A value that is no string is taken in its JSON form, and the number is then read from that
    // text, so 700 and "700" sort alike.
    out->text = Json_Get_Str(value, &text) ? text : Json_To_String(value);
    if (numeric)
        out->number = strtoll(out->text.c_str(), nullptr, 10);
    return true;
}

void Add_Item(cx_benc* items, json_object* r) {
    cx_benc* item = cx_bencListAddDict(items, 12);
    // Both helpers start from a default, "" or -1, and count on a failed lookup leaving it in
    // place, so an incomplete record still yields every field.
    auto text = [r](const char* key) {
        const char* value = "";
        Json_Dict_Find_Str(r, key, &value);
        return value;
    };
    auto number = [r](const char* key) {
        long long value = -1;
        Json_Dict_Find_Int64(r, key, &value);
        return value;
    };
    cx_bencDictAddStr(item, "site", text("site"));
    cx_bencDictAddStr(item, "category", text("category"));
    cx_bencDictAddStr(item, "title", text("title"));
    // The size goes out as display text, unlike the other numbers. The string returned is freed
    // here once it has been added.
    char* size = Cx_Convert_Size(static_cast<long>(number("size")));
    cx_bencDictAddStr(item, "size", size != nullptr ? size : "");
    free(size);
    cx_bencDictAddInt(item, "seeds", number("seeds"));
    cx_bencDictAddInt(item, "peers", number("peers"));
    cx_bencDictAddStr(item, "date", text("date"));
    cx_bencDictAddInt(item, "age", number("age"));
    cx_bencDictAddStr(item, "torrent", text("torrent"));
    cx_bencDictAddStr(item, "link", text("link"));
    cx_bencDictAddStr(item, "hash", text("hash"));
    const char* magnet = nullptr;
    // A result whose hash text contains "yts" goes out without its magnet.
    if (Json_Dict_Find_Str(r, "magnet", &magnet) && strstr(text("hash"), "yts") == nullptr)
        cx_bencDictAddStr(item, "magnet", magnet);
}

// Both filters must hold, each ignoring case: the title needs to contain its filter, the category
// to equal it. A null or empty filter lets everything pass.
bool Matches(json_object* r, const char* title_filter, const char* category) {
    const char* title = "";
    const char* cat = "";
    Json_Dict_Find_Str(r, "title", &title);
    Json_Dict_Find_Str(r, "category", &cat);
    if (title_filter != nullptr && *title_filter != '\0' &&
        strcasestr(title, title_filter) == nullptr)
        return false;
    return category == nullptr || *category == '\0' || strcasecmp(cat, category) == 0;
}

}  // namespace

int Cx_Process_Rss_Result(_T_BT_ENGINE_SETTING_* engine) {
    return Process_Batch(engine, true);
}

int Cx_Process_Json_Result(_T_BT_ENGINE_SETTING_* engine) {
    return Process_Batch(engine, false);
}

int Cx_Search_Result(int search_id, const char* query, const char* sortby, const char* orderby,
                     const char* title_filter, const char* category, cx_benc* out, int start,
                     int limit) {
    if (out == nullptr)
        return -EINVAL;
    // Done before anything can fail, so that out is a valid dictionary on the error returns below
    // too.
    cx_bencInitDict(out, 5);
    Json_Ptr doc;
    json_object* results = nullptr;
    const int rc = Load_Results(search_id, doc, &results);
    if (rc != 0)
        return rc;
    std::vector<Sort_Value> sorted;
    const bool sorting = sortby != nullptr && *sortby != '\0';
    const bool numeric = sorting && Numeric_Key(sortby);
    for (int i = 0; i < Json_List_Length(results); ++i) {
        Sort_Value value{Json_List_Get(results, i), 0, std::string()};
        // When sorting, one result without the sort member ends the whole call with -1. Without
        // sorting, entries that are no objects are just left out.
        if (sorting && !Sort_Value_Of(value.result, sortby, numeric, &value))
            return -1;
        if (Json_Is_Dict(value.result))
            sorted.push_back(value);
    }
    if (sorting) {
        const bool desc = orderby != nullptr && strcasecmp(orderby, "desc") == 0;
        // Results with equal keys keep their order in the file. Descending order turns the
        // comparison round instead of reversing the list, so this holds both ways.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [numeric, desc](const Sort_Value& a, const Sort_Value& b) {
                             // Comparing twice instead of subtracting avoids overflow for numbers
                             // far apart.
                             const int c = numeric ? (a.number > b.number) - (a.number < b.number)
                                                   : strcasecmp(a.text.c_str(), b.text.c_str());
                             return desc ? c > 0 : c < 0;
                         });
    }
    cx_benc* items = cx_bencDictAddList(out, "items", 0);
    const long long first = std::max(start, 0);
    // Computed in long long, so start + limit cannot overflow an int. With start 20 and limit 10
    // the end is 30: the first 20 matches are only counted, the 21st to 30th are added, and the
    // loop stops. A limit of 0 means no end.
    const long long end = limit != 0 ? first + limit : LLONG_MAX;
    long long counted = 0;
    for (size_t i = 0; i < sorted.size() && end >= 1 && counted < end; ++i) {
        if (!Matches(sorted[i].result, title_filter, category))
            continue;
        if (++counted > first)
            Add_Item(items, sorted[i].result);
    }
    int id = 0;
    int finished = 0;
    // Looked up by id alone, without user or query. The return value is not used; finished starts
    // at 0, so "finish" is false unless the index sets it.
    Search_Index_Find(nullptr, nullptr, search_id, &id, &finished);
    cx_bencDictAddBool(out, "success", true);
    cx_bencDictAddStr(out, "query", query != nullptr ? query : "");
    cx_bencDictAddBool(out, "finish", finished != 0);
    cx_bencDictAddInt(out, "total", counted);
    return 0;
}

int Cx_Search_Result(const char* user, const char* query, const char* sortby, const char* orderby,
                     const char* title_filter, const char* category, cx_benc* out, int start,
                     int limit) {
    if (out == nullptr)
        return -EINVAL;
    int id = 0;
    int finished = 0;
    if (user == nullptr || query == nullptr || !Search_Index_Find(user, query, 0, &id, &finished)) {
        // Needed on this path only, since the other overload prepares out itself.
        cx_bencInitDict(out, 0);
        return -1;
    }
    return Cx_Search_Result(id, query, sortby, orderby, title_filter, category, out, start, limit);
}

int Cx_Search_Category(const char* query, cx_benc* out) {
    if (out == nullptr)
        return -EINVAL;
    cx_bencInitDict(out, 2);
    int id = 0;
    int finished = 0;
    // No user is given, so the search is found by its query text alone.
    if (query == nullptr || !Search_Index_Find(nullptr, query, 0, &id, &finished))
        return -1;
    Json_Ptr doc;
    json_object* results = nullptr;
    const int rc = Load_Results(id, doc, &results);
    if (rc != 0)
        return rc;
    std::vector<std::string> categories;
    for (int i = 0; i < Json_List_Length(results); ++i) {
        const char* category = nullptr;
        if (Json_Dict_Find_Str(Json_List_Get(results, i), "category", &category))
            categories.push_back(category);
    }
    // Brings spellings that differ only in case next to each other, which the loop below needs to
    // drop repeats.
    std::stable_sort(categories.begin(), categories.end(),
                     [](const std::string& a, const std::string& b) {
                         return strcasecmp(a.c_str(), b.c_str()) < 0;
                     });
    cx_bencDictAddBool(out, "success", true);
    cx_benc* items = cx_bencDictAddList(out, "items", categories.size());
    // Comparing with the neighbour before is enough on a sorted list. "TV", "Movies", "movies"
    // sorts to "Movies", "movies", "TV" and gives "Movies" and "TV"; as the sort is stable, the
    // spelling that came first in the file is kept.
    for (size_t i = 0; i < categories.size(); ++i)
        if (i == 0 || strcasecmp(categories[i].c_str(), categories[i - 1].c_str()) != 0)
            cx_bencListAddStr(items, categories[i].c_str());
    return 0;
}
