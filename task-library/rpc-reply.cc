#include "task-library/rpc-reply.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "libcorvex/variant-interface.h"
#include "nas/root.h"
#include "nas/share.h"
#include "task-library/app-settings.h"
#include "task-library/benc-build.h"
#include "task-library/corvexd-interface.h"
#include "task-library/formatters.h"
#include "task-library/rpc-dispatch.h"
#include "task-library/rpc-json.h"
#include "task-library/benc-ptr.h"

cx_benc* g_ptResponse = nullptr;

namespace {

const int kPathSize = 4096;

// Daemon error kinds shown as "Error" with the web API's code for them.
struct Error_Code {
    int64_t daemon_error;
    int web_error;
};
const Error_Code kErrorCodes[] = {{4, 5028}, {5, 5041}, {3, 5051}};

void Drop_Response() {
    if (g_ptResponse != nullptr) {
        cx_bencFree(g_ptResponse);
        free(g_ptResponse);
        g_ptResponse = nullptr;
    }
}

// A formatter's text as a string value ("" when memory ran out).
void Add_Text(cx_benc* dict, const char* key, char* text) {
    Text_Ptr owned(text);
    cx_bencDictAddStr(dict, key, owned ? owned.get() : "");
}

// A value read as an integer, or fallback (absent, or of another kind).
int64_t Find_Int(cx_benc* dict, const char* key, int64_t fallback = 0) {
    int64_t value = fallback;
    if (dict != nullptr && !cx_bencDictFindInt(dict, key, &value))
        value = fallback;
    return value;
}

double Find_Real(cx_benc* dict, const char* key) {
    double value = 0;
    if (dict == nullptr || !cx_bencDictFindReal(dict, key, &value))
        value = 0;
    return value;
}

const char* Find_Str(cx_benc* dict, const char* key) {
    const char* value = nullptr;
    if (dict == nullptr || !cx_bencDictFindStr(dict, key, &value))
        value = "";
    return value;
}

bool Find_Bool(cx_benc* dict, const char* key) {
    bool value = false;
    if (dict == nullptr || !cx_bencDictFindBool(dict, key, &value))
        value = false;
    return value;
}

cx_benc* Find_List(cx_benc* dict, const char* key) {
    cx_benc* list = nullptr;
    if (dict == nullptr || !cx_bencDictFindList(dict, key, &list))
        return nullptr;
    return list;
}

// The web form of a daemon path: without "/volumeN" or "/share/..."'s first component.
bool Virtual_Path(const char* path, std::string* out) {
    char buffer[kPathSize];
    if (path == nullptr || Physical_To_Virtual_Path(path, buffer, sizeof buffer) != 0)
        return false;
    *out = buffer;
    return true;
}

// The web form of a torrent's folder; a folder that has none (such as an empty one) is shown
// as the daemon holds it, so that one stray torrent never fails a whole list.
std::string Shown_Folder(const std::string& path) {
    std::string shown;
    return Virtual_Path(path.c_str(), &shown) ? shown : path;
}

bool Is_Folder(const std::string& path) {
    struct stat st {};
    return stat(Nas_Path(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The local time zone's offset from UTC in seconds, now.
// The daemon's numbers are outside input: sums of them saturate instead of overflowing.
int64_t Add_Saturated(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

// A ratio limit in hundredths, rounded up; a value out of range (or not a number) is clamped.
int64_t Ratio_Hundredths(double ratio) {
    const float hundredths = ceilf(static_cast<float>(ratio * 100));
    if (!(hundredths > -9.2e18f))
        return hundredths > 0 ? INT64_MAX : (hundredths != hundredths ? 0 : INT64_MIN);
    if (hundredths >= 9.2e18f)
        return INT64_MAX;
    return static_cast<int64_t>(hundredths);
}

long Utc_Offset() {
    const time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr)
        return 0;
    return local.tm_gmtoff;
}

// A ratio as the web shows it: hundredths, 0 for "none" or "infinite".
double Ratio_Percent(double ratio) {
    return ratio > 0 ? ratio * 100 : 0;
}

// A field read as an integer, or fallback (absent, or of another kind). A plain integer is
// read here without the call: a list reads a dozen a torrent.
int64_t Field_Int(const Rpc_Torrent& torrent, Rpc_List_Field field, int64_t fallback) {
    const Rpc_Value& field_value = torrent.field[field];
    if (field_value.scalar.type == CX_TYPE_INT)
        return field_value.scalar.val.i;
    int64_t value = fallback;
    return Rpc_Value_Int(field_value, &value) ? value : fallback;
}

// A field read as a real (a text that is a number in the "C" locale), or 0.
double Field_Real(const Rpc_Torrent& torrent, Rpc_List_Field field) {
    const Rpc_Value& field_value = torrent.field[field];
    if (field_value.scalar.type == CX_TYPE_REAL)
        return field_value.scalar.val.d;
    if (field_value.scalar.type == CX_TYPE_INT)
        return static_cast<double>(field_value.scalar.val.i);
    double value = 0;
    return Rpc_Value_Real(field_value, &value) ? value : 0;
}

// A string field's text (cut at its first NUL, as a variant string reads), in place; false
// when it is not a string.
bool Field_Text(const Rpc_Torrent& torrent, Rpc_List_Field field, std::string_view* text) {
    const Rpc_Value& value = torrent.field[field];
    if (value.scalar.type != CX_TYPE_STR)
        return false;
    *text = std::string_view(value.text, strnlen(value.text, value.len));
    return true;
}

// A text field kept among the records' texts ("" when it is not a text).
Record_Text Keep_Field_Text(List_Records* records, const Rpc_Value& value) {
    const bool text = value.scalar.type == CX_TYPE_STR;
    return List_Keep_Text(records, text ? value.text : "", text ? value.len : 0);
}

// "status" and "error" of a list record: the status text (in place, no text made a torrent) and
// the web API's error code.
struct List_Status {
    char text[CX_STATUS_TEXT_SIZE];
    size_t len = 0;
    int64_t error = 0;
};

void Read_Status(const Rpc_Torrent& torrent, List_Status* out) {
    const int64_t error = Field_Int(torrent, RPC_FIELD_ERROR, 0);
    for (const Error_Code& code : kErrorCodes) {
        if (error == code.daemon_error) {
            out->len = 5;
            memcpy(out->text, "Error", out->len + 1);
            out->error = code.web_error;
            return;
        }
    }
    // Read only where the status needs them.
    const long status = static_cast<long>(Field_Int(torrent, RPC_FIELD_STATUS, 0));
    Cx_Status_Facts facts{};
    if (status == 0)
        facts.has_done = Rpc_Value_Real(torrent.field[RPC_FIELD_PERCENT_DONE], &facts.done);
    if (status == 2)
        facts.has_progress =
            Rpc_Value_Real(torrent.field[RPC_FIELD_RECHECK_PROGRESS], &facts.progress);
    if (status == 6)
        facts.has_left = Rpc_Value_Int(torrent.field[RPC_FIELD_LEFT_UNTIL_DONE], &facts.left);
    out->len = Cx_Status_Text_Of(status, &facts, out->text);
    out->error = 0;
}

// Sum of the lengths of the wanted files; 0 without both lists.
int64_t Wanted_Size(const Rpc_Torrent& torrent) {
    if (!torrent.files_listed || !torrent.stats_listed)
        return 0;
    int64_t total = 0;
    for (size_t j = 0; j < torrent.file_count && j < torrent.stat_count; ++j) {
        if (torrent.wanted[j] != 0)
            total = Add_Saturated(total, torrent.lengths[j]);
    }
    return total;
}

// The last folder of a list made virtual, with its web form: a list's torrents mostly share a
// few download folders, and each making reads the share table anew.
struct Shown_Memo {
    bool valid = false;
    std::string folder;
    std::string shown;
};

const std::string& Shown_Folder_Of(std::string_view folder, Shown_Memo* memo) {
    if (!memo->valid || memo->folder != folder) {
        memo->folder = folder;
        memo->shown = Shown_Folder(memo->folder);
        memo->valid = true;
    }
    return memo->shown;
}

// The entries of a download folder that may be folders (folders, links and entries of unknown
// type), read once for a whole list: a thousand torrents made a thousand stat calls, nearly all
// for a name that is a file or not there. A folder is read only once it has been asked about
// kListAfterAsks times, so that a few torrents in a huge folder still cost a stat each.
const int kListAfterAsks = 8;

struct Folder_Entries {
    std::string dir;
    int asked = 0;
    bool listed = false;
    std::unordered_set<std::string> maybe_folders;
};

void List_Folder(Folder_Entries* entries) {
    DIR* folder = opendir(Nas_Path(entries->dir).c_str());
    if (folder == nullptr)
        return;  // not read: each name is looked at on its own
    entries->listed = true;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_type == DT_DIR || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)
            entries->maybe_folders.insert(entry->d_name);
    }
    closedir(folder);
}

// A name the listing can answer for: one entry right inside the folder.
bool Is_Entry_Name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string Joined(std::string_view dir, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir).append(1, '/').append(name);
    return path;
}

// Whether dir/name is a folder, as Is_Folder tells: a name the folder's listing does not hold
// as a possible folder is none; the others are looked at on their own. scratch: room for the
// name's look-up.
bool Is_Folder_Entry(std::string_view dir, std::string_view name,
                     std::vector<Folder_Entries>* folders, std::string* scratch) {
    if (dir.empty() || dir[0] != '/' || !Is_Entry_Name(name))
        return Is_Folder(Joined(dir, name));
    auto found = std::find_if(folders->begin(), folders->end(),
                              [&](const Folder_Entries& f) { return f.dir == dir; });
    if (found == folders->end()) {
        folders->emplace_back();
        folders->back().dir = dir;
        found = folders->end() - 1;
    }
    if (!found->listed && ++found->asked == kListAfterAsks)
        List_Folder(&*found);
    if (found->listed && found->maybe_folders.count(scratch->assign(name)) == 0)
        return false;
    return Is_Folder(Joined(dir, name));
}

// The last few texts kept under one key: most torrents of a list repeat their owner's (of a
// few owners), status's and folder's, kept then only once.
struct Kept_Memo {
    std::array<Record_Text, 4> kept;
    size_t count = 0;  // of kept in use
    size_t next = 0;   // the one replaced next
};

// Keeps text (without a NUL inside), or hands out the same text kept before.
Record_Text Keep_Repeated(List_Records* records, Kept_Memo* memo, std::string_view text) {
    for (size_t i = 0; i < memo->count; ++i) {
        const Record_Text& kept = memo->kept[i];
        if (kept.len == text.size() &&
            memcmp(List_Text_Of(*records, kept), text.data(), text.size()) == 0)
            return kept;
    }
    const Record_Text kept = List_Keep_Text(records, text.data(), text.size());
    memo->kept[memo->next] = kept;
    memo->next = (memo->next + 1) % memo->kept.size();
    memo->count = std::max(memo->count, memo->next == 0 ? memo->kept.size() : memo->next);
    return kept;
}

// What one list keeps from torrent to torrent: its folders and its repeated texts.
struct Folder_Memo {
    Shown_Memo shown;
    std::vector<Folder_Entries> folders;
    // Scratch texts whose room serves every torrent: a copy of each a torrent cost allocations.
    std::string name;
    std::string folder;
    Kept_Memo status;
    Kept_Memo owner;
    Kept_Memo download_dir;
};

// "download_dir" of a list record: the torrent's own folder when it has one (multi-file), else
// its download folder (*shown, valid until the next torrent's); *has_dir false when the daemon
// sent no folder. 0 or -75.
int List_Download_Dir(const Rpc_Torrent& torrent, Folder_Memo* memo, const std::string** shown,
                      bool* has_dir) {
    std::string_view dir;
    *has_dir = Field_Text(torrent, RPC_FIELD_DOWNLOAD_DIR, &dir);
    if (!*has_dir)
        return 0;
    std::string_view folder = dir;
    std::string_view address;
    if (Field_Text(torrent, RPC_FIELD_ADDRESS, &address)) {
        if (dir.size() + 1 + address.size() > kPathSize - 1)
            return CX_RPC_ERR_PATH_TOO_LONG;
        if (Is_Folder_Entry(dir, address, &memo->folders, &memo->name)) {
            memo->folder.assign(dir).append(1, '/').append(address);
            folder = memo->folder;
        }
    }
    *shown = &Shown_Folder_Of(folder, &memo->shown);
    return 0;
}

static_assert(std::string_view(kListKeyNames[LIST_QUEUE_ACTIVE]) == CX_KEY_QUEUE_POSITION_ACTIVE,
              "the daemon's queue key is the list's");

constexpr uint32_t Bit(List_Key key) {
    return uint32_t{1} << key;
}

// A torrent's list record. A record whose folder fails keeps the keys it had before its folder
// was looked at.
int Convert_List_Record(List_Records* records, const Rpc_Torrent& torrent, long utc_offset,
                        Folder_Memo* memo, int64_t* total_down, int64_t* total_up) {
    List_Record r;
    const int64_t done = Field_Int(torrent, RPC_FIELD_DONE_DATE, 0);
    r.complete_time = done == 0 ? 0 : Add_Saturated(done, utc_offset);
    r.position = Add_Saturated(Field_Int(torrent, RPC_FIELD_QUEUE_POSITION, 0), 1);
    r.download = Field_Int(torrent, RPC_FIELD_RATE_DOWNLOAD, 0);
    r.upload = Field_Int(torrent, RPC_FIELD_RATE_UPLOAD, 0);
    List_Status status;
    Read_Status(torrent, &status);
    r.error = status.error;
    r.status = Keep_Repeated(records, &memo->status, std::string_view(status.text, status.len));
    r.eta = Field_Int(torrent, RPC_FIELD_ETA, 0);
    r.id = Field_Int(torrent, RPC_FIELD_ID, 0);
    r.name = Keep_Field_Text(records, torrent.field[RPC_FIELD_NAME]);
    std::string_view owner = "";  // when it is not a text
    Field_Text(torrent, RPC_FIELD_OWNER, &owner);
    r.owner = Keep_Repeated(records, &memo->owner, owner);
    r.percent = Field_Real(torrent, RPC_FIELD_PERCENT_DONE);
    r.queue_active = Field_Int(torrent, RPC_FIELD_QUEUE_ACTIVE, r.position);
    r.share_ratio = Ratio_Percent(Field_Real(torrent, RPC_FIELD_UPLOAD_RATIO));
    r.present = Bit(LIST_COMPLETE_TIME) | Bit(LIST_DOWNLOAD) | Bit(LIST_ERROR) | Bit(LIST_ETA) |
                Bit(LIST_ID) | Bit(LIST_NAME) | Bit(LIST_OWNER) | Bit(LIST_PERCENT) |
                Bit(LIST_POSITION) | Bit(LIST_QUEUE_ACTIVE) | Bit(LIST_SHARE_RATIO) |
                Bit(LIST_STATUS) | Bit(LIST_UPLOAD);
    const std::string* dir = nullptr;
    bool has_dir = false;
    const int rc = List_Download_Dir(torrent, memo, &dir, &has_dir);
    if (rc != 0) {
        records->records.push_back(r);
        return rc;
    }
    if (has_dir) {
        r.download_dir = Keep_Repeated(records, &memo->download_dir, *dir);
        r.present |= Bit(LIST_DOWNLOAD_DIR);
    }
    // Asked for by the completion pass only: its records follow torrents by hash, since ids
    // change when the torrent daemon is set up anew.
    const Rpc_Value& hash = torrent.field[RPC_FIELD_HASH];
    if (hash.scalar.type == CX_TYPE_STR && hash.len > 0 && hash.text[0] != '\0') {
        r.hash = Keep_Field_Text(records, hash);
        r.present |= Bit(LIST_HASH);
    }
    r.size = Wanted_Size(torrent);
    r.present |= Bit(LIST_SIZE) | Bit(LIST_TYPE);
    records->records.push_back(r);
    *total_down = Add_Saturated(*total_down, r.download);
    *total_up = Add_Saturated(*total_up, r.upload);
    return 0;
}

void Clear_Records(List_Records* records) {
    records->records.clear();
    records->texts.clear();
    records->warnings.clear();
}

// Where a list reply's records go instead of g_ptResponse (Cx_Response_List_Into).
List_Records* g_list_into = nullptr;

// The list's records as its torrents are read; after the first failure the rest are read but
// not converted (the records made so far stay).
struct List_Build {
    List_Records records;
    long utc_offset = 0;
    int64_t total_down = 0;
    int64_t total_up = 0;
    int rc = 0;
    Folder_Memo memo;
};

void Take_Torrent(const Rpc_Torrent& torrent, void* context) {
    auto* build = static_cast<List_Build*>(context);
    if (build->rc == 0)
        build->rc = Convert_List_Record(&build->records, torrent, build->utc_offset, &build->memo,
                                        &build->total_down, &build->total_up);
}

// A torrent-get reply read straight into its list records, without a tree of the reply: true
// and *rc when it is a list's successful reply; false (reply left empty again) for any other,
// which the tree's way then converts.
bool Handle_List(const char* body, size_t length, const Rpc_Arriving* arriving, cx_benc** reply,
                 int* rc) {
    cx_bencDictAddBool(*reply, "success", true);
    cx_benc* files = cx_bencDictAddList(*reply, "files", 0);
    List_Build build;
    // Read once: a thousand completed torrents made a thousand look-ups of the time zone.
    build.utc_offset = Utc_Offset();
    Rpc_List_Top top;
    int64_t tag = -1;
    if (Rpc_Json_Read_List(body, length, &top, Take_Torrent, &build, arriving) != 0 ||
        !top.has_result || top.result != "success" || !Rpc_Value_Int(top.tag, &tag) ||
        tag != CX_TAG_TORRENT_LIST) {
        Cx_Response_Reset();
        *reply = g_ptResponse;
        return false;
    }
    if (g_list_into != nullptr) {
        *g_list_into = std::move(build.records);
    } else {
        for (const List_Record& record : build.records.records)
            List_Append_Record(files, build.records, record);
    }
    cx_bencDictAddInt(*reply, "total_download_speed", build.total_down);
    Add_Text(*reply, "total_upload_speed", Cx_Convert_Speed(static_cast<long>(build.total_up)));
    *rc = build.rc;
    return true;
}

// Converts each torrent of the reply in turn; stops at the first failure (the records made so
// far stay in the reply).
template <typename Convert>
int For_Each_Torrent(cx_benc* args, Convert convert) {
    cx_benc* torrents = Find_List(args, "torrents");
    int rc = 0;
    for (size_t i = 0; rc == 0 && torrents != nullptr && i < cx_bencListSize(torrents); ++i)
        rc = convert(cx_bencListChild(torrents, i));
    return rc;
}

// One record per file of the torrent; returns the total length of the wanted files.
int64_t Add_Detail_Files(cx_benc* out, cx_benc* torrent) {
    cx_benc* files = Find_List(torrent, "files");
    cx_benc* stats = Find_List(torrent, "fileStats");
    if (files == nullptr || stats == nullptr)
        return 0;
    int64_t wanted_total = 0;
    for (size_t j = 0; j < cx_bencListSize(files) && j < cx_bencListSize(stats); ++j) {
        cx_benc* file = cx_bencListChild(files, j);
        const bool wanted = Find_Bool(cx_bencListChild(stats, j), "wanted");
        const int64_t length = Find_Int(file, "length");
        const int64_t downloaded = wanted ? Find_Int(file, "bytesCompleted") : 0;
        const char* name = Find_Str(file, "name");
        const char* slash = strchr(name, '/');
        cx_benc* record = cx_bencListAddDict(out, 6);
        cx_bencDictAddInt(record, "file_id", static_cast<int64_t>(j));
        cx_bencDictAddStr(record, "file_name", slash != nullptr ? slash + 1 : name);
        cx_bencDictAddBool(record, "file_wanted", wanted);
        cx_bencDictAddInt(record, "file_size", length);
        cx_bencDictAddInt(record, "file_downloaded", downloaded);
        const double percent = length > 0
                                   ? static_cast<double>(downloaded) / static_cast<double>(length)
                                   : (wanted ? 1.0 : 0.0);
        cx_bencDictAddReal(record, "file_percent", percent);
        if (wanted)
            wanted_total = Add_Saturated(wanted_total, length);
    }
    return wanted_total;
}

void Add_Trackers(cx_benc* reply, cx_benc* torrent, int64_t* seeds, int64_t* peers) {
    cx_benc* stats = Find_List(torrent, "trackerStats");
    if (stats == nullptr)
        return;
    cx_bencDictRemove(reply, "tracker");
    cx_benc* list = cx_bencDictAddList(reply, "tracker", cx_bencListSize(stats));
    for (size_t k = 0; k < cx_bencListSize(stats); ++k) {
        cx_benc* tracker = cx_bencListChild(stats, k);
        const int64_t s = std::max<int64_t>(0, Find_Int(tracker, "seederCount"));
        const int64_t p = std::max<int64_t>(0, Find_Int(tracker, "leecherCount"));
        cx_benc* record = cx_bencListAddDict(list, 6);
        cx_bencDictAddInt(record, "seeds", s);
        cx_bencDictAddInt(record, "peers", p);
        cx_bencDictAddInt(record, "tracker_id", Find_Int(tracker, "id"));
        cx_bencDictAddInt(record, "tracker_next_update", Find_Int(tracker, "nextAnnounceTime"));
        cx_bencDictAddStr(record, "tracker_name", Find_Str(tracker, "announce"));
        cx_bencDictAddStr(record, "tracker_stats", Find_Str(tracker, "lastAnnounceResult"));
        *seeds = Add_Saturated(*seeds, s);
        *peers = Add_Saturated(*peers, p);
    }
}

int Convert_Detail_Torrent(cx_benc* reply, cx_benc* torrent) {
    // Looked up again for each torrent: adding to the reply may move its entries.
    cx_benc* files = nullptr;
    if (!cx_bencDictFindList(reply, "files", &files))
        return -1;
    const int64_t wanted_total = Add_Detail_Files(files, torrent);
    int64_t seeds = 0;
    int64_t peers = 0;
    Add_Trackers(reply, torrent, &seeds, &peers);
    cx_bencDictAddStr(reply, "name", Find_Str(torrent, "name"));
    const char* dir = nullptr;
    if (!cx_bencDictFindStr(torrent, "downloadDir", &dir))
        return -1;
    cx_bencDictAddStr(reply, "download_dir", Shown_Folder(dir).c_str());
    cx_bencDictAddInt(reply, "create_date", Find_Int(torrent, "dateCreated"));
    Add_Text(reply, "time_elapsed",
             Cx_Convert_Time(static_cast<long>(Find_Int(torrent, "secondsDownloading"))));
    Add_Text(reply, "remaining_time", Cx_Convert_Time(static_cast<long>(Find_Int(torrent, "eta"))));
    const double done = static_cast<double>(wanted_total) * Find_Real(torrent, "percentDone");
    Add_Text(reply, "downloaded", Cx_Convert_Size(static_cast<long>(done)));
    Add_Text(reply, "uploaded",
             Cx_Convert_Size(static_cast<long>(Find_Int(torrent, "uploadedEver"))));
    cx_bencDictAddInt(reply, "seeds", seeds);
    cx_bencDictAddInt(reply, "peers", peers);
    cx_bencDictAddReal(reply, "share_ratio", Ratio_Percent(Find_Real(torrent, "uploadRatio")));
    Add_Text(reply, "download_speed",
             Cx_Convert_Speed(static_cast<long>(Find_Int(torrent, "rateDownload"))));
    Add_Text(reply, "upload_speed",
             Cx_Convert_Speed(static_cast<long>(Find_Int(torrent, "rateUpload"))));
    cx_bencDictAddStr(reply, "torrentFile", Find_Str(torrent, "torrentFile"));
    return 0;
}

int Convert_Detail(cx_benc* reply, cx_benc* args) {
    cx_bencDictAddBool(reply, "success", true);
    cx_bencDictAddList(reply, "files", 0);
    return For_Each_Torrent(
        args, [&](cx_benc* torrent) { return Convert_Detail_Torrent(reply, torrent); });
}

int Convert_Added(cx_benc* reply, cx_benc* args) {
    cx_benc* dict = nullptr;
    if (args != nullptr && cx_bencDictFindDict(args, CX_KEY_TORRENT_DUPLICATE, &dict)) {
        cx_bencDictAddStr(reply, "exist_name", Find_Str(dict, "name"));
        cx_bencDictAddBool(reply, "success", false);
        cx_bencDictAddBool(reply, "duplicate", true);
        return CX_RPC_ERR_DUPLICATE;
    }
    int64_t id = 0;
    if (args == nullptr || !cx_bencDictFindDict(args, CX_KEY_TORRENT_ADDED, &dict) ||
        !cx_bencDictFindInt(dict, "id", &id))
        return -1;
    cx_bencDictAddBool(reply, "success", true);
    cx_bencDictAddInt(reply, "id", id);
    cx_bencDictAddBool(reply, "duplicate", false);
    return 0;
}

// Copies a boolean or integer setting under its web name, when the daemon sent it.
void Copy_Bool(cx_benc* reply, const char* web_key, cx_benc* args, const char* key) {
    bool value = false;
    if (cx_bencDictFindBool(args, key, &value))
        cx_bencDictAddBool(reply, web_key, value);
}
void Copy_Int(cx_benc* reply, const char* web_key, cx_benc* args, const char* key) {
    int64_t value = 0;
    if (cx_bencDictFindInt(args, key, &value))
        cx_bencDictAddInt(reply, web_key, value);
}

int Add_Virtual(cx_benc* reply, const char* web_key, cx_benc* args, const char* key) {
    const char* path = nullptr;
    std::string shown;
    if (!cx_bencDictFindStr(args, key, &path) || !Virtual_Path(path, &shown))
        return -1;
    cx_bencDictAddStr(reply, web_key, shown.c_str());
    return 0;
}

int Convert_Preferences(cx_benc* reply, cx_benc* args) {
    if (args == nullptr)
        return -1;
    cx_bencDictAddBool(reply, "success", true);
    Copy_Int(reply, "max_dl_number", args, CX_KEY_DOWNLOAD_QUEUE_SIZE);
    Copy_Bool(reply, "enable_share_ratio", args, "seedRatioLimited");
    double ratio = 0;
    if (cx_bencDictFindReal(args, "seedRatioLimit", &ratio))
        cx_bencDictAddInt(reply, "share_ratio", Ratio_Hundredths(ratio));
    if (Add_Virtual(reply, "default_dl_dir", args, CX_KEY_DOWNLOAD_DIR) != 0 ||
        Add_Virtual(reply, "incomplete_dir", args, CX_KEY_INCOMPLETE_DIR) != 0)
        return -1;
    Copy_Bool(reply, "enable_apns", args, "script-torrent-done-enabled");
    const char* encryption = nullptr;
    if (cx_bencDictFindStr(args, "encryption", &encryption)) {
        const int level = strcmp(encryption, "tolerated") == 0   ? 0
                          : strcmp(encryption, "preferred") == 0 ? 1
                                                                 : 2;
        cx_bencDictAddInt(reply, "enable_encryption", level);
    }
    Copy_Bool(reply, "enable_dht", args, "dht-enabled");
    Copy_Bool(reply, "enable_max_dl_rate", args, "speed-limit-down-enabled");
    Copy_Int(reply, "max_dl_rate", args, "speed-limit-down");
    Copy_Bool(reply, "enable_max_up_rate", args, "speed-limit-up-enabled");
    Copy_Int(reply, "max_up_rate", args, "speed-limit-up");
    Copy_Int(reply, "max_conn", args, "peer-limit-global");
    Copy_Int(reply, "max_conn_per_peer", args, "peer-limit-per-torrent");
    return 0;
}

// The schedule from the app's files; the daemon's reply plays no part.
int Convert_Schedule(cx_benc* reply) {
    static const char* const kDays[DEREV_SCHEDULE_DAYS] = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};
    _T_DEREV_SETTING_ setting{};
    int** table = nullptr;
    if (Get_DEREV_Setting(&setting) != 0 || Get_Scheduler_Setting(&table) != 0 ||
        table == nullptr) {
        cx_bencDictAddBool(reply, "success", false);
        return 0;
    }
    cx_bencDictAddBool(reply, "success", true);
    cx_bencDictAddInt(reply, "enable_scheduler", setting.enable_schedule);
    cx_bencDictAddInt(reply, "max_upload_speed", setting.schedule_up_speed);
    cx_bencDictAddInt(reply, "max_download_speed", setting.schedule_down_speed);
    for (int day = 0; day < DEREV_SCHEDULE_DAYS; ++day) {
        cx_benc* hours = cx_bencDictAddList(reply, kDays[day], DEREV_SCHEDULE_HOURS);
        for (int hour = 0; hour < DEREV_SCHEDULE_HOURS; ++hour)
            cx_bencListAddInt(hours, table[day][hour]);
    }
    Release_Scheduler_Setting(table);
    return 0;
}

int Convert_Speed_State(cx_benc* reply, cx_benc* args) {
    if (args == nullptr)
        return 0;
    Copy_Bool(reply, "alt-speed-enabled", args, "alt-speed-enabled");
    Copy_Bool(reply, "enable_scheduler", args, "alt-speed-time-enabled");
    for (const char* key : {"alt-speed-time-begin", "alt-speed-time-end", "alt-speed-time-day",
                            "alt-speed-down", "alt-speed-up"})
        Copy_Int(reply, key, args, key);
    return 0;
}

int Convert_By_Tag(cx_benc* reply, int64_t tag, cx_benc* args) {
    switch (tag) {
        case CX_TAG_TORRENT_LIST:
            return -1;  // read by Handle_List; never reaches the tree's way
        case CX_TAG_TORRENT_DETAIL:
            return Convert_Detail(reply, args);
        case CX_TAG_TORRENT_ADD:
            return Convert_Added(reply, args);
        case CX_TAG_SESSION_GET:
            return Convert_Preferences(reply, args);
        case CX_TAG_SCHEDULER_GET:
            return Convert_Schedule(reply);
        case CX_TAG_SCHEDULER_STAT:
            return Convert_Speed_State(reply, args);
        default:
            return 0;
    }
}

}  // namespace

Record_Text List_Keep_Text(List_Records* records, const char* text, size_t len) {
    Record_Text kept;
    kept.offset = records->texts.size();
    kept.len = strnlen(text, len);
    records->texts.append(text, kept.len);
    records->texts.push_back('\0');
    return kept;
}

const char* List_Text_Of(const List_Records& records, Record_Text text) {
    return records.texts.data() + text.offset;
}

int List_Key_Of(const char* name) {
    for (int key = 0; key < LIST_KEY_COUNT; ++key) {
        if (strcmp(name, kListKeyNames[key]) == 0)
            return key;
    }
    return -1;
}

namespace {

List_Value Int_Value(int64_t number) {
    List_Value value;
    value.kind = LIST_VALUE_INT;
    value.number = number;
    return value;
}

List_Value Real_Value(double real) {
    List_Value value;
    value.kind = LIST_VALUE_REAL;
    value.real = real;
    return value;
}

List_Value Str_Value(const char* text, size_t len) {
    List_Value value;
    value.kind = LIST_VALUE_STR;
    value.text = text;
    value.len = len;
    return value;
}

List_Value Text_Value(const List_Records& records, Record_Text text) {
    return Str_Value(List_Text_Of(records, text), text.len);
}

// Inlined where every key is read in turn, so that the choice by key is made while compiling.
__attribute__((always_inline)) inline List_Value Value_Of(const List_Records& records,
                                                          const List_Record& r, List_Key key) {
    if ((r.present & Bit(key)) == 0)
        return List_Value();
    switch (key) {
        case LIST_COMPLETE_TIME:
            return Int_Value(r.complete_time);
        case LIST_DOWNLOAD:
            return Int_Value(r.download);
        case LIST_DOWNLOAD_DIR:
            return Text_Value(records, r.download_dir);
        case LIST_ERROR:
            return Int_Value(r.error);
        case LIST_ETA:
            return Int_Value(r.eta);
        case LIST_HASH:
            return Text_Value(records, r.hash);
        case LIST_ID:
            return Int_Value(r.id);
        case LIST_NAME:
            return Text_Value(records, r.name);
        case LIST_OWNER:
            return Text_Value(records, r.owner);
        case LIST_PERCENT:
            return Real_Value(r.percent);
        case LIST_POSITION:
            return Int_Value(r.position);
        case LIST_QUEUE_ACTIVE:
            return Int_Value(r.queue_active);
        case LIST_SHARE_RATIO:
            return r.task ? Int_Value(0) : Real_Value(r.share_ratio);
        case LIST_SIZE:
            return Int_Value(r.size);
        case LIST_STATUS:
            return Text_Value(records, r.status);
        case LIST_TYPE:
            return r.task ? Str_Value("HTTP/FTP", 8) : Str_Value("BT", 2);
        case LIST_UPLOAD:
            return Int_Value(r.upload);
        case LIST_WARNING: {
            List_Value value;
            value.kind = LIST_VALUE_TEXTS;
            value.first = r.warning_first;
            value.count = r.warning_count;
            return value;
        }
        default:
            return List_Value();
    }
}

}  // namespace

List_Value List_Value_Of(const List_Records& records, const List_Record& r, List_Key key) {
    return Value_Of(records, r, key);
}

void List_Values_Of(const List_Records& records, const List_Record& r,
                    List_Value (&values)[LIST_KEY_COUNT]) {
    // Each made in its place (a copy of each cost as much as the making).
#pragma GCC unroll 32
    for (int key = 0; key < LIST_KEY_COUNT; ++key)
        ::new (&values[key]) List_Value(Value_Of(records, r, static_cast<List_Key>(key)));
}

void List_Append_Value(cx_benc* dict, List_Key key, const List_Records& records,
                       const List_Value& value) {
    const char* name = kListKeyNames[key];
    switch (value.kind) {
        case LIST_VALUE_INT:
            Benc_Append_Int(dict, name, value.number);
            break;
        case LIST_VALUE_REAL:
            Benc_Append_Real(dict, name, value.real);
            break;
        case LIST_VALUE_STR:
            Benc_Init_Text(Benc_Append_Int(dict, name, 0), value.text, value.len);
            break;
        case LIST_VALUE_TEXTS: {
            cx_benc* list = Benc_Append_Int(dict, name, 0);
            Benc_Clear(list, CX_TYPE_LIST);
            for (size_t i = 0; i < value.count; ++i)
                cx_bencListAddStr(list, List_Text_Of(records, records.warnings[value.first + i]));
            break;
        }
        default:
            break;
    }
}

void List_Append_Record(cx_benc* list, const List_Records& records, const List_Record& record) {
    cx_benc* dict =
        cx_bencListAddDict(list, static_cast<size_t>(__builtin_popcount(record.present)));
    List_Value values[LIST_KEY_COUNT];
    List_Values_Of(records, record, values);
    for (int key = 0; key < LIST_KEY_COUNT; ++key)
        List_Append_Value(dict, static_cast<List_Key>(key), records, values[key]);
}

void Cx_Response_List_Into(List_Records* records) {
    g_list_into = records;
    if (records != nullptr)
        Clear_Records(records);
}

int Cx_Response_Reset(void) {
    Drop_Response();
    if (g_list_into != nullptr)
        Clear_Records(g_list_into);
    g_ptResponse = Cx_Benc_Dict_Init();
    return g_ptResponse != nullptr ? 0 : -12;
}

cx_benc* Cx_Response_Take(void) {
    if (g_ptResponse == nullptr)
        Cx_Response_Reset();
    cx_benc* reply = g_ptResponse;
    g_ptResponse = nullptr;
    return reply;
}

int Cx_Response_Handle(const char* body, size_t length) {
    return Cx_Response_Handle_Arriving(body, length, nullptr);
}

int Cx_Response_Handle_Arriving(const char* body, size_t length, const Rpc_Arriving* arriving) {
    if (Cx_Response_Reset() != 0)
        return -1;
    cx_benc* reply = g_ptResponse;
    if (body == nullptr)
        return -1;
    int rc = 0;
    if (Handle_List(body, length, arriving, &reply, &rc))
        return rc;
    length = Rpc_Arrive_All(arriving, length);
    if (reply == nullptr)
        return -1;
    Benc_Ptr top(static_cast<cx_benc*>(calloc(1, sizeof(cx_benc))));
    if (!top)
        return -1;
    const int parsed = Rpc_Json_Parse(body, length, top.get());
    const char* result = nullptr;
    if (parsed != 0 || !cx_bencDictFindStr(top.get(), "result", &result))
        return -1;
    if (strcmp(result, "success") != 0) {
        cx_bencDictAddBool(reply, "success", false);
        cx_bencDictAddInt(reply, "error_code", CX_RPC_ERROR_CODE_BACKEND);
        cx_bencDictAddStr(reply, "error_msg", result);
        return -1;
    }
    int64_t tag = -1;
    if (!cx_bencDictFindInt(top.get(), "tag", &tag) || tag < 0 || tag > CX_TAG_LAST)
        return -1;
    cx_benc* args = nullptr;
    if (!cx_bencDictFindDict(top.get(), "arguments", &args))
        args = nullptr;
    return Convert_By_Tag(reply, tag, args);
}
