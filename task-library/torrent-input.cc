/*
 * Turns what a user hands in, be it a URL, an uploaded file or a magnet link, into a task of the
 * download daemon. Cx_Torrent_Add_Source drives an add: Prepare_Add checks the folder and fills
 * the add dictionary, Check_Torrent obtains and parses the .torrent and weighs its wanted size
 * against the free space, and Send_Add hands the dictionary over. One Add_State travels through
 * these steps and unlinks the temporary files when it goes out of scope, whatever the outcome. The
 * fetch, parse and free-space functions can also be called on their own.
 */
#include "task-library/torrent-input.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "libcorvex/metainfo.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/variant-interface.h"
#include "nas/json-file.h"
#include "nas/root.h"
#include "nas/share.h"
#include "task-library/benc-ptr.h"
#include "task-library/curl-ptr.h"
#include "task-library/complete.h"
#include "task-library/curl-download.h"
#include "task-library/corvexd-interface.h"
#include "task-library/curl-task-store.h"
#include "task-library/daemon-control.h"
#include "task-library/formatters.h"
#include "task-library/rpc-dispatch.h"
#include "task-library/rpc-reply.h"
#include "task-library/user-settings.h"

namespace {

const int kPathSize = 4096;
const char kBrowserAgent[] =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_11_6) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/63.0.3239.132 Safari/537.36";
const char kAnonymous[] = "anonymous";

// ---------------------------------------------------------------------------- fetches

struct Sink {
    FILE* file = nullptr;
    // Points at a counter kept outside the Sink, so the total survives from one chunk to the next.
    long* received = nullptr;
};

// Writes the body, refusing it beyond the cap (the transfer then fails).
size_t Write_Body(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<Sink*>(userdata);
    const size_t n = size * count;
    // Tested with this chunk included, before anything is written. With 16777000 bytes received, a
    // chunk of 216 just fits (16L << 20 is 16777216), while one of 217 returns 0, which libcurl
    // takes as a write error.
    if (*sink->received + static_cast<long>(n) > CX_TORRENT_MAX_BYTES)
        return 0;
    *sink->received += static_cast<long>(n);
    // A count below n also ends the transfer, so a failed write is not mistaken for a complete
    // body.
    return fwrite(data, 1, n, sink->file);
}

// Gives a multi-handle transfer the same capped write. The Sink lasts for one call only, so the
// running total stays in the record.
size_t Write_Record_Body(char* data, size_t size, size_t count, void* userdata) {
    auto* record = static_cast<_T_DOWNLOAD_TORRENT_*>(userdata);
    Sink sink{record->file, &record->received};
    return Write_Body(data, size, count, &sink);
}

bool Needs_Credentials(const char* url) {
    return strncasecmp(url, "ftp://", 6) == 0 || strncasecmp(url, "https://", 8) == 0;
}

// The options both kinds of fetch share. Only the three schemes are followed, also after a
// redirect, so that a server cannot point a fetch at a local file.
void Set_Common_Options(CURL* curl, const char* url, const char* user, const char* password) {
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp");
    if (Needs_Credentials(url)) {
        // Name and password fall back separately: a user name given without a password goes out
        // with the password "anonymous".
        curl_easy_setopt(curl, CURLOPT_USERNAME, user != nullptr ? user : kAnonymous);
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password != nullptr ? password : kAnonymous);
        // Lets libcurl choose among the methods the server offers, which can cost an extra
        // request.
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    }
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // libcurl stores this pointer and makes no copy, so the string must stay valid for as long as
    // someone may read it back from the handle.
    curl_easy_setopt(curl, CURLOPT_PRIVATE, url);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    // Keeps libcurl from using signals for its timeouts, which could disturb other threads of the
    // process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
}

// Maps a finished transfer to the fetch codes. It must run after the transfer and before the
// handle is cleaned up, because the status is read from the handle.
int Fetch_Result(CURLcode code, CURL* curl) {
    if (code != CURLE_OK)
        return CX_FETCH_FAILED;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    switch (status) {
        case 200:
        // 226 is the FTP reply for a completed transfer, the counterpart of HTTP 200. Other
        // success codes, such as 204, count as failures.
        case 226:
            return 0;
        case 404:
            return CX_FETCH_NOT_FOUND;
        case 503:
            return CX_FETCH_UNAVAILABLE;
        default:
            return CX_FETCH_FAILED;
    }
}

// The owner's cookie jar, made when missing: a regular file of mode 0600 in the app's cookie
// folder (0700), neither reached through a link. "" when there is none to use.
std::string Cookie_Jar(const char* owner) {
    // The owner becomes a file name, so it must be a single plain component: "bob" gives
    // "bob.txt", while "../bob", ".bob" and "a/b" get no jar.
    if (owner == nullptr || owner[0] == '\0' || owner[0] == '.' || strchr(owner, '/') != nullptr ||
        strlen(owner) > 255)
        return "";
    const std::string folder = Nas_Path(CX_TORRENT_COOKIE_FOLDER);
    // EEXIST is the normal case after the first fetch; whether the existing entry really is a
    // folder is settled by the lstat below.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return "";
    struct stat st {};
    // lstat does not follow a link, so a link in the folder's place fails S_ISDIR. The chmod
    // brings an existing folder with another mode back to 0700.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        chmod(folder.c_str(), 0700) != 0)
        return "";
    const std::string jar = folder + "/" + owner + ".txt";
    // Without O_TRUNC the cookies already stored survive. O_NOFOLLOW makes a link in the jar's
    // place fail, and O_NONBLOCK keeps the open from hanging on a FIFO that nobody reads.
    const int fd =
        open(jar.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return "";
    // libcurl replaces the jar by a new file of the old one's mode.
    const bool usable =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && fchmod(fd, 0600) == 0;
    // The descriptor served only to create and check the jar; libcurl opens the file by its path.
    close(fd);
    return usable ? jar : "";
}

// Removes the app's fetched .torrent files that are older than the limit.
void Sweep_Fetched() {
    const std::string folder = Cx_Torrent_Temp_Folder();
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return;
    // Taken once, so that all entries are measured against the same moment.
    const time_t now = time(nullptr);
    while (dirent* entry = readdir(dir)) {
        const std::string path = folder + "/" + entry->d_name;
        struct stat st {};
        // An entry is unlinked only if it passes all four tests. The prefix restricts the sweep to
        // fetched files, and the age limit is exclusive: at exactly 3600 seconds a file stays, at
        // 3601 it goes.
        if (strncmp(entry->d_name, CX_TORRENT_TEMP_PREFIX, strlen(CX_TORRENT_TEMP_PREFIX)) != 0 ||
            !Cx_Is_Upload_File(path.c_str()) || lstat(path.c_str(), &st) != 0 ||
            now - st.st_mtime <= CX_FETCHED_MAX_AGE_SECONDS)
            continue;
        unlink(path.c_str());
    }
    closedir(dir);
}

// ---------------------------------------------------------------------------- parse

// A stored .torrent the parser may read: a regular file within the size cap.
bool Parsable_File(const char* path) {
    struct stat st {};
    // The null test comes first because stat needs a valid path. A file of exactly
    // CX_TORRENT_MAX_BYTES is still accepted, as in Write_Body.
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_size <= CX_TORRENT_MAX_BYTES;
}

// Takes ownership of text and frees it on return, so callers can pass a freshly allocated string
// directly. Null is stored as empty text.
void Add_Text(cx_benc* dict, const char* key, char* text) {
    Text_Ptr owned(text);
    cx_bencDictAddStr(dict, key, owned ? owned.get() : "");
}

void Build_Parse_Reply(cx_benc* reply, const cx_info& info, const char* path) {
    cx_bencDictAddBool(reply, "success", true);
    cx_bencDictAddStr(reply, "name", info.name != nullptr ? info.name : "");
    Add_Text(reply, "total_size", Cx_Convert_Size(static_cast<long>(info.totalSize)));
    // Positions are sorted instead of info.files, because file_id must remain the file's index
    // within the torrent. Files "b" and "a", in that order, are listed as "a" with file_id 1, then
    // "b" with file_id 0.
    std::vector<cx_file_index_t> order(info.fileCount);
    for (cx_file_index_t i = 0; i < info.fileCount; ++i)
        order[i] = i;
    // Files with equal names keep their order from the torrent, so the listing is the same each
    // time.
    std::stable_sort(order.begin(), order.end(), [&](cx_file_index_t a, cx_file_index_t b) {
        return strcmp(info.files[a].name, info.files[b].name) < 0;
    });
    cx_benc* files = cx_bencDictAddList(reply, "files", order.size());
    for (cx_file_index_t i : order) {
        const cx_file& file = info.files[i];
        cx_benc* record = cx_bencListAddDict(files, 4);
        cx_bencDictAddInt(record, "file_id", static_cast<int64_t>(i));
        cx_bencDictAddStr(record, "file_name", file.name);
        // The plain byte count is what Cx_Torrent_Wanted_Size adds up later; file_size is the same
        // length as display text.
        cx_bencDictAddInt(record, "file_isize", static_cast<int64_t>(file.length));
        Add_Text(record, "file_size", Cx_Convert_Size(static_cast<long>(file.length)));
    }
    cx_bencDictAddStr(reply, "torrent", path);
}

// ---------------------------------------------------------------------------- free space

bool Is_Archive_Share(const char* share) {
    return strcmp(share, "Tarnvault1") == 0 || strcmp(share, "Tarnvault2") == 0;
}

// Finds the volume number behind a share, trying the home folder first, then the share's path,
// then its Samba record. -1 means that no volume is known.
int Volume_Of_Share(const char* share) {
    if (Is_Home_Shared_Folder(share) == 1)
        return Get_Home_Volume_Id();
    char path[kPathSize];
    if (Get_Share_Path(share, path, sizeof path) != 0)
        return -1;
    const std::string fixed = Nas_Unroot(path);
    // rfind with position 0 is a prefix test: "/share/Public" matches and goes on to the Samba
    // record, while "/mnt/share" does not and is resolved by its path.
    if (fixed.rfind("/share", 0) != 0)
        return Get_Volume_Id(path);
    T_SAMBA_SHARE record{};
    if (Get_Samba_Share(share, &record) != 0)
        return -1;
    if ((record.flags & NAS_SAMBA_ON_HOME_VOLUME) != 0)
        return Get_Home_Volume_Id();
    // A recorded volume of 0 or below becomes -1, which Cx_Get_Free_Space reports as unknown.
    return record.volume > 0 ? record.volume : -1;
}

// ---------------------------------------------------------------------------- add

cx_benc* Error_Reply(int code, const char* message) {
    // The result may be null when memory runs out. Callers still return their error code then, so
    // the code, not the reply, decides whether an add failed.
    cx_benc* reply = Cx_Benc_Dict_Init();
    if (reply != nullptr) {
        cx_bencDictAddBool(reply, "success", false);
        cx_bencDictAddInt(reply, "error_code", code);
        cx_bencDictAddStr(reply, "error_msg", message);
    }
    return reply;
}

// Both kinds of add, Add_Http_Task and Send_Add, send these signals before they hand their task
// over.
void Send_Add_Signals() {
    DEREV_Tell_File_Handle_Daemon_Corvex_Is_In_Use();
    DEREV_Tell_TVK_Daemon_To_Open_Autoremove();
    DEREV_Tell_File_Handle_Daemon_To_Close_Corvex();
}

// Stores an http URL that is not a torrent as an HTTP/FTP task of the user.
int Add_Http_Task(const _T_TORRENT_ADD_REQUEST_& req) {
    json_object* args = Json_Dict_Init();
    json_object* list = Json_List_Init();
    json_object* task = Json_Dict_Init();
    // All three are made before any is linked to another, so on a failure each can be freed
    // separately.
    if (args == nullptr || list == nullptr || task == nullptr) {
        Json_Free(args);
        Json_Free(list);
        Json_Free(task);
        return -12;
    }
    Json_Dict_Add_Str(task, "url", req.source);
    Json_Dict_Add_Str(task, "auth-user", req.auth_user != nullptr ? req.auth_user : kAnonymous);
    Json_Dict_Add_Str(task, "auth-passwd",
                      req.auth_password != nullptr ? req.auth_password : kAnonymous);
    Json_Dict_Add_Str(task, "file-name", "");
    Json_Dict_Add_Str(task, "file-size", "");
    Json_Dict_Add_Str(task, "download-size", "");
    Json_Dict_Add_Str(task, "download-dir", req.download_dir);
    Json_Dict_Add_Int(task, "status", CURL_STATUS_QUEUED);
    Json_Dict_Add_Int(task, "error", 0);
    Json_Dict_Add_Str(task, "owner", req.user);
    // From here on the task hangs in the list and the list in args, which is why only args is
    // freed at the end.
    Json_List_Add(list, task);
    Json_Dict_Add_List(args, "file-list", list);
    Send_Add_Signals();
    const int rc = DEREV_Download_Add(args);
    Json_Free(args);
    return rc;
}

// The state of one add: what is removed at the end.
struct Add_State {
    std::string fetched;   // the fetch's temporary file
    std::string uploaded;  // the uploaded file named by the source
    // Stays empty when the user has no incomplete folder, and is then passed on as empty text.
    std::string absolute_incomplete;
    // Set only when the request names an address, the one case in which Send_Add reads it.
    std::string absolute_download;
    // Runs on each way out of Cx_Torrent_Add_Source, thus after Send_Add has returned. An empty
    // path means there is nothing to remove.
    ~Add_State() {
        if (!fetched.empty())
            unlink(fetched.c_str());
        if (!uploaded.empty())
            unlink(uploaded.c_str());
    }
};

// Builds the add dictionary's owner and folders. 0, or a web error code with *reply.
int Prepare_Add(const _T_TORRENT_ADD_REQUEST_& req, cx_benc* add, Add_State* state,
                cx_benc** reply) {
    // The source is passed on as the user gave it. For a URL, the copy fetched by Check_Torrent
    // therefore serves the checks and not the add itself.
    cx_bencDictAddStr(add, "filename", req.source);
    cx_bencDictAddBool(add, "enable_top_queue", req.enable_top_queue != 0);
    // Access first: nothing about a folder (what it holds) is told to who may not see it.
    const int access = Check_Folder_Accessible(req.user, req.user_id, req.download_dir, nullptr);
    // Only -2 is answered as a missing folder; other nonzero results count as denied access.
    if (access == -2) {
        *reply = Error_Reply(5005, "dir not exist");
        return 5005;
    }
    if (access != 0) {
        *reply = Error_Reply(5613, "can't access folder");
        return 5613;
    }
    if (req.address != nullptr) {
        char absolute[kPathSize];
        // The address must be one path component, since it is appended to the download folder:
        // "movie" passes, while "", ".", ".." and "a/b" are answered with 5303.
        const bool one_name = req.address[0] != '\0' && strchr(req.address, '/') == nullptr &&
                              strcmp(req.address, ".") != 0 && strcmp(req.address, "..") != 0;
        if (!one_name ||
            Get_Abs_Path_From_Virtual_Path(req.download_dir, absolute, sizeof absolute) != 0) {
            *reply = Error_Reply(5303, "The parameters(filename) are invalid.");
            return 5303;
        }
        state->absolute_download = absolute;
        const std::string target = state->absolute_download + "/" + req.address;
        struct stat st {};
        // lstat also finds a link whose target is gone, so such a name counts as taken too.
        if (lstat(target.c_str(), &st) == 0) {
            *reply = Error_Reply(5008, "filename already exist");
            return 5008;
        }
        cx_bencDictAddStr(add, CX_KEY_ADDRESS, req.address);
    }
    cx_bencDictAddStr(add, CX_KEY_USER_NAME, req.user);
    _T_USER_SETTING_* setting = nullptr;
    // Without an incomplete folder of the user's, the daemon's own folders hold the data.
    if (Get_DEREV_User_Setting_Conf(&setting, req.user) == 1 && setting != nullptr &&
        setting->incomplete_dir != nullptr && setting->incomplete_dir[0] != '\0') {
        const char* incomplete = setting->incomplete_dir;
        // Both folder keys get the incomplete folder. The final destination travels separately:
        // Send_Add gives it to DEREV_Add_To_Complete_File.
        cx_bencDictAddStr(add, CX_KEY_INCOMPLETE_DIR, incomplete);
        cx_bencDictAddStr(add, CX_KEY_DOWNLOAD_DIR, incomplete);
        char absolute[kPathSize];
        // A folder that cannot be resolved is kept in its virtual form rather than failing the
        // add.
        state->absolute_incomplete =
            Get_Abs_Path_From_Virtual_Path(incomplete, absolute, sizeof absolute) == 0 ? absolute
                                                                                       : incomplete;
    }
    // Must come after the last use of incomplete, which points into the setting.
    User_Setting_Free(setting);
    cx_bencDictAddBool(add, CX_KEY_INCOMPLETE_DIR_ENABLED, true);
    return 0;
}

// Obtains and checks the .torrent file of a source that is no magnet link. 0 (go on and add),
// or a web error code with *reply (an HTTP task added instead answers 0 with its reply too).
int Check_Torrent(const _T_TORRENT_ADD_REQUEST_& req, cx_benc* add, Add_State* state,
                  cx_benc** reply, bool* done) {
    // Filled before the parse because the size check at the end reads this same list back out of
    // add.
    Cx_Rpc_Parse_List_Str(cx_bencDictAdd(add, "files-unwanted"),
                          req.file_unwanted != nullptr ? req.file_unwanted : "");
    unsigned long long free_bytes = 0;
    // Asked before any fetch, so a folder of unknown size fails without network traffic.
    if (Cx_Get_Free_Space(req.download_dir, &free_bytes) != 0) {
        *reply = Error_Reply(5011, "get volume size error");
        return 5011;
    }
    std::string path;
    if (Cx_Is_Curl_URL(req.source)) {
        char* fetched = nullptr;
        const int rc = Cx_Download_Torrent_url_For(&fetched, req.source, req.auth_user,
                                                   req.auth_password, req.user);
        Text_Ptr owned(fetched);
        // Recorded before rc is looked at, so that Add_State removes the file on the later returns
        // as well.
        if (fetched != nullptr)
            state->fetched = fetched;
        // Only a 404 has a code of its own; a 503, a failed transfer and a negative errno are all
        // answered with 5040.
        if (rc != 0) {
            *reply = rc == CX_FETCH_NOT_FOUND ? Error_Reply(5009, "torrent is not available now")
                                              : Error_Reply(5040, "torrent download error");
            return rc == CX_FETCH_NOT_FOUND ? 5009 : 5040;
        }
        path = state->fetched;
    } else if (Cx_Is_Upload_File(req.source)) {
        state->uploaded = Nas_Path(req.source);
        path = state->uploaded;
    } else {
        // Not a file this app made: neither read nor removed.
        *reply = Error_Reply(5041, "torrent parse error");
        return 5041;
    }
    cx_benc* parsed = nullptr;
    const int parse_rc = DEREV_Torrent_Parse(&parsed, path.data());
    // Owns the parse reply even when the parse failed, because DEREV_Torrent_Parse may set it in
    // both cases.
    Benc_Ptr parse_reply(parsed);
    if (parse_rc != 0) {
        // An http or https URL whose content does not parse goes on as an ordinary download; an
        // ftp URL or an uploaded file ends here with 5041.
        if (strncasecmp(req.source, "http", 4) != 0) {
            *reply = Error_Reply(5041, "torrent parse error");
            return 5041;
        }
        *done = true;
        // With done set, the caller returns without calling Send_Add, so the source is not added a
        // second time as a torrent.
        if (Add_Http_Task(req) != 0) {
            *reply = Error_Reply(5401, "add http/ftp download error");
            return 5401;
        }
        *reply = Cx_Benc_Dict_Init();
        if (*reply != nullptr)
            cx_bencDictAddBool(*reply, "success", true);
        return 0;
    }
    cx_benc* unwanted = nullptr;
    cx_bencDictFindList(add, "files-unwanted", &unwanted);
    const int64_t wanted = Cx_Torrent_Wanted_Size(parse_reply.get(), unwanted);
    // The sign is tested before the cast, which would turn a negative sum into a huge one.
    // Equality passes: with 700 bytes free, 700 wanted bytes go on and 701 give 5605.
    if (wanted > 0 && static_cast<unsigned long long>(wanted) > free_bytes) {
        *reply = Error_Reply(5605, "file size of torrent exceed available size of volume");
        return 5605;
    }
    return 0;
}

int Send_Add(const _T_TORRENT_ADD_REQUEST_& req, cx_benc* add, const Add_State& state,
             cx_benc** reply) {
    Send_Add_Signals();
    cx_benc* added = nullptr;
    const int rc = DEREV_Torrent_Add(&added, add);
    // A duplicate keeps the daemon's own reply and only gains an error code, unlike other
    // failures, whose reply is replaced.
    if (rc == CX_RPC_ERR_DUPLICATE) {
        *reply = added;
        if (*reply != nullptr)
            cx_bencDictAddInt(*reply, "error_code", 5044);
        return 5044;
    }
    if (rc != 0) {
        // Frees the daemon's reply, if there is one, since the caller gets the error envelope
        // instead.
        Benc_Ptr dropped(added);
        *reply = Error_Reply(5401, "torrent add file error");
        return 5401;
    }
    *reply = added;
    int64_t id = 0;
    // Without an id the add still counts as done, but neither the completion record nor the queue
    // move can be made.
    if (added == nullptr || !cx_bencDictFindInt(added, "id", &id))
        return 0;
    // Room enough for any int64_t: at most 20 characters with the sign, plus the terminator.
    char id_text[32];
    snprintf(id_text, sizeof id_text, "%" PRId64, id);
    DEREV_Add_To_Complete_File(req.address, req.download_dir,
                               req.file_unwanted != nullptr ? req.file_unwanted : "",
                               req.address != nullptr ? state.absolute_download.c_str() : nullptr,
                               id_text, state.absolute_incomplete.c_str());
    if (req.enable_top_queue) {
        // The move's own reply is freed unread, and a failed move does not change the result of
        // the add.
        cx_benc* moved = nullptr;
        DEREV_Queue_Move_Top(&moved, id_text);
        Benc_Ptr dropped(moved);
    }
    return 0;
}

}  // namespace

// Zeroed memory matters: Cx_Download_Torrent_Struct_Free can then take a record whose fetch was
// never prepared. Null when memory runs out.
_T_DOWNLOAD_TORRENT_* Cx_Download_Torrent_Struct_Initial(void) {
    return static_cast<_T_DOWNLOAD_TORRENT_*>(calloc(1, sizeof(_T_DOWNLOAD_TORRENT_)));
}

void Cx_Download_Torrent_Struct_Free(_T_DOWNLOAD_TORRENT_* list) {
    while (list != nullptr) {
        // Read before the record is freed, as it cannot be read afterwards.
        _T_DOWNLOAD_TORRENT_* next = list->next;
        free(list->url);
        // Frees the name only; the temporary file itself stays on disk for the caller to use or
        // remove.
        free(list->path);
        // free accepts null but fclose does not, hence the test.
        if (list->file != nullptr)
            fclose(list->file);
        free(list);
        list = next;
    }
}

int Cx_Is_Curl_URL(const char* text) {
    if (text == nullptr)
        return 0;
    return strncasecmp(text, "ftp://", 6) == 0 || strncasecmp(text, "http://", 7) == 0 ||
           strncasecmp(text, "https://", 8) == 0;
}

int Cx_Download_Torrent_url(char** path, const char* url, const char* user, const char* password) {
    // A null owner makes Cookie_Jar return no jar, so nothing is read from or stored in a user's
    // cookies.
    return Cx_Download_Torrent_url_For(path, url, user, password, nullptr);
}

int Cx_Download_Torrent_url_For(char** path, const char* url, const char* user,
                                const char* password, const char* owner) {
    if (path == nullptr)
        return -EINVAL;
    *path = nullptr;
    if (url == nullptr)
        return CX_FETCH_FAILED;
    Sweep_Fetched();
    char* made = nullptr;
    FILE* opened = nullptr;
    int rc = Cx_Torrent_Temp_File(&made, &opened);
    if (rc != 0)
        return rc;
    const std::string temp = made;
    free(made);
    File_Ptr file(opened);
    Curl_Ptr curl(curl_easy_init());
    if (!curl) {
        // Closes the stream before its file is unlinked; the name is known only here, so the file
        // must go now.
        file.reset();
        unlink(temp.c_str());
        return CX_FETCH_FAILED;
    }
    long received = 0;
    // The handle keeps a pointer to this Sink, and the Sink one to received, so both must live
    // until the transfer is over.
    Sink sink{file.get(), &received};
    Set_Common_Options(curl.get(), url, user, password);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Write_Body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    // Limits the whole fetch, redirects included, to 30 seconds.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_REFERER, url);
    curl_easy_setopt(curl.get(), CURLOPT_AUTOREFERER, 1L);
    const std::string cookies = Cookie_Jar(owner);
    // Makes libcurl ignore session cookies stored by earlier fetches, while cookies with an expiry
    // time are still loaded from the jar.
    curl_easy_setopt(curl.get(), CURLOPT_COOKIESESSION, 1L);
    // Without a jar, cookies live for this fetch's redirects only.
    curl_easy_setopt(curl.get(), CURLOPT_COOKIEFILE, cookies.c_str());
    if (!cookies.empty())
        curl_easy_setopt(curl.get(), CURLOPT_COOKIEJAR, cookies.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, kBrowserAgent);
    rc = Fetch_Result(curl_easy_perform(curl.get()), curl.get());
    curl.reset();  // writes the cookie jar
    // release keeps File_Ptr from closing the stream a second time. fclose writes out what is
    // still buffered, so a full disk may show up only here, after a transfer that looked
    // successful.
    const bool written = fclose(file.release()) == 0;
    if (rc == 0 && !written)
        rc = CX_FETCH_FAILED;
    if (rc != 0) {
        unlink(temp.c_str());
        return rc;
    }
    *path = strdup(temp.c_str());
    // Without the copy the caller could not learn the file's name and would never remove it.
    if (*path == nullptr) {
        unlink(temp.c_str());
        return -ENOMEM;
    }
    return 0;
}

int Cx_Download_Torrent(_T_DOWNLOAD_TORRENT_* record, const char* user, const char* password,
                        CURLM* multi) {
    if (record == nullptr || record->url == nullptr || multi == nullptr)
        return CX_FETCH_FAILED;
    // Stores the path and the open file straight in the record, so on the later failures they
    // remain there for Cx_Download_Torrent_Struct_Free.
    const int rc = Cx_Torrent_Temp_File(&record->path, &record->file);
    if (rc != 0)
        return rc;
    record->received = 0;
    record->curl = curl_easy_init();
    if (record->curl == nullptr)
        return CX_FETCH_FAILED;
    Set_Common_Options(record->curl, record->url, user, password);
    curl_easy_setopt(record->curl, CURLOPT_WRITEFUNCTION, Write_Record_Body);
    // The record is what Write_Record_Body gets back, so it must neither move nor be freed while
    // the transfer can still run.
    curl_easy_setopt(record->curl, CURLOPT_WRITEDATA, record);
    curl_easy_setopt(record->curl, CURLOPT_TIMEOUT, 50L);
    curl_easy_setopt(record->curl, CURLOPT_USERAGENT, CURL_USER_AGENT);
    // Only queues the transfer. The caller drives the multi handle and judges the outcome, so 0
    // here says nothing about the fetch itself.
    if (curl_multi_add_handle(multi, record->curl) != CURLM_OK)
        return CX_FETCH_FAILED;
    return 0;
}

int DEREV_Torrent_Parse(cx_benc** out, char* path) {
    if (out == nullptr)
        return -1;
    *out = nullptr;
    // The reply is built in the shared g_ptResponse, reset here and taken on each return below.
    // *out can therefore be set along with -1, and the caller has to free it then too.
    Cx_Response_Reset();
    if (!Parsable_File(path)) {
        *out = Cx_Response_Take();
        return -1;
    }
    cx_ctor* ctor = cx_ctorNew(nullptr);
    if (ctor == nullptr) {
        *out = Cx_Response_Take();
        return -1;
    }
    cx_info info{};
    // The parse runs only if the file could be loaded. info starts zeroed because it is freed
    // below in either case.
    const bool parsed =
        cx_ctorSetMetainfoFromFile(ctor, path) == 0 && cx_torrentParse(ctor, &info) == CX_PARSE_OK;
    cx_ctorFree(ctor);
    if (parsed && g_ptResponse != nullptr)
        Build_Parse_Reply(g_ptResponse, info, path);
    // Must follow Build_Parse_Reply, which reads the names and the file table in info.
    cx_metainfoFree(&info);
    *out = Cx_Response_Take();
    return parsed ? 0 : -1;
}

int Cx_Get_Free_Space(const char* download_dir, unsigned long long* free_bytes) {
    if (download_dir == nullptr || free_bytes == nullptr)
        return -1;
    char share[NAS_SHARE_NAME_LEN];
    if (Get_Share_Name_From_Path(download_dir, share, sizeof share) != 0)
        return -1;
    if (Is_Archive_Share(share)) {
        char path[kPathSize];
        if (Get_Share_Path(share, path, sizeof path) != 0)
            return -1;
        struct statfs st {};
        // These shares are measured directly on their file system. The product below counts the
        // blocks open to unprivileged users: 1000 blocks of 4096 bytes give 4096000, widened first
        // so that it cannot overflow a 32-bit type.
        if (statfs(path, &st) != 0)
            return -errno;
        *free_bytes = static_cast<unsigned long long>(st.f_bavail) *
                      static_cast<unsigned long long>(st.f_frsize);
        return 0;
    }
    unsigned long long total = 0;
    unsigned long long used = 0;
    // Tested before the volume lookup, because external devices report their usage by share rather
    // than by volume number.
    if (Is_External_Device_Share(share) == 1)
        return Get_External_Device_Usage(share, &total, free_bytes) == 0 ? 0 : -1;
    const int volume = Volume_Of_Share(share);
    if (volume <= 0 || Get_Volume_Size_Information(volume, &total, &used, free_bytes) < 0)
        return -1;
    return 0;
}

int64_t Cx_Torrent_Wanted_Size(cx_benc* parse_reply, cx_benc* unwanted) {
    cx_benc* files = nullptr;
    // A missing reply or file list gives 0, a size that Check_Torrent does not compare with the
    // free space.
    if (parse_reply == nullptr || !cx_bencDictFindList(parse_reply, "files", &files))
        return 0;
    std::vector<int64_t> skipped;
    if (unwanted != nullptr && unwanted->type == CX_TYPE_LIST) {
        for (size_t i = 0; i < cx_bencListSize(unwanted); ++i) {
            int64_t id = 0;
            // Entries that are not integers are passed over and exclude nothing.
            if (cx_bencGetInt(cx_bencListChild(unwanted, i), &id))
                skipped.push_back(id);
        }
    }
    // With files 0, 1 and 2 of 700, 200 and 100 bytes and an unwanted list of 1, the sum is 800.
    int64_t total = 0;
    for (size_t i = 0; i < cx_bencListSize(files); ++i) {
        cx_benc* file = cx_bencListChild(files, i);
        int64_t id = -1;
        int64_t size = 0;
        // A record lacking its id or its size adds nothing.
        if (!cx_bencDictFindInt(file, "file_id", &id) ||
            !cx_bencDictFindInt(file, "file_isize", &size))
            continue;
        if (std::find(skipped.begin(), skipped.end(), id) == skipped.end())
            total += size;
    }
    return total;
}

int Cx_Torrent_Add_Source(const _T_TORRENT_ADD_REQUEST_* request, cx_benc** reply) {
    if (reply == nullptr)
        return 5401;
    *reply = nullptr;
    if (request == nullptr || request->source == nullptr || request->user == nullptr) {
        *reply = Error_Reply(5401, "torrent add file error");
        return 5401;
    }
    // A shallow copy: the strings still belong to the caller and must stay valid until the add
    // returns.
    _T_TORRENT_ADD_REQUEST_ req = *request;
    if (req.download_dir == nullptr) {
        *reply = Error_Reply(5011, "get volume size error");
        return 5011;
    }
    // Declared ahead of all steps, so its destructor removes the files only after the last of
    // them.
    Add_State state;
    // The uploaded file is removed in every case, also when the add fails early.
    if (!Cx_Is_Curl_URL(req.source) && Cx_Is_Upload_File(req.source))
        state.uploaded = Nas_Path(req.source);
    Benc_Ptr add(Cx_Benc_Dict_Init());
    if (!add) {
        *reply = Error_Reply(5401, "torrent add file error");
        return 5401;
    }
    int rc = Prepare_Add(req, add.get(), &state, reply);
    if (rc != 0)
        return rc;
    // A magnet link carries no file list, so there is nothing to fetch, parse or measure. The
    // prefix is matched in lower case only.
    if (strncmp(req.source, "magnet:", 7) != 0) {
        bool done = false;
        rc = Check_Torrent(req, add.get(), &state, reply, &done);
        if (rc != 0 || done)
            return rc;
    }
    return Send_Add(req, add.get(), state, reply);
}

void Torrent_Add(const char* source, const char* download_dir, const char* user) {
    // Zeroed, so the folder check goes by user name, no files are excluded, and the task is not
    // moved to the top of the queue.
    _T_TORRENT_ADD_REQUEST_ request{};
    request.source = source;
    request.download_dir = download_dir;
    request.user = user;
    cx_benc* reply = nullptr;
    // The returned code is not needed, as the printed reply carries the outcome.
    Cx_Torrent_Add_Source(&request, &reply);
    Benc_Ptr owned(reply);
    int length = 0;
    char* text = reply != nullptr ? cx_bencToStr(reply, CX_FMT_JSON_LEAN, &length) : nullptr;
    // The fixed text stands in when there is no reply or it cannot be converted, so one line is
    // printed in each case.
    printf("%s\n", text != nullptr ? text : "{ \"success\": false }");
    fflush(stdout);
    cx_free(text);
}
