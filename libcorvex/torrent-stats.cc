/*
 * Computes what a torrent reports about itself and holds the limits it runs under. cx_torrentStat
 * refills the one cx_stat inside the torrent under the session lock, and its order matters:
 * fillEta reads the activity, speeds, idle time and availability stored before it. The ratio and
 * idle getters choose between the torrent's own limit, the session's and none; the snapshot and
 * the seed-limit check both rest on that choice. Reaching a limit just marks the torrent as
 * stopping, and the session's pulse stops it later.
 */
#include "libcorvex/torrent-stats.h"

#include <algorithm>
#include <iterator>

#include "libcorvex/announcer.h"
#include "libcorvex/formatter.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-magnet.h"
#include "libcorvex/torrent-queue.h"
#include "libcorvex/utils.h"

namespace {

time_t nowSecs() {
    return cx_time() != 0 ? cx_time() : time(nullptr);
}

const char* torName(const cx_torrent* tor) {
    return tor->info.name != nullptr ? tor->info.name : "";
}

// Bytes still to upload for the ratio and the goal; false when no ratio applies.
bool ratioBytes(const cx_torrent* tor, uint64_t* left, uint64_t* goal) {
    double ratio = 0;
    if (!cx_torrentIsSeed(tor) || !cx_torrentGetSeedRatio(tor, &ratio))
        return false;
    // A torrent whose data was not downloaded here has no download count, so its wanted size
    // stands in. With 700 bytes wanted, ratio 2 and 1000 bytes uploaded, the goal is 1400 and 400
    // are left.
    uint64_t down = tor->downloadedCur + tor->downloadedPrev;
    if (down == 0)
        down = cx_cpSizeWhenDone(&tor->completion);
    const uint64_t up = tor->uploadedCur + tor->uploadedPrev;
    *goal = static_cast<uint64_t>(static_cast<double>(down) * ratio);
    *left = up >= *goal ? 0 : *goal - up;
    return true;
}

bool idleLimitDone(const cx_torrent* tor) {
    uint16_t minutes = 0;
    const int idle = cx_torrentGetIdleSecs(tor);
    // Idle time is -1 for a torrent that is not running or is being checked, hence the test for a
    // negative value. A limit of 30 minutes is reached at exactly 1800 seconds.
    return cx_torrentGetSeedIdle(tor, &minutes) && idle >= 0 &&
           idle >= static_cast<int>(minutes) * 60;
}

void changed(cx_torrent* tor) {
    cx_torrentSetDirty(tor);
}

float smoothed(uint64_t now, uint64_t* at, float* speed, float current) {
    // Calls at most 800 ms after the last update get the stored speed. Up to 4 s, the new speed
    // weighs one fifth: 100 stored and 200 current give 120. After a longer gap the old value says
    // too little and the current one is taken as it is.
    if (now - *at > 800) {
        *speed = now - *at > 4000 ? current : (4 * *speed + current) / 5;
        *at = now;
    }
    return *speed;
}

float KBps(unsigned int Bps) {
    return static_cast<float>(Bps) / static_cast<float>(cx_speed_K);
}

void fillEta(cx_torrent* tor, cx_stat* s, bool ratioApplies, uint64_t ratioLeft, uint64_t now) {
    s->eta = CX_ETA_NOT_AVAIL;
    s->etaIdle = CX_ETA_NOT_AVAIL;
    if (s->activity == CX_STATUS_DOWNLOAD) {
        const float speed = smoothed(now, &tor->etaDLSpeedCalculatedAt, &tor->etaDLSpeed_KBps,
                                     s->pieceDownloadSpeed_KBps);
        // No estimate when fewer bytes are available than are missing. Otherwise the speed is cut
        // to whole KBps, at least 1 by then, so the divisor is not zero: 10000000 bytes at 500.7
        // KBps, with cx_speed_K at 1000, give 20 seconds.
        if (s->desiredAvailable < s->leftUntilDone)
            s->eta = CX_ETA_NOT_AVAIL;
        else if (speed < 1 || cx_speed_K == 0)
            s->eta = CX_ETA_UNKNOWN;
        else
            s->eta =
                static_cast<int>(s->leftUntilDone / (static_cast<uint64_t>(speed) * cx_speed_K));
    } else if (s->activity == CX_STATUS_SEED) {
        const float speed = smoothed(now, &tor->etaULSpeedCalculatedAt, &tor->etaULSpeed_KBps,
                                     s->pieceUploadSpeed_KBps);
        // Without a ratio limit a seed has no end to wait for, so eta keeps the value set at the
        // top.
        if (ratioApplies)
            s->eta = speed < 1 ? CX_ETA_UNKNOWN
                               : static_cast<int>(static_cast<double>(ratioLeft) /
                                                  (static_cast<double>(speed) * cx_speed_K));
        uint16_t minutes = 0;
        // The idle countdown is given just while almost nothing is uploaded. A 30 minute limit and
        // 600 idle seconds leave 1200.
        if (speed < 1 && cx_torrentGetSeedIdle(tor, &minutes))
            s->etaIdle = minutes * 60 - s->idleSecs;
    }
}

}  // namespace

const cx_stat* cx_torrentStat(cx_torrent* tor) {
    if (tor == nullptr)
        return nullptr;
    SessionLock lock(tor->session);
    const uint64_t now = cx_time_msec();
    cx_stat* s = &tor->stats;
    // Lets cx_torrentStatCached tell whether this snapshot is from the current second.
    tor->lastStatTime = nowSecs();
    s->id = tor->uniqueId;
    // Comes before the fields that depend on completeness: it rechecks the completion, which can
    // turn the torrent into a seed and run the completeness callback while this lock is held.
    s->activity = cx_torrentGetActivity(tor);
    s->error = tor->error;
    s->queuePosition = tor->queuePosition;
    s->isStalled = cx_torrentIsStalled(tor);
    cx_strlcpy(s->errorString, tor->errorString, sizeof(s->errorString));
    s->manualAnnounceTime = cx_announcerNextManualAnnounce(tor);
    cx_peerMgrTorrentStats(tor, &s->peersConnected, &s->webseedsSendingToUs, &s->peersSendingToUs,
                           &s->peersGettingFromUs, s->peersFrom);

    s->rawUploadSpeed_KBps = KBps(cx_bandwidthGetRawSpeed_Bps(&tor->bandwidth, now, CX_UP));
    s->rawDownloadSpeed_KBps = KBps(cx_bandwidthGetRawSpeed_Bps(&tor->bandwidth, now, CX_DOWN));
    s->pieceUploadSpeed_KBps = KBps(cx_bandwidthGetPieceSpeed_Bps(&tor->bandwidth, now, CX_UP));
    s->pieceDownloadSpeed_KBps = KBps(cx_bandwidthGetPieceSpeed_Bps(&tor->bandwidth, now, CX_DOWN));

    const cx_completion* cp = &tor->completion;
    s->percentComplete = static_cast<float>(cx_cpPercentComplete(cp));
    s->percentDone = static_cast<float>(cx_cpPercentDone(cp));
    s->leftUntilDone = cx_cpLeftUntilDone(cp);
    s->sizeWhenDone = cx_cpSizeWhenDone(cp);
    s->metadataPercentComplete = static_cast<float>(cx_torrentGetMetadataPercent(tor));

    s->recheckProgress = 0;
    // During a check, progress is the share of pieces that have a check time: 250 of 1000 give
    // 0.25. The piece count test keeps the divisor above zero.
    if (s->activity == CX_STATUS_CHECK && tor->info.pieceCount > 0) {
        cx_piece_index_t checked = 0;
        for (cx_piece_index_t p = 0; p < tor->info.pieceCount; ++p)
            checked += tor->info.pieces[p].timeChecked != 0;
        s->recheckProgress = static_cast<float>(checked) / static_cast<float>(tor->info.pieceCount);
    }

    s->activityDate = tor->activityDate;
    s->addedDate = tor->addedDate;
    s->doneDate = tor->doneDate;
    s->startDate = tor->startDate;
    s->secondsSeeding = tor->secondsSeeding;
    s->secondsDownloading = tor->secondsDownloading;
    s->idleSecs = cx_torrentGetIdleSecs(tor);

    s->corruptEver = tor->corruptCur + tor->corruptPrev;
    s->downloadedEver = tor->downloadedCur + tor->downloadedPrev;
    s->uploadedEver = tor->uploadedCur + tor->uploadedPrev;
    s->haveValid = cx_cpHaveValid(cp);
    s->haveUnchecked = cx_cpHaveTotal(cp) - s->haveValid;
    s->desiredAvailable = cx_peerMgrGetDesiredAvailable(tor);
    // A torrent without downloaded bytes is measured against the valid bytes it has; the ratio
    // limit in ratioBytes falls back on the wanted size instead.
    s->ratio = static_cast<float>(
        cx_getRatio(s->uploadedEver, s->downloadedEver != 0 ? s->downloadedEver : s->haveValid));

    uint64_t left = 0;
    uint64_t goal = 0;
    const bool ratioApplies = ratioBytes(tor, &left, &goal);
    fillEta(tor, s, ratioApplies, left, now);
    // finishedSeedingByIdle keeps a torrent finished after it has stopped, when its idle time
    // reads -1. The haveValid test stops a goal of 0 bytes from counting as reached when there is
    // no data.
    s->finished = tor->finishedSeedingByIdle || (ratioApplies && left == 0 && s->haveValid != 0);
    // A goal of 1400 bytes with 350 left gives 0.75.
    if (!ratioApplies || s->finished)
        s->seedRatioPercentDone = 1;
    else
        s->seedRatioPercentDone =
            goal == 0 ? 0 : static_cast<float>(static_cast<double>(goal - left) / goal);
    return s;
}

const cx_stat* cx_torrentStatCached(cx_torrent* tor) {
    if (tor != nullptr && tor->lastStatTime == nowSecs())
        return &tor->stats;
    return cx_torrentStat(tor);
}

cx_file_stat* cx_torrentFiles(const cx_torrent* tor, cx_file_index_t* fileCount) {
    const cx_file_index_t n = tor->info.fileCount;
    // One record more than needed, so that a torrent without files still asks for a non-zero size.
    // The caller gives the array back through cx_torrentFilesFree.
    auto* out = static_cast<cx_file_stat*>(cx_malloc0(sizeof(cx_file_stat) * (n + 1)));
    {
        SessionLock lock(tor->session);
        const cx_completion* cp = &tor->completion;
        const bool seed = cx_torrentIsSeed(tor);
        for (cx_file_index_t i = 0; i < n; ++i) {
            const cx_file* f = &tor->info.files[i];
            uint64_t bytes = 0;
            if (seed) {
                bytes = f->length;
            } else if (f->length != 0) {
                cx_block_index_t first = 0;
                cx_block_index_t last = 0;
                cx_torGetFileBlockRange(tor, i, &first, &last);
                // The first and last blocks can be shared with neighbouring files, so just this
                // file's part counts. With 16384-byte blocks, offset 20000 and length 40000, the
                // range is blocks 1 to 3 and the parts are 12768, 16384 and 10848 bytes, together
                // 40000.
                if (first == last) {
                    bytes = cx_cpBlockIsComplete(cp, first) ? f->length : 0;
                } else {
                    if (cx_cpBlockIsComplete(cp, first))
                        bytes += tor->blockSize - f->offset % tor->blockSize;
                    for (cx_block_index_t b = first + 1; b < last; ++b)
                        bytes += cx_cpBlockIsComplete(cp, b) ? tor->blockSize : 0;
                    if (cx_cpBlockIsComplete(cp, last))
                        bytes +=
                            f->offset + f->length - static_cast<uint64_t>(last) * tor->blockSize;
                }
            }
            out[i].bytesCompleted = bytes;
            out[i].progress = f->length == 0 ? 1.0f
                                             : static_cast<float>(static_cast<double>(bytes) /
                                                                  static_cast<double>(f->length));
        }
    }
    if (fileCount != nullptr)
        *fileCount = n;
    return out;
}

void cx_torrentFilesFree(cx_file_stat* files) {
    cx_free(files);
}

// ---- speed ---------------------------------------------------------------------------------

void cx_torrentSetSpeedLimit_Bps(cx_torrent* tor, cx_direction dir, unsigned int Bps) {
    if (cx_bandwidthSetDesiredSpeed_Bps(&tor->bandwidth, dir, Bps))
        changed(tor);
}

void cx_torrentSetSpeedLimit_KBps(cx_torrent* tor, cx_direction dir, unsigned int KBps) {
    cx_torrentSetSpeedLimit_Bps(tor, dir, KBps * cx_speed_K);
}

unsigned int cx_torrentGetSpeedLimit_Bps(const cx_torrent* tor, cx_direction dir) {
    return static_cast<unsigned int>(cx_bandwidthGetDesiredSpeed_Bps(&tor->bandwidth, dir));
}

unsigned int cx_torrentGetSpeedLimit_KBps(const cx_torrent* tor, cx_direction dir) {
    // Whole KBps, rounded down: 1500 Bps reads as 1 with cx_speed_K at 1000.
    return cx_torrentGetSpeedLimit_Bps(tor, dir) / cx_speed_K;
}

void cx_torrentUseSpeedLimit(cx_torrent* tor, cx_direction dir, bool on) {
    if (cx_bandwidthSetLimited(&tor->bandwidth, dir, on))
        changed(tor);
}

bool cx_torrentUsesSpeedLimit(const cx_torrent* tor, cx_direction dir) {
    return cx_bandwidthIsLimited(&tor->bandwidth, dir);
}

void cx_torrentUseSessionLimits(cx_torrent* tor, bool on) {
    bool any = cx_bandwidthHonorParentLimits(&tor->bandwidth, CX_UP, on);
    // Joined with |= rather than ||, which would skip the second direction once the first had
    // changed.
    any |= cx_bandwidthHonorParentLimits(&tor->bandwidth, CX_DOWN, on);
    if (any)
        changed(tor);
}

bool cx_torrentUsesSessionLimits(const cx_torrent* tor) {
    // cx_torrentUseSessionLimits sets both directions alike, so asking for one is enough.
    return cx_bandwidthAreParentLimitsHonored(&tor->bandwidth, CX_UP);
}

bool cx_torrentIsPieceTransferAllowed(const cx_torrent* tor, cx_direction dir) {
    // A limit in force with the value 0 means no transfer at all; either the torrent's own or the
    // session's can block it.
    if (cx_torrentUsesSpeedLimit(tor, dir) && cx_torrentGetSpeedLimit_Bps(tor, dir) == 0)
        return false;
    unsigned int limit = 0;
    if (cx_torrentUsesSessionLimits(tor) &&
        cx_sessionGetActiveSpeedLimit_Bps(tor->session, dir, &limit) && limit == 0)
        return false;
    return true;
}

// ---- ratio ---------------------------------------------------------------------------------

void cx_torrentSetRatioMode(cx_torrent* tor, cx_ratiolimit mode) {
    if (tor->ratioLimitMode != mode) {
        tor->ratioLimitMode = mode;
        changed(tor);
    }
}

cx_ratiolimit cx_torrentGetRatioMode(const cx_torrent* tor) {
    return tor->ratioLimitMode;
}

void cx_torrentSetRatioLimit(cx_torrent* tor, double ratio) {
    // Compared in whole hundredths, so 2.001 against a stored 2 is no change and does not mark the
    // torrent dirty.
    if (static_cast<int64_t>(ratio * 100) != static_cast<int64_t>(tor->desiredRatio * 100.0)) {
        tor->desiredRatio = static_cast<float>(ratio);
        changed(tor);
    }
}

double cx_torrentGetRatioLimit(const cx_torrent* tor) {
    return tor->desiredRatio;
}

bool cx_torrentGetSeedRatio(const cx_torrent* tor, double* ratio) {
    // On false, *ratio is left untouched, so callers must test the result first.
    switch (tor->ratioLimitMode) {
        case CX_RATIOLIMIT_SINGLE:
            *ratio = tor->desiredRatio;
            return true;
        case CX_RATIOLIMIT_GLOBAL:
            if (!cx_sessionIsRatioLimited(tor->session))
                return false;
            *ratio = cx_sessionGetRatioLimit(tor->session);
            return true;
        default:
            return false;
    }
}

bool cx_torrentIsSeedRatioDone(const cx_torrent* tor) {
    uint64_t left = 0;
    uint64_t goal = 0;
    return ratioBytes(tor, &left, &goal) && left == 0;
}

// ---- idle ----------------------------------------------------------------------------------

void cx_torrentSetIdleMode(cx_torrent* tor, cx_idlelimit mode) {
    if (tor->idleLimitMode != mode) {
        tor->idleLimitMode = mode;
        changed(tor);
    }
}

cx_idlelimit cx_torrentGetIdleMode(const cx_torrent* tor) {
    return tor->idleLimitMode;
}

void cx_torrentSetIdleLimit(cx_torrent* tor, uint16_t minutes) {
    if (minutes > 0 && minutes != tor->idleLimitMinutes) {
        tor->idleLimitMinutes = minutes;
        changed(tor);
    }
}

uint16_t cx_torrentGetIdleLimit(const cx_torrent* tor) {
    return tor->idleLimitMinutes;
}

bool cx_torrentGetSeedIdle(const cx_torrent* tor, uint16_t* minutes) {
    switch (tor->idleLimitMode) {
        case CX_IDLELIMIT_SINGLE:
            *minutes = tor->idleLimitMinutes;
            return true;
        case CX_IDLELIMIT_GLOBAL:
            if (!cx_sessionIsIdleLimited(tor->session))
                return false;
            *minutes = cx_sessionGetIdleLimit(tor->session);
            return true;
        default:
            return false;
    }
}

int cx_torrentGetIdleSecs(const cx_torrent* tor) {
    if (!tor->isRunning || tor->startDate == 0 || tor->verifyState != CX_VERIFY_NONE)
        return -1;
    // The start date counts too: after a long pause the old activity date alone would make the
    // torrent look idle at once and trip the idle limit.
    return static_cast<int>(nowSecs() - std::max(tor->startDate, tor->activityDate));
}

void cx_torrentCheckSeedLimit(cx_torrent* tor) {
    if (!cx_isTorrent(tor) || !tor->isRunning || !cx_torrentIsSeed(tor))
        return;
    // The next cx_sessionTorrentsPulse acts on isStopping before it checks limits again, so the
    // pulse does not run the callback twice for one stop. The ratio is tested first, so a torrent
    // that meets both limits is not marked as finished by idling.
    if (cx_torrentIsSeedRatioDone(tor)) {
        cx_ninf(torName(tor), "Seed ratio reached; pausing torrent");
        tor->isStopping = true;
        if (tor->ratio_limit_hit_func != nullptr)
            tor->ratio_limit_hit_func(tor, tor->ratio_limit_hit_func_user_data);
    } else if (idleLimitDone(tor)) {
        cx_ninf(torName(tor), "Seeding idle limit reached; pausing torrent");
        tor->isStopping = true;
        tor->finishedSeedingByIdle = true;
        if (tor->idle_limit_hit_func != nullptr)
            tor->idle_limit_hit_func(tor, tor->idle_limit_hit_func_user_data);
    }
}

// ---- priority and peers --------------------------------------------------------------------

void cx_torrentSetPriority(cx_torrent* tor, cx_priority_t priority) {
    // The priority lives in the bandwidth record, where torrentInit first puts the constructor's
    // value.
    if (tor->bandwidth.priority != priority) {
        tor->bandwidth.priority = priority;
        changed(tor);
    }
}

cx_priority_t cx_torrentGetPriority(const cx_torrent* tor) {
    return tor->bandwidth.priority;
}

void cx_torrentSetPeerLimit(cx_torrent* tor, uint16_t maxConnectedPeers) {
    if (tor->maxConnectedPeers != maxConnectedPeers) {
        tor->maxConnectedPeers = maxConnectedPeers;
        changed(tor);
    }
}

uint16_t cx_torrentGetPeerLimit(const cx_torrent* tor) {
    return tor->maxConnectedPeers;
}
