#pragma once
// Magnet metadata: a torrent added from a magnet link fetches its info dictionary from peers in
// pieces of 16 KiB. This module keeps the torrent's side of that exchange (the buffer, the pieces
// still needed and when each was last asked for), checks the complete dictionary against the
// info-hash and installs it crash-safely (new .torrent and resume file first, the magnet's own
// files removed last), serves pieces of our own info dictionary, and builds magnet links.
// Runs on the event thread under the session lock.
#include <stddef.h>
#include <stdint.h>
#include <time.h>

struct cx_torrent;
struct cx_ctor;
struct cx_info;

enum {
    METADATA_PIECE_SIZE = 16384,
    MIN_REPEAT_INTERVAL_SECS = 3,
    // The largest info dictionary we hold: a size hint above it is ignored.
    METADATA_MAX_SIZE = 8 * 1024 * 1024
};

// A peer told the size of the info dictionary: for a torrent without metadata and without a
// buffer, a buffer of that size with every piece needed. Sizes not in 1..METADATA_MAX_SIZE are
// ignored.
void cx_torrentSetMetadataSizeHint(struct cx_torrent* tor, int64_t size);
// Whether a buffer is waiting for pieces.
bool cx_torrentIsFetchingMetadata(const struct cx_torrent* tor);
// The next piece to ask for at now, round robin, each at most once every 3 seconds.
bool cx_torrentGetNextMetadataRequest(struct cx_torrent* tor, time_t now, int* setme_piece);
// Stores a received piece; the last one makes the whole checked and installed. A whole that
// fails frees the buffer, so that the next size hint starts afresh.
void cx_torrentSetMetadataPiece(struct cx_torrent* tor, int64_t piece, const void* data,
                                size_t len);
// A new buffer with piece of our info dictionary (its length into *len), or NULL.
void* cx_torrentGetMetadataPiece(struct cx_torrent* tor, int64_t piece, size_t* len);
// The length of our info dictionary as the saved .torrent holds it; 0 when unknown.
size_t cx_torrentGetInfoDictLength(struct cx_torrent* tor);
// 1 with metadata, else the share of pieces received (0 without a buffer).
double cx_torrentGetMetadataPercent(const struct cx_torrent* tor);
// Frees the buffer (the torrent is freed).
void cx_torrentFreeIncompleteMetadata(struct cx_torrent* tor);
// New string: "magnet:?xt=urn:btih:<hash>" with the name and the trackers.
char* cx_torrentInfoGetMagnetLink(const struct cx_info* inf);

// A saved .torrent in the torrents folder whose info-hash is already a torrent of the session:
// left over from an install that was cut short. A magnet stand-in beside a torrent with
// metadata is deleted with its resume file; full metadata for a torrent still without it is
// installed into that torrent. True when it was one of those cases.
bool cx_torrentMagnetTakeLeftover(const struct cx_ctor* ctor);
