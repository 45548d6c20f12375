/*
 * Serves the web requests that add, start, stop and delete download tasks. Start, stop and delete
 * check the id text, narrow it to tasks the caller may touch and pass the rest to a single
 * request. An add splits its text into links, and each becomes a torrent, an HTTP/FTP task, an
 * entry for the user to confirm or a listed error. One Add_Run carries the reply, the collected
 * tasks and the running fetches through all steps, and its destructor cleans up after an early
 * return. Read_Ids, Start_Fetch, Take_Link and Run_Fetches have already printed the reply when
 * they return false, so their callers must return without printing another.
 */
#include "web-api/download-actions.h"

#include <curl/curl.h>
#include <poll.h>
#include <strings.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libcorvex/variant-interface.h"
#include "nas/json-file.h"
#include "nas/root.h"
#include "task-library/curl-task-store.h"
#include "task-library/rpc-dispatch.h"
#include "task-library/torrent-input.h"
#include "task-library/user-settings.h"
#include "web-api/download-link.h"
#include "web-api/torrent-actions.h"
#include "web-api/web-reply.h"
#include "task-library/benc-ptr.h"

namespace {

using web_param::Bool;
using web_param::Text;

// The torrent daemon's answer for a torrent it already holds.
constexpr int kDuplicate = -239;

void Print_Error(const Web_Error& error) {
    Web_Print_Failure(error.code, error.message.c_str());
}

// ----------------------------------------------------------------------------- start, stop, delete

// Whether text is decimal ids separated by commas.
bool Is_Id_List(const std::string& text) {
    // For "12,7" the pieces are "12" (begin 0, comma 2) and "7" (begin 3, no comma). After a
    // trailing comma begin equals the text's size, which substr accepts, so the empty last piece
    // is tested like the others.
    size_t begin = 0;
    for (;;) {
        const size_t comma = text.find(',', begin);
        if (!Is_Decimal_Id(text.substr(begin, comma == std::string::npos ? comma : comma - begin)))
            return false;
        if (comma == std::string::npos)
            return true;
        begin = comma + 1;
    }
}

// The listed ids of the caller's own tasks (every listed id for an administrator), read from
// the store without its lock, as an id list ("" when none is the caller's).
std::string Own_Task_Ids(const Web_Caller& caller, const std::string& ids) {
    // An administrator's ids are passed on without opening the store, so they may name tasks that
    // don't exist.
    if (caller.admin)
        return ids;
    json_object* root = nullptr;
    if (Json_From_File(Nas_Path(CURL_DOWNLOAD_STORE).c_str(), &root) != 0)
        return "";
    json_object* tasks = nullptr;
    std::string own;
    // The commas at both ends let an id be searched for as a whole item: in ",12,31," the search
    // for ",1," finds nothing, though both numbers contain a 1.
    const std::string listed = "," + ids + ",";
    if (Json_Dict_Find_List(root, CURL_KEY_TASKS, &tasks)) {
        for (int i = 0; i < Json_List_Length(tasks); ++i) {
            json_object* task = Json_List_Get(tasks, i);
            long long id = 0;
            const char* owner = nullptr;
            // The order matters: owner is compared only after the lookup has succeeded, since
            // comparing a std::string with a null pointer is undefined. A task without an id or an
            // owner is skipped.
            if (!Json_Dict_Find_Int64(task, "id", &id) ||
                !Json_Dict_Find_Str(task, "owner", &owner) || caller.user != owner ||
                listed.find("," + std::to_string(id) + ",") == std::string::npos)
                continue;
            // The result follows the store's order and takes each matching task once: a request
            // for "9,3,9" gives "3,9" if the store holds the caller's tasks 3 and 9 in that order.
            own += (own.empty() ? "" : ",") + std::to_string(id);
        }
    }
    Json_Free(root);
    return own;
}

// Reads "id" and runs request on the ids of the caller's own tasks among them.
template <typename Request>
void Task_Request(const Web_Caller& caller, const std::string& ids, Request request,
                  const char* failure) {
    // A local, writable copy, because the request functions are handed a plain char* through
    // own.data().
    std::string own = Own_Task_Ids(caller, ids);
    if (own.empty())
        return Web_Print_Success();  // none of them is the caller's: as for absent ids
    if (request(own.data()) != 0)
        return Web_Print_Failure(WEB_E_BACKEND, failure);
    Web_Print_Success();
}

// Checks only that the text is present and well formed; whose tasks the ids name is settled later,
// in Task_Request.
bool Read_Ids(const Web_Caller& caller, std::string* ids) {
    Web_Error error;
    if (!Text(*caller.agent, "id", ids, &error)) {
        Print_Error(error);
        return false;
    }
    if (!Is_Id_List(*ids)) {
        Web_Print_Failure(WEB_E_PARAMETER, "id");
        return false;
    }
    return true;
}

// ----------------------------------------------------------------------------- download-add

struct Add_Params {
    std::string urls;
    std::string auth_account;
    std::string auth_password;
    std::string save_to;
    // These defaults stand when the request leaves a switch out or gives a value that can't be
    // read as a boolean, so a bare request fetches links to look for torrents and asks the user
    // before adding them.
    bool auth_enabled = false;
    bool auto_torrent = true;
    bool show_dialog = true;
};

// The getter writes to a local, so that a failed read can't disturb the default already in *out.
void Bool_Or(const O_CGI_AGENT& agent, const char* name, bool* out) {
    bool value = false;
    if (agent.Get_Boolean_Param(name, &value) == 0)
        *out = value;
}

// Only the four texts can make this fail, and the first that does leaves its reason in error. The
// switches fall back to their defaults instead.
bool Read_Add_Params(const O_CGI_AGENT& agent, Add_Params* p, Web_Error* error) {
    if (!Text(agent, "url", &p->urls, error) ||
        !Text(agent, "auth_account", &p->auth_account, error) ||
        !Text(agent, "auth_password", &p->auth_password, error) ||
        !Text(agent, "save_to", &p->save_to, error))
        return false;
    Bool_Or(agent, "auth_enabled", &p->auth_enabled);
    Bool_Or(agent, "auto_torrent_enabled", &p->auto_torrent);
    Bool_Or(agent, "show_dialog_enabled", &p->show_dialog);
    return true;
}

// The links of the "url" text: split at commas, blanks at the end cut (from the second
// character on).
std::vector<std::string> Split_Links(const std::string& text) {
    // Empty pieces are kept: "a ,,b" gives "a", "" and "b", and an empty text gives one empty
    // link. A piece that is a single blank stays as it is, because trimming stops at one
    // character.
    std::vector<std::string> links;
    size_t begin = 0;
    for (;;) {
        const size_t comma = text.find(',', begin);
        std::string link = text.substr(begin, comma == std::string::npos ? comma : comma - begin);
        while (link.size() > 1 && (link.back() == ' ' || link.back() == '\t' ||
                                   link.back() == '\r' || link.back() == '\n'))
            link.pop_back();
        links.push_back(std::move(link));
        if (comma == std::string::npos)
            return links;
        begin = comma + 1;
    }
}

// One download-add request in progress: its reply, the HTTP/FTP tasks it makes and the
// .torrent fetches on one multi handle.
struct Add_Run {
    // Borrowed: the caller must outlive the run, which holds here because the run is local to
    // Download_Add_Action.
    const Web_Caller* caller = nullptr;
    Add_Params p;
    std::string incomplete_dir;
    Benc_Ptr reply;
    // This and error_url point into reply, which owns them; neither may be used once reply has
    // been released or reset.
    cx_benc* torrent_list = nullptr;
    cx_benc* error_url = nullptr;
    json_object* tasks = nullptr;  // {"file-list": [...]}
    int task_count = 0;
    CURLM* multi = nullptr;
    // Head of a linked list, newest fetch first. Finished fetches stay in it, with curl and path
    // cleared, until the run is destroyed.
    _T_DOWNLOAD_TORRENT_* fetches = nullptr;

    // Runs on every way out of the action. Transfers leave the multi handle before it is cleaned
    // up, and each path is unlinked before the list that holds it is freed. A fetch that
    // Finish_Fetch has dealt with has a null curl and path, so its file is not touched here.
    ~Add_Run() {
        for (_T_DOWNLOAD_TORRENT_* f = fetches; f != nullptr; f = f->next) {
            if (f->curl != nullptr) {
                curl_multi_remove_handle(multi, f->curl);
                curl_easy_cleanup(f->curl);
            }
            if (f->path != nullptr)
                unlink(f->path);  // an unfinished fetch leaves nothing behind
        }
        Cx_Download_Torrent_Struct_Free(fetches);
        if (multi != nullptr)
            curl_multi_cleanup(multi);
        json_object_put(tasks);
    }
};

// A null exist_name leaves that key out of the entry, while "" writes it as an empty string.
void Add_Error(Add_Run* run, const std::string& name, int code, const char* exist_name) {
    cx_benc* entry = cx_bencListAddDict(run->error_url, 3);
    cx_bencDictAddStr(entry, "name", name.c_str());
    if (exist_name != nullptr)
        cx_bencDictAddStr(entry, "exist_name", exist_name);
    cx_bencDictAddInt(entry, "error", code);
}

// Only collects the task; nothing is submitted until Download_Add_Action sends the whole list. The
// anonymous login is used for FTP without authentication, in any letter case of the scheme; other
// URLs carry the account fields as they came.
void Add_Task(Add_Run* run, const std::string& url) {
    const bool anonymous = !run->p.auth_enabled && strncasecmp(url.c_str(), "ftp://", 6) == 0;
    json_object* task = json_object_new_object();
    json_object_object_add(task, "url", json_object_new_string(url.c_str()));
    json_object_object_add(
        task, "auth-user",
        json_object_new_string(anonymous ? "anonymous" : run->p.auth_account.c_str()));
    json_object_object_add(
        task, "auth-passwd",
        json_object_new_string(anonymous ? "anonymous" : run->p.auth_password.c_str()));
    json_object_object_add(task, "file-name", json_object_new_string(""));
    json_object_object_add(task, "file-size", json_object_new_string(""));
    json_object_object_add(task, "download-dir", json_object_new_string(run->p.save_to.c_str()));
    json_object_object_add(task, "download-size", json_object_new_string(""));
    json_object_object_add(task, "status", json_object_new_int(CURL_STATUS_QUEUED));
    json_object_object_add(task, "error", json_object_new_int(0));
    json_object_object_add(task, "owner", json_object_new_string(run->caller->user.c_str()));
    json_object* list = nullptr;
    Json_Dict_Find_List(run->tasks, "file-list", &list);
    // The array takes over the reference to task, so it must not be released here; it goes when
    // run->tasks does.
    json_object_array_add(list, task);
    ++run->task_count;
}

// Adds a magnet link or a fetched .torrent file for the caller at once; a failure is listed
// under name.
void Add_Torrent(Add_Run* run, const std::string& source, const std::string& name) {
    Benc_Ptr arguments(Cx_Benc_Dict_Init());
    cx_bencDictAddStr(arguments.get(), "filename", source.c_str());
    cx_bencDictAddStr(arguments.get(), "download-dir", run->p.save_to.c_str());
    cx_bencDictAddBool(arguments.get(), "enable_top_queue", false);
    cx_bencDictAddStr(arguments.get(), "user-name", run->caller->user.c_str());
    cx_bencDictAddStr(arguments.get(), "incomplete-dir", run->incomplete_dir.c_str());
    cx_bencDictAddBool(arguments.get(), "incomplete-dir-enabled", true);
    cx_benc* out = nullptr;
    const int rc = DEREV_Torrent_Add(&out, arguments.get());
    // Takes ownership straight away, so the answer is freed on each return. It also has to live
    // until Add_Error has run, as exist_name may point into it.
    Benc_Ptr added(out);
    if (rc == 0)
        return;
    const char* exist_name = nullptr;
    // A duplicate always gets an exist_name, empty if the daemon's answer is absent or lacks one,
    // so the client can rely on the key for that error.
    if (rc == kDuplicate && (!added || !cx_bencDictFindStr(added.get(), "exist_name", &exist_name)))
        exist_name = "";
    Add_Error(run, name, rc == kDuplicate ? WEB_E_EXISTS : WEB_E_NOT_AVAILABLE,
              rc == kDuplicate ? exist_name : nullptr);
}

// Starts the fetch of url as a possible .torrent file; false when the action has answered.
bool Start_Fetch(Add_Run* run, const std::string& url) {
    _T_DOWNLOAD_TORRENT_* fetch = Cx_Download_Torrent_Struct_Initial();
    if (fetch == nullptr) {
        Web_Print_Failure(WEB_E_DOWNLOAD, "torrent download error");
        return false;
    }
    // Linked into the run before the transfer starts, so that the destructor finds the fetch even
    // if starting it fails.
    fetch->next = run->fetches;
    run->fetches = fetch;
    fetch->url = strdup(url.c_str());
    const int rc = Cx_Download_Torrent(fetch, run->p.auth_account.c_str(),
                                       run->p.auth_password.c_str(), run->multi);
    if (rc == 0)
        return true;
    // Either failure ends the whole request, not just this link: HTTP/FTP tasks collected so far
    // are never submitted, whereas magnets already passed to Add_Torrent have been acted on.
    if (rc == -2)
        Web_Print_Failure(WEB_E_NOT_AVAILABLE, "torrent is not available now");
    else
        Web_Print_Failure(WEB_E_DOWNLOAD, "torrent download error");
    return false;
}

// A finished fetch: a torrent is offered or added, anything else becomes an HTTP/FTP task.
void Finish_Fetch(Add_Run* run, _T_DOWNLOAD_TORRENT_* fetch, CURLcode result) {
    long status = 0;
    // The response code must be read before the handle is cleaned up, and the handle must leave
    // the multi before that too.
    curl_easy_getinfo(fetch->curl, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(run->multi, fetch->curl);
    curl_easy_cleanup(fetch->curl);
    // Marks the fetch as finished, for the destructor and for the handle search in Run_Fetches.
    fetch->curl = nullptr;
    // Closing flushes buffered data, so the parser below reads the complete file by its path.
    if (fetch->file != nullptr) {
        fclose(fetch->file);
        fetch->file = nullptr;
    }
    const std::string url = fetch->url;
    const std::string path = fetch->path != nullptr ? fetch->path : "";
    free(fetch->path);
    fetch->path = nullptr;  // from here on the file is handled below
    cx_benc* out = nullptr;
    // The parse runs only on a completed transfer. With a 404 the transfer itself may be CURLE_OK,
    // but 404 < 400 is false, so the file is deleted and the URL becomes a plain task, as it does
    // for content that isn't a torrent.
    const bool parsed = result == CURLE_OK && status < 400 && !path.empty() &&
                        DEREV_Torrent_Parse(&out, const_cast<char*>(path.c_str())) == 0;
    Benc_Ptr parse(out);
    if (!parsed) {
        if (!path.empty())
            unlink(path.c_str());
        return Add_Task(run, url);
    }
    if (run->p.show_dialog) {  // kept for the user to confirm with torrent-add
        cx_benc* entry = cx_bencListAddDict(run->torrent_list, 4);
        cx_bencMergeDicts(entry, parse.get());
        // The parser's own "success" is dropped from the entry; the reply carries one at its top
        // level.
        cx_bencDictRemove(entry, "success");
        return;
    }
    // The torrent is added from the local file, but a failure is listed under the URL, which the
    // user can recognise. The file is deleted whatever the outcome.
    Add_Torrent(run, path, url);
    unlink(path.c_str());
}

// Waits at most a second (less when libcurl asks to be called sooner) for the fetches'
// descriptors; a signal ends the wait early. False when the wait failed. The wait is our own:
// libcurl's curl_multi_poll loses its table of descriptors when poll fails. (libcurl lists no
// descriptor past FD_SETSIZE; the one-second bound still drives such a fetch.)
bool Wait_Fetches(CURLM* multi) {
    // libcurl's -1 means it has set no timer, so the second stands. A wish of 250 gives 250 ms,
    // 5000 is cut to 1000, and 0 makes poll return at once.
    long timeout_ms = 1000;
    long asked_ms = -1;
    if (curl_multi_timeout(multi, &asked_ms) == CURLM_OK && asked_ms >= 0 && asked_ms < timeout_ms)
        timeout_ms = asked_ms;
    // The sets must start out cleared, since curl_multi_fdset only adds to them. If it has no
    // descriptor to report, max_fd is -1 and the loop below doesn't run.
    fd_set read_set, write_set, error_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&error_set);
    int max_fd = -1;
    if (curl_multi_fdset(multi, &read_set, &write_set, &error_set, &max_fd) != CURLM_OK)
        return false;
    std::vector<pollfd> fds;
    for (int fd = 0; fd <= max_fd; ++fd) {
        short events = 0;
        if (FD_ISSET(fd, &read_set))
            events |= POLLIN;
        if (FD_ISSET(fd, &write_set))
            events |= POLLOUT;
        if (FD_ISSET(fd, &error_set))
            events |= POLLPRI;
        if (events != 0)
            fds.push_back(pollfd{fd, events, 0});
    }
    // No descriptor to wait on (a transfer between its steps): this is a plain sleep.
    const int rc = poll(fds.data(), fds.size(), static_cast<int>(timeout_ms));
    // A timeout (0) counts as success. Which descriptors are ready isn't looked at, because the
    // next curl_multi_perform finds that out itself.
    return rc >= 0 || errno == EINTR;
}

// Drives the fetches until all have finished. False when the wait failed (the action has
// answered).
bool Run_Fetches(Add_Run* run) {
    // With no fetches at all, running is 0 on the first pass and this returns true, so it can be
    // called for any request.
    for (;;) {
        int running = 0;
        if (curl_multi_perform(run->multi, &running) != CURLM_OK)
            break;
        int left = 0;
        // Messages are drained before running is tested; otherwise transfers that end in the last
        // pass would never reach Finish_Fetch.
        while (CURLMsg* msg = curl_multi_info_read(run->multi, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            for (_T_DOWNLOAD_TORRENT_* f = run->fetches; f != nullptr; f = f->next) {
                if (f->curl == msg->easy_handle) {
                    // The result is passed by value because msg is no longer valid once
                    // Finish_Fetch removes the handle from the multi; the break leaves without
                    // touching msg again.
                    Finish_Fetch(run, f, msg->data.result);
                    break;
                }
            }
        }
        if (running == 0)
            return true;
        if (!Wait_Fetches(run->multi))
            break;
    }
    Web_Print_Failure(WEB_E_DOWNLOAD, "torrent download error");
    return false;
}

// One link; false when the action has answered.
bool Take_Link(Add_Run* run, const std::string& link) {
    // Magnets are tested first and used as given, without the conversion or the check that other
    // links go through.
    if (strncasecmp(link.c_str(), "magnet:", 7) == 0) {
        if (run->p.show_dialog) {
            cx_benc* entry = cx_bencListAddDict(run->torrent_list, 1);
            cx_bencDictAddStr(entry, "url", link.c_str());
        } else {
            Add_Torrent(run, link, link);
        }
        return true;
    }
    const std::string url = Download_Link_Url(link);
    if (!Download_Url_Usable(url)) {
        // A bad link is reported under its original text, and returning true lets the remaining
        // links go on.
        Add_Error(run, link, WEB_E_INVALID_TORRENT, nullptr);
        return true;
    }
    // With auto_torrent off nothing is fetched, so even a link to a .torrent file becomes an
    // ordinary download task.
    if (!run->p.auto_torrent) {
        Add_Task(run, url);
        return true;
    }
    return Start_Fetch(run, url);
}

}  // namespace

void Download_Add_Action(const Web_Caller& caller) {
    Add_Run run;
    run.caller = &caller;
    Web_Error error;
    if (!Read_Add_Params(*caller.agent, &run.p, &error))
        return Print_Error(error);
    // The target folder is checked before any link is handled, so a refused request has added
    // nothing.
    const int access = Check_Folder_Accessible(caller.user.c_str(), caller.user_id,
                                               run.p.save_to.c_str(), nullptr);
    if (access == -2)
        return Web_Print_Failure(WEB_E_DIR_NOT_EXIST, "dir not exist");
    if (access != 0)
        return Web_Print_Failure(WEB_E_NO_ACCESS, "can't access folder");
    run.incomplete_dir = User_Incomplete_Dir(caller.user);
    run.reply.reset(Cx_Benc_Dict_Init());
    run.torrent_list = cx_bencDictAddList(run.reply.get(), "torrent_list", 0);
    run.error_url = cx_bencDictAddList(run.reply.get(), "error_url", 0);
    run.tasks = json_object_new_object();
    // Add_Task looks this list up by name, so it has to exist before the first link is taken.
    json_object_object_add(run.tasks, "file-list", json_object_new_array());
    run.multi = curl_multi_init();
    if (run.multi == nullptr)
        return Web_Print_Failure(WEB_E_DOWNLOAD, "torrent download error");
    for (const std::string& link : Split_Links(run.p.urls)) {
        if (!Take_Link(&run, link))
            return;
    }
    if (!Run_Fetches(&run))
        return;
    // Waits for Run_Fetches because fetches that turn out not to be torrents add tasks of their
    // own. A request with only torrents or errors skips the call.
    if (run.task_count > 0 && DEREV_Download_Add(run.tasks) != 0)
        return Web_Print_Failure(WEB_E_BACKEND, "add http/ftp download error");
    // Means that the request was carried through; single links may still have failed and are
    // listed in error_url.
    cx_bencDictAddBool(run.reply.get(), "success", true);
    // release() gives up the run's ownership, so the destructor won't free the reply passed on
    // here.
    Web_Print_Benc(run.reply.release(), "add http/ftp download error");
}

void Download_Start_Action(const Web_Caller& caller) {
    std::string ids;
    if (Read_Ids(caller, &ids))
        Task_Request(caller, ids, DEREV_Download_Start, "download start error");
}

void Download_Stop_Action(const Web_Caller& caller) {
    std::string ids;
    if (Read_Ids(caller, &ids))
        Task_Request(caller, ids, DEREV_Download_Stop, "download top error");
}

void Download_Delete_Action(const Web_Caller& caller) {
    std::string ids;
    if (!Read_Ids(caller, &ids))
        return;
    // Unlike the switches of an add, mode has no default: if it is missing or unreadable, nothing
    // is deleted. The ids are checked first, so a bad list is reported before a bad mode.
    bool mode = false;
    if (caller.agent->Get_Boolean_Param("mode", &mode) != 0)
        return Web_Print_Failure(WEB_E_BAD_VALUE, "mode");
    // The lambda binds mode, giving the delete call the one-argument form that Task_Request
    // expects.
    Task_Request(
        caller, ids, [mode](char* own) { return DEREV_Download_Delete(own, mode ? 1 : 0); },
        "download top error");
}
