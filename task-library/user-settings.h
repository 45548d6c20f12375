#pragma once
// Per-user settings: each NAS user's download, incomplete and watch folders with a few flags,
// kept in one JSON file keyed by user name; the checks made before a user's settings are
// saved; the hand-shake that makes the watch-folder daemon reload them; and the registration
// of the shares the users' folders lie on.
struct cx_benc;

#define DEREV_USER_SETTING_FILE "/usr/local/Vantorium/pelloran/etc/tvk_user.json"
#define DEREV_WATCH_ACK_FILE "/tmp/tvk_watch.up_exit"
#define DEREV_WATCH_PID_FILE "/var/run/tvk_watch.pid"
#define DEREV_WATCH_DAEMON "/usr/local/Vantorium/pelloran/bin/dropscout"
#define DEREV_SHARE_REGISTER_KEY "app#pelloran"

// Results beyond negative errno values.
#define DEREV_ERR_NO_VIRTUAL_PATH (-219)  // a virtual path that does not resolve
#define DEREV_ERR_ENTRY_LACKS_KEY (-237)  // an entry of the per-user file lacks a key
#define DEREV_ERR_WATCH_DIR_TAKEN (-290)  // the watch folder is another user's

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _T_USER_SETTING_ {
    int watch_dir_enabled;            // "watch-dir-enabled"
    int enable_auto_remove;           // "enable_auto_remove"
    int ignore_other_user;            // "ignore_other_user"
    int script_torrent_done_enabled;  // "script-torrent-done-enabled"
    int user_id;                      // "auth_type": the user's NAS user id when last saved
    char* download_dir;               // virtual paths, malloc'd
    char* watch_dir;
    char* incomplete_dir;  // may be NULL
    char* user_name;
    struct _T_USER_SETTING_* next;
} _T_USER_SETTING_;

// Frees a list of records with all their texts.
void User_Setting_Free(_T_USER_SETTING_* list);

// One user's record (result 1), or all users' records in the file's order (result: their
// number; 0 and *out NULL when there are none). -61 unknown user or unreadable file; -237 an
// entry lacks a key. ignore_other_user, script_torrent_done_enabled and user_id read as 0.
int Get_DEREV_User_Setting_Conf(_T_USER_SETTING_** out, const char* user);
// Checks and saves one user's entry: 0; -16 the file lock was not obtained; -237, -290, -2,
// -13, -219 (see Check_Folder_Accessible); -22 bad record; or the save's result.
int Set_DEREV_User_Setting(_T_USER_SETTING_* setting);
// The folder checks of Set_DEREV_User_Setting, without saving: the watch folder when it is on,
// the download folder and, when given, the incomplete folder (Check_Folder_Accessible); a
// watch folder that is off must still name a share's folder without "." or ".." components,
// or be empty. 0, -22 bad record, or the first failing check's result.
int Check_User_Setting_Folders(const _T_USER_SETTING_* setting);
// Removes the user's entry: 0, -16, or the load's or save's result.
int Delete_DEREV_User_Setting(const char* user);
// Adds the user's settings under their web names to *out (a new dictionary when *out is null;
// free with cx_bencFree and free), with "error_forder" listing the folders the user cannot
// use. 0, or -61 for an unknown user.
int Get_DEREV_User_Setting(struct cx_benc** out, const char* user, int user_id);
// 0 when the user may read and write the folder, given by its absolute path or, when that is
// null, its virtual path: read-write access to its share (an administrator has it to every
// share), and the folder, reached from its share's folder with no link on the way, is one whose
// owner, group and mode let the user create entries in it (root's user id: always). -22 neither
// given; -219 the virtual path does not resolve; -2 not an existing folder; -13 no read-write
// access, a folder the user may not write, a link on the way, or a path with "." or ".."
// components or one that leaves its share; another negative result of the permission lookup.
int Check_Folder_Accessible(const char* user, int user_id, const char* virtual_path,
                            const char* absolute_path);

// Makes the watch-folder daemon reload the per-user file (starting it when it is not running)
// and waits up to 11 seconds for its acknowledgement: 0; -37 the file lock was not obtained;
// -110 no acknowledgement; or the failed start's result.
int Set_Dropscout(void);
// Starts the watch-folder daemon and waits up to 11 seconds for its pid file: 0 and *pid, or
// the last pid check's result.
int Start_Dropscout_Daemon(int* pid);
// Registers the shares that hold the users' folders for the app: 0 or negative.
int DEREV_Regist_Share_Folder(void);

#ifdef __cplusplus
}
#endif
