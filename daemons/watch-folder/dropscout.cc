// dropscout: the watch-folder daemon. It watches each user's watch folder (from the per-user
// settings) with inotify and adds every plain file written or moved there as a torrent of the
// user whose entry takes it, then removes the file once added. SIGHUP makes it reload the per-user
// settings, answered by the acknowledgement file; SIGINT, SIGTERM and SIGUSR1 end it. It does not
// fork: its starter runs it in the background.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>

#include "daemons/common/daemon-process.h"
#include "daemons/watch-folder/watch-list.h"
#include "daemons/watch-folder/watch-log.h"
#include "daemons/watch-folder/watch-take.h"
#include "nas/lock.h"
#include "nas/process.h"
#include "nas/root.h"
#include "task-library/user-settings.h"

namespace {

// One copy at a time: two would add each file twice.
constexpr char kInstanceLock[] = "tvk_watch.lck";
constexpr int kWaitMs = 60000;
// inotify's events are read in chunks of this size (room for a whole event of any name).
constexpr size_t kEventChunk = 4112;

volatile sig_atomic_t g_iRunning = 1;
volatile sig_atomic_t g_iReload = 0;
// The signal handlers write a byte here, so that the wait for events wakes on every signal,
// also one that comes just before the wait begins.
int g_wake_fds[2] = {-1, -1};

void Wake() {
    const int saved = errno;
    const char byte = 1;
    if (write(g_wake_fds[1], &byte, 1) < 0) {
        // Full: a wake-up is pending already.
    }
    errno = saved;
}

void On_Reload(int) {
    g_iReload = 1;
    Wake();
}

void On_Stop(int) {
    g_iRunning = 0;
    Wake();
}

void Drain_Wake_Pipe() {
    char bytes[64];
    while (read(g_wake_fds[0], bytes, sizeof bytes) > 0) {
    }
}

// Creates the acknowledgement that the settings hand-shake waits for. One already there (a
// hand-shake that did not take it away) is the same answer.
void Acknowledge_Reload() {
    const std::string ack = Nas_Path(DEREV_WATCH_ACK_FILE);
    const int fd = open(ack.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd >= 0)
        close(fd);
    else if (errno != EEXIST)
        log_message("cannot acknowledge the reload (%d)\n", -errno);
}

// The signals that came since the last look: true while the daemon goes on.
bool Handle_Signals(_T_WATCH_LIST_* list) {
    if (!g_iRunning)
        return false;
    if (g_iReload) {
        // Cleared before the reload: a SIGHUP meanwhile makes one more.
        g_iReload = 0;
        const int rc = Watch_List_Reload(list);
        Acknowledge_Reload();
        log_message("reloaded (%d): %zu watch entries\n", rc, list->entries.size());
    }
    return true;
}

// Handles the files already in the watched folders, answering signals between them: false
// when the daemon is to stop.
bool Take_Present_Files(_T_WATCH_LIST_* list) {
    for (const _T_PRESENT_FILE_& file : Watch_Present_Files(list)) {
        Watch_Take_File(list, file.wd, file.name.c_str());
        if (!Handle_Signals(list))
            return false;
    }
    return true;
}

// Reads one chunk of events and handles each, answering signals between them: false when the
// daemon is to stop.
bool Handle_Events(_T_WATCH_LIST_* list) {
    alignas(struct inotify_event) char chunk[kEventChunk];
    const ssize_t n = read(list->inotify_fd, chunk, sizeof chunk);
    if (n < static_cast<ssize_t>(sizeof(struct inotify_event)))
        return true;
    for (size_t at = 0; at + sizeof(struct inotify_event) <= static_cast<size_t>(n);) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(chunk + at);
        const size_t size = sizeof(struct inotify_event) + event->len;
        if (at + size > static_cast<size_t>(n))
            break;
        at += size;
        if (event->mask & IN_Q_OVERFLOW) {
            log_message("events were lost: looking at every watch folder\n");
            if (!Take_Present_Files(list))
                return false;
        } else if (event->mask & IN_IGNORED) {
            Watch_List_Forget(list, event->wd);
        } else if (event->len > 0 && !(event->mask & IN_ISDIR)) {
            const std::string name(event->name, strnlen(event->name, event->len));
            if (!name.empty())
                Watch_Take_File(list, event->wd, name.c_str());
        }
        if (!Handle_Signals(list))
            return false;
    }
    return true;
}

void Run(_T_WATCH_LIST_* list) {
    for (;;) {
        // Emptied before the flags are looked at: a signal from now on leaves a byte that ends
        // the wait below at once.
        Drain_Wake_Pipe();
        if (!Handle_Signals(list))
            return;
        pollfd waits[2] = {{list->inotify_fd, POLLIN, 0}, {g_wake_fds[0], POLLIN, 0}};
        const int ready = poll(waits, 2, kWaitMs);
        if (ready > 0 && (waits[0].revents & POLLIN) && !Handle_Events(list))
            return;
    }
}

bool Open_Wake_Pipe() {
    return pipe2(g_wake_fds, O_CLOEXEC | O_NONBLOCK) == 0;
}

}  // namespace

int main() {
    Daemon_Fill_Standard_Descriptors();
    // Handlers before the pid file: whoever finds the pid may send SIGHUP at once, and the
    // default action would end the daemon.
    if (!Open_Wake_Pipe())
        return 0;
    const T_DAEMON_SIGNAL handlers[] = {
        {SIGHUP, On_Reload}, {SIGINT, On_Stop}, {SIGTERM, On_Stop}, {SIGUSR1, On_Stop}};
    // SA_RESTART: a reload signal never breaks an add halfway (the wait wakes by the pipe).
    Daemon_Install_Handlers(handlers, sizeof handlers / sizeof handlers[0], SA_RESTART);
    int instance = -1;
    const int locked = Get_File_Lock(kInstanceLock, 0, &instance);
    if (locked == -37) {
        log_message("another dropscout runs\n");
        return 0;
    }
    if (locked != 0)
        log_message("cannot take the instance lock (%d)\n", locked);
    const int pid_rc = Nas_Write_Pid_File(DEREV_WATCH_PID_FILE, getpid());
    if (pid_rc != 0)
        log_message("cannot write the pid file (%d)\n", pid_rc);
    _T_WATCH_LIST_ list;
    list.inotify_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (list.inotify_fd < 0) {
        log_message("watch dir initial fail!\n");
        return 0;
    }
    Watch_List_Reload(&list);
    // Files that arrived while no dropscout ran; from now on files are handled as they come.
    const bool go_on = Take_Present_Files(&list);
    log_message("started: %zu watch entries\n", list.entries.size());
    if (go_on)
        Run(&list);
    Watch_List_Clear(&list);
    close(list.inotify_fd);
    if (instance >= 0)
        Release_File_Lock(instance);
    log_message("stopped\n");
    return 0;
}
