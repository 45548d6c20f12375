// A session for the hostile-peer tests, steered line by line on its standard input so that a
// test can look at the engine between the hostile peer's moves:
//
//   hostile-driver --config DIR --port N
//
//   add FILE DIR      adds a .torrent with its data in DIR, waits until it runs
//   magnet URI DIR    adds a magnet link (no metadata yet)
//   peer ID ADDR:PORT gives torrent ID a peer address, as a tracker would
//   state             the engine's memory and, per torrent, its counters, connected peers
//                     and the addresses it would still hand out or connect to
//
// Each command is answered with one JSON line; the session closes when the input ends.
#include <arpa/inet.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
// Selects the counter in heapBytes: the sanitizer replaces malloc, so glibc's own statistics would
// not describe the engine's heap.
#define HOSTILE_ASAN 1
#endif

namespace {

struct Options {
    std::string config;
    int port = 51413;
};

[[noreturn]] void usage() {
    fprintf(stderr, "usage: hostile-driver --config DIR --port N\n");
    exit(2);
}

// Options come as name and value pairs. With the program name, whole pairs make argc odd:
// "--config DIR --port 6000" gives 5. The loop leaves a last name without a value unread, and the
// check after it catches that by the even argc.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--config")
            o.config = value;
        else if (arg == "--port")
            o.port = atoi(value.c_str());
        else
            usage();
    }
    if (o.config.empty() || argc % 2 == 0)
        usage();
    return o;
}

// Nothing is sought beyond the peers a test names; encryption is preferred, plaintext taken.
cx_session* startSession(const Options& o) {
    cx_benc settings;
    cx_bencInitDict(&settings, 0);
    cx_sessionLoadSettings(&settings, o.config.c_str(), nullptr);
    // Set after the load: loading later could bring back values stored in the config directory.
    for (const char* off :
         {"dht-enabled", "lpd-enabled", "pex-enabled", "port-forwarding-enabled", "utp-enabled"})
        cx_bencDictAddBool(&settings, off, false);
    cx_bencDictAddInt(&settings, "peer-port", o.port);
    cx_bencDictAddInt(&settings, "encryption", CX_ENCRYPTION_PREFERRED);
    cx_session* session = cx_sessionInit("hostile-driver", o.config.c_str(), false, &settings);
    cx_bencFree(&settings);
    return session;
}

// ---- JSON output -------------------------------------------------------------------------------

std::string quoted(const char* text) {
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20 || *p >= 0x7f) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", *p);
            out += esc;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out + "\"";
}

std::string boolText(bool b) {
    return b ? "true" : "false";
}

// The flush is needed because output to a pipe is buffered in full: a test waiting for its answer
// before sending the next command would wait forever.
void reply(const std::string& json) {
    printf("%s\n", json.c_str());
    fflush(stdout);
}

// Failures are answered on standard output too, so the test still reads one line per command and
// tells them by the "failed" key.
void replyError(const std::string& what) {
    reply("{\"failed\": " + quoted(what.c_str()) + "}");
}

// ---- memory ------------------------------------------------------------------------------------

// Bytes the allocator holds for live blocks: what the engine keeps, whatever the sanitizer's
// quarantine of freed blocks adds to the resident size.
unsigned long long heapBytes() {
#ifdef HOSTILE_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    // Large blocks are mapped on their own and are missing from uordblks; hblkhd adds them.
    return info.uordblks + info.hblkhd;
#endif
}

// The second field of statm is the resident size in pages: 2500 pages of 4096 bytes give 10240000.
// A file that cannot be opened or parsed gives 0.
unsigned long long residentBytes() {
    unsigned long long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "re");
    if (f == nullptr)
        return 0;
    if (fscanf(f, "%llu %llu", &pages, &resident) != 2)
        resident = 0;
    fclose(f);
    return resident * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}

// ---- state -------------------------------------------------------------------------------------

std::string peerRows(cx_torrent* tor) {
    int count = 0;
    // The array is this function's to free, with the same count, once the rows have copied what
    // they need.
    cx_peer_stat* peers = cx_torrentPeers(tor, &count);
    std::string rows;
    for (int i = 0; i < count; ++i) {
        const cx_peer_stat& p = peers[i];
        char numbers[160];
        // Only numbers go through the fixed buffer. The address, client name and flags are
        // appended as strings, so their length cannot cut the JSON short.
        snprintf(numbers, sizeof(numbers),
                 "\"port\": %u, \"progress\": %.4f, \"pendingReqsToClient\": %d, "
                 "\"pendingReqsToPeer\": %d",
                 static_cast<unsigned>(p.port), static_cast<double>(p.progress),
                 p.pendingReqsToClient, p.pendingReqsToPeer);
        rows += std::string(i > 0 ? ", " : "") + "{\"address\": " + quoted(p.addr) + ", " +
                numbers + ", \"client\": " + quoted(p.client) +
                ", \"flags\": " + quoted(p.flagStr) +
                ", \"encrypted\": " + boolText(p.isEncrypted) +
                ", \"incoming\": " + boolText(p.isIncoming) +
                ", \"interested\": " + boolText(p.peerIsInterested) + "}";
    }
    cx_torrentPeersFree(peers, count);
    return "[" + rows + "]";
}

// The addresses the manager would still connect to or hand out (banned ones are not).
std::string knownAddresses(cx_torrent* tor) {
    cx_pex* pex = nullptr;
    const int count = cx_peerMgrGetPeers(tor, &pex, 0, CX_PEERS_INTERESTING, 1000);
    std::string rows;
    for (int i = 0; i < count; ++i) {
        char text[64];
        // Only the address is written, without its port.
        cx_address_to_string_with_buf(&pex[i].addr, text, sizeof(text));
        rows += std::string(i > 0 ? ", " : "") + quoted(text);
    }
    cx_free(pex);
    return "[" + rows + "]";
}

std::string torrentState(cx_torrent* tor) {
    const cx_stat* st = cx_torrentStat(tor);
    char numbers[320];
    // With five counters of 20 digits the text comes to about 260 characters, which fits. A new
    // field needs the size checked again, since snprintf would cut the JSON without a word.
    snprintf(numbers, sizeof(numbers),
             "\"id\": %d, \"activity\": %d, \"percentDone\": %.6f, \"haveValid\": %llu, "
             "\"haveUnchecked\": %llu, \"corruptEver\": %llu, \"downloadedEver\": %llu, "
             "\"uploadedEver\": %llu",
             cx_torrentId(tor), static_cast<int>(st->activity),
             static_cast<double>(st->percentDone), static_cast<unsigned long long>(st->haveValid),
             static_cast<unsigned long long>(st->haveUnchecked),
             static_cast<unsigned long long>(st->corruptEver),
             static_cast<unsigned long long>(st->downloadedEver),
             static_cast<unsigned long long>(st->uploadedEver));
    return std::string("{") + numbers + ", \"error\": " + quoted(st->errorString) +
           ", \"peers\": " + peerRows(tor) + ", \"known\": " + knownAddresses(tor) + "}";
}

std::string sessionState(const std::vector<cx_torrent*>& torrents) {
    char numbers[96];
    // Memory is measured before the torrent rows are built, so their text does not count in the
    // figures.
    snprintf(numbers, sizeof(numbers), "\"heap\": %llu, \"rss\": %llu", heapBytes(),
             residentBytes());
    std::string rows;
    for (size_t i = 0; i < torrents.size(); ++i)
        rows += std::string(i > 0 ? ", " : "") + torrentState(torrents[i]);
    return std::string("{") + numbers + ", \"torrents\": [" + rows + "]}";
}

// ---- commands ----------------------------------------------------------------------------------

bool isRunning(cx_torrent* tor) {
    // Stopped, queued or checking torrents do not count as running.
    const int activity = cx_torrentStat(tor)->activity;
    return activity == CX_STATUS_DOWNLOAD || activity == CX_STATUS_SEED;
}

// Any kind but "magnet" is read as a file path. Returns null when the source does not parse or the
// torrent is refused. Otherwise it blocks until the torrent runs or about 30 seconds pass (1500
// waits of 20 ms), and returns the torrent in both cases; the activity in the reply tells which it
// was.
cx_torrent* addTorrent(cx_session* session, const std::string& kind, const std::string& source,
                       const std::string& dir) {
    cx_ctor* ctor = cx_ctorNew(session);
    const int parsed = kind == "magnet" ? cx_ctorSetMetainfoFromMagnetLink(ctor, source.c_str())
                                        : cx_ctorSetMetainfoFromFile(ctor, source.c_str());
    cx_torrent* tor = nullptr;
    if (parsed == 0) {
        cx_ctorSetDownloadDir(ctor, CX_FORCE, dir.c_str());
        cx_ctorSetPaused(ctor, CX_FORCE, false);
        tor = cx_torrentNew(ctor, nullptr);
    }
    // Freed on both paths, whether or not the source parsed.
    cx_ctorFree(ctor);
    // Running once its data is checked.
    for (int waited = 0; tor != nullptr && !isRunning(tor) && waited < 30000; waited += 20)
        cx_wait_msec(20);
    return tor;
}

bool addPeer(cx_torrent* tor, const std::string& where) {
    // The last colon separates the port, so IPv6 needs no brackets: "2001:db8::1:6881" is
    // 2001:db8::1 with port 6881.
    const size_t colon = where.rfind(':');
    if (colon == std::string::npos)
        return false;
    cx_pex pex{};
    // The port in a cx_pex is in network order.
    pex.port = htons(static_cast<uint16_t>(atoi(where.c_str() + colon + 1)));
    if (!cx_address_from_string(&pex.addr, where.substr(0, colon).c_str()))
        return false;
    cx_peerMgrAddPex(tor, CX_PEER_FROM_TRACKER, &pex, -1);
    return true;
}

cx_torrent* torrentById(const std::vector<cx_torrent*>& torrents, const std::string& id) {
    // IDs are compared as text, so "01" does not find torrent 1 and a word that is no number finds
    // nothing.
    for (cx_torrent* tor : torrents)
        if (std::to_string(cx_torrentId(tor)) == id)
            return tor;
    return nullptr;
}

// Each path replies exactly once. The word count is part of the match, so "state now" ends as an
// unknown command. words must not be empty, which main checks.
void runCommand(cx_session* session, std::vector<cx_torrent*>& torrents,
                const std::vector<std::string>& words) {
    const std::string& verb = words[0];
    if ((verb == "add" || verb == "magnet") && words.size() == 3) {
        cx_torrent* tor = addTorrent(session, verb, words[1], words[2]);
        if (tor == nullptr)
            return replyError("cannot add " + words[1]);
        // Only torrents that were added get in, so the lookups and the state reply never meet a
        // null pointer.
        torrents.push_back(tor);
        return reply(torrentState(tor));
    }
    if (verb == "peer" && words.size() == 3) {
        cx_torrent* tor = torrentById(torrents, words[1]);
        // The order matters: addPeer runs only when the torrent was found.
        if (tor == nullptr || !addPeer(tor, words[2]))
            return replyError("no torrent " + words[1] + " or a bad address " + words[2]);
        return reply("{\"ok\": true}");
    }
    if (verb == "state" && words.size() == 1)
        return reply(sessionState(torrents));
    replyError("unknown command " + verb);
}

// Runs of spaces separate words and there is no quoting, so a path with a space in it falls into
// two words.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
        const size_t end = line.find(' ', at);
        // For the last word end is npos: substr then takes the rest of the line, and the next
        // search, starting at npos, finds nothing and ends the loop.
        words.push_back(line.substr(at, end == std::string::npos ? end : end - at));
        at = end;
    }
    return words;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    cx_session* session = startSession(o);
    std::vector<cx_torrent*> torrents;
    // Sent once the session exists, so a test can wait for this line before its first command.
    reply("{\"ready\": true}");
    std::string line;
    // Commands run one after another on this thread: while an add waits for its torrent, later
    // lines stay unread in the input. Blank lines get no answer.
    while (std::getline(std::cin, line)) {
        const std::vector<std::string> words = split(line);
        if (!words.empty())
            runCommand(session, torrents, words);
    }
    // Reached when the input ends, so a test stops the driver by closing its standard input.
    cx_sessionClose(session);
    return 0;
}
