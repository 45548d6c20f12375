/*
 * Keeps the session's torrents in one numbered order and starts waiting ones when a slot is free.
 * Moves of a torrent or a set end in cx_torrentSetQueuePosition, which shifts the torrents between
 * the old and the new place by one and marks the changed ones dirty. The pulse counts a
 * direction's free slots, then starts queued torrents from the lowest position up. Walks of the
 * torrent list hold the session lock, which the pulse releases before it starts a torrent.
 */
#include "libcorvex/torrent-queue.h"

#include <limits.h>

#include <algorithm>
#include <vector>

#include "libcorvex/session.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

namespace {

time_t nowSecs() {
    return cx_time() != 0 ? cx_time() : time(nullptr);
}

void setPosition(cx_torrent* tor, int pos) {
    if (tor->queuePosition != pos) {
        tor->queuePosition = pos;
        tor->anyDate = nowSecs();
        cx_torrentSetDirty(tor);
    }
}

// Returns a sorted copy, since the moves change positions while the callers loop over it; entries
// that are not torrents drop out.
std::vector<cx_torrent*> byPosition(cx_torrent** torrents, int n) {
    std::vector<cx_torrent*> v;
    for (int i = 0; i < n; ++i)
        if (cx_isTorrent(torrents[i]))
            v.push_back(torrents[i]);
    std::stable_sort(v.begin(), v.end(), [](const cx_torrent* a, const cx_torrent* b) {
        return a->queuePosition < b->queuePosition;
    });
    return v;
}

}  // namespace

int cx_torrentGetQueuePosition(const cx_torrent* tor) {
    return tor->queuePosition;
}

void cx_torrentSetQueuePosition(cx_torrent* tor, int pos) {
    if (!cx_isTorrent(tor))
        return;
    cx_session* s = tor->session;
    SessionLock lock(s);
    pos = std::max(pos, 0);
    const int old = tor->queuePosition;
    tor->queuePosition = -1;
    int back = -1;
    for (cx_torrent* t = s->torrentList; t != nullptr; t = t->next) {
        if (t == tor)
            continue;
        // With old 1 and pos 3, the torrents at 2 and 3 step down to 1 and 2; with old 3 and pos
        // 1, those at 1 and 2 step up to 2 and 3.
        if (old < pos && t->queuePosition >= old && t->queuePosition <= pos)
            setPosition(t, t->queuePosition - 1);
        else if (pos < old && t->queuePosition >= pos && t->queuePosition < old)
            setPosition(t, t->queuePosition + 1);
        back = std::max(back, t->queuePosition);
    }
    // The old position is put back so that setPosition marks the torrent dirty only when it moved.
    // Of five torrents, one sent from 1 to INT_MAX finds back at 3 and lands on 4.
    tor->queuePosition = old;
    setPosition(tor, std::min(pos, back + 1));
}

void cx_torrentsQueueMoveTop(cx_torrent** torrents, int n) {
    std::vector<cx_torrent*> v = byPosition(torrents, n);
    // Back to front: for a set at 2 and 4, the later one goes to 0 first and the earlier one then
    // goes in ahead of it, so their order is kept.
    for (auto it = v.rbegin(); it != v.rend(); ++it)
        cx_torrentSetQueuePosition(*it, 0);
}

void cx_torrentsQueueMoveUp(cx_torrent** torrents, int n) {
    // Front to back, so that neighbours at 1 and 2 end at 0 and 1; the other way round they would
    // swap with each other twice and stay put.
    for (cx_torrent* tor : byPosition(torrents, n))
        cx_torrentSetQueuePosition(tor, tor->queuePosition - 1);
}

void cx_torrentsQueueMoveDown(cx_torrent** torrents, int n) {
    std::vector<cx_torrent*> v = byPosition(torrents, n);
    for (auto it = v.rbegin(); it != v.rend(); ++it)
        cx_torrentSetQueuePosition(*it, (*it)->queuePosition + 1);
}

void cx_torrentsQueueMoveBottom(cx_torrent** torrents, int n) {
    for (cx_torrent* tor : byPosition(torrents, n))
        cx_torrentSetQueuePosition(tor, INT_MAX);
}

bool cx_torrentIsQueued(const cx_torrent* tor) {
    return tor->isQueued;
}

cx_direction cx_torrentGetQueueDirection(const cx_torrent* tor) {
    return cx_torrentIsSeed(tor) ? CX_UP : CX_DOWN;
}

bool cx_torrentIsStalled(const cx_torrent* tor) {
    const cx_session* s = tor->session;
    if (!cx_sessionGetQueueStalledEnabled(s))
        return false;
    return cx_torrentGetIdleSecs(tor) > cx_sessionGetQueueStalledMinutes(s) * 60;
}

int cx_sessionCountQueueFreeSlots(cx_session* session, cx_direction dir) {
    if (!cx_sessionGetQueueEnabled(session, dir))
        return INT_MAX;
    int active = 0;
    {
        SessionLock lock(session);
        for (cx_torrent* t = session->torrentList; t != nullptr; t = t->next) {
            const bool inDirection = t->isRunning && t->verifyState == CX_VERIFY_NONE &&
                                     cx_torrentGetQueueDirection(t) == dir;
            // A stalled torrent keeps running but gives up its slot, so more can run than the
            // queue size allows; the result is then held at 0.
            if (inDirection && !cx_torrentIsStalled(t))
                ++active;
        }
    }
    return std::max(cx_sessionGetQueueSize(session, dir) - active, 0);
}

cx_torrent* cx_sessionGetNextQueuedTorrent(cx_session* session, cx_direction dir) {
    cx_torrent* best = nullptr;
    SessionLock lock(session);
    for (cx_torrent* t = session->torrentList; t != nullptr; t = t->next)
        if (t->isQueued && cx_torrentGetQueueDirection(t) == dir &&
            (best == nullptr || t->queuePosition < best->queuePosition))
            best = t;
    return best;
}

void cx_sessionQueuePulse(cx_session* session) {
    for (cx_direction dir : {CX_UP, CX_DOWN}) {
        if (!cx_sessionGetQueueEnabled(session, dir))
            continue;
        // A torrent that does not start (its data gone, say) is passed over this time, so the
        // ones behind it still get the slots.
        std::vector<cx_torrent*> tried;
        // Counted once, then lowered for each start. isRunning is set within cx_torrentStartNow,
        // but isQueued is cleared by the work it posts, so tried also keeps a started torrent from
        // being picked again.
        int slots = cx_sessionCountQueueFreeSlots(session, dir);
        while (slots > 0) {
            cx_torrent* next = nullptr;
            {
                SessionLock lock(session);
                for (cx_torrent* t = session->torrentList; t != nullptr; t = t->next)
                    if (t->isQueued && cx_torrentGetQueueDirection(t) == dir &&
                        std::find(tried.begin(), tried.end(), t) == tried.end() &&
                        (next == nullptr || t->queuePosition < next->queuePosition))
                        next = t;
            }
            if (next == nullptr)
                break;
            tried.push_back(next);
            cx_torrentStartNow(next);
            if (next->isRunning) {
                --slots;
                if (next->queue_started_callback != nullptr)
                    next->queue_started_callback(next, next->queue_started_user_data);
            }
        }
    }
}

void cx_sessionFixQueuePositions(cx_session* session) {
    SessionLock lock(session);
    std::vector<cx_torrent*> all;
    for (cx_torrent* t = session->torrentList; t != nullptr; t = t->next)
        all.push_back(t);
    // Ids break ties, so positions 0, 2, 2, 5 become 0, 1, 2, 3 with the same result on each run.
    std::sort(all.begin(), all.end(), [](const cx_torrent* a, const cx_torrent* b) {
        return a->queuePosition != b->queuePosition ? a->queuePosition < b->queuePosition
                                                    : a->uniqueId < b->uniqueId;
    });
    for (size_t i = 0; i < all.size(); ++i)
        setPosition(all[i], static_cast<int>(i));
}
