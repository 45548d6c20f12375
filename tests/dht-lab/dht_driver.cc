// Runs one torrent of a session whose only source of peers is the DHT, in a peer of the lab:
// its first nodes come from the configuration folder's "dht.bootstrap" file.
//
//   dht-driver --config DIR --torrent FILE --download-dir DIR [--port N]
//
// Prints "ready" once the torrent runs, then one JSON line every half second with the time,
// the share done, the peers connected that the DHT gave, and the DHT's IPv4 status; ends when
// its standard input closes.
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "libcorvex/bencode.h"
#include "libcorvex/cx-dht.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "tests/kit/lab_session.h"

namespace {

struct Options {
    std::string config, torrent, downloadDir;
    int port = 51413;
};

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: dht-driver --config DIR --torrent FILE --download-dir DIR [--port N]\n");
    exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--config")
            o.config = value;
        else if (arg == "--torrent")
            o.torrent = value;
        else if (arg == "--download-dir")
            o.downloadDir = value;
        else if (arg == "--port")
            o.port = atoi(value.c_str());
        else
            usage();
    }
    if (o.config.empty() || o.torrent.empty() || o.downloadDir.empty())
        usage();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    cx_benc settings;
    cx_bencInitDict(&settings, 0);
    labSettings(&settings, o.config.c_str(), o.port, "preferred");
    cx_bencDictAddBool(&settings, "dht-enabled", true);
    cx_bencDictAddStr(&settings, "dht-bootstrap-host", "");
    cx_session* session = cx_sessionInit("dht-driver", o.config.c_str(), false, &settings);
    cx_bencFree(&settings);
    cx_torrent* tor = labTorrentStart(session, o.torrent.c_str(), o.downloadDir.c_str());
    if (tor == nullptr) {
        fprintf(stderr, "dht-driver: cannot add %s\n", o.torrent.c_str());
        cx_sessionClose(session);
        return 1;
    }
    labWaitRunning(tor);
    printf("ready\n");
    fflush(stdout);
    const uint64_t start = cx_time_msec();
    while (!labStdinClosed()) {
        const cx_stat* st = cx_torrentStat(tor);
        int nodes = 0;
        const cx_dht_status status = cx_dhtStatus(session, AF_INET, &nodes);
        printf(
            "{\"seconds\": %.2f, \"percentDone\": %.6f, \"dhtPeers\": %d, "
            "\"peersConnected\": %d, \"dht\": \"%s\", \"nodes\": %d}\n",
            static_cast<double>(cx_time_msec() - start) / 1000.0, st->percentDone,
            st->peersFrom[CX_PEER_FROM_DHT], st->peersConnected, cx_dhtPrintableStatus(status),
            nodes);
        fflush(stdout);
        cx_wait_msec(500);
    }
    cx_sessionClose(session);
    return 0;
}
