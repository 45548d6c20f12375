/*
 * Reads, writes and restores the app's settings, which lie in a conf file, a schedule file and a
 * JSON file of extraction settings. One table ties each conf key to its struct field, its kind and
 * its recovery value, and reading, writing and recovery all run over it. When Check_DEREV_Status
 * cannot read the settings, it has the defaults written and the service started or restarted.
 * Extraction settings are changed under a lock, and read from the older per-user file as long as
 * their own file does not exist. The schedule is handed out as an allocated table that the caller
 * gives back to Release_Scheduler_Setting.
 */
#include "task-library/app-settings.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "libcorvex/variant-interface.h"
#include "nas/atomic-save.h"
#include "nas/conf-file.h"
#include "nas/file-io.h"
#include "nas/json-file.h"
#include "nas/lock.h"
#include "nas/process.h"
#include "nas/root.h"
#include "nas/share.h"
#include "task-library/corvexd-interface.h"
#include "task-library/daemon-control.h"
#include "task-library/user-settings.h"
#include "nas/owner.h"

namespace {

constexpr int kLockWaitMs = 15000;
constexpr int kServiceWaitMs = 10000;
// A schedule file is 7 lines of 24 small numbers; anything much larger is not one.
constexpr size_t kScheduleFileMax = 64 * 1024;

// The conf keys in the order they are read and written, with their field and kind.
struct Conf_Key {
    // These are the names as they stand in the conf file; renaming one here would lose the values
    // already stored under it.
    const char* key;
    // A pointer to member lets the loops reach the field as setting.*k.field. Boolean settings are
    // int fields too, so one pointer type serves both kinds.
    int _T_DEREV_SETTING_::*field;
    bool boolean;
    // The value that Recover_DEREV_Setting writes for this key.
    int recovery;
};

const Conf_Key kConfKeys[] = {
    {"BtPort", &_T_DEREV_SETTING_::bt_port, false, 55555},
    {"BtRpcPort", &_T_DEREV_SETTING_::rpc_port, false, 9999},
    {"EnableAutoRemove", &_T_DEREV_SETTING_::enable_auto_remove, true, 0},
    {"EnableGuide", &_T_DEREV_SETTING_::enable_guide, true, 1},
    {"EnableHttpFtpSpeedLimit", &_T_DEREV_SETTING_::enable_http_ftp_speed_limit, true, 0},
    {"HttpFtpSpeedLimit", &_T_DEREV_SETTING_::http_ftp_speed_limit, false, 0},
    {"ScheduleDownSpeed", &_T_DEREV_SETTING_::schedule_down_speed, false, 50},
    {"ScheduleUpSpeed", &_T_DEREV_SETTING_::schedule_up_speed, false, 50},
    // Read apart from the others: a missing value is no failure.
    {"EnableSchedule", &_T_DEREV_SETTING_::enable_schedule, true, 0},
};
// Serves as the count of keys that must be readable and also as the index of EnableSchedule. A new
// required key therefore goes before that entry, and this number rises with it.
constexpr size_t kRequiredKeys = 8;

int Ensure_Download_Share() {
    // A negative answer, an error, also goes on to the attempt to add the share.
    if (Is_Share_Exist("Download") == 1)
        return 0;
    // Zeroed as a whole because the reserved fields must be 0.
    T_SHARE_OPTIONS options{};
    options.default_access = NAS_PERM_READ_WRITE;
    const int rc = Add_Share_Folder("Download", "Pelloran default share.", "/volume1/Download", 0,
                                    nullptr, nullptr, nullptr, &options);
    // The share may have been added between the check and the call, so -EEXIST counts as success.
    return rc < 0 && rc != -EEXIST ? rc : 0;
}

int Read_Conf(Sect_Ptr& out) {
    Set_Pair_Format(0);
    T_SECT_NODE* list = nullptr;
    const int rc = Read_Conf_File(Nas_Path(DEREV_CONF_FILE).c_str(), &list);
    // Taken over before rc is looked at, so a list handed back along with an error is released as
    // well.
    out.reset(list);
    return rc;
}

int Get_Conf_Value(const T_SECT_NODE* list, const Conf_Key& k, int* value) {
    return k.boolean ? Get_Sect_Boolean_Value(list, DEREV_CONF_SECTION, k.key, value)
                     : Get_Sect_Integer_Value(list, DEREV_CONF_SECTION, k.key, value);
}

// Sets the nine keys in the list and saves it atomically. With create, a missing file is
// begun empty (the section and keys are added as they are set).
int Write_Conf(const _T_DEREV_SETTING_& setting, bool create) {
    // The present file is read first, so that the nine keys are changed within its content and the
    // file is not built from them alone.
    Sect_Ptr list;
    int rc = Read_Conf(list);
    if (rc == -ENOENT && create) {
        // An empty file is saved and read back, so that the setters below work on a list from
        // Read_Conf_File in this case too.
        rc = Nas_Save_File_Atomic(Nas_Path(DEREV_CONF_FILE).c_str(), "", 0);
        if (rc == 0)
            rc = Read_Conf(list);
    }
    if (rc != 0)
        return rc;
    // A setter that fails returns before the save, so an existing file stays as it was; one just
    // created stays empty.
    for (const Conf_Key& k : kConfKeys) {
        const int value = setting.*k.field;
        rc = k.boolean ? Set_Sect_Boolean_Value(list.get(), DEREV_CONF_SECTION, k.key, value)
                       : Set_Sect_Integer_Value(list.get(), DEREV_CONF_SECTION, k.key, value);
        if (rc != 0)
            return rc;
    }
    rc = Write_Conf_File(Nas_Path(DEREV_CONF_FILE).c_str(), list.get());
    // A positive result counts as success; only negative ones are passed on.
    return rc > 0 ? 0 : rc;
}

// Any failure of the check gives -1, which Recover_DEREV_Setting takes to mean that the daemon has
// to be started, not restarted.
int Corvex_Pid() {
    int pid = -1;
    return Check_Process(CX_DAEMON_PID_FILE, &pid) == 0 ? pid : -1;
}

// Parses the schedule text into table: true when it holds 7 full lines of 24 integers.
bool Parse_Schedule(const std::string& text, int** table) {
    const char* p = text.c_str();
    for (int day = 0; day < DEREV_SCHEDULE_DAYS; ++day) {
        for (int hour = 0; hour < DEREV_SCHEDULE_HOURS; ++hour) {
            while (*p == ' ' || *p == '\t')
                ++p;
            char* end = nullptr;
            errno = 0;
            const long value = strtol(p, &end, 10);
            // long may be wider than int, hence the range check. errno is cleared before the call
            // because strtol sets it only on an error.
            if (end == p || errno != 0 || value < -2147483647L - 1 || value > 2147483647L)
                return false;
            // Stored as parsing goes on, so a false result can leave the table partly filled;
            // Get_Scheduler_Setting then overwrites every cell.
            table[day][hour] = static_cast<int>(value);
            p = end;
        }
        while (*p == ' ' || *p == '\t' || *p == '\r')
            ++p;
        // Each day needs a line break, except that the last may end with the text. strtol skips
        // line breaks itself, so a line of 23 numbers borrows the first of the next line; this
        // check then meets a digit and refuses the text. What follows the seventh line is not
        // looked at.
        if (*p == '\n')
            ++p;
        else if (*p != '\0' || day != DEREV_SCHEDULE_DAYS - 1)
            return false;
    }
    return true;
}

// The user's extraction settings dictionary: from "extract_setting.conf" when it exists
// (the first element of the user's list), otherwise from the user's entry in the per-user
// file, where older installations kept these keys. doc keeps the loaded file alive.
int Find_Extract_Setting(const char* user, Json_Ptr& doc, json_object** found) {
    if (user == nullptr)
        return -61;
    const std::string extract_file = Nas_Path(DEREV_EXTRACT_SETTING_FILE);
    // The choice depends on the file alone: once it exists, a user who is not in it gets -61,
    // without a look at the per-user file.
    const bool separate = DEREV_Check_File_Exists(DEREV_EXTRACT_SETTING_FILE) == 1;
    json_object* loaded = nullptr;
    const int rc = Json_From_File(
        separate ? extract_file.c_str() : Nas_Path(DEREV_USER_SETTING_FILE).c_str(), &loaded);
    doc.reset(loaded);
    if (rc != 0 || !Json_Is_Dict(doc.get()))
        return -61;
    if (!separate)
        return Json_Dict_Find_Dict(doc.get(), user, found) ? 0 : -61;
    // Here the user's value is a list, as in {"admin": [{"passwords": "x"}]}, whereas the per-user
    // file holds the dictionary directly.
    json_object* list = nullptr;
    if (!Json_Dict_Find_List(doc.get(), user, &list))
        return -61;
    json_object* first = Json_List_Get(list, 0);
    if (!Json_Is_Dict(first))
        return -61;
    *found = first;
    return 0;
}

// A null passwords or a flag of exactly -1 leaves the stored value alone. Any other non-zero flag
// is stored as 1, so 2 becomes 1.
void Update_Extract_Dict(json_object* dict, const char* passwords, int enable_auto_extract,
                         int enable_auto_remove) {
    if (passwords != nullptr)
        Json_Dict_Add_Str(dict, "passwords", passwords);
    if (enable_auto_extract != -1)
        Json_Dict_Add_Int(dict, "enable_auto_extract", enable_auto_extract ? 1 : 0);
    if (enable_auto_remove != -1)
        Json_Dict_Add_Int(dict, "enable_auto_remove_after_complete", enable_auto_remove ? 1 : 0);
}

// Builds the list of one dictionary that Find_Extract_Setting expects and puts it into doc under
// the user's name. It also serves a user whose present value is not a list that begins with a
// dictionary.
int New_User_Extract_Entry(json_object* doc, const char* user, const char* passwords,
                           int enable_auto_extract, int enable_auto_remove) {
    json_object* dict = Json_Dict_Init();
    json_object* list = Json_List_Init();
    if (dict == nullptr || list == nullptr) {
        Json_Free(dict);
        Json_Free(list);
        return -ENOMEM;
    }
    Json_Dict_Add_Str(dict, "passwords", passwords != nullptr ? passwords : "");
    // -1 (keep) has nothing to keep for a new user: off.
    Json_Dict_Add_Int(dict, "enable_auto_extract", enable_auto_extract > 0 ? 1 : 0);
    Json_Dict_Add_Int(dict, "enable_auto_remove_after_complete", enable_auto_remove > 0 ? 1 : 0);
    int rc = Json_List_Add(list, dict);
    if (rc != 0) {
        Json_Free(list);
        return rc;
    }
    return Json_Dict_Add_List(doc, user, list);
}

// A flag as stored: an integer, or a boolean written by an older installation.
bool Find_Flag(json_object* dict, const char* key, int* out) {
    return Json_Dict_Find_Int(dict, key, out) || Json_Dict_Find_Bool(dict, key, out);
}

}  // namespace

int Get_DEREV_Setting(_T_DEREV_SETTING_* setting) {
    if (setting == nullptr)
        return -EINVAL;
    // Reading has a side effect: a missing "Download" share is made first, and a failure there
    // ends the call before the conf file is opened.
    int rc = Ensure_Download_Share();
    if (rc < 0)
        return rc;
    Sect_Ptr list;
    rc = Read_Conf(list);
    if (rc != 0)
        return rc;
    // Filled aside, so the caller's struct changes only when all required keys were read.
    _T_DEREV_SETTING_ read{};
    for (size_t i = 0; i < kRequiredKeys; ++i) {
        rc = Get_Conf_Value(list.get(), kConfKeys[i], &(read.*kConfKeys[i].field));
        if (rc != 0)
            return rc;
    }
    // Any failure to read this key, not just its absence, means that the schedule is off.
    if (Get_Conf_Value(list.get(), kConfKeys[kRequiredKeys], &read.enable_schedule) != 0)
        read.enable_schedule = 0;
    // The pid comes from the running process and has no conf key, so Set_DEREV_Setting ignores
    // this field.
    read.corvex_pid = Corvex_Pid();
    *setting = read;
    return 0;
}

int Set_DEREV_Setting(_T_DEREV_SETTING_* setting) {
    if (setting == nullptr)
        return -EINVAL;
    // A missing conf file is an error here; only recovery begins a new one. The service is neither
    // told nor restarted.
    return Write_Conf(*setting, false);
}

int Recover_DEREV_Setting(void) {
    _T_DEREV_SETTING_ defaults{};
    for (const Conf_Key& k : kConfKeys)
        defaults.*k.field = k.recovery;
    const int rc = Write_Conf(defaults, true);
    if (rc != 0)
        return rc;
    // The defaults are already saved at this point, so a negative result from here does not mean
    // that the conf file is unchanged.
    return Corvex_Pid() == -1 ? Start_DEREV(kServiceWaitMs) : Restart_DEREV(kServiceWaitMs);
}

int Check_DEREV_Status(void) {
    _T_DEREV_SETTING_ setting{};
    const int rc = Get_DEREV_Setting(&setting);
    if (rc != 0)
        Recover_DEREV_Setting();
    // Returns the result of the first read even when recovery worked. Non-zero thus says that the
    // settings could not be read, and another call shows whether they can be now.
    return rc;
}

int Get_Scheduler_Setting(int*** out) {
    if (out == nullptr)
        return -EINVAL;
    // calloc leaves rows not yet allocated null, and free ignores null, so a half-built table can
    // go to Release_Scheduler_Setting below.
    int** table = static_cast<int**>(calloc(DEREV_SCHEDULE_DAYS, sizeof(int*)));
    if (table == nullptr)
        return -ENOMEM;
    for (int day = 0; day < DEREV_SCHEDULE_DAYS; ++day) {
        table[day] = static_cast<int*>(calloc(DEREV_SCHEDULE_HOURS, sizeof(int)));
        if (table[day] == nullptr) {
            Release_Scheduler_Setting(table);
            return -ENOMEM;
        }
    }
    std::string text;
    const bool read =
        Nas_Read_File(Nas_Path(DEREV_SCHEDULER_FILE).c_str(), kScheduleFileMax, text) == 0;
    if (!read || !Parse_Schedule(text, table)) {
        // Missing, unreadable or short: every hour in mode 1.
        for (int day = 0; day < DEREV_SCHEDULE_DAYS; ++day)
            for (int hour = 0; hour < DEREV_SCHEDULE_HOURS; ++hour)
                table[day][hour] = 1;
    }
    *out = table;
    return 0;
}

int Set_Scheduler_Setting(int** table) {
    if (table == nullptr)
        return -EINVAL;
    std::string text;
    for (int day = 0; day < DEREV_SCHEDULE_DAYS; ++day) {
        // A null row ends the call before anything is saved, so the old schedule stays. Each row
        // must hold DEREV_SCHEDULE_HOURS numbers.
        if (table[day] == nullptr)
            return -EINVAL;
        // A space follows every number, also the last of a line; Parse_Schedule skips blanks
        // before the line break, so the text reads back.
        for (int hour = 0; hour < DEREV_SCHEDULE_HOURS; ++hour)
            text += std::to_string(table[day][hour]) + " ";
        text += "\n";
    }
    return Nas_Save_File_Atomic(Nas_Path(DEREV_SCHEDULER_FILE).c_str(), text.data(), text.size());
}

void Release_Scheduler_Setting(int** table) {
    if (table == nullptr)
        return;
    for (int day = 0; day < DEREV_SCHEDULE_DAYS; ++day)
        free(table[day]);
    free(table);
}

int Set_DEREV_Extract_Setting(const char* user, const char* passwords, int enable_auto_extract,
                              int enable_auto_remove_after_complete) {
    if (user == nullptr || user[0] == '\0')
        return -EINVAL;
    // Taken before the file is read and held through the save; otherwise two callers could start
    // from the same content and the later save would drop the other's change.
    File_Lock_Guard lock;
    if (lock.Take(DEREV_EXTRACT_SETTING_FILE, kLockWaitMs) != 0)
        return -37;
    const std::string path = Nas_Path(DEREV_EXTRACT_SETTING_FILE);
    json_object* loaded = nullptr;
    int rc = Json_From_File(path.c_str(), &loaded);
    Json_Ptr doc(loaded);
    // Only a missing file starts an empty dictionary. An unreadable file, or one that holds
    // something other than a dictionary, keeps its error and is not overwritten.
    if (rc == -ENOENT) {
        doc.reset(Json_Dict_Init());
        rc = doc ? 0 : -ENOMEM;
    } else if (rc == 0 && !Json_Is_Dict(doc.get())) {
        rc = -61;
    }
    if (rc == 0) {
        json_object* list = nullptr;
        json_object* first = nullptr;
        if (Json_Dict_Find_List(doc.get(), user, &list) &&
            Json_Is_Dict(first = Json_List_Get(list, 0)))
            Update_Extract_Dict(first, passwords, enable_auto_extract,
                                enable_auto_remove_after_complete);
        else
            rc = New_User_Extract_Entry(doc.get(), user, passwords, enable_auto_extract,
                                        enable_auto_remove_after_complete);
    }
    // The file holds archive passwords: the owner's alone.
    if (rc == 0)
        rc = Json_To_File_Mode(path.c_str(), doc.get(), 0600);
    return rc;
}

int Get_DEREV_Extract_Setting(struct cx_benc** out, const char* user) {
    if (out == nullptr)
        return -EINVAL;
    // dict and the passwords text point into this document, so it has to live until the values are
    // added below.
    Json_Ptr doc;
    json_object* dict = nullptr;
    if (Find_Extract_Setting(user, doc, &dict) != 0)
        return -61;
    // The results of the lookups are ignored, so a missing key is no error and these starting
    // values stand for it.
    const char* passwords = "";
    int auto_extract = 0;
    int auto_remove = 0;
    Json_Dict_Find_Str(dict, "passwords", &passwords);
    Find_Flag(dict, "enable_auto_extract", &auto_extract);
    Find_Flag(dict, "enable_auto_remove_after_complete", &auto_remove);
    // A dictionary passed in by the caller is added to and must already be initialised. Otherwise
    // a new one is made with room for the four entries, and the caller owns it.
    if (*out == nullptr) {
        *out = static_cast<cx_benc*>(calloc(1, sizeof(cx_benc)));
        if (*out == nullptr)
            return -ENOMEM;
        cx_bencInitDict(*out, 4);
    }
    cx_bencDictAddBool(*out, "success", true);
    cx_bencDictAddStr(*out, "passwords", passwords);
    cx_bencDictAddBool(*out, "enable_auto_extract", auto_extract != 0);
    cx_bencDictAddBool(*out, "enable_auto_remove_after_complete", auto_remove != 0);
    return 0;
}

int DEREV_Get_Extract_Setting_Conf_Value_Str(const char* key, const char* user, char* buffer,
                                             int size) {
    if (key == nullptr || buffer == nullptr || size < 1)
        return -61;
    Json_Ptr doc;
    json_object* dict = nullptr;
    const char* value = nullptr;
    // A value that does not fit with its NUL is refused, not cut: "abcd" needs a size of 5. The
    // buffer is untouched on failure.
    if (Find_Extract_Setting(user, doc, &dict) != 0 || !Json_Dict_Find_Str(dict, key, &value) ||
        strlen(value) >= static_cast<size_t>(size))
        return -61;
    memcpy(buffer, value, strlen(value) + 1);
    return 0;
}

int DEREV_Get_Extract_Setting_Conf_Value_Int(const char* key, const char* user, int* out) {
    if (key == nullptr || out == nullptr)
        return -61;
    Json_Ptr doc;
    json_object* dict = nullptr;
    if (Find_Extract_Setting(user, doc, &dict) != 0 || !Find_Flag(dict, key, out))
        return -61;
    return 0;
}

// Applies Nas_Path itself, so callers pass the path without it. The answer is 0 for any failure of
// access, not only for a missing file.
int DEREV_Check_File_Exists(const char* path) {
    return path != nullptr && access(Nas_Path(path).c_str(), F_OK) == 0 ? 1 : 0;
}
