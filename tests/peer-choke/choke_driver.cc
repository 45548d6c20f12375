// Runs one torrent of a session against black-box peers in the peer lab and shows how it chokes,
// rates and closes them: every few milliseconds one JSON line with each connected peer's choke
// and interest state, its flag string and the peer manager's clock, which the test moves.
//
//   choke-driver --config DIR --torrent FILE --download-dir DIR [--mode clear|preferred|required]
//                [--port N] [--peer ADDR:PORT]... [--upload-slots N] [--peer-limit N]
//                [--pex 0|1] [--sample-ms N] [--seconds N]
//
// Prints "ready" once the torrent runs. Commands on standard input, one a line:
//   advance N   moves the peer manager's clock N seconds ahead of the session's (answered by
//               {"advanced": offset, "clock": now} once it is in force)
// Ends when standard input closes or after --seconds.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/formatter.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "tests/kit/lab_session.h"

namespace {

struct Options {
    std::string config, torrent, downloadDir, mode = "preferred";
    int port = 51413;
    std::vector<std::string> peers;
    int uploadSlots = 14;
    int peerLimit = 60;
    bool pex = true;
    int sampleMs = 100;
    int seconds = 600;
};

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: choke-driver --config DIR --torrent FILE --download-dir DIR "
            "[--mode clear|preferred|required] [--port N] [--peer ADDR:PORT]... "
            "[--upload-slots N] [--peer-limit N] [--pex 0|1] [--sample-ms N] [--seconds N]\n");
    exit(2);
}

int positive(const std::string& text) {
    char* end = nullptr;
    const long n = strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || n < 0 || n > 1000000)
        usage();
    return static_cast<int>(n);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--config")
            o.config = value;
        else if (name == "--torrent")
            o.torrent = value;
        else if (name == "--download-dir")
            o.downloadDir = value;
        else if (name == "--mode")
            o.mode = value;
        else if (name == "--port")
            o.port = positive(value);
        else if (name == "--peer")
            o.peers.push_back(value);
        else if (name == "--upload-slots")
            o.uploadSlots = positive(value);
        else if (name == "--peer-limit")
            o.peerLimit = positive(value);
        else if (name == "--pex")
            o.pex = positive(value) != 0;
        else if (name == "--sample-ms")
            o.sampleMs = std::max(10, positive(value));
        else if (name == "--seconds")
            o.seconds = positive(value);
        else
            usage();
    }
    if (argc % 2 == 0 || o.config.empty() || o.torrent.empty() || o.downloadDir.empty())
        usage();
    return o;
}

// ---- the moved clock ---------------------------------------------------------------------------

// The session's own cached clock plus an offset the test moves; read on the event thread.
std::atomic<time_t> clockOffset{0};

time_t movedClock(void*) {
    return cx_time() + clockOffset.load();
}

// ---- the session -------------------------------------------------------------------------------

cx_session* startSession(const Options& o) {
    cx_benc settings;
    cx_bencInitDict(&settings, 0);
    labSettings(&settings, o.config.c_str(), o.port, o.mode.c_str());
    cx_bencDictAddBool(&settings, CX_PREFS_KEY_PEX_ENABLED, o.pex);
    cx_bencDictAddInt(&settings, CX_PREFS_KEY_UPLOAD_SLOTS_PER_TORRENT, o.uploadSlots);
    cx_bencDictAddInt(&settings, CX_PREFS_KEY_PEER_LIMIT_TORRENT, o.peerLimit);
    cx_session* session = cx_sessionInit("choke-driver", o.config.c_str(), false, &settings);
    cx_bencFree(&settings);
    return session;
}

// ---- output ------------------------------------------------------------------------------------

std::string jsonText(const char* text) {
    std::string out = "\"";
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += *p;
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += *p;
        }
    }
    return out + "\"";
}

// One peer as a JSON object: where, who, the flag string and the flags behind it.
std::string peerJson(const cx_peer_stat& p) {
    char row[512];
    snprintf(row, sizeof(row),
             "{\"addr\": \"%s:%u\", \"client\": %s, \"flags\": \"%s\", \"from\": %u, "
             "\"peerIsChoked\": %d, \"peerIsInterested\": %d, \"clientIsChoked\": %d, "
             "\"clientIsInterested\": %d, \"isIncoming\": %d, \"isEncrypted\": %d, "
             "\"isSeed\": %d, \"isUploadingTo\": %d, \"isDownloadingFrom\": %d, "
             "\"progress\": %.4f}",
             p.addr, static_cast<unsigned>(p.port), jsonText(p.client).c_str(), p.flagStr,
             static_cast<unsigned>(p.from), p.peerIsChoked, p.peerIsInterested, p.clientIsChoked,
             p.clientIsInterested, p.isIncoming, p.isEncrypted, p.isSeed, p.isUploadingTo,
             p.isDownloadingFrom, static_cast<double>(p.progress));
    return row;
}

void printSample(cx_torrent* tor, double seconds) {
    const cx_stat* st = cx_torrentStat(tor);
    int count = 0;
    cx_peer_stat* peers = cx_torrentPeers(tor, &count);
    std::string list;
    for (int i = 0; i < count; ++i)
        list += (i > 0 ? ", " : "") + peerJson(peers[i]);
    cx_torrentPeersFree(peers, count);
    printf("{\"seconds\": %.3f, \"clock\": %lld, \"percentDone\": %.6f, \"peers\": [%s]}\n",
           seconds, static_cast<long long>(cx_peerMgrTime(tor->session)),
           static_cast<double>(st->percentDone), list.c_str());
    fflush(stdout);
}

// ---- commands ----------------------------------------------------------------------------------

// Reads what standard input has; returns false once it closed. Whole lines go to `lines`.
bool readCommands(std::string* pending, std::vector<std::string>* lines) {
    pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return true;
    char buf[512];
    const ssize_t n = read(0, buf, sizeof(buf));
    if (n <= 0)
        return false;
    pending->append(buf, static_cast<size_t>(n));
    for (size_t eol; (eol = pending->find('\n')) != std::string::npos;) {
        lines->push_back(pending->substr(0, eol));
        pending->erase(0, eol + 1);
    }
    return true;
}

void runCommand(cx_session* session, const std::string& line) {
    const std::string advance = "advance ";
    if (line.compare(0, advance.size(), advance) == 0) {
        clockOffset += positive(line.substr(advance.size()));
        printf("{\"advanced\": %lld, \"clock\": %lld}\n",
               static_cast<long long>(clockOffset.load()),
               static_cast<long long>(cx_peerMgrTime(session)));
        fflush(stdout);
    } else {
        fprintf(stderr, "choke-driver: unknown command \"%s\"\n", line.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parseOptions(argc, argv);
    cx_formatter_speed_init(1000, "kB/s", "MB/s", "GB/s", "TB/s");
    cx_session* session = startSession(o);
    cx_peerMgrSetClock(session->peerMgr, movedClock, nullptr);
    cx_torrent* tor = labTorrentStart(session, o.torrent.c_str(), o.downloadDir.c_str());
    if (tor == nullptr) {
        fprintf(stderr, "choke-driver: cannot add %s\n", o.torrent.c_str());
        cx_sessionClose(session);
        return 1;
    }
    labWaitRunning(tor);
    for (const std::string& peer : o.peers)
        if (!labAddPeer(tor, peer.c_str()))
            fprintf(stderr, "choke-driver: bad peer %s\n", peer.c_str());
    printf("ready\n");
    fflush(stdout);

    const uint64_t start = cx_time_msec();
    std::string pending;
    int rc = 0;
    for (;;) {
        const double seconds = static_cast<double>(cx_time_msec() - start) / 1000.0;
        printSample(tor, seconds);
        std::vector<std::string> lines;
        const bool open = readCommands(&pending, &lines);
        for (const std::string& line : lines)
            runCommand(session, line);
        if (!open)
            break;
        if (seconds >= o.seconds) {
            rc = 3;
            break;
        }
        cx_wait_msec(o.sampleMs);
    }
    cx_sessionClose(session);
    return rc;
}
