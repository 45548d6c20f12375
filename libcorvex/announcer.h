#pragma once
// The tracker announcer: tells trackers about every torrent of the session and learns peers and
// swarm counts from them. One per session, made at its start and closed at its end. Per torrent
// it keeps the trackers grouped into tiers, a queue of announce events per tier and the times
// of the next announce and scrape; a one-second upkeep sends what is due (at most 48 requests
// outstanding; an event queued on the event thread at the loop's next turn), batching scrapes
// by URL, through the HTTP or UDP tracker protocol.
// Also the records the announcer and the two tracker protocols hand each other.
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "libcorvex/net.h"

struct cx_session;
struct cx_torrent;
struct cx_tracker_event;

enum {
    DEFAULT_SCRAPE_INTERVAL_SEC = 1800,
    DEFAULT_ANNOUNCE_INTERVAL_SEC = 600,
    DEFAULT_ANNOUNCE_MIN_INTERVAL_SEC = 120,
    MAX_CONCURRENT_TASKS = 48,
    NUMWANT = 80,
    UPKEEP_INTERVAL_SECS = 1,
    TAU_UPKEEP_INTERVAL_SECS = 5,
    CX_MULTISCRAPE_MAX = 64,
    // The most peers taken from one tracker reply; the rest are dropped.
    CX_TRACKER_MAX_PEERS = 1000
};

// A peer address as trackers, the DHT, local peer discovery and peer exchange report it.
typedef struct cx_pex {
    cx_address addr;
    cx_port port;  // network order
    uint8_t flags;
} cx_pex;

// Compact peers: 6 bytes (IPv4) or 18 bytes (IPv6) each, address then port in network order.
// Trailing bytes that do not make a whole entry are ignored; at most CX_TRACKER_MAX_PEERS.
std::vector<cx_pex> cx_trackerCompactToPex(const uint8_t* bytes, size_t len, cx_address_type type);

typedef enum {
    CX_ANNOUNCE_EVENT_NONE = 0,
    CX_ANNOUNCE_EVENT_COMPLETED = 1,
    CX_ANNOUNCE_EVENT_STARTED = 2,
    CX_ANNOUNCE_EVENT_STOPPED = 3
} cx_announce_event;

// "", "completed", "started", "stopped".
const char* cx_announce_event_get_string(cx_announce_event e);

typedef struct cx_announce_request {
    cx_announce_event event;
    bool partial_seed;
    int port;  // the session's public peer port
    int key;
    int numwant;
    uint64_t up;
    uint64_t down;
    uint64_t corrupt;
    uint64_t leftUntilComplete;
    std::string url;
    std::string tracker_id_str;
    uint8_t peer_id[20];
    uint8_t info_hash[20];
    char log_name[128];
} cx_announce_request;

typedef struct cx_announce_response {
    uint8_t info_hash[20];
    bool did_connect;
    bool did_timeout;
    int interval;
    int min_interval;
    int seeders;  // -1 when not given
    int leechers;
    int downloads;
    std::vector<cx_pex> pex;
    std::vector<cx_pex> pex6;
    std::string errmsg;  // empty when none
    std::string warning;
    std::string tracker_id_str;
} cx_announce_response;

typedef struct cx_scrape_request {
    std::string url;
    char log_name[128];
    uint8_t info_hash[CX_MULTISCRAPE_MAX][20];
    int info_hash_count;
} cx_scrape_request;

typedef struct cx_scrape_response_row {
    uint8_t info_hash[20];
    int seeders;  // -1 when not given
    int leechers;
    int downloads;
    int downloaders;
} cx_scrape_response_row;

typedef struct cx_scrape_response {
    bool did_connect;
    bool did_timeout;
    int row_count;
    cx_scrape_response_row rows[CX_MULTISCRAPE_MAX];
    std::string url;
    std::string errmsg;
    int min_request_interval;
} cx_scrape_response;

// Called once on the event thread; the response stays the caller's.
typedef void (*cx_announce_response_func)(const cx_announce_response* response, void* user_data);
typedef void (*cx_scrape_response_func)(const cx_scrape_response* response, void* user_data);

// The response to a request, preset as the protocols start it: counts -1, rows with their hash.
void cx_announceResponseInit(cx_announce_response* response, const cx_announce_request* request);
void cx_scrapeResponseInit(cx_scrape_response* response, const cx_scrape_request* request);

typedef enum {
    CX_TRACKER_INACTIVE = 0,
    CX_TRACKER_WAITING = 1,
    CX_TRACKER_QUEUED = 2,
    CX_TRACKER_ACTIVE = 3
} cx_tracker_state;

// One row per tracker, as the torrent statistics and the RPC server show it.
typedef struct cx_tracker_stat {
    int downloadCount;
    bool hasAnnounced;
    bool hasScraped;
    char host[1024];
    char announce[1024];
    char scrape[1024];
    bool isBackup;
    cx_tracker_state announceState;
    cx_tracker_state scrapeState;
    int lastAnnouncePeerCount;
    char lastAnnounceResult[128];
    time_t lastAnnounceStartTime;
    bool lastAnnounceSucceeded;
    bool lastAnnounceTimedOut;
    time_t lastAnnounceTime;
    char lastScrapeResult[128];
    time_t lastScrapeStartTime;
    bool lastScrapeSucceeded;
    bool lastScrapeTimedOut;
    time_t lastScrapeTime;
    int leecherCount;
    time_t nextAnnounceTime;
    time_t nextScrapeTime;
    int seederCount;
    int tier;
    uint32_t id;
} cx_tracker_stat;

// Indexes of cx_announcerAddBytes.
enum { CX_ANN_UP = 0, CX_ANN_DOWN = 1, CX_ANN_CORRUPT = 2 };

typedef struct cx_announcer cx_announcer;
typedef struct cx_torrent_tiers cx_torrent_tiers;
typedef void (*cx_tracker_callback)(struct cx_torrent* tor, const struct cx_tracker_event* event,
                                    void* user_data);

// Makes the session's announcer and arms its upkeep.
void cx_announcerInit(struct cx_session* session);
// Sends the queued "stopped" announces, starts the UDP trackers' shutdown, frees the announcer
// and clears the session's pointer.
void cx_announcerClose(struct cx_session* session);

// The torrent's tiers, built from its metainfo's trackers; the torrent keeps them in its tiers
// field and gets every report through callback.
cx_torrent_tiers* cx_announcerAddTorrent(struct cx_torrent* tor, cx_tracker_callback callback,
                                         void* callbackData);
// Queues a "stopped" announce for every running tier, frees the tiers and clears tor->tiers.
void cx_announcerRemoveTorrent(cx_announcer* announcer, struct cx_torrent* tor);
// Rebuilds the tiers after the torrent's tracker list changed, keeping what is known of the
// trackers that stay.
void cx_announcerResetTorrent(cx_announcer* announcer, struct cx_torrent* tor);

// Queue an event on every tier, due now.
void cx_announcerTorrentStarted(struct cx_torrent* tor);
void cx_announcerManualAnnounce(struct cx_torrent* tor);
void cx_announcerTorrentStopped(struct cx_torrent* tor);
void cx_announcerTorrentCompleted(struct cx_torrent* tor);
void cx_announcerChangeMyPort(struct cx_torrent* tor);

// Counts bytes of one CX_ANN_* type in every tier.
void cx_announcerAddBytes(struct cx_torrent* tor, int type, uint32_t byteCount);
bool cx_announcerCanManualAnnounce(const struct cx_torrent* tor);
// The earliest time a manual announce is allowed; -1 when no tier runs.
time_t cx_announcerNextManualAnnounce(const struct cx_torrent* tor);
// True when no request slot is free.
bool cx_announcerHasBacklog(const cx_announcer* announcer);
// Free request slots (48 when nothing is outstanding).
int cx_announcerSlotsAvailable(const cx_announcer* announcer);

// One row per tracker in tier order; free with cx_announcerStatsFree.
cx_tracker_stat* cx_announcerStats(const struct cx_torrent* tor, int* setmeCount);
void cx_announcerStatsFree(cx_tracker_stat* trackers, int trackerCount);

// ---- for tests ---------------------------------------------------------------------------------

// The clock the announcer reads: clock(data) instead of the library's clock; NULL restores it.
void cx_announcerSetClock(cx_announcer* announcer, time_t (*clock)(void* data), void* data);

// Where requests go instead of the tracker protocols; NULL functions restore the protocols.
typedef void (*cx_announce_delegate)(struct cx_session* session, const cx_announce_request* request,
                                     cx_announce_response_func response_func, void* user_data);
typedef void (*cx_scrape_delegate)(struct cx_session* session, const cx_scrape_request* request,
                                   cx_scrape_response_func response_func, void* user_data);
void cx_announcerSetDelegates(cx_announcer* announcer, cx_announce_delegate announce,
                              cx_scrape_delegate scrape);

// Runs one upkeep now (on the event thread).
void cx_announcerUpkeep(struct cx_session* session);
