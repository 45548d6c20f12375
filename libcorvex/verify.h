#pragma once
// Piece verification in a thread of its own.
// For now no piece is read back: a torrent handed over is reported verified at once, with its
// completion as it was.
struct cx_torrent;

// Told on the event thread when a torrent's verification ended (aborted: it was taken out).
typedef void (*cx_verify_done_func)(struct cx_torrent* tor, bool aborted, void* user_data);

// Queues the torrent for verification.
void cx_verifyAdd(struct cx_torrent* tor, cx_verify_done_func done, void* user_data);
// Takes the torrent out of the queue or stops its verification.
void cx_verifyRemove(struct cx_torrent* tor);
// Stops the current verification and drops every waiting torrent (at session close).
void cx_verifyClose(void);
