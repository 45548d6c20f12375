// Fuzzes the metadata parser on .torrent bytes through the constructor, and checks what it
// promises: the "info" bytes it keeps are exactly the dictionary it holds, and an accepted
// torrent's sizes add up and its file names stay below the download directory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "libcorvex/bencode.h"
#include "libcorvex/log.h"
#include "libcorvex/metainfo.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/utils.h"

namespace {

void check(bool ok) {
    if (!ok)
        abort();
}

bool sameBencode(cx_benc* a, cx_benc* b) {
    int lenA = 0;
    int lenB = 0;
    char* textA = cx_bencToStr(a, CX_FMT_BENC, &lenA);
    char* textB = cx_bencToStr(b, CX_FMT_BENC, &lenB);
    const bool same = lenA == lenB && memcmp(textA, textB, static_cast<size_t>(lenA)) == 0;
    cx_free(textA);
    cx_free(textB);
    return same;
}

void checkInfoBytes(cx_ctor* ctor) {
    cx_benc* meta = nullptr;
    cx_benc* info = nullptr;
    check(cx_ctorGetMetainfo(ctor, &meta) == 0);
    const bool hasInfo = cx_bencDictFindDict(meta, "info", &info);
    const uint8_t* bytes = nullptr;
    size_t len = 0;
    check(cx_ctorGetInfoBytes(ctor, &bytes, &len) == hasInfo);
    if (!hasInfo)
        return;
    cx_benc parsed;
    char* end = nullptr;
    check(cx_bencLoad(bytes, len, &parsed, &end) == 0);
    check(end == reinterpret_cast<const char*>(bytes) + len);
    check(sameBencode(&parsed, info));
    cx_bencFree(&parsed);
}

// Every component of a file name is a real name: the file stays below the download folder.
bool isSafePath(const char* name) {
    const std::filesystem::path path(name);
    if (path.is_absolute() || path.empty())
        return false;
    for (const std::filesystem::path& part : path) {
        const std::string& text = part.native();
        if (text.empty() || text == "." || text == "..")
            return false;
    }
    return std::string_view(name).find("//") == std::string_view::npos &&
           std::string_view(name).back() != '/';
}

void checkInfo(const cx_info& inf) {
    uint64_t total = 0;
    for (cx_file_index_t i = 0; i < inf.fileCount; ++i) {
        check(isSafePath(inf.files[i].name));
        total += inf.files[i].length;
    }
    check(total == inf.totalSize);
    if (inf.fileCount > 0)
        check(inf.totalSize / inf.pieceSize + (inf.totalSize % inf.pieceSize != 0) ==
              inf.pieceCount);
    check(strlen(inf.hashString) == 40);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cx_setMessageLevel(static_cast<cx_msg_level>(0));
    cx_ctor* ctor = cx_ctorNew(nullptr);
    if (cx_ctorSetMetainfo(ctor, data, size) == 0) {
        checkInfoBytes(ctor);
        cx_info inf{};
        if (cx_torrentParse(ctor, &inf) == CX_PARSE_OK)
            checkInfo(inf);
        cx_metainfoFree(&inf);
    }
    cx_ctorFree(ctor);
    return 0;
}
