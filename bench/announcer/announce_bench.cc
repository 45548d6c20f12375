// Adds N torrents on one tracker URL to a session, starts them all at once, and prints the
// seconds until every one has announced successfully. "--print-hashes N" prints the torrents'
// info hashes (for opentracker's whitelist).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libcorvex/announcer.h"
#include "libcorvex/bencode.h"
#include "libcorvex/metainfo.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "session_helpers.h"
#include "tracker_helpers.h"

namespace {

// Sets up torrents in a session, then drives the announcer by hand: it gives each torrent its
// tiers, starts them all in one go and polls their tracker stats until the last one succeeds. main
// makes these announcer calls inside onEventThread. Names depend on the index alone, so both modes
// build torrents of the same names for a given count.
std::string nameOf(int i) {
    return "bench" + std::to_string(i);
}

void printHashes(int count) {
    for (int i = 0; i < count; ++i) {
        const std::string meta = trackerMetainfo(nameOf(i), {{"http://127.0.0.1:1/announce"}});
        cx_benc top;
        // Zeroed because cx_metainfoFree below runs even when the load fails and the parse is
        // skipped.
        cx_info info{};
        if (cx_bencLoad(meta.data(), meta.size(), &top, nullptr) == 0 &&
            cx_metainfoParse(nullptr, &top, &info, nullptr, nullptr))
            printf("%s\n", info.hashString);
        cx_metainfoFree(&info);
        cx_bencFree(&top);
    }
}

// Reads only the first tracker of each torrent, which is enough with one URL apiece, and stops at
// the first torrent still waiting. An empty list counts as done.
bool allAnnounced(const std::vector<cx_torrent*>& tors) {
    for (cx_torrent* tor : tors) {
        int n = 0;
        cx_tracker_stat* s = cx_announcerStats(tor, &n);
        const bool ok = n > 0 && s[0].lastAnnounceSucceeded;
        cx_announcerStatsFree(s, n);
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--print-hashes") == 0) {
        printHashes(atoi(argv[2]));
        return 0;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: announce-bench COUNT URL | --print-hashes COUNT\n");
        return 2;
    }
    const int count = atoi(argv[1]);
    const std::string url = argv[2];
    TempDir dir;
    const std::string downloads = dir.file("downloads");
    std::filesystem::create_directories(downloads);
    cx_session* session = startSession(dir.file("config"), 55000);
    if (session == nullptr)
        return 1;
    std::vector<cx_torrent*> tors;
    for (int i = 0; i < count; ++i)
        tors.push_back(addStartedTorrent(session, downloads, trackerMetainfo(nameOf(i), {{url}})));
    // The tiers are made before the clock starts, so the figure covers announcing and not this
    // setup.
    onEventThread(session, [&] {
        for (cx_torrent* tor : tors)
            tor->tiers = cx_announcerAddTorrent(tor, nullptr, nullptr);
    });
    const uint64_t start = cx_time_msec();
    onEventThread(session, [&] {
        for (cx_torrent* tor : tors)
            cx_announcerTorrentStarted(tor);
    });
    bool done = false;
    // Gives up after ten minutes, which prints -1.000 and exits with 1. Polling every 20 ms limits
    // how finely the result can be read.
    while (!done && cx_time_msec() - start < 600000) {
        usleep(20000);
        onEventThread(session, [&] { done = allAnnounced(tors); });
    }
    printf("%.3f\n", done ? (cx_time_msec() - start) / 1000.0 : -1.0);
    // Must come before the session is closed, since it uses session->announcer.
    onEventThread(session, [&] {
        for (cx_torrent* tor : tors)
            cx_announcerRemoveTorrent(session->announcer, tor);
    });
    cx_sessionClose(session);
    return done ? 0 : 1;
}
