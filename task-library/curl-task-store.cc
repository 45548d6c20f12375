/*
 * Changes the task store on disk for processes other than the one that downloads. Public calls
 * hand an edit callback to Curl_Store_Edit, which locks the file, loads it, runs the callback on
 * the parsed root and writes the result back only if the callback returns 0. No transfer is
 * touched here: starting, stopping and deleting just write a status into the task's record, for
 * the manager to pick up when it merges the store.
 */
#include "task-library/curl-task-store.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "nas/nas.h"
#include "nas/owner.h"

namespace {

// Splits the id list in place; pieces that are not numbers read as 0 (no task has id 0).
std::vector<long> Split_Ids(char* ids) {
    std::vector<long> out;
    if (ids == nullptr)
        return out;
    char* save = nullptr;
    // strtok_r skips empty pieces and strtol stops at the first non-digit, so "3,,7x" gives 3 and
    // 7.
    for (char* piece = strtok_r(ids, ",", &save); piece != nullptr;
         piece = strtok_r(nullptr, ",", &save))
        out.push_back(strtol(piece, nullptr, 10));
    return out;
}

bool Listed(const std::vector<long>& ids, int id) {
    for (long listed : ids)
        if (listed == id)
            return true;
    return false;
}

// What to write into every record whose id is listed. A stop, for example, carries
// CURL_STATUS_STOPPED, -1 and false, so the delete mode and the last error stay.
struct Id_Request {
    std::vector<long> ids;
    int status;
    int delete_mode;  // -1: leave it
    bool clear_error;
};

// Ids without a task are passed over silently: the result is 0 even if nothing matched, and -1
// only when the store has no task list.
int Apply_Id_Request(json_object* root, void* ctx) {
    const auto* request = static_cast<const Id_Request*>(ctx);
    json_object* tasks = nullptr;
    if (!Json_Dict_Find_List(root, CURL_KEY_TASKS, &tasks))
        return -1;
    const int count = Json_List_Length(tasks);
    for (int i = 0; i < count; ++i) {
        json_object* task = Json_List_Get(tasks, i);
        int id = 0;
        if (!Json_Dict_Find_Int(task, "id", &id) || !Listed(request->ids, id))
            continue;
        Json_Dict_Add_Int(task, "status", request->status);
        if (request->clear_error)
            Json_Dict_Add_Int(task, "error", 0);
        if (request->delete_mode >= 0)
            Json_Dict_Add_Int(task, "delete-mode", request->delete_mode);
    }
    return 0;
}

int Add_Tasks(json_object* root, void* ctx) {
    json_object* files = static_cast<json_object*>(ctx);
    json_object* tasks = nullptr;
    long long seq = 0;
    if (!Json_Dict_Find_List(root, CURL_KEY_TASKS, &tasks) ||
        !Json_Dict_Find_Int64(root, CURL_KEY_ID_SEQ, &seq))
        return -1;
    // Numbering restarts once the list is empty. With a stored sequence of 7, two new files get 8
    // and 9 if tasks remain, but 1 and 2 if none do, so an id is unique only among the tasks
    // present.
    if (Json_List_Length(tasks) == 0)
        seq = 0;
    const int count = Json_List_Length(files);
    for (int i = 0; i < count; ++i) {
        json_object* copy = Json_Obj_Dup(Json_List_Get(files, i));
        // An entry that is not a dict is dropped before the sequence advances, so it uses up no
        // id.
        if (copy == nullptr || !Json_Is_Dict(copy)) {
            Json_Free(copy);
            continue;
        }
        Json_Dict_Add_Int(copy, "id", ++seq);
        // Failing here makes Curl_Store_Edit skip the write, so the files already added by this
        // call are not stored either.
        if (Json_List_Add(tasks, copy) != 0)
            return -12;
    }
    Json_Dict_Add_Int(root, CURL_KEY_ID_SEQ, seq);
    return 0;
}

// Visits every task record of the store; missing when the store has no task list.
template <typename Visit>
int For_Each_Task(json_object* root, int missing, Visit visit) {
    json_object* tasks = nullptr;
    if (!Json_Dict_Find_List(root, CURL_KEY_TASKS, &tasks))
        return missing;
    const int count = Json_List_Length(tasks);
    for (int i = 0; i < count; ++i)
        visit(Json_List_Get(tasks, i));
    return 0;
}

int Requeue_Downloading(json_object* root, void*) {
    return For_Each_Task(root, -1, [](json_object* task) {
        int status = 0;
        if (Json_Dict_Find_Int(task, "status", &status) && status == CURL_STATUS_DOWNLOADING) {
            Json_Dict_Add_Int(task, "status", CURL_STATUS_QUEUED);
            Json_Dict_Add_Int(task, "error", 0);
        }
    });
}

// Records are only marked for removal, not taken out of the list; a record without an owner never
// matches.
int Remove_Owner_Tasks(json_object* root, void* ctx) {
    const char* user = static_cast<const char*>(ctx);
    return For_Each_Task(root, -61, [user](json_object* task) {
        const char* owner = nullptr;
        if (Json_Dict_Find_Str(task, "owner", &owner) && strcmp(owner, user) == 0) {
            Json_Dict_Add_Int(task, "status", CURL_STATUS_REMOVE);
            Json_Dict_Add_Int(task, "delete-mode", 0);
        }
    });
}

int Add_Owner(json_object* root, void*) {
    return For_Each_Task(root, -61, [](json_object* task) {
        json_object* owner = nullptr;
        if (!Json_Dict_Find_Obj(task, "owner", &owner))
            Json_Dict_Add_Str(task, "owner", "admin");
    });
}

int Id_Operation(char* ids, int status, int delete_mode, bool clear_error) {
    // The request can live on the stack because the edit runs before Curl_Store_Edit returns.
    Id_Request request{Split_Ids(ids), status, delete_mode, clear_error};
    return Curl_Store_Edit(Apply_Id_Request, &request, -37);
}

}  // namespace

// Returns lock_error if the lock is not had in time, -12 when out of memory, -61 for a store that
// cannot be read or is not a dict, otherwise the result of the edit or of the write.
int Curl_Store_Edit(int (*edit)(json_object* root, void* ctx), void* ctx, int lock_error) {
    const std::string path = Nas_Path(CURL_DOWNLOAD_STORE);
    // Taken before the read and kept through the write, so that two processes editing at once
    // cannot overwrite each other's change.
    File_Lock_Guard lock;
    if (lock.Take(path.c_str(), CURL_STORE_LOCK_WAIT_MS) != 0)
        return lock_error;
    json_object* root = nullptr;
    int rc = Json_From_File(path.c_str(), &root);
    // With no file yet the edit gets a new dict. The edits in this file find no task list in it
    // and fail, so they do not create a store.
    if (rc == -2) {
        root = Json_Dict_Init();
        rc = root == nullptr ? -12 : 0;
    }
    if (rc == 0 && !Json_Is_Dict(root))
        rc = -61;
    if (rc == 0) {
        rc = edit(root, ctx);
        if (rc == 0) {
            const size_t slash = path.rfind('/');
            Nas_Make_Folders(path.substr(0, slash).c_str(), 0755);
            rc = Json_To_File_Mode(path.c_str(), root, CURL_STORE_MODE);
        }
    } else if (rc != -12) {
        rc = -61;
    }
    Json_Free(root);
    return rc;
}

int DEREV_Download_Add(json_object* args) {
    json_object* files = nullptr;
    if (args == nullptr || !Json_Dict_Find_List(args, "file-list", &files))
        return -1;
    return Curl_Store_Edit(Add_Tasks, files, -37);
}

int DEREV_Download_Start(char* ids) {
    return Id_Operation(ids, CURL_STATUS_QUEUED, -1, true);
}

int DEREV_Download_Stop(char* ids) {
    return Id_Operation(ids, CURL_STATUS_STOPPED, -1, false);
}

// A negative mode leaves the record's delete mode as it was.
int DEREV_Download_Delete(char* ids, int mode) {
    return Id_Operation(ids, CURL_STATUS_REMOVE, mode, false);
}

int DEREV_Download_Requeue_All(void) {
    return Curl_Store_Edit(Requeue_Downloading, nullptr, -37);
}

int DEREV_Download_Delete_User_All_Tasks(const char* user) {
    // The edit passes the name straight to strcmp, so null has to be refused first.
    if (user == nullptr)
        return -22;
    return Curl_Store_Edit(Remove_Owner_Tasks, const_cast<char*>(user), -16);
}

int DEREV_Download_Add_Default_Owner(void) {
    return Curl_Store_Edit(Add_Owner, nullptr, -16);
}
