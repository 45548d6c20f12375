#pragma once
// The merged task list of the web desktop: the torrents of the torrent daemon and the HTTP/FTP
// tasks of the app's store with their live progress, sorted by any key, adjusted to the weekly
// schedule's display mode, counted by class, searched and paged; and the detail of one torrent
// with its files sorted. Replies are owned by the caller (free with cx_bencFree and free).
struct cx_benc;

// A sort record: the key's value as text, the record's index in its list, the key kind and
// the direction. Shared by every sorted list of the task library.
#define SORT_KEY_TEXT_SIZE 4096
typedef enum ID_KEY_TYPE {
    ID_KEY_TEXT = 0,      // compared without letter case
    ID_KEY_INT = 1,       // 64-bit integer
    ID_KEY_REAL = 2,      // real
    ID_KEY_INT_TEXT = 3,  // integer held as text
} ID_KEY_TYPE;

typedef struct SortKey {
    char key[SORT_KEY_TEXT_SIZE];
    int index;
    int kind;  // ID_KEY_TYPE
    int descending;
} SortKey;

// Class numbers of the list filter and the order of the counters.
enum {
    DEREV_CLASS_ALL = 0,
    DEREV_CLASS_DOWNLOADING = 1,
    DEREV_CLASS_COMPLETED = 2,
    DEREV_CLASS_ACTIVE = 3,
    DEREV_CLASS_INACTIVE = 4,
    DEREV_CLASS_COUNT = 5,
};

#ifdef __cplusplus
extern "C" {
#endif

// qsort comparison of two SortKey records.
int compareKey(const void* a, const void* b);
// Fills out->key with the record's value under key ("%jd" integers, "%f" reals, texts as they
// are, cut to fit) and out->kind: 0, or -1 when the record lacks the key in that kind.
int getBencKey(struct cx_benc* record, const char* key, int kind, SortKey* out);

// Counts a record with its status as shown into counters (all, downloading, completed,
// active, inactive); finished: its percent is 1 or more.
void DEREV_Count_Class(const char* status, int counters[DEREV_CLASS_COUNT], int finished);
// 0 when the record belongs to the class, 1 when not.
int DEREV_Filter_Class(const char* status, int cls, int finished);

#ifdef __cplusplus
}

#include <stddef.h>

// The list of one user (their torrents and HTTP/FTP tasks only; a record of another owner is
// never shown, whatever the torrent daemon sends). ids: "all", an id list or range, or an
// info-hash. sortby: a record key; orderby "desc" (any case) sorts descending. cls: 0 to 4.
// start, limit: the matches to skip and to return (limit 0: all). Results: 0; 1 the torrent
// daemon never answered (the HTTP/FTP part is still listed); -1 (no task store, an unknown or
// mistyped sort key, a failed conversion); -75 a joined path too long. *out is always set.
int DEREV_Torrent_Get_List(cx_benc** out, const char* ids, const char* user, const char* sortby,
                           const char* orderby, const char* search, int cls, int start, int limit);
// The same for all users.
int DEREV_Torrent_Get_List(cx_benc** out, const char* ids, const char* sortby, const char* orderby,
                           const char* search, int cls, int start, int limit);

// The same lists as the web API's reply text: byte for byte what the JSON writer makes of the
// tree above (cx_bencToStr, CX_FMT_JSON), its line feed included, written straight from the
// records into one heap block (*text, NUL-terminated, *length bytes before the NUL; the caller
// frees it). The same results (-12 also when memory runs out); *text is set only for 0.
// meanwhile (if given) runs once while the torrent daemon works on the list (its request sent,
// its reply not yet read): work of the caller's that need not wait for the list.
int DEREV_Torrent_List_Text(char** text, size_t* length, const char* ids, const char* user,
                            const char* sortby, const char* orderby, const char* search, int cls,
                            int start, int limit, void (*meanwhile)(void) = nullptr);
int DEREV_Torrent_List_Text(char** text, size_t* length, const char* ids, const char* sortby,
                            const char* orderby, const char* search, int cls, int start, int limit,
                            void (*meanwhile)(void) = nullptr);

// The same text handed to write(data, length, context) as it is made, in pieces of some 64 KB,
// so that a reader passes each on while the next is made; user null: the list of all users.
// 0 once all of it was handed over; the other results as above with nothing handed over, but
// for -12 when memory runs out midway (the text then ends where it was cut).
typedef void (*DEREV_Text_Sink)(const char* data, size_t length, void* context);
int DEREV_Torrent_List_Write(DEREV_Text_Sink write, void* context, const char* ids,
                             const char* user, const char* sortby, const char* orderby,
                             const char* search, int cls, int start, int limit,
                             void (*meanwhile)(void) = nullptr);

// One torrent's detail with its files sorted by sortby ("file_id", "file_name", ...): 0, 1 (no
// answer) or -1. *out is always set.
int DEREV_Torrent_Get_Info(cx_benc** out, const char* id, const char* sortby, const char* orderby);
// The same for a user who may see only their own torrents: a torrent of another owner is
// treated as absent (-1 with an empty reply).
int DEREV_Torrent_Get_Info(cx_benc** out, const char* id, const char* user, const char* sortby,
                           const char* orderby);

// The ids among ids ("all", a list or range, an info-hash) of the torrents the user owns, as a
// new comma-separated text (malloc'd; "" when none): 0 and *own; 1 no answer; -1; -12.
// For actions of a user who is not an administrator: other users' ids count as absent and
// "all" means the user's own.
int DEREV_Torrent_Own_Ids(const char* ids, const char* user, char** own);
// The same for an administrator: the ids among ids of the torrents there are, whoever owns
// them, so that "all" and ranges name the very torrents an action acts on.
int DEREV_Torrent_Existing_Ids(const char* ids, char** existing);
#endif
