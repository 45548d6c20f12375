/*
 * Starts a program in a forked child and reports whether the exec took place. The child sets up
 * its group, signals, descriptors and ids; the parent meanwhile blocks on a pipe that brings an
 * errno or, on success, end of file. A pid handed out must be reaped once, by the wait or the
 * kill.
 */
#include "task-library/user-exec.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The child's side: only async-signal-safe calls, as the starter may have threads. An error
// goes back over err_fd as an errno value.
[[noreturn]] void Exec_Child(const T_USER_EXEC& run, int err_fd, pid_t parent) {
    setpgid(0, 0);
    // Ignored signals and the blocked mask survive exec, so both are reset.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = 0;
    const int null_fd = open("/dev/null", O_RDWR);
    const int out_fd = run.out_fd >= 0 ? run.out_fd : null_fd;
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0)
        error = errno;
    if (error == 0 && chdir(run.cwd != nullptr ? run.cwd : "/") != 0)
        error = errno;
    umask(run.umask);
    if (error == 0 && geteuid() == 0) {
        // Groups and gid go first: once setuid has dropped root, they can no longer be changed.
        if (setgroups(1, &run.gid) != 0 || setgid(run.gid) != 0 || setuid(run.uid) != 0)
            error = errno;
        else if (run.uid != 0 && setuid(0) == 0)
            error = EPERM;  // the drop must be for good
    } else if (error == 0 && geteuid() != run.uid) {
        error = EPERM;
    }
    // Set after the id change, which would clear it; getppid catches a parent that died before
    // this was armed.
    if (error == 0 && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent))
        error = ESRCH;
    if (error == 0) {
        // Marks descriptors from 3 up close-on-exec rather than closing them, so err_fd can still
        // report a failed execv.
        syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
        execv(run.argv[0], const_cast<char* const*>(run.argv));
        error = errno;
    }
    const ssize_t ignored = write(err_fd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

}  // namespace

int User_Exec_Start(const T_USER_EXEC* run, pid_t* pid) {
    if (run == nullptr || run->argv == nullptr || run->argv[0] == nullptr || pid == nullptr)
        return -EINVAL;
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        return -errno;
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(err_pipe[0]);
        close(err_pipe[1]);
        return -error;
    }
    if (child == 0)
        Exec_Child(*run, err_pipe[1], parent);
    setpgid(child, child);  // also here, so the group exists before any kill
    // While the parent holds this write end, the read below would never see end of file.
    close(err_pipe[1]);
    // The pipe closes on a successful exec; otherwise it brings the child's errno.
    int exec_error = 0;
    ssize_t n;
    do {
        n = read(err_pipe[0], &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    close(err_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
        int status = 0;
        User_Exec_Wait(child, &status);
        return USER_EXEC_NOT_STARTED;
    }
    *pid = child;
    return 0;
}

int User_Exec_Wait(pid_t pid, int* status) {
    int ignored = 0;
    for (;;) {
        if (waitpid(pid, status != nullptr ? status : &ignored, 0) == pid)
            return 0;
        if (errno != EINTR)
            return -errno;
    }
}

void User_Exec_Kill(pid_t pid) {
    // With pid 1 the group kill would become kill(-1), which signals every process the caller may
    // signal.
    if (pid <= 1)
        return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    User_Exec_Wait(pid, nullptr);
}

int User_Exec_Exit_Code(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Death by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}
