#include "daemons/watch-folder/watch-list.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <set>

#include "daemons/watch-folder/watch-log.h"
#include "nas/json-file.h"
#include "nas/root.h"
#include "nas/share.h"
#include "nas/owner.h"
#include "task-library/owned-path.h"
#include "task-library/user-settings.h"

namespace {

constexpr int kPathSize = 4096;
// Files written and closed, or moved in: the two ways a finished file arrives.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR;

// A flag as stored: a boolean, or an integer written by another version.
bool Read_Flag(json_object* dict, const char* key, int* out) {
    return Json_Dict_Find_Bool(dict, key, out) || Json_Dict_Find_Int(dict, key, out);
}

bool Read_Text(json_object* dict, const char* key, std::string& out) {
    const char* text = nullptr;
    if (!Json_Dict_Find_Str(dict, key, &text))
        return false;
    out = text;
    return true;
}

// The user's folders and flags into entry: false when one is missing. A user saved without an
// incomplete folder has none.
bool Read_Entry(const char* user, json_object* settings, _T_WATCH_ENTRY_& entry) {
    _T_WATCH_ENTRY_ read;
    read.user_name = user;
    if (!Read_Text(settings, "watch-dir", read.watch_dir) ||
        !Read_Text(settings, "download-dir", read.download_dir) ||
        !Read_Flag(settings, "ignore_other_user", &read.ignore_other_user) ||
        !Json_Dict_Find_Int(settings, "auth_type", &read.user_id)) {
        log_message("watch folder of %s: settings lack a key, left as they were\n", user);
        return false;
    }
    Read_Text(settings, "incomplete-dir", read.incomplete_dir);
    entry.ignore_other_user = read.ignore_other_user;
    entry.user_id = read.user_id;
    entry.user_name = read.user_name;
    entry.watch_dir = read.watch_dir;
    entry.download_dir = read.download_dir;
    entry.incomplete_dir = read.incomplete_dir;
    return true;
}

// 1 when the user's watch folder is on, 0 when off, -1 when the switch cannot be read.
int Watch_Enabled(json_object* settings) {
    int on = 0;
    if (!Json_Is_Dict(settings) || !Read_Flag(settings, "watch-dir-enabled", &on))
        return -1;
    return on ? 1 : 0;
}

std::string Fd_Path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Opens the entry's watch folder when its user could write there through file sharing: from its
// share's folder with no link on the way, and checked again on the very folder opened. The
// descriptor, or a negative result (-13: not the user's to write).
int Open_Watch_Folder(const _T_WATCH_ENTRY_& entry) {
    int rc = Check_Folder_Accessible(entry.user_name.c_str(), entry.user_id,
                                     entry.watch_dir.c_str(), nullptr);
    char absolute[kPathSize];
    if (rc == 0)
        rc = Get_Abs_Path_From_Virtual_Path(entry.watch_dir.c_str(), absolute, sizeof absolute);
    int fd = -1;
    if (rc == 0)
        rc = Owned_Open_Folder(absolute, &fd);
    if (rc != 0)
        return rc == -ELOOP ? -EACCES : rc;
    Unique_Fd folder(fd);
    rc = Watch_Entry_May_Write(entry, folder.get());
    return rc == 0 ? folder.release() : rc;
}

// Watches the entry's folder (anew; the same folder gives the same descriptor back): 0 or
// -errno, with descriptor -1.
int Add_Watch(int inotify_fd, _T_WATCH_ENTRY_& entry) {
    entry.wd = -1;
    const int fd = Open_Watch_Folder(entry);
    if (fd < 0) {
        entry.folder = Unique_Fd();
        if (fd == -EACCES)
            log_message("watch folder %s of %s: not a folder the user may write, ignored\n",
                        entry.watch_dir.c_str(), entry.user_name.c_str());
        else
            log_message("watch folder %s of %s cannot be watched (%d)\n", entry.watch_dir.c_str(),
                        entry.user_name.c_str(), fd);
        return fd;
    }
    entry.folder = Unique_Fd(fd);
    // Through the open descriptor: the watch is on the very folder just opened.
    const int wd = inotify_add_watch(inotify_fd, Fd_Path(fd).c_str(), kWatchMask);
    if (wd < 0) {
        const int rc = -errno;
        log_message("watch folder %s of %s cannot be watched (%d)\n", entry.watch_dir.c_str(),
                    entry.user_name.c_str(), rc);
        return rc;
    }
    entry.wd = wd;
    return 0;
}

// The entries of the new list: the old ones still on (updated), then the users new to it.
int Merge_Users(json_object* users, std::vector<_T_WATCH_ENTRY_>& old_entries,
                std::vector<_T_WATCH_ENTRY_>& merged) {
    int rc = 0;
    std::set<std::string> handled;
    for (_T_WATCH_ENTRY_& entry : old_entries) {
        json_object* settings = nullptr;
        if (!Json_Dict_Find_Dict(users, entry.user_name.c_str(), &settings) ||
            Watch_Enabled(settings) != 1)
            continue;
        if (!Read_Entry(entry.user_name.c_str(), settings, entry))
            rc = -1;
        handled.insert(entry.user_name);
        merged.push_back(std::move(entry));
    }
    json_object_object_foreach(users, user, settings) {
        if (handled.count(user) != 0)
            continue;
        const int on = Watch_Enabled(settings);
        if (on < 0) {
            log_message("watch folder of %s: cannot tell whether it is on\n", user);
            rc = -1;
        }
        _T_WATCH_ENTRY_ entry;
        if (on != 1)
            continue;
        if (Read_Entry(user, settings, entry))
            merged.push_back(std::move(entry));
        else
            rc = -1;
    }
    return rc;
}

}  // namespace

int Watch_List_Reload(_T_WATCH_LIST_* list) {
    json_object* read = nullptr;
    const int loaded = Json_From_File(Nas_Path(DEREV_USER_SETTING_FILE).c_str(), &read);
    Json_Ptr users(read);
    if (loaded == -ENOENT) {
        users.reset(Json_Dict_Init());
    } else if (loaded != 0 || !Json_Is_Dict(users.get())) {
        log_message("per-user settings unreadable (%d): watch list kept\n", loaded);
        return -1;
    }
    std::set<int> before;
    for (const _T_WATCH_ENTRY_& entry : list->entries)
        if (entry.wd >= 0)
            before.insert(entry.wd);
    std::vector<_T_WATCH_ENTRY_> merged;
    const int rc = Merge_Users(users.get(), list->entries, merged);
    list->entries = std::move(merged);
    std::set<int> after;
    for (_T_WATCH_ENTRY_& entry : list->entries)
        if (Add_Watch(list->inotify_fd, entry) == 0)
            after.insert(entry.wd);
    // A watch goes only when no entry uses it any more: users may share a folder.
    for (int wd : before)
        if (after.count(wd) == 0)
            inotify_rm_watch(list->inotify_fd, wd);
    return rc;
}

int Watch_Entry_May_Write(const _T_WATCH_ENTRY_& entry, int folder_fd) {
    Owned_User user{};
    const int rc = Owned_User_Of(entry.user_name.c_str(), &user);
    if (rc != 0)
        return rc == -ENOENT ? -EACCES : rc;
    return Owned_May_Create_In(folder_fd, user);
}

void Watch_List_Forget(_T_WATCH_LIST_* list, int wd) {
    for (_T_WATCH_ENTRY_& entry : list->entries) {
        if (entry.wd == wd) {
            entry.wd = -1;
            entry.folder = Unique_Fd();
        }
    }
}

void Watch_List_Clear(_T_WATCH_LIST_* list) {
    std::set<int> watched;
    for (const _T_WATCH_ENTRY_& entry : list->entries)
        if (entry.wd >= 0)
            watched.insert(entry.wd);
    for (int wd : watched)
        inotify_rm_watch(list->inotify_fd, wd);
    list->entries.clear();
}
