/*
 * Runs child programs and waits for them, reads /proc to learn which process runs which program,
 * stops processes, and switches the effective user and group ids. Both run functions pass through
 * one fork, exec, drain and wait sequence that yields an exit status or a negative errno. The
 * process checks share the /proc readers, so a pid counts only while it is alive and, where a
 * program path is known, runs that path. The identity switch keeps root's supplementary groups in
 * globals under a mutex, saved on the first switch away and put back on the return to root.
 */
#include "nas/process.h"

#include "nas/atomic-save.h"
#include "nas/file-io.h"
#include "nas/root.h"
#include "nas/user.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kStopWaitMs = 5000;
constexpr gid_t kGroupEveryone = 100;

// A descriptor at 3 or above, close-on-exec, so that dup2 onto 0 to 2 in the child always
// makes a fresh, inheritable copy.
int High_Cloexec(int fd) {
    // If the caller runs with descriptor 0 closed, open may return 0; dup2(0, 0) would then do
    // nothing and leave close-on-exec set, so the program would start without a standard input.
    if (fd < 0 || fd >= 3)
        return fd;
    // The low descriptor is closed even when the duplication fails, so the caller owns just the
    // returned one, or gets -1 with the errno of fcntl rather than that of close.
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    close(fd);
    errno = saved;
    return high;
}

void Close_From_Three() {
#ifdef SYS_close_range
    // One call covers 3 up to the highest number; a kernel that lacks it makes the syscall fail,
    // and the loop below closes the numbers one by one.
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
#endif
    const long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 ? max : 65536); ++fd)
        close(static_cast<int>(fd));
}

// In the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void Exec_Child(char* const argv[], int null_fd, int out_fd) {
    // exec resets caught signals by itself but leaves ignored ones ignored and keeps the blocked
    // mask, so a program could otherwise inherit, say, an ignored SIGPIPE.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    // Unblocking comes after the handlers are reset, so a signal arriving now cannot run one of
    // the caller's handlers in the child.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(null_fd, 0) < 0 || dup2(out_fd >= 0 ? out_fd : null_fd, 1) < 0 || dup2(null_fd, 2) < 0)
        _exit(127);
    // Has to follow the dup2 calls, because null_fd and out_fd are themselves at 3 or above.
    Close_From_Three();
    execv(argv[0], argv);
    // Reached only when execv fails, so a program that cannot be started looks to the parent like
    // one that exited with 127. _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
}

// Folds both ways of ending into one number: exit code 3 gives 3, death by signal 9 gives 137.
// Negative values are left for errors of the wait itself.
int Wait_Status(pid_t pid) {
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid)
            break;
        if (errno != EINTR)
            return -errno;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -ECHILD;
}

// Goes on reading after max_output is reached, because a child blocked on a full pipe would never
// exit and the later waitpid would not return.
void Drain(int fd, std::string* output, size_t max_output) {
    char buf[16384];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // With max_output 20000 and two full reads of 16384, the first is kept whole, the second
        // gives 3616 bytes, and later reads add nothing.
        const size_t room = max_output > output->size() ? max_output - output->size() : 0;
        output->append(buf, std::min(room, static_cast<size_t>(n)));
    }
}

int Spawn_And_Wait(char* const argv[], std::string* output, size_t max_output) {
    const int null_fd = High_Cloexec(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd < 0)
        return -errno;
    int pipe_fds[2] = {-1, -1};
    if (output != nullptr) {
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
            const int rc = -errno;
            close(null_fd);
            return rc;
        }
        pipe_fds[0] = High_Cloexec(pipe_fds[0]);
        pipe_fds[1] = High_Cloexec(pipe_fds[1]);
    }
    const pid_t pid = fork();
    if (pid == 0)
        Exec_Child(argv, null_fd, pipe_fds[1]);
    // Saved at once, since the close calls below may overwrite errno before the fork result is
    // checked.
    const int fork_errno = errno;
    close(null_fd);
    // While the parent still holds the write end, read never reports end of file and Drain would
    // hang.
    if (pipe_fds[1] >= 0)
        close(pipe_fds[1]);
    if (pid < 0) {
        if (pipe_fds[0] >= 0)
            close(pipe_fds[0]);
        return -fork_errno;
    }
    if (pipe_fds[0] >= 0) {
        // Draining comes before the wait: a child with more output than the pipe holds cannot exit
        // until someone reads it.
        Drain(pipe_fds[0], output, max_output);
        close(pipe_fds[0]);
    }
    return Wait_Status(pid);
}

// The state letter of /proc/<pid>/stat and its parent and start time; false when the
// process is gone.
struct Proc_Stat {
    char state = '?';
    pid_t ppid = 0;
    unsigned long long start = 0;
};

bool Read_Proc_Stat(pid_t pid, Proc_Stat& out) {
    std::string text;
    if (Nas_Read_File(("/proc/" + std::to_string(pid) + "/stat").c_str(), 4096, text) != 0)
        return false;
    // The name in parentheses may hold anything; the fields follow the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    unsigned long long fields[20] = {};
    char state = '?';
    const char* rest = text.c_str() + close + 1;
    if (sscanf(rest, " %c", &state) != 1)
        return false;
    // Steps over the blank and the state letter; strtoull skips the next blank itself.
    rest += 2;
    // Fields 4 (ppid) to 22 (starttime).
    int n = 0;
    // fields[0] is field 4 and fields[18] is field 22. A field in between may be negative, such as
    // a tpgid of -1; strtoull accepts the sign and wraps the value, which does no harm as only the
    // first and last are used.
    for (; n < 19; ++n) {
        char* end = nullptr;
        fields[n] = strtoull(rest, &end, 10);
        if (end == rest)
            break;
        rest = end;
    }
    if (n < 19)
        return false;
    out.state = state;
    out.ppid = static_cast<pid_t>(fields[0]);
    out.start = fields[18];
    return true;
}

// A zombie keeps its /proc entry until its parent reaps it, so the entry alone does not prove that
// the process still runs.
bool Is_Alive(pid_t pid) {
    Proc_Stat st;
    return pid > 0 && Read_Proc_Stat(pid, st) && st.state != 'Z' && st.state != 'X';
}

// The path of the program a process runs; empty when unknown. A program replaced on disk
// since it started still counts as that path.
std::string Process_Exe(pid_t pid) {
    char buf[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    // readlink writes no terminator, so the length it returned bounds the string.
    std::string exe(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() &&
        exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.erase(exe.size() - deleted.size());
    return exe;
}

// argv[0] of a process, for when its program link cannot be read (another user's process).
std::string Process_Argv0(pid_t pid) {
    std::string text;
    if (Nas_Read_File(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), 65536, text) != 0)
        return {};
    // The arguments in cmdline are separated by NUL bytes, so c_str() ends the copy after the
    // first one.
    return std::string(text.c_str());
}

// argv[0] is whatever the starter of the process passed, so it decides only when the kernel's own
// link cannot be read.
bool Runs_Program(pid_t pid, const std::string& program) {
    const std::string exe = Process_Exe(pid);
    if (!exe.empty())
        return exe == program;
    return Process_Argv0(pid) == program;
}

// The exe link holds a path with symbolic links resolved, so the wanted path must be resolved too
// or the comparison would fail. A path that realpath cannot resolve is used as it is.
std::string Real_Program_Path(const char* program_path) {
    const std::string path = Nas_Path(program_path);
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Takes a whole decimal number from 1 to INT_MAX, with only blanks, tabs or a carriage return
// after it. That suits a pid file line and also filters the names in /proc: "812" passes, "self"
// and "812x" do not.
bool Parse_Pid(const std::string& text, pid_t& pid) {
    char* end = nullptr;
    errno = 0;
    const long value = strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno != 0 || value <= 0 || value > INT_MAX)
        return false;
    for (; *end != '\0'; ++end)
        if (*end != ' ' && *end != '\t' && *end != '\r')
            return false;
    pid = static_cast<pid_t>(value);
    return true;
}

// Guards the saved groups and each switch as a whole. It is not held between a switch and the
// return to root.
std::mutex g_identity_mutex;
std::vector<gid_t> g_root_groups;
bool g_root_groups_saved = false;

}  // namespace

int Execute_Command(int* status, const char* format, ...) {
    if (format == nullptr)
        return -EINVAL;
    va_list args;
    va_start(args, format);
    // Formatting consumes the argument list, so the measuring pass works on a copy. A 7-character
    // command gets 8 bytes for the terminator and is then cut back to 7.
    va_list copy;
    va_copy(copy, args);
    const int len = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string command;
    if (len >= 0) {
        command.resize(static_cast<size_t>(len) + 1);
        vsnprintf(command.data(), command.size(), format, args);
        command.resize(static_cast<size_t>(len));
    }
    va_end(args);
    if (len < 0)
        return -EINVAL;
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    char* const argv[] = {sh, dash_c, command.data(), nullptr};
    const int rc = Spawn_And_Wait(argv, nullptr, 0);
    if (status != nullptr)
        *status = rc;
    return rc;
}

int Nas_Run_Program(const char* const argv[], char** output, size_t max_output) {
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] != '/')
        return -EINVAL;
    std::vector<std::string> args;
    for (size_t i = 0; argv[i] != nullptr; ++i)
        args.emplace_back(argv[i]);
    std::vector<char*> vec;
    // Pointers are taken only once args is complete: a growing vector moves its strings, and short
    // ones keep their text inside the object.
    for (std::string& arg : args)
        vec.push_back(arg.data());
    vec.push_back(nullptr);
    std::string captured;
    const int rc = Spawn_And_Wait(vec.data(), output ? &captured : nullptr, max_output);
    // Set for failed runs too, then to an empty string, so the caller frees it whatever rc says.
    // The -EINVAL return above leaves it untouched.
    if (output != nullptr) {
        *output = strdup(captured.c_str());
        if (*output == nullptr)
            return -ENOMEM;
    }
    return rc;
}

int Nas_Write_Pid_File(const char* pid_file, pid_t pid) {
    if (pid_file == nullptr || pid <= 0)
        return -EINVAL;
    const std::string exe = Process_Exe(pid);
    if (exe.empty())
        return -ESRCH;
    const std::string text = std::to_string(pid) + "\n" + exe + "\n";
    return Nas_Save_File_Atomic(Nas_Path(pid_file).c_str(), text.data(), text.size());
}

int Check_Process(const char* pid_file, int* pid) {
    if (pid != nullptr)
        *pid = -1;
    if (pid_file == nullptr)
        return -EINVAL;
    std::string text;
    const int rc = Nas_Read_File(Nas_Path(pid_file).c_str(), 4096, text);
    if (rc != 0)
        return rc == -ENOENT ? -ENOENT : -EINVAL;
    const size_t eol = text.find('\n');
    pid_t found = 0;
    // Without a line feed eol is npos and substr takes the whole text, so a file holding just a
    // number is accepted; then only liveness is checked below.
    if (!Parse_Pid(text.substr(0, eol), found))
        return -EINVAL;
    std::string program;
    if (eol != std::string::npos) {
        program = text.substr(eol + 1);
        while (!program.empty() && (program.back() == '\n' || program.back() == '\r'))
            program.pop_back();
    }
    if (!Is_Alive(found) || (!program.empty() && !Runs_Program(found, program)))
        return -ESRCH;
    if (pid != nullptr)
        *pid = found;
    return 0;
}

int Get_Process_Id(const char* program_path, int* pid) {
    if (program_path == nullptr || program_path[0] != '/' || pid == nullptr)
        return -EINVAL;
    const std::string program = Real_Program_Path(program_path);
    struct Candidate {
        pid_t pid;
        Proc_Stat st;
    };
    std::vector<Candidate> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return -errno;
    while (const dirent* entry = readdir(proc)) {
        pid_t candidate = 0;
        Proc_Stat st;
        // The program first: one readlink tells almost every process apart, and only a process
        // that runs it has its stat read (four system calls more).
        if (!Parse_Pid(entry->d_name, candidate) || !Runs_Program(candidate, program) ||
            !Read_Proc_Stat(candidate, st) || st.state == 'Z' || st.state == 'X')
            continue;
        found.push_back({candidate, st});
    }
    closedir(proc);
    // Candidates whose parent is also a candidate are workers and drop out; of the rest the
    // earliest start wins, then the lowest pid. With 500 started by 1, and 501 and 502 started by
    // 500, the answer is 500.
    const Candidate* best = nullptr;
    for (const Candidate& c : found) {
        bool parent_runs_it = false;
        for (const Candidate& other : found)
            parent_runs_it = parent_runs_it || other.pid == c.st.ppid;
        if (parent_runs_it)
            continue;
        if (best == nullptr || c.st.start < best->st.start ||
            (c.st.start == best->st.start && c.pid < best->pid))
            best = &c;
    }
    if (best == nullptr)
        return -ESRCH;
    *pid = best->pid;
    return 0;
}

int Is_Process_Existed(const char* program_path) {
    int pid = 0;
    return Get_Process_Id(program_path, &pid) == 0 ? 1 : 0;
}

int Stop_a_Process(pid_t pid) {
    // To kill, 0 and negative pids mean groups or every process, and 1 is init.
    if (pid < 2 || pid == getpid())
        return -EINVAL;
    if (!Is_Alive(pid))
        return -ESRCH;
    // Read before the first signal, while the process still exists. If the caller belongs to the
    // group led by pid, signalling the group would hit the caller too, so then only the single
    // process is signalled.
    const bool leads_group = getpgid(pid) == pid && pid != getpgrp();
    auto send = [&](int sig) {
        kill(pid, sig);
        if (leads_group)
            kill(-pid, sig);
    };
    send(SIGTERM);
    for (int waited = 0; waited < kStopWaitMs; waited += 10) {
        // An unreaped child of the caller counts as ended here, since Is_Alive rejects zombies.
        if (!Is_Alive(pid))
            return 0;
        Sleep_MSec(10);
    }
    send(SIGKILL);
    return 0;
}

int ChCurProc_Uid_and_Gid(int uid, const char* user) {
    if (uid < 0)
        return -EINVAL;
    T_NAS_USER found{};
    gid_t gid = kGroupEveryone;
    // The name counts only if its uid agrees with the one asked for; otherwise the lookup by uid
    // decides, and failing that group 100 stays.
    if ((user != nullptr && Nas_Get_User_By_Name(user, &found) == 0 && found.uid == uid) ||
        Nas_Get_User_By_Uid(uid, &found) == 0)
        gid = static_cast<gid_t>(found.gid);
    std::lock_guard<std::mutex> guard(g_identity_mutex);
    // Without root no switch is possible: already being that user is success, anything else is
    // refused. Going from one user to another therefore needs ChCurProc_To_Root in between.
    if (geteuid() != 0)
        return geteuid() == static_cast<uid_t>(uid) ? 0 : -EPERM;
    // Runs once, while the process still has root's own groups; later switches reuse the saved
    // list.
    if (!g_root_groups_saved) {
        const int count = getgroups(0, nullptr);
        if (count < 0)
            return -errno;
        g_root_groups.resize(static_cast<size_t>(count));
        if (count > 0 && getgroups(count, g_root_groups.data()) < 0)
            return -errno;
        g_root_groups_saved = true;
    }
    // Groups first: once the effective uid is the user's, they can no longer be changed.
    if (setgroups(1, &gid) != 0 || setegid(gid) != 0)
        return -errno;
    if (seteuid(static_cast<uid_t>(uid)) != 0) {
        const int rc = -errno;
        setegid(0);
        setgroups(g_root_groups.size(), g_root_groups.data());
        return rc;
    }
    return 0;
}

int ChCurProc_To_Root(void) {
    std::lock_guard<std::mutex> guard(g_identity_mutex);
    // The reverse order of the switch away: the uid comes first, because only effective root may
    // set the group and the group list.
    if (seteuid(0) != 0 || setegid(0) != 0)
        return -errno;
    if (g_root_groups_saved && setgroups(g_root_groups.size(), g_root_groups.data()) != 0)
        return -errno;
    return 0;
}

long long Nas_Monotonic_Ms(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying so that the product cannot overflow a 32-bit time type; 12 s and
    // 345678901 ns give 12345.
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void Sleep_MSec(int ms) {
    if (ms <= 0)
        return;
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep stores the remaining time in left, so each round sleeps only what
    // is still missing.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int Sleep_MSec_With_Signal(int ms) {
    if (ms <= 0)
        return 0;
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    return nanosleep(&left, &left) == 0 ? 0 : -errno;
}

int Is_FD_Ready_To_Read(int fd, int timeout_ms) {
    if (fd < 0)
        return -EBADF;
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (n < 0)
        return -errno;
    if (n == 0)
        return 0;
    // poll reports a descriptor that is not open as an event, not as a failure. Hang-up and error
    // events count as ready, since a read would then return without blocking.
    if (p.revents & POLLNVAL)
        return -EBADF;
    return 1;
}
