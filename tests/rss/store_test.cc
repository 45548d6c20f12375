// The RSS store: list, add, edit, delete and cascade rules as a table over one starting store,
// the replies of the three lists (sorting, paging, renamed keys), the filters a pass applies,
// ids of adders racing in one second, and readers that never see a torn file while writers
// rewrite it.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "nas/nas.h"
#include "task-library/formatters.h"
#include "task-library/rss-filter.h"
#include "task-library/rss-store.h"
#include "tests/nas/child.h"
#include "tests/nas/temp-root.h"

namespace {

// Two users' feeds, their items and filters; filter 30 of bob watches alice's feed 100.
const char kStore[] = R"({
  "rss-feeds": [
    {"id": 100, "title": "Alice Feed", "url": "http://a/rss", "owner": "alice",
     "update-interval": "3", "last-auto-update": 0, "last-update": 0, "is-updating": false,
     "error-code": 0},
    {"id": 200, "title": "http://b/rss", "url": "http://b/rss", "owner": "bob",
     "update-interval": "1", "last-auto-update": 0, "last-update": 50, "is-updating": true,
     "error-code": -2}
  ],
  "rss-items": [
    {"id": 1, "feed-id": 100, "title": "b show", "link": "l1", "url": "http://a/1.torrent",
     "size": "2048", "age": "30"},
    {"id": 2, "feed-id": 100, "title": "A show", "link": "l2", "url": "http://a/2.torrent",
     "size": "1000", "age": "10"},
    {"id": 3, "feed-id": 100, "title": "c show", "link": "l3", "url": "magnet:?xt=urn:btih:c",
     "size": "0", "age": "20"},
    {"id": 1, "feed-id": 200, "title": "bob item", "link": "l4", "url": "http://b/1.torrent",
     "size": "5", "age": "0"}
  ],
  "rss-filters": [
    {"id": 10, "feed-id": 100, "owner": "alice", "name": "f10", "last-check": 5},
    {"id": 20, "feed-id": 200, "owner": "bob", "name": "f20", "last-check": 5},
    {"id": 30, "feed-id": 100, "owner": "bob", "name": "f30", "last-check": 5}
  ]
})";

// Text that does not parse is reported as a non-fatal failure showing the text, and null still
// goes back to the caller. The reference belongs to the caller: the tests either wrap it in Json
// or pass it straight to an Add, and do not release it after an Add.
json_object* Parse(const std::string& text) {
    json_object* obj = json_tokener_parse(text.c_str());
    EXPECT_NE(obj, nullptr) << text;
    return obj;
}

// Owns one reference to a parsed document and drops it at scope end, also when an ASSERT returns
// early. Copying is deleted because two wrappers would drop the same reference twice. Pointers
// taken out of the document with Get are borrowed and die with it.
struct Json {
    // Lets the fixture hold a Json that starts without a document; json_object_put accepts null.
    Json() : obj(nullptr) {}
    json_object* obj;
    explicit Json(json_object* o) : obj(o) {}
    ~Json() { json_object_put(obj); }
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
};

// Gives -999 for an absent key, a value that the stores here do not hold, so absence cannot pass
// for 0, -1 or -2. Numbers kept as strings are converted, so "3" and 3 read the same; a check on
// the stored type has to look at json_object_get_type.
long long Int(json_object* dict, const char* key) {
    json_object* value = nullptr;
    return json_object_object_get_ex(dict, key, &value) ? json_object_get_int64(value) : -999;
}

// A value that is not a string comes back as its JSON text, so a numeric id of 5 reads "5".
// Summary and Titles rely on this to print ids and names through one function.
std::string Str(json_object* dict, const char* key) {
    json_object* value = nullptr;
    return json_object_object_get_ex(dict, key, &value) ? json_object_get_string(value) : "<none>";
}

// The edits leave the record with the caller.
int Feed_Edit(const std::string& text) {
    json_object* record = json_tokener_parse(text.c_str());
    // The result is kept before the put because the record must stay alive for the whole edit.
    const int rc = DEREV_RSS_Feed_Edit(record);
    json_object_put(record);
    return rc;
}

// Keeps to the same ownership as Feed_Edit: the record is lent to the edit and released here,
// whether the edit succeeds or fails.
int Filter_Edit(const std::string& text) {
    json_object* record = json_tokener_parse(text.c_str());
    const int rc = DEREV_RSS_Filter_Edit(record);
    json_object_put(record);
    return rc;
}

// The result is borrowed from dict and must not be released. It is null for an absent key and also
// for a null dict, so lookups on a document that failed to parse need no check of their own.
json_object* Get(json_object* dict, const char* key) {
    json_object* value = nullptr;
    json_object_object_get_ex(dict, key, &value);
    return value;
}

// googletest makes a new fixture object for each test, so each one has its own root and store. A
// test sets a state with Put, calls the store functions in this process or in a child, then looks
// at the file itself through File, Summary or Feed.
class RssStore : public testing::Test {
protected:
    // Runs once before the first test of the suite, not before each test; the formatted texts in
    // the list replies, such as "2.00 KB", are checked after it.
    static void SetUpTestSuite() { Cx_Init_Formatter(); }

    Temp_Nas_Root root;

    // Writes the text as it is without parsing it, so a test can also plant a broken store such as
    // "{ torn".
    void Put(const std::string& text) { root.Write(RSS_STORE, text); }
    // Returns the raw text, so comparing two results also notices a rewrite that changed nothing
    // but spacing or key order.
    std::string File() const { return root.Read(RSS_STORE); }

    // The store in short: "feeds=100:alice,200:bob items=100/1,... filters=10:alice,...".
    std::string Summary() const {
        // Parsed directly and not through Parse, so that a broken file turns into the text "<not
        // json>" in the caller's comparison.
        Json doc(json_tokener_parse(File().c_str()));
        if (doc.obj == nullptr)
            return "<not json>";
        std::string out;
        // Items are printed as feed id and then item id, because an item id is unique only within
        // its feed: item 1 exists in feed 100 and in feed 200, giving 100:1 and 200:1.
        const struct {
            const char* list;
            const char* label;
            const char* a;
            const char* b;
        } parts[] = {{"rss-feeds", "feeds", "id", "owner"},
                     {"rss-items", "items", "feed-id", "id"},
                     {"rss-filters", "filters", "id", "owner"}};
        for (const auto& part : parts) {
            json_object* list = Get(doc.obj, part.list);
            out += std::string(out.empty() ? "" : " ") + part.label + "=";
            if (list == nullptr) {
                out += "<none>";
                continue;
            }
            for (size_t i = 0; i < json_object_array_length(list); ++i) {
                json_object* r = json_object_array_get_idx(list, i);
                out += (i ? "," : "") + std::to_string(Int(r, part.a)) + ":" + Str(r, part.b);
            }
        }
        return out;
    }

    // Holds the document that the pointer returned by Feed lies in; without it the record would be
    // freed before the caller could read it.
    Json last_read;
    // The stored feed with that id, valid until the next call.
    json_object* Feed(long long id) {
        // Frees the document of the previous call, so a pointer kept from an earlier Feed call
        // dangles from here on. The file is read again each time, which is why a check after a
        // write needs a new call.
        json_object_put(last_read.obj);
        last_read.obj = json_tokener_parse(File().c_str());
        json_object* feeds = Get(last_read.obj, "rss-feeds");
        for (size_t i = 0; feeds && i < json_object_array_length(feeds); ++i)
            if (Int(json_object_array_get_idx(feeds, i), "id") == id)
                return json_object_array_get_idx(feeds, i);
        // Reached when no feed has the id, and also when the list is absent or the file does not
        // parse, since feeds is then null and the loop does not run.
        return nullptr;
    }
};

// What Summary gives for kStore; the two must be changed together. The rows that expect -1 name it
// too, but for them the loop compares the raw file instead.
const char kAll[] =
    "feeds=100:alice,200:bob items=100:1,100:2,100:3,200:1 filters=10:alice,20:bob,30:bob";

TEST_F(RssStore, WritersAndCascades) {
    // The operations are stored as functions and run in the loop, after the store has been put in
    // place. A return of 0 does not mean that something changed: an unknown id or another owner's
    // record also gives 0 and leaves the store alone. An add is refused for the same title only
    // under the same owner, but an edit is refused when another owner's feed has the title.
    // Deleting feed 100 takes bob's filter 30 along, while deleting alice's feeds by user leaves
    // filters 10 and 30 pointing at a feed that is gone.
    const struct {
        const char* what;
        std::function<int()> op;
        int rc;
        std::string after;  // "*" for any store with 3 feeds, kAll for unchanged
    } cases[] = {
        {"add: same title and owner, other case",
         [] { return DEREV_RSS_Feed_Add(Parse(R"({"title":"ALICE feed","owner":"Alice"})")); }, -1,
         kAll},
        {"add: same title, other owner",
         [] { return DEREV_RSS_Feed_Add(Parse(R"({"title":"Alice Feed","owner":"bob"})")); }, 0,
         "*"},
        {"add: not a record", [] { return DEREV_RSS_Feed_Add(Parse("[1]")); }, -1, kAll},
        {"edit: title of another user's feed",
         [] { return Feed_Edit((R"({"id":200,"title":"alice feed"})")); }, -1, kAll},
        {"edit: no such id", [] { return Feed_Edit((R"({"id":7,"title":"x"})")); }, 0, kAll},
        {"delete feed: items and all its filters go", [] { return DEREV_RSS_Feed_Delete(100); }, 0,
         "feeds=200:bob items=200:1 filters=20:bob"},
        {"delete feed as another owner: nothing goes",
         [] { return DEREV_RSS_Feed_Delete(100, "bob"); }, 0, kAll},
        {"delete feed as its owner", [] { return DEREV_RSS_Feed_Delete(200, "bob"); }, 0,
         "feeds=100:alice items=100:1,100:2,100:3 filters=10:alice,30:bob"},
        {"delete unknown feed", [] { return DEREV_RSS_Feed_Delete(5); }, 0, kAll},
        {"delete user's feeds: their items go, their filters stay",
         [] { return DEREV_RSS_Feed_Delete_User(const_cast<char*>("alice")); }, 0,
         "feeds=200:bob items=200:1 filters=10:alice,20:bob,30:bob"},
        {"delete filter", [] { return DEREV_RSS_Filter_Delete(20); }, 0,
         "feeds=100:alice,200:bob items=100:1,100:2,100:3,200:1 filters=10:alice,30:bob"},
        {"delete filter as another owner", [] { return DEREV_RSS_Filter_Delete(20, "alice"); }, 0,
         kAll},
        {"delete user's filters",
         [] { return DEREV_RSS_Filter_Delete_User(const_cast<char*>("bob")); }, 0,
         "feeds=100:alice,200:bob items=100:1,100:2,100:3,200:1 filters=10:alice"},
        {"delete null user's filters", [] { return DEREV_RSS_Filter_Delete_User(nullptr); }, -1,
         kAll},
        {"refresh of an updating feed", [] { return DEREV_RSS_Feed_Update(200); }, 0, kAll},
        {"refresh of an unknown feed", [] { return DEREV_RSS_Feed_Update(1); }, 0, kAll},
    };
    for (const auto& c : cases) {
        // Put back for each row, so no row sees the deletions of an earlier one and rows can be
        // added or moved freely.
        Put(kStore);
        const std::string before = File();
        EXPECT_EQ(c.op(), c.rc) << c.what;
        // A failure is held to the stricter test of identical bytes. A success that changes
        // nothing is compared by Summary alone, as the file may have been written again in other
        // spacing.
        if (c.rc != 0) {
            // For "*" the summary is not compared, because the id of the added feed is a time
            // known only while the test runs.
            EXPECT_EQ(File(), before) << c.what << ": a failed write changed the file";
        } else if (c.after != "*") {
            EXPECT_EQ(Summary(), c.after) << c.what;
        }
    }
}

TEST_F(RssStore, MissingListsAndFiles) {
    // An absent list is an error, -1, unlike an unknown id in a list that exists, which gives 0 in
    // the table of WritersAndCascades.
    const struct {
        const char* what;
        std::function<int()> op;
        int rc;
    } cases[] = {
        {"feed edit", [] { return Feed_Edit((R"({"id":1,"title":"x"})")); }, -1},
        {"feed delete", [] { return DEREV_RSS_Feed_Delete(1); }, -1},
        {"feed delete user", [] { return DEREV_RSS_Feed_Delete_User(const_cast<char*>("a")); }, -1},
        {"feed default owner", [] { return DEREV_RSS_Feed_Add_Default_Owner(); }, -1},
        {"filter edit", [] { return Filter_Edit((R"({"id":1})")); }, -1},
        {"filter delete", [] { return DEREV_RSS_Filter_Delete(1); }, -1},
        {"filter delete user", [] { return DEREV_RSS_Filter_Delete_User(const_cast<char*>("a")); },
         -1},
        {"filter default owner", [] { return DEREV_RSS_Filter_Add_Default_Owner(); }, -1},
    };
    for (const auto& c : cases) {
        Put(R"({"other": 1})");
        EXPECT_EQ(c.op(), c.rc) << c.what;
        // The bytes also show that nothing was rewritten: json-c would print this object as
        // {"other":1} or { "other": 1 }, not with the single space used here.
        EXPECT_EQ(File(), R"({"other": 1})") << c.what;
    }

    // A store that is not JSON is never replaced by a writer, and lists read it as empty.
    Put("{ torn");
    // Both records are well formed and have an owner, so the -1 comes from the state of the store
    // and not from the input.
    EXPECT_EQ(DEREV_RSS_Feed_Add(Parse(R"({"title":"t","owner":"alice"})")), -1);
    EXPECT_EQ(DEREV_RSS_Filter_Add(Parse(R"({"name":"n","owner":"alice"})")), -1);
    EXPECT_EQ(File(), "{ torn");

    // No file: only the fixed entry; the first add makes the file, other keys survive writes.
    unlink(root.Path(RSS_STORE).c_str());
    // Filled by the list call and then owned by the caller; the ASSERT stops the test before a
    // failed call's pointer is used.
    json_object* reply = nullptr;
    ASSERT_EQ(DEREV_RSS_Feed_List(&reply, "alice", "id", "asc"), 0);
    Json owned(reply);
    // The total leaves out the fixed entry: 0 feeds, yet one record in the reply.
    EXPECT_EQ(Int(reply, "total"), 0);
    ASSERT_EQ(json_object_array_length(Get(reply, "items")), 1u);
    json_object* fixed = json_object_array_get_idx(Get(reply, "items"), 0);
    // The same -1 passed to DEREV_RSS_Item_List as the feed id selects the items of all feeds.
    EXPECT_EQ(Int(fixed, "id"), -1);
    EXPECT_EQ(Str(fixed, "title"), "RSS");
    EXPECT_EQ(Str(fixed, "url"), "");
    EXPECT_EQ(Str(fixed, "last_update"), "");
    EXPECT_EQ(DEREV_RSS_Feed_Add(Parse(R"({"id":1,"title":"http://x","url":"http://x",
        "owner":"alice","update-interval":"2","last-auto-update":0})")),
              0);
    // Only the label is compared, as the id that follows is the time of the add; a file that does
    // not parse would begin with "<not json>".
    EXPECT_EQ(Summary().substr(0, 6), "feeds=");
}

TEST_F(RssStore, AddEditAndRefreshFields) {
    Put(kStore);
    // Taken before the first write, so it is a lower bound for the ids and times written later in
    // this test. A check for equality would fail whenever the second changes in between.
    const time_t before = time(nullptr);
    ASSERT_EQ(DEREV_RSS_Feed_Add(Parse(R"({"id":1,"title":"http://c","url":"http://c",
        "owner":"alice","update-interval":"4","last-auto-update":0})")),
              0);
    Json added_doc(Parse(File()));
    // kStore has two feeds and an add appends, so the new one is at index 2.
    json_object* added = json_object_array_get_idx(Get(added_doc.obj, "rss-feeds"), 2);
    // The record came with id 1, far below the current time, so keeping the caller's id would fail
    // here.
    EXPECT_GE(Int(added, "id"), before) << "ids are creation times, never the caller's";
    EXPECT_EQ(Int(added, "last-update"), 0);
    // A new feed is marked as updating by the add itself; the record passed in has no such key.
    EXPECT_TRUE(json_object_get_boolean(Get(added, "is-updating")));
    EXPECT_EQ(Int(added, "error-code"), 0);
    EXPECT_EQ(Str(added, "update-interval"), "4");

    // The interval is sent as the number 7 on purpose, while the store keeps intervals as strings
    // such as "3".
    ASSERT_EQ(Feed_Edit((R"({"id":100,"title":"http://new","url":"http://new",
        "owner":"alice","update-interval":7})")),
              0);
    json_object* edited = Feed(100);
    EXPECT_EQ(Str(edited, "title"), "http://new");
    EXPECT_EQ(Str(edited, "url"), "http://new");
    EXPECT_STREQ(json_object_get_string(Get(edited, "update-interval")), "7");
    // Needed besides the text check, because json_object_get_string returns "7" for the number 7
    // as well as for the string.
    EXPECT_EQ(json_object_get_type(Get(edited, "update-interval")), json_type_string);
    // Feed 100 starts with false in kStore, so it was the edit that asked for a refresh.
    EXPECT_TRUE(json_object_get_boolean(Get(edited, "is-updating")));

    // The edit has already marked feed 100 as updating. Starting over from false makes the next
    // check depend on DEREV_RSS_Feed_Update alone.
    Put(kStore);
    ASSERT_EQ(DEREV_RSS_Feed_Update(100), 0);
    EXPECT_TRUE(json_object_get_boolean(Get(Feed(100), "is-updating")));
    // Stored as 0 before, so the refresh request stamps the current time.
    EXPECT_GE(Int(Feed(100), "last-update"), before);
    EXPECT_EQ(Int(Feed(100), "last-auto-update"), 0) << "a refresh request keeps the timer";

    // Filters: added due at once with a fresh id; an edit keeps the owner and makes it due.
    Put(kStore);
    // Id 10 is already taken by alice's filter; the add has to give a new one instead of refusing
    // or creating a second 10.
    ASSERT_EQ(DEREV_RSS_Filter_Add(Parse(R"({"id":10,"feed-id":100,"owner":"alice"})")), 0);
    Json doc(Parse(File()));
    json_object* filter = json_object_array_get_idx(Get(doc.obj, "rss-filters"), 3);
    EXPECT_NE(Int(filter, "id"), 10);
    // The value -1 makes a filter due in the next pass, as FilterPassAppliesDueFiltersOnly shows
    // with its filter 2.
    EXPECT_EQ(Int(filter, "last-check"), -1);
    ASSERT_EQ(Filter_Edit((R"({"id":20,"owner":"eve","name":"renamed",
        "feed-id":200,"include":["a"],"quality":{"720p":true}})")),
              0);
    Json edited_doc(Parse(File()));
    // An edit replaces the record in place, so filter 20 is still at index 1, and the owner "eve"
    // that was sent is dropped in favour of the stored one.
    json_object* f20 = json_object_array_get_idx(Get(edited_doc.obj, "rss-filters"), 1);
    EXPECT_EQ(Str(f20, "owner"), "bob");
    EXPECT_EQ(Str(f20, "name"), "renamed");
    EXPECT_EQ(Int(f20, "last-check"), -1);
    // json_object_to_json_string prints with blanks inside the brackets; the plain style would
    // give ["a"].
    EXPECT_STREQ(json_object_to_json_string(Get(f20, "include")), "[ \"a\" ]");

    // Records without an owner get "admin".
    Put(R"({"rss-feeds":[{"id":1},{"id":2,"owner":"bob"}],"rss-filters":[{"id":3}]})");
    ASSERT_EQ(DEREV_RSS_Feed_Add_Default_Owner(), 0);
    ASSERT_EQ(DEREV_RSS_Filter_Add_Default_Owner(), 0);
    EXPECT_EQ(Summary(), "feeds=1:admin,2:bob items= filters=3:admin");
}

// The titles of the listed records in reply order.
std::string Titles(json_object* reply, const char* key = "title") {
    // The key can be changed because filters are told apart by "id" in FeedAndFilterLists; Str
    // turns the numbers into text.
    std::string out;
    json_object* items = Get(reply, "items");
    for (size_t i = 0; i < json_object_array_length(items); ++i)
        out += (i ? "," : "") + Str(json_object_array_get_idx(items, i), key);
    return out;
}

TEST_F(RssStore, ItemListSortingAndPaging) {
    Put(kStore);
    // A limit of 0 means no limit: start 1 with limit 0 gives the last two of three. The total
    // counts the matches before paging, so it stays 3 even when start is past the end and the page
    // is empty. Feed id -1 takes all feeds, and a user narrows the result to the feeds that user
    // owns: feed 100 asked for as bob gives nothing, but still returns 0.
    const struct {
        int feed_id;
        const char* user;
        const char* sortby;
        const char* orderby;
        int start, limit;
        const char* titles;
        int total;
    } cases[] = {
        {100, nullptr, "title", "asc", 0, 0, "A show,b show,c show", 3},
        {100, nullptr, "title", "DESC", 0, 0, "c show,b show,A show", 3},
        {100, nullptr, "size", "asc", 0, 0, "c show,A show,b show", 3},
        {100, nullptr, "age", "desc", 0, 0, "b show,c show,A show", 3},
        {100, nullptr, "id", "asc", 1, 1, "A show", 3},
        {100, nullptr, "id", "asc", 1, 0, "A show,c show", 3},
        {100, nullptr, "id", "asc", 3, 0, "", 3},
        {100, nullptr, "id", "asc", 9, 2, "", 3},
        {-1, nullptr, "feed_id", "desc", 0, 1, "bob item", 4},
        {-1, "bob", "id", "asc", 0, 0, "bob item", 1},
        {100, "bob", "id", "asc", 0, 0, "", 0},
        {7, nullptr, "id", "asc", 0, 0, "", 0},
    };
    for (const auto& c : cases) {
        json_object* reply = nullptr;
        // A row without a user calls the overload that has no user parameter, so both overloads
        // are covered by one table.
        ASSERT_EQ(
            c.user ? DEREV_RSS_Item_List(c.feed_id, c.user, c.sortby, c.orderby, &reply, c.start,
                                         c.limit)
                   : DEREV_RSS_Item_List(c.feed_id, c.sortby, c.orderby, &reply, c.start, c.limit),
            0);
        Json owned(reply);
        EXPECT_EQ(Titles(reply), c.titles) << c.feed_id << " " << c.sortby << " " << c.start;
        EXPECT_EQ(Int(reply, "total"), c.total) << c.feed_id << " " << c.sortby;
    }
    json_object* reply = nullptr;
    ASSERT_EQ(DEREV_RSS_Item_List(100, "id", "asc", &reply, 0, 1), 0);
    Json owned(reply);
    json_object* first = json_object_array_get_idx(Get(reply, "items"), 0);
    // Replies rename the stored keys: "feed-id" becomes "feed_id", the byte count moves to
    // "isize", and "size" carries the formatted text, here 2048 / 1024 = "2.00 KB".
    EXPECT_EQ(Int(first, "feed_id"), 100);
    EXPECT_EQ(Int(first, "isize"), 2048);
    EXPECT_EQ(Str(first, "size"), "2.00 KB");
    EXPECT_EQ(Str(first, "age"), "30");
    EXPECT_EQ(Str(first, "url"), "http://a/1.torrent");
    EXPECT_EQ(Str(first, "link"), "l1");
}

TEST_F(RssStore, FeedAndFilterLists) {
    Put(kStore);
    // The fixed "RSS" entry comes first in either direction, so it takes no part in the sorting.
    // By last_update descending, feed 200 with 50 precedes feed 100 with 0. A user without feeds
    // still gets the fixed entry.
    const struct {
        const char* user;
        const char* sortby;
        const char* orderby;
        const char* titles;
    } cases[] = {
        {nullptr, "id", "asc", "RSS,Alice Feed,http://b/rss"},
        {nullptr, "id", "desc", "RSS,http://b/rss,Alice Feed"},
        {nullptr, "last_update", "desc", "RSS,http://b/rss,Alice Feed"},
        {nullptr, "title", "desc", "RSS,http://b/rss,Alice Feed"},
        {"alice", "id", "asc", "RSS,Alice Feed"},
        {"carol", "id", "asc", "RSS"},
    };
    for (const auto& c : cases) {
        json_object* reply = nullptr;
        ASSERT_EQ(c.user ? DEREV_RSS_Feed_List(&reply, c.user, c.sortby, c.orderby)
                         : DEREV_RSS_Feed_List(&reply, c.sortby, c.orderby),
                  0);
        Json owned(reply);
        EXPECT_EQ(Titles(reply), c.titles) << c.sortby << " " << c.orderby;
    }
    json_object* reply = nullptr;
    ASSERT_EQ(DEREV_RSS_Feed_List(&reply, "bob", "id", "asc"), 0);
    Json feeds(reply);
    EXPECT_EQ(Int(reply, "total"), 1);
    // Index 0 is the fixed entry, so bob's one feed is at index 1 although the total is 1.
    json_object* bob = json_object_array_get_idx(Get(reply, "items"), 1);
    EXPECT_EQ(Int(bob, "error-code"), -2);
    EXPECT_EQ(Int(bob, "update_interval"), 1);
    // The store has true for this feed, together with error code -2; the reply has to say false.
    EXPECT_FALSE(json_object_get_boolean(Get(bob, "is_updating")));
    // "- -" is the text for no time, as in the filter reply below with its last check of -1; the
    // stored 50 is a real time.
    EXPECT_NE(Str(bob, "last_update"), "- -");

    // Only a few keys are set in the first filter and almost none in the second: the reply below
    // shows how absent ones are filled in. "HR.PDTV" has a dot here and an underscore in the
    // reply.
    Put(R"({"rss-filters":[{"id":5,"feed-id":9,"owner":"alice","name":"n","time-limit":60,
        "enable_exactly_match":1,"include":["a b"],"exclude":["x","y"],"last-check":-1,
        "quality":{"HR.PDTV":true,"720p":false},
        "tv-series":{"enabled":true,"season-start":1,"season-end":3,"episode-start":2,
                     "episode-end":5},
        "check-interval":{"enabled":true,"update-interval":3},
        "save-as":{"enabled":true,"download-dir":"/Download/tv"}},
        {"id":6,"feed-id":9,"owner":"bob"}]})");
    // Id -1 means all filters. Asking for filter 5 as bob gives an empty list with result 0, not
    // an error.
    const struct {
        int id;
        const char* user;
        const char* names;
    } lists[] = {{-1, nullptr, "5,6"}, {6, nullptr, "6"}, {-1, "alice", "5"}, {5, "bob", ""}};
    for (const auto& l : lists) {
        json_object* out = nullptr;
        ASSERT_EQ(l.user ? DEREV_RSS_Filter_List(l.id, l.user, 1001, &out)
                         : DEREV_RSS_Filter_List(l.id, &out),
                  0);
        Json owned(out);
        EXPECT_EQ(Titles(out, "id"), l.names);
    }
    json_object* out = nullptr;
    ASSERT_EQ(DEREV_RSS_Filter_List(5, &out), 0);
    Json owned(out);
    json_object* f = json_object_array_get_idx(Get(out, "items"), 0);
    // Comparing the printed text also fixes the order of the keys. Quality names that the store
    // does not have are listed as false, "time-limit" keeps its hyphen while the other keys are
    // renamed, and json-c writes a slash as \/ in this mode.
    EXPECT_STREQ(json_object_to_json_string_ext(f, JSON_C_TO_STRING_PLAIN),
                 R"({"id":5,"owner":"alice","time-limit":60,"enable_exactly_match":1,)"
                 R"("feed_id":9,"name":"n","last_check":"- -","include":["a b"],)"
                 R"("exclude":["x","y"],"quality":{"1080p":false,"1080i":false,"720p":false,)"
                 R"("WebRip":false,"TVRip":false,"SVCD":false,"SatRip":false,"PDTV":false,)"
                 R"("HR_PDTV":true,"HR_HDTV":false,"HDTV":false,"DVDScr":false,"DVDRip":false,)"
                 R"("DVDR":false,"DVBRip":false,"DSRip":false},"tv_series":{"enabled":true,)"
                 R"("season_start":1,"season_end":3,"episode_start":2,"episode_end":5},)"
                 R"("check_interval":{"enabled":true,"update_interval":3},)"
                 R"("save_as":{"enabled":true,"download_dir":"\/Download\/tv"}})");
}

TEST_F(RssStore, IntervalTableIsNeverIndexedPastItsEnds) {
    // Indexes come from stored data, so any number can arrive. Below 0 the result is that of index
    // 0, 10800 seconds or 3 hours; 9 and above give that of index 8, 2592000 seconds or 30 days.
    // The values of 1 << 30 would reach far outside a table if used unchecked.
    const struct {
        int index;
        long long seconds;
    } cases[] = {{0, 10800},  {3, 86400},         {8, 2592000},       {9, 2592000},
                 {-1, 10800}, {1 << 30, 2592000}, {-(1 << 30), 10800}};
    for (const auto& c : cases)
        EXPECT_EQ(RSS_Interval(c.index), c.seconds) << c.index;
}

// Adders in separate processes, all in the same second, get distinct ids, and no add is lost.
TEST_F(RssStore, ConcurrentAddersGetDistinctIds) {
    // Both lists must exist beforehand but be empty, so that the counts below are those of the
    // children alone.
    Put(R"({"rss-feeds":[],"rss-filters":[]})");
    std::vector<pid_t> children;
    for (int i = 0; i < 20; ++i)
        children.push_back(Start_Child([i] {
            // Each child uses its own title and name, since a feed with the same title and owner
            // would be refused and look like a lost add.
            const std::string url = "http://feed/" + std::to_string(i);
            const std::string feed =
                R"({"title":")" + url + R"(","owner":"alice","url":")" + url + R"("})";
            const std::string filter = R"({"name":"f)" + std::to_string(i) + R"(","owner":"bob"})";
            // The children report through their exit status, because a failed EXPECT in another
            // process would not reach this one. That is why they call json_tokener_parse and not
            // Parse.
            const bool ok = DEREV_RSS_Feed_Add(json_tokener_parse(feed.c_str())) == 0 &&
                            DEREV_RSS_Filter_Add(json_tokener_parse(filter.c_str())) == 0;
            return ok ? 0 : 1;
        }));
    // All children have ended before the store is read, so the counts are final.
    for (pid_t child : children)
        EXPECT_EQ(Wait_Child(child), 0);
    Json doc(Parse(File()));
    for (const char* list : {"rss-feeds", "rss-filters"}) {
        // A set drops duplicates: 20 records with 20 different ids leave 20 entries, and two
        // adders that took the same second as id would leave 19.
        std::set<long long> ids;
        json_object* records = Get(doc.obj, list);
        ASSERT_EQ(json_object_array_length(records), 20u) << list;
        for (size_t i = 0; i < 20; ++i)
            ids.insert(Int(json_object_array_get_idx(records, i), "id"));
        EXPECT_EQ(ids.size(), 20u) << list;
    }
}

// A reader that takes no lock parses the store every time while another process rewrites it.
TEST_F(RssStore, ReadersNeverSeeATornStore) {
    Put(kStore);
    // The title changes in each round, so each edit has something new to store. The first failed
    // edit ends the child with 1.
    const pid_t writer = Start_Child([] {
        for (int i = 0; i < 1000; ++i) {
            const std::string edit = R"({"id":100,"title":"title )" + std::to_string(i) +
                                     R"(","url":"http://a","owner":"alice","update-interval":"3"})";
            json_object* record = json_tokener_parse(edit.c_str());
            const int rc = DEREV_RSS_Feed_Edit(record);
            json_object_put(record);
            if (rc != 0)
                return 1;
        }
        return 0;
    });
    int reads = 0;
    int failures = 0;
    // Tells the endings apart: 0 for all edits done, 1 for a failed edit, -1 for a child that did
    // not exit normally.
    int exit_code = -2;
    while (true) {
        int status = 0;
        // Asked before the reads and acted on after them, so the loop makes one complete round
        // after the writer has ended. With WNOHANG the call returns 0 while the child still runs.
        const bool done = waitpid(writer, &status, WNOHANG) == writer;
        json_object* reply = nullptr;
        json_object* direct = nullptr;
        // Reads the file once as plain JSON and once through the feed list. Both must work at any
        // moment, which holds only if a writer swaps in a finished file.
        if (Json_From_File(root.Path(RSS_STORE).c_str(), &direct) != 0)
            ++failures;
        Json_Free(direct);
        // A total of 2 means both feeds were there; the fixed entry is not counted. The total is
        // looked at only if the call succeeded.
        if (DEREV_RSS_Feed_List(&reply, "id", "asc") != 0 || Int(reply, "total") != 2)
            ++failures;
        json_object_put(reply);
        ++reads;
        if (done) {
            exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
    }
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(failures, 0) << "of " << reads << " reads";
    // The last round has i = 999, so the final state is that of the last edit.
    EXPECT_EQ(Str(Feed(100), "title"), "title 999");
}

}  // namespace

namespace {

// Which filters a pass applies: switched off ones never, ones without a check interval once
// after each add or edit, the others when their interval has passed; at most 64 a pass.
TEST_F(RssStore, FilterPassAppliesDueFiltersOnly) {
    // Taken before the pass. The last checks in the table are -1 or lie at least 60 seconds back,
    // so a value of now or later can come only from the pass.
    const long long now = time(nullptr);
    // The interval is an index for RSS_Interval. Filter 4 was checked 14400 seconds ago, more than
    // the 10800 of index 0, so it is due; filter 5 with 3600 is not. Index 99 counts as 30 days:
    // one day is too early for filter 6, while 40 days are enough for filter 7.
    const struct {
        int id;
        long long feed_id;
        long long last_check;
        bool check;
        int interval;
        bool due;
    } cases[] = {
        {1, 0, -1, true, 0, false},             // feed 0: switched off
        {2, 9, -1, false, 0, true},             // new or edited
        {3, 9, now - 60, false, 0, false},      // applied once, no interval
        {4, 9, now - 4 * 3600, true, 0, true},  // 3 hours passed
        {5, 9, now - 3600, true, 0, false},
        {6, 9, now - 86400, true, 99, false},  // outside the table: 30 days
        {7, 9, now - 40 * 86400, true, 99, true},
        {8, 9, now - 86400, true, -7, true},  // below the table: 3 hours
    };
    std::string filters;
    for (const auto& c : cases)
        filters += std::string(filters.empty() ? "" : ",") + R"({"id":)" + std::to_string(c.id) +
                   R"(,"feed-id":)" + std::to_string(c.feed_id) +
                   R"(,"owner":"alice","last-check":)" + std::to_string(c.last_check) +
                   R"(,"check-interval":{"enabled":)" + (c.check ? "true" : "false") +
                   R"(,"update-interval":)" + std::to_string(c.interval) + "}}";
    Put(R"({"rss-feeds":[],"rss-items":[],"rss-filters":[)" + filters + "]}");
    EXPECT_EQ(RSS_Filter_Download(), 0);
    Json doc(Parse(File()));
    json_object* stored = Get(doc.obj, "rss-filters");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const long long last = Int(json_object_array_get_idx(stored, i), "last-check");
        EXPECT_EQ(last >= now, cases[i].due) << "filter " << cases[i].id;
        // A filter that was not due must keep its exact value; a changed time would put off its
        // next check.
        if (!cases[i].due) {
            EXPECT_EQ(last, cases[i].last_check) << "filter " << cases[i].id;
        }
    }
    // The pass has just stamped the due filters: 2 has no interval and is done for good, and 4, 7
    // and 8 have to wait again.
    EXPECT_EQ(RSS_Filter_Download(), -1) << "nothing due any more: nothing written";

    // 70 new filters: 64 in the first pass, the rest in the next.
    std::string many;
    // These have no check interval at all, which counts like a disabled one: due once because the
    // last check is -1.
    for (int i = 0; i < 70; ++i)
        many += std::string(many.empty() ? "" : ",") + R"({"id":)" + std::to_string(100 + i) +
                R"(,"feed-id":9,"owner":"bob","last-check":-1})";
    Put(R"({"rss-filters":[)" + many + "]}");
    // The applied counts are cumulative: 64, then 64 + 6 = 70, then a pass that finds nothing and
    // returns -1.
    const struct {
        int rc;
        int applied;
    } passes[] = {{0, 64}, {0, 70}, {-1, 70}};
    for (const auto& pass : passes) {
        EXPECT_EQ(RSS_Filter_Download(), pass.rc);
        Json after(Parse(File()));
        int applied = 0;
        // Adds 1 for each filter whose last check is no longer -1.
        for (size_t i = 0; i < 70; ++i)
            applied += Int(json_object_array_get_idx(Get(after.obj, "rss-filters"), i),
                           "last-check") != -1;
        EXPECT_EQ(applied, pass.applied);
    }
    Put(R"({"rss-feeds":[]})");
    EXPECT_EQ(RSS_Filter_Download(), -1) << "no filter list";
    Put("{ torn");
    EXPECT_EQ(RSS_Filter_Download(), -1);
    EXPECT_EQ(File(), "{ torn");
}

}  // namespace
