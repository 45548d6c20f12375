/*
 * Keeps a JSON list of archive torrents in step with the torrent daemon and extracts the archives
 * that have finished and been moved. A pass starts in DEREV_Extract_Daemon, which queries the
 * torrents, merges them into the "files" records and then walks those records. An extraction fills
 * a temporary folder first; its contents go to a new folder beside the archive once a run has
 * succeeded. A record is marked done after one attempt, so a failed archive is not tried again.
 * Both halves work on the same list object and save it under a file lock when they changed it.
 */
#include "task-library/extract.h"

#include <errno.h>
#include <fcntl.h>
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
#include "task-library/owned-path.h"
#include "task-library/torrent-query.h"
#include "nas/owner.h"

namespace {

constexpr size_t kPathLen = 4096;
constexpr size_t kPasswordsLen = 4096;

const char* const kArchiveTypes[] = {"7z",  "zip", "gzip", "gz",  "rar", "tar",
                                     "wim", "cab", "cpio", "bz2", "xz",  "tgz"};

// Tries the key as an integer, then as a boolean taken as 0 or 1, so a flag can be stored either
// way. With neither, the caller's fallback comes back, which lets a caller tell a missing key from
// a real 0.
int Int_Of(json_object* dict, const char* key, int fallback) {
    int value = fallback;
    if (!Json_Dict_Find_Int(dict, key, &value)) {
        int flag = 0;
        if (Json_Dict_Find_Bool(dict, key, &flag))
            value = flag;
    }
    return value;
}

// The fraction 0..1 may also be stored as a whole number, such as 1 for a finished torrent, so an
// integer is tried after the double. A missing value gives 0 and so counts as unfinished.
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
    // Both switches start at 0, so a setting that cannot be read leaves automatic extraction and
    // removal off. The password text is emptied again on failure, whatever the call left in the
    // buffer.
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

// Builds a record from a torrent's fields and its owner's current settings. The first record of a
// list and the later ones get the same keys and values; just the order in which the keys are added
// differs.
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

// Gives the index of the first matching record, or -1. The id fallbacks differ on purpose (-1 for
// the record, -2 for the torrent): two objects that both lack an id would otherwise match each
// other.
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

// The lock is taken before the file is written. When it cannot be had within the wait, nothing is
// written and the caller gets the lock error, while the list in memory keeps its changes.
int Save_List(json_object* list) {
    File_Lock_Guard lock;
    if (lock.Take(DEREV_EXTRACT_LIST_FILE, DEREV_COMPLETE_LOCK_WAIT_MS) != 0)
        return DEREV_ERR_LOCK;
    return complete_file::Save_Extract_List(list);
}

// A name from the torrent daemon that can stand as one path component.
bool Is_Plain_Name(const std::string& name) {
    // The title is later joined to the download folder for looking up, extracting and removing the
    // archive. A slash, "." or ".." would make it mean something other than one file directly in
    // that folder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// One line on standard error for an archive the pass could not finish.
void Log_Failure(const std::string& title, const char* step, int rc) {
    fprintf(stderr, "extraction of \"%s\": %s failed (%d)\n", title.c_str(), step, rc);
}

// A folder that cannot be listed counts as empty, so its run is treated as failed.
bool Has_Entries(int folder) {
    std::vector<std::string> names;
    return Owned_List_Names(folder, &names) == 0 && !names.empty();
}

// Runs the tool with no password, then with each stored one, until one succeeds: true and
// *temp holding the success's temporary folder; false when every run failed (their folders
// removed).
bool Extract_With_Passwords(const std::string& owner, const std::string& tar_dir,
                            const std::string& title, const std::string& passwords,
                            Extract_Temp* temp) {
    // The empty password comes first, for archives that need none. The stored text is then cut at
    // its commas: "a,b" gives "a" from 0 to the comma at 1, then start is 2 and the rest, "b",
    // ends the loop. A password therefore cannot contain a comma itself.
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
        Extract_Temp run;
        const int rc = Extract_Run(owner.c_str(), &op, &run);
        // Exit code 0 is not enough: a run that left no files also counts as failed, and the next
        // password is tried.
        if (rc == 0 && Has_Entries(run.fd.get())) {
            *temp = std::move(run);
            return true;
        }
        // A failed try leaves nothing behind, so the next try starts clean.
        Extract_Temp_Remove(&run);
    }
    return false;
}

// Makes the first free one of base, base(1), base(2)... below the download folder for the
// user (mode 0777): 0 and *out; a name that turns into a link or another folder meanwhile is
// this archive's error (-40, -17), nothing done through it.
int Make_Output_Folder(int folder, const std::string& base, const Owned_User& user,
                       Unique_Fd* out) {
    // Bounds the search. The longest suffix, "(10000)", is 7 characters and fits the 16-byte
    // buffer with its end.
    constexpr int kMaxSuffix = 10000;
    for (int n = 0; n <= kMaxSuffix; ++n) {
        std::string name = base;
        if (n > 0) {
            char suffix[16];
            snprintf(suffix, sizeof suffix, "(%d)", n);
            name += suffix;
        }
        struct stat st {};
        // Anything at the name counts as taken, whatever its kind. Links are not followed, so even
        // a link to nothing makes the search go on to the next number.
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        int fd = -1;
        Owned_Mark mark;
        // The first name found free is the only one tried. A failure here goes straight back to
        // the caller and does not move on to the next suffix.
        const int rc = Owned_Make_Folder(folder, name, user, 0777, &fd, &mark);
        out->reset(fd);
        return rc;
    }
    return -EEXIST;
}

// The archive as it is before the run: what its removal after success may remove.
Owned_Mark Archive_Mark(int folder, const std::string& title) {
    struct stat st {};
    Owned_Mark mark;
    // A missing archive, a link or a folder leaves the mark unset. Extract_Record then reports
    // -ENOENT where it would have removed the archive.
    if (fstatat(folder, title.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        mark.dev = static_cast<uint64_t>(st.st_dev);
        mark.ino = static_cast<uint64_t>(st.st_ino);
    }
    return mark;
}

// One record's extraction, after its checks; the record is done whatever the outcome. Every
// root operation on the user's folders is below the download folder as walked at the start.
void Extract_Record(json_object* record) {
    char id[16];
    snprintf(id, sizeof id, "%d", Int_Of(record, "id", -1));
    char tar_dir[kPathLen] = "";
    char save_path[kPathLen] = "";
    // The tool is given tar_dir as configured, while the folder opened here for the output and the
    // removal comes from save_path. Both must be set for the record's id, or the record is left
    // without a run.
    DEREV_Get_Complete_Conf_Value_String(DEREV_KEY_TAR_DIR, id, tar_dir, sizeof tar_dir);
    DEREV_Get_Complete_Conf_Value_String(DEREV_KEY_SAVE_PATH, id, save_path, sizeof save_path);
    const std::string title = complete_file::Text(record, "title");
    const std::string owner = complete_file::Text(record, "owner");
    Owned_User user{};
    if (!Is_Plain_Name(title) || tar_dir[0] == '\0' || save_path[0] == '\0' ||
        Owned_User_Of(owner.c_str(), &user) != 0)
        return;
    int raw = -1;
    int rc = Owned_Open_Folder(Nas_Path(save_path), &raw);
    if (rc != 0) {
        Log_Failure(title, "opening its folder", rc);
        return;
    }
    const Unique_Fd folder(raw);
    // Taken before the tool runs, so that the later removal is tied to the file that was there at
    // the start and not to one put at the same name during a long extraction.
    const Owned_Mark archive = Archive_Mark(folder.get(), title);
    Extract_Temp temp;
    // The output folder does not exist yet at this point, so an archive that fails with every
    // password leaves no empty folder beside it.
    if (!Extract_With_Passwords(owner, tar_dir, title, complete_file::Text(record, "passwords"),
                                &temp))
        return;
    Unique_Fd output;
    // The folder is named after the title up to its last dot: "movie.zip" gives "movie", or
    // "movie(1)" when "movie" is taken, and "a.tar.gz" gives "a.tar".
    rc = Make_Output_Folder(folder.get(), title.substr(0, title.rfind('.')), user, &output);
    if (rc == 0)
        rc = Owned_Move_Entries(temp.fd.get(), output.get(), false);
    if (rc != 0)
        Log_Failure(title, "filling the output folder", rc);
    // The archive goes only after its contents have reached the output folder. If making or
    // filling that folder failed, the archive is kept whatever the owner's setting.
    if (rc == 0 && Int_Of(record, "enable_auto_remove_after_complete", 0) == 1) {
        rc = Owned_Mark_Known(archive) ? Owned_Remove_File(folder.get(), title, archive, user)
                                       : -ENOENT;
        if (rc != 0)
            Log_Failure(title, "removing the archive", rc);
    }
    // Reached after failures as well, so the temporary folder of the successful run is cleaned up
    // even when the move or the removal went wrong.
    rc = Extract_Temp_Remove(&temp);
    if (rc != 0)
        Log_Failure(title, "removing the temporary folder", rc);
}

}  // namespace

// Compares the start of the text after the last dot, with case: "a.zip" and "a.7z001" match, while
// "a.ZIP" and "a.7z.001" do not, the last one because "001" is what follows its last dot.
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

// Merges up to the maximum number of torrents into the records, then drops records whose torrent
// is gone. A null torrents counts as an empty list, which removes all the records. With by_title a
// match is made on the name and the record takes over the torrent's id; otherwise the id is the
// key and the title follows.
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
        // Collected before the archive test, so the set holds the ids of all torrents looked at.
        // The removal below relies on it to know which records still have a torrent.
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
        // The record's id is brought up to date before the removal below runs. With its old id, a
        // record just matched by title could be dropped as one without a torrent.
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
        // Acts once, when a torrent goes from unfinished to finished. The owner's settings are
        // read again so that those in force at completion decide about the extraction, not those
        // from when the record was made. Progress in between is not stored, which avoids a save
        // for every step.
        if (Percent_Of(torrent) >= 1.0 && Percent_Of(record) < 1.0) {
            Copy_Owner_Settings(record, complete_file::Text(record, "owner"));
            Json_Dict_Add_Double(record, "percent", 1.0);
            changed = true;
        }
    }
    // The search for leftover records is made when the two counts differ. Torrents that are not
    // archives count too, so 5 torrents with 3 archive records also lead here, and nothing is
    // removed if all 3 ids are known.
    if (taken != Json_List_Length(files)) {
        // The index stays put after a removal, because the next record has moved down to it, and
        // the length is read anew on each turn.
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

// Turns the torrents into lean JSON text and parses it, so that both entry points share one merge.
// If that yields nothing, parsed stays null and the merge sees an empty list.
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

// Takes the records that are finished and not yet done. A record whose owner has automatic
// extraction off is marked done without a run, so turning the setting on later does not extract
// it.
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
            // Set whether or not the extraction worked. Together with is_done it keeps a broken
            // archive from being run again on the next pass.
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
    // The merge's own result is not passed on. The extraction below works on the list in memory,
    // so it goes ahead even when the merged list could not be saved.
    if (rc == 0 && Json_Dict_Find_List(reply, "files", &torrents))
        DEREV_Put_Torrent_List_Info_To_Json(torrents, list, first_pass);
    // The torrents belong to the reply, so the reply is released only after the merge has read
    // them.
    Json_Free(reply);
    if (rc != 0)
        return rc;
    return DEREV_Check_File_To_Extract(list);
}
