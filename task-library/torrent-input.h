#pragma once
// Torrents entering the system: an uploaded .torrent file, a URL from which it is fetched, or
// a magnet link (uploads are task-library/torrent-upload.h). Fetching by URL (alone or on a
// caller's multi handle), parsing a stored .torrent into a web reply, the free-space rule of a
// download folder, and the add of a source for a user, shared by the web API's torrent-add and the
// RSS filters.
//
// Only files the app itself made in volume 1's temporary folder (the CGI agent's uploads
// "cgi-upload.XXXXXX" and this module's "torrent.XXXXXX") are ever read as an uploaded
// .torrent or removed; any other local path is refused and left alone.
#include <curl/curl.h>
#include <stdint.h>
#include <stdio.h>

#include "task-library/torrent-upload.h"

struct cx_benc;

// Each user's cookies of fetches by URL: "<user>.txt" in this folder of the app (mode 0700,
// each file 0600), so that one user's tracker cookies never go with another's fetches.
#define CX_TORRENT_COOKIE_FOLDER "/usr/local/Vantorium/pelloran/tmp/cookies"
// Fetched .torrent files older than this are removed at the next fetch: the client may hand a
// fetched file to torrent-add, but never after so long.
#define CX_FETCHED_MAX_AGE_SECONDS 3600
// The largest .torrent file fetched or parsed; a bigger one is refused.
#define CX_TORRENT_MAX_BYTES (16L << 20)

// Results of Cx_Download_Torrent_url besides 0 and -errno.
#define CX_FETCH_FAILED (-1)
#define CX_FETCH_NOT_FOUND (-2)    // HTTP 404
#define CX_FETCH_UNAVAILABLE (-3)  // HTTP 503

#ifdef __cplusplus
extern "C" {
#endif

// One .torrent fetch on a caller's multi handle.
typedef struct _T_DOWNLOAD_TORRENT_ {
    CURL* curl;     // cleaned up by its owner before the record is freed
    char* url;      // owned
    char* path;     // owned: the temporary file
    FILE* file;     // open output file
    long received;  // bytes written so far (the size cap)
    struct _T_DOWNLOAD_TORRENT_* next;
} _T_DOWNLOAD_TORRENT_;

_T_DOWNLOAD_TORRENT_* Cx_Download_Torrent_Struct_Initial(void);
// Frees a whole list: texts, open files, records (not the easy handles).
void Cx_Download_Torrent_Struct_Free(_T_DOWNLOAD_TORRENT_* list);

// True when text begins with "ftp://", "http://" or "https://" in any letter case.
int Cx_Is_Curl_URL(const char* text);

// Fetches url into a new temporary file: 0 and *path (malloc'd; the caller removes the file);
// -2 (404), -3 (503), -1 (any other status, a transfer failure, a body above
// CX_TORRENT_MAX_BYTES) or -errno. On failure no file is left and *path is NULL. user and
// password are the server's credentials; no cookies are kept. Fetched files older than
// CX_FETCHED_MAX_AGE_SECONDS are removed first.
int Cx_Download_Torrent_url(char** path, const char* url, const char* user, const char* password);
// The same for a NAS user (owner), whose own cookie jar the fetch reads and writes (none when
// the jar cannot be made safely).
int Cx_Download_Torrent_url_For(char** path, const char* url, const char* user,
                                const char* password, const char* owner);
// Prepares record's fetch on the caller's multi handle: 0, -1 or -errno. The URL is the
// handle's private data; the body goes to record->path (capped as above: the transfer then
// fails).
int Cx_Download_Torrent(_T_DOWNLOAD_TORRENT_* record, const char* user, const char* password,
                        CURLM* multi);

// Parses a stored .torrent file into {"success", "name", "total_size", "files", "torrent"}
// (files sorted by name in byte order): 0 and *out (also g_ptResponse's value; the caller owns
// it), or -1 (also for a file above CX_TORRENT_MAX_BYTES).
int DEREV_Torrent_Parse(struct cx_benc** out, char* path);

// The free bytes of the share a virtual download folder lies on: 0 and *free_bytes; -errno
// (a removable-archive share's statfs failed); -1 unknown.
int Cx_Get_Free_Space(const char* download_dir, unsigned long long* free_bytes);
// The sum of "file_isize" over the parse reply's files whose "file_id" is not in unwanted (a
// list of integers; anything else excludes nothing).
int64_t Cx_Torrent_Wanted_Size(struct cx_benc* parse_reply, struct cx_benc* unwanted);

// What the web API's torrent-add and Torrent_Add hand to the common add.
typedef struct _T_TORRENT_ADD_REQUEST_ {
    const char* source;         // an uploaded file's path, a URL or a magnet link
    const char* download_dir;   // virtual destination
    const char* user;           // owner
    int user_id;                // for the folder check (0: by name)
    const char* file_unwanted;  // number list text; NULL or "" for none
    const char* address;        // the name to store the data under, or NULL
    const char* auth_user;      // fetch credentials; NULL for "anonymous"
    const char* auth_password;
    int enable_top_queue;
} _T_TORRENT_ADD_REQUEST_;

// Adds a source for a user, with every check (folder access, upload file, fetch, parse, free
// space, duplicate), the HTTP/FTP fallback for an http URL that is not a torrent, the daemon
// signals, the completion record, the move to the top of the queue, and the removal of the
// fetched and the uploaded file. Returns the web error code (0 success) and *reply, the
// dictionary to print: the add's reply, {"success": true} or the failure envelope.
int Cx_Torrent_Add_Source(const _T_TORRENT_ADD_REQUEST_* request, struct cx_benc** reply);

// Adds a source for a user into download_dir and prints the outcome as one JSON line.
void Torrent_Add(const char* source, const char* download_dir, const char* user);

#ifdef __cplusplus
}
#endif
