#pragma once
// The task library's side of the daemons: the torrent daemon's service run through the app's
// init script, the signals that tell the file-handling and service daemons what the others do,
// and the System V shared-memory segments in which each HTTP/FTP task publishes its progress.

// Program paths by which the daemons' processes are found (fixed paths).
#define DEREV_FILE_HANDLE_DAEMON "/usr/local/Vantorium/pelloran/bin/tvk-file-handle-d"
#define DEREV_TVK_DAEMON "/usr/local/Vantorium/pelloran/bin/tvk-daemon"

// A progress segment: key DL_SHM_KEY_BASE plus the task id, DL_SHM_SIZE bytes.
#define DL_SHM_KEY_BASE 7000
#define DL_SHM_SIZE 256

// The result of a signal sender whose receiver is not running.
#define DEREV_NO_RECEIVER 3
// The results of the service control beyond 0 and -110.
#define DEREV_ALREADY_RUNNING 300
#define DEREV_NOT_RUNNING 301

#ifdef __cplusplus
extern "C" {
#endif

// Signal senders: 0 sent; 3 when the receiver is not running; -errno when sending fails.
int DEREV_Tell_File_Handle_Daemon_To_Reload_Complete_File(void);  // SIGHUP
int DEREV_Tell_File_Handle_Daemon_To_Close_Corvex(void);          // SIGUSR1
int DEREV_Tell_File_Handle_Daemon_Corvex_Is_In_Use(void);         // SIGINT
int DEREV_Tell_File_Handle_Daemon_Dont_Close_Corvex(void);        // SIGILL
int DEREV_Tell_TVK_Daemon_To_Close_Autoremove(void);              // SIGILL
int DEREV_Tell_TVK_Daemon_To_Open_Autoremove(void);               // SIGCONT
// The in-use and the do-not-close signal together (SIGINT then SIGILL, or SIGILL first when
// dont_close_first is nonzero), with the daemon looked up once for both. Results as above.
int DEREV_Tell_File_Handle_Daemon_Corvex_Is_Wanted(int dont_close_first);

// The torrent daemon's service, waiting up to ms milliseconds for the outcome.
// Start: 0 started, 300 already running (the script is not run), -110 not running in time.
int Start_DEREV(int ms);
// Stop: 0 stopped, 301 not running, -110 still running after the wait.
int Stop_DEREV(int ms);
// Reload: 0 running after the reload, 301 not running, -110 (also for a wait of 0 or less).
int Reload_DEREV(int ms);
// Stop, then start with the same wait; a negative result of the stop is returned.
int Restart_DEREV(int ms);

// Progress segments.
// The segment of task id (created when absent, mode 0644): its id, or -1 (also for a
// negative task id).
int DL_Shm_Init(int id);
// Zeroes the whole segment, then copies len bytes of src into it: 0; -1 for a null source, a
// negative id, a length outside 0..256, or a failed attach or detach.
int DL_Shm_Set(int shmid, void* src, int len);
// Zeroes len bytes of dst, then copies len bytes of the segment into it: 0; -1 for a null
// target, a negative id, a length outside 1..256, or a failed attach or detach.
int DL_Shm_Get(int shmid, void* dst, int len);
// Removes the segment: 0, or -1.
int DL_Shm_Fin(int shmid);

// The library's debug sink: takes printf-style arguments and prints nothing.
void dummy(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
