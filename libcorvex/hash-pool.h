#pragma once
// A few threads that check whole pieces against their SHA-1 off the event thread. The event
// thread hands over a piece's bytes (blocks shared with the block cache, never changed after
// they are handed over) and goes on; only while the checks handed over hold more bytes than the
// pool's bound (so the memory they pin stays bounded) does it stop, and hash queued ones itself.
// Where the CPU can, a run of queued checks is taken at once and hashed side by side (sha1-lanes).
// Each result is kept for the caller, who is woken on the event thread to take them. Freeing the
// pool stops its threads and waits for them; checks not yet done are dropped.
#include <stdint.h>

#include <memory>
#include <vector>

#include "libcorvex/crypto.h"

struct cx_session;
struct evbuffer;

typedef struct cx_hash_pool cx_hash_pool;

// One piece to check, and what the check found.
struct cx_piece_check {
    int torrentId;
    uint32_t piece;
    uint64_t ticket;  // the piece's check, as the completion knows it
    uint8_t expected[20];
    cx_digest begun;  // the SHA-1 of the piece's first bytes, fed before `blocks`; or empty
    std::vector<std::shared_ptr<evbuffer>> blocks;  // the piece's (other) bytes, in order
    bool passed;
};

// Starts the threads; NULL when none could be started. On the first result after the last take,
// wake(session) is handed to the session's event thread.
cx_hash_pool* cx_hashPoolNew(struct cx_session* session, void (*wake)(void* session),
                             uint64_t max_bytes);
void cx_hashPoolFree(cx_hash_pool* pool);
// Hands the check over (moved from *check); first, while the checks queued and running hold more
// than the bound, the caller hashes the oldest queued ones itself (or waits for a running one).
void cx_hashPoolSubmit(cx_hash_pool* pool, cx_piece_check* check);
// The results so far, oldest first; their blocks already let go.
std::vector<cx_piece_check> cx_hashPoolTakeResults(cx_hash_pool* pool);
// Returns when every check handed over is done, the caller hashing queued ones meanwhile.
void cx_hashPoolWaitIdle(cx_hash_pool* pool);
// Checks handed over and not yet taken as results.
size_t cx_hashPoolPending(cx_hash_pool* pool);
