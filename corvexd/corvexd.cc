// corvexd: the torrent daemon. A session of libcorvex with its RPC server on 127.0.0.1:9999,
// driven by the task library over RPC and by signals: SIGUSR1 saves the settings and then
// acknowledges with a file, SIGTERM and SIGINT close the session (resume files saved) and end.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "libcorvex/bencode.h"
#include "libcorvex/formatter.h"
#include "libcorvex/log.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/utils.h"
#include "nas/process.h"
#include "nas/root.h"

namespace {

const char MY_NAME[] = "corvexd";
const char PID_FILE[] = "/var/run/derev.pid";
const char SIGNAL_ACK_FILE[] = "/tmp/cx_signal.lck";
// In the configuration folder while the daemon runs; removed only by a clean stop.
const char RUNNING_MARKER[] = "corvexd.running";

// The task library's fixed credentials and address; settings.json may name others.
const char RPC_USERNAME[] = "rpcoperator1";
const char RPC_PASSWORD[] = "q7Lm2";
const int RPC_PORT = 9999;
const char RPC_URL[] = "/corvex/";
const char RPC_BIND_ADDRESS[] = "127.0.0.1";

volatile sig_atomic_t g_saveRequested = 0;
volatile sig_atomic_t g_closeRequested = 0;

struct Options {
    std::string configDir;
    std::string logFile;
    bool foreground = false;
    bool watchDir = true;
};

void usage(const char* argv0) {
    fprintf(stderr,
            "usage: %s [--config-dir DIR] [--no-watch-dir] [--logfile FILE] [--foreground]\n",
            argv0);
}

// A fixed path under the NAS root; device files stay as they are.
std::string resolve(const std::string& path) {
    if (path.empty() || path.compare(0, 5, "/dev/") == 0)
        return path;
    return Nas_Path(path);
}

bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--config-dir" && i + 1 < argc) {
            options->configDir = resolve(argv[++i]);
        } else if (arg == "--logfile" && i + 1 < argc) {
            options->logFile = resolve(argv[++i]);
        } else if (arg == "--no-watch-dir") {
            options->watchDir = false;
        } else if (arg == "--foreground") {
            options->foreground = true;
        } else {
            return false;
        }
    }
    if (options->configDir.empty())
        options->configDir = Nas_Path("/usr/local/Vantorium/pelloran/etc");
    return true;
}

void onSaveSignal(int) {
    g_saveRequested = 1;
}

void onCloseSignal(int) {
    g_closeRequested = 1;
}

void installSignals() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onSaveSignal;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = onCloseSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

// Blocks the steering signals in the calling thread, so that the session's threads (which
// inherit the mask) never take them; the main loop waits for them with sigsuspend.
void blockSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGUSR1, SIGTERM, SIGINT})
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

int reopen(int fd, const char* path, int flags) {
    const int opened = open(path, flags | O_CLOEXEC, 0644);
    if (opened < 0)
        return -1;
    const int rc = dup2(opened, fd);
    close(opened);
    return rc < 0 ? -1 : 0;
}

// Standard input and output on /dev/null; standard error (the log) on the log file.
bool redirectStdio(const Options& options) {
    if (reopen(STDIN_FILENO, "/dev/null", O_RDONLY) != 0 ||
        reopen(STDOUT_FILENO, "/dev/null", O_WRONLY) != 0)
        return false;
    if (options.logFile.empty())
        return options.foreground || reopen(STDERR_FILENO, "/dev/null", O_WRONLY) == 0;
    return reopen(STDERR_FILENO, options.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND) == 0;
}

// The usual double fork: the caller (which waits for its command) returns at once, and the
// daemon is no session leader, so it never gets a controlling terminal.
bool detach() {
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid > 0)
        _exit(0);
    if (setsid() < 0)
        return false;
    pid = fork();
    if (pid < 0)
        return false;
    if (pid > 0)
        _exit(0);
    return chdir("/") == 0;
}

void putDefault(cx_benc* d, const char* key, const char* value) {
    if (cx_bencDictFind(d, key) == nullptr)
        cx_bencDictAddStr(d, key, value);
}

// The daemon's own defaults under the library's: served to the task library on its fixed
// address with its credentials. The DHT, local peer discovery and port mapping keep the
// library's defaults (on, off, on): a NAS needs the DHT for magnet links without trackers and a
// mapped port for peers behind its router.
void addDaemonDefaults(cx_benc* d) {
    cx_bencDictAddBool(d, CX_PREFS_KEY_RPC_ENABLED, true);
    cx_bencDictAddInt(d, CX_PREFS_KEY_RPC_PORT, RPC_PORT);
    putDefault(d, CX_PREFS_KEY_RPC_URL, RPC_URL);
    putDefault(d, CX_PREFS_KEY_RPC_BIND_ADDRESS, RPC_BIND_ADDRESS);
    putDefault(d, CX_PREFS_KEY_RPC_USERNAME, RPC_USERNAME);
    putDefault(d, CX_PREFS_KEY_RPC_PASSWORD, RPC_PASSWORD);
    cx_bencDictAddBool(d, CX_PREFS_KEY_RPC_AUTH_REQUIRED, true);
    cx_bencDictAddBool(d, CX_PREFS_KEY_RPC_WHITELIST_ENABLED, false);
}

struct Daemon {
    Options options;
    cx_benc settings;
    cx_session* session = nullptr;
    // Set on the session's event thread by the "session-close" method.
    std::atomic<bool> closeRequested{false};
};

cx_rpc_callback_status onRpc(cx_session*, cx_rpc_callback_type type, struct cx_torrent*,
                             void* user_data) {
    auto* daemon = static_cast<Daemon*>(user_data);
    if (type == CX_RPC_SESSION_CLOSE)
        daemon->closeRequested = true;
    return CX_RPC_OK;
}

void saveSettings(Daemon* daemon) {
    cx_sessionSaveSettings(daemon->session, daemon->options.configDir.c_str(), &daemon->settings);
}

void acknowledgeSave() {
    const std::string ack = Nas_Path(SIGNAL_ACK_FILE);
    const int fd = open(ack.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        cx_nerr(MY_NAME, "Couldn't create %s: %s", ack.c_str(), strerror(errno));
    else
        close(fd);
}

std::string markerPath(const Daemon* daemon) {
    return daemon->options.configDir + "/" + RUNNING_MARKER;
}

// Whether the last run ended without a clean stop (the marker is still there); the marker is
// then made for this run, on disk before any torrent changes.
bool takeRunningMarker(const Daemon* daemon) {
    const std::string path = markerPath(daemon);
    struct stat st;
    const bool unclean = lstat(path.c_str(), &st) == 0;
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        cx_nerr(MY_NAME, "Couldn't create %s: %s", path.c_str(), strerror(errno));
        return unclean;
    }
    fsync(fd);
    close(fd);
    cx_syncFolder(daemon->options.configDir.c_str());
    return unclean;
}

void dropRunningMarker(const Daemon* daemon) {
    unlink(markerPath(daemon).c_str());
    cx_syncFolder(daemon->options.configDir.c_str());
}

void loadTorrents(Daemon* daemon) {
    cx_ctor* ctor = cx_ctorNew(daemon->session);
    int count = 0;
    struct cx_torrent** torrents = cx_sessionLoadTorrents(daemon->session, ctor, &count);
    cx_free(torrents);
    cx_ctorFree(ctor);
    cx_ninf(MY_NAME, "Loaded %d torrents", count);
}

// The steering signals stay blocked and are taken here with sigtimedwait, so that saving and
// closing run on this thread and never inside a handler.
void run(Daemon* daemon) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGUSR1, SIGTERM, SIGINT})
        sigaddset(&set, sig);
    while (!g_closeRequested && !daemon->closeRequested) {
        if (g_saveRequested) {
            g_saveRequested = 0;
            saveSettings(daemon);
            acknowledgeSave();
        }
        if (!g_closeRequested && !g_saveRequested) {
            // Wakes on a steering signal, or after a moment for the RPC notifications.
            struct timespec timeout = {0, 200 * 1000 * 1000};
            siginfo_t info;
            const int sig = sigtimedwait(&set, &info, &timeout);
            if (sig == SIGUSR1)
                g_saveRequested = 1;
            else if (sig == SIGTERM || sig == SIGINT)
                g_closeRequested = 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Daemon daemon;
    if (!parseOptions(argc, argv, &daemon.options)) {
        usage(argv[0]);
        return 2;
    }
    (void)daemon.options.watchDir;  // this daemon has no watch folder of its own
    installSignals();
    if (!daemon.options.foreground && !detach()) {
        fprintf(stderr, "%s: couldn't detach: %s\n", MY_NAME, strerror(errno));
        return 1;
    }
    if (!redirectStdio(daemon.options))
        return 1;
    // A second daemon on the same files would overwrite the first one's resume files.
    int running = -1;
    if (Check_Process(PID_FILE, &running) == 0 && running != getpid()) {
        fprintf(stderr, "%s: already running as process %d\n", MY_NAME, running);
        return 1;
    }
    mkdir(daemon.options.configDir.c_str(), 0755);
    // Written at once, so that a starter that waits for the pid file never starts a second one.
    const int pidRc = Nas_Write_Pid_File(PID_FILE, getpid());
    if (pidRc != 0)
        fprintf(stderr, "%s: couldn't write the pid file: %s\n", MY_NAME, strerror(-pidRc));
    blockSignals();

    // The units session-get reports, as the task library formats them.
    cx_formatter_mem_init(1024, "KiB", "MiB", "GiB", "TiB");
    cx_formatter_size_init(1000, "kB", "MB", "GB", "TB");
    cx_formatter_speed_init(1000, "kB/s", "MB/s", "GB/s", "TB/s");
    cx_bencInitDict(&daemon.settings, 0);
    addDaemonDefaults(&daemon.settings);
    if (!cx_sessionLoadSettings(&daemon.settings, daemon.options.configDir.c_str(), MY_NAME))
        cx_nerr(MY_NAME, "Couldn't read the settings in %s", daemon.options.configDir.c_str());
    // RPC is served once the saved torrents are back: a client never sees an empty list just
    // because it asked during the start.
    bool rpcEnabled = true;
    cx_bencDictFindBool(&daemon.settings, CX_PREFS_KEY_RPC_ENABLED, &rpcEnabled);
    cx_bencDictAddBool(&daemon.settings, CX_PREFS_KEY_RPC_ENABLED, false);
    daemon.session =
        cx_sessionInit(MY_NAME, daemon.options.configDir.c_str(), false, &daemon.settings);
    cx_sessionSetRPCCallback(daemon.session, onRpc, &daemon);
    if (takeRunningMarker(&daemon)) {
        cx_ninf(MY_NAME, "%s",
                "Not stopped cleanly: data the resume files do not claim is checked");
        cx_sessionSetUncleanStart(daemon.session, true);
    }
    loadTorrents(&daemon);
    cx_bencDictAddBool(&daemon.settings, CX_PREFS_KEY_RPC_ENABLED, rpcEnabled);
    if (rpcEnabled)
        cx_sessionSetRPCEnabled(daemon.session, true);

    cx_ninf(MY_NAME, "%s", "Started");

    run(&daemon);

    cx_ninf(MY_NAME, "%s", "Closing session");
    saveSettings(&daemon);
    cx_sessionClose(daemon.session);
    dropRunningMarker(&daemon);
    cx_bencFree(&daemon.settings);
    unlink(Nas_Path(PID_FILE).c_str());
    return 0;
}
