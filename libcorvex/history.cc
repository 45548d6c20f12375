/*
 * A ring of one-second slices: a new second overwrites the oldest slice, and a sum walks back from
 * the newest until a slice is too old.
 */
#include "libcorvex/history.h"

#include "libcorvex/utils.h"

void cx_historyAdd(cx_recentHistory* h, time_t now, unsigned int n) {
    if (h->slices[h->newest].date == now) {
        h->slices[h->newest].n += n;
        return;
    }
    h->newest = (h->newest + 1) % CX_RECENT_HISTORY_PERIOD_SEC;
    h->slices[h->newest].n = n;
    h->slices[h->newest].date = now;
}

uint64_t cx_historyGet(const cx_recentHistory* h, time_t now, unsigned int sec) {
    if (now == 0)
        now = cx_time();
    // The cutoff second itself is left out: now 100 and sec 10 sum dates 91 to 100.
    const time_t cutoff = now - static_cast<time_t>(sec);
    uint64_t sum = 0;
    int i = h->newest;
    for (int seen = 0; seen < CX_RECENT_HISTORY_PERIOD_SEC; ++seen) {
        if (h->slices[i].date <= cutoff)
            break;
        sum += h->slices[i].n;
        i = (i + CX_RECENT_HISTORY_PERIOD_SEC - 1) % CX_RECENT_HISTORY_PERIOD_SEC;
    }
    return sum;
}
