#pragma once
// A torrent's status snapshot (cx_stat) and per-file progress, and its own limits: speed limits
// and whether the session's apply, the seed-ratio and idle-seeding limits with their modes, the
// bandwidth priority and the peer limit. Setters mark the torrent dirty only on a real change.
#include <stdint.h>

#include "libcorvex/bandwidth.h"
#include "libcorvex/priority.h"
#include "libcorvex/torrent.h"

typedef struct cx_file_stat {
    uint64_t bytesCompleted;
    float progress;
} cx_file_stat;

// The snapshot in the torrent's stats field (NULL for NULL), computed now under the lock.
const cx_stat* cx_torrentStat(cx_torrent* tor);
// The stored snapshot when it was computed in this second, else a new one.
const cx_stat* cx_torrentStatCached(cx_torrent* tor);
// A new array of one record per file (its length into *fileCount when given).
cx_file_stat* cx_torrentFiles(const cx_torrent* tor, cx_file_index_t* fileCount);
void cx_torrentFilesFree(cx_file_stat* files);

void cx_torrentSetSpeedLimit_Bps(cx_torrent* tor, cx_direction dir, unsigned int Bps);
void cx_torrentSetSpeedLimit_KBps(cx_torrent* tor, cx_direction dir, unsigned int KBps);
unsigned int cx_torrentGetSpeedLimit_Bps(const cx_torrent* tor, cx_direction dir);
unsigned int cx_torrentGetSpeedLimit_KBps(const cx_torrent* tor, cx_direction dir);
void cx_torrentUseSpeedLimit(cx_torrent* tor, cx_direction dir, bool on);
bool cx_torrentUsesSpeedLimit(const cx_torrent* tor, cx_direction dir);
void cx_torrentUseSessionLimits(cx_torrent* tor, bool on);
bool cx_torrentUsesSessionLimits(const cx_torrent* tor);
bool cx_torrentIsPieceTransferAllowed(const cx_torrent* tor, cx_direction dir);

void cx_torrentSetRatioMode(cx_torrent* tor, cx_ratiolimit mode);
cx_ratiolimit cx_torrentGetRatioMode(const cx_torrent* tor);
void cx_torrentSetRatioLimit(cx_torrent* tor, double ratio);
double cx_torrentGetRatioLimit(const cx_torrent* tor);
// The ratio limit that applies to the torrent; false when none does.
bool cx_torrentGetSeedRatio(const cx_torrent* tor, double* ratio);
// A seed whose ratio limit applies and is reached.
bool cx_torrentIsSeedRatioDone(const cx_torrent* tor);

void cx_torrentSetIdleMode(cx_torrent* tor, cx_idlelimit mode);
cx_idlelimit cx_torrentGetIdleMode(const cx_torrent* tor);
// Minutes; 0 is ignored.
void cx_torrentSetIdleLimit(cx_torrent* tor, uint16_t minutes);
uint16_t cx_torrentGetIdleLimit(const cx_torrent* tor);
bool cx_torrentGetSeedIdle(const cx_torrent* tor, uint16_t* minutes);
// Seconds since the later of the activity and start dates; -1 unless downloading or seeding.
int cx_torrentGetIdleSecs(const cx_torrent* tor);

// For a running seed: marks it stopping when its ratio or idle limit is reached.
void cx_torrentCheckSeedLimit(cx_torrent* tor);

void cx_torrentSetPriority(cx_torrent* tor, cx_priority_t priority);
cx_priority_t cx_torrentGetPriority(const cx_torrent* tor);
void cx_torrentSetPeerLimit(cx_torrent* tor, uint16_t maxConnectedPeers);
uint16_t cx_torrentGetPeerLimit(const cx_torrent* tor);
