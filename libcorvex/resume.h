#pragma once
// Resume files: each torrent's state that its .torrent file does not hold (transfer totals and
// dates, folders, wanted flags and priorities, present blocks with each piece's check time,
// speed, ratio and idle limits, and what the torrent daemon keeps with it: id, owner, data name
// and queue position), bencoded in "<resume dir>/<basename>.resume" and saved atomically. A save
// first writes the torrent's cached blocks and syncs its written files, so a resume file never
// claims data that is not on disk. "paused" records the wish to run: a torrent stopped only for
// a check, or waiting in the queue, is saved as not paused and runs again after a crash.
#include <stdint.h>

struct cx_torrent;
struct cx_ctor;
struct cx_session;

enum {
    CX_FR_DOWNLOADED = 1,
    CX_FR_UPLOADED = 2,
    CX_FR_CORRUPT = 4,
    CX_FR_PEERS = 8,
    CX_FR_PROGRESS = 16,
    CX_FR_DND = 32,
    CX_FR_FILE_PRIORITIES = 64,
    CX_FR_BANDWIDTH_PRIORITY = 128,
    CX_FR_SPEEDLIMIT = 256,
    CX_FR_RUN = 512,
    CX_FR_DOWNLOAD_DIR = 1024,
    CX_FR_INCOMPLETE_DIR = 2048,
    CX_FR_MAX_PEERS = 4096,
    CX_FR_ADDED_DATE = 8192,
    CX_FR_DONE_DATE = 16384,
    CX_FR_ACTIVITY_DATE = 32768,
    CX_FR_RATIOLIMIT = 65536,
    CX_FR_IDLELIMIT = 131072,
    CX_FR_TIME_SEEDING = 262144,
    CX_FR_TIME_DOWNLOADING = 524288,
    CX_FR_PIECE_TEMP_DIR = 1048576,
    // What the torrent daemon keeps with a torrent.
    CX_FR_ID = 2097152,
    CX_FR_QUEUE_POSITION = 4194304,
    CX_FR_OWNER = 8388608,
    // A result only: the progress was there but does not fit the torrent, which must be verified.
    CX_FR_NEEDS_VERIFY = 16777216
};

// Writes the resume file (nothing for an invalid torrent); a failure becomes the torrent's
// local error. On the event thread.
void cx_torrentSaveResume(struct cx_torrent* tor);
// Loads the fields asked for: the constructor's forced values, then the file, then the
// constructor's fallbacks; the flags of the fields that were set. The kept id goes to
// *setmeId (0 when none; may be NULL) and the kept queue position into the torrent.
uint64_t cx_torrentLoadResume(struct cx_torrent* tor, uint64_t fieldsToLoad,
                              const struct cx_ctor* ctor, int* setmeId);
// Deletes the resume file.
void cx_torrentRemoveResume(const struct cx_torrent* tor);

// Progress reaches the resume file within seconds: a torrent that completed pieces since its
// last save is saved once the first of them is this many seconds old, so while many pieces
// complete it is saved once per such period, not once per piece.
enum { CX_PROGRESS_SAVE_SECS = 10 };
// Saves the torrents whose completed pieces are due (the session's now timer calls it).
void cx_sessionSaveProgress(struct cx_session* session);
// The period above; 0 leaves progress to the timed saves and the stops (the benchmark's
// reference).
void cx_sessionSetProgressSaveSecs(struct cx_session* session, int seconds);
