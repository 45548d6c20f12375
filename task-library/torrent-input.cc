#include "task-library/torrent-input.h"

#include <stdlib.h>

_T_DOWNLOAD_TORRENT_* Cx_Download_Torrent_Struct_Initial(void) {
    return static_cast<_T_DOWNLOAD_TORRENT_*>(calloc(1, sizeof(_T_DOWNLOAD_TORRENT_)));
}
void Cx_Download_Torrent_Struct_Free(_T_DOWNLOAD_TORRENT_*) {}
_T_BT_FILE_INFO_* Cx_File_Info_Struct_Initial(void) {
    return static_cast<_T_BT_FILE_INFO_*>(calloc(1, sizeof(_T_BT_FILE_INFO_)));
}
void Cx_File_Info_Struct_Free(_T_BT_FILE_INFO_*) {}
int Cx_Is_Curl_URL(const char*) {
    return 0;
}
int Cx_Is_Upload_File(const char*) {
    return 0;
}
int Cx_Download_Torrent_url(char** path, const char*, const char*, const char*) {
    *path = nullptr;
    return -1;
}
int Cx_Download_Torrent(_T_DOWNLOAD_TORRENT_*, const char*, const char*, CURLM*) {
    return -1;
}
int DEREV_Torrent_Parse(cx_benc** out, char*) {
    *out = nullptr;
    return -1;
}
int Cx_Upload_Torrent(char** path) {
    *path = nullptr;
    return -1;
}
int Cx_Upload_Multi_Torrent(_T_BT_FILE_INFO_** out) {
    *out = nullptr;
    return -1;
}
int Cx_Cut_File(_T_BT_FILE_INFO_** out, char*, char*) {
    *out = nullptr;
    return -1;
}
int Cx_Get_ULState(_T_UPLOAD_STATE_*, const char*, long) {
    return 1;
}
void Cx_Upload_State_Free(_T_UPLOAD_STATE_*) {}
int Cx_Get_Free_Space(const char*, unsigned long long*) {
    return -1;
}
int64_t Cx_Torrent_Wanted_Size(cx_benc*, cx_benc*) {
    return 0;
}
int Cx_Torrent_Add_Source(const _T_TORRENT_ADD_REQUEST_*, cx_benc** reply) {
    *reply = nullptr;
    return 5401;
}
void Torrent_Add(const char*, const char*, const char*) {}
