// The merged task list and the torrent detail: torrents of alice and bob from the scripted RPC
// server, HTTP/FTP tasks from the task store (one with its progress in shared memory), and
// what the list makes of them: sort orders, positions, texts, the classes and their counters
// under each schedule display mode, search, paging and each user's own view.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "libcorvex/variant-interface.h"
#include "task-library/curl-download.h"
#include "task-library/daemon-control.h"
#include "task-library/formatters.h"
#include "task-library/rpc-dispatch.h"
#include "task-library/rpc-transport.h"
#include "task-library/task-list.h"
#include "tests/rpc/rpc-root.h"

namespace {

// Path inside the test's own root: Write creates the file there, and Path(kStore) gives the real
// location. Tests rewrite this file to replace the tasks while the server keeps running.
const char kStore[] = "/usr/local/Vantorium/pelloran/etc/plugin.conf.d/curl-download.json";

// One record of the fixture as the list should see it.
struct Item {
    // Also the key for Item_Named. For iota.img the list shows the URL instead, so shown names
    // must go through Shown_Name or Item_Shown before they are compared.
    const char* name;
    const char* owner;
    bool task;
    int64_t id;
    int64_t size;
    // Bytes per second, used for the sort order of all records. A task's text is "- -" whatever
    // the number: eta.bin sorts by 7 but shows no speed.
    int64_t upload;
    int64_t download;
    // Seconds left, -1 when there is no estimate. For eta.bin it follows from the segment: (8000 -
    // 2000) / 1000 = 6.
    int64_t eta;
    // A fraction from 0 to 1. Tasks get it from bytes done over size: zeta.iso has 5000 of 10000,
    // so 0.5, and eta.bin has 2000 of 8000, so 0.25.
    double percent;
    int64_t complete;  // doneDate or complete_time (0: none)
    // Counted from 0 separately for torrents and tasks, so the same number appears in both groups;
    // the "position" entry of kKeys puts them in one order.
    int64_t queue;     // queuePosition (torrents) or store order (tasks)
    // For torrents this is queue + 1. For tasks it counts the queued ones alone: zeta.iso is 1 and
    // iota.img is 2, though two other tasks lie between them, and a task that is not queued has
    // -1.
    int64_t active;    // queuePosition_active
};

// Torrents: queue = queuePosition; tasks: queue = index in the store.
const Item kItems[] = {
    {"Alpha Linux ISO", "alice", false, 11, 1000, 101, 3000, 50, 0.5, 0, 0, 1},
    {"beta music", "bob", false, 12, 2000, 205, 0, 70, 0.99, 1000, 1, 2},
    {"Gamma Docs", "alice", false, 13, 3000, 103, 0, -1, 1.0, 3000, 2, 3},
    {"delta", "bob", false, 14, 4000, 104, 0, 90, 0.2, 0, 3, 4},
    {"Epsilon", "alice", false, 15, 5000, 0, 0, 110, 0.1, 0, 4, 5},
    {"zeta.iso", "alice", true, 1, 10000, 0, 0, -1, 0.5, 0, 0, 1},
    {"eta.bin", "bob", true, 2, 8000, 7, 1000, 6, 0.25, 0, 1, -1},
    {"theta.zip", "alice", true, 3, 500, 0, 0, -1, 1.0, 5000, 2, -1},
    {"iota.img", "alice", true, 4, 700, 0, 0, -1, 0.0, 0, 3, 2},
};

// Runs parallel to the first five entries of kItems. The list shows 4 as downloading, 6 as
// seeding, 2 as verifying and 0 as stopped, or as finished when the torrent is complete, as Gamma
// Docs is.
const char* const kDaemonStatus[] = {"4", "6", "0", "0", "2"};

// An unknown name records a failure but does not end the test, so a reference must still come
// back; the first item serves, and the comparisons after it can run.
const Item& Item_Named(const std::string& name) {
    for (const Item& item : kItems) {
        if (name == item.name)
            return item;
    }
    ADD_FAILURE() << "no item " << name;
    return kItems[0];
}

std::string Torrents_Json() {
    std::string out = "[";
    // The five torrents have to stay at the front of kItems, in the order of kDaemonStatus; a new
    // torrent means changing this bound and that table together.
    for (int i = 0; i < 5; ++i) {
        const Item& t = kItems[i];
        // snprintf cuts a longer record short, which would leave broken JSON, so the buffer must
        // keep room for the longest name and all the fields.
        char record[1024];
        // The fraction is printed with two decimals, enough for the 0.99 of "beta music". The
        // fixed recheckProgress of 0.1 is what turns the verifying torrent's status into
        // "Verifying (10%)".
        snprintf(record, sizeof record,
                 R"(%s{"id": %jd, "name": "%s", "user-name": "%s", "queuePosition": %jd,)"
                 R"( "percentDone": %.2f, "rateDownload": %jd, "rateUpload": %jd, "eta": %jd,)"
                 R"( "status": %s, "recheckProgress": 0.1, "error": 0, "doneDate": %jd,)"
                 R"( "downloadDir": "/volume1/Download", "uploadRatio": 0.5,)"
                 R"( "files": [{"length": %jd}], "fileStats": [{"wanted": true}]})",
                 i == 0 ? "" : ", ", static_cast<intmax_t>(t.id), t.name, t.owner,
                 static_cast<intmax_t>(t.queue), t.percent, static_cast<intmax_t>(t.download),
                 static_cast<intmax_t>(t.upload), static_cast<intmax_t>(t.eta), kDaemonStatus[i],
                 static_cast<intmax_t>(t.complete), static_cast<intmax_t>(t.size));
        out += record;
    }
    return out + "]";
}

// The alternative-speed state: display off (none), or on with the given limits.
std::string Control_Json(bool display, int up, int down) {
    // Only alt-speed-enabled follows the display argument; alt-speed-time-enabled stays true in
    // both cases. With display on, up = 0 stops everything, up > 0 with down = 0 means seeding,
    // and two positive limits mean limited.
    char speed[256];
    snprintf(speed, sizeof speed,
             R"({"alt-speed-enabled": %s, "alt-speed-time-enabled": true, "alt-speed-up": %d,)"
             R"( "alt-speed-down": %d})",
             display ? "true" : "false", up, down);
    // The last character must remain the closing brace of the outer object:
    // TheScheduleStateAndTheTorrentsGoOutTogether cuts off exactly that one to append a
    // "method_status" member.
    return std::string(R"({"replies": {"torrent-get": {"torrents": )") + Torrents_Json() +
           R"(}, "session-get": )" + speed + "}}";
}

// Goes through the lean JSON text so that the tests read the reply with json-c and not with the
// library under test. The reply stays the caller's to free, and the returned object is one
// reference the caller must put.
json_object* To_Json(cx_benc* reply) {
    int len = 0;
    char* text = cx_bencToStr(reply, CX_FMT_JSON_LEAN, &len);
    json_object* doc = json_tokener_parse(text);
    // The parsed document holds its own copies, so the text can go at once. It comes from
    // cx_bencToStr and is given back with cx_free, not free.
    cx_free(text);
    return doc;
}

// Holds one reference to the parsed reply and drops it in the destructor; json_object_put accepts
// null, so a reply that was never filled is fine. Pass it by pointer or reference, since a copy
// would drop the same reference twice.
struct List_Reply {
    // The list call's own result. It is stored apart from the document because a list that fails
    // can still carry records: the tests meet -1 with five torrents and 1 with the four tasks.
    int rc = 0;
    json_object* doc = nullptr;
    ~List_Reply() { json_object_put(doc); }
    // Borrowed from doc and valid as long as this object lives; null when the reply has no "files"
    // member.
    json_object* Files() const {
        json_object* files = nullptr;
        json_object_object_get_ex(doc, "files", &files);
        return files;
    }
    // A reply without "files" counts as empty, so a failed list can be asked for its size.
    size_t Count() const { return Files() != nullptr ? json_object_array_length(Files()) : 0; }
    json_object* File(size_t i) const { return json_object_array_get_idx(Files(), i); }
    std::string Str(size_t i, const char* key) const {
        json_object* v = nullptr;
        return json_object_object_get_ex(File(i), key, &v) ? json_object_get_string(v) : "<none>";
    }
    // The marker for a missing key cannot be -1, because queuePosition_active really takes that
    // value for tasks that are not queued.
    int64_t Int(size_t i, const char* key) const {
        json_object* v = nullptr;
        return json_object_object_get_ex(File(i), key, &v) ? json_object_get_int64(v) : -999;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (size_t i = 0; i < Count(); ++i)
            names.push_back(Str(i, "name"));
        return names;
    }
    // Counters are never negative in a good reply, so -1 marks one that is absent.
    int Counter(const char* key) const {
        json_object* v = nullptr;
        return json_object_object_get_ex(doc, key, &v) ? json_object_get_int(v) : -1;
    }
    std::string Top(const char* key) const {
        json_object* v = nullptr;
        return json_object_object_get_ex(doc, key, &v) ? json_object_get_string(v) : "<none>";
    }
};

// The defaults ask for the whole list in position order. Some tests fill the struct by position in
// braces, so the order of the members matters.
struct List_Args {
    // Decides which overload is called: null picks the one without a user argument, which lists
    // the records of all owners.
    const char* user = nullptr;  // null: the administrator's form
    const char* sortby = "position";
    const char* orderby = "asc";
    const char* search = "";
    // 0 lists all records, 1 to 4 the downloading, completed, active and inactive ones; a number
    // past those lists nothing.
    int cls = 0;
    // How many matching records to skip. The search applies first: "eta" with start 1 skips "beta
    // music", not the first record of the whole list.
    int start = 0;
    // 0 means no limit; a negative limit lists nothing and walks no record.
    int limit = 0;
};

// Returns void because the ASSERT macros need it; a failed assertion leaves this helper but not
// the test that called it. The list must hand over a reply even when it fails, which the null
// check enforces for the tests of failures too.
void Get_List(const List_Args& a, List_Reply* out) {
    cx_benc* reply = nullptr;
    out->rc = a.user != nullptr ? DEREV_Torrent_Get_List(&reply, "all", a.user, a.sortby, a.orderby,
                                                         a.search, a.cls, a.start, a.limit)
                                : DEREV_Torrent_Get_List(&reply, "all", a.sortby, a.orderby,
                                                         a.search, a.cls, a.start, a.limit);
    ASSERT_NE(reply, nullptr);
    out->doc = To_Json(reply);
    // Two steps are needed: cx_bencFree releases what the value holds, and free then releases the
    // value itself, which the list allocated.
    cx_bencFree(reply);
    free(reply);
    ASSERT_NE(out->doc, nullptr);
}

// Drops order and repeats, for comparisons where the order among equal records is not fixed.
std::set<std::string> Set_Of(const std::vector<std::string>& names) {
    return {names.begin(), names.end()};
}

// Takes over a malloc'ed string and frees it, so a formatter's result can stand directly inside an
// expectation. Null becomes an empty string.
std::string Text(char* formatted) {
    std::string s = formatted != nullptr ? formatted : "";
    free(formatted);
    return s;
}

class Task_List : public ::testing::Test {
protected:
    // The store and the scripted answers are in place before the server starts. Later, tests
    // replace either one without starting the server again.
    void SetUp() override {
        Cx_Init_Formatter();
        Write_Store();
        root_.Control(Control_Json(false, 0, 0));
        root_.Start_Server();
    }
    void TearDown() override {
        // segment_ stays negative when no segment was made, and then there is nothing to release.
        if (segment_ >= 0)
            DL_Shm_Fin(segment_);
    }

    // The four tasks; eta.bin is downloading with its progress in shared memory.
    void Write_Store() {
        segment_ = DL_Shm_Init(2);
        ASSERT_GE(segment_, 0);
        // Progress that disagrees with the store on purpose: the store says 100 of 8000 bytes,
        // which would be 1.25%, while 2000 gives 25%. A list showing 25% must have read the
        // segment.
        _T_DL_SHM_DATA_ data{};
        data.done = 2000;
        data.progress.dl_speed = 1000;
        // The list sorts eta.bin by this speed among the uploads, although a task's upload text is
        // "- -".
        data.progress.ul_speed = 7;
        ASSERT_EQ(DL_Shm_Set(segment_, &data, DL_SHM_READ_SIZE), 0);
        char tasks[2048];
        // One task for each case: queued with bytes done, downloading with a segment, finished
        // with one failed part in its folder, and queued with neither a name nor a byte count. The
        // %d puts the segment's number into the second task, which is how the list finds its
        // progress.
        snprintf(tasks, sizeof tasks, R"({"download-id-seq": 4, "download-tasks": [
            {"id": 1, "owner": "alice", "url": "http://127.0.0.1/zeta.iso", "file-name": "zeta.iso",
             "file-size": "10000", "download-size": "5000", "status": 2, "error": 0,
             "download-dir": "/Download", "complete_time": 0},
            {"id": 2, "owner": "bob", "url": "http://127.0.0.1/eta.bin", "file-name": "eta.bin",
             "file-size": "8000", "download-size": "100", "status": 1, "error": 0,
             "download-dir": "/Download", "complete_time": 0, "share-memory": %d},
            {"id": 3, "owner": "alice", "url": "ftp://127.0.0.1/theta/", "file-name": "theta.zip",
             "file-size": "500", "download-size": "500", "status": 3, "error": 0,
             "download-dir": "/Download", "complete_time": 5000,
             "dir_contains": [{"url": "ftp://127.0.0.1/theta/a", "status": -1},
                              {"url": "ftp://127.0.0.1/theta/b", "status": 3}]},
            {"id": 4, "owner": "alice", "url": "http://127.0.0.1/iota.img", "file-name": "",
             "file-size": "700", "download-size": "", "status": 2, "error": 0,
             "download-dir": "/Download", "complete_time": 0}]})",
                 segment_);
        std::string text = tasks;
        // The fourth task has no file name yet: the list shows its URL, and the fixture its
        // name, so that records are found by name.
        root_.Write(kStore, text);
    }

    Rpc_Nas_Root root_;
    // Number of the shared memory segment behind eta.bin; negative while there is none.
    int segment_ = -1;
};

// The value of a sort key for a fixture item, as the list orders it (texts in small letters).
struct Key {
    // The text given to the list as sortby. Exactly one of the two functions below is set for a
    // key, and the tests choose the comparison by testing whether number is set.
    const char* key;
    std::function<double(const Item&)> number;  // null for text keys
    std::function<std::string(const Item&)> text;
};

std::string Lower(std::string s) {
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char beyond ASCII could have.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return tolower(c); });
    return s;
}

std::string Shown_Name(const Item& item) {
    return strcmp(item.name, "iota.img") == 0 ? "http://127.0.0.1/iota.img" : item.name;
}

// "position" puts tasks before torrents by subtracting 10, more than any queue number here: the
// tasks get -10 to -7 and the torrents 0 to 4. These are not the positions shown, 1 to 9, but they
// sort the same way. For "type", "bt" comes before "http/ftp", so ascending order starts with the
// torrents.
const Key kKeys[] = {
    {"id", [](const Item& i) { return double(i.id); }, nullptr},
    {"position", [](const Item& i) { return double(i.task ? i.queue - 10 : i.queue); }, nullptr},
    {"size", [](const Item& i) { return double(i.size); }, nullptr},
    {"complete_time", [](const Item& i) { return double(i.complete); }, nullptr},
    {"upload", [](const Item& i) { return double(i.upload); }, nullptr},
    {"download", [](const Item& i) { return double(i.download); }, nullptr},
    {"eta", [](const Item& i) { return double(i.eta); }, nullptr},
    {"queuePosition_active", [](const Item& i) { return double(i.active); }, nullptr},
    {"percent", [](const Item& i) { return i.percent; }, nullptr},
    {"name", nullptr, [](const Item& i) { return Lower(Shown_Name(i)); }},
    {"owner", nullptr, [](const Item& i) { return Lower(i.owner); }},
    {"type", nullptr, [](const Item& i) { return Lower(i.task ? "HTTP/FTP" : "BT"); }},
};

// The reverse of Shown_Name: leads from a name in the reply back to the fixture item with the
// expected numbers.
const Item& Item_Shown(const std::string& shown) {
    return shown == "http://127.0.0.1/iota.img" ? Item_Named("iota.img") : Item_Named(shown);
}

// The list sorted by every key, both ways, each handed to check(key, descending, list).
template <typename Check>
void For_Every_Order(Check check) {
    for (const Key& key : kKeys) {
        // The two spellings differ in letter case as well, so the list must accept the direction
        // in capitals.
        for (const char* order : {"asc", "DESC"}) {
            // Lives until the end of the loop body, so a failure inside check still names the key
            // and the direction.
            SCOPED_TRACE(std::string(key.key) + " " + order);
            List_Args args;
            args.sortby = key.key;
            args.orderby = order;
            // Made anew for each order: Get_List overwrites doc without releasing an earlier one,
            // so a reply object serves for one call.
            List_Reply list;
            Get_List(args, &list);
            EXPECT_EQ(list.rc, 0);
            // Tells descending by the capital D, so it depends on the literal above being written
            // in capitals.
            check(key, order[0] == 'D', list);
        }
    }
}

// Compares neighbours and allows equality, since many keys tie: four records have an eta of -1,
// and their order among themselves is left open here. KeysEqualAsTextsKeepTheDaemonsOrder deals
// with ties.
TEST_F(Task_List, EverySortKeyOrdersAllRecordsBothWays) {
    std::set<std::string> all;
    for (const Item& item : kItems)
        all.insert(Shown_Name(item));
    For_Every_Order([&](const Key& key, bool desc, const List_Reply& list) {
        const std::vector<std::string> names = list.Names();
        // Checked first, because a list that lost records could still be in perfect order.
        EXPECT_EQ(Set_Of(names), all);
        for (size_t i = 1; i < names.size(); ++i) {
            const Item& a = Item_Shown(names[i - 1]);
            const Item& b = Item_Shown(names[i]);
            if (key.number) {
                EXPECT_TRUE(desc ? key.number(a) >= key.number(b) : key.number(a) <= key.number(b))
                    << names[i - 1] << " before " << names[i];
            } else {
                EXPECT_TRUE(desc ? key.text(a) >= key.text(b) : key.text(a) <= key.text(b))
                    << names[i - 1] << " before " << names[i];
            }
        }
    });
}

// In every order (so with equal numbers in a row and changes between them), each record shows
// the texts of its own numbers.
TEST_F(Task_List, EachRecordShowsTheTextsOfItsOwnNumbers) {
    For_Every_Order([](const Key&, bool, const List_Reply& list) {
        // Inside a lambda this returns from the lambda alone, so the remaining orders are still
        // checked.
        ASSERT_EQ(list.Count(), std::size(kItems));
        for (size_t i = 0; i < list.Count(); ++i) {
            // The row is matched by name, not by index, since its place changes with the sort key;
            // the expected texts then come from that item's numbers.
            const Item& item = Item_Shown(list.Str(i, "name"));
            SCOPED_TRACE(item.name);
            EXPECT_EQ(list.Str(i, "size"), Text(Cx_Convert_Size(item.size)));
            EXPECT_EQ(list.Str(i, "upload"),
                      item.task ? "- -" : Text(Cx_Convert_Speed(item.upload)));
            EXPECT_EQ(list.Str(i, "download"), Text(Cx_Convert_Speed(item.download)));
            EXPECT_EQ(list.Str(i, "percent"), Text(Cx_Convert_Percent(item.percent)));
            EXPECT_EQ(list.Str(i, "eta"), Text(Cx_Convert_Time(item.eta)));
        }
    });
}

TEST_F(Task_List, KeysOfTheWrongKindOrUnknownFailTheList) {
    // "share_ratio" and "warning" are members that records do have, yet the list cannot be sorted
    // by them; "bogus" is in no record. All of them must give the same failure.
    for (const char* key : {"share_ratio", "bogus", "warning"}) {
        SCOPED_TRACE(key);
        List_Args args;
        args.sortby = key;
        List_Reply list;
        Get_List(args, &list);
        EXPECT_EQ(list.rc, -1);
    }
}

// Keys that are equal as the sort's texts keep the daemon's order: reals that differ only past
// their sixth decimal, names that differ only past their 4,095th byte (letter case aside).
TEST_F(Task_List, KeysEqualAsTextsKeepTheDaemonsOrder) {
    // Empties the store so that the four torrents below are the whole list and their ids are
    // enough to compare.
    root_.Write(kStore, R"({"download-id-seq": 0, "download-tasks": []})");
    // Together with the last letters below this makes two names of 4,096 bytes, equal in small
    // letters up to byte 4,095. They differ only in the final "z" and "b", which the comparison
    // must not reach: otherwise id 4 would come before id 3.
    const std::string same(4095, 'a');
    const std::string upper(4095, 'A');
    root_.Control(R"({"replies": {"torrent-get": {"torrents": [
        {"id": 1, "name": "p-late", "percentDone": 0.1234561},
        {"id": 2, "name": "p-early", "percentDone": 0.1234559},
        {"id": 3, "name": ")" +
                  same + R"(z", "percentDone": 0.5},
        {"id": 4, "name": ")" +
                  upper + R"(b", "percentDone": 0.5000001}]},
        "session-get": {"alt-speed-enabled": false}}})");
    // Ties keep the order 3, 4 or 1, 2 in both directions, so descending is not simply ascending
    // reversed. To six decimals, 0.1234561 and 0.1234559 are both 0.123456, and 0.5000001 is
    // 0.500000, the same as 0.5.
    const struct {
        const char* sortby;
        const char* orderby;
        std::vector<int64_t> ids;
    } cases[] = {
        {"percent", "asc", {1, 2, 3, 4}},
        {"percent", "desc", {3, 4, 1, 2}},
        {"name", "asc", {3, 4, 2, 1}},
        {"name", "desc", {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sortby) + " " + c.orderby);
        List_Args args;
        args.sortby = c.sortby;
        args.orderby = c.orderby;
        List_Reply list;
        Get_List(args, &list);
        EXPECT_EQ(list.rc, 0);
        // Ids are compared because two of the names run to 4,096 bytes and would swamp a failure
        // message.
        std::vector<int64_t> ids;
        for (size_t i = 0; i < list.Count(); ++i)
            ids.push_back(list.Int(i, "id"));
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(Task_List, TasksComeFirstByPositionWithTheirProgressAndTexts) {
    List_Reply list;
    Get_List(List_Args{}, &list);
    ASSERT_EQ(list.rc, 0);
    const std::vector<std::string> expected = {
        "zeta.iso",        "eta.bin",    "theta.zip",  "http://127.0.0.1/iota.img",
        "Alpha Linux ISO", "beta music", "Gamma Docs", "delta",
        "Epsilon"};
    // Must hold before anything else is read: the checks below address records by their index in
    // this order.
    ASSERT_EQ(list.Names(), expected);
    for (size_t i = 0; i < list.Count(); ++i)
        EXPECT_EQ(list.Int(i, "position"), static_cast<int64_t>(i + 1)) << list.Str(i, "name");

    // No progress segment: the stored byte count; "- -" for a task's upload.
    EXPECT_EQ(list.Str(0, "percent"), Text(Cx_Convert_Percent(0.5)));
    // A queued task has no speed to work out an estimate from, so it gets the text for -1.
    EXPECT_EQ(list.Str(0, "eta"), Text(Cx_Convert_Time(-1)));
    EXPECT_EQ(list.Str(0, "upload"), "- -");
    EXPECT_EQ(list.Str(0, "status"), "Queue");
    EXPECT_EQ(list.Int(0, "queuePosition_active"), 1);
    EXPECT_EQ(list.Str(0, "size"), Text(Cx_Convert_Size(10000)));
    EXPECT_EQ(list.Str(0, "type"), "HTTP/FTP");
    // Progress from shared memory: 2000 of 8000 bytes at 1000 B/s.
    EXPECT_EQ(list.Str(1, "status"), "Downloading");
    EXPECT_EQ(list.Str(1, "percent"), Text(Cx_Convert_Percent(0.25)));
    EXPECT_EQ(list.Str(1, "eta"), Text(Cx_Convert_Time(6)));
    EXPECT_EQ(list.Str(1, "download"), Text(Cx_Convert_Speed(1000)));
    // A finished FTP folder with a part that failed.
    EXPECT_EQ(list.Str(2, "status"), "Warning");
    // Only the part with status -1 may be named in the list of warnings; the folder's other part
    // finished.
    json_object* warnings = json_object_object_get(list.File(2), "warning");
    ASSERT_EQ(json_object_array_length(warnings), 1u);
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(warnings, 0)),
                 "ftp://127.0.0.1/theta/a");
    EXPECT_EQ(list.Str(2, "percent"), Text(Cx_Convert_Percent(1.0)));
    EXPECT_NE(list.Int(2, "complete_time"), 0);
    // The second queued task.
    EXPECT_EQ(list.Int(3, "queuePosition_active"), 2);
    // Torrents keep their own texts.
    EXPECT_EQ(list.Str(4, "status"), "Downloading");
    EXPECT_EQ(list.Str(4, "upload"), Text(Cx_Convert_Speed(101)));
    EXPECT_EQ(list.Str(4, "type"), "BT");
    // The 10% is the torrent's recheckProgress, not its percentDone.
    EXPECT_EQ(list.Str(8, "status"), "Verifying (10%)");
    // The sum runs over both kinds of record: 3000 from Alpha Linux ISO and 1000 from the segment
    // of eta.bin.
    EXPECT_EQ(list.Top("total_download_speed"), Text(Cx_Convert_Speed(3000 + 1000)));
}

struct Class_Case {
    const char* what;
    bool display;
    // The schedule's speed limits, which matter only while display is true. Zero for up stops
    // everything, zero for down alone means seeding.
    int up, down;
    int counters[5];                             // all, downloading, completed, active, inactive
    // Class n is found at index n - 1, as class 0 is the whole list and is not stored here.
    std::vector<std::set<std::string>> classes;  // members of classes 1 to 4
};

TEST_F(Task_List, ClassesAndCountersUnderEachScheduleDisplayMode) {
    const std::set<std::string> kAll = {
        "Alpha Linux ISO", "beta music", "Gamma Docs",
        "delta",           "Epsilon",    "zeta.iso",
        "eta.bin",         "theta.zip",  "http://127.0.0.1/iota.img"};
    // The classes overlap and leave gaps. Gamma Docs is both completed and inactive, while
    // Epsilon, which is verifying, and theta.zip, which has a warning, belong to none of the four
    // unless the schedule stops everything. Going from no display to limited moves "beta music"
    // from completed to downloading: 2 and 2 become 3 and 1.
    const Class_Case cases[] = {
        {"no display",
         false,
         0,
         0,
         {9, 2, 2, 3, 4},
         {{"Alpha Linux ISO", "eta.bin"},
          {"beta music", "Gamma Docs"},
          {"Alpha Linux ISO", "beta music", "eta.bin"},
          {"Gamma Docs", "delta", "zeta.iso", "http://127.0.0.1/iota.img"}}},
        // Every record stopped: nothing downloads, everything is inactive.
        {"stopped", true, 0, 50, {9, 0, 0, 0, 9}, {{}, {}, {}, kAll}},
        // Downloading and seeding torrents (not finished) and the downloading task: limited.
        {"limited",
         true,
         10,
         20,
         {9, 3, 1, 3, 4},
         {{"Alpha Linux ISO", "beta music", "eta.bin"},
          {"Gamma Docs"},
          {"Alpha Linux ISO", "beta music", "eta.bin"},
          {"Gamma Docs", "delta", "zeta.iso", "http://127.0.0.1/iota.img"}}},
        {"seeding",
         true,
         10,
         0,
         {9, 0, 4, 3, 4},
         {{},
          {"Alpha Linux ISO", "beta music", "Gamma Docs", "eta.bin"},
          {"Alpha Linux ISO", "beta music", "eta.bin"},
          {"Gamma Docs", "delta", "zeta.iso", "http://127.0.0.1/iota.img"}}},
    };
    const char* const kCounters[] = {"all", "downloading", "completed", "active", "inactive"};
    for (const Class_Case& c : cases) {
        SCOPED_TRACE(c.what);
        root_.Control(Control_Json(c.display, c.up, c.down));
        // Runs one past the last class: 5 is unknown and must give an empty list and no error.
        for (int cls = 0; cls <= 5; ++cls) {
            SCOPED_TRACE(cls);
            List_Args args;
            args.cls = cls;
            List_Reply list;
            Get_List(args, &list);
            ASSERT_EQ(list.rc, 0);
            // The counters describe all nine records whichever class is asked for, so the same
            // five numbers are expected in each round.
            for (int k = 0; k < 5; ++k)
                EXPECT_EQ(list.Counter(kCounters[k]), c.counters[k]) << kCounters[k];
            const std::set<std::string> expected =
                cls == 0 ? kAll : (cls <= 4 ? c.classes[cls - 1] : std::set<std::string>{});
            EXPECT_EQ(Set_Of(list.Names()), expected);
            // Zero for up with the display on is the stopped mode, in which even a finished or
            // verifying record shows "Stopped".
            if (c.display && c.up == 0) {
                for (size_t i = 0; i < list.Count(); ++i)
                    EXPECT_EQ(list.Str(i, "status"), "Stopped");
            }
        }
    }
}

TEST_F(Task_List, LimitedAndSeedingModesRenameStatuses) {
    // Indexes below are places in position order: 1 is eta.bin, 4 Alpha Linux ISO, 5 "beta music"
    // and 6 Gamma Docs. Changing the fixture's queue numbers would move them.
    root_.Control(Control_Json(true, 10, 20));
    List_Reply limited;
    Get_List(List_Args{}, &limited);
    EXPECT_EQ(limited.Str(1, "status"), "Limited");  // the downloading task
    EXPECT_EQ(limited.Str(4, "status"), "Limited");  // a downloading torrent
    EXPECT_EQ(limited.Str(5, "status"), "Limited");  // a seeding torrent
    root_.Control(Control_Json(true, 10, 0));
    List_Reply seeding;
    Get_List(List_Args{}, &seeding);
    EXPECT_EQ(seeding.Str(1, "status"), "Seeding");
    EXPECT_EQ(seeding.Str(4, "status"), "Seeding");
    // Gamma Docs was complete and stopped, so the seeding mode leaves its text alone; the mode
    // renames only records that were transferring.
    EXPECT_EQ(seeding.Str(6, "status"), "Finished");
}

TEST_F(Task_List, SearchIgnoresLetterCaseAndPagingCountsWhatWasWalked) {
    struct Case {
        const char* search;
        int start, limit;
        std::vector<std::string> names;
        int all;  // records walked
    };
    // The search looks anywhere in the shown name: "ETA" finds "beta music" and "theta.zip" as
    // well as "eta.bin". With no search text, start 2 and limit 3 walk 2 + 3 = 5 records.
    const Case cases[] = {
        {"alpha", 0, 0, {"Alpha Linux ISO"}, 9},
        {"GAMMA", 0, 0, {"Gamma Docs"}, 9},
        {"ETA", 0, 0, {"beta music", "eta.bin", "theta.zip", "zeta.iso"}, 9},
        {"", 2, 3, {"delta", "Epsilon", "eta.bin"}, 5},
        {"", 7, 10, {"theta.zip", "zeta.iso"}, 9},
        {"eta", 1, 2, {"eta.bin", "theta.zip"}, 8},
        {"", 0, -1, {}, 0},
        {"nothing like it", 0, 0, {}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.search) + " " + std::to_string(c.start) + "+" +
                     std::to_string(c.limit));
        List_Args args;
        // A fixed order by name makes the pages and the number of records walked predictable.
        args.sortby = "name";
        args.search = c.search;
        args.start = c.start;
        args.limit = c.limit;
        List_Reply list;
        Get_List(args, &list);
        EXPECT_EQ(list.rc, 0);
        EXPECT_EQ(list.Names(), c.names);
        EXPECT_EQ(list.Counter("all"), c.all);
    }
}

TEST_F(Task_List, AUserSeesOnlyTheirOwnTasksAndTorrents) {
    struct Case {
        const char* user;
        std::vector<std::string> names;  // by position
        std::vector<int64_t> positions;
    };
    // Torrents keep the gaps left by other users. Alice has three tasks and torrents at queue
    // positions 0, 2 and 4, giving 3 + 0 + 1 = 4, then 6 and 8. Bob has one task and torrents at 1
    // and 3, giving 3 and 5. A user without records gets an empty list, not a failure.
    const Case cases[] = {
        {"alice",
         {"zeta.iso", "theta.zip", "http://127.0.0.1/iota.img", "Alpha Linux ISO", "Gamma Docs",
          "Epsilon"},
         {1, 2, 3, 4, 6, 8}},
        {"bob", {"eta.bin", "beta music", "delta"}, {1, 3, 5}},
        {"carol", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        List_Args args;
        args.user = c.user;
        List_Reply list;
        Get_List(args, &list);
        EXPECT_EQ(list.rc, 0);
        EXPECT_EQ(list.Names(), c.names);
        std::vector<int64_t> positions;
        for (size_t i = 0; i < list.Count(); ++i) {
            positions.push_back(list.Int(i, "position"));
            EXPECT_EQ(list.Str(i, "owner"), c.user);
        }
        EXPECT_EQ(positions, c.positions);
        // The counter covers the user's own records alone, so it gives away nothing about how many
        // others have.
        EXPECT_EQ(list.Counter("all"), static_cast<int>(c.names.size()));
    }
}

TEST_F(Task_List, ATaskShowsItsFolderOnlyWhenOneLiesInsideItsShare) {
    root_.Make_Dir("/volume1/Download/folder");
    root_.Write("/volume1/Download/file.bin", "data");
    root_.Make_Dir("/volume1/Download/done/pack");
    root_.Make_Dir("/volume1/Elsewhere/out");
    // The links use full paths within the test root. This one lies in the Download share but leads
    // to another share; the next one stays within Download, and that is the difference under test.
    ASSERT_EQ(symlink(root_.Path("/volume1/Elsewhere/out").c_str(),
                      root_.Path("/volume1/Download/out").c_str()),
              0);
    ASSERT_EQ(symlink(root_.Path("/volume1/Download/folder").c_str(),
                      root_.Path("/volume1/Download/inside").c_str()),
              0);
    // The completion record of task 6 (the sixth case) names its destination.
    root_.Write("/usr/local/Vantorium/pelloran/tmp/complete.conf",
                R"({"files": [{"id": "6", "title": "", "filename": "pack", "file_unwanted": "",
                   "tar_dir": "/Download/done", "save_path": "", "incomplete-dir": "",
                   "status": "Finished", "is_move_to_tar_dir": true}]})");
    // Ids are given out from 1 in this order, and the completion record above names id 6. A case
    // added before "pack" would shift its id and part it from its record.
    const std::pair<const char*, const char*> cases[] = {
        {"folder", "/Download/folder"},
        {"file.bin", "/Download"},
        {"missing", "/Download"},
        {"../Download", "/Download"},  // names an existing folder, but not as one component
        {"out", "/Download"},          // a link out of the share
        {"pack", "/Download/done/pack"},
        {"inside", "/Download/inside"},  // a link to a folder of the same share
    };
    std::string tasks;
    int id = 1;
    // Builds one task for each case, all finished with nothing and saved to the same share, so
    // that the file name alone, or the completion record for "pack", decides the folder shown.
    for (const auto& [name, shown] : cases) {
        char task[512];
        snprintf(task, sizeof task,
                 R"(%s{"id": %d, "owner": "alice", "url": "http://127.0.0.1/x",)"
                 R"( "file-name": "%s", "file-size": "10", "download-size": "0", "status": 0,)"
                 R"( "error": 0, "download-dir": "/Download", "complete_time": 0})",
                 tasks.empty() ? "" : ", ", id, name);
        tasks += task;
        ++id;
    }
    root_.Write(kStore, R"({"download-id-seq": 7, "download-tasks": [)" + tasks + "]}");
    List_Args args;
    args.user = "alice";
    List_Reply list;
    Get_List(args, &list);
    ASSERT_EQ(list.rc, 0);
    // Looked up by name because the order of the list does not matter here; the names are unique.
    // A task missing from the list would read as an empty string and fail its comparison.
    std::map<std::string, std::string> shown;
    for (size_t i = 0; i < list.Count(); ++i)
        shown[list.Str(i, "name")] = list.Str(i, "download_dir");
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(shown[name], expected) << name;
}

TEST_F(Task_List, WithoutTheTaskStoreTheListFails) {
    // The file is removed, not emptied: a store with no tasks in it gives a good list, a store
    // that is absent makes the list fail.
    unlink(root_.Path(kStore).c_str());
    List_Reply list;
    Get_List(List_Args{}, &list);
    EXPECT_EQ(list.rc, -1);
    EXPECT_EQ(list.Count(), 5u);  // the torrents stay in the reply
}

TEST_F(Task_List, ADaemonThatNeverAnswersStillListsTheTasks) {
    // The server answers all requests with this status, so no torrents can be had; the tasks come
    // from the store and do not depend on it. The result 1 differs from the -1 of a missing store
    // or a bad sort key.
    root_.Control(R"({"status": 500})");
    List_Reply list;
    Get_List(List_Args{}, &list);
    EXPECT_EQ(list.rc, 1);
    EXPECT_EQ(list.Names(), (std::vector<std::string>{"zeta.iso", "eta.bin", "theta.zip",
                                                      "http://127.0.0.1/iota.img"}));
}

// The HTTP statuses of the logged requests of one method, in order.
std::vector<int> Statuses_Of(const Rpc_Nas_Root& root, const char* method) {
    std::vector<json_object*> lines = root.Requests();
    std::vector<int> statuses;
    for (json_object* line : lines) {
        json_object* status = nullptr;
        json_object* request = nullptr;
        json_object* name = nullptr;
        if (json_object_object_get_ex(line, "request", &request) &&
            json_object_object_get_ex(request, "method", &name) &&
            strcmp(json_object_get_string(name), method) == 0 &&
            json_object_object_get_ex(line, "status", &status))
            statuses.push_back(json_object_get_int(status));
    }
    // Releases the logged objects; everything read from them above was borrowed, while the
    // statuses are plain numbers and stay valid.
    Put_All(lines);
    return statuses;
}

// Whether the process lives (an ended one not yet reaped counts as gone).
bool Is_Running(pid_t pid) {
    FILE* stat = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (stat == nullptr)
        return false;
    // Starts as ended, so a line that cannot be read counts as a process that is gone.
    char state = 'Z';
    // Skips the process number and the name in brackets; suppressed conversions are not counted by
    // fscanf, so a full match returns 1 for the state letter alone.
    const bool read = fscanf(stat, "%*d (%*[^)]) %c", &state) == 1;
    fclose(stat);
    return read && state != 'Z' && state != 'X';
}

// Ends the running scripted server and waits until it is gone.
void Stop_Server(const Rpc_Nas_Root& root) {
    // The log gains a "start <pid>" line for each start, so the last one names the running server;
    // an earlier line may belong to a process that ended long ago.
    const std::string starts = root.Read("/tmp/scripted-rpc/starts.log");
    const size_t last = starts.rfind("start ");
    ASSERT_NE(last, std::string::npos);
    // The 6 steps over "start " with its blank, so that atoi begins at the number.
    const pid_t pid = static_cast<pid_t>(atoi(starts.c_str() + last + 6));
    // atoi gives 0 when no number follows, and kill with 0 would signal the whole process group of
    // the test itself; 1 is the system's first process.
    ASSERT_GT(pid, 1);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // Waits in steps of 10 ms, counted in waited, and gives up after 30 seconds. Without the wait
    // the next list could still reach the old server.
    for (int waited = 0; Is_Running(pid); waited += 10) {
        ASSERT_LT(waited, 30000) << "the server did not end";
        usleep(10000);
    }
}

// A daemon that hangs while it sets up (its process lives, it never listens) is waited for once,
// for the whole wait, not again by each of the list's retries: the list ends with the tasks.
TEST_F(Task_List, AHungDaemonIsWaitedForOnce) {
    Stop_Server(root_);
    // An hour before the server listens, far longer than any wait in the list, so to the client it
    // is a process that lives but never answers.
    root_.Control(R"({"start_delay_ms": 3600000})");
    // Taken after the old server has ended and before the list, so the difference afterwards is
    // the starts made by the list.
    const size_t starts = root_.Starts().size();
    // A steady clock, so a change of the system time during the long wait cannot spoil the
    // measurement.
    const auto start = std::chrono::steady_clock::now();
    List_Reply list;
    Get_List(List_Args{}, &list);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(list.rc, 1);
    EXPECT_EQ(list.Names(), (std::vector<std::string>{"zeta.iso", "eta.bin", "theta.zip",
                                                      "http://127.0.0.1/iota.img"}));
    // Exactly one start: the list may not start a second daemon while the first still hangs.
    EXPECT_EQ(root_.Starts().size(), starts + 1);
    // A wait for each of the eleven tries would take over eleven minutes.
    EXPECT_LT(elapsed, std::chrono::minutes(4));
}

// The alternative-speed state goes out with the torrents' request and is read after it; each
// request's failure is met as when the two went one after the other: the list as far as the
// answers allow, a request sent again only after a 409 (then at most three times; the state once
// more after it failed), and an absent daemon started once before both go out. The schedule
// here stops every record, so a list that read the state shows nothing downloading.
TEST_F(Task_List, TheScheduleStateAndTheTorrentsGoOutTogether) {
    struct Row {
        const char* what;
        // Makes the server answer one RPC method with an HTTP error while the other goes on
        // working, which shows that the two requests fail independently.
        const char* method_status;  // the server's "method_status", or null
        // Replaces the known session id before the measured list, so the first answer to both
        // requests is a 409 with the right id.
        bool stale_id;
        // Ends the server before the measured list, which then has to start it and still get both
        // answers.
        bool absent;
        int rc;
        // The schedule stops everything, so a list that read it counts 0. Without it, Alpha Linux
        // ISO and eta.bin count as downloading.
        int downloading;  // 0: the state was read; 2: the list went on without it
        // 9 for the five torrents and four tasks; 4 when the torrents could not be had.
        size_t records;
        std::vector<int> state_statuses;
        std::vector<int> torrent_statuses;
    };
    // A request refused with 409 goes out 1 + 3 = 4 times. The state is asked for once more after
    // it failed, so 2 x 4 = 8. The torrents have eleven tries in all, so 11 x 4 = 44, while the
    // state, once answered, is not asked for again. A newly started server refuses the old id,
    // hence 409, 200 in the last row.
    const Row rows[] = {
        {"both answered", nullptr, false, false, 0, 0, 9, {200}, {200}},
        {"a stale id: each sent again once", nullptr, true, false, 0, 0, 9, {409, 200}, {409, 200}},
        {"the state fails: asked once more",
         R"({"session-get": 500})",
         false,
         false,
         0,
         2,
         9,
         {500, 500},
         {200}},
        {"the state's 409s go on: bounded",
         R"({"session-get": 409})",
         false,
         false,
         0,
         2,
         9,
         std::vector<int>(8, 409),
         {200}},
        // As for any torrents' request the daemon never answers: ten more tries, a second apart.
        {"the torrents' 409s go on: bounded, the tasks listed",
         R"({"torrent-get": 409})",
         false,
         false,
         1,
         0,
         4,
         {200},
         std::vector<int>(44, 409)},
        {"no daemon: started once, then both",
         nullptr,
         false,
         true,
         0,
         0,
         9,
         {409, 200},
         {409, 200}},
    };
    const std::string control = Control_Json(true, 0, 50);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Cuts the closing brace off the control text, adds the member and closes the object
        // again.
        root_.Control(row.method_status == nullptr
                          ? control
                          : control.substr(0, control.size() - 1) + R"(, "method_status": )" +
                                row.method_status + "}");
        List_Reply warm;
        Get_List(List_Args{}, &warm);  // the current session id known
        if (row.stale_id) {
            // The library's session id is a malloc'ed string, so the old one is freed and the new
            // one made with strdup, leaving the library something it can free itself.
            free(g_pszSessionId);
            g_pszSessionId = strdup("stale-id");
        }
        if (row.absent)
            Stop_Server(root_);
        const size_t starts = root_.Starts().size();
        // Drops the requests of the warm-up list, which would otherwise be counted with the ones
        // measured here.
        root_.Clear_Requests();
        List_Reply list;
        Get_List(List_Args{}, &list);
        EXPECT_EQ(list.rc, row.rc);
        EXPECT_EQ(list.Count(), row.records);
        EXPECT_EQ(list.Counter("downloading"), row.downloading);
        EXPECT_EQ(Statuses_Of(root_, "session-get"), row.state_statuses);
        EXPECT_EQ(Statuses_Of(root_, "torrent-get"), row.torrent_statuses);
        // One start for the absent server, although both requests need it; none in the other rows.
        EXPECT_EQ(root_.Starts().size(), starts + (row.absent ? 1 : 0));
    }
}

// The list's text as the web API prints it (the JSON writer's indented form), byte for byte,
// for torrents whose names need escapes (quotes, backslashes, control bytes, text beyond ASCII
// and beyond the 16-bit plane), an error, a folder of its own, no folder at all and a completion
// date, beside the HTTP/FTP tasks: the administrator's whole list, one user's page, and a list
// with nothing in it.
std::string List_Text(const List_Args& a) {
    // Unlike Get_List, this returns the indented text itself and not a parsed document, since
    // blanks, line ends and escapes are what is compared. It ignores the result, so callers check
    // that elsewhere.
    cx_benc* reply = nullptr;
    if (a.user != nullptr)
        DEREV_Torrent_Get_List(&reply, "all", a.user, a.sortby, a.orderby, a.search, a.cls, a.start,
                               a.limit);
    else
        DEREV_Torrent_Get_List(&reply, "all", a.sortby, a.orderby, a.search, a.cls, a.start,
                               a.limit);
    if (reply == nullptr)
        return "<no reply>";
    int len = 0;
    char* text = cx_bencToStr(reply, CX_FMT_JSON, &len);
    // Uses the length the writer reports; a null text becomes an empty string with length 0.
    std::string out(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
    cx_free(text);
    cx_bencFree(reply);
    free(reply);
    return out;
}

const char kOddTorrents[] = R"({"replies": {"torrent-get": {"torrents": [
  {"id": 31, "name": "say \"hi\" \\ back\/slash\ttab\nline", "user-name": "alice",
   "queuePosition": 0, "percentDone": 0.25, "rateDownload": 2048, "rateUpload": 0, "eta": 3600,
   "status": 4, "error": 0, "doneDate": 0, "downloadDir": "/volume1/Download",
   "uploadRatio": 1.5, "files": [{"length": 4096}, {"length": 100}],
   "fileStats": [{"wanted": true}, {"wanted": false}]},
  {"id": 32, "name": "Ünïcødé 日本語 \u00e9\ud83c\udfb5 \u0001", "user-name": "bob",
   "queuePosition": 1, "percentDone": 1, "rateDownload": 0, "rateUpload": 512, "eta": -1,
   "status": 6, "error": 0, "doneDate": 1700000000, "downloadDir": "/volume1/Download",
   "address": "Pack", "uploadRatio": 0, "files": [{"length": 1073741824}],
   "fileStats": [{"wanted": true}]},
  {"id": 33, "name": "short", "user-name": "alice", "queuePosition": 2, "percentDone": 0,
   "rateDownload": 0, "rateUpload": 0, "eta": -2, "status": 0, "error": 3, "doneDate": 0,
   "downloadDir": "/volume1/Download", "address": "no such folder", "uploadRatio": -1,
   "files": [], "fileStats": []},
  {"id": 34, "name": "a name much longer than the sixteen bytes kept inside a value",
   "user-name": "bob", "queuePosition": 3, "percentDone": 0.999999, "rateDownload": 1,
   "rateUpload": 1, "eta": 86400000, "status": 2, "error": 0, "doneDate": 0,
   "uploadRatio": 12.345678}]},
  "session-get": {"alt-speed-enabled": false}}})";

struct Text_Case {
    const char* what;
    List_Args args;
    // Tells the test to empty the store and the server's torrents first, in place of the odd
    // torrents and the fixture's tasks.
    bool empty;  // no torrents and no tasks
    // Compared whole, including the blank after each comma at a line's end and the final line
    // break. An editor that strips trailing blanks would break these texts.
    const char* text;
};

// Alice's page by descending position skips torrent 33 and takes 31 and the URL task, so three
// records were walked and "all" is 3; the skipped one still counts as inactive. Torrent 31 has
// position 4 there but 5 in the administrator's list, which has four tasks and not three. Speeds
// are cut to whole KB: 1000 B/s shows as 0 KB/s, and the total of 2048 + 1000 + 1 as 2 KB/s.
const Text_Case kTextCases[] = {
    {"all by name", List_Args{nullptr, "name", "asc", "", 0, 0, 0}, false, R"text({
    "active": 3, 
    "all": 8, 
    "completed": 1, 
    "downloading": 2, 
    "files": [
        {
            "complete_time": 0, 
            "download": "0 KB/s", 
            "error": 0, 
            "eta": "1000 days", 
            "id": 34, 
            "name": "a name much longer than the sixteen bytes kept inside a value", 
            "owner": "bob", 
            "percent": "99.9%", 
            "position": 8, 
            "queuePosition_active": 4, 
            "share_ratio": 1234.5678, 
            "size": "0", 
            "status": "Verifying (0%)", 
            "type": "BT", 
            "upload": "0 KB/s"
        }, 
        {
            "complete_time": 0, 
            "download": "0 KB/s", 
            "download_dir": "/Download", 
            "error": 0, 
            "eta": "6 seconds", 
            "id": 2, 
            "name": "eta.bin", 
            "owner": "bob", 
            "percent": "25.0%", 
            "position": 2, 
            "queuePosition_active": -1, 
            "share_ratio": 0, 
            "size": "7.81 KB", 
            "status": "Downloading", 
            "type": "HTTP/FTP", 
            "upload": "- -", 
            "warning": [
            ]
        }, 
        {
            "complete_time": 0, 
            "download": "0 KB/s", 
            "download_dir": "/Download", 
            "error": 0, 
            "eta": "- -", 
            "id": 4, 
            "name": "http://127.0.0.1/iota.img", 
            "owner": "alice", 
            "percent": "0.00%", 
            "position": 4, 
            "queuePosition_active": 2, 
            "share_ratio": 0, 
            "size": "700 B", 
            "status": "Queue", 
            "type": "HTTP/FTP", 
            "upload": "- -", 
            "warning": [
            ]
        }, 
        {
            "complete_time": 0, 
            "download": "2 KB/s", 
            "download_dir": "/Download", 
            "error": 0, 
            "eta": "1 hour", 
            "id": 31, 
            "name": "say \"hi\" \\ back/slash\ttab\nline", 
            "owner": "alice", 
            "percent": "25.0%", 
            "position": 5, 
            "queuePosition_active": 1, 
            "share_ratio": 150, 
            "size": "4.00 KB", 
            "status": "Downloading", 
            "type": "BT", 
            "upload": "0 KB/s"
        }, 
        {
            "complete_time": 0, 
            "download": "0 KB/s", 
            "download_dir": "/Download", 
            "error": 5051, 
            "eta": "- -", 
            "id": 33, 
            "name": "short", 
            "owner": "alice", 
            "percent": "0.00%", 
            "position": 7, 
            "queuePosition_active": 3, 
            "share_ratio": 0, 
            "size": "0", 
            "status": "Error", 
            "type": "BT", 
            "upload": "0 KB/s"
        }, 
        {
            "complete_time": 5000, 
            "download": "0 KB/s", 
            "download_dir": "/Download", 
            "error": 0, 
            "eta": "- -", 
            "id": 3, 
            "name": "theta.zip", 
            "owner": "alice", 
            "percent": "100%", 
            "position": 3, 
            "queuePosition_active": -1, 
            "share_ratio": 0, 
            "size": "500 B", 
            "status": "Warning", 
            "type": "HTTP/FTP", 
            "upload": "- -", 
            "warning": [
                "ftp://127.0.0.1/theta/a"
            ]
        }, 
        {
            "complete_time": 0, 
            "download": "0 KB/s", 
            "download_dir": "/Download", 
            "error": 0, 
            "eta": "- -", 
            "id": 1, 
            "name": "zeta.iso", 
            "owner": "alice", 
            "percent": "50.0%", 
            "position": 1, 
            "queuePosition_active": 1, 
            "share_ratio": 0, 
            "size": "9.77 KB", 
            "status": "Queue", 
            "type": "HTTP/FTP", 
            "upload": "- -", 
            "warning": [
            ]
        }, 
        {
            "complete_time": 1700000000, 
            "download": "0 KB/s", 
            "download_dir": "/Download/Pack", 
            "error": 0, 
            "eta": "- -", 
            "id": 32, 
            "name": "\u00dcn\u00efc\u00f8d\u00e9 \u65e5\u672c\u8a9e \u00e9\ud83c\udfb5 \u0001", 
            "owner": "bob", 
            "percent": "100%", 
            "position": 6, 
            "queuePosition_active": 2, 
            "share_ratio": 0, 
            "size": "1.00 GB", 
            "status": "Seeding", 
            "type": "BT", 
            "upload": "0 KB/s"
        }
    ], 
    "inactive": 3, 
    "success": true, 
    "total_download_speed": "2 KB/s", 
    "total_upload_speed": "0 KB/s"
}
)text"},
    {"alice's second page", List_Args{"alice", "position", "desc", "", 0, 1, 2}, false,
     R"text({
    "active": 1, 
    "all": 3, 
    "completed": 0, 
    "downloading": 1, 
    "files": [
        {
            "complete_time": 0, 
            "download": "2 KB/s", 
            "download_dir": "/Download", 
            "error": 0, 
            "eta": "1 hour", 
            "id": 31, 
            "name": "say \"hi\" \\ back/slash\ttab\nline", 
            "owner": "alice", 
            "percent": "25.0%", 
            "position": 4, 
            "queuePosition_active": 1, 
            "share_ratio": 150, 
            "size": "4.00 KB", 
            "status": "Downloading", 
            "type": "BT", 
            "upload": "0 KB/s"
        }, 
        {
            "complete_time": 0, 
            "download": "0 KB/s", 
            "download_dir": "/Download", 
            "error": 0, 
            "eta": "- -", 
            "id": 4, 
            "name": "http://127.0.0.1/iota.img", 
            "owner": "alice", 
            "percent": "0.00%", 
            "position": 3, 
            "queuePosition_active": 2, 
            "share_ratio": 0, 
            "size": "700 B", 
            "status": "Queue", 
            "type": "HTTP/FTP", 
            "upload": "- -", 
            "warning": [
            ]
        }
    ], 
    "inactive": 2, 
    "success": true, 
    "total_download_speed": "2 KB/s", 
    "total_upload_speed": "0 KB/s"
}
)text"},
    {"nothing", List_Args{}, true, R"text({
    "active": 0, 
    "all": 0, 
    "completed": 0, 
    "downloading": 0, 
    "files": [
    ], 
    "inactive": 0, 
    "success": true, 
    "total_download_speed": "0 KB/s", 
    "total_upload_speed": "0 KB/s"
}
)text"},
};

TEST_F(Task_List, TheWebTextOfTheListIsExactlyAsItWas) {
    // Fixes the time zone so that the host's setting cannot influence the text; tzset makes the C
    // library take up the new value.
    setenv("TZ", "UTC0", 1);
    tzset();
    // Torrent 32 names "Pack" as its entry. With the folder present the list shows /Download/Pack;
    // without it the share alone would be shown.
    root_.Make_Dir("/volume1/Download/Pack");
    for (const Text_Case& c : kTextCases) {
        SCOPED_TRACE(c.what);
        // Only this branch rewrites the store and nothing puts the tasks back, so the empty case
        // has to remain the last one in kTextCases.
        if (c.empty) {
            root_.Write(kStore, R"({"download-id-seq": 0, "download-tasks": []})");
            root_.Control(R"({"replies": {"torrent-get": {"torrents": []}}})");
        } else {
            root_.Control(kOddTorrents);
        }
        const std::string text = List_Text(c.args);
        EXPECT_EQ(text, c.text);
        // With this variable set in the environment, the actual text is printed between marker
        // lines, ready to be compared with or copied into kTextCases after an intended change.
        if (getenv("PELLORAN_PRINT_LIST") != nullptr)
            printf("=====%s\n%s=====\n", c.what, text.c_str());
    }
}

// The web API's text of a list, written straight from its records, against the tree of the same
// list written by the variant's JSON writer: byte for byte, for torrents and tasks whose texts and
// numbers test every branch of the writers (escapes, control bytes, text beyond ASCII and bytes
// that are not UTF-8, the 64-bit limits, negative numbers, reals of every size), under each
// schedule display mode, for the administrator and each user, every sort key both ways, the
// classes, search and paging, and lists with nothing in them.
const char kEdgeTorrents[] =
    R"({"replies": {"torrent-get": {"torrents": [
  {"id": 9223372036854775807, "name": "bad )"
    "\xff\xfe"
    R"( utf-8 )"
    "\xe6\x97"
    R"( cut )"
    "\xc0\xaf"
    R"( overlong )"
    "\xed\xa0\x80"
    R"( end",
   "user-name": "alice", "queuePosition": -5, "percentDone": 1e-9,
   "rateDownload": 9223372036854775807, "rateUpload": -1, "eta": -9223372036854775808,
   "status": 4, "error": 0, "doneDate": 9223372036854775807, "downloadDir": "/volume1/Download",
   "uploadRatio": 1e300, "files": [{"length": 9223372036854775807}, {"length": 5}],
   "fileStats": [{"wanted": true}, {"wanted": true}]},
  {"id": -3, "name": "\u007f\u0000after nul", "user-name": "bob", "queuePosition": 9223372036854775807,
   "percentDone": 0.123456789, "rateDownload": 0, "rateUpload": 3, "eta": 0, "status": 6,
   "error": -7, "doneDate": -1, "downloadDir": "/volume1/Download", "uploadRatio": -0.00001,
   "files": [{"length": -4}], "fileStats": [{"wanted": true}]},
  {"id": 0, "name": "", "user-name": "alice", "queuePosition": 0, "percentDone": 2.5,
   "rateDownload": 1, "rateUpload": 0, "eta": 7, "status": 0, "error": 1, "doneDate": 0,
   "downloadDir": "/volume1/Download", "uploadRatio": 123456.123456789,
   "files": [{"length": 1}], "fileStats": [{"wanted": false}]},
  {"id": 40, "name": "\u001f\b\f\r/\"\\ \ud83d\ude00 \u2028 ok", "user-name": "bob",
   "queuePosition": 1, "percentDone": 0.5, "rateDownload": 100, "rateUpload": 100, "eta": 59,
   "status": 3, "error": 0, "doneDate": 0, "downloadDir": "/volume1/Download",
   "uploadRatio": 2147483648.5, "files": [{"length": 1048576}], "fileStats": [{"wanted": true}]}]},
  "session-get": {"alt-speed-enabled": true, "alt-speed-time-enabled": true, "alt-speed-up": 10,
                  "alt-speed-down": 20}}})";

// Values at the edges: the largest size with a negative byte count, two failed parts whose URLs
// need escapes, a negative size with no name, and a size of zero, from which progress has to be
// worked out without a division by zero. The third task's time sits at the 64-bit limit, which the
// end of the comparison test looks for.
const char kEdgeStore[] = R"({"download-id-seq": 9, "download-tasks": [
  {"id": 7, "owner": "alice", "url": "http://127.0.0.1/q", "file-name": "say \"q\" \\ \u00e9 \t",
   "file-size": "9223372036854775807", "download-size": "-5", "status": 3, "error": -2,
   "download-dir": "/Download", "complete_time": -9,
   "dir_contains": [{"url": "ftp://127.0.0.1/\u65e5", "status": -1},
                    {"url": "ftp://127.0.0.1/\"b\"", "status": -1},
                    {"url": "ftp://127.0.0.1/ok", "status": 3}]},
  {"id": 8, "owner": "bob", "url": "ftp://127.0.0.1/r", "file-name": "",
   "file-size": "-100", "download-size": "", "status": 0, "error": 0,
   "download-dir": "/Download", "complete_time": 0},
  {"id": -1, "owner": "bob", "url": "http://127.0.0.1/s", "file-name": "s",
   "file-size": "0", "download-size": "0", "status": 2, "error": 0,
   "download-dir": "/Download", "complete_time": 9223372036854775807,
   "dir_contains": [{"url": "x", "status": -1}]}]})";

// A store that is there but holds no tasks, which gives a good list, unlike a missing file.
const char kEmptyStore[] = R"({"download-id-seq": 0, "download-tasks": []})";

// The text, checked to end in its NUL; "<untouched>" when none was handed over.
std::string Text_Of_List(const List_Args& a, int* rc) {
    // Starts as null so that a call which hands over nothing can be told from one that hands over
    // an empty text.
    char* text = nullptr;
    size_t length = 0;
    *rc = a.user != nullptr ? DEREV_Torrent_List_Text(&text, &length, "all", a.user, a.sortby,
                                                      a.orderby, a.search, a.cls, a.start, a.limit)
                            : DEREV_Torrent_List_Text(&text, &length, "all", a.sortby, a.orderby,
                                                      a.search, a.cls, a.start, a.limit);
    if (text == nullptr)
        return "<untouched>";
    // The length does not include the closing NUL, so this byte lies just past the text and must
    // belong to the same allocation.
    EXPECT_EQ(text[length], '\0');
    std::string out(text, length);
    free(text);
    return out;
}

// The text as handed over piece by piece (DEREV_Torrent_List_Write): the pieces joined, and
// their sizes; "<untouched>" when none was handed over.
std::string Written_List(const List_Args& a, int* rc, std::vector<size_t>* pieces = nullptr) {
    // Collects the pieces during the call. It reaches the callback through the context pointer,
    // because a lambda that captures cannot be turned into a plain function pointer.
    struct Written {
        std::string text = "<untouched>";
        std::vector<size_t> pieces;
    } written;
    *rc = DEREV_Torrent_List_Write(
        [](const char* data, size_t length, void* context) {
            auto* w = static_cast<Written*>(context);
            // The first piece replaces the marker; if no piece comes, the marker stays and shows
            // that nothing was handed over.
            if (w->pieces.empty())
                w->text.clear();
            w->text.append(data, length);
            // Sizes are kept beside the text, since the joined text no longer shows where one
            // piece ended.
            w->pieces.push_back(length);
        },
        &written, "all", a.user, a.sortby, a.orderby, a.search, a.cls, a.start, a.limit);
    // Copied out for the one test that looks at the sizes; the others pass nothing and compare the
    // joined text.
    if (pieces != nullptr)
        *pieces = written.pieces;
    return written.text;
}

// A long list is handed over in several pieces of at least 64 KB (the last may be shorter),
// which joined are the text.
TEST_F(Task_List, ALongListsTextIsHandedOverInPieces) {
    std::string torrents;
    // 1,500 records of some hundred bytes each come to far more than the 128 KB that two full
    // pieces and a rest require.
    for (int id = 1; id <= 1500; ++id)
        torrents += (id > 1 ? ", " : "") + std::string(R"({"id": )") + std::to_string(id) +
                    R"(, "name": "torrent )" + std::to_string(id) +
                    R"(", "user-name": "alice", "queuePosition": )" + std::to_string(id) +
                    R"(, "percentDone": 0.5, "status": 4, "error": 0, "doneDate": 0,)"
                    R"( "downloadDir": "/volume1/Download", "files": [{"length": 1}],)"
                    R"( "fileStats": [{"wanted": true}]})";
    root_.Control(R"({"replies": {"torrent-get": {"torrents": [)" + torrents + "]}}}");
    Write_Store();
    // The cast gives both entries of the braces one type; a bare nullptr beside a string literal
    // would not let the loop deduce one.
    for (const char* user : {static_cast<const char*>(nullptr), "alice"}) {
        SCOPED_TRACE(user != nullptr ? user : "admin");
        const List_Args q{user, "name", "desc", "", 0, 0, 0};
        int rc = 0;
        const std::string text = Text_Of_List(q, &rc);
        ASSERT_EQ(rc, 0);
        int written_rc = 0;
        std::vector<size_t> pieces;
        // The other form of the same text serves as the reference, so a byte lost or doubled at
        // the seam between two pieces shows up here.
        EXPECT_EQ(Written_List(q, &written_rc, &pieces), text);
        EXPECT_EQ(written_rc, 0);
        // Without several pieces the loop below would check nothing, or next to nothing.
        ASSERT_GT(pieces.size(), 2u);
        // Written as i + 1 < size so that the last piece is left out and an empty vector cannot
        // wrap below zero.
        for (size_t i = 0; i + 1 < pieces.size(); ++i)
            EXPECT_GE(pieces[i], size_t{64 * 1024});
    }
}

TEST_F(Task_List, TheListsTextIsItsTreeAsTheVariantWritesIt) {
    root_.Make_Dir("/volume1/Download/Pack");
    // One set of torrents, schedule and tasks, against which all the queries below are run.
    struct Data {
        const char* what;
        std::string control;
        // Null calls Write_Store, which also makes a new progress segment and so brings back
        // eta.bin with its live numbers.
        const char* store;  // null: the fixture's tasks
        // Guards the comparison itself: two empty lists are always equal, so a set that should
        // have records must be seen to yield some.
        bool empty;         // no records at all
    };
    const Data data[] = {
        {"the fixture", Control_Json(false, 0, 0), nullptr, false},
        {"the fixture, schedule limited", Control_Json(true, 5, 5), nullptr, false},
        {"the fixture, schedule seeding", Control_Json(true, 5, 0), nullptr, false},
        {"the fixture, schedule stopped", Control_Json(true, 0, 0), nullptr, false},
        {"odd names", kOddTorrents, nullptr, false},
        {"edge values", kEdgeTorrents, kEdgeStore, false},
        {"no tasks", kEdgeTorrents, kEmptyStore, false},
        {"nothing", R"({"replies": {"torrent-get": {"torrents": []}}})", kEmptyStore, true},
    };
    // For each of four users, the administrator's null among them: 11 keys in both directions, one
    // query for each class, and six that mix search, paging and class. Carol owns nothing, so her
    // lists are good but empty.
    std::vector<List_Args> queries;
    for (const char* user : {static_cast<const char*>(nullptr), "alice", "bob", "carol"}) {
        for (const char* sortby : {"position", "name", "size", "percent", "eta", "id", "upload",
                                   "download", "status", "complete_time", "owner"}) {
            for (const char* orderby : {"asc", "DESC"})
                queries.push_back(List_Args{user, sortby, orderby, "", 0, 0, 0});
        }
        // Starts at 1, since class 0 is what the queries above already ask for, and follows the
        // library's own count of classes.
        for (int cls = 1; cls < DEREV_CLASS_COUNT; ++cls)
            queries.push_back(List_Args{user, "name", "asc", "", cls, 0, 0});
        queries.push_back(List_Args{user, "position", "asc", "A", 0, 0, 0});
        queries.push_back(List_Args{user, "position", "asc", "no such name", 0, 0, 0});
        queries.push_back(List_Args{user, "position", "desc", "", 0, 1, 2});
        queries.push_back(List_Args{user, "name", "asc", "", 0, 2, 0});
        // Starts past the end of the list, which must give a page without records and not a
        // failure.
        queries.push_back(List_Args{user, "name", "asc", "", 0, 100, 5});
        queries.push_back(List_Args{user, "name", "asc", "e", 3, 0, 1});
    }
    for (const Data& d : data) {
        SCOPED_TRACE(d.what);
        root_.Control(d.control);
        // The store is written for every set, because the set before may have left other tasks in
        // it.
        if (d.store != nullptr)
            root_.Write(kStore, d.store);
        else
            Write_Store();
        size_t records = 0;
        for (const List_Args& q : queries) {
            SCOPED_TRACE(std::string(q.user != nullptr ? q.user : "admin") + " " + q.sortby + " " +
                         q.orderby + " search '" + q.search + "' class " + std::to_string(q.cls) +
                         " from " + std::to_string(q.start) + " limit " + std::to_string(q.limit));
            int rc = 0;
            const std::string text = Text_Of_List(q, &rc);
            int written_rc = 0;
            // Three forms of one list are compared in this loop: the text in one block, the text
            // in pieces, and further down the tree put into text by the variant's writer.
            EXPECT_EQ(Written_List(q, &written_rc), text);
            EXPECT_EQ(written_rc, rc);
            List_Reply tree;
            Get_List(q, &tree);
            ASSERT_EQ(rc, tree.rc);
            // A query that fails must fail alike in all forms and leave the text untouched; there
            // is then no text to compare with the tree's.
            if (rc != 0) {
                EXPECT_EQ(text, "<untouched>");
                continue;
            }
            ASSERT_EQ(text, List_Text(q));
            records += tree.Count();
        }
        // Every data set shows records, but for the one with nothing in it.
        EXPECT_EQ(records == 0, d.empty);
    }
    // Positions and times at the 64-bit limit stay there (sums of them saturate).
    root_.Control(kEdgeTorrents);
    root_.Write(kStore, kEdgeStore);
    List_Reply list;
    Get_List(List_Args{nullptr, "id", "asc", "", 0, 0, 0}, &list);
    ASSERT_EQ(list.rc, 0);
    // Maps ids to places in the list, so the checks below do not depend on how negative ids are
    // sorted.
    std::map<int64_t, size_t> by_id;
    for (size_t i = 0; i < list.Count(); ++i)
        by_id[list.Int(i, "id")] = i;
    // Must come before the lookup, since by_id[-3] would add a missing id with place 0 and the
    // check would read another record.
    ASSERT_EQ(by_id.count(-3), 1u);
    // This torrent's queue position is already the largest 64-bit number. The three tasks before
    // it and the count from 1 would add 4 and wrap to a negative position if the sum did not stop
    // at the limit.
    EXPECT_EQ(list.Int(by_id[-3], "position"), INT64_MAX);
    ASSERT_EQ(by_id.count(-1), 1u);
    EXPECT_EQ(list.Int(by_id[-1], "complete_time"), INT64_MAX);
}

// A list that fails leaves the text as it was, with the tree's result (the web API then prints
// its failure reply): no task store, an unknown sort key, a daemon that never answers.
TEST_F(Task_List, AListThatFailsHasNoText) {
    unlink(root_.Path(kStore).c_str());
    int rc = 0;
    EXPECT_EQ(Text_Of_List(List_Args{}, &rc), "<untouched>");
    EXPECT_EQ(rc, -1);
    // Puts the tasks back, so the next failure can come only from the sort key; both give -1 and
    // could not be told apart otherwise.
    Write_Store();
    List_Args bad_key;
    bad_key.sortby = "no such key";
    EXPECT_EQ(Text_Of_List(bad_key, &rc), "<untouched>");
    EXPECT_EQ(rc, -1);
    // The tree form still lists the tasks in this case, but the text form gives nothing at all,
    // with the same result 1.
    root_.Control(R"({"status": 500})");
    EXPECT_EQ(Text_Of_List(List_Args{}, &rc), "<untouched>");
    EXPECT_EQ(rc, 1);
}

// A torrent whose folder and entry name join to a path too long fails the list: the torrents
// before it are listed whole, it without what its folder decides, those after it not at all;
// the text is not made.
TEST_F(Task_List, ATorrentWhosePathIsTooLongEndsTheList) {
    // A format for snprintf, not finished JSON: the %d and %s places are the id, the name, the
    // queue position and the folder.
    const std::string torrent =
        R"({"id": %d, "name": "%s", "user-name": "alice", "queuePosition": %d, "status": 4,)"
        R"( "downloadDir": "%s", "address": "entry", "files": [{"length": 5}],)"
        R"( "fileStats": [{"wanted": true}]})";
    // 18 + 4,080 = 4,098 bytes, over Linux's PATH_MAX of 4,096 even before "/entry" is joined to
    // it.
    const std::string long_dir = "/volume1/Download/" + std::string(4080, 'd');
    std::string torrents;
    const struct {
        const char* name;
        std::string dir;
    } rows[] = {{"first", "/volume1/Download"}, {"long", long_dir}, {"after", "/volume1/Download"}};
    for (int i = 0; i < 3; ++i) {
        // Large enough for the long folder, so that the record reaches the server whole and the
        // limit met is the list's and not this buffer's.
        char record[8192];
        snprintf(record, sizeof record, torrent.c_str(), i + 1, rows[i].name, i,
                 rows[i].dir.c_str());
        torrents += (i == 0 ? "" : ", ") + std::string(record);
    }
    root_.Control(R"({"replies": {"torrent-get": {"torrents": [)" + torrents + "]}}}");
    root_.Write(kStore, R"({"download-id-seq": 0, "download-tasks": []})");
    List_Reply list;
    Get_List(List_Args{}, &list);
    EXPECT_EQ(list.rc, -75);
    // Ends the test on a mismatch, because the checks below read records 0 and 1.
    ASSERT_EQ(list.Names(), (std::vector<std::string>{"first", "long"}));
    EXPECT_EQ(list.Str(0, "download_dir"), "/Download");
    EXPECT_EQ(list.Str(0, "type"), "BT");
    EXPECT_EQ(list.Str(0, "size"), Text(Cx_Convert_Size(5)));
    EXPECT_EQ(list.Str(1, "download_dir"), "<none>");
    EXPECT_EQ(list.Str(1, "type"), "<none>");
    // The record has a file of 5 bytes, but the list stopped before filling that in, so the size
    // is still the text for zero; its status had been set already.
    EXPECT_EQ(list.Str(1, "size"), Text(Cx_Convert_Size(0)));
    EXPECT_EQ(list.Str(1, "status"), "Downloading");
    int rc = 0;
    EXPECT_EQ(Text_Of_List(List_Args{}, &rc), "<untouched>");
    EXPECT_EQ(rc, -75);
}

// Owners, statuses and folders that repeat from torrent to torrent in no fixed order, more of
// each than a list keeps at hand, some needing escapes, some of one length differing only in
// their last byte: each torrent shows its own, in the tree and in the text.
TEST_F(Task_List, RepeatedTextsStayEachTorrentsOwn) {
    // Written as they go into the JSON source, so the last one carries its backslash; the table
    // after it has the same owners as read back. Keep both in the same order.
    const char* const owners[] = {"alice", "bob", "carol", "carox", "eve", R"(o\"dd)"};
    const char* const shown_owners[] = {"alice", "bob", "carol", "carox", "eve", "o\"dd"};
    // The first and the fourth have the same daemon status and are told apart by the error number
    // alone, so a text remembered by status only would be wrong.
    const struct {
        int status;
        int error;
        const char* shown;
    } statuses[] = {{0, 0, "Stopped"},
                    {4, 0, "Downloading"},
                    {6, 0, "Seeding"},
                    {0, 4, "Error"},
                    {2, 0, "Verifying (10%)"}};
    // The folders ending in "sub" and "sux" have equal length and differ in the last byte, as
    // carol and carox do, so comparing lengths or beginnings is not enough. The seventh is the
    // long one.
    const struct {
        const char* dir;
        const char* shown;
    } folders[] = {{"/volume1/Download", "/Download"},
                   {"/volume1/Public", "/Public"},
                   {"/volume1/Watch", "/Watch"},
                   {R"(/elsewhere/x\"q)", "/elsewhere/x\"q"},
                   {"/volume1/Download/sub", "/Download/sub"},
                   {"/volume1/Download/sux", "/Download/sux"},
                   {"/volume1/Download/a folder longer than thirty-two bytes",
                    "/Download/a folder longer than thirty-two bytes"}};
    root_.Make_Dir("/volume1/Download/sub");
    root_.Make_Dir("/volume1/Download/sux");
    root_.Make_Dir("/volume1/Download/a folder longer than thirty-two bytes");
    const int count = 40;
    // Fixed arithmetic in place of random numbers, so a failure can be repeated. Owners begin 0,
    // 1, 4, 4, 5: sometimes the same as the torrent before, sometimes not, and the three sequences
    // do not move in step.
    auto owner_of = [](int i) { return (i * i + i / 3) % 6; };
    auto status_of = [](int i) { return (i * 3 + i / 4) % 5; };
    // Every ninth torrent from index 8 on, so 8, 17, 26 and 35, gets the long folder; the others
    // spread over the first six.
    auto folder_of = [](int i) { return i % 9 == 8 ? 6 : (i * i + 2 * i / 3) % 6; };
    std::string torrents;
    for (int i = 0; i < count; ++i) {
        torrents += (i > 0 ? ", " : "") + std::string(R"({"id": )") + std::to_string(100 + i) +
                    R"(, "name": "t)" + std::to_string(i) + R"(", "user-name": ")" +
                    owners[owner_of(i)] + R"(", "status": )" +
                    std::to_string(statuses[status_of(i)].status) + R"(, "error": )" +
                    std::to_string(statuses[status_of(i)].error) +
                    R"(, "percentDone": 0.5, "recheckProgress": 0.1, "downloadDir": ")" +
                    folders[folder_of(i)].dir + R"(", "files": [], "fileStats": []})";
    }
    root_.Control(R"({"replies": {"torrent-get": {"torrents": [)" + torrents + "]}}}");
    root_.Write(kStore, kEmptyStore);
    // Ids run from 100 upwards in the order of creation, so after sorting by id, record i of the
    // list belongs to index i of the formulas.
    const List_Args args{nullptr, "id", "asc", "", 0, 0, 0};
    List_Reply list;
    Get_List(args, &list);
    ASSERT_EQ(list.rc, 0);
    ASSERT_EQ(list.Count(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const size_t at = static_cast<size_t>(i);
        EXPECT_EQ(list.Int(at, "id"), 100 + i);
        EXPECT_EQ(list.Str(at, "owner"), shown_owners[owner_of(i)]);
        EXPECT_EQ(list.Str(at, "status"), statuses[status_of(i)].shown);
        EXPECT_EQ(list.Str(at, "download_dir"), folders[folder_of(i)].shown);
    }
    int rc = 0;
    // The tree was checked field by field above, so equal text shows that the direct writer kept
    // the repeated texts apart as well.
    EXPECT_EQ(Text_Of_List(args, &rc), List_Text(args));
    EXPECT_EQ(rc, 0);
}

// The list reads its own reply without a tree; a list reply read for another caller afterwards
// is the tree it always was.
TEST_F(Task_List, OtherCallersStillGetTheListAsATree) {
    int rc = 0;
    // The text form runs first on purpose: whatever way of reading replies it sets up must be gone
    // when the calls below read theirs.
    EXPECT_NE(Text_Of_List(List_Args{}, &rc), "<untouched>");
    ASSERT_EQ(rc, 0);
    char* existing = nullptr;
    ASSERT_EQ(DEREV_Torrent_Existing_Ids("all", &existing), 0);
    // Ids of torrents only, joined by commas; the tasks' ids 1 to 4 are not among them. Text also
    // frees the string.
    EXPECT_EQ(Text(existing), "11,12,13,14,15");
    char* own = nullptr;
    ASSERT_EQ(DEREV_Torrent_Own_Ids("all", "bob", &own), 0);
    // Bob's eta.bin, task 2, is left out here too.
    EXPECT_EQ(Text(own), "12,14");
}

// The detail and the owner checks against the server's own model of torrents.
class Torrent_Detail : public ::testing::Test {
protected:
    void SetUp() override {
        Cx_Init_Formatter();
        // Given as a model the server answers from, not as a fixed reply. The files stand in the
        // order b, a, c, so their ids differ from the order by name, size and progress, and a sort
        // by the wrong key shows. Progress is 150/300, 100/100 and 0/200.
        root_.Torrents(R"([
          {"id": 21, "name": "Pack", "user-name": "alice", "hashString": "aa",
           "downloadDir": "/volume1/Download", "torrentFile": "/x/Pack.torrent",
           "percentDone": 0.5, "trackerStats": [],
           "files": [{"name": "Pack/b.txt", "length": 300, "bytesCompleted": 150},
                     {"name": "Pack/a.txt", "length": 100, "bytesCompleted": 100},
                     {"name": "Pack/c.txt", "length": 200, "bytesCompleted": 0}],
           "fileStats": [{"wanted": true}, {"wanted": true}, {"wanted": false}]},
          {"id": 22, "name": "Other", "user-name": "bob", "hashString": "bb",
           "downloadDir": "/volume1/Download", "files": [], "fileStats": []}])");
        root_.Start_Server();
    }
    Rpc_Nas_Root root_;
};

// The list gives names without the torrent's folder: "Pack/b.txt" comes back as "b.txt". The
// document stays the caller's, and one without "files" gives no names.
std::vector<std::string> File_Names(json_object* doc) {
    std::vector<std::string> names;
    json_object* files = nullptr;
    json_object_object_get_ex(doc, "files", &files);
    for (size_t i = 0; files != nullptr && i < json_object_array_length(files); ++i) {
        json_object* name = nullptr;
        json_object_object_get_ex(json_object_array_get_idx(files, i), "file_name", &name);
        names.push_back(json_object_get_string(name));
    }
    return names;
}

TEST_F(Torrent_Detail, FilesAreSortedByEachKeyWithTheirTexts) {
    struct Case {
        const char* sortby;
        const char* orderby;
        std::vector<std::string> names;
    };
    // By id descending, c, a, b is the torrent's own order b, a, c reversed. By bytes downloaded b
    // leads with 150, but by percent a leads with 1.0. The direction is accepted in any letter
    // case.
    const Case cases[] = {
        {"file_name", "asc", {"a.txt", "b.txt", "c.txt"}},
        {"file_name", "Desc", {"c.txt", "b.txt", "a.txt"}},
        {"file_id", "desc", {"c.txt", "a.txt", "b.txt"}},
        {"file_size", "asc", {"a.txt", "c.txt", "b.txt"}},
        {"file_downloaded", "desc", {"b.txt", "a.txt", "c.txt"}},
        {"file_percent", "desc", {"a.txt", "b.txt", "c.txt"}},
        {"file_wanted", "asc", {"c.txt", "b.txt", "a.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sortby) + " " + c.orderby);
        cx_benc* reply = nullptr;
        const int rc = DEREV_Torrent_Get_Info(&reply, "21", c.sortby, c.orderby);
        ASSERT_NE(reply, nullptr);
        json_object* doc = To_Json(reply);
        cx_bencFree(reply);
        free(reply);
        EXPECT_EQ(rc, 0);
        std::vector<std::string> names = File_Names(doc);
        // The names listed in the table for this key are not compared beyond the first, because
        // the sort leaves the order of equal files open.
        if (strcmp(c.sortby, "file_wanted") == 0) {
            // Two wanted files tie: only the unwanted one's place is fixed.
            ASSERT_EQ(names.size(), 3u);
            EXPECT_EQ(names[0], "c.txt");
        } else {
            EXPECT_EQ(names, c.names);
        }
        // Borrowed from doc, so it may be used only until json_object_put at the end of the round.
        json_object* first = json_object_array_get_idx(json_object_object_get(doc, "files"), 0);
        // By ascending size the first file is a.txt, which is known in full: 100 bytes, complete.
        // file_isize carries the plain number and file_size the readable text.
        if (strcmp(c.sortby, "file_size") == 0) {
            EXPECT_STREQ(json_object_get_string(json_object_object_get(first, "file_isize")),
                         "100");
            EXPECT_EQ(json_object_get_string(json_object_object_get(first, "file_size")),
                      Text(Cx_Convert_Size(100)));
            EXPECT_EQ(json_object_get_string(json_object_object_get(first, "file_percent")),
                      Text(Cx_Convert_Percent(1.0)));
        }
        EXPECT_STREQ(json_object_get_string(json_object_object_get(doc, "torrent_path")), "");
        json_object_put(doc);
    }
    cx_benc* reply = nullptr;
    // An unknown key fails the detail as it fails the list, and the reply is still released
    // afterwards.
    EXPECT_EQ(DEREV_Torrent_Get_Info(&reply, "21", "no_such_key", "asc"), -1);
    cx_bencFree(reply);
    free(reply);
}

TEST_F(Torrent_Detail, AUserActsOnlyOnTheirOwnTorrents) {
    struct Case {
        const char* ids;
        const char* user;
        const char* own;
    };
    // Ids may be given as "all", a list, a range or a hash in either letter case. What the user
    // does not own is left out silently: asking for 22 as alice succeeds with an empty text, so
    // callers must look at the text and not at the result.
    const Case cases[] = {
        {"all", "alice", "21"}, {"all", "bob", "22"},     {"21,22", "bob", "22"},
        {"22", "alice", ""},    {"21-22", "alice", "21"}, {"all", "carol", ""},
        {"AA", "alice", "21"},  {"bb", "alice", ""},      {"bb", "bob", "22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ids) + " " + c.user);
        char* own = nullptr;
        EXPECT_EQ(DEREV_Torrent_Own_Ids(c.ids, c.user, &own), 0);
        // Even when nothing is left the call hands over an allocated empty string, which must be
        // freed like any other.
        ASSERT_NE(own, nullptr);
        EXPECT_STREQ(own, c.own);
        free(own);
    }
    cx_benc* reply = nullptr;
    // Here someone else's torrent is a failure, and the empty dictionary shows that none of its
    // details came along.
    EXPECT_EQ(DEREV_Torrent_Get_Info(&reply, "22", "alice", "file_id", "asc"), -1);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Cx_Benc_Dict_Size(reply), 0);
    cx_bencFree(reply);
    free(reply);
    // The old pointer was just freed; it is cleared before the variable is handed to the next
    // call.
    reply = nullptr;
    EXPECT_EQ(DEREV_Torrent_Get_Info(&reply, "21", "alice", "file_id", "asc"), 0);
    json_object* doc = To_Json(reply);
    // By ascending id the files keep the order of the torrent itself, so the owner gets the full
    // detail through the same overload.
    EXPECT_EQ(File_Names(doc), (std::vector<std::string>{"b.txt", "a.txt", "c.txt"}));
    json_object_put(doc);
    cx_bencFree(reply);
    free(reply);
}

}  // namespace
