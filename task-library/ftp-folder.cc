/*
 * Downloads a whole FTP folder as one task. The remote tree is listed first, sub-folders included,
 * into a single flat chain of entries below the folder task, each folder ahead of its contents.
 * Files are then transferred one at a time: Ftp_Start_Next_Entry starts the first queued one, and
 * Ftp_Entry_Done closes it and moves on along the chain. The folder's link points to the entry in
 * transfer, or to the folder itself when none is. Marks and ftp_dir values record what the task
 * made, which limits what Ftp_Delete_Data removes, and the JSON functions carry entries across a
 * restart.
 */
#include "task-library/ftp-folder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nas/nas.h"
#include "nas/owner.h"
#include "task-library/code-page.h"
#include "task-library/curl-task-store.h"
#include "task-library/daemon-control.h"
#include "task-library/download-name.h"

// The listing file of one folder listing.
typedef struct _T_FTP_TMP_LIST_ {
    // Empty until the file has been made; Cx_Ftp_Tmp_List_Struct_Free removes the file at this
    // path.
    std::string path;
    // Stays -1 until the server sends its first data. List_Folder uses this to recognise an empty
    // folder.
    int fd = -1;
    // Bytes received so far, checked against FTP_LIST_MAX_BYTES.
    int64_t bytes = 0;
} _T_FTP_TMP_LIST_;

namespace {

constexpr int kAdminUid = 999;
constexpr int kUsersGid = 100;

_T_FTP_TMP_LIST_* Cx_Ftp_Tmp_List_Struct_Initial() {
    return new _T_FTP_TMP_LIST_();
}

// Closes and deletes the listing file, if one was made, along with the struct, so a single call
// cleans up after success and failure alike.
void Cx_Ftp_Tmp_List_Struct_Free(_T_FTP_TMP_LIST_* list) {
    if (list == nullptr)
        return;
    if (list->fd >= 0)
        close(list->fd);
    if (!list->path.empty())
        unlink(list->path.c_str());
    delete list;
}

bool Open_List_File(_T_FTP_TMP_LIST_* list) {
    std::string path = Nas_Path(FTP_LIST_TEMPLATE);
    Nas_Make_Folders(path.substr(0, path.rfind('/')).c_str(), 01777);
    // mkostemp writes the chosen name into the template, so it needs a writable copy with its own
    // end.
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    fchmod(fd, 0777);
    // A failed change of owner is only logged: the listing is read back through the open
    // descriptor and does not depend on it.
    if (fchown(fd, kAdminUid, kUsersGid) != 0)
        dummy("[Ftp_Dir_List]fchown: %s\n", strerror(errno));
    list->fd = fd;
    list->path = name.data();
    return true;
}

// The libcurl write callback. Returning less than len makes libcurl stop the transfer with a write
// error, which is how a failed write or an oversized listing ends up as a failed listing. The
// limit is checked before writing, so the file does not grow past it.
size_t Write_Listing(char* data, size_t size, size_t count, void* userdata) {
    auto* list = static_cast<_T_FTP_TMP_LIST_*>(userdata);
    const size_t len = size * count;
    if (list->fd < 0 && !Open_List_File(list))
        return 0;
    list->bytes += static_cast<int64_t>(len);
    if (list->bytes > FTP_LIST_MAX_BYTES)
        return 0;
    return Nas_Write_All(list->fd, data, len) == 0 ? len : 0;
}

// The lead byte gives the length of a sequence, and the bytes after it must have the form
// 10xxxxxx. C3 A9 passes as two bytes; A4 A4, a Big5 character, fails at once because A4 cannot
// lead. A sequence cut off by the end of the text fails too.
bool Valid_UTF8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80                   ? 1
                   : (c >= 0xC2 && c <= 0xDF) ? 2
                   : (c >= 0xE0 && c <= 0xEF) ? 3
                   : (c >= 0xF0 && c <= 0xF4) ? 4
                                              : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

// A listed name as UTF-8: kept when it already is (a UTF-8 server), else read as Big5, else
// kept as listed.
std::string Local_Name(const std::string& listed) {
    if (Valid_UTF8(listed))
        return listed;
    std::vector<char> out(listed.size() * 4 + 16);
    if (Code_Convert("BIG5", "UTF-8", listed.data(), listed.size(), out.data(), out.size()) >= 0 &&
        out[0] != '\0')
        return out.data();
    return listed;
}

// Percent-encodes a name for use in a URL. Read_Listing passes the name as the server listed it,
// not the converted one, so the request carries the bytes the server knows. The text comes from
// libcurl and must go back through curl_free.
std::string Escape(const std::string& raw) {
    char* escaped = curl_easy_escape(nullptr, raw.data(), static_cast<int>(raw.size()));
    if (escaped == nullptr)
        return raw;
    std::string out = escaped;
    curl_free(escaped);
    return out;
}

// Finds the folder task for either kind of argument. An entry has a link but no entries of its
// own. A folder task in transfer also links to an entry, but has entries; an idle one may link to
// itself. In both cases it is its own folder.
_T_DOWNLOAD_DATA_* Folder_Of(_T_DOWNLOAD_DATA_* entry) {
    return entry->link != nullptr && entry->entries == nullptr && entry->link != entry ? entry->link
                                                                                       : entry;
}

// Walks to the end, so the chain keeps the order of listing. Ftp_Delete_Data depends on this order
// when it removes folders.
void Append_Entry(_T_DOWNLOAD_DATA_* folder, _T_DOWNLOAD_DATA_* entry) {
    _T_DOWNLOAD_DATA_** tail = &folder->entries;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = entry;
}

int Count_Entries(const _T_DOWNLOAD_DATA_* folder) {
    int n = 0;
    for (const _T_DOWNLOAD_DATA_* e = folder->entries; e != nullptr; e = e->next)
        ++n;
    return n;
}

int List_Folder(_T_DOWNLOAD_DATA_* listed, _T_DOWNLOAD_DATA_* folder, int64_t& total, int depth);

// Reads one listing file into entries of the folder task; sub-folders are listed at once.
int Read_Listing(FILE* file, _T_DOWNLOAD_DATA_* listed, _T_DOWNLOAD_DATA_* folder, int64_t& total,
                 int depth) {
    // The results travel up through the recursion: 0 for a normal listing, 2 when a link was met,
    // and a negated curl code for failure.
    int result = 0;
    std::string base_url = listed->url;
    if (base_url.empty() || base_url.back() != '/')
        base_url += '/';
    // The local folder of the entries mirrors the remote one: the listed folder's own place plus
    // its name.
    const std::string dir = listed->download_dir + "/" + listed->file_name;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len = 0;
    while ((len = getline(&line, &cap, file)) > 0) {
        _T_FTP_LIST_LINE_ parsed;
        if (!Ftp_Parse_List_Line(std::string_view(line, static_cast<size_t>(len)), &parsed))
            continue;
        const std::string name = Download_Safe_Name(Local_Name(parsed.name));
        if (name.empty())
            continue;
        // Sub-folders add to the same chain, so this limits the whole tree and not one folder.
        if (Count_Entries(folder) >= FTP_LIST_MAX_ENTRIES) {
            result = -CURLE_FILESIZE_EXCEEDED;
            break;
        }
        auto* entry = new _T_DOWNLOAD_DATA_();
        entry->id = folder->id;
        entry->status = CURL_STATUS_QUEUED;
        // The closing slash makes libcurl list a sub-folder instead of fetching it as a file.
        entry->url = base_url + Escape(parsed.name) + (parsed.kind == FTP_LIST_FOLDER ? "/" : "");
        entry->file_name = name;
        entry->download_dir = dir;
        entry->file_size = parsed.size;
        // For a sub-folder this means that the task is to make it; the local folder does not exist
        // yet. Ensure_Folder changes the value if it finds one already there.
        entry->ftp_dir = parsed.kind == FTP_LIST_FOLDER ? FTP_DIR_MADE : FTP_DIR_FILE_UNSEEN;
        entry->owner = folder->owner;
        entry->auth_user = folder->auth_user;
        entry->auth_passwd = folder->auth_passwd;
        entry->utf8 = folder->utf8;
        entry->link = folder;
        entry->synced_status = entry->status;
        // The size listed for a link is not that of its target, so the total becomes unknown. The
        // -1 sticks: files listed later, in sub-folders too, no longer add to it.
        if (parsed.kind == FTP_LIST_LINK) {
            result = 2;
            total = -1;
        }
        // A folder's size column is its directory's, not data to download: the folder task's
        // total would never be reached.
        if (total != -1 && parsed.kind != FTP_LIST_FOLDER)
            total += parsed.size;
        // Added before the sub-folder is listed, so a folder comes ahead of its contents. The
        // download can then make folders in chain order and find each parent in place.
        Append_Entry(folder, entry);
        if (parsed.kind == FTP_LIST_FOLDER) {
            const int sub = List_Folder(entry, folder, total, depth + 1);
            // A failure below ends the whole listing. A 1, meaning an empty sub-folder, is no
            // failure and changes nothing here.
            if (sub < 0) {
                result = sub;
                break;
            }
            if (sub == 2)
                result = 2;
        }
    }
    free(line);
    return result;
}

int List_Folder(_T_DOWNLOAD_DATA_* listed, _T_DOWNLOAD_DATA_* folder, int64_t& total, int depth) {
    // Ends the recursion for very deep trees, or for a server whose folders seem to contain
    // themselves.
    if (depth > FTP_LIST_MAX_DEPTH)
        return -CURLE_FILESIZE_EXCEEDED;
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return -CURLE_OUT_OF_MEMORY;
    _T_FTP_TMP_LIST_* list = Cx_Ftp_Tmp_List_Struct_Initial();
    struct curl_slist* quote = nullptr;
    // Sent before the listing, so that names arrive as UTF-8. Ftp_Probe sets the flag, on the task
    // as well as on its folder.
    if (listed->utf8 || folder->utf8) {
        quote = curl_slist_append(nullptr, "OPTS UTF8 ON");
        curl_easy_setopt(curl, CURLOPT_QUOTE, quote);
    }
    Download_Common_Options(curl);
    curl_easy_setopt(curl, CURLOPT_URL, listed->url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Write_Listing);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, list);
    curl_easy_setopt(curl, CURLOPT_USERNAME, folder->auth_user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, folder->auth_passwd.c_str());
    // Replaces the empty user name set just above when the task has no login.
    if (folder->auth_user.empty())
        curl_easy_setopt(curl, CURLOPT_USERNAME, "anonymous");
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // The option keeps a pointer to this list, so the list is freed only after the transfer and
    // the handle are done with.
    curl_slist_free_all(quote);
    int result = 0;
    if (rc != CURLE_OK) {
        result = -static_cast<int>(rc);
    } else if (list->fd < 0) {
        // The transfer worked but no data came, so no file was opened: the folder is empty.
        result = 1;
    } else {
        // fclose closes the descriptor it was given, and the list's own is closed separately at
        // the end; the duplicate keeps one descriptor from being closed twice. Both share the file
        // position, which stands at the end after writing and has to go back to the start.
        const int fd = dup(list->fd);
        FILE* file = fd >= 0 && lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "r") : nullptr;
        if (file == nullptr) {
            if (fd >= 0)
                close(fd);
            result = -CURLE_READ_ERROR;
        } else {
            result = Read_Listing(file, listed, folder, total, depth);
            fclose(file);
        }
    }
    Cx_Ftp_Tmp_List_Struct_Free(list);
    return result;
}

// The folder below a task's or entry's download folder that it names, walked from the share:
// 0 and *fd; the walker's error.
int Open_Named_Folder(const _T_DOWNLOAD_DATA_* item, Unique_Fd* parent, Unique_Fd* fd) {
    int raw = -1;
    int rc = Download_Open_Folder(item->download_dir, &raw);
    if (rc != 0)
        return rc;
    // The parent is handed over even when the named folder then cannot be opened. Ensure_Folder
    // needs it to make a missing folder, and tells by it whether the parent itself was missing.
    parent->reset(raw);
    rc = Owned_Open_Below(parent->get(), item->file_name, &raw);
    if (rc == 0)
        fd->reset(raw);
    return rc;
}

// The local folder of a folder task or sub-folder entry: the one it made before (the same
// folder still at its name), one that exists (used as it is, never chowned or chmodded), or
// one made now for the owner (its mark recorded). 0; the walker's errors.
int Ensure_Folder(_T_DOWNLOAD_DATA_* item, const Owned_User& owner) {
    // The name must already be in its cleaned form, since it may come from a saved record and not
    // from a fresh listing.
    if (item->file_name.empty() || Download_Safe_Name(item->file_name) != item->file_name)
        return -EINVAL;
    Unique_Fd parent, folder;
    int rc = Open_Named_Folder(item, &parent, &folder);
    // A folder made earlier must still be the same one. If it is gone, the error is returned and
    // no new one is made; if something else has its name, the result is -EEXIST.
    if (Owned_Mark_Known(item->mark)) {
        struct stat st {};
        if (rc == 0 && Owned_Find(parent.get(), item->file_name, item->mark, owner, true, &st) != 0)
            rc = -EEXIST;
        return rc;
    }
    if (rc == 0) {
        item->ftp_dir = FTP_DIR_EXISTED;
        return 0;
    }
    // Only a missing folder inside an existing parent is made. A missing parent or any other error
    // goes back to the caller.
    if (rc != -ENOENT || !parent)
        return rc;
    int raw = -1;
    Owned_Mark made;
    rc = Owned_Make_Folder(parent.get(), item->file_name, owner, 0777, &raw, &made);
    if (rc == 0) {
        close(raw);
        item->ftp_dir = FTP_DIR_MADE;
        item->mark = made;
    } else if (rc == -EEXIST && Open_Named_Folder(item, &parent, &folder) == 0) {
        item->ftp_dir = FTP_DIR_EXISTED;  // another made it meanwhile
        rc = 0;
    }
    return rc;
}

void Finish_Folder(_T_DOWNLOAD_DATA_* folder) {
    folder->status = CURL_STATUS_FINISHED;
    folder->complete_time = static_cast<int>(time(nullptr));
    // With links in the listing the size was unknown (-1), so the bytes received become the final
    // size.
    if (folder->error == CURL_ERROR_LINKS)
        folder->file_size = folder->done;
    folder->link = folder;
    folder->curl = nullptr;
    Download_Shm_Publish(folder, true, true);
}

// Walks the chain from first: makes queued sub-folders and starts the first queued file.
// strict: a sub-folder that cannot be had fails the folder task (else only the entry). True
// when a file started or the folder finished; false when the folder task failed.
bool Walk_From(CURLM* multi, _T_DOWNLOAD_DATA_* folder, _T_DOWNLOAD_DATA_* first,
               const Owned_User& owner, bool strict) {
    for (_T_DOWNLOAD_DATA_* e = first; e != nullptr; e = e->next) {
        if (e->status != CURL_STATUS_QUEUED)
            continue;
        if (e->ftp_dir == FTP_DIR_MADE || e->ftp_dir == FTP_DIR_EXISTED) {
            if (Ensure_Folder(e, owner) == 0) {
                // A sub-folder has nothing to transfer, so it is finished as soon as it exists,
                // and the walk goes on to the next entry.
                e->done = e->file_size;
                e->status = CURL_STATUS_FINISHED;
            } else if (strict) {
                folder->status = CURL_STATUS_FAILED;
                folder->error = CURL_ERROR_DESTINATION;
                return false;
            } else {
                e->status = CURL_STATUS_FAILED;
            }
            continue;
        }
        // Both links are set for the transfer: the folder's names the running entry, which
        // Ftp_Entry_Done reads back.
        folder->link = e;
        e->link = folder;
        const int64_t had = e->done;
        Download_Align_Done(e);
        // Download_Align_Done may lower the entry's count of bytes, and the folder's total must
        // drop by the same amount. If an entry goes from 1000 to 800, a folder at 5000 goes to
        // 4800; the total does not go below 0.
        folder->done = folder->done > had - e->done ? folder->done - (had - e->done) : 0;
        if (Download_Task_Init(multi, e) != 0) {
            e->status = CURL_STATUS_FAILED;
            continue;
        }
        e->status = CURL_STATUS_DOWNLOADING;
        folder->status = CURL_STATUS_DOWNLOADING;
        Download_Shm_Publish(e, false, false);
        return true;
    }
    // Reached when no queued file is left. Entries that failed on the way do not stop the folder
    // from being finished.
    Finish_Folder(folder);
    return true;
}

// Removes what the task made below its download folder, deepest first: its files, then its
// folders once empty. Nothing it did not make (entries never downloaded included) is touched.
void Remove_Made(const _T_DOWNLOAD_DATA_* item, const Owned_User& owner, bool folder) {
    int raw = -1;
    if (Download_Open_Folder(item->download_dir, &raw) != 0)
        return;
    const Unique_Fd parent(raw);
    if (folder)
        Owned_Remove_Folder(parent.get(), item->file_name, item->mark, owner);
    else
        Owned_Remove_File(parent.get(), item->file_name, item->mark, owner);
}

}  // namespace

// Looks for the scheme at the very start, in lower case, and for a closing slash; without the
// slash the URL means a single file.
bool Ftp_Is_Folder_Url(const std::string& url) {
    return (url.rfind("ftp://", 0) == 0 || url.rfind("ftps://", 0) == 0) && !url.empty() &&
           url.back() == '/';
}

// Asks the server to switch to UTF-8 names without fetching anything. Only a refused command gives
// 0; any other outcome, even a failed connection, gives 1.
void Ftp_Probe(_T_DOWNLOAD_DATA_* task) {
    _T_DOWNLOAD_DATA_* folder = Folder_Of(task);
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return;
    struct curl_slist* quote = curl_slist_append(nullptr, "OPTS UTF8 ON");
    Download_Common_Options(curl);
    curl_easy_setopt(curl, CURLOPT_URL, task->url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_QUOTE, quote);
    if (!folder->auth_user.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, folder->auth_user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, folder->auth_passwd.c_str());
    }
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(quote);
    const int utf8 = rc == CURLE_QUOTE_ERROR ? 0 : 1;
    task->utf8 = utf8;
    // Stored on the folder task too, since the listings of its sub-folders look there.
    if (folder != task)
        folder->utf8 = utf8;
}

// Lists the tree below entry and adds the file sizes to total, which the caller sets to 0 first.
// Gives 0, 1 for an empty folder, 2 when links were met, or a negated curl code.
int Ftp_Dir_List(_T_DOWNLOAD_DATA_* entry, int64_t& total) {
    return List_Folder(entry, Folder_Of(entry), total, 0);
}

void Ftp_First_Listing(_T_DOWNLOAD_DATA_* folder) {
    while (!folder->file_name.empty() && folder->file_name.back() == '/')
        folder->file_name.pop_back();
    // A folder that is already there is not the task's to remove later.
    Unique_Fd parent, existing;
    if (!Owned_Mark_Known(folder->mark))
        folder->ftp_dir =
            Open_Named_Folder(folder, &parent, &existing) == 0 ? FTP_DIR_EXISTED : FTP_DIR_MADE;
    folder->status = CURL_STATUS_LISTING;
    // Saved while still listing, as the listing may take long, and once more at the end with its
    // outcome.
    Curl_Download_Save_Setting(false);
    folder->link = folder;
    int64_t total = 0;
    const int result = Ftp_Dir_List(folder, total);
    Owned_User owner{};
    switch (result) {
        case 0:
            folder->file_size = total;
            folder->status = CURL_STATUS_QUEUED;
            break;
        case 1:
            folder->file_size = total;
            // No transfer will follow for an empty folder, so the local folder is made here and
            // the task finishes at once.
            if (Owned_User_Of(folder->owner.c_str(), &owner) != 0) {
                folder->status = CURL_STATUS_FAILED;
                folder->error = CURL_ERROR_OWNER;
            } else if (Ensure_Folder(folder, owner) != 0) {
                folder->status = CURL_STATUS_FAILED;
                folder->error = CURL_ERROR_DESTINATION;
            } else {
                folder->status = CURL_STATUS_FINISHED;
                folder->complete_time = static_cast<int>(time(nullptr));
            }
            break;
        case 2:
            folder->file_size = -1;
            // Links do not prevent the download. The error value stays as a note that the size is
            // unknown, and Finish_Folder uses it to fill in the size.
            folder->status = CURL_STATUS_QUEUED;
            folder->error = CURL_ERROR_LINKS;
            break;
        default:
            // A failed listing leaves no entries behind: a restart lists again.
            Download_Task_Free(folder->entries);
            folder->entries = nullptr;
            folder->status = CURL_STATUS_FAILED;
            folder->error = result == -CURLE_LOGIN_DENIED           ? CURL_ERROR_LOGIN
                            : result == -CURLE_REMOTE_ACCESS_DENIED ? CURL_ERROR_NOT_FOUND
                                                                    : CURL_ERROR_FAILED;
            break;
    }
    Curl_Download_Save_Setting(false);
}

// False means that the owner could not be resolved and the status was left as it was. True covers
// a started file, a finished folder and a failed one, so the caller has to look at the status.
bool Ftp_Start_Next_Entry(CURLM* multi, _T_DOWNLOAD_DATA_* folder) {
    if (folder->shmid < 0)
        folder->shmid = DL_Shm_Init(folder->id);
    Owned_User owner{};
    if (Owned_User_Of(folder->owner.c_str(), &owner) != 0)
        return false;
    if (Ensure_Folder(folder, owner) != 0) {
        folder->status = CURL_STATUS_FAILED;
        folder->error = CURL_ERROR_DESTINATION;
        return true;
    }
    // Starts from the head each time. Entries already finished or failed are passed over, so a
    // resumed task continues at its first queued entry.
    Walk_From(multi, folder, folder->entries, owner, true);
    return true;
}

void Ftp_Entry_Done(CURLM* multi, _T_DOWNLOAD_DATA_* folder, CURLcode result) {
    _T_DOWNLOAD_DATA_* current = folder->link;
    // No entry was in transfer, so there is nothing to close.
    if (current == nullptr || current == folder)
        return;
    // An empty remote file sends no data: make it so that the tree is complete.
    if (result == CURLE_OK && current->fd < 0 && current->file_size == 0) {
        if (Download_Open_File(current) == 0)
            current->ftp_dir = FTP_DIR_FILE_SEEN;
        else
            current->destination_refused = true;
    }
    // The transfer is taken off the multi handle and the file closed before any status is decided,
    // so the early returns below leave neither open.
    Download_Task_Drop(multi, current);
    Download_Task_Close_File(current);
    folder->curl = nullptr;
    // A link or another's folder where the entry's file should be: the whole task's error.
    if (current->destination_refused) {
        // Put back to queued, so that the entry is tried again if the task is started anew.
        current->status = CURL_STATUS_QUEUED;
        folder->status = CURL_STATUS_FAILED;
        folder->error = CURL_ERROR_DESTINATION;
        Download_Shm_Publish(folder, true, false);
        return;
    }
    current->status = result == CURLE_OK ? CURL_STATUS_FINISHED : CURL_STATUS_FAILED;
    // The listed size can be too small, as with a link. A finished entry then takes the size it
    // really received.
    if (current->status == CURL_STATUS_FINISHED && current->file_size < current->done)
        current->file_size = current->done;
    Owned_User owner{};
    if (Owned_User_Of(folder->owner.c_str(), &owner) != 0) {
        folder->status = CURL_STATUS_FAILED;
        folder->error = CURL_ERROR_OWNER;
        return;
    }
    // Continues behind the entry just done. From here on a sub-folder that cannot be made fails by
    // itself and the rest of the tree still downloads.
    Walk_From(multi, folder, current->next, owner, false);
}

void Ftp_Delete_Data(_T_DOWNLOAD_DATA_* folder) {
    Owned_User owner{};
    if (Owned_User_Of(folder->owner.c_str(), &owner) != 0)
        return;
    std::vector<const _T_DOWNLOAD_DATA_*> made_folders;
    for (const _T_DOWNLOAD_DATA_* e = folder->entries; e != nullptr; e = e->next) {
        // Files go first and folders are only collected, since a folder can be removed only once
        // it is empty. A sub-folder still queued was not made by the task and is left out.
        const bool file = e->ftp_dir == FTP_DIR_FILE_SEEN || e->ftp_dir == FTP_DIR_FILE_UNSEEN;
        if (file && (Owned_Mark_Known(e->mark) || e->ftp_dir == FTP_DIR_FILE_SEEN))
            Remove_Made(e, owner, false);
        else if (e->ftp_dir == FTP_DIR_MADE && e->status == CURL_STATUS_FINISHED)
            made_folders.push_back(e);
    }
    // Listed depth first: a sub-folder's own sub-folders come after it.
    for (auto e = made_folders.rbegin(); e != made_folders.rend(); ++e)
        Remove_Made(*e, owner, true);
    // A folder task that never listed anything never made its folder either.
    if (folder->ftp_dir == FTP_DIR_MADE &&
        (Owned_Mark_Known(folder->mark) || folder->entries != nullptr))
        Remove_Made(folder, owner, true);
}

json_object* Ftp_Entry_To_Json(const _T_DOWNLOAD_DATA_* entry, const _T_DOWNLOAD_DATA_* folder) {
    json_object* rec = Json_Dict_Init();
    if (rec == nullptr)
        return nullptr;
    char size[32];
    Json_Dict_Add_Int(rec, "id", entry->id);
    Json_Dict_Add_Str(rec, "url", entry->url.c_str());
    Json_Dict_Add_Str(rec, "auth-user", entry->auth_user.c_str());
    Json_Dict_Add_Str(rec, "auth-passwd", entry->auth_passwd.c_str());
    Json_Dict_Add_Str(rec, "file-name", entry->file_name.c_str());
    Json_Dict_Add_Int(rec, "status", entry->status);
    Json_Dict_Add_Int(rec, "ftp-dir", entry->ftp_dir);
    snprintf(size, sizeof size, "%jd", static_cast<intmax_t>(entry->file_size));
    Json_Dict_Add_Str(rec, "file-size", size);
    Json_Dict_Add_Str(rec, "download-dir", entry->download_dir.c_str());
    Download_Mark_To_Json(rec, entry->mark);
    _T_DL_SHM_DATA_ seg{};
    // The live byte count is in the folder task's shared memory segment, as entries have none of
    // their own.
    const bool readable =
        folder->shmid >= 0 && DL_Shm_Get(folder->shmid, &seg, DL_SHM_READ_SIZE) == 0;
    if (folder->shmid < 0) {
        Json_Dict_Add_Str(rec, "download-size", "");
    } else if (entry->status == CURL_STATUS_FINISHED) {
        // The size is written as a number here and as text in the other two cases;
        // Ftp_Entry_From_Json accepts both.
        Json_Dict_Add_Int(rec, "download-size", entry->file_size);
    } else {
        // A queued or failed entry keeps its own bytes, so that it resumes where it stopped.
        const int64_t done =
            readable && entry->status == CURL_STATUS_DOWNLOADING ? seg.entry_done : entry->done;
        snprintf(size, sizeof size, "%jd", static_cast<intmax_t>(done));
        Json_Dict_Add_Int(rec, "share-memory", readable ? folder->shmid : -1);
        Json_Dict_Add_Str(rec, "download-size", size);
    }
    return rec;
}

// Builds an entry that points to its folder task but is not yet in the chain, which is left to the
// caller. Gives null for anything but a JSON object. Missing keys get defaults: the folder's id,
// queued, and a file not yet seen.
_T_DOWNLOAD_DATA_* Ftp_Entry_From_Json(json_object* record, _T_DOWNLOAD_DATA_* folder) {
    if (!Json_Is_Dict(record))
        return nullptr;
    auto text = [record](const char* key) {
        const char* s = nullptr;
        return std::string(Json_Dict_Find_Str(record, key, &s) ? s : "");
    };
    auto* entry = new _T_DOWNLOAD_DATA_();
    int value = 0;
    entry->id = Json_Dict_Find_Int(record, "id", &value) ? value : folder->id;
    entry->url = text("url");
    entry->auth_user = text("auth-user");
    entry->auth_passwd = text("auth-passwd");
    entry->file_name = text("file-name");
    entry->status = Json_Dict_Find_Int(record, "status", &value) ? value : CURL_STATUS_QUEUED;
    entry->ftp_dir = Json_Dict_Find_Int(record, "ftp-dir", &value) ? value : FTP_DIR_FILE_UNSEEN;
    entry->file_size = strtoll(text("file-size").c_str(), nullptr, 10);
    entry->download_dir = text("download-dir");
    entry->mark = Download_Mark_From_Json(record);
    entry->owner = folder->owner;
    entry->link = folder;
    long long done = 0;
    _T_DL_SHM_DATA_ seg{};
    // For an entry that was downloading, the shared memory is preferred, since its count can be
    // newer than the saved one. Otherwise the saved size is read as a number, then as text.
    if (entry->status == CURL_STATUS_DOWNLOADING && folder->shmid >= 0 &&
        DL_Shm_Get(folder->shmid, &seg, DL_SHM_READ_SIZE) == 0)
        entry->done = seg.entry_done;
    else if (Json_Dict_Find_Int64(record, "download-size", &done))
        entry->done = done;
    else
        entry->done = strtoll(text("download-size").c_str(), nullptr, 10);
    // No transfer runs for an entry just loaded: a downloading one starts again.
    if (entry->status == CURL_STATUS_DOWNLOADING)
        entry->status = CURL_STATUS_QUEUED;
    // Set after the change to queued, so the entry starts with both status values equal.
    entry->synced_status = entry->status;
    return entry;
}
