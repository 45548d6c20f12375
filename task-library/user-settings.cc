#include "task-library/user-settings.h"

#include <errno.h>
#include <json-c/json.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libcorvex/variant-interface.h"
#include "nas/json-file.h"
#include "nas/lock.h"
#include "nas/process.h"
#include "nas/register.h"
#include "nas/root.h"
#include "nas/share.h"
#include "nas/text.h"
#include "nas/owner.h"
#include "nas/user.h"
#include "task-library/daemon-control.h"
#include "task-library/owned-path.h"

namespace {

constexpr int kLockWaitMs = 15000;
constexpr int kWaitSeconds = 11;
constexpr int kAckPollMs = 20;
constexpr int kPathSize = 4096;
constexpr int kErrNotJson = -61;

// Loads the per-user file: a missing file is an empty dictionary when missing_ok, else -61.
int Load_Users(Json_Ptr& doc, bool missing_ok) {
    json_object* loaded = nullptr;
    int rc = Json_From_File(Nas_Path(DEREV_USER_SETTING_FILE).c_str(), &loaded);
    doc.reset(loaded);
    if (rc == -ENOENT && missing_ok) {
        doc.reset(Json_Dict_Init());
        return doc ? 0 : -ENOMEM;
    }
    if (rc == 0 && !Json_Is_Dict(doc.get()))
        rc = kErrNotJson;
    return rc == 0 ? 0 : (rc == -ENOENT ? kErrNotJson : rc);
}

// Takes the per-user file's lock, then loads the file (missing: empty): 0, -16 (the lock), or
// the load's result.
int Lock_And_Load(File_Lock_Guard& lock, Json_Ptr& doc) {
    if (lock.Take(DEREV_USER_SETTING_FILE, kLockWaitMs) != 0)
        return -EBUSY;
    return Load_Users(doc, true);
}

int Save_Users(json_object* doc) {
    return Json_To_File(Nas_Path(DEREV_USER_SETTING_FILE).c_str(), doc);
}

// A flag as stored: a boolean, or an integer written by another version.
bool Find_Flag(json_object* dict, const char* key, int* out) {
    return Json_Dict_Find_Bool(dict, key, out) || Json_Dict_Find_Int(dict, key, out);
}

char* Dup_Or_Null(const char* text) {
    return text != nullptr ? strdup(text) : nullptr;
}

// The record of one entry: 0, or -237 for the first missing key. The incomplete folder may be
// absent: a user saved without one must still be readable.
int Entry_To_Record(const char* user, json_object* entry, _T_USER_SETTING_** out) {
    int auto_remove = 0;
    int watch_enabled = 0;
    const char* watch = nullptr;
    const char* incomplete = nullptr;
    const char* download = nullptr;
    if (!Find_Flag(entry, "enable_auto_remove", &auto_remove) ||
        !Find_Flag(entry, "watch-dir-enabled", &watch_enabled) ||
        !Json_Dict_Find_Str(entry, "watch-dir", &watch))
        return DEREV_ERR_ENTRY_LACKS_KEY;
    Json_Dict_Find_Str(entry, "incomplete-dir", &incomplete);
    if (!Json_Dict_Find_Str(entry, "download-dir", &download))
        return DEREV_ERR_ENTRY_LACKS_KEY;
    auto* record = static_cast<_T_USER_SETTING_*>(calloc(1, sizeof(_T_USER_SETTING_)));
    if (record == nullptr)
        return -ENOMEM;
    record->enable_auto_remove = auto_remove;
    record->watch_dir_enabled = watch_enabled;
    record->watch_dir = strdup(watch);
    record->incomplete_dir = Dup_Or_Null(incomplete);
    record->download_dir = strdup(download);
    record->user_name = strdup(user);
    if (record->watch_dir == nullptr || record->download_dir == nullptr ||
        record->user_name == nullptr || (incomplete != nullptr && !record->incomplete_dir)) {
        User_Setting_Free(record);
        return -ENOMEM;
    }
    *out = record;
    return 0;
}

// path begins with the folder prefix as whole components ("/home" or "/home/...").
bool Has_Folder_Prefix(std::string_view path, std::string_view prefix) {
    return path.substr(0, prefix.size()) == prefix &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// The other form of a watch folder under the home folders: "/User Homes/x" and "/home/x" name
// the same place. Empty when there is none.
std::string Second_Watch_Form(std::string_view watch) {
    constexpr std::string_view kUserHomes = "/User Homes";
    constexpr std::string_view kHome = "/home";
    if (Has_Folder_Prefix(watch, kUserHomes))
        return std::string(kHome) + std::string(watch.substr(kUserHomes.size()));
    if (Has_Folder_Prefix(watch, kHome))
        return std::string(kUserHomes) + std::string(watch.substr(kHome.size()));
    return {};
}

// -290 when another user with a watch folder on has the watch folder in its second form;
// -237 when such a user's entry lacks its "watch-dir".
int Check_Watch_Folder_Not_Taken(json_object* doc, const _T_USER_SETTING_& setting) {
    const std::string second = Second_Watch_Form(setting.watch_dir ? setting.watch_dir : "");
    json_object_object_foreach(doc, name, entry) {
        if (strcmp(name, setting.user_name) == 0 || !Json_Is_Dict(entry))
            continue;
        int enabled = 0;
        if (!Find_Flag(entry, "watch-dir-enabled", &enabled) || !enabled)
            continue;
        const char* watch = nullptr;
        if (!Json_Dict_Find_Str(entry, "watch-dir", &watch))
            return DEREV_ERR_ENTRY_LACKS_KEY;
        if (!second.empty() && second == watch)
            return DEREV_ERR_WATCH_DIR_TAKEN;
    }
    return 0;
}

int Write_Entry(json_object* entry, const _T_USER_SETTING_& s) {
    int rc = Json_Dict_Add_Str(entry, "download-dir", s.download_dir);
    if (rc == 0)
        rc = Json_Dict_Add_Bool(entry, "watch-dir-enabled", s.watch_dir_enabled != 0);
    if (rc == 0)
        rc = Json_Dict_Add_Bool(entry, "ignore_other_user", s.ignore_other_user != 0);
    if (rc == 0)
        rc = Json_Dict_Add_Str(entry, "watch-dir", s.watch_dir ? s.watch_dir : "");
    if (rc == 0)
        rc = Json_Dict_Add_Bool(entry, "enable_auto_remove", s.enable_auto_remove != 0);
    if (rc == 0)
        rc = Json_Dict_Add_Int(entry, "script-torrent-done-enabled",
                               s.script_torrent_done_enabled ? 1 : 0);
    if (rc == 0)
        rc = Json_Dict_Add_Int(entry, "auth_type", s.user_id);
    if (rc == 0 && s.incomplete_dir != nullptr)
        rc = Json_Dict_Add_Str(entry, "incomplete-dir", s.incomplete_dir);
    return rc;
}

// A path with an empty, "." or ".." component never names a folder of a share.
bool Has_Dot_Component(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part == "." || part == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// Whether the user could create entries in the folder through file sharing as well: the folder
// reached from its share's folder with no link on the way, and its owner, group and mode letting
// the user write. The share's permission does not say so: an administrator may use every share,
// but writes as their own uid. 0, -2 (gone, or no folder any more) or -13.
int Check_Folder_Writable(const char* user, int user_id, const std::string& path) {
    T_NAS_USER found{};
    const bool by_name = user != nullptr && *user != '\0';
    if ((by_name ? Nas_Get_User_By_Name(user, &found) : Nas_Get_User_By_Uid(user_id, &found)) != 0)
        return -EACCES;
    const int rc = Owned_Folder_Writable_By(found.name, path);
    if (rc == -ENOENT || rc == -ENOTDIR)
        return -ENOENT;
    return rc == 0 ? 0 : -EACCES;
}

bool Ack_Exists() {
    return access(Nas_Path(DEREV_WATCH_ACK_FILE).c_str(), F_OK) == 0;
}

// A watch folder that is off is not used, but its share is still registered for the app and it
// may be switched on later: it must name a share's folder (or be empty). 0, -13 or -219.
int Check_Idle_Watch_Folder(const char* watch) {
    if (watch == nullptr || watch[0] == '\0')
        return 0;
    if (Has_Dot_Component(watch))
        return -EACCES;
    char resolved[kPathSize];
    const int rc = Get_Abs_Path_From_Virtual_Path(watch, resolved, sizeof resolved);
    if (rc == -EACCES)
        return -EACCES;
    return rc == 0 ? 0 : DEREV_ERR_NO_VIRTUAL_PATH;
}

// Appends a share name unless present: 1 appended, 290 already present, -1 failure.
int Add_Share_Folder_to_Array(std::vector<std::string>& names, const char* virtual_path) {
    char share[NAS_SHARE_NAME_LEN];
    if (Get_Share_Name_From_Path(virtual_path, share, sizeof share) != 0)
        return -1;
    for (const std::string& name : names)
        if (name == share)
            return 290;
    names.emplace_back(share);
    return 1;
}

void Add_Web_Folder(cx_benc* out, const char* web_name, json_object* entry, const char* key) {
    const char* value = "";
    Json_Dict_Find_Str(entry, key, &value);
    cx_bencDictAddStr(out, web_name, value);
}

void Add_Web_Flag(cx_benc* out, const char* web_name, json_object* entry, const char* key) {
    int value = 0;
    Find_Flag(entry, key, &value);
    cx_bencDictAddBool(out, web_name, value != 0);
}

// Under the per-user file's lock: the watch-folder check against the other users' entries,
// then the user's entry written and the file saved.
int Save_Entry(const _T_USER_SETTING_& setting) {
    File_Lock_Guard lock;
    Json_Ptr doc;
    int rc = Lock_And_Load(lock, doc);
    if (rc != 0)
        return rc;
    if (setting.watch_dir_enabled) {
        rc = Check_Watch_Folder_Not_Taken(doc.get(), setting);
        if (rc != 0)
            return rc;
    }
    json_object* entry = nullptr;
    if (!Json_Dict_Find_Dict(doc.get(), setting.user_name, &entry)) {
        entry = Json_Dict_Init();
        if (entry == nullptr || Json_Dict_Add_Dict(doc.get(), setting.user_name, entry) != 0)
            return -ENOMEM;
    }
    rc = Write_Entry(entry, setting);
    return rc != 0 ? rc : Save_Users(doc.get());
}

}  // namespace

void User_Setting_Free(_T_USER_SETTING_* list) {
    while (list != nullptr) {
        _T_USER_SETTING_* next = list->next;
        free(list->download_dir);
        free(list->watch_dir);
        free(list->incomplete_dir);
        free(list->user_name);
        free(list);
        list = next;
    }
}

int Get_DEREV_User_Setting_Conf(_T_USER_SETTING_** out, const char* user) {
    if (out == nullptr)
        return -EINVAL;
    *out = nullptr;
    Json_Ptr doc;
    int rc = Load_Users(doc, user == nullptr);
    if (rc != 0)
        return rc;
    if (user != nullptr) {
        json_object* entry = nullptr;
        if (!Json_Dict_Find_Dict(doc.get(), user, &entry))
            return kErrNotJson;
        rc = Entry_To_Record(user, entry, out);
        return rc == 0 ? 1 : rc;
    }
    _T_USER_SETTING_** tail = out;
    int count = 0;
    json_object_object_foreach(doc.get(), name, entry) {
        rc = Json_Is_Dict(entry) ? Entry_To_Record(name, entry, tail) : DEREV_ERR_ENTRY_LACKS_KEY;
        if (rc != 0) {
            User_Setting_Free(*out);
            *out = nullptr;
            return rc;
        }
        tail = &(*tail)->next;
        ++count;
    }
    return count;
}

int Set_DEREV_User_Setting(_T_USER_SETTING_* setting) {
    if (setting == nullptr || setting->user_name == nullptr || setting->user_name[0] == '\0')
        return -EINVAL;
    // The folders do not depend on the file: they are checked before its lock is taken, so
    // that other users' saves do not wait for the share and permission lookups.
    int rc = Check_User_Setting_Folders(setting);
    if (rc == 0)
        rc = Save_Entry(*setting);
    if (rc == 0 && setting->enable_auto_remove == 1)
        DEREV_Tell_TVK_Daemon_To_Open_Autoremove();
    return rc;
}

int Delete_DEREV_User_Setting(const char* user) {
    if (user == nullptr)
        return -EINVAL;
    File_Lock_Guard lock;
    Json_Ptr doc;
    int rc = Lock_And_Load(lock, doc);
    if (rc != 0)
        return rc;
    if (Json_Dict_Remove(doc.get(), user) != 0)
        return 0;  // nothing to remove
    return Save_Users(doc.get());
}

int Get_DEREV_User_Setting(struct cx_benc** out, const char* user, int user_id) {
    if (out == nullptr || user == nullptr)
        return -EINVAL;
    Json_Ptr doc;
    json_object* entry = nullptr;
    if (Load_Users(doc, false) != 0 || !Json_Dict_Find_Dict(doc.get(), user, &entry))
        return kErrNotJson;
    if (*out == nullptr) {
        *out = static_cast<cx_benc*>(calloc(1, sizeof(cx_benc)));
        if (*out == nullptr)
            return -ENOMEM;
        cx_bencInitDict(*out, 8);
    }
    Add_Web_Folder(*out, "default_dl_dir", entry, "download-dir");
    Add_Web_Folder(*out, "incomplete_dir", entry, "incomplete-dir");
    Add_Web_Folder(*out, "dropscout", entry, "watch-dir");
    Add_Web_Flag(*out, "enable_watch", entry, "watch-dir-enabled");
    Add_Web_Flag(*out, "enable_apns", entry, "script-torrent-done-enabled");
    Add_Web_Flag(*out, "ignore_other_user", entry, "ignore_other_user");
    Add_Web_Flag(*out, "enable_auto_remove", entry, "enable_auto_remove");

    const char* download = nullptr;
    const char* incomplete = nullptr;
    const char* watch = nullptr;
    int watch_enabled = 0;
    Json_Dict_Find_Str(entry, "download-dir", &download);
    Json_Dict_Find_Str(entry, "incomplete-dir", &incomplete);
    Json_Dict_Find_Str(entry, "watch-dir", &watch);
    Find_Flag(entry, "watch-dir-enabled", &watch_enabled);
    std::vector<const char*> failing;
    if (Check_Folder_Accessible(user, user_id, download, nullptr) != 0)
        failing.push_back("default_dl_dir");
    // No incomplete folder set is not a folder the user cannot use.
    if (incomplete != nullptr && Check_Folder_Accessible(user, user_id, incomplete, nullptr) != 0)
        failing.push_back("incomplete_dir");
    if (watch_enabled && Check_Folder_Accessible(user, user_id, watch, nullptr) != 0)
        failing.push_back("dropscout");
    if (!failing.empty()) {
        cx_benc* list = cx_bencDictAddList(*out, "error_forder", failing.size());
        for (const char* name : failing)
            cx_bencListAddStr(list, name);
    }
    return 0;
}

int Check_User_Setting_Folders(const _T_USER_SETTING_* s) {
    if (s == nullptr || s->user_name == nullptr || s->download_dir == nullptr)
        return -EINVAL;
    int rc = s->watch_dir_enabled
                 ? Check_Folder_Accessible(s->user_name, s->user_id, s->watch_dir, nullptr)
                 : Check_Idle_Watch_Folder(s->watch_dir);
    if (rc == 0)
        rc = Check_Folder_Accessible(s->user_name, s->user_id, s->download_dir, nullptr);
    if (rc == 0 && s->incomplete_dir != nullptr)
        rc = Check_Folder_Accessible(s->user_name, s->user_id, s->incomplete_dir, nullptr);
    return rc;
}

int Check_Folder_Accessible(const char* user, int user_id, const char* virtual_path,
                            const char* absolute_path) {
    if (virtual_path == nullptr && absolute_path == nullptr)
        return -EINVAL;
    char resolved[kPathSize];
    std::string path;
    if (absolute_path != nullptr) {
        if (Has_Dot_Component(absolute_path))
            return -EACCES;
        path = Nas_Path(absolute_path);
    } else {
        if (Has_Dot_Component(virtual_path))
            return -EACCES;
        const int rc = Get_Abs_Path_From_Virtual_Path(virtual_path, resolved, sizeof resolved);
        // A path that leaves its share through a link is no folder the user may use.
        if (rc == -EACCES)
            return -EACCES;
        if (rc != 0)
            return DEREV_ERR_NO_VIRTUAL_PATH;
        path = resolved;
    }
    if (Check_Folder(path.c_str()) != 1)
        return -ENOENT;
    const int level = Get_User_All_Perm_Info_Of_File(user_id, user, path.c_str());
    if (level < 0)
        return level;
    if (level != NAS_PERM_READ_WRITE)
        return -EACCES;
    return Check_Folder_Writable(user, user_id, path);
}

int Set_Dropscout(void) {
    int pid = -1;
    int rc = Check_Process(DEREV_WATCH_PID_FILE, &pid);
    if (rc != 0 && Start_Dropscout_Daemon(&pid) != 0)
        return rc;
    File_Lock_Guard lock;
    if (lock.Take(DEREV_USER_SETTING_FILE, kLockWaitMs) != 0)
        return -37;
    const std::string ack = Nas_Path(DEREV_WATCH_ACK_FILE);
    unlink(ack.c_str());
    if (kill(pid, SIGHUP) != 0)
        return -errno;
    // The daemon answers within moments, and every other save waits on the lock held here:
    // look often, but give it the whole 11 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    while (!Ack_Exists()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return -ETIMEDOUT;
        Sleep_MSec(kAckPollMs);
    }
    unlink(ack.c_str());
    return 0;
}

int Start_Dropscout_Daemon(int* pid) {
    char quoted[kPathSize];
    const std::string program = Nas_Path(DEREV_WATCH_DAEMON);
    int rc = Escaped_For_Single_Quote_Rounded_String(program.c_str(), quoted, sizeof quoted);
    if (rc != 0)
        return rc;
    Execute_Command(nullptr, "'%s' &", quoted);
    int found = -1;
    for (int attempt = 1;; ++attempt) {
        rc = Check_Process(DEREV_WATCH_PID_FILE, &found);
        if (rc == 0) {
            if (pid != nullptr)
                *pid = found;
            return 0;
        }
        if (attempt == kWaitSeconds)
            return rc;
        Sleep_MSec(1000);
    }
}

int DEREV_Regist_Share_Folder(void) {
    _T_USER_SETTING_* users = nullptr;
    const int count = Get_DEREV_User_Setting_Conf(&users, nullptr);
    if (count < 0)
        return count;
    std::vector<std::string> names;
    for (const _T_USER_SETTING_* u = users; u != nullptr; u = u->next) {
        for (const char* folder : {u->download_dir, u->watch_dir, u->incomplete_dir}) {
            // A folder not set (an empty watch folder, no incomplete folder) holds no share.
            if (folder == nullptr || folder[0] == '\0')
                continue;
            if (Add_Share_Folder_to_Array(names, folder) < 0) {
                User_Setting_Free(users);
                return -1;
            }
        }
    }
    User_Setting_Free(users);
    std::vector<const char*> list;
    for (const std::string& name : names)
        list.push_back(name.c_str());
    list.push_back(nullptr);  // the end marker
    const int rc =
        Set_Share_Register(DEREV_SHARE_REGISTER_KEY, static_cast<int>(names.size()), list.data());
    return rc > 0 ? 0 : rc;
}
