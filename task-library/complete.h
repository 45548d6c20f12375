#pragma once
// The completion file: one record per torrent with its destination, its owner's incomplete
// folder, its status and whether it has been moved to its destination. The web API writes and
// reads records; the file-handling daemon's completion pass (task-library/complete-pass.h)
// acts on them. Every rewrite happens under the file's lock; readers take none (saves are
// atomic). Each record may also keep the torrent's info-hash ("hash"), so that a record stays
// with its torrent when ids change; readers that do not know the key are unaffected.
#include <json-c/json.h>

#define DEREV_COMPLETE_FILE "/usr/local/Vantorium/pelloran/tmp/complete.conf"
#define DEREV_EXTRACT_LIST_FILE "/usr/local/Vantorium/pelloran/etc/extract_file.json"
#define DEREV_COMPLETE_LOCK_WAIT_MS 15000
// The longest "file_unwanted" list kept; a longer one is cut at a comma.
#define DEREV_FILE_UNWANTED_MAX 255

// Results beyond 0 and negative errno values.
#define DEREV_ERR_LOCK (-37)
#define DEREV_ERR_NO_LIST (-61)
#define DEREV_ERR_NO_RECORD (-1)

// Record keys.
#define DEREV_KEY_ID "id"
#define DEREV_KEY_HASH "hash"
#define DEREV_KEY_TITLE "title"
#define DEREV_KEY_FILENAME "filename"
#define DEREV_KEY_FILE_UNWANTED "file_unwanted"
#define DEREV_KEY_TAR_DIR "tar_dir"
#define DEREV_KEY_SAVE_PATH "save_path"
#define DEREV_KEY_INCOMPLETE_DIR "incomplete-dir"
#define DEREV_KEY_STATUS "status"
#define DEREV_KEY_MOVED "is_move_to_tar_dir"

#ifdef __cplusplus
extern "C" {
#endif

// Adds the record of id, or updates file_unwanted, save_path, incomplete-dir and clears
// is_move_to_tar_dir of an existing one (ids compared ignoring case). 0 or -37.
int DEREV_Add_To_Complete_File(const char* title, const char* tar_dir, const char* file_unwanted,
                               const char* save_path, const char* id, const char* incomplete_dir);
// The same, also keeping the torrent's info-hash (40 hexadecimal digits; NULL or "" for none).
int DEREV_Add_To_Complete_File_With_Hash(const char* title, const char* tar_dir,
                                         const char* file_unwanted, const char* save_path,
                                         const char* id, const char* incomplete_dir,
                                         const char* hash);

// Drops, for each of the comma-separated ids, the first record of the extraction list with
// that id: 0, -37, -1 when the list has no "files".
int DEREV_Id_To_Remove_Torrent_In_Extract_File(const char* ids);

// Single values of the record of id (ids compared exactly; the search stops at the first
// record without "id"). Set: 0, -1 no such record, -61 no "files", -37.
int DEREV_Set_Complete_Conf_Value_Bool(const char* key, const char* id, int value);
// 0, -1 no such record, -61 no "files" (or no file); -2 the record lacks the key.
int DEREV_Get_Complete_Conf_Value_Bool(const char* key, const char* id, int& out);
// Copies at most size - 1 characters: 0, -1, -61; -2 the record lacks the key (buffer "").
int DEREV_Get_Complete_Conf_Value_String(const char* key, const char* id, char* buffer, int size);
// A flag of the extraction list's record of id (an integer or a boolean): 0; -61 no list, no
// such record or no such key; -1 a record without "id" met before the match.
int DEREV_Get_Extract_Conf_Value_Bool(const char* key, const char* id, int& out);

// Drops from the completion document every record that belongs to no torrent of the list
// document (its "files"): by info-hash where both have one, else by id. 0, or -1 when either
// has no "files".
int DEREV_Remove_Unnecessary_Info_From_Mem(json_object* complete, json_object* torrents);

// Makes the destination (mode 0777, for its parent's owner) unless it exists, then moves every
// entry of the source into it by rename, descending into sub-folders; both folders are walked
// from their shares and links are moved as links, never followed. 0 (also for a missing
// source), the walk's error (-22 no share's folder, -40 a link on the way) or -errno of the
// first failed rename.
int DEREV_Mv_Folder_To_Destination(const char* source, const char* destination);

#ifdef __cplusplus
}

#include <set>
#include <string>
#include <unordered_map>

// What the completion pass and the refresh share: the file under its lock, and the matching
// of records to torrents. Not exported beyond the task library's own modules.
namespace complete_file {

// The records of a "files" list by the keys that find them, built once for a pass so that each
// torrent's record is looked up rather than searched for: a pass over n torrents stays O(n).
struct Record_Index {
    std::unordered_map<std::string, std::set<int>> hashed;    // info-hash: records with it
    std::unordered_map<std::string, std::set<int>> unhashed;  // id: records without a hash
    std::unordered_map<std::string, std::set<int>> by_id;     // id: every record
};

// Loads a JSON file by its fixed path: 0 and *doc; -2 missing; -61 not JSON.
int Load(const char* fixed_path, json_object** doc);
// Saves a document to a fixed path atomically: 0 or negative.
int Save(const char* fixed_path, json_object* doc);
// Saves the extraction list, which holds archive passwords: mode 0600 whatever it was before.
int Save_Extract_List(json_object* doc);
// The "files" list of a document, made empty when absent; NULL when doc is not a dict.
json_object* Files_Made(json_object* doc);
// The torrent's id as the record keeps it ("%d") and its info-hash ("" when none).
std::string Torrent_Id(json_object* torrent);
std::string Torrent_Hash(json_object* torrent);
// A record belongs to a torrent by info-hash when both have one, else by id compared exactly.
// The index of the record that belongs to the torrent, or -1: the first record with its
// info-hash, else the first without a hash that has its id (any with its id, for a torrent
// without a hash).
int Find_Record(json_object* files, json_object* torrent);
// The index of a list, and the same answer as Find_Record from it.
Record_Index Index_Records(json_object* files);
int Index_Find(const Record_Index& index, json_object* torrent);
// Every record that belongs to the torrent, in list order.
std::set<int> Index_Find_All(const Record_Index& index, json_object* torrent);
// The record at position i entered under its keys, or taken out under them (before a change of
// its id or hash, which is entered again after).
void Index_Add(Record_Index* index, json_object* record, int i);
void Index_Remove(Record_Index* index, json_object* record, int i);
// A text key of a dict, "" when absent.
std::string Text(json_object* dict, const char* key);
// file_unwanted cut at a comma to at most DEREV_FILE_UNWANTED_MAX characters.
std::string Cut_Unwanted(const std::string& list);

}  // namespace complete_file
#endif
