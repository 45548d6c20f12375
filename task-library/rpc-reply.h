#pragma once
// The torrent daemon's RPC replies turned into the web API's replies: the tag the daemon
// echoes selects the conversion, which reads the daemon's field names and writes the web
// API's keys, units and texts into g_ptResponse.
#include <stddef.h>

struct cx_benc;

// The tags that name the operations; the daemon echoes them and they select the conversion.
enum {
    CX_TAG_TORRENT_START = 0,
    CX_TAG_TORRENT_START_NOW = 1,
    CX_TAG_TORRENT_STOP = 2,
    CX_TAG_TORRENT_VERIFY = 3,
    CX_TAG_TORRENT_REANNOUNCE = 4,
    CX_TAG_TORRENT_SET = 5,
    CX_TAG_TORRENT_LIST = 6,
    CX_TAG_TORRENT_DETAIL = 7,
    CX_TAG_TORRENT_ADD = 8,
    CX_TAG_TORRENT_REMOVE = 9,
    CX_TAG_TORRENT_SET_LOCATION = 10,
    CX_TAG_SESSION_SET = 11,
    CX_TAG_SESSION_GET = 12,
    CX_TAG_SESSION_STATS = 13,
    CX_TAG_SESSION_CLOSE = 14,
    CX_TAG_QUEUE_MOVE_TOP = 15,
    CX_TAG_QUEUE_MOVE_UP = 16,
    CX_TAG_QUEUE_MOVE_DOWN = 17,
    CX_TAG_QUEUE_MOVE_BOTTOM = 18,
    CX_TAG_BLOCKLIST_UPDATE = 19,
    CX_TAG_PORT_TEST = 20,
    CX_TAG_SCHEDULER_SET = 21,
    CX_TAG_SCHEDULER_GET = 22,
    CX_TAG_SCHEDULER_STAT = 23,
    CX_TAG_LAST = 23,
};

// Results beyond 0 and -1.
#define CX_RPC_ERR_PATH_TOO_LONG (-75)  // a joined path does not fit in 4095 characters
#define CX_RPC_ERR_DUPLICATE (-239)     // the added torrent is already present

// The web API's error code for a failure text of the daemon.
#define CX_RPC_ERROR_CODE_BACKEND 5401

#ifdef __cplusplus
extern "C" {
#endif

// The web reply of the last call. The operation wrappers hand it to their callers, who own it
// (free with cx_bencFree and free).
extern struct cx_benc* g_ptResponse;

// Converts a daemon reply body into a new g_ptResponse: 0; -1 not JSON, no "result", a failure
// text (the reply is then the 5401 envelope carrying it), no "tag" or one outside 0 to 23, a
// path that cannot be made virtual, or a reply that lacks what its tag needs; -75 a joined path
// too long; -239 a duplicate add. g_ptResponse always holds the (possibly partial) reply.
int Cx_Response_Handle(const char* body, size_t length);

// Replaces g_ptResponse by a new empty dictionary (a call that got no reply): 0, or -12.
int Cx_Response_Reset(void);
// Hands the reply of the last call over: g_ptResponse (a new empty dictionary when there is
// none, NULL only when memory runs out); g_ptResponse is NULL afterwards.
struct cx_benc* Cx_Response_Take(void);

#ifdef __cplusplus
}

struct Rpc_Arriving;

// The same for a body of which only length bytes are there yet (see Rpc_Arriving): a list is
// converted while the rest comes; any other reply once all of it is there. Unless no more will
// come, all of it is there when this returns.
int Cx_Response_Handle_Arriving(const char* body, size_t length, const Rpc_Arriving* arriving);

#include <stdint.h>

#include <string>
#include <vector>

// ---- A list's records, plain ----
// A list of a thousand torrents made a variant dictionary of some seventeen pairs each, only to
// be searched by key, sorted, written and freed. The list's own code takes its records as plain
// records instead; the other callers get the same records as dictionaries in g_ptResponse.

// Inside the task library only.
#define LIST_RECORD_API __attribute__((visibility("hidden")))

// The keys of a list record, in the JSON writer's (strcmp) order.
enum List_Key {
    LIST_COMPLETE_TIME,
    LIST_DOWNLOAD,
    LIST_DOWNLOAD_DIR,
    LIST_ERROR,
    LIST_ETA,
    LIST_HASH,
    LIST_ID,
    LIST_NAME,
    LIST_OWNER,
    LIST_PERCENT,
    LIST_POSITION,
    LIST_QUEUE_ACTIVE,
    LIST_SHARE_RATIO,
    LIST_SIZE,
    LIST_STATUS,
    LIST_TYPE,
    LIST_UPLOAD,
    LIST_WARNING,
    LIST_KEY_COUNT
};
inline constexpr const char* kListKeyNames[LIST_KEY_COUNT] = {
    "complete_time", "download", "download_dir", "error",
    "eta",           "hash",     "id",           "name",
    "owner",         "percent",  "position",     "queuePosition_active",
    "share_ratio",   "size",     "status",       "type",
    "upload",        "warning"};

// A text of a list's records: its place in List_Records::texts (NUL-terminated there, without
// a NUL inside) and its length. Records may share one: texts are only ever appended.
struct Record_Text {
    size_t offset = 0;
    size_t len = 0;
};

// A torrent's or HTTP/FTP task's record: present has the bit (1 << key) of each key it holds
// (a torrent whose folder failed lacks some); the other fields are then unread.
struct List_Record {
    uint32_t present = 0;
    bool task = false;  // an HTTP/FTP task: its "share_ratio" the integer 0, "warning" its texts
    int64_t complete_time = 0;
    int64_t download = 0;
    int64_t error = 0;
    int64_t eta = 0;
    int64_t id = 0;
    int64_t position = 0;
    int64_t queue_active = 0;
    int64_t size = 0;
    int64_t upload = 0;
    double percent = 0;
    double share_ratio = 0;  // a torrent's
    Record_Text download_dir;
    Record_Text hash;
    Record_Text name;
    Record_Text owner;
    Record_Text status;
    size_t warning_first = 0;  // in List_Records::warnings
    size_t warning_count = 0;
};

// The records of one list with their texts in one block.
struct List_Records {
    std::vector<List_Record> records;
    std::string texts;
    std::vector<Record_Text> warnings;
};

// A record's value under a key as its dictionary holds it.
enum List_Value_Kind {
    LIST_VALUE_ABSENT,
    LIST_VALUE_INT,
    LIST_VALUE_REAL,
    LIST_VALUE_STR,
    LIST_VALUE_TEXTS  // the texts warnings[first] to warnings[first + count - 1]
};
struct List_Value {
    List_Value_Kind kind = LIST_VALUE_ABSENT;
    int64_t number = 0;
    double real = 0;
    const char* text = nullptr;
    size_t len = 0;
    size_t first = 0;
    size_t count = 0;
};

// Keeps text (cut at its first NUL, as a variant string reads it) among the records' texts.
LIST_RECORD_API Record_Text List_Keep_Text(List_Records* records, const char* text, size_t len);
LIST_RECORD_API const char* List_Text_Of(const List_Records& records, Record_Text text);
LIST_RECORD_API List_Value List_Value_Of(const List_Records& records, const List_Record& record,
                                         List_Key key);
// Every key's value at once (absent for a key the record lacks): a record written whole reads
// each key once.
LIST_RECORD_API void List_Values_Of(const List_Records& records, const List_Record& record,
                                    List_Value (&values)[LIST_KEY_COUNT]);
// The key named name, or -1.
LIST_RECORD_API int List_Key_Of(const char* name);
// Appends key with value to dict, which must not hold key yet.
LIST_RECORD_API void List_Append_Value(cx_benc* dict, List_Key key, const List_Records& records,
                                       const List_Value& value);
// Appends the record's dictionary (its pairs in key order) to list.
LIST_RECORD_API void List_Append_Record(cx_benc* list, const List_Records& records,
                                        const List_Record& record);

// While records is set (NULL unsets it), a list reply's torrents become records there instead
// of dictionaries in g_ptResponse's "files" (which stays empty); each reply (and each
// Cx_Response_Reset) replaces what it held, so that it always goes with g_ptResponse.
LIST_RECORD_API void Cx_Response_List_Into(List_Records* records);
#endif
