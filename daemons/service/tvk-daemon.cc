// tvk-daemon: the app's service daemon. It puts the search sites' settings in order, starts
// the HTTP/FTP download manager's thread and then, once a second, runs the RSS refresh and filter
// passes, the automatic-removal and schedule tool ("utility") while that is switched on, and keeps
// the watch-folder daemon running. A read-only volume stops the torrent daemon and ends it; SIGINT
// or SIGTERM end it after the current pass, with the HTTP/FTP tasks saved.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "daemons/common/daemon-process.h"
#include "daemons/service/service-log.h"
#include "nas/nas.h"
#include "task-library/corvexd-interface.h"
#include "task-library/curl-download.h"
#include "task-library/rss-filter.h"
#include "task-library/rss-update.h"
#include "task-library/search-site.h"
#include "task-library/user-settings.h"

namespace {

constexpr char kAppName[] = "Pelloran";
constexpr char kVersion[] = "0.10.0";
constexpr char kUsageName[] = "tvkmand";
constexpr char kUtilityProgram[] = "/usr/local/Vantorium/pelloran/bin/utility";
constexpr int kPassMs = 1000;
constexpr int kVolumes = 10;
// start-stop-daemon's wait for the torrent daemon when the environment names none.
constexpr long kDefaultStopTimeout = 30;
constexpr long kMaxStopTimeout = 3600;
// A watch-folder daemon that keeps dying is started again after 1, 2, 4 ... seconds, at most
// once a minute; one that has run this long counts as well again.
constexpr long long kMaxRestartDelay = 60;
constexpr long long kSteadySeconds = 60;

volatile sig_atomic_t g_iAutoRemove = 1;
volatile sig_atomic_t g_iServiceRunning = 1;

const int kSteeringSignals[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGCONT, SIGILL, SIGINT, SIGTERM};

// ----------------------------------------------------------------------------- signals

void On_Wake(int) {}
void On_Auto_Remove_On(int) {
    g_iAutoRemove = 1;
}
void On_Auto_Remove_Off(int) {
    g_iAutoRemove = 0;
}
void On_Stop(int) {
    g_iServiceRunning = 0;
}

void Install_Handlers() {
    const T_DAEMON_SIGNAL table[] = {{SIGHUP, On_Wake},
                                     {SIGUSR1, On_Wake},
                                     {SIGUSR2, On_Wake},
                                     {SIGCONT, On_Auto_Remove_On},
                                     {SIGILL, On_Auto_Remove_Off},
                                     {SIGINT, On_Stop},
                                     {SIGTERM, On_Stop}};
    Daemon_Install_Handlers(table, sizeof table / sizeof table[0], 0);
    Service_Log_Catch_Crash();
}

// The steering signals stay blocked while a pass runs and are let in only during the sleep
// between passes (atomically, by ppoll): a signal that comes in the middle of a pass is not
// lost but ends the next sleep at once.
sigset_t Block_Steering_Signals() {
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    for (int sig : kSteeringSignals)
        sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    for (int sig : kSteeringSignals)
        sigdelset(&old, sig);
    return old;
}

void Sleep_Until_Signal(int ms, const sigset_t& open) {
    const timespec wait{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    ppoll(nullptr, 0, &wait, &open);
}

// ----------------------------------------------------------------------------- start

enum class Start { Run, Foreground, Exit };

Start Read_Options(int argc, char** argv) {
    Start start = Start::Run;
    for (int i = 1; i < argc; ++i) {
        if (strcasecmp(argv[i], "-v") == 0) {
            printf("%s daemon Ver. %s\n", kAppName, kVersion);
            return Start::Exit;
        }
        if (strcasecmp(argv[i], "-h") == 0 || strcasecmp(argv[i], "-help") == 0) {
            printf("Usage:\n\t%s -h | -v\n", kUsageName);
            return Start::Exit;
        }
        if (strcasecmp(argv[i], "-debug") == 0)
            start = Start::Foreground;
    }
    return start;
}

// ----------------------------------------------------------------------------- the pass

// A fixed path under the NAS root as one shell word: single-quoted, its own quotes escaped, so
// that a root with blanks or quotes in its path still names the program. "" when too long.
std::string Quoted(const char* fixed_path) {
    char escaped[4096 * 4 + 1];
    if (Escaped_For_Single_Quote_Rounded_String(Nas_Path(fixed_path).c_str(), escaped,
                                                sizeof escaped) != 0)
        return "";
    return std::string("'") + escaped + "'";
}

// STOP_TIMEOUT from the environment when it is a number of seconds, else the default.
long Stop_Timeout() {
    const char* text = getenv("STOP_TIMEOUT");
    if (text == nullptr || *text == '\0' || strspn(text, "0123456789") != strlen(text) ||
        strlen(text) > 4)
        return kDefaultStopTimeout;
    const long seconds = strtol(text, nullptr, 10);
    return seconds > 0 && seconds <= kMaxStopTimeout ? seconds : kDefaultStopTimeout;
}

bool Any_Volume_Readonly() {
    for (int volume = 1; volume <= kVolumes; ++volume)
        if (Is_Volume_Readonly(volume) > 0)
            return true;
    return false;
}

// The torrent daemon must not write to a volume that turned read-only: its result.
int Stop_Torrent_Daemon() {
    const std::string program = Quoted(CX_DAEMON_PROGRAM);
    if (program.empty())
        return -ENAMETOOLONG;
    return Execute_Command(nullptr,
                           "start-stop-daemon --stop --quiet --exec %s --retry %ld --oknodo",
                           program.c_str(), Stop_Timeout());
}

void Run_Utility(const char* command) {
    const std::string program = Quoted(kUtilityProgram);
    if (!program.empty())
        Execute_Command(nullptr, "%s %s", program.c_str(), command);
}

long long Monotonic_Seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// The watch-folder daemon's restarts, spaced out while it keeps dying.
struct Watch_Keeper {
    int attempts = 0;        // starts since it last ran steadily
    long long started = 0;   // when the last start was tried
    long long next_try = 0;  // no start before this
};

long long Restart_Delay(int attempts) {
    long long delay = 1;
    for (int i = 1; i < attempts && delay < kMaxRestartDelay; ++i)
        delay *= 2;
    return delay < kMaxRestartDelay ? delay : kMaxRestartDelay;
}

// Checks the watch-folder daemon and starts it when it is not running and its next try is
// due. A failed start is logged and tried again later: one crash of the watch-folder daemon
// must not end the HTTP/FTP downloads and RSS passes. The check's answer.
int Keep_Watch_Folder_Daemon(Watch_Keeper* keeper) {
    int pid = -1;
    const int check = Check_Process(DEREV_WATCH_PID_FILE, &pid);
    if (check == 0) {
        if (keeper->attempts > 0 && Monotonic_Seconds() - keeper->started >= kSteadySeconds)
            keeper->attempts = 0;
        return 0;
    }
    if (Monotonic_Seconds() < keeper->next_try)
        return check;
    keeper->started = Monotonic_Seconds();
    ++keeper->attempts;
    const int rc = Start_Dropscout_Daemon(&pid);
    const long long delay = Restart_Delay(keeper->attempts);
    keeper->next_try = Monotonic_Seconds() + delay;
    if (rc != 0)
        log_message("dropscout did not start (%d), next try in %lld s\n", rc, delay);
    else if (keeper->attempts > 1)
        log_message("dropscout started again (pid %d)\n", pid);
    return check;
}

int Serve() {
    const sigset_t open = Block_Steering_Signals();
    // Locked or unreadable, the search settings are left for the next start.
    Cx_Search_Site_Upkeep();
    Download_Module_Run();
    Watch_Keeper keeper;
    int last_check = 0;
    while (g_iServiceRunning) {
        if (Any_Volume_Readonly()) {
            const int rc = Stop_Torrent_Daemon();
            log_message("a volume is read-only: torrent daemon stopped (%d), service ends\n", rc);
            Download_Module_Cleanup();
            return rc;
        }
        Download_Module_Update();
        RSS_Module_Update();
        RSS_Filter_Download();
        if (g_iAutoRemove) {
            Run_Utility("auto_remove_task");
            Run_Utility("set_schedule");
        }
        last_check = Keep_Watch_Folder_Daemon(&keeper);
        if (g_iServiceRunning)
            Sleep_Until_Signal(kPassMs, open);
    }
    Download_Module_Cleanup();
    return last_check;
}

}  // namespace

int main(int argc, char** argv) {
    const Start start = Read_Options(argc, argv);
    if (start == Start::Exit)
        return 0;
    Install_Handlers();
    umask(022);
    if (chdir("/") != 0)
        return -errno;
    if (start == Start::Run)
        Daemon_Detach();
    return Serve();
}
