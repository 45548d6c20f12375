#include "task-library/curl-download.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "nas/nas.h"
#include "nas/owner.h"
#include "task-library/app-settings.h"
#include "task-library/corvexd-interface.h"
#include "task-library/curl-task-store.h"
#include "task-library/daemon-control.h"
#include "task-library/download-name.h"
#include "task-library/ftp-folder.h"

_T_DOWNLOAD_DATA_* g_ptDownloadData = nullptr;
std::atomic<int> g_bRunning{1};
pthread_t g_thread_id;

namespace {

CURLM* g_multi = nullptr;     // the manager thread's multi handle
int g_running_transfers = 0;  // libcurl's count at the end of the previous pass
int g_queue_size = CURL_DEFAULT_QUEUE_SIZE;
bool g_thread_started = false;
// Transfers whose latest bytes are not in their segment yet (flushed after each perform).
std::vector<_T_DOWNLOAD_DATA_*> g_unpublished;

// Bigger reads mean fewer callbacks, file writes and segment updates per megabyte.
constexpr long kReceiveBuffer = 256 * 1024;
constexpr long kMinReceiveBuffer = 1024;
// Seconds between two copies of a running transfer's progress into its segment.
constexpr double kPublishInterval = 0.05;
// Seconds transfers run at least between two passes when requests wake the manager.
constexpr double kMinWakeGap = 0.05;

// A request another process writes to the store (an add above all) is taken up at once, not at
// the next pass: the wait between passes also watches the store's folder. The manager's own
// saves are counted so that they do not wake it.
struct Store_Watch {
    int fd = -1;        // inotify, -1 without: then only the pass takes up requests
    std::string name;   // the store's file name in the watched folder
    int own_saves = 0;  // saves of the manager whose replacement is not read back yet
};
Store_Watch g_watch;

long Receive_Buffer(curl_off_t limit) {
    if (limit <= 0)
        return kReceiveBuffer;
    const curl_off_t size = limit / 100;
    return size < kMinReceiveBuffer ? kMinReceiveBuffer
           : size > kReceiveBuffer  ? kReceiveBuffer
                                    : static_cast<long>(size);
}

int Now() {
    return static_cast<int>(time(nullptr));
}

double Monotonic_Seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool Is_Folder_Task(const _T_DOWNLOAD_DATA_* task) {
    return task->entries != nullptr || task->ftp_dir == FTP_DIR_MADE ||
           task->ftp_dir == FTP_DIR_EXISTED || Ftp_Is_Folder_Url(task->url);
}

// The task's owner and its download folder walked from the share: 0, or why not.
int Task_Folder(const _T_DOWNLOAD_DATA_* task, Owned_User* owner, Unique_Fd* folder) {
    int rc = Owned_User_Of(task->owner.c_str(), owner);
    int raw = -1;
    if (rc == 0)
        rc = Download_Open_Folder(task->download_dir, &raw);
    if (rc == 0)
        folder->reset(raw);
    return rc;
}

// ---------------------------------------------------------------------------- segments

// The segment of the task's key when it exists and is the one the store named, else -1: ids
// do not survive a reboot, and a stale id may name another task's segment.
int Existing_Segment(int id, int stored) {
    if (stored < 0 || id < 0)
        return -1;
    const int shmid = shmget(static_cast<key_t>(DL_SHM_KEY_BASE + id), 0, 0);
    return shmid == stored ? shmid : -1;
}

bool Read_Segment(int shmid, _T_DL_SHM_DATA_* data) {
    return shmid >= 0 && DL_Shm_Get(shmid, data, DL_SHM_READ_SIZE) == 0;
}

// ---------------------------------------------------------------------------- libcurl callbacks

size_t Callback_Write_Header(char* line, size_t size, size_t count, void* userdata) {
    auto* task = static_cast<_T_DOWNLOAD_DATA_*>(userdata);
    const size_t len = size * count;
    std::string name;
    if (Download_Header_File_Name(line, len, &name)) {
        task->header_name = name;
        task->header_named = true;
    }
    return len;
}

int Callback_Progress(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                      curl_off_t ulnow) {
    auto* task = static_cast<_T_DOWNLOAD_DATA_*>(clientp);
    _T_PROGRESS_DATA_& p = task->progress;
    double now = 0;
    if (task->curl != nullptr)
        curl_easy_getinfo(task->curl, CURLINFO_TOTAL_TIME, &now);
    p.dlnow = static_cast<double>(dlnow);
    p.dltotal = static_cast<double>(dltotal);
    p.ulnow = static_cast<double>(ulnow);
    p.ultotal = static_cast<double>(ultotal);
    p.time_now = now;
    const double elapsed = now - p.sample_time;
    if (elapsed >= 2.0) {
        p.dl_speed = static_cast<int32_t>((p.dlnow - p.sample_dlnow) / elapsed);
        p.ul_speed = static_cast<int32_t>((p.ulnow - p.sample_ulnow) / elapsed);
        p.sample_time = now;
        p.sample_dlnow = p.dlnow;
        p.sample_ulnow = p.ulnow;
    }
    return 0;
}

// Opens the destination on the first data of a transfer. False fails the write.
bool Open_Destination(_T_DOWNLOAD_DATA_* task) {
    curl_off_t length = -1;
    curl_easy_getinfo(task->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    task->file_size = length >= 0 ? task->done + length : -1;
    if (task->header_named)
        task->file_name = task->header_name;
    const int rc = Download_Open_File(task);
    if (rc != 0) {
        dummy("[Open_Destination]%s/%s: %d\n", task->download_dir.c_str(), task->file_name.c_str(),
              rc);
        task->destination_refused = true;
        return false;
    }
    // The file exists from here on; noted in this save, the pass's destination check needs no
    // save of its own, which would hold up the transfer in the middle.
    if (task->ftp_dir == FTP_DIR_FILE_UNSEEN)
        task->ftp_dir = FTP_DIR_FILE_SEEN;
    Download_Shm_Publish(task, false, false);
    Curl_Download_Save_Setting(false);
    return true;
}

size_t Callback_Write_Data(char* data, size_t size, size_t count, void* userdata) {
    auto* task = static_cast<_T_DOWNLOAD_DATA_*>(userdata);
    const size_t len = size * count;
    if (task->fd < 0 && !Open_Destination(task))
        return 0;
    size_t written = 0;
    while (written < len) {
        const ssize_t n = pwrite(task->fd, data + written, len - written,
                                 static_cast<off_t>(task->done) + static_cast<off_t>(written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        written += static_cast<size_t>(n);
    }
    task->done += static_cast<int64_t>(len);
    if (task->link != nullptr && task->link != task && task->entries == nullptr)
        task->link->done += static_cast<int64_t>(len);  // an entry adds to its folder
    // Each copy attaches and detaches the segment, and readers look a few times a second: copy
    // at most every 50 ms, and what a burst of callbacks left after it (Flush_Progress).
    const double now = Monotonic_Seconds();
    if (now - task->published >= kPublishInterval) {
        task->published = now;
        task->unpublished = false;
        Download_Shm_Publish(task, false, false);
    } else if (!task->unpublished) {
        task->unpublished = true;
        g_unpublished.push_back(task);
    }
    return len;
}

int Error_Of(CURLcode code) {
    switch (code) {
        case CURLE_WRITE_ERROR:
            return CURL_ERROR_WRITE;
        case CURLE_OPERATION_TIMEDOUT:
            return CURL_ERROR_TIMEOUT;
        case CURLE_LOGIN_DENIED:
            return CURL_ERROR_LOGIN;
        case CURLE_REMOTE_FILE_NOT_FOUND:
            return CURL_ERROR_NOT_FOUND;
        default:
            return CURL_ERROR_FAILED;
    }
}

// A write refused for its destination is the destination's error, not a failed write.
int Task_Error_Of(const _T_DOWNLOAD_DATA_* task, CURLcode code) {
    return code == CURLE_WRITE_ERROR && task->destination_refused ? CURL_ERROR_DESTINATION
                                                                  : Error_Of(code);
}

// ---------------------------------------------------------------------------- store form

json_object* Task_To_Json(const _T_DOWNLOAD_DATA_* task, bool as_queued) {
    json_object* rec = Json_Dict_Init();
    if (rec == nullptr)
        return nullptr;
    json_object* entries = Json_List_Init();
    for (const _T_DOWNLOAD_DATA_* e = task->entries; e != nullptr; e = e->next)
        Json_List_Add(entries, Ftp_Entry_To_Json(e, task));
    Json_Dict_Add_List(rec, "dir_contains", entries);
    Json_Dict_Add_Int(rec, "id", task->id);
    Json_Dict_Add_Int(rec, "complete_time", task->complete_time);
    Json_Dict_Add_Str(rec, "url", task->url.c_str());
    Json_Dict_Add_Str(rec, "auth-user", task->auth_user.c_str());
    Json_Dict_Add_Str(rec, "auth-passwd", task->auth_passwd.c_str());
    Json_Dict_Add_Str(rec, "file-name", task->file_name.c_str());
    Json_Dict_Add_Int(rec, "ftp-dir", task->ftp_dir);
    char size[32];
    snprintf(size, sizeof size, "%jd", static_cast<intmax_t>(task->file_size));
    Json_Dict_Add_Str(rec, "file-size", size);
    Json_Dict_Add_Str(rec, "download-dir", task->download_dir.c_str());
    Json_Dict_Add_Str(rec, "owner", task->owner.c_str());
    _T_DL_SHM_DATA_ seg{};
    if (task->shmid < 0) {
        Json_Dict_Add_Str(rec, "download-size", "");
    } else if (!Read_Segment(task->shmid, &seg)) {
        snprintf(size, sizeof size, "%jd", static_cast<intmax_t>(task->done));
        Json_Dict_Add_Int(rec, "share-memory", -1);
        Json_Dict_Add_Str(rec, "download-size", size);
        for (const char* key : {"download-now", "download-total", "upload-now", "upload-total"})
            Json_Dict_Add_Double(rec, key, 0);
    } else {
        snprintf(size, sizeof size, "%jd", static_cast<intmax_t>(seg.done));
        Json_Dict_Add_Int(rec, "share-memory", task->shmid);
        Json_Dict_Add_Str(rec, "download-size", size);
        Json_Dict_Add_Double(rec, "download-now", seg.progress.dlnow);
        Json_Dict_Add_Double(rec, "download-total", seg.progress.dltotal);
        Json_Dict_Add_Double(rec, "upload-now", seg.progress.ulnow);
        Json_Dict_Add_Double(rec, "upload-total", seg.progress.ultotal);
    }
    const int status =
        as_queued && task->status == CURL_STATUS_DOWNLOADING ? CURL_STATUS_QUEUED : task->status;
    Json_Dict_Add_Int(rec, "status", status);
    Json_Dict_Add_Int(rec, "error", task->error);
    // Not in the original record set, but a removal request must survive until carried out.
    Json_Dict_Add_Int(rec, "delete-mode", task->delete_mode);
    Download_Mark_To_Json(rec, task->mark);
    return rec;
}

std::string Str_Of(json_object* rec, const char* key) {
    const char* s = nullptr;
    return Json_Dict_Find_Str(rec, key, &s) ? s : "";
}

int Int_Of(json_object* rec, const char* key, int fallback) {
    int v = fallback;
    return Json_Dict_Find_Int(rec, key, &v) ? v : fallback;
}

// "download-size" is a decimal text, or an integer for a finished folder entry.
int64_t Size_Of(json_object* rec, const char* key) {
    long long v = 0;
    if (Json_Dict_Find_Int64(rec, key, &v))
        return v;
    const std::string text = Str_Of(rec, key);
    return text.empty() ? 0 : strtoll(text.c_str(), nullptr, 10);
}

_T_DOWNLOAD_DATA_* Task_From_Json(json_object* rec) {
    auto* task = new _T_DOWNLOAD_DATA_();
    task->id = Int_Of(rec, "id", 0);
    task->complete_time = Int_Of(rec, "complete_time", 0);
    task->ftp_dir = Int_Of(rec, "ftp-dir", FTP_DIR_FILE_UNSEEN);
    task->url = Str_Of(rec, "url");
    task->auth_user = Str_Of(rec, "auth-user");
    task->auth_passwd = Str_Of(rec, "auth-passwd");
    task->file_name = Str_Of(rec, "file-name");
    task->download_dir = Str_Of(rec, "download-dir");
    task->owner = Str_Of(rec, "owner");
    task->file_size = Size_Of(rec, "file-size");
    task->shmid = Existing_Segment(task->id, Int_Of(rec, "share-memory", -1));
    _T_DL_SHM_DATA_ seg{};
    task->done = Read_Segment(task->shmid, &seg) ? seg.done : Size_Of(rec, "download-size");
    task->status = Int_Of(rec, "status", CURL_STATUS_QUEUED);
    task->error = Int_Of(rec, "error", 0);
    task->delete_mode = Int_Of(rec, "delete-mode", 0);
    task->mark = Download_Mark_From_Json(rec);
    task->synced_status = task->status;
    task->synced_delete_mode = task->delete_mode;
    json_object* entries = nullptr;
    if (Json_Dict_Find_List(rec, "dir_contains", &entries)) {
        _T_DOWNLOAD_DATA_** tail = &task->entries;
        const int count = Json_List_Length(entries);
        for (int i = 0; i < count; ++i) {
            _T_DOWNLOAD_DATA_* entry = Ftp_Entry_From_Json(Json_List_Get(entries, i), task);
            if (entry == nullptr)
                continue;
            *tail = entry;
            tail = &entry->next;
        }
    }
    return task;
}

_T_DOWNLOAD_DATA_* Find_Task(int id) {
    for (_T_DOWNLOAD_DATA_* t = g_ptDownloadData; t != nullptr; t = t->next)
        if (t->id == id)
            return t;
    return nullptr;
}

// Takes over what another process requested since this task was last in step with the file:
// a start, stop or removal written by the web API wins over the manager's own change.
void Take_Requests(_T_DOWNLOAD_DATA_* task, json_object* rec) {
    const int status = Int_Of(rec, "status", task->synced_status);
    const int mode = Int_Of(rec, "delete-mode", task->synced_delete_mode);
    if (status != task->synced_status) {
        task->status = status;
        if (status == CURL_STATUS_QUEUED)
            task->error = Int_Of(rec, "error", 0);
    }
    if (mode != task->synced_delete_mode)
        task->delete_mode = mode;
    task->synced_status = status;
    task->synced_delete_mode = mode;
}

int Load_Tasks(json_object* root, void*) {
    json_object* tasks = nullptr;
    if (!Json_Dict_Find_List(root, CURL_KEY_TASKS, &tasks))
        return 1;
    _T_DOWNLOAD_DATA_** tail = &g_ptDownloadData;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    const int count = Json_List_Length(tasks);
    for (int i = 0; i < count; ++i) {
        json_object* rec = Json_List_Get(tasks, i);
        int id = 0;
        if (!Json_Dict_Find_Int(rec, "id", &id))
            continue;
        if (_T_DOWNLOAD_DATA_* known = Find_Task(id)) {
            Take_Requests(known, rec);
            continue;
        }
        _T_DOWNLOAD_DATA_* task = Task_From_Json(rec);
        *tail = task;
        tail = &task->next;
    }
    return 1;  // nothing to save
}

struct Save_Request {
    bool as_queued;
    int dropped_id;
};

// Writes the task list, keeping records of tasks other processes added since the last load
// (appended in file order) and their requests on known tasks.
int Save_Tasks(json_object* root, void* ctx) {
    const auto* request = static_cast<const Save_Request*>(ctx);
    json_object* old_tasks = nullptr;
    Json_Dict_Find_List(root, CURL_KEY_TASKS, &old_tasks);
    const int old_count = old_tasks != nullptr ? Json_List_Length(old_tasks) : 0;
    for (int i = 0; i < old_count; ++i) {
        json_object* rec = Json_List_Get(old_tasks, i);
        int id = 0;
        if (Json_Dict_Find_Int(rec, "id", &id))
            if (_T_DOWNLOAD_DATA_* known = Find_Task(id))
                Take_Requests(known, rec);
    }
    json_object* tasks = Json_List_Init();
    if (tasks == nullptr)
        return -12;
    for (_T_DOWNLOAD_DATA_* t = g_ptDownloadData; t != nullptr; t = t->next) {
        json_object* rec = Task_To_Json(t, request->as_queued);
        if (rec == nullptr || Json_List_Add(tasks, rec) != 0) {
            Json_Free(tasks);
            return -12;
        }
        t->synced_status = Int_Of(rec, "status", t->status);
        t->synced_delete_mode = t->delete_mode;
    }
    for (int i = 0; i < old_count; ++i) {
        json_object* rec = Json_List_Get(old_tasks, i);
        int id = 0;
        if (!Json_Dict_Find_Int(rec, "id", &id) || id == request->dropped_id || Find_Task(id))
            continue;
        Json_List_Add(tasks, Json_Obj_Dup(rec));
    }
    return Json_Dict_Add_List(root, CURL_KEY_TASKS, tasks);
}

int Ensure_Keys(json_object* root, void*) {
    json_object* any = nullptr;
    if (!Json_Dict_Find_Obj(root, CURL_KEY_PER_TASK_ENABLED, &any))
        Json_Dict_Add_Bool(root, CURL_KEY_PER_TASK_ENABLED, 0);
    if (!Json_Dict_Find_Obj(root, CURL_KEY_PER_TASK, &any))
        Json_Dict_Add_Int(root, CURL_KEY_PER_TASK, 0);
    if (!Json_Dict_Find_Obj(root, CURL_KEY_ID_SEQ, &any))
        Json_Dict_Add_Int(root, CURL_KEY_ID_SEQ, 0);
    if (!Json_Dict_Find_Obj(root, CURL_KEY_TASKS, &any))
        Json_Dict_Add_List(root, CURL_KEY_TASKS, Json_List_Init());
    return 0;
}

void Curl_Download_Load_Setting() {
    Curl_Store_Edit(Load_Tasks, nullptr, -37);
}

int Queue_Size() {
    json_object* settings = nullptr;
    if (Json_From_File(Nas_Path(CX_DAEMON_SETTINGS_FILE).c_str(), &settings) != 0)
        return CURL_DEFAULT_QUEUE_SIZE;
    int size = 0;
    if (Json_Dict_Find_Int(settings, CX_KEY_DOWNLOAD_QUEUE_SIZE, &size))
        g_queue_size = size;
    Json_Free(settings);
    return g_queue_size;
}

// ---------------------------------------------------------------------------- the pass

// Drops the running transfer of a task or, for a folder task, of its current entry.
void Drop_Transfer(_T_DOWNLOAD_DATA_* task) {
    _T_DOWNLOAD_DATA_* current = task->link;
    if (task->entries != nullptr && current != nullptr && current != task) {
        Download_Task_Drop(g_multi, current);
        task->curl = nullptr;
    } else {
        Download_Task_Drop(g_multi, task);
    }
}

// The entry whose transfer runs, or the task itself.
_T_DOWNLOAD_DATA_* Current_Of(_T_DOWNLOAD_DATA_* task) {
    if (task->entries != nullptr && task->link != nullptr)
        return task->link;
    return task;
}

void Requeue_Current(_T_DOWNLOAD_DATA_* task) {
    _T_DOWNLOAD_DATA_* current = Current_Of(task);
    if (current != task)
        current->status = CURL_STATUS_QUEUED;
}

void Fail(_T_DOWNLOAD_DATA_* task, int error) {
    task->status = CURL_STATUS_FAILED;
    task->error = error;
}

// Only these schemes are fetched (libcurl refuses the rest too, redirects included).
bool Fetched_Scheme(const std::string& url) {
    _T_URI_INFO_* info = Get_Url_Info(url.c_str());
    const std::string scheme = info->scheme;
    Uri_Info_Free(info);
    return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ftps";
}

// A queued task got a slot. True when it now downloads as a plain task.
bool Start_Queued(_T_DOWNLOAD_DATA_* task) {
    if (task->file_name.empty()) {
        _T_URI_INFO_* info = Get_Url_Info(task->url.c_str());
        std::string name = Download_Safe_Name(Download_Unescape(info->file_name));
        task->file_name = name.empty() ? Download_Safe_Name(info->host) : name;
        if (!info->user.empty() || !info->password.empty()) {
            task->auth_user = info->user;
            task->auth_passwd = info->password;
        }
        Uri_Info_Free(info);
    }
    if (!Fetched_Scheme(task->url)) {
        Fail(task, CURL_ERROR_FAILED);
        Curl_Download_Save_Setting(false);
        return false;
    }
    const bool ftp = task->url.rfind("ftp://", 0) == 0 || task->url.rfind("ftps://", 0) == 0;
    // A listed folder was probed before its listing.
    if (ftp && task->entries == nullptr)
        Ftp_Probe(task);
    if (ftp && Ftp_Is_Folder_Url(task->url)) {
        if (task->entries == nullptr) {
            Ftp_First_Listing(task);
            return false;
        }
        if (Ftp_Start_Next_Entry(g_multi, task))
            Curl_Download_Save_Setting(false);
        return false;
    }
    while (!task->file_name.empty() && task->file_name.back() == '/')
        task->file_name.pop_back();
    Download_Align_Done(task);
    if (Download_Task_Init(g_multi, task) != 0) {
        Fail(task, CURL_ERROR_FAILED);
        Curl_Download_Save_Setting(false);
        return false;
    }
    if (task->shmid < 0)
        task->shmid = DL_Shm_Init(task->id);
    Download_Shm_Publish(task, false, false);
    task->status = CURL_STATUS_DOWNLOADING;
    Curl_Download_Save_Setting(false);
    return true;
}

// Whether the task's own file is at its name, looked up through the walker: 1 there, 0 not
// (gone, or something else holds the name), a negative errno when the walk is refused.
int Own_File_There(const _T_DOWNLOAD_DATA_* task) {
    Owned_User owner{};
    Unique_Fd folder;
    int rc = Task_Folder(task, &owner, &folder);
    if (rc != 0)
        return rc;
    struct stat st {};
    return Owned_Mark_Known(task->mark) &&
           Owned_Find(folder.get(), task->file_name, task->mark, owner, false, &st) == 0;
}

void Fail_Destination(_T_DOWNLOAD_DATA_* task) {
    _T_DOWNLOAD_DATA_* current = Current_Of(task);
    Drop_Transfer(task);
    Download_Task_Close_File(current);
    Requeue_Current(task);
    Fail(task, CURL_ERROR_DESTINATION);
    Download_Shm_Publish(task, true, false);
    Curl_Download_Save_Setting(false);
}

// A link or another folder on the way, or the task's file gone from its name, fails the task.
void Check_Destination(_T_DOWNLOAD_DATA_* task) {
    _T_DOWNLOAD_DATA_* current = Current_Of(task);
    const int there = Own_File_There(current);
    if (there < 0) {
        Fail_Destination(task);
    } else if (current->ftp_dir == FTP_DIR_FILE_UNSEEN && there == 1) {
        current->ftp_dir = FTP_DIR_FILE_SEEN;
        Curl_Download_Save_Setting(false);
    } else if (current->ftp_dir == FTP_DIR_FILE_SEEN && there == 0) {
        Fail_Destination(task);
    }
}

void Remove_Data(_T_DOWNLOAD_DATA_* task) {
    if (Is_Folder_Task(task)) {
        Ftp_Delete_Data(task);
        return;
    }
    // Only a file this task wrote: a task that failed before its first byte may share its name
    // with a file the user already had.
    if (!Owned_Mark_Known(task->mark) && task->done <= 0 && task->status != CURL_STATUS_FINISHED)
        return;
    Owned_User owner{};
    Unique_Fd folder;
    if (Task_Folder(task, &owner, &folder) != 0)
        return;
    Owned_Remove_File(folder.get(), task->file_name, task->mark, owner);
}

void Run_Pass() {
    Curl_Download_Load_Setting();
    const int queue = Queue_Size();
    int slots = g_running_transfers;
    int active = 0;
    _T_DOWNLOAD_DATA_* to_remove = nullptr;
    for (_T_DOWNLOAD_DATA_* t = g_ptDownloadData; t != nullptr; t = t->next) {
        if (t->status == CURL_STATUS_QUEUED) {
            if (t->curl != nullptr) {
                Drop_Transfer(t);
                t->progress.sample_time = 0;
            }
            const bool full = slots >= queue;
            ++slots;
            if (full || !Start_Queued(t))
                continue;
        }
        if (t->status == CURL_STATUS_DOWNLOADING && t->curl != nullptr) {
            if (++active > queue) {
                t->status = CURL_STATUS_QUEUED;
                Requeue_Current(t);
                Drop_Transfer(t);
                Download_Shm_Publish(t, true, false);
                Curl_Download_Save_Setting(false);
            } else {
                Check_Destination(t);
            }
        } else if (t->status == CURL_STATUS_STOPPED && t->curl != nullptr) {
            Requeue_Current(t);
            Drop_Transfer(t);
            Download_Shm_Publish(t, true, false);
            Curl_Download_Save_Setting(false);
        } else if (t->status == CURL_STATUS_REMOVE) {
            Drop_Transfer(t);
            Download_Task_Close_File(Current_Of(t));
            Download_Task_Close_File(t);
            if (t->shmid >= 0)
                DL_Shm_Fin(t->shmid);
            t->shmid = -1;
            if (t->delete_mode == 1)
                Remove_Data(t);
            to_remove = t;
        }
    }
    if (to_remove != nullptr) {
        _T_DOWNLOAD_DATA_** link = &g_ptDownloadData;
        while (*link != to_remove)
            link = &(*link)->next;
        *link = to_remove->next;
        to_remove->next = nullptr;
        const int id = to_remove->id;
        Download_Task_Free(to_remove);
        Curl_Download_Save_Setting(false, id);
    }
}

_T_DOWNLOAD_DATA_* Task_Of_Handle(CURL* handle) {
    for (_T_DOWNLOAD_DATA_* t = g_ptDownloadData; t != nullptr; t = t->next) {
        if (t->curl == handle)
            return t;
        if (t->entries != nullptr && t->link != nullptr && t->link->curl == handle)
            return t;
    }
    return nullptr;
}

void Finish_Plain(_T_DOWNLOAD_DATA_* task, CURLcode result) {
    // A body of unknown length (chunked) is as long as what arrived.
    if (result == CURLE_OK && task->fd >= 0 && task->file_size < 0)
        task->file_size = task->done;
    if (result != CURLE_OK) {
        Fail(task, Task_Error_Of(task, result));
    } else if (task->fd < 0 || task->file_size <= 0) {
        Fail(task, CURL_ERROR_FAILED);
    } else {
        task->status = CURL_STATUS_FINISHED;
        task->error = 0;
        task->complete_time = Now();
    }
    Download_Task_Close_File(task);
    Download_Shm_Publish(task, true, task->status == CURL_STATUS_FINISHED);
    Download_Task_Drop(g_multi, task);
}

void Read_Messages() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(g_multi, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        _T_DOWNLOAD_DATA_* task = Task_Of_Handle(msg->easy_handle);
        const CURLcode result = msg->data.result;
        if (task == nullptr) {
            curl_multi_remove_handle(g_multi, msg->easy_handle);
            curl_easy_cleanup(msg->easy_handle);
            continue;
        }
        if (task->entries != nullptr)
            Ftp_Entry_Done(g_multi, task, result);
        else
            Finish_Plain(task, result);
        Curl_Download_Save_Setting(false);
    }
}

void Flush_Progress() {
    for (_T_DOWNLOAD_DATA_* task : g_unpublished) {
        if (!task->unpublished)
            continue;
        task->unpublished = false;
        task->published = Monotonic_Seconds();
        Download_Shm_Publish(task, false, false);
    }
    g_unpublished.clear();
}

void Open_Store_Watch() {
    const std::string path = Nas_Path(CURL_DOWNLOAD_STORE);
    const size_t slash = path.rfind('/');
    g_watch.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_watch.fd < 0)
        return;
    // Saves replace the file by a rename; a writer that writes in place closes it.
    if (inotify_add_watch(g_watch.fd, path.substr(0, slash).c_str(),
                          IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
        close(g_watch.fd);
        g_watch.fd = -1;
        return;
    }
    g_watch.name = path.substr(slash + 1);
    g_watch.own_saves = 0;
}

void Close_Store_Watch() {
    if (g_watch.fd >= 0)
        close(g_watch.fd);
    g_watch.fd = -1;
}

// Reads what the watch reported. True when someone else wrote the store since the manager
// last looked: more replacements than the manager's own saves, or events lost.
bool Store_Written_By_Others() {
    alignas(inotify_event) char buf[4096];
    int written = 0;
    bool lost = false;
    for (;;) {
        const ssize_t n = read(g_watch.fd, buf, sizeof buf);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
            if (event->mask & IN_Q_OVERFLOW)
                lost = true;
            else if (event->len > 0 && g_watch.name == event->name)
                ++written;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    const bool others = lost || written > g_watch.own_saves;
    g_watch.own_saves = lost || others ? 0 : g_watch.own_saves - written;
    return others;
}

// Lets libcurl work for up to a second. A write of the store by another process ends it early,
// for a pass at once, but transfers always get at least as long as the last pass took (and
// kMinWakeGap): a burst of adds must not starve them. False when waiting fails (the thread
// ends).
bool Transfer_Second(double pass_seconds) {
    const double start = Monotonic_Seconds();
    const double deadline = start + 1.0;
    const double earliest = start + (pass_seconds > kMinWakeGap ? pass_seconds : kMinWakeGap);
    bool woken = false;
    int running = 0;
    for (;;) {
        if (curl_multi_perform(g_multi, &running) != CURLM_OK)
            return false;
        Flush_Progress();
        Read_Messages();
        const double now = Monotonic_Seconds();
        if (now >= deadline || (woken && now >= earliest) || !g_bRunning)
            break;
        // Without transfers this is a plain wait (for the store's folder, if watched).
        const double wait = (woken ? earliest : deadline) - now;
        const bool watch_store = g_watch.fd >= 0 && !woken;
        curl_waitfd watch{g_watch.fd, CURL_WAIT_POLLIN, 0};
        if (curl_multi_poll(g_multi, &watch, watch_store ? 1 : 0, static_cast<int>(wait * 1000) + 1,
                            nullptr) != CURLM_OK)
            return false;
        if (watch_store && watch.revents != 0)
            woken = Store_Written_By_Others();
    }
    g_running_transfers = running;
    return true;
}

void Drop_All_Transfers() {
    for (_T_DOWNLOAD_DATA_* t = g_ptDownloadData; t != nullptr; t = t->next) {
        Drop_Transfer(t);
        for (_T_DOWNLOAD_DATA_* e = t->entries; e != nullptr; e = e->next)
            Download_Task_Drop(g_multi, e);
    }
}

void* Task_Manager_Thread(void*) {
    g_multi = curl_multi_init();
    if (g_multi == nullptr)
        return nullptr;
    curl_multi_setopt(g_multi, CURLMOPT_MAXCONNECTS, 5L);
    Open_Store_Watch();
    while (g_bRunning) {
        const double pass_start = Monotonic_Seconds();
        Run_Pass();
        if (!Transfer_Second(Monotonic_Seconds() - pass_start))
            break;
    }
    Close_Store_Watch();
    Drop_All_Transfers();
    curl_multi_cleanup(g_multi);
    g_multi = nullptr;
    return nullptr;
}

// The signals that steer the service daemon are for its main thread; blocking them here also
// keeps every wait of this thread from being cut short by them.
void Steering_Signals(sigset_t* set) {
    sigemptyset(set);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                    SIGCHLD, SIGCONT})
        sigaddset(set, sig);
}

}  // namespace

// ---------------------------------------------------------------------------- shared steps

void Download_Common_Options(CURL* curl) {
    // Only these schemes are fetched, also after a redirect.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp,ftps");
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
}

int Download_Task_Init(CURLM* multi, _T_DOWNLOAD_DATA_* task) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return -12;
    _T_DOWNLOAD_DATA_* folder =
        task->link != nullptr && task->link != task && task->entries == nullptr ? task->link
                                                                                : nullptr;
    curl_slist_free_all(task->quote);
    task->quote = nullptr;
    if (task->utf8 || (folder != nullptr && folder->utf8)) {
        task->quote = curl_slist_append(nullptr, "OPTS UTF8 ON");
        curl_easy_setopt(curl, CURLOPT_QUOTE, task->quote);
    }
    task->header_name.clear();
    task->header_named = false;
    task->destination_refused = false;
    Download_Common_Options(curl);
    curl_easy_setopt(curl, CURLOPT_URL, task->url.c_str());
    curl_easy_setopt(curl, CURLOPT_PRIVATE, task->url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(task->done));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, CURL_USER_AGENT);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Callback_Write_Header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, task);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Callback_Write_Data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, task);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Callback_Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, task);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, task->curl_error);
    const _T_DOWNLOAD_DATA_* creds = folder != nullptr ? folder : task;
    if (!creds->auth_user.empty() && !creds->auth_passwd.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, creds->auth_user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, creds->auth_passwd.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    }
    curl_easy_setopt(curl, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(0));
    _T_DEREV_SETTING_ setting{};
    curl_off_t limit = 0;
    if (Get_DEREV_Setting(&setting) == 0) {
        if (setting.enable_http_ftp_speed_limit && setting.http_ftp_speed_limit > 0)
            limit = static_cast<curl_off_t>(setting.http_ftp_speed_limit) * 1024;
        curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, limit);
    }
    // libcurl reads up to a hundred buffers before it checks the rate: under a limit, keep that
    // burst to about a second's worth.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, Receive_Buffer(limit));
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
        curl_easy_cleanup(curl);
        return -1;
    }
    task->curl = curl;
    if (folder != nullptr)
        folder->curl = curl;
    return 0;
}

void Download_Task_Drop(CURLM* multi, _T_DOWNLOAD_DATA_* task) {
    if (task == nullptr || task->curl == nullptr)
        return;
    if (multi != nullptr)
        curl_multi_remove_handle(multi, task->curl);
    curl_easy_cleanup(task->curl);
    if (task->link != nullptr && task->link != task && task->link->curl == task->curl)
        task->link->curl = nullptr;
    task->curl = nullptr;
}

void Download_Align_Done(_T_DOWNLOAD_DATA_* task) {
    if (task->fd >= 0 || (task->done <= 0 && !Owned_Mark_Known(task->mark)))
        return;
    Owned_User owner{};
    Unique_Fd folder;
    if (Task_Folder(task, &owner, &folder) != 0)
        return;  // opening the file will say why
    struct stat st {};
    const int rc = Owned_Find(folder.get(), task->file_name, task->mark, owner, false, &st);
    if (rc == -ENOENT) {
        task->done = 0;
        task->mark = Owned_Mark();
        task->ftp_dir = FTP_DIR_FILE_UNSEEN;
    } else if (rc == 0 && st.st_size < task->done) {
        task->done = st.st_size;
    }
}

void Download_Task_Close_File(_T_DOWNLOAD_DATA_* task) {
    if (task != nullptr && task->fd >= 0) {
        close(task->fd);
        task->fd = -1;
    }
}

int Download_Open_Folder(const std::string& download_dir, int* fd) {
    std::vector<char> out(4096);
    const int rc = Get_Abs_Path_From_Virtual_Path(download_dir.c_str(), out.data(),
                                                  static_cast<int>(out.size()));
    if (rc != 0)
        return rc == -ENOENT ? -EINVAL : rc;
    return Owned_Open_Folder(out.data(), fd);
}

int Download_Open_File(_T_DOWNLOAD_DATA_* task) {
    // The name must be one safe component, whoever set it.
    if (task->file_name.empty() || Download_Safe_Name(task->file_name) != task->file_name)
        return -EINVAL;
    Owned_User owner{};
    Unique_Fd folder;
    int rc = Task_Folder(task, &owner, &folder);
    if (rc != 0)
        return rc;
    int raw = -1;
    Owned_Mark made;
    // The file it made before (or, from an older store, the file it left as that version did).
    rc = Owned_Mark_Known(task->mark) || task->done > 0
             ? Owned_Reopen_File(folder.get(), task->file_name, task->mark, owner, &raw)
             : -ENOENT;
    if (rc == -ENOENT && task->done == 0) {
        rc = Owned_Create_File(folder.get(), task->file_name, owner, 0777, &raw, &made);
        if (rc == 0)
            task->mark = made;
    }
    if (rc != 0)
        return rc;
    Unique_Fd file(raw);
    struct stat st {};
    // A resumed task goes on where it stopped: its first bytes must be there, and nothing
    // after them is kept.
    if (fstat(file.get(), &st) != 0 || st.st_size < task->done ||
        ftruncate(file.get(), task->done) != 0)
        return -EIO;
    task->mark.dev = static_cast<uint64_t>(st.st_dev);
    task->mark.ino = static_cast<uint64_t>(st.st_ino);
    Download_Task_Close_File(task);
    task->fd = file.release();
    return 0;
}

void Curl_Download_Save_Setting(bool as_queued, int dropped_id) {
    Save_Request request{as_queued, dropped_id};
    if (Curl_Store_Edit(Save_Tasks, &request, -37) == 0 && g_watch.fd >= 0)
        ++g_watch.own_saves;
}

void Download_Shm_Publish(_T_DOWNLOAD_DATA_* task, bool zero_speeds, bool finished) {
    _T_DOWNLOAD_DATA_* folder =
        task->link != nullptr && task->link != task && task->entries == nullptr ? task->link : task;
    _T_DOWNLOAD_DATA_* current =
        folder->entries != nullptr && folder->link != nullptr ? folder->link : task;
    if (folder->shmid < 0)
        return;
    if (zero_speeds) {
        current->progress.dl_speed = 0;
        current->progress.ul_speed = 0;
    }
    if (finished)
        current->progress.dlnow = current->progress.dltotal;
    _T_DL_SHM_DATA_ seg{};
    seg.done = folder->done;
    seg.entry_done = current != folder ? current->done : 0;
    seg.progress = current->progress;
    DL_Shm_Set(folder->shmid, &seg, DL_SHM_READ_SIZE);
}

void Download_Mark_To_Json(json_object* record, const Owned_Mark& mark) {
    if (Owned_Mark_Known(mark))
        Json_Dict_Add_Str(record, "file-mark", Owned_Mark_Text(mark).c_str());
}

Owned_Mark Download_Mark_From_Json(json_object* record) {
    const char* text = nullptr;
    return Json_Dict_Find_Str(record, "file-mark", &text) ? Owned_Mark_From_Text(text)
                                                          : Owned_Mark();
}

void Download_Task_Free(_T_DOWNLOAD_DATA_* task) {
    while (task != nullptr) {
        _T_DOWNLOAD_DATA_* next = task->next;
        // Entries own their transfers; dropping one clears its folder's alias of it.
        _T_DOWNLOAD_DATA_* entries = task->entries;
        task->entries = nullptr;
        Download_Task_Free(entries);
        Download_Task_Drop(g_multi, task);
        Download_Task_Close_File(task);
        curl_slist_free_all(task->quote);
        delete task;
        task = next;
    }
}

extern "C" {

int Download_Module_Run(void) {
    Curl_Store_Edit(Ensure_Keys, nullptr, -37);
    Curl_Download_Load_Setting();
    curl_global_init(CURL_GLOBAL_ALL);
    g_bRunning = 1;
    sigset_t block, old;
    Steering_Signals(&block);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    const int rc = pthread_create(&g_thread_id, nullptr, Task_Manager_Thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    g_thread_started = rc == 0;
    return rc;
}

void Download_Module_Update(void) {}

void Download_Module_Cleanup(void) {
    g_bRunning = 0;
    if (g_thread_started) {
        pthread_join(g_thread_id, nullptr);
        g_thread_started = false;
    }
    curl_global_cleanup();
    Curl_Download_Save_Setting(true);
    for (_T_DOWNLOAD_DATA_* t = g_ptDownloadData; t != nullptr; t = t->next)
        if (t->shmid >= 0) {
            DL_Shm_Fin(t->shmid);
            t->shmid = -1;
        }
    Download_Task_Free(g_ptDownloadData);
    g_ptDownloadData = nullptr;
}

}  // extern "C"
