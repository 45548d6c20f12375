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
#include "task-library/code-page.h"
#include "task-library/curl-task-store.h"
#include "task-library/daemon-control.h"
#include "task-library/download-name.h"

// The listing file of one folder listing.
typedef struct _T_FTP_TMP_LIST_ {
    std::string path;
    int fd = -1;
    int64_t bytes = 0;
} _T_FTP_TMP_LIST_;

namespace {

constexpr int kAdminUid = 999;
constexpr int kUsersGid = 100;

_T_FTP_TMP_LIST_* Cx_Ftp_Tmp_List_Struct_Initial() {
    return new _T_FTP_TMP_LIST_();
}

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
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    fchmod(fd, 0777);
    if (fchown(fd, kAdminUid, kUsersGid) != 0)
        dummy("[Ftp_Dir_List]fchown: %s\n", strerror(errno));
    list->fd = fd;
    list->path = name.data();
    return true;
}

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

std::string Escape(const std::string& raw) {
    char* escaped = curl_easy_escape(nullptr, raw.data(), static_cast<int>(raw.size()));
    if (escaped == nullptr)
        return raw;
    std::string out = escaped;
    curl_free(escaped);
    return out;
}

_T_DOWNLOAD_DATA_* Folder_Of(_T_DOWNLOAD_DATA_* entry) {
    return entry->link != nullptr && entry->entries == nullptr && entry->link != entry ? entry->link
                                                                                       : entry;
}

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
    int result = 0;
    std::string base_url = listed->url;
    if (base_url.empty() || base_url.back() != '/')
        base_url += '/';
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
        if (Count_Entries(folder) >= FTP_LIST_MAX_ENTRIES) {
            result = -CURLE_FILESIZE_EXCEEDED;
            break;
        }
        auto* entry = new _T_DOWNLOAD_DATA_();
        entry->id = folder->id;
        entry->status = CURL_STATUS_QUEUED;
        entry->url = base_url + Escape(parsed.name) + (parsed.kind == FTP_LIST_FOLDER ? "/" : "");
        entry->file_name = name;
        entry->download_dir = dir;
        entry->file_size = parsed.size;
        entry->ftp_dir = parsed.kind == FTP_LIST_FOLDER ? FTP_DIR_MADE : FTP_DIR_FILE_UNSEEN;
        entry->owner = folder->owner;
        entry->auth_user = folder->auth_user;
        entry->auth_passwd = folder->auth_passwd;
        entry->utf8 = folder->utf8;
        entry->link = folder;
        entry->synced_status = entry->status;
        if (parsed.kind == FTP_LIST_LINK) {
            result = 2;
            total = -1;
        }
        // A folder's size column is its directory's, not data to download: the folder task's
        // total would never be reached.
        if (total != -1 && parsed.kind != FTP_LIST_FOLDER)
            total += parsed.size;
        Append_Entry(folder, entry);
        if (parsed.kind == FTP_LIST_FOLDER) {
            const int sub = List_Folder(entry, folder, total, depth + 1);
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
    if (depth > FTP_LIST_MAX_DEPTH)
        return -CURLE_FILESIZE_EXCEEDED;
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return -CURLE_OUT_OF_MEMORY;
    _T_FTP_TMP_LIST_* list = Cx_Ftp_Tmp_List_Struct_Initial();
    struct curl_slist* quote = nullptr;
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
    if (folder->auth_user.empty())
        curl_easy_setopt(curl, CURLOPT_USERNAME, "anonymous");
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(quote);
    int result = 0;
    if (rc != CURLE_OK) {
        result = -static_cast<int>(rc);
    } else if (list->fd < 0) {
        result = 1;
    } else {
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

// The absolute path of a task or entry, and of the folder task's own download folder, which
// bounds everything made or removed for it.
bool Path_Of(const _T_DOWNLOAD_DATA_* item, std::string* path) {
    return Download_Abs_Path(item->download_dir, item->file_name, path) == 0;
}

bool Inside(const std::string& path, const std::string& root) {
    return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
           path[root.size()] == '/';
}

std::string Download_Root(const _T_DOWNLOAD_DATA_* folder) {
    std::vector<char> out(4096);
    if (Get_Abs_Path_From_Virtual_Path(folder->download_dir.c_str(), out.data(),
                                       static_cast<int>(out.size())) != 0)
        return "";
    return out.data();
}

// Makes a local folder for the owner. 0, or the failing step's negative errno.
int Make_Owned_Folder(const std::string& path, int uid, int gid) {
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        return -errno;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return -ENOTDIR;
    chmod(path.c_str(), 0777);
    if (chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        dummy("[Make_Owned_Folder]chown: %s\n", strerror(errno));
    return 0;
}

enum Sub_Folder_Outcome { SUB_MADE, SUB_CHECK_FAILED, SUB_UNRESOLVABLE };

Sub_Folder_Outcome Make_Sub_Folder(_T_DOWNLOAD_DATA_* entry, int uid, int gid) {
    std::string path;
    if (!Path_Of(entry, &path))
        return SUB_UNRESOLVABLE;
    const int check = Check_Folder(path.c_str());
    if (check == 1)
        entry->ftp_dir = FTP_DIR_EXISTED;
    else if (check != -2)
        return SUB_CHECK_FAILED;
    if (Make_Owned_Folder(path, uid, gid) != 0)
        return SUB_CHECK_FAILED;
    entry->done = entry->file_size;
    entry->status = CURL_STATUS_FINISHED;
    return SUB_MADE;
}

void Finish_Folder(_T_DOWNLOAD_DATA_* folder) {
    folder->status = CURL_STATUS_FINISHED;
    folder->complete_time = static_cast<int>(time(nullptr));
    if (folder->error == CURL_ERROR_LINKS)
        folder->file_size = folder->done;
    folder->link = folder;
    folder->curl = nullptr;
    Download_Shm_Publish(folder, true, true);
}

// Walks the chain from first: makes queued sub-folders and starts the first queued file.
// strict: a sub-folder check failure fails the folder task (else only the entry). True when a
// file started or the folder finished; false when the folder task failed.
bool Walk_From(CURLM* multi, _T_DOWNLOAD_DATA_* folder, _T_DOWNLOAD_DATA_* first, int uid, int gid,
               bool strict) {
    for (_T_DOWNLOAD_DATA_* e = first; e != nullptr; e = e->next) {
        if (e->status != CURL_STATUS_QUEUED)
            continue;
        if (e->ftp_dir == FTP_DIR_MADE || e->ftp_dir == FTP_DIR_EXISTED) {
            const Sub_Folder_Outcome outcome = Make_Sub_Folder(e, uid, gid);
            if (outcome == SUB_UNRESOLVABLE || (outcome == SUB_CHECK_FAILED && strict)) {
                folder->status = CURL_STATUS_FAILED;
                folder->error = CURL_ERROR_FAILED;
                return false;
            }
            if (outcome == SUB_CHECK_FAILED)
                e->status = CURL_STATUS_FAILED;
            continue;
        }
        folder->link = e;
        e->link = folder;
        const int64_t had = e->done;
        Download_Align_Done(e);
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
    Finish_Folder(folder);
    return true;
}

// The folder task's own local folder, made when missing.
bool Ensure_Top_Folder(_T_DOWNLOAD_DATA_* folder, int uid, int gid) {
    std::string path;
    return Path_Of(folder, &path) && Make_Owned_Folder(path, uid, gid) == 0;
}

}  // namespace

bool Ftp_Is_Folder_Url(const std::string& url) {
    return (url.rfind("ftp://", 0) == 0 || url.rfind("ftps://", 0) == 0) && !url.empty() &&
           url.back() == '/';
}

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
    if (folder != task)
        folder->utf8 = utf8;
}

int Ftp_Dir_List(_T_DOWNLOAD_DATA_* entry, int64_t& total) {
    return List_Folder(entry, Folder_Of(entry), total, 0);
}

void Ftp_First_Listing(_T_DOWNLOAD_DATA_* folder) {
    while (!folder->file_name.empty() && folder->file_name.back() == '/')
        folder->file_name.pop_back();
    // A folder that is already there is not the task's to remove later.
    std::string path;
    folder->ftp_dir =
        Path_Of(folder, &path) && Check_Folder(path.c_str()) == 1 ? FTP_DIR_EXISTED : FTP_DIR_MADE;
    folder->status = CURL_STATUS_LISTING;
    Curl_Download_Save_Setting(false);
    folder->link = folder;
    int64_t total = 0;
    const int result = Ftp_Dir_List(folder, total);
    int uid = 0, gid = 0;
    switch (result) {
        case 0:
            folder->file_size = total;
            folder->status = CURL_STATUS_QUEUED;
            break;
        case 1:
            folder->file_size = total;
            if (Download_Owner_Ids(folder->owner, &uid, &gid) != 0) {
                folder->status = CURL_STATUS_FAILED;
                folder->error = CURL_ERROR_OWNER;
            } else if (!Path_Of(folder, &path) || Nas_Make_Folders(path.c_str(), 0777) != 0 ||
                       Make_Owned_Folder(path, uid, gid) != 0) {
                folder->status = CURL_STATUS_FAILED;
                folder->error = CURL_ERROR_FAILED;
            } else {
                folder->status = CURL_STATUS_FINISHED;
                folder->complete_time = static_cast<int>(time(nullptr));
            }
            break;
        case 2:
            folder->file_size = -1;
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

bool Ftp_Start_Next_Entry(CURLM* multi, _T_DOWNLOAD_DATA_* folder) {
    if (folder->shmid < 0)
        folder->shmid = DL_Shm_Init(folder->id);
    int uid = 0, gid = 0;
    if (Download_Owner_Ids(folder->owner, &uid, &gid) != 0)
        return false;
    if (!Ensure_Top_Folder(folder, uid, gid)) {
        folder->status = CURL_STATUS_FAILED;
        folder->error = CURL_ERROR_DESTINATION;
        return true;
    }
    Walk_From(multi, folder, folder->entries, uid, gid, true);
    return true;
}

void Ftp_Entry_Done(CURLM* multi, _T_DOWNLOAD_DATA_* folder, CURLcode result) {
    _T_DOWNLOAD_DATA_* current = folder->link;
    if (current == nullptr || current == folder)
        return;
    if (result == CURLE_OK && current->fd < 0 && current->file_size == 0) {
        // An empty remote file sends no data: make it so that the tree is complete.
        std::string path;
        if (Path_Of(current, &path)) {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0777);
            if (fd >= 0)
                close(fd);
        }
    }
    current->status = result == CURLE_OK ? CURL_STATUS_FINISHED : CURL_STATUS_FAILED;
    if (current->status == CURL_STATUS_FINISHED && current->file_size < current->done)
        current->file_size = current->done;
    Download_Task_Drop(multi, current);
    Download_Task_Close_File(current);
    folder->curl = nullptr;
    int uid = 0, gid = 0;
    if (Download_Owner_Ids(folder->owner, &uid, &gid) != 0) {
        folder->status = CURL_STATUS_FAILED;
        folder->error = CURL_ERROR_OWNER;
        return;
    }
    Walk_From(multi, folder, current->next, uid, gid, false);
}

void Ftp_Delete_Data(_T_DOWNLOAD_DATA_* folder) {
    const std::string root = Download_Root(folder);
    std::string top;
    if (root.empty() || !Path_Of(folder, &top) || !Inside(top, root))
        return;
    if (folder->ftp_dir == FTP_DIR_MADE) {
        Remove_Folder_Tree(top.c_str());
        return;
    }
    for (_T_DOWNLOAD_DATA_* e = folder->entries; e != nullptr; e = e->next) {
        std::string path;
        if (!Path_Of(e, &path) || !Inside(path, top))
            continue;
        if (e->ftp_dir == FTP_DIR_FILE_UNSEEN || e->ftp_dir == FTP_DIR_FILE_SEEN) {
            struct stat st {};
            if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                unlink(path.c_str());
        } else if (e->ftp_dir == FTP_DIR_MADE && e->status == CURL_STATUS_FINISHED) {
            Remove_Folder_Tree(path.c_str());
        }
    }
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
    _T_DL_SHM_DATA_ seg{};
    const bool readable =
        folder->shmid >= 0 && DL_Shm_Get(folder->shmid, &seg, DL_SHM_READ_SIZE) == 0;
    if (folder->shmid < 0) {
        Json_Dict_Add_Str(rec, "download-size", "");
    } else if (entry->status == CURL_STATUS_FINISHED) {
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
    entry->owner = folder->owner;
    entry->link = folder;
    long long done = 0;
    _T_DL_SHM_DATA_ seg{};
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
    entry->synced_status = entry->status;
    return entry;
}
