/*
 * Parses the visible ".torrent" files of one folder through a single reused constructor and
 * records each path under the info-hash string found inside the file.
 */
#include "libcorvex/session-lookup.h"

#include <dirent.h>

#include <string>

#include "libcorvex/metainfo.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/utils.h"

int cx_sessionScanTorrentDir(struct cx_session* session, const char* torrentDir, cx_benc* lookup) {
    // A NULL folder or one that cannot be opened counts as empty: the result is 0 and lookup stays
    // as it was.
    DIR* dir = torrentDir != nullptr ? opendir(torrentDir) : nullptr;
    if (dir == nullptr)
        return 0;
    int count = 0;
    cx_ctor* ctor = cx_ctorNew(session);
    cx_ctorSetSave(ctor, false);  // only reading what is saved
    while (const dirent* d = readdir(dir)) {
        if (d->d_name[0] == '.' || !cx_str_has_suffix(d->d_name, ".torrent"))
            continue;
        const std::string path = std::string(torrentDir) + "/" + d->d_name;
        // Zeroed for each file because the free below also runs when loading or parsing failed.
        cx_info inf{};
        if (cx_ctorSetMetainfoFromFile(ctor, path.c_str()) == 0 &&
            cx_torrentParse(ctor, &inf) == CX_PARSE_OK) {
            cx_bencDictAddStr(lookup, inf.hashString, path.c_str());
            ++count;
        }
        cx_metainfoFree(&inf);
    }
    cx_ctorFree(ctor);
    closedir(dir);
    return count;
}
