#include "daemons/utility/auto-remove.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <set>
#include <string>

#include "nas/nas.h"
#include "task-library/benc-ptr.h"
#include "task-library/complete-pass.h"
#include "task-library/complete.h"
#include "task-library/corvexd-interface.h"
#include "task-library/curl-task-store.h"
#include "task-library/daemon-control.h"
#include "task-library/rpc-dispatch.h"
#include "task-library/torrent-query.h"
#include "task-library/user-settings.h"

namespace {

using User_Set = std::set<std::string>;

// The users whose automatic removal is on: 0, or the per-user file's read result.
int Auto_Remove_Users(User_Set* users) {
    _T_USER_SETTING_* list = nullptr;
    const int count = Get_DEREV_User_Setting_Conf(&list, nullptr);
    if (count < 0)
        return count;
    for (const _T_USER_SETTING_* u = list; u != nullptr; u = u->next)
        if (u->enable_auto_remove && u->user_name != nullptr)
            users->insert(u->user_name);
    User_Setting_Free(list);
    return 0;
}

// ----------------------------------------------------------------------------- HTTP/FTP

// Store edit: finished tasks of the users are handed to the download manager for removal
// with their data kept. Answers 1 (nothing to save) when no task changed.
int Mark_Finished_Tasks(json_object* root, void* ctx) {
    const User_Set& users = *static_cast<const User_Set*>(ctx);
    json_object* tasks = nullptr;
    if (!Json_Dict_Find_List(root, CURL_KEY_TASKS, &tasks))
        return 1;
    bool changed = false;
    const int count = Json_List_Length(tasks);
    for (int i = 0; i < count; ++i) {
        json_object* task = Json_List_Get(tasks, i);
        int status = 0;
        const char* owner = nullptr;
        if (!Json_Dict_Find_Int(task, "status", &status) || status != CURL_STATUS_FINISHED ||
            !Json_Dict_Find_Str(task, "owner", &owner) || users.count(owner) == 0)
            continue;
        Json_Dict_Add_Int(task, "status", CURL_STATUS_REMOVE);
        Json_Dict_Add_Int(task, "delete-mode", 0);
        changed = true;
    }
    return changed ? 0 : 1;
}

int Remove_Finished_Downloads(User_Set& users) {
    const int rc = Curl_Store_Edit(Mark_Finished_Tasks, &users, DEREV_ERR_LOCK);
    return rc == 1 ? 0 : rc;
}

// ----------------------------------------------------------------------------- torrents

std::string Text_Of(json_object* record, const char* key) {
    const char* text = nullptr;
    return Json_Dict_Find_Str(record, key, &text) && text != nullptr ? text : "";
}

// Moved to its destination by the completion pass, by the record of this very torrent (a
// record of an earlier torrent under the same id has another info-hash).
bool At_Destination(const char* id, const std::string& hash) {
    int moved = 0;
    if (DEREV_Get_Complete_Conf_Value_Bool(DEREV_KEY_MOVED, id, moved) != 0 || !moved)
        return false;
    char recorded[64] = "";
    DEREV_Get_Complete_Conf_Value_String(DEREV_KEY_HASH, id, recorded, sizeof recorded);
    return recorded[0] == '\0' || hash.empty() || strcasecmp(recorded, hash.c_str()) == 0;
}

// An automatic extraction that has not run yet needs the torrent's record.
bool Extraction_Pending(const char* id) {
    int automatic = 0;
    int done = 0;
    if (DEREV_Get_Extract_Conf_Value_Bool("enable_auto_extract", id, automatic) != 0 || !automatic)
        return false;
    return DEREV_Get_Extract_Conf_Value_Bool("is_done", id, done) != 0 || !done;
}

// The share done, written as an integer or a real.
double Percent_Of(json_object* torrent) {
    json_object* value = nullptr;
    if (!Json_Dict_Find_Obj(torrent, "percent", &value) || value == nullptr)
        return 0;
    if (!json_object_is_type(value, json_type_double) && !json_object_is_type(value, json_type_int))
        return 0;
    return json_object_get_double(value);
}

bool Finished(json_object* torrent, const User_Set& users, int* id) {
    return users.count(Text_Of(torrent, "owner")) != 0 && Percent_Of(torrent) >= 1.0 &&
           Json_Dict_Find_Int(torrent, "id", id) && *id > 0;
}

// Removes one torrent as the web API's removal does, keeping its data: 0 or the request's
// result.
int Remove_Torrent(const char* id) {
    DEREV_Id_To_Remove_File(id, 0);
    DEREV_Id_To_Remove_Torrent_In_Extract_File(id);
    cx_benc* out = nullptr;
    const int rc = DEREV_Torrent_Remove(&out, id, 0);
    Benc_Ptr reply(out);
    return rc;
}

int Remove_Finished_Torrents(const User_Set& users) {
    // The torrent daemon is stopped when idle; looking for work must not start it again.
    if (!Is_Process_Existed(CX_DAEMON_PROGRAM))
        return 0;
    json_object* list = nullptr;
    int rc = Torrent_Query_List(&list);
    if (rc != 0) {
        Json_Free(list);
        return rc;
    }
    json_object* files = nullptr;
    int removed = 0;
    const int count = Json_Dict_Find_List(list, "files", &files) ? Json_List_Length(files) : 0;
    for (int i = 0; i < count; ++i) {
        json_object* torrent = Json_List_Get(files, i);
        int number = 0;
        if (!Finished(torrent, users, &number))
            continue;
        char id[24];
        snprintf(id, sizeof id, "%d", number);
        if (!At_Destination(id, Text_Of(torrent, "hash")) || Extraction_Pending(id))
            continue;
        if (Remove_Torrent(id) == 0)
            ++removed;
    }
    Json_Free(list);
    if (removed > 0)
        DEREV_Tell_File_Handle_Daemon_To_Close_Corvex();
    return 0;
}

}  // namespace

int Auto_Remove_Tasks(void) {
    User_Set users;
    int rc = Auto_Remove_Users(&users);
    if (rc != 0 || users.empty())
        return rc;
    rc = Remove_Finished_Downloads(users);
    const int torrents = Remove_Finished_Torrents(users);
    return rc != 0 ? rc : torrents;
}
