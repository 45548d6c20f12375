/*
 * Counts the current run's transfers and files in memory and adds them to the totals loaded at
 * startup only when a sum is asked for or saved. cx_statsInit must run first: it reads the old
 * totals and hangs the handle on the session, where the other calls find it through statsOf and do
 * nothing when it is absent. Byte counts mark the handle dirty, cx_statsSaveDirty writes old plus
 * current as one sum, and cx_statsClose does a last save before freeing.
 */
#include "libcorvex/stats.h"

#include <string>

#include "libcorvex/bencode.h"
#include "libcorvex/log.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"

namespace {

std::string statsPath(const cx_session* session, const char* name) {
    const char* dir = cx_sessionGetConfigDir(&session->dirs);
    return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

// A counter of the file; values that are not non-negative integers count as absent.
void takeCounter(cx_benc* dict, const char* key, uint64_t* setme) {
    // A missing or negative value leaves *setme as it was, which for a freshly made handle is
    // zero.
    int64_t i = 0;
    if (cx_bencDictFindInt(dict, key, &i) && i >= 0)
        *setme = static_cast<uint64_t>(i);
}

// Tries the JSON file first and the bencoded one only when that fails to load. When neither loads,
// or the top level is not a dictionary, the counters keep their initial zeros.
void loadCumulativeStats(const cx_session* session, cx_session_stats* setme) {
    cx_benc top;
    bool loaded = cx_bencLoadFile(&top, CX_FMT_JSON, statsPath(session, "stats.json").c_str()) == 0;
    if (!loaded) {
        cx_bencFree(&top);  // a half-read tree is freed too
        loaded = cx_bencLoadFile(&top, CX_FMT_BENC, statsPath(session, "stats.benc").c_str()) == 0;
    }
    if (loaded && cx_bencIsDict(&top)) {
        takeCounter(&top, "downloaded-bytes", &setme->downloadedBytes);
        takeCounter(&top, "files-added", &setme->filesAdded);
        takeCounter(&top, "seconds-active", &setme->secondsActive);
        takeCounter(&top, "session-count", &setme->sessionCount);
        takeCounter(&top, "uploaded-bytes", &setme->uploadedBytes);
    }
    cx_bencFree(&top);
}

// Counters beyond the int64 range of the file's integers are written as its largest value.
int64_t clampCounter(uint64_t value) {
    // The comparison is made unsigned, before the cast: 2^63 would turn negative as an int64_t,
    // and takeCounter would then ignore it on the next load.
    return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

void saveCumulativeStats(const cx_session* session, const cx_session_stats* stats) {
    const std::string path = statsPath(session, "stats.json");
    cx_benc top;
    // The ratio is left out because it can be worked out again from the two byte counts.
    cx_bencInitDict(&top, 5);
    cx_bencDictAddInt(&top, "downloaded-bytes", clampCounter(stats->downloadedBytes));
    cx_bencDictAddInt(&top, "files-added", clampCounter(stats->filesAdded));
    cx_bencDictAddInt(&top, "seconds-active", clampCounter(stats->secondsActive));
    cx_bencDictAddInt(&top, "session-count", clampCounter(stats->sessionCount));
    cx_bencDictAddInt(&top, "uploaded-bytes", clampCounter(stats->uploadedBytes));
    cx_ndbg(nullptr, "Saving stats to \"%s\"", path.c_str());
    cx_bencToFile(&top, CX_FMT_JSON, path.c_str());
    cx_bencFree(&top);
}

cx_stats_handle* statsOf(const cx_session* session) {
    return cx_isSession(session) ? session->sessionStats : nullptr;
}

// Sums saturate: a counter never wraps back to a small number.
uint64_t addSaturated(uint64_t a, uint64_t b) {
    // Tests against the room left, since a + b itself could wrap. With b = 2, an a of UINT64_MAX -
    // 1 exceeds UINT64_MAX - 2 and gives UINT64_MAX.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

void updateRatio(cx_session_stats* stats) {
    stats->ratio = static_cast<float>(cx_getRatio(stats->uploadedBytes, stats->downloadedBytes));
}

void currentRun(const cx_stats_handle* stats, cx_session_stats* setme) {
    *setme = stats->single;
    const time_t now = time(nullptr);
    // Worked out at each call, not counted up, so the stored single.secondsActive is not used. A
    // clock set back before startTime gives 0 instead of a huge unsigned difference.
    setme->secondsActive =
        now > stats->startTime ? static_cast<uint64_t>(now - stats->startTime) : 0;
    updateRatio(setme);
}

void addStats(cx_session_stats* setme, const cx_session_stats* a, const cx_session_stats* b) {
    setme->uploadedBytes = addSaturated(a->uploadedBytes, b->uploadedBytes);
    setme->downloadedBytes = addSaturated(a->downloadedBytes, b->downloadedBytes);
    setme->filesAdded = addSaturated(a->filesAdded, b->filesAdded);
    setme->sessionCount = addSaturated(a->sessionCount, b->sessionCount);
    setme->secondsActive = addSaturated(a->secondsActive, b->secondsActive);
    // Ratios cannot be added, so it is taken afresh from the summed bytes.
    updateRatio(setme);
}

}  // namespace

void cx_statsInit(cx_session* session) {
    // The parentheses zero the whole handle, so isDirty starts false and a run that changes
    // nothing writes no file.
    auto* stats = new cx_stats_handle();
    loadCumulativeStats(session, &stats->old);
    stats->single.sessionCount = 1;
    stats->startTime = time(nullptr);
    session->sessionStats = stats;
}

void cx_statsClose(cx_session* session) {
    cx_statsSaveDirty(session);
    delete session->sessionStats;
    session->sessionStats = nullptr;
}

void cx_statsSaveDirty(cx_session* session) {
    cx_stats_handle* stats = statsOf(session);
    if (stats == nullptr || !stats->isDirty)
        return;
    cx_session_stats cumulative;
    cx_sessionGetCumulativeStats(session, &cumulative);
    saveCumulativeStats(session, &cumulative);
    // Saving leaves `old` alone, so no run is counted twice: with old 5 and single 3 it writes 8,
    // and after 2 more bytes it writes 10.
    stats->isDirty = false;
}

void cx_statsAddUploaded(cx_session* session, uint32_t bytes) {
    if (cx_stats_handle* stats = statsOf(session)) {
        stats->single.uploadedBytes = addSaturated(stats->single.uploadedBytes, bytes);
        stats->isDirty = true;
    }
}

void cx_statsAddDownloaded(cx_session* session, uint32_t bytes) {
    if (cx_stats_handle* stats = statsOf(session)) {
        stats->single.downloadedBytes = addSaturated(stats->single.downloadedBytes, bytes);
        stats->isDirty = true;
    }
}

void cx_statsFileCreated(cx_session* session) {
    // The new count reaches the file with the next save that something else makes due.
    if (cx_stats_handle* stats = statsOf(session))
        stats->single.filesAdded = addSaturated(stats->single.filesAdded, 1);
}

void cx_sessionGetStats(const cx_session* session, cx_session_stats* setme) {
    if (const cx_stats_handle* stats = statsOf(session))
        currentRun(stats, setme);
}

void cx_sessionGetCumulativeStats(const cx_session* session, cx_session_stats* setme) {
    *setme = cx_session_stats{};
    if (const cx_stats_handle* stats = statsOf(session)) {
        cx_session_stats current;
        currentRun(stats, &current);
        addStats(setme, &stats->old, &current);
    }
}

void cx_sessionClearStats(cx_session* session) {
    cx_stats_handle* stats = statsOf(session);
    if (stats == nullptr)
        return;
    cx_session_stats zero{};
    zero.ratio = CX_RATIO_NA;
    // Both parts must be zeroed, as the cumulative figures are their sum. Restarting startTime
    // does the same for the active seconds, which come from the clock.
    stats->single = zero;
    stats->old = zero;
    stats->startTime = time(nullptr);
    stats->isDirty = true;
}
