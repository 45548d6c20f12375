#pragma once
// Piece verification: whole torrents are hashed one at a time in a thread of its own, from a
// queue ordered by bandwidth priority and size on disk; single pieces are checked on the event
// thread when their last block arrives. The thread changes a torrent's completion only under
// the session lock, taken by try-lock around each piece's change and given up when its
// verification is stopped, so it neither races the event thread nor deadlocks against a
// removal that waits for it. Also each piece's check time.
#include <time.h>

#include "libcorvex/metainfo.h"

struct cx_torrent;

// Told on the event thread, with the torrent looked up by id, when its verification ended
// (aborted is always false: a verification taken out calls nobody).
typedef void (*cx_verify_done_func)(struct cx_torrent* tor, bool aborted, void* user_data);

// Queues the torrent for verification.
void cx_verifyAdd(struct cx_torrent* tor, cx_verify_done_func done, void* user_data);
// Queues the torrent for a quick check of only the pieces its completion does not hold: those
// that pass are added, the others and every check time stay as they are.
void cx_verifyAddMissing(struct cx_torrent* tor, cx_verify_done_func done, void* user_data);
// Whether the torrent's files hold more bytes than its completion claims (as after a crash
// between writing pieces and saving the resume file).
bool cx_torrentHoldsUnclaimedData(const struct cx_torrent* tor);
// Takes the torrent out of the queue, or stops its verification and waits until it stopped.
void cx_verifyRemove(struct cx_torrent* tor);
// Stops the current verification and drops every waiting torrent (at session close).
void cx_verifyClose(void);

// Tests one piece now (blocks still in the cache included), adds or removes it, sets its check
// time; the result of the test.
bool cx_torrentCheckPiece(struct cx_torrent* tor, cx_piece_index_t piece);
// The same for a piece its arriving blocks just completed, without reading again what the block
// cache hashed as they came in.
bool cx_torrentCheckArrivedPiece(struct cx_torrent* tor, cx_piece_index_t piece);
// Adds or removes the piece as a test found, and sets its check time; pass.
bool cx_torrentRecordPieceCheck(struct cx_torrent* tor, cx_piece_index_t piece, bool pass);
// Whether the piece was never checked, or a complete file touching it changed on disk since.
bool cx_torrentPieceNeedsCheck(const struct cx_torrent* tor, cx_piece_index_t piece);
void cx_torrentSetPieceChecked(struct cx_torrent* tor, cx_piece_index_t piece);
void cx_torrentSetChecked(struct cx_torrent* tor, time_t when);
// The file's modification time: from the open-file cache, else from the file on disk; 0 when
// neither has it.
time_t cx_torrentGetFileMTime(const struct cx_torrent* tor, cx_file_index_t file);
