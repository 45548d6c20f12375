// The manager's save against requests other processes wrote after its last load: a task added
// meanwhile is kept, and a stop, start or removal request on a known task wins over the
// manager's own state.
#include <gtest/gtest.h>

#include <string>

#include "nas/nas.h"
#include "task-library/curl-download.h"
#include "task-library/curl-task-store.h"
#include "tests/nas/temp-root.h"

namespace {

const char kStore[] = "/usr/local/Vantorium/pelloran/etc/plugin.conf.d/curl-download.json";

// A task as the manager holds it after a load that saw it with this status.
_T_DOWNLOAD_DATA_* Loaded(int id, int status) {
    auto* task = new _T_DOWNLOAD_DATA_();
    task->id = id;
    task->url = "http://127.0.0.1/f" + std::to_string(id);
    task->file_name = "f" + std::to_string(id);
    task->download_dir = "/Download";
    task->owner = "alice";
    task->status = status;
    task->synced_status = status;
    return task;
}

std::string States(const Temp_Nas_Root& root) {
    json_object* doc = nullptr;
    EXPECT_EQ(Json_From_File(root.Path(kStore).c_str(), &doc), 0);
    json_object* tasks = nullptr;
    std::string out;
    if (doc != nullptr && Json_Dict_Find_List(doc, CURL_KEY_TASKS, &tasks)) {
        for (int i = 0; i < Json_List_Length(tasks); ++i) {
            int id = 0, status = 0, mode = 0;
            Json_Dict_Find_Int(Json_List_Get(tasks, i), "id", &id);
            Json_Dict_Find_Int(Json_List_Get(tasks, i), "status", &status);
            out += (out.empty() ? "" : " ") + std::to_string(id) + ":" + std::to_string(status);
            if (Json_Dict_Find_Int(Json_List_Get(tasks, i), "delete-mode", &mode) && mode)
                out += ":m" + std::to_string(mode);
        }
    }
    Json_Free(doc);
    return out;
}

TEST(ManagerSave, KeepsWhatOtherProcessesWroteSinceTheLoad) {
    Temp_Nas_Root root;
    // The manager loaded tasks 1 to 4 (1 and 2 queued, 3 and 4 downloading), then started 1.
    _T_DOWNLOAD_DATA_* t1 = Loaded(1, CURL_STATUS_QUEUED);
    t1->next = Loaded(2, CURL_STATUS_QUEUED);
    t1->next->next = Loaded(3, CURL_STATUS_DOWNLOADING);
    t1->next->next->next = Loaded(4, CURL_STATUS_DOWNLOADING);
    g_ptDownloadData = t1;
    t1->status = CURL_STATUS_DOWNLOADING;
    // Meanwhile the web API stopped 1, removed 3 with its data and added 5 and 6.
    root.Write(kStore, R"({"download-id-seq": 6, "keep": 1, "download-tasks": [
        {"id": 1, "status": 0}, {"id": 2, "status": 2}, {"id": 3, "status": 4, "delete-mode": 1},
        {"id": 4, "status": 1}, {"id": 5, "status": 2, "url": "http://127.0.0.1/new"},
        {"id": 6, "status": 2}]})");
    Curl_Download_Save_Setting(false);
    EXPECT_EQ(States(root), "1:0 2:2 3:4:m1 4:1 5:2 6:2");
    EXPECT_EQ(t1->status, CURL_STATUS_STOPPED);
    EXPECT_EQ(t1->next->next->status, CURL_STATUS_REMOVE);
    EXPECT_EQ(t1->next->next->delete_mode, 1);

    // Saved again with nothing new from outside, the manager's own changes stand; a task just
    // taken out of the list is not brought back from the file.
    t1->next->status = CURL_STATUS_FINISHED;
    _T_DOWNLOAD_DATA_* removed = t1->next->next;
    t1->next->next = removed->next;
    removed->next = nullptr;
    Download_Task_Free(removed);
    Curl_Download_Save_Setting(false, 3);
    EXPECT_EQ(States(root), "1:0 2:3 4:1 5:2 6:2");
    // Written for a restart, downloading tasks are queued ones.
    Curl_Download_Save_Setting(true);
    EXPECT_EQ(States(root), "1:0 2:3 4:2 5:2 6:2");
    json_object* doc = nullptr;
    ASSERT_EQ(Json_From_File(root.Path(kStore).c_str(), &doc), 0);
    int keep = 0;
    EXPECT_TRUE(Json_Dict_Find_Int(doc, "keep", &keep));
    Json_Free(doc);

    Download_Task_Free(g_ptDownloadData);
    g_ptDownloadData = nullptr;
}

}  // namespace
