#pragma once
// Processes: running commands and programs, finding and checking daemons, stopping them,
// switching the process's identity, sleeping and waiting on descriptors.
// Fixed paths (pid files, program paths) are resolved under the NAS root.
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Runs the formatted command with "/bin/sh -c", descriptors 0 to 2 on /dev/null and every
// other descriptor closed, signals at their defaults, and waits for it. Returns the exit status
// (128 + the signal number when killed by a signal), also written to *status when not NULL;
// a negative errno when it could not be run (-10 when a SIGCHLD handler of the caller reaped
// the child first). Text from outside must reach the command only as single-quoted arguments
// (Escaped_For_Single_Quote_Rounded_String).
int Execute_Command(int* status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Runs a program by its argument vector (no shell; argv[0] is the program's path), with the
// same descriptor hygiene. When output is not NULL, the program's standard output is
// captured into *output (malloc'd, NUL-terminated, free with free()), at most max_output
// bytes (the rest is read and dropped). Returns the exit status as Execute_Command.
int Nas_Run_Program(const char* const argv[], char** output, size_t max_output);

// Writes a pid file that Check_Process can verify: the pid and the path of the running
// program, one per line, saved atomically. 0 or a negative errno.
int Nas_Write_Pid_File(const char* pid_file, pid_t pid);

// 0 and *pid when the process named in the pid file runs (not a zombie) and, when the file
// names the program (Nas_Write_Pid_File), runs that very program, so that a pid reused by
// another program does not count. Otherwise *pid is -1 and the result is -2 (no pid file),
// -22 (not a pid file) or -3 (not running).
int Check_Process(const char* pid_file, int* pid);

// 0 and *pid of a process running the program at that path; when a daemon and its forked
// workers run it, the parent (the oldest such). -3 when none runs, -22 bad argument.
int Get_Process_Id(const char* program_path, int* pid);
// 1 when a process runs the program at that path, else 0.
int Is_Process_Existed(const char* program_path);

// Asks the process to end (SIGTERM, also to its process group when it leads one), waits up
// to 5 seconds, then kills it (SIGKILL). 0; -3 no such process; -22 a pid that is not a
// single other process (below 2, or this process).
int Stop_a_Process(pid_t pid);

// Acts as the user (effective ids and groups) until ChCurProc_To_Root. The user's group comes
// from the NAS users; with no such user, its uid and group 100 ("everyone"). 0 or a negative
// errno.
int ChCurProc_Uid_and_Gid(int uid, const char* user);
int ChCurProc_To_Root(void);

// Milliseconds of the monotonic clock: for deadlines, never set back.
long long Nas_Monotonic_Ms(void);
// Sleeps ms milliseconds, resuming after signals.
void Sleep_MSec(int ms);
// Sleeps ms milliseconds or until a signal arrives: 0 after the full sleep, -4 when a signal
// ended it.
int Sleep_MSec_With_Signal(int ms);
// 1 when fd has data to read (or end of file), 0 after timeout_ms milliseconds without (a
// negative timeout waits without limit), -4 when a signal ended the wait, another negative
// errno on error.
int Is_FD_Ready_To_Read(int fd, int timeout_ms);

#ifdef __cplusplus
}
#endif
