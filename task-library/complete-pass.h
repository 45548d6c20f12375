#pragma once
// The completion pass and what else of the completion file talks to the torrent daemon: the
// refresh of the file from the daemon's list, the removal of records (moving the data to its
// destination first), and the pass that the file-handling daemon's completion worker runs once
// a second: it moves every torrent whose wanted files are complete to its destination and
// decides whether the torrent daemon is still needed, stopping it when not.
#include <json-c/json.h>

// The pass's states of the torrent daemon (may_stop and in_use).
#define DEREV_STATE_NO 0
#define DEREV_STATE_YES 1
#define DEREV_STATE_STOPPED 3
// The time the pass waits after telling the service daemon to switch automatic removal off.
#define DEREV_AUTOREMOVE_OFF_WAIT_MS 2000

#ifdef __cplusplus
extern "C" {
#endif

// Refreshes the completion file from the torrent daemon's list: 0; -37 the lock; -61 a list
// without "files"; -219 a destination that does not resolve (its record keeps an
// empty "save_path"; the others are refreshed and saved all the same); or the failure of
// the list or of a torrent's detail query.
int DEREV_Renew_File(void);

// For each id (one, or a comma-separated list) with a record: moves its data to its destination
// ("torrent-set-location" with move) when the data is kept and the destination resolves, then
// drops the record. 0, -37, -1 when the file has no "files" (nothing saved).
int DEREV_Id_To_Remove_File(const char* ids, int delete_data);

// One completion pass on the daemon's in-memory completion document. reload: take
// "is_move_to_tar_dir" from the file. may_stop and in_use are the daemon's states (1 yes,
// 0 no, 3 the pass stopped the torrent daemon). The result is informational: 0 after the
// decision, else what ended the pass early.
int DEREV_Complete_Action(json_object* doc, int reload, int& may_stop, int& in_use);

#ifdef __cplusplus
}
#endif
