/*
 * Runs one DHT node for the session and feeds its results to the torrents. A timer and incoming
 * packets drive the node through cx_dhtCallback, which also publishes the state of both address
 * families in atomics. A separate bootstrap thread reads those atomics to see when it may stop,
 * and passes addresses to ping through the locked queue g_pings, which the event thread drains.
 * Searches started by cx_dhtAnnounce come back through callback as peers or as an end notice. The
 * node's id and contacts are loaded from dht.dat at init and saved at uninit, after the bootstrap
 * thread is joined and before the node is torn down.
 */
#include "libcorvex/cx-dht.h"

#include <errno.h>
#include <event2/event.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/crypto.h"
#include "libcorvex/cxevent.h"
#include "libcorvex/dht/dht.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/platform.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

namespace {

constexpr const char* kName = "DHT";
// Per address family, so a saved file holds up to 300 IPv4 and 300 IPv6 nodes.
constexpr int kMaxSavedNodes = 300;
constexpr int kBuiltInPort = 6881;

struct Address {
    sockaddr_storage ss;
    socklen_t len;
};

// The bootstrap thread and the stop flag it naps on.
struct Bootstrap {
    cx_session* session = nullptr;
    // Packed entries from dht.dat, in network byte order: 4 address and 2 port bytes each in
    // nodes, 16 and 2 in nodes6.
    std::string nodes;
    std::string nodes6;
    std::string bootstrapFile;
    std::string builtInHost;
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex; nap waits on wake for it to turn true.
    bool stop = false;
    std::thread thread;
};

// The session whose node is running, or null. Queued work and the bootstrap thread compare it with
// their own session to notice that the node has stopped.
std::atomic<cx_session*> g_session{nullptr};
unsigned char myid[20];
event* dht_timer = nullptr;
Bootstrap* g_bootstrap = nullptr;
// The status of each family as the event thread last saw it, for the bootstrap thread.
std::atomic<int> g_status[2] = {CX_DHT_STOPPED, CX_DHT_STOPPED};
// Good plus dubious nodes per family. Status and count are stored one after the other, so another
// thread may briefly see a new status with an old count.
std::atomic<int> g_count[2] = {0, 0};

int familyIndex(int af) {
    return af == AF_INET6 ? 1 : 0;
}

bool hasSocket(const cx_session* session, int af) {
    return af == AF_INET ? session->udp_socket >= 0 : session->udp6_socket >= 0;
}

// Event thread only.
cx_dht_status getstatus(const cx_session* session, int af, int* count) {
    *count = 0;
    if (!hasSocket(session, af))
        return CX_DHT_STOPPED;
    int good = 0, dubious = 0, incoming = 0;
    dht_nodes(af, &good, &dubious, nullptr, &incoming);
    *count = good + dubious;
    // The tests run from worst to best, so each one can assume the earlier ones failed. 5 good and
    // 3 dubious make 8 and count as broken; 5 and 4 make 9 and count as poor. 50 good nodes with 3
    // incoming are firewalled, and with 8 incoming good.
    if (good < 4 || good + dubious <= 8)
        return CX_DHT_BROKEN;
    if (good < 40)
        return CX_DHT_POOR;
    if (incoming < 8)
        return CX_DHT_FIREWALLED;
    return CX_DHT_GOOD;
}

void refreshStatus(const cx_session* session) {
    for (int af : {AF_INET, AF_INET6}) {
        int count = 0;
        const cx_dht_status status = getstatus(session, af, &count);
        g_status[familyIndex(af)].store(status);
        g_count[familyIndex(af)].store(count);
    }
}

// Tells whether bootstrapping this family has nothing left to do. Stopped counts because there is
// no socket to fill a table for, and firewalled because getstatus reports it just for 40 good
// nodes or more. It reads the atomic, so the bootstrap thread can call it.
bool familyDone(int af) {
    const int status = g_status[familyIndex(af)].load();
    return status == CX_DHT_STOPPED || status == CX_DHT_FIREWALLED || status == CX_DHT_GOOD;
}

bool bothDone() {
    return familyDone(AF_INET) && familyDone(AF_INET6);
}

// ---- pings handed from the bootstrap thread to the event thread --------------------------------

// Pings other threads hand to the event thread; it outlives every bootstrap thread.
struct PingQueue {
    std::mutex mutex;
    std::vector<Address> pings;
    // True from the moment a drain is scheduled until it empties the list, so a burst of pings
    // costs one event-thread call.
    bool drainQueued = false;
};
PingQueue g_pings;

void drainPings(void* vsession) {
    std::vector<Address> pings;
    {
        // List and flag change under one lock: a ping added before this goes out now, and one
        // added after it finds the flag false and schedules a new drain. Swapping lets the pings
        // be sent without holding the mutex.
        std::lock_guard<std::mutex> lock(g_pings.mutex);
        pings.swap(g_pings.pings);
        g_pings.drainQueued = false;
    }
    // The node may have stopped or changed session since the drain was queued; its pings are then
    // dropped.
    if (g_session.load() != vsession)
        return;
    for (const Address& a : pings)
        dht_ping_node(reinterpret_cast<const sockaddr*>(&a.ss), static_cast<int>(a.len));
}

void handOverPing(cx_session* session, const sockaddr* sa, socklen_t len) {
    // Copies the address, because the caller's is a local or part of an addrinfo list that may be
    // gone before the event thread gets to it.
    Address a{};
    memcpy(&a.ss, sa, std::min<size_t>(len, sizeof(a.ss)));
    a.len = len;
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(g_pings.mutex);
        g_pings.pings.push_back(a);
        schedule = !g_pings.drainQueued;
        g_pings.drainQueued = true;
    }
    // Called after the lock is released, as drainPings takes the same mutex.
    if (schedule)
        cx_runInEventThread(session, drainPings, session);
}

// At stop: a drain handed over while the session closed may never run, so the next start must
// be able to hand over one of its own.
void forgetPings() {
    std::lock_guard<std::mutex> lock(g_pings.mutex);
    g_pings.pings.clear();
    g_pings.drainQueued = false;
}

// ---- the bootstrap thread ----------------------------------------------------------------------

// Sleeps about n seconds; false when told to stop meanwhile.
bool nap(Bootstrap* b, int n) {
    // Half of n seconds plus a random part below n seconds: nap(b, 2) lasts 1000 to 2999 ms and
    // nap(b, 15) 7500 to 22499 ms. The predicate is tested before waiting, so a stop set earlier
    // ends the nap at once, and spurious wakeups do not shorten it.
    const int msec = n * 500 + cx_cryptoWeakRandInt(n * 1000);
    std::unique_lock<std::mutex> lock(b->mutex);
    return !b->wake.wait_for(lock, std::chrono::milliseconds(msec), [b] { return b->stop; });
}

// Entry i starts at 6 * i or 18 * i: for i = 2 the IPv4 address is at byte 12 and its port at 16,
// the IPv6 ones at 36 and 52. The caller keeps i within the list. The bytes are already in network
// order and may be unaligned, hence memcpy.
void pingCompact(Bootstrap* b, const std::string& list, size_t i, int af) {
    if (af == AF_INET) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        memcpy(&sin.sin_addr, list.data() + 6 * i, 4);
        memcpy(&sin.sin_port, list.data() + 6 * i + 4, 2);
        handOverPing(b->session, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    } else {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        memcpy(&sin6.sin6_addr, list.data() + 18 * i, 16);
        memcpy(&sin6.sin6_port, list.data() + 18 * i + 16, 2);
        handOverPing(b->session, reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6));
    }
}

// Resolves host and pings each address in turn, napping after each; false when told to stop.
bool bootstrapFrom(Bootstrap* b, const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = AF_UNSPEC;
    // Asks for just the family that still needs nodes, or for both when neither is done. A family
    // without a socket counts as done, so its addresses are not looked up.
    if (familyDone(AF_INET6))
        hints.ai_family = AF_INET;
    else if (familyDone(AF_INET))
        hints.ai_family = AF_INET6;
    addrinfo* info = nullptr;
    const int rc = getaddrinfo(host, port, &hints, &info);
    // A failed lookup returns true, since false is reserved for "told to stop"; the caller goes on
    // to its next source.
    if (rc != 0) {
        cx_nerr(kName, "%s:%s: %s", host, port, gai_strerror(rc));
        return true;
    }
    bool go_on = true;
    for (addrinfo* i = info; i != nullptr && go_on; i = i->ai_next) {
        handOverPing(b->session, i->ai_addr, i->ai_addrlen);
        go_on = nap(b, 15);
        if (familyDone(i->ai_family))
            break;
    }
    freeaddrinfo(info);
    return go_on;
}

// "host port" lines; false when told to stop.
bool bootstrapFromFile(Bootstrap* b) {
    // The file is optional, so a missing one is not an error. The "e" asks for close-on-exec,
    // which keeps the descriptor out of child processes.
    FILE* f = fopen(b->bootstrapFile.c_str(), "re");
    if (f == nullptr)
        return true;
    cx_ninf(kName, "Attempting manual bootstrap");
    char line[200];
    bool go_on = true;
    while (go_on && !bothDone() && fgets(line, sizeof(line), f) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        char* blank = strchr(line, ' ');
        char* end = nullptr;
        const long port = blank != nullptr ? strtol(blank + 1, &end, 10) : 0;
        // The end test catches a blank with no number after it. "node 70000" fails the range test,
        // as does a number too big for long, which strtol turns into LONG_MAX.
        if (blank == nullptr || end == blank + 1 || port < 1 || port > 65535) {
            // The line is still whole for this message; the blank is overwritten with a terminator
            // after the checks have passed.
            cx_nerr(kName, "Couldn't parse %s", line);
            continue;
        }
        *blank = '\0';
        char portText[8];
        cx_snprintf(portText, sizeof(portText), "%ld", port);
        go_on = bootstrapFrom(b, line, portText);
    }
    fclose(f);
    return go_on;
}

// Blocks signals for the calling thread alone, so those sent to the process are delivered to
// another thread. The fault signals stay open because they hit the very thread that caused them
// and cannot sensibly be held back.
void blockSteeringSignals() {
    sigset_t set;
    sigfillset(&set);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&set, fault);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void dht_bootstrap(Bootstrap* b) {
    blockSteeringSignals();
    // cx_dhtInit stores g_session before it starts this thread; a mismatch means the node is
    // already gone.
    if (g_session.load() != b->session)
        return;
    const size_t num = b->nodes.size() / 6;
    const size_t num6 = b->nodes6.size() / 18;
    if (num > 0)
        cx_ninf(kName, "Bootstrapping from %d IPv4 nodes", static_cast<int>(num));
    if (num6 > 0)
        cx_ninf(kName, "Bootstrapping from %d IPv6 nodes", static_cast<int>(num6));
    bool go_on = true;
    // One round pings entry i of both lists and then naps once. With 10 IPv4 and 3 IPv6 entries,
    // rounds 0 to 2 ping both families and rounds 3 to 9 IPv4 alone.
    for (size_t i = 0; go_on && i < std::max(num, num6); ++i) {
        if (i < num && !familyDone(AF_INET))
            pingCompact(b, b->nodes, i, AF_INET);
        if (i < num6 && !familyDone(AF_INET6))
            pingCompact(b, b->nodes6, i, AF_INET6);
        // The first eight rounds follow each other quickly to get the node started; later ones are
        // spaced out.
        go_on = nap(b, i < 8 ? 2 : 15);
        if (bothDone())
            break;
    }
    // Sources are tried in turn: saved nodes, the user's file, then the built-in host, and a later
    // one is used while a family still lacks nodes. go_on carries a stop request past all of them.
    if (go_on && !bothDone())
        go_on = bootstrapFromFile(b);
    if (go_on && !bothDone() && !b->builtInHost.empty()) {
        cx_ninf(kName, "Attempting bootstrap from %s", b->builtInHost.c_str());
        char portText[8];
        cx_snprintf(portText, sizeof(portText), "%d", kBuiltInPort);
        for (int i = 0; go_on && i < 6; ++i) {
            // Waits 20 to 60 seconds before each of the six tries, which gives earlier pings time
            // to be answered and may make the lookup needless.
            go_on = nap(b, 40);
            if (!go_on || bothDone())
                break;
            go_on = bootstrapFrom(b, b->builtInHost.c_str(), portText);
        }
    }
    b->nodes.clear();
    b->nodes6.clear();
    cx_ndbg(kName, "Finished bootstrapping");
}

void stopBootstrap() {
    Bootstrap* b = g_bootstrap;
    if (b == nullptr)
        return;
    {
        // The flag is set under the mutex so that nap cannot miss the wakeup between testing the
        // flag and starting to wait.
        std::lock_guard<std::mutex> lock(b->mutex);
        b->stop = true;
    }
    b->wake.notify_all();
    // The thread uses b until it returns, so the join must come before the delete. A name lookup
    // in progress holds up the join until it finishes.
    if (b->thread.joinable())
        b->thread.join();
    g_bootstrap = nullptr;
    delete b;
}

// ---- dht.dat -----------------------------------------------------------------------------------

std::string configFile(const cx_session* session, const char* name) {
    return std::string(cx_sessionGetConfigDir(&session->dirs)) + "/" + name;
}

void loadState(cx_session* session, Bootstrap* b, bool* haveId) {
    *haveId = false;
    cx_benc benc;
    if (cx_bencLoadFile(&benc, CX_FMT_BENC, configFile(session, "dht.dat").c_str()) != 0)
        return;
    const uint8_t* raw = nullptr;
    size_t len = 0;
    // An id of any other length is ignored; haveId then stays false and cx_dhtInit makes a new
    // one.
    if (cx_bencDictFindRaw(&benc, "id", &raw, &len) && len == 20) {
        memcpy(myid, raw, 20);
        *haveId = true;
    }
    // The length check ensures whole entries, which the offsets in pingCompact depend on. A list
    // for a family without a socket is not loaded. The data is copied because raw points into
    // benc, which is freed below.
    if (session->udp_socket >= 0 && cx_bencDictFindRaw(&benc, "nodes", &raw, &len) && len % 6 == 0)
        b->nodes.assign(reinterpret_cast<const char*>(raw), len);
    if (session->udp6_socket >= 0 && cx_bencDictFindRaw(&benc, "nodes6", &raw, &len) &&
        len % 18 == 0)
        b->nodes6.assign(reinterpret_cast<const char*>(raw), len);
    cx_bencFree(&benc);
}

void saveState(cx_session* session) {
    int count = 0;
    const cx_dht_status status = getstatus(session, AF_INET, &count);
    // The IPv4 status decides alone. When it is not good enough the function leaves the existing
    // dht.dat as it is, so a thin table does not replace a fuller one.
    if (status != CX_DHT_FIREWALLED && status != CX_DHT_GOOD) {
        cx_ninf(kName, "Not saving nodes, DHT not ready");
        return;
    }
    std::vector<sockaddr_in> sins(kMaxSavedNodes);
    std::vector<sockaddr_in6> sins6(kMaxSavedNodes);
    int num = kMaxSavedNodes;
    int num6 = kMaxSavedNodes;
    // The counts go in as the capacity of the arrays and come back as the number of nodes filled
    // in.
    dht_get_nodes(sins.data(), &num, sins6.data(), &num6);
    cx_ninf(kName, "Saving %d (%d + %d) nodes", num + num6, num, num6);
    std::string compact;
    for (int i = 0; i < num; ++i) {
        compact.append(reinterpret_cast<const char*>(&sins[i].sin_addr), 4);
        compact.append(reinterpret_cast<const char*>(&sins[i].sin_port), 2);
    }
    std::string compact6;
    for (int i = 0; i < num6; ++i) {
        compact6.append(reinterpret_cast<const char*>(&sins6[i].sin6_addr), 16);
        compact6.append(reinterpret_cast<const char*>(&sins6[i].sin6_port), 2);
    }
    cx_benc benc;
    // The same keys and packed layout that loadState reads; 300 IPv4 nodes take 1800 bytes. An
    // empty list is left out.
    cx_bencInitDict(&benc, 3);
    cx_bencDictAddRaw(&benc, "id", myid, 20);
    if (num > 0)
        cx_bencDictAddRaw(&benc, "nodes", compact.data(), compact.size());
    if (num6 > 0)
        cx_bencDictAddRaw(&benc, "nodes6", compact6.data(), compact6.size());
    cx_bencToFile(&benc, CX_FMT_BENC, configFile(session, "dht.dat").c_str());
    cx_bencFree(&benc);
}

// ---- the node's events -------------------------------------------------------------------------

bool mayUseDHT(const cx_torrent* tor) {
    return cx_sessionAllowsDHT(tor->session) && !tor->info.isPrivate;
}

// Unpacks the compact addresses of a search result and offers each to the peer manager, with DHT
// as their source. The unpacked array is owned here and freed after the loop.
void addPeers(cx_torrent* tor, int event, const void* data, size_t len) {
    size_t count = 0;
    cx_pex* pex = event == DHT_EVENT_VALUES
                      ? cx_peerMgrCompactToPex(data, len, nullptr, 0, &count)
                      : cx_peerMgrCompact6ToPex(data, len, nullptr, 0, &count);
    for (size_t i = 0; i < count; ++i)
        cx_peerMgrAddPex(tor, CX_PEER_FROM_DHT, &pex[i], -1);
    cx_free(pex);
    cx_msg_at_level(CX_MSG_DBG, cx_torrentName(tor), "Learned %d %s peers from DHT",
                    static_cast<int>(count), event == DHT_EVENT_VALUES6 ? "IPv6" : "IPv4");
}

void callback(void* closure, int event, const unsigned char* info_hash, const void* data,
              size_t data_len) {
    auto* session = static_cast<cx_session*>(closure);
    // Relies on the event constants being numbered in sequence, with the IPv6 end of search as the
    // last one handled.
    if (event == DHT_EVENT_NONE || event > DHT_EVENT_SEARCH_DONE6)
        return;
    SessionLock lock(session);
    // The torrent may have been removed since its search began, so null is normal here. mayUseDHT
    // is asked again below because the settings may have changed meanwhile.
    cx_torrent* tor = cx_torrentFindFromHash(session, info_hash);
    if (tor != nullptr && (event == DHT_EVENT_VALUES || event == DHT_EVENT_VALUES6)) {
        if (mayUseDHT(tor))
            addPeers(tor, event, data, data_len);
    } else if (tor != nullptr) {
        const bool six = event == DHT_EVENT_SEARCH_DONE6;
        cx_msg_at_level(CX_MSG_INF, cx_torrentName(tor), "%s DHT announce done",
                        six ? "IPv6" : "IPv4");
        (six ? tor->dhtAnnounce6InProgress : tor->dhtAnnounceInProgress) = false;
    }
}

// The event made by evtimer_new fires once, so cx_dhtCallback has to arm it again after each run.
// Once cx_dhtUninit has cleared the timer this does nothing.
void armTimer(time_t seconds) {
    if (dht_timer != nullptr)
        cx_timerAdd(dht_timer, static_cast<int>(seconds), cx_cryptoWeakRandInt(1000000));
}

// A timer tick is cx_dhtCallback without a packet.
void timerCallback(evutil_socket_t /*fd*/, short /*what*/, void* vsession) {
    cx_dhtCallback(nullptr, 0, nullptr, 0, static_cast<cx_session*>(vsession));
}

}  // namespace

// ---- what the node asks of its host ------------------------------------------------------------

void dht_hash(void* hash_return, int hash_size, const void* v1, int len1, const void* v2, int len2,
              const void* v3, int len3) {
    uint8_t sha[20];
    cx_sha1(sha, v1, len1, v2, len2, v3, len3, nullptr);
    if (hash_size <= 0)
        return;
    // Fits the 20-byte digest to the size asked for: a size of 8 gets its first 8 bytes, a size of
    // 32 gets all 20 followed by 12 zeros.
    memset(hash_return, 0, static_cast<size_t>(hash_size));
    memcpy(hash_return, sha, std::min<size_t>(20, static_cast<size_t>(hash_size)));
}

int dht_random_bytes(void* buf, size_t size) {
    cx_cryptoRandBuf(buf, size);
    return static_cast<int>(size);
}

// Returning 0 tells the node that no address is blacklisted.
int dht_blacklisted(const struct sockaddr* /*sa*/, int /*salen*/) {
    return 0;
}

// ---- the session's side ------------------------------------------------------------------------

int cx_dhtInit(cx_session* session) {
    // The node keeps its state in globals, so one session at a time can run it; a second init is
    // refused.
    if (g_session.load() != nullptr)
        return -1;
    cx_ndbg(kName, "Initializing DHT");
    if (getenv("CX_DHT_VERBOSE") != nullptr)
        dht_debug = stderr;
    auto* b = new Bootstrap;
    b->session = session;
    bool haveId = false;
    loadState(session, b, &haveId);
    if (haveId) {
        cx_ninf(kName, "Reusing old id");
    } else {
        cx_ninf(kName, "Generating new id");
        cx_cryptoRandBuf(myid, 20);
    }
    // On failure neither the thread nor the timer exists yet and g_session is still null, so
    // deleting b is all the cleanup needed.
    if (dht_init(session->udp_socket, session->udp6_socket, myid, nullptr) < 0) {
        cx_ndbg(kName, "DHT initialization failed (errno = %d)", errno);
        delete b;
        return -1;
    }
    // Must come before the thread starts. The atomics hold "stopped" until now, which familyDone
    // counts as done, so the thread could end without pinging anyone.
    refreshStatus(session);
    // Also needed before the thread starts, as dht_bootstrap returns at once when g_session is not
    // its session.
    g_session.store(session);
    b->bootstrapFile = configFile(session, "dht.bootstrap");
    b->builtInHost = cx_sessionGetDHTBootstrapHost(session);
    g_bootstrap = b;
    b->thread = std::thread(dht_bootstrap, b);
    dht_timer = evtimer_new(session->event_base, timerCallback, session);
    armTimer(0);
    cx_ndbg(kName, "DHT initialized");
    return 1;
}

void cx_dhtUninit(cx_session* session) {
    if (session == nullptr || g_session.load() != session)
        return;
    cx_ndbg(kName, "Uninitializing DHT");
    // The timer goes first so that no tick runs during the teardown. The bootstrap thread is then
    // joined, and the queue is cleared after that, when the thread can add no more.
    if (dht_timer != nullptr) {
        event_free(dht_timer);
        dht_timer = nullptr;
    }
    stopBootstrap();
    forgetPings();
    // Needs the node's table and the session's sockets, so it has to run before dht_uninit and
    // before the sockets are closed.
    saveState(session);
    dht_uninit();
    g_status[0].store(CX_DHT_STOPPED);
    g_status[1].store(CX_DHT_STOPPED);
    cx_ndbg(kName, "Done uninitializing DHT");
    g_session.store(nullptr);
}

bool cx_dhtEnabled(const cx_session* session) {
    return session != nullptr && g_session.load() == session;
}

cx_port cx_dhtPort(const cx_session* session) {
    // The port is returned in network byte order, or as 0 when the node is not running.
    return cx_dhtEnabled(session) ? htons(static_cast<uint16_t>(session->udp_port)) : 0;
}

cx_dht_status cx_dhtStatus(cx_session* session, int af, int* nodes_return) {
    int count = 0;
    cx_dht_status status = CX_DHT_STOPPED;
    if (cx_dhtEnabled(session) && (af == AF_INET || af == AF_INET6)) {
        // The event thread may ask the node directly. Other threads get the values stored at the
        // last refreshStatus, which can lag behind a little.
        if (cx_amInEventThread(session)) {
            status = getstatus(session, af, &count);
        } else {
            status = static_cast<cx_dht_status>(g_status[familyIndex(af)].load());
            count = g_count[familyIndex(af)].load();
        }
    }
    if (nodes_return != nullptr)
        *nodes_return = count;
    return status;
}

const char* cx_dhtPrintableStatus(int status) {
    switch (status) {
        case CX_DHT_STOPPED:
            return "stopped";
        case CX_DHT_BROKEN:
            return "broken";
        case CX_DHT_POOR:
            return "poor";
        case CX_DHT_FIREWALLED:
            return "firewalled";
        case CX_DHT_GOOD:
            return "good";
        default:
            return "???";
    }
}

// Returns 1 when a ping was sent or queued, which does not mean that the node answered. The port
// must already be in network byte order, as it is copied straight into the socket address.
int cx_dhtAddNode(cx_session* session, const cx_address* address, cx_port port, bool bootstrap) {
    if (!cx_dhtEnabled(session))
        return 0;
    sockaddr_storage ss{};
    socklen_t len = 0;
    int af = 0;
    if (address->type == CX_AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = af = AF_INET;
        sin->sin_addr = address->addr.addr4;
        sin->sin_port = port;
        len = sizeof(*sin);
    } else if (address->type == CX_AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = af = AF_INET6;
        sin6->sin6_addr = address->addr.addr6;
        sin6->sin6_port = port;
        len = sizeof(*sin6);
    } else {
        return 0;
    }
    // A node offered just for bootstrapping is not needed once its family is done.
    if (bootstrap && familyDone(af))
        return 0;
    if (cx_amInEventThread(session))
        dht_ping_node(reinterpret_cast<sockaddr*>(&ss), static_cast<int>(len));
    else
        handOverPing(session, reinterpret_cast<sockaddr*>(&ss), len);
    return 1;
}

// The result steers cx_dhtUpkeep: 0 means try again soon, anything else means wait the long
// interval. That covers -1 for a torrent that may not use DHT, and 1 both for a started search and
// for a family that is stopped.
int cx_dhtAnnounce(cx_torrent* tor, int af, bool announce) {
    if (!mayUseDHT(tor))
        return -1;
    cx_session* session = tor->session;
    int numnodes = 0;
    const cx_dht_status status = cx_dhtStatus(session, af, &numnodes);
    const char* family = af == AF_INET6 ? "IPv6" : "IPv4";
    if (status == CX_DHT_STOPPED)
        return 1;
    if (status == CX_DHT_BROKEN) {
        cx_msg_at_level(CX_MSG_DBG, cx_torrentName(tor), "%s DHT not ready (%s, %d nodes)", family,
                        cx_dhtPrintableStatus(status), numnodes);
        return 0;
    }
    // Port 0 makes dht_search look for peers without announcing us.
    const int port = announce ? cx_sessionGetPeerPort(session) : 0;
    if (dht_search(tor->info.hash, port, af, callback, session) < 0) {
        cx_msg_at_level(CX_MSG_ERR, cx_torrentName(tor),
                        "%s DHT announce failed (%s, %d nodes): %s", family,
                        cx_dhtPrintableStatus(status), numnodes, cx_strerror(errno));
        return 0;
    }
    cx_msg_at_level(CX_MSG_INF, cx_torrentName(tor), "Starting %s DHT announce (%s, %d nodes)",
                    family, cx_dhtPrintableStatus(status), numnodes);
    (af == AF_INET6 ? tor->dhtAnnounce6InProgress : tor->dhtAnnounceInProgress) = true;
    return 1;
}

void cx_dhtUpkeep(cx_session* session) {
    if (!cx_sessionAllowsDHT(session))
        return;
    const time_t now = cx_time();
    // Held for the whole walk, so the torrent list cannot change under it.
    SessionLock lock(session);
    for (cx_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next) {
        if (!tor->isRunning || !mayUseDHT(tor))
            continue;
        if (tor->dhtAnnounceAt <= now) {
            const int rc = cx_dhtAnnounce(tor, AF_INET, true);
            // After a nonzero result the next announce is 1500 to 1679 seconds away, after 0 just
            // 5 to 9. The random part keeps torrents from announcing in step. IPv6 below follows
            // the same rule on its own clock.
            tor->dhtAnnounceAt =
                now + (rc != 0 ? 1500 + cx_cryptoWeakRandInt(180) : 5 + cx_cryptoWeakRandInt(5));
        }
        if (tor->dhtAnnounce6At <= now) {
            const int rc = cx_dhtAnnounce(tor, AF_INET6, true);
            tor->dhtAnnounce6At =
                now + (rc != 0 ? 1500 + cx_cryptoWeakRandInt(180) : 5 + cx_cryptoWeakRandInt(5));
        }
    }
}

// Entry point for a received packet as well as for a timer tick, which passes a null buffer and
// length 0.
void cx_dhtCallback(const unsigned char* buf, int buflen, sockaddr* from, int fromlen,
                    cx_session* session) {
    if (!cx_dhtEnabled(session))
        return;
    time_t tosleep = 0;
    const int rc = dht_periodic(buf, buflen > 0 ? static_cast<size_t>(buflen) : 0, from, fromlen,
                                &tosleep, callback, session);
    // An interrupted call is repeated at once with a delay of 0; other errors wait a second so
    // that a lasting failure does not spin the event loop. On success dht_periodic has set the
    // delay itself.
    if (rc < 0) {
        if (errno == EINTR) {
            tosleep = 0;
        } else {
            cx_nerr(kName, "dht_periodic failed: %s", cx_strerror(errno));
            tosleep = 1;
        }
    }
    // Publishing the status after each run is what lets the bootstrap thread see progress and
    // stop.
    refreshStatus(session);
    armTimer(tosleep);
}
