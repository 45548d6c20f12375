// The task store's request operations on a store file in a temporary NAS root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nas/nas.h"
#include "task-library/curl-task-store.h"
#include "tests/nas/temp-root.h"

namespace {

const char kStore[] = "/usr/local/Vantorium/pelloran/etc/plugin.conf.d/curl-download.json";

class Store : public ::testing::Test {
protected:
    Temp_Nas_Root root_;

    void Write(const std::string& json) { root_.Write(kStore, json); }

    json_object* Load() {
        json_object* doc = nullptr;
        EXPECT_EQ(Json_From_File(root_.Path(kStore).c_str(), &doc), 0);
        return doc;
    }

    // "id:status[:delete-mode]" of every task, in store order.
    std::string States() {
        json_object* doc = Load();
        json_object* tasks = nullptr;
        std::string out;
        if (doc != nullptr && Json_Dict_Find_List(doc, CURL_KEY_TASKS, &tasks)) {
            for (int i = 0; i < Json_List_Length(tasks); ++i) {
                json_object* t = Json_List_Get(tasks, i);
                int id = -9, status = -9, mode = -9, error = -9;
                Json_Dict_Find_Int(t, "id", &id);
                Json_Dict_Find_Int(t, "status", &status);
                out += (out.empty() ? "" : " ") + std::to_string(id) + ":" + std::to_string(status);
                if (Json_Dict_Find_Int(t, "delete-mode", &mode))
                    out += ":m" + std::to_string(mode);
                if (Json_Dict_Find_Int(t, "error", &error) && error != 0)
                    out += ":e" + std::to_string(error);
            }
        }
        Json_Free(doc);
        return out;
    }

    static json_object* Files(int count) {
        json_object* args = Json_Dict_Init();
        json_object* list = Json_List_Init();
        for (int i = 0; i < count; ++i) {
            json_object* t = Json_Dict_Init();
            Json_Dict_Add_Str(t, "url", ("http://127.0.0.1/f" + std::to_string(i)).c_str());
            Json_Dict_Add_Int(t, "status", CURL_STATUS_QUEUED);
            Json_Dict_Add_Int(t, "error", 0);
            Json_Dict_Add_Str(t, "owner", "alice");
            Json_List_Add(list, t);
        }
        Json_Dict_Add_List(args, "file-list", list);
        return args;
    }

    int Add(int count) {
        json_object* args = Files(count);
        const int rc = DEREV_Download_Add(args);
        Json_Free(args);
        return rc;
    }
};

const char kThree[] = R"({"download-id-seq": 3, "download-tasks": [
    {"id": 1, "status": 1, "error": 5607, "owner": "alice"},
    {"id": 2, "status": 1, "error": 0, "owner": "bob"},
    {"id": 3, "status": 2, "error": 0}]})";

TEST_F(Store, AddNumbersFromOneOnceTheStoreIsEmpty) {
    Write(R"({"download-id-seq": 40, "download-tasks": [], "keep": "me"})");
    ASSERT_EQ(Add(3), 0);
    EXPECT_EQ(States(), "1:2 2:2 3:2");
    ASSERT_EQ(Add(2), 0);
    EXPECT_EQ(States(), "1:2 2:2 3:2 4:2 5:2");
    json_object* doc = Load();
    int seq = 0;
    const char* keep = nullptr;
    EXPECT_TRUE(Json_Dict_Find_Int(doc, CURL_KEY_ID_SEQ, &seq));
    EXPECT_EQ(seq, 5);
    EXPECT_TRUE(Json_Dict_Find_Str(doc, "keep", &keep));
    Json_Free(doc);
}

TEST_F(Store, AddRefusesAStoreOrArgumentWithoutItsKeys) {
    const std::string no_seq = R"({"download-tasks": []})";
    Write(no_seq);
    EXPECT_EQ(Add(1), -1);
    EXPECT_EQ(root_.Read(kStore), no_seq);
    Write(R"({"download-id-seq": 0})");
    EXPECT_EQ(Add(1), -1);
    json_object* empty = Json_Dict_Init();
    EXPECT_EQ(DEREV_Download_Add(empty), -1);
    Json_Free(empty);
    EXPECT_EQ(DEREV_Download_Add(nullptr), -1);
}

TEST_F(Store, RequestsChangeOnlyTheListedTasks) {
    struct Case {
        const char* op;
        const char* ids;
        const char* expected;
    };
    const Case cases[] = {
        {"start", "1", "1:2 2:1 3:2"},         // error cleared
        {"start", "99", "1:1:e5607 2:1 3:2"},  // unknown id: nothing
        {"stop", "1,3", "1:0:e5607 2:1 3:0"},
        {"stop", "2,x,,7", "1:1:e5607 2:0 3:2"},
        {"delete0", "2", "1:1:e5607 2:4:m0 3:2"},
        {"delete1", "1,3", "1:4:m1:e5607 2:1 3:4:m1"},
        {"requeue", "", "1:2 2:2 3:2"},
        {"delete-user", "alice", "1:4:m0:e5607 2:1 3:2"},
    };
    for (const Case& c : cases) {
        Write(kThree);
        std::vector<char> ids(c.ids, c.ids + strlen(c.ids) + 1);
        const std::string op = c.op;
        int rc = -99;
        if (op == "start")
            rc = DEREV_Download_Start(ids.data());
        else if (op == "stop")
            rc = DEREV_Download_Stop(ids.data());
        else if (op == "delete0")
            rc = DEREV_Download_Delete(ids.data(), 0);
        else if (op == "delete1")
            rc = DEREV_Download_Delete(ids.data(), 1);
        else if (op == "requeue")
            rc = DEREV_Download_Requeue_All();
        else if (op == "delete-user")
            rc = DEREV_Download_Delete_User_All_Tasks(ids.data());
        EXPECT_EQ(rc, 0) << op << " " << c.ids;
        EXPECT_EQ(States(), c.expected) << op << " " << c.ids;
    }
}

TEST_F(Store, DefaultOwnerOnlyWhereThereIsNone) {
    Write(kThree);
    ASSERT_EQ(DEREV_Download_Add_Default_Owner(), 0);
    json_object* doc = Load();
    json_object* tasks = nullptr;
    ASSERT_TRUE(Json_Dict_Find_List(doc, CURL_KEY_TASKS, &tasks));
    const char* owners[] = {"alice", "bob", "admin"};
    for (int i = 0; i < 3; ++i) {
        const char* owner = nullptr;
        ASSERT_TRUE(Json_Dict_Find_Str(Json_List_Get(tasks, i), "owner", &owner));
        EXPECT_STREQ(owner, owners[i]);
    }
    Json_Free(doc);
}

TEST_F(Store, AMissingOrBrokenFileIsLeftAlone) {
    char ids[] = "1";
    EXPECT_EQ(DEREV_Download_Start(ids), -1);
    EXPECT_EQ(DEREV_Download_Requeue_All(), -1);
    EXPECT_EQ(DEREV_Download_Add_Default_Owner(), -61);
    EXPECT_EQ(DEREV_Download_Delete_User_All_Tasks("alice"), -61);
    EXPECT_EQ(Check_File(root_.Path(kStore).c_str()), 0);
    Write("{\"download-tasks\": [");
    EXPECT_EQ(DEREV_Download_Stop(ids), -61);
    EXPECT_EQ(root_.Read(kStore), "{\"download-tasks\": [");
}

TEST_F(Store, ALockHeldElsewhereFailsWithoutAChange) {
    Write(kThree);
    int fd = -1;
    ASSERT_EQ(Get_File_Lock(root_.Path(kStore).c_str(), 0, &fd), 0);
    char ids[] = "2";
    EXPECT_EQ(DEREV_Download_Stop(ids), -37);
    Release_File_Lock(fd);
    EXPECT_EQ(States(), "1:1:e5607 2:1 3:2");
}

}  // namespace
