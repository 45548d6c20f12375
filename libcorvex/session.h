#pragma once
// The torrent session: root of the engine. It owns the torrents, the configuration folders, the
// peer listener, the bandwidth root, the queue and limit settings, the block cache, the
// blocklists, the peer manager, the announcer, the RPC server, port forwarding and the
// statistics. Work that touches sockets, timers or engine state runs on its event thread.
// The settings keys and the settings file are libcorvex/session-settings.h.
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "libcorvex/bandwidth.h"
#include "libcorvex/bitfield.h"
#include "libcorvex/fdlimit.h"
#include "libcorvex/list.h"
#include "libcorvex/net.h"
#include "libcorvex/platform.h"
#include "libcorvex/variant-interface.h"

struct event;
struct event_base;
struct evdns_base;
struct cx_event_handle;
struct cx_fdInfo;
struct cx_torrent;
struct cx_peerMgr;
struct cx_shared;
struct cx_cache;
struct cx_web;
struct cx_rpc_server;
struct cx_stats_handle;
struct cx_announcer;
struct cx_announcer_udp;
struct UTPContext;

enum {
    CX_SESSION_MAGIC_NUMBER = 3845,
    SAVE_INTERVAL_SECS = 360,
    DEFAULT_CACHE_SIZE_MB = 2,
    SHUTDOWN_MAX_SECONDS = 20,
    MINUTES_PER_HOUR = 60,
    MINUTES_PER_DAY = 1440,
    MINUTES_PER_WEEK = 10080,
    CX_PEER_ID_LEN = 20
};

typedef enum {
    CX_CLEAR_PREFERRED = 0,
    CX_ENCRYPTION_PREFERRED = 1,
    CX_ENCRYPTION_REQUIRED = 2
} cx_encryption_mode;

// Days of the alternative speed schedule; bit 0 is Sunday.
typedef enum {
    CX_SCHED_SUN = 1,
    CX_SCHED_MON = 2,
    CX_SCHED_TUES = 4,
    CX_SCHED_WED = 8,
    CX_SCHED_THURS = 16,
    CX_SCHED_FRI = 32,
    CX_SCHED_SAT = 64,
    CX_SCHED_WEEKDAY = 62,
    CX_SCHED_WEEKEND = 65,
    CX_SCHED_ALL = 127
} cx_sched_day;

// What the RPC methods report to the program that embeds the session.
typedef enum {
    CX_RPC_TORRENT_ADDED = 0,
    CX_RPC_TORRENT_STARTED = 1,
    CX_RPC_TORRENT_STOPPED = 2,
    CX_RPC_TORRENT_REMOVING = 3,
    CX_RPC_TORRENT_TRASHING = 4,
    CX_RPC_TORRENT_CHANGED = 5,
    CX_RPC_TORRENT_MOVED = 6,
    CX_RPC_SESSION_CHANGED = 7,
    CX_RPC_SESSION_QUEUE_POSITIONS_CHANGED = 8,
    CX_RPC_SESSION_CLOSE = 9
} cx_rpc_callback_type;

typedef enum { CX_RPC_OK = 0, CX_RPC_NOREMOVE = 2 } cx_rpc_callback_status;

struct cx_session;
typedef cx_rpc_callback_status (*cx_rpc_func)(struct cx_session* session, cx_rpc_callback_type type,
                                              struct cx_torrent* torrent, void* user_data);

// Told whenever the alternative limits switch on or off.
typedef void (*cx_altSpeedFunc)(struct cx_session* session, bool active, bool userDriven,
                                void* user_data);

// The alternative speed state ("turtle mode").
typedef struct cx_turtle_info {
    unsigned int speedLimit_Bps[2];  // by direction
    bool isEnabled;                  // alternative limits in force now
    bool isClockEnabled;             // the schedule switches them
    int beginMinute;                 // 0-1439
    int endMinute;                   // 0-1439
    cx_sched_day days;
    cx_altSpeedFunc callback;
    void* callbackUserData;
    bool changedByUser;
    cx_bitfield minutes;  // one bit per minute of the week from Sunday 00:00
    int checkedMinute;    // the minute of the week the schedule last looked at, plus one (0: none)
} cx_turtle_info;

// A listening socket of the peer port.
typedef struct cx_bindinfo {
    int socket;  // -1 when closed
    cx_address addr;
    struct event* ev;
} cx_bindinfo;

typedef struct cx_session {
    bool isPortRandom;
    bool isPexEnabled;
    bool isDHTEnabled;
    bool isUTPEnabled;
    bool isLPDEnabled;
    bool isBlocklistEnabled;
    bool isPrefetchEnabled;
    bool isTorrentDoneScriptEnabled;
    bool isClosed;  // read by other threads while closing
    bool isIncompleteFileNamingEnabled;
    bool isRatioLimited;
    bool isIdleLimited;
    bool isIncompleteDirEnabled;
    bool pauseAddedTorrent;
    bool deleteSourceTorrent;
    bool scrapePausedTorrents;

    cx_benc removedTorrents;  // list of {"id", "date"} of torrents removed in this run

    bool stalledEnabled;
    bool queueEnabled[2];
    int queueSize[2];
    int queueStalledMinutes;

    int umask;

    unsigned int speedLimit_Bps[2];
    bool speedLimitEnabled[2];

    cx_turtle_info turtle;

    struct cx_fdInfo* fdInfo;  // open files and peer sockets, made on first use

    int magicNumber;

    cx_encryption_mode encryptionMode;
    cx_preallocation_mode preallocationMode;

    struct event_base* event_base;
    struct evdns_base* evdns_base;
    // The event-thread handle; set by the event thread once it runs and cleared when it ends,
    // so it is read and written atomically.
    struct cx_event_handle* events;

    uint16_t peerLimit;
    uint16_t peerLimitPerTorrent;
    int uploadSlotsPerTorrent;

    int udp_port;
    int udp_socket;   // -1 when closed
    int udp6_socket;  // -1 when closed
    unsigned char* udp6_bound;
    struct event* udp_event;
    struct event* udp6_event;
    struct UTPContext* utp;   // uTP connections (cx-utp), made on first use
    struct event* utp_timer;  // drives the context's timeouts
    bool utp_closed;          // no context is made again

    cx_port private_peer_port;  // host order
    cx_port public_peer_port;   // host order
    cx_port randomPortLow;
    cx_port randomPortHigh;

    int peerSocketTOS;
    char* peer_congestion_algorithm;
    char* dhtBootstrapHost;  // the DHT's last resort; empty for none

    int torrentCount;
    struct cx_torrent* torrentList;

    char* torrentDoneScript;
    char* tag;
    cx_sessionDirs dirs;  // configuration, resume and torrents folders
    char* downloadDir;
    char* pieceDir;
    char* incompleteDir;
    char* blocklist_url;

    cx_list* blocklists;  // _cx_blocklist objects

    struct cx_peerMgr* peerMgr;
    struct cx_shared* shared;
    struct cx_cache* cache;
    cx_lock* lock;
    struct cx_web* web;
    struct cx_rpc_server* rpcServer;
    cx_rpc_func rpc_func;
    void* rpc_func_user_data;
    struct cx_stats_handle* sessionStats;
    struct cx_announcer* announcer;
    struct cx_announcer_udp* announcer_udp;

    cx_benc* metainfoLookup;  // hash string -> saved .torrent path, built on first use

    struct event* nowTimer;
    struct event* saveTimer;

    cx_bandwidth bandwidth;  // root of the bandwidth tree

    float desiredRatio;
    uint16_t idleLimitMinutes;

    cx_bindinfo* public_ipv4;
    cx_bindinfo* public_ipv6;

    char peer_id[CX_PEER_ID_LEN + 1];

    // The wall clock the alternative speed schedule reads (tests set their own).
    time_t (*scheduleClock)(void* data);
    void* scheduleClockData;

    // The program that runs the session was not stopped cleanly last time: torrents whose files
    // hold more than their resume files claim check the pieces not claimed before they start.
    bool uncleanStart;
    // Set while the saved torrents are loaded: those that want to run wait in the queue, which
    // then starts them in their order, not in the order their files are read.
    bool loadingTorrents;
    // Seconds after which pieces completed since a torrent's last save are saved (0: only the
    // timed saves and stops). Set by cx_sessionSetProgressSaveSecs (resume.h).
    int progressSaveSecs;
} cx_session;

static inline bool cx_isSession(const cx_session* session) {
    return session != nullptr && session->magicNumber == CX_SESSION_MAGIC_NUMBER;
}

// ---- life cycle --------------------------------------------------------------------------------

// Creates and starts a session with its event thread. clientSettings is a dict of settings keys,
// normally filled by cx_sessionLoadSettings; configDir NULL or empty means the default folder.
cx_session* cx_sessionInit(const char* tag, const char* configDir, bool messageQueuingEnabled,
                           cx_benc* clientSettings);
// Stops everything and frees the session. Returns within about 23 seconds whatever hangs.
void cx_sessionClose(cx_session* session);

// Told before the saved torrents are loaded, by a program that finds it was not stopped cleanly.
void cx_sessionSetUncleanStart(cx_session* session, bool unclean);

struct cx_ctor;
// Adds every saved .torrent of the torrents folder with the constructor (its save flag is
// cleared), on the event thread. A new array (free with cx_free) of the torrents made, their
// number into *setmeCount (may be NULL); NULL when there are none.
struct cx_torrent** cx_sessionLoadTorrents(cx_session* session, struct cx_ctor* ctor,
                                           int* setmeCount);

// Applies a settings dict (all default keys present) on the event thread and waits for it.
void cx_sessionSet(cx_session* session, cx_benc* settings);

// Runs func(data) on the event thread (at once when called there) and waits until it is done,
// or until the event thread has ended without running it (when handed over during its close).
void cx_sessionRunAndWait(cx_session* session, void (*func)(void*), void* data);

// The saved .torrent of an info hash (40 hex digits), or NULL; the lookup is built on first use.
const char* cx_sessionFindTorrentFile(cx_session* session, const char* hashString);
// Records the saved .torrent of an info hash (only once the lookup exists).
void cx_sessionSetTorrentFile(cx_session* session, const char* hashString, const char* filename);

// The first torrent when current is NULL, else the one after current.
struct cx_torrent* cx_torrentNext(cx_session* session, struct cx_torrent* current);

void cx_sessionLock(cx_session* session);
void cx_sessionUnlock(cx_session* session);
// A valid session whose lock the calling thread holds.
bool cx_sessionIsLocked(const cx_session* session);

// Holds the session lock for its scope.
class SessionLock {
public:
    explicit SessionLock(cx_session* session) : session_(session) { cx_sessionLock(session_); }
    ~SessionLock() { cx_sessionUnlock(session_); }
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

private:
    cx_session* session_;
};

// 20 characters and a NUL: "-CX2610-", 11 random base-36 digits and a check digit.
void cx_peerIdInit(char* buf);

// The wall clock the alternative speed schedule reads: clock(data) instead of time(NULL).
// NULL restores the system clock. For tests that walk the schedule through a week.
void cx_sessionSetScheduleClock(cx_session* session, time_t (*clock)(void* data), void* data);

// ---- folders -------------------------------------------------------------------------------

const char* cx_sessionGetDownloadDir(const cx_session* session);
void cx_sessionSetDownloadDir(cx_session* session, const char* dir);
// Bytes available to the process on the download folder's file system; -1 when unknown.
int64_t cx_sessionGetDownloadDirFreeSpace(const cx_session* session);
const char* cx_sessionGetIncompleteDir(const cx_session* session);
void cx_sessionSetIncompleteDir(cx_session* session, const char* dir);
bool cx_sessionIsIncompleteDirEnabled(const cx_session* session);
void cx_sessionSetIncompleteDirEnabled(cx_session* session, bool enabled);
// The root of the piece-temp folders; NULL or empty means "pieces" in the configuration folder.
const char* cx_sessionGetPieceTempDir(const cx_session* session);
void cx_sessionSetPieceTempDir(cx_session* session, const char* dir);
bool cx_sessionIsIncompleteFileNamingEnabled(const cx_session* session);
void cx_sessionSetIncompleteFileNamingEnabled(cx_session* session, bool enabled);

// ---- torrents' defaults ------------------------------------------------------------------------

bool cx_sessionGetPaused(const cx_session* session);
void cx_sessionSetPaused(cx_session* session, bool paused);
bool cx_sessionGetDeleteSource(const cx_session* session);
void cx_sessionSetDeleteSource(cx_session* session, bool deleteSource);
bool cx_sessionIsPexEnabled(const cx_session* session);
void cx_sessionSetPexEnabled(cx_session* session, bool enabled);
cx_encryption_mode cx_sessionGetEncryption(const cx_session* session);
// Values other than the three modes are refused.
void cx_sessionSetEncryption(cx_session* session, cx_encryption_mode mode);
// Peer limits are 16-bit: larger values saturate at 65535, negative ones become 0.
uint16_t cx_sessionGetPeerLimit(const cx_session* session);
void cx_sessionSetPeerLimit(cx_session* session, int limit);
uint16_t cx_sessionGetPeerLimitPerTorrent(const cx_session* session);
void cx_sessionSetPeerLimitPerTorrent(cx_session* session, int limit);
int cx_sessionGetUploadSlotsPerTorrent(const cx_session* session);
void cx_sessionSetUploadSlotsPerTorrent(cx_session* session, int slots);
bool cx_sessionIsRatioLimited(const cx_session* session);
void cx_sessionSetRatioLimited(cx_session* session, bool limited);
double cx_sessionGetRatioLimit(const cx_session* session);
// Negative and non-finite ratios become 0.
void cx_sessionSetRatioLimit(cx_session* session, double ratio);
bool cx_sessionIsIdleLimited(const cx_session* session);
void cx_sessionSetIdleLimited(cx_session* session, bool limited);
uint16_t cx_sessionGetIdleLimit(const cx_session* session);
void cx_sessionSetIdleLimit(cx_session* session, int minutes);
bool cx_sessionIsTorrentDoneScriptEnabled(const cx_session* session);
void cx_sessionSetTorrentDoneScriptEnabled(cx_session* session, bool enabled);
const char* cx_sessionGetTorrentDoneScript(const cx_session* session);
void cx_sessionSetTorrentDoneScript(cx_session* session, const char* scriptFilename);
bool cx_sessionIsPrefetchEnabled(const cx_session* session);
void cx_sessionSetPrefetchEnabled(cx_session* session, bool enabled);
cx_preallocation_mode cx_sessionGetPreallocation(const cx_session* session);
void cx_sessionSetPreallocation(cx_session* session, cx_preallocation_mode mode);
bool cx_sessionGetScrapePausedTorrents(const cx_session* session);
void cx_sessionSetScrapePausedTorrents(cx_session* session, bool enabled);

// ---- queues --------------------------------------------------------------------------------

int cx_sessionGetQueueSize(const cx_session* session, cx_direction dir);
void cx_sessionSetQueueSize(cx_session* session, cx_direction dir, int size);
bool cx_sessionGetQueueEnabled(const cx_session* session, cx_direction dir);
void cx_sessionSetQueueEnabled(cx_session* session, cx_direction dir, bool enabled);
int cx_sessionGetQueueStalledMinutes(const cx_session* session);
void cx_sessionSetQueueStalledMinutes(cx_session* session, int minutes);
bool cx_sessionGetQueueStalledEnabled(const cx_session* session);
void cx_sessionSetQueueStalledEnabled(cx_session* session, bool enabled);

// ---- peer port -----------------------------------------------------------------------------

// The private peer port; 0 for a handle that is not a valid session.
cx_port cx_sessionGetPeerPort(const cx_session* session);
// Ports outside 1 to 65535 are refused. A new port reopens the listener on the event thread,
// tells port forwarding and lets the running torrents tell their trackers.
void cx_sessionSetPeerPort(cx_session* session, int port);
// A random port of the random range, set as the peer port; returns it.
cx_port cx_sessionSetPeerPortRandom(cx_session* session);
bool cx_sessionGetPeerPortRandomOnStart(const cx_session* session);
void cx_sessionSetPeerPortRandomOnStart(cx_session* session, bool random);
// The random range, each end within 1 to 65535; a low end above the high end is swapped.
void cx_sessionSetPeerPortRandomRange(cx_session* session, int low, int high);
// A random port of the session's random range.
cx_port cx_sessionGetRandomPort(const cx_session* session);
int cx_sessionGetPeerSocketTOS(const cx_session* session);
const char* cx_sessionGetPeerCongestionAlgorithm(const cx_session* session);
// The host the DHT falls back to for its first nodes; "" for none.
const char* cx_sessionGetDHTBootstrapHost(const cx_session* session);

// The bind address of IPv4 (family CX_AF_INET) or IPv6 (CX_AF_INET6); NULL for another family or
// when unset. *is_default_value (may be NULL) tells whether it is the wildcard address.
const cx_address* cx_sessionGetPublicAddress(const cx_session* session, int family,
                                             bool* is_default_value);

// ---- speed limits ------------------------------------------------------------------------------

// Speeds in kilo-units of the speed formatter; negative values become 0, values beyond 32 bits
// of bytes per second saturate.
void cx_sessionSetSpeedLimit_KBps(cx_session* session, cx_direction dir, int KBps);
void cx_sessionSetSpeedLimit_Bps(cx_session* session, cx_direction dir, unsigned int Bps);
int cx_sessionGetSpeedLimit_KBps(const cx_session* session, cx_direction dir);
unsigned int cx_sessionGetSpeedLimit_Bps(const cx_session* session, cx_direction dir);
void cx_sessionLimitSpeed(cx_session* session, cx_direction dir, bool limited);
bool cx_sessionIsSpeedLimited(const cx_session* session, cx_direction dir);
void cx_sessionSetAltSpeed_KBps(cx_session* session, cx_direction dir, int KBps);
void cx_sessionSetAltSpeed_Bps(cx_session* session, cx_direction dir, unsigned int Bps);
int cx_sessionGetAltSpeed_KBps(const cx_session* session, cx_direction dir);
unsigned int cx_sessionGetAltSpeed_Bps(const cx_session* session, cx_direction dir);
// The limit in force now (alternative, else normal when switched on); false when there is none.
bool cx_sessionGetActiveSpeedLimit_Bps(const cx_session* session, cx_direction dir,
                                       unsigned int* setme);
bool cx_sessionGetActiveSpeedLimit_KBps(const cx_session* session, cx_direction dir, double* setme);
unsigned int cx_sessionGetPieceSpeed_Bps(const cx_session* session, cx_direction dir);
unsigned int cx_sessionGetRawSpeed_Bps(const cx_session* session, cx_direction dir);
double cx_sessionGetRawSpeed_KBps(const cx_session* session, cx_direction dir);

// ---- alternative speed and its schedule ------------------------------------------------------

// Switches the alternative limits as the user.
void cx_sessionUseAltSpeed(cx_session* session, bool enabled);
bool cx_sessionUsesAltSpeed(const cx_session* session);
void cx_sessionUseAltSpeedTime(cx_session* session, bool enabled);
bool cx_sessionUsesAltSpeedTime(const cx_session* session);
// Minutes of the day are clamped to 0-1439.
void cx_sessionSetAltSpeedBegin(cx_session* session, int minutesSinceMidnight);
int cx_sessionGetAltSpeedBegin(const cx_session* session);
void cx_sessionSetAltSpeedEnd(cx_session* session, int minutesSinceMidnight);
int cx_sessionGetAltSpeedEnd(const cx_session* session);
// Only the seven day bits are kept.
void cx_sessionSetAltSpeedDay(cx_session* session, int days);
cx_sched_day cx_sessionGetAltSpeedDay(const cx_session* session);
void cx_sessionSetAltSpeedFunc(cx_session* session, cx_altSpeedFunc func, void* user_data);
void cx_sessionClearAltSpeedFunc(cx_session* session);
// Whether the schedule's table marks this minute of the week (0 = Sunday 00:00).
bool cx_sessionAltSpeedScheduledAt(const cx_session* session, int minuteOfWeek);

// ---- features ------------------------------------------------------------------------------

bool cx_sessionIsDHTEnabled(const cx_session* session);
void cx_sessionSetDHTEnabled(cx_session* session, bool enabled);
bool cx_sessionIsUTPEnabled(const cx_session* session);
void cx_sessionSetUTPEnabled(cx_session* session, bool enabled);
bool cx_sessionIsLPDEnabled(const cx_session* session);
void cx_sessionSetLPDEnabled(cx_session* session, bool enabled);
bool cx_sessionAllowsDHT(const cx_session* session);
bool cx_sessionAllowsLPD(const cx_session* session);
// The block cache's limit in mega-units of the memory formatter; negative values become 0.
void cx_sessionSetCacheLimit_MB(cx_session* session, int MB);
int cx_sessionGetCacheLimit_MB(const cx_session* session);
bool cx_sessionIsPortForwardingEnabled(const cx_session* session);
void cx_sessionSetPortForwardingEnabled(cx_session* session, bool enabled);
// The port-forwarding state (cx_port_forwarding of libcorvex/port-forwarding.h).
int cx_sessionGetPortForwarding(const cx_session* session);

// ---- RPC server ----------------------------------------------------------------------------

void cx_sessionSetRPCEnabled(cx_session* session, bool enabled);
bool cx_sessionIsRPCEnabled(const cx_session* session);
void cx_sessionSetRPCPort(cx_session* session, int port);
int cx_sessionGetRPCPort(const cx_session* session);
void cx_sessionSetRPCUrl(cx_session* session, const char* url);
const char* cx_sessionGetRPCUrl(const cx_session* session);
void cx_sessionSetRPCWhitelist(cx_session* session, const char* whitelist);
const char* cx_sessionGetRPCWhitelist(const cx_session* session);
void cx_sessionSetRPCWhitelistEnabled(cx_session* session, bool enabled);
bool cx_sessionGetRPCWhitelistEnabled(const cx_session* session);
void cx_sessionSetRPCPassword(cx_session* session, const char* password);
const char* cx_sessionGetRPCPassword(const cx_session* session);
void cx_sessionSetRPCUsername(cx_session* session, const char* username);
const char* cx_sessionGetRPCUsername(const cx_session* session);
void cx_sessionSetRPCPasswordEnabled(cx_session* session, bool enabled);
bool cx_sessionIsRPCPasswordEnabled(const cx_session* session);
const char* cx_sessionGetRPCBindAddress(const cx_session* session);
void cx_sessionSetRPCCallback(cx_session* session, cx_rpc_func func, void* user_data);

// ---- blocklists ----------------------------------------------------------------------------

void cx_sessionReloadBlocklists(cx_session* session);
int cx_blocklistGetRuleCount(const cx_session* session);
bool cx_blocklistExists(const cx_session* session);
// Fills "blocklist.bin" of the blocklists folder from a text list; its rule count.
int cx_blocklistSetContent(cx_session* session, const char* contentFilename);
bool cx_sessionIsAddressBlocked(const cx_session* session, const cx_address* addr);
bool cx_blocklistIsEnabled(const cx_session* session);
void cx_blocklistSetEnabled(cx_session* session, bool enabled);
const char* cx_blocklistGetURL(const cx_session* session);
void cx_blocklistSetURL(cx_session* session, const char* url);

int cx_sessionCountTorrents(const cx_session* session);
