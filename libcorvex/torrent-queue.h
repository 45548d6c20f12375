#pragma once
// The session-wide queue of torrents: positions 0 .. count - 1 (0 at the front), moves of one
// torrent or of a set, the queued flag, stalled torrents, free slots per direction and the next
// queued torrent; the queue pulse starts waiting torrents as slots free up. A torrent that fails
// to start is passed over, so it never blocks the ones behind it.
#include "libcorvex/bandwidth.h"

struct cx_session;
struct cx_torrent;

int cx_torrentGetQueuePosition(const struct cx_torrent* tor);
// Moves the torrent to pos (negative: 0; past the end: last), the others making room.
void cx_torrentSetQueuePosition(struct cx_torrent* tor, int pos);
void cx_torrentsQueueMoveTop(struct cx_torrent** torrents, int n);
void cx_torrentsQueueMoveUp(struct cx_torrent** torrents, int n);
void cx_torrentsQueueMoveDown(struct cx_torrent** torrents, int n);
void cx_torrentsQueueMoveBottom(struct cx_torrent** torrents, int n);

bool cx_torrentIsQueued(const struct cx_torrent* tor);
// CX_UP for a seed (complete or partial), else CX_DOWN.
cx_direction cx_torrentGetQueueDirection(const struct cx_torrent* tor);
bool cx_torrentIsStalled(const struct cx_torrent* tor);
// Slots left in the direction's queue (INT_MAX when that queue is off).
int cx_sessionCountQueueFreeSlots(struct cx_session* session, cx_direction dir);
// The queued torrent of the direction with the lowest position, or NULL.
struct cx_torrent* cx_sessionGetNextQueuedTorrent(struct cx_session* session, cx_direction dir);
// Starts queued torrents while their direction has free slots, seeds first (event thread).
void cx_sessionQueuePulse(struct cx_session* session);
// Renumbers the positions 0 .. count - 1 in their current order (ties by id): positions kept
// in resume files may leave gaps or meet once the torrents are loaded.
void cx_sessionFixQueuePositions(struct cx_session* session);
