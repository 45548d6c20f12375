#pragma once
// Shares, volumes and paths of the NAS ("/etc/nas/shares.json", "/etc/nas/volumes.json";
// formats in nas/README.md). Virtual paths begin with a share name ("/Download/a"); absolute
// paths are real paths under the NAS root ("/volume1/Download/a"). Share and volume folders:
// "/volumeN/<share>" for a share on volume N, "/share/<share>" for an external device's share.
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NAS_SHARE_NAME_LEN 65

// Access levels of a user on a share.
#define NAS_PERM_NONE 0
#define NAS_PERM_READ 1
#define NAS_PERM_READ_WRITE 2

// What Add_Share_Folder's caller chooses beyond the name: default_access is the level of
// users not named in the user lists (NAS_PERM_*); the rest is reserved (0).
typedef struct _T_SHARE_OPTIONS_ {
    int default_access;
    int reserved[7];
} T_SHARE_OPTIONS;

// A share's record as the NAS's file-sharing service sees it.
#define NAS_SAMBA_ON_HOME_VOLUME 0x100
typedef struct _T_SAMBA_SHARE_ {
    char name[NAS_SHARE_NAME_LEN];
    char path[4096];     // absolute path
    int volume;          // 0 for an external device
    unsigned int flags;  // NAS_SAMBA_ON_HOME_VOLUME for the shared home folder
} T_SAMBA_SHARE;

// The absolute path of a virtual path: 0; -22 not a virtual path (relative, empty, or with a
// "." or ".." component); -2 no such share; -13 the path leaves its share through a link (or
// runs into a dangling one); -75 out does not hold it.
int Get_Abs_Path_From_Virtual_Path(const char* virtual_path, char* out, int out_len);
// The same, with the links of the existing part resolved (the path the data really has).
int Get_Phy_Path(const char* virtual_path, char* out, int out_len);
// The virtual path of an absolute path: the first component after the NAS root is dropped
// when it begins with "volume" or "share" ("/volume1/Download/a" -> "/Download/a"); any other
// path is kept. 0; -22 for a null or empty path; -75 out does not hold it.
int Physical_To_Virtual_Path(const char* path, char* out, int out_len);

// The share name of a virtual path (its first component): 0; -22 when there is none.
int Get_Share_Name_From_Path(const char* virtual_path, char* share, int share_len);
// Splits a path into its components ("/a//b/" -> "a", "b"): 0, *parts (free with
// Release_Share_String_Array) and *count; -22 bad argument; -12 no memory.
int Parse_Share_String_To_Array(const char* path, char*** parts, int* count);
void Release_Share_String_Array(char** parts, int count);

// 1 when the share exists, 0 when not, negative on error.
int Is_Share_Exist(const char* share);
// The absolute path of a share: 0; -2 no such share; -75.
int Get_Share_Path(const char* share, char* out, int out_len);
// Adds a share on a volume and makes its folder (mode 0777). path is "/volumeN/<name>";
// flags is 0; the user lists are comma-separated names (NULL: none) getting read-only,
// read-write and no access. 0; -17 the share exists; -22 bad name, path or options; -2 no
// such volume; -37 the shares file is busy.
int Add_Share_Folder(const char* name, const char* comment, const char* path, int flags,
                     const char* read_only_users, const char* read_write_users,
                     const char* deny_users, const T_SHARE_OPTIONS* options);
int Is_Home_Shared_Folder(const char* share);
int Is_External_Device_Share(const char* share);
// The share's record: 0; -2 no such share.
int Get_Samba_Share(const char* share, T_SAMBA_SHARE* record);
// Size of an external device's share in bytes: 0; -2 not an external share; another
// negative errno from statvfs.
int Get_External_Device_Usage(const char* share, unsigned long long* total,
                              unsigned long long* free_bytes);

// The volume of an absolute path under "/volumeN/": N; -22 for any other path.
int Get_Volume_Id(const char* path);
// The volume holding the users' homes: its number; -2 when there is no volume.
int Get_Home_Volume_Id(void);
// Sizes of a volume's file system in bytes (as df -B1 shows them: size, used, available):
// 0; -2 no such volume; another negative errno.
int Get_Volume_Size_Information(int volume, unsigned long long* total, unsigned long long* used,
                                unsigned long long* free_bytes);
// 1 read-only (or migrating), 0 writable, -2 no such volume.
int Is_Volume_Readonly(int volume);
// A volume's temporary folder ("/volumeN/.@tmp", made on demand, sticky and writable by all):
// 0; -2 no such volume; another negative errno.
int Get_Temp_Folder_Of_Volume_By_Id(int volume, char* out, int out_len);
// The temporary folder of the home volume, or "/tmp" under the NAS root when there is none.
int Get_Default_Temp_Folder(char* out, int out_len);

// The access level (NAS_PERM_*) of a user on an absolute path, from the share that holds it
// (after resolving links): administrators have read and write everywhere; a path in no
// share, or an unknown user, has none. The user is found by name, or by uid without a name.
int Get_User_All_Perm_Info_Of_File(int uid, const char* user, const char* path);

// 1 when path names an existing folder; -2 missing; -20 something else; another -errno.
int Check_Folder(const char* path);
// 1 when path exists (of any kind), 0 when not; another -errno.
int Check_File(const char* path);

// Moves the content of folder src into folder dst, merging sub-folders; an entry whose name
// exists in dst is left where it is (nothing is overwritten). Across file systems entries are
// copied, then removed. 0 or the first error (-errno).
int Move_Recursive_Without_Overwrite(const char* src, const char* dst);
// The same, but an existing file in dst is replaced.
int Move_Folder_Content(const char* src, const char* dst);
// Removes a folder and everything in it, never following links; a missing folder is no
// error. 0 or -errno.
int Remove_Folder_Tree(const char* path);

#ifdef __cplusplus
}
#endif
