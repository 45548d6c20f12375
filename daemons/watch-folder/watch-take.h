#pragma once
// What dropscout does with a file that arrived in a watch folder: which user's entry takes it,
// and the add of that user's torrent through the task library's add, after which the file is
// removed from the folder.
#include <string>
#include <vector>

#include "daemons/watch-folder/watch-list.h"

// Handles the file name that arrived in the folder of watch descriptor wd. Of the entries with
// that descriptor (in list order) the first that takes the file adds it: an entry takes files
// of its own user and, unless it ignores other users, of users without an entry of their own.
// Only a regular file that lives in the folder alone (no link, no second name) is added, read
// with the rights of the entry's user, for that user into the entry's download folder, and only
// while the folder's owner, group and mode let that user create in it. A file added is removed
// with the user's rights too (what the user could not remove stays); one whose add fails stays.
void Watch_Take_File(const _T_WATCH_LIST_* list, int wd, const char* name);

// The files already in the entries' watched folders, each with its folder's watch descriptor,
// to be handed to Watch_Take_File one by one (at start, and after events were lost).
struct _T_PRESENT_FILE_ {
    int wd;
    std::string name;
};
std::vector<_T_PRESENT_FILE_> Watch_Present_Files(const _T_WATCH_LIST_* list);
