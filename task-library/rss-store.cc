/*
 * Keeps feeds, items and filters as three lists of one JSON file, and builds the replies that show
 * them. A change goes through RSS_Store_Edit, which takes the lock, loads the tree, calls one edit
 * function with a context pointer and writes the file only when that function returns 0. A listing
 * loads its own tree without the lock, picks and sorts borrowed records, and copies them into a
 * reply under the reply's key names. Items and filters point to their feed by "feed-id", so
 * removing a feed also means dealing with the records that name it.
 */
#include "task-library/rss-store.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "nas/nas.h"
#include "task-library/formatters.h"
#include "nas/owner.h"

// Seconds, from 3 hours to 30 days. Records store the index into this table and not the duration,
// so a new order would change the meaning of intervals already stored.
const long long g_ryFeedInterval[RSS_INTERVAL_COUNT] = {10800,  21600,   43200,   86400,  259200,
                                                        604800, 1209600, 1814400, 2592000};

namespace {

// An edit that found nothing to change: success without a write.
constexpr int kUnchanged = 1;

// Ensure_Lists reports the list at index i as bit 1 << i, so the order here has to agree with the
// RSS_HAD_ flags the edits test.
const char* const kListKeys[] = {RSS_KEY_FEEDS, RSS_KEY_ITEMS, RSS_KEY_FILTERS};

// Makes the three lists present; returns which of them the tree had, or -12.
int Ensure_Lists(json_object* root) {
    // Only lists that were already there set their bit: a tree with feeds and filters but no items
    // gives 1 + 4 = 5. That lets an edit tell a list that was missing from one that is merely
    // empty.
    int had = 0;
    for (int i = 0; i < 3; ++i) {
        json_object* list = nullptr;
        if (Json_Dict_Find_List(root, kListKeys[i], &list)) {
            had |= 1 << i;
            continue;
        }
        json_object* empty = Json_List_Init();
        if (empty == nullptr || Json_Dict_Add_List(root, kListKeys[i], empty) != 0)
            return -12;
    }
    return had;
}

const char* Text(json_object* record, const char* key) {
    const char* text = nullptr;
    return Json_Dict_Find_Str(record, key, &text) ? text : "";
}

// A null user stands for no restriction, which is how the calls without a user reach all records.
// With a user given, a record without an owner does not match, and the names must agree in letter
// case.
bool Owned_By(json_object* record, const char* user) {
    const char* owner = nullptr;
    return user == nullptr ||
           (Json_Dict_Find_Str(record, "owner", &owner) && strcmp(owner, user) == 0);
}

json_object* First_With_Id(json_object* list, long long id) {
    const int count = Json_List_Length(list);
    for (int i = 0; i < count; ++i) {
        json_object* record = Json_List_Get(list, i);
        if (Json_Is_Dict(record) && RSS_Record_Number(record, "id", -1) == id)
            return record;
    }
    return nullptr;
}

bool Any_With(json_object* list, const char* key, long long value) {
    const int count = Json_List_Length(list);
    for (int i = 0; i < count; ++i)
        if (RSS_Record_Number(Json_List_Get(list, i), key, -1) == value)
            return true;
    return false;
}

// Removes, from the back, every record for which drop(record) holds; the number removed.
template <typename Drop>
int Remove_If(json_object* list, Drop drop) {
    int removed = 0;
    // Going backwards, a removal shifts only records already visited. In [A, B, C] with B and C to
    // drop, a forward loop would remove B, move C into its place and step over it. Each record is
    // offered to drop once, which Delete_User_Feeds relies on to collect ids.
    for (int i = Json_List_Length(list) - 1; i >= 0; --i)
        if (drop(Json_List_Get(list, i)) && Json_List_Remove(list, i) == 0)
            ++removed;
    return removed;
}

// Removes the items and filters of a feed id that no feed holds any more.
void Remove_Orphans_Of(json_object* root, long long feed_id) {
    // Meant to run after the feed itself is gone. While another feed still carries the id, the
    // items and filters under it are in use and stay.
    if (Any_With(RSS_Store_List(root, RSS_KEY_FEEDS), "id", feed_id))
        return;
    auto of_feed = [feed_id](json_object* r) {
        return RSS_Record_Number(r, "feed-id", -1) == feed_id;
    };
    Remove_If(RSS_Store_List(root, RSS_KEY_ITEMS), of_feed);
    Remove_If(RSS_Store_List(root, RSS_KEY_FILTERS), of_feed);
}

// The first id not below the current second that no record of the list holds: creation times,
// kept distinct for records added in the same second.
long long First_Free_Id(json_object* list) {
    // Distinct within this one list only, so a feed and a filter may share an id. At second 5000,
    // with 5000 and 5001 taken, the result is 5002.
    std::set<long long> used;
    const int count = Json_List_Length(list);
    for (int i = 0; i < count; ++i)
        used.insert(RSS_Record_Number(Json_List_Get(list, i), "id", -1));
    long long id = time(nullptr);
    while (used.count(id) != 0)
        ++id;
    return id;
}

int Store_Result(int rc) {
    return rc == kUnchanged ? 0 : rc;
}

// --- writers -------------------------------------------------------------------------------

struct Add_Request {
    json_object* record;
    const char* list_key;
    // True once the record belongs to the store's tree; until then Add_To has to free it.
    bool taken;
};

// Within one owner a title can be added once, letter case aside, while two owners may hold feeds
// of the same title. A stored feed without an owner matches no record.
bool Same_Feed_Title(json_object* stored, json_object* record) {
    const char* owner = nullptr;
    return Json_Dict_Find_Str(stored, "owner", &owner) &&
           strcasecmp(owner, Text(record, "owner")) == 0 &&
           strcasecmp(Text(stored, "title"), Text(record, "title")) == 0;
}

int Add_Record(json_object* root, int, void* ctx) {
    auto* request = static_cast<Add_Request*>(ctx);
    json_object* list = RSS_Store_List(root, request->list_key);
    json_object* record = request->record;
    const bool feed = strcmp(request->list_key, RSS_KEY_FEEDS) == 0;
    // The duplicate test comes before anything is changed, and since taken is still false then,
    // Add_To frees the refused record.
    if (feed) {
        const int count = Json_List_Length(list);
        for (int i = 0; i < count; ++i)
            if (Same_Feed_Title(Json_List_Get(list, i), record))
                return -1;
    }
    Json_Dict_Add_Int(record, "id", First_Free_Id(list));
    if (feed) {
        // A new feed starts as not yet updated and already marked is-updating, so Request_Refresh
        // leaves it alone until that mark is cleared. A last-auto-update given by the caller is
        // kept.
        Json_Dict_Add_Int(record, "last-update", 0);
        Json_Dict_Add_Bool(record, "is-updating", 1);
        Json_Dict_Add_Int(record, "error-code", 0);
        json_object* present = nullptr;
        if (!Json_Dict_Find_Obj(record, "last-auto-update", &present))
            Json_Dict_Add_Int(record, "last-auto-update", 0);
    } else {
        Json_Dict_Add_Int(record, "last-check", -1);
    }
    // From here the tree owns the record and RSS_Store_Edit frees the tree, so a further Json_Free
    // in Add_To would release it twice.
    request->taken = true;
    return Json_List_Add(list, record);
}

// Takes over the record in every outcome, so the caller must not use it afterwards: it goes into
// the store's tree or is freed here, as when the lock is not obtained and Add_Record does not run.
int Add_To(const char* list_key, json_object* record) {
    if (record == nullptr)
        return -1;
    if (!Json_Is_Dict(record)) {
        Json_Free(record);
        return -1;
    }
    Add_Request request{record, list_key, false};
    const int rc = RSS_Store_Edit(Add_Record, &request);
    if (!request.taken)
        Json_Free(record);
    return rc;
}

// Copies record[key] onto target[key] when the record has it.
void Copy_Key(json_object* target, json_object* record, const char* key) {
    // The record keeps its own value, so the target needs a duplicate; one object held by two
    // trees would be released by both.
    json_object* value = nullptr;
    if (Json_Dict_Find_Obj(record, key, &value))
        Json_Dict_Add_Obj(target, key, Json_Obj_Dup(value));
}

// Changes only the keys the record brings; the others keep their stored values. An id no feed has
// counts as nothing to change, so the caller gets 0 and no error.
int Edit_Feed(json_object* root, int had, void* ctx) {
    json_object* record = static_cast<json_object*>(ctx);
    if (!(had & RSS_HAD_FEEDS))
        return -1;
    json_object* feeds = RSS_Store_List(root, RSS_KEY_FEEDS);
    const long long id = RSS_Record_Number(record, "id", -1);
    const int count = Json_List_Length(feeds);
    for (int i = 0; i < count; ++i) {
        json_object* other = Json_List_Get(feeds, i);
        // Unlike the test for an add, this one compares with the feeds of all owners. The feed's
        // own entry is left out, or saving it under its present title would be refused.
        if (RSS_Record_Number(other, "id", -1) != id &&
            strcasecmp(Text(other, "title"), Text(record, "title")) == 0)
            return -1;
    }
    json_object* feed = First_With_Id(feeds, id);
    if (feed == nullptr)
        return kUnchanged;
    Copy_Key(feed, record, "title");
    Copy_Key(feed, record, "url");
    Copy_Key(feed, record, "owner");
    json_object* interval = nullptr;
    // Stored as decimal text whatever type came in: 3 and "3" both become "3", which
    // RSS_Record_Number reads back as a number.
    if (Json_Dict_Find_Obj(record, "update-interval", &interval))
        Json_Dict_Add_Str(feed, "update-interval",
                          std::to_string(RSS_Record_Number(record, "update-interval", 0)).c_str());
    Json_Dict_Add_Bool(feed, "is-updating", 1);
    return 0;
}

int Edit_Filter(json_object* root, int had, void* ctx) {
    // The keys an edit may set. "owner" is not among them, so one sent in the record is ignored
    // and the filter keeps its owner.
    static const char* const kKeys[] = {
        "time-limit", "enable_exactly_match", "feed-id", "name", "include", "exclude", "quality",
        "tv-series",  "check-interval",       "save-as"};
    json_object* record = static_cast<json_object*>(ctx);
    if (!(had & RSS_HAD_FILTERS))
        return -1;
    json_object* filter =
        First_With_Id(RSS_Store_List(root, RSS_KEY_FILTERS), RSS_Record_Number(record, "id", -1));
    if (filter == nullptr)
        return kUnchanged;
    for (const char* key : kKeys)
        Copy_Key(filter, record, key);
    // Makes the filter due at the next pass whatever its interval, so the new conditions meet the
    // items already stored.
    Json_Dict_Add_Int(filter, "last-check", -1);
    return 0;
}

struct Delete_Request {
    long long id;
    const char* user;
};

int Delete_Feed(json_object* root, int had, void* ctx) {
    const auto* request = static_cast<const Delete_Request*>(ctx);
    if (!(had & RSS_HAD_FEEDS))
        return -1;
    const int removed =
        Remove_If(RSS_Store_List(root, RSS_KEY_FEEDS), [request](json_object* feed) {
            return RSS_Record_Number(feed, "id", -1) == request->id &&
                   Owned_By(feed, request->user);
        });
    // Another user's feed looks the same as an unknown id: nothing is written and the caller gets
    // 0.
    if (removed == 0)
        return kUnchanged;
    // Has to follow the removal: while the feed is still listed, Remove_Orphans_Of finds its id in
    // use and does nothing.
    Remove_Orphans_Of(root, request->id);
    return 0;
}

int Delete_Filter(json_object* root, int had, void* ctx) {
    const auto* request = static_cast<const Delete_Request*>(ctx);
    if (!(had & RSS_HAD_FILTERS))
        return -1;
    const int removed =
        Remove_If(RSS_Store_List(root, RSS_KEY_FILTERS), [request](json_object* filter) {
            return RSS_Record_Number(filter, "id", -1) == request->id &&
                   Owned_By(filter, request->user);
        });
    return removed > 0 ? 0 : kUnchanged;
}

int Request_Refresh(json_object* root, int, void* ctx) {
    const long long id = *static_cast<const long long*>(ctx);
    json_object* feed = First_With_Id(RSS_Store_List(root, RSS_KEY_FEEDS), id);
    if (feed == nullptr || RSS_Record_Number(feed, "is-updating", 0) != 0)
        return kUnchanged;
    Json_Dict_Add_Int(feed, "last-update", time(nullptr));
    Json_Dict_Add_Bool(feed, "is-updating", 1);
    return 0;
}

int Delete_User_Feeds(json_object* root, int had, void* ctx) {
    const char* user = static_cast<const char*>(ctx);
    if (!(had & RSS_HAD_FEEDS))
        return -1;
    // Ids are noted while the feeds are being removed, because the records are gone afterwards and
    // their items have to be found by id.
    std::vector<long long> removed;
    const int count =
        Remove_If(RSS_Store_List(root, RSS_KEY_FEEDS), [user, &removed](json_object* feed) {
            if (!Owned_By(feed, user))
                return false;
            removed.push_back(RSS_Record_Number(feed, "id", -1));
            return true;
        });
    // The user's filters stay; only the items of the removed feeds go.
    for (long long id : removed)
        if (!Any_With(RSS_Store_List(root, RSS_KEY_FEEDS), "id", id))
            Remove_If(RSS_Store_List(root, RSS_KEY_ITEMS), [id](json_object* item) {
                return RSS_Record_Number(item, "feed-id", -1) == id;
            });
    return count > 0 ? 0 : kUnchanged;
}

int Delete_User_Filters(json_object* root, int had, void* ctx) {
    const char* user = static_cast<const char*>(ctx);
    if (!(had & RSS_HAD_FILTERS))
        return -1;
    const int removed = Remove_If(RSS_Store_List(root, RSS_KEY_FILTERS),
                                  [user](json_object* filter) { return Owned_By(filter, user); });
    return removed > 0 ? 0 : kUnchanged;
}

// ctx is the key of the list to go through, and selects the matching had flag. Running it again
// changes no record, since only those without an "owner" key are touched, but each successful run
// writes the file.
int Add_Default_Owner(json_object* root, int had, void* ctx) {
    const char* key = static_cast<const char*>(ctx);
    const bool feeds = strcmp(key, RSS_KEY_FEEDS) == 0;
    if (!(had & (feeds ? RSS_HAD_FEEDS : RSS_HAD_FILTERS)))
        return -1;
    json_object* list = RSS_Store_List(root, key);
    const int count = Json_List_Length(list);
    for (int i = 0; i < count; ++i) {
        json_object* record = Json_List_Get(list, i);
        json_object* owner = nullptr;
        if (Json_Is_Dict(record) && !Json_Dict_Find_Obj(record, "owner", &owner))
            Json_Dict_Add_Str(record, "owner", "admin");
    }
    return 0;
}

// --- lists ---------------------------------------------------------------------------------

// The store as an owned document: RSS_Store_Load's answer.
int Load_Owned(Json_Ptr& root) {
    json_object* loaded = nullptr;
    const int rc = RSS_Store_Load(&loaded);
    root.reset(loaded);
    return rc;
}

// A record with the text of its sort key, compared as the task list compares its keys.
struct Sort_Entry {
    json_object* record;
    std::string key;
};

// A stable sort with strict comparisons in both directions: records with equal keys keep their
// stored order, descending as well. Numbers and text differ for "9" and "10": as numbers 9 comes
// first, as text "10" does. Any orderby other than "desc", null included, sorts ascending.
void Sort_Entries(std::vector<Sort_Entry>* entries, bool as_number, const char* orderby) {
    const bool descending = orderby != nullptr && strcasecmp(orderby, "desc") == 0;
    std::stable_sort(entries->begin(), entries->end(),
                     [as_number, descending](const Sort_Entry& a, const Sort_Entry& b) {
                         int order = 0;
                         if (as_number) {
                             // Text without leading digits counts as 0, so a record lacking the
                             // key sorts like one holding 0.
                             const long long u = strtoll(a.key.c_str(), nullptr, 10);
                             const long long v = strtoll(b.key.c_str(), nullptr, 10);
                             order = u > v ? 1 : (u < v ? -1 : 0);
                         } else {
                             order = strcasecmp(a.key.c_str(), b.key.c_str());
                         }
                         return descending ? order > 0 : order < 0;
                     });
}

// The sort key text of a stored record under key: numbers in decimal, texts as they are.
std::string Key_Text(json_object* record, const char* key) {
    json_object* value = nullptr;
    if (!Json_Dict_Find_Obj(record, key, &value) || value == nullptr)
        return "";
    const char* text = nullptr;
    if (Json_Get_Str(value, &text))
        return text;
    return std::to_string(RSS_Record_Number(record, key, 0));
}

// The stored key that a reply's sort key names ("last_update" is stored as "last-update").
std::string Stored_Key(json_object* record, const char* sortby) {
    // The name is tried as given first, so a key stored with underscores is left alone; only when
    // the record lacks it do all underscores become dashes. This is decided per record, and no
    // sort key means "id".
    std::string key = sortby != nullptr ? sortby : "id";
    json_object* value = nullptr;
    if (!Json_Dict_Find_Obj(record, key.c_str(), &value))
        std::replace(key.begin(), key.end(), '_', '-');
    return key;
}

int New_Reply(json_object** out, json_object** items) {
    *out = Json_Dict_Init();
    *items = Json_List_Init();
    if (*out == nullptr || *items == nullptr || Json_Dict_Add_Bool(*out, "success", 1) != 0 ||
        Json_Dict_Add_List(*out, "items", *items) != 0) {
        Json_Free(*out);
        *out = nullptr;
        return -12;
    }
    return 0;
}

void Add_Taken_Text(json_object* dict, const char* key, char* text) {
    Json_Dict_Add_Str(dict, key, text != nullptr ? text : "");
    free(text);
}

json_object* Feed_Reply_Entry(json_object* feed) {
    json_object* entry = Json_Dict_Init();
    if (entry == nullptr)
        return nullptr;
    Json_Dict_Add_Int(entry, "id", RSS_Record_Number(feed, "id", 0));
    Json_Dict_Add_Str(entry, "title", Text(feed, "title"));
    Json_Dict_Add_Str(entry, "url", Text(feed, "url"));
    Add_Taken_Text(entry, "last_update",
                   Cx_Convert_Date(static_cast<time_t>(RSS_Record_Number(feed, "last-update", 0))));
    Json_Dict_Add_Bool(entry, "is_updating", 0);
    Json_Dict_Add_Int(entry, "error-code", RSS_Record_Number(feed, "error-code", 0));
    Json_Dict_Add_Int(entry, "update_interval", RSS_Record_Number(feed, "update-interval", 0));
    return entry;
}

json_object* Item_Reply_Entry(json_object* item) {
    json_object* entry = Json_Dict_Init();
    if (entry == nullptr)
        return nullptr;
    const long long size = RSS_Record_Number(item, "size", 0);
    Json_Dict_Add_Int(entry, "id", RSS_Record_Number(item, "id", 0));
    Json_Dict_Add_Int(entry, "feed_id", RSS_Record_Number(item, "feed-id", 0));
    Json_Dict_Add_Str(entry, "title", Text(item, "title"));
    Json_Dict_Add_Str(entry, "link", Text(item, "link"));
    Json_Dict_Add_Str(entry, "url", Text(item, "url"));
    Add_Taken_Text(entry, "size", Cx_Convert_Size(static_cast<long>(size)));
    Json_Dict_Add_Int(entry, "isize", size);
    Json_Dict_Add_Str(entry, "age", Text(item, "age"));
    return entry;
}

// A sub-object of a filter with its keys renamed: {stored key, reply key, is boolean}.
struct Renamed_Key {
    const char* stored;
    const char* shown;
    bool flag;
};

json_object* Renamed(json_object* filter, const char* key, const Renamed_Key* keys, size_t count) {
    json_object* source = nullptr;
    Json_Dict_Find_Dict(filter, key, &source);
    json_object* out = Json_Dict_Init();
    if (out == nullptr)
        return nullptr;
    // Every key of the table is put in the reply, with false, empty text or 0 where nothing is
    // stored, so its shape does not depend on the filter. "download-dir" is the one key treated as
    // text.
    for (size_t i = 0; i < count; ++i) {
        if (keys[i].flag)
            Json_Dict_Add_Bool(out, keys[i].shown,
                               RSS_Record_Number(source, keys[i].stored, 0) != 0);
        else if (strcmp(keys[i].stored, "download-dir") == 0)
            Json_Dict_Add_Str(out, keys[i].shown, Text(source, keys[i].stored));
        else
            Json_Dict_Add_Int(out, keys[i].shown, RSS_Record_Number(source, keys[i].stored, 0));
    }
    return out;
}

json_object* Text_List(json_object* filter, const char* key) {
    json_object* out = Json_List_Init();
    json_object* list = nullptr;
    if (out == nullptr || !Json_Dict_Find_List(filter, key, &list))
        return out;
    const int count = Json_List_Length(list);
    for (int i = 0; i < count; ++i) {
        const char* text = nullptr;
        if (Json_Get_Str(Json_List_Get(list, i), &text))
            Json_List_Add_Str(out, text);
    }
    return out;
}

json_object* Filter_Reply_Entry(json_object* filter) {
    // The stored names have to be those the filter pass looks for in titles. Names with a dot are
    // shown with an underscore, as HR.PDTV becomes HR_PDTV.
    static const Renamed_Key kQuality[] = {
        {"1080p", "1080p", true},     {"1080i", "1080i", true}, {"720p", "720p", true},
        {"WebRip", "WebRip", true},   {"TVRip", "TVRip", true}, {"SVCD", "SVCD", true},
        {"SatRip", "SatRip", true},   {"PDTV", "PDTV", true},   {"HR.PDTV", "HR_PDTV", true},
        {"HR.HDTV", "HR_HDTV", true}, {"HDTV", "HDTV", true},   {"DVDScr", "DVDScr", true},
        {"DVDRip", "DVDRip", true},   {"DVDR", "DVDR", true},   {"DVBRip", "DVBRip", true},
        {"DSRip", "DSRip", true}};
    static const Renamed_Key kSeries[] = {{"enabled", "enabled", true},
                                          {"season-start", "season_start", false},
                                          {"season-end", "season_end", false},
                                          {"episode-start", "episode_start", false},
                                          {"episode-end", "episode_end", false}};
    static const Renamed_Key kCheck[] = {{"enabled", "enabled", true},
                                         {"update-interval", "update_interval", false}};
    static const Renamed_Key kSaveAs[] = {{"enabled", "enabled", true},
                                          {"download-dir", "download_dir", false}};
    json_object* entry = Json_Dict_Init();
    if (entry == nullptr)
        return nullptr;
    Json_Dict_Add_Int(entry, "id", RSS_Record_Number(filter, "id", 0));
    Json_Dict_Add_Str(entry, "owner", Text(filter, "owner"));
    Json_Dict_Add_Int(entry, "time-limit", RSS_Record_Number(filter, "time-limit", 0));
    Json_Dict_Add_Int(entry, "enable_exactly_match",
                      RSS_Record_Number(filter, "enable_exactly_match", 0));
    Json_Dict_Add_Int(entry, "feed_id", RSS_Record_Number(filter, "feed-id", 0));
    Json_Dict_Add_Str(entry, "name", Text(filter, "name"));
    Add_Taken_Text(
        entry, "last_check",
        Cx_Convert_Date(static_cast<time_t>(RSS_Record_Number(filter, "last-check", -1))));
    Json_Dict_Add_List(entry, "include", Text_List(filter, "include"));
    Json_Dict_Add_List(entry, "exclude", Text_List(filter, "exclude"));
    // The last argument is the row count of the table and has to follow any change to it: too
    // large reads past the end, too small drops keys from the reply.
    Json_Dict_Add_Dict(entry, "quality", Renamed(filter, "quality", kQuality, 16));
    Json_Dict_Add_Dict(entry, "tv_series", Renamed(filter, "tv-series", kSeries, 5));
    Json_Dict_Add_Dict(entry, "check_interval", Renamed(filter, "check-interval", kCheck, 2));
    Json_Dict_Add_Dict(entry, "save_as", Renamed(filter, "save-as", kSaveAs, 2));
    return entry;
}

// Appends entries built from records; false when memory runs out.
template <typename Build>
bool Append_Entries(json_object* items, const std::vector<Sort_Entry>& entries, size_t from,
                    size_t to, Build build) {
    // The entry at index "to" is not included, and the caller keeps "to" within the vector. On
    // failure the entries already added stay in items, to be freed with the reply.
    for (size_t i = from; i < to; ++i) {
        json_object* entry = build(entries[i].record);
        if (entry == nullptr || Json_List_Add(items, entry) != 0)
            return false;
    }
    return true;
}

int Fail_Reply(json_object** out) {
    Json_Free(*out);
    *out = nullptr;
    return -12;
}

}  // namespace

json_object* RSS_Store_List(json_object* root, const char* key) {
    json_object* list = nullptr;
    Json_Dict_Find_List(root, key, &list);
    return list;
}

// A number stored as an integer, a boolean or decimal text; fallback when absent.
long long RSS_Record_Number(json_object* record, const char* key, long long fallback) {
    // Text is read up to its first non-digit: "12x" gives 12, and "x" gives 0 and not fallback. An
    // empty text gives fallback, as an absent key does.
    long long value = 0;
    int flag = 0;
    const char* text = nullptr;
    if (Json_Dict_Find_Int64(record, key, &value))
        return value;
    if (Json_Dict_Find_Bool(record, key, &flag))
        return flag;
    if (Json_Dict_Find_Str(record, key, &text) && *text != '\0')
        return strtoll(text, nullptr, 10);
    return fallback;
}

long long RSS_Interval(int index) {
    // Out-of-range indexes go to the nearest end of the table, so a negative one gives 10800 and
    // one that is too large the last entry.
    return g_ryFeedInterval[std::clamp(index, 0, RSS_INTERVAL_COUNT - 1)];
}

// For reading only: an unreadable file is answered with an empty store, and writing that back
// would wipe the records. Takes no lock. On success the caller owns the tree in *root.
int RSS_Store_Load(json_object** root) {
    if (root == nullptr)
        return -22;
    *root = nullptr;
    json_object* loaded = nullptr;
    if (Json_From_File(Nas_Path(RSS_STORE).c_str(), &loaded) != 0 || !Json_Is_Dict(loaded)) {
        Json_Free(loaded);
        loaded = Json_Dict_Init();
    }
    if (loaded == nullptr || Ensure_Lists(loaded) < 0) {
        Json_Free(loaded);
        return -12;
    }
    *root = loaded;
    return 0;
}

int RSS_Store_Edit(int (*edit)(json_object* root, int had_lists, void* ctx), void* ctx) {
    const std::string path = Nas_Path(RSS_STORE);
    // Held until the function returns, so loading, editing and writing are one step to others
    // using the lock.
    File_Lock_Guard lock;
    if (lock.Take(path.c_str(), RSS_STORE_LOCK_WAIT_MS) != 0)
        return -37;
    json_object* root = nullptr;
    int rc = Json_From_File(path.c_str(), &root);
    // -2 is the one failed load that starts an empty store. Its had value is 0, so edits and
    // deletions that test their flag answer -1, while an add goes through and creates the file.
    if (rc == -2)
        root = Json_Dict_Init();
    else if (rc != 0 || !Json_Is_Dict(root))
        rc = -1;  // an unreadable store is kept as it is, never replaced
    if (rc != -1) {
        const int had = root != nullptr ? Ensure_Lists(root) : -12;
        // Only 0 leads to a write. Any other answer, kUnchanged included, is returned as it is and
        // the tree is thrown away, so an edit that gives up halfway leaves the file untouched.
        rc = had < 0 ? -12 : edit(root, had, ctx);
        if (rc == 0) {
            Nas_Make_Folders(path.substr(0, path.rfind('/')).c_str(), 0755);
            rc = Json_To_File(path.c_str(), root);
        }
    }
    // Frees everything the edit saw, so pointers into the tree must not be kept in ctx beyond this
    // call.
    Json_Free(root);
    return rc;
}

int DEREV_RSS_Feed_Add(json_object* feed) {
    return Add_To(RSS_KEY_FEEDS, feed);
}

// Unlike an add, an edit only copies from the record, which stays the caller's.
int DEREV_RSS_Feed_Edit(json_object* feed) {
    if (feed == nullptr)
        return -1;
    return Store_Result(RSS_Store_Edit(Edit_Feed, feed));
}

int DEREV_RSS_Feed_Delete(int id, const char* user) {
    Delete_Request request{id, user};
    return Store_Result(RSS_Store_Edit(Delete_Feed, &request));
}

int DEREV_RSS_Feed_Delete(int id) {
    return DEREV_RSS_Feed_Delete(id, nullptr);
}

int DEREV_RSS_Feed_Update(int id) {
    long long wanted = id;
    const int rc = Store_Result(RSS_Store_Edit(Request_Refresh, &wanted));
    // Only a lock that was not obtained is reported; other outcomes, an unknown id among them,
    // give 0.
    return rc == -37 ? -37 : 0;
}

int DEREV_RSS_Filter_Add(json_object* filter) {
    return Add_To(RSS_KEY_FILTERS, filter);
}

int DEREV_RSS_Filter_Edit(json_object* filter) {
    if (filter == nullptr)
        return -1;
    return Store_Result(RSS_Store_Edit(Edit_Filter, filter));
}

int DEREV_RSS_Filter_Delete(int id, const char* user) {
    Delete_Request request{id, user};
    return Store_Result(RSS_Store_Edit(Delete_Filter, &request));
}

int DEREV_RSS_Filter_Delete(int id) {
    return DEREV_RSS_Filter_Delete(id, nullptr);
}

// Null has to be stopped here, because Owned_By takes a null user as everyone and the edit would
// remove the feeds of all owners.
int DEREV_RSS_Feed_Delete_User(char* user) {
    if (user == nullptr)
        return -1;
    return Store_Result(RSS_Store_Edit(Delete_User_Feeds, user));
}

int DEREV_RSS_Filter_Delete_User(char* user) {
    if (user == nullptr)
        return -1;
    return Store_Result(RSS_Store_Edit(Delete_User_Filters, user));
}

int DEREV_RSS_Feed_Add_Default_Owner(void) {
    // The context is a plain void pointer, hence the cast; Add_Default_Owner only reads the key.
    // It does not answer kUnchanged, so Store_Result is not needed.
    return RSS_Store_Edit(Add_Default_Owner, const_cast<char*>(RSS_KEY_FEEDS));
}

int DEREV_RSS_Filter_Add_Default_Owner(void) {
    return RSS_Store_Edit(Add_Default_Owner, const_cast<char*>(RSS_KEY_FILTERS));
}

int DEREV_RSS_Feed_List(json_object** out, const char* user, const char* sortby,
                        const char* orderby) {
    if (out == nullptr)
        return -22;
    Json_Ptr root;
    json_object* items = nullptr;
    if (Load_Owned(root) != 0 || New_Reply(out, &items) != 0)
        return Fail_Reply(out);
    // The first entry, with id -1, stands for all feeds: the item list takes the same -1 as no
    // limit to one feed. Added before the sorted entries, it stays on top in either order, and it
    // is not counted in "total".
    json_object* all = Json_Dict_Init();
    if (all == nullptr || Json_List_Add(items, all) != 0)
        return Fail_Reply(out);
    Json_Dict_Add_Int(all, "id", -1);
    Json_Dict_Add_Str(all, "title", "RSS");
    Json_Dict_Add_Str(all, "url", "");
    Json_Dict_Add_Str(all, "last_update", "");
    Json_Dict_Add_Bool(all, "is_updating", 0);

    const std::string by = sortby != nullptr ? sortby : "id";
    const bool as_number = by == "id" || by == "last_update" || by == "is_updating";
    std::vector<Sort_Entry> entries;
    json_object* feeds = RSS_Store_List(root.get(), RSS_KEY_FEEDS);
    const int count = Json_List_Length(feeds);
    for (int i = 0; i < count; ++i) {
        json_object* feed = Json_List_Get(feeds, i);
        if (Json_Is_Dict(feed) && Owned_By(feed, user))
            entries.push_back({feed, Key_Text(feed, Stored_Key(feed, by.c_str()).c_str())});
    }
    Sort_Entries(&entries, as_number, orderby);
    if (!Append_Entries(items, entries, 0, entries.size(), Feed_Reply_Entry))
        return Fail_Reply(out);
    Json_Dict_Add_Int(*out, "total", static_cast<long long>(entries.size()));
    return 0;
}

int DEREV_RSS_Feed_List(json_object** out, const char* sortby, const char* orderby) {
    return DEREV_RSS_Feed_List(out, nullptr, sortby, orderby);
}

int DEREV_RSS_Item_List(int feed_id, const char* user, const char* sortby, const char* orderby,
                        json_object** out, int start, int limit) {
    if (out == nullptr)
        return -22;
    Json_Ptr root;
    json_object* items = nullptr;
    if (Load_Owned(root) != 0 || New_Reply(out, &items) != 0)
        return Fail_Reply(out);
    std::set<long long> visible;  // the feeds whose items the caller may see
    json_object* feeds = RSS_Store_List(root.get(), RSS_KEY_FEEDS);
    for (int i = 0; i < Json_List_Length(feeds); ++i)
        if (Owned_By(Json_List_Get(feeds, i), user))
            visible.insert(RSS_Record_Number(Json_List_Get(feeds, i), "id", -1));

    const std::string by = sortby != nullptr ? sortby : "id";
    const bool as_number =
        by == "id" || by == "feed-id" || by == "feed_id" || by == "size" || by == "age";
    std::vector<Sort_Entry> entries;
    json_object* stored = RSS_Store_List(root.get(), RSS_KEY_ITEMS);
    const int count = Json_List_Length(stored);
    for (int i = 0; i < count; ++i) {
        json_object* item = Json_List_Get(stored, i);
        const long long of = RSS_Record_Number(item, "feed-id", -1);
        // -1 takes the items of all feeds. With a user given, the item's feed must also be among
        // the visible ones, so asking for another user's feed by id does not show its items.
        if (!Json_Is_Dict(item) || (feed_id != -1 && of != feed_id) ||
            (user != nullptr && visible.count(of) == 0))
            continue;
        entries.push_back({item, Key_Text(item, Stored_Key(item, by.c_str()).c_str())});
    }
    Sort_Entries(&entries, as_number, orderby);
    // A negative start counts as 0 and one past the end gives an empty page; a limit below 1 means
    // up to the end. With 25 entries, start 20 and limit 10, the page runs from 20 to min(25, 30)
    // = 25, five entries, while "total" still says 25.
    const size_t from = std::min(entries.size(), static_cast<size_t>(std::max(start, 0)));
    const size_t to =
        limit > 0 ? std::min(entries.size(), from + static_cast<size_t>(limit)) : entries.size();
    if (!Append_Entries(items, entries, from, to, Item_Reply_Entry))
        return Fail_Reply(out);
    Json_Dict_Add_Int(*out, "total", static_cast<long long>(entries.size()));
    return 0;
}

int DEREV_RSS_Item_List(int feed_id, const char* sortby, const char* orderby, json_object** out,
                        int start, int limit) {
    return DEREV_RSS_Item_List(feed_id, nullptr, sortby, orderby, out, start, limit);
}

// Filters are shown in stored order: the unnamed parameter is ignored and the entries are not
// sorted, which is why their key is left empty. An id of -1 asks for all filters the user may see.
int DEREV_RSS_Filter_List(int id, const char* user, int, json_object** out) {
    if (out == nullptr)
        return -22;
    Json_Ptr root;
    json_object* items = nullptr;
    if (Load_Owned(root) != 0 || New_Reply(out, &items) != 0)
        return Fail_Reply(out);
    std::vector<Sort_Entry> entries;
    json_object* filters = RSS_Store_List(root.get(), RSS_KEY_FILTERS);
    const int count = Json_List_Length(filters);
    for (int i = 0; i < count; ++i) {
        json_object* filter = Json_List_Get(filters, i);
        if (Json_Is_Dict(filter) && (id == -1 || RSS_Record_Number(filter, "id", -1) == id) &&
            Owned_By(filter, user))
            entries.push_back({filter, ""});
    }
    if (!Append_Entries(items, entries, 0, entries.size(), Filter_Reply_Entry))
        return Fail_Reply(out);
    Json_Dict_Add_Int(*out, "total", static_cast<long long>(entries.size()));
    return 0;
}

int DEREV_RSS_Filter_List(int id, json_object** out) {
    return DEREV_RSS_Filter_List(id, nullptr, 0, out);
}
