// Daemon replies and the web replies they become: a golden table over the tags that convert
// (list, detail, add, preferences, schedule, speed state) and the malformed replies.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <time.h>

#include <string>

#include "libcorvex/variant-interface.h"
#include "task-library/app-settings.h"
#include "task-library/formatters.h"
#include "task-library/rpc-reply.h"
#include "tests/rpc/rpc-root.h"

namespace {

// The web reply printed as the web API prints it, then read back by json-c: a reply that is
// not valid JSON fails here.
json_object* Printed_Reply() {
    // The text is read with an explicit tokener instead of json_tokener_parse so that its final
    // state can be asked for, and cx_bencToStr reports the length that bounds the read.
    int len = 0;
    char* text = cx_bencToStr(g_ptResponse, CX_FMT_JSON, &len);
    json_tokener* tok = json_tokener_new();
    json_object* parsed = json_tokener_parse_ex(tok, text, len);
    // A text that ends too early leaves the tokener waiting for more input, which is not
    // json_tokener_success, so half an object counts as a failure too.
    const bool whole = json_tokener_get_error(tok) == json_tokener_success;
    json_tokener_free(tok);
    // EXPECT is used because ASSERT macros need a function returning void. The text goes into the
    // message, so it can be freed only after this line. The caller owns the returned object and
    // puts it.
    EXPECT_TRUE(whole && parsed != nullptr) << "not JSON: " << text;
    cx_free(text);
    return parsed;
}

// Every key of expected is in actual with an equal value; lists have the same length and match
// element by element; dictionaries inside match the same way.
bool Matches(json_object* expected, json_object* actual, std::string* where) {
    if (json_object_is_type(expected, json_type_object)) {
        if (!json_object_is_type(actual, json_type_object))
            return false;
        // Only the keys of expected are visited, so further keys in actual never make a row fail.
        // A key that must be absent needs a check of its own.
        json_object_object_foreach(expected, key, value) {
            json_object* got = nullptr;
            if (!json_object_object_get_ex(actual, key, &got) || !Matches(value, got, where)) {
                *where = std::string(key) + (where->empty() ? "" : "." + *where);
                // The path grows from the inside out, since each level puts its own step in front
                // while returning. A wrong size in the second file gives "size", then "[1].size",
                // then "files.[1].size".
                return false;
            }
        }
        return true;
    }
    // A difference in type or length leaves the path untouched here, so the message ends at the
    // key that holds the list.
    if (json_object_is_type(expected, json_type_array)) {
        if (!json_object_is_type(actual, json_type_array) ||
            json_object_array_length(expected) != json_object_array_length(actual))
            return false;
        for (size_t i = 0; i < json_object_array_length(expected); ++i) {
            if (!Matches(json_object_array_get_idx(expected, i),
                         json_object_array_get_idx(actual, i), where)) {
                *where = "[" + std::to_string(i) + "]" + (where->empty() ? "" : "." + *where);
                return false;
            }
        }
        return true;
    }
    // One side being a double is enough to compare both as numbers: an expected 1 then matches a
    // printed 1.0. There is no tolerance, so the values must be exactly equal.
    if (json_object_is_type(expected, json_type_double) ||
        json_object_is_type(actual, json_type_double))
        return json_object_get_double(expected) == json_object_get_double(actual);
    // json_object_equal compares the type as well, so an integer 0 does not match false, and a
    // text "7" does not match the number 7.
    return json_object_equal(expected, actual);
}

// One row of a table: a reply body goes in, and a return value and a web reply must come out.
struct Golden {
    const char* name;
    std::string daemon;  // the daemon's reply body
    // The return value expected from Cx_Response_Handle. It is checked apart from the web reply,
    // because several rows pair a negative result with a reply that still holds data.
    int result;
    std::string web;  // what the web reply holds (see Matches); "{}" is checked exactly
};

// Hands the row's body to Cx_Response_Handle, then compares the reply left in g_ptResponse. An
// ASSERT that fails here leaves only this function, so the calling loop goes on with its next row,
// and the trace tells the rows apart.
void Check(const Golden& g) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(Cx_Response_Handle(g.daemon.c_str(), g.daemon.size()), g.result);
    // A failing reply must leave a response object too, even if it is an empty one, because
    // Printed_Reply prints it without a further look.
    ASSERT_NE(g_ptResponse, nullptr);
    json_object* actual = Printed_Reply();
    json_object* expected = json_tokener_parse(g.web.c_str());
    ASSERT_NE(expected, nullptr) << g.web;
    std::string where;
    // Matches finds no key to visit in an empty dictionary and would accept whatever the reply
    // holds, so "{}" has to be tested by counting the keys of the actual reply.
    if (json_object_object_length(expected) == 0)
        EXPECT_EQ(json_object_object_length(actual), 0) << json_object_to_json_string(actual);
    else
        EXPECT_TRUE(Matches(expected, actual, &where))
            << "at " << where << ": " << json_object_to_json_string(actual);
    json_object_put(expected);
    json_object_put(actual);
}

// Wraps arguments as a successful daemon reply: Reply(6, "{}") gives
// {"arguments":{},"result":"success","tag":6}. The tag comes last, so a reader going from front to
// back meets the arguments before it knows which kind of reply they belong to.
std::string Reply(int tag, const std::string& arguments) {
    return R"({"arguments":)" + arguments + R"(,"result":"success","tag":)" + std::to_string(tag) +
           "}";
}

// Gives each test a fresh root and a known time zone. The tests pass reply bodies straight to
// Cx_Response_Handle, so the scripted server is not started here.
class RpcReplyTest : public testing::Test {
protected:
    void SetUp() override {
        // Tests in this program change TZ, so it is set again before each one. tzset makes the C
        // library take the new value over.
        setenv("TZ", "UTC0", 1);
        tzset();
        Cx_Init_Formatter();
        // A folder and a plain file are both needed: a torrent whose "address" names a folder is
        // shown inside it ("/Download/multi"), while one that names a file is shown in the folder
        // holding it ("/Download").
        root.Make_Dir("/volume1/Download/multi");
        root.Write("/volume1/Download/single.iso", "iso");
    }
    // Being a member, the root is built before SetUp runs and is destroyed after the test body, so
    // paths may be used throughout a test.
    Rpc_Nas_Root root;
};

// A download folder under volume 1 that, joined with "/x", is length characters long.
std::string Dir_Of_Joined_Length(size_t length) {
    // "/volume1/" takes 9 characters and "/x" takes 2, hence the 11. For 4095 this gives 4084
    // letters, a folder of 4093 characters and a joined path of 4095. A length below 11 would wrap
    // around, as size_t has no negative values.
    return "/volume1/" + std::string(length - 11, 'd');
}

// The table under two time zones: only "complete_time" moves with the zone.
class RpcReplyZoneTest : public RpcReplyTest, public testing::WithParamInterface<int> {};

// Two rows deal with the largest 64-bit number. A queue position is shown one higher than the
// daemon counts it, and the speeds of all torrents are added up. At the maximum both must stay
// there instead of wrapping to a negative number.
TEST_P(RpcReplyZoneTest, TaskList) {
    const int east_hours = GetParam();
    // The POSIX form of TZ counts hours west of UTC as positive, so the sign is turned: 8 hours
    // east becomes "UTC-8", and 0 stays "UTC0".
    const std::string zone = "UTC" + std::to_string(-east_hours);
    setenv("TZ", zone.c_str(), 1);
    tzset();
    // The web reply carries the finish time moved by the zone's offset: 1700000000 at 0 hours, and
    // 1700028800 at 8 hours east.
    const std::string completed = std::to_string(1700000000 + east_hours * 3600);
    // 9 and 4090 characters make 4099, so this folder is beyond 4095 even before the address is
    // joined to it.
    const std::string long_dir = "/volume1/" + std::string(4090, 'd');
    // In the first row the size is 100, as the file of 200 bytes is not wanted. The ratio 0.5 is
    // shown as 50 and -1 as 0. Queue position 0 becomes 1, and an absent "queuePosition_active"
    // becomes 1. The upload speeds 1024 and 512 add up to 1536, shown as "1 KB/s". An error hides
    // the status: status 4 with error 4 is shown as "Error".
    const Golden rows[] = {
        {"two torrents", Reply(6, R"({"torrents":[
            {"id":1,"name":"Q \"x\" \\ back ✓ 日本","user-name":"alice","queuePosition":0,
             "percentDone":0.5,"rateDownload":2048,"rateUpload":1024,"eta":60,"error":4,"status":4,
             "uploadRatio":0.5,"downloadDir":"/volume1/Download","address":"multi","doneDate":0,
             "files":[{"length":100,"name":"multi/a","bytesCompleted":50},
                      {"length":200,"name":"multi/b","bytesCompleted":0}],
             "fileStats":[{"wanted":true},{"wanted":false}]},
            {"id":2,"name":"single","user-name":"bob","queuePosition":3,"queuePosition_active":1,
             "percentDone":1,"rateDownload":0,"rateUpload":512,"eta":-1,"error":0,"status":6,
             "leftUntilDone":0,"uploadRatio":-1,"downloadDir":"/volume1/Download",
             "address":"single.iso","doneDate":1700000000}]})"),
         0,
         R"({"success":true,"total_download_speed":2048,"total_upload_speed":"1 KB/s",
             "files":[
            {"id":1,"complete_time":0,"name":"Q \"x\" \\ back ✓ 日本","owner":"alice",
             "position":1,"queuePosition_active":1,"percent":0.5,"download":2048,"upload":1024,
             "eta":60,"status":"Error","error":5028,"share_ratio":50,
             "download_dir":"/Download/multi","size":100,"type":"BT"},
            {"id":2,"complete_time":)" +
             completed + R"(,"name":"single","owner":"bob","position":4,
             "queuePosition_active":1,"percent":1,"download":0,"upload":512,"eta":-1,
             "status":"Seeding","error":0,"share_ratio":0,"download_dir":"/Download","size":0,
             "type":"BT"}]})"},
        {"daemon errors 5 and 3",
         Reply(6, R"({"torrents":[{"id":1,"error":5,"status":4},{"id":2,"error":3,"status":0}]})"),
         0, R"({"files":[{"status":"Error","error":5041},{"status":"Error","error":5051}]})"},
        {"a joined path beyond 4095 characters",
         Reply(6, R"({"torrents":[{"id":1,"downloadDir":"/volume1/Download"},
                                  {"id":2,"downloadDir":")" +
                      long_dir + R"(","address":"x"}]})"),
         -75, R"({"files":[{"id":1,"download_dir":"/Download"},{"id":2}]})"},
        {"joined paths of 4,095 and 4,096 characters",
         Reply(6, R"({"torrents":[{"id":1,"downloadDir":")" + Dir_Of_Joined_Length(4095) +
                      R"(","address":"x"},{"id":2,"downloadDir":")" + Dir_Of_Joined_Length(4096) +
                      R"(","address":"x"}]})"),
         -75,
         R"({"files":[{"id":1,"download_dir":")" + Dir_Of_Joined_Length(4095).substr(8) +
             R"("},{"id":2}]})"},
        {"numbers at the ends of their range saturate", Reply(6, R"({"torrents":[
            {"id":1,"queuePosition":9223372036854775807,"rateDownload":9223372036854775807},
            {"id":2,"queuePosition":0,"rateDownload":9223372036854775807}]})"),
         0,
         R"({"total_download_speed":9223372036854775807,
             "files":[{"position":9223372036854775807},{"position":1}]})"},
        {"a repeated key counts at its first place; a field of another kind counts as absent",
         Reply(6, R"({"torrents":[
            {"id":7,"id":8,"name":5,"user-name":"carol","user-name":"dave","queuePosition":"x",
             "rateDownload":true,"rateUpload":"7","files":{"length":1},"fileStats":[],
             "hashString":"abc","hashString":"def","status":0,"error":0}]})"),
         0,
         R"({"total_download_speed":1,"files":[{"id":7,"name":"","owner":"carol","position":1,
             "download":1,"upload":0,"size":0,"hash":"abc","status":"Stopped"}]})"},
        {"fields are read as a look-up by key reads them", Reply(6, R"({"torrents":[
            {"id":1,"status":0,"percentDone":"1","name":"a\u0000b","files":[{"length":5},7,
             {"length":true},{"length":4}],"fileStats":[{"wanted":"true"},{"wanted":1},
             {"wanted":1},{"wanted":2}],"downloadDir":"/volume1/Download","address":"multi"},
            {"id":2,"status":0,"percentDone":true,"uploadRatio":"0.5"},
            {"id":3,"status":2,"recheckProgress":"0.45"},
            {"id":4,"status":6,"leftUntilDone":true,"hashString":""},
            5]})"),
         0,
         R"x({"files":[{"id":1,"status":"Finished","percent":1,"name":"a","size":6,
             "download_dir":"/Download/multi"},
            {"id":2,"status":"Stopped","percent":0,"share_ratio":50},
            {"id":3,"status":"Verifying (45%)"},{"id":4,"status":"Uploading"},
            {"id":0,"status":"Stopped","position":1,"queuePosition_active":1,"name":"",
             "owner":""}]})x"},
        {"no torrents", Reply(6, "{}"), 0,
         R"({"success":true,"files":[],"total_download_speed":0})"},
    };
    // The size 6 in the look-up row adds up like this: 5 counts because the text "true" is taken
    // as wanted, the entry 7 is no dictionary and adds nothing, a length of true adds 1, and the 4
    // is left out because 2 is not taken as wanted. The bare 5 among the torrents still yields a
    // record, filled with defaults.
    for (const Golden& g : rows)
        Check(g);
}

// With 0 the finish time equals the daemon's value, so only the run with 8 can show a missing
// offset. A "doneDate" of 0 must stay 0 in both.
INSTANTIATE_TEST_SUITE_P(UtcAndEightHoursEast, RpcReplyZoneTest, testing::Values(0, 8));

// A list with many torrents in one download folder reads the folder's entries instead of
// looking at each name: what each torrent shows must stay what a look at its own path gives
// (folders, files, links to either, names not there, names that reach further down).
TEST_F(RpcReplyTest, ManyTorrentsInOneFolderShowTheirOwnFolders) {
    // This makes "multi/sub" a folder below an entry of the download folder, while "multi/absent"
    // has the same form but nothing behind it.
    root.Make_Dir("/volume1/Download/multi/sub");
    // The link's target is the path under the test root. A bare "/volume1/..." would be followed
    // from the machine's own root and miss the test's folder.
    ASSERT_EQ(symlink(root.Path("/volume1/Download/multi").c_str(),
                      root.Path("/volume1/Download/to-folder").c_str()),
              0);
    // A link to a file has to be shown like the file itself, so the type of the link's target
    // decides, not the fact that the entry is a link.
    ASSERT_EQ(symlink(root.Path("/volume1/Download/single.iso").c_str(),
                      root.Path("/volume1/Download/to-file").c_str()),
              0);
    // A name that leads to a folder, directly or through a link, is added to the shown path; the
    // others show the download folder alone. "multi" stands in the table twice, so a repeated name
    // must get the same answer again.
    const struct {
        const char* address;
        const char* shown;
    } torrents[] = {
        {"absent-1", "/Download"},     {"absent-2", "/Download"},
        {"absent-3", "/Download"},     {"absent-4", "/Download"},
        {"absent-5", "/Download"},     {"absent-6", "/Download"},
        {"absent-7", "/Download"},     {"multi", "/Download/multi"},
        {"single.iso", "/Download"},   {"to-folder", "/Download/to-folder"},
        {"to-file", "/Download"},      {"multi/sub", "/Download/multi/sub"},
        {"multi/absent", "/Download"}, {"absent-8", "/Download"},
        {"multi", "/Download/multi"},
    };
    std::string list;
    std::string expected;
    // Ids follow the order of the table from 1 on. "absent-8" is the 14th entry, and the second
    // half of the test looks for id 14, so inserting an entry before it means changing that
    // number.
    int id = 0;
    for (const auto& t : torrents) {
        ++id;
        list += std::string(list.empty() ? "" : ",") + R"({"id":)" + std::to_string(id) +
                R"(,"downloadDir":"/volume1/Download","address":")" + t.address + R"("})";
        expected += std::string(expected.empty() ? "" : ",") + R"({"id":)" + std::to_string(id) +
                    R"(,"download_dir":")" + t.shown + R"("})";
    }
    // Lists are compared element by element, so this also requires the records to come out in the
    // order of the daemon's list.
    Check({"one folder, many torrents", Reply(6, R"({"torrents":[)" + list + "]}"), 0,
           R"({"files":[)" + expected + "]}"});
    // A folder made after the listing was read is not seen by that list, but by the next.
    root.Make_Dir("/volume1/Download/absent-8");
    // Only the entry with id 14 changes between the two lists. The searched text includes the
    // closing quote, so it fits only the bare "/Download". If the text were not found, replace
    // would throw, as find would give a position beyond the end.
    Check({"the next list", Reply(6, R"({"torrents":[)" + list + "]}"), 0,
           R"({"files":[)" +
               expected.replace(expected.find(R"("id":14,"download_dir":"/Download")"),
                                strlen(R"("id":14,"download_dir":"/Download")"),
                                R"("id":14,"download_dir":"/Download/absent-8")") +
               "]}"});
}

// Reads the number from g_ptResponse itself rather than from the printed reply, with one zone on
// either side of UTC.
TEST_F(RpcReplyTest, CompleteTimeIsShownInLocalTime) {
    // The offset is what must be added to UTC, in seconds. Its sign is the opposite of the one in
    // the TZ text: "CST-8" adds 28800, and "EST5" takes 18000 away.
    struct Zone {
        const char* tz;
        long offset;
    } const zones[] = {{"UTC0", 0}, {"CST-8", 8 * 3600}, {"EST5", -5 * 3600}};
    // The zones change within one process, so an offset remembered from the first reply would fail
    // at the second zone.
    for (const Zone& z : zones) {
        SCOPED_TRACE(z.tz);
        setenv("TZ", z.tz, 1);
        tzset();
        const std::string body =
            Reply(6, R"({"torrents":[{"id":1,"doneDate":1700000000},{"id":2,"doneDate":0}]})");
        ASSERT_EQ(Cx_Response_Handle(body.c_str(), body.size()), 0);
        cx_benc* files = nullptr;
        ASSERT_TRUE(cx_bencDictFindList(g_ptResponse, "files", &files));
        int64_t shown = 0;
        ASSERT_TRUE(cx_bencDictFindInt(cx_bencListChild(files, 0), "complete_time", &shown));
        EXPECT_EQ(shown, 1700000000 + z.offset);
        // The second torrent has no finish time. Its 0 must not be moved by the offset, or it
        // would be shown as 28800 under "CST-8".
        ASSERT_TRUE(cx_bencDictFindInt(cx_bencListChild(files, 1), "complete_time", &shown));
        EXPECT_EQ(shown, 0);
    }
}

// Only wanted files count as downloaded: "multi/sub/a" adds 512 bytes, and "b" is complete but not
// wanted and adds 0, which gives "512 B". A file of length 0 is shown as complete, with 1, as
// there is nothing to divide by.
TEST_F(RpcReplyTest, TorrentDetail) {
    // The torrent's own name is cut from the front of a file name, so "multi/sub/a" becomes
    // "sub/a", while "b" has no such front and stays. Tracker counts of -1 are taken as 0 before
    // they are added up: 3 and -1 give 3 seeds, -1 and 4 give 4 peers.
    const Golden rows[] = {
        {"files and trackers",
         Reply(7, R"({"torrents":[{"name":"multi","downloadDir":"/volume1/Download",
             "dateCreated":1600000000,"secondsDownloading":3600,"eta":59,"percentDone":0.5,
             "uploadedEver":2048,"uploadRatio":1.5,"rateDownload":1024,"rateUpload":0,
             "torrentFile":"/usr/local/Vantorium/pelloran/etc/torrents/multi.torrent",
             "files":[{"name":"multi/sub/a","length":1024,"bytesCompleted":512},
                      {"name":"b","length":4096,"bytesCompleted":4096},
                      {"name":"multi/empty","length":0,"bytesCompleted":0}],
             "fileStats":[{"wanted":true},{"wanted":false},{"wanted":true}],
             "trackerStats":[{"id":0,"announce":"http://t1/a","seederCount":3,"leecherCount":-1,
                              "nextAnnounceTime":99,"lastAnnounceResult":"Success"},
                             {"id":1,"announce":"udp://t2","seederCount":-1,"leecherCount":4,
                              "nextAnnounceTime":7}]}]})"),
         0,
         R"({"success":true,"name":"multi","download_dir":"/Download","create_date":1600000000,
             "time_elapsed":"1 hour","remaining_time":"59 seconds","downloaded":"512 B",
             "uploaded":"2.00 KB","seeds":3,"peers":4,"share_ratio":150,"download_speed":"1 KB/s",
             "upload_speed":"0 KB/s",
             "torrentFile":"/usr/local/Vantorium/pelloran/etc/torrents/multi.torrent",
             "files":[
               {"file_id":0,"file_name":"sub/a","file_wanted":true,"file_size":1024,
                "file_downloaded":512,"file_percent":0.5},
               {"file_id":1,"file_name":"b","file_wanted":false,"file_size":4096,
                "file_downloaded":0,"file_percent":0},
               {"file_id":2,"file_name":"empty","file_wanted":true,"file_size":0,
                "file_downloaded":0,"file_percent":1}],
             "tracker":[
               {"seeds":3,"peers":0,"tracker_id":0,"tracker_next_update":99,
                "tracker_name":"http://t1/a","tracker_stats":"Success"},
               {"seeds":0,"peers":4,"tracker_id":1,"tracker_next_update":7,
                "tracker_name":"udp://t2","tracker_stats":""}]})"},
        {"two torrents, the last one shown", Reply(7, R"({"torrents":[
             {"name":"a","downloadDir":"/volume1/Download","files":[{"name":"a","length":1}],
              "fileStats":[{"wanted":true}],"trackerStats":[{"id":0,"seederCount":1}]},
             {"name":"b","downloadDir":"/volume1/Public","files":[{"name":"b","length":2}],
              "fileStats":[{"wanted":true}],"trackerStats":[{"id":0,"seederCount":2}]}]})"),
         0,
         R"({"name":"b","download_dir":"/Public","seeds":2,
             "files":[{"file_id":0,"file_name":"a"},{"file_id":0,"file_name":"b"}],
             "tracker":[{"seeds":2}]})"},
        {"no download folder", Reply(7, R"({"torrents":[{"name":"x"}]})"), -1,
         R"({"success":true,"name":"x"})"},
    };
    // With two torrents in the reply, the single values and the trackers are those of the last
    // one, while the files of both are listed and numbered from 0 for each torrent. Without a
    // download folder the result is -1, but what was already filled in stays in the reply.
    for (const Golden& g : rows)
        Check(g);
}

TEST_F(RpcReplyTest, TorrentAdded) {
    const Golden rows[] = {
        {"added", Reply(8, R"({"torrent-added":{"id":5,"name":"n","hashString":"ab"}})"), 0,
         R"({"success":true,"id":5,"duplicate":false})"},
        {"duplicate", Reply(8, R"({"torrent-duplicate":{"name":"Old \"one\" ü"}})"), -239,
         R"({"success":false,"duplicate":true,"exist_name":"Old \"one\" ü"})"},
        {"duplicate with control characters",
         Reply(8, R"({"torrent-duplicate":{"name":"tab\tline\nbell\u0007\u001f"}})"), -239,
         R"({"success":false,"duplicate":true,"exist_name":"tab\tline\nbell\u0007\u001f"})"},
        {"neither", Reply(8, "{}"), -1, "{}"},
    };
    // A duplicate has a result of its own, -239, apart from the -1 of a reply that has neither
    // key. In that last case the web reply must be entirely empty, without even "success".
    for (const Golden& g : rows)
        Check(g);
}

TEST_F(RpcReplyTest, Preferences) {
    // A piece without braces and without a comma at either end. The rows put "{" before it and
    // continue with a comma, the ratio, the encryption and "}".
    const std::string settings = R"("download-queue-size":4,"seedRatioLimited":true,
        "download-dir":"/volume1/Download","incomplete-dir":"/share/USB1/inc",
        "script-torrent-done-enabled":false,"dht-enabled":true,"speed-limit-down-enabled":true,
        "speed-limit-down":100,"speed-limit-up-enabled":false,"speed-limit-up":50,
        "peer-limit-global":240,"peer-limit-per-torrent":60)";
    // The ratio is shown in hundredths and has to be rounded. As a double, 0.29 times 100 is
    // slightly below 29, so cutting off the fraction would give 28. The encryption words map to 2
    // for "required", 1 for "preferred" and 0 for "tolerated".
    const Golden rows[] = {
        {"ratio 1.1, required encryption",
         Reply(12, "{" + settings + R"(,"seedRatioLimit":1.1,"encryption":"required"})"), 0,
         R"({"success":true,"max_dl_number":4,"enable_share_ratio":true,"share_ratio":110,
             "default_dl_dir":"/Download","incomplete_dir":"/USB1/inc","enable_apns":false,
             "enable_encryption":2,"enable_dht":true,"enable_max_dl_rate":true,
             "max_dl_rate":100,"enable_max_up_rate":false,"max_up_rate":50,"max_conn":240,
             "max_conn_per_peer":60})"},
        {"ratio 2, preferred",
         Reply(12, "{" + settings + R"(,"seedRatioLimit":2,"encryption":"preferred"})"), 0,
         R"({"share_ratio":200,"enable_encryption":1})"},
        {"ratio 0.29, tolerated",
         Reply(12, "{" + settings + R"(,"seedRatioLimit":0.29,"encryption":"tolerated"})"), 0,
         R"({"share_ratio":29,"enable_encryption":0})"},
        {"no download folder", Reply(12, R"({"incomplete-dir":"/volume1/x"})"), -1,
         R"({"success":true})"},
    };
    // The first row also covers both kinds of path: "/volume1/Download" loses "/volume1", and
    // "/share/USB1/inc" loses "/share". In the last row "success" is true although the result is
    // -1, so the two have to be looked at separately.
    for (const Golden& g : rows)
        Check(g);
}

TEST_F(RpcReplyTest, ScheduleComesFromTheAppFiles) {
    // The two schedule speeds differ, 40 down and 20 up, so a mix-up of the directions would be
    // noticed in the reply.
    root.Write(DEREV_CONF_FILE,
               "[Pelloran]\nBtPort = 51413\nBtRpcPort = 9999\nEnableAutoRemove = 0\n"
               "EnableSchedule = 1\nEnableGuide = 0\nEnableHttpFtpSpeedLimit = 0\n"
               "HttpFtpSpeedLimit = 0\nScheduleDownSpeed = 40\nScheduleUpSpeed = 20\n");
    // The daemon's own reply plays no part.
    const std::string body = Reply(22, R"({"alt-speed-enabled":true})");
    // Check is not used for this reply, because the test also needs the lengths of lists and the
    // absence of a key, which Matches cannot express.
    ASSERT_EQ(Cx_Response_Handle(body.c_str(), body.size()), 0);
    json_object* actual = Printed_Reply();
    json_object* expected = json_tokener_parse(
        R"({"success":true,"enable_scheduler":1,"max_upload_speed":20,"max_download_speed":40})");
    std::string where;
    EXPECT_TRUE(Matches(expected, actual, &where)) << where << json_object_to_json_string(actual);
    // Each day must come with one entry for each of the 24 hours. The entries themselves are not
    // compared.
    for (const char* day : {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}) {
        json_object* hours = nullptr;
        // This has to be an ASSERT, since the next line takes the length of the list and must not
        // be reached with a null pointer.
        ASSERT_TRUE(json_object_object_get_ex(actual, day, &hours)) << day;
        EXPECT_EQ(json_object_array_length(hours), 24u) << day;
    }
    // Matches passes over extra keys, so the absence is tested directly. Giving json-c a null
    // pointer for the value only asks whether the key exists.
    EXPECT_FALSE(json_object_object_get_ex(actual, "alt-speed-enabled", nullptr));
    json_object_put(expected);
    json_object_put(actual);

    // The same body is used again without the settings file. The result is still 0, and only
    // "success" turns to false.
    unlink(root.Path(DEREV_CONF_FILE).c_str());
    Check({"no app settings", body, 0, R"({"success":false})"});
}

TEST_F(RpcReplyTest, SpeedStateAndFailures) {
    // In the speed state "alt-speed-time-enabled" comes out as "enable_scheduler", while the other
    // keys keep their names. A failure text from the daemon is passed on in "error_msg" with the
    // code 5401. The tags 24 and -1 lie on either side of the accepted range and must both be
    // refused.
    const Golden rows[] = {
        {"speed state", Reply(23, R"({"alt-speed-enabled":true,"alt-speed-time-enabled":false,
             "alt-speed-time-begin":540,"alt-speed-time-end":1020,"alt-speed-time-day":127,
             "alt-speed-down":50,"alt-speed-up":0})"),
         0,
         R"({"alt-speed-enabled":true,"enable_scheduler":false,"alt-speed-time-begin":540,
             "alt-speed-time-end":1020,"alt-speed-time-day":127,"alt-speed-down":50,
             "alt-speed-up":0})"},
        {"no data for a start", Reply(0, "{}"), 0, "{}"},
        {"failure text", R"({"arguments":{},"result":"no location \\ \"here\"","tag":10})", -1,
         R"({"success":false,"error_code":5401,"error_msg":"no location \\ \"here\""})"},
        {"not JSON", "<h1>500</h1>", -1, "{}"},
        {"no result", R"({"arguments":{},"tag":0})", -1, "{}"},
        {"no tag", R"({"arguments":{},"result":"success"})", -1, "{}"},
        {"tag beyond the table", Reply(24, "{}"), -1, "{}"},
        {"negative tag", Reply(-1, "{}"), -1, "{}"},
        // A list's records are made while its reply is read: none of them stays when the reply
        // turns out to fail.
        {"a list's failure text",
         R"({"arguments":{"torrents":[{"id":1}]},"result":"busy","tag":6})", -1,
         R"({"success":false,"error_code":5401,"error_msg":"busy"})"},
        {"a list cut short", R"({"arguments":{"torrents":[{"id":1}]},"result":"success","tag":6)",
         -1, "{}"},
        {"a list's tag as a text",
         R"({"arguments":{"torrents":[{"id":1}]},"result":"success","tag":"6"})", -1, "{}"},
    };
    // The rows share g_ptResponse, so their order adds to the test: "not JSON" follows a row that
    // leaves an error text, and its "{}" fails if anything of that text remains.
    for (const Golden& g : rows)
        Check(g);
}

}  // namespace
