/*
 * Schedules the announces and scrapes of the session's torrents. buildTiers groups a torrent's
 * trackers into tiers, each with one current tracker and a queue of events to announce. A timer
 * runs upkeep, which sends due requests through the HTTP or UDP code while slots are free. Replies
 * come back through onAnnounceDone and onScrapeDone, which return the slot, update the tier and
 * plan its next request; a failure moves the tier on to its next tracker. Replies look their tier
 * up anew instead of keeping a pointer, since tiers may be rebuilt or freed in the meantime.
 */
#include "libcorvex/announcer.h"

#include <event2/event.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "libcorvex/announcer-http.h"
#include "libcorvex/announcer-udp.h"
#include "libcorvex/completion.h"
#include "libcorvex/crypto.h"
#include "libcorvex/cxevent.h"
#include "libcorvex/log.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

struct cx_tracker {
    std::string key;  // "scheme://host:port"
    std::string announce;
    std::string scrape;  // empty when none
    std::string tracker_id_str;
    // Counts of -1 are unknown, as zero is a valid answer.
    int seederCount = -1;
    int leecherCount = -1;
    int downloadCount = -1;
    int downloaderCount = 0;
    // Raised by announce and scrape errors alike and reset by a good reply of either kind;
    // retryInterval derives the wait from it.
    int consecutiveFailures = 0;
    uint32_t id = 0;
};

// Trackers that stand in for each other. Only currentTracker is contacted, and the timing and
// result fields describe the tier's dealings with it or its predecessors.
struct cx_tier {
    // Indexed by the CX_ANN_ types; the totals go into every announce and return to zero after a
    // successful stopped one.
    uint64_t byteCounts[3] = {0, 0, 0};
    cx_tracker* trackers = nullptr;  // this tier's slice of the torrent's trackers
    int tracker_count = 0;
    cx_tracker* currentTracker = nullptr;
    int currentTrackerIndex = -1;
    cx_torrent* tor = nullptr;
    // Zero means that no scrape is planned.
    time_t scrapeAt = 0;
    time_t lastScrapeStartTime = 0;
    time_t lastScrapeTime = 0;
    bool lastScrapeSucceeded = false;
    bool lastScrapeTimedOut = false;
    // One time for the whole queue: whichever event is pushed last sets it.
    time_t announceAt = 0;
    time_t manualAnnounceAllowedAt = 0;
    time_t lastAnnounceStartTime = 0;
    time_t lastAnnounceTime = 0;
    bool lastAnnounceSucceeded = false;
    bool lastAnnounceTimedOut = false;
    // Oldest first. An event is taken off when it is sent and pushed again if the announce fails.
    std::vector<cx_announce_event> announce_events;
    // Pending announces carry this number instead of a pointer, and findTier turns it back into
    // the tier.
    int key = 0;
    int scrapeIntervalSec = DEFAULT_SCRAPE_INTERVAL_SEC;
    int announceIntervalSec = DEFAULT_ANNOUNCE_INTERVAL_SEC;
    int announceMinIntervalSec = DEFAULT_ANNOUNCE_MIN_INTERVAL_SEC;
    int lastAnnouncePeerCount = 0;
    // Whether the torrent ran when the last successful announce was sent, which can differ from
    // its present state. Only tiers with this set owe the tracker a stopped announce on removal.
    bool isRunning = false;
    bool isAnnouncing = false;
    bool isScraping = false;
    // Set on tiers that took over an old tier's state in a reset; these need no new started event.
    bool wasCopied = false;
    char lastAnnounceStr[128] = "";
    char lastScrapeStr[128] = "";
};

// All announcer state of one torrent. Tiers hold pointers into trackers, so the two are built and
// freed together.
struct cx_torrent_tiers {
    std::vector<cx_tier> tiers;
    std::vector<cx_tracker> trackers;  // all tiers' trackers in tier order; never resized
    cx_tracker_callback callback = nullptr;
    void* callbackData = nullptr;
};

struct cx_announcer {
    std::vector<std::unique_ptr<cx_announce_request>> stops;  // sorted by compareStops
    cx_session* session = nullptr;
    event* upkeepTimer = nullptr;
    // A one-shot upkeep at the next turn of the event loop, for events queued there.
    event* soonTimer = nullptr;
    // Falls by one for each announce or scrape handed out and rises again with its reply. The
    // stops sent by flushCloseMessages take none.
    int slotsAvailable = MAX_CONCURRENT_TASKS;
    int key = 0;
    // The UDP trackers are served at their own interval, which this deadline keeps within the more
    // frequent upkeep.
    time_t tauUpkeepAt = 0;
    time_t (*clock)(void*) = nullptr;
    void* clockData = nullptr;
    cx_announce_delegate announceDelegate = nullptr;
    cx_scrape_delegate scrapeDelegate = nullptr;
};

namespace {

constexpr const char* kUnknown = "?";

// The context of one announce. onAnnounceDone frees it, or tierAnnounce if the request could not
// be handed out.
struct announce_data {
    int tierId;
    time_t timeSent;
    cx_announce_event event;
    cx_session* session;
    // Taken at sending, because the torrent may start or stop before the reply.
    bool isRunningOnSuccess;
};

struct scrape_data {
    cx_session* session;
};

// A torrent removed and added again gets new numbers, so a late reply to its former tiers matches
// none of the new ones.
std::atomic<int> g_nextTierKey{1};  // unique tier ids for the process

// Schedules take their time from here, so a clock set by cx_announcerSetClock governs them all.
time_t announcerNow(const cx_session* session) {
    const cx_announcer* a = session != nullptr ? session->announcer : nullptr;
    if (a != nullptr && a->clock != nullptr)
        return a->clock(a->clockData);
    return cx_time();
}

// ---- building the tiers
// --------------------------------------------------------------------------

struct ParsedTracker {
    int tier;
    std::string scheme, host, path, announce, scrape;
    int port;
    uint32_t id;
};

// Leaves the scheme out, so that the same tracker reached over two protocols can be recognized.
bool sameEndpoint(const ParsedTracker& a, const ParsedTracker& b) {
    return a.port == b.port && a.host == b.host && a.path == b.path;
}

// Turns the torrent's tracker list into valid, distinct entries ordered by tier. buildTiers relies
// on that order, since it cuts the tiers out as runs of equal tier numbers.
std::vector<ParsedTracker> filterTrackers(const cx_info* info) {
    std::vector<ParsedTracker> kept;
    for (int i = 0; i < info->trackerCount; ++i) {
        const cx_tracker_info& in = info->trackers[i];
        if (in.announce == nullptr || !cx_urlIsValidTracker(in.announce))
            continue;
        char* scheme = nullptr;
        char* host = nullptr;
        char* path = nullptr;
        int port = 0;
        if (cx_urlParse(in.announce, -1, &scheme, &host, &port, &path) != 0)
            continue;
        ParsedTracker t{in.tier, scheme,      host,
                        path,    in.announce, in.scrape != nullptr ? in.scrape : "",
                        port,    in.id};
        cx_free(scheme);
        cx_free(host);
        cx_free(path);
        // Only the same scheme makes a duplicate, and the first entry wins. Another scheme is kept
        // as a backup.
        const bool dup = std::any_of(kept.begin(), kept.end(), [&](const ParsedTracker& k) {
            return k.scheme == t.scheme && sameEndpoint(k, t);
        });
        if (!dup)
            kept.push_back(std::move(t));
    }
    // The same tracker by another scheme is a backup of the first: same tier.
    for (size_t i = 0; i < kept.size(); ++i)
        for (size_t j = i + 1; j < kept.size(); ++j)
            if (kept[i].tier != kept[j].tier && sameEndpoint(kept[i], kept[j]))
                kept[j].tier = kept[i].tier;
    // For example, an http entry in tier 3 whose udp twin is in tier 0 has just moved to tier 0,
    // and now sorts behind the udp one. Stability keeps the given order among equals.
    std::stable_sort(kept.begin(), kept.end(), [](const ParsedTracker& a, const ParsedTracker& b) {
        if (a.tier != b.tier)
            return a.tier < b.tier;
        return a.scheme > b.scheme;  // "udp" before "https" before "http"
    });
    return kept;
}

time_t nextScrapeTime(const cx_session* session, const cx_tier* tier, int interval) {
    // Zero, read everywhere as no scrape planned, unless the session also scrapes paused torrents.
    if (!tier->isRunning && !session->scrapePausedTorrents)
        return 0;
    // Rounded up to ten seconds, so that scrapes of many torrents fall together.
    time_t at = announcerNow(session) + interval;
    // A time of 1234567 becomes 1234570, while 1234570 stays.
    while (at % 10 != 0)
        ++at;
    return at;
}

// Moves to the next tracker, from the last back to the first; with one tracker it stays in place.
// Intervals and running flags belonged to the tracker just left and start afresh. A tier must have
// at least one tracker, or the modulo would divide by zero.
void tierIncrementTracker(cx_tier* tier) {
    const int i =
        tier->currentTracker == nullptr ? 0 : (tier->currentTrackerIndex + 1) % tier->tracker_count;
    tier->currentTrackerIndex = i;
    tier->currentTracker = &tier->trackers[i];
    tier->scrapeIntervalSec = DEFAULT_SCRAPE_INTERVAL_SEC;
    tier->announceIntervalSec = DEFAULT_ANNOUNCE_INTERVAL_SEC;
    tier->announceMinIntervalSec = DEFAULT_ANNOUNCE_MIN_INTERVAL_SEC;
    tier->isAnnouncing = false;
    tier->isScraping = false;
    tier->lastAnnounceStartTime = 0;
    tier->lastScrapeStartTime = 0;
}

// Builds the tiers from the torrent's info without touching tor->tiers, so a reset can still copy
// from the old ones.
cx_torrent_tiers* buildTiers(cx_torrent* tor) {
    auto* tt = new cx_torrent_tiers();
    const std::vector<ParsedTracker> parsed = filterTrackers(&tor->info);
    // Filled completely before the loop below takes addresses of its elements, since growth would
    // leave those pointers dangling.
    tt->trackers.reserve(parsed.size());
    for (const ParsedTracker& p : parsed) {
        cx_tracker t;
        char* key = cx_strdup_printf("%s://%s:%d", p.scheme.c_str(), p.host.c_str(), p.port);
        t.key = key != nullptr ? key : "invalid";
        cx_free(key);
        t.announce = p.announce;
        t.scrape = p.scrape;
        t.id = p.id;
        tt->trackers.push_back(std::move(t));
    }
    // Tier numbers 0, 0, 2 give two tiers: the first with trackers 0 and 1, the second with
    // tracker 2.
    for (size_t i = 0; i < parsed.size();) {
        size_t end = i;
        while (end < parsed.size() && parsed[end].tier == parsed[i].tier)
            ++end;
        cx_tier tier;
        tier.key = g_nextTierKey++;
        tier.tor = tor;
        tier.trackers = &tt->trackers[i];
        tier.tracker_count = static_cast<int>(end - i);
        // A new tier is not running yet, so this yields zero unless paused torrents are scraped;
        // then the random delay spreads the first scrapes. Otherwise the first successful announce
        // plans one.
        tier.scrapeAt = nextScrapeTime(tor->session, &tier, cx_cryptoWeakRandInt(180));
        // With no current tracker yet, this selects the first. From here on currentTracker is set,
        // and much of the code below uses it without a test.
        tierIncrementTracker(&tier);
        tt->tiers.push_back(std::move(tier));
        i = end;
    }
    return tt;
}

// ---- the event queue
// -----------------------------------------------------------------------------

void logQueue(const cx_tier* tier) {
    // Building the text costs allocations, so it is skipped unless it would be logged.
    if (!cx_deepLoggingIsActive())
        return;
    std::string items;
    for (size_t i = 0; i < tier->announce_events.size(); ++i) {
        char* item = cx_strdup_printf("[%d:%s]", static_cast<int>(i),
                                      cx_announce_event_get_string(tier->announce_events[i]));
        items += item != nullptr ? item : "";
        cx_free(item);
    }
    cx_deep(cx_torrentName(tier->tor), "announce queue is %s", items.c_str());
}

// Adds an event and drops those it makes pointless. With started and completed queued, stopped
// leaves completed, stopped. With started and a plain announce queued, completed leaves started,
// completed. A repeat of the last event does not add a second one.
void tierAnnounceEventPush(cx_tier* tier, cx_announce_event e, time_t announceAt) {
    auto& q = tier->announce_events;
    if (!q.empty()) {
        if (e == CX_ANNOUNCE_EVENT_STOPPED) {
            // A completed announce survives the stop, because the tracker would otherwise never
            // count the download.
            const bool completed =
                std::find(q.begin(), q.end(), CX_ANNOUNCE_EVENT_COMPLETED) != q.end();
            q.clear();
            if (completed)
                q.push_back(CX_ANNOUNCE_EVENT_COMPLETED);
        }
        // A plain announce at the end carries nothing that the new event's announce will not
        // report as well.
        while (!q.empty() && q.back() == CX_ANNOUNCE_EVENT_NONE)
            q.pop_back();
        while (!q.empty() && q.back() == e)
            q.pop_back();
    }
    q.push_back(e);
    tier->announceAt = announceAt;
    logQueue(tier);
}

// The queue must not be empty, which tierNeedsToAnnounce has checked for its caller.
cx_announce_event tierAnnounceEventPull(cx_tier* tier) {
    const cx_announce_event e = tier->announce_events.front();
    tier->announce_events.erase(tier->announce_events.begin());
    return e;
}

// An event queued on the event thread (a torrent's start, a manual announce) goes out at the
// loop's next turn rather than at the next one-second upkeep: a new torrent's first peers then
// come with the tracker's first answer, not a second later. Events queued elsewhere wait for
// the upkeep, since the timer belongs to the event thread.
void announceSoon(cx_session* session) {
    // An already pending timer will serve this event too, so it is left alone.
    cx_announcer* a = session->announcer;
    if (a == nullptr || a->soonTimer == nullptr || !cx_amInEventThread(session) ||
        evtimer_pending(a->soonTimer, nullptr))
        return;
    cx_timerAdd(a->soonTimer, 0, 0);
}

// Torrents tell their events from any thread (a completion found by a statistics call, say),
// so the tiers change under the session lock, as everywhere else.
void torrentAddEvent(cx_torrent* tor, cx_announce_event e) {
    if (tor == nullptr)
        return;
    SessionLock lock(tor->session);
    if (tor->tiers == nullptr)
        return;
    for (cx_tier& tier : tor->tiers->tiers)
        tierAnnounceEventPush(&tier, e, announcerNow(tor->session));
    announceSoon(tor->session);
}

// ---- reports to the torrent
// -----------------------------------------------------------------------

void publish(cx_tier* tier, cx_tracker_event_type type, const char* text,
             const std::vector<cx_pex>* pex = nullptr, int8_t seedProbability = -1) {
    // Read from the torrent, so nothing is reported until the built tiers have been stored there.
    cx_torrent_tiers* tt = tier->tor->tiers;
    if (tt == nullptr || tt->callback == nullptr)
        return;
    // Lives only for the call and borrows its text, URL and peers; a callback that needs them
    // longer has to copy them.
    cx_tracker_event event{};
    event.messageType = type;
    event.text = text;
    event.tracker = tier->currentTracker != nullptr ? tier->currentTracker->announce.c_str() : "";
    if (pex != nullptr) {
        event.pex = pex->data();
        event.pexCount = pex->size();
    }
    event.seedProbability = seedProbability;
    tt->callback(tier->tor, &event, tt->callbackData);
}

// The chance in percent that a listed peer is a seed, or -1 if the counts do not tell.
int8_t seedProbability(const cx_tier* tier, int seeds, int leechers, size_t pexCount) {
    const cx_torrent* tor = tier->tor;
    // Some private trackers leave the seeds out of the lists they send to seeds: then every
    // peer listed is a leecher. Anywhere else the counts tell.
    if (tor->info.isPrivate && cx_torrentIsSeed(tor) && leechers >= 0 &&
        static_cast<size_t>(leechers) == pexCount &&
        static_cast<int64_t>(seeds) + leechers < NUMWANT)
        return 0;
    // 30 seeders and 10 leechers give 75. The sum is tested first, as it is the divisor.
    if (seeds >= 0 && leechers >= 0 && static_cast<int64_t>(seeds) + leechers > 0)
        return static_cast<int8_t>(100.0 * seeds / (static_cast<double>(seeds) + leechers));
    return -1;
}

// The wait in seconds before the next try, growing with the tracker's failures in a row: 60 for
// none, 300 for one, up to 7200 from five on. The random part keeps tiers that failed together
// from coming back together.
int retryInterval(const cx_tracker* t) {
    static const int steps[] = {60, 300, 900, 1800, 3600, 7200};
    const int i = std::clamp(t->consecutiveFailures, 0, 5);
    return steps[i] + cx_cryptoWeakRandInt(60);
}

// Returns null when the torrent is gone or its tiers were replaced without keeping this number;
// the reply is then dropped.
cx_tier* findTier(cx_session* session, const uint8_t* hash, int tierId) {
    cx_torrent* tor = cx_torrentFindFromHash(session, hash);
    if (tor == nullptr || tor->tiers == nullptr)
        return nullptr;
    for (cx_tier& tier : tor->tiers->tiers)
        if (tier.key == tierId)
            return &tier;
    return nullptr;
}

// ---- announces ---------------------------------------------------------------------------------

void logName(char* out, size_t len, const cx_tier* tier) {
    // Tolerates a missing torrent or tracker, because it only labels log lines.
    const char* name = tier->tor != nullptr ? cx_torrentName(tier->tor) : nullptr;
    const char* key = tier->currentTracker != nullptr ? tier->currentTracker->key.c_str() : nullptr;
    cx_snprintf(out, len, "[%s---%s]", name != nullptr ? name : kUnknown,
                key != nullptr ? key : kUnknown);
}

// Copies everything an announce needs out of the tier, so the request stays valid when the torrent
// is removed, as with the stops. The tier must have a current tracker.
std::unique_ptr<cx_announce_request> announceRequestNew(const cx_session* session,
                                                        const cx_announcer* announcer,
                                                        const cx_tier* tier, cx_announce_event e) {
    const cx_torrent* tor = tier->tor;
    auto req = std::make_unique<cx_announce_request>();
    req->event = e;
    req->port = session->public_peer_port;
    req->url = tier->currentTracker->announce;
    req->tracker_id_str = tier->currentTracker->tracker_id_str;
    memcpy(req->info_hash, tor->info.hash, 20);
    // A torrent without a peer id of its own announces with the session's.
    memcpy(req->peer_id, tor->peer_id[0] != '\0' ? tor->peer_id : session->peer_id, 20);
    req->up = tier->byteCounts[CX_ANN_UP];
    req->down = tier->byteCounts[CX_ANN_DOWN];
    req->corrupt = tier->byteCounts[CX_ANN_CORRUPT];
    // Without metadata the size is unknown, and the largest value stands for that. Zero would
    // claim to be a seed.
    req->leftUntilComplete = cx_torrentHasMetadata(tor)
                                 ? tor->info.totalSize - cx_cpHaveTotal(&tor->completion)
                                 : UINT64_MAX;
    // A torrent that is stopping has no use for peers.
    req->numwant = e == CX_ANNOUNCE_EVENT_STOPPED ? 0 : NUMWANT;
    req->key = announcer->key;
    req->partial_seed = tor->completeness == CX_PARTIAL_SEED;
    logName(req->log_name, sizeof(req->log_name), tier);
    return req;
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Hands a request to the protocol of its URL (or to the test's catcher); false, logged, for a
// URL of no protocol we speak.
template <typename Req, typename Func>
bool delegateRequest(cx_announcer* a, const Req* req, Func func, void* data,
                     void (*caught)(cx_session*, const Req*, Func, void*),
                     void (*http)(cx_session*, const Req*, Func, void*),
                     void (*udp)(cx_session*, const Req*, Func, void*)) {
    // A delegate set for tests takes every request, whatever its URL. The prefix "http" below
    // covers https as well.
    if (caught != nullptr)
        caught(a->session, req, func, data);
    else if (startsWith(req->url, "http"))
        http(a->session, req, func, data);
    else if (startsWith(req->url, "udp://"))
        udp(a->session, req, func, data);
    else {
        cx_err("Unsupported url: %s", req->url.c_str());
        // The callback will not run in this case, so the caller has to free its data and take back
        // the slot.
        return false;
    }
    return true;
}

bool announceRequestDelegate(cx_announcer* a, const cx_announce_request* req,
                             cx_announce_response_func func, void* data) {
    return delegateRequest(a, req, func, data, a->announceDelegate, cx_tracker_http_announce,
                           cx_tracker_udp_announce);
}

bool scrapeRequestDelegate(cx_announcer* a, const cx_scrape_request* req,
                           cx_scrape_response_func func, void* data) {
    return delegateRequest(a, req, func, data, a->scrapeDelegate, cx_tracker_http_scrape,
                           cx_tracker_udp_scrape);
}

// Books the failure on the tracker that caused it, moves to the next one and queues the same event
// again, so that a started or completed is not lost with a failed announce.
void onAnnounceError(cx_tier* tier, const char* err, cx_announce_event e) {
    const char* name = cx_torrentName(tier->tor);
    cx_tracker* current = tier->currentTracker;
    if (current != nullptr)
        ++current->consecutiveFailures;
    cx_ninf(name, "%s", err);
    cx_strlcpy(tier->lastAnnounceStr, err, sizeof(tier->lastAnnounceStr));
    // Comes after the failure count, which belongs to the old tracker, and before the wait, which
    // depends on the new one. In a tier with a single tracker, its first failure thus gives 300
    // seconds and up; a fresh backup gives 60 and up.
    tierIncrementTracker(tier);
    const int interval = retryInterval(tier->currentTracker);
    cx_ninf(name, "Retrying announce in %d seconds.", interval);
    tierAnnounceEventPush(tier, e, announcerNow(tier->tor->session) + interval);
}

// Applies a good reply to the tier and its tracker, reports to the torrent, and plans the next
// scrape and announce.
void onAnnounceSuccess(cx_tier* tier, const cx_announce_response* r, const announce_data* data,
                       time_t now) {
    cx_tracker* tracker = tier->currentTracker;
    // Comes before any warning below, so that clearing the old error cannot wipe out the new
    // message.
    publish(tier, CX_TRACKER_ERROR_CLEAR, nullptr);
    tracker->consecutiveFailures = 0;
    // Counts how many of the three numbers a scrape would fetch this reply already had.
    int given = 0;
    if (r->seeders >= 0) {
        tracker->seederCount = r->seeders;
        ++given;
    }
    if (r->leechers >= 0) {
        tracker->leecherCount = r->leechers;
        ++given;
    }
    if (r->downloads >= 0) {
        tracker->downloadCount = r->downloads;
        ++given;
    }
    // Kept when the reply has none, so later announces go on sending the last id received.
    if (!r->tracker_id_str.empty())
        tracker->tracker_id_str = r->tracker_id_str;
    if (!r->warning.empty()) {
        cx_strlcpy(tier->lastAnnounceStr, r->warning.c_str(), sizeof(tier->lastAnnounceStr));
        publish(tier, CX_TRACKER_WARNING, r->warning.c_str());
    } else {
        cx_strlcpy(tier->lastAnnounceStr, "Success", sizeof(tier->lastAnnounceStr));
    }
    // A tracker's interval that is not positive is no interval: taken as it stands, a negative
    // one would make the torrent announce on every upkeep.
    if (r->min_interval > 0)
        tier->announceMinIntervalSec = r->min_interval;
    if (r->interval > 0)
        tier->announceIntervalSec = r->interval;
    // IPv4 and IPv6 peers are reported separately, and an empty list causes no event.
    for (const std::vector<cx_pex>* pex : {&r->pex, &r->pex6}) {
        if (pex->empty())
            continue;
        const int8_t p = seedProbability(tier, r->seeders, r->leechers, pex->size());
        cx_deep(tier->currentTracker->key.c_str(), "got %zu peers; seed prob %d", pex->size(), p);
        publish(tier, CX_TRACKER_PEERS, nullptr, pex, p);
    }
    // Set before the scrape is planned, since nextScrapeTime returns zero for a tier that is not
    // running.
    tier->isRunning = data->isRunningOnSuccess;
    cx_session* session = tier->tor->session;
    // All three counts make a scrape needless for now. Where the tracker has no scrape URL one
    // count is enough, as nothing better can be had. A UDP reply gives two, so there a scrape URL
    // is still used.
    if (given == 3 || (tracker->scrape.empty() && given >= 1)) {
        tier->scrapeAt = nextScrapeTime(session, tier, tier->scrapeIntervalSec);
        tier->lastScrapeTime = now;
        tier->lastScrapeSucceeded = true;
        cx_ndbg(cx_torrentName(tier->tor),
                "Announce response contained scrape info; rescheduling next scrape to %d "
                "seconds from now.",
                tier->scrapeIntervalSec);
    } else if (now >= tier->lastScrapeTime + tier->scrapeIntervalSec) {
        // No full set of counts and the last scrape is too old: one is due at the next multiple of
        // ten seconds.
        tier->scrapeAt = nextScrapeTime(session, tier, 0);
    }
    tier->lastAnnounceSucceeded = true;
    tier->lastAnnouncePeerCount = static_cast<int>(r->pex.size() + r->pex6.size());
    if (data->event == CX_ANNOUNCE_EVENT_STOPPED) {
        // The totals belong to the session just ended with the tracker; the next started announce
        // counts from zero.
        std::fill(std::begin(tier->byteCounts), std::end(tier->byteCounts), 0);
    } else if (tier->announce_events.empty()) {
        const int interval = tier->announceIntervalSec;
        cx_deep(tier->currentTracker->key.c_str(), "Sending periodic reannounce in %d seconds",
                interval);
        // Events already waiting are not delayed by this: their announceAt stays as it is. After a
        // stopped event nothing is queued and the tier falls silent.
        tierAnnounceEventPush(tier, CX_ANNOUNCE_EVENT_NONE, now + interval);
    }
}

// Receives the reply to an announce from either protocol. It may run inside tierAnnounce, when the
// UDP code fails a request at once.
void onAnnounceDone(const cx_announce_response* r, void* vdata) {
    std::unique_ptr<announce_data> data(static_cast<announce_data*>(vdata));
    cx_session* session = data->session;
    // upkeep already holds this lock when the reply comes within the sending call, so the lock has
    // to be recursive.
    SessionLock guard(session);
    // The slot is returned before the tier is looked up, or a torrent removed meanwhile would cost
    // it for good. After cx_announcerClose there is no announcer to return it to.
    cx_announcer* announcer = session->announcer;
    if (announcer != nullptr)
        ++announcer->slotsAvailable;
    cx_tier* tier = findTier(session, r->info_hash, data->tierId);
    if (tier == nullptr)
        return;
    const time_t now = announcerNow(session);
    cx_deep(tier->currentTracker->key.c_str(),
            "Got announce response: connected:%d timeout:%d seeders:%d leechers:%d downloads:%d "
            "interval:%d min_interval:%d tracker_id_str:%s pex:%zu pex6:%zu err:%s warn:%s",
            r->did_connect, r->did_timeout, r->seeders, r->leechers, r->downloads, r->interval,
            r->min_interval, r->tracker_id_str.empty() ? "none" : r->tracker_id_str.c_str(),
            r->pex.size(), r->pex6.size(), r->errmsg.empty() ? "none" : r->errmsg.c_str(),
            r->warning.empty() ? "none" : r->warning.c_str());
    tier->lastAnnounceTime = now;
    tier->lastAnnounceTimedOut = r->did_timeout;
    tier->lastAnnounceSucceeded = false;
    tier->isAnnouncing = false;
    tier->manualAnnounceAllowedAt = now + tier->announceMinIntervalSec;
    // The order decides the message: a UDP request that timed out has both flags against it and is
    // reported as not connected.
    if (!r->did_connect) {
        onAnnounceError(tier, "Could not connect to tracker", data->event);
    } else if (r->did_timeout) {
        onAnnounceError(tier, "Tracker did not respond", data->event);
    } else if (!r->errmsg.empty()) {
        // With two or more trackers the torrent is not told, as the next one may still answer; the
        // text is kept for the statistics either way.
        if (tier->tor->info.trackerCount < 2)
            publish(tier, CX_TRACKER_ERROR, r->errmsg.c_str());
        onAnnounceError(tier, r->errmsg.c_str(), data->event);
    } else {
        onAnnounceSuccess(tier, r, data.get(), now);
    }
}

// Sends the tier's oldest event. The queue must not be empty, and the caller must have found a
// free slot.
void tierAnnounce(cx_announcer* announcer, cx_tier* tier) {
    cx_session* session = announcer->session;
    const cx_announce_event e = tierAnnounceEventPull(tier);
    std::unique_ptr<cx_announce_request> req = announceRequestNew(session, announcer, tier, e);
    auto* data =
        new announce_data{tier->key, announcerNow(session), e, session, tier->tor->isRunning};
    // The flag, the start time and the slot are settled before the request goes out, because
    // onAnnounceDone may run within the call and undo them.
    tier->isAnnouncing = true;
    tier->lastAnnounceStartTime = announcerNow(session);
    --announcer->slotsAvailable;
    cx_ndbg(cx_torrentName(tier->tor), "Announcing to tracker");
    // No reply will come for a refused request, so what onAnnounceDone would have released is
    // released here.
    if (!announceRequestDelegate(announcer, req.get(), onAnnounceDone, data)) {
        ++announcer->slotsAvailable;
        tier->isAnnouncing = false;
        delete data;
    }
}

// ---- scrapes -----------------------------------------------------------------------------------

void onScrapeError(cx_tier* tier, const char* err) {
    // Like onAnnounceError, but no event is queued again: a scrape carries none, so only its time
    // is moved.
    const char* name = cx_torrentName(tier->tor);
    ++tier->currentTracker->consecutiveFailures;
    cx_ninf(name, "Scrape error: %s", err);
    cx_strlcpy(tier->lastScrapeStr, err, sizeof(tier->lastScrapeStr));
    // The tier's announces follow to the new tracker as well, since both use currentTracker.
    tierIncrementTracker(tier);
    const int interval = retryInterval(tier->currentTracker);
    cx_ninf(name, "Retrying scrape in %zu seconds.", static_cast<size_t>(interval));
    tier->lastScrapeSucceeded = false;
    tier->scrapeAt = nextScrapeTime(tier->tor->session, tier, interval);
}

// Scrape replies name no tier, so it is found by hash and by the URL of its current tracker. A
// tier that has moved to another tracker since does not match, and the old tracker's counts are
// not put on the new one.
cx_tier* findScrapedTier(cx_session* session, const uint8_t* hash, const std::string& url) {
    cx_torrent* tor = cx_torrentFindFromHash(session, hash);
    if (tor == nullptr || tor->tiers == nullptr)
        return nullptr;
    for (cx_tier& tier : tor->tiers->tiers)
        if (tier.currentTracker != nullptr && tier.currentTracker->scrape == url)
            return &tier;
    return nullptr;
}

// Receives the reply to a scrape that may cover many torrents; each row is applied to its own
// tier.
void onScrapeDone(const cx_scrape_response* r, void* vdata) {
    std::unique_ptr<scrape_data> data(static_cast<scrape_data*>(vdata));
    cx_session* session = data->session;
    SessionLock guard(session);
    const time_t now = announcerNow(session);
    // Rows are preset with the hashes asked for, so a failed request still reaches every tier it
    // covered.
    for (int i = 0; i < r->row_count; ++i) {
        const cx_scrape_response_row& row = r->rows[i];
        cx_tier* tier = findScrapedTier(session, row.info_hash, r->url);
        if (tier == nullptr)
            continue;
        cx_deep(tier->currentTracker->key.c_str(),
                "scraped url:%s -- did_connect:%d did_timeout:%d seeders:%d leechers:%d "
                "downloads:%d downloaders:%d min_request_interval:%d err:%s ",
                r->url.c_str(), r->did_connect, r->did_timeout, row.seeders, row.leechers,
                row.downloads, row.downloaders, r->min_request_interval,
                r->errmsg.empty() ? "none" : r->errmsg.c_str());
        tier->isScraping = false;
        tier->lastScrapeTime = now;
        tier->lastScrapeSucceeded = false;
        tier->lastScrapeTimedOut = r->did_timeout;
        if (!r->did_connect) {
            onScrapeError(tier, "Could not connect to tracker");
        } else if (r->did_timeout) {
            onScrapeError(tier, "Tracker did not respond");
        } else if (!r->errmsg.empty()) {
            onScrapeError(tier, r->errmsg.c_str());
        } else {
            // A tracker can lengthen the default interval but not shorten it.
            tier->lastScrapeSucceeded = true;
            tier->scrapeIntervalSec =
                std::max(int{DEFAULT_SCRAPE_INTERVAL_SEC}, r->min_request_interval);
            tier->scrapeAt = nextScrapeTime(session, tier, tier->scrapeIntervalSec);
            cx_ndbg(cx_torrentName(tier->tor), "Scrape successful. Rescraping in %d seconds.",
                    tier->scrapeIntervalSec);
            cx_tracker* t = tier->currentTracker;
            if (row.seeders >= 0)
                t->seederCount = row.seeders;
            if (row.leechers >= 0)
                t->leecherCount = row.leechers;
            if (row.downloads >= 0)
                t->downloadCount = row.downloads;
            // Taken without a test, as its preset is zero rather than -1.
            t->downloaderCount = row.downloaders;
            t->consecutiveFailures = 0;
        }
    }
    // One slot per request, however many rows it had, to match the one taken in multiscrape.
    if (session->announcer != nullptr)
        ++session->announcer->slotsAvailable;
}

// Packs due scrapes into as few requests as it can: tiers with the same scrape URL share one until
// CX_MULTISCRAPE_MAX hashes are in it, then another is opened.
void multiscrape(cx_announcer* announcer, const std::vector<cx_tier*>& tiers) {
    cx_session* session = announcer->session;
    const time_t now = announcerNow(session);
    // With two free slots and three different URLs, two requests are made and the tiers of the
    // third wait. The inner max keeps a negative count from becoming a huge unsigned one.
    const size_t max =
        std::min(static_cast<size_t>(std::max(announcer->slotsAvailable, 0)), tiers.size());
    std::vector<std::unique_ptr<cx_scrape_request>> requests;
    for (cx_tier* tier : tiers) {
        const std::string& url = tier->currentTracker->scrape;
        cx_scrape_request* req = nullptr;
        for (auto& r : requests)
            if (r->url == url && r->info_hash_count < CX_MULTISCRAPE_MAX)
                req = r.get();
        if (req == nullptr && requests.size() < max) {
            requests.push_back(std::make_unique<cx_scrape_request>());
            req = requests.back().get();
            req->url = url;
            logName(req->log_name, sizeof(req->log_name), tier);
        }
        // Nothing in the tier has changed, so it is still due and comes up again at the next
        // upkeep.
        if (req == nullptr)
            continue;
        memcpy(req->info_hash[req->info_hash_count++], tier->tor->info.hash, 20);
        tier->isScraping = true;
        tier->lastScrapeStartTime = now;
    }
    // Sent only after all are packed, so a reply that comes within the call cannot disturb the
    // grouping.
    for (auto& req : requests) {
        --announcer->slotsAvailable;
        auto* data = new scrape_data{session};
        if (!scrapeRequestDelegate(announcer, req.get(), onScrapeDone, data)) {
            ++announcer->slotsAvailable;
            delete data;
        }
    }
}

// ---- upkeep ------------------------------------------------------------------------------------

int compareTiers(const cx_tier* a, const cx_tier* b) {
    // Orders by who has most to report: more uploaded, then more downloaded, then the earlier due
    // time.
    if (a->byteCounts[CX_ANN_UP] != b->byteCounts[CX_ANN_UP])
        return a->byteCounts[CX_ANN_UP] > b->byteCounts[CX_ANN_UP] ? -1 : 1;
    if (a->byteCounts[CX_ANN_DOWN] != b->byteCounts[CX_ANN_DOWN])
        return a->byteCounts[CX_ANN_DOWN] > b->byteCounts[CX_ANN_DOWN] ? -1 : 1;
    if (a->announceAt != b->announceAt)
        return a->announceAt < b->announceAt ? -1 : 1;
    return 0;
}

bool tierNeedsToAnnounce(const cx_tier* tier, time_t now) {
    // An empty queue has to be excluded, since announceAt keeps its old value after the last event
    // was pulled.
    return !tier->isAnnouncing && !tier->isScraping && tier->announceAt != 0 &&
           tier->announceAt <= now && !tier->announce_events.empty();
}

bool tierNeedsToScrape(const cx_tier* tier, time_t now) {
    // A tracker without a scrape URL never comes up here, whatever scrapeAt says.
    return !tier->isScraping && tier->scrapeAt != 0 && tier->scrapeAt <= now &&
           tier->currentTracker != nullptr && !tier->currentTracker->scrape.empty();
}

// Collects the due tiers of all torrents and sends as much as the free slots allow, announces
// before scrapes.
void announceMore(cx_announcer* announcer) {
    if (announcer->slotsAvailable <= 0)
        return;
    cx_session* session = announcer->session;
    const time_t now = announcerNow(session);
    std::vector<cx_tier*> announceMe;
    std::vector<cx_tier*> scrapeMe;
    for (cx_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next) {
        if (tor->tiers == nullptr)
            continue;
        for (cx_tier& tier : tor->tiers->tiers) {
            // A tier that is due for both announces first; the reply may bring the counts and make
            // the scrape needless.
            if (tierNeedsToAnnounce(&tier, now))
                announceMe.push_back(&tier);
            else if (tierNeedsToScrape(&tier, now))
                scrapeMe.push_back(&tier);
        }
    }
    cx_deep("announcer", "announceMore: slotsAvailable is %d", announcer->slotsAvailable);
    // Tiers beyond this number keep their events and their past due time, so they are found again
    // at the next upkeep.
    const size_t n = std::min(announceMe.size(), static_cast<size_t>(announcer->slotsAvailable));
    // The order matters only when some have to wait, so the sort is skipped otherwise.
    if (announceMe.size() > n)
        std::stable_sort(announceMe.begin(), announceMe.end(),
                         [](const cx_tier* a, const cx_tier* b) { return compareTiers(a, b) < 0; });
    for (size_t i = 0; i < n; ++i) {
        cx_deep("announcer", "announcing tier %d of %d", static_cast<int>(i), static_cast<int>(n));
        tierAnnounce(announcer, announceMe[i]);
    }
    // Comes last and reads slotsAvailable again, so scrapes get only what the announces left over.
    if (!scrapeMe.empty())
        multiscrape(announcer, scrapeMe);
}

void flushCloseMessages(cx_announcer* announcer) {
    // Taken out of the announcer first; the requests are freed on return, which the protocols
    // allow since they keep no reference to them.
    auto stops = std::move(announcer->stops);
    announcer->stops.clear();
    // Nobody waits for the answer: with no callback no slot is taken and none comes back.
    for (auto& req : stops)
        announceRequestDelegate(announcer, req.get(), nullptr, nullptr);
}

void upkeep(cx_announcer* announcer) {
    cx_session* session = announcer->session;
    // A closing session starts no regular announces, but stops are still flushed and the UDP
    // trackers still served.
    const bool closing = __atomic_load_n(&session->isClosed, __ATOMIC_ACQUIRE);
    SessionLock lock(session);
    flushCloseMessages(announcer);
    if (!closing)
        announceMore(announcer);
    const time_t now = announcerNow(session);
    if (now >= announcer->tauUpkeepAt) {
        announcer->tauUpkeepAt = now + TAU_UPKEEP_INTERVAL_SECS;
        cx_tracker_udp_upkeep(session);
    }
}

void onUpkeepTimer(evutil_socket_t /*fd*/, short /*what*/, void* vannouncer) {
    auto* announcer = static_cast<cx_announcer*>(vannouncer);
    upkeep(announcer);
    // The timer fires once per arming, so the periodic upkeep lasts only as long as this line sets
    // it again.
    cx_timerAdd(announcer->upkeepTimer, UPKEEP_INTERVAL_SECS, 0);
}

void onSoonTimer(evutil_socket_t /*fd*/, short /*what*/, void* vannouncer) {
    // Does not touch upkeepTimer, whose rhythm goes on unchanged.
    upkeep(static_cast<cx_announcer*>(vannouncer));
}

// More bytes uploaded first, then more downloaded, then by hash and URL.
int compareStops(const cx_announce_request* a, const cx_announce_request* b) {
    if (a->up != b->up)
        return a->up > b->up ? -1 : 1;
    if (a->down != b->down)
        return a->down > b->down ? -1 : 1;
    // Hash and URL make the result zero only for the same announce with the same totals, which
    // cx_announcerRemoveTorrent uses to leave out duplicates.
    const int c = memcmp(a->info_hash, b->info_hash, 20);
    if (c != 0)
        return c;
    return a->url.compare(b->url);
}

// Moves an old tier's state to its successor, which must hold the old current tracker. Along with
// the timing and queued events it copies the key, so the reply to an announce still under way
// finds the new tier.
void copyTierAttributes(cx_tier* to, const cx_tier* from) {
    // Saved across the assignment, which would otherwise leave the new tier pointing into trackers
    // that are freed with the old ones.
    cx_tracker* trackers = to->trackers;
    const int count = to->tracker_count;
    *to = *from;
    to->trackers = trackers;
    to->tracker_count = count;
    to->wasCopied = true;
    for (int i = 0; i < count; ++i) {
        // Replaces the copied currentTracker, still a pointer into the old list, and carries its
        // counts over, as the new tracker records start out unknown.
        if (trackers[i].announce == from->currentTracker->announce) {
            to->currentTrackerIndex = i;
            to->currentTracker = &trackers[i];
            to->currentTracker->seederCount = from->currentTracker->seederCount;
            to->currentTracker->leecherCount = from->currentTracker->leecherCount;
            to->currentTracker->downloadCount = from->currentTracker->downloadCount;
            to->currentTracker->downloaderCount = from->currentTracker->downloaderCount;
        }
    }
}

// Writes one record for each tracker of the tier, so out needs room for tracker_count of them.
void statsOfTier(const cx_tier* tier, int tierIndex, time_t now, bool torrentRuns,
                 cx_tracker_stat* out) {
    for (int j = 0; j < tier->tracker_count; ++j, ++out) {
        const cx_tracker& t = tier->trackers[j];
        *out = cx_tracker_stat{};
        out->id = t.id;
        cx_strlcpy(out->host, t.key.c_str(), sizeof(out->host));
        cx_strlcpy(out->announce, t.announce.c_str(), sizeof(out->announce));
        cx_strlcpy(out->scrape, t.scrape.c_str(), sizeof(out->scrape));
        out->tier = tierIndex;
        // Compared by address, which works because t is a reference into the same array that
        // currentTracker points to.
        out->isBackup = &t != tier->currentTracker;
        out->lastScrapeStartTime = tier->lastScrapeStartTime;
        out->seederCount = t.seederCount;
        out->leecherCount = t.leecherCount;
        out->downloadCount = t.downloadCount;
        // Results and states belong to the tier and hold for its current tracker; a backup shows
        // only its counts and the zeroed rest.
        if (out->isBackup)
            continue;
        out->hasScraped = tier->lastScrapeTime != 0;
        if (out->hasScraped) {
            out->lastScrapeTime = tier->lastScrapeTime;
            out->lastScrapeSucceeded = tier->lastScrapeSucceeded;
            out->lastScrapeTimedOut = tier->lastScrapeTimedOut;
            cx_strlcpy(out->lastScrapeResult, tier->lastScrapeStr, sizeof(out->lastScrapeResult));
        }
        // Active means a request is out, inactive that none is planned, waiting that its time lies
        // ahead. Queued means it is due and waits for an upkeep with a free slot.
        if (tier->isScraping) {
            out->scrapeState = CX_TRACKER_ACTIVE;
        } else if (tier->scrapeAt == 0) {
            out->scrapeState = CX_TRACKER_INACTIVE;
        } else if (tier->scrapeAt > now) {
            out->scrapeState = CX_TRACKER_WAITING;
            out->nextScrapeTime = tier->scrapeAt;
        } else {
            out->scrapeState = CX_TRACKER_QUEUED;
        }
        out->lastAnnounceStartTime = tier->lastAnnounceStartTime;
        out->hasAnnounced = tier->lastAnnounceTime != 0;
        if (out->hasAnnounced) {
            out->lastAnnounceTime = tier->lastAnnounceTime;
            cx_strlcpy(out->lastAnnounceResult, tier->lastAnnounceStr,
                       sizeof(out->lastAnnounceResult));
            out->lastAnnounceSucceeded = tier->lastAnnounceSucceeded;
            out->lastAnnounceTimedOut = tier->lastAnnounceTimedOut;
            out->lastAnnouncePeerCount = tier->lastAnnouncePeerCount;
        }
        // The same four states as for scrapes, except that a stopped torrent is inactive even if a
        // time is set.
        if (tier->isAnnouncing) {
            out->announceState = CX_TRACKER_ACTIVE;
        } else if (!torrentRuns || tier->announceAt == 0) {
            out->announceState = CX_TRACKER_INACTIVE;
        } else if (tier->announceAt > now) {
            out->announceState = CX_TRACKER_WAITING;
            out->nextAnnounceTime = tier->announceAt;
        } else {
            out->announceState = CX_TRACKER_QUEUED;
        }
    }
}

}  // namespace

// ---- interface ---------------------------------------------------------------------------------

void cx_announcerInit(cx_session* session) {
    auto* a = new cx_announcer();
    a->session = session;
    // Chosen once, so the key in announces stays the same for as long as this announcer lives.
    a->key = cx_cryptoRandInt(INT_MAX);
    // Without a descriptor or the persist flag this is a plain one-shot timer.
    a->upkeepTimer = event_new(session->event_base, -1, 0, onUpkeepTimer, a);
    if (a->upkeepTimer != nullptr)
        cx_timerAdd(a->upkeepTimer, UPKEEP_INTERVAL_SECS, 0);
    a->soonTimer = event_new(session->event_base, -1, 0, onSoonTimer, a);
    session->announcer = a;
}

void cx_announcerClose(cx_session* session) {
    cx_announcer* a = session->announcer;
    if (a == nullptr)
        return;
    // Stops go to the protocols first, so the shutdown that follows can still send the ones for
    // UDP trackers within its grace.
    flushCloseMessages(a);
    cx_tracker_udp_start_shutdown(session);
    // Freed before the announcer, which their callbacks receive as argument.
    for (event* timer : {a->upkeepTimer, a->soonTimer})
        if (timer != nullptr)
            event_free(timer);
    delete a;
    // Replies that arrive later test this pointer and then skip the slot count.
    session->announcer = nullptr;
}

cx_torrent_tiers* cx_announcerAddTorrent(cx_torrent* tor, cx_tracker_callback callback,
                                         void* callbackData) {
    // The caller owns the result and has to store it in tor->tiers, where the other functions look
    // for it.
    cx_torrent_tiers* tt = buildTiers(tor);
    tt->callback = callback;
    tt->callbackData = callbackData;
    return tt;
}

// Turns the running tiers into stopped announces and frees the tiers. The requests hold copies, so
// they can go out after the torrent is gone.
void cx_announcerRemoveTorrent(cx_announcer* announcer, cx_torrent* tor) {
    if (tor->tiers == nullptr)
        return;
    for (const cx_tier& tier : tor->tiers->tiers) {
        if (!tier.isRunning || tier.currentTracker == nullptr || announcer == nullptr)
            continue;
        std::unique_ptr<cx_announce_request> req =
            announceRequestNew(announcer->session, announcer, &tier, CX_ANNOUNCE_EVENT_STOPPED);
        // Insertion keeps stops sorted, which the search depends on; an equal entry at that place
        // makes the new one superfluous.
        auto at = std::lower_bound(
            announcer->stops.begin(), announcer->stops.end(), req,
            [](const auto& a, const auto& b) { return compareStops(a.get(), b.get()) < 0; });
        if (at == announcer->stops.end() || compareStops(at->get(), req.get()) != 0)
            announcer->stops.insert(at, std::move(req));
    }
    delete tor->tiers;
    // With the pointer null, a late reply finds no tier and is dropped.
    tor->tiers = nullptr;
}

// Rebuilds the tiers after the tracker list has changed and keeps the state of those whose current
// tracker is still listed.
void cx_announcerResetTorrent(cx_announcer* /*announcer*/, cx_torrent* tor) {
    cx_torrent_tiers* old = tor->tiers;
    cx_torrent_tiers* fresh = buildTiers(tor);
    if (old != nullptr) {
        fresh->callback = old->callback;
        fresh->callbackData = old->callbackData;
        // Tiers are matched by the announce URL of the old current tracker, not by position, so
        // reordered tiers keep their state too.
        for (const cx_tier& o : old->tiers) {
            if (o.currentTracker == nullptr)
                continue;
            for (cx_tier& n : fresh->tiers) {
                const bool holds = std::any_of(
                    n.trackers, n.trackers + n.tracker_count,
                    [&](const cx_tracker& t) { return t.announce == o.currentTracker->announce; });
                if (holds) {
                    copyTierAttributes(&n, &o);
                    break;
                }
            }
        }
    }
    tor->tiers = fresh;
    // Only tiers without a predecessor have to introduce themselves; the others continue with the
    // events and times they took over.
    if (tor->isRunning)
        for (cx_tier& n : fresh->tiers)
            if (!n.wasCopied)
                tierAnnounceEventPush(&n, CX_ANNOUNCE_EVENT_STARTED, announcerNow(tor->session));
    // Last, because the copies above read from the old tiers and their trackers.
    delete old;
}

void cx_announcerTorrentStarted(cx_torrent* tor) {
    torrentAddEvent(tor, CX_ANNOUNCE_EVENT_STARTED);
}

void cx_announcerManualAnnounce(cx_torrent* tor) {
    torrentAddEvent(tor, CX_ANNOUNCE_EVENT_NONE);
}

void cx_announcerTorrentStopped(cx_torrent* tor) {
    torrentAddEvent(tor, CX_ANNOUNCE_EVENT_STOPPED);
}

void cx_announcerTorrentCompleted(cx_torrent* tor) {
    torrentAddEvent(tor, CX_ANNOUNCE_EVENT_COMPLETED);
}

void cx_announcerChangeMyPort(cx_torrent* tor) {
    // Another started event makes the trackers hear the new port, which announceRequestNew reads
    // from the session when it builds the request.
    cx_announcerTorrentStarted(tor);
}

void cx_announcerAddBytes(cx_torrent* tor, int type, uint32_t byteCount) {
    // The type serves as an index into byteCounts, so anything out of range is dropped here.
    if (type < CX_ANN_UP || type > CX_ANN_CORRUPT)
        return;
    SessionLock guard(tor->session);
    // Each tier keeps its own totals, since each resets them after its own stopped announce.
    if (tor->tiers != nullptr)
        for (cx_tier& tier : tor->tiers->tiers)
            tier.byteCounts[type] += byteCount;
}

bool cx_announcerCanManualAnnounce(const cx_torrent* tor) {
    if (!tor->isRunning || tor->tiers == nullptr)
        return false;
    const time_t now = announcerNow(tor->session);
    // One tier past its minimum interval is enough, although a manual announce is then queued on
    // all of them.
    for (const cx_tier& tier : tor->tiers->tiers)
        if (now >= tier.manualAnnounceAllowedAt)
            return true;
    return false;
}

time_t cx_announcerNextManualAnnounce(const cx_torrent* tor) {
    // Remains -1 when there are no tiers or none is running, so callers have to test for it before
    // using it as a time.
    time_t earliest = -1;
    if (tor->tiers == nullptr)
        return earliest;
    for (const cx_tier& tier : tor->tiers->tiers)
        if (tier.isRunning && (earliest < 0 || tier.manualAnnounceAllowedAt < earliest))
            earliest = tier.manualAnnounceAllowedAt;
    return earliest;
}

bool cx_announcerHasBacklog(const cx_announcer* announcer) {
    return announcer->slotsAvailable <= 0;
}

int cx_announcerSlotsAvailable(const cx_announcer* announcer) {
    return announcer->slotsAvailable;
}

// Returns one record per tracker in tier order, to be freed with cx_announcerStatsFree, or null
// with a count of zero if there are none.
cx_tracker_stat* cx_announcerStats(const cx_torrent* tor, int* setmeCount) {
    *setmeCount = 0;
    SessionLock guard(tor->session);
    if (tor->tiers == nullptr || tor->tiers->trackers.empty())
        return nullptr;
    const int n = static_cast<int>(tor->tiers->trackers.size());
    auto* out = new cx_tracker_stat[n];
    const time_t now = announcerNow(tor->session);
    // The tiers divide the tracker list without gaps, so adding up their counts fills exactly n
    // records.
    int at = 0;
    for (size_t i = 0; i < tor->tiers->tiers.size(); ++i) {
        const cx_tier& tier = tor->tiers->tiers[i];
        statsOfTier(&tier, static_cast<int>(i), now, tor->isRunning, out + at);
        at += tier.tracker_count;
    }
    *setmeCount = n;
    return out;
}

void cx_announcerStatsFree(cx_tracker_stat* trackers, int /*trackerCount*/) {
    delete[] trackers;
}

void cx_announcerSetClock(cx_announcer* announcer, time_t (*clock)(void*), void* data) {
    announcer->clock = clock;
    announcer->clockData = data;
}

void cx_announcerSetDelegates(cx_announcer* announcer, cx_announce_delegate announce,
                              cx_scrape_delegate scrape) {
    announcer->announceDelegate = announce;
    announcer->scrapeDelegate = scrape;
}

void cx_announcerUpkeep(cx_session* session) {
    if (session->announcer != nullptr)
        upkeep(session->announcer);
}

// ---- records shared with the tracker protocols
// ----------------------------------------------------

std::vector<cx_pex> cx_trackerCompactToPex(const uint8_t* bytes, size_t len, cx_address_type type) {
    // An entry is an address and a two-byte port: 6 bytes for IPv4, 18 for IPv6.
    const size_t addrLen = type == CX_AF_INET ? 4 : 16;
    const size_t entryLen = addrLen + 2;
    std::vector<cx_pex> pex;
    // An incomplete entry at the end is ignored: 13 bytes of IPv4 data give two peers and leave
    // one byte over. CX_TRACKER_MAX_PEERS bounds what one reply can add.
    for (size_t at = 0; at + entryLen <= len && pex.size() < CX_TRACKER_MAX_PEERS; at += entryLen) {
        cx_pex p{};
        p.addr.type = type;
        if (type == CX_AF_INET)
            memcpy(&p.addr.addr.addr4, bytes + at, addrLen);
        else
            memcpy(&p.addr.addr.addr6, bytes + at, addrLen);
        // Copied as received, so the port stays in network byte order.
        memcpy(&p.port, bytes + at + addrLen, 2);
        pex.push_back(p);
    }
    return pex;
}

const char* cx_announce_event_get_string(cx_announce_event e) {
    switch (e) {
        case CX_ANNOUNCE_EVENT_COMPLETED:
            return "completed";
        case CX_ANNOUNCE_EVENT_STARTED:
            return "started";
        case CX_ANNOUNCE_EVENT_STOPPED:
            return "stopped";
        default:
            return "";
    }
}

// Called before a request goes out, so every reply, even a failure, carries the hash by which
// onAnnounceDone finds the torrent.
void cx_announceResponseInit(cx_announce_response* response, const cx_announce_request* request) {
    *response = cx_announce_response{};
    memcpy(response->info_hash, request->info_hash, 20);
    // Unknown until the reply says otherwise; onAnnounceSuccess leaves a tracker's stored count
    // alone when it sees a negative one.
    response->seeders = -1;
    response->leechers = -1;
    response->downloads = -1;
}

void cx_scrapeResponseInit(cx_scrape_response* response, const cx_scrape_request* request) {
    *response = cx_scrape_response{};
    response->url = request->url;
    // Clamped to the size of the rows array, so a count out of range cannot lead the loops past
    // it.
    response->row_count = std::clamp(request->info_hash_count, 0, int{CX_MULTISCRAPE_MAX});
    for (int i = 0; i < response->row_count; ++i) {
        cx_scrape_response_row& row = response->rows[i];
        memcpy(row.info_hash, request->info_hash[i], 20);
        row.seeders = -1;
        row.leechers = -1;
        row.downloads = -1;
        row.downloaders = 0;
    }
}
