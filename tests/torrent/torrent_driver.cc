// torrent-driver --config-dir DIR [--download-dir DIR] [--paused] [--seconds N]
//                [--feed SOURCE-DIR [--block-delay-us N]] [--check] [--commands] FILE.torrent...
// Starts a session (DHT, local peer discovery and port forwarding off), adds the .torrent files,
// loads the torrents saved in the configuration folder when none are given, runs N seconds
// (default 0) and prints one JSON line per torrent with its state, its trackers as the
// announcer reports them and the peer addresses it knows.
// --commands: then reads commands from standard input, one a line, until its end: "stop" stops
// every torrent, "print" prints the lines at once.
// --feed: the missing pieces of every torrent, in random order, are read from a complete copy
// of the data in SOURCE-DIR and handed over block by block as if they came from peers; the
// resume file is saved after every piece. --check: once verifications are done, every piece
// counted complete is hashed from disk; "badPieces" counts those that fail.
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "libcorvex/announcer.h"
#include "libcorvex/bencode.h"
#include "libcorvex/inout.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

namespace {

// File-wide because cx_sessionRunAndWait hands printAll a single pointer and printTorrent takes
// only the torrent. It has to be set before the first print, which can come as early as a "print"
// command.
bool g_check = false;

// The parsed command line. The defaults stand for options not given; an empty feedDir means no
// feeding, and blockDelayUs has an effect only while feeding.
struct Options {
    std::string configDir;
    std::string downloadDir;
    bool paused = false;
    int seconds = 0;
    std::string feedDir;
    int blockDelayUs = 0;
    bool check = false;
    bool commands = false;
    std::vector<std::string> files;
};

// An option that needs a value takes the next word whatever it looks like. As the last word it
// matches no branch, and since it begins with '-' it is not taken for a file either, so
// "--seconds" at the end makes the whole parse fail.
bool parseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--config-dir" && hasValue)
            o->configDir = argv[++i];
        else if (arg == "--download-dir" && hasValue)
            o->downloadDir = argv[++i];
        else if (arg == "--seconds" && hasValue)
            o->seconds = atoi(argv[++i]);
        else if (arg == "--paused")
            o->paused = true;
        else if (arg == "--feed" && hasValue)
            o->feedDir = argv[++i];
        else if (arg == "--block-delay-us" && hasValue)
            o->blockDelayUs = atoi(argv[++i]);
        else if (arg == "--check")
            o->check = true;
        else if (arg == "--commands")
            o->commands = true;
        else if (!arg.empty() && arg[0] != '-')
            o->files.push_back(arg);
        else
            return false;
    }
    // The configuration folder is the one thing required. An empty file list is valid, as main
    // then loads the saved torrents. atoi turns a word without digits into 0, so only a negative
    // count is refused here.
    return !o->configDir.empty() && o->seconds >= 0;
}

// A file that cannot be added is reported on stderr and skipped, so the remaining files are still
// tried.
void addFile(cx_session* session, const Options& o, const std::string& file) {
    cx_ctor* ctor = cx_ctorNew(session);
    if (!o.downloadDir.empty())
        cx_ctorSetDownloadDir(ctor, CX_FORCE, o.downloadDir.c_str());
    cx_ctorSetPaused(ctor, CX_FORCE, o.paused);
    int err = 0;
    // When the file cannot be loaded, cx_torrentNew is never reached and err keeps its 0, which
    // prints as "invalid". Only a duplicate is told apart.
    if (cx_ctorSetMetainfoFromFile(ctor, file.c_str()) != 0 || cx_torrentNew(ctor, &err) == nullptr)
        fprintf(stderr, "%s: not added (%s)\n", file.c_str(),
                err == CX_PARSE_DUPLICATE ? "duplicate" : "invalid");
    cx_ctorFree(ctor);
}

// The array from cx_torrentTrackers is this function's to release, with the same count, once the
// list is filled.
void addTrackerStats(cx_benc* d, const cx_torrent* tor) {
    int count = 0;
    cx_tracker_stat* stats = cx_torrentTrackers(tor, &count);
    cx_benc* list = cx_bencDictAddList(d, "trackerStats", static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        cx_benc* t = cx_bencListAddDict(list, 7);
        cx_bencDictAddStr(t, "announce", stats[i].announce);
        cx_bencDictAddBool(t, "hasAnnounced", stats[i].hasAnnounced);
        cx_bencDictAddStr(t, "lastAnnounceResult", stats[i].lastAnnounceResult);
        cx_bencDictAddInt(t, "lastAnnouncePeerCount", stats[i].lastAnnouncePeerCount);
        cx_bencDictAddInt(t, "seederCount", stats[i].seederCount);
        cx_bencDictAddInt(t, "leecherCount", stats[i].leecherCount);
        cx_bencDictAddInt(t, "downloadCount", stats[i].downloadCount);
    }
    cx_torrentTrackersFree(stats, count);
}

// The addresses the peer manager was given, as "address:port" and whether each is a seed.
void addKnownPeers(cx_benc* d, const cx_torrent* tor) {
    // The vector is sized first so that the peer manager has 200 slots to write into, then cut to
    // the number it returned. A torrent with more known peers shows at most 200.
    std::vector<cx_pex> pex(200);
    pex.resize(cx_peerMgrKnownPeers(tor, pex.data(), pex.size()));
    cx_benc* list = cx_bencDictAddList(d, "knownPeers", pex.size());
    for (const cx_pex& p : pex) {
        cx_benc* peer = cx_bencListAddDict(list, 2);
        // The port is kept in network byte order, so the bytes 1A E1 must pass through ntohs to
        // print as 6881.
        const std::string where =
            std::string(cx_address_to_string(&p.addr)) + ":" + std::to_string(ntohs(p.port));
        cx_bencDictAddStr(peer, "address", where.c_str());
        cx_bencDictAddBool(peer, "seed", (p.flags & ADDED_F_SEED_FLAG) != 0);
    }
}

// Gathers one torrent's state in a dictionary and prints it as a single JSON line. The lock covers
// the fields read straight from the torrent and its completion; it is released before the tracker,
// peer and disk work that follows.
void printTorrent(cx_torrent* tor) {
    cx_benc d;
    cx_bencInitDict(&d, 12);
    cx_torrentLock(tor);
    cx_bencDictAddInt(&d, "id", cx_torrentId(tor));
    cx_bencDictAddStr(&d, "name", cx_torrentName(tor));
    cx_bencDictAddStr(&d, "hashString", tor->info.hashString);
    cx_bencDictAddInt(&d, "activity", cx_torrentGetActivity(tor));
    cx_bencDictAddInt(&d, "error", tor->error);
    cx_bencDictAddStr(&d, "errorString", tor->errorString);
    cx_bencDictAddInt(&d, "queuePosition", tor->queuePosition);
    cx_bencDictAddStr(&d, "downloadDir", cx_torrentGetDownloadDir(tor));
    cx_bencDictAddInt(&d, "totalSize", static_cast<int64_t>(tor->info.totalSize));
    cx_bencDictAddInt(&d, "sizeWhenDone",
                      static_cast<int64_t>(cx_cpSizeWhenDone(&tor->completion)));
    cx_bencDictAddInt(&d, "leftUntilDone",
                      static_cast<int64_t>(cx_cpLeftUntilDone(&tor->completion)));
    cx_bencDictAddInt(&d, "haveValid", static_cast<int64_t>(cx_cpHaveValid(&tor->completion)));
    cx_bencDictAddReal(&d, "percentDone", cx_cpPercentDone(&tor->completion));
    cx_bencDictAddInt(&d, "completeness", tor->completeness);
    int have = 0;
    for (cx_piece_index_t p = 0; p < tor->info.pieceCount; ++p)
        have += cx_cpPieceIsComplete(&tor->completion, p);
    cx_bencDictAddInt(&d, "havePieces", have);
    cx_torrentUnlock(tor);
    addTrackerStats(&d, tor);
    addKnownPeers(&d, tor);
    // The key is present only with --check. Pieces not counted complete are passed over: with 7 of
    // 10 pieces complete and one of those 7 altered on disk, havePieces is 7 and badPieces is 1.
    if (g_check) {
        int bad = 0;
        for (cx_piece_index_t p = 0; p < tor->info.pieceCount; ++p)
            if (cx_cpPieceIsComplete(&tor->completion, p) && !cx_ioTestPiece(tor, p))
                ++bad;
        cx_bencDictAddInt(&d, "badPieces", bad);
    }
    int len = 0;
    char* text = cx_bencToStr(&d, CX_FMT_JSON_LEAN, &len);
    // The lean form ends in a line feed of its own.
    if (text != nullptr)
        printf("%s%s", text, len > 0 && text[len - 1] == '\n' ? "" : "\n");
    cx_free(text);
    cx_bencFree(&d);
}

// ---- feeding ------------------------------------------------------------------------------

// The bytes of (piece, offset, length) read from the complete copy in dir; false on a failure.
bool readFromCopy(const cx_torrent* tor, const std::string& dir, cx_piece_index_t piece,
                  uint32_t offset, uint32_t length, uint8_t* out) {
    // Position in the torrent's data as one run of bytes across all files. It is widened to 64
    // bits before multiplying, since large torrents pass 4 GiB. Piece 2 of 32768 bytes at offset
    // 100 gives 65636.
    uint64_t pos = static_cast<uint64_t>(piece) * tor->info.pieceSize + offset;
    for (cx_file_index_t i = 0; i < tor->info.fileCount && length > 0; ++i) {
        const cx_file* f = &tor->info.files[i];
        // Skips files that end at or before pos, empty ones included. After a file has been read
        // to its end, pos equals the start of the next, so inFile is 0 there.
        if (pos >= f->offset + f->length)
            continue;
        const uint64_t inFile = pos - f->offset;
        // A piece may span files. With a first file of 50000 bytes, piece 1 of 32768 bytes takes
        // 17232 bytes from it and the other 15536 from what follows.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, f->length - inFile));
        const std::string path = dir + "/" + f->name;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        // A short read counts as a failure, so a copy whose file is smaller than the torrent says
        // is not passed on as data.
        const bool ok = pread(fd, out, n, static_cast<off_t>(inFile)) == static_cast<ssize_t>(n);
        close(fd);
        if (!ok)
            return false;
        out += n;
        pos += n;
        length -= n;
    }
    // Bytes still wanted after the last file mean the range ran past the end of the torrent.
    return length == 0;
}

// Passed between the calling thread and the callbacks run by cx_sessionRunAndWait. It needs no
// lock because the caller waits until the callback is done. findMissing fills missing and
// verified; givePiece reads piece and bytes. The torrent is held by id and looked up again in each
// callback.
struct Feed {
    cx_session* session;
    int id;
    cx_piece_index_t piece;
    int blockDelayUs;
    std::vector<uint8_t> bytes;
    std::vector<cx_piece_index_t> missing;
    bool verified;
};

void findMissing(void* vfeed) {
    auto* f = static_cast<Feed*>(vfeed);
    cx_torrent* tor = cx_torrentFindFromId(f->session, f->id);
    // A torrent that is gone counts as verified with nothing missing, so the loops that poll this
    // end instead of waiting forever.
    f->verified = tor == nullptr || tor->verifyState == CX_VERIFY_NONE;
    // The same Feed is polled repeatedly; without clearing, each round would add its pieces again.
    f->missing.clear();
    for (cx_piece_index_t p = 0; tor != nullptr && p < tor->info.pieceCount; ++p)
        if (!cx_cpPieceIsComplete(&tor->completion, p))
            f->missing.push_back(p);
}

// One piece on the event thread, block by block, then the resume file is saved.
void givePiece(void* vfeed) {
    auto* f = static_cast<Feed*>(vfeed);
    cx_torrent* tor = cx_torrentFindFromId(f->session, f->id);
    if (tor == nullptr)
        return;
    // The last block of a piece may be shorter: 40000 bytes in blocks of 16384 go over as 16384,
    // 16384 and 7232.
    for (uint32_t off = 0; off < f->bytes.size(); off += tor->blockSize) {
        const uint32_t len = std::min(tor->blockSize, static_cast<uint32_t>(f->bytes.size()) - off);
        cx_torrentGotBlock(tor, f->piece, off, len, f->bytes.data() + off);
        // This sleep is on the event thread, so the delay also holds up the session's other
        // events.
        if (f->blockDelayUs > 0)
            usleep(static_cast<useconds_t>(f->blockDelayUs));
    }
    cx_torrentSetDirty(tor);
    cx_torrentSave(tor);
}

// Waits until verification is over, since the completion may change until then, and uses the list
// from that last round. Pieces are read from the copy on the calling thread and only handed over
// on the event thread.
void feedTorrent(cx_session* session, cx_torrent* tor, const Options& o) {
    Feed f{session, cx_torrentId(tor), 0, o.blockDelayUs, {}, {}, false};
    do {
        cx_sessionRunAndWait(session, findMissing, &f);
        if (!f.verified)
            usleep(10000);
    } while (!f.verified);
    // Seeding with the process id makes the order vary from run to run.
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    std::shuffle(f.missing.begin(), f.missing.end(), rng);
    for (cx_piece_index_t piece : f.missing) {
        f.piece = piece;
        // Sized anew for every piece because the last one may be shorter; givePiece takes its
        // length from this vector.
        f.bytes.resize(cx_torPieceCountBytes(tor, piece));
        if (!readFromCopy(tor, o.feedDir, piece, 0, static_cast<uint32_t>(f.bytes.size()),
                          f.bytes.data())) {
            fprintf(stderr, "cannot read piece %u from %s\n", piece, o.feedDir.c_str());
            // One unreadable piece ends the feeding of this torrent only; main goes on to the
            // next.
            return;
        }
        cx_sessionRunAndWait(session, givePiece, &f);
    }
}

// Borrows findMissing for its verified flag and ignores the list of pieces. Torrents are waited
// for one after another.
void waitForChecks(cx_session* session) {
    for (cx_torrent* tor = cx_torrentNext(session, nullptr); tor != nullptr;
         tor = cx_torrentNext(session, tor)) {
        Feed f{session, cx_torrentId(tor), 0, 0, {}, {}, false};
        do {
            cx_sessionRunAndWait(session, findMissing, &f);
            if (!f.verified)
                usleep(10000);
        } while (!f.verified);
    }
}

struct PrintAll {
    cx_session* session;
};

void printAll(void* vdata) {
    auto* data = static_cast<PrintAll*>(vdata);
    for (cx_torrent* tor = cx_torrentNext(data->session, nullptr); tor != nullptr;
         tor = cx_torrentNext(data->session, tor))
        printTorrent(tor);
}

void printAllNow(cx_session* session) {
    PrintAll data{session};
    cx_sessionRunAndWait(session, printAll, &data);
    // Standard output to a pipe is buffered in full, so without the flush a program that sent
    // "print" would wait for lines still held here.
    fflush(stdout);
}

// Runs the commands of standard input until its end.
void runCommands(cx_session* session) {
    char line[256];
    while (fgets(line, sizeof(line), stdin) != nullptr) {
        // Cuts at the first CR or LF, so both line endings work, as does a last line with none.
        const std::string command(line, strcspn(line, "\r\n"));
        if (command == "stop") {
            for (cx_torrent* tor = cx_torrentNext(session, nullptr); tor != nullptr;
                 tor = cx_torrentNext(session, tor))
                cx_torrentStop(tor);
        } else if (command == "print") {
            printAllNow(session);
        } else if (!command.empty()) {
            fprintf(stderr, "unknown command: %s\n", command.c_str());
        }
    }
}

}  // namespace

// Returns 2 for a bad command line and 1 when the session does not start. Files not added, failed
// feeds and bad pieces still end in 0, so a caller has to read the output.
int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, &o)) {
        fprintf(stderr,
                "usage: %s --config-dir DIR [--download-dir DIR] [--paused] [--seconds N] "
                "[--feed SOURCE-DIR [--block-delay-us N]] [--check] [--commands] "
                "[FILE.torrent...]\n",
                argv[0]);
        return 2;
    }
    cx_benc settings;
    cx_bencInitDict(&settings, 0);
    cx_sessionLoadSettings(&settings, o.configDir.c_str(), "torrent-driver");
    // Set after the loading so that these three override whatever the configuration folder has
    // saved.
    cx_bencDictAddBool(&settings, CX_PREFS_KEY_DHT_ENABLED, false);
    cx_bencDictAddBool(&settings, CX_PREFS_KEY_LPD_ENABLED, false);
    cx_bencDictAddBool(&settings, CX_PREFS_KEY_PORT_FORWARDING, false);
    cx_session* session = cx_sessionInit("torrent-driver", o.configDir.c_str(), false, &settings);
    cx_bencFree(&settings);
    if (session == nullptr) {
        fprintf(stderr, "session did not start\n");
        return 1;
    }
    if (o.files.empty()) {
        cx_ctor* ctor = cx_ctorNew(session);
        cx_ctorSetPaused(ctor, CX_FORCE, o.paused);
        // Only the returned array is freed; the torrents are reached later through cx_torrentNext.
        cx_free(cx_sessionLoadTorrents(session, ctor, nullptr));
        cx_ctorFree(ctor);
    }
    for (const std::string& file : o.files)
        addFile(session, o, file);
    g_check = o.check;
    if (!o.feedDir.empty())
        for (cx_torrent* tor = cx_torrentNext(session, nullptr); tor != nullptr;
             tor = cx_torrentNext(session, tor))
            feedTorrent(session, tor, o);
    if (o.check)
        waitForChecks(session);
    if (o.commands)
        runCommands(session);
    // Counted from the end of feeding, checks and commands. The extra 100 ms apply even with 0
    // seconds: 3 seconds wait 3100 ms.
    cx_wait_msec(static_cast<long>(o.seconds) * 1000 + 100);
    printAllNow(session);
    cx_sessionClose(session);
    return 0;
}
