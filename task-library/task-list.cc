#include "task-library/task-list.h"

#include "task-library/rpc-reply.h"

int compareKey(const void*, const void*) {
    return 0;
}
int getBencKey(cx_benc*, const char*, int, SortKey*) {
    return -1;
}
void DEREV_Count_Class(const char*, int*, int) {}
int DEREV_Filter_Class(const char*, int, int) {
    return 1;
}
int DEREV_Torrent_Get_List(cx_benc** out, const char*, const char*, const char*, const char*,
                           const char*, int, int, int) {
    *out = Cx_Response_Take();
    return -1;
}
int DEREV_Torrent_Get_List(cx_benc** out, const char*, const char*, const char*, const char*, int,
                           int, int) {
    *out = Cx_Response_Take();
    return -1;
}
int DEREV_Torrent_Get_Info(cx_benc** out, const char*, const char*, const char*) {
    *out = Cx_Response_Take();
    return -1;
}
int DEREV_Torrent_Get_Info(cx_benc** out, const char*, const char*, const char*, const char*) {
    *out = Cx_Response_Take();
    return -1;
}
int DEREV_Torrent_Own_Ids(const char*, const char*, char** own) {
    *own = nullptr;
    return -1;
}
