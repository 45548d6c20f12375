#include "task-library/extract.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "libcorvex/variant-interface.h"
#include "nas/nas.h"
#include "task-library/app-settings.h"
#include "task-library/complete.h"
#include "task-library/extract-run.h"
#include "task-library/torrent-query.h"
#include "nas/owner.h"

namespace {

constexpr size_t kPathLen = 4096;
constexpr size_t kPasswordsLen = 4096;

const char* const kArchiveTypes[] = {"7z",  "zip", "gzip", "gz",  "rar", "tar",
                                     "wim", "cab", "cpio", "bz2", "xz",  "tgz"};

int Int_Of(json_object* dict, const char* key, int fallback) {
    int value = fallback;
    if (!Json_Dict_Find_Int(dict, key, &value)) {
        int flag = 0;
        if (Json_Dict_Find_Bool(dict, key, &flag))
            value = flag;
    }
    return value;
}

double Percent_Of(json_object* dict) {
    double value = 0;
    if (!Json_Dict_Find_Double(dict, "percent", &value)) {
        int whole = 0;
        if (Json_Dict_Find_Int(dict, "percent", &whole))
            value = whole;
    }
    return value;
}

// The owner's three extraction settings into a record.
void Copy_Owner_Settings(json_object* record, const std::string& owner) {
    int auto_extract = 0;
    int auto_remove = 0;
    char passwords[kPasswordsLen] = "";
    DEREV_Get_Extract_Setting_Conf_Value_Int("enable_auto_extract", owner.c_str(), &auto_extract);
    DEREV_Get_Extract_Setting_Conf_Value_Int("enable_auto_remove_after_complete", owner.c_str(),
                                             &auto_remove);
    if (DEREV_Get_Extract_Setting_Conf_Value_Str("passwords", owner.c_str(), passwords,
                                                 sizeof passwords) != 0)
        passwords[0] = '\0';
    Json_Dict_Add_Int(record, "enable_auto_extract", auto_extract);
    Json_Dict_Add_Int(record, "enable_auto_remove_after_complete", auto_remove);
    Json_Dict_Add_Str(record, "passwords", passwords);
}

json_object* New_Record(json_object* torrent, bool first_of_list) {
    json_object* record = Json_Dict_Init();
    int id = 0;
    Json_Dict_Find_Int(torrent, "id", &id);
    const std::string title = complete_file::Text(torrent, "name");
    const std::string owner = complete_file::Text(torrent, "owner");
    long long complete_time = 0;
    Json_Dict_Find_Int64(torrent, "complete_time", &complete_time);
    Json_Dict_Add_Int(record, "id", id);
    Json_Dict_Add_Str(record, "title", title.c_str());
    if (first_of_list) {
        Json_Dict_Add_Str(record, "owner", owner.c_str());
        Json_Dict_Add_Double(record, "percent", Percent_Of(torrent));
    } else {
        Json_Dict_Add_Double(record, "percent", Percent_Of(torrent));
        Json_Dict_Add_Str(record, "owner", owner.c_str());
    }
    if (first_of_list) {
        Json_Dict_Add_Int(record, "is_extracted", 0);
        Json_Dict_Add_Int(record, "is_done", 0);
        Json_Dict_Add_Int(record, "complete_time", complete_time);
    } else {
        Json_Dict_Add_Int(record, "complete_time", complete_time);
        Json_Dict_Add_Int(record, "is_extracted", 0);
        Json_Dict_Add_Int(record, "is_done", 0);
    }
    Copy_Owner_Settings(record, owner);
    return record;
}

int Find_By(json_object* files, const char* key, json_object* torrent) {
    const int count = Json_List_Length(files);
    for (int i = 0; i < count; ++i) {
        json_object* record = Json_List_Get(files, i);
        if (strcmp(key, "title") == 0) {
            if (complete_file::Text(record, "title") == complete_file::Text(torrent, "name"))
                return i;
        } else if (Int_Of(record, "id", -1) == Int_Of(torrent, "id", -2)) {
            return i;
        }
    }
    return -1;
}

int Save_List(json_object* list) {
    File_Lock_Guard lock;
    if (lock.Take(DEREV_EXTRACT_LIST_FILE, DEREV_COMPLETE_LOCK_WAIT_MS) != 0)
        return DEREV_ERR_LOCK;
    return complete_file::Save_Extract_List(list);
}

// A name from the torrent daemon that can stand as one path component.
bool Is_Plain_Name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool Has_Entries(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    bool found = false;
    while (const dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            found = true;
            break;
        }
    closedir(dir);
    return found;
}

// Whether a run's result folder is a temporary folder of its own (not the target itself).
bool Is_Temp_Folder(const std::string& folder, const std::string& tar_dir) {
    char target[kPathLen] = "";
    return Get_Phy_Path(tar_dir.c_str(), target, sizeof target) == 0 && folder != target;
}

// Runs the tool with no password, then with each stored one, until one succeeds; the temporary
// folder of the success, or "" when every run failed (their folders removed).
std::string Extract_With_Passwords(const std::string& owner, const std::string& tar_dir,
                                   const std::string& title, const std::string& passwords) {
    std::vector<std::string> tries = {""};
    size_t start = 0;
    while (!passwords.empty() && start <= passwords.size()) {
        const size_t comma = passwords.find(',', start);
        tries.push_back(passwords.substr(
            start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    for (const std::string& password : tries) {
        _FILE_EXTRACTING_OP_ op{tar_dir.c_str(), title.c_str(),    0, nullptr,
                                tar_dir.c_str(), password.c_str(), 1};
        char temp[kPathLen] = "";
        const int rc = File_Explorer_Extract_File_To_Temp_File(owner.c_str(), temp, &op);
        if (rc == 0 && Has_Entries(temp))
            return temp;
        // A failed try leaves nothing behind, so the next try starts clean.
        if (temp[0] != '\0' && Check_Folder(temp) == 1 && Is_Temp_Folder(temp, tar_dir))
            Remove_Folder_Tree(temp);
    }
    return std::string();
}

// The first free name of save_path/base, base(1), base(2)...
std::string Free_Output_Folder(const std::string& save_path, const std::string& base) {
    std::string candidate = save_path + "/" + base;
    struct stat st {};
    for (int n = 1; lstat(candidate.c_str(), &st) == 0; ++n) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, "(%d)", n);
        candidate = save_path + "/" + base + suffix;
    }
    return candidate;
}

// One record's extraction, after its checks; the record is done whatever the outcome.
void Extract_Record(json_object* record) {
    char id[16];
    snprintf(id, sizeof id, "%d", Int_Of(record, "id", -1));
    char tar_dir[kPathLen] = "";
    char save_path[kPathLen] = "";
    DEREV_Get_Complete_Conf_Value_String(DEREV_KEY_TAR_DIR, id, tar_dir, sizeof tar_dir);
    DEREV_Get_Complete_Conf_Value_String(DEREV_KEY_SAVE_PATH, id, save_path, sizeof save_path);
    const std::string title = complete_file::Text(record, "title");
    const std::string owner = complete_file::Text(record, "owner");
    const std::string save = Nas_Path(save_path);
    T_NAS_USER user{};
    if (!Is_Plain_Name(title) || tar_dir[0] == '\0' || save_path[0] == '\0' ||
        Nas_Get_User_By_Name(owner.c_str(), &user) != 0)
        return;
    const std::string temp =
        Extract_With_Passwords(owner, tar_dir, title, complete_file::Text(record, "passwords"));
    if (temp.empty())
        return;
    const std::string output = Free_Output_Folder(save, title.substr(0, title.rfind('.')));
    if (mkdir(output.c_str(), 0777) == 0) {
        chmod(output.c_str(), 0777);
        if (lchown(output.c_str(), static_cast<uid_t>(user.uid), static_cast<gid_t>(user.gid)) !=
            0) {
            // The folder stays root's; its mode still lets the user in.
        }
        if (Move_Recursive_Without_Overwrite(temp.c_str(), output.c_str()) == 0 &&
            Int_Of(record, "enable_auto_remove_after_complete", 0) == 1)
            unlink((save + "/" + title).c_str());
    }
    Remove_Folder_Tree(temp.c_str());
}

}  // namespace

int DEREV_Is_Archive_Name(const char* name) {
    if (name == nullptr)
        return 0;
    const char* dot = strrchr(name, '.');
    if (dot == nullptr)
        return 0;
    for (const char* type : kArchiveTypes)
        if (strncmp(dot + 1, type, strlen(type)) == 0)
            return 1;
    return 0;
}

int DEREV_Put_Torrent_List_Info_To_Json(json_object* torrents, json_object* list, int by_title) {
    json_object* files = nullptr;
    if (list == nullptr || !Json_Dict_Find_List(list, "files", &files))
        return -1;
    bool changed = false;
    std::set<int> ids;
    const int count = torrents != nullptr ? Json_List_Length(torrents) : 0;
    const int taken = count < DEREV_EXTRACT_MAX_TORRENTS ? count : DEREV_EXTRACT_MAX_TORRENTS;
    for (int i = 0; i < taken; ++i) {
        json_object* torrent = Json_List_Get(torrents, i);
        const int id = Int_Of(torrent, "id", -1);
        ids.insert(id);
        const std::string name = complete_file::Text(torrent, "name");
        if (!DEREV_Is_Archive_Name(name.c_str()))
            continue;
        if (Json_List_Length(files) == 0) {
            Json_List_Add(files, New_Record(torrent, true));
            changed = true;
            continue;
        }
        const int index = Find_By(files, by_title ? "title" : "id", torrent);
        if (index < 0) {
            Json_List_Add(files, New_Record(torrent, false));
            changed = true;
            continue;
        }
        json_object* record = Json_List_Get(files, index);
        if (by_title) {
            if (Int_Of(record, "id", -1) != id) {
                Json_Dict_Add_Int(record, "id", id);
                changed = true;
            }
            continue;
        }
        if (complete_file::Text(record, "title") != name) {
            Json_Dict_Add_Str(record, "title", name.c_str());
            changed = true;
        }
        if (Percent_Of(torrent) >= 1.0 && Percent_Of(record) < 1.0) {
            Copy_Owner_Settings(record, complete_file::Text(record, "owner"));
            Json_Dict_Add_Double(record, "percent", 1.0);
            changed = true;
        }
    }
    if (taken != Json_List_Length(files)) {
        for (int i = 0; i < Json_List_Length(files);) {
            if (ids.count(Int_Of(Json_List_Get(files, i), "id", -1)) == 0) {
                Json_List_Remove(files, i);
                changed = true;
            } else {
                ++i;
            }
        }
    }
    return changed ? Save_List(list) : 0;
}

int DEREV_Put_Torrent_List_Info_To_BencList(struct cx_benc* torrents, json_object* list,
                                            int by_title) {
    json_object* parsed = nullptr;
    if (torrents != nullptr) {
        int len = 0;
        char* text = cx_bencToStr(torrents, CX_FMT_JSON_LEAN, &len);
        if (text != nullptr)
            Json_From_String(text, &parsed);
        cx_free(text);
    }
    const int rc = DEREV_Put_Torrent_List_Info_To_Json(parsed, list, by_title);
    Json_Free(parsed);
    return rc;
}

int DEREV_Check_File_To_Extract(json_object* list) {
    json_object* files = nullptr;
    if (list == nullptr || !Json_Dict_Find_List(list, "files", &files))
        return -1;
    bool changed = false;
    const int count = Json_List_Length(files);
    for (int i = 0; i < count; ++i) {
        json_object* record = Json_List_Get(files, i);
        if (Int_Of(record, "is_done", 0) == 1)
            continue;
        if (Percent_Of(record) < 1.0 || Int_Of(record, "is_extracted", 0) != 0)
            continue;
        if (Int_Of(record, "enable_auto_extract", 0) == 1) {
            char id[16];
            snprintf(id, sizeof id, "%d", Int_Of(record, "id", -1));
            int moved = 0;
            if (DEREV_Get_Complete_Conf_Value_Bool(DEREV_KEY_MOVED, id, moved) != 0 || !moved)
                continue;  // not at its destination yet: a later pass tries again
            Extract_Record(record);
            Json_Dict_Add_Int(record, "is_extracted", 1);
        }
        Json_Dict_Add_Int(record, "is_done", 1);
        changed = true;
    }
    return changed ? Save_List(list) : count;
}

int DEREV_Extract_Daemon(json_object* list, int first_pass) {
    json_object* reply = nullptr;
    const int rc = Torrent_Query_List(&reply);
    json_object* torrents = nullptr;
    if (rc == 0 && Json_Dict_Find_List(reply, "files", &torrents))
        DEREV_Put_Torrent_List_Info_To_Json(torrents, list, first_pass);
    Json_Free(reply);
    if (rc != 0)
        return rc;
    return DEREV_Check_File_To_Extract(list);
}
