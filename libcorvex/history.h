#pragma once
// A ring of per-second counters that answers how much was counted in the last N seconds.
#include <stdint.h>
#include <time.h>

enum { CX_RECENT_HISTORY_PERIOD_SEC = 60 };

typedef struct cx_recentHistory {
    int newest;  // index of the current slice
    struct {
        unsigned int n;
        time_t date;
    } slices[CX_RECENT_HISTORY_PERIOD_SEC];
} cx_recentHistory;

// Counts n at second now: into the current slice when it is of that second, else into a new one.
void cx_historyAdd(cx_recentHistory* h, time_t now, unsigned int n);
// The amount counted in the seconds after now - sec; now 0 means the library's cached clock.
uint64_t cx_historyGet(const cx_recentHistory* h, time_t now, unsigned int sec);
