// tvk-file-handle-d: the file-handling daemon. Once a second, under its lock file, it forks a
// completion worker (moves finished torrents to their destination, decides whether the torrent
// daemon may be stopped) and then an extraction worker (extracts finished archives). Each
// worker hands its result back over a pipe; the daemon keeps both documents in memory between
// passes. Other programs steer it with signals; SIGTERM stops it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "daemons/common/daemon-process.h"
#include "nas/nas.h"
#include "task-library/complete-pass.h"
#include "task-library/complete.h"
#include "task-library/extract.h"
#include "task-library/formatters.h"

namespace {

constexpr const char kLockName[] = "tvk_file_handle_d.lck";
constexpr int kLockWaitMs = 15000;
constexpr int kIdleSeconds = 180;
constexpr size_t kChunk = 4095;
constexpr size_t kFieldMax = 128;
constexpr size_t kHeaderMax = 255;
// A worker's document larger than this is not taken.
constexpr size_t kDocumentMax = 64u << 20;
constexpr char kMarker[] = "||||||";

volatile sig_atomic_t g_iRunning = 1;
volatile sig_atomic_t may_stop = DEREV_STATE_YES;
volatile sig_atomic_t in_use = DEREV_STATE_YES;
volatile sig_atomic_t g_iReload = 0;
volatile sig_atomic_t g_iMayStopPinned = 0;
volatile sig_atomic_t g_iUseSignalled = 0;
int g_iExtractFirst = 1;
long long g_tLastUse = 0;

json_object* g_ptComplete = nullptr;
json_object* g_ptExtract = nullptr;

// ----------------------------------------------------------------------------- clock

#ifdef PELLORAN_TEST_CLOCK
// Test builds only: the clock runs ahead by the seconds written in this file under the NAS
// root, so that a test can let three minutes pass at once.
long long Now() {
    std::string text;
    long long offset = 0;
    if (Nas_Read_File(Nas_Path("/tmp/tvk-file-handle-d.clock").c_str(), 64, text) == 0)
        offset = strtoll(text.c_str(), nullptr, 10);
    return static_cast<long long>(time(nullptr)) + offset;
}
#else
long long Now() {
    return static_cast<long long>(time(nullptr));
}
#endif

// ----------------------------------------------------------------------------- signals

void On_Hangup(int) {
    g_iReload = 1;
}
void On_May_Close(int) {
    may_stop = DEREV_STATE_YES;
    g_iMayStopPinned = 1;
}
void On_In_Use(int) {
    in_use = DEREV_STATE_YES;
    g_iUseSignalled = 1;
}
void On_Dont_Close(int) {
    may_stop = DEREV_STATE_NO;
    g_iMayStopPinned = 1;
}
void On_Terminate(int) {
    g_iRunning = 0;
}

const int kSteeringSignals[] = {SIGHUP, SIGUSR1, SIGINT, SIGILL, SIGTERM};

void Install_Handlers() {
    const T_DAEMON_SIGNAL table[] = {{SIGHUP, On_Hangup},
                                     {SIGUSR1, On_May_Close},
                                     {SIGINT, On_In_Use},
                                     {SIGILL, On_Dont_Close},
                                     {SIGTERM, On_Terminate}};
    // No SA_RESTART: a signal ends a blocking call early, and every such call is retried.
    Daemon_Install_Handlers(table, sizeof table / sizeof table[0], 0);
}

// Holds back the steering signals while the state they change is read and written.
class Signals_Held : public Daemon_Signals_Held {
public:
    Signals_Held() : Daemon_Signals_Held(kSteeringSignals, sizeof kSteeringSignals / sizeof(int)) {}
};

// ----------------------------------------------------------------------------- helpers

void Sleep_One_Second() {
    timespec left{1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR && g_iRunning) {
    }
}

int Take_Lock() {
    int fd = -1;
    while (Get_File_Lock(kLockName, kLockWaitMs, &fd) != 0) {
        if (!g_iRunning)
            return -1;
        Sleep_One_Second();
    }
    return fd;
}

void Release_Lock(int& fd) {
    if (fd >= 0)
        Release_File_Lock(fd);
    fd = -1;
}

// The document of a file, made with an empty "files" list when missing.
json_object* Load_Document(const char* fixed_path) {
    const std::string path = Nas_Path(fixed_path);
    if (Check_File(path.c_str()) != 1) {
        const mode_t old = umask(022);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
        umask(old);
        if (fd >= 0) {
            const char empty[] = "{ \"files\": [ ] }\n";
            Nas_Write_All(fd, empty, sizeof empty - 1);
            close(fd);
        }
    }
    json_object* doc = nullptr;
    if (Json_From_File(path.c_str(), &doc) != 0 || !Json_Is_Dict(doc)) {
        Json_Free(doc);
        doc = Json_Dict_Init();
    }
    complete_file::Files_Made(doc);
    return doc;
}

// A worker's output: everything it wrote, and whether it ended well.
struct Worker_Output {
    std::string text;
    bool ok = false;
};

// Reads a worker's pipe to its end and reaps it. SIGTERM meanwhile stops the worker (and with
// it the archive tool, which dies with its parent).
Worker_Output Collect(pid_t worker, int fd) {
    Worker_Output out;
    bool overflow = false;
    char chunk[kChunk];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            if (!g_iRunning)
                kill(worker, SIGKILL);
            continue;
        }
        if (n < 0) {
            fputs("Error: unable to allocate required memory\n", stderr);
            kill(worker, SIGKILL);
            exit(-1);
        }
        if (n == 0)
            break;
        if (out.text.size() + static_cast<size_t>(n) > kDocumentMax)
            overflow = true;
        else
            out.text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    int status = 0;
    while (waitpid(worker, &status, 0) < 0 && errno == EINTR) {
    }
    // A worker that did not finish its pass leaves the document as it was.
    out.ok = !overflow && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

// Forks a worker that runs pass and writes its text into a pipe: its pid, and the pipe's
// reading end in *fd.
template <typename Pass>
pid_t Fork_Worker(int* fd, Pass pass) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        exit(-1);
    const pid_t daemon_pid = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return -1;
    }
    if (pid == 0) {
        close(pipe_fds[0]);
        signal(SIGTERM, SIG_DFL);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != daemon_pid)
            _exit(1);
        const std::string text = pass();
        const int rc = Nas_Write_All(pipe_fds[1], text.c_str(), text.size() + 1);
        close(pipe_fds[1]);
        _exit(rc == 0 ? 0 : 1);
    }
    close(pipe_fds[1]);
    *fd = pipe_fds[0];
    return pid;
}

// Replaces a document by a worker's JSON text when it parses.
void Take_Document(json_object*& doc, const char* text) {
    json_object* parsed = nullptr;
    if (*text == '\0' || Json_From_String(text, &parsed) != 0 || !Json_Is_Dict(parsed)) {
        Json_Free(parsed);
        return;
    }
    complete_file::Files_Made(parsed);
    Json_Free(doc);
    doc = parsed;
}

// The completion worker's header: "||||||may_stop||||||in_use||||||"; the position after it,
// or 0 when the text has none. A field over 128 characters ends the daemon.
size_t Read_Header(const std::string& text, int* first, int* second) {
    if (text.compare(0, sizeof kMarker - 1, kMarker) != 0)
        return 0;
    const size_t a = sizeof kMarker - 1;
    const size_t b = text.find(kMarker, a);
    const size_t c = b == std::string::npos ? b : text.find(kMarker, b + sizeof kMarker - 1);
    if (c == std::string::npos)
        return 0;
    if (b - a > kFieldMax || c - (b + sizeof kMarker - 1) > kFieldMax)
        exit(-1);
    *first = atoi(text.substr(a, b - a).c_str());
    *second = atoi(text.substr(b + sizeof kMarker - 1, c - b - (sizeof kMarker - 1)).c_str());
    return c + sizeof kMarker - 1;
}

std::string Completion_Pass(int reload, int worker_may_stop, int worker_in_use) {
    DEREV_Complete_Action(g_ptComplete, reload, worker_may_stop, worker_in_use);
    char header[kHeaderMax + 1];
    snprintf(header, sizeof header, "||||||%d||||||%d||||||", worker_may_stop, worker_in_use);
    return std::string(header) + Json_To_String(g_ptComplete);
}

std::string Extraction_Pass(int first) {
    DEREV_Extract_Daemon(g_ptExtract, first);
    return Json_To_String(g_ptExtract);
}

// Steps 6 to 10: the completion worker and what it reports.
void Run_Completion_Worker() {
    int reload = 0;
    int stop_now = 0;
    int use_now = 0;
    {
        Signals_Held held;
        reload = g_iReload;
        g_iReload = 0;  // a SIGHUP from now on is for the next pass
        stop_now = may_stop;
        use_now = in_use;
    }
    int fd = -1;
    const pid_t worker =
        Fork_Worker(&fd, [&] { return Completion_Pass(reload, stop_now, use_now); });
    if (worker < 0) {
        g_iReload = g_iReload || reload;
        return;
    }
    const Worker_Output out = Collect(worker, fd);
    if (!out.ok) {
        g_iReload = g_iReload || reload;
        return;
    }
    int reported_stop = 0;
    int reported_use = 0;
    const size_t body = Read_Header(out.text, &reported_stop, &reported_use);
    if (body > 0) {
        Signals_Held held;
        if (g_iMayStopPinned)
            g_iMayStopPinned = 0;
        else
            may_stop = reported_stop;
        in_use = reported_use;
    }
    Take_Document(g_ptComplete, out.text.c_str() + body);
}

void Run_Extraction_Worker() {
    int fd = -1;
    const int first = g_iExtractFirst;
    const pid_t worker = Fork_Worker(&fd, [&] { return Extraction_Pass(first); });
    if (worker < 0)
        return;
    const Worker_Output out = Collect(worker, fd);
    if (out.ok)
        Take_Document(g_ptExtract, out.text.c_str());
    g_iExtractFirst = 0;
}

// Step 3: SIGINT restarts the 180-second clock; once it has run out the torrent daemon is no
// longer in use and may be stopped.
void Run_Idle_Clock() {
    const long long now = Now();
    Signals_Held held;
    if (g_iUseSignalled || g_tLastUse == 0) {
        g_iUseSignalled = 0;
        g_tLastUse = now;
        return;
    }
    if (now - g_tLastUse > kIdleSeconds) {
        if (may_stop == DEREV_STATE_NO)
            may_stop = DEREV_STATE_YES;
        in_use = DEREV_STATE_NO;
    }
}

bool Stopped_State() {
    return may_stop == DEREV_STATE_STOPPED && in_use == DEREV_STATE_STOPPED;
}

void Loop() {
    for (;;) {
        if (!g_iRunning)
            return;
        if (Stopped_State()) {
            Sleep_One_Second();
            continue;
        }
        Run_Idle_Clock();
        syscall(SYS_close_range, 3U, 1023U, 0U);
        int lock = Take_Lock();
        if (lock < 0)
            return;
        if (!g_iRunning) {
            Release_Lock(lock);
            return;
        }
        Run_Completion_Worker();
        if (g_iRunning && !Stopped_State())
            Run_Extraction_Worker();
        Release_Lock(lock);
        Sleep_One_Second();
    }
}

}  // namespace

int main(int argc, char** argv) {
    Install_Handlers();
    umask(022);
    if (chdir("/") != 0)
        return -errno;
    if (!Daemon_Has_Option(argc, argv, "-debug"))
        Daemon_Detach();
    int lock = Take_Lock();
    if (lock < 0)
        return 0;
    g_ptComplete = Load_Document(DEREV_COMPLETE_FILE);
    g_ptExtract = Load_Document(DEREV_EXTRACT_LIST_FILE);
    Release_Lock(lock);
    Cx_Init_Formatter();
    Loop();
    Json_Free(g_ptComplete);
    Json_Free(g_ptExtract);
    return 0;
}
