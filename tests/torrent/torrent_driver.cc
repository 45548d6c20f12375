// torrent-driver --config-dir DIR [--download-dir DIR] [--paused] [--seconds N] FILE.torrent...
// Starts a session (DHT, local peer discovery and port forwarding off), adds the .torrent files,
// loads the torrents saved in the configuration folder when none are given, runs N seconds
// (default 0) and prints one JSON line per torrent with its state.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

namespace {

struct Options {
    std::string configDir;
    std::string downloadDir;
    bool paused = false;
    int seconds = 0;
    std::vector<std::string> files;
};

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
        else if (!arg.empty() && arg[0] != '-')
            o->files.push_back(arg);
        else
            return false;
    }
    return !o->configDir.empty() && o->seconds >= 0;
}

void addFile(cx_session* session, const Options& o, const std::string& file) {
    cx_ctor* ctor = cx_ctorNew(session);
    if (!o.downloadDir.empty())
        cx_ctorSetDownloadDir(ctor, CX_FORCE, o.downloadDir.c_str());
    cx_ctorSetPaused(ctor, CX_FORCE, o.paused);
    int err = 0;
    if (cx_ctorSetMetainfoFromFile(ctor, file.c_str()) != 0 || cx_torrentNew(ctor, &err) == nullptr)
        fprintf(stderr, "%s: not added (%s)\n", file.c_str(),
                err == CX_PARSE_DUPLICATE ? "duplicate" : "invalid");
    cx_ctorFree(ctor);
}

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
    cx_torrentUnlock(tor);
    int len = 0;
    char* text = cx_bencToStr(&d, CX_FMT_JSON_LEAN, &len);
    // The lean form ends in a line feed of its own.
    if (text != nullptr)
        printf("%s%s", text, len > 0 && text[len - 1] == '\n' ? "" : "\n");
    cx_free(text);
    cx_bencFree(&d);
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

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, &o)) {
        fprintf(stderr,
                "usage: %s --config-dir DIR [--download-dir DIR] [--paused] [--seconds N] "
                "[FILE.torrent...]\n",
                argv[0]);
        return 2;
    }
    cx_benc settings;
    cx_bencInitDict(&settings, 0);
    cx_sessionLoadSettings(&settings, o.configDir.c_str(), "torrent-driver");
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
        cx_free(cx_sessionLoadTorrents(session, ctor, nullptr));
        cx_ctorFree(ctor);
    }
    for (const std::string& file : o.files)
        addFile(session, o, file);
    cx_wait_msec(static_cast<long>(o.seconds) * 1000 + 100);
    PrintAll data{session};
    cx_sessionRunAndWait(session, printAll, &data);
    fflush(stdout);
    cx_sessionClose(session);
    return 0;
}
