/*
 * Turns a JSON body or a URL query into a request dict, looks its method up in a table, runs the
 * handler with the session locked and hands the reply as JSON to the caller's callback. Immediate
 * handlers fill a reply that requestExec sends and frees; deferred ones get an IdleData that owns
 * the reply until idleFunctionDone sends it, which can happen in a web callback after the request
 * dict is gone. Handlers return NULL for success or an error text that becomes "result". Torrents
 * are picked by getTorrents, and changes are reported to the session's client through notify.
 * torrent-get and session-get are driven by tables sorted by name.
 */
#include "libcorvex/rpcimpl.h"

#include <event2/buffer.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libcorvex/announcer.h"
#include "libcorvex/bencode.h"
#include "libcorvex/completion.h"
#include "libcorvex/crypto.h"
#include "libcorvex/formatter.h"
#include "libcorvex/json.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/metainfo.h"
#include "libcorvex/session.h"
#include "libcorvex/stats.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent-files.h"
#include "libcorvex/torrent-local.h"
#include "libcorvex/torrent-queue.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/torrent-magnet.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "libcorvex/web.h"

namespace {

const char MY_NAME[] = "RPC";
// One window for both the "recently-active" selection and the "removed" list of torrent-get, so
// that the two cover the same span. The bound is inclusive: with the clock at 1000, an activity at
// 940 is in and one at 939 is out. A client that polls less often than this can miss changes.
const int RECENTLY_ACTIVE_SECONDS = 60;
// Where port-test asks whether the peer port is reachable; the port is appended.
const char PORT_TEST_URL[] = "http://portcheck.corvex.invalid/";
// The most a downloaded blocklist may inflate to.
const size_t MAX_BLOCKLIST_BYTES = 256u * 1024 * 1024;
// The output chunk inflateBlocklist takes from zlib before each write. It bounds the memory used,
// not the size of the list.
const size_t INFLATE_BUFFER_BYTES = 131072;

// ---- replies -------------------------------------------------------------------------------

struct IdleData {
    // State of one deferred request, made by requestExec and deleted by idleFunctionDone. That
    // function must run exactly once for it: without it the client gets no reply and the memory
    // leaks, and a second call would use freed memory.
    cx_session* session;
    cx_benc response;
    // Points at the "arguments" dict inside response, so it holds only while response lives and
    // its children stay where they are.
    cx_benc* args_out;
    cx_rpc_response_func callback;
    void* callback_user_data;
};

// Takes the place of a NULL callback, so that the reply code needs no test for one. The request is
// still carried out and its reply dropped.
void noopResponse(cx_session*, struct evbuffer*, void*) {}

// The buffer belongs to this function and is freed as soon as callback returns, so a callback that
// needs the text later must copy or move it out. The response dict stays the caller's to free.
void sendReply(cx_session* session, cx_benc* response, cx_rpc_response_func callback,
               void* user_data) {
    struct evbuffer* buf = cx_bencToBuf(response, CX_FMT_JSON_LEAN);
    // When the dict can't be turned into text, the callback gets an empty buffer, so that its
    // owner still hears that the request has ended. If even that buffer can't be had, the callback
    // isn't called.
    if (buf == nullptr)
        buf = evbuffer_new();
    if (buf == nullptr)
        return;
    callback(session, buf, user_data);
    evbuffer_free(buf);
}

// Ends a deferred request: adds the result, sends the reply and frees both the reply and data.
// Neither data nor its args_out may be touched afterwards. The result text is needed only during
// the call, which is why callers free a formatted one after it.
void idleFunctionDone(IdleData* data, const char* result) {
    cx_bencDictAddStr(&data->response, "result", result != nullptr ? result : "success");
    sendReply(data->session, &data->response, data->callback, data->callback_user_data);
    cx_bencFree(&data->response);
    delete data;
}

// Reports an event to the session's client; tor is NULL for events of the whole session. Without a
// client function the answer is CX_RPC_OK, so nothing is held back. The answer matters to
// removeTorrents, while the other callers ignore it.
cx_rpc_callback_status notify(cx_session* session, cx_rpc_callback_type type, cx_torrent* tor) {
    if (session->rpc_func == nullptr)
        return CX_RPC_OK;
    return session->rpc_func(session, type, tor, session->rpc_func_user_data);
}

// ---- selecting torrents ----------------------------------------------------------------------

std::vector<cx_torrent*> allTorrents(cx_session* session) {
    // The pointers are collected before anything is done to them, so a caller can remove torrents
    // in its loop. Walking with cx_torrentNext at the same time would ask for the successor of a
    // torrent that is gone.
    std::vector<cx_torrent*> torrents;
    for (cx_torrent* tor = cx_torrentNext(session, nullptr); tor != nullptr;
         tor = cx_torrentNext(session, tor))
        torrents.push_back(tor);
    return torrents;
}

// Resolves one entry of "ids", an integer id or a hash string. An entry that matches no torrent is
// dropped without an error, so a request with a stale id still acts on the others.
void addTorrentOfNode(cx_session* session, cx_benc* node, std::vector<cx_torrent*>* torrents) {
    int64_t id = 0;
    const char* str = nullptr;
    cx_torrent* tor = nullptr;
    // The range is tested on the 64-bit value, before the cast: 4294967297 would otherwise be cut
    // to 1 and select a torrent the client never named.
    if (cx_bencIsInt(node) && cx_bencGetInt(node, &id))
        tor = id > 0 && id <= INT32_MAX ? cx_torrentFindFromId(session, static_cast<int>(id))
                                        : nullptr;
    else if (cx_bencGetStr(node, &str))
        tor = cx_torrentFindFromHashString(session, str);
    if (tor != nullptr)
        torrents->push_back(tor);
}

// An "ids" value of a type not listed selects nothing: a client that sends one must never act
// on every torrent.
std::vector<cx_torrent*> getTorrents(cx_session* session, cx_benc* args) {
    std::vector<cx_torrent*> torrents;
    cx_benc* ids = nullptr;
    const char* str = nullptr;
    int64_t id = 0;
    cx_benc* node = cx_bencDictFind(args, "ids");
    cx_benc* idNode = cx_bencDictFind(args, "id");
    // The forms are tried in turn: a list, a single integer, no "ids" at all, then a string. A
    // plain "id" counts only when "ids" is absent, so a request carrying both goes by "ids".
    if (cx_bencDictFindList(args, "ids", &ids)) {
        for (size_t i = 0, n = cx_bencListSize(ids); i < n; ++i)
            addTorrentOfNode(session, cx_bencListChild(ids, i), &torrents);
    } else if ((cx_bencIsInt(node) && cx_bencGetInt(node, &id)) ||
               (node == nullptr && cx_bencIsInt(idNode) && cx_bencGetInt(idNode, &id))) {
        // The integer is put in a node of its own so that it passes the same range test and lookup
        // as an entry of a list.
        cx_benc idNode;
        cx_bencInitInt(&idNode, id);
        addTorrentOfNode(session, &idNode, &torrents);
    } else if (node == nullptr) {
        // Reached with neither "ids" nor an integer "id": the request then means every torrent.
        // The test is on the key's absence, not on its type, so an "ids" that is, say, a dict
        // falls through and leaves the selection empty.
        torrents = allTorrents(session);
    } else if (cx_bencDictFindStr(args, "ids", &str)) {
        if (strcmp(str, "recently-active") == 0) {
            const time_t cutoff = cx_time() - RECENTLY_ACTIVE_SECONDS;
            for (cx_torrent* tor : allTorrents(session))
                if (tor->anyDate >= cutoff)
                    torrents.push_back(tor);
        } else if (cx_torrent* tor = cx_torrentFindFromHashString(session, str)) {
            torrents.push_back(tor);
        }
    }
    return torrents;
}

// ---- torrent status -----------------------------------------------------------------------

bool isRunningOrQueued(const cx_torrent* tor) {
    // A torrent waiting in a queue counts as started here, so that torrentStop also takes it out
    // of the queue.
    return tor->isRunning || cx_torrentIsQueued(tor);
}

// The torrent's 1-based place among the torrents waiting in a queue; -1 when it waits in none.
int activeQueuePosition(cx_session* session, const cx_torrent* tor) {
    // The place is found by counting the waiting torrents with a smaller queuePosition, which
    // closes the gaps left by torrents that don't wait: waiting ones at positions 2, 5 and 9 get
    // 1, 2 and 3. Each call walks the whole session, so asking for this field on all torrents
    // takes quadratic time.
    if (!cx_torrentIsQueued(tor))
        return -1;
    int ahead = 0;
    for (cx_torrent* t : allTorrents(session))
        if (cx_torrentIsQueued(t) && t->queuePosition < tor->queuePosition)
            ++ahead;
    return ahead + 1;
}

// Moves the link into a string so that the allocated text is freed here; no link gives the empty
// string.
std::string magnetLink(const cx_torrent* tor) {
    char* link = cx_torrentInfoGetMagnetLink(&tor->info);
    std::string text = link != nullptr ? link : "";
    cx_free(link);
    return text;
}

// The field is sent as text because JSON has no form for raw bytes. The bitfield and its encoding
// are both allocated by the calls below and freed here on all paths; no bitfield gives the empty
// string.
std::string piecesBase64(const cx_torrent* tor) {
    size_t byteCount = 0;
    uint8_t* raw = cx_cpCreatePieceBitfield(&tor->completion, &byteCount);
    std::string text;
    // The encoder takes its length as an int, so the size is tested before it is narrowed.
    if (raw != nullptr && byteCount > 0 && byteCount < INT32_MAX) {
        int len = 0;
        char* b64 = cx_base64_encode(raw, static_cast<int>(byteCount), &len);
        if (b64 != nullptr)
            text.assign(b64, static_cast<size_t>(len));
        cx_free(b64);
    }
    cx_free(raw);
    return text;
}

// A piece speed in KB/s as whole bytes per second.
int64_t speed_Bps(float KBps) {
    // Multiplied as double, since a float keeps only about seven digits and a fast rate in bytes
    // needs more. The fraction is cut off: 1.5 KB/s with a cx_speed_K of 1000 gives 1500.
    return static_cast<int64_t>(static_cast<double>(KBps) * cx_speed_K);
}

// One dict per connected peer.
void addPeers(cx_benc* d, const char* key, const cx_torrent* tor) {
    // The array from cx_torrentPeers is freed only after the last dict is filled, since the texts
    // are read out of it. The 16 places reserved per peer match the 16 keys written below, so a
    // new key should raise that number.
    int count = 0;
    cx_peer_stat* peers = cx_torrentPeers(tor, &count);
    cx_benc* list = cx_bencDictAddList(d, key, static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const cx_peer_stat& p = peers[i];
        cx_benc* e = cx_bencListAddDict(list, 16);
        cx_bencDictAddStr(e, "address", p.addr);
        cx_bencDictAddStr(e, "clientName", p.client);
        cx_bencDictAddBool(e, "clientIsChoked", p.clientIsChoked);
        cx_bencDictAddBool(e, "clientIsInterested", p.clientIsInterested);
        cx_bencDictAddStr(e, "flagStr", p.flagStr);
        cx_bencDictAddBool(e, "isDownloadingFrom", p.isDownloadingFrom);
        cx_bencDictAddBool(e, "isEncrypted", p.isEncrypted);
        cx_bencDictAddBool(e, "isIncoming", p.isIncoming);
        cx_bencDictAddBool(e, "isUploadingTo", p.isUploadingTo);
        cx_bencDictAddBool(e, "isUTP", p.isUTP);
        cx_bencDictAddBool(e, "peerIsChoked", p.peerIsChoked);
        cx_bencDictAddBool(e, "peerIsInterested", p.peerIsInterested);
        cx_bencDictAddInt(e, "port", p.port);
        cx_bencDictAddReal(e, "progress", p.progress);
        cx_bencDictAddInt(e, "rateToClient",
                          static_cast<int64_t>(p.rateToClient_KBps * cx_speed_K));
        cx_bencDictAddInt(e, "rateToPeer", static_cast<int64_t>(p.rateToPeer_KBps * cx_speed_K));
    }
    cx_torrentPeersFree(peers, count);
}

// The peer sources of "peersFrom" and their slots in the status snapshot.
struct PeerSource {
    const char* key;
    int index;
};
const PeerSource kPeerSources[] = {{"fromIncoming", 0}, {"fromLpd", 1}, {"fromTracker", 2},
                                   {"fromDht", 3},      {"fromPex", 4}, {"fromCache", 5},
                                   {"fromLtep", 6}};
// Stops the build when a peer source is added without a row above; writePeersFrom sizes its dict
// by the same constant.
static_assert(sizeof(kPeerSources) / sizeof(kPeerSources[0]) == CX_PEER_FROM__MAX);

void addTrackerStats(cx_benc* d, const char* key, const cx_torrent* tor) {
    int count = 0;
    cx_tracker_stat* stats = cx_torrentTrackers(tor, &count);
    cx_benc* list = cx_bencDictAddList(d, key, static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const cx_tracker_stat* st = &stats[i];
        // 26 is the number of keys written for each tracker and should follow them when one is
        // added.
        cx_benc* t = cx_bencListAddDict(list, 26);
        cx_bencDictAddStr(t, "announce", st->announce);
        cx_bencDictAddInt(t, "announceState", st->announceState);
        cx_bencDictAddInt(t, "downloadCount", st->downloadCount);
        cx_bencDictAddBool(t, "hasAnnounced", st->hasAnnounced);
        cx_bencDictAddBool(t, "hasScraped", st->hasScraped);
        cx_bencDictAddStr(t, "host", st->host);
        cx_bencDictAddInt(t, "id", st->id);
        cx_bencDictAddBool(t, "isBackup", st->isBackup);
        cx_bencDictAddInt(t, "lastAnnouncePeerCount", st->lastAnnouncePeerCount);
        cx_bencDictAddStr(t, "lastAnnounceResult", st->lastAnnounceResult);
        cx_bencDictAddInt(t, "lastAnnounceStartTime", st->lastAnnounceStartTime);
        cx_bencDictAddBool(t, "lastAnnounceSucceeded", st->lastAnnounceSucceeded);
        cx_bencDictAddInt(t, "lastAnnounceTime", st->lastAnnounceTime);
        cx_bencDictAddBool(t, "lastAnnounceTimedOut", st->lastAnnounceTimedOut);
        cx_bencDictAddStr(t, "lastScrapeResult", st->lastScrapeResult);
        cx_bencDictAddInt(t, "lastScrapeStartTime", st->lastScrapeStartTime);
        cx_bencDictAddBool(t, "lastScrapeSucceeded", st->lastScrapeSucceeded);
        cx_bencDictAddInt(t, "lastScrapeTime", st->lastScrapeTime);
        // Sent as 0 or 1, while lastAnnounceTimedOut is sent as a boolean. The type is part of
        // what clients read, so making the two alike would change the protocol.
        cx_bencDictAddInt(t, "lastScrapeTimedOut", st->lastScrapeTimedOut ? 1 : 0);
        cx_bencDictAddInt(t, "leecherCount", st->leecherCount);
        cx_bencDictAddInt(t, "nextAnnounceTime", st->nextAnnounceTime);
        cx_bencDictAddInt(t, "nextScrapeTime", st->nextScrapeTime);
        cx_bencDictAddStr(t, "scrape", st->scrape);
        cx_bencDictAddInt(t, "scrapeState", st->scrapeState);
        cx_bencDictAddInt(t, "seederCount", st->seederCount);
        cx_bencDictAddInt(t, "tier", st->tier);
    }
    cx_torrentTrackersFree(stats, count);
}

// Text the session or a torrent may not have (an owner, a folder, a script): "" when none.
const char* textOrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// One walk serves four fields, with key choosing the shape: dicts for "files" and "fileStats",
// bare numbers for "priorities" and "wanted". Each branch adds exactly one entry per file, so
// entry i is file i in all four lists and clients can match them by index.
void addFileLists(cx_benc* d, const char* key, const cx_torrent* tor) {
    const cx_info* inf = &tor->info;
    cx_benc* list = cx_bencDictAddList(d, key, inf->fileCount);
    cx_file_index_t statCount = 0;
    cx_file_stat* stats = cx_torrentFiles(tor, &statCount);
    // The stats may be missing or shorter than the file list of the metainfo. Such a file reports
    // 0 bytes, where an unchecked index would read past the array.
    auto completed = [&](cx_file_index_t i) -> int64_t {
        return stats != nullptr && i < statCount ? static_cast<int64_t>(stats[i].bytesCompleted)
                                                 : 0;
    };
    for (cx_file_index_t i = 0; i < inf->fileCount; ++i) {
        const cx_file* f = &inf->files[i];
        if (strcmp(key, "files") == 0) {
            cx_benc* e = cx_bencListAddDict(list, 3);
            cx_bencDictAddInt(e, "bytesCompleted", completed(i));
            cx_bencDictAddInt(e, "length", static_cast<int64_t>(f->length));
            cx_bencDictAddStr(e, "name", f->name);
        } else if (strcmp(key, "fileStats") == 0) {
            cx_benc* e = cx_bencListAddDict(list, 3);
            cx_bencDictAddInt(e, "bytesCompleted", completed(i));
            cx_bencDictAddInt(e, "priority", f->priority);
            cx_bencDictAddBool(e, "wanted", f->dnd == 0);
        } else if (strcmp(key, "priorities") == 0) {
            cx_bencListAddInt(list, f->priority);
        } else {  // "wanted": integers, not booleans
            cx_bencListAddInt(list, f->dnd == 0 ? 1 : 0);
        }
    }
    cx_torrentFilesFree(stats);
}

// What a field's writer reads: the torrent, its status snapshot and the reply dict.
struct Field {
    cx_session* session;
    cx_torrent* tor;
    // Refers to the copy held by addInfo, so a Field must not outlive the call it was built for.
    const cx_stat& st;
    const cx_info* inf;
    cx_benc* d;
    const char* k;  // the field's name, its key in the reply
};

// Falls back to the torrent's own name when no data name is set or it is empty. addTorrentImpl
// stores the "address" of the request as that data name, and an empty text when the request had
// none.
void writeAddress(const Field& f) {
    const char* address = textOrEmpty(cx_torrentGetDataName(f.tor));
    cx_bencDictAddStr(f.d, f.k, *address != '\0' ? address : cx_torrentName(f.tor));
}

void writeFileLists(const Field& f) {
    addFileLists(f.d, f.k, f.tor);
}

// Serves both "maxConnectedPeers" and "peer-limit", two names for one value, so that they can't
// drift apart.
void writePeerLimit(const Field& f) {
    cx_bencDictAddInt(f.d, f.k, cx_torrentGetPeerLimit(f.tor));
}

void writePeersFrom(const Field& f) {
    cx_benc* from = cx_bencDictAddDict(f.d, f.k, CX_PEER_FROM__MAX);
    for (const PeerSource& source : kPeerSources)
        cx_bencDictAddInt(from, source.key, f.st.peersFrom[source.index]);
}

void writeTrackers(const Field& f) {
    cx_benc* list = cx_bencDictAddList(f.d, f.k, static_cast<size_t>(f.inf->trackerCount));
    for (int i = 0; i < f.inf->trackerCount; ++i) {
        cx_benc* t = cx_bencListAddDict(list, 4);
        cx_bencDictAddStr(t, "announce", f.inf->trackers[i].announce);
        cx_bencDictAddInt(t, "id", f.inf->trackers[i].id);
        // A tracker without a scrape URL still gets the key, with an empty text, so clients see
        // the same four keys for each tracker.
        cx_bencDictAddStr(t, "scrape",
                          f.inf->trackers[i].scrape != nullptr ? f.inf->trackers[i].scrape : "");
        cx_bencDictAddInt(t, "tier", f.inf->trackers[i].tier);
    }
}

void writeWebseeds(const Field& f) {
    cx_benc* list = cx_bencDictAddList(f.d, f.k, static_cast<size_t>(f.inf->webseedCount));
    for (int i = 0; i < f.inf->webseedCount; ++i)
        cx_bencListAddStr(list, f.inf->webseeds[i]);
}

// A row of the field table. The writers are plain function pointers, which lambdas without
// captures convert to; a capture would no longer fit, and the table could not be built and checked
// at compile time.
struct FieldWriter {
    std::string_view name;
    void (*write)(const Field& f);
};

// torrent-get's fields, sorted by name for the binary search.
constexpr FieldWriter kFieldWriters[] = {
    {"activityDate", [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.st.activityDate); }},
    {"addedDate", [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.st.addedDate); }},
    {"address", writeAddress},
    {"bandwidthPriority",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, cx_torrentGetPriority(f.tor)); }},
    {"comment",
     [](const Field& f) {
         // A text missing from the metainfo is NULL and goes out as "", so the key that the client
         // asked for is present in either case. The creator and the torrent file path below follow
         // the same rule.
         cx_bencDictAddStr(f.d, f.k, f.inf->comment != nullptr ? f.inf->comment : "");
     }},
    {"corruptEver",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, static_cast<int64_t>(f.st.corruptEver)); }},
    {"creator",
     [](const Field& f) {
         cx_bencDictAddStr(f.d, f.k, f.inf->creator != nullptr ? f.inf->creator : "");
     }},
    {"dateCreated", [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.inf->dateCreated); }},
    {"desiredAvailable",
     [](const Field& f) {
         cx_bencDictAddInt(f.d, f.k, static_cast<int64_t>(f.st.desiredAvailable));
     }},
    {"doneDate", [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.st.doneDate); }},
    {"downloadDir",
     [](const Field& f) { cx_bencDictAddStr(f.d, f.k, cx_torrentGetDownloadDir(f.tor)); }},
    {"downloadLimit",
     [](const Field& f) {
         cx_bencDictAddInt(f.d, f.k, cx_torrentGetSpeedLimit_KBps(f.tor, CX_DOWN));
     }},
    {"downloadLimited",
     [](const Field& f) {
         cx_bencDictAddBool(f.d, f.k, cx_torrentUsesSpeedLimit(f.tor, CX_DOWN));
     }},
    {"downloadedEver",
     [](const Field& f) {
         cx_bencDictAddInt(f.d, f.k, static_cast<int64_t>(f.st.downloadedEver));
     }},
    {"error", [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.st.error); }},
    {"errorString", [](const Field& f) { cx_bencDictAddStr(f.d, f.k, f.st.errorString); }},
    {"eta", [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.st.eta); }},
    {"fileStats", writeFileLists},
    {"files", writeFileLists},
    {"hashString", [](const Field& f) { cx_bencDictAddStr(f.d, f.k, f.inf->hashString); }},
    {"haveUnchecked",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, static_cast<int64_t>(f.st.haveUnchecked)); }},
    {"haveValid",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, static_cast<int64_t>(f.st.haveValid)); }},
    {"honorsSessionLimits",
     [](const Field& f) { cx_bencDictAddBool(f.d, f.k, cx_torrentUsesSessionLimits(f.tor)); }},
    {"id", [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.st.id); }},
    {"isFinished", [](const Field& f) { cx_bencDictAddBool(f.d, f.k, f.st.finished); }},
    {"isPrivate", [](const Field& f) { cx_bencDictAddBool(f.d, f.k, f.inf->isPrivate); }},
    {"isStalled", [](const Field& f) { cx_bencDictAddBool(f.d, f.k, f.st.isStalled); }},
    {"leftUntilDone",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, static_cast<int64_t>(f.st.leftUntilDone)); }},
    {"magnetLink", [](const Field& f) { cx_bencDictAddStr(f.d, f.k, magnetLink(f.tor).c_str()); }},
    {"manualAnnounceTime",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.st.manualAnnounceTime); }},
    {"maxConnectedPeers", writePeerLimit},
    {"metadataPercentComplete",
     [](const Field& f) { cx_bencDictAddReal(f.d, f.k, f.st.metadataPercentComplete); }},
    {"name", [](const Field& f) { cx_bencDictAddStr(f.d, f.k, cx_torrentName(f.tor)); }},
    {"peer-limit", writePeerLimit},
    {"peers", [](const Field& f) { addPeers(f.d, f.k, f.tor); }},
    {"peersConnected", [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.st.peersConnected); }},
    {"peersFrom", writePeersFrom},
    {"peersGettingFromUs",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.st.peersGettingFromUs); }},
    {"peersSendingToUs",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.st.peersSendingToUs); }},
    {"percentDone", [](const Field& f) { cx_bencDictAddReal(f.d, f.k, f.st.percentDone); }},
    {"pieceCount", [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.inf->pieceCount); }},
    {"pieceSize", [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.inf->pieceSize); }},
    {"pieces", [](const Field& f) { cx_bencDictAddStr(f.d, f.k, piecesBase64(f.tor).c_str()); }},
    {"priorities", writeFileLists},
    {"queuePosition", [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.st.queuePosition); }},
    {"queuePosition_active",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, activeQueuePosition(f.session, f.tor)); }},
    {"rateDownload",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, speed_Bps(f.st.pieceDownloadSpeed_KBps)); }},
    {"rateUpload",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, speed_Bps(f.st.pieceUploadSpeed_KBps)); }},
    {"recheckProgress", [](const Field& f) { cx_bencDictAddReal(f.d, f.k, f.st.recheckProgress); }},
    {"secondsDownloading",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.st.secondsDownloading); }},
    {"secondsSeeding", [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.st.secondsSeeding); }},
    {"seedIdleLimit",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, cx_torrentGetIdleLimit(f.tor)); }},
    {"seedIdleMode",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, cx_torrentGetIdleMode(f.tor)); }},
    {"seedRatioLimit",
     [](const Field& f) { cx_bencDictAddReal(f.d, f.k, cx_torrentGetRatioLimit(f.tor)); }},
    {"seedRatioMode",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, cx_torrentGetRatioMode(f.tor)); }},
    {"sizeWhenDone",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, static_cast<int64_t>(f.st.sizeWhenDone)); }},
    {"startDate", [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.st.startDate); }},
    {"status", [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.st.activity); }},
    {"torrentFile",
     [](const Field& f) {
         cx_bencDictAddStr(f.d, f.k, f.inf->torrent != nullptr ? f.inf->torrent : "");
     }},
    {"totalSize",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, static_cast<int64_t>(f.inf->totalSize)); }},
    {"trackerStats", [](const Field& f) { addTrackerStats(f.d, f.k, f.tor); }},
    {"trackers", writeTrackers},
    {"uploadLimit",
     [](const Field& f) {
         cx_bencDictAddInt(f.d, f.k, cx_torrentGetSpeedLimit_KBps(f.tor, CX_UP));
     }},
    {"uploadLimited",
     [](const Field& f) { cx_bencDictAddBool(f.d, f.k, cx_torrentUsesSpeedLimit(f.tor, CX_UP)); }},
    {"uploadRatio", [](const Field& f) { cx_bencDictAddReal(f.d, f.k, f.st.ratio); }},
    {"uploadedEver",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, static_cast<int64_t>(f.st.uploadedEver)); }},
    {"user-name",
     [](const Field& f) {
         cx_bencDictAddStr(f.d, f.k, textOrEmpty(cx_torrentGetUserName(f.tor)));
     }},
    {"wanted", writeFileLists},
    {"webseeds", writeWebseeds},
    {"webseedsSendingToUs",
     [](const Field& f) { cx_bencDictAddInt(f.d, f.k, f.st.webseedsSendingToUs); }},
};
// A row put in the wrong place stops the build; without the check the binary search would quietly
// miss fields. The order is by byte value: "-" comes before letters and capitals before small
// letters, so "peer-limit" stands before "peers" and "uploadRatio" before "uploadedEver".
static_assert(std::is_sorted(std::begin(kFieldWriters), std::end(kFieldWriters),
                             [](const FieldWriter& a, const FieldWriter& b) {
                                 return a.name < b.name;
                             }));

// Adds one field; false for a name that is not a field.
bool addField(cx_session* session, cx_torrent* tor, const cx_stat& st, cx_benc* d,
              const std::string& key) {
    // Finds the first row not less than key, which need not be equal to it: "nam" lands on "name".
    // Hence the comparison that follows, along with the test for the end of the table.
    const auto* row = std::lower_bound(
        std::begin(kFieldWriters), std::end(kFieldWriters), key,
        [](const FieldWriter& w, const std::string& name) { return w.name < name; });
    if (row == std::end(kFieldWriters) || row->name != key)
        return false;
    row->write(Field{session, tor, st, &tor->info, d, key.c_str()});
    return true;
}

// Writes the requested fields of one torrent into d. Entries that aren't strings and names that
// aren't in the table are skipped without an error, so a client learns of an unknown field only by
// its absence.
void addInfo(cx_session* session, cx_torrent* tor, cx_benc* d, cx_benc* fields) {
    const size_t n = cx_bencListSize(fields);
    if (n == 0)
        return;
    // Copied once per torrent, so that all its fields come from one moment even if a writer causes
    // the snapshot behind the pointer to be refreshed. The early return above saves this work when
    // no field was asked for.
    const cx_stat st = *cx_torrentStat(tor);
    for (size_t i = 0; i < n; ++i) {
        const char* key = nullptr;
        if (cx_bencGetStr(cx_bencListChild(fields, i), &key))
            addField(session, tor, st, d, key);
    }
}

// ---- torrent methods -------------------------------------------------------------------------

typedef const char* (*Handler)(cx_session* session, cx_benc* args_in, cx_benc* args_out,
                               IdleData* idle_data);

// Running torrents are passed over, so the client is told only of those this request acted on.
const char* torrentStart(cx_session* session, cx_benc* args_in, cx_benc*, IdleData*) {
    for (cx_torrent* tor : getTorrents(session, args_in)) {
        if (!tor->isRunning) {
            cx_torrentStart(tor);
            notify(session, CX_RPC_TORRENT_STARTED, tor);
        }
    }
    return nullptr;
}

// The test is on isRunning alone: a torrent that waits in a queue is not running, so it is still
// handed to cx_torrentStartNow.
const char* torrentStartNow(cx_session* session, cx_benc* args_in, cx_benc*, IdleData*) {
    for (cx_torrent* tor : getTorrents(session, args_in)) {
        if (!tor->isRunning) {
            cx_torrentStartNow(tor);
            notify(session, CX_RPC_TORRENT_STARTED, tor);
        }
    }
    return nullptr;
}

const char* torrentStop(cx_session* session, cx_benc* args_in, cx_benc*, IdleData*) {
    for (cx_torrent* tor : getTorrents(session, args_in)) {
        // A torrent being checked that would start afterwards is stopped too: it stays so.
        if (isRunningOrQueued(tor) || tor->startAfterVerify) {
            // Stopped at once rather than on a later pass, so a reply read right after the
            // request already shows it stopped.
            cx_torrentStop(tor);
            notify(session, CX_RPC_TORRENT_STOPPED, tor);
        }
    }
    return nullptr;
}

const char* torrentVerify(cx_session* session, cx_benc* args_in, cx_benc*, IdleData*) {
    for (cx_torrent* tor : getTorrents(session, args_in)) {
        cx_torrentVerify(tor);
        notify(session, CX_RPC_TORRENT_CHANGED, tor);
    }
    return nullptr;
}

// A torrent that can't be announced by hand at the moment is left out, and the reply is still a
// success.
const char* torrentReannounce(cx_session* session, cx_benc* args_in, cx_benc*, IdleData*) {
    for (cx_torrent* tor : getTorrents(session, args_in)) {
        if (cx_torrentCanManualUpdate(tor)) {
            cx_torrentManualUpdate(tor);
            notify(session, CX_RPC_TORRENT_CHANGED, tor);
        }
    }
    return nullptr;
}

// The client is told before the removal, while tor is still valid, and its answer can keep the
// torrent: CX_RPC_NOREMOVE is tested as a bit, so it may come combined with others. After
// cx_torrentRemove the pointer must not be used again.
void removeTorrents(cx_session* session, const std::vector<cx_torrent*>& torrents,
                    bool deleteData) {
    const cx_rpc_callback_type type =
        deleteData ? CX_RPC_TORRENT_TRASHING : CX_RPC_TORRENT_REMOVING;
    for (cx_torrent* tor : torrents) {
        const cx_rpc_callback_status status = notify(session, type, tor);
        if ((status & CX_RPC_NOREMOVE) == 0)
            cx_torrentRemove(tor, deleteData, nullptr);
    }
}

// Data stays on disk unless "delete-local-data" is true. An owner given in "user-name" selects
// torrents only when "ids" is absent. With neither, the choice falls to getTorrents, for which a
// request without any ids means every torrent.
const char* torrentRemove(cx_session* session, cx_benc* args_in, cx_benc*, IdleData*) {
    bool deleteData = false;
    cx_bencDictFindBool(args_in, "delete-local-data", &deleteData);
    const char* user = nullptr;
    std::vector<cx_torrent*> torrents;
    if (cx_bencDictFind(args_in, "ids") == nullptr &&
        cx_bencDictFindStr(args_in, "user-name", &user)) {
        // A torrent without an owner compares as "", so an empty "user-name" selects exactly the
        // torrents nobody is named for.
        for (cx_torrent* tor : allTorrents(session))
            if (strcmp(textOrEmpty(cx_torrentGetUserName(tor)), user) == 0)
                torrents.push_back(tor);
    } else {
        torrents = getTorrents(session, args_in);
    }
    removeTorrents(session, torrents, deleteData);
    return nullptr;
}

// The folder is judged before a torrent is touched, so a refusal leaves all of them in place. The
// outcome of the single moves isn't read here: success means that they were asked for.
const char* torrentSetLocation(cx_session* session, cx_benc* args_in, cx_benc*, IdleData*) {
    const char* location = nullptr;
    if (!cx_bencDictFindStr(args_in, "location", &location))
        return "no location";
    if (!cx_isSafeDataFolder(location))
        return "invalid argument";
    bool move = false;
    cx_bencDictFindBool(args_in, "move", &move);
    for (cx_torrent* tor : getTorrents(session, args_in)) {
        cx_torrentSetLocation(tor, location, move, nullptr, nullptr);
        notify(session, CX_RPC_TORRENT_MOVED, tor);
    }
    return nullptr;
}

// ---- queue -------------------------------------------------------------------------------

enum QueueMove { MOVE_TOP, MOVE_UP, MOVE_DOWN, MOVE_BOTTOM };

// The selection is handed over as one batch, because single moves would upset its order: taking A
// and then B to the top one by one leaves B above A. Each torrent is reported as changed and the
// queue once at the end, even for an empty selection.
const char* queueMoveCommon(cx_session* session, cx_benc* args_in, QueueMove how) {
    std::vector<cx_torrent*> torrents = getTorrents(session, args_in);
    const int n = static_cast<int>(torrents.size());
    if (how == MOVE_TOP)
        cx_torrentsQueueMoveTop(torrents.data(), n);
    else if (how == MOVE_UP)
        cx_torrentsQueueMoveUp(torrents.data(), n);
    else if (how == MOVE_DOWN)
        cx_torrentsQueueMoveDown(torrents.data(), n);
    else
        cx_torrentsQueueMoveBottom(torrents.data(), n);
    for (cx_torrent* tor : torrents)
        notify(session, CX_RPC_TORRENT_CHANGED, tor);
    notify(session, CX_RPC_SESSION_QUEUE_POSITIONS_CHANGED, nullptr);
    return nullptr;
}

const char* queueMoveTop(cx_session* s, cx_benc* a, cx_benc*, IdleData*) {
    return queueMoveCommon(s, a, MOVE_TOP);
}
const char* queueMoveUp(cx_session* s, cx_benc* a, cx_benc*, IdleData*) {
    return queueMoveCommon(s, a, MOVE_UP);
}
const char* queueMoveDown(cx_session* s, cx_benc* a, cx_benc*, IdleData*) {
    return queueMoveCommon(s, a, MOVE_DOWN);
}
const char* queueMoveBottom(cx_session* s, cx_benc* a, cx_benc*, IdleData*) {
    return queueMoveCommon(s, a, MOVE_BOTTOM);
}

// ---- torrent-get -----------------------------------------------------------------------------

const char* torrentGet(cx_session* session, cx_benc* args_in, cx_benc* args_out, IdleData*) {
    const std::vector<cx_torrent*> torrents = getTorrents(session, args_in);
    cx_benc* list = cx_bencDictAddList(args_out, "torrents", torrents.size());
    const char* ids = nullptr;
    // Torrents that were removed can't show up in the selection, so for "recently-active" their
    // ids are listed separately. Other selections get no "removed" key.
    if (cx_bencDictFindStr(args_in, "ids", &ids) && strcmp(ids, "recently-active") == 0) {
        const time_t now = cx_time();
        cx_benc* removed = cx_bencDictAddList(args_out, "removed", 0);
        for (size_t i = 0, n = cx_bencListSize(&session->removedTorrents); i < n; ++i) {
            cx_benc* d = cx_bencListChild(&session->removedTorrents, i);
            int64_t date = 0;
            int64_t id = 0;
            // An entry without a date or without an id is skipped. The age test is the one
            // getTorrents applies to anyDate, so a removed torrent stays listed for as long as an
            // active one would.
            if (cx_bencDictFindInt(d, "date", &date) && date >= now - RECENTLY_ACTIVE_SECONDS &&
                cx_bencDictFindInt(d, "id", &id))
                cx_bencListAddInt(removed, id);
        }
    }
    cx_benc* fields = nullptr;
    if (!cx_bencDictFindList(args_in, "fields", &fields))
        return "no fields specified";
    for (cx_torrent* tor : torrents)
        addInfo(session, tor, cx_bencListAddDict(list, cx_bencListSize(fields)), fields);
    return nullptr;
}

// ---- torrent-set -----------------------------------------------------------------------------

// The valid indices of a file list (every file for an empty one); error set for others.
std::vector<cx_file_index_t> fileIndices(const cx_torrent* tor, cx_benc* list, const char** error) {
    // With three files, [] gives 0, 1 and 2; [1, 7] gives 1 and sets the error; ["a"] gives
    // nothing and sets no error. So only a list that is itself empty means every file, not one
    // whose entries were all unusable.
    std::vector<cx_file_index_t> files;
    const size_t n = cx_bencListSize(list);
    if (n == 0) {
        for (cx_file_index_t i = 0; i < tor->info.fileCount; ++i)
            files.push_back(i);
        return files;
    }
    for (size_t i = 0; i < n; ++i) {
        int64_t index = 0;
        if (!cx_bencGetInt(cx_bencListChild(list, i), &index))
            continue;
        if (index < 0 || index >= tor->info.fileCount)
            *error = "file index out of range";
        else
            files.push_back(static_cast<cx_file_index_t>(index));
    }
    return files;
}

// The valid indices are applied even when error gets set: for three files, [1, 7] changes file 1
// and still reports the bad index.
void setFilesWanted(cx_torrent* tor, cx_benc* list, bool wanted, const char** error) {
    const std::vector<cx_file_index_t> files = fileIndices(tor, list, error);
    cx_torrentSetFileDLs(tor, files.data(), static_cast<cx_file_index_t>(files.size()), wanted);
}

// Reads its list just as setFilesWanted does, so an empty list gives this priority to every file.
void setFilePriorities(cx_torrent* tor, cx_benc* list, cx_priority_t priority, const char** error) {
    const std::vector<cx_file_index_t> files = fileIndices(tor, list, error);
    cx_torrentSetFilePriorities(tor, files.data(), static_cast<cx_file_index_t>(files.size()),
                                priority);
}

// An editable copy of a torrent's announce list. list[i] and urls[i] describe the same tracker, so
// an entry must be added to both or erased from both at the same place.
struct TrackerCopy {
    std::vector<cx_tracker_info> list;
    std::vector<std::string> urls;  // owns the announce texts while the copy lives
};

// Takes over only the tier and the announce URL. The announce pointers stay NULL here and are set
// by installTrackers once urls has stopped changing.
TrackerCopy copyTrackers(const cx_torrent* tor) {
    TrackerCopy copy;
    for (int i = 0; i < tor->info.trackerCount; ++i)
        copy.urls.emplace_back(tor->info.trackers[i].announce);
    for (int i = 0; i < tor->info.trackerCount; ++i) {
        cx_tracker_info t{};
        t.tier = tor->info.trackers[i].tier;
        copy.list.push_back(t);
    }
    return copy;
}

// The common last step of adding, removing and replacing. When no entry of the request was usable,
// changed is false and the client gets "invalid argument", while the torrent keeps its list.
const char* installTrackers(cx_torrent* tor, TrackerCopy* copy, bool changed) {
    if (!changed)
        return "invalid argument";
    // The pointers are taken last because growing or erasing urls moves its strings, which would
    // leave pointers taken earlier dangling. They hold only as long as the copy does.
    for (size_t i = 0; i < copy->list.size(); ++i)
        copy->list[i].announce = const_cast<char*>(copy->urls[i].c_str());
    if (!cx_torrentSetAnnounceList(tor, copy->list.data(), static_cast<int>(copy->list.size())))
        return "error setting announce list";
    return nullptr;
}

// Each new URL gets a tier of its own behind the highest in use: with tiers 0 and 2 present, two
// new URLs get 3 and 4; with no trackers the first gets 1. Invalid URLs are skipped, and so are
// known ones, including those added earlier in the same call.
const char* addTrackers(cx_torrent* tor, cx_benc* urls) {
    TrackerCopy copy = copyTrackers(tor);
    int tier = 0;
    for (const cx_tracker_info& t : copy.list)
        tier = std::max(tier, t.tier);
    bool changed = false;
    for (size_t i = 0, n = cx_bencListSize(urls); i < n; ++i) {
        const char* url = nullptr;
        if (!cx_bencGetStr(cx_bencListChild(urls, i), &url) || !cx_urlIsValidTracker(url) ||
            std::find(copy.urls.begin(), copy.urls.end(), url) != copy.urls.end())
            continue;
        cx_tracker_info t{};
        t.tier = ++tier;
        copy.list.push_back(t);
        copy.urls.emplace_back(url);
        changed = true;
    }
    return installTrackers(tor, &copy, changed);
}

// The numbers are taken as positions in the current list, counted from 0. Those out of range are
// skipped, and the set drops repeats, which would otherwise erase a neighbour as well.
const char* removeTrackers(cx_torrent* tor, cx_benc* ids) {
    TrackerCopy copy = copyTrackers(tor);
    std::set<int64_t> positions;
    for (size_t i = 0, n = cx_bencListSize(ids); i < n; ++i) {
        int64_t pos = 0;
        if (cx_bencGetInt(cx_bencListChild(ids, i), &pos) && pos >= 0 &&
            pos < static_cast<int64_t>(copy.list.size()))
            positions.insert(pos);
    }
    // Erased from the highest position down, so that the remaining positions stay right. With 0
    // and 2 to go out of three trackers, erasing 0 first would leave 2 beyond the end.
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
        copy.list.erase(copy.list.begin() + *it);
        copy.urls.erase(copy.urls.begin() + *it);
    }
    return installTrackers(tor, &copy, !positions.empty());
}

// The list is flat: position, URL, position, URL. A lone last entry is ignored by the i + 1 < n
// test, and a pair with a bad half is skipped. The tracker keeps its tier, and since nothing is
// erased the positions hold through the loop.
const char* replaceTrackers(cx_torrent* tor, cx_benc* pairs) {
    TrackerCopy copy = copyTrackers(tor);
    bool changed = false;
    for (size_t i = 0, n = cx_bencListSize(pairs); i + 1 < n; i += 2) {
        int64_t pos = 0;
        const char* url = nullptr;
        if (cx_bencGetInt(cx_bencListChild(pairs, i), &pos) &&
            cx_bencGetStr(cx_bencListChild(pairs, i + 1), &url) && pos >= 0 &&
            pos < static_cast<int64_t>(copy.list.size()) && cx_urlIsValidTracker(url)) {
            copy.urls[static_cast<size_t>(pos)] = url;
            changed = true;
        }
    }
    return installTrackers(tor, &copy, changed);
}

// Out-of-range values are ignored, so the old limit stays. The upper bound is chosen so that KBps
// times cx_speed_K still fits in 32 unsigned bits.
void setSpeedLimit(cx_torrent* tor, cx_direction dir, int64_t KBps) {
    if (KBps >= 0 && KBps <= UINT32_MAX / cx_speed_K)
        cx_torrentSetSpeedLimit_KBps(tor, dir, static_cast<unsigned int>(KBps));
}

// Each key stands alone: a missing key, or one of the wrong type, leaves its setting as it was. A
// limit and its switch are separate keys, so a client can store a new value without turning it on.
void setTorrentLimits(cx_torrent* tor, cx_benc* args) {
    int64_t i = 0;
    bool b = false;
    double r = 0;
    if (cx_bencDictFindInt(args, "downloadLimit", &i))
        setSpeedLimit(tor, CX_DOWN, i);
    if (cx_bencDictFindBool(args, "downloadLimited", &b))
        cx_torrentUseSpeedLimit(tor, CX_DOWN, b);
    if (cx_bencDictFindBool(args, "honorsSessionLimits", &b))
        cx_torrentUseSessionLimits(tor, b);
    if (cx_bencDictFindInt(args, "uploadLimit", &i))
        setSpeedLimit(tor, CX_UP, i);
    if (cx_bencDictFindBool(args, "uploadLimited", &b))
        cx_torrentUseSpeedLimit(tor, CX_UP, b);
    if (cx_bencDictFindInt(args, "seedIdleLimit", &i))
        cx_torrentSetIdleLimit(tor, static_cast<uint16_t>(i));
    // The number is checked before the cast so that only real modes are stored. This rests on
    // CX_IDLELIMIT_GLOBAL being the lowest mode and CX_IDLELIMIT_UNLIMITED the highest; a mode
    // added outside them would be refused.
    if (cx_bencDictFindInt(args, "seedIdleMode", &i) && i >= CX_IDLELIMIT_GLOBAL &&
        i <= CX_IDLELIMIT_UNLIMITED)
        cx_torrentSetIdleMode(tor, static_cast<cx_idlelimit>(i));
    // isfinite is there for infinity, which would pass r >= 0; a NaN fails either test.
    if (cx_bencDictFindReal(args, "seedRatioLimit", &r) && isfinite(r) && r >= 0)
        cx_torrentSetRatioLimit(tor, r);
    if (cx_bencDictFindInt(args, "seedRatioMode", &i) && i >= CX_RATIOLIMIT_GLOBAL &&
        i <= CX_RATIOLIMIT_UNLIMITED)
        cx_torrentSetRatioMode(tor, static_cast<cx_ratiolimit>(i));
}

// The first error is kept and stops the file and tracker steps, for this torrent and for those
// after it. The numeric and boolean settings are still applied to every selected torrent, and
// nothing already done is undone, so an error reply can come with partial changes.
const char* torrentSet(cx_session* session, cx_benc* args_in, cx_benc*, IdleData*) {
    const char* error = nullptr;
    for (cx_torrent* tor : getTorrents(session, args_in)) {
        int64_t i = 0;
        cx_benc* list = nullptr;
        if (cx_bencDictFindInt(args_in, "bandwidthPriority", &i) && i >= -1 && i <= 1)
            cx_torrentSetPriority(tor, static_cast<cx_priority_t>(i));
        // Unwanted comes before wanted, which lets a client pick single files: an empty
        // "files-unwanted" turns every file off, and "files-wanted" with [2] then turns file 2 on
        // again. In the other order nothing would stay wanted.
        if (error == nullptr && cx_bencDictFindList(args_in, "files-unwanted", &list))
            setFilesWanted(tor, list, false, &error);
        if (error == nullptr && cx_bencDictFindList(args_in, "files-wanted", &list))
            setFilesWanted(tor, list, true, &error);
        if (cx_bencDictFindInt(args_in, "peer-limit", &i) && i >= 0 && i <= UINT16_MAX)
            cx_torrentSetPeerLimit(tor, static_cast<uint16_t>(i));
        if (error == nullptr && cx_bencDictFindList(args_in, "priority-high", &list))
            setFilePriorities(tor, list, 1, &error);
        if (error == nullptr && cx_bencDictFindList(args_in, "priority-low", &list))
            setFilePriorities(tor, list, -1, &error);
        if (error == nullptr && cx_bencDictFindList(args_in, "priority-normal", &list))
            setFilePriorities(tor, list, 0, &error);
        setTorrentLimits(tor, args_in);
        if (cx_bencDictFindInt(args_in, "queuePosition", &i) && i >= 0 && i <= INT32_MAX)
            cx_torrentSetQueuePosition(tor, static_cast<int>(i));
        // Adding comes first and appends at the end, so the positions a client knows still hold
        // for "trackerRemove". "trackerReplace" runs last, and its positions count in the list as
        // the steps before it left it.
        if (error == nullptr && cx_bencDictFindList(args_in, "trackerAdd", &list))
            error = addTrackers(tor, list);
        if (error == nullptr && cx_bencDictFindList(args_in, "trackerRemove", &list))
            error = removeTrackers(tor, list);
        if (error == nullptr && cx_bencDictFindList(args_in, "trackerReplace", &list))
            error = replaceTrackers(tor, list);
        // Sent after an error too, since some of the settings may have been changed by then.
        notify(session, CX_RPC_TORRENT_CHANGED, tor);
    }
    return error;
}

// ---- torrent-add -----------------------------------------------------------------------------

struct AddData {
    // What torrent-add must keep while a download runs. The owner and address are copied strings
    // because the request they came from is freed once requestExec has returned. Whoever ends the
    // request frees the ctor, finishes idle and deletes this struct.
    IdleData* idle;
    cx_ctor* ctor;
    std::string owner;
    std::string address;
};

// Passes one of the five index lists to the ctor. Unlike fileIndices it doesn't turn an empty list
// into every file.
void addIndexList(cx_ctor* ctor, cx_benc* args, const char* key) {
    cx_benc* list = nullptr;
    if (!cx_bencDictFindList(args, key, &list))
        return;
    std::vector<cx_file_index_t> files;
    for (size_t i = 0, n = cx_bencListSize(list); i < n; ++i) {
        int64_t index = 0;
        // The number of files isn't known before the metainfo is read, so the indices can be
        // checked only for being a plain non-negative number that fits.
        if (cx_bencGetInt(cx_bencListChild(list, i), &index) && index >= 0 && index <= INT32_MAX)
            files.push_back(static_cast<cx_file_index_t>(index));
    }
    const auto count = static_cast<cx_file_index_t>(files.size());
    if (strcmp(key, "files-unwanted") == 0)
        cx_ctorSetFilesWanted(ctor, files.data(), count, false);
    else if (strcmp(key, "files-wanted") == 0)
        cx_ctorSetFilesWanted(ctor, files.data(), count, true);
    else if (strcmp(key, "priority-low") == 0)
        cx_ctorSetFilePriorities(ctor, files.data(), count, -1);
    else if (strcmp(key, "priority-normal") == 0)
        cx_ctorSetFilePriorities(ctor, files.data(), count, 0);
    else
        cx_ctorSetFilePriorities(ctor, files.data(), count, 1);
}

// The torrent that already keeps data where the torrent of ctor would (in the folders it would
// be given), or NULL. The torrent of the same hash is a duplicate, answered as such.
cx_torrent* dataClashOf(cx_session* session, cx_ctor* ctor) {
    cx_info info;
    // Zeroed first because cx_metainfoFree below runs even when the parse failed and may have
    // filled in little or nothing.
    memset(&info, 0, sizeof(info));
    cx_torrent* clash = nullptr;
    if (cx_torrentParse(ctor, &info) == CX_PARSE_OK) {
        // The folders are looked up in order of precedence: the one forced by the request, the
        // fallback of the ctor, then the session's own. The comparison is only right if it uses
        // the folder the torrent would really get.
        const char* download = nullptr;
        if (cx_ctorGetDownloadDir(ctor, CX_FORCE, &download) != 0 &&
            cx_ctorGetDownloadDir(ctor, CX_FALLBACK, &download) != 0)
            download = cx_sessionGetDownloadDir(session);
        const char* incomplete = nullptr;
        if (cx_ctorGetIncompleteDir(ctor, &incomplete) != 0)
            incomplete = cx_sessionGetIncompleteDir(session);
        // With the session's switch off, a folder for incomplete data is left out of the
        // comparison even if the request named one.
        if (!cx_sessionIsIncompleteDirEnabled(session))
            incomplete = nullptr;
        clash = cx_torrentFindDataClash(session, &info, download, incomplete, nullptr);
    }
    cx_metainfoFree(&info);
    return clash;
}

// Names the torrent already there: a duplicate, or one whose data is where the new one's would go.
void answerDuplicate(IdleData* idle, const cx_torrent* existing) {
    // The torrent may not be found when the hash is looked up again; its name is then empty, but
    // the key is still there to tell the client that this was a duplicate.
    cx_benc* dup = cx_bencDictAddDict(idle->args_out, "torrent-duplicate", 1);
    cx_bencDictAddStr(dup, "name", existing != nullptr ? cx_torrentName(existing) : "");
}

// Takes data over for good: each path frees the ctor, sends the reply and deletes data, so the
// caller must not touch it afterwards. It ends the request both for metainfo at hand and for
// metainfo that was downloaded.
void addTorrentImpl(AddData* data) {
    cx_session* session = data->idle->session;
    // Two torrents never share a data path: the second would write into the first one's files
    // and delete them with its own.
    if (cx_torrent* clash = dataClashOf(session, data->ctor)) {
        answerDuplicate(data->idle, clash);
        cx_ctorFree(data->ctor);
        idleFunctionDone(data->idle, nullptr);
        delete data;
        return;
    }
    int err = 0;
    cx_torrent* tor = cx_torrentNew(data->ctor, &err);
    const char* result = nullptr;
    if (tor != nullptr) {
        // The owner and address are set before the save below, so that they are in what is
        // written.
        cx_torrentSetUserName(tor, data->owner.c_str());
        cx_torrentSetDataName(tor, data->address.c_str());
        cx_torrentSave(tor);  // the owner survives a crash right after the reply
        cx_benc fields;
        // The reply goes through addInfo with a fixed list of names, so these three fields look
        // the same as in torrent-get. The list is ours and is freed once they are written.
        cx_bencInitList(&fields, 3);
        for (const char* f : {"id", "name", "hashString"})
            cx_bencListAddStr(&fields, f);
        addInfo(session, tor, cx_bencDictAddDict(data->idle->args_out, "torrent-added", 3),
                &fields);
        cx_bencFree(&fields);
        notify(session, CX_RPC_TORRENT_ADDED, tor);
    } else if (err == CX_PARSE_DUPLICATE) {
        // The daemon's clients add what they already have as a matter of course: a duplicate
        // is answered as success naming the torrent that is there.
        // The hash from the parsed metainfo: a magnet link has no info bytes to digest.
        cx_info info;
        cx_torrentParse(data->ctor, &info);
        cx_torrent* existing = cx_torrentFindFromHash(session, info.hash);
        cx_metainfoFree(&info);
        answerDuplicate(data->idle, existing);
    } else {
        // Whatever else went wrong with the metainfo is answered with this one text; the code in
        // err isn't passed on.
        result = "invalid or corrupt torrent file";
    }
    cx_ctorFree(data->ctor);
    idleFunctionDone(data->idle, result);
    delete data;
}

// Called by the web code when the download ends, or directly by torrentAdd with code 0 when it
// couldn't be started. Both kinds of failure thus take the same way out, and data is released in
// either case.
void gotMetadataFromURL(cx_session*, bool, bool, long code, const void* response, size_t len,
                        void* user_data) {
    auto* data = static_cast<AddData*>(user_data);
    if (code == 200 || code == 221) {
        cx_ctorSetMetainfo(data->ctor, static_cast<const uint8_t*>(response), len);
        addTorrentImpl(data);
    } else {
        char* text = cx_strdup_printf("gotMetadataFromURL: http error %ld: %s", code,
                                      cx_webGetResponseStr(code));
        cx_ctorFree(data->ctor);
        idleFunctionDone(data->idle, text);
        cx_free(text);
        delete data;
    }
}

// Decides whether torrentAdd downloads the metainfo or goes on to a magnet link, a file or the
// "metainfo" text. NULL is allowed, since a request may carry only "metainfo". The schemes are
// compared with their case.
bool isCurlURL(const char* filename) {
    return filename != nullptr &&
           (strncmp(filename, "ftp://", 6) == 0 || strncmp(filename, "http://", 7) == 0 ||
            strncmp(filename, "https://", 8) == 0);
}

// Whether every folder the arguments name may hold torrent data; one that may not refuses the
// whole call, so that nothing of it is applied.
bool foldersAreSafe(cx_benc* args) {
    for (const char* key : {"download-dir", "incomplete-dir"}) {
        const char* folder = nullptr;
        // A key that is missing or isn't a string passes: the code that applies the folders looks
        // them up in the same way and would find nothing either.
        if (cx_bencDictFindStr(args, key, &folder) && !cx_isSafeDataFolder(folder))
            return false;
    }
    return true;
}

// Only what the request names is set; the rest stays as cx_ctorNew left it. The caller owns the
// ctor and must free it.
cx_ctor* ctorFromArgs(cx_session* session, cx_benc* args) {
    cx_ctor* ctor = cx_ctorNew(session);
    const char* str = nullptr;
    bool b = false;
    int64_t i = 0;
    if (cx_bencDictFindStr(args, "download-dir", &str))
        cx_ctorSetDownloadDir(ctor, CX_FORCE, str);
    // True unless the request says otherwise, so "incomplete-dir" alone is enough; only an
    // explicit false makes the folder be ignored.
    bool incompleteEnabled = true;
    cx_bencDictFindBool(args, "incomplete-dir-enabled", &incompleteEnabled);
    if (incompleteEnabled && cx_bencDictFindStr(args, "incomplete-dir", &str))
        cx_ctorSetIncompleteDir(ctor, str);
    if (cx_bencDictFindBool(args, "paused", &b))
        cx_ctorSetPaused(ctor, CX_FORCE, b);
    if (cx_bencDictFindInt(args, "peer-limit", &i) && i >= 0 && i <= UINT16_MAX)
        cx_ctorSetPeerLimit(ctor, CX_FORCE, static_cast<uint16_t>(i));
    if (cx_bencDictFindInt(args, "bandwidthPriority", &i))
        cx_ctorSetBandwidthPriority(ctor, static_cast<cx_priority_t>(static_cast<int8_t>(i)));
    for (const char* key :
         {"files-unwanted", "files-wanted", "priority-low", "priority-normal", "priority-high"})
        addIndexList(ctor, args, key);
    return ctor;
}

// Either returns an error text or takes idle over, not both. The errors come before AddData is
// made, and requestExec then finishes idle; after that point NULL is returned and the reply comes
// through data.
const char* torrentAdd(cx_session* session, cx_benc* args_in, cx_benc*, IdleData* idle) {
    const char* filename = nullptr;
    const char* metainfo = nullptr;
    cx_bencDictFindStr(args_in, "filename", &filename);
    cx_bencDictFindStr(args_in, "metainfo", &metainfo);
    if (filename == nullptr && metainfo == nullptr)
        return "no filename or metainfo specified";
    if (!foldersAreSafe(args_in))
        return "invalid argument";
    auto* data = new AddData{idle, ctorFromArgs(session, args_in), "", ""};
    const char* str = nullptr;
    if (cx_bencDictFindStr(args_in, "user-name", &str))
        data->owner = str;
    if (cx_bencDictFindStr(args_in, "address", &str))
        data->address = str;
    if (isCurlURL(filename)) {
        const char* cookies = nullptr;
        cx_bencDictFindStr(args_in, "cookies", &cookies);
        // When the download can't be started no callback will come, so it is called by hand with
        // code 0. That sends an error reply and frees data. Nothing here may use data after this
        // call.
        if (cx_webRun(session, filename, nullptr, cookies, gotMetadataFromURL, data) == nullptr)
            gotMetadataFromURL(session, false, false, 0, nullptr, 0, data);
        return nullptr;
    }
    // A filename that isn't blank wins over "metainfo"; a blank one counts as missing.
    std::string name = filename != nullptr ? filename : "";
    // A text of blanks only comes out empty: find_first_not_of gives npos and everything is
    // erased. On the next line npos + 1 wraps to 0, and erasing from 0 does nothing more to the
    // empty string.
    name.erase(0, name.find_first_not_of(" \t\r\n"));
    name.erase(name.find_last_not_of(" \t\r\n") + 1);
    if (name.empty()) {
        int len = 0;
        // The length -1 stands for text that ends at its NUL. If nothing can be decoded, the ctor
        // stays without metainfo and the reply is settled in addTorrentImpl.
        char* raw = cx_base64_decode(metainfo != nullptr ? metainfo : "", -1, &len);
        if (raw != nullptr)
            cx_ctorSetMetainfo(data->ctor, reinterpret_cast<uint8_t*>(raw),
                               static_cast<size_t>(len));
        cx_free(raw);
    } else if (name.compare(0, 8, "magnet:?") == 0) {
        cx_ctorSetMetainfoFromMagnetLink(data->ctor, name.c_str());
    } else {
        cx_ctorSetMetainfoFromFile(data->ctor, name.c_str());
    }
    addTorrentImpl(data);
    return nullptr;
}

// ---- session methods -------------------------------------------------------------------------

const char* encryptionName(cx_encryption_mode mode) {
    switch (mode) {
        case CX_ENCRYPTION_REQUIRED:
            return "required";
        case CX_CLEAR_PREFERRED:
            return "tolerated";
        default:
            return "preferred";
    }
}

// What session-get writes: one row per key, sorted by key, so that the reply is built in the
// order the JSON writer puts it in and its sort is skipped.
struct SessionKey {
    std::string_view name;
    // The same key text finds the row and is written as the key of the reply, so a writer doesn't
    // spell it a second time.
    void (*write)(cx_session* s, cx_benc* d, const char* k);
};

constexpr SessionKey kSessionKeys[] = {
    {"alt-speed-down",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddInt(d, k, cx_sessionGetAltSpeed_KBps(s, CX_DOWN));
     }},
    {"alt-speed-enabled",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddBool(d, k, cx_sessionUsesAltSpeed(s));
     }},
    {"alt-speed-time-begin",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddInt(d, k, cx_sessionGetAltSpeedBegin(s));
     }},
    {"alt-speed-time-day",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddInt(d, k, cx_sessionGetAltSpeedDay(s));
     }},
    {"alt-speed-time-enabled",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddBool(d, k, cx_sessionUsesAltSpeedTime(s));
     }},
    {"alt-speed-time-end",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddInt(d, k, cx_sessionGetAltSpeedEnd(s));
     }},
    {"alt-speed-up",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddInt(d, k, cx_sessionGetAltSpeed_KBps(s, CX_UP));
     }},
    {"blocklist-enabled",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddBool(d, k, cx_blocklistIsEnabled(s));
     }},
    {"blocklist-size", [](cx_session* s, cx_benc* d,
                          const char* k) { cx_bencDictAddInt(d, k, cx_blocklistGetRuleCount(s)); }},
    {"blocklist-url",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddStr(d, k, textOrEmpty(cx_blocklistGetURL(s)));
     }},
    {"cache-size-mb",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddInt(d, k, cx_sessionGetCacheLimit_MB(s));
     }},
    {"config-dir",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddStr(d, k, cx_sessionGetConfigDir(&s->dirs));
     }},
    {"dht-enabled", [](cx_session* s, cx_benc* d,
                       const char* k) { cx_bencDictAddBool(d, k, cx_sessionIsDHTEnabled(s)); }},
    {"download-dir", [](cx_session* s, cx_benc* d,
                        const char* k) { cx_bencDictAddStr(d, k, cx_sessionGetDownloadDir(s)); }},
    {"download-dir-free-space",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddInt(d, k, cx_sessionGetDownloadDirFreeSpace(s));
     }},
    {"download-queue-enabled",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddBool(d, k, cx_sessionGetQueueEnabled(s, CX_DOWN));
     }},
    {"download-queue-size",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddInt(d, k, cx_sessionGetQueueSize(s, CX_DOWN));
     }},
    {"encryption",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddStr(d, k, encryptionName(cx_sessionGetEncryption(s)));
     }},
    {"idle-seeding-limit",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddInt(d, k, cx_sessionGetIdleLimit(s));
     }},
    {"idle-seeding-limit-enabled",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddBool(d, k, cx_sessionIsIdleLimited(s));
     }},
    {"incomplete-dir",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddStr(d, k, textOrEmpty(cx_sessionGetIncompleteDir(s)));
     }},
    {"incomplete-dir-enabled",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddBool(d, k, cx_sessionIsIncompleteDirEnabled(s));
     }},
    {"lpd-enabled", [](cx_session* s, cx_benc* d,
                       const char* k) { cx_bencDictAddBool(d, k, cx_sessionIsLPDEnabled(s)); }},
    {"peer-limit-global",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddInt(d, k, cx_sessionGetPeerLimit(s));
     }},
    {"peer-limit-per-torrent",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddInt(d, k, cx_sessionGetPeerLimitPerTorrent(s));
     }},
    {"peer-port", [](cx_session* s, cx_benc* d,
                     const char* k) { cx_bencDictAddInt(d, k, cx_sessionGetPeerPort(s)); }},
    {"peer-port-random-on-start",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddBool(d, k, cx_sessionGetPeerPortRandomOnStart(s));
     }},
    {"pex-enabled", [](cx_session* s, cx_benc* d,
                       const char* k) { cx_bencDictAddBool(d, k, cx_sessionIsPexEnabled(s)); }},
    {"piece-temp-dir",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddStr(d, k, textOrEmpty(cx_sessionGetPieceTempDir(s)));
     }},
    {"port-forwarding-enabled",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddBool(d, k, cx_sessionIsPortForwardingEnabled(s));
     }},
    {"queue-stalled-enabled",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddBool(d, k, cx_sessionGetQueueStalledEnabled(s));
     }},
    {"queue-stalled-minutes",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddInt(d, k, cx_sessionGetQueueStalledMinutes(s));
     }},
    {"rename-partial-files",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddBool(d, k, cx_sessionIsIncompleteFileNamingEnabled(s));
     }},
    {"rpc-version", [](cx_session*, cx_benc* d, const char* k) { cx_bencDictAddInt(d, k, 14); }},
    {"rpc-version-minimum",
     [](cx_session*, cx_benc* d, const char* k) { cx_bencDictAddInt(d, k, 1); }},
    {"script-torrent-done-enabled",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddBool(d, k, cx_sessionIsTorrentDoneScriptEnabled(s));
     }},
    {"script-torrent-done-filename",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddStr(d, k, textOrEmpty(cx_sessionGetTorrentDoneScript(s)));
     }},
    {"seed-queue-enabled",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddBool(d, k, cx_sessionGetQueueEnabled(s, CX_UP));
     }},
    {"seed-queue-size",
     [](cx_session* s, cx_benc* d, const char* k) {
         cx_bencDictAddInt(d, k, cx_sessionGetQueueSize(s, CX_UP));
     }},
    {"seedRatioLimit", [](cx_session* s, cx_benc* d,
                          const char* k) { cx_bencDictAddReal(d, k, cx_sessionGetRatioLimit(s)); }},
    {"seedRatioLimited",
     [](cx_session* s, cx_benc* d,
        const char* k) { cx_bencDictAddBool(d, k, cx_sessionIsRatioLimited(s)); }},
    {"speed-limit-down",
     [](cx_session* s, cx_benc* d,
        const char* k) { cx_bencDictAddInt(d, k, cx_sessionGetSpeedLimit_KBps(s, CX_DOWN)); }},
    {"speed-limit-down-enabled",
     [](cx_session* s, cx_benc* d,
        const char* k) { cx_bencDictAddBool(d, k, cx_sessionIsSpeedLimited(s, CX_DOWN)); }},
    {"speed-limit-up",
     [](cx_session* s, cx_benc* d,
        const char* k) { cx_bencDictAddInt(d, k, cx_sessionGetSpeedLimit_KBps(s, CX_UP)); }},
    {"speed-limit-up-enabled",
     [](cx_session* s, cx_benc* d,
        const char* k) { cx_bencDictAddBool(d, k, cx_sessionIsSpeedLimited(s, CX_UP)); }},
    {"start-added-torrents",
     [](cx_session* s, cx_benc* d,
        const char* k) { cx_bencDictAddBool(d, k, !cx_sessionGetPaused(s)); }},
    {"trash-original-torrent-files",
     [](cx_session* s, cx_benc* d,
        const char* k) { cx_bencDictAddBool(d, k, cx_sessionGetDeleteSource(s)); }},
    {"units", [](cx_session*, cx_benc* d,
                 const char* k) { cx_formatter_get_units(cx_bencDictAddDict(d, k, 0)); }},
    {"utp-enabled", [](cx_session* s, cx_benc* d,
                       const char* k) { cx_bencDictAddBool(d, k, cx_sessionIsUTPEnabled(s)); }},
    {"version",
     [](cx_session*, cx_benc* d, const char* k) { cx_bencDictAddStr(d, k, "2.61 (13407)"); }},
};
// Guards the order that the reply relies on: a row added at the wrong place stops the build.
// "seed-queue-size" belongs before "seedRatioLimit" because "-" sorts before letters.
static_assert(std::is_sorted(std::begin(kSessionKeys), std::end(kSessionKeys),
                             [](const SessionKey& a, const SessionKey& b) {
                                 return a.name < b.name;
                             }));

const char* sessionGet(cx_session* s, cx_benc*, cx_benc* d, IdleData*) {
    // Room for all rows at once, so that the dict needn't grow while it is filled.
    cx_bencDictReserve(d, std::size(kSessionKeys));
    // The writers want a C string, and a string_view doesn't promise a closing NUL. data() will do
    // here because the names are whole literals; a name cut out of a longer text would run on past
    // its end.
    for (const SessionKey& key : kSessionKeys)
        key.write(s, d, key.name.data());
    return nullptr;
}

// Integer arguments within [low, high]; values out of range are ignored, not clamped, so that a
// faulty client cannot switch a limit off or wrap it around.
bool findIntIn(cx_benc* args, const char* key, int64_t low, int64_t high, int* setme) {
    int64_t i = 0;
    // Compared as a 64-bit value before the cast, so 4294967376 is refused and not cut to 80. On
    // refusal *setme keeps whatever it held, in the callers often the value of an earlier key, so
    // it may be read only when true is returned.
    if (!cx_bencDictFindInt(args, key, &i) || i < low || i > high)
        return false;
    *setme = static_cast<int>(i);
    return true;
}

// Comes to 2097151. Times 1024 that is 2147482624, just under the largest int, so a rate turned
// into bytes per second doesn't overflow.
const int MAX_KBPS = INT32_MAX / 1024;

// The speed limits and the schedule of the alternative mode. Zero is accepted as a limit; only
// negative values and those above MAX_KBPS are passed over.
void sessionSetSpeeds(cx_session* s, cx_benc* a) {
    int i = 0;
    bool b = false;
    if (findIntIn(a, "alt-speed-up", 0, MAX_KBPS, &i))
        cx_sessionSetAltSpeed_KBps(s, CX_UP, i);
    if (findIntIn(a, "alt-speed-down", 0, MAX_KBPS, &i))
        cx_sessionSetAltSpeed_KBps(s, CX_DOWN, i);
    if (cx_bencDictFindBool(a, "alt-speed-enabled", &b))
        cx_sessionUseAltSpeed(s, b);
    // Times of day run from 0 to MINUTES_PER_DAY - 1, so the end of the day has to be sent as 0;
    // MINUTES_PER_DAY itself is ignored.
    if (findIntIn(a, "alt-speed-time-begin", 0, MINUTES_PER_DAY - 1, &i))
        cx_sessionSetAltSpeedBegin(s, i);
    if (findIntIn(a, "alt-speed-time-end", 0, MINUTES_PER_DAY - 1, &i))
        cx_sessionSetAltSpeedEnd(s, i);
    if (findIntIn(a, "alt-speed-time-day", 0, CX_SCHED_ALL, &i))
        cx_sessionSetAltSpeedDay(s, i);
    if (cx_bencDictFindBool(a, "alt-speed-time-enabled", &b))
        cx_sessionUseAltSpeedTime(s, b);
}

void sessionSetLimits(cx_session* s, cx_benc* a) {
    int i = 0;
    bool b = false;
    double r = 0;
    // Infinity is the case that needs isfinite, as r >= 0 would let it in.
    if (cx_bencDictFindReal(a, "seedRatioLimit", &r) && isfinite(r) && r >= 0)
        cx_sessionSetRatioLimit(s, r);
    if (cx_bencDictFindBool(a, "seedRatioLimited", &b))
        cx_sessionSetRatioLimited(s, b);
    if (findIntIn(a, "idle-seeding-limit", 0, UINT16_MAX, &i))
        cx_sessionSetIdleLimit(s, i);
    if (cx_bencDictFindBool(a, "idle-seeding-limit-enabled", &b))
        cx_sessionSetIdleLimited(s, b);
    // The protocol says whether added torrents start, the session stores whether they are paused,
    // hence the negation. session-get turns it round in the same way, so a client reads back what
    // it sent.
    if (cx_bencDictFindBool(a, "start-added-torrents", &b))
        cx_sessionSetPaused(s, !b);
    if (cx_bencDictFindBool(a, "seed-queue-enabled", &b))
        cx_sessionSetQueueEnabled(s, CX_UP, b);
    if (findIntIn(a, "seed-queue-size", 0, INT32_MAX, &i))
        cx_sessionSetQueueSize(s, CX_UP, i);
    const char* str = nullptr;
    if (cx_bencDictFindStr(a, "script-torrent-done-filename", &str))
        cx_sessionSetTorrentDoneScript(s, str);
    if (cx_bencDictFindBool(a, "script-torrent-done-enabled", &b))
        cx_sessionSetTorrentDoneScriptEnabled(s, b);
    if (cx_bencDictFindBool(a, "trash-original-torrent-files", &b))
        cx_sessionSetDeleteSource(s, b);
    if (findIntIn(a, "speed-limit-down", 0, MAX_KBPS, &i))
        cx_sessionSetSpeedLimit_KBps(s, CX_DOWN, i);
    if (cx_bencDictFindBool(a, "speed-limit-down-enabled", &b))
        cx_sessionLimitSpeed(s, CX_DOWN, b);
    if (findIntIn(a, "speed-limit-up", 0, MAX_KBPS, &i))
        cx_sessionSetSpeedLimit_KBps(s, CX_UP, i);
    if (cx_bencDictFindBool(a, "speed-limit-up-enabled", &b))
        cx_sessionLimitSpeed(s, CX_UP, b);
    // A word that isn't known selects "preferred", unlike a number out of range, which changes
    // nothing.
    if (cx_bencDictFindStr(a, "encryption", &str)) {
        if (strcmp(str, "required") == 0)
            cx_sessionSetEncryption(s, CX_ENCRYPTION_REQUIRED);
        else if (strcmp(str, "tolerated") == 0)
            cx_sessionSetEncryption(s, CX_CLEAR_PREFERRED);
        else
            cx_sessionSetEncryption(s, CX_ENCRYPTION_PREFERRED);
    }
}

// The folder check comes first so that a refusal leaves every setting alone. After it, a value of
// the wrong type or out of range is skipped and the reply is still a success, so a client that
// must be sure reads the settings back with session-get.
const char* sessionSet(cx_session* s, cx_benc* a, cx_benc*, IdleData*) {
    int i = 0;
    bool b = false;
    const char* str = nullptr;
    if (!foldersAreSafe(a))
        return "invalid argument";
    if (findIntIn(a, "cache-size-mb", 0, INT32_MAX, &i))
        cx_sessionSetCacheLimit_MB(s, i);
    sessionSetSpeeds(s, a);
    if (cx_bencDictFindBool(a, "blocklist-enabled", &b))
        cx_blocklistSetEnabled(s, b);
    if (cx_bencDictFindStr(a, "blocklist-url", &str))
        cx_blocklistSetURL(s, str);
    if (cx_bencDictFindStr(a, "download-dir", &str))
        cx_sessionSetDownloadDir(s, str);
    if (cx_bencDictFindStr(a, "piece-temp-dir", &str))
        cx_sessionSetPieceTempDir(s, str);
    if (findIntIn(a, "queue-stalled-minutes", 0, INT32_MAX, &i))
        cx_sessionSetQueueStalledMinutes(s, i);
    if (cx_bencDictFindBool(a, "queue-stalled-enabled", &b))
        cx_sessionSetQueueStalledEnabled(s, b);
    if (findIntIn(a, "download-queue-size", 0, INT32_MAX, &i))
        cx_sessionSetQueueSize(s, CX_DOWN, i);
    if (cx_bencDictFindBool(a, "download-queue-enabled", &b))
        cx_sessionSetQueueEnabled(s, CX_DOWN, b);
    // The folder is set before its switch, so a request that carries both turns the feature on
    // with the new folder already in place.
    if (cx_bencDictFindStr(a, "incomplete-dir", &str))
        cx_sessionSetIncompleteDir(s, str);
    if (cx_bencDictFindBool(a, "incomplete-dir-enabled", &b))
        cx_sessionSetIncompleteDirEnabled(s, b);
    if (findIntIn(a, "peer-limit-global", 0, UINT16_MAX, &i))
        cx_sessionSetPeerLimit(s, i);
    if (findIntIn(a, "peer-limit-per-torrent", 0, UINT16_MAX, &i))
        cx_sessionSetPeerLimitPerTorrent(s, i);
    if (cx_bencDictFindBool(a, "pex-enabled", &b))
        cx_sessionSetPexEnabled(s, b);
    if (cx_bencDictFindBool(a, "dht-enabled", &b))
        cx_sessionSetDHTEnabled(s, b);
    if (cx_bencDictFindBool(a, "utp-enabled", &b))
        cx_sessionSetUTPEnabled(s, b);
    if (cx_bencDictFindBool(a, "lpd-enabled", &b))
        cx_sessionSetLPDEnabled(s, b);
    if (cx_bencDictFindBool(a, "peer-port-random-on-start", &b))
        cx_sessionSetPeerPortRandomOnStart(s, b);
    // Here 0 is refused, unlike for the limits above, because it names no port that a peer could
    // connect to.
    if (findIntIn(a, "peer-port", 1, 65535, &i))
        cx_sessionSetPeerPort(s, i);
    if (cx_bencDictFindBool(a, "port-forwarding-enabled", &b))
        cx_sessionSetPortForwardingEnabled(s, b);
    if (cx_bencDictFindBool(a, "rename-partial-files", &b))
        cx_sessionSetIncompleteFileNamingEnabled(s, b);
    sessionSetLimits(s, a);
    // One notice for the whole request, sent last so that the client finds all settings in their
    // new state.
    notify(s, CX_RPC_SESSION_CHANGED, nullptr);
    return nullptr;
}

// Shared by the cumulative and the current totals, so the two dicts have the same five keys.
void addStats(cx_benc* d, const char* key, const cx_session_stats& st) {
    cx_benc* out = cx_bencDictAddDict(d, key, 5);
    cx_bencDictAddInt(out, "downloadedBytes", static_cast<int64_t>(st.downloadedBytes));
    cx_bencDictAddInt(out, "filesAdded", static_cast<int64_t>(st.filesAdded));
    cx_bencDictAddInt(out, "secondsActive", static_cast<int64_t>(st.secondsActive));
    cx_bencDictAddInt(out, "sessionCount", static_cast<int64_t>(st.sessionCount));
    cx_bencDictAddInt(out, "uploadedBytes", static_cast<int64_t>(st.uploadedBytes));
}

// Whatever isn't running counts as paused, including torrents that wait in a queue: with 10
// torrents, 3 of them running and 2 waiting, the reply says 3 active and 7 paused.
const char* sessionStats(cx_session* s, cx_benc*, cx_benc* d, IdleData*) {
    int running = 0;
    int total = 0;
    for (cx_torrent* tor : allTorrents(s)) {
        ++total;
        if (tor->isRunning)
            ++running;
    }
    cx_session_stats current{};
    cx_session_stats cumulative{};
    cx_sessionGetStats(s, &current);
    cx_sessionGetCumulativeStats(s, &cumulative);
    cx_bencDictAddInt(d, "activeTorrentCount", running);
    cx_bencDictAddReal(d, "downloadSpeed", cx_sessionGetPieceSpeed_Bps(s, CX_DOWN));
    cx_bencDictAddInt(d, "pausedTorrentCount", total - running);
    cx_bencDictAddInt(d, "torrentCount", total);
    cx_bencDictAddReal(d, "uploadSpeed", cx_sessionGetPieceSpeed_Bps(s, CX_UP));
    addStats(d, "cumulative-stats", cumulative);
    addStats(d, "current-stats", current);
    return nullptr;
}

// Closes nothing itself: it passes the wish on to the session's client, whose answer is ignored.
// With no client function set, the request has no effect and is still answered as a success.
const char* sessionClose(cx_session* s, cx_benc*, cx_benc*, IdleData*) {
    notify(s, CX_RPC_SESSION_CLOSE, nullptr);
    return nullptr;
}

// Ends port-test, from the web code or from portTest itself with code 0 when the question couldn't
// be sent. A failed check gives an error text and no "port-is-open", so a client can tell "closed"
// from "unknown".
void portTested(cx_session*, bool, bool, long code, const void* response, size_t len,
                void* user_data) {
    auto* idle = static_cast<IdleData*>(user_data);
    if (code != 200) {
        char* text =
            cx_strdup_printf("portTested: http error %ld: %s", code, cx_webGetResponseStr(code));
        idleFunctionDone(idle, text);
        cx_free(text);
        return;
    }
    // The length is tested first, since an empty body has no first byte. Only a leading "1" means
    // open; any other answer, an empty one included, means closed.
    const bool isOpen = len > 0 && static_cast<const char*>(response)[0] == '1';
    cx_bencDictAddBool(idle->args_out, "port-is-open", isOpen);
    idleFunctionDone(idle, nullptr);
}

const char* portTest(cx_session* s, cx_benc*, cx_benc*, IdleData* idle) {
    char* url = cx_strdup_printf("%s%d", PORT_TEST_URL, cx_sessionGetPeerPort(s));
    // Once cx_webRun has been called, idle belongs to portTested and must not be used here,
    // because the callback deletes it. A request that couldn't be started is finished by calling
    // the callback directly.
    if (cx_webRun(s, url, nullptr, nullptr, portTested, idle) == nullptr)
        portTested(s, false, false, 0, nullptr, 0, idle);
    cx_free(url);
    return nullptr;
}

// Inflates a zlib, gzip or plain body into fd, at most MAX_BLOCKLIST_BYTES; an error text or
// the empty string.
std::string inflateBlocklist(const void* body, size_t len, int fd, const std::string& path) {
    // write may take only part of the data, so the loop goes on with the rest: after 60 of 100
    // bytes it asks for 40. An interrupted call is repeated; a result of 0 is treated as a
    // failure, so the loop can't spin without progress.
    auto writeAll = [&](const void* data, size_t n) -> std::string {
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            const ssize_t w = write(fd, p, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return "Couldn't save file \"" + path + "\": " + cx_strerror(errno);
            p += w;
            n -= static_cast<size_t>(w);
        }
        return "";
    };
    z_stream stream{};
    // 47 is 32 + 15: the largest window, plus zlib's flag for telling a zlib header from a gzip
    // header by itself.
    if (inflateInit2(&stream, 47) != Z_OK)
        return "Error uncompressing blocklist: out of memory (-4)";
    std::vector<unsigned char> buf(INFLATE_BUFFER_BYTES);
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(body));
    // zlib counts its input in an unsigned int, so a longer length is capped before the cast and
    // can't wrap to a small one.
    stream.avail_in = static_cast<uInt>(std::min<size_t>(len, UINT32_MAX));
    size_t total = 0;
    int err = Z_OK;
    std::string error;
    for (;;) {
        // The same buffer is handed out anew each round. The loop runs while inflate says Z_OK; it
        // leaves with Z_STREAM_END at a proper end, and with an error code when the input is
        // damaged or runs out early.
        stream.next_out = buf.data();
        stream.avail_out = static_cast<uInt>(buf.size());
        err = inflate(&stream, Z_NO_FLUSH);
        const size_t produced = buf.size() - stream.avail_out;
        total += produced;
        // Tested before the chunk is written, so a small body that would unpack to a huge list is
        // stopped in time. The limit is 2048 full buffers of 131072 bytes; one byte more ends the
        // loop with an error.
        if (total > MAX_BLOCKLIST_BYTES) {
            error = "Error uncompressing blocklist: larger than the limit of " +
                    std::to_string(MAX_BLOCKLIST_BYTES) + " bytes";
            break;
        }
        if (produced > 0 && !(error = writeAll(buf.data(), produced)).empty())
            break;
        if (err != Z_OK)
            break;
    }
    if (error.empty()) {
        // A data error before any output means that no compressed header was recognised, so the
        // body is taken for plain text. After some output the same error means a damaged archive
        // and is reported.
        if (err == Z_DATA_ERROR && total == 0)
            error = writeAll(body, len);  // not compressed: the list as it came
        else if (err != Z_STREAM_END)
            error = std::string("Error uncompressing blocklist: ") + zError(err) + " (" +
                    std::to_string(err) + ")";
    }
    // The loop is left by break and not by return, so that the zlib state is released after errors
    // too.
    inflateEnd(&stream);
    return error;
}

// Ends blocklist-update: the body is unpacked into a temporary file, loaded from there and the
// file removed. It is also called with code 0 by blocklistUpdate when the download couldn't be
// started, which gives an error reply and leaves the present list as it is.
void gotNewBlocklist(cx_session* session, bool, bool, long code, const void* response, size_t len,
                     void* user_data) {
    auto* idle = static_cast<IdleData*>(user_data);
    if (code != 200) {
        char* text = cx_strdup_printf("gotNewBlocklist: http error %ld: %s", code,
                                      cx_webGetResponseStr(code));
        idleFunctionDone(idle, text);
        cx_free(text);
        return;
    }
    // A fresh, truncated file each time: a shorter list never keeps the tail of a longer one.
    char* path = cx_buildPath(cx_sessionGetConfigDir(&session->dirs), "blocklist.tmp", nullptr);
    const std::string tmp = path;
    cx_free(path);
    std::string error;
    // The file can be read and written by its owner only, and O_CLOEXEC keeps the descriptor out
    // of programs that the process starts.
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "Couldn't save file \"" + tmp + "\": " + cx_strerror(errno);
    } else {
        error = inflateBlocklist(response, len, fd, tmp);
        // close can be the first call to report a failed write, so its result counts; an earlier
        // error is kept because it names the real cause.
        if (close(fd) != 0 && error.empty())
            error = "Couldn't save file \"" + tmp + "\": " + cx_strerror(errno);
    }
    if (error.empty()) {
        // Loaded only when the whole list was written, so a broken download doesn't replace a good
        // list. The file must still exist at this point, hence the unlink further down.
        const int count = cx_blocklistSetContent(session, tmp.c_str());
        cx_bencDictAddInt(idle->args_out, "blocklist-size", count);
    } else {
        cx_nerr(MY_NAME, "%s", error.c_str());
    }
    // Runs on failure as well, so that no half-written list stays in the configuration folder.
    unlink(tmp.c_str());
    idleFunctionDone(idle, error.empty() ? nullptr : error.c_str());
}

// Without a URL the empty string is passed on, so the request still ends through gotNewBlocklist
// and the client gets its answer.
const char* blocklistUpdate(cx_session* s, cx_benc*, cx_benc*, IdleData* idle) {
    const char* url = cx_blocklistGetURL(s);
    if (cx_webRun(s, url != nullptr ? url : "", nullptr, nullptr, gotNewBlocklist, idle) == nullptr)
        gotNewBlocklist(s, false, false, 0, nullptr, 0, idle);
    return nullptr;
}

// ---- dispatch ------------------------------------------------------------------------------

struct Method {
    const char* name;
    // True for handlers that are done when they return; they get NULL for idle_data, so one that
    // uses it must be marked false. A false handler has to see to its own reply through
    // idleFunctionDone.
    bool immediate;
    Handler func;
};

// Searched from first to last by name, so the order is free, unlike in the two sorted tables
// above.
const Method methods[] = {
    {"port-test", false, portTest},
    {"blocklist-update", false, blocklistUpdate},
    {"session-close", true, sessionClose},
    {"session-get", true, sessionGet},
    {"session-set", true, sessionSet},
    {"session-stats", true, sessionStats},
    {"torrent-add", false, torrentAdd},
    {"torrent-get", true, torrentGet},
    {"torrent-remove", true, torrentRemove},
    {"torrent-set", true, torrentSet},
    {"torrent-set-location", true, torrentSetLocation},
    {"torrent-start", true, torrentStart},
    {"torrent-start-now", true, torrentStartNow},
    {"torrent-stop", true, torrentStop},
    {"torrent-verify", true, torrentVerify},
    {"torrent-reannounce", true, torrentReannounce},
    {"queue-move-top", true, queueMoveTop},
    {"queue-move-up", true, queueMoveUp},
    {"queue-move-down", true, queueMoveDown},
    {"queue-move-bottom", true, queueMoveBottom},
};

// Runs one request. The request stays the caller's and may be freed as soon as this returns, even
// while a deferred method is still at work, so handlers have to copy what they need later.
void requestExec(cx_session* session, cx_benc* request, cx_rpc_response_func callback,
                 void* user_data) {
    if (callback == nullptr)
        callback = noopResponse;
    cx_benc empty;
    // Takes the place of missing "arguments", or of ones that aren't a dict, so the handlers can
    // look keys up without testing for NULL.
    cx_bencInitDict(&empty, 0);
    cx_benc* args_in = nullptr;
    if (!cx_bencDictFindDict(request, "arguments", &args_in))
        args_in = &empty;
    const char* name = nullptr;
    const Method* method = nullptr;
    const char* result = nullptr;
    if (!cx_bencDictFindStr(request, "method", &name)) {
        result = "no method name";
    } else {
        for (const Method& m : methods)
            if (strcmp(name, m.name) == 0)
                method = &m;
        if (method == nullptr)
            result = "method name not recognized";
    }
    int64_t tag = 0;
    // The tag is repeated in the reply so that a client can match it to its request. Only an
    // integer is accepted; any other type is left out.
    const bool hasTag = cx_bencDictFindInt(request, "tag", &tag);
    {
        // Covers the handler and, for immediate methods, the callback that gets the reply, which
        // therefore runs with the session locked.
        SessionLock lock(session);
        // A request without a known method also goes this way: no handler is called, and the error
        // text found above is sent with empty "arguments".
        if (method == nullptr || method->immediate) {
            cx_benc response;
            cx_bencInitDict(&response, 3);
            cx_benc* args_out = cx_bencDictAddDict(&response, "arguments", 0);
            if (method != nullptr)
                result = method->func(session, args_in, args_out, nullptr);
            cx_bencDictAddStr(&response, "result", result != nullptr ? result : "success");
            if (hasTag)
                cx_bencDictAddInt(&response, "tag", tag);
            sendReply(session, &response, callback, user_data);
            cx_bencFree(&response);
        } else {
            auto* idle = new IdleData{session, {}, nullptr, callback, user_data};
            // Room for the three keys this reply can have: the tag, the arguments and the result.
            // They fit without growing the dict, so args_out stays valid until the result is added
            // at the very end.
            cx_bencInitDict(&idle->response, 3);
            if (hasTag)
                cx_bencDictAddInt(&idle->response, "tag", tag);
            idle->args_out = cx_bencDictAddDict(&idle->response, "arguments", 0);
            result = method->func(session, args_in, idle->args_out, idle);
            // An error text means that the handler has not taken idle, so it is finished here.
            // After NULL it must not be touched: the handler may have sent the reply and deleted
            // it already.
            if (result != nullptr)
                idleFunctionDone(idle, result);
        }
    }
    cx_bencFree(&empty);
}

}  // namespace

void cx_rpc_request_exec_json(cx_session* session, const void* request_json, int len,
                              cx_rpc_response_func callback, void* callback_user_data) {
    const char* text = static_cast<const char*>(request_json);
    // A negative length means that the text ends at its NUL.
    const size_t size = len < 0 ? strlen(text) : static_cast<size_t>(len);
    cx_benc top;
    const bool parsed = cx_jsonParse("rpc", text, size, &top, nullptr) == 0;
    // Text that isn't valid JSON is treated as an empty request, so the client gets the regular
    // reply "no method name" instead of silence.
    if (!parsed) {
        cx_bencFree(&top);
        cx_bencInitDict(&top, 0);
    }
    requestExec(session, &top, callback, callback_user_data);
    cx_bencFree(&top);
}

// Gives a query value the type a JSON request would have: no number found makes it a string, one
// an integer, several a list. That is how "ids" reaches getTorrents in the forms it knows. setme
// need not be initialised, and the caller frees it.
void cx_rpc_parse_list_str(cx_benc* setme, const char* text, int len) {
    const size_t size = len < 0 ? strlen(text) : static_cast<size_t>(len);
    int count = 0;
    int* values = cx_parseNumberRange(text, static_cast<int>(size), &count);
    if (count == 0)
        cx_bencInitStr(setme, text, static_cast<int>(size));
    else if (count == 1)
        cx_bencInitInt(setme, values[0]);
    else {
        cx_bencInitList(setme, static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            cx_bencListAddInt(setme, values[i]);
    }
    cx_free(values);
}

// Builds the dict that a JSON body would have given, so both kinds of request run through
// requestExec. "arguments" is added even if it stays empty. setme is initialised here and freed by
// the caller.
void cx_rpc_query_to_request(cx_benc* setme, const char* text, int len) {
    std::string query(text, len < 0 ? strlen(text) : static_cast<size_t>(len));
    const size_t mark = query.find('?');
    // Everything up to the first "?" is dropped; a text without one is taken as the query itself.
    if (mark != std::string::npos)
        query.erase(0, mark + 1);
    cx_bencInitDict(setme, 3);
    cx_bencDictAddDict(setme, "arguments", 0);
    size_t pos = 0;
    // For "method=torrent-get&ids=7", 24 characters long, the first pair ends at 18, the second
    // starts at 19 and ends at 24, and pos then becomes 25 and stops the loop. Empty pairs, as
    // after a closing "&", have no "=" and are skipped.
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos)
            amp = query.size();
        const std::string pair = query.substr(pos, amp - pos);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos) {
            const std::string key = pair.substr(0, eq);
            const std::string value = pair.substr(eq + 1);
            // Only these two belong beside "arguments"; any other key becomes an argument of the
            // method.
            const bool top_level = key == "method" || key == "tag";
            // Looked up for each pair: adding to the top moves its children.
            cx_benc* args = nullptr;
            cx_bencDictFindDict(setme, "arguments", &args);
            cx_benc* node = cx_bencDictAdd(top_level ? setme : args, key.c_str());
            cx_rpc_parse_list_str(node, value.c_str(), static_cast<int>(value.size()));
        }
        pos = amp + 1;
    }
}

// The query form of cx_rpc_request_exec_json. The dict is freed as soon as requestExec returns, as
// deferred methods don't rely on it.
void cx_rpc_request_exec_uri(cx_session* session, const void* request_uri, int len,
                             cx_rpc_response_func callback, void* callback_user_data) {
    cx_benc top;
    cx_rpc_query_to_request(&top, static_cast<const char*>(request_uri), len);
    requestExec(session, &top, callback, callback_user_data);
    cx_bencFree(&top);
}
