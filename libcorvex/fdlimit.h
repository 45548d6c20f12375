#pragma once
// The session's cache of open torrent files keyed by (torrent, index, index kind), files opened
// on demand under the NAS's ownership rule (every created folder and file belongs to the admin
// user and the users group), preallocation of new files, and peer sockets counted against the
// session's peer limit. Also the thin descriptor functions the rest of the library uses.
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "libcorvex/net.h"

struct cx_session;

typedef enum { CX_FD_INDEX_FILE = 0, CX_FD_INDEX_PIECE = 1 } cx_fd_index_type;

typedef enum {
    CX_PREALLOCATE_NONE = 0,
    CX_PREALLOCATE_SPARSE = 1,
    CX_PREALLOCATE_FULL = 2
} cx_preallocation_mode;

// The owner and group of every folder and file made for torrent data.
enum { ID_USER_ADMIN = 999, ID_GROUP_USERS = 100 };
enum { FILE_CACHE_SIZE = 32 };

// ---- descriptors ---------------------------------------------------------------------------

// Write-only, created when missing (mode 0777), with the sequential hint; -1 with errno. A link
// in the file's place is refused (ELOOP).
int cx_open_file_for_writing(const char* filename);
// Read-only with the sequential hint; -1 with errno. A link in the file's place is refused.
int cx_open_file_for_scanning(const char* filename);
// Drops the file's cached pages, then closes it.
void cx_close_file(int fd);
// Tells the kernel the file is read once from start to end (fd < 0 is ignored); keeps errno.
void cx_set_file_for_single_pass(int fd);
// Read-ahead hint; the posix_fadvise result.
int cx_prefetch(int fd, off_t offset, size_t count);
ssize_t cx_pread(int fd, void* buf, size_t count, off_t offset);
ssize_t cx_pwrite(int fd, const void* buf, size_t count, off_t offset);
int cx_fsync(int fd);

// ---- paths below a data folder ---------------------------------------------------------------

// A torrent's files live below its download or incomplete folder (base), which is the NAS's and
// may be reached through links. Below it nothing follows a link: each component of subpath is
// opened with O_NOFOLLOW, so a link where a folder or file should be fails the call with ELOOP
// and nothing is reached through it. subpath is relative, its components neither empty nor "."
// nor ".." (EINVAL otherwise). What these calls create (base too, when missing) belongs to the
// admin user and the users group; nothing they did not create changes owner.

// The folder holding the last component of subpath, opened below base (folders missing on the
// way made when create is set); *setme_leaf points at that last component. -1 with errno.
int cx_openParentBelow(const char* base, const char* subpath, bool create, const char** setme_leaf);
// Opens the regular file subpath below base with flags (O_CREAT makes the missing folders too).
// *setme_created (when given) tells whether this call made the file. -1 with errno; a link or
// anything but a regular file at its place is refused (ELOOP, EISDIR, EINVAL).
int cx_openBelow(const char* base, const char* subpath, int flags, bool* setme_created);
// lstat of subpath below base; false with errno when missing or when a link is on the way or at
// its place (ELOOP).
bool cx_statBelow(const char* base, const char* subpath, struct stat* setme);
// Whether the open file carries mark, the text the open-file cache leaves on files it creates
// for a torrent (an extended attribute), by which a torrent knows the files it made.
bool cx_fileHasMark(int fd, const char* mark);
// Leaves mark on the open file; false with errno when the file system keeps no marks.
bool cx_fileSetMark(int fd, const char* mark);

// ---- open-file cache -------------------------------------------------------------------------

// An open descriptor of the file of (torrent_id, i, it), subpath below the folder base, opened
// unless already cached: read-write when writable, made with its folders when missing (then
// preallocated by allocation to file_size and marked with mark, when given), read-only
// otherwise. A file that was there already is never cut or given away: it may be someone
// else's, and the torrent verifies what it holds. -1 with errno on failure, with the slot left
// closed.
int cx_fdFileCheckout(struct cx_session* session, int torrent_id, uint32_t i, cx_fd_index_type it,
                      const char* base, const char* subpath, bool writable,
                      cx_preallocation_mode allocation, uint64_t file_size, const char* mark);
// The cached descriptor (its use refreshed); -1 when not cached, or when writable is asked of
// a read-only one.
int cx_fdFileGetCached(struct cx_session* session, int torrent_id, uint32_t i, cx_fd_index_type it,
                       bool writable);
// The cached file's modification time; false when not cached.
bool cx_fdFileGetCachedMTime(struct cx_session* session, int torrent_id, uint32_t i,
                             cx_fd_index_type it, time_t* mtime);
// Closes that file's slot, synced first when writable.
void cx_fdFileClose(struct cx_session* session, int torrent_id, uint32_t i, cx_fd_index_type it);
// Closes every slot of the torrent.
void cx_fdTorrentClose(struct cx_session* session, int torrent_id);
// Syncs every writable slot of the torrent to disk; 0 or the first errno.
int cx_fdTorrentSync(struct cx_session* session, int torrent_id);
// Closes every slot and frees the cache.
void cx_fdClose(struct cx_session* session);

// ---- peer sockets ----------------------------------------------------------------------------

// A new close-on-exec socket, counted, while fewer than the session's peer limit are open; -1
// otherwise.
int cx_fdSocketCreate(struct cx_session* session, int domain, int type);
// Accepts a connection; keeps it (counted, the peer's address and network-order port stored)
// only while below the limit and for an IPv4 or IPv6 peer, else closes it. -1 when not kept.
int cx_fdSocketAccept(struct cx_session* session, int sockfd, cx_address* addr, cx_port* port);
// Closes a counted socket and lowers the count.
void cx_fdSocketClose(struct cx_session* session, int fd);
// The number of counted peer sockets open.
int cx_fdGetPeerCount(const struct cx_session* session);
