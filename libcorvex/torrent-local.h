#pragma once
// Where a torrent's files are on disk: a file is looked for under its name and its ".part" name,
// in the download folder and in the incomplete folder.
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
