#pragma once
// The app's own settings files under "/usr/local/Vantorium/pelloran/etc/": the global conf
// file "tvk.conf" (section "Pelloran"), the weekly schedule "scheduler.conf" (7 days by 24
// hours, Sunday first) and the per-user extraction settings "extract_setting.conf".
// tvk.conf and scheduler.conf are written without a file lock, but always by an atomic
// replace, so that a reader sees the old or the new file, never a torn one.
struct cx_benc;

#define DEREV_APP_ETC "/usr/local/Vantorium/pelloran/etc"
#define DEREV_CONF_FILE DEREV_APP_ETC "/tvk.conf"
#define DEREV_CONF_SECTION "Pelloran"
#define DEREV_SCHEDULER_FILE DEREV_APP_ETC "/scheduler.conf"
#define DEREV_EXTRACT_SETTING_FILE DEREV_APP_ETC "/extract_setting.conf"

#define DEREV_SCHEDULE_DAYS 7
#define DEREV_SCHEDULE_HOURS 24

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _T_DEREV_SETTING_ {
    int bt_port;                      // BtPort
    int rpc_port;                     // BtRpcPort
    int enable_auto_remove;           // EnableAutoRemove
    int enable_schedule;              // EnableSchedule
    int enable_guide;                 // EnableGuide
    int enable_http_ftp_speed_limit;  // EnableHttpFtpSpeedLimit
    int http_ftp_speed_limit;         // HttpFtpSpeedLimit, KB/s
    int schedule_down_speed;          // ScheduleDownSpeed
    int schedule_up_speed;            // ScheduleUpSpeed
    int corvex_pid;                   // the torrent daemon's pid, -1 when not running
} _T_DEREV_SETTING_;

// Reads tvk.conf (making sure the share "Download" exists first): 0; -22 for a null record;
// otherwise the first failing step's result (a missing file, section or key). A missing
// EnableSchedule reads as 0.
int Get_DEREV_Setting(_T_DEREV_SETTING_* setting);
// Writes the nine keys, keeping every other section and key: 0; -22; or the failing step's
// result.
int Set_DEREV_Setting(_T_DEREV_SETTING_* setting);
// Writes the defaults (creating a missing file, section or key), then starts the torrent
// daemon's service, or restarts it when it runs. 0 or the failing step's result.
int Recover_DEREV_Setting(void);
// Get_DEREV_Setting into a scratch record; on failure Recover_DEREV_Setting. The read's
// result.
int Check_DEREV_Status(void);

// The schedule as 7 rows of 24 cells (free with Release_Scheduler_Setting). A missing,
// unreadable or short file reads as every cell 1. 0, or -12 when out of memory.
int Get_Scheduler_Setting(int*** table);
// Writes the schedule: 0, -22 for a null table or row, or a negative errno.
int Set_Scheduler_Setting(int** table);
void Release_Scheduler_Setting(int** table);

// Saves a user's extraction settings; a null passwords or a flag of -1 keeps that value (a new
// user gets "" and 0). 0; -37 the file lock was not obtained; -22 bad arguments; another
// negative result of the save.
int Set_DEREV_Extract_Setting(const char* user, const char* passwords, int enable_auto_extract,
                              int enable_auto_remove_after_complete);
// Adds "success", "passwords", "enable_auto_extract" and "enable_auto_remove_after_complete"
// of the user to *out (a new dictionary when *out is null; free with cx_bencFree and free).
// 0, or -61 for an unknown user.
int Get_DEREV_Extract_Setting(struct cx_benc** out, const char* user);
// One value of the user's extraction settings: 0, or -61 (unknown user or key, another type,
// or a text that does not fit).
int DEREV_Get_Extract_Setting_Conf_Value_Str(const char* key, const char* user, char* buffer,
                                             int size);
int DEREV_Get_Extract_Setting_Conf_Value_Int(const char* key, const char* user, int* out);

// 1 when the fixed path exists, else 0.
int DEREV_Check_File_Exists(const char* path);

#ifdef __cplusplus
}
#endif
