// The extraction list and the tool's output, without running the tool: which names are
// archives, what an output says, the repair of zip entry names, and how the list follows the
// torrent daemon's list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "nas/nas.h"
#include "task-library/complete.h"
#include "task-library/extract-run.h"
#include "task-library/extract.h"
#include "tests/extraction/extract-fixture.h"

namespace {

TEST(Archive_Name, ByTheTextAfterTheLastDot) {
    const struct {
        const char* name;
        int archive;
    } cases[] = {{"Film.zip", 1}, {"show.part1.rar", 1}, {"a.tar.gz", 1}, {"a.tgz", 1},
                 {"x.7z", 1},     {"movie.mkv", 0},      {"a.7z.001", 0}, {"README", 0},
                 {"A.ZIP", 0},    {"b.tar.bz2", 1},      {"c.xz", 1},     {"d.cpio", 1},
                 {"e.wim", 1},    {"f.cab", 1},          {"g.gzip", 1},   {"h.zipx", 1}};
    for (const auto& c : cases)
        EXPECT_EQ(c.archive, DEREV_Is_Archive_Name(c.name)) << c.name;
}

TEST(Tool_Output, Verdicts) {
    const struct {
        const char* output;
        int verdict;
    } cases[] = {
        {"Everything is Ok\n", 0},
        {"Extracting archive: a.zip\n--\nPath = a.zip\n\nERROR: Wrong password : x.txt\n\n", -217},
        {"ERROR: Wrong pa\bpassword : x\n", 0},
        {"ERROR: Wrong passwordd\b : x\n", -217},
        {"ERROR: Wrong password : x\nSub items Errors: 1\n", -217},
        {"Cannot open encrypted archive. Wrong password?\n", -217},
        {"data error in ENCRYPTED file\n", -217},
        {"Sub items Errors: 2\n", -1},
        {"Can not open file as archive\n", -1},
        {"errno=28 : No space left on device\nSub items Errors: 1\n", -28},
        {"Disk quota exceeded\n", -122},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.verdict, Have_Any_Errors_While_Extracting(c.output)) << c.output;
}

// A zip entry name made of UTF-8-encoded byte values is read in the NAS code page.
TEST(Restore_Name, ReadsSingleByteNamesInTheCodePage) {
    Temp_Nas_Root root;
    root.Write("/etc/nas.conf", "[Basic]\nCodePage = en\n");
    EXPECT_STREQ("CP437", DEREV_Nas_Char_Set());
    char* out = nullptr;
    ASSERT_EQ(1, Is_A_Restore_Name("caf\xC2\x82", &out));  // CP437 0x82 is e acute
    EXPECT_STREQ("caf\xC3\xA9", out);
    free(out);
    out = nullptr;
    EXPECT_EQ(0, Is_A_Restore_Name("plain.txt", &out));
    EXPECT_EQ(0, Is_A_Restore_Name("\xE6\x97\xA5.txt", &out));  // a real UTF-8 name stays
    EXPECT_EQ(0, Is_A_Restore_Name("", &out));
    // Overlong forms of "/" and "." never make a repaired name leave its folder.
    EXPECT_EQ(0, Is_A_Restore_Name("..\xC0\xAF..\xC0\xAF\xC2\x82"
                                   "etc",
                                   &out));
    EXPECT_EQ(nullptr, out);
    _MOVE_FILE_ hostile{strdup("/t/dir/\xC0\xAE\xC0\xAE"), nullptr};
    EXPECT_EQ(0, Get_Dest_Path_Via_Source_Path(&hostile));
    EXPECT_STREQ("/t/dir/\xC0\xAE\xC0\xAE", hostile.destination);
    Release_Move_Item(&hostile);
    _MOVE_FILE_ item{strdup("/t/dir/caf\xC2\x82"), nullptr};
    EXPECT_EQ(1, Get_Dest_Path_Via_Source_Path(&item));
    EXPECT_STREQ("/t/dir/caf\xC3\xA9", item.destination);
    Release_Move_Item(&item);
    _MOVE_FILE_ bare{strdup("noslash"), nullptr};
    EXPECT_EQ(-22, Get_Dest_Path_Via_Source_Path(&bare));
    Release_Move_Item(&bare);
    root.Write("/etc/nas.conf", "[Basic]\nCodePage = ZH-TW\n");
    EXPECT_STREQ("big5", DEREV_Nas_Char_Set());
    root.Write("/etc/nas.conf", "[Basic]\nCodePage = UTF-8\n");
    EXPECT_STREQ("utf-8", DEREV_Nas_Char_Set());
}

class Extract_List : public testing::Test {
protected:
    Extract_Root root;
    json_object* list = json_tokener_parse("{\"files\": []}");
    ~Extract_List() override { json_object_put(list); }

    int Put(const char* torrents, int by_title) {
        json_object* parsed = json_tokener_parse(torrents);
        const int rc = DEREV_Put_Torrent_List_Info_To_Json(parsed, list, by_title);
        json_object_put(parsed);
        return rc;
    }
    std::string Ids() {
        std::string out;
        json_object* files = nullptr;
        Json_Dict_Find_List(list, "files", &files);
        for (int i = 0; i < Json_List_Length(files); ++i) {
            int id = 0;
            Json_Dict_Find_Int(Json_List_Get(files, i), "id", &id);
            out += std::to_string(id) + " ";
        }
        return out;
    }
};

TEST_F(Extract_List, FollowsTheTorrentList) {
    // The list holds archive passwords: one found readable by all is the owner's alone after
    // its next save.
    const std::string file = root.Path(DEREV_EXTRACT_LIST_FILE);
    root.Write(DEREV_EXTRACT_LIST_FILE, R"({"files": []})");
    ASSERT_EQ(0, chmod(file.c_str(), 0644));
    ASSERT_EQ(0, Put(R"([{"id": 1, "name": "a.zip", "owner": "alice", "percent": 0.5},
                         {"id": 2, "name": "b.mkv", "owner": "alice", "percent": 1.0},
                         {"id": 3, "name": "c.rar", "owner": "bob", "percent": 1.0}])",
                     0));
    EXPECT_EQ("1 3 ", Ids());
    // The saved file holds the same.
    json_object* saved = root.List();
    EXPECT_STREQ(json_object_to_json_string(list), json_object_to_json_string(saved));
    json_object_put(saved);
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // A re-added torrent with a new id is found by its title on the daemon's first pass.
    ASSERT_EQ(0, Put(R"([{"id": 7, "name": "a.zip", "owner": "alice", "percent": 0.5},
                         {"id": 3, "name": "c.rar", "owner": "bob", "percent": 1.0}])",
                     1));
    EXPECT_EQ("7 3 ", Ids());
    // An empty torrent list drops every record.
    ASSERT_EQ(0, Put("[]", 0));
    EXPECT_EQ("", Ids());
    EXPECT_EQ(-1, DEREV_Put_Torrent_List_Info_To_Json(nullptr, nullptr, 0));
}

}  // namespace
