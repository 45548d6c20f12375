#pragma once
// Session statistics: bytes uploaded and downloaded, files created, sessions started and seconds
// active, for the current run and over all runs. The cumulative counts live in "stats.json" in
// the configuration folder ("stats.benc" of older versions is read when it is missing). Changed
// and read on the event thread only.
#include <stdint.h>
#include <time.h>

struct cx_session;

typedef struct cx_session_stats {
    float ratio;  // uploaded / downloaded, or CX_RATIO_NA / CX_RATIO_INF
    uint64_t uploadedBytes;
    uint64_t downloadedBytes;
    uint64_t filesAdded;
    uint64_t sessionCount;
    uint64_t secondsActive;
} cx_session_stats;

typedef struct cx_stats_handle {
    cx_session_stats single;  // this run
    cx_session_stats old;     // all earlier runs, as loaded
    time_t startTime;         // when this run's counting began
    bool isDirty;             // changed since the last save
} cx_stats_handle;

// Loads the earlier runs' counts and starts this run's.
void cx_statsInit(struct cx_session* session);
// Saves if dirty and frees the statistics.
void cx_statsClose(struct cx_session* session);
// Writes the cumulative counts to "stats.json" when they changed since the last save.
void cx_statsSaveDirty(struct cx_session* session);
void cx_statsAddUploaded(struct cx_session* session, uint32_t bytes);
void cx_statsAddDownloaded(struct cx_session* session, uint32_t bytes);
// Counts a created file (without marking the statistics dirty).
void cx_statsFileCreated(struct cx_session* session);

// This run's counts; setme untouched when the session has no statistics.
void cx_sessionGetStats(const struct cx_session* session, cx_session_stats* setme);
// Earlier runs plus this one; all zeros when the session has no statistics.
void cx_sessionGetCumulativeStats(const struct cx_session* session, cx_session_stats* setme);
// Zeros everywhere (the session count too), saved at the next save.
void cx_sessionClearStats(struct cx_session* session);
