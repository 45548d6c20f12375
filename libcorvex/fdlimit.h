#pragma once
// The session's cache of open torrent files keyed by (torrent, index, index kind), files opened
// on demand under the NAS's ownership rule (every created folder and file belongs to the admin
// user and the users group), preallocation of new files, and peer sockets counted against the
// session's peer limit. Also the thin descriptor functions the rest of the library uses.
#include <stddef.h>
#include <stdint.h>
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

// Write-only, created when missing (mode 0777), with the sequential hint; -1 with errno.
int cx_open_file_for_writing(const char* filename);
// Read-only with the sequential hint; -1 with errno.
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

// ---- open-file cache -------------------------------------------------------------------------

// An open descriptor of the file of (torrent_id, i, it), opened (read-write when writable, made
// with its folders when missing, preallocated by allocation when new, cut to file_size when
// longer) unless already cached; -1 with errno on failure, with the slot left closed.
int cx_fdFileCheckout(struct cx_session* session, int torrent_id, uint32_t i, cx_fd_index_type it,
                      const char* filename, bool writable, cx_preallocation_mode allocation,
                      uint64_t file_size);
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
