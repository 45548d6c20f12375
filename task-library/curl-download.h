#pragma once
// The HTTP/FTP download manager: one thread that carries out the tasks of the task store over
// one libcurl multi handle, publishes each task's progress in a System V shared-memory segment
// (key 7000 + task id, 256 bytes) and writes the tasks' state back to the store. It runs inside
// the service daemon; FTP folder tasks are expanded by ftp-folder.
#include <curl/curl.h>
#include <json-c/json.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "task-library/owned-path.h"

// Error codes kept in a task's "error".
#define CURL_ERROR_LOGIN 5001
#define CURL_ERROR_LINKS 5009
#define CURL_ERROR_DESTINATION 5028
#define CURL_ERROR_WRITE 5051
#define CURL_ERROR_FAILED 5607
#define CURL_ERROR_TIMEOUT 5608
#define CURL_ERROR_NOT_FOUND 5611
#define CURL_ERROR_OWNER 5624

// ftp-dir kinds.
#define FTP_DIR_MADE 1
#define FTP_DIR_EXISTED 2
#define FTP_DIR_FILE_UNSEEN 0
#define FTP_DIR_FILE_SEEN (-1)

#define CURL_USER_AGENT "Corvex plugin - Curl Download v0.1"
// The torrent daemon's queue size applies to HTTP/FTP tasks too; 5 when unreadable.
#define CURL_DEFAULT_QUEUE_SIZE 5

// The transfer counters libcurl reports, with the last speed sample. 80 bytes, native order.
typedef struct _T_PROGRESS_DATA_ {
    double sample_time;   // transfer time at the last speed sample (s)
    double time_now;      // transfer time now
    double sample_dlnow;  // bytes received at the last sample
    double dlnow;         // bytes received now
    int32_t dl_speed;     // bytes per second
    int32_t dl_unused;
    double dltotal;       // bytes expected
    double sample_ulnow;  // bytes sent at the last sample
    double ulnow;         // bytes sent now
    int32_t ul_speed;     // bytes per second
    int32_t ul_unused;
    double ultotal;  // bytes to send
} _T_PROGRESS_DATA_;
static_assert(sizeof(_T_PROGRESS_DATA_) == 80, "progress record is 80 bytes");

// The first 96 bytes of a progress segment; the rest stays zero.
typedef struct _T_DL_SHM_DATA_ {
    int64_t done;        // bytes done of the task (of the whole folder for an FTP folder)
    int64_t entry_done;  // bytes done of the current entry of an FTP folder, else 0
    _T_PROGRESS_DATA_ progress;
} _T_DL_SHM_DATA_;
static_assert(sizeof(_T_DL_SHM_DATA_) == 96, "segment record is 96 bytes");
#define DL_SHM_READ_SIZE 96

// One task, or one entry of an FTP folder task.
typedef struct _T_DOWNLOAD_DATA_ {
    CURL* curl = nullptr;  // the running transfer (a folder task: its current entry's)
    int utf8 = 0;          // the FTP server took "OPTS UTF8 ON"
    int error = 0;
    int complete_time = 0;
    int id = 0;
    std::string auth_user, auth_passwd, url, file_name, download_dir, owner;
    int fd = -1;  // the open destination file
    // The file (a folder task: the folder) this task made, the only one it reopens or removes.
    Owned_Mark mark;
    bool destination_refused = false;  // the transfer's file could not be had safely
    int64_t file_size = 0, done = 0;
    int ftp_dir = FTP_DIR_FILE_UNSEEN;
    std::string header_name;  // the file name the response headers announced ("" none)
    bool header_named = false;
    _T_PROGRESS_DATA_ progress{};
    int status = 0, delete_mode = 0;
    int shmid = -1;  // -1: no segment
    struct _T_DOWNLOAD_DATA_* next = nullptr;
    struct _T_DOWNLOAD_DATA_* entries = nullptr;  // an FTP folder's first entry
    // A folder task: its current entry (itself while listing); an entry: its folder task.
    struct _T_DOWNLOAD_DATA_* link = nullptr;
    struct curl_slist* quote = nullptr;
    // The state as the store held it at the last load or save; a difference is a request
    // another process wrote since.
    int synced_status = 0, synced_delete_mode = 0;
    char curl_error[CURL_ERROR_SIZE] = {};
    double published = 0;      // when the progress was last copied into the segment (monotonic)
    bool unpublished = false;  // bytes arrived since that copy
} _T_DOWNLOAD_DATA_;

extern "C" {
// The task list, in store order; touched only by the manager's thread (and by the module
// functions while it does not run).
extern _T_DOWNLOAD_DATA_* g_ptDownloadData;
extern std::atomic<int> g_bRunning;
extern pthread_t g_thread_id;

// Ensures the store's keys, loads the tasks, initialises libcurl and starts the thread (with
// the process's steering signals blocked in it). The thread creation result.
int Download_Module_Run(void);
// Nothing: the service daemon calls it every second.
void Download_Module_Update(void);
// Ends and joins the thread, saves (downloading tasks as queued), removes every segment and
// frees the list.
void Download_Module_Cleanup(void);
}

// Manager steps shared with the FTP folder tasks (thread only).
// Sets up and adds the transfer of a task or entry (resume from its bytes done).
int Download_Task_Init(CURLM* multi, _T_DOWNLOAD_DATA_* task);
// Removes the transfer from the multi handle and frees it (the file stays open).
void Download_Task_Drop(CURLM* multi, _T_DOWNLOAD_DATA_* task);
void Download_Task_Close_File(_T_DOWNLOAD_DATA_* task);
// Before a transfer without an open file: the bytes done are at most what the task's own file
// holds (0, and no file of its own, when it is gone), so that a restart after the file was
// removed or cut short resumes from data that is really there.
void Download_Align_Done(_T_DOWNLOAD_DATA_* task);
// The task's download folder walked from its share: 0 and *fd (the caller's), or the walker's
// error (-22 also for a folder that does not resolve).
int Download_Open_Folder(const std::string& download_dir, int* fd);
// The task's file opened for writing at its bytes done: the file it made before, or a new one
// (never a name another file holds) given to the owner, its mark recorded. 0 or a negative errno.
int Download_Open_File(_T_DOWNLOAD_DATA_* task);
// Saves the task list to the store (merging what other processes wrote since the last load);
// as_queued writes downloading tasks as queued; dropped_id (or -1) is a task just taken out.
void Curl_Download_Save_Setting(bool as_queued, int dropped_id = -1);
// Writes the task's segment record (done, entry done, progress); zero_speeds first clears
// both speeds, finished first sets bytes received to bytes expected.
void Download_Shm_Publish(_T_DOWNLOAD_DATA_* task, bool zero_speeds, bool finished);
// A mark in a task's or entry's store record ("file-mark"; none for an older record).
void Download_Mark_To_Json(json_object* record, const Owned_Mark& mark);
Owned_Mark Download_Mark_From_Json(json_object* record);
// Sets the libcurl options every transfer of the manager shares (protocols, time-outs).
void Download_Common_Options(CURL* curl);
// Frees a task (its entries too).
void Download_Task_Free(_T_DOWNLOAD_DATA_* task);
