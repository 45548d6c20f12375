#pragma once
// The HTTP/FTP task store "etc/plugin.conf.d/curl-download.json": the tasks the web API and the
// RSS step add, the state changes they request, and the state the download manager writes back.
// Every operation takes the store's file lock (15000 ms), loads, changes and saves the file.
#include <json-c/json.h>

#define CURL_DOWNLOAD_STORE "/usr/local/Vantorium/pelloran/etc/plugin.conf.d/curl-download.json"
#define CURL_STORE_LOCK_WAIT_MS 15000
// The tasks' credentials are in the store: only its owner reads it, also when it was made
// readable by others before.
#define CURL_STORE_MODE 0600

// Store keys.
#define CURL_KEY_PER_TASK_ENABLED "max-download-per-task-enabled"
#define CURL_KEY_PER_TASK "max-download-per-task"
#define CURL_KEY_ID_SEQ "download-id-seq"
#define CURL_KEY_TASKS "download-tasks"

// Task states ("status").
#define CURL_STATUS_FAILED (-1)
#define CURL_STATUS_STOPPED 0
#define CURL_STATUS_DOWNLOADING 1
#define CURL_STATUS_QUEUED 2
#define CURL_STATUS_FINISHED 3
#define CURL_STATUS_REMOVE 4
#define CURL_STATUS_LISTING 5

#ifdef __cplusplus
extern "C" {
#endif

// Appends a copy of each record of args' "file-list" with "id" = ++"download-id-seq" (the
// sequence restarts at 0 when the store holds no task). 0; -1 when the file lacks
// "download-tasks" or "download-id-seq" or args lacks "file-list" (file unchanged); -37 lock.
int DEREV_Download_Add(json_object* args);
// ids: decimal ids separated by "," (split in place). Ids the store does not hold are ignored.
// Start: "status" 2 and "error" 0. Stop: "status" 0. Delete: "status" 4 and "delete-mode".
// 0; -1 the file has no "download-tasks"; -37 lock.
int DEREV_Download_Start(char* ids);
int DEREV_Download_Stop(char* ids);
int DEREV_Download_Delete(char* ids, int mode);
// Every downloading task becomes queued with "error" 0. 0; -1; -37.
int DEREV_Download_Requeue_All(void);
// Every task of the owner is marked for removal, keeping its data. 0; -61 the file has no
// "download-tasks"; -16 lock.
int DEREV_Download_Delete_User_All_Tasks(const char* user);
// Every task without "owner" gets "admin". 0; -61; -16 lock.
int DEREV_Download_Add_Default_Owner(void);

// Runs edit(root, ctx) on the loaded store under its lock: a missing file is an empty dict.
// The file is saved when edit answers 0; any other answer is returned as it is (nothing
// saved). lock_error is the answer when the lock is not obtained; -61 when the file is not a
// JSON dict; another negative result of the save.
int Curl_Store_Edit(int (*edit)(json_object* root, void* ctx), void* ctx, int lock_error);

#ifdef __cplusplus
}
#endif
