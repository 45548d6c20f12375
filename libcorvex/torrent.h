#pragma once
// One torrent of a session: its metadata, where its data lives, its piece and block geometry,
// its completion, transfer counters and dates, run flags and callbacks; how it is created from
// a constructor, started, stopped, verified, removed and freed; its errors, what happens when
// it becomes complete (the done script), its tracker list and its block arithmetic.
// Work handed to the event thread names the torrent by its id and looks it up there, so a
// torrent freed in the meantime is never touched.
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>

#include "libcorvex/bandwidth.h"
#include "libcorvex/completion.h"
#include "libcorvex/metainfo.h"
#include "libcorvex/torrent-ctor.h"

struct cx_session;
struct cx_torrent;

enum {
    CX_TORRENT_MAGIC_NUMBER = 95549,
    CX_ERROR_TEXT_LEN = 128,
    CX_STAT_ERROR_TEXT_LEN = 512,
    CX_PEER_FROM__MAX = 7,
    CX_ETA_NOT_AVAIL = -1,
    CX_ETA_UNKNOWN = -2
};

typedef enum {
    CX_STAT_OK = 0,
    CX_STAT_TRACKER_WARNING = 1,
    CX_STAT_TRACKER_ERROR = 2,
    CX_STAT_LOCAL_ERROR = 3
} cx_stat_errtype;

typedef enum {
    CX_STATUS_STOPPED = 0,
    CX_STATUS_CHECK_WAIT = 1,
    CX_STATUS_CHECK = 2,
    CX_STATUS_DOWNLOAD_WAIT = 3,
    CX_STATUS_DOWNLOAD = 4,
    CX_STATUS_SEED_WAIT = 5,
    CX_STATUS_SEED = 6
} cx_torrent_activity;

typedef enum { CX_VERIFY_NONE = 0, CX_VERIFY_WAIT = 1, CX_VERIFY_NOW = 2 } cx_verify_state;

typedef enum {
    CX_RATIOLIMIT_GLOBAL = 0,
    CX_RATIOLIMIT_SINGLE = 1,
    CX_RATIOLIMIT_UNLIMITED = 2
} cx_ratiolimit;

typedef enum {
    CX_IDLELIMIT_GLOBAL = 0,
    CX_IDLELIMIT_SINGLE = 1,
    CX_IDLELIMIT_UNLIMITED = 2
} cx_idlelimit;

// The per-torrent status snapshot reported to RPC clients.
typedef struct cx_stat {
    int id;
    cx_torrent_activity activity;
    cx_stat_errtype error;
    char errorString[CX_STAT_ERROR_TEXT_LEN];
    float recheckProgress;
    float percentComplete;
    float metadataPercentComplete;
    float percentDone;
    float seedRatioPercentDone;
    float rawUploadSpeed_KBps;
    float rawDownloadSpeed_KBps;
    float pieceUploadSpeed_KBps;
    float pieceDownloadSpeed_KBps;
    int eta;
    int etaIdle;
    int peersConnected;
    int peersFrom[CX_PEER_FROM__MAX];
    int peersSendingToUs;
    int peersGettingFromUs;
    int webseedsSendingToUs;
    uint64_t sizeWhenDone;
    uint64_t leftUntilDone;
    uint64_t desiredAvailable;
    uint64_t corruptEver;
    uint64_t uploadedEver;
    uint64_t downloadedEver;
    uint64_t haveValid;
    uint64_t haveUnchecked;
    time_t manualAnnounceTime;
    time_t addedDate;
    time_t doneDate;
    time_t startDate;
    time_t activityDate;
    float ratio;
    int idleSecs;
    int secondsDownloading;
    int secondsSeeding;
    bool finished;
    int queuePosition;
    bool isStalled;
} cx_stat;

typedef enum {
    CX_TRACKER_WARNING = 0,
    CX_TRACKER_ERROR = 1,
    CX_TRACKER_ERROR_CLEAR = 2,
    CX_TRACKER_PEERS = 3
} cx_tracker_event_type;

struct cx_pex;

// What the announcer reports about a torrent's trackers.
typedef struct cx_tracker_event {
    cx_tracker_event_type messageType;
    const char* text;
    const char* tracker;  // announce URL
    const struct cx_pex* pex;
    size_t pexCount;
    int8_t seedProbability;  // 0-100, or -1 when unknown
} cx_tracker_event;

typedef void (*cx_torrent_metadata_func)(struct cx_torrent* tor, void* user_data);
typedef void (*cx_torrent_completeness_func)(struct cx_torrent* tor, cx_completeness completeness,
                                             bool wasRunning, void* user_data);
typedef void (*cx_torrent_ratio_limit_hit_func)(struct cx_torrent* tor, void* user_data);
typedef void (*cx_torrent_idle_limit_hit_func)(struct cx_torrent* tor, void* user_data);
typedef void (*cx_torrent_queue_start_func)(struct cx_torrent* tor, void* user_data);
// Deletes one file or empty folder of a removed torrent's data; 0 or an errno.
typedef int (*cx_fileFunc)(const char* filename);

typedef struct cx_torrent {
    struct cx_session* session;
    cx_info info;
    int magicNumber;

    cx_stat_errtype error;
    char errorString[CX_ERROR_TEXT_LEN];
    char errorTracker[CX_ERROR_TEXT_LEN];

    uint8_t obfuscatedHash[20];
    struct cx_incomplete_metadata* incompleteMetadata;
    char peer_id[21];

    char* downloadDir;
    char* incompleteDir;
    char* pieceTempDir;
    int infoDictLength;
    int infoDictOffset;
    const char* currentDir;  // downloadDir or incompleteDir

    uint32_t blockSize;
    uint32_t blockCount;
    uint32_t lastBlockSize;
    uint32_t lastPieceSize;
    uint16_t blockCountInPiece;
    uint16_t blockCountInLastPiece;

    cx_completion completion;
    cx_completeness completeness;

    struct cx_torrent_tiers* tiers;

    time_t dhtAnnounceAt;
    time_t dhtAnnounce6At;
    bool dhtAnnounceInProgress;
    bool dhtAnnounce6InProgress;
    time_t lpdAnnounceAt;

    uint64_t downloadedCur;
    uint64_t downloadedPrev;
    uint64_t uploadedCur;
    uint64_t uploadedPrev;
    uint64_t corruptCur;
    uint64_t corruptPrev;

    uint64_t etaDLSpeedCalculatedAt;
    uint64_t etaULSpeedCalculatedAt;
    float etaDLSpeed_KBps;
    float etaULSpeed_KBps;

    time_t addedDate;
    time_t activityDate;
    time_t doneDate;
    time_t startDate;
    time_t anyDate;  // latest change an RPC client may want to notice

    int secondsDownloading;
    int secondsSeeding;

    int queuePosition;

    // Pieces completed since the last save of the resume file reach it within seconds, not at
    // the next timed save: when the first of them completed (0: none) and when it was saved.
    time_t unsavedPiecesDate;
    time_t resumeSavedDate;
    // What "paused" in the resume file says, as last saved or loaded: a start saves at once
    // when it says paused, so that a crash does not stop the torrent again.
    bool resumeSaysPaused;

    cx_torrent_metadata_func metadata_func;
    void* metadata_func_user_data;
    cx_torrent_completeness_func completeness_func;
    void* completeness_func_user_data;
    cx_torrent_ratio_limit_hit_func ratio_limit_hit_func;
    void* ratio_limit_hit_func_user_data;
    cx_torrent_idle_limit_hit_func idle_limit_hit_func;
    void* idle_limit_hit_func_user_data;
    cx_torrent_queue_start_func queue_started_callback;
    void* queue_started_user_data;

    bool isRunning;  // read by other threads: changed under the session lock
    bool isStopping;
    bool isDeleting;
    bool startAfterVerify;
    bool isDirty;
    bool isQueued;
    bool infoDictOffsetIsCached;

    uint16_t maxConnectedPeers;

    cx_verify_state verifyState;

    time_t lastStatTime;
    cx_stat stats;

    struct cx_torrent* next;

    int uniqueId;

    cx_bandwidth bandwidth;

    struct cx_torrent_peers* torrentPeers;

    float desiredRatio;
    cx_ratiolimit ratioLimitMode;
    uint16_t idleLimitMinutes;
    cx_idlelimit idleLimitMode;
    bool finishedSeedingByIdle;

    char* userName;     // the owner the torrent daemon keeps, or NULL
    char* dataName;     // the name the daemon stores the data under, or NULL
    bool isRelocating;  // its files are being moved: no block is taken meanwhile
} cx_torrent;

// A valid torrent of a valid session.
bool cx_isTorrent(const cx_torrent* tor);

// ---- life cycle --------------------------------------------------------------------------------

// A new torrent of the constructor's session, or NULL with the parse result (CX_PARSE_ERR,
// CX_PARSE_DUPLICATE) in *setmeError (may be NULL).
cx_torrent* cx_torrentNew(const cx_ctor* ctor, int* setmeError);
void cx_torrentStart(cx_torrent* tor);
// Starts at once, ahead of the queue.
void cx_torrentStartNow(cx_torrent* tor);
void cx_torrentStop(cx_torrent* tor);
void cx_torrentVerify(cx_torrent* tor);
// Frees the torrent on the event thread; its data and saved files stay.
void cx_torrentFree(cx_torrent* tor);
// Removes the torrent with its saved .torrent, resume file and piece-temp folder, and its data
// too when deleteFlag is set (deleteFunc NULL: the system's remove).
void cx_torrentRemove(cx_torrent* tor, bool deleteFlag, cx_fileFunc deleteFunc);

// The id a torrent of the session gets: wanted when it is above 0 and no torrent of the session
// holds it (an id kept from an earlier run), else the next id never given out in this process
// and held by no torrent. Called under the session lock.
int cx_sessionClaimTorrentId(struct cx_session* session, int wanted);

void cx_torrentRecheckCompleteness(cx_torrent* tor);
cx_torrent_activity cx_torrentGetActivity(cx_torrent* tor);
// Writes the resume file when dirty and clears the flag.
void cx_torrentSave(cx_torrent* tor);
// Reaps the done scripts that have ended (the session's now timer calls it).
void cx_sessionReapDoneScripts(void);
// The torrents' pulse (the session's now timer calls it): torrents marked stopping stop, and
// queued torrents start as slots free up.
void cx_sessionTorrentsPulse(struct cx_session* session);

void cx_torrentSetLocalError(cx_torrent* tor, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void cx_torrentClearError(cx_torrent* tor);
// Handles one report of the announcer.
void cx_torrentOnTrackerEvent(cx_torrent* tor, const cx_tracker_event* event);

// Replaces the trackers, in the saved .torrent file too. False, with nothing changed, when an
// announce URL is not a tracker URL or the saved .torrent cannot be read or written.
bool cx_torrentSetAnnounceList(cx_torrent* tor, const cx_tracker_info* trackers, int trackerCount);

// Announces now (on the event thread) when running.
void cx_torrentManualUpdate(cx_torrent* tor);
bool cx_torrentCanManualUpdate(const cx_torrent* tor);
// The public peer port changed: a running torrent announces it.
void cx_torrentChangeMyPort(cx_torrent* tor);
// One row per tracker, in tier order, taken under the lock; NULL (count 0) for an invalid
// torrent or one without trackers. Free with cx_torrentTrackersFree.
struct cx_tracker_stat* cx_torrentTrackers(const cx_torrent* tor, int* setmeCount);
void cx_torrentTrackersFree(struct cx_tracker_stat* trackers, int trackerCount);

// ---- finders (over the session's list) ---------------------------------------------------------

cx_torrent* cx_torrentFindFromId(struct cx_session* session, int id);
cx_torrent* cx_torrentFindFromHash(struct cx_session* session, const uint8_t* hash);
cx_torrent* cx_torrentFindFromHashString(struct cx_session* session, const char* hashString);
cx_torrent* cx_torrentFindFromMagnetLink(struct cx_session* session, const char* link);
cx_torrent* cx_torrentFindFromObfuscatedHash(struct cx_session* session, const uint8_t* hash);
bool cx_torrentExists(const struct cx_session* session, const uint8_t* hash);

// ---- accessors ---------------------------------------------------------------------------------

int cx_torrentId(const cx_torrent* tor);
const char* cx_torrentName(const cx_torrent* tor);
const cx_info* cx_torrentInfo(const cx_torrent* tor);
bool cx_torrentHasMetadata(const cx_torrent* tor);
const char* cx_torrentGetDownloadDir(const cx_torrent* tor);
const char* cx_torrentGetCurrentDir(const cx_torrent* tor);
void cx_torrentSetVerifyState(cx_torrent* tor, cx_verify_state state);
void cx_torrentSetDirty(cx_torrent* tor);
bool cx_torrentIsSeed(const cx_torrent* tor);
void cx_torrentLock(const cx_torrent* tor);
void cx_torrentUnlock(const cx_torrent* tor);
void cx_torrentSetAddedDate(cx_torrent* tor, time_t date);
void cx_torrentSetActivityDate(cx_torrent* tor, time_t date);
void cx_torrentSetDoneDate(cx_torrent* tor, time_t date);
// Adds the current run's counters to the earlier runs' and zeroes them.
void cx_torrentResetTransferStats(cx_torrent* tor);
void cx_torrentSetHasPiece(cx_torrent* tor, cx_piece_index_t piece, bool has);
struct cx_peer_stat;
// A snapshot of the connected peers taken under the lock (NULL, count 0, for an invalid torrent);
// free with cx_torrentPeersFree.
struct cx_peer_stat* cx_torrentPeers(const cx_torrent* tor, int* peerCount);
void cx_torrentPeersFree(struct cx_peer_stat* peers, int peerCount);
// One download speed per web seed, taken under the lock (cx_peerMgrWebSpeeds_KBps): info's
// webseedCount entries, -1 for a web seed with no running transfer; NULL for an invalid
// torrent. Free with cx_free.
double* cx_torrentWebSpeeds_KBps(const cx_torrent* tor);
// size cells of piece availability (cx_peerMgrTorrentAvailability); nothing for NULL or size < 1.
void cx_torrentAvailability(const cx_torrent* tor, int8_t* tab, int size);
// The progress bar of cx_cpGetAmountDone.
void cx_torrentAmountFinished(const cx_torrent* tor, float* tab, int size);

void cx_torrentSetMetadataCallback(cx_torrent* tor, cx_torrent_metadata_func func, void* user_data);
void cx_torrentSetCompletenessCallback(cx_torrent* tor, cx_torrent_completeness_func func,
                                       void* user_data);
void cx_torrentClearCompletenessCallback(cx_torrent* tor);
void cx_torrentSetRatioLimitHitCallback(cx_torrent* tor, cx_torrent_ratio_limit_hit_func func,
                                        void* user_data);
void cx_torrentClearRatioLimitHitCallback(cx_torrent* tor);
void cx_torrentSetIdleLimitHitCallback(cx_torrent* tor, cx_torrent_idle_limit_hit_func func,
                                       void* user_data);
void cx_torrentClearIdleLimitHitCallback(cx_torrent* tor);
void cx_torrentSetQueueStartCallback(cx_torrent* tor, cx_torrent_queue_start_func func,
                                     void* user_data);

// The owner and the data name the torrent daemon keeps with a torrent (saved in its resume
// file); NULL or "" clears. Marks the torrent dirty when they change.
void cx_torrentSetUserName(cx_torrent* tor, const char* userName);
const char* cx_torrentGetUserName(const cx_torrent* tor);
void cx_torrentSetDataName(cx_torrent* tor, const char* dataName);
const char* cx_torrentGetDataName(const cx_torrent* tor);

// ---- blocks that arrive ----------------------------------------------------------------------

// On the event thread: the block at (piece, offset) arrived with these bytes (length: the whole
// block). It goes into the block cache and counts as present; the piece it completes is tested
// before it returns (it waits for the hashing threads), and a piece that fails loses its blocks
// and counts as corrupt. 0, EINVAL for a request that is
// not a whole block of the torrent, or the errno of a failed write of the cache (the pieces
// that write lost are no longer counted).
int cx_torrentGotBlock(cx_torrent* tor, cx_piece_index_t piece, uint32_t offset, uint32_t length,
                       const void* data);

struct evbuffer;
// The first step of an arriving block: moves the whole block (length bytes of buf) into the
// cache; a block already counted present is taken from buf and dropped. 0, EBUSY while the
// data moves, EINVAL for anything but one whole, aligned block of the torrent, or the errno of
// a failed write of the cache.
int cx_torrentWriteBlock(cx_torrent* tor, cx_piece_index_t piece, uint32_t offset, uint32_t length,
                         struct evbuffer* buf);

typedef enum {
    CX_BLOCK_ALREADY_PRESENT = 0,
    CX_BLOCK_ADDED = 1,
    CX_BLOCK_PIECE_PASSED = 2,   // it completed a piece that passed its check
    CX_BLOCK_PIECE_FAILED = 3,   // it completed a piece that failed: the piece is gone again
    CX_BLOCK_PIECE_IN_CHECK = 4  // it completed a piece now being checked off this thread
} cx_block_outcome;

// The second step: the block, now in the cache, counts as present. A piece it completes is
// checked, by the block cache's hashing threads when it has them (the piece is in check until
// cx_torrentPieceChecked), else at once; a passed piece completes its files, a failed one counts
// as corrupt.
cx_block_outcome cx_torrentBlockArrived(cx_torrent* tor, cx_block_index_t block);
// On the event thread, a check started by cx_torrentBlockArrived ended: a passed piece counts as
// present and checked, and its peers are told; a failed one loses its blocks. Dropped when the
// torrent is gone or anything changed the piece since the check began.
void cx_torrentPieceChecked(struct cx_session* session, int torrentId, cx_piece_index_t piece,
                            uint64_t ticket, bool passed);

// ---- block arithmetic --------------------------------------------------------------------------

// The index of the block at offset in piece.
cx_block_index_t _cx_block(const cx_torrent* tor, cx_piece_index_t index, uint32_t offset);
// Piece, offset in it and length of a block.
void cx_torrentGetBlockLocation(const cx_torrent* tor, cx_block_index_t block,
                                cx_piece_index_t* piece, uint32_t* offset, uint32_t* length);
// Byte position in the torrent just past (piece, offset, length).
uint64_t cx_pieceOffset(const cx_torrent* tor, cx_piece_index_t index, uint32_t offset,
                        uint32_t length);
void cx_torGetFileBlockRange(const cx_torrent* tor, cx_file_index_t file, cx_block_index_t* first,
                             cx_block_index_t* last);
void cx_torGetPieceBlockRange(const cx_torrent* tor, cx_piece_index_t piece,
                              cx_block_index_t* first, cx_block_index_t* last);
uint32_t cx_torPieceCountBytes(const cx_torrent* tor, cx_piece_index_t piece);
uint32_t cx_torBlockCountBytes(const cx_torrent* tor, cx_block_index_t block);
// Whether a peer's request lies within one piece and the torrent and asks at most one block;
// a refused one is logged at debug level with the number of the check it failed (1 to 5).
bool cx_torrentReqIsValid(const cx_torrent* tor, cx_piece_index_t index, uint32_t offset,
                          uint32_t length);
// A magnet torrent's metadata arrived: info (complete metadata, emptied) becomes the torrent's,
// then the geometry, completion and file ranges are built, the peer manager told and the
// metadata callback fired.
void cx_torrentGotNewInfoDict(cx_torrent* tor, cx_info* info);
// The metainfo as bencode with its "info" value written as the given bytes.
std::string cx_torrentMetainfoBytes(cx_benc* meta, const uint8_t* info, size_t infoLength);
// Sets the block geometry from the metadata (also used by tests to lay out a torrent).
void cx_torrentInitGeometry(cx_torrent* tor);
