// What the web API program does with an uploaded .torrent file, through the variant interface
// only: a constructor without a session, the metainfo from the file, a parse into cx_info,
// then everything freed. Prints the name, total size and files of each file given.
#include <cinttypes>
#include <cstdio>

#include "libcorvex/metainfo.h"
#include "libcorvex/torrent-ctor.h"

namespace {

int parseOne(const char* path) {
    cx_ctor* ctor = cx_ctorNew(nullptr);
    const int err = cx_ctorSetMetainfoFromFile(ctor, path);
    cx_info inf{};
    const cx_parse_result result = err == 0 ? cx_torrentParse(ctor, &inf) : CX_PARSE_ERR;
    cx_ctorFree(ctor);
    if (result == CX_PARSE_OK) {
        printf("%s: \"%s\" %" PRIu64 " bytes in %u files\n", path, inf.name, inf.totalSize,
               inf.fileCount);
        for (cx_file_index_t i = 0; i < inf.fileCount; ++i)
            printf("  %s %" PRIu64 "\n", inf.files[i].name, inf.files[i].length);
    } else {
        printf("%s: not a torrent (%d)\n", path, err != 0 ? err : static_cast<int>(result));
    }
    cx_metainfoFree(&inf);
    return result == CX_PARSE_OK ? 0 : 1;
}

}  // namespace

// Exit status: the number of files that did not parse.
int main(int argc, char** argv) {
    int failed = 0;
    for (int i = 1; i < argc; ++i)
        failed += parseOne(argv[i]);
    return failed;
}
