#include "task-library/rpc-dispatch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "libcorvex/variant-interface.h"
#include "nas/lock.h"
#include "nas/process.h"
#include "nas/root.h"
#include "nas/share.h"
#include "nas/text.h"
#include "task-library/corvexd-interface.h"
#include "task-library/daemon-control.h"
#include "task-library/rpc-reply.h"
#include "task-library/rpc-transport.h"
#include "task-library/user-settings.h"
#include "task-library/benc-ptr.h"
#include "nas/owner.h"

namespace {

const int kPathSize = 4096;
const int kLockWaitMs = 15000;
// A daemon setting up is waited for while its process lives, until it accepts connections or
// this much time has passed: a start on a busy NAS (other programs' disk syncs, little CPU, many
// torrents to load) can take many times as long as on an idle one, and a request given up on
// fails. Connections are tried at the poll step, the process looked for every few polls (a look
// reads every process's entry in /proc), so that a daemon that died is not waited for.
const auto kListenWait = std::chrono::seconds(60);
const int kListenPollMs = 50;
const int kPollsPerProcessLook = 10;
// A look can miss a daemon in the middle of detaching (its parent gone by the time its entry is
// read, the child forked after the list of entries was read): gone only when looks in a row miss.
const int kMissesForGone = 2;
// The save hand-shake: one look at once, then one after each of these 1-second sleeps.
const int kAckSleeps = 11;

const char* const kMethods[] = {
    "torrent-start",      "torrent-start-now", "torrent-stop",         "torrent-verify",
    "torrent-reannounce", "torrent-set",       "torrent-get",          "torrent-get",
    "torrent-add",        "torrent-remove",    "torrent-set-location", "session-set",
    "session-get",        "session-stats",     "session-close",        "queue-move-top",
    "queue-move-up",      "queue-move-down",   "queue-move-bottom",    "blocklist-update",
    "port-test",          "session-set",       "session-get",          "session-get",
};
static_assert(sizeof kMethods / sizeof kMethods[0] == CX_TAG_LAST + 1);

cx_benc* New_Container(bool dict) {
    cx_benc* b = static_cast<cx_benc*>(calloc(1, sizeof(cx_benc)));
    if (b == nullptr)
        return nullptr;
    if ((dict ? cx_bencInitDict(b, 0) : cx_bencInitList(b, 0)) != 0) {
        free(b);
        return nullptr;
    }
    return b;
}

// A copy of the caller's dictionary (an empty one for NULL or anything but a dictionary).
Benc_Ptr Copy_Dict(cx_benc* source) {
    Benc_Ptr copy(Cx_Benc_Dict_Init());
    if (copy && source != nullptr)
        cx_bencMergeDicts(copy.get(), source);
    return copy;
}

// Hands the reply of this call to the caller, or drops it when the caller wants none.
void Hand_Out(cx_benc** out) {
    Benc_Ptr reply(Cx_Response_Take());
    if (out != nullptr)
        *out = reply.release();
}

void Log_Error(const char* text) {
    if (__cx_message_level >= CX_MSG_ERR)
        cx_msg(__FILE__, __LINE__, CX_MSG_ERR, nullptr, "%s", text);
}

// The request dictionary {"method", "arguments", "tag"}: the tag moved out of the caller's
// arguments, the fields copied in. NULL when memory runs out.
cx_benc* Build_Request(const char* method, cx_benc* arguments, cx_benc* fields) {
    cx_benc* request = Cx_Benc_Dict_Init();
    if (request == nullptr)
        return nullptr;
    cx_bencDictAddStr(request, "method", method != nullptr ? method : "");
    const bool have_arguments = arguments != nullptr && arguments->type == CX_TYPE_DICT;
    int64_t tag = 0;
    if (have_arguments && cx_bencDictFindInt(arguments, "tag", &tag)) {
        cx_bencDictRemove(arguments, "tag");
        cx_bencDictAddInt(request, "tag", tag);
    }
    // Added last: a later addition to the request could move it.
    cx_benc* args = cx_bencDictAddDict(request, "arguments", 0);
    if (have_arguments)
        cx_bencMergeDicts(args, arguments);
    if (fields != nullptr && fields->type == CX_TYPE_DICT) {
        cx_bencMergeDicts(cx_bencDictAddDict(args, "fields", 0), fields);
    } else if (fields != nullptr && fields->type == CX_TYPE_LIST) {
        cx_benc* list = cx_bencDictAddList(args, "fields", cx_bencListSize(fields));
        for (size_t i = 0; i < cx_bencListSize(fields); ++i) {
            const char* name = nullptr;
            if (cx_bencGetStr(cx_bencListChild(fields, i), &name))
                cx_bencListAddStr(list, name);
            else
                Log_Error("Cx_FieldListCopy skipping item");
        }
    }
    return request;
}

// What every request does before it is sent: arguments of its own when the caller gave none
// (false when memory runs out), and the file-handling daemon told that the torrent daemon is
// wanted (not for the list, the detail and the alternative-speed state).
bool Prepare_Request(long tag, cx_benc** arguments, Benc_Ptr* own_arguments) {
    if (*arguments == nullptr) {
        own_arguments->reset(Cx_Benc_Dict_Init());
        *arguments = own_arguments->get();
    }
    if (*arguments == nullptr)
        return false;
    if (tag != CX_TAG_TORRENT_LIST && tag != CX_TAG_TORRENT_DETAIL &&
        tag != CX_TAG_SCHEDULER_STAT) {
        DEREV_Tell_File_Handle_Daemon_Corvex_Is_Wanted(1);
    }
    return true;
}

cx_rpc_exchange* Send_Tagged(long tag, cx_benc* arguments, cx_benc* fields) {
    cx_bencDictAddInt(arguments, "tag", tag);
    cx_benc* request = Build_Request(Cx_Rpc_Method_Of_Tag(tag), arguments, fields);
    return Cx_Rpc_Send(&request);
}

bool Daemon_Accepts_Connections() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(CX_RPC_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    close(fd);
    return rc == 0;
}

// Runs the daemon's fixed command line. The command runner gives it no descriptor of ours
// (not the start lock, not the web server's socket) and the daemon detaches itself.
void Run_Daemon() {
    char program[kPathSize];
    char config_dir[kPathSize];
    if (Escaped_For_Single_Quote_Rounded_String(Nas_Path(CX_DAEMON_PROGRAM).c_str(), program,
                                                sizeof program) != 0 ||
        Escaped_For_Single_Quote_Rounded_String(Nas_Path(CX_DAEMON_CONFIG_DIR).c_str(), config_dir,
                                                sizeof config_dir) != 0)
        return;
    int status = 0;
    Execute_Command(&status, "'%s' --config-dir '%s' --no-watch-dir --logfile /dev/null", program,
                    config_dir);
}

// The daemon's process this program already waited the whole time for and gave up on: a hung
// daemon is not waited for again by each retry of a request (the list asks up to eleven times).
std::atomic<int> g_given_up_on{0};

void Wait_Until_Listening() {
    const auto deadline = std::chrono::steady_clock::now() + kListenWait;
    int daemon = 0;
    int misses = 0;
    for (int poll = 0; !Daemon_Accepts_Connections(); ++poll) {
        if (poll % kPollsPerProcessLook == 0) {
            misses = Get_Process_Id(CX_DAEMON_PROGRAM, &daemon) == 0 ? 0 : misses + 1;
            if (misses == kMissesForGone || (misses == 0 && daemon == g_given_up_on))
                return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            g_given_up_on = daemon;
            return;
        }
        Sleep_MSec(kListenPollMs);
    }
}

// Turns a virtual folder of the arguments into its absolute path: 0; -1 when it names no share
// or does not make a sound folder (the value is then left as it was). Absent: 0.
int Make_Absolute(cx_benc* arguments, const char* key) {
    const char* virtual_path = nullptr;
    if (!cx_bencDictFindStr(arguments, key, &virtual_path))
        return 0;
    char absolute[kPathSize];
    if (Get_Abs_Path_From_Virtual_Path(virtual_path, absolute, sizeof absolute) != 0 ||
        !Cx_Is_Sound_Folder(absolute))
        return -1;
    cx_bencDictAddStr(arguments, key, absolute);
    return 0;
}

// Moves the value of key (a scalar) from one dictionary to another.
void Move_Value(cx_benc* from, cx_benc* to, const char* key) {
    const char* child_key = nullptr;
    cx_benc* value = nullptr;
    for (size_t i = 0; cx_bencDictChild(from, i, &child_key, &value); ++i) {
        if (strcmp(child_key, key) != 0)
            continue;
        switch (value->type) {
            case CX_TYPE_BOOL:
                cx_bencDictAddBool(to, key, value->val.b != 0);
                break;
            case CX_TYPE_INT:
                cx_bencDictAddInt(to, key, value->val.i);
                break;
            case CX_TYPE_REAL:
                cx_bencDictAddReal(to, key, value->val.d);
                break;
            case CX_TYPE_STR: {
                const char* text = nullptr;
                if (cx_bencGetStr(value, &text))
                    cx_bencDictAddStr(to, key, text);
                break;
            }
            default:
                break;
        }
        cx_bencDictRemove(from, key);
        return;
    }
}

// A call that sends nothing: an empty reply, the given result.
int Fail_Without_Rpc(cx_benc** out, int result) {
    Cx_Response_Reset();
    Hand_Out(out);
    return result;
}

int Dispatch(long tag, cx_benc* arguments, cx_benc** out) {
    const int rc = Cx_Request_Handle(tag, arguments, nullptr);
    Hand_Out(out);
    return rc;
}

int Dispatch_Ids(long tag, const char* ids, cx_benc** out) {
    Benc_Ptr arguments(Cx_Benc_Dict_Init());
    if (!arguments)
        return Fail_Without_Rpc(out, -12);
    Cx_Benc_Dict_Add_Id(arguments.get(), ids);
    return Dispatch(tag, arguments.get(), out);
}

int Dispatch_Plain(long tag, cx_benc** out) {
    Benc_Ptr arguments(Cx_Benc_Dict_Init());
    if (!arguments)
        return Fail_Without_Rpc(out, -12);
    return Dispatch(tag, arguments.get(), out);
}

bool Ack_Exists() {
    return access(Nas_Path(CX_DAEMON_SIGNAL_ACK).c_str(), F_OK) == 0;
}

// Has the daemon save its settings and waits for its acknowledgement, with the settings file
// locked against other readers meanwhile: 0, the pid check's result, -37 or -110.
int Settings_Save_Handshake() {
    int pid = -1;
    int rc = Check_Process(CX_DAEMON_PID_FILE, &pid);
    if (rc != 0)
        return rc;
    File_Lock_Guard lock;
    if (lock.Take(CX_DAEMON_SETTINGS_FILE, kLockWaitMs) != 0)
        return -37;
    const std::string ack = Nas_Path(CX_DAEMON_SIGNAL_ACK);
    // An acknowledgement left from an earlier save must not count for this one.
    unlink(ack.c_str());
    rc = kill(pid, SIGUSR1) == 0 ? -ETIMEDOUT : -errno;
    for (int slept = 0; rc == -ETIMEDOUT; ++slept) {
        if (Ack_Exists())
            rc = 0;
        else if (slept == kAckSleeps)
            break;
        else
            Sleep_MSec(1000);
    }
    unlink(ack.c_str());
    return rc;
}

// The stored path's virtual form differs from it when it lies under a volume or a share.
int Add_Watch_Folder(cx_benc* reply) {
    Benc_Ptr settings(static_cast<cx_benc*>(calloc(1, sizeof(cx_benc))));
    if (!settings)
        return -12;
    if (cx_bencLoadFile(settings.get(), CX_FMT_JSON, Nas_Path(CX_DAEMON_SETTINGS_FILE).c_str()) !=
        0)
        return -1;
    bool enabled = false;
    if (!cx_bencDictFindBool(settings.get(), CX_KEY_WATCH_DIR_ENABLED, &enabled))
        enabled = false;
    cx_bencDictAddBool(reply, "enable_watch", enabled);
    const char* stored = nullptr;
    char shown[kPathSize];
    if (!cx_bencDictFindStr(settings.get(), CX_KEY_WATCH_DIR, &stored) ||
        Physical_To_Virtual_Path(stored, shown, sizeof shown) != 0)
        return -1;
    if (strcmp(shown, stored) != 0) {
        cx_bencDictAddStr(reply, "dropscout", shown);
        return enabled && Check_Folder(Nas_Path(stored).c_str()) != 1 ? -2 : 0;
    }
    cx_bencDictAddStr(reply, "dropscout", "/Download");
    Set_Dropscout();
    return 0;
}

}  // namespace

cx_benc* Cx_Benc_Dict_Init(void) {
    return New_Container(true);
}

cx_benc* Cx_Benc_List_Init(void) {
    return New_Container(false);
}

int Cx_Benc_Dict_Size(const cx_benc* dict) {
    if (dict == nullptr || dict->type != CX_TYPE_DICT)
        return 0;
    return static_cast<int>(dict->val.l.count / 2);
}

void Cx_Rpc_Parse_List_Str(cx_benc* target, const char* text) {
    if (target == nullptr)
        return;
    if (text == nullptr)
        text = "";
    int count = 0;
    int* numbers = cx_parseNumberRange(text, -1, &count);
    if (numbers != nullptr && count > 0) {
        cx_bencInitList(target, static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            cx_bencListAddInt(target, numbers[i]);
    } else {
        cx_bencInitStr(target, text, -1);
    }
    cx_free(numbers);
}

void Cx_Benc_Dict_Add_Id(cx_benc* arguments, const char* ids) {
    if (arguments == nullptr)
        return;
    if (ids == nullptr || ids[0] == '\0')
        ids = "-1";
    if (strcmp(ids, "all") == 0)
        return;
    cx_bencDictRemove(arguments, "ids");
    const bool digits_only = strspn(ids, "0123456789") == strlen(ids);
    if (strchr(ids, ',') != nullptr || strchr(ids, '-') != nullptr || digits_only)
        Cx_Rpc_Parse_List_Str(cx_bencDictAdd(arguments, "ids"), ids);
    else
        cx_bencDictAddStr(arguments, "ids", ids);
}

int Cx_Is_Sound_Folder(const char* path) {
    if (path == nullptr || path[0] != '/')
        return 0;
    bool named = false;
    for (const char* part = path; *part != '\0';) {
        while (*part == '/')
            ++part;
        const size_t length = strcspn(part, "/");
        if (length == 0)
            break;
        if ((length == 1 && part[0] == '.') || (length == 2 && strncmp(part, "..", 2) == 0))
            return 0;
        named = true;
        part += length;
    }
    return named ? 1 : 0;
}

int Cx_Resolve_Folder(const char* folder, char* out, int out_len) {
    if (out == nullptr || out_len < 1)
        return -1;
    out[0] = '\0';
    if (folder == nullptr || folder[0] == '\0')
        return -1;
    char absolute[kPathSize];
    if (Get_Abs_Path_From_Virtual_Path(folder, absolute, sizeof absolute) != 0) {
        // An absolute path is taken only when it is what its own virtual form resolves to.
        char virtual_path[kPathSize];
        if (Physical_To_Virtual_Path(folder, virtual_path, sizeof virtual_path) != 0 ||
            Get_Abs_Path_From_Virtual_Path(virtual_path, absolute, sizeof absolute) != 0 ||
            strcmp(absolute, folder) != 0)
            return -1;
    }
    if (!Cx_Is_Sound_Folder(absolute) || strlen(absolute) >= static_cast<size_t>(out_len))
        return -1;
    strcpy(out, absolute);
    return 0;
}

const char* Cx_Rpc_Method_Of_Tag(long tag) {
    if (tag < 1 || tag > CX_TAG_LAST)
        return kMethods[CX_TAG_TORRENT_START];
    return kMethods[tag];
}

int Cx_Start_Corvex_If_Absent(void) {
    // A daemon that accepts connections is there and set up: nothing to start, and neither the
    // lock nor the look-up of its process (which reads every process's entry in /proc) is
    // needed.
    if (Daemon_Accepts_Connections())
        return 0;
    // Waits as long as another caller holds the lock; a lock that cannot be taken at all (its
    // file cannot be made) must not hang every request, so the check then runs unguarded.
    int lock = -1;
    int locked;
    while ((locked = Get_File_Lock(CX_DAEMON_START_LOCK, kLockWaitMs, &lock)) == -37) {
    }
    int started = 0;
    if (!Is_Process_Existed(CX_DAEMON_PROGRAM)) {
        Run_Daemon();
        // Still under the lock: the next caller finds a daemon that answers, not one that is
        // still setting up.
        Wait_Until_Listening();
        started = 1;
    }
    if (locked == 0)
        Release_File_Lock(lock);
    // A daemon found there may still be setting up (its starter was killed while it waited, or
    // the app's start script ran it): the request waits for it as its starter would have, out of
    // the lock so that callers of a daemon that never listens do not wait in turn.
    if (!started)
        Wait_Until_Listening();
    return started;
}

int Cx_Request_Handle(long tag, cx_benc* arguments, cx_benc* fields) {
    Benc_Ptr own_arguments;
    if (!Prepare_Request(tag, &arguments, &own_arguments)) {
        Cx_Response_Reset();
        return 1;
    }
    // The request's own connection tells whether the daemon is there: only when none could be
    // made (nothing was sent) is it started, and the request sent again.
    cx_bencDictAddInt(arguments, "tag", tag);
    const int rc = Cx_Process_Request(Cx_Rpc_Method_Of_Tag(tag), arguments, fields);
    if (rc != 1 || Cx_Rpc_Daemon_Unreached() == 0)
        return rc;
    Cx_Start_Corvex_If_Absent();
    cx_bencDictAddInt(arguments, "tag", tag);
    return Cx_Process_Request(Cx_Rpc_Method_Of_Tag(tag), arguments, fields);
}

cx_rpc_exchange* Cx_Request_Send(long tag, cx_benc* arguments, cx_benc* fields) {
    Benc_Ptr own_arguments;
    if (!Prepare_Request(tag, &arguments, &own_arguments))
        return nullptr;
    cx_rpc_exchange* exchange = Send_Tagged(tag, arguments, fields);
    if (!Cx_Rpc_Found_No_Daemon(exchange))
        return exchange;
    Cx_Rpc_Drop(exchange);
    Cx_Start_Corvex_If_Absent();
    return Send_Tagged(tag, arguments, fields);
}

int Cx_Request_Finish(cx_rpc_exchange* exchange, cx_benc** out) {
    const int rc = Cx_Rpc_Finish(exchange);
    Hand_Out(out);
    return rc;
}

int Cx_Process_Request(const char* method, cx_benc* arguments, cx_benc* fields) {
    cx_benc* request = Build_Request(method, arguments, fields);
    return Cx_Rpc_Submit(&request);
}

int DEREV_Torrent_Start(cx_benc** out, const char* ids) {
    return Dispatch_Ids(CX_TAG_TORRENT_START, ids, out);
}

int DEREV_Torrent_Start_Now(cx_benc** out, const char* ids) {
    return Dispatch_Ids(CX_TAG_TORRENT_START_NOW, ids, out);
}

int DEREV_Torrent_Stop(cx_benc** out, const char* ids) {
    return Dispatch_Ids(CX_TAG_TORRENT_STOP, ids, out);
}

int DEREV_Torrent_Verify(cx_benc** out, const char* ids) {
    return Dispatch_Ids(CX_TAG_TORRENT_VERIFY, ids, out);
}

int DEREV_Torrent_Reannounce(cx_benc** out, const char* ids) {
    return Dispatch_Ids(CX_TAG_TORRENT_REANNOUNCE, ids, out);
}

int DEREV_Torrent_Set(cx_benc** out, const char* ids, cx_benc* arguments) {
    Benc_Ptr copy = Copy_Dict(arguments);
    if (!copy)
        return Fail_Without_Rpc(out, -12);
    Cx_Benc_Dict_Add_Id(copy.get(), ids);
    return Dispatch(CX_TAG_TORRENT_SET, copy.get(), out);
}

int DEREV_Torrent_Add(cx_benc** out, cx_benc* arguments) {
    Benc_Ptr copy = Copy_Dict(arguments);
    Benc_Ptr kept(Cx_Benc_Dict_Init());
    if (!copy || !kept)
        return Fail_Without_Rpc(out, -12);
    Move_Value(copy.get(), kept.get(), "enable_top_queue");
    // A folder that does not resolve is never sent: the daemon would take it from "/".
    if (Make_Absolute(copy.get(), CX_KEY_DOWNLOAD_DIR) != 0 ||
        Make_Absolute(copy.get(), CX_KEY_INCOMPLETE_DIR) != 0)
        return Fail_Without_Rpc(out, DEREV_ERR_NO_VIRTUAL_PATH);
    const int rc = Cx_Request_Handle(CX_TAG_TORRENT_ADD, copy.get(), nullptr);
    // A call that got no reply hands out an empty one.
    if (rc != 1 && g_ptResponse != nullptr)
        cx_bencMergeDicts(g_ptResponse, kept.get());
    Hand_Out(out);
    return rc;
}

int DEREV_Torrent_Remove(cx_benc** out, const char* ids, int delete_local_data) {
    Benc_Ptr arguments(Cx_Benc_Dict_Init());
    if (!arguments)
        return Fail_Without_Rpc(out, -12);
    Cx_Benc_Dict_Add_Id(arguments.get(), ids);
    cx_bencDictAddBool(arguments.get(), "delete-local-data", delete_local_data != 0);
    return Dispatch(CX_TAG_TORRENT_REMOVE, arguments.get(), out);
}

int DEREV_Torrent_Remove_User(const char* user) {
    Benc_Ptr arguments(Cx_Benc_Dict_Init());
    if (!arguments || user == nullptr)
        return Fail_Without_Rpc(nullptr, user == nullptr ? -22 : -12);
    cx_bencDictAddStr(arguments.get(), CX_KEY_USER_NAME, user);
    cx_bencDictAddBool(arguments.get(), "delete-local-data", false);
    return Dispatch(CX_TAG_TORRENT_REMOVE, arguments.get(), nullptr);
}

int DEREV_Torrent_Set_Location(cx_benc** out, const char* ids, const char* location, int move) {
    if (!Cx_Is_Sound_Folder(location))
        return Fail_Without_Rpc(out, -EINVAL);
    Benc_Ptr arguments(Cx_Benc_Dict_Init());
    if (!arguments)
        return Fail_Without_Rpc(out, -12);
    Cx_Benc_Dict_Add_Id(arguments.get(), ids);
    cx_bencDictAddStr(arguments.get(), "location", location);
    cx_bencDictAddBool(arguments.get(), "move", move != 0);
    return Dispatch(CX_TAG_TORRENT_SET_LOCATION, arguments.get(), out);
}

int DEREV_Session_Set(cx_benc** out, cx_benc* arguments) {
    Benc_Ptr copy = Copy_Dict(arguments);
    if (!copy)
        return Fail_Without_Rpc(out, -12);
    if (Make_Absolute(copy.get(), CX_KEY_DOWNLOAD_DIR) != 0 ||
        Make_Absolute(copy.get(), CX_KEY_INCOMPLETE_DIR) != 0)
        return Fail_Without_Rpc(out, -1);
    const int rc = Dispatch(CX_TAG_SESSION_SET, copy.get(), out);
    const int saved = Settings_Save_Handshake();
    return rc != 0 ? rc : saved;
}

int DEREV_Session_Get(cx_benc** out) {
    const int rc = Cx_Request_Handle(CX_TAG_SESSION_GET, nullptr, nullptr);
    if (rc != 0) {
        Hand_Out(out);
        return rc;
    }
    Benc_Ptr reply(Cx_Response_Take());
    const int watched = reply ? Add_Watch_Folder(reply.get()) : -12;
    if (out != nullptr)
        *out = reply.release();
    return watched;
}

int DEREV_Session_Stats(cx_benc** out) {
    return Dispatch_Plain(CX_TAG_SESSION_STATS, out);
}

int DEREV_Session_Close(cx_benc** out) {
    return Dispatch_Plain(CX_TAG_SESSION_CLOSE, out);
}

int DEREV_Queue_Move_Top(cx_benc** out, const char* ids) {
    return Dispatch_Ids(CX_TAG_QUEUE_MOVE_TOP, ids, out);
}

int DEREV_Queue_Move_Up(cx_benc** out, const char* ids) {
    return Dispatch_Ids(CX_TAG_QUEUE_MOVE_UP, ids, out);
}

int DEREV_Queue_Move_Down(cx_benc** out, const char* ids) {
    return Dispatch_Ids(CX_TAG_QUEUE_MOVE_DOWN, ids, out);
}

int DEREV_Queue_Move_Bottom(cx_benc** out, const char* ids) {
    return Dispatch_Ids(CX_TAG_QUEUE_MOVE_BOTTOM, ids, out);
}

int DEREV_Blocklist_Update(cx_benc** out) {
    return Dispatch_Plain(CX_TAG_BLOCKLIST_UPDATE, out);
}

int DEREV_Port_Test(cx_benc** out) {
    return Dispatch_Plain(CX_TAG_PORT_TEST, out);
}

int DEREV_Scheduler_Set(cx_benc** out, cx_benc* arguments) {
    Benc_Ptr copy = Copy_Dict(arguments);
    if (!copy)
        return Fail_Without_Rpc(out, -12);
    return Dispatch(CX_TAG_SCHEDULER_SET, copy.get(), out);
}

int DEREV_Scheduler_Get(cx_benc** out) {
    return Dispatch_Plain(CX_TAG_SCHEDULER_GET, out);
}

int DEREV_Get_Scheduler_Stat(cx_benc** out) {
    return Dispatch_Plain(CX_TAG_SCHEDULER_STAT, out);
}
