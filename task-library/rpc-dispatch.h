#pragma once
// The one way the task library acts on torrents: a wrapper builds the arguments, the
// dispatcher names them with a tag, tells the file-handling daemon that the torrent daemon is
// needed, starts the torrent daemon when it is not running, and sends the request; the reply
// comes back converted into a web reply (task-library/rpc-reply.h).
//
// Every wrapper with an out-parameter sets *out to the reply of this very call, owned by the
// caller (free with cx_bencFree and free): an empty dictionary when no reply arrived. Results:
// 0 success; 1 the daemon did not answer (or answered with an HTTP failure); -1, -75 or -239
// from the reply conversion; further results as noted.
struct cx_benc;
struct cx_rpc_exchange;

#ifdef __cplusplus
extern "C" {
#endif

// A new empty dictionary or list owned by the caller (free with cx_bencFree and free), or
// NULL when memory runs out.
struct cx_benc* Cx_Benc_Dict_Init(void);
struct cx_benc* Cx_Benc_List_Init(void);
// The number of entries of a dictionary; 0 for anything else.
int Cx_Benc_Dict_Size(const struct cx_benc* dict);

// Makes target the list of the numbers of a list or range text ("1,3-5"); a text that names
// no number makes it that text as a string. target is overwritten, not freed.
void Cx_Rpc_Parse_List_Str(struct cx_benc* target, const char* text);
// Puts the torrent-id argument "ids" for an id text: nothing for "all"; the numbers of a text
// with "," or "-" or of digits only; any other text (an info-hash) as a string. The empty text
// (or NULL) counts as "-1", which names no torrent.
void Cx_Benc_Dict_Add_Id(struct cx_benc* arguments, const char* ids);

// Sends one request: adds "tag" to arguments (which stay the caller's), signals the
// file-handling daemon (every tag but 6, 7 and 23) and submits; when no connection to the torrent
// daemon could be made, starts it (Cx_Start_Corvex_If_Absent) and submits again. fields (may be
// NULL) is a dictionary or list of field names. The reply is left in g_ptResponse.
int Cx_Request_Handle(long tag, struct cx_benc* arguments, struct cx_benc* fields);
// Cx_Request_Handle in two halves, for a request whose reply may wait while others go out:
// Cx_Request_Send sends it (starting the daemon first when no connection could be made) and
// leaves the reply unread; Cx_Request_Finish reads it (a 409 answer sends it again as
// Cx_Rpc_Submit does) and sets *out as the wrappers below do, with Cx_Request_Handle's results.
// NULL from Cx_Request_Send (memory ran out, nothing sent) finishes with 1. An exchange not
// finished is freed with Cx_Rpc_Drop (task-library/rpc-transport.h).
struct cx_rpc_exchange* Cx_Request_Send(long tag, struct cx_benc* arguments,
                                        struct cx_benc* fields);
int Cx_Request_Finish(struct cx_rpc_exchange* exchange, struct cx_benc** out);
// Builds {"method", "arguments", "tag"} from the caller's arguments and fields and submits it.
int Cx_Process_Request(const char* method, struct cx_benc* arguments, struct cx_benc* fields);
// The method a tag is sent as ("torrent-start" for an unknown tag).
const char* Cx_Rpc_Method_Of_Tag(long tag);

// True when path may reach the torrent daemon as a folder: absolute, not "/", and without a
// "." or ".." component. The daemon runs as root: an empty or relative folder would be taken
// relative to "/".
int Cx_Is_Sound_Folder(const char* path);
// The absolute form of a folder given as a virtual path ("/Download/a") or already as the
// absolute path of a share's folder ("/volume1/Download/a"), written into out: 0; -1 when it
// names no share's folder or is not sound (out is then "").
int Cx_Resolve_Folder(const char* folder, char* out, int out_len);

// Under the start lock, starts the torrent daemon when no process of its program runs; then
// waits until the daemon, started now or found setting up, accepts connections, as long as its
// process lives (up to 60 seconds; a process already waited for so long is not waited for again).
// 1 when it was started, 0 when it was already running.
int Cx_Start_Corvex_If_Absent(void);

int DEREV_Torrent_Start(struct cx_benc** out, const char* ids);
int DEREV_Torrent_Start_Now(struct cx_benc** out, const char* ids);
int DEREV_Torrent_Stop(struct cx_benc** out, const char* ids);
int DEREV_Torrent_Verify(struct cx_benc** out, const char* ids);
int DEREV_Torrent_Reannounce(struct cx_benc** out, const char* ids);
// The caller's arguments plus ids.
int DEREV_Torrent_Set(struct cx_benc** out, const char* ids, struct cx_benc* arguments);
// The caller's arguments with "download-dir" and "incomplete-dir" made absolute; the value of
// "enable_top_queue" is not sent but put into the reply. -219 (nothing sent) when either
// folder names no share.
int DEREV_Torrent_Add(struct cx_benc** out, struct cx_benc* arguments);
int DEREV_Torrent_Remove(struct cx_benc** out, const char* ids, int delete_local_data);
// Removes every torrent of the user, keeping their data.
int DEREV_Torrent_Remove_User(const char* user);
// -22 (nothing sent) for a location that is not a sound folder (Cx_Is_Sound_Folder).
int DEREV_Torrent_Set_Location(struct cx_benc** out, const char* ids, const char* location,
                               int move);
// Sets the daemon's settings ("download-dir" and "incomplete-dir" made absolute), then has it
// save them: -1 a folder names no share (nothing sent); the pid check's result; -37 the
// settings file's lock was not obtained; -110 the save was not acknowledged in 11 seconds.
int DEREV_Session_Set(struct cx_benc** out, struct cx_benc* arguments);
// The daemon's settings as preferences, with the watch folder from its settings file: -1 the
// file has no "watch-dir"; -2 the enabled watch folder does not exist.
int DEREV_Session_Get(struct cx_benc** out);
int DEREV_Session_Stats(struct cx_benc** out);
int DEREV_Session_Close(struct cx_benc** out);
int DEREV_Queue_Move_Top(struct cx_benc** out, const char* ids);
int DEREV_Queue_Move_Up(struct cx_benc** out, const char* ids);
int DEREV_Queue_Move_Down(struct cx_benc** out, const char* ids);
int DEREV_Queue_Move_Bottom(struct cx_benc** out, const char* ids);
int DEREV_Blocklist_Update(struct cx_benc** out);
int DEREV_Port_Test(struct cx_benc** out);
int DEREV_Scheduler_Set(struct cx_benc** out, struct cx_benc* arguments);
// The schedule from the app's own files.
int DEREV_Scheduler_Get(struct cx_benc** out);
// The daemon's alternative-speed state.
int DEREV_Get_Scheduler_Stat(struct cx_benc** out);

#ifdef __cplusplus
}
#endif
