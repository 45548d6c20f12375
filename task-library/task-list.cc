#include "task-library/task-list.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/variant-interface.h"
#include "nas/json-file.h"
#include "nas/process.h"
#include "nas/root.h"
#include "nas/share.h"
#include "task-library/benc-ptr.h"
#include "task-library/complete.h"
#include "task-library/curl-download.h"
#include "task-library/curl-task-store.h"
#include "task-library/daemon-control.h"
#include "task-library/formatters.h"
#include "task-library/rpc-dispatch.h"
#include "task-library/rpc-reply.h"
#include "task-library/rpc-transport.h"
#include "nas/owner.h"

namespace {

const int kPathSize = 4096;
// A daemon that does not answer is started again this many times, a second apart.
const int kRestartTries = 10;

// Schedule display modes.
enum class Mode { None, Stopped, Seeding, Limited };

const char* const kListFields[] = {
    "id",           "downloadDir", "name",        "queuePosition", "totalSize", "percentDone",
    "rateDownload", "rateUpload",  "uploadRatio", "eta",           "status",    "files",
    "fileStats",    "error",       "user-name",   "doneDate",      "address"};

const char* const kDetailFields[] = {
    "name",        "downloadDir",    "totalSize",   "dateCreated",  "secondsDownloading",
    "eta",         "downloadedEver", "percentDone", "uploadedEver", "trackerStats",
    "uploadRatio", "rateDownload",   "rateUpload",  "files",        "fileStats",
    "torrentFile"};

const char* const kListIntKeys[] = {"id",     "position", "size", "complete_time",
                                    "upload", "download", "eta",  "queuePosition_active"};
const char* const kDetailIntKeys[] = {"file_id", "file_wanted", "file_size", "file_downloaded"};

// The child of a dictionary under key (any type), or null.
// The order of two sort texts of one kind (see compareKey).
int Compare_Key_Texts(const char* x, const char* y, int kind, int descending) {
    int order = 0;
    if (kind == ID_KEY_INT || kind == ID_KEY_INT_TEXT) {
        const long long u = strtoll(x, nullptr, 10);
        const long long v = strtoll(y, nullptr, 10);
        order = u > v ? 1 : (u < v ? -1 : 0);
    } else if (kind == ID_KEY_REAL) {
        const double u = strtod(x, nullptr);
        const double v = strtod(y, nullptr);
        order = u > v ? 1 : (u < v ? -1 : 0);
    } else {
        order = strcasecmp(x, y);
    }
    return descending ? -order : order;
}

// A string value's bytes (the layout of cx_benc is the variant interface's).
const char* Str_Bytes(const cx_benc& value) {
    return value.val.s.len > CX_BENC_INLINE_MAX ? value.val.s.str.ptr : value.val.s.str.buf;
}

// The pairs are walked in place, as cx_bencDictChild hands them out (up to the first pair
// without a string key or a value): a list's sort reads every record's.
cx_benc* Find_Child(cx_benc* dict, const char* key) {
    if (dict == nullptr || dict->type != CX_TYPE_DICT)
        return nullptr;
    cx_benc* const vals = dict->val.l.vals;
    for (size_t i = 0; i + 1 < dict->val.l.count; i += 2) {
        if (vals[i].type != CX_TYPE_STR || vals[i + 1].type == 0)
            return nullptr;
        const char* child_key = Str_Bytes(vals[i]);
        if (child_key[0] == key[0] && strcmp(child_key, key) == 0)
            return &vals[i + 1];
    }
    return nullptr;
}

const char* Find_Str(cx_benc* dict, const char* key) {
    const char* value = nullptr;
    if (dict == nullptr || !cx_bencDictFindStr(dict, key, &value))
        value = "";
    return value;
}

// An integer (booleans read as 0 or 1 without the variant's warning).
bool Child_Int(const cx_benc* child, int64_t* value) {
    if (child == nullptr)
        return false;
    if (child->type == CX_TYPE_BOOL) {
        *value = child->val.b != 0 ? 1 : 0;
        return true;
    }
    return child->type == CX_TYPE_INT && cx_bencGetInt(child, value);
}

bool Find_Int(cx_benc* dict, const char* key, int64_t* value) {
    return Child_Int(Find_Child(dict, key), value);
}

double Find_Real(cx_benc* dict, const char* key) {
    double value = 0;
    if (dict == nullptr || !cx_bencDictFindReal(dict, key, &value))
        value = 0;
    return value;
}

bool Find_Bool(cx_benc* dict, const char* key) {
    bool value = false;
    return dict != nullptr && cx_bencDictFindBool(dict, key, &value) && value;
}

cx_benc* Find_List(cx_benc* dict, const char* key) {
    cx_benc* list = nullptr;
    if (dict == nullptr || !cx_bencDictFindList(dict, key, &list))
        return nullptr;
    return list;
}

void Add_Text(cx_benc* dict, const char* key, char* text) {
    Text_Ptr owned(text);
    cx_bencDictAddStr(dict, key, owned ? owned.get() : "");
}

// Sums of outside numbers (the daemon's positions, the store's times) saturate at the 64-bit
// limits instead of overflowing.
int64_t Saturated_Sum(int64_t a, int64_t b) {
    int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? (b > 0 ? INT64_MAX : INT64_MIN) : sum;
}

long Utc_Offset() {
    const time_t now = time(nullptr);
    struct tm local {};
    return localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
}

bool Is_Desc(const char* orderby) {
    return orderby != nullptr && strcasecmp(orderby, "desc") == 0;
}

template <size_t N>
int Kind_Of(const char* key, const char* const (&int_keys)[N], const char* real_key) {
    for (const char* k : int_keys) {
        if (strcmp(key, k) == 0)
            return ID_KEY_INT;
    }
    return strcmp(key, real_key) == 0 ? ID_KEY_REAL : ID_KEY_TEXT;
}

struct Exchange_Drop {
    void operator()(cx_rpc_exchange* exchange) const { Cx_Rpc_Drop(exchange); }
};
using Exchange_Ptr = std::unique_ptr<cx_rpc_exchange, Exchange_Drop>;

// Sends a list or detail query, starting the daemon again while it does not answer.
// meanwhile (if given) runs once, after the query has gone out and before its reply is read.
template <size_t N>
int Fetch_With_Restart(long tag, cx_benc* arguments, const char* const (&fields)[N],
                       Benc_Ptr* reply, const std::function<void()>& meanwhile = nullptr) {
    Benc_Ptr field_list(Cx_Benc_List_Init());
    if (!field_list) {
        reply->reset(Cx_Response_Take());
        return -12;
    }
    for (const char* field : fields)
        cx_bencListAddStr(field_list.get(), field);
    Exchange_Ptr sent(Cx_Request_Send(tag, arguments, field_list.get()));
    if (meanwhile)
        meanwhile();
    cx_benc* answer = nullptr;
    int rc = Cx_Request_Finish(sent.release(), &answer);
    reply->reset(answer);
    for (int tries = 0; rc == 1 && tries < kRestartTries; ++tries) {
        Sleep_MSec(1000);
        Cx_Start_Corvex_If_Absent();
        rc = Cx_Request_Handle(tag, arguments, field_list.get());
        reply->reset(Cx_Response_Take());
    }
    return rc;
}

// The schedule's display mode from the daemon's alternative-speed state, asked for ahead
// (Cx_Request_Send): asked again once, after the daemon is started when absent, if that failed.
Mode Schedule_Mode(Exchange_Ptr asked) {
    cx_benc* state = nullptr;
    int rc = Cx_Request_Finish(asked.release(), &state);
    if (rc != 0) {
        Benc_Ptr dropped(state);
        state = nullptr;
        Cx_Start_Corvex_If_Absent();
        rc = DEREV_Get_Scheduler_Stat(&state);
    }
    Benc_Ptr owned(state);
    if (rc != 0 || !Find_Bool(state, "enable_scheduler") || !Find_Bool(state, "alt-speed-enabled"))
        return Mode::None;
    int64_t up = 0;
    int64_t down = 0;
    if (!Find_Int(state, "alt-speed-up", &up) || up <= 0)
        return Mode::Stopped;
    return Find_Int(state, "alt-speed-down", &down) && down > 0 ? Mode::Limited : Mode::Seeding;
}

const char* Task_Status_Name(int64_t status) {
    switch (status) {
        case 0:
            return "Stopped";
        case 1:
            return "Downloading";
        case 2:
            return "Queue";
        case 3:
            return "Finished";
        case 4:
            return "Deleting";
        case 5:
            return "Verifying...";
        case 6:
            return "Limited";
        case 7:
            return "Seeding";
        case -1:
            return "Error";
        default:
            return "Unknown";
    }
}

const char* Task_Status_Text(int64_t status, Mode mode) {
    if (mode == Mode::Stopped)
        return "Stopped";
    if (status == CURL_STATUS_DOWNLOADING && mode == Mode::Limited)
        return "Limited";
    if (status == CURL_STATUS_DOWNLOADING && mode == Mode::Seeding)
        return "Seeding";
    return Task_Status_Name(status);
}

// The status a record shows under the schedule's display mode.
const char* Shown_Status(const char* status, Mode mode) {
    if (mode == Mode::None || status[0] == '\0')
        return status;
    if (mode == Mode::Stopped)
        return "Stopped";
    if (strcmp(status, "Downloading") == 0)
        return mode == Mode::Limited ? "Limited" : "Seeding";
    if (strcmp(status, "Seeding") == 0 && mode == Mode::Limited)
        return "Limited";
    return status;
}

const char* Json_Str(json_object* dict, const char* key) {
    const char* value = nullptr;
    return Json_Dict_Find_Str(dict, key, &value) ? value : "";
}

int64_t Json_Int(json_object* dict, const char* key) {
    long long value = 0;
    return Json_Dict_Find_Int64(dict, key, &value) ? value : 0;
}

int64_t Text_Int(const char* text) {
    return text[0] != '\0' ? strtoll(text, nullptr, 10) : 0;
}

// The absolute forms of the destinations seen so far ("" when one does not resolve): tasks
// mostly share a few, and each resolution reads the share files again.
using Absolute_Cache = std::map<std::string, std::string>;

const std::string& Absolute_Of(const std::string& destination, Absolute_Cache* cache) {
    auto found = cache->find(destination);
    if (found != cache->end())
        return found->second;
    char absolute[kPathSize];
    std::string& entry = (*cache)[destination];
    if (Get_Abs_Path_From_Virtual_Path(destination.c_str(), absolute, sizeof absolute) == 0)
        entry = absolute;
    return entry;
}

// "download_dir" of a task: destination/name when that is an existing folder. -75 too long.
int Task_Download_Dir(const std::string& destination, const char* name, Absolute_Cache* cache,
                      std::string* out) {
    const std::string joined = destination + "/" + name;
    if (joined.size() > kPathSize - 1)
        return CX_RPC_ERR_PATH_TOO_LONG;
    *out = destination;
    // No folder under the destination's absolute form: the joined path names none either, so
    // the full check (share, links, "." and "..") is needed only for an existing folder.
    const std::string& base = Absolute_Of(destination, cache);
    if (!base.empty() && Check_Folder((base + "/" + name).c_str()) != 1)
        return 0;
    char absolute[kPathSize];
    if (Get_Abs_Path_From_Virtual_Path(joined.c_str(), absolute, sizeof absolute) == 0 &&
        Check_Folder(absolute) == 1)
        *out = joined;
    return 0;
}

struct Task_Progress {
    int64_t upload = 0;
    int64_t download = 0;
    double fraction = 0;
    int64_t eta = -1;
};

Task_Progress Read_Progress(json_object* task, int64_t size) {
    Task_Progress p;
    // Segment ids start at 0: only an absent or negative id means "no segment".
    long long segment = -1;
    if (!Json_Dict_Find_Int64(task, "share-memory", &segment))
        segment = -1;
    _T_DL_SHM_DATA_ data{};
    if (segment >= 0 && segment <= INT32_MAX &&
        DL_Shm_Get(static_cast<int>(segment), &data, DL_SHM_READ_SIZE) == 0) {
        p.upload = data.progress.ul_speed;
        p.download = data.progress.dl_speed;
        p.fraction = size < 1 ? 0 : static_cast<double>(data.done) / static_cast<double>(size);
        p.eta = p.download >= 1 ? (size - data.done) / p.download : -1;
        return p;
    }
    const int64_t done = Text_Int(Json_Str(task, "download-size"));
    p.fraction = size < 1 ? 0 : static_cast<double>(done) / static_cast<double>(size);
    return p;
}

struct Task_Walk {
    const char* user = nullptr;  // null: every owner
    Mode mode = Mode::None;
    int total = 0;     // T: tasks in the store
    int appended = 0;  // n
    int queued = 0;
    int64_t download_total = 0;
    Absolute_Cache absolute;
};

// Bits of the keys an HTTP/FTP task's record holds: all but "hash".
constexpr uint32_t kTaskKeys = ((uint32_t{1} << LIST_KEY_COUNT) - 1) & ~(uint32_t{1} << LIST_HASH);

Record_Text Keep(List_Records* records, const char* text) {
    return List_Keep_Text(records, text, strlen(text));
}

int Append_Task(List_Records* records, json_object* task, Task_Walk* walk) {
    const int64_t status = Json_Int(task, "status");
    if (status == CURL_STATUS_QUEUED)
        ++walk->queued;
    const char* owner = Json_Str(task, "owner");
    if (walk->user != nullptr && strcmp(owner, walk->user) != 0)
        return 0;
    const int64_t id = Json_Int(task, "id");
    char id_text[32];
    snprintf(id_text, sizeof id_text, "%" PRId64, id);
    char tar_dir[kPathSize];
    std::string destination = Json_Str(task, "download-dir");
    if (DEREV_Get_Complete_Conf_Value_String(DEREV_KEY_TAR_DIR, id_text, tar_dir, sizeof tar_dir) ==
            0 &&
        tar_dir[0] != '\0')
        destination = tar_dir;
    const char* name = Json_Str(task, "file-name");
    if (name[0] == '\0')
        name = Json_Str(task, "url");
    std::string download_dir;
    const int rc = Task_Download_Dir(destination, name, &walk->absolute, &download_dir);
    if (rc != 0)
        return rc;
    const int64_t size = Text_Int(Json_Str(task, "file-size"));
    const Task_Progress progress = Read_Progress(task, size);
    walk->download_total += progress.download;
    const int64_t done_time = Json_Int(task, "complete_time");

    List_Record r;
    r.present = kTaskKeys;
    r.task = true;
    r.owner = Keep(records, owner);
    r.id = id;
    r.complete_time = done_time != 0 ? Saturated_Sum(done_time, Utc_Offset()) : 0;
    r.name = Keep(records, name);
    r.download_dir = Keep(records, download_dir.c_str());
    r.size = size;
    r.upload = progress.upload;
    r.download = progress.download;
    r.eta = progress.eta;
    r.percent = status == CURL_STATUS_FINISHED ? 1.0 : progress.fraction;
    r.queue_active = status == CURL_STATUS_QUEUED ? walk->queued : -1;
    const char* status_text = Task_Status_Text(status, walk->mode);
    r.warning_first = records->warnings.size();
    json_object* parts = nullptr;
    if (Json_Dict_Find_List(task, "dir_contains", &parts)) {
        for (int i = 0; i < Json_List_Length(parts); ++i) {
            json_object* part = Json_List_Get(parts, i);
            if (Json_Int(part, "status") == CURL_STATUS_FAILED)
                records->warnings.push_back(Keep(records, Json_Str(part, "url")));
        }
    }
    r.warning_count = records->warnings.size() - r.warning_first;
    if (r.warning_count > 0 && strcmp(status_text, "Finished") == 0)
        status_text = "Warning";
    r.status = Keep(records, status_text);
    r.error = Json_Int(task, "error");
    r.position = walk->appended - walk->total + 1;
    records->records.push_back(r);
    ++walk->appended;
    return 0;
}

// Appends the user's (or every) HTTP/FTP task to records. -1 without the store's list.
int Append_Tasks(List_Records* records, Task_Walk* walk) {
    json_object* loaded = nullptr;
    if (Json_From_File(Nas_Path(CURL_DOWNLOAD_STORE).c_str(), &loaded) != 0)
        return -1;
    Json_Ptr store(loaded);
    json_object* tasks = nullptr;
    if (!Json_Dict_Find_List(store.get(), CURL_KEY_TASKS, &tasks))
        return -1;
    walk->total = Json_List_Length(tasks);
    for (int i = 0; i < walk->total; ++i) {
        const int rc = Append_Task(records, Json_List_Get(tasks, i), walk);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// A record's value under a sort key, read as getBencKey reads it: false when the record lacks
// the key in that kind. text: the record's own string (only its first SORT_KEY_TEXT_SIZE - 1
// bytes take part in an order).
struct Sort_Value {
    int64_t number = 0;
    double real = 0;
    const char* text = nullptr;
};

bool Read_Sort_Value(cx_benc* record, const char* key, int kind, Sort_Value* out) {
    cx_benc* child = Find_Child(record, key);
    if (child == nullptr)
        return false;
    if (kind == ID_KEY_INT)
        return Child_Int(child, &out->number);
    if (kind == ID_KEY_REAL) {
        if (child->type != CX_TYPE_REAL)
            return false;
        out->real = child->val.d;
        return true;
    }
    return cx_bencGetStr(child, &out->text);
}

// The same for a plain record; key: a List_Key, or -1 for a name no record holds.
bool Read_Plain_Sort_Value(const List_Records& records, const List_Record& record, int key,
                           int kind, Sort_Value* out) {
    if (key < 0)
        return false;
    const List_Value value = List_Value_Of(records, record, static_cast<List_Key>(key));
    if (kind == ID_KEY_INT) {
        out->number = value.number;
        return value.kind == LIST_VALUE_INT;
    }
    if (kind == ID_KEY_REAL) {
        out->real = value.real;
        return value.kind == LIST_VALUE_REAL;
    }
    out->text = value.text;
    return value.kind == LIST_VALUE_STR;
}

// The sort records of a list: each record's value under the key, read once (no text made of
// it: a list of a thousand names copied each into a scratch and a string of its own).
struct Sorted_Key {
    Sort_Value value;
    int index;
};
struct Sort_Keys {
    std::vector<Sorted_Key> order;
    size_t size() const { return order.size(); }
    const Sorted_Key& operator[](size_t i) const { return order[i]; }
};

// The order of two values as compareKey orders their texts.
int Compare_Sort_Values(const Sort_Value& x, const Sort_Value& y, int kind) {
    if (kind == ID_KEY_INT)
        return x.number > y.number ? 1 : (x.number < y.number ? -1 : 0);
    if (kind == ID_KEY_REAL)
        return x.real > y.real ? 1 : (x.real < y.real ? -1 : 0);
    return strncasecmp(x.text, y.text, SORT_KEY_TEXT_SIZE - 1);
}

// A real as its "%f" text reads back: the order of reals is that of their texts.
double Real_As_Text(double value) {
    char text[SORT_KEY_TEXT_SIZE];
    snprintf(text, sizeof text, "%f", value);
    return strtod(text, nullptr);
}

// Sorts the chosen entries by the values read(index, &value) finds: 0, or -1 when one lacks
// the key in its kind. Stable, as the C library's qsort is (a merge sort), so equal keys keep
// the list's order.
template <typename Read>
int Sort_Records(const std::vector<int>& chosen, int kind, bool descending, Read read,
                 Sort_Keys* keys) {
    keys->order.clear();
    keys->order.reserve(chosen.size());
    for (const int index : chosen) {
        Sorted_Key key{{}, index};
        if (!read(index, &key.value))
            return -1;
        if (kind == ID_KEY_REAL)
            key.value.real = Real_As_Text(key.value.real);
        keys->order.push_back(key);
    }
    const int direction = descending ? -1 : 1;
    std::stable_sort(keys->order.begin(), keys->order.end(),
                     [kind, direction](const Sorted_Key& a, const Sorted_Key& b) {
                         return direction * Compare_Sort_Values(a.value, b.value, kind) < 0;
                     });
    return 0;
}

bool Name_Matches(const char* name, const char* search) {
    return search == nullptr || search[0] == '\0' || strcasestr(name, search) != nullptr;
}

// The text a formatter made for the value it was last given: a list's records repeat most
// values (an idle torrent has no speed and no time left), and each text costs a printf.
template <typename Value>
struct Last_Text {
    bool valid = false;
    Value value{};
    std::string text;

    template <typename Format>
    const std::string& Of(Value v, Format format) {
        // Compared bit for bit: a real that is not a number equals itself here.
        if (valid && memcmp(&v, &value, sizeof v) == 0)
            return text;
        Text_Ptr made(format(v));
        text = made ? made.get() : "";
        value = v;
        valid = made != nullptr;
        return text;
    }
};

struct Shown_Texts {
    Last_Text<long> size;
    Last_Text<long> upload;
    Last_Text<long> download;
    Last_Text<double> percent;
    Last_Text<long> eta;
};

// A record's text under key, "" when it has none.
const char* Text_Of(const List_Records& records, const List_Record& r, List_Key key) {
    const List_Value value = List_Value_Of(records, r, key);
    return value.kind == LIST_VALUE_STR ? value.text : "";
}

double Percent_Of(const List_Records& records, const List_Record& r) {
    const List_Value value = List_Value_Of(records, r, LIST_PERCENT);
    return value.kind == LIST_VALUE_REAL ? value.real : 0;
}

List_Value Shown_Text(const char* text, size_t len) {
    return List_Value{.kind = LIST_VALUE_STR, .text = text, .len = len};
}

List_Value Shown_Text(const std::string& text) {
    return Shown_Text(text.data(), text.size());
}

int64_t Int_Or(const List_Value& value, int64_t absent) {
    return value.kind == LIST_VALUE_INT ? value.number : absent;
}

// Turns a record's values into those it shows: sizes, speeds, percent and time as texts, the
// status as shown, the position among the merged list's records. The values are decided here
// for both forms of the list (tree and text), so that the two cannot tell different things. The
// texts live until the next record's.
void Show_Values(List_Value (&values)[LIST_KEY_COUNT], const char* status, int total, int appended,
                 Shown_Texts* texts) {
    const List_Value& type = values[LIST_TYPE];
    const bool task =
        type.kind == LIST_VALUE_STR && type.len == 8 && memcmp(type.text, "HTTP/FTP", 8) == 0;
    const long size = static_cast<long>(Int_Or(values[LIST_SIZE], 0));
    const long upload = static_cast<long>(Int_Or(values[LIST_UPLOAD], 0));
    const long download = static_cast<long>(Int_Or(values[LIST_DOWNLOAD], 0));
    const long eta = static_cast<long>(Int_Or(values[LIST_ETA], -1));
    const double percent =
        values[LIST_PERCENT].kind == LIST_VALUE_REAL ? values[LIST_PERCENT].real : 0;
    const int64_t position = Int_Or(values[LIST_POSITION], 0);
    values[LIST_STATUS] = Shown_Text(status, strlen(status));
    values[LIST_SIZE] = Shown_Text(texts->size.Of(size, Cx_Convert_Size));
    values[LIST_UPLOAD] =
        task ? Shown_Text("- -", 3) : Shown_Text(texts->upload.Of(upload, Cx_Convert_Speed));
    values[LIST_DOWNLOAD] = Shown_Text(texts->download.Of(download, Cx_Convert_Speed));
    values[LIST_PERCENT] = Shown_Text(texts->percent.Of(percent, Cx_Convert_Percent));
    values[LIST_ETA] = Shown_Text(texts->eta.Of(eta, Cx_Convert_Time));
    values[LIST_POSITION].kind = LIST_VALUE_INT;
    values[LIST_POSITION].number = Saturated_Sum(position, position < 1 ? total : appended);
}

struct List_Query {
    const char* ids;
    const char* user;  // null: every user
    const char* sortby;
    const char* orderby;
    const char* search;
    int cls;
    int start;
    int limit;
    void (*meanwhile)(void) = nullptr;  // runs while the daemon works on the list
};

// A record the list shows: its place in the merged records and its status as shown (which may
// point into the records' texts).
struct List_Row {
    int index;
    const char* status;
};

// What a list shows, decided once on its records, before it is put into a tree or written as
// text: the records in order with their statuses, the class counters, the totals.
struct List_Plan {
    Benc_Ptr reply;            // the daemon's reply, its "files" left empty
    cx_benc* files = nullptr;  // that "files", once the list has one
    List_Records records;      // the torrents, then the tasks
    bool decided = false;      // false: the list failed before that (reply as it was then)
    std::vector<List_Row> rows;
    int total = 0;     // tasks in the store
    int appended = 0;  // tasks in the list
    int counters[DEREV_CLASS_COUNT] = {0, 0, 0, 0, 0};
    bool success = false;
    std::string download_speed;
    std::string upload_speed;
};

std::string Speed_Text(int64_t speed) {
    Text_Ptr text(Cx_Convert_Speed(static_cast<long>(speed)));
    return text ? text.get() : "";
}

// A list reply's torrents go into records while the scope lasts (and no other reply's).
struct List_Into_Scope {
    explicit List_Into_Scope(List_Records* records) { Cx_Response_List_Into(records); }
    ~List_Into_Scope() { Cx_Response_List_Into(nullptr); }
    List_Into_Scope(const List_Into_Scope&) = delete;
    List_Into_Scope& operator=(const List_Into_Scope&) = delete;
};

int Plan_List(const List_Query& q, List_Plan* plan) {
    Task_Walk walk;
    walk.user = q.user;

    Benc_Ptr arguments(Cx_Benc_Dict_Init());
    if (!arguments) {
        plan->reply.reset(Cx_Response_Take());
        return -12;
    }
    if (q.user != nullptr)
        cx_bencDictAddStr(arguments.get(), "user-name", q.user);
    Cx_Benc_Dict_Add_Id(arguments.get(), q.ids);
    Benc_Ptr& reply = plan->reply;
    List_Records& records = plan->records;
    // The alternative-speed state goes out just before the torrents' request and is read after
    // its reply: the daemon, which answers one request after the other, answers it first in no
    // time, rather than after the torrents' reply and the freeing of its memory, while the list
    // would wait for it.
    Exchange_Ptr schedule(Cx_Request_Send(CX_TAG_SCHEDULER_STAT, nullptr, nullptr));
    int rc = 0;
    {
        List_Into_Scope into(&records);
        rc = Fetch_With_Restart(CX_TAG_TORRENT_LIST, arguments.get(), kListFields, &reply, [&] {
            if (q.meanwhile != nullptr)
                q.meanwhile();
        });
    }
    walk.mode = Schedule_Mode(std::move(schedule));
    if (!reply) {
        return -12;
    }
    cx_benc* files = Find_List(reply.get(), "files");
    if (files == nullptr)
        files = cx_bencDictAddList(reply.get(), "files", 0);
    plan->files = files;
    const size_t torrents = records.records.size();

    const int tasks_rc = Append_Tasks(&records, &walk);
    if (tasks_rc != 0)
        return tasks_rc;
    int64_t torrent_down = 0;
    Find_Int(reply.get(), "total_download_speed", &torrent_down);

    // Torrents of other owners are never shown in a user's list.
    std::vector<int> chosen;
    const size_t count = records.records.size();
    chosen.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (q.user == nullptr || i >= torrents ||
            strcmp(Text_Of(records, records.records[i], LIST_OWNER), q.user) == 0)
            chosen.push_back(static_cast<int>(i));
    }
    const char* sortby = q.sortby != nullptr ? q.sortby : "";
    const int sort_key = List_Key_Of(sortby);
    const int kind = Kind_Of(sortby, kListIntKeys, "percent");
    Sort_Keys keys;
    if (Sort_Records(
            chosen, kind, Is_Desc(q.orderby),
            [&](int index, Sort_Value* value) {
                return Read_Plain_Sort_Value(records, records.records[static_cast<size_t>(index)],
                                             sort_key, kind, value);
            },
            &keys) != 0)
        return -1;

    const int64_t wanted = static_cast<int64_t>(q.start) + q.limit;
    const bool walk_none = q.limit != 0 && wanted < 1;
    int64_t matched = 0;
    for (size_t i = 0; !walk_none && i < keys.size(); ++i) {
        const List_Record& record = records.records[static_cast<size_t>(keys[i].index)];
        const char* status = Shown_Status(Text_Of(records, record, LIST_STATUS), walk.mode);
        const int finished = Percent_Of(records, record) >= 1 ? 1 : 0;
        DEREV_Count_Class(status, plan->counters, finished);
        if (!Name_Matches(Text_Of(records, record, LIST_NAME), q.search) ||
            DEREV_Filter_Class(status, q.cls, finished) != 0)
            continue;
        if (++matched > q.start)
            plan->rows.push_back({keys[i].index, status});
        if (q.limit != 0 && matched >= wanted)
            break;
    }
    plan->total = walk.total;
    plan->appended = walk.appended;
    bool success = false;
    plan->success = cx_bencDictFindBool(reply.get(), "success", &success) ? success : rc == 0;
    plan->download_speed = Speed_Text(torrent_down + walk.download_total);
    const char* up = nullptr;
    plan->upload_speed =
        cx_bencDictFindStr(reply.get(), "total_upload_speed", &up) ? up : Speed_Text(0);
    plan->decided = true;
    return rc;
}

const char* const kCounterKeys[DEREV_CLASS_COUNT] = {"all", "downloading", "completed", "active",
                                                     "inactive"};

// The plan's list as a tree. -12 without memory for it.
int Tree_Of_Plan(const List_Plan& plan, cx_benc** out) {
    Benc_Ptr shown(Cx_Benc_Dict_Init());
    if (!shown)
        return -12;
    cx_benc* out_files = cx_bencDictAddList(shown.get(), "files", plan.rows.size());
    Shown_Texts texts;
    for (const List_Row& row : plan.rows) {
        const List_Record& record = plan.records.records[static_cast<size_t>(row.index)];
        List_Value values[LIST_KEY_COUNT];
        List_Values_Of(plan.records, record, values);
        Show_Values(values, row.status, plan.total, plan.appended, &texts);
        cx_benc* dict = cx_bencListAddDict(out_files, LIST_KEY_COUNT);
        for (int key = 0; key < LIST_KEY_COUNT; ++key)
            List_Append_Value(dict, static_cast<List_Key>(key), plan.records, values[key]);
    }
    for (int c = 0; c < DEREV_CLASS_COUNT; ++c)
        cx_bencDictAddInt(shown.get(), kCounterKeys[c], plan.counters[c]);
    cx_bencDictAddBool(shown.get(), "success", plan.success);
    cx_bencDictAddStr(shown.get(), "total_download_speed", plan.download_speed.c_str());
    cx_bencDictAddStr(shown.get(), "total_upload_speed", plan.upload_speed.c_str());
    *out = shown.release();
    return 0;
}

int Build_List(cx_benc** out, const List_Query& q) {
    *out = nullptr;
    List_Plan plan;
    const int rc = Plan_List(q, &plan);
    if (!plan.decided || Tree_Of_Plan(plan, out) != 0) {
        // The reply as it was when the list failed: its records as the daemon's reply holds them.
        for (size_t i = 0; plan.files != nullptr && i < plan.records.records.size(); ++i)
            List_Append_Record(plan.files, plan.records, plan.records.records[i]);
        *out = plan.reply.release();
        return plan.decided ? -12 : rc;
    }
    return rc;
}

// ---- The list written as text ----
// The text the variant's JSON writer makes of the list's tree (indented, dictionaries in key
// order), written straight from the records: no tree is built, copied into or freed. Keys are
// written as the fixed texts they are, in the order the writer sorts them to.

// Where a text goes as it is made, in pieces of kTextPiece bytes or a record more.
struct Text_Sink {
    DEREV_Text_Sink write;
    void* context;
};
const size_t kTextPiece = 64 * 1024;

// A growing text in one heap block (handed to the caller as it is); its bytes beyond len are
// room not yet written.
struct Text_Out {
    Text_Ptr data;
    size_t len = 0;
    size_t cap = 0;

    // Room for n more bytes; false when memory runs out (the text is then abandoned).
    bool Reserve(size_t n) {
        if (cap - len >= n)
            return true;
        if (n > SIZE_MAX / 4 - len)
            return false;
        const size_t wanted = std::max(cap * 2, len + n);
        char* grown = static_cast<char*>(realloc(data.get(), wanted));
        if (grown == nullptr)
            return false;
        static_cast<void>(data.release());  // moved by realloc
        data.reset(grown);
        cap = wanted;
        return true;
    }
};

// Writes into a Text_Out whose room was reserved beforehand: each step reserves what it writes
// at most, so that a failed reservation stops the text.
class Text_Writer {
public:
    explicit Text_Writer(Text_Out* out) : out_(out) {}
    bool ok() const { return ok_; }

    void Add(const char* text, size_t n) {
        if (Room(n))
            Put(text, n);
    }
    // A line feed and the indentation of depth open containers, copied whole from a block (a
    // move of a fixed size; what lies beyond the line is room the next text overwrites).
    void Line(int depth) {
        static const char kBlock[33] = "\n                               ";
        const size_t n = 1 + 4 * static_cast<size_t>(depth);
        if (!Room(std::max(n, sizeof kBlock - 1)))
            return;
        char* p = out_->data.get() + out_->len;
        if (n <= sizeof kBlock - 1) {
            memcpy(p, kBlock, sizeof kBlock - 1);
        } else {
            p[0] = '\n';
            memset(p + 1, ' ', n - 1);
        }
        out_->len += n;
    }
    // Hands what is written to sink once it is at least piece bytes (all of it for piece 0),
    // and writes on from the start of the block.
    void Pass_On(const Text_Sink* sink, size_t piece) {
        if (sink == nullptr || !ok_ || out_->len == 0 || out_->len < piece)
            return;
        sink->write(out_->data.get(), out_->len, sink->context);
        out_->len = 0;
    }
    // What comes before a container's child at depth: ", " after the first, then a line.
    void Before_Child(bool first, int depth) {
        if (!first)
            Add(", ", 2);
        Line(depth);
    }
    void Add_String(const char* text, size_t n) {
        if (n <= (SIZE_MAX / 4 - 2) / 6 && Room(6 * n + 2))
            out_->len += cx_jsonStringText(text, n, out_->data.get() + out_->len);
        else
            ok_ = false;
    }
    void Add_Int(int64_t number) {
        if (!Room(24))
            return;
        char* p = out_->data.get() + out_->len;
        out_->len += static_cast<size_t>(std::to_chars(p, p + 24, number).ptr - p);
    }
    // Room for n bytes written at once through the pointer handed out (null when there is
    // none), then ended by Written_To.
    char* Room_At(size_t n) { return Room(n) ? out_->data.get() + out_->len : nullptr; }
    void Written_To(const char* end) { out_->len = static_cast<size_t>(end - out_->data.get()); }
    // A key and the ": " before its value, from its printed form (kKeyBlock bytes, copied
    // whole).
    template <size_t N>
    void Add_Key(const char (&printed)[N], size_t len) {
        static_assert(N >= 8, "a key's block is copied whole");
        if (!Room(N))
            return;
        memcpy(out_->data.get() + out_->len, printed, N);
        out_->len += len;
    }

private:
    bool Room(size_t n) {
        if (!out_->Reserve(n))
            ok_ = false;
        return ok_;
    }
    void Put(const char* text, size_t n) {
        memcpy(out_->data.get() + out_->len, text, n);
        out_->len += n;
    }

    Text_Out* out_;
    bool ok_ = true;
};

// A key as printed, "\"key\": ", in a block of fixed size.
constexpr size_t kKeyBlock = 32;
struct Printed_Key {
    char text[kKeyBlock] = {};
    size_t len = 0;       // of the printed form
    size_t name_len = 0;  // of the key

    constexpr explicit Printed_Key(const char* name) {
        while (name[name_len] != '\0')
            ++name_len;
        text[0] = '"';
        for (size_t i = 0; i < name_len; ++i)
            text[1 + i] = name[i];
        text[1 + name_len] = '"';
        text[2 + name_len] = ':';
        text[3 + name_len] = ' ';
        len = name_len + 4;
    }
    const char* name() const { return text + 1; }
};

// A table of one entry a key, each made from the key's entry in source.
template <typename Entry, typename Source, size_t... I>
constexpr std::array<Entry, LIST_KEY_COUNT> Per_Key(const Source& source,
                                                    std::index_sequence<I...>) {
    return {{Entry(source[I])...}};
}

// The keys of a shown record as printed, in the writer's (strcmp) order.
constexpr std::array<Printed_Key, LIST_KEY_COUNT> kRowKeys =
    Per_Key<Printed_Key>(kListKeyNames, std::make_index_sequence<LIST_KEY_COUNT>());
// Whether the keys are in the writer's order: strcmp's, byte by byte, a key before the longer
// ones it begins.
constexpr bool Keys_In_Order() {
    for (int r = 1; r < LIST_KEY_COUNT; ++r) {
        const Printed_Key& a = kRowKeys[r - 1];
        const Printed_Key& b = kRowKeys[r];
        size_t i = 1;
        while (i <= a.name_len && i <= b.name_len && a.text[i] == b.text[i])
            ++i;
        const bool a_ends = i > a.name_len;
        const bool b_ends = i > b.name_len;
        if (b_ends || (!a_ends && static_cast<unsigned char>(a.text[i]) >
                                      static_cast<unsigned char>(b.text[i])))
            return false;
    }
    return true;
}
static_assert(Keys_In_Order(), "a record's keys are written in the JSON writer's order");

// The top's keys, in the writer's order (the counters, "files" among them).
const Printed_Key kActiveKey("active");
const Printed_Key kAllKey("all");
const Printed_Key kCompletedKey("completed");
const Printed_Key kDownloadingKey("downloading");
const Printed_Key kFilesKey("files");
const Printed_Key kInactiveKey("inactive");
const Printed_Key kSuccessKey("success");
const Printed_Key kDownloadSpeedKey("total_download_speed");
const Printed_Key kUploadSpeedKey("total_upload_speed");

// Whether a and b hold the same len bytes, Word's size to twice that, as two overlapping words.
template <typename Word>
bool Same_Ends(const char* a, const char* b, size_t len) {
    Word x[2];
    Word y[2];
    memcpy(&x[0], a, sizeof(Word));
    memcpy(&x[1], a + len - sizeof(Word), sizeof(Word));
    memcpy(&y[0], b, sizeof(Word));
    memcpy(&y[1], b + len - sizeof(Word), sizeof(Word));
    return x[0] == y[0] && x[1] == y[1];
}

// Whether a and b hold the same len bytes: a text of 4 to 16 bytes (as most repeated ones are)
// compared without a call.
bool Same_Bytes(const char* a, const char* b, size_t len) {
    if (len >= 8 && len <= 16)
        return Same_Ends<uint64_t>(a, b, len);
    if (len >= 4 && len < 8)
        return Same_Ends<uint32_t>(a, b, len);
    return memcmp(a, b, len) == 0;
}

// The JSON text of a string that repeats from record to record (a status, a size's text, an
// owner, a folder): escaped once for as long as it repeats. Its block is padded to at least
// kBlock bytes, so that a short one is copied as a block of fixed size.
struct Json_Memo {
    static constexpr size_t kBlock = 32;
    bool valid = false;
    std::string text;
    std::string block;
    size_t len = 0;  // of the JSON text at the start of block

    // The JSON text of value, now in block.
    void Of(const char* value, size_t value_len) {
        if (valid && text.size() == value_len && Same_Bytes(text.data(), value, value_len))
            return;
        text.assign(value, value_len);
        block.resize(std::max(6 * value_len + 2, kBlock));
        len = cx_jsonStringText(value, value_len, block.data());
        valid = true;
    }
    // What writing the text takes: the block, or the text when it is longer.
    size_t Room() const { return std::max(len, kBlock); }
    char* Put(char* p) const {
        if (len <= kBlock)
            memcpy(p, block.data(), kBlock);
        else
            memcpy(p, block.data(), len);
        return p + len;
    }
};

// The keys whose texts repeat: all but a torrent's own name and hash.
constexpr uint32_t kRepeatedTexts = ((uint32_t{1} << LIST_KEY_COUNT) - 1) &
                                    ~((uint32_t{1} << LIST_NAME) | (uint32_t{1} << LIST_HASH));

// What goes before a record's key at depth 3, ", " and the line included: the first key's is
// the same from its third byte on. Copied kRowPrefixCopy bytes at a time.
constexpr size_t kRowPrefixCopy = 48;
struct Row_Prefix {
    char text[64] = {};
    size_t len = 0;

    constexpr explicit Row_Prefix(const Printed_Key& key) {
        const char start[] = ",\n            ";
        text[0] = ',';
        text[1] = ' ';
        for (size_t i = 1; i < sizeof start - 1; ++i)
            text[1 + i] = start[i];
        len = sizeof start;
        for (size_t i = 0; i < key.len; ++i)
            text[len + i] = key.text[i];
        len += key.len;
    }
};
constexpr std::array<Row_Prefix, LIST_KEY_COUNT> kRowPrefixes =
    Per_Key<Row_Prefix>(kRowKeys, std::make_index_sequence<LIST_KEY_COUNT>());
constexpr bool Prefixes_Fit() {
    for (const Row_Prefix& prefix : kRowPrefixes) {
        if (prefix.len > kRowPrefixCopy || kRowPrefixCopy + 2 > sizeof prefix.text)
            return false;
    }
    return true;
}
static_assert(Prefixes_Fit(), "a record's key prefixes are copied whole");

// The most a string of len bytes takes written (SIZE_MAX when that cannot be reserved).
size_t String_Room(size_t len) {
    return len <= (SIZE_MAX / 4 - 2) / 6 ? 6 * len + 2 : SIZE_MAX;
}

void Add_Room(size_t* room, size_t n) {
    if (__builtin_add_overflow(*room, n, room))
        *room = SIZE_MAX;
}

const size_t kRealRoom = 400;  // cx_jsonRealText's
const size_t kIntRoom = 24;
const char kWarningLine[] = "\n                ";  // depth 4
const size_t kKeysLine = 13;                       // a line at depth 3
const char kRecordEnd[] = "\n        }";           // depth 2

// Room for any key with its prefix and an integer as its value.
const size_t kKeyRoom = kRowPrefixCopy + kIntRoom;

// What a record's value takes written at most beyond kKeyRoom; the texts of repeated strings
// made meanwhile.
size_t Value_Room(const List_Records& records, const List_Value& value, int key, Json_Memo* memo,
                  const Json_Memo** json) {
    switch (value.kind) {
        case LIST_VALUE_REAL:
            return kRealRoom;
        case LIST_VALUE_STR:
            if ((kRepeatedTexts >> key & 1) == 0)
                return String_Room(value.len);
            memo->Of(value.text, value.len);
            *json = memo;
            return memo->Room();
        case LIST_VALUE_TEXTS: {
            size_t room = 1 + kKeysLine + 1;
            for (size_t i = 0; i < value.count; ++i) {
                Add_Room(&room, 2 + sizeof kWarningLine);
                Add_Room(&room, String_Room(records.warnings[value.first + i].len));
            }
            return room;
        }
        default:
            return 0;
    }
}

// A value as the writer writes it in a record, at p, whose room Value_Room told.
char* Put_Value(char* p, const List_Records& records, const List_Value& value,
                const Json_Memo* json) {
    switch (value.kind) {
        case LIST_VALUE_INT:
            return std::to_chars(p, p + kIntRoom, value.number).ptr;
        case LIST_VALUE_REAL:
            return p + cx_jsonRealText(value.real, p, kRealRoom);
        case LIST_VALUE_STR:
            if (json != nullptr)
                return json->Put(p);
            return p + cx_jsonStringText(value.text, value.len, p);
        case LIST_VALUE_TEXTS:
            *p++ = '[';
            for (size_t i = 0; i < value.count; ++i) {
                const Record_Text& text = records.warnings[value.first + i];
                if (i != 0) {
                    memcpy(p, ", ", 2);
                    p += 2;
                }
                memcpy(p, kWarningLine, sizeof kWarningLine - 1);
                p += sizeof kWarningLine - 1;
                p += cx_jsonStringText(List_Text_Of(records, text), text.len, p);
            }
            // The line of the record's keys, then the bracket.
            memcpy(p, kRowPrefixes[0].text + 2, kKeysLine);
            p[kKeysLine] = ']';
            return p + kKeysLine + 1;
        default:
            return p;
    }
}

// What the records of one list's text share: the shown texts, the JSON texts of repeated
// strings, room for a record's values.
struct Record_Writing {
    Shown_Texts texts;
    Json_Memo memos[LIST_KEY_COUNT];
    List_Value values[LIST_KEY_COUNT];
};

// One shown record at depth 2 (inside the reply and its "files"): its values read once, its
// room reserved once, each key's prefix copied whole.
void Add_Record(Text_Writer* out, const List_Record& record, const char* status,
                const List_Plan& plan, Record_Writing* w) {
    List_Value(&values)[LIST_KEY_COUNT] = w->values;
    List_Values_Of(plan.records, record, values);
    Show_Values(values, status, plan.total, plan.appended, &w->texts);
    const Json_Memo* json[LIST_KEY_COUNT] = {};
    size_t room = 1 + sizeof kRecordEnd + LIST_KEY_COUNT * kKeyRoom;
    for (int key = 0; key < LIST_KEY_COUNT; ++key) {
        if (values[key].kind != LIST_VALUE_INT)
            Add_Room(&room, Value_Room(plan.records, values[key], key, &w->memos[key], &json[key]));
    }
    char* p = out->Room_At(room);
    if (p == nullptr)
        return;
    *p++ = '{';
    bool first = true;
    for (int key = 0; key < LIST_KEY_COUNT; ++key) {
        if (values[key].kind == LIST_VALUE_ABSENT)
            continue;
        const Row_Prefix& prefix = kRowPrefixes[key];
        const size_t skip = first ? 2 : 0;
        memcpy(p, prefix.text + skip, kRowPrefixCopy);
        p += prefix.len - skip;
        first = false;
        p = Put_Value(p, plan.records, values[key], json[key]);
    }
    memcpy(p, kRecordEnd, sizeof kRecordEnd - 1);
    out->Written_To(p + sizeof kRecordEnd - 1);
}

// The whole reply as the writer writes the tree of Tree_Of_Plan, its line feed included.
void Add_List(Text_Writer* out, const List_Plan& plan, const Text_Sink* sink) {
    const std::pair<const Printed_Key*, int> before_files[] = {
        {&kActiveKey, DEREV_CLASS_ACTIVE},
        {&kAllKey, DEREV_CLASS_ALL},
        {&kCompletedKey, DEREV_CLASS_COMPLETED},
        {&kDownloadingKey, DEREV_CLASS_DOWNLOADING}};
    out->Add("{", 1);
    bool first = true;
    for (const auto& [key, c] : before_files) {
        out->Before_Child(first, 1);
        first = false;
        out->Add_Key(key->text, key->len);
        out->Add_Int(plan.counters[c]);
    }
    out->Before_Child(false, 1);
    out->Add_Key(kFilesKey.text, kFilesKey.len);
    out->Add("[", 1);
    Record_Writing writing;
    for (size_t i = 0; i < plan.rows.size(); ++i) {
        const List_Row& row = plan.rows[i];
        out->Before_Child(i == 0, 2);
        Add_Record(out, plan.records.records[static_cast<size_t>(row.index)], row.status, plan,
                   &writing);
        out->Pass_On(sink, kTextPiece);
    }
    out->Line(1);
    out->Add("]", 1);
    out->Before_Child(false, 1);
    out->Add_Key(kInactiveKey.text, kInactiveKey.len);
    out->Add_Int(plan.counters[DEREV_CLASS_INACTIVE]);
    out->Before_Child(false, 1);
    out->Add_Key(kSuccessKey.text, kSuccessKey.len);
    if (plan.success)
        out->Add("true", 4);
    else
        out->Add("false", 5);
    out->Before_Child(false, 1);
    out->Add_Key(kDownloadSpeedKey.text, kDownloadSpeedKey.len);
    out->Add_String(plan.download_speed.data(), plan.download_speed.size());
    out->Before_Child(false, 1);
    out->Add_Key(kUploadSpeedKey.text, kUploadSpeedKey.len);
    out->Add_String(plan.upload_speed.data(), plan.upload_speed.size());
    out->Line(0);
    out->Add("}\n", 2);
}

// The list's text into *text and *length, or handed to sink as it is made.
int List_Text(const List_Query& q, const Text_Sink* sink, char** text, size_t* length) {
    List_Plan plan;
    const int rc = Plan_List(q, &plan);
    if (rc != 0)
        return rc;
    // Room for the usual record at once: a list of a thousand grows no more than once.
    Text_Out out;
    if (!out.Reserve(sink != nullptr ? kTextPiece + 4096 : 4096 + 1024 * plan.rows.size()))
        return -12;
    Text_Writer writer(&out);
    Add_List(&writer, plan, sink);
    if (!writer.ok() || !out.Reserve(1))
        return -12;
    if (sink != nullptr) {
        writer.Pass_On(sink, 0);
        return 0;
    }
    out.data.get()[out.len] = '\0';
    *length = out.len;
    *text = out.data.release();
    return 0;
}

void Add_File_Texts(cx_benc* shown, cx_benc* file) {
    int64_t size = 0;
    int64_t downloaded = 0;
    Find_Int(file, "file_size", &size);
    Find_Int(file, "file_downloaded", &downloaded);
    char bytes[32];
    snprintf(bytes, sizeof bytes, "%" PRId64, size);
    cx_bencDictAddStr(shown, "file_isize", bytes);
    Add_Text(shown, "file_size", Cx_Convert_Size(static_cast<long>(size)));
    Add_Text(shown, "file_downloaded", Cx_Convert_Size(static_cast<long>(downloaded)));
    Add_Text(shown, "file_percent", Cx_Convert_Percent(Find_Real(file, "file_percent")));
}

// Rebuilds the detail's "files" in sorted order with their texts. -1 for a file without the
// sort key.
int Sort_Detail_Files(cx_benc* reply, const char* sortby, const char* orderby) {
    cx_benc* files = Find_List(reply, "files");
    if (files == nullptr)
        return 0;
    std::vector<int> all(cx_bencListSize(files));
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<int>(i);
    const char* key = sortby != nullptr ? sortby : "";
    const int kind = Kind_Of(key, kDetailIntKeys, "file_percent");
    Sort_Keys keys;
    if (Sort_Records(
            all, kind, Is_Desc(orderby),
            [&](int index, Sort_Value* value) {
                return Read_Sort_Value(cx_bencListChild(files, static_cast<size_t>(index)), key,
                                       kind, value);
            },
            &keys) != 0)
        return -1;
    Benc_Ptr sorted(Cx_Benc_List_Init());
    if (!sorted)
        return -12;
    for (const Sorted_Key& k : keys.order) {
        cx_benc* file = cx_bencListChild(files, static_cast<size_t>(k.index));
        cx_benc* shown = cx_bencListAddDict(sorted.get(), 8);
        cx_bencMergeDicts(shown, file);
        Add_File_Texts(shown, file);
    }
    cx_bencDictRemove(reply, "files");
    cx_benc* rebuilt = cx_bencDictAddList(reply, "files", cx_bencListSize(sorted.get()));
    for (size_t i = 0; i < cx_bencListSize(sorted.get()); ++i)
        cx_bencMergeDicts(cx_bencListAddDict(rebuilt, 8), cx_bencListChild(sorted.get(), i));
    return 0;
}

}  // namespace

int compareKey(const void* a, const void* b) {
    const SortKey* x = static_cast<const SortKey*>(a);
    const SortKey* y = static_cast<const SortKey*>(b);
    return Compare_Key_Texts(x->key, y->key, x->kind, x->descending);
}

int getBencKey(cx_benc* record, const char* key, int kind, SortKey* out) {
    if (out == nullptr || key == nullptr)
        return -1;
    out->kind = kind;
    out->key[0] = '\0';
    Sort_Value value;
    if (!Read_Sort_Value(record, key, kind, &value))
        return -1;
    int written = 0;
    if (kind == ID_KEY_INT)
        written = snprintf(out->key, sizeof out->key, "%jd", static_cast<intmax_t>(value.number));
    else if (kind == ID_KEY_REAL)
        written = snprintf(out->key, sizeof out->key, "%f", value.real);
    else
        // A text longer than the key is cut: only its beginning takes part in the order.
        cx_strlcpy(out->key, value.text, sizeof out->key);
    return written >= 0 ? 0 : -1;
}

namespace {

struct Class_Rule {
    const char* prefix;
    // Counters besides "all" and the class numbers it belongs to (besides 0), for a record
    // that is not finished and for one that is.
    int counters[2][2];
    int classes[2][2];
};

// -1 marks an unused slot.
const Class_Rule kClassRules[] = {
    {"Downloading",
     {{DEREV_CLASS_DOWNLOADING, DEREV_CLASS_ACTIVE}, {DEREV_CLASS_DOWNLOADING, DEREV_CLASS_ACTIVE}},
     {{1, 3}, {1, 3}}},
    {"Limited",
     {{DEREV_CLASS_DOWNLOADING, DEREV_CLASS_ACTIVE}, {DEREV_CLASS_COMPLETED, DEREV_CLASS_ACTIVE}},
     {{1, 3}, {2, 3}}},
    {"Finished",
     {{DEREV_CLASS_COMPLETED, DEREV_CLASS_INACTIVE}, {DEREV_CLASS_COMPLETED, DEREV_CLASS_INACTIVE}},
     {{2, 4}, {2, 4}}},
    {"Seeding",
     {{DEREV_CLASS_COMPLETED, DEREV_CLASS_ACTIVE}, {DEREV_CLASS_COMPLETED, DEREV_CLASS_ACTIVE}},
     {{2, 3}, {2, 3}}},
    {"Verifying...", {{DEREV_CLASS_ACTIVE, -1}, {DEREV_CLASS_ACTIVE, -1}}, {{3, -1}, {3, -1}}},
    {"Error", {{DEREV_CLASS_INACTIVE, -1}, {DEREV_CLASS_INACTIVE, -1}}, {{4, -1}, {4, -1}}},
    {"Queue", {{DEREV_CLASS_INACTIVE, -1}, {DEREV_CLASS_INACTIVE, -1}}, {{4, -1}, {4, -1}}},
    {"Stop", {{DEREV_CLASS_INACTIVE, -1}, {DEREV_CLASS_INACTIVE, -1}}, {{4, -1}, {4, -1}}},
    {"Deleting", {{DEREV_CLASS_INACTIVE, -1}, {DEREV_CLASS_INACTIVE, -1}}, {{4, -1}, {4, -1}}},
};

const Class_Rule* Rule_Of(const char* status) {
    if (status == nullptr)
        return nullptr;
    for (const Class_Rule& rule : kClassRules) {
        // The first byte settles most rules without a call.
        if (status[0] == rule.prefix[0] && strncmp(status, rule.prefix, strlen(rule.prefix)) == 0)
            return &rule;
    }
    return nullptr;
}

}  // namespace

void DEREV_Count_Class(const char* status, int counters[DEREV_CLASS_COUNT], int finished) {
    if (counters == nullptr)
        return;
    ++counters[DEREV_CLASS_ALL];
    const Class_Rule* rule = Rule_Of(status);
    if (rule == nullptr)
        return;
    for (int counter : rule->counters[finished ? 1 : 0]) {
        if (counter >= 0)
            ++counters[counter];
    }
}

int DEREV_Filter_Class(const char* status, int cls, int finished) {
    if (cls == DEREV_CLASS_ALL)
        return 0;
    const Class_Rule* rule = Rule_Of(status);
    if (rule == nullptr)
        return 1;
    for (int c : rule->classes[finished ? 1 : 0]) {
        if (c == cls)
            return 0;
    }
    return 1;
}

int DEREV_Torrent_Get_List(cx_benc** out, const char* ids, const char* user, const char* sortby,
                           const char* orderby, const char* search, int cls, int start, int limit) {
    if (out == nullptr)
        return -1;
    if (user == nullptr) {
        *out = Cx_Response_Take();
        return -1;
    }
    return Build_List(out, {ids, user, sortby, orderby, search, cls, start, limit});
}

int DEREV_Torrent_Get_List(cx_benc** out, const char* ids, const char* sortby, const char* orderby,
                           const char* search, int cls, int start, int limit) {
    if (out == nullptr)
        return -1;
    return Build_List(out, {ids, nullptr, sortby, orderby, search, cls, start, limit});
}

int DEREV_Torrent_List_Text(char** text, size_t* length, const char* ids, const char* user,
                            const char* sortby, const char* orderby, const char* search, int cls,
                            int start, int limit, void (*meanwhile)(void)) {
    if (text == nullptr || length == nullptr || user == nullptr)
        return -1;
    return List_Text({ids, user, sortby, orderby, search, cls, start, limit, meanwhile}, nullptr,
                     text, length);
}

int DEREV_Torrent_List_Text(char** text, size_t* length, const char* ids, const char* sortby,
                            const char* orderby, const char* search, int cls, int start, int limit,
                            void (*meanwhile)(void)) {
    if (text == nullptr || length == nullptr)
        return -1;
    return List_Text({ids, nullptr, sortby, orderby, search, cls, start, limit, meanwhile}, nullptr,
                     text, length);
}

int DEREV_Torrent_List_Write(DEREV_Text_Sink write, void* context, const char* ids,
                             const char* user, const char* sortby, const char* orderby,
                             const char* search, int cls, int start, int limit,
                             void (*meanwhile)(void)) {
    if (write == nullptr)
        return -1;
    const Text_Sink sink{write, context};
    return List_Text({ids, user, sortby, orderby, search, cls, start, limit, meanwhile}, &sink,
                     nullptr, nullptr);
}

int DEREV_Torrent_Get_Info(cx_benc** out, const char* id, const char* sortby, const char* orderby) {
    if (out == nullptr)
        return -1;
    Benc_Ptr arguments(Cx_Benc_Dict_Init());
    if (!arguments) {
        *out = Cx_Response_Take();
        return -12;
    }
    Cx_Benc_Dict_Add_Id(arguments.get(), id);
    Benc_Ptr reply;
    int rc = Fetch_With_Restart(CX_TAG_TORRENT_DETAIL, arguments.get(), kDetailFields, &reply);
    if (reply && rc == 0 && Sort_Detail_Files(reply.get(), sortby, orderby) != 0)
        rc = -1;
    if (reply)
        cx_bencDictAddStr(reply.get(), "torrent_path", "");
    *out = reply.release();
    return rc;
}

int DEREV_Torrent_Get_Info(cx_benc** out, const char* id, const char* user, const char* sortby,
                           const char* orderby) {
    if (out == nullptr)
        return -1;
    char* own = nullptr;
    const int rc = DEREV_Torrent_Own_Ids(id, user, &own);
    Text_Ptr owned(own);
    if (rc != 0 || own == nullptr || own[0] == '\0') {
        Cx_Response_Reset();
        *out = Cx_Response_Take();
        return rc != 0 ? rc : -1;
    }
    return DEREV_Torrent_Get_Info(out, own, sortby, orderby);
}

namespace {

// The ids among ids of the torrents of user (NULL: of every owner), as in DEREV_Torrent_Own_Ids.
int Expand_Ids(const char* ids, const char* user, char** own) {
    static const char* const kOwnerFields[] = {"id", "user-name", "hashString"};
    Benc_Ptr arguments(Cx_Benc_Dict_Init());
    if (!arguments)
        return -12;
    Cx_Benc_Dict_Add_Id(arguments.get(), ids);
    Benc_Ptr reply;
    const int rc = Fetch_With_Restart(CX_TAG_TORRENT_LIST, arguments.get(), kOwnerFields, &reply);
    if (rc != 0)
        return rc;
    // Only the ids asked for, whatever the daemon sent back.
    std::vector<int64_t> asked;
    if (ids != nullptr && strcmp(ids, "all") != 0) {
        cx_benc numbers{};
        Cx_Rpc_Parse_List_Str(&numbers, ids);
        for (size_t i = 0; numbers.type == CX_TYPE_LIST && i < cx_bencListSize(&numbers); ++i) {
            int64_t id = 0;
            if (cx_bencGetInt(cx_bencListChild(&numbers, i), &id))
                asked.push_back(id);
        }
        cx_bencFree(&numbers);
    }
    const bool by_number = !asked.empty();
    // An info-hash names the torrent whose hash it is.
    const bool by_hash = ids != nullptr && ids[0] != '\0' && strcmp(ids, "all") != 0 && !by_number;
    std::string list;
    cx_benc* files = Find_List(reply.get(), "files");
    for (size_t i = 0; files != nullptr && i < cx_bencListSize(files); ++i) {
        cx_benc* record = cx_bencListChild(files, i);
        int64_t id = 0;
        if ((user != nullptr && strcmp(Find_Str(record, "owner"), user) != 0) ||
            !Find_Int(record, "id", &id) ||
            (by_number && std::find(asked.begin(), asked.end(), id) == asked.end()) ||
            (by_hash && strcasecmp(Find_Str(record, "hash"), ids) != 0))
            continue;
        if (!list.empty())
            list += ',';
        list += std::to_string(id);
    }
    *own = strdup(list.c_str());
    return *own != nullptr ? 0 : -12;
}

}  // namespace

int DEREV_Torrent_Own_Ids(const char* ids, const char* user, char** own) {
    if (own == nullptr)
        return -1;
    *own = nullptr;
    if (user == nullptr)
        return -1;
    return Expand_Ids(ids, user, own);
}

int DEREV_Torrent_Existing_Ids(const char* ids, char** existing) {
    if (existing == nullptr)
        return -1;
    *existing = nullptr;
    return Expand_Ids(ids, nullptr, existing);
}
