#include "task-library/daemon-control.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <climits>
#include <initializer_list>
#include <string>

#include "nas/process.h"
#include "nas/root.h"
#include "task-library/corvexd-interface.h"

namespace {

// Finds the receiver by its program (the parent daemon, not one of its forked workers) and
// sends it the signals in their order. The look-up reads every process's entry in /proc, so
// signals that go together are sent after one look-up.
int Signal_Daemon(const char* program, std::initializer_list<int> signals) {
    int pid = -1;
    if (Get_Process_Id(program, &pid) != 0 || pid <= 0)
        return DEREV_NO_RECEIVER;
    for (const int signo : signals) {
        if (kill(pid, signo) != 0)
            return errno == ESRCH ? DEREV_NO_RECEIVER : -errno;
    }
    return 0;
}

bool Derev_Runs() {
    int pid = -1;
    return Check_Process(CX_DAEMON_PID_FILE, &pid) == 0;
}

// Checks every 10 ms, for up to ms milliseconds, whether the daemon's running state is the
// wanted one: 0 as soon as it is, -110 afterwards.
int Wait_For_Derev(bool running, int ms) {
    const long long deadline = Nas_Monotonic_Ms() + (ms > 0 ? ms : 0);
    for (;;) {
        if (Derev_Runs() == running)
            return 0;
        if (Nas_Monotonic_Ms() >= deadline)
            return -ETIMEDOUT;
        Sleep_MSec(10);
    }
}

// Runs the init script with one action; its output goes nowhere. The result of the script
// itself does not matter: the pid file tells what it did.
void Run_Init_Script(const char* action) {
    const std::string script = Nas_Path(CX_APP_INIT_SCRIPT);
    const char* const argv[] = {script.c_str(), action, nullptr};
    const int rc = Nas_Run_Program(argv, nullptr, 0);
    if (rc != 0)
        dummy("[Run_Init_Script]%s %s gave %d\n", script.c_str(), action, rc);
}

// The segment id and length a copy may use: a copy longer than the segment would run past
// its end.
bool Copy_Args_Ok(int shmid, const void* buf, int len, int min_len) {
    return buf != nullptr && shmid >= 0 && len >= min_len && len <= DL_SHM_SIZE;
}

}  // namespace

int DEREV_Tell_File_Handle_Daemon_To_Reload_Complete_File(void) {
    return Signal_Daemon(DEREV_FILE_HANDLE_DAEMON, {SIGHUP});
}

int DEREV_Tell_File_Handle_Daemon_To_Close_Corvex(void) {
    return Signal_Daemon(DEREV_FILE_HANDLE_DAEMON, {SIGUSR1});
}

int DEREV_Tell_File_Handle_Daemon_Corvex_Is_In_Use(void) {
    return Signal_Daemon(DEREV_FILE_HANDLE_DAEMON, {SIGINT});
}

int DEREV_Tell_File_Handle_Daemon_Dont_Close_Corvex(void) {
    return Signal_Daemon(DEREV_FILE_HANDLE_DAEMON, {SIGILL});
}

int DEREV_Tell_File_Handle_Daemon_Corvex_Is_Wanted(int dont_close_first) {
    if (dont_close_first != 0)
        return Signal_Daemon(DEREV_FILE_HANDLE_DAEMON, {SIGILL, SIGINT});
    return Signal_Daemon(DEREV_FILE_HANDLE_DAEMON, {SIGINT, SIGILL});
}

int DEREV_Tell_TVK_Daemon_To_Close_Autoremove(void) {
    return Signal_Daemon(DEREV_TVK_DAEMON, {SIGILL});
}

int DEREV_Tell_TVK_Daemon_To_Open_Autoremove(void) {
    return Signal_Daemon(DEREV_TVK_DAEMON, {SIGCONT});
}

int Start_DEREV(int ms) {
    if (Derev_Runs())
        return DEREV_ALREADY_RUNNING;
    Run_Init_Script("start");
    return Wait_For_Derev(true, ms);
}

int Stop_DEREV(int ms) {
    if (!Derev_Runs())
        return DEREV_NOT_RUNNING;
    Run_Init_Script("stop");
    return Wait_For_Derev(false, ms);
}

int Reload_DEREV(int ms) {
    if (!Derev_Runs())
        return DEREV_NOT_RUNNING;
    Run_Init_Script("reload");
    if (ms <= 0)
        return -ETIMEDOUT;
    return Wait_For_Derev(true, ms);
}

int Restart_DEREV(int ms) {
    const int rc = Stop_DEREV(ms);
    if (rc < 0)
        return rc;
    return Start_DEREV(ms);
}

int DL_Shm_Init(int id) {
    // Task ids are positive; a key of 0 (id -7000) would be IPC_PRIVATE, a new segment on
    // every call.
    const long long key = static_cast<long long>(DL_SHM_KEY_BASE) + id;
    if (id < 0 || key > INT_MAX) {
        dummy("[DL_Shm_Init]bad id %d\n", id);
        return -1;
    }
    const int shmid = shmget(static_cast<key_t>(key), DL_SHM_SIZE, IPC_CREAT | 0644);
    if (shmid < 0) {
        dummy("[DL_Shm_Init]failed to shmget\n");
        return -1;
    }
    return shmid;
}

int DL_Shm_Set(int shmid, void* src, int len) {
    if (!Copy_Args_Ok(shmid, src, len, 0))
        return -1;
    void* seg = shmat(shmid, nullptr, 0);
    if (seg == reinterpret_cast<void*>(-1)) {
        dummy("[DL_Shm_Set]failed to shmat\n");
        return -1;
    }
    // One copy of the whole record, zero-padded, so a reader never sees it cleared.
    unsigned char record[DL_SHM_SIZE] = {};
    memcpy(record, src, static_cast<size_t>(len));
    memcpy(seg, record, sizeof record);
    if (shmdt(seg) != 0) {
        dummy("[DL_Shm_Set]failed to shmdt\n");
        return -1;
    }
    return 0;
}

int DL_Shm_Get(int shmid, void* dst, int len) {
    if (!Copy_Args_Ok(shmid, dst, len, 1))
        return -1;
    void* seg = shmat(shmid, nullptr, SHM_RDONLY);
    if (seg == reinterpret_cast<void*>(-1)) {
        dummy("[DL_Shm_Get]failed to shmat\n");
        return -1;
    }
    memset(dst, 0, static_cast<size_t>(len));
    memcpy(dst, seg, static_cast<size_t>(len));
    if (shmdt(seg) != 0) {
        dummy("[DL_Shm_Get]failed to shmdt\n");
        return -1;
    }
    return 0;
}

int DL_Shm_Fin(int shmid) {
    if (shmid < 0)
        return -1;
    if (shmctl(shmid, IPC_RMID, nullptr) != 0) {
        dummy("[DL_Shm_Fin]failed to remove segment\n");
        return -1;
    }
    return 0;
}

void dummy(const char* format, ...) {
    (void)format;
}
