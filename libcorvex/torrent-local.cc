#include "libcorvex/torrent-local.h"

#include <string>

#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

namespace {

std::string partialName(const cx_file* file) {
    return std::string(file->name != nullptr ? file->name : "") + ".part";
}

}  // namespace

bool cx_torrentFindFile2(const cx_torrent* tor, cx_file_index_t fileIndex, const char** base,
                         char** subpath, time_t* mtime) {
    if (fileIndex >= tor->info.fileCount)
        return false;
    const cx_file* file = &tor->info.files[fileIndex];
    const std::string name = file->name != nullptr ? file->name : "";
    const std::string partial = partialName(file);
    const struct {
        const char* dir;
        const std::string* name;
    } tries[] = {{tor->downloadDir, &name},
                 {tor->incompleteDir, &name},
                 {tor->incompleteDir, &partial},
                 {tor->downloadDir, &partial}};
    for (const auto& t : tries) {
        if (t.dir == nullptr || *t.dir == '\0')
            continue;
        const std::string path = std::string(t.dir) + "/" + *t.name;
        time_t when = 0;
        if (!cx_fileExists(path.c_str(), &when))
            continue;
        if (base != nullptr)
            *base = t.dir;
        if (subpath != nullptr)
            *subpath = cx_strdup(t.name->c_str());
        if (mtime != nullptr)
            *mtime = when;
        return true;
    }
    return false;
}

char* cx_torrentFindFile(const cx_torrent* tor, cx_file_index_t file) {
    const char* base = nullptr;
    char* subpath = nullptr;
    if (!cx_torrentFindFile2(tor, file, &base, &subpath, nullptr))
        return nullptr;
    const std::string path = std::string(base) + "/" + subpath;
    cx_free(subpath);
    return cx_strdup(path.c_str());
}

char* cx_torrentBuildPartial(const cx_torrent* tor, cx_file_index_t file) {
    return cx_strdup(partialName(&tor->info.files[file]).c_str());
}
