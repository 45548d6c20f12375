// Fuzzes the magnet link reader and the metainfo dictionary made from what it reads: the
// dictionary, written out and read back, must parse as metainfo with the link's hash and name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libcorvex/bencode.h"
#include "libcorvex/log.h"
#include "libcorvex/magnet.h"
#include "libcorvex/metainfo.h"
#include "libcorvex/utils.h"

namespace {

void check(bool ok) {
    if (!ok)
        abort();
}

void checkCaps(const cx_magnet_info* info) {
    check(info->trackerCount >= 0 && info->trackerCount <= MAX_TRACKERS);
    check(info->webseedCount >= 0 && info->webseedCount <= MAX_WEBSEEDS);
    for (int i = 0; i < info->trackerCount; ++i)
        check(info->trackers[i] != nullptr);
    for (int i = 0; i < info->webseedCount; ++i)
        check(info->webseeds[i] != nullptr);
}

// What the metadata parser reads from the written-out dictionary.
void checkMetainfo(const cx_magnet_info* info, cx_benc* top) {
    int len = 0;
    char* text = cx_bencToStr(top, CX_FMT_BENC, &len);
    check(text != nullptr);
    cx_benc back;
    check(cx_bencLoad(text, static_cast<size_t>(len), &back, nullptr) == 0);
    cx_free(text);

    cx_info inf{};
    bool hasInfo = true;
    check(cx_metainfoParse(nullptr, &back, &inf, &hasInfo, nullptr));
    check(!hasInfo);
    check(memcmp(inf.hash, info->hash, sizeof inf.hash) == 0);
    check(strcmp(inf.name, info->displayName != nullptr ? info->displayName : inf.hashString) == 0);
    check(inf.trackerCount <= info->trackerCount);
    check(inf.webseedCount <= info->webseedCount);
    cx_metainfoFree(&inf);
    cx_bencFree(&back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cx_setMessageLevel(static_cast<cx_msg_level>(0));
    const std::string link(reinterpret_cast<const char*>(data), size);
    cx_magnet_info* info = cx_magnetParse(link.c_str());
    if (info == nullptr)
        return 0;
    check(link.compare(0, 8, "magnet:?") == 0);
    checkCaps(info);
    cx_benc top;
    cx_magnetCreateMetainfo(info, &top);
    checkMetainfo(info, &top);
    cx_bencFree(&top);
    cx_magnetFree(info);
    return 0;
}
