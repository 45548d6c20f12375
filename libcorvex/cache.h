#pragma once
// The session's write-back block cache between the peer wire and the disk. Blocks are kept
// sorted by torrent and block index, so that runs of consecutive blocks lie side by side; when
// the cache holds more blocks than its limit it writes the best-ranked runs (long, old,
// completing a piece, spanning pieces), one disk write per run, about a quarter of the limit at
// once. A run whose write fails is gone from the cache, and the pieces it touched are counted
// absent again, so no piece is ever counted that is not on disk. The checks of completed pieces
// run on the cache's hashing threads (hash-pool), fed with the blocks' own buffers. Called on the
// event thread.
#include <stddef.h>
#include <stdint.h>

#include <openssl/types.h>

#include "libcorvex/metainfo.h"

typedef struct cx_cache cx_cache;
struct cx_session;
struct cx_torrent;
struct evbuffer;

cx_cache* cx_cacheNew(int64_t max_bytes);
// Frees the cache without writing anything.
void cx_cacheFree(cx_cache* cache);
// Stores the limit (negative: 0) and trims the cache to it; 0 or an errno.
int cx_cacheSetLimit(cx_cache* cache, int64_t max_bytes);
int64_t cx_cacheGetLimit(const cx_cache* cache);

// Moves length bytes out of buf into the cache as the block at (piece, offset), replacing an
// older copy; then trims. 0 or the errno of a failed write.
int cx_cacheWriteBlock(cx_cache* cache, struct cx_torrent* tor, cx_piece_index_t piece,
                       uint32_t offset, uint32_t length, struct evbuffer* buf);
// The first length bytes of the block, from the cache or else from disk; 0 or an errno.
int cx_cacheReadBlock(cx_cache* cache, struct cx_torrent* tor, cx_piece_index_t piece,
                      uint32_t offset, uint32_t length, uint8_t* setme);
// A read-ahead hint for a block that is not cached.
int cx_cachePrefetchBlock(cx_cache* cache, struct cx_torrent* tor, cx_piece_index_t piece,
                          uint32_t offset, uint32_t length);

// Writes every run that completes a piece or spans pieces; 0 or the first errno.
int cx_cacheFlushDone(cx_cache* cache);
// Write the runs that begin inside the file's, the piece's or the torrent's blocks (each run
// whole); 0 or the first errno. A file or piece flush stops at the first failure; a torrent
// flush empties the cache of the torrent whatever fails.
int cx_cacheFlushFile(cx_cache* cache, struct cx_torrent* tor, cx_file_index_t file);
int cx_cacheFlushPiece(cx_cache* cache, struct cx_torrent* tor, cx_piece_index_t piece);
int cx_cacheFlushTorrent(cx_cache* cache, struct cx_torrent* tor);

// Hands over the SHA-1 of the piece's first bytes, fed in order as its blocks entered the cache
// (while the cache has no hashing threads) or left it before the piece was complete (with them):
// copies it into the initialized context and returns how many bytes it covers (0, the context
// untouched, when none). The cache forgets it. A block that replaces one already hashed, a
// failed write of the piece and a flush of the torrent void it.
uint32_t cx_cacheTakePieceHash(cx_cache* cache, const struct cx_torrent* tor,
                               cx_piece_index_t piece, EVP_MD_CTX* into);

// Hands the check of a piece whose blocks are all present to the hashing threads, with the
// running hash of its first bytes and its cached blocks (what is neither is read back first); the
// result goes to cx_torrentPieceChecked on the event thread with the ticket given. 0, ENOTSUP when
// the cache has no hashing threads (the caller checks the piece itself), or the errno of a failed
// read.
int cx_cacheCheckPiece(cx_cache* cache, struct cx_torrent* tor, cx_piece_index_t piece,
                       uint64_t ticket);
// Waits for every check handed over and hands their results on now.
void cx_cacheFinishChecks(cx_cache* cache, struct cx_session* session);
// Checks handed over whose results have not been handed on.
size_t cx_cachePendingChecks(cx_cache* cache);

// Counters: writes to disk and their bytes, blocks written into the cache and their bytes.
typedef struct cx_cache_counts {
    size_t disk_writes;
    size_t disk_write_bytes;
    size_t cache_writes;
    size_t cache_write_bytes;
    size_t blocks;  // blocks held now
} cx_cache_counts;
cx_cache_counts cx_cacheGetCounts(const cx_cache* cache);
