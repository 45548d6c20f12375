#include "tracker_helpers.h"

#include <stdint.h>

#include "libcorvex/bencode.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

std::string trackerMetainfo(const std::string& name,
                            const std::vector<std::vector<std::string>>& tiers) {
    cx_benc top;
    cx_bencInitDict(&top, 3);
    cx_bencDictAddStr(&top, "announce", tiers[0][0].c_str());
    cx_benc* list = cx_bencDictAddList(&top, "announce-list", tiers.size());
    for (const auto& tier : tiers) {
        cx_benc* t = cx_bencListAddList(list, tier.size());
        for (const std::string& url : tier)
            cx_bencListAddStr(t, url.c_str());
    }
    cx_benc* info = cx_bencDictAddDict(&top, "info", 4);
    cx_bencDictAddInt(info, "length", 40000);
    cx_bencDictAddStr(info, "name", name.c_str());
    cx_bencDictAddInt(info, "piece length", 32768);
    const std::string hashes(40, 'x');
    cx_bencDictAddRaw(info, "pieces", hashes.data(), hashes.size());
    int len = 0;
    char* text = cx_bencToStr(&top, CX_FMT_BENC, &len);
    std::string out(text, static_cast<size_t>(len));
    cx_free(text);
    cx_bencFree(&top);
    return out;
}

cx_torrent* addStartedTorrent(cx_session* session, const std::string& downloads,
                              const std::string& metainfo) {
    cx_ctor* ctor = cx_ctorNew(session);
    cx_ctorSetMetainfo(ctor, reinterpret_cast<const uint8_t*>(metainfo.data()), metainfo.size());
    cx_ctorSetDownloadDir(ctor, CX_FORCE, downloads.c_str());
    cx_ctorSetPaused(ctor, CX_FORCE, false);
    cx_torrent* tor = cx_torrentNew(ctor, nullptr);
    cx_ctorFree(ctor);
    return tor;
}
