/*
 * Builds one-file test torrents with trackers, adds them to a session and steers them through
 * their first start. The bytes from trackerMetainfo go into addTorrent, and a torrent added paused
 * is then brought to the running state by startAndWait. Torrent state is polled under the
 * torrent's lock, while tiers are swapped in a job on the event thread.
 */
#include "tracker_helpers.h"

#include <stdint.h>
#include <unistd.h>

#include <functional>

#include "libcorvex/bencode.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "session_helpers.h"

std::string trackerMetainfo(const std::string& name,
                            const std::vector<std::vector<std::string>>& tiers) {
    cx_benc top;
    cx_bencInitDict(&top, 3);
    // The first URL of the first tier is read unchecked, so tiers must hold at least one tier with
    // at least one URL.
    cx_bencDictAddStr(&top, "announce", tiers[0][0].c_str());
    cx_benc* list = cx_bencDictAddList(&top, "announce-list", tiers.size());
    for (const auto& tier : tiers) {
        cx_benc* t = cx_bencListAddList(list, tier.size());
        for (const std::string& url : tier)
            cx_bencListAddStr(t, url.c_str());
    }
    cx_benc* info = cx_bencDictAddDict(&top, "info", 4);
    // 40000 bytes in pieces of 32768 make two pieces, the second of 7232 bytes, hence 40 filler
    // bytes below: 20 for each SHA-1 hash.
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

cx_torrent* addTorrent(cx_session* session, const std::string& downloads,
                       const std::string& metainfo, bool paused) {
    cx_ctor* ctor = cx_ctorNew(session);
    cx_ctorSetMetainfo(ctor, reinterpret_cast<const uint8_t*>(metainfo.data()), metainfo.size());
    cx_ctorSetDownloadDir(ctor, CX_FORCE, downloads.c_str());
    cx_ctorSetPaused(ctor, CX_FORCE, paused);
    cx_torrent* tor = cx_torrentNew(ctor, nullptr);
    cx_ctorFree(ctor);
    return tor;
}

cx_torrent* addStartedTorrent(cx_session* session, const std::string& downloads,
                              const std::string& metainfo) {
    return addTorrent(session, downloads, metainfo, false);
}

namespace {

// Polls pred (read under the torrent's lock) every 10 ms; false once seconds have passed.
bool waitFor(const cx_torrent* tor, const std::function<bool()>& pred, int seconds) {
    // The check precedes the sleep, so seconds of 0 still polls once.
    for (int i = 0; i <= seconds * 100; ++i) {
        cx_torrentLock(tor);
        const bool done = pred();
        cx_torrentUnlock(tor);
        if (done)
            return true;
        usleep(10000);
    }
    return false;
}

}  // namespace

bool startAndWait(cx_session* session, cx_torrent* tor, int seconds) {
    onEventThread(session, [] {});  // the first verification has been handed over
    // Without the empty job above, CX_VERIFY_NONE could be read before verification had begun.
    // Both waits get the full seconds.
    if (!waitFor(
            tor, [&] { return tor->verifyState == CX_VERIFY_NONE; }, seconds))
        return false;
    cx_torrentStartNow(tor);
    if (!waitFor(
            tor, [&] { return tor->isRunning; }, seconds))
        return false;
    onEventThread(session, [] {});  // the start step, handed over before, has run
    return true;
}

void replaceTiers(cx_session* session, cx_torrent* tor, cx_tracker_callback callback,
                  void* callbackData) {
    onEventThread(session, [&] {
        // Removal comes first because the next line overwrites tor->tiers.
        cx_announcerRemoveTorrent(session->announcer, tor);
        tor->tiers = cx_announcerAddTorrent(tor, callback, callbackData);
    });
}
