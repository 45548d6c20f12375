#pragma once
// Outside programs run as a NAS user: by argument vector (never through a shell), in a
// process group of their own, with default signals, standard input on /dev/null, every other
// descriptor closed, and the user's ids taken for good before the program starts, so that a
// program fed text from outside can change nothing but what the user may change. A program
// whose starter dies is killed with it.
#include <sys/types.h>

// The program could not be started (no such program, or the user's ids not taken).
#define USER_EXEC_NOT_STARTED (-156)

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _T_USER_EXEC_ {
    const char* const* argv;  // argv[0] is the program's path; NULL-terminated
    const char* cwd;          // the folder it runs in
    uid_t uid;                // the user's ids; a caller that is not root can run only as itself
    gid_t gid;
    int out_fd;  // standard output and error go here; -1: both on /dev/null
    mode_t umask;
} T_USER_EXEC;

// Starts the program: 0 and *pid once it runs (its process group is its pid); -156 when it
// could not be started (the child is reaped then); another negative errno when no child
// could be made.
int User_Exec_Start(const T_USER_EXEC* run, pid_t* pid);

// Waits for the program's end (resuming after signals): 0 and *status as waitpid gives it,
// or a negative errno.
int User_Exec_Wait(pid_t pid, int* status);

// Kills the program's whole process group (SIGKILL) and reaps the program.
void User_Exec_Kill(pid_t pid);

// The exit status of a waited status: the program's exit code, or 128 plus the signal that
// ended it.
int User_Exec_Exit_Code(int status);

#ifdef __cplusplus
}
#endif
