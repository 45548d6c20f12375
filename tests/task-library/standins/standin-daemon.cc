// A stand-in for the daemons the task library signals and starts (torrent daemon, file-handling
// daemon, service daemon, watch-folder daemon). Tests copy it to a daemon's program path under
// the NAS root; it acts by the name it runs under and records what it receives:
//   /tmp/standin/<name>.log    one line a signal: "parent SIGHUP" or "worker SIGHUP"
//   /tmp/standin/<name>.ready  written once the signal handlers are in place
// Control files the test may create beforehand:
//   /tmp/standin/<name>.workers   fork one worker running the same program (a daemon's child)
//   /tmp/standin/<name>.nopid     never write the pid file
//   /tmp/standin/<name>.slowpid   write the pid file only 1.5 seconds after the start
//   /tmp/standin/<name>.mute      (dropscout) never acknowledge a reload
// corvexd and dropscout write their pid files; dropscout acknowledges SIGHUP by creating
// "/tmp/tvk_watch.up_exit" and logs whether the per-user file's lock was held meanwhile.
// SIGTERM ends it (removing its pid file).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "nas/lock.h"
#include "nas/process.h"
#include "nas/root.h"

namespace {

const int kSignals[] = {SIGHUP, SIGUSR1, SIGINT, SIGILL, SIGCONT, SIGTERM};
volatile sig_atomic_t g_pending[NSIG];

void On_Signal(int signo) {
    g_pending[signo] = 1;
}

std::string g_name;
std::string g_role = "parent";

std::string Standin_File(const char* suffix) {
    return Nas_Path("/tmp/standin/" + g_name + suffix);
}

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

void Append(const std::string& path, const std::string& line) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) < 0)
        perror("standin: log");
    close(fd);
}

const char* Pid_File() {
    if (g_name == "corvexd")
        return "/var/run/derev.pid";
    if (g_name == "dropscout")
        return "/var/run/tvk_watch.pid";
    return nullptr;
}

void Acknowledge_Reload() {
    int fd = -1;
    const bool held = Get_File_Lock("/usr/local/Vantorium/pelloran/etc/tvk_user.json", 0, &fd) != 0;
    if (!held)
        Release_File_Lock(fd);
    Append(Standin_File(".log"), held ? "lock held" : "lock free");
    if (Exists(Standin_File(".mute")))
        return;
    Append(Nas_Path("/tmp/tvk_watch.up_exit"), "");
}

void Handle(int signo) {
    Append(Standin_File(".log"), g_role + " SIG" + sigabbrev_np(signo));
    if (signo == SIGHUP && g_name == "dropscout" && g_role == "parent")
        Acknowledge_Reload();
    if (signo == SIGTERM) {
        if (g_role == "parent" && Pid_File() != nullptr)
            unlink(Nas_Path(Pid_File()).c_str());
        _exit(0);
    }
}

}  // namespace

int main() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 1;
    exe[n] = '\0';
    g_name = strrchr(exe, '/') + 1;

    sigset_t handled;
    sigemptyset(&handled);
    for (int signo : kSignals) {
        struct sigaction sa {};
        sa.sa_handler = On_Signal;
        sigaction(signo, &sa, nullptr);
        sigaddset(&handled, signo);
    }
    sigset_t waiting;
    sigprocmask(SIG_BLOCK, &handled, &waiting);

    if (Exists(Standin_File(".workers"))) {
        const pid_t child = fork();
        if (child == 0)
            g_role = "worker";
        else if (child > 0)
            Append(Standin_File(".worker-pid"), std::to_string(child));
    }
    if (g_role == "parent") {
        if (Exists(Standin_File(".slowpid")))
            usleep(1500000);
        if (Pid_File() != nullptr && !Exists(Standin_File(".nopid")))
            Nas_Write_Pid_File(Pid_File(), getpid());
        Append(Standin_File(".ready"), std::to_string(getpid()));
    }
    for (;;) {
        sigsuspend(&waiting);
        for (int signo : kSignals) {
            if (g_pending[signo]) {
                g_pending[signo] = 0;
                Handle(signo);
            }
        }
    }
}
