#pragma once
// The watch list of dropscout: one entry per user whose watch folder is on in the per-user
// file, in the file's order, each with the inotify watch of its folder. Users who watch the same
// folder share one watch descriptor; a watch is removed only when no entry uses it any more.
#include <string>
#include <vector>

#include "nas/owner.h"

struct _T_WATCH_ENTRY_ {
    int wd = -1;                // inotify watch descriptor; -1: no watch (receives no events)
    int ignore_other_user = 0;  // files of other owners are ignored
    int user_id = 0;            // "auth_type"
    std::string user_name;
    std::string watch_dir;  // virtual folders
    std::string download_dir;
    std::string incomplete_dir;
    // The watch folder itself, opened through the task library's walker when its watch was
    // added: files are opened below it, so a folder renamed or replaced by a link afterwards
    // never leads anywhere else.
    Unique_Fd folder;
};

struct _T_WATCH_LIST_ {
    int inotify_fd = -1;
    std::vector<_T_WATCH_ENTRY_> entries;  // in list order
};

// Brings the list in line with the per-user file: entries of users gone or switched off leave,
// the others take over their folders and flags, new users are appended; every entry's watch is
// added anew (a folder still watched keeps its descriptor and its pending events). A watch folder
// the user may not use (no read-write access to its share, a link on the way, a folder whose
// owner, group and mode do not let the user create in it) is not watched. 0, or -1
// when the file could not be read (the list stays as it was) or a user's entry lacks a key
// (that user is skipped and keeps an entry it had).
int Watch_List_Reload(_T_WATCH_LIST_* list);

// 0 when the entry's user may create entries in the folder (its owner, group and mode, as file
// sharing would let the user), -13 otherwise; another negative result when the user cannot be
// looked up.
int Watch_Entry_May_Write(const _T_WATCH_ENTRY_& entry, int folder_fd);

// An entry's watch is gone (its folder was removed): entries with that descriptor get -1.
void Watch_List_Forget(_T_WATCH_LIST_* list, int wd);

// Removes every watch and empties the list.
void Watch_List_Clear(_T_WATCH_LIST_* list);
