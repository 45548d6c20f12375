#pragma once
// The torrent daemon's list and one torrent's detail as the completion and extraction passes
// read them: the web replies of the list and detail queries (task-library/rpc-reply.h) as JSON
// documents. Neither query tells the file-handling daemon that the torrent daemon is in use.
#include <json-c/json.h>

#ifdef __cplusplus
extern "C" {
#endif

// Every torrent of every user: 0 and *out (a dict with "files": records with "id", "name",
// "owner", "percent" (0 to 1), "status", "complete_time", "type"...; free with Json_Free),
// or the dispatcher's failure.
int Torrent_Query_List(json_object** out);
// One torrent's detail (its "files": "file_id", "file_wanted", "file_percent" (0 to 1)...;
// "download_dir"): 0 and *out, or the dispatcher's failure.
int Torrent_Query_Detail(const char* id, json_object** out);

#ifdef __cplusplus
}
#endif
