#include "web-api/torrent-actions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "libcorvex/variant-interface.h"
#include "nas/cgi-codec.h"
#include "nas/file-io.h"
#include "nas/share.h"
#include "task-library/complete-pass.h"
#include "task-library/complete.h"
#include "task-library/daemon-control.h"
#include "task-library/rpc-dispatch.h"
#include "task-library/task-list.h"
#include "task-library/torrent-input.h"
#include "task-library/user-settings.h"
#include "web-api/web-reply.h"
#include "task-library/benc-ptr.h"

namespace {

constexpr int kPathSize = 4096;

void Print_Error(const Web_Error& error) {
    Web_Print_Failure(error.code, error.message.c_str());
}

// The in-use and do-not-close signals that keep the torrent daemon up while the user looks.
void Tell_Corvex_Is_Wanted() {
    DEREV_Tell_File_Handle_Daemon_Corvex_Is_Wanted(0);
}

// The ids the caller may act on, one by one ("all" and ranges expanded, so that the
// completion records go with the very torrents the action names): every torrent the text
// names for an administrator, only their own for anyone else. False when the action has
// already answered: the failure when the daemon could not tell, or success when none of the
// ids is the caller's (as for absent torrents, with nothing sent to the daemon).
bool Scope_Ids(const Web_Caller& caller, const std::string& ids, std::string* scoped,
               const char* failure) {
    char* own = nullptr;
    const int rc = caller.admin ? DEREV_Torrent_Existing_Ids(ids.c_str(), &own)
                                : DEREV_Torrent_Own_Ids(ids.c_str(), caller.user.c_str(), &own);
    if (rc != 0 || own == nullptr) {
        free(own);
        Web_Print_Failure(WEB_E_BACKEND, failure);
        return false;
    }
    *scoped = own;
    free(own);
    if (scoped->empty()) {
        Web_Print_Success();
        return false;
    }
    return true;
}

// Reads an action's parameters, then the ids of its "id" the caller may act on. False when
// the action has already answered (a bad parameter, or the daemon could not tell the owners).
template <typename Params>
bool Prepare(const Web_Caller& caller, bool (*read)(const O_CGI_AGENT&, Params*, Web_Error*),
             Params* p, std::string* ids, const char* failure) {
    Web_Error error;
    if (!read(*caller.agent, p, &error)) {
        Print_Error(error);
        return false;
    }
    return Scope_Ids(caller, p->id, ids, failure);
}

// One torrent's detail as the caller may see it.
int Get_Info(const Web_Caller& caller, cx_benc** out, const std::string& id, const char* sortby,
             const char* orderby) {
    if (caller.admin)
        return DEREV_Torrent_Get_Info(out, id.c_str(), sortby, orderby);
    return DEREV_Torrent_Get_Info(out, id.c_str(), caller.user.c_str(), sortby, orderby);
}

// A text value of the torrent's completion record; "" when there is none.
std::string Complete_Value(const char* key, const std::string& id, int size = kPathSize) {
    std::string buffer(static_cast<size_t>(size), '\0');
    if (DEREV_Get_Complete_Conf_Value_String(key, id.c_str(), buffer.data(), size) != 0)
        return "";
    buffer.resize(strnlen(buffer.c_str(), buffer.size()));
    return buffer;
}

// The absolute form of a folder (virtual, or already absolute), "" when it does not resolve:
// such a folder is never sent to the daemon.
std::string Resolved(const std::string& folder) {
    char absolute[kPathSize];
    return Cx_Resolve_Folder(folder.c_str(), absolute, sizeof absolute) == 0 ? absolute : "";
}

bool Path_Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Runs one RPC operation on ids and prints success or the failure message.
template <typename Operation>
void Run_On_Ids(const std::string& ids, Operation operation, const char* failure) {
    cx_benc* out = nullptr;
    const int rc = operation(&out, ids.c_str());
    Web_Free_Benc(out);
    if (rc != 0)
        Web_Print_Failure(WEB_E_BACKEND, failure);
    else
        Web_Print_Success();
}

// Sets a torrent's wanted files or trackers: success or "torrent set error".
void Set_Torrent(const std::string& ids, cx_benc* arguments) {
    cx_benc* out = nullptr;
    const int rc = DEREV_Torrent_Set(&out, ids.c_str(), arguments);
    Web_Free_Benc(out);
    if (rc != 0)
        Web_Print_Failure(WEB_E_BACKEND, "torrent set error");
    else
        Web_Print_Success();
}

int Set_Location(const std::string& ids, const std::string& location) {
    cx_benc* out = nullptr;
    const int rc = DEREV_Torrent_Set_Location(&out, ids.c_str(), location.c_str(), 0);
    Web_Free_Benc(out);
    return rc;
}

int Start(const std::string& ids) {
    cx_benc* out = nullptr;
    const int rc = DEREV_Torrent_Start(&out, ids.c_str());
    Web_Free_Benc(out);
    return rc;
}

// Data already moved to its destination: the daemon is pointed there to start (it checks the
// data where it lies), then back at the incomplete folder for what is still to come (when
// there is one that resolves).
bool Start_Moved(const std::string& ids, const std::string& save_path,
                 const std::string& incomplete_dir) {
    if (Set_Location(ids, save_path) != 0) {
        Web_Print_Failure(WEB_E_BACKEND, "torrent set location error");
        return false;
    }
    if (Start(ids) != 0) {
        Web_Print_Failure(WEB_E_BACKEND, "torrent start error");
        return false;
    }
    if (!incomplete_dir.empty() && Set_Location(ids, incomplete_dir) != 0) {
        Web_Print_Failure(WEB_E_BACKEND, "torrent set location error");
        return false;
    }
    return true;
}

}  // namespace

std::string User_Incomplete_Dir(const std::string& user) {
    _T_USER_SETTING_* setting = nullptr;
    std::string dir;
    if (Get_DEREV_User_Setting_Conf(&setting, user.c_str()) == 1 && setting != nullptr &&
        setting->incomplete_dir != nullptr)
        dir = setting->incomplete_dir;
    User_Setting_Free(setting);
    return dir;
}

void Torrent_List_Action(const Web_Caller& caller) {
    Torrent_List_Params p;
    Read_Torrent_List_Params(*caller.agent, &p);
    // Written straight from the list's records (a thousand torrents made a tree of some 20,000
    // values only to be written once and freed), piece by piece as the text is made: the web
    // server takes each piece in while the next is made. The daemon is told it is wanted while
    // it works on the list: finding the file-handling daemon reads every process's entry.
    bool written = false;
    const int rc = DEREV_Torrent_List_Write(
        [](const char* data, size_t length, void* context) {
            // Past stdio's small buffer, which split each piece into two writes (the header
            // already in it goes first). A web server gone away takes no more of the reply,
            // and nothing else can be told.
            fflush(stdout);
            static_cast<void>(Nas_Write_All(STDOUT_FILENO, data, length));
            *static_cast<bool*>(context) = true;
        },
        &written, "all", caller.admin ? nullptr : caller.user.c_str(), p.sortby.c_str(),
        p.orderby.c_str(), p.filter.c_str(), p.type, p.start, p.limit, Tell_Corvex_Is_Wanted);
    // A text cut short by a lack of memory cannot be taken back.
    if (rc != 0 && !written)
        Web_Print_Failure(WEB_E_BACKEND, "get torrent list error");
}

void Torrent_Info_Action(const Web_Caller& caller) {
    Torrent_Info_Params p;
    Web_Error error;
    if (!Read_Torrent_Info_Params(*caller.agent, &p, &error))
        return Print_Error(error);
    Tell_Corvex_Is_Wanted();
    cx_benc* out = nullptr;
    const int rc = Get_Info(caller, &out, p.id, p.sortby.c_str(), p.orderby.c_str());
    Benc_Ptr reply(out);
    if (rc != 0 || !reply)
        return Web_Print_Failure(WEB_E_BACKEND, "get torrent info error");
    // Where the data ends up once complete, rather than where it is being downloaded.
    std::string destination;
    char buffer[kPathSize];
    if (DEREV_Get_Complete_Conf_Value_String(DEREV_KEY_TAR_DIR, p.id.c_str(), buffer,
                                             sizeof buffer) == 0) {
        destination = buffer;
        cx_bencDictAddStr(reply.get(), "download_dir", destination.c_str());
    }
    // The client asks torrent-get for the file by the torrent's id, never by a path.
    const char* file = nullptr;
    if (cx_bencDictFindStr(reply.get(), "torrentFile", &file))
        cx_bencDictAddStr(reply.get(), "torrentFile", p.id.c_str());
    Web_Print_Benc(reply.release(), "get torrent info error");
}

void Torrent_Get_Action(const Web_Caller& caller) {
    std::string id;
    Web_Error error;
    if (!Read_Torrent_Get_Params(*caller.agent, &id, &error)) {
        Web_Print_Html_Header();
        return Print_Error(error);
    }
    Tell_Corvex_Is_Wanted();
    cx_benc* out = nullptr;
    const int rc = Get_Info(caller, &out, id, "file_id", "asc");
    Benc_Ptr reply(out);
    if (rc != 0 || !reply) {
        Web_Print_Html_Header();
        return Web_Print_Failure(WEB_E_BACKEND, "get torrent info error");
    }
    const char* path = nullptr;
    struct stat st {};
    if (cx_bencDictFindStr(reply.get(), "torrentFile", &path) && *path != '\0' &&
        stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        const char* name = nullptr;
        if (cx_bencDictFindStr(reply.get(), "name", &name))
            printf("Content-Disposition: attachment;filename=\"%s.torrent\"\n",
                   URL_Encode(name).c_str());
        if (caller.agent->X_SendFile(path) == 0)
            return;
    }
    Web_Print_Html_Header();
    Web_Print_Failure(WEB_E_NO_TORRENT_FILE, id.c_str());
}

void Torrent_Add_Url_Action(const Web_Caller& caller) {
    Torrent_Add_Url_Params p;
    Web_Error error;
    if (!Read_Torrent_Add_Url_Params(*caller.agent, &p, &error))
        return Print_Error(error);
    if (p.url.rfind("magnet:", 0) != 0 && !Cx_Is_Curl_URL(p.url.c_str()))
        return Web_Print_Failure(WEB_E_BACKEND, "invalid torrent url");
    if (Cx_Is_Curl_URL(p.url.c_str())) {
        char* path = nullptr;
        const int rc = Cx_Download_Torrent_url_For(&path, p.url.c_str(), p.auth_account.c_str(),
                                                   p.auth_password.c_str(), caller.user.c_str());
        Text_Ptr owned(path);
        if (rc == CX_FETCH_NOT_FOUND)
            return Web_Print_Failure(WEB_E_NOT_AVAILABLE, "torrent is not available now");
        if (rc != 0 || path == nullptr)
            return Web_Print_Failure(WEB_E_DOWNLOAD, "torrent download error");
        // A torrent is kept: the client hands its path back to torrent-add. Anything else is
        // named nowhere in the reply, so nothing would ever remove it.
        cx_benc* parsed = nullptr;
        if (DEREV_Torrent_Parse(&parsed, path) == 0 && parsed != nullptr)
            return Web_Print_Benc(parsed, "torrent parse error");
        Web_Free_Benc(parsed);
        unlink(path);
    }
    // A magnet link, or a body that is no torrent: the client offers it as a link.
    Benc_Ptr reply(Cx_Benc_Dict_Init());
    if (!reply)
        return Web_Print_Failure(WEB_E_BACKEND, "invalid torrent url");
    cx_bencDictAddBool(reply.get(), "success", true);
    cx_bencDictAddStr(reply.get(), "url", p.url.c_str());
    cx_bencDictAddStr(reply.get(), "title", p.title.c_str());
    Web_Print_Benc(reply.release(), "invalid torrent url");
}

void Torrent_Add_Action(const Web_Caller& caller) {
    Torrent_Add_Params p;
    Web_Error error;
    if (!Read_Torrent_Add_Params(*caller.agent, caller.user.c_str(), &p, &error))
        return Print_Error(error);
    // A local path is read (and removed) only when it is an upload or a fetch of this app.
    if (p.torrent.rfind("magnet:", 0) != 0 && !Cx_Is_Curl_URL(p.torrent.c_str()) &&
        !Cx_Is_Upload_File(p.torrent.c_str()))
        return Web_Print_Failure(WEB_E_PARAMETER, "torrent");
    _T_TORRENT_ADD_REQUEST_ request{};
    request.source = p.torrent.c_str();
    request.download_dir = p.download_dir.c_str();
    request.user = p.user.c_str();
    request.user_id = caller.user.empty() ? 0 : caller.user_id;
    request.file_unwanted = p.file_unwanted.c_str();
    request.address = p.has_filename ? p.filename.c_str() : nullptr;
    request.auth_user = p.auth_account.c_str();
    request.auth_password = p.auth_password.c_str();
    request.enable_top_queue = p.enable_top_queue ? 1 : 0;
    cx_benc* out = nullptr;
    const int code = Cx_Torrent_Add_Source(&request, &out);
    Benc_Ptr reply(out);
    // A duplicate is answered with the add's own reply; other failures in the envelope.
    if (code != 0 && code != WEB_E_EXISTS) {
        const char* message = nullptr;
        if (!reply || !cx_bencDictFindStr(reply.get(), "error_msg", &message))
            message = "torrent add file error";
        return Web_Print_Failure(code, message);
    }
    if (!reply)
        return Web_Print_Failure(WEB_E_BACKEND, "torrent add file error");
    Web_Print_Benc(reply.release(), "torrent add file error");
}

void Torrent_Set_Action(const Web_Caller& caller) {
    Torrent_Set_Params p;
    std::string ids;
    if (!Prepare(caller, Read_Torrent_Set_Params, &p, &ids, "torrent set location error"))
        return;
    Benc_Ptr arguments(Cx_Benc_Dict_Init());
    if (!arguments)
        return Web_Print_Failure(WEB_E_BACKEND, "torrent set error");
    Cx_Rpc_Parse_List_Str(cx_bencDictAdd(arguments.get(), "files-wanted"), p.file_wanted.c_str());
    Cx_Rpc_Parse_List_Str(cx_bencDictAdd(arguments.get(), "files-unwanted"),
                          p.file_unwanted.c_str());
    std::string incomplete = Complete_Value(DEREV_KEY_INCOMPLETE_DIR, ids);
    if (incomplete.empty())
        incomplete = User_Incomplete_Dir(caller.user);
    // Without an incomplete folder that resolves the torrent stays where it is.
    incomplete = Resolved(incomplete);
    if (!incomplete.empty() && Set_Location(ids, incomplete) != 0)
        return Web_Print_Failure(WEB_E_BACKEND, "torrent set location error");
    cx_benc* out = nullptr;
    const int rc = DEREV_Torrent_Set(&out, ids.c_str(), arguments.get());
    Web_Free_Benc(out);
    if (rc != 0)
        return Web_Print_Failure(WEB_E_BACKEND, "torrent set error");
    // Newly wanted files are downloaded into the incomplete folder and moved again when done.
    DEREV_Set_Complete_Conf_Value_Bool(DEREV_KEY_MOVED, ids.c_str(), 0);
    DEREV_Renew_File();
    DEREV_Tell_File_Handle_Daemon_To_Reload_Complete_File();
    Web_Print_Success();
}

void Torrent_Remove_Action(const Web_Caller& caller) {
    Torrent_Remove_Params p;
    std::string ids;
    if (!Prepare(caller, Read_Torrent_Remove_Params, &p, &ids, "torrent remove error"))
        return;
    if (!ids.empty()) {
        DEREV_Id_To_Remove_File(ids.c_str(), p.mode ? 1 : 0);
        DEREV_Id_To_Remove_Torrent_In_Extract_File(ids.c_str());
    }
    cx_benc* out = nullptr;
    const int rc = DEREV_Torrent_Remove(&out, ids.c_str(), p.mode ? 1 : 0);
    Web_Free_Benc(out);
    if (rc != 0)
        return Web_Print_Failure(WEB_E_BACKEND, "torrent remove error");
    DEREV_Tell_File_Handle_Daemon_To_Close_Corvex();
    Web_Print_Success();
}

void Torrent_Start_Action(const Web_Caller& caller) {
    Torrent_Id_Params p;
    std::string ids;
    if (!Prepare(caller, Read_Torrent_Id_Params, &p, &ids, "torrent start error"))
        return;
    const std::string incomplete = Resolved(Complete_Value(DEREV_KEY_INCOMPLETE_DIR, ids));
    const std::string save_path = Resolved(Complete_Value(DEREV_KEY_SAVE_PATH, ids));
    const std::string status = Complete_Value(DEREV_KEY_STATUS, ids, 21);
    const std::string filename = Complete_Value(DEREV_KEY_FILENAME, ids);
    const bool moved = (status == "Finished" || status == "Stopped") && incomplete != save_path &&
                       !save_path.empty() && Is_Single_Component(filename) &&
                       Path_Exists(save_path + "/" + filename);
    if (moved) {
        if (!Start_Moved(ids, save_path, incomplete))
            return;
    } else if (Start(ids) != 0) {
        return Web_Print_Failure(WEB_E_BACKEND, "torrent start error");
    }
    DEREV_Tell_TVK_Daemon_To_Open_Autoremove();
    DEREV_Tell_File_Handle_Daemon_To_Close_Corvex();
    Web_Print_Success();
}

void Torrent_Stop_Action(const Web_Caller& caller) {
    Torrent_Id_Params p;
    std::string ids;
    if (!Prepare(caller, Read_Torrent_Id_Params, &p, &ids, "torrent stop error"))
        return;
    Run_On_Ids(ids, DEREV_Torrent_Stop, "torrent stop error");
}

void Torrent_Queue_Action(const Web_Caller& caller) {
    Torrent_Queue_Params p;
    Web_Error error;
    if (!Read_Torrent_Queue_Params(*caller.agent, &p, &error))
        return Print_Error(error);
    static const struct {
        int (*move)(cx_benc**, const char*);
        const char* failure;
    } kMoves[] = {
        {DEREV_Queue_Move_Top, "torrent queue-top error"},
        {DEREV_Queue_Move_Up, "torrent queue-up error"},
        {DEREV_Queue_Move_Down, "torrent queue-down error"},
        {DEREV_Queue_Move_Bottom, "torrent queue-bottom error"},
    };
    const auto& move = kMoves[p.direction];
    std::string ids;
    if (!Scope_Ids(caller, p.id, &ids, move.failure))
        return;
    Run_On_Ids(ids, move.move, move.failure);
}

void Tracker_Add_Action(const Web_Caller& caller) {
    Tracker_Add_Params p;
    std::string ids;
    if (!Prepare(caller, Read_Tracker_Add_Params, &p, &ids, "torrent set error"))
        return;
    Benc_Ptr arguments(Cx_Benc_Dict_Init());
    if (!arguments)
        return Web_Print_Failure(WEB_E_BACKEND, "torrent set error");
    cx_benc* list = cx_bencDictAddList(arguments.get(), "trackerAdd", p.urls.size());
    for (const std::string& url : p.urls)
        cx_bencListAddStr(list, url.c_str());
    Set_Torrent(ids, arguments.get());
}

void Tracker_Remove_Action(const Web_Caller& caller) {
    Tracker_Remove_Params p;
    std::string ids;
    if (!Prepare(caller, Read_Tracker_Remove_Params, &p, &ids, "torrent set error"))
        return;
    Benc_Ptr arguments(Cx_Benc_Dict_Init());
    if (!arguments)
        return Web_Print_Failure(WEB_E_BACKEND, "torrent set error");
    cx_benc* list = cx_bencDictAddList(arguments.get(), "trackerRemove", p.tracker_ids.size());
    for (int64_t id : p.tracker_ids)
        cx_bencListAddInt(list, id);
    Set_Torrent(ids, arguments.get());
}
