#pragma once
// File locks between processes: flock on a separate lock file that is never replaced (saves
// replace data files by rename, so a lock on the data file would lock a stale inode). Lock
// files live in "/var/lock/nas/" under the NAS root.
#ifdef __cplusplus
extern "C" {
#endif

// Takes the exclusive lock named by path, waiting up to wait_ms milliseconds (0: one try,
// negative: no limit). path is the file the lock guards (its lock file is named after the
// absolute path, resolved under the NAS root, so that a fixed path and its resolved form
// share one lock) or a bare lock name such as "tvk_file_handle_d.lck". 0 and *fd once held;
// -37 when not held within the wait; -22 bad argument; another negative errno when the lock
// file cannot be made. The descriptor is close-on-exec.
int Get_File_Lock(const char* path, int wait_ms, int* fd);

// Unlocks, then closes, so that a child that still shares the descriptor does not keep the
// lock. 0, or -22 for a negative descriptor.
int Release_File_Lock(int fd);

#ifdef __cplusplus
}
#endif
