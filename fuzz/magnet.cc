// Fuzzes the magnet link reader and the metainfo dictionary made from what it reads.
#include <cstdint>
#include <string>

#include "libcorvex/bencode.h"
#include "libcorvex/magnet.h"
#include "libcorvex/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string link(reinterpret_cast<const char*>(data), size);
    cx_magnet_info* info = cx_magnetParse(link.c_str());
    if (info == nullptr)
        return 0;
    cx_benc top;
    cx_magnetCreateMetainfo(info, &top);
    int len = 0;
    cx_free(cx_bencToStr(&top, CX_FMT_BENC, &len));
    cx_bencFree(&top);
    cx_magnetFree(info);
    return 0;
}
