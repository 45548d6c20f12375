#pragma once
// The extraction list ("etc/extract_file.json"): one record per archive torrent, kept in step
// with the torrent daemon's list, and the extraction pass that the file-handling daemon's
// extraction worker runs once a second: every finished archive that has been moved to its
// destination is extracted, with the owner's passwords, into a new folder beside it.
#include <json-c/json.h>

struct cx_benc;

// The most torrents of one list taken into account at once.
#define DEREV_EXTRACT_MAX_TORRENTS 4096

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the text after the last "." of name begins with an archive type ("7z", "zip",
// "gzip", "gz", "rar", "tar", "wim", "cab", "cpio", "bz2", "xz", "tgz"), else 0.
int DEREV_Is_Archive_Name(const char* name);

// The extraction pass: the list refreshed from the torrent daemon's list, then extracted.
// first_pass: 1 for the daemon's first pass after its start (records follow torrents by title).
int DEREV_Extract_Daemon(json_object* list, int first_pass);

// Brings the list in step with torrents (the "files" of a torrent list reply: "id", "name",
// "owner", "percent", "complete_time") and saves it when it changed: 0; -1 when the list has
// no "files"; -37 the lock.
int DEREV_Put_Torrent_List_Info_To_BencList(struct cx_benc* torrents, json_object* list,
                                            int by_title);
// The same with the torrents as a JSON list.
int DEREV_Put_Torrent_List_Info_To_Json(json_object* torrents, json_object* list, int by_title);

// Extracts every finished, moved, not yet extracted archive of a user with automatic
// extraction on, and saves the list when a record changed. -1 when the list has no "files";
// the number of records when nothing changed; else 0 or the save's failure (-37 the lock).
int DEREV_Check_File_To_Extract(json_object* list);

#ifdef __cplusplus
}
#endif
