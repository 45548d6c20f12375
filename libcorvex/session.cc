/*
 * Starts, configures and closes a session, and holds the getters and setters for its settings. The
 * start, the applying of a settings dict, the timers and the teardown run as steps on one event
 * thread; callers either wait for a step through cx_sessionRunAndWait or just queue it. The start
 * merges the caller's values over the defaults and applies them with cx_sessionSet, then brings up
 * UDP and local discovery. Ordinary and alternative speed limits meet in
 * cx_sessionGetActiveSpeedLimit_Bps, whose answer updateBandwidth hands to the bandwidth node. The
 * close tears things down in a fixed order and frees the session once its thread has ended.
 */
#include "libcorvex/session.h"

#include <dirent.h>
#include <errno.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "libcorvex/announcer-udp.h"
#include "libcorvex/announcer.h"
#include "libcorvex/bencode.h"
#include "libcorvex/blocklist.h"
#include "libcorvex/cache.h"
#include "libcorvex/crypto.h"
#include "libcorvex/cx-dht.h"
#include "libcorvex/cx-lpd.h"
#include "libcorvex/cx-udp.h"
#include "libcorvex/cx-utp.h"
#include "libcorvex/cxevent.h"
#include "libcorvex/formatter.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/port-forwarding.h"
#include "libcorvex/resume.h"
#include "libcorvex/rpc-server.h"
#include "libcorvex/session-hooks.h"
#include "libcorvex/torrent-files.h"
#include "libcorvex/torrent-queue.h"
#include "libcorvex/session-lookup.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/stats.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "libcorvex/verify.h"
#include "libcorvex/web.h"

namespace {

// The step of the waits on the event thread. Work that finishes just after a look at the flag is
// noticed up to about 100 ms later, so each cx_sessionRunAndWait may cost its caller that much.
constexpr long kPollMsec = 100;
constexpr long kThreadEndPollMsec = 20;
// Must be a multiple of kThreadEndPollMsec, because waitForEventThread logs when the time waited
// divides evenly by it: at 20 ms a step, 500 is met on every 25th pass.
constexpr long kThreadEndLogMsec = 500;
constexpr std::chrono::seconds kCloseGrace{3};  // past the deadline, before giving up on the thread
constexpr const char* kVersion = "2.61 (13407)";

// Sessions whose event thread outlived the close: never freed, and kept reachable here so that
// it is plain they were not lost by accident.
// (Never destroyed, so that they stay reachable after the process's exit handlers ran.)
std::mutex g_orphansLock;
auto* const g_orphans = new std::vector<std::pair<cx_session*, void*>>();  // with close records

std::atomic<bool> g_loopBroken{false};  // the loop of a stuck thread is broken once per process

// Sessions started and not yet closed: the last close waits for the library's threads to end.
std::atomic<int> g_openSessions{0};

// ---- small helpers ---------------------------------------------------------------------------

// The speed and memory formatters' kilo factors; 1000 and 1024 when no program has set them up,
// so that no conversion divides by zero.
unsigned int speedK() {
    return cx_speed_K != 0 ? cx_speed_K : 1000;
}

// Bytes in a megabyte as the formatters count them: 1024 * 1024 = 1048576 by default, or 1000000
// with a factor of 1000.
int64_t memMB() {
    const int64_t k = cx_mem_K != 0 ? cx_mem_K : 1024;
    return k * k;
}

// Takes 64 bits so that a value is bounded before it is narrowed: 5000000000 with INT_MAX as the
// upper bound gives 2147483647, where a bare cast would keep just the low bits. Both bounds must
// themselves fit an int.
int clampInt(int64_t value, int64_t low, int64_t high) {
    return static_cast<int>(value < low ? low : (value > high ? high : value));
}

// Negative speeds count as 0 and the product is formed in 64 bits, then capped. With a factor of
// 1000, 100 becomes 100000, while 5000000 would be 5000000000 and is held at UINT_MAX instead of
// wrapping round to a small limit.
unsigned int kbpsToBps(int KBps) {
    const int64_t bps = static_cast<int64_t>(KBps < 0 ? 0 : KBps) * speedK();
    return bps > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(bps);
}

// Copies the new text before freeing the old, so value may point into the string being replaced.
// Passing the field's own pointer changes nothing.
void replaceString(char** field, const char* value) {
    if (*field == value)
        return;
    char* copy = cx_strdup(value);
    cx_free(*field);
    *field = copy;
}

// Pairs with the release store that ends sessionCloseImpl: a thread that reads true here also sees
// everything the close step wrote before it, such as the cleared pointers.
bool isClosed(const cx_session* s) {
    return __atomic_load_n(&s->isClosed, __ATOMIC_ACQUIRE);
}

// The events pointer is the sign of life of the event thread: the start fails without it, and the
// waits end when it goes back to null. It is read atomically because the waiting thread is not the
// one that clears it.
bool eventThreadRuns(const cx_session* s) {
    return __atomic_load_n(&s->events, __ATOMIC_ACQUIRE) != nullptr;
}

// Runs func(data) on the event thread and waits, polling the done flag.
struct Waiter {
    void (*func)(void*);
    void* data;
    // Atomic because two threads share it: runWaiter sets it on the event thread while
    // cx_sessionRunAndWait polls it.
    std::atomic<bool> done;
};

void runWaiter(void* vw) {
    auto* w = static_cast<Waiter*>(vw);
    w->func(w->data);
    // Must stay the last use of w. As soon as the flag is set the waiting thread may return, and
    // the record on its stack is gone.
    w->done.store(true);
}

}  // namespace

// Blocks the caller until func has run, so func's data may live on the caller's stack, as
// InitData, SetData and LoadData do. When the event thread ends first, the call returns without
// func having run, and results in data keep their initial values.
void cx_sessionRunAndWait(cx_session* s, void (*func)(void*), void* data) {
    Waiter w{func, data, {false}};
    cx_runInEventThread(s, runWaiter, &w);
    // Work handed over once the thread has begun to close never runs: the wait ends with it.
    while (!w.done.load() && eventThreadRuns(s))
        cx_wait_msec(kPollMsec);
}

namespace {

// The address local peer discovery is started with, or NULL where the session has none (it
// does not need one: the announces go out on the routes to the group).
const cx_address* publicIPv4(const cx_session* s) {
    return s->public_ipv4 != nullptr ? &s->public_ipv4->addr : nullptr;
}

// ---- peer listener ---------------------------------------------------------------------------

void closeBindPort(cx_bindinfo* b) {
    // Frees the event before closing its descriptor, since libevent must not watch a descriptor
    // that is closed or already reused. Both fields are reset, so a second call does nothing, and
    // the address stays for a later openBindPort.
    if (b->ev != nullptr) {
        event_free(b->ev);
        b->ev = nullptr;
    }
    if (b->socket >= 0) {
        cx_netCloseSocket(b->socket);
        b->socket = -1;
    }
}

// Closes the listener, deletes the record and clears the caller's pointer, which the null checks
// in openPeerPort, closePeerPort and publicIPv4 rely on.
void freeBindInfo(cx_bindinfo** b) {
    if (*b == nullptr)
        return;
    closeBindPort(*b);
    delete *b;
    *b = nullptr;
}

// Accepts one connection per call; the event is persistent, so libevent calls again while more are
// waiting. The peer manager must exist whenever a listener is open: the start creates it before
// the settings open the port, and the close frees the bind records long before the manager.
void acceptIncomingPeer(evutil_socket_t fd, short /*what*/, void* vsession) {
    auto* s = static_cast<cx_session*>(vsession);
    cx_address addr;
    cx_port port = 0;
    const int clientSocket = cx_netAccept(s, fd, &addr, &port);
    if (clientSocket < 0)
        return;
    cx_deep("session", "new incoming connection %d (%s)", clientSocket,
            cx_address_to_string(&addr));
    cx_peerMgrAddIncoming(s->peerMgr, &addr, port, clientSocket, nullptr);
}

// Expects a closed record, since the socket field is overwritten: callers run closePeerPort first.
// A failed bind leaves the socket negative, which closeBindPort skips; a failed event closes the
// socket again, so a record has both or neither.
void openBindPort(cx_session* s, cx_bindinfo* b) {
    b->socket = cx_netBindTCP(&b->addr, s->private_peer_port, false);
    if (b->socket < 0)
        return;
    b->ev = event_new(s->event_base, b->socket, EV_READ | EV_PERSIST, acceptIncomingPeer, s);
    if (b->ev == nullptr || event_add(b->ev, nullptr) != 0) {
        cx_nerr("session", "Couldn't listen on port %d", s->private_peer_port);
        closeBindPort(b);
    }
}

// The IPv6 listener is tried only where cx_net_hasIPv6 reports support for this port, so a host
// without it runs with the IPv4 listener alone.
void openPeerPort(cx_session* s) {
    if (s->public_ipv4 != nullptr)
        openBindPort(s, s->public_ipv4);
    if (s->public_ipv6 != nullptr && cx_net_hasIPv6(s->private_peer_port))
        openBindPort(s, s->public_ipv6);
}

void closePeerPort(cx_session* s) {
    if (s->public_ipv4 != nullptr)
        closeBindPort(s->public_ipv4);
    if (s->public_ipv6 != nullptr)
        closeBindPort(s->public_ipv6);
}

// Allocated by setPeerPort and deleted by setPeerPortImpl, because nobody waits for the change and
// a record on the caller's stack would be gone by the time it is read.
struct PortChange {
    cx_session* session;
    cx_port port;
};

// Whether the UDP layer and LPD have been started (the end of the session's start): toggles
// before that only store the flag, the start itself brings them up.
bool networkStarted(const cx_session* s) {
    return s->announcer != nullptr && s->udp_port != 0;
}

// Compared here, on the event thread, so that requests queued before either ran never cancel
// out. Everything that tells peers our port follows: the listener, the UDP sockets (uTP, the
// DHT and the UDP trackers), LPD's announces, the router's mappings, the trackers and the DHT.
void setPeerPortImpl(void* vdata) {
    auto* data = static_cast<PortChange*>(vdata);
    cx_session* s = data->session;
    const cx_port port = data->port;
    // Freed as soon as both values are copied out, ahead of the early return for an unchanged
    // port.
    delete data;
    if (port == s->private_peer_port)
        return;
    s->private_peer_port = port;
    s->public_peer_port = port;
    // The old sockets go first: openBindPort overwrites the socket field and would lose a
    // descriptor still open there. The new port is already stored, because openBindPort reads it
    // from the session.
    closePeerPort(s);
    openPeerPort(s);
    if (networkStarted(s)) {
        cx_udpPortChanged(s);
        if (s->isLPDEnabled) {
            // Stopped and started again so that local discovery takes up the new port; a session
            // with it switched off is left alone.
            cx_lpdUninit(s);
            cx_lpdInit(s, publicIPv4(s));
        }
    }
    if (s->shared != nullptr)
        cx_sharedPortChanged(s);
    // Other threads add torrents under the lock.
    SessionLock lock(s);
    for (cx_torrent* tor = s->torrentList; tor != nullptr; tor = tor->next)
        if (tor->isRunning) {
            cx_torrentChangeMyPort(tor);
            tor->dhtAnnounceAt = 0;
            tor->dhtAnnounce6At = 0;
        }
}

// Returns at once. Until the event thread has run the change, cx_sessionGetPeerPort still gives
// the old port.
void setPeerPort(cx_session* s, cx_port port) {
    cx_runInEventThread(s, setPeerPortImpl, new PortChange{s, port});
}

// ---- effective limits and the alternative speed schedule ----------------------------------------

void updateBandwidth(cx_session* s, cx_direction dir) {
    // Hands the limit in force to the bandwidth node, which holds its own copy. The setters of
    // limits and their switches therefore call this after their write; a new one must do the same
    // or its value would not reach the node.
    unsigned int limit = 0;
    const bool hasLimit = cx_sessionGetActiveSpeedLimit_Bps(s, dir, &limit);
    // A limit of 0 does not throttle the node; torrents refuse piece transfers instead.
    cx_bandwidthSetLimited(&s->bandwidth, dir, hasLimit && limit > 0);
    cx_bandwidthSetDesiredSpeed_Bps(&s->bandwidth, dir, limit);
}

void updateBandwidths(cx_session* s) {
    updateBandwidth(s, CX_UP);
    updateBandwidth(s, CX_DOWN);
}

// Reads the mode when it runs, not when it was queued: if the mode goes on and off again before
// the event thread gets here, both calls report off. The limits are updated before the callback,
// so the callback finds them in force.
void altSpeedToggled(void* vsession) {
    auto* s = static_cast<cx_session*>(vsession);
    if (!cx_isSession(s))
        return;
    updateBandwidths(s);
    cx_turtle_info* t = &s->turtle;
    if (t->callback != nullptr)
        t->callback(s, t->isEnabled, t->changedByUser, t->callbackUserData);
}

// Asking for the mode already in force changes nothing: changedByUser keeps its value and no
// callback follows. Otherwise the flag changes at once for the getters, while the bandwidth node
// and the callback follow on the event thread.
void useAltSpeed(cx_session* s, bool enabled, bool byUser) {
    cx_turtle_info* t = &s->turtle;
    if (t->isEnabled == enabled)
        return;
    t->isEnabled = enabled;
    t->changedByUser = byUser;
    cx_runInEventThread(s, altSpeedToggled, s);
}

// Marks each minute of the week, counted from Sunday midnight, in which the schedule is on. For
// Saturday from 22:00 to 06:00, begin is 1320 and end becomes 360 + 1440 = 1800. With Saturday's
// offset of 8640 the minutes run from 9960 up to 10439, and those from 10080 on wrap to 0 to 359,
// Sunday's first six hours.
void buildMinuteTable(cx_turtle_info* t) {
    // Built anew rather than edited, so that minutes of the former period do not stay set.
    // newSession has constructed the field, so there is something to destruct on the first call
    // too.
    cx_bitfieldDestruct(&t->minutes);
    cx_bitfieldConstruct(&t->minutes, MINUTES_PER_WEEK);
    // A period that does not end after it begins runs past midnight into the next day
    // (Saturday's into Sunday); equal ends make a whole day.
    const int end = t->endMinute > t->beginMinute ? t->endMinute : t->endMinute + MINUTES_PER_DAY;
    for (int day = 0; day < 7; ++day) {
        if ((t->days & (1 << day)) == 0)
            continue;
        for (int m = t->beginMinute; m < end; ++m)
            cx_bitfieldAdd(&t->minutes,
                           static_cast<size_t>((m + day * MINUTES_PER_DAY) % MINUTES_PER_WEEK));
    }
}

// A clock set with cx_sessionSetScheduleClock replaces the time for the schedule alone; onNowTimer
// still feeds cx_timeUpdate from the system clock.
time_t scheduleNow(const cx_session* s) {
    return s->scheduleClock != nullptr ? s->scheduleClock(s->scheduleClockData) : time(nullptr);
}

// Whether the schedule says on now; *changed tells whether that differs from a minute ago, and
// *minute_return is the minute of the week now.
bool clockSaysOn(const cx_session* s, bool* changed, int* minute_return = nullptr) {
    const time_t now = scheduleNow(s);
    struct tm tm;
    localtime_r(&now, &tm);
    // Local time, so the schedule follows the wall clock through changes of time zone and daylight
    // saving. Monday 08:30 is 1 * 1440 + 8 * 60 + 30 = 1950.
    int minute = tm.tm_wday * MINUTES_PER_DAY + tm.tm_hour * MINUTES_PER_HOUR + tm.tm_min;
    if (minute > MINUTES_PER_WEEK - 1)
        minute = MINUTES_PER_WEEK - 1;
    // The minute before Sunday 00:00 is Saturday 23:59, number 10079, so a boundary at the week's
    // turn is seen like any other.
    const int previous = minute == 0 ? MINUTES_PER_WEEK - 1 : minute - 1;
    const bool on = cx_bitfieldHas(&s->turtle.minutes, static_cast<size_t>(minute));
    if (changed != nullptr)
        *changed = on != cx_bitfieldHas(&s->turtle.minutes, static_cast<size_t>(previous));
    if (minute_return != nullptr)
        *minute_return = minute;
    return on;
}

// Switches at a boundary once, on the first tick of its minute: a user who switches the other
// way within that minute keeps the choice (the timer ticks every second).
void checkScheduleClock(cx_session* s) {
    bool changed = false;
    int minute = 0;
    const bool on = clockSaysOn(s, &changed, &minute);
    if (s->turtle.checkedMinute == minute + 1)
        return;
    // Stored one higher than the minute, so that 0 matches no real minute: Sunday midnight is kept
    // as 1. Set before the test for a change, so the following ticks of the same minute end at the
    // comparison above.
    s->turtle.checkedMinute = minute + 1;
    if (!changed)
        return;
    cx_ninf("session", "Time to turn %s turtle mode!", on ? "on" : "off");
    useAltSpeed(s, on, false);
}

// The table is rebuilt even while the schedule is off, so that cx_sessionAltSpeedScheduledAt
// answers from the current times. The mode itself follows the table only with the schedule on:
// switching the schedule off leaves the mode as it was.
void userChangedSchedule(cx_session* s) {
    cx_ndbg("session", "Refreshing the turtle mode clock due to user changes");
    buildMinuteTable(&s->turtle);
    if (s->turtle.isClockEnabled)
        useAltSpeed(s, clockSaysOn(s, nullptr), true);
}

// With the schedule on, its answer for the present minute overrides the stored
// "alt-speed-enabled". altSpeedToggled is called directly and without a comparison, because the
// limits may have changed although the mode did not; a registered callback is therefore told on
// each applying of settings.
void bootstrapSchedule(cx_session* s) {
    cx_turtle_info* t = &s->turtle;
    t->changedByUser = false;
    buildMinuteTable(t);
    if (t->isClockEnabled)
        t->isEnabled = clockSaysOn(s, nullptr);
    altSpeedToggled(s);
}

// ---- timers ----------------------------------------------------------------------------------

void onNowTimer(evutil_socket_t /*fd*/, short /*what*/, void* vsession) {
    auto* s = static_cast<cx_session*>(vsession);
    // Comes first, so that the work below already sees the new second in the library's cached
    // time.
    cx_timeUpdate(time(nullptr));
    cx_dhtUpkeep(s);
    if (s->turtle.isClockEnabled)
        checkScheduleClock(s);
    {
        // Held only for the walk over the list, which other threads may extend; it is released
        // before the pulse and the progress save.
        SessionLock lock(s);
        // Adds one second per tick instead of measuring the time passed, so a late or missed tick
        // is not made up for.
        for (cx_torrent* tor = s->torrentList; tor != nullptr; tor = tor->next) {
            if (!tor->isRunning)
                continue;
            if (cx_torrentIsSeed(tor))
                ++tor->secondsSeeding;
            else
                ++tor->secondsDownloading;
        }
    }
    cx_sessionTorrentsPulse(s);
    cx_sessionSaveProgress(s);
    cx_sessionReapDoneScripts();

    // Next run just after the next whole second.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The delay to the next whole second: at .250000 it is 750000 microseconds. Exactly on a
    // second it would be 1000000, which is no valid microsecond part and becomes 999999; a rest
    // below 100 is raised to 100.
    long usec = 1000000L - tv.tv_usec;
    usec = usec < 100 ? 100 : (usec > 999999 ? 999999 : usec);
    if (s->nowTimer != nullptr)
        cx_timerAdd(s->nowTimer, 0, static_cast<int>(usec));
}

void onSaveTimer(evutil_socket_t /*fd*/, short /*what*/, void* vsession) {
    auto* s = static_cast<cx_session*>(vsession);
    // Finished pieces are flushed before the torrents save their state, so that the saved state
    // does not run ahead of the data on disk. A failed flush is logged and the saving goes on.
    if (s->cache != nullptr && cx_cacheFlushDone(s->cache) != 0)
        cx_nerr("session", "Error while flushing completed pieces from cache");
    {
        SessionLock lock(s);
        for (cx_torrent* tor = s->torrentList; tor != nullptr; tor = tor->next)
            cx_torrentSave(tor);
    }
    cx_statsSaveDirty(s);
    // The timer is created without EV_PERSIST and fires once, so each run has to arm the next.
    cx_timerAdd(s->saveTimer, SAVE_INTERVAL_SECS, 0);
}

// Clears the pointer as well, since onNowTimer tests nowTimer before arming it again.
void freeTimer(struct event** timer) {
    if (*timer != nullptr) {
        event_free(*timer);
        *timer = nullptr;
    }
}

// ---- blocklists --------------------------------------------------------------------------------

std::string blocklistDir(const cx_session* s) {
    // Falls back to the current folder when no configuration folder is set. The start sets the
    // folder before it calls this.
    const char* dir = cx_sessionGetConfigDir(&s->dirs);
    return std::string(dir != nullptr ? dir : ".") + "/blocklists";
}

// Compares whole paths as text, so loadBlocklists has to build a path here exactly as it does for
// _cx_blocklistNew.
bool blocklistIsLoaded(const cx_session* s, const std::string& filename) {
    for (const cx_list* l = s->blocklists; l != nullptr; l = l->next)
        if (filename == _cx_blocklistGetFilename(static_cast<const _cx_blocklist*>(l->data)))
            return true;
    return false;
}

// Adds the lists of the blocklist folder that the session does not have yet. The new ones are
// gathered in found and appended after the scan, so blocklistIsLoaded compares with lists from
// before this call. A folder that cannot be opened leaves the session's lists as they are.
void loadBlocklists(cx_session* s) {
    const std::string dirname = blocklistDir(s);
    DIR* dir = opendir(dirname.c_str());
    if (dir == nullptr)
        return;
    int binCount = 0;
    int newCount = 0;
    std::vector<_cx_blocklist*> found;
    while (const dirent* d = readdir(dir)) {
        const std::string name = d->d_name;
        // Skips "." and ".." along with hidden files, which also means that the last dot found
        // below is never the first character.
        if (name.empty() || name[0] == '.')
            continue;
        const std::string path = dirname + "/" + name;
        if (cx_str_has_suffix(name.c_str(), ".bin")) {
            if (blocklistIsLoaded(s, path))
                continue;
            found.push_back(_cx_blocklistNew(path.c_str(), s->isBlocklistEnabled));
            ++binCount;
        } else {
            // A text list: converted into a binary one named like it, with ".bin" for its
            // extension.
            const size_t dot = name.rfind('.');
            // "ranges.txt" becomes "ranges.bin". A name without a dot gives npos, for which substr
            // keeps the whole name, so "ranges" becomes "ranges.bin" too.
            const std::string bin = dirname + "/" + name.substr(0, dot) + ".bin";
            if (blocklistIsLoaded(s, bin))
                continue;
            _cx_blocklist* b = _cx_blocklistNew(bin.c_str(), s->isBlocklistEnabled);
            _cx_blocklistSetContent(b, path.c_str());
            found.push_back(b);
            ++newCount;
        }
    }
    closedir(dir);
    for (_cx_blocklist* b : found)
        cx_list_append(&s->blocklists, b);
    if (binCount > 0)
        cx_ndbg("session", "Found %d blocklists in \"%s\"", binCount, dirname.c_str());
    if (newCount > 0)
        cx_ndbg("session", "Found %d new blocklists in \"%s\"", newCount, dirname.c_str());
}

void freeBlocklist(void* b) {
    _cx_blocklistFree(static_cast<_cx_blocklist*>(b));
}

void closeBlocklists(cx_session* s) {
    cx_list_free(&s->blocklists, freeBlocklist);
}

// ---- applying settings -----------------------------------------------------------------------

bool findInt(cx_benc* d, const char* key, int* setme) {
    // Leaves *setme alone when the key is missing or holds no integer. applyListener depends on
    // this: it loads the present values first and lets the dict replace them.
    int64_t i = 0;
    if (!cx_bencDictFindInt(d, key, &i))
        return false;
    *setme = clampInt(i, INT_MIN, INT_MAX);
    return true;
}

// The bind record of a family from its setting; anything else becomes the any-address.
cx_bindinfo* newBindInfo(cx_benc* d, const char* key, cx_address_type type) {
    auto* b = new cx_bindinfo();
    // Must be set by hand: the zero from the initialisation is a valid descriptor, and
    // closeBindPort would close it.
    b->socket = -1;
    b->addr = type == CX_AF_INET ? cx_inaddr_any : cx_in6addr_any;
    const char* text = nullptr;
    cx_address addr;
    // The address must parse and belong to the wanted family, so an IPv6 address under
    // "bind-address-ipv4" is passed over and the listener binds to all addresses.
    if (cx_bencDictFindStr(d, key, &text) && cx_address_from_string(&addr, text) &&
        addr.type == type)
        b->addr = addr;
    return b;
}

// A key missing from the dict leaves its setting as it is, apart from the two strings at the end.
// The setters for DHT, uTP and LPD only queue their change, and before the UDP layer is up DHT and
// LPD just store their flag.
void applyLogAndFeatures(cx_session* s, cx_benc* d) {
    int i = 0;
    bool on = false;
    const char* str = nullptr;
    if (findInt(d, CX_PREFS_KEY_MSGLEVEL, &i))
        cx_setMessageLevel(static_cast<cx_msg_level>(clampInt(i, 0, CX_MSG_DBG)));
    if (findInt(d, CX_PREFS_KEY_UMASK, &i)) {
        // Keeps the nine permission bits; the setting is a plain number, so decimal 18 stands for
        // octal 022. The mask then set belongs to the whole process, not just to this session.
        s->umask = i & 0777;
        umask(static_cast<mode_t>(s->umask));
    }
    if (findInt(d, CX_PREFS_KEY_MAX_CACHE_SIZE_MB, &i))
        cx_sessionSetCacheLimit_MB(s, i);
    if (findInt(d, CX_PREFS_KEY_PEER_LIMIT_TORRENT, &i))
        cx_sessionSetPeerLimitPerTorrent(s, i);
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_PEX_ENABLED, &on))
        cx_sessionSetPexEnabled(s, on);
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_DHT_ENABLED, &on))
        cx_sessionSetDHTEnabled(s, on);
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_UTP_ENABLED, &on))
        cx_sessionSetUTPEnabled(s, on);
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_LPD_ENABLED, &on))
        cx_sessionSetLPDEnabled(s, on);
    // Modes are checked before the cast: an int outside the enumeration is no value of its type.
    if (findInt(d, CX_PREFS_KEY_ENCRYPTION, &i) && i >= CX_CLEAR_PREFERRED &&
        i <= CX_ENCRYPTION_REQUIRED)
        cx_sessionSetEncryption(s, static_cast<cx_encryption_mode>(i));
    if (cx_bencDictFindStr(d, CX_PREFS_KEY_PEER_SOCKET_TOS, &str))
        s->peerSocketTOS = cx_sessionParseTOS(str);
    // Unlike the other keys, a missing one resets the setting to an empty string here. The
    // built-in defaults do not contain this key, so this is the usual case.
    if (!cx_bencDictFindStr(d, CX_PREFS_KEY_PEER_CONGESTION_ALGORITHM, &str))
        str = "";
    replaceString(&s->peer_congestion_algorithm, str);
    if (!cx_bencDictFindStr(d, CX_PREFS_KEY_DHT_BOOTSTRAP_HOST, &str))
        str = "";
    replaceString(&s->dhtBootstrapHost, str);
}

void applyTorrentDefaults(cx_session* s, cx_benc* d) {
    int i = 0;
    bool on = false;
    const char* str = nullptr;
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_BLOCKLIST_ENABLED, &on))
        cx_blocklistSetEnabled(s, on);
    if (cx_bencDictFindStr(d, CX_PREFS_KEY_BLOCKLIST_URL, &str))
        cx_blocklistSetURL(s, str);
    // The setting says whether added torrents start while the session stores whether they are
    // paused, hence the negation.
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_START, &on))
        cx_sessionSetPaused(s, !on);
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_TRASH_ORIGINAL, &on))
        cx_sessionSetDeleteSource(s, on);
    if (findInt(d, CX_PREFS_KEY_QUEUE_STALLED_MINUTES, &i))
        cx_sessionSetQueueStalledMinutes(s, i);
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_QUEUE_STALLED_ENABLED, &on))
        cx_sessionSetQueueStalledEnabled(s, on);
    if (findInt(d, CX_PREFS_KEY_DOWNLOAD_QUEUE_SIZE, &i))
        cx_sessionSetQueueSize(s, CX_DOWN, i);
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_DOWNLOAD_QUEUE_ENABLED, &on))
        cx_sessionSetQueueEnabled(s, CX_DOWN, on);
    if (findInt(d, CX_PREFS_KEY_SEED_QUEUE_SIZE, &i))
        cx_sessionSetQueueSize(s, CX_UP, i);
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_SEED_QUEUE_ENABLED, &on))
        cx_sessionSetQueueEnabled(s, CX_UP, on);
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_PREFETCH_ENABLED, &on))
        cx_sessionSetPrefetchEnabled(s, on);
    if (findInt(d, CX_PREFS_KEY_PREALLOCATION, &i) && i >= CX_PREALLOCATE_NONE &&
        i <= CX_PREALLOCATE_FULL)
        cx_sessionSetPreallocation(s, static_cast<cx_preallocation_mode>(i));

    if (cx_bencDictFindStr(d, CX_PREFS_KEY_DOWNLOAD_DIR, &str))
        cx_sessionSetDownloadDir(s, str);
    // An empty folder becomes the default one inside the configuration folder, so cx_setConfigDir
    // must have run before the settings are applied.
    if (cx_bencDictFindStr(d, CX_PREFS_KEY_PIECE_TEMP_DIR, &str))
        cx_sessionSetPieceTempDir(s, str);
    if (cx_bencDictFindStr(d, CX_PREFS_KEY_INCOMPLETE_DIR, &str))
        cx_sessionSetIncompleteDir(s, str);
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_INCOMPLETE_DIR_ENABLED, &on))
        cx_sessionSetIncompleteDirEnabled(s, on);
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_RENAME_PARTIAL_FILES, &on))
        cx_sessionSetIncompleteFileNamingEnabled(s, on);
}

// Replaces both bind records and closes their sockets, then settles the port and opens the
// listener on it. The order matters: the random range and the random switch must be stored before
// a port is drawn from them.
void applyListener(cx_session* s, cx_benc* d) {
    freeBindInfo(&s->public_ipv4);
    freeBindInfo(&s->public_ipv6);
    s->public_ipv4 = newBindInfo(d, CX_PREFS_KEY_BIND_ADDRESS_IPV4, CX_AF_INET);
    s->public_ipv6 = newBindInfo(d, CX_PREFS_KEY_BIND_ADDRESS_IPV6, CX_AF_INET6);

    int low = s->randomPortLow;
    int high = s->randomPortHigh;
    findInt(d, CX_PREFS_KEY_PEER_PORT_RANDOM_LOW, &low);
    findInt(d, CX_PREFS_KEY_PEER_PORT_RANDOM_HIGH, &high);
    cx_sessionSetPeerPortRandomRange(s, low, high);
    bool on = false;
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_PEER_PORT_RANDOM_ON_START, &on))
        cx_sessionSetPeerPortRandomOnStart(s, on);

    // findInt stores the number even if it is out of range, so the branch below has to put the
    // current port back. With "peer-port" at 70000 a running session keeps its port, and a new
    // one, whose port is still 0, goes on to the default of 51413.
    int port = s->private_peer_port;
    if (findInt(d, CX_PREFS_KEY_PEER_PORT, &port) && (port < 1 || port > 65535)) {
        cx_nerr("session", "Ignoring peer port %d: ports run from 1 to 65535", port);
        port = s->private_peer_port;
    }
    if (port == 0)
        port = CX_DEFAULT_PEER_PORT;
    // A random port wins over the configured one, and a fresh one is drawn whenever settings are
    // applied with the switch on, not just at the start.
    if (s->isPortRandom)
        port = cx_sessionGetRandomPort(s);
    s->private_peer_port = static_cast<cx_port>(port);
    s->public_peer_port = static_cast<cx_port>(port);
    closePeerPort(s);
    openPeerPort(s);
}

// The speed setters recompute the bandwidth node at each step; applyAltSpeed, which runs next,
// computes it once more when the alternative limits are known.
void applyLimits(cx_session* s, cx_benc* d) {
    int i = 0;
    bool on = false;
    double ratio = 0;
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_PORT_FORWARDING, &on))
        cx_sessionSetPortForwardingEnabled(s, on);
    if (findInt(d, CX_PREFS_KEY_PEER_LIMIT_GLOBAL, &i))
        cx_sessionSetPeerLimit(s, i);
    if (findInt(d, CX_PREFS_KEY_UPLOAD_SLOTS_PER_TORRENT, &i))
        cx_sessionSetUploadSlotsPerTorrent(s, i);
    if (findInt(d, CX_PREFS_KEY_USPEED_KBps, &i))
        cx_sessionSetSpeedLimit_KBps(s, CX_UP, i);
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_USPEED_ENABLED, &on))
        cx_sessionLimitSpeed(s, CX_UP, on);
    if (findInt(d, CX_PREFS_KEY_DSPEED_KBps, &i))
        cx_sessionSetSpeedLimit_KBps(s, CX_DOWN, i);
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_DSPEED_ENABLED, &on))
        cx_sessionLimitSpeed(s, CX_DOWN, on);
    if (cx_bencDictFindReal(d, CX_PREFS_KEY_RATIO, &ratio))
        cx_sessionSetRatioLimit(s, ratio);
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_RATIO_ENABLED, &on))
        cx_sessionSetRatioLimited(s, on);
    if (findInt(d, CX_PREFS_KEY_IDLE_LIMIT, &i))
        cx_sessionSetIdleLimit(s, i);
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_IDLE_LIMIT_ENABLED, &on))
        cx_sessionSetIdleLimited(s, on);
}

void applyAltSpeed(cx_session* s, cx_benc* d) {
    cx_turtle_info* t = &s->turtle;
    int i = 0;
    bool on = false;
    // Stored only: the schedule's bootstrap below recomputes the limits once.
    if (findInt(d, CX_PREFS_KEY_ALT_SPEED_UP_KBps, &i))
        t->speedLimit_Bps[CX_UP] = kbpsToBps(i);
    if (findInt(d, CX_PREFS_KEY_ALT_SPEED_DOWN_KBps, &i))
        t->speedLimit_Bps[CX_DOWN] = kbpsToBps(i);
    if (findInt(d, CX_PREFS_KEY_ALT_SPEED_TIME_BEGIN, &i))
        t->beginMinute = clampInt(i, 0, MINUTES_PER_DAY - 1);
    if (findInt(d, CX_PREFS_KEY_ALT_SPEED_TIME_END, &i))
        t->endMinute = clampInt(i, 0, MINUTES_PER_DAY - 1);
    // Bits outside the days of the week are dropped before the cast, so the value stays a valid
    // day mask.
    if (findInt(d, CX_PREFS_KEY_ALT_SPEED_TIME_DAY, &i))
        t->days = static_cast<cx_sched_day>(i & CX_SCHED_ALL);
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_ALT_SPEED_TIME_ENABLED, &on))
        t->isClockEnabled = on;
    // Only provisional when the schedule is on: bootstrapSchedule then replaces it with what the
    // table says for the present minute.
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_ALT_SPEED_ENABLED, &on))
        t->isEnabled = on;
    bootstrapSchedule(s);
}

void applyScripts(cx_session* s, cx_benc* d) {
    bool on = false;
    const char* str = nullptr;
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_SCRIPT_TORRENT_DONE_ENABLED, &on))
        cx_sessionSetTorrentDoneScriptEnabled(s, on);
    if (cx_bencDictFindStr(d, CX_PREFS_KEY_SCRIPT_TORRENT_DONE_FILENAME, &str))
        cx_sessionSetTorrentDoneScript(s, str);
    if (cx_bencDictFindBool(d, CX_PREFS_KEY_SCRAPE_PAUSED_TORRENTS, &on))
        cx_sessionSetScrapePausedTorrents(s, on);
}

// Borrows the caller's dict and lives on its stack; cx_sessionSet waits for the step, so both
// outlast it.
struct SetData {
    cx_session* session;
    cx_benc* settings;
};

void sessionSetImpl(void* vdata) {
    auto* data = static_cast<SetData*>(vdata);
    cx_session* s = data->session;
    cx_benc* d = data->settings;
    applyLogAndFeatures(s, d);
    applyTorrentDefaults(s, d);
    // The RPC server is replaced rather than changed: the old one is closed first, then a new one
    // is built from the dict. Values set through the RPC setters since then carry over only if the
    // dict contains them.
    if (s->rpcServer != nullptr)
        cx_rpcClose(&s->rpcServer);
    s->rpcServer = cx_rpcInit(s, d);
    applyListener(s, d);
    applyLimits(s, d);
    applyAltSpeed(s, d);
    applyScripts(s, d);
}

// ---- start -------------------------------------------------------------------------------------

struct InitData {
    // Lives on the stack of cx_sessionInit, which waits for the step. clientSettings stays the
    // caller's: it is merged into a copy of the defaults and not changed here.
    cx_session* session;
    const char* configDir;
    bool messageQueuingEnabled;
    cx_benc* clientSettings;
};

void sessionInitImpl(void* vdata) {
    auto* data = static_cast<InitData*>(vdata);
    cx_session* s = data->session;

    cx_benc settings;
    cx_bencInitDict(&settings, 0);
    cx_sessionGetDefaultSettings(&settings);
    // The caller's values win over the defaults, and a key the caller leaves out keeps its
    // default. Without a dict from the caller the defaults apply alone.
    if (cx_bencIsDict(data->clientSettings))
        cx_bencMergeDicts(&settings, data->clientSettings);

    s->nowTimer = event_new(s->event_base, -1, 0, onNowTimer, s);
    // Called by hand for the first tick, which also arms the timer. At this point the torrent list
    // is still empty and no schedule has been applied.
    onNowTimer(-1, 0, s);
    // A write to a connection the other side has closed would otherwise end the process with
    // SIGPIPE; ignored, it fails with EPIPE and can be handled as an error. The change holds for
    // the whole process.
    signal(SIGPIPE, SIG_IGN);
    cx_setMessageQueuing(data->messageQueuingEnabled);
    // Must precede the blocklist folder and the settings below, which build paths from it.
    cx_setConfigDir(&s->dirs, data->configDir);

    // The peer manager and the port forwarding object have to exist before the settings are
    // applied: the listener hands connections to the one, and setPortForwarding ignores the switch
    // while the other is null.
    s->peerMgr = cx_peerMgrNew(s);
    s->shared = cx_sharedInit(s);
    const std::string blocklists = blocklistDir(s);
    cx_mkdirp(blocklists.c_str(), 0777);
    loadBlocklists(s);

    s->saveTimer = event_new(s->event_base, -1, 0, onSaveTimer, s);
    if (s->saveTimer != nullptr)
        cx_timerAdd(s->saveTimer, SAVE_INTERVAL_SECS, 0);
    cx_announcerInit(s);
    cx_ninf(nullptr, "%s %s started", "Corvex", kVersion);
    cx_statsInit(s);
    cx_webInit(s);

    // Already on the event thread here, so this relies on cx_runInEventThread running work at once
    // when called from that thread; queued work would wait for a step that cannot end.
    cx_sessionSet(s, &settings);

    // Comes after the settings, since applyListener has only now chosen the port. Until then
    // networkStarted is false and the switches store just their flags, which is why local
    // discovery is started by hand below.
    cx_udpInit(s);
    if (s->isLPDEnabled)
        cx_lpdInit(s, publicIPv4(s));
    cx_bencFree(&settings);
}

// What the metadata parser and the constructor ask of a session.
const char* hookTorrentDir(const cx_session* s) {
    return cx_getTorrentDir(&s->dirs);
}
bool hookTorrentExists(const cx_session* s, const uint8_t* hash) {
    return cx_torrentExists(s, hash);
}
const char* hookDownloadDir(const cx_session* s) {
    return cx_sessionGetDownloadDir(s);
}

void installSessionHooks() {
    // The entries are matched by position, so their order must follow the members of
    // cx_session_hooks. The table is static because cx_sessionHooksSet gets its address, and
    // call_once installs it a single time however many sessions start at once.
    static const cx_session_hooks hooks = {
        hookTorrentDir,
        hookTorrentExists,
        cx_sessionFindTorrentFile,
        cx_sessionSetTorrentFile,
        cx_sessionGetDeleteSource,
        cx_sessionGetPaused,
        cx_sessionGetPeerLimitPerTorrent,
        hookDownloadDir,
        cx_torrentInitFilePriority,
        cx_torrentInitFileDLs,
    };
    static std::once_flag once;
    std::call_once(once, [] { cx_sessionHooksSet(&hooks); });
}

cx_session* newSession(const char* tag) {
    auto* s = new cx_session();
    // Set explicitly because 0 is a valid descriptor and would look like an open socket.
    s->udp_socket = -1;
    s->udp6_socket = -1;
    s->lock = cx_lockNew();
    // A first size, so that a cache exists before the settings are read; "cache-size-mb" replaces
    // the limit when they are applied.
    s->cache = cx_cacheNew(static_cast<int64_t>(DEFAULT_CACHE_SIZE_MB) * 1024 * 1024);
    s->tag = cx_strdup(tag);
    s->magicNumber = CX_SESSION_MAGIC_NUMBER;
    cx_bandwidthConstruct(&s->bandwidth, s, nullptr);
    cx_peerIdInit(s->peer_id);
    cx_bencInitList(&s->removedTorrents, 0);
    cx_bitfieldConstruct(&s->turtle.minutes, MINUTES_PER_WEEK);
    // Settings that refuse values outside their range keep these.
    s->encryptionMode = CX_CLEAR_PREFERRED;
    s->preallocationMode = CX_PREALLOCATE_SPARSE;
    s->progressSaveSecs = CX_PROGRESS_SAVE_SECS;
    return s;
}

// Frees what the session itself owns. No event thread may run any more: it is called either after
// that thread has ended or when it could not be started.
void freeSession(cx_session* s) {
    cx_bencFree(&s->removedTorrents);
    cx_bandwidthDestruct(&s->bandwidth);
    cx_bitfieldDestruct(&s->turtle.minutes);
    cx_lockFree(s->lock);
    if (s->metainfoLookup != nullptr) {
        cx_bencFree(s->metainfoLookup);
        cx_free(s->metainfoLookup);
    }
    // Still set when the event thread failed to start; in a regular close the close step has freed
    // the cache already and cleared the pointer.
    if (s->cache != nullptr)
        cx_cacheFree(s->cache);
    cx_clearConfigDir(&s->dirs);
    for (char* str : {s->torrentDoneScript, s->tag, s->downloadDir, s->pieceDir, s->incompleteDir,
                      s->blocklist_url, s->peer_congestion_algorithm, s->dhtBootstrapHost})
        cx_free(str);
    s->magicNumber = 0;
    delete s;
}

// ---- close -------------------------------------------------------------------------------------

uint64_t bytesThisRun(const cx_torrent* tor) {
    return tor->downloadedCur + tor->uploadedCur;
}

// The busiest first, so that its resume file is the first one written.
void freeTorrents(cx_session* s) {
    std::vector<cx_torrent*> torrents;
    {
        // Copies the pointers under the lock and lets go of it before the freeing, because
        // cx_torrentFree changes the very list being walked. The stable sort leaves torrents with
        // equal traffic in list order.
        SessionLock lock(s);
        for (cx_torrent* tor = s->torrentList; tor != nullptr; tor = tor->next)
            torrents.push_back(tor);
    }
    std::stable_sort(
        torrents.begin(), torrents.end(),
        [](const cx_torrent* a, const cx_torrent* b) { return bytesThisRun(a) > bytesThisRun(b); });
    for (cx_torrent* tor : torrents)
        cx_torrentFree(tor);
}

struct LoadData {
    cx_session* session;
    cx_ctor* ctor;
    std::vector<cx_torrent*> torrents;
};

void loadTorrentsImpl(void* vdata) {
    auto* data = static_cast<LoadData*>(vdata);
    // The files read below are already in the torrent folder, so they need not be saved there
    // again. The flag stays off in the caller's constructor afterwards.
    cx_ctorSetSave(data->ctor, false);
    const char* dirname = cx_getTorrentDir(&data->session->dirs);
    DIR* dir = dirname != nullptr ? opendir(dirname) : nullptr;
    if (dir == nullptr)
        return;
    // All names are read before the first torrent is created, so that files changed during the
    // loading cannot disturb the directory scan.
    std::vector<std::string> paths;
    while (const dirent* d = readdir(dir))
        if (cx_str_has_suffix(d->d_name, ".torrent"))
            paths.push_back(std::string(dirname) + "/" + d->d_name);
    closedir(dir);
    data->session->loadingTorrents = true;
    for (const std::string& path : paths) {
        // A file that does not parse, or that yields no torrent, is passed over and the rest still
        // load.
        if (cx_ctorSetMetainfoFromFile(data->ctor, path.c_str()) != 0)
            continue;
        // Put in front, so the result lists the torrents in the reverse of the order they were
        // read in.
        if (cx_torrent* tor = cx_torrentNew(data->ctor, nullptr))
            data->torrents.insert(data->torrents.begin(), tor);
    }
    data->session->loadingTorrents = false;
    // Done once after the loop, when the torrents of this load are in the session, rather than
    // after each of them.
    cx_sessionFixQueuePositions(data->session);
    if (!data->torrents.empty())
        cx_ninf(nullptr, "Loaded %d torrents", static_cast<int>(data->torrents.size()));
}

// The close's deadline on the monotonic clock, so that a step of the wall clock (a time sync at
// boot, a changed date) neither stretches nor cuts the close; the wall time is only logged.
struct CloseDeadline {
    std::chrono::steady_clock::time_point at;
    time_t wall;
};

CloseDeadline closeDeadlineFromNow() {
    const std::chrono::seconds span{SHUTDOWN_MAX_SECONDS};
    return {std::chrono::steady_clock::now() + span, time(nullptr) + span.count()};
}

bool deadlinePassed(const CloseDeadline& deadline, std::chrono::seconds past = {}) {
    return std::chrono::steady_clock::now() >= deadline.at + past;
}

// How long the last close waits for the library's threads: up to the deadline and its grace,
// and never less than the grace, so that a close that used up its time still lets the threads
// that are just ending finish.
long threadEndWaitMsec(const CloseDeadline& deadline) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline.at + kCloseGrace -
                                                               std::chrono::steady_clock::now());
    // With 2 s left to the deadline the wait is 2 + 3 = 5 s. When the deadline passed 10 s ago,
    // left is -7 s and the grace of 3 s is used.
    return std::max(left, std::chrono::duration_cast<milliseconds>(kCloseGrace)).count();
}

// Allocated by cx_sessionClose, which deletes it after the event thread has ended or keeps it with
// the orphaned session.
struct CloseData {
    cx_session* session;
    CloseDeadline deadline;
};

// Tears the session down on the event thread. New peers are shut out first and the timers stopped,
// then the torrents are freed while the cache, the trackers, the web layer and the UDP sockets
// they use are still there; those follow afterwards. cx_sessionClose waits for the flag set at the
// end.
void sessionCloseImpl(void* vdata) {
    auto* data = static_cast<CloseData*>(vdata);
    cx_session* s = data->session;
    freeBindInfo(&s->public_ipv4);
    freeBindInfo(&s->public_ipv6);
    if (s->isLPDEnabled)
        cx_lpdUninit(s);
    cx_utpClose(s);
    cx_dhtUninit(s);
    freeTimer(&s->saveTimer);
    freeTimer(&s->nowTimer);
    cx_verifyClose();
    cx_sharedClose(s);
    if (s->rpcServer != nullptr)
        cx_rpcClose(&s->rpcServer);
    freeTorrents(s);
    cx_announcerClose(s);
    // Lets requests under way finish, such as the announces from the freed torrents.
    // cx_sessionClose cuts off what is left once its wait is over.
    cx_webClose(s, CX_WEB_CLOSE_WHEN_IDLE);
    if (s->cache != nullptr) {
        cx_cacheFree(s->cache);
        s->cache = nullptr;
    }
    // This step occupies the event thread, so no timer can drive the UDP trackers meanwhile and
    // the loop does it by hand. The sockets must still be open, which is why cx_udpUninit comes
    // after it. The deadline bounds the wait when a tracker stays silent.
    while (!cx_tracker_udp_is_idle(s) && !deadlinePassed(data->deadline)) {
        cx_tracker_udp_upkeep(s);
        cx_wait_msec(kPollMsec);
    }
    if (s->evdns_base != nullptr) {
        // The 0 makes libevent drop pending look-ups without calling their callbacks.
        evdns_base_free(s->evdns_base, 0);
        s->evdns_base = nullptr;
    }
    cx_tracker_udp_close(s);
    cx_udpUninit(s);
    cx_statsClose(s);
    if (s->peerMgr != nullptr) {
        cx_peerMgrFree(s->peerMgr);
        s->peerMgr = nullptr;
    }
    closeBlocklists(s);
    cx_fdClose(s);
    // Must be the last use of the session in this step: from here on cx_sessionClose reads the
    // session's pointers and may go on to free it. The release order publishes the writes made
    // above.
    __atomic_store_n(&s->isClosed, true, __ATOMIC_RELEASE);
}

// Waits for the event thread to end; false when it still runs past the deadline's grace.
bool waitForEventThread(cx_session* s, const CloseDeadline& deadline) {
    long waited = 0;
    while (eventThreadRuns(s)) {
        if (waited % kThreadEndLogMsec == 0)
            cx_ndbg("session", "waiting for libcorvex thread to finish... now %zu deadline %zu",
                    static_cast<size_t>(time(nullptr)), static_cast<size_t>(deadline.wall));
        // exchange returns the former value, so among several sessions closing at once the first
        // to get here breaks its loop and the others skip the call.
        if (deadlinePassed(deadline) && !g_loopBroken.exchange(true)) {
            cx_ndbg("session", "calling event_loopbreak()");
            cx_eventBreakLoop(s);
        }
        if (deadlinePassed(deadline, kCloseGrace)) {
            cx_ndbg("session", "deadline+3 reached... calling break...\n");
            // Looks once more, since the thread may have ended after the loop's own test.
            return !eventThreadRuns(s);
        }
        cx_wait_msec(kThreadEndPollMsec);
        waited += kThreadEndPollMsec;
    }
    return true;
}

}  // namespace

// ---- life cycle --------------------------------------------------------------------------------

void cx_peerIdInit(char* buf) {
    // Fills 21 bytes of buf: the 8 of the prefix, 11 random digits, a check digit and the final
    // zero.
    static const char pool[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    static const char prefix[] = "-CX2610-";
    const int base = 36;
    memcpy(buf, prefix, 8);
    unsigned char random[11];
    cx_cryptoRandBuf(random, sizeof(random));
    int total = 0;
    for (int i = 0; i < 11; ++i) {
        const int digit = random[i] % base;
        total += digit;
        buf[8 + i] = pool[digit];
    }
    // Makes the sum of the twelve digits a multiple of 36. A total of 200 leaves 20, so the check
    // digit is 16, written "g", and the sum 216 is 6 * 36. A total that divides evenly gives 36,
    // which the outer remainder turns into 0.
    buf[19] = pool[(base - total % base) % base];
    buf[20] = '\0';
}

// Returns a running session, or NULL when the event thread could not be started. The settings have
// been applied by the time it returns, since it waits for sessionInitImpl.
cx_session* cx_sessionInit(const char* tag, const char* configDir, bool messageQueuingEnabled,
                           cx_benc* clientSettings) {
    cx_timeUpdate(time(nullptr));
    // Other threads may break a stuck event loop at close, so libevent must take its locks.
    static const int threadsReady = evthread_use_pthreads();
    (void)threadsReady;

    installSessionHooks();
    cx_session* s = newSession(tag);
    // The message level is taken from the caller's values ahead of the rest, so that it already
    // holds for what is logged during the start.
    int64_t level = 0;
    if (cx_bencIsDict(clientSettings) &&
        cx_bencDictFindInt(clientSettings, CX_PREFS_KEY_MSGLEVEL, &level))
        cx_setMessageLevel(static_cast<cx_msg_level>(clampInt(level, 0, CX_MSG_DBG)));

    cx_netInit();
    cx_eventInit(s);
    if (!eventThreadRuns(s)) {
        freeSession(s);
        return nullptr;
    }
    if (configDir == nullptr || *configDir == '\0')
        configDir = cx_getDefaultConfigDir(nullptr);
    InitData data{s, configDir, messageQueuingEnabled, clientSettings};
    cx_sessionRunAndWait(s, sessionInitImpl, &data);
    // Counted only once the start is through, so a failed start does not keep a later close from
    // being the last.
    g_openSessions.fetch_add(1);
    return s;
}

// Applies a dict to a running session and returns once that is done. Keys left out mostly keep
// their present value, but the RPC server and the bind addresses are rebuilt from the dict alone.
// The dict stays the caller's.
void cx_sessionSet(cx_session* session, cx_benc* settings) {
    if (!cx_isSession(session) || !cx_bencIsDict(settings))
        return;
    SetData data{session, settings};
    cx_sessionRunAndWait(session, sessionSetImpl, &data);
}

// Must be called from a thread other than the event thread, whose end it waits for. It queues the
// close step, waits for it and then for the port mapping, web and tracker layers to let go, all
// under one deadline, and afterwards the session pointer is no longer valid for the caller.
void cx_sessionClose(cx_session* session) {
    if (!cx_isSession(session))
        return;
    const CloseDeadline deadline = closeDeadlineFromNow();
    cx_ndbg("session", "shutting down corvex session %p... now is %zu, deadline is %zu",
            static_cast<void*>(session), static_cast<size_t>(time(nullptr)),
            static_cast<size_t>(deadline.wall));

    // The close step may still be queued when we give up on it, so its record is never on
    // this stack.
    auto* data = new CloseData{session, deadline};
    cx_runInEventThread(session, sessionCloseImpl, data);
    while (!isClosed(session) && !deadlinePassed(deadline)) {
        cx_ndbg("session", "waiting for the libcorvex thread to finish");
        cx_wait_msec(kPollMsec);
    }
    // Read only once the close step has published them.
    while (isClosed(session) &&
           (session->shared != nullptr ||
            __atomic_load_n(&session->web, __ATOMIC_ACQUIRE) != nullptr ||
            session->announcer != nullptr || session->announcer_udp != nullptr) &&
           !deadlinePassed(deadline)) {
        cx_ndbg("session", "waiting on port unmap (%p) or announcer (%p)... now %zu deadline %zu",
                static_cast<void*>(session->shared), static_cast<void*>(session->announcer),
                static_cast<size_t>(time(nullptr)), static_cast<size_t>(deadline.wall));
        cx_wait_msec(kPollMsec);
    }

    // The second stage after the close step's gentler one: requests still open are given up, so
    // that the web layer does not outlast the wait.
    cx_webClose(session, CX_WEB_CLOSE_NOW);
    cx_eventClose(session);
    // fetch_sub gives the count before the subtraction, so 1 means that this is the last open
    // session.
    const bool last = g_openSessions.fetch_sub(1) == 1;
    // Both conditions are needed. A loop that was broken early may end its thread without the
    // close step having run, and then the session still holds things that step would have
    // released.
    if (!waitForEventThread(session, deadline) || !isClosed(session)) {
        // The event thread may still run the close step or anything else that reaches the
        // session: freeing it now would pull memory from under that thread.
        cx_nerr("session", "The event thread did not end; leaving session %p allocated",
                static_cast<void*>(session));
        std::lock_guard<std::mutex> guard(g_orphansLock);
        // The record is kept together with its session because a queued close step still points to
        // it.
        g_orphans->emplace_back(session, data);
        return;
    }
    delete data;
    freeSession(session);
    // The event and web threads have let go of the session, but their ends (and those of the
    // verification and relocation threads) may still be running; a program that exits after
    // its last close must not have its exit handlers race them.
    if (last && !cx_threadJoinAll(threadEndWaitMsec(deadline)))
        cx_nerr("session", "Some of the library's threads did not end");
}

// Returns an array the caller has to free, while the torrents in it belong to the session. With
// nothing loaded, or without a valid session or constructor, it returns NULL and sets the count to
// 0.
cx_torrent** cx_sessionLoadTorrents(cx_session* session, cx_ctor* ctor, int* setmeCount) {
    LoadData data{session, ctor, {}};
    if (cx_isSession(session) && ctor != nullptr)
        cx_sessionRunAndWait(session, loadTorrentsImpl, &data);
    if (setmeCount != nullptr)
        *setmeCount = static_cast<int>(data.torrents.size());
    if (data.torrents.empty())
        return nullptr;
    auto* torrents = cx_new(cx_torrent*, data.torrents.size());
    std::copy(data.torrents.begin(), data.torrents.end(), torrents);
    return torrents;
}

// ---- saved .torrent files --------------------------------------------------------------------

const char* cx_sessionFindTorrentFile(cx_session* session, const char* hashString) {
    if (!cx_isSession(session) || hashString == nullptr)
        return nullptr;
    if (session->metainfoLookup == nullptr) {
        auto* lookup = static_cast<cx_benc*>(cx_malloc0(sizeof(cx_benc)));
        cx_bencInitDict(lookup, 0);
        const char* dir = cx_getTorrentDir(&session->dirs);
        const int n = cx_sessionScanTorrentDir(session, dir, lookup);
        cx_ndbg("session", "Found %d torrents in \"%s\"", n, dir != nullptr ? dir : "");
        session->metainfoLookup = lookup;
    }
    const char* filename = nullptr;
    cx_bencDictFindStr(session->metainfoLookup, hashString, &filename);
    return filename;
}

void cx_sessionSetTorrentFile(cx_session* session, const char* hashString, const char* filename) {
    // Before the first look-up the scan will find the file itself.
    if (cx_isSession(session) && session->metainfoLookup != nullptr && hashString != nullptr &&
        filename != nullptr)
        cx_bencDictAddStr(session->metainfoLookup, hashString, filename);
}

// ---- locks and torrents ------------------------------------------------------------------------

void cx_sessionLock(cx_session* session) {
    if (cx_isSession(session))
        cx_lockLock(session->lock);
}

void cx_sessionUnlock(cx_session* session) {
    if (cx_isSession(session))
        cx_lockUnlock(session->lock);
}

bool cx_sessionIsLocked(const cx_session* session) {
    return cx_isSession(session) && cx_lockHave(session->lock);
}

int cx_sessionCountTorrents(const cx_session* session) {
    return cx_isSession(session) ? session->torrentCount : 0;
}

// Starts at the head of the list for NULL and gives NULL after the last torrent. It takes no lock,
// so hold the session's lock over the whole walk, and fetch the next torrent before freeing the
// current one.
struct cx_torrent* cx_torrentNext(cx_session* session, struct cx_torrent* current) {
    return current == nullptr ? session->torrentList : current->next;
}

void cx_sessionSetUncleanStart(cx_session* session, bool unclean) {
    if (cx_isSession(session))
        session->uncleanStart = unclean;
}

// Passing NULL for clock brings the system time back. A new clock takes effect when the schedule
// is next asked, usually at the next tick.
void cx_sessionSetScheduleClock(cx_session* session, time_t (*clock)(void* data), void* data) {
    session->scheduleClock = clock;
    session->scheduleClockData = data;
}

// ---- folders -------------------------------------------------------------------------------

const char* cx_sessionGetDownloadDir(const cx_session* session) {
    return session->downloadDir != nullptr ? session->downloadDir : "";
}

void cx_sessionSetDownloadDir(cx_session* session, const char* dir) {
    replaceString(&session->downloadDir, dir);
}

// -1 stands for unknown, so that it cannot be taken for a full disk.
int64_t cx_sessionGetDownloadDirFreeSpace(const cx_session* session) {
    return cx_isSession(session) && session->downloadDir != nullptr
               ? cx_getFreeSpace(session->downloadDir)
               : -1;
}

const char* cx_sessionGetIncompleteDir(const cx_session* session) {
    return session->incompleteDir != nullptr ? session->incompleteDir : "";
}

void cx_sessionSetIncompleteDir(cx_session* session, const char* dir) {
    replaceString(&session->incompleteDir, dir);
}

bool cx_sessionIsIncompleteDirEnabled(const cx_session* session) {
    return session->isIncompleteDirEnabled;
}

void cx_sessionSetIncompleteDirEnabled(cx_session* session, bool enabled) {
    session->isIncompleteDirEnabled = enabled;
}

const char* cx_sessionGetPieceTempDir(const cx_session* session) {
    return session->pieceDir != nullptr ? session->pieceDir : "";
}

void cx_sessionSetPieceTempDir(cx_session* session, const char* dir) {
    SessionLock lock(session);
    if (dir == nullptr || *dir == '\0') {
        const char* config = cx_sessionGetConfigDir(&session->dirs);
        // The path is built before the old one is freed, and the session takes over the new string
        // without another copy.
        char* path =
            cx_buildPath(config != nullptr ? config : ".", cx_getDefaultPieceSubDir(), nullptr);
        cx_free(session->pieceDir);
        session->pieceDir = path;
    } else {
        replaceString(&session->pieceDir, dir);
    }
}

bool cx_sessionIsIncompleteFileNamingEnabled(const cx_session* session) {
    return session->isIncompleteFileNamingEnabled;
}

void cx_sessionSetIncompleteFileNamingEnabled(cx_session* session, bool enabled) {
    session->isIncompleteFileNamingEnabled = enabled;
}

// ---- torrents' defaults ------------------------------------------------------------------------

bool cx_sessionGetPaused(const cx_session* session) {
    return session->pauseAddedTorrent;
}

void cx_sessionSetPaused(cx_session* session, bool paused) {
    session->pauseAddedTorrent = paused;
}

bool cx_sessionGetDeleteSource(const cx_session* session) {
    return session->deleteSourceTorrent;
}

void cx_sessionSetDeleteSource(cx_session* session, bool deleteSource) {
    session->deleteSourceTorrent = deleteSource;
}

bool cx_sessionIsPexEnabled(const cx_session* session) {
    return session->isPexEnabled;
}

void cx_sessionSetPexEnabled(cx_session* session, bool enabled) {
    session->isPexEnabled = enabled;
}

cx_encryption_mode cx_sessionGetEncryption(const cx_session* session) {
    return session->encryptionMode;
}

// A value outside the enumeration is ignored and the present mode stays. newSession sets a valid
// one, so the field always has a usable value.
void cx_sessionSetEncryption(cx_session* session, cx_encryption_mode mode) {
    if (mode == CX_CLEAR_PREFERRED || mode == CX_ENCRYPTION_PREFERRED ||
        mode == CX_ENCRYPTION_REQUIRED)
        session->encryptionMode = mode;
}

uint16_t cx_sessionGetPeerLimit(const cx_session* session) {
    return session->peerLimit;
}

// Bounded before the cast: 70000 becomes 65535, where the cast alone would wrap it to 4464.
// Negative limits become 0.
void cx_sessionSetPeerLimit(cx_session* session, int limit) {
    session->peerLimit = static_cast<uint16_t>(clampInt(limit, 0, UINT16_MAX));
}

uint16_t cx_sessionGetPeerLimitPerTorrent(const cx_session* session) {
    return session->peerLimitPerTorrent;
}

void cx_sessionSetPeerLimitPerTorrent(cx_session* session, int limit) {
    session->peerLimitPerTorrent = static_cast<uint16_t>(clampInt(limit, 0, UINT16_MAX));
}

int cx_sessionGetUploadSlotsPerTorrent(const cx_session* session) {
    return session->uploadSlotsPerTorrent;
}

void cx_sessionSetUploadSlotsPerTorrent(cx_session* session, int slots) {
    session->uploadSlotsPerTorrent = slots < 0 ? 0 : slots;
}

bool cx_sessionIsRatioLimited(const cx_session* session) {
    return session->isRatioLimited;
}

void cx_sessionSetRatioLimited(cx_session* session, bool limited) {
    session->isRatioLimited = limited;
}

double cx_sessionGetRatioLimit(const cx_session* session) {
    return session->desiredRatio;
}

void cx_sessionSetRatioLimit(cx_session* session, double ratio) {
    // Infinity is caught here with NaN and becomes 0, not the upper cap, which applies only to
    // finite values above 1e9. The cast to float costs precision, so 1.1 may read back as about
    // 1.10000002.
    if (!std::isfinite(ratio) || ratio < 0)
        ratio = 0;
    session->desiredRatio = ratio > 1e9 ? 1e9f : static_cast<float>(ratio);
}

bool cx_sessionIsIdleLimited(const cx_session* session) {
    return session->isIdleLimited;
}

void cx_sessionSetIdleLimited(cx_session* session, bool limited) {
    session->isIdleLimited = limited;
}

uint16_t cx_sessionGetIdleLimit(const cx_session* session) {
    return session->idleLimitMinutes;
}

void cx_sessionSetIdleLimit(cx_session* session, int minutes) {
    session->idleLimitMinutes = static_cast<uint16_t>(clampInt(minutes, 0, UINT16_MAX));
}

bool cx_sessionIsTorrentDoneScriptEnabled(const cx_session* session) {
    return session->isTorrentDoneScriptEnabled;
}

void cx_sessionSetTorrentDoneScriptEnabled(cx_session* session, bool enabled) {
    session->isTorrentDoneScriptEnabled = enabled;
}

const char* cx_sessionGetTorrentDoneScript(const cx_session* session) {
    return session->torrentDoneScript != nullptr ? session->torrentDoneScript : "";
}

void cx_sessionSetTorrentDoneScript(cx_session* session, const char* scriptFilename) {
    replaceString(&session->torrentDoneScript, scriptFilename);
}

bool cx_sessionIsPrefetchEnabled(const cx_session* session) {
    return session->isPrefetchEnabled;
}

void cx_sessionSetPrefetchEnabled(cx_session* session, bool enabled) {
    session->isPrefetchEnabled = enabled;
}

cx_preallocation_mode cx_sessionGetPreallocation(const cx_session* session) {
    return session->preallocationMode;
}

void cx_sessionSetPreallocation(cx_session* session, cx_preallocation_mode mode) {
    if (mode == CX_PREALLOCATE_NONE || mode == CX_PREALLOCATE_SPARSE || mode == CX_PREALLOCATE_FULL)
        session->preallocationMode = mode;
}

bool cx_sessionGetScrapePausedTorrents(const cx_session* session) {
    return session->scrapePausedTorrents;
}

void cx_sessionSetScrapePausedTorrents(cx_session* session, bool enabled) {
    session->scrapePausedTorrents = enabled;
}

// ---- queues --------------------------------------------------------------------------------

int cx_sessionGetQueueSize(const cx_session* session, cx_direction dir) {
    return session->queueSize[dir];
}

// CX_DOWN is the download queue and CX_UP the seed queue, as applyTorrentDefaults maps the
// settings. A negative size counts as 0.
void cx_sessionSetQueueSize(cx_session* session, cx_direction dir, int size) {
    session->queueSize[dir] = size < 0 ? 0 : size;
}

bool cx_sessionGetQueueEnabled(const cx_session* session, cx_direction dir) {
    return session->queueEnabled[dir];
}

void cx_sessionSetQueueEnabled(cx_session* session, cx_direction dir, bool enabled) {
    session->queueEnabled[dir] = enabled;
}

int cx_sessionGetQueueStalledMinutes(const cx_session* session) {
    return session->queueStalledMinutes;
}

void cx_sessionSetQueueStalledMinutes(cx_session* session, int minutes) {
    session->queueStalledMinutes = minutes < 0 ? 0 : minutes;
}

bool cx_sessionGetQueueStalledEnabled(const cx_session* session) {
    return session->stalledEnabled;
}

void cx_sessionSetQueueStalledEnabled(cx_session* session, bool enabled) {
    session->stalledEnabled = enabled;
}

// ---- peer port -----------------------------------------------------------------------------

cx_port cx_sessionGetPeerPort(const cx_session* session) {
    return cx_isSession(session) ? session->private_peer_port : 0;
}

// Refuses a port out of range with a message instead of bounding it, so that the session does not
// move to a port nobody asked for. A valid one is queued for the event thread.
void cx_sessionSetPeerPort(cx_session* session, int port) {
    if (!cx_isSession(session))
        return;
    if (port < 1 || port > 65535) {
        cx_nerr("session", "Ignoring peer port %d: ports run from 1 to 65535", port);
        return;
    }
    setPeerPort(session, static_cast<cx_port>(port));
}

cx_port cx_sessionGetRandomPort(const cx_session* session) {
    const int low = session->randomPortLow;
    const int high = session->randomPortHigh;
    // The + 1 counts both ends: 49152 to 65535 are 16384 ports. cx_sessionSetPeerPortRandomRange
    // keeps low at or below high, so the span is at least 1.
    return static_cast<cx_port>(low + cx_cryptoWeakRandInt(high - low + 1));
}

// Returns the port drawn, although the listener moves to it only when the event thread gets to the
// change.
cx_port cx_sessionSetPeerPortRandom(cx_session* session) {
    const cx_port port = cx_sessionGetRandomPort(session);
    cx_sessionSetPeerPort(session, port);
    return port;
}

bool cx_sessionGetPeerPortRandomOnStart(const cx_session* session) {
    return session->isPortRandom;
}

void cx_sessionSetPeerPortRandomOnStart(cx_session* session, bool random) {
    session->isPortRandom = random;
}

// Bounds both ends and puts them in order, which cx_sessionGetRandomPort counts on: 70000 and 0
// become 65535 and 1, then are swapped to 1 and 65535. Port 0 is ruled out because binding to it
// would let the system choose.
void cx_sessionSetPeerPortRandomRange(cx_session* session, int low, int high) {
    low = clampInt(low, 1, 65535);
    high = clampInt(high, 1, 65535);
    if (low > high)
        std::swap(low, high);
    session->randomPortLow = static_cast<cx_port>(low);
    session->randomPortHigh = static_cast<cx_port>(high);
}

int cx_sessionGetPeerSocketTOS(const cx_session* session) {
    return session->peerSocketTOS;
}

const char* cx_sessionGetDHTBootstrapHost(const cx_session* session) {
    return session->dhtBootstrapHost != nullptr ? session->dhtBootstrapHost : "";
}

const char* cx_sessionGetPeerCongestionAlgorithm(const cx_session* session) {
    return session->peer_congestion_algorithm != nullptr ? session->peer_congestion_algorithm : "";
}

// NULL for another family, or before the settings have created the records; *is_default_value is
// not written then. The address lies inside the bind record, which the next applying of settings
// replaces, so copy it rather than keep the pointer.
const cx_address* cx_sessionGetPublicAddress(const cx_session* session, int family,
                                             bool* is_default_value) {
    const cx_bindinfo* bind = nullptr;
    if (family == CX_AF_INET)
        bind = session->public_ipv4;
    else if (family == CX_AF_INET6)
        bind = session->public_ipv6;
    if (bind == nullptr)
        return nullptr;
    if (is_default_value != nullptr)
        *is_default_value =
            cx_address_compare(&bind->addr,
                               family == CX_AF_INET ? &cx_inaddr_any : &cx_in6addr_any) == 0;
    return &bind->addr;
}

// ---- speed limits ------------------------------------------------------------------------------

void cx_sessionSetSpeedLimit_Bps(cx_session* session, cx_direction dir, unsigned int Bps) {
    session->speedLimit_Bps[dir] = Bps;
    updateBandwidth(session, dir);
}

void cx_sessionSetSpeedLimit_KBps(cx_session* session, cx_direction dir, int KBps) {
    cx_sessionSetSpeedLimit_Bps(session, dir, kbpsToBps(KBps));
}

unsigned int cx_sessionGetSpeedLimit_Bps(const cx_session* session, cx_direction dir) {
    return session->speedLimit_Bps[dir];
}

int cx_sessionGetSpeedLimit_KBps(const cx_session* session, cx_direction dir) {
    // Rounds down: 1500 bytes per second read as 1 with a factor of 1000.
    return static_cast<int>(session->speedLimit_Bps[dir] / speedK());
}

void cx_sessionLimitSpeed(cx_session* session, cx_direction dir, bool limited) {
    session->speedLimitEnabled[dir] = limited;
    updateBandwidth(session, dir);
}

bool cx_sessionIsSpeedLimited(const cx_session* session, cx_direction dir) {
    return session->speedLimitEnabled[dir];
}

void cx_sessionSetAltSpeed_Bps(cx_session* session, cx_direction dir, unsigned int Bps) {
    session->turtle.speedLimit_Bps[dir] = Bps;
    updateBandwidth(session, dir);
}

void cx_sessionSetAltSpeed_KBps(cx_session* session, cx_direction dir, int KBps) {
    cx_sessionSetAltSpeed_Bps(session, dir, kbpsToBps(KBps));
}

unsigned int cx_sessionGetAltSpeed_Bps(const cx_session* session, cx_direction dir) {
    return session->turtle.speedLimit_Bps[dir];
}

int cx_sessionGetAltSpeed_KBps(const cx_session* session, cx_direction dir) {
    return static_cast<int>(session->turtle.speedLimit_Bps[dir] / speedK());
}

bool cx_sessionGetActiveSpeedLimit_Bps(const cx_session* session, cx_direction dir,
                                       unsigned int* setme) {
    // The alternative speeds come first and for both directions, whatever the ordinary switches
    // say, and even if they are the looser ones: with 100 set ordinarily and 500 as the
    // alternative, 500 counts. A result of true with a limit of 0 means no transfer, unlike false
    // with 0.
    if (session->turtle.isEnabled) {
        *setme = session->turtle.speedLimit_Bps[dir];
        return true;
    }
    if (session->speedLimitEnabled[dir]) {
        *setme = session->speedLimit_Bps[dir];
        return true;
    }
    *setme = 0;
    return false;
}

// Keeps the fraction that the integer getters drop: 1500 bytes per second give 1.5 with a factor
// of 1000.
bool cx_sessionGetActiveSpeedLimit_KBps(const cx_session* session, cx_direction dir,
                                        double* setme) {
    unsigned int Bps = 0;
    const bool isLimited = cx_sessionGetActiveSpeedLimit_Bps(session, dir, &Bps);
    *setme = static_cast<double>(Bps) / speedK();
    return isLimited;
}

unsigned int cx_sessionGetPieceSpeed_Bps(const cx_session* session, cx_direction dir) {
    // The bandwidth call takes a node that is not const, hence the cast away from the session's
    // constness.
    return cx_isSession(session) ? cx_bandwidthGetPieceSpeed_Bps(
                                       const_cast<cx_bandwidth*>(&session->bandwidth), 0, dir)
                                 : 0;
}

unsigned int cx_sessionGetRawSpeed_Bps(const cx_session* session, cx_direction dir) {
    return cx_isSession(session)
               ? cx_bandwidthGetRawSpeed_Bps(const_cast<cx_bandwidth*>(&session->bandwidth), 0, dir)
               : 0;
}

double cx_sessionGetRawSpeed_KBps(const cx_session* session, cx_direction dir) {
    return static_cast<double>(cx_sessionGetRawSpeed_Bps(session, dir)) / speedK();
}

// ---- alternative speed and its schedule ------------------------------------------------------

void cx_sessionUseAltSpeed(cx_session* session, bool enabled) {
    useAltSpeed(session, enabled, true);
}

bool cx_sessionUsesAltSpeed(const cx_session* session) {
    return session->turtle.isEnabled;
}

void cx_sessionUseAltSpeedTime(cx_session* session, bool enabled) {
    // Setting the value already in force must not reach userChangedSchedule, which would put the
    // mode back to the schedule's answer and undo a manual switch.
    if (session->turtle.isClockEnabled == enabled)
        return;
    session->turtle.isClockEnabled = enabled;
    userChangedSchedule(session);
}

bool cx_sessionUsesAltSpeedTime(const cx_session* session) {
    return session->turtle.isClockEnabled;
}

void cx_sessionSetAltSpeedBegin(cx_session* session, int minutesSinceMidnight) {
    // Bounded to one day: 1500 becomes 1439, which is 23:59. The comparison below uses the bounded
    // value, so repeating an excessive number is no change.
    const int minute = clampInt(minutesSinceMidnight, 0, MINUTES_PER_DAY - 1);
    if (session->turtle.beginMinute == minute)
        return;
    session->turtle.beginMinute = minute;
    userChangedSchedule(session);
}

int cx_sessionGetAltSpeedBegin(const cx_session* session) {
    return session->turtle.beginMinute;
}

void cx_sessionSetAltSpeedEnd(cx_session* session, int minutesSinceMidnight) {
    const int minute = clampInt(minutesSinceMidnight, 0, MINUTES_PER_DAY - 1);
    if (session->turtle.endMinute == minute)
        return;
    session->turtle.endMinute = minute;
    userChangedSchedule(session);
}

int cx_sessionGetAltSpeedEnd(const cx_session* session) {
    return session->turtle.endMinute;
}

// With no day left in the mask the table is empty, so an enabled schedule switches the alternative
// speeds off at once.
void cx_sessionSetAltSpeedDay(cx_session* session, int days) {
    const auto mask = static_cast<cx_sched_day>(days & CX_SCHED_ALL);
    if (session->turtle.days == mask)
        return;
    session->turtle.days = mask;
    userChangedSchedule(session);
}

cx_sched_day cx_sessionGetAltSpeedDay(const cx_session* session) {
    return session->turtle.days;
}

// There is one callback per session, and a new one replaces it. It is called on the event thread,
// not on the thread that switched the mode, so user_data must stay valid and fit for use there
// until the callback is cleared.
void cx_sessionSetAltSpeedFunc(cx_session* session, cx_altSpeedFunc func, void* user_data) {
    session->turtle.callback = func;
    session->turtle.callbackUserData = user_data;
}

void cx_sessionClearAltSpeedFunc(cx_session* session) {
    cx_sessionSetAltSpeedFunc(session, nullptr, nullptr);
}

// Answers from the table alone, whether or not the schedule is switched on. Minute 0 is Sunday
// 00:00, and a minute outside the week gives false.
bool cx_sessionAltSpeedScheduledAt(const cx_session* session, int minuteOfWeek) {
    return minuteOfWeek >= 0 && minuteOfWeek < MINUTES_PER_WEEK &&
           cx_bitfieldHas(&session->turtle.minutes, static_cast<size_t>(minuteOfWeek));
}

// ---- features ------------------------------------------------------------------------------

namespace {

// The switches set the value asked for, so that two requests queued before either ran never
// cancel out; the work carries the value in which function it is.
void setDHT(cx_session* s, bool enabled) {
    if (s->isDHTEnabled == enabled)
        return;
    const bool restart = networkStarted(s);
    if (restart)
        cx_udpUninit(s);
    s->isDHTEnabled = enabled;
    if (restart)
        cx_udpInit(s);
}

// Needs no restart of the UDP layer; the socket buffers are set again after the flag, so that they
// can follow it.
void setUTP(cx_session* s, bool enabled) {
    if (s->isUTPEnabled == enabled)
        return;
    s->isUTPEnabled = enabled;
    cx_udpSetSocketBuffers(s);
}

// Stops discovery before the flag goes off and starts it after the flag is on. Before the network
// is up only the flag changes, and sessionInitImpl starts discovery from it.
void setLPD(cx_session* s, bool enabled) {
    if (s->isLPDEnabled == enabled)
        return;
    const bool started = networkStarted(s);
    if (s->isLPDEnabled && started)
        cx_lpdUninit(s);
    s->isLPDEnabled = enabled;
    if (s->isLPDEnabled && started)
        cx_lpdInit(s, publicIPv4(s));
}

void setPortForwarding(cx_session* s, bool enabled) {
    if (s->shared != nullptr)
        cx_sharedTraversalEnable(s->shared, enabled);
}

// Each pair of setter and value becomes a function of its own with the signature the event thread
// wants. The one void pointer is then free for the session, and no record has to be allocated or
// released.
template <void (*set)(cx_session*, bool), bool enabled>
void switchTo(void* vsession) {
    set(static_cast<cx_session*>(vsession), enabled);
}

template <void (*set)(cx_session*, bool)>
void queueSwitch(cx_session* session, bool enabled) {
    cx_runInEventThread(session, enabled ? switchTo<set, true> : switchTo<set, false>, session);
}

}  // namespace

bool cx_sessionIsDHTEnabled(const cx_session* session) {
    return session->isDHTEnabled;
}

// Returns before the change is made: cx_sessionIsDHTEnabled gives the old value until the event
// thread has run it.
void cx_sessionSetDHTEnabled(cx_session* session, bool enabled) {
    queueSwitch<setDHT>(session, enabled);
}

bool cx_sessionIsUTPEnabled(const cx_session* session) {
    return session->isUTPEnabled;
}

void cx_sessionSetUTPEnabled(cx_session* session, bool enabled) {
    queueSwitch<setUTP>(session, enabled);
}

bool cx_sessionIsLPDEnabled(const cx_session* session) {
    return session->isLPDEnabled;
}

void cx_sessionSetLPDEnabled(cx_session* session, bool enabled) {
    queueSwitch<setLPD>(session, enabled);
}

// Unlike cx_sessionIsDHTEnabled this checks the session first, so an invalid one counts as not
// allowed.
bool cx_sessionAllowsDHT(const cx_session* session) {
    return cx_isSession(session) && session->isDHTEnabled;
}

bool cx_sessionAllowsLPD(const cx_session* session) {
    return cx_isSession(session) && session->isLPDEnabled;
}

// Negative sizes count as 0. With a factor of 1024, 4 becomes 4194304 bytes. After the close step
// has freed the cache the call does nothing.
void cx_sessionSetCacheLimit_MB(cx_session* session, int MB) {
    if (session->cache != nullptr)
        cx_cacheSetLimit(session->cache, static_cast<int64_t>(MB < 0 ? 0 : MB) * memMB());
}

int cx_sessionGetCacheLimit_MB(const cx_session* session) {
    if (session->cache == nullptr)
        return 0;
    return clampInt(cx_cacheGetLimit(session->cache) / memMB(), 0, INT_MAX);
}

bool cx_sessionIsPortForwardingEnabled(const cx_session* session) {
    // False until the start has created the port forwarding object, and again after the close has
    // cleared it.
    return session->shared != nullptr && cx_sharedTraversalIsEnabled(session->shared);
}

void cx_sessionSetPortForwardingEnabled(cx_session* session, bool enabled) {
    queueSwitch<setPortForwarding>(session, enabled);
}

int cx_sessionGetPortForwarding(const cx_session* session) {
    return session->shared != nullptr ? cx_sharedTraversalStatus(session->shared)
                                      : CX_PORT_UNMAPPED;
}

// ---- RPC server ----------------------------------------------------------------------------

void cx_sessionSetRPCEnabled(cx_session* session, bool enabled) {
    cx_rpcSetEnabled(session->rpcServer, enabled);
}

bool cx_sessionIsRPCEnabled(const cx_session* session) {
    return cx_rpcIsEnabled(session->rpcServer);
}

void cx_sessionSetRPCPort(cx_session* session, int port) {
    cx_rpcSetPort(session->rpcServer, port);
}

int cx_sessionGetRPCPort(const cx_session* session) {
    return cx_rpcGetPort(session->rpcServer);
}

void cx_sessionSetRPCUrl(cx_session* session, const char* url) {
    cx_rpcSetUrl(session->rpcServer, url);
}

const char* cx_sessionGetRPCUrl(const cx_session* session) {
    return cx_rpcGetUrl(session->rpcServer);
}

void cx_sessionSetRPCWhitelist(cx_session* session, const char* whitelist) {
    cx_rpcSetWhitelist(session->rpcServer, whitelist);
}

const char* cx_sessionGetRPCWhitelist(const cx_session* session) {
    return cx_rpcGetWhitelist(session->rpcServer);
}

void cx_sessionSetRPCWhitelistEnabled(cx_session* session, bool enabled) {
    cx_rpcSetWhitelistEnabled(session->rpcServer, enabled);
}

bool cx_sessionGetRPCWhitelistEnabled(const cx_session* session) {
    return cx_rpcGetWhitelistEnabled(session->rpcServer);
}

void cx_sessionSetRPCPassword(cx_session* session, const char* password) {
    cx_rpcSetPassword(session->rpcServer, password);
}

const char* cx_sessionGetRPCPassword(const cx_session* session) {
    return cx_rpcGetPassword(session->rpcServer);
}

void cx_sessionSetRPCUsername(cx_session* session, const char* username) {
    cx_rpcSetUsername(session->rpcServer, username);
}

const char* cx_sessionGetRPCUsername(const cx_session* session) {
    return cx_rpcGetUsername(session->rpcServer);
}

void cx_sessionSetRPCPasswordEnabled(cx_session* session, bool enabled) {
    cx_rpcSetPasswordEnabled(session->rpcServer, enabled);
}

bool cx_sessionIsRPCPasswordEnabled(const cx_session* session) {
    return cx_rpcIsPasswordEnabled(session->rpcServer);
}

const char* cx_sessionGetRPCBindAddress(const cx_session* session) {
    return cx_rpcGetBindAddress(session->rpcServer);
}

void cx_sessionSetRPCCallback(cx_session* session, cx_rpc_func func, void* user_data) {
    session->rpc_func = func;
    session->rpc_func_user_data = user_data;
}

// ---- blocklists ----------------------------------------------------------------------------

void cx_sessionReloadBlocklists(cx_session* session) {
    closeBlocklists(session);
    loadBlocklists(session);
    if (session->peerMgr != nullptr)
        cx_peerMgrOnBlocklistChanged(session->peerMgr);
}

// Adds up the lists one by one without comparing them, so a range found in two lists counts twice.
int cx_blocklistGetRuleCount(const cx_session* session) {
    int n = 0;
    for (const cx_list* l = session->blocklists; l != nullptr; l = l->next)
        n += _cx_blocklistGetRuleCount(static_cast<const _cx_blocklist*>(l->data));
    return n;
}

// Says whether a list is loaded, not whether blocking is switched on; cx_blocklistIsEnabled tells
// that.
bool cx_blocklistExists(const cx_session* session) {
    return session->blocklists != nullptr;
}

// Fills the list kept as "blocklist.bin" from a text file and returns the number of rules. The
// first loaded list whose name ends that way is reused; without one, a new list is created with
// the session's present switch and appended. The session's lock is held throughout.
int cx_blocklistSetContent(cx_session* session, const char* contentFilename) {
    SessionLock lock(session);
    _cx_blocklist* b = nullptr;
    for (cx_list* l = session->blocklists; l != nullptr && b == nullptr; l = l->next) {
        auto* candidate = static_cast<_cx_blocklist*>(l->data);
        if (cx_str_has_suffix(_cx_blocklistGetFilename(candidate), "blocklist.bin"))
            b = candidate;
    }
    if (b == nullptr) {
        const std::string path = blocklistDir(session) + "/blocklist.bin";
        b = _cx_blocklistNew(path.c_str(), session->isBlocklistEnabled);
        cx_list_append(&session->blocklists, b);
    }
    const int ruleCount = _cx_blocklistSetContent(b, contentFilename);
    return ruleCount;
}

// One matching list is enough to block the address; with no lists loaded nothing is blocked. The
// lists carry their own switch, which cx_blocklistSetEnabled keeps in step with the session's.
bool cx_sessionIsAddressBlocked(const cx_session* session, const cx_address* addr) {
    for (const cx_list* l = session->blocklists; l != nullptr; l = l->next)
        if (_cx_blocklistHasAddress(static_cast<_cx_blocklist*>(l->data), addr))
            return true;
    return false;
}

bool cx_blocklistIsEnabled(const cx_session* session) {
    return session->isBlocklistEnabled;
}

// The flag is stored for lists loaded later, which receive it when they are created, and passed on
// to those loaded now.
void cx_blocklistSetEnabled(cx_session* session, bool enabled) {
    session->isBlocklistEnabled = enabled;
    for (cx_list* l = session->blocklists; l != nullptr; l = l->next)
        _cx_blocklistSetEnabled(static_cast<_cx_blocklist*>(l->data), enabled);
}

const char* cx_blocklistGetURL(const cx_session* session) {
    return session->blocklist_url != nullptr ? session->blocklist_url : "";
}

void cx_blocklistSetURL(cx_session* session, const char* url) {
    replaceString(&session->blocklist_url, url);
}
