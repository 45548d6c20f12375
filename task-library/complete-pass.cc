#include "task-library/complete-pass.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "libcorvex/variant-interface.h"
#include "nas/nas.h"
#include "task-library/complete.h"
#include "task-library/corvexd-interface.h"
#include "task-library/daemon-control.h"
#include "task-library/rpc-dispatch.h"
#include "task-library/torrent-query.h"
#include "task-library/user-settings.h"
#include "nas/owner.h"

using namespace complete_file;

namespace {

constexpr size_t kPathLen = 4096;

// The daemon's list, one torrent's detail and the completion file as owned documents: the
// query's or the load's answer.
int Query_List(Json_Ptr& list) {
    json_object* got = nullptr;
    const int rc = Torrent_Query_List(&got);
    list.reset(got);
    return rc;
}

int Query_Detail(const std::string& id, Json_Ptr& detail) {
    json_object* got = nullptr;
    const int rc = Torrent_Query_Detail(id.c_str(), &got);
    detail.reset(got);
    return rc;
}

int Load_Complete_File(Json_Ptr& doc) {
    json_object* got = nullptr;
    const int rc = Load(DEREV_COMPLETE_FILE, &got);
    doc.reset(got);
    return rc;
}

bool Is_Complete(double fraction) {
    return fraction >= 1.0;
}

// A number of a dict, real or whole (a real without a fraction comes back from the list's JSON
// text as a whole number): false when absent.
bool Find_Real(json_object* dict, const char* key, double* value) {
    if (Json_Dict_Find_Double(dict, key, value))
        return true;
    int whole = 0;
    if (!Json_Dict_Find_Int(dict, key, &whole))
        return false;
    *value = whole;
    return true;
}

double Real(json_object* dict, const char* key) {
    double value = 0;
    return Find_Real(dict, key, &value) ? value : 0;
}

bool Flag(json_object* dict, const char* key) {
    int value = 0;
    return Json_Dict_Find_Bool(dict, key, &value) && value != 0;
}

// The owner's incomplete folder from the per-user settings file, "" when unknown.
std::string Owner_Incomplete_Dir(const std::string& owner) {
    _T_USER_SETTING_* setting = nullptr;
    std::string dir;
    if (!owner.empty() && Get_DEREV_User_Setting_Conf(&setting, owner.c_str()) == 1 &&
        setting != nullptr && setting->incomplete_dir != nullptr)
        dir = setting->incomplete_dir;
    User_Setting_Free(setting);
    return dir;
}

// What one refresh looks up for its records, each once: a destination's absolute path ("" when
// it does not resolve) and an owner's incomplete folder. The shares and the per-user file are
// then read once a folder or owner, not once a record, while the file's lock is held.
struct Refresh_Lookups {
    std::unordered_map<std::string, std::string> folders;
    std::unordered_map<std::string, std::string> incomplete_dirs;
};

const std::string& Resolved_Folder(Refresh_Lookups* lookups, const std::string& folder) {
    const auto found = lookups->folders.find(folder);
    if (found != lookups->folders.end())
        return found->second;
    char absolute[kPathLen];
    if (Cx_Resolve_Folder(folder.c_str(), absolute, sizeof absolute) != 0)
        absolute[0] = '\0';
    return lookups->folders.emplace(folder, absolute).first->second;
}

const std::string& Incomplete_Dir_Of(Refresh_Lookups* lookups, const std::string& owner) {
    const auto found = lookups->incomplete_dirs.find(owner);
    if (found != lookups->incomplete_dirs.end())
        return found->second;
    return lookups->incomplete_dirs.emplace(owner, Owner_Incomplete_Dir(owner)).first->second;
}

// The ids of the unwanted files of a detail reply, joined by ",", cut at a comma.
std::string Unwanted_Files(json_object* files) {
    std::string list;
    const int count = Json_List_Length(files);
    for (int i = 0; i < count; ++i) {
        json_object* file = Json_List_Get(files, i);
        if (Flag(file, "file_wanted"))
            continue;
        int id = 0;
        Json_Dict_Find_Int(file, "file_id", &id);
        if (!list.empty())
            list += ",";
        list += std::to_string(id);
        if (list.size() > DEREV_FILE_UNWANTED_MAX + 16)
            break;
    }
    return Cut_Unwanted(list);
}

void Keep_Hash(json_object* record, json_object* torrent) {
    const std::string hash = Torrent_Hash(torrent);
    if (!hash.empty() && Torrent_Hash(record).empty())
        Json_Dict_Add_Str(record, DEREV_KEY_HASH, hash.c_str());
}

// A torrent's record made from its detail; NULL with *rc set when it cannot be made. A
// destination that does not resolve gives a record with an empty "save_path" and *rc -219.
json_object* Record_From_Detail(json_object* torrent, Refresh_Lookups* lookups, int* rc) {
    const std::string id = Torrent_Id(torrent);
    Json_Ptr detail;
    *rc = Query_Detail(id, detail);
    if (*rc != 0)
        return nullptr;
    json_object* files = nullptr;
    if (!Json_Dict_Find_List(detail.get(), "files", &files)) {
        *rc = 1;  // ends the refresh without saving
        return nullptr;
    }
    const std::string tar_dir = Text(detail.get(), "download_dir");
    const std::string& save_path = Resolved_Folder(lookups, tar_dir);
    *rc = save_path.empty() ? DEREV_ERR_NO_VIRTUAL_PATH : 0;
    json_object* record = Json_Dict_Init();
    Json_Dict_Add_Str(record, DEREV_KEY_TITLE, Text(torrent, "name").c_str());
    Json_Dict_Add_Str(record, DEREV_KEY_FILE_UNWANTED, Unwanted_Files(files).c_str());
    Json_Dict_Add_Str(record, DEREV_KEY_TAR_DIR, tar_dir.c_str());
    Json_Dict_Add_Str(record, DEREV_KEY_SAVE_PATH, save_path.c_str());
    Json_Dict_Add_Str(record, DEREV_KEY_INCOMPLETE_DIR,
                      Incomplete_Dir_Of(lookups, Text(torrent, "owner")).c_str());
    Json_Dict_Add_Str(record, DEREV_KEY_STATUS, Text(torrent, "status").c_str());
    Json_Dict_Add_Str(record, DEREV_KEY_ID, id.c_str());
    Json_Dict_Add_Bool(record, DEREV_KEY_MOVED, 0);
    Keep_Hash(record, torrent);
    return record;
}

// Refreshes a known record from its torrent: 0, or -219 when its destination does not resolve
// (its "save_path" is then empty).
int Refresh_Record(json_object* record, json_object* torrent, Refresh_Lookups* lookups) {
    if (!Is_Complete(Real(torrent, "percent")))
        Json_Dict_Add_Bool(record, DEREV_KEY_MOVED, 0);
    Json_Dict_Add_Str(record, DEREV_KEY_STATUS, Text(torrent, "status").c_str());
    Json_Dict_Add_Str(record, DEREV_KEY_TITLE, Text(torrent, "name").c_str());
    Json_Dict_Add_Str(record, DEREV_KEY_ID, Torrent_Id(torrent).c_str());
    Keep_Hash(record, torrent);
    if (Text(record, DEREV_KEY_INCOMPLETE_DIR).empty())
        Json_Dict_Add_Str(record, DEREV_KEY_INCOMPLETE_DIR,
                          Incomplete_Dir_Of(lookups, Text(torrent, "owner")).c_str());
    const std::string& save_path = Resolved_Folder(lookups, Text(record, DEREV_KEY_TAR_DIR));
    Json_Dict_Add_Str(record, DEREV_KEY_SAVE_PATH, save_path.c_str());
    return save_path.empty() ? DEREV_ERR_NO_VIRTUAL_PATH : 0;
}

bool Is_Http_Ftp(json_object* torrent) {
    return Text(torrent, "type") == "HTTP/FTP";
}

// The completion file as it is now; NULL when it cannot be read or has no "files".
json_object* Load_File() {
    json_object* doc = nullptr;
    json_object* files = nullptr;
    if (Load(DEREV_COMPLETE_FILE, &doc) != 0 || !Json_Dict_Find_List(doc, "files", &files)) {
        Json_Free(doc);
        return nullptr;
    }
    return doc;
}

// The completion file as a pass reads it: loaded and indexed once, and again only after the
// pass refreshed it (Forget), rather than once for each record.
struct File_View {
    Json_Ptr doc;
    json_object* files = nullptr;
    Record_Index index;
    bool loaded = false;
};

void Forget(File_View* view) {
    view->loaded = false;
}

// False when the file cannot be read or has no "files".
bool Loaded(File_View* view) {
    if (!view->loaded) {
        view->doc.reset(Load_File());
        view->files = nullptr;
        if (view->doc)
            Json_Dict_Find_List(view->doc.get(), "files", &view->files);
        view->index = Index_Records(view->files);
        view->loaded = true;
    }
    return view->files != nullptr;
}

// The record of the file that belongs to the record of the document (same hash, else id).
json_object* File_Record_Of(File_View* view, json_object* record) {
    if (!Loaded(view))
        return nullptr;
    const int index = Index_Find(view->index, record);
    return index >= 0 ? Json_List_Get(view->files, index) : nullptr;
}

// The document's records and their index, kept in step as records are added and re-keyed.
struct Pass_Records {
    json_object* list;
    Record_Index index;
};

void Add_Record(Pass_Records* records, json_object* record) {
    Json_List_Add(records->list, record);
    Index_Add(&records->index, record, Json_List_Length(records->list) - 1);
}

// A copy of a file record for the document, as the pass keeps it.
json_object* Pass_Copy(json_object* from) {
    json_object* record = Json_Dict_Init();
    Json_Dict_Add_Str(record, DEREV_KEY_TITLE, Text(from, DEREV_KEY_TITLE).c_str());
    Json_Dict_Add_Str(record, DEREV_KEY_FILENAME, "");
    Json_Dict_Add_Str(record, DEREV_KEY_INCOMPLETE_DIR,
                      Text(from, DEREV_KEY_INCOMPLETE_DIR).c_str());
    Json_Dict_Add_Str(record, DEREV_KEY_FILE_UNWANTED, Text(from, DEREV_KEY_FILE_UNWANTED).c_str());
    Json_Dict_Add_Str(record, DEREV_KEY_STATUS, Text(from, DEREV_KEY_STATUS).c_str());
    Json_Dict_Add_Str(record, DEREV_KEY_TAR_DIR, Text(from, DEREV_KEY_TAR_DIR).c_str());
    Json_Dict_Add_Str(record, DEREV_KEY_SAVE_PATH, Text(from, DEREV_KEY_SAVE_PATH).c_str());
    Json_Dict_Add_Str(record, DEREV_KEY_ID, Text(from, DEREV_KEY_ID).c_str());
    Json_Dict_Add_Bool(record, DEREV_KEY_MOVED, 0);
    const std::string hash = Text(from, DEREV_KEY_HASH);
    if (!hash.empty())
        Json_Dict_Add_Str(record, DEREV_KEY_HASH, hash.c_str());
    return record;
}

// What a pass has asked of the completion file: a refresh of it, and whether one has been made
// since the pass read the torrents' list (it then holds a record of every torrent of that list).
// The refresh takes the pass's list rather than asking the daemon for all the torrents again.
struct Pass_Refresh {
    json_object* torrents;
    bool wanted = false;
    bool done = false;
};

int Renew_From(json_object* torrents);

void Refresh_Once(Pass_Refresh* refresh, File_View* file) {
    if (refresh->done)
        return;
    Renew_From(refresh->torrents);
    refresh->done = true;
    refresh->wanted = false;
    Forget(file);
}

// Step 3 for a torrent without a record: the file refreshed (once a pass) and its records of
// the torrent copied. false when the file has no "files" (the pass ends).
bool Adopt_From_File(Pass_Records* records, json_object* torrent, File_View* file,
                     Pass_Refresh* refresh) {
    Refresh_Once(refresh, file);
    if (!Loaded(file))
        return false;
    for (int i : Index_Find_All(file->index, torrent))
        Add_Record(records, Pass_Copy(Json_List_Get(file->files, i)));
    return true;
}

// Step 3 for a torrent with its record (at position i): follow renames and the status; a
// change asks for a refresh of the file. all_idle drops to 0 for an active torrent.
void Follow_Torrent(Pass_Records* records, int i, json_object* torrent, File_View* file,
                    Pass_Refresh* refresh, int& all_idle, int& may_stop) {
    json_object* record = Json_List_Get(records->list, i);
    // A refresh leaves the file's "filename" as it was: the file read once serves the pass.
    json_object* from_file = File_Record_Of(file, record);
    const std::string name = Text(torrent, "name");
    if (Text(record, DEREV_KEY_FILENAME).empty() && from_file != nullptr)
        Json_Dict_Add_Str(record, DEREV_KEY_FILENAME, Text(from_file, DEREV_KEY_FILENAME).c_str());
    // A record matched by hash follows its torrent's current id.
    Index_Remove(&records->index, record, i);
    Json_Dict_Add_Str(record, DEREV_KEY_ID, Torrent_Id(torrent).c_str());
    Keep_Hash(record, torrent);
    Index_Add(&records->index, record, i);
    bool renamed = false;
    const char* title = nullptr;
    if (!Json_Dict_Find_Str(record, DEREV_KEY_TITLE, &title)) {
        Json_Dict_Add_Str(record, DEREV_KEY_TITLE, name.c_str());
    } else if (name != title) {
        if (from_file != nullptr && Text(from_file, DEREV_KEY_FILENAME) == title)
            Json_Dict_Add_Str(record, DEREV_KEY_FILENAME, name.c_str());
        Json_Dict_Add_Str(record, DEREV_KEY_TITLE, name.c_str());
        renamed = true;
    }
    const std::string status = Text(torrent, "status");
    if (status != "Finished" && status != "Stopped") {
        all_idle = 0;
        may_stop = DEREV_STATE_YES;
    }
    if (status != Text(record, DEREV_KEY_STATUS)) {
        Json_Dict_Add_Str(record, DEREV_KEY_STATUS, status.c_str());
        refresh->wanted = true;
    } else if (renamed) {
        refresh->wanted = true;
    }
}

// Where a record's data goes once complete: its destination folder resolved now, "" when it
// does not resolve (a share gone, an empty or stray folder). Data never moves to an unresolved
// folder: the daemon runs as root and would take it relative to "/".
std::string Destination_Of(json_object* record) {
    char absolute[kPathLen];
    if (Cx_Resolve_Folder(Text(record, DEREV_KEY_TAR_DIR).c_str(), absolute, sizeof absolute) != 0)
        return "";
    return absolute;
}

int Move_To(const std::string& id, const std::string& destination) {
    cx_benc* reply = nullptr;
    const int rc = DEREV_Torrent_Set_Location(&reply, id.c_str(), destination.c_str(), 1);
    if (reply != nullptr) {
        cx_bencFree(reply);
        free(reply);
    }
    return rc;
}

enum class Move_Step { kNext, kMoved, kEndPass };

// The share of its wanted bytes each torrent of the list has ("percent"), by id.
using Listed_Percent = std::unordered_map<std::string, double>;

Listed_Percent Percent_By_Id(json_object* torrents) {
    Listed_Percent listed;
    const int count = Json_List_Length(torrents);
    for (int i = 0; i < count; ++i) {
        json_object* torrent = Json_List_Get(torrents, i);
        double percent = 0;
        if (!Is_Http_Ftp(torrent) && Find_Real(torrent, "percent", &percent))
            listed[Torrent_Id(torrent)] = percent;
    }
    return listed;
}

// Step 4 for one record: moves the torrent when all its wanted files are complete.
Move_Step Move_When_Complete(json_object* record, int reload, const Listed_Percent& listed,
                             File_View* file, Pass_Refresh* refresh) {
    const std::string id = Text(record, DEREV_KEY_ID);
    if (Text(record, DEREV_KEY_INCOMPLETE_DIR).empty()) {
        Refresh_Once(refresh, file);
        json_object* from_file = File_Record_Of(file, record);
        if (from_file != nullptr)
            Json_Dict_Add_Str(record, DEREV_KEY_INCOMPLETE_DIR,
                              Text(from_file, DEREV_KEY_INCOMPLETE_DIR).c_str());
    }
    int count = 0;
    bool complete = false;
    // A torrent the list shows below 100 % has a wanted file still to come: its detail, asked
    // for once a second for each torrent, would tell no more.
    if (listed.count(id) == 0 || Is_Complete(listed.at(id))) {
        Json_Ptr detail;
        if (Query_Detail(id, detail) != 0)
            return Move_Step::kNext;
        json_object* files = nullptr;
        if (!Json_Dict_Find_List(detail.get(), "files", &files))
            return Move_Step::kEndPass;
        count = Json_List_Length(files);
        complete = true;
        for (int i = 0; i < count && complete; ++i) {
            json_object* file = Json_List_Get(files, i);
            complete = !Flag(file, "file_wanted") || Is_Complete(Real(file, "file_percent"));
        }
    }
    int moved = Flag(record, DEREV_KEY_MOVED);
    if (!complete || reload) {
        if (!complete)
            moved = 0;
        if (reload) {
            json_object* from_file = File_Record_Of(file, record);
            if (from_file != nullptr)
                moved = Flag(from_file, DEREV_KEY_MOVED);
        }
        Json_Dict_Add_Bool(record, DEREV_KEY_MOVED, moved);
        if (!complete)
            return Move_Step::kNext;
    }
    if (count < 1 || moved)
        return Move_Step::kNext;
    const std::string destination = Destination_Of(record);
    if (destination.empty())
        return Move_Step::kNext;  // stays where it is until its destination resolves
    if (Move_To(id, destination) != 0)
        return Move_Step::kEndPass;
    Json_Dict_Add_Bool(record, DEREV_KEY_MOVED, 1);
    return Move_Step::kMoved;
}

void Stop_Torrent_Daemon(int& may_stop, int& in_use) {
    may_stop = DEREV_STATE_STOPPED;
    in_use = DEREV_STATE_STOPPED;
    Execute_Command(nullptr, "%s", CX_DAEMON_PKILL);
}

}  // namespace

namespace {

// A new torrent's record made from its detail, asked for before the lock was taken.
struct Asked_Record {
    bool asked = false;
    int rc = 0;
    Json_Ptr record;
};

// The records of the list's torrents the file does not know yet, from the daemon, without the
// file's lock: an add waits on the lock while the daemon answers, so no detail is asked under
// it. Index i is the list's torrent i. false when a detail has no "files" (nothing is saved).
bool Ask_New_Records(json_object* torrents, Refresh_Lookups* lookups,
                     std::vector<Asked_Record>* asked) {
    Json_Ptr doc;
    json_object* records = nullptr;
    if (Load_Complete_File(doc) != 0 || !Json_Dict_Find_List(doc.get(), "files", &records))
        records = nullptr;
    const Record_Index index = Index_Records(records);
    const int count = Json_List_Length(torrents);
    asked->resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        json_object* torrent = Json_List_Get(torrents, i);
        if (Is_Http_Ftp(torrent) || Index_Find(index, torrent) >= 0)
            continue;
        Asked_Record& one = (*asked)[static_cast<size_t>(i)];
        one.asked = true;
        one.record.reset(Record_From_Detail(torrent, lookups, &one.rc));
        if (one.rc == 1)
            return false;
    }
    return true;
}

// The refresh from the "files" of a list the daemon gave.
int Renew_From(json_object* torrents) {
    Refresh_Lookups lookups;
    std::vector<Asked_Record> asked;
    if (!Ask_New_Records(torrents, &lookups, &asked))
        return 0;  // a detail without files: nothing saved
    File_Lock_Guard lock;
    if (lock.Take(DEREV_COMPLETE_FILE, DEREV_COMPLETE_LOCK_WAIT_MS) != 0)
        return DEREV_ERR_LOCK;
    // Read again under the lock: what was added meanwhile is kept, and wins over what was asked.
    Json_Ptr doc;
    if (Load_Complete_File(doc) != 0 || !Json_Is_Dict(doc.get()))
        doc.reset(Json_Dict_Init());
    json_object* records = Files_Made(doc.get());
    if (records == nullptr)
        return -ENOMEM;
    int result = 0;
    Pass_Records known{records, Index_Records(records)};
    const int count = Json_List_Length(torrents);
    for (int i = 0; i < count; ++i) {
        json_object* torrent = Json_List_Get(torrents, i);
        if (Is_Http_Ftp(torrent))
            continue;  // a download task's id is not a torrent's
        const int index = Index_Find(known.index, torrent);
        // One record whose destination does not resolve never holds up the others.
        if (index >= 0) {
            json_object* record = Json_List_Get(records, index);
            Index_Remove(&known.index, record, index);
            const int refreshed = Refresh_Record(record, torrent, &lookups);
            Index_Add(&known.index, record, index);
            if (refreshed != 0)
                result = refreshed;
            continue;
        }
        Asked_Record& one = asked[static_cast<size_t>(i)];
        if (!one.asked) {
            // Its record was removed since: asked now, the one case under the lock.
            one.record.reset(Record_From_Detail(torrent, &lookups, &one.rc));
            if (one.rc == 1)
                return 0;
        }
        if (one.rc != 0)
            result = one.rc;
        if (one.record)
            Add_Record(&known, one.record.release());
    }
    const int rc = Save(DEREV_COMPLETE_FILE, doc.get());
    return rc != 0 ? rc : result;
}

}  // namespace

int DEREV_Renew_File(void) {
    Json_Ptr list;
    const int rc = Query_List(list);
    if (rc != 0)
        return rc;
    json_object* torrents = nullptr;
    if (!Json_Dict_Find_List(list.get(), "files", &torrents))
        return DEREV_ERR_NO_LIST;
    return Renew_From(torrents);
}

int DEREV_Id_To_Remove_File(const char* ids, int delete_data) {
    File_Lock_Guard lock;
    if (lock.Take(DEREV_COMPLETE_FILE, DEREV_COMPLETE_LOCK_WAIT_MS) != 0)
        return DEREV_ERR_LOCK;
    Json_Ptr doc;
    json_object* records = nullptr;
    if (Load_Complete_File(doc) != 0 || !Json_Dict_Find_List(doc.get(), "files", &records))
        return -1;
    const std::string all = ids != nullptr ? ids : "";
    size_t start = 0;
    while (!all.empty() && start <= all.size()) {
        const size_t comma = all.find(',', start);
        const std::string id =
            all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const int count = Json_List_Length(records);
        for (int i = 0; !id.empty() && i < count; ++i) {
            json_object* record = Json_List_Get(records, i);
            if (strcasecmp(Text(record, DEREV_KEY_ID).c_str(), id.c_str()) != 0)
                continue;
            // Data that is about to be deleted is not moved first.
            const std::string destination = delete_data ? "" : Destination_Of(record);
            if (!destination.empty())
                Move_To(id, destination);
            Json_List_Remove(records, i);
            break;
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return Save(DEREV_COMPLETE_FILE, doc.get());
}

int DEREV_Complete_Action(json_object* doc, int reload, int& may_stop, int& in_use) {
    json_object* records = nullptr;
    if (doc == nullptr || !Json_Dict_Find_List(doc, "files", &records))
        return DEREV_ERR_NO_LIST;
    Json_Ptr list;
    int rc = Query_List(list);
    if (rc != 0)
        return rc;
    json_object* torrents = nullptr;
    if (DEREV_Remove_Unnecessary_Info_From_Mem(doc, list.get()) != 0 ||
        !Json_Dict_Find_List(list.get(), "files", &torrents))
        return DEREV_ERR_NO_LIST;
    int all_idle = Json_List_Length(torrents) > 0 && Json_List_Length(records) > 0 ? 1 : 2;
    // Each record found through an index built once, the file read once (and again after a
    // refresh), and one refresh at the most for all the torrents that want it: O(n) a pass.
    Pass_Records known{records, Index_Records(records)};
    File_View file;
    Pass_Refresh refresh{torrents};
    const int torrent_count = Json_List_Length(torrents);
    for (int i = 0; i < torrent_count; ++i) {
        json_object* torrent = Json_List_Get(torrents, i);
        if (Is_Http_Ftp(torrent))
            continue;
        const int index = Index_Find(known.index, torrent);
        if (index < 0) {
            if (!Adopt_From_File(&known, torrent, &file, &refresh))
                return DEREV_ERR_NO_LIST;
            continue;
        }
        Follow_Torrent(&known, index, torrent, &file, &refresh, all_idle, may_stop);
    }
    if (refresh.wanted) {
        refresh.done = false;  // a change seen after an earlier refresh is written all the same
        Refresh_Once(&refresh, &file);
    }
    bool moved = false;
    const Listed_Percent listed = Percent_By_Id(torrents);
    const int record_count = Json_List_Length(records);
    for (int i = 0; i < record_count; ++i) {
        const Move_Step step =
            Move_When_Complete(Json_List_Get(records, i), reload, listed, &file, &refresh);
        if (step == Move_Step::kEndPass)
            return 1;
        moved = moved || step == Move_Step::kMoved;
    }
    if (moved) {
        File_Lock_Guard lock;
        if (lock.Take(DEREV_COMPLETE_FILE, DEREV_COMPLETE_LOCK_WAIT_MS) != 0)
            return DEREV_ERR_LOCK;
        rc = Save(DEREV_COMPLETE_FILE, doc);
        if (rc != 0)
            return rc;
    }
    if (may_stop != DEREV_STATE_YES)
        return 0;
    if (all_idle == 1) {
        if (in_use == DEREV_STATE_NO) {
            DEREV_Tell_TVK_Daemon_To_Close_Autoremove();
            Sleep_MSec(DEREV_AUTOREMOVE_OFF_WAIT_MS);
            Stop_Torrent_Daemon(may_stop, in_use);
        }
    } else if (all_idle == 0) {
        DEREV_Tell_File_Handle_Daemon_Corvex_Is_In_Use();
        may_stop = DEREV_STATE_YES;
        in_use = DEREV_STATE_YES;
    } else {
        DEREV_Tell_TVK_Daemon_To_Close_Autoremove();
        Sleep_MSec(DEREV_AUTOREMOVE_OFF_WAIT_MS);
        if (in_use == DEREV_STATE_NO)
            Stop_Torrent_Daemon(may_stop, in_use);
    }
    return 0;
}
