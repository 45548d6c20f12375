// Runs one torrent of a session against other programs' peers, for the transfer tests in the
// peer lab: downloads it from the peers given, or seeds it to whoever connects.
//
//   peer-driver --config DIR --torrent FILE --download-dir DIR [--mode clear|preferred|required]
//               [--port N] [--peer ADDR:PORT]... [--lpd 0|1] [--exit-when-complete]
//               [--seconds N] [--utp] [--log FILE]
//
// --utp turns uTP on (the lab's sessions run TCP only otherwise). --log FILE writes the
// session's trace (handshakes, dials, uTP) and its messages to FILE in place of standard error.
// Prints "ready" once the torrent's data is checked and the torrent runs, then one JSON line a
// second with the torrent's state and its peers; ends when its standard input closes, after
// --seconds, or (with --exit-when-complete) once the torrent is complete.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/formatter.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "tests/kit/lab_session.h"

namespace {

struct Options {
    std::string config, torrent, downloadDir, mode = "preferred", log;
    int port = 51413;
    std::vector<std::string> peers;
    bool exitWhenComplete = false;
    bool utp = false;
    bool lpd = false;  // local peer discovery, off in the lab unless asked for
    int seconds = 0;
    int movePort = 0;  // a peer port to move to once the torrent runs
};

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: peer-driver --config DIR --torrent FILE --download-dir DIR "
            "[--mode clear|preferred|required] [--port N] [--peer ADDR:PORT]... "
            "[--lpd 0|1] [--exit-when-complete] [--seconds N] [--utp] [--log FILE] "
            "[--move-port N]\n");
    exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--exit-when-complete" || arg == "--utp") {
            (arg == "--utp" ? o.utp : o.exitWhenComplete) = true;
            continue;
        }
        if (i + 1 >= argc)
            usage();
        const std::string value = argv[++i];
        if (arg == "--config")
            o.config = value;
        else if (arg == "--torrent")
            o.torrent = value;
        else if (arg == "--download-dir")
            o.downloadDir = value;
        else if (arg == "--mode")
            o.mode = value;
        else if (arg == "--port")
            o.port = atoi(value.c_str());
        else if (arg == "--peer")
            o.peers.push_back(value);
        else if (arg == "--seconds")
            o.seconds = atoi(value.c_str());
        else if (arg == "--lpd")
            o.lpd = value == "1";
        else if (arg == "--log")
            o.log = value;
        else if (arg == "--move-port")
            o.movePort = atoi(value.c_str());
        else
            usage();
    }
    if (o.config.empty() || o.torrent.empty() || o.downloadDir.empty())
        usage();
    return o;
}

cx_session* startSession(const Options& o) {
    cx_benc settings;
    cx_bencInitDict(&settings, 0);
    labSettings(&settings, o.config.c_str(), o.port, o.mode.c_str());
    if (o.utp)
        cx_bencDictAddBool(&settings, CX_PREFS_KEY_UTP_ENABLED, true);
    cx_bencDictAddBool(&settings, "lpd-enabled", o.lpd);
    cx_session* session = cx_sessionInit("peer-driver", o.config.c_str(), false, &settings);
    cx_bencFree(&settings);
    return session;
}

void printState(cx_torrent* tor, double seconds) {
    const cx_stat* st = cx_torrentStat(tor);
    int count = 0;
    cx_peer_stat* peers = cx_torrentPeers(tor, &count);
    std::string list;
    for (int i = 0; i < count; ++i) {
        char row[512];
        snprintf(row, sizeof(row),
                 "%s{\"address\": \"%s\", \"client\": \"%s\", \"flags\": \"%s\", "
                 "\"encrypted\": %s, \"incoming\": %s, \"pendingToPeer\": %d, "
                 "\"rateToClient\": %.0f}",
                 i > 0 ? ", " : "", peers[i].addr, peers[i].client, peers[i].flagStr,
                 peers[i].isEncrypted ? "true" : "false", peers[i].isIncoming ? "true" : "false",
                 peers[i].pendingReqsToPeer, peers[i].rateToClient_KBps);
        list += row;
    }
    cx_torrentPeersFree(peers, count);
    printf(
        "{\"seconds\": %.2f, \"activity\": %d, \"percentDone\": %.6f, \"haveValid\": %llu, "
        "\"downloadedEver\": %llu, \"uploadedEver\": %llu, \"corruptEver\": %llu, "
        "\"peersConnected\": %d, \"peersSendingToUs\": %d, \"peersGettingFromUs\": %d, "
        "\"error\": \"%s\", \"peers\": [%s]}\n",
        seconds, st->activity, st->percentDone, static_cast<unsigned long long>(st->haveValid),
        static_cast<unsigned long long>(st->downloadedEver),
        static_cast<unsigned long long>(st->uploadedEver),
        static_cast<unsigned long long>(st->corruptEver), st->peersConnected, st->peersSendingToUs,
        st->peersGettingFromUs, st->errorString, list.c_str());
    fflush(stdout);
}

// The session's trace goes to standard error (CX_DEBUG_FD 2), read once when the first line is
// logged: so standard error becomes the file before the session starts.
bool openLog(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror(path.c_str());
        return false;
    }
    const bool moved = dup2(fd, STDERR_FILENO) == STDERR_FILENO;
    close(fd);
    if (!moved)
        return false;
    setenv("CX_DEBUG_FD", "2", 1);
    cx_setMessageLevel(CX_MSG_DBG);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    if (!o.log.empty() && !openLog(o.log))
        return 2;
    cx_formatter_speed_init(1000, "kB/s", "MB/s", "GB/s", "TB/s");
    cx_session* session = startSession(o);
    cx_torrent* tor = labTorrentStart(session, o.torrent.c_str(), o.downloadDir.c_str());
    if (tor == nullptr) {
        fprintf(stderr, "peer-driver: cannot add %s\n", o.torrent.c_str());
        cx_sessionClose(session);
        return 1;
    }
    labWaitRunning(tor);
    if (o.movePort > 0) {
        cx_sessionSetPeerPort(session, o.movePort);
        while (cx_sessionGetPeerPort(session) != o.movePort)
            cx_wait_msec(10);
    }
    for (const std::string& peer : o.peers)
        if (!labAddPeer(tor, peer.c_str()))
            fprintf(stderr, "peer-driver: %s is no address and port\n", peer.c_str());
    printf("ready\n");
    fflush(stdout);
    const uint64_t start = cx_time_msec();
    uint64_t nextPrint = start;
    int printedPeers = 0;
    int rc = 0;
    for (;;) {
        const uint64_t now = cx_time_msec();
        const double seconds = static_cast<double>(now - start) / 1000.0;
        const cx_stat* st = cx_torrentStat(tor);
        const bool complete = st->percentDone >= 1.0f;
        // A line at once when peers come or go, too: a fast transfer can begin and end between
        // two lines of the second's beat, and the tests read who was connected from the lines.
        if (now >= nextPrint || st->peersConnected != printedPeers ||
            (complete && o.exitWhenComplete)) {
            printedPeers = st->peersConnected;
            printState(tor, seconds);
            nextPrint = now + 1000;
        }
        if ((complete && o.exitWhenComplete) || labStdinClosed())
            break;
        if (o.seconds > 0 && seconds >= o.seconds) {
            rc = 3;
            break;
        }
        cx_wait_msec(20);
    }
    printState(tor, static_cast<double>(cx_time_msec() - start) / 1000.0);
    cx_sessionClose(session);
    return rc;
}
