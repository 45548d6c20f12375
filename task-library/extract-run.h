#pragma once
// One run of the archive tool: an archive of a share extracted into a new temporary folder on
// the target's volume, as the user, with the tool's output checked for wrong passwords,
// damaged archives and full disks; and the repair of zip entry names stored in the NAS's code
// page. The tool runs by argument vector (never through a shell) in a process group of its own,
// so that neither a password nor an archive name can change anything but the extraction.
#include <sys/types.h>

#define DEREV_ARCHIVE_TOOL "/usr/builtin/bin/7z"  // fixed path, under the NAS root
#define DEREV_NICE_PROGRAM "/bin/nice"
#define DEREV_NAS_CONF "/etc/nas.conf"

// Results of a run beyond 0 and negative errno values.
#define DEREV_ERR_WRONG_PASSWORD (-217)
#define DEREV_ERR_TOOL_NOT_STARTED (-156)
#define DEREV_ERR_DAMAGED_ARCHIVE (-1)

// The extraction progress segment: key the run's process id, made and removed by each run.
#define DEREV_EXTRACT_SHM_SIZE 12584
// How long the run waits between looks at the tool, in milliseconds.
#define DEREV_EXTRACT_POLL_MS 4000
// The most item names one run of the tool is given; more are extracted by further runs.
#define DEREV_EXTRACT_MAX_ITEMS 511
// A text that stands for "none" in a request's target folder and password.
#define DEREV_EXTRACT_NONE "-1"

#ifdef __cplusplus
extern "C" {
#endif

// The input of one extraction run.
typedef struct _FILE_EXTRACTING_OP_ {
    const char* folder;  // the archive's folder, a virtual path
    const char* name;    // the archive's file name
    int item_count;      // item names to extract (0: all)
    const char* const* items;
    const char* target;    // virtual target folder, or "-1" for none (extract in place)
    const char* password;  // or "-1" for none
    int overwrite;         // "-aoa" when set, else "-aos"
} _FILE_EXTRACTING_OP_;

// A rename of an extracted entry: both paths malloc'd, freed by Release_Move_Item.
typedef struct _MOVE_FILE_ {
    char* source;
    char* destination;
} _MOVE_FILE_;

// The running tool's process id (0 when none) and the id of the run's progress segment.
extern pid_t g_iChild_pid;
extern int g_iCmpExtSHMid;

// Extracts the archive into a new temporary folder (owned by the user) and writes that
// folder's path into result_folder (4096 bytes). 0; -217 wrong password; -1 damaged or cut
// archive, a file that cannot be opened, or any run whose tool ended with an error status;
// -122 disk quota exceeded; -28 no space left; -156 the tool could not be started; -22 no
// such user or a bad request; another negative errno.
int File_Explorer_Extract_File_To_Temp_File(const char* user, char* result_folder,
                                            const _FILE_EXTRACTING_OP_* op);

// The verdict on the tool's output: -217 wrong password, -122, -28, -1 damaged archive,
// else 0.
int Have_Any_Errors_While_Extracting(const char* output);

// 1 and *out (malloc'd) when name is a zip entry name whose non-ASCII characters all encode
// single bytes (UTF-8 lead bytes 0xC0 to 0xC3), converted from the NAS code page to UTF-8;
// 0 when it is not such a name; a negative errno when the conversion fails.
int Is_A_Restore_Name(const char* name, char** out);
// Sets item->destination: the source with its last component repaired by Is_A_Restore_Name,
// or the source unchanged. 1 repaired, 0 unchanged, -22 for a path without "/", -12.
int Get_Dest_Path_Via_Source_Path(_MOVE_FILE_* item);
// Converts text from the NAS code page ("/etc/nas.conf", [Basic] CodePage) to UTF-8 with
// transliteration: 0 and *out (malloc'd), or a negative errno.
int Convert_Source_String_From_Target_CharSet_To_Utf8(const char* text, char** out);
// The character set of the NAS code page ("utf-8" when unset or unknown).
const char* DEREV_Nas_Char_Set(void);
void Release_Move_Item(_MOVE_FILE_* item);

#ifdef __cplusplus
}

#include <string>

#include "nas/owner.h"
#include "task-library/owned-path.h"

// A run's temporary folder as root holds it from its making: every root operation in it goes
// through fd; path is only for the tool, which runs as the user. Made by root below the
// volume's temporary folder (or the target, when that is on another file system) and given
// to the user with mode 0700; without a target, fd is the archive's folder and name is empty.
struct Extract_Temp {
    Unique_Fd base;    // the folder it was made in
    std::string name;  // its name there
    Owned_Mark mark;
    Owned_User user{};
    Unique_Fd fd;
    std::string path;
};

// File_Explorer_Extract_File_To_Temp_File with the temporary folder held in *temp: its results.
int Extract_Run(const char* user, const _FILE_EXTRACTING_OP_* op, Extract_Temp* temp);
// Empties and removes a run's temporary folder (its name only while it still holds the folder
// made) and closes it: 0 or the first error.
int Extract_Temp_Remove(Extract_Temp* temp);
#endif
