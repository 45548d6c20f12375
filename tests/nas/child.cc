/*
 * Runs a body in a forked child that leaves through _exit, skipping exit handlers, and collects
 * its status, retrying waits interrupted by signals.
 */
#include "tests/nas/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

pid_t Start_Child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

int Wait_Child(pid_t pid) {
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}
