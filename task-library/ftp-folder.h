#pragma once
// FTP folder tasks: a task whose URL ends with "/" is listed recursively into a chain of
// entries (depth first), its local folders are made in-process and its files are downloaded one
// after another through the folder task's transfer slot and progress segment. Every step runs
// on the download manager's thread.
#include <json-c/json.h>
#include <stdint.h>

#include "task-library/curl-download.h"

// Listings are bounded: deeper trees and longer listings fail the folder task.
#define FTP_LIST_MAX_DEPTH 32
#define FTP_LIST_MAX_ENTRIES 100000
#define FTP_LIST_MAX_BYTES (64LL * 1024 * 1024)
// Listing files are made from this template (a fixed path).
#define FTP_LIST_TEMPLATE "/volume1/.@tmp/List.XXXXXX"

// Asks the server whether it takes "OPTS UTF8 ON" and sets the task's UTF-8 flag (and its
// folder task's) accordingly.
void Ftp_Probe(_T_DOWNLOAD_DATA_* task);
// Lists entry's folder, appending its entries (and those of its sub-folders) to the chain of
// the folder task. 0 listed; 1 empty listing; 2 listed with links (total becomes -1); the
// negated libcurl error (-63 when the listing exceeds its bounds).
int Ftp_Dir_List(_T_DOWNLOAD_DATA_* entry, int64_t& total);
// The first listing of a folder task (status 5, then 2, 3 or -1 with its error); saves.
void Ftp_First_Listing(_T_DOWNLOAD_DATA_* folder);
// A listed folder task got a slot: makes its queued sub-folders and starts its next queued file.
// False when the task must stay queued (its owner is unknown).
bool Ftp_Start_Next_Entry(CURLM* multi, _T_DOWNLOAD_DATA_* folder);
// The current entry's transfer ended with result: marks it, starts the next queued file, or
// finishes the folder task.
void Ftp_Entry_Done(CURLM* multi, _T_DOWNLOAD_DATA_* folder, CURLcode result);
// Deletes a folder task's data: the whole folder when the task made it, else only what its
// entries downloaded or made. Nothing outside the task's download folder is touched.
void Ftp_Delete_Data(_T_DOWNLOAD_DATA_* folder);
// Store form of an entry, and an entry from its store form (taking the folder's owner).
json_object* Ftp_Entry_To_Json(const _T_DOWNLOAD_DATA_* entry, const _T_DOWNLOAD_DATA_* folder);
_T_DOWNLOAD_DATA_* Ftp_Entry_From_Json(json_object* record, _T_DOWNLOAD_DATA_* folder);
// True for a task whose URL is an FTP folder ("ftp://" or "ftps://" ending with "/").
bool Ftp_Is_Folder_Url(const std::string& url);
