/*
 * Start-up and signal helpers for daemon processes. Detaching forks, starts a new session and
 * closes descriptors 0 to 2, then relies on the descriptor filler to put /dev/null there, so that
 * files opened later don't land on them. Handlers are installed from a table, and a guard object
 * blocks a set of signals for as long as it lives.
 */
#include "daemons/common/daemon-process.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

void Daemon_Fill_Standard_Descriptors(void) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor is fd itself: the ones below it are open by now.
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0)
            return;
        if (null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

void Daemon_Detach(void) {
    const pid_t pid = fork();
    // The parent sees the low eight bits of the status: EAGAIN, 11 on Linux, arrives as 245.
    if (pid < 0)
        exit(-errno);
    if (pid > 0)
        exit(0);
    if (setsid() < 0)
        exit(-errno);
    close(0);
    close(1);
    close(2);
    Daemon_Fill_Standard_Descriptors();
}

int Daemon_Has_Option(int argc, char** argv, const char* option) {
    for (int i = 1; i < argc; ++i)
        if (strcasecmp(argv[i], option) == 0)
            return 1;
    return 0;
}

void Daemon_Install_Handlers(const T_DAEMON_SIGNAL* table, size_t count, int flags) {
    for (size_t i = 0; i < count; ++i) {
        struct sigaction action {};
        action.sa_handler = table[i].handler;
        action.sa_flags = flags;
        sigemptyset(&action.sa_mask);
        sigaction(table[i].sig, &action, nullptr);
    }
    // Set after the table, so it overrides a SIGPIPE row there; writes to a closed pipe then fail
    // with EPIPE.
    signal(SIGPIPE, SIG_IGN);
}

void Daemon_Log_Prefix(char* out, size_t size) {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    snprintf(out, size, "[ %04d/%02d/%02d %02d:%02d:%02d ] ", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

Daemon_Signals_Held::Daemon_Signals_Held(const int* signals, size_t count) {
    sigset_t set;
    sigemptyset(&set);
    for (size_t i = 0; i < count; ++i)
        sigaddset(&set, signals[i]);
    sigprocmask(SIG_BLOCK, &set, &old_);
}

// Restores the saved mask instead of unblocking the set, so signals that were already blocked
// before stay blocked. Nested guards must end in reverse order.
Daemon_Signals_Held::~Daemon_Signals_Held() {
    sigprocmask(SIG_SETMASK, &old_, nullptr);
}
