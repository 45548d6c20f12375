#pragma once
// A torrent's local data: where its files are on disk (under their names or ".part" names, in
// the download folder or the incomplete folder), its relocation and the deletion of its data.
// Relocation first writes the torrent's cached blocks and closes its files; files are moved by
// rename, or across file systems copied in a thread of its own (the event thread keeps serving)
// to a temporary name that is synced and renamed before the source is removed. Deletion moves
// the files into a temporary folder (named from the torrent name made one safe component) and
// deletes them there, leaving unrelated files and their folders alone.
#include <stdint.h>
#include <time.h>

#include "libcorvex/metainfo.h"

struct cx_torrent;

// Whether the file exists on disk; hands back (each when asked) its folder (owned by the
// torrent), a new copy of the name it was found under (free with cx_free) and its modification
// time. Tried in order: name in the download folder, name in the incomplete folder, ".part"
// name in the incomplete folder, ".part" name in the download folder.
bool cx_torrentFindFile2(const struct cx_torrent* tor, cx_file_index_t file, const char** base,
                         char** subpath, time_t* mtime);
// The full path of the file found on disk (free with cx_free), or NULL.
char* cx_torrentFindFile(const struct cx_torrent* tor, cx_file_index_t file);
// The file's ".part" name (free with cx_free).
char* cx_torrentBuildPartial(const struct cx_torrent* tor, cx_file_index_t file);

enum { CX_LOC_MOVING = 0, CX_LOC_DONE = 1, CX_LOC_ERROR = 2 };

// Whether path may be a torrent's download or incomplete folder: absolute, not "/", and without
// a "." or ".." component. A relative or empty folder would put data wherever the daemon runs.
bool cx_isSafeDataFolder(const char* path);

struct cx_session;

// The torrent of the session (other than skip) that already keeps data where a torrent of info
// would, kept in downloadDir or incompleteDir (either may be NULL): a folder in common (the same
// folder on disk, or the same text) and a top-level file or folder of the same name (".part"
// names counted as their files). NULL when there is none. Two torrents never share a path.
struct cx_torrent* cx_torrentFindDataClash(struct cx_session* session, const cx_info* info,
                                           const char* downloadDir, const char* incompleteDir,
                                           const struct cx_torrent* skip);

// Replaces the download folder (dirty when it changed) and decides the current folder again.
void cx_torrentSetDownloadDir(struct cx_torrent* tor, const char* path);
// Makes location the torrent's download folder, moving its files there when move is set. A
// location that is not a sound folder, or where another torrent keeps data of the same name, ends
// in CX_LOC_ERROR with nothing moved; a file already at the target is never replaced.
// *setme_state (CX_LOC_*) and *setme_progress (0 to 1), each when given, are written as the
// move goes, from other threads too (read them atomically); they must stay valid until the
// state is no longer CX_LOC_MOVING.
void cx_torrentSetLocation(struct cx_torrent* tor, const char* location, bool move,
                           volatile double* setme_progress, volatile int* setme_state);
// Writes the torrent's cached blocks, closes its files and deletes its data (fileFunc deletes
// one path; NULL: the system's remove). On the event thread.
void cx_torrentDeleteLocalData(struct cx_torrent* tor, int (*fileFunc)(const char* path));
// The sizes of the torrent's files found on disk.
uint64_t cx_torrentGetCurrentSizeOnDisk(const struct cx_torrent* tor);
// For the wanted files: their lengths less what they already have on disk.
uint64_t cx_torrentGetBytesLeftToAllocate(const struct cx_torrent* tor);
