#pragma once
// Uploaded .torrent files: the temporary files the app makes for uploads and fetches, the
// recognition of those files (the only local files the app reads as an upload or removes), and
// the storing of a multipart request body read from standard input, single part or many.
#include <stdio.h>

// Temporary files of fetches and uploads: "/volume1/.@tmp/torrent.XXXXXX" (a fixed path).
#define CX_TORRENT_TEMP_TEMPLATE "/volume1/.@tmp/torrent.XXXXXX"
#define CX_TORRENT_TEMP_PREFIX "torrent."
// The CGI agent's uploads in the same folder.
#define CX_UPLOAD_TEMP_PREFIX "cgi-upload."
// The largest request body the upload functions store (the CGI agent's own cap).
#define CX_UPLOAD_MAX_BODY (64L << 20)

#ifdef __cplusplus
extern "C" {
#endif

// One part of a multipart upload.
typedef struct _T_BT_FILE_INFO_ {
    long reserved[4];  // kept zero
    char* path;        // owned: the temporary file
    char* file_name;   // owned: the name the browser sent
    struct _T_BT_FILE_INFO_* next;
} _T_BT_FILE_INFO_;

// The state of reading a multipart request body.
typedef struct _T_UPLOAD_STATE_ {
    char* boundary;       // owned: the boundary line, without its line feed
    long content_length;  // "CONTENT_LENGTH"
    long body_offset;     // where the part's body begins in the chunk that ended the headers
    long remaining;       // bytes of the part's body still to come
    int headers_done;
} _T_UPLOAD_STATE_;

_T_BT_FILE_INFO_* Cx_File_Info_Struct_Initial(void);
// Frees a list with its texts (the files stay).
void Cx_File_Info_Struct_Free(_T_BT_FILE_INFO_* list);

// A new temporary file from the template, open for writing: 0, *path (malloc'd) and *file;
// or -errno, with nothing left behind.
int Cx_Torrent_Temp_File(char** path, FILE** file);
// True when path names a file the app made for an upload or a fetch: a regular file (not a
// link, no second name) of this process's user, directly in volume 1's temporary folder, named
// by one of the two prefixes and six letters or digits.
int Cx_Is_Upload_File(const char* path);

// Stores the single part of a multipart request body on standard input: 0 and *path
// (malloc'd); -12; -1 no "CONTENT_LENGTH" (no file made); -errno (-EFBIG above the cap, -EIO
// a body that ends before its part; no file left on failure).
int Cx_Upload_Torrent(char** path);
// Stores every part of the body, one temporary file each: 0 and *out, or negative.
int Cx_Upload_Multi_Torrent(_T_BT_FILE_INFO_** out);
// Splits a stored multipart body at boundary ("--" and the boundary) into parts, one temporary
// file each: 0 and *out; -1 (no part, or a part without a file name; no file left) or -errno.
int Cx_Cut_File(_T_BT_FILE_INFO_** out, char* boundary, char* stored_body);
// Scans a chunk for the end of the part headers: 0 when they end in it, 1 when not.
int Cx_Get_ULState(_T_UPLOAD_STATE_* state, const char* chunk, long length);
void Cx_Upload_State_Free(_T_UPLOAD_STATE_* state);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
// The folder of those temporary files (volume 1's temporary folder).
std::string Cx_Torrent_Temp_Folder();
#endif
