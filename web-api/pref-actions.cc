/*
 * Answers the web requests that read or change preferences, which live in three places: the
 * torrent daemon's session, the app's global settings and the caller's own record. An
 * administrator's user view is built up in one dictionary, starting from the session's and adding
 * the global and then the user's keys. A change is first parsed into plain structs, then the
 * user's folders are checked, and only then is anything written, the administrator's part before
 * the user's. The first failure prints its reply and ends the request; steps already done are not
 * undone.
 */
#include "web-api/pref-actions.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "libcorvex/variant-interface.h"
#include "nas/register.h"
#include "task-library/app-settings.h"
#include "task-library/curl-task-store.h"
#include "task-library/rpc-dispatch.h"
#include "task-library/user-settings.h"
#include "web-api/web-reply.h"
#include "task-library/benc-ptr.h"

namespace {

// Texts shared by several failures; the numeric code sent with them tells the cases apart.
#define MSG_GET_SETTING "get setting error"
#define MSG_SET_PREFERENCE "set preference error"

constexpr int kMaxDownloadQueue = 1000;
constexpr int kMaxPort = 65535;
constexpr int kPercent = 100;  // share_ratio is the ratio in hundredths

// Results of the NAS's port registration told apart.
constexpr int kPortReserved = -319;
constexpr int kPortInUse = -318;
constexpr int kNoData = -42;
constexpr int kBadArgument = -22;
constexpr int kNoMemory = -12;

// A user's settings as the request gives them; the texts back the record's pointers.
struct User_Prefs {
    std::string download_dir;
    std::string watch_dir;
    std::string incomplete_dir;
    // False when the request has no incomplete_dir. The record then carries a null pointer, unless
    // Save_User_Settings puts the download folder in its place.
    bool has_incomplete = false;
    bool watch_enabled = false;
    // Goes to two places: the user's record and, when an administrator saves, the daemon's
    // script-torrent-done-enabled.
    bool apns = false;
    bool ignore_other_user = false;
    bool auto_remove = false;
};

// The administrator's part of set-pref.
struct Global_Prefs {
    int max_dl_number = 0;
    bool enable_share_ratio = false;
    int share_ratio = 0;
    bool enable_guide = false;
    int port = 0;
    // False leaves the encryption mode out of the session arguments altogether.
    bool has_encryption = false;
    int encryption = 0;
    bool enable_dht = false;
    bool enable_max_dl_rate = false;
    int max_dl_rate = 0;
    bool enable_max_up_rate = false;
    int max_up_rate = 0;
    int max_conn = 0;
    int max_conn_per_peer = 0;
    bool enable_http_ftp_speed_limit = false;
    int http_ftp_speed_limit = 0;
};

bool Int(const O_CGI_AGENT& agent, const char* name, int* out, Web_Error* error) {
    // An absent integer is refused like a malformed one, since both give a non-zero result.
    return agent.Get_Integer_Param(name, out) == 0 || web_param::Fail(error, WEB_E_PARAMETER, name);
}

bool Int_In(const O_CGI_AGENT& agent, const char* name, int min, int max, int* out,
            Web_Error* error) {
    return agent.Get_Integer_Param(name, out, min, max) == 0 ||
           web_param::Fail(error, WEB_E_PARAMETER, name);
}

// An optional switch: absent keeps *out; present but not a boolean is refused with 5302.
bool Optional_Bool(const O_CGI_AGENT& agent, const char* name, bool* out, Web_Error* error) {
    const int rc = agent.Get_Boolean_Param(name, out);
    return rc == 0 || rc == -2 || web_param::Fail(error, WEB_E_BAD_VALUE, name);
}

// An optional integer: absent leaves *present false; present but not a number is refused.
bool Optional_Int(const O_CGI_AGENT& agent, const char* name, int* out, bool* present,
                  Web_Error* error) {
    const int rc = agent.Get_Integer_Param(name, out);
    *present = rc == 0;
    // A malformed value also leaves *present false, so the return value has to be tested before
    // *present means "absent".
    return rc == 0 || rc == -2 || web_param::Fail(error, WEB_E_BAD_VALUE, name);
}

// An empty value still counts as present: "incomplete_dir=" gives "" with *present true, which is
// not the same as leaving the parameter out.
void Optional_Text(const O_CGI_AGENT& agent, const char* name, std::string* out, bool* present) {
    const char* value = agent.Get_Param(name);
    *present = value != nullptr;
    if (value != nullptr)
        *out = value;
}

// The first parameter that is refused ends the reading, so the error names that one even when
// later ones are wrong as well.
bool Read_Set_Pref_User(const O_CGI_AGENT& agent, User_Prefs* u, Web_Error* error) {
    if (!web_param::Text(agent, "default_dl_dir", &u->download_dir, error) ||
        !Optional_Bool(agent, "enable_watch", &u->watch_enabled, error) ||
        !Optional_Bool(agent, "enable_apns", &u->apns, error) ||
        !Optional_Bool(agent, "ignore_other_user", &u->ignore_other_user, error) ||
        !web_param::Text(agent, "dropscout", &u->watch_dir, error))
        return false;
    Optional_Text(agent, "incomplete_dir", &u->incomplete_dir, &u->has_incomplete);
    return web_param::Bool(agent, "enable_auto_remove", &u->auto_remove, error);
}

bool Read_Initial_User(const O_CGI_AGENT& agent, int global_auto_remove, User_Prefs* u,
                       Web_Error* error) {
    if (!web_param::Text(agent, "default_dl_dir", &u->download_dir, error))
        return false;
    // The defaults are set before the optional parameters are read, so whatever the request leaves
    // out keeps them. The incomplete folder's default copies download_dir and therefore has to
    // follow its reading.
    u->watch_dir = "/Download";
    u->incomplete_dir = u->download_dir;
    // Being set here, this also keeps Save_User_Settings from looking for a saved incomplete
    // folder.
    u->has_incomplete = true;
    u->auto_remove = global_auto_remove != 0;
    web_param::Text_Or(agent, "dropscout", &u->watch_dir);
    web_param::Text_Or(agent, "incomplete_dir", &u->incomplete_dir);
    return Optional_Bool(agent, "enable_watch", &u->watch_enabled, error) &&
           Optional_Bool(agent, "ignore_other_user", &u->ignore_other_user, error) &&
           Optional_Bool(agent, "enable_auto_remove", &u->auto_remove, error) &&
           Optional_Bool(agent, "enable_apns", &u->apns, error);
}

bool Read_Speed_Prefs(const O_CGI_AGENT& agent, Global_Prefs* g, Web_Error* error) {
    return web_param::Bool(agent, "enable_dht", &g->enable_dht, error) &&
           web_param::Bool(agent, "enable_max_dl_rate", &g->enable_max_dl_rate, error) &&
           Int(agent, "max_dl_rate", &g->max_dl_rate, error) &&
           web_param::Bool(agent, "enable_max_up_rate", &g->enable_max_up_rate, error) &&
           Int(agent, "max_up_rate", &g->max_up_rate, error) &&
           Int(agent, "max_conn", &g->max_conn, error) &&
           Int(agent, "max_conn_per_peer", &g->max_conn_per_peer, error) &&
           web_param::Bool(agent, "enable_http_ftp_speed_limit", &g->enable_http_ftp_speed_limit,
                           error) &&
           Int(agent, "http_ftp_speed_limit", &g->http_ftp_speed_limit, error);
}

bool Read_Global_Prefs(const O_CGI_AGENT& agent, Global_Prefs* g, Web_Error* error) {
    // A queue of fewer than no torrents means nothing: the lower bound is 0.
    return Int_In(agent, "max_dl_number", 0, kMaxDownloadQueue, &g->max_dl_number, error) &&
           web_param::Bool(agent, "enable_share_ratio", &g->enable_share_ratio, error) &&
           Int(agent, "share_ratio", &g->share_ratio, error) &&
           web_param::Bool(agent, "enable_guide", &g->enable_guide, error) &&
           Int_In(agent, "port", 1, kMaxPort, &g->port, error) &&
           Optional_Int(agent, "enable_encryption", &g->encryption, &g->has_encryption, error) &&
           Read_Speed_Prefs(agent, g, error);
}

// Any number but 0 and 1, such as 2 or -1, gives "required", so an unknown value falls on the
// strictest mode and no range check is needed when it is read.
const char* Encryption_Name(int value) {
    if (value == 0)
        return "tolerated";
    return value == 1 ? "preferred" : "required";
}

// The session-set arguments of an administrator's set-pref.
Benc_Ptr Session_Arguments(const User_Prefs& u, const Global_Prefs& g) {
    // Null when there is no memory for the dictionary; Set_Global_Prefs turns that into an error
    // without calling the daemon.
    Benc_Ptr args(Cx_Benc_Dict_Init());
    if (!args)
        return nullptr;
    cx_benc* d = args.get();
    cx_bencDictAddStr(d, "download-dir", u.download_dir.c_str());
    cx_bencDictAddBool(d, "script-torrent-done-enabled", u.apns);
    cx_bencDictAddInt(d, "download-queue-size", g.max_dl_number);
    cx_bencDictAddBool(d, "seedRatioLimited", g.enable_share_ratio);
    // The cast comes before the division: 150 becomes 1.5, where integer division would give 1.
    cx_bencDictAddReal(d, "seedRatioLimit", static_cast<double>(g.share_ratio) / kPercent);
    cx_bencDictAddInt(d, "peer-port", g.port);
    if (g.has_encryption)
        cx_bencDictAddStr(d, "encryption", Encryption_Name(g.encryption));
    cx_bencDictAddBool(d, "dht-enabled", g.enable_dht);
    cx_bencDictAddBool(d, "speed-limit-down-enabled", g.enable_max_dl_rate);
    cx_bencDictAddInt(d, "speed-limit-down", g.max_dl_rate);
    cx_bencDictAddBool(d, "speed-limit-up-enabled", g.enable_max_up_rate);
    cx_bencDictAddInt(d, "speed-limit-up", g.max_up_rate);
    cx_bencDictAddInt(d, "peer-limit-global", g.max_conn);
    cx_bencDictAddInt(d, "peer-limit-per-torrent", g.max_conn_per_peer);
    // Not taken from the request: each administrator's save sends it as false.
    cx_bencDictAddBool(d, "queue-stalled-enabled", false);
    return args;
}

// Puts the administrator's values into the conf record; true when the HTTP/FTP tasks must be
// queued again (the limit switched, or changed while it is on).
bool Apply_To_Setting(const Global_Prefs& g, _T_DEREV_SETTING_* s) {
    const bool limit_on = g.enable_http_ftp_speed_limit;
    // Has to be worked out before the assignments below overwrite the old values. With the limit
    // on, going from 100 to 200 requeues; with it off before and after, the same change does not.
    const bool requeue = (s->enable_http_ftp_speed_limit != 0) != limit_on ||
                         (limit_on && s->http_ftp_speed_limit != g.http_ftp_speed_limit);
    // Only these four fields change. The others, enable_auto_remove among them, keep what was read
    // from the conf and are written back with it.
    s->enable_guide = g.enable_guide ? 1 : 0;
    s->bt_port = g.port;
    s->enable_http_ftp_speed_limit = limit_on ? 1 : 0;
    s->http_ftp_speed_limit = g.http_ftp_speed_limit;
    return requeue;
}

// Adds the raw result to the text, for example "regist folder error (-1)".
void Print_Numbered_Failure(int code, const char* message, int number) {
    Web_Print_Failure(code, (std::string(message) + " (" + std::to_string(number) + ")").c_str());
}

// The reply to a failed check or save of the user's settings.
void Print_User_Setting_Failure(int rc) {
    if (rc == DEREV_ERR_ENTRY_LACKS_KEY)
        return Web_Print_Failure(5006, "read conf fail!");
    if (rc == -13)
        return Web_Print_Failure(WEB_E_NO_ACCESS, "the user can't access downlaod/watch dir");
    // Has the same text as the general failure below; only the code tells the client that the
    // watch folder is taken.
    if (rc == DEREV_ERR_WATCH_DIR_TAKEN)
        return Web_Print_Failure(WEB_E_EXISTS, MSG_SET_PREFERENCE);
    Web_Print_Failure(WEB_E_BACKEND, MSG_SET_PREFERENCE);
}

// The record borrows its texts from u and user, so both must outlive it and stay unchanged while
// it is in use. They are taken as non-const because the record holds writable pointers.
_T_USER_SETTING_ User_Record(const Web_Caller& caller, User_Prefs& u, std::string& user) {
    _T_USER_SETTING_ r = {};
    r.watch_dir_enabled = u.watch_enabled ? 1 : 0;
    r.enable_auto_remove = u.auto_remove ? 1 : 0;
    r.ignore_other_user = u.ignore_other_user ? 1 : 0;
    r.script_torrent_done_enabled = u.apns ? 1 : 0;
    r.user_id = caller.user_id;
    r.download_dir = u.download_dir.data();
    r.watch_dir = u.watch_dir.data();
    // Null says that no incomplete folder was given, as distinct from an empty one.
    r.incomplete_dir = u.has_incomplete ? u.incomplete_dir.data() : nullptr;
    r.user_name = user.data();
    return r;
}

// True when the user has an incomplete folder saved already.
bool Has_Saved_Incomplete_Dir(const std::string& user) {
    _T_USER_SETTING_* saved = nullptr;
    const int rc = Get_DEREV_User_Setting_Conf(&saved, user.c_str());
    // saved is followed only when the result is 1, and the answer is kept in has because the
    // record is freed before the return.
    const bool has = rc == 1 && saved->incomplete_dir != nullptr && saved->incomplete_dir[0];
    User_Setting_Free(saved);
    return has;
}

// Every folder of the user's settings checked as the save will check it: true, or false after
// the failure reply.
bool Check_User_Folders(const Web_Caller& caller, User_Prefs& u) {
    // A copy, since the caller is const and the record needs a writable name.
    std::string user = caller.user;
    const _T_USER_SETTING_ record = User_Record(caller, u, user);
    const int rc = Check_User_Setting_Folders(&record);
    if (rc != 0)
        Print_User_Setting_Failure(rc);
    return rc == 0;
}

// Saves the user's settings, then has the watch-folder daemon reload them and registers the
// users' shares. Prints the reply.
void Save_User_Settings(const Web_Caller& caller, User_Prefs& u) {
    std::string user = caller.user;
    // No torrent of the user is ever left without an incomplete folder.
    if (!u.has_incomplete && !Has_Saved_Incomplete_Dir(user)) {
        // Reached only when neither the request nor the saved settings name an incomplete folder;
        // a saved one is not replaced by the default.
        u.incomplete_dir = u.download_dir;
        u.has_incomplete = true;
    }
    // Built after the fallback above, because assigning to incomplete_dir may move its text and
    // leave an earlier pointer dangling.
    _T_USER_SETTING_ record = User_Record(caller, u, user);
    int rc = Set_DEREV_User_Setting(&record);
    if (rc != 0)
        return Print_User_Setting_Failure(rc);
    // From here on the settings are already saved: a failure is reported to the client, but the
    // new values stay.
    rc = Set_Dropscout();
    if (rc != 0)
        return Print_Numbered_Failure(WEB_E_BACKEND, "set watch dir settings error", rc);
    rc = DEREV_Regist_Share_Folder();
    if (rc != 0)
        return Print_Numbered_Failure(WEB_E_BACKEND, "regist folder error", rc);
    Web_Print_Success();
}

// The administrator's part of set-pref, in its order: the port registration, tvk.conf, the
// torrent daemon's settings, the HTTP/FTP queue. False after a failure reply.
bool Set_Global_Prefs(const User_Prefs& u, const Global_Prefs& g, _T_DEREV_SETTING_* setting) {
    // Taken before Apply_To_Setting overwrites bt_port; read afterwards, it would equal the new
    // port and the registration would never be changed.
    const int old_port = setting->bt_port;
    const bool requeue = Apply_To_Setting(g, setting);
    // An unchanged port skips the registration. On failure Check_Port_Registration has already
    // printed the reply, so none is printed here.
    if (g.port != old_port && Check_Port_Registration(old_port, g.port) != 0)
        return false;
    if (Set_DEREV_Setting(setting) != 0) {
        Web_Print_Failure(WEB_E_BACKEND, "set setting error");
        return false;
    }
    Benc_Ptr args = Session_Arguments(u, g);
    cx_benc* raw = nullptr;
    // Without arguments the daemon is not called, and -12 takes the common failure path below.
    const int rc = args ? DEREV_Session_Set(&raw, args.get()) : -12;
    // Takes over whatever the call left in raw before rc is tested, so it is freed on the failure
    // path too.
    Benc_Ptr reply(raw);
    if (rc != 0) {
        Web_Print_Failure(WEB_E_BACKEND, MSG_SET_PREFERENCE);
        return false;
    }
    // Comes last, when the new limit is already in the conf and the daemon has accepted its
    // settings.
    if (requeue)
        DEREV_Download_Requeue_All();
    return true;
}

// The torrent daemon's preferences with the app's global settings, or null after the failure
// reply (setting_error: the code of an unreadable tvk.conf).
Benc_Ptr Global_Prefs_Reply(int setting_error) {
    cx_benc* raw = nullptr;
    const int rc = DEREV_Session_Get(&raw);
    Benc_Ptr reply(raw);
    // A result of -2 is let through if a dictionary came with it; the client then sees it as
    // dropscout_error set to true instead of a failure.
    if ((rc != 0 && rc != -2) || !reply) {
        Web_Print_Failure(5006, "get preference error");
        return nullptr;
    }
    cx_bencDictAddBool(reply.get(), "dropscout_error", rc == -2);
    _T_DEREV_SETTING_ setting = {};
    if (Get_DEREV_Setting(&setting) != 0) {
        // The two callers answer this failure with different codes: WEB_E_NOT_AVAILABLE for the
        // plain request, 5006 for the user's view.
        Web_Print_Failure(setting_error, MSG_GET_SETTING);
        return nullptr;
    }
    cx_bencDictAddInt(reply.get(), "port", setting.bt_port);
    cx_bencDictAddBool(reply.get(), "enable_auto_remove", setting.enable_auto_remove != 0);
    cx_bencDictAddBool(reply.get(), "enable_guide", setting.enable_guide != 0);
    cx_bencDictAddBool(reply.get(), "enable_http_ftp_speed_limit",
                       setting.enable_http_ftp_speed_limit != 0);
    cx_bencDictAddInt(reply.get(), "http_ftp_speed_limit", setting.http_ftp_speed_limit);
    return reply;
}

}  // namespace

// Prints a reply only on failure. On 0 it stays silent, so the caller can carry on and print the
// one reply of the request itself.
int Check_Port_Registration(int old_port, int new_port) {
    const T_PORT_CHANGE change = {old_port, new_port};
    const int rc = Change_Registered_Port_Number(DEREV_SHARE_REGISTER_KEY, 1, &change);
    switch (rc) {
        case 0:
            break;
        case kPortReserved:
            Web_Print_Failure(5048, "Port is reserved.");
            break;
        case kPortInUse:
            Web_Print_Failure(5032, "Port in use.");
            break;
        case kNoData:
            Web_Print_Failure(WEB_E_DIR_NOT_EXIST, "No available data");
            break;
        case kBadArgument:
            Web_Print_Failure(WEB_E_BAD_VALUE, "The parameters are invalid");
            break;
        case kNoMemory:
            Web_Print_Failure(5402, "Out of memory");
            break;
        default:
            // A result without a case of its own is shown as a number, so it can still be
            // identified from the reply.
            Print_Numbered_Failure(WEB_E_BACKEND, "Fail to set port", rc);
    }
    return rc;
}

void Get_Pref_Action(const Web_Caller&) {
    Benc_Ptr reply = Global_Prefs_Reply(WEB_E_NOT_AVAILABLE);
    // A null reply means that the failure is already printed. release() gives up ownership, so
    // Benc_Ptr no longer frees the dictionary.
    if (reply)
        Web_Print_Benc(reply.release(), "get preference error");
}

void Get_User_Pref_Action(const Web_Caller& caller) {
    Benc_Ptr reply;
    // An administrator gets the daemon's and the app's settings together with their own; other
    // users get only their own keys.
    if (caller.admin) {
        reply = Global_Prefs_Reply(5006);
        if (!reply)
            return;
    } else {
        // The user's keys alone would carry no "success" of their own.
        reply.reset(Cx_Benc_Dict_Init());
        if (reply)
            cx_bencDictAddBool(reply.get(), "success", true);
    }
    cx_benc* raw = reply.release();
    // The user's keys join the dictionary built so far. raw goes in by address, so the pointer
    // printed afterwards is the one this call left there, on failure as well.
    if (Get_DEREV_User_Setting(&raw, caller.user.c_str(), caller.user_id) != 0)
        return Web_Print_Benc_Reply(-1, raw, WEB_E_DIR_NOT_EXIST, MSG_GET_SETTING);
    Web_Print_Benc(raw, MSG_GET_SETTING);
}

void Set_Pref_Action(const Web_Caller& caller) {
    const O_CGI_AGENT& agent = *caller.agent;
    // The whole record is loaded first because an administrator's save changes only part of it and
    // writes all of it back.
    _T_DEREV_SETTING_ setting = {};
    if (Get_DEREV_Setting(&setting) != 0)
        return Web_Print_Failure(5006, MSG_GET_SETTING);
    User_Prefs user;
    Global_Prefs global;
    Web_Error error;
    // For other users the administrator's parameters are not even read, so sending them, valid or
    // not, has no effect.
    if (!Read_Set_Pref_User(agent, &user, &error) ||
        (caller.admin && !Read_Global_Prefs(agent, &global, &error)))
        return Web_Print_Failure(error.code, error.message.c_str());
    // The user's folders are checked before the administrator's part writes anything.
    if (!Check_User_Folders(caller, user))
        return;
    // A false result has already printed its failure, and the user's own settings are then not
    // saved.
    if (caller.admin && !Set_Global_Prefs(user, global, &setting))
        return;
    Save_User_Settings(caller, user);
}

void Set_User_Initial_Pref_Action(const Web_Caller& caller) {
    _T_DEREV_SETTING_ setting = {};
    if (Get_DEREV_Setting(&setting) != 0)
        return Web_Print_Failure(5006, MSG_GET_SETTING);
    User_Prefs user;
    Web_Error error;
    // The global record serves only to give enable_auto_remove its default here; nothing is
    // written back to it.
    if (!Read_Initial_User(*caller.agent, setting.enable_auto_remove, &user, &error))
        return Web_Print_Failure(error.code, error.message.c_str());
    if (!Check_User_Folders(caller, user))
        return;
    // Follows the folder check, so a refused folder leaves the extraction settings untouched.
    if (Set_DEREV_Extract_Setting(caller.user.c_str(), nullptr, -1, -1) != 0)
        return Web_Print_Failure(WEB_E_DIR_NOT_EXIST, "Set setting error");
    Save_User_Settings(caller, user);
}
