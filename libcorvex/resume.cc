/*
 * Saves a torrent's state to a bencoded resume file and reads it back. Saving flushes and syncs
 * the torrent's data, builds a dictionary under the session lock and then writes it out. Loading
 * takes forced constructor values, then the file, then constructor fallbacks, and asks each pass
 * only for the field flags not yet got. The file pass walks a table that pairs flags and a key
 * with a reader function; these readers share one Load record. The result is the set of flags that
 * were read, plus a verify flag when the stored progress did not fit the torrent.
 */
#include "libcorvex/resume.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/cache.h"
#include "libcorvex/fdlimit.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/platform.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent-files.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "libcorvex/verify.h"

namespace {

// These strings are the file format: the same constants serve writing and reading, so changing one
// makes existing resume files lose that field.
constexpr const char* KEY_ACTIVITY_DATE = "activity-date";
constexpr const char* KEY_ADDED_DATE = "added-date";
constexpr const char* KEY_BANDWIDTH_PRIORITY = "bandwidth-priority";
constexpr const char* KEY_CORRUPT = "corrupt";
constexpr const char* KEY_DOWNLOAD_DIR = "destination";
constexpr const char* KEY_DND = "dnd";
constexpr const char* KEY_DONE_DATE = "done-date";
constexpr const char* KEY_DOWNLOADED = "downloaded";
constexpr const char* KEY_TIME_DOWNLOADING = "downloading-time-seconds";
constexpr const char* KEY_IDLELIMIT = "idle-limit";
constexpr const char* KEY_INCOMPLETE_DIR = "incomplete-dir";
constexpr const char* KEY_MAX_PEERS = "max-peers";
constexpr const char* KEY_PAUSED = "paused";
constexpr const char* KEY_PEERS = "peers2";
constexpr const char* KEY_PEERS6 = "peers2-6";
constexpr const char* KEY_PIECE_TEMP_DIR = "piece-temp-dir";
constexpr const char* KEY_FILE_PRIORITIES = "priority";
constexpr const char* KEY_PROGRESS = "progress";
// Names the outer dictionary; the value inside it is stored under the same word, next to
// "ratio-mode".
constexpr const char* KEY_RATIOLIMIT = "ratio-limit";
constexpr const char* KEY_TIME_SEEDING = "seeding-time-seconds";
constexpr const char* KEY_SPEEDLIMIT_DOWN = "speed-limit-down";
constexpr const char* KEY_SPEEDLIMIT_UP = "speed-limit-up";
// Read only, for files with a single dictionary for both directions; saving writes the two keys
// above.
constexpr const char* KEY_SPEEDLIMIT_OLD = "speed-limit";
constexpr const char* KEY_UPLOADED = "uploaded";
constexpr const char* KEY_PROGRESS_CHECKTIME = "time-checked";
// Read only, as a substitute when "time-checked" is absent.
constexpr const char* KEY_PROGRESS_MTIMES = "mtimes";
constexpr const char* KEY_PROGRESS_HAVE = "have";
constexpr const char* KEY_PROGRESS_BLOCKS = "blocks";
// Read only, and the last choice after "blocks" and "have".
constexpr const char* KEY_PROGRESS_BITFIELD = "bitfield";
constexpr const char* KEY_SPEED_Bps = "speed-Bps";
// Read only, in units of 1024 bytes per second; saving writes the speed in bytes.
constexpr const char* KEY_SPEED_KiBps = "speed";
constexpr const char* KEY_USE_GLOBAL_SPEED_LIMIT = "use-global-speed-limit";
constexpr const char* KEY_USE_SPEED_LIMIT = "use-speed-limit";
// What the torrent daemon keeps with a torrent.
constexpr const char* KEY_ID = "id";
constexpr const char* KEY_QUEUE_POSITION = "queue-position";
constexpr const char* KEY_USER_NAME = "user-name";
constexpr const char* KEY_DATA_NAME = "address";

// The limit holds for each address family on its own, so one file can carry up to 400 peers.
enum { MAX_REMEMBERED_PEERS = 200 };

// Gives the log calls a string they can print with %s even while the torrent has no name.
const char* torName(const cx_torrent* tor) {
    return tor->info.name != nullptr ? tor->info.name : "";
}

// Saving, loading and removing all get their path here, so they agree on the file. Without a
// resume directory the current one is used: a base name of abc then gives "./abc.resume".
std::string resumePath(const cx_torrent* tor) {
    char* base = cx_metainfoGetBasename(&tor->info);
    const char* dir = cx_getResumeDir(&tor->session->dirs);
    std::string path =
        std::string(dir != nullptr ? dir : ".") + "/" + (base ? base : "") + ".resume";
    cx_free(base);
    return path;
}

// ---- save ----------------------------------------------------------------------------------

// A peer record: address type (int32, host order), 16 address bytes, port (network order),
// flags, padding.
enum { PEER_RECORD_SIZE = 24 };

// Writes one raw string per address family, made of fixed 24-byte records. loadPeers must use the
// same offsets: type at 0, address at 4, port at 20 and flags at 22.
void savePeers(cx_benc* dict, cx_torrent* tor) {
    for (uint8_t family : {uint8_t{0}, uint8_t{1}}) {
        cx_pex* pex = nullptr;
        const int count =
            cx_peerMgrGetPeers(tor, &pex, family, CX_PEERS_INTERESTING, MAX_REMEMBERED_PEERS);
        std::string records;
        for (int i = 0; i < count; ++i) {
            // Zeroed first, so the 12 address bytes an IPv4 peer leaves unused and the last
            // padding byte have a fixed value.
            uint8_t record[PEER_RECORD_SIZE] = {};
            // The file stores 0 or 1 here and not the CX_AF_ constants; loadPeers maps the number
            // back.
            const int32_t type = family;
            memcpy(record, &type, 4);
            if (family == 0)
                memcpy(record + 4, &pex[i].addr.addr.addr4, 4);
            else
                memcpy(record + 4, &pex[i].addr.addr.addr6, 16);
            memcpy(record + 20, &pex[i].port, 2);
            record[22] = pex[i].flags;
            records.append(reinterpret_cast<const char*>(record), sizeof(record));
        }
        cx_free(pex);
        // With no peers the key is left out, and loadPeers reports it as absent.
        if (!records.empty())
            cx_bencDictAddRaw(dict, family == 0 ? KEY_PEERS : KEY_PEERS6, records.data(),
                              records.size());
    }
}

// Hands the valid records of one key (at most MAX_REMEMBERED_PEERS) to the peer manager;
// whether the key was there.
bool loadPeers(cx_benc* top, const char* key, cx_torrent* tor) {
    const uint8_t* raw = nullptr;
    size_t len = 0;
    if (!cx_bencDictFindRaw(top, key, &raw, &len))
        return false;
    int loaded = 0;
    // A partial record at the end is ignored: 50 bytes hold records at 0 and 24, while one at 48
    // would need 72. Skipped records do not count toward the limit.
    for (size_t off = 0; off + PEER_RECORD_SIZE <= len && loaded < MAX_REMEMBERED_PEERS;
         off += PEER_RECORD_SIZE) {
        int32_t type = 0;
        memcpy(&type, raw + off, 4);
        // The type decides how many address bytes are copied, so a record with another number is
        // passed over and the next one is tried.
        if (type != 0 && type != 1)
            continue;
        cx_pex pex{};
        pex.addr.type = type == 0 ? CX_AF_INET : CX_AF_INET6;
        if (type == 0)
            memcpy(&pex.addr.addr.addr4, raw + off + 4, 4);
        else
            memcpy(&pex.addr.addr.addr6, raw + off + 4, 16);
        memcpy(&pex.port, raw + off + 20, 2);
        pex.flags = raw[off + 22];
        cx_peerMgrAddPex(tor, CX_PEER_FROM_RESUME, &pex, -1);
        ++loaded;
    }
    if (strcmp(key, KEY_PEERS) == 0)
        cx_ndbg(torName(tor), "Loaded %d IPv4 peers from resume file", loaded);
    else
        cx_ndbg(torName(tor), "Loaded %d IPv6 peers from resume file", loaded);
    return true;
}

// Stores when the pieces were last checked, in one entry per file, and then which blocks are
// present. A file's entry is a single time where one number is enough, otherwise a list with a
// time for each piece. loadProgress tells the two forms apart by the entry's type.
void saveProgress(cx_benc* dict, cx_torrent* tor) {
    cx_benc* prog = cx_bencDictAddDict(dict, KEY_PROGRESS, 3);
    const time_t now = time(nullptr);
    cx_benc* checked = cx_bencDictAddList(prog, KEY_PROGRESS_CHECKTIME, tor->info.fileCount);
    for (cx_file_index_t fi = 0; fi < tor->info.fileCount; ++fi) {
        const cx_file* f = &tor->info.files[fi];
        const time_t mtime = cx_torrentGetFileMTime(tor, fi);
        // Starting at the present time means oldest is still a usable base for the offset when no
        // piece has been checked.
        time_t oldest = now;
        time_t newest = 0;
        bool unchecked = false;
        for (cx_piece_index_t p = f->firstPiece; p <= f->lastPiece; ++p) {
            const time_t t = tor->info.pieces[p].timeChecked;
            // A check time of 0 means not checked. It is noted separately and kept out of oldest,
            // which it would otherwise pull down to 0.
            unchecked |= t == 0;
            if (t != 0 && t < oldest)
                oldest = t;
            if (t > newest)
                newest = t;
        }
        // All pieces were checked and the file has not changed since the earliest check, so that
        // one time stands for the whole file. With mtime 100 and checks at 150 and 180, 150 is
        // stored.
        if (!unchecked && mtime <= oldest) {
            cx_bencListAddInt(checked, oldest);
        } else if (newest < mtime) {
            // The file changed after its latest check, so every piece is out of date and one time
            // again suffices. With mtime 200 and checks at 150 and 180, 180 is stored, which still
            // lies before the mtime.
            cx_bencListAddInt(checked, newest);
        } else {
            // The mixed case needs one slot for the offset and one per piece. With mtime 160 and
            // checks at 150, none and 180, the offset is 149 and the list reads 149, 1, 0, 31.
            cx_benc* l = cx_bencListAddList(checked, 1 + f->lastPiece - f->firstPiece + 1);
            // One less than the oldest time, so a checked piece is stored as at least 1 and 0
            // stays free to mean unchecked.
            const auto offset = static_cast<int32_t>(oldest - 1);
            cx_bencListAddInt(l, offset);
            for (cx_piece_index_t p = f->firstPiece; p <= f->lastPiece; ++p) {
                const time_t t = tor->info.pieces[p].timeChecked;
                cx_bencListAddInt(l, t != 0 ? t - offset : 0);
            }
        }
    }
    // Written besides "blocks", which loadProgress prefers; "have" is consulted only when "blocks"
    // is absent.
    if (tor->completeness == CX_SEED)
        cx_bencDictAddStr(prog, KEY_PROGRESS_HAVE, "all");
    const cx_bitfield* blocks = &tor->completion.blockBitfield;
    // The two uniform cases are stored as words; only a partly filled field is written out as
    // bytes.
    if (cx_bitfieldHasAll(blocks)) {
        cx_bencDictAddStr(prog, KEY_PROGRESS_BLOCKS, "all");
    } else if (cx_bitfieldHasNone(blocks)) {
        cx_bencDictAddStr(prog, KEY_PROGRESS_BLOCKS, "none");
    } else {
        size_t len = 0;
        uint8_t* raw = cx_bitfieldGetRaw(blocks, &len);
        cx_bencDictAddRaw(prog, KEY_PROGRESS_BLOCKS, raw, len);
        cx_free(raw);
    }
}

// Each direction has its own dictionary with the speed and two independent switches. The speed is
// kept even while the limit is off, so switching it on again after a restart finds the old value.
void saveSpeedLimit(cx_benc* dict, const char* key, const cx_torrent* tor, cx_direction dir) {
    cx_benc* d = cx_bencDictAddDict(dict, key, 3);
    cx_bencDictAddInt(d, KEY_SPEED_Bps,
                      static_cast<int64_t>(cx_bandwidthGetDesiredSpeed_Bps(&tor->bandwidth, dir)));
    cx_bencDictAddBool(d, KEY_USE_GLOBAL_SPEED_LIMIT,
                       cx_bandwidthAreParentLimitsHonored(&tor->bandwidth, dir));
    cx_bencDictAddBool(d, KEY_USE_SPEED_LIMIT, cx_bandwidthIsLimited(&tor->bandwidth, dir));
}

// Fills the dictionary from the live torrent and also updates resumeSaysPaused, so the caller
// holds the session lock.
void buildResume(cx_benc* dict, cx_torrent* tor) {
    cx_bencInitDict(dict, 32);
    cx_bencDictAddInt(dict, KEY_TIME_SEEDING, tor->secondsSeeding);
    cx_bencDictAddInt(dict, KEY_TIME_DOWNLOADING, tor->secondsDownloading);
    cx_bencDictAddInt(dict, KEY_ACTIVITY_DATE, tor->activityDate);
    cx_bencDictAddInt(dict, KEY_ADDED_DATE, tor->addedDate);
    // Previous and current counts are saved as one total, which loads back into the Prev field:
    // 700 and 300 are stored as 1000. Loading while Cur still holds those 300 would count them
    // twice. The downloaded and uploaded totals work the same way.
    cx_bencDictAddInt(dict, KEY_CORRUPT, static_cast<int64_t>(tor->corruptPrev + tor->corruptCur));
    cx_bencDictAddInt(dict, KEY_DONE_DATE, tor->doneDate);
    // An empty string stands for no folder; readText does not take it, so the torrent's present
    // folder stays.
    cx_bencDictAddStr(dict, KEY_DOWNLOAD_DIR, tor->downloadDir != nullptr ? tor->downloadDir : "");
    if (tor->incompleteDir != nullptr)
        cx_bencDictAddStr(dict, KEY_INCOMPLETE_DIR, tor->incompleteDir);
    cx_bencDictAddStr(dict, KEY_PIECE_TEMP_DIR,
                      tor->pieceTempDir != nullptr ? tor->pieceTempDir : "");
    cx_bencDictAddInt(dict, KEY_DOWNLOADED,
                      static_cast<int64_t>(tor->downloadedPrev + tor->downloadedCur));
    cx_bencDictAddInt(dict, KEY_UPLOADED,
                      static_cast<int64_t>(tor->uploadedPrev + tor->uploadedCur));
    cx_bencDictAddInt(dict, KEY_MAX_PEERS, tor->maxConnectedPeers);
    cx_bencDictAddInt(dict, KEY_BANDWIDTH_PRIORITY, tor->bandwidth.priority);
    // The wish to run, not the moment's state: a check stops a torrent on the way, and a
    // crash then must not leave it stopped for good.
    const bool wantsToRun = tor->isRunning || tor->isQueued || tor->startAfterVerify;
    cx_bencDictAddBool(dict, KEY_PAUSED, !wantsToRun);
    // Keeps the memory of what the file says in step with the value just put into it.
    tor->resumeSaysPaused = !wantsToRun;
    savePeers(dict, tor);
    // Priorities, dnd flags and progress are indexed by file and piece, so they are written only
    // once the metadata is there.
    if (cx_torrentHasMetadata(tor)) {
        // Both lists have one entry per file, in file order. loadIntList rejects a list of another
        // length.
        cx_benc* prio = cx_bencDictAddList(dict, KEY_FILE_PRIORITIES, tor->info.fileCount);
        cx_benc* dnd = cx_bencDictAddList(dict, KEY_DND, tor->info.fileCount);
        for (cx_file_index_t i = 0; i < tor->info.fileCount; ++i) {
            cx_bencListAddInt(prio, tor->info.files[i].priority);
            cx_bencListAddInt(dnd, tor->info.files[i].dnd ? 1 : 0);
        }
        saveProgress(dict, tor);
    }
    saveSpeedLimit(dict, KEY_SPEEDLIMIT_UP, tor, CX_UP);
    saveSpeedLimit(dict, KEY_SPEEDLIMIT_DOWN, tor, CX_DOWN);
    // The names inside this dictionary and the idle one are plain literals and must match those in
    // readRatioLimit and readIdleLimit.
    cx_benc* ratio = cx_bencDictAddDict(dict, KEY_RATIOLIMIT, 2);
    cx_bencDictAddReal(ratio, "ratio-limit", tor->desiredRatio);
    cx_bencDictAddInt(ratio, "ratio-mode", tor->ratioLimitMode);
    cx_benc* idle = cx_bencDictAddDict(dict, KEY_IDLELIMIT, 2);
    cx_bencDictAddInt(idle, "idle-limit", tor->idleLimitMinutes);
    cx_bencDictAddInt(idle, "idle-mode", tor->idleLimitMode);
    cx_bencDictAddInt(dict, KEY_ID, tor->uniqueId);
    cx_bencDictAddInt(dict, KEY_QUEUE_POSITION, tor->queuePosition);
    // Left out when null. On loading, either of the two names is enough to set CX_FR_OWNER.
    if (tor->userName != nullptr)
        cx_bencDictAddStr(dict, KEY_USER_NAME, tor->userName);
    if (tor->dataName != nullptr)
        cx_bencDictAddStr(dict, KEY_DATA_NAME, tor->dataName);
}

// ---- load ----------------------------------------------------------------------------------

void setDir(char** field, const char* value) {
    // The old string is freed before the new one is copied, so value must not point into *field.
    cx_free(*field);
    *field = cx_strdup(value);
}

// Every piece's check time from "time-checked" (or the old "mtimes"); then the present blocks.
bool loadProgress(cx_benc* prog, cx_torrent* tor) {
    // Clears all check times first, so pieces that the lists below do not cover count as
    // unchecked.
    cx_torrentSetChecked(tor, 0);
    cx_benc* list = nullptr;
    if (cx_bencDictFindList(prog, KEY_PROGRESS_CHECKTIME, &list)) {
        // Stops at the shorter of the file table and the list, so a list of another length is read
        // as far as both go.
        for (cx_file_index_t fi = 0; fi < tor->info.fileCount && fi < cx_bencListSize(list); ++fi) {
            const cx_file* f = &tor->info.files[fi];
            cx_benc* e = cx_bencListChild(list, fi);
            int64_t t = 0;
            if (cx_bencGetInt(e, &t)) {
                // A single number holds for every piece of the file, including a piece shared with
                // the file before, whose time it replaces.
                for (cx_piece_index_t p = f->firstPiece; p <= f->lastPiece; ++p)
                    tor->info.pieces[p].timeChecked = static_cast<time_t>(t);
            } else if (cx_bencIsList(e)) {
                int64_t offset = 0;
                // If the first element is not a number, the offset stays 0.
                cx_bencGetInt(cx_bencListChild(e, 0), &offset);
                for (cx_piece_index_t p = f->firstPiece; p <= f->lastPiece; ++p) {
                    int64_t v = 0;
                    // Element 0 is the offset, so the times start at element 1.
                    const size_t i = p - f->firstPiece + 1;
                    if (i < cx_bencListSize(e) && cx_bencGetInt(cx_bencListChild(e, i), &v) &&
                        v != 0)
                        tor->info.pieces[p].timeChecked = static_cast<time_t>(v + offset);
                }
            }
        }
    } else if (cx_bencDictFindList(prog, KEY_PROGRESS_MTIMES, &list)) {
        for (cx_file_index_t fi = 0; fi < tor->info.fileCount && fi < cx_bencListSize(list); ++fi) {
            int64_t t = 0;
            if (!cx_bencGetInt(cx_bencListChild(list, fi), &t))
                continue;
            const cx_file* f = &tor->info.files[fi];
            const time_t mtime = cx_torrentGetFileMTime(tor, fi);
            // The old list holds modification times, not check times. If the file still has the
            // stored one, its pieces count as checked at that moment; if not, they are set to
            // unchecked.
            for (cx_piece_index_t p = f->firstPiece; p <= f->lastPiece; ++p)
                tor->info.pieces[p].timeChecked = mtime == t ? mtime : 0;
        }
    }

    cx_bitfield blocks;
    cx_bitfieldConstruct(&blocks, tor->blockCount);
    const char* err = nullptr;
    // One bit per block, rounded up to whole bytes: 1000 blocks take 125 bytes and 1001 take 126.
    const size_t wantBytes = (tor->blockCount + 7) / 8;
    const uint8_t* raw = nullptr;
    size_t len = 0;
    const char* str = nullptr;
    // The first key present decides. A "blocks" value that does not fit is an error and does not
    // lead on to the other keys.
    if (cx_benc* b = cx_bencDictFind(prog, KEY_PROGRESS_BLOCKS)) {
        if (!cx_bencGetRaw(b, &raw, &len))
            err = "Invalid value for \"blocks\"";
        else if (len == 3 && memcmp(raw, "all", 3) == 0)
            cx_bitfieldSetHasAll(&blocks);
        else if (len == 4 && memcmp(raw, "none", 4) == 0)
            cx_bitfieldSetHasNone(&blocks);
        else if (len != wantBytes)
            err = "Invalid length for \"blocks\"";  // a field of another torrent: verify
        else
            cx_bitfieldSetRaw(&blocks, raw, len, true);
    } else if (cx_bencDictFindStr(prog, KEY_PROGRESS_HAVE, &str)) {
        if (strcmp(str, "all") == 0)
            cx_bitfieldSetHasAll(&blocks);
        else
            err = "Invalid value for HAVE";
    } else if (cx_bencDictFindRaw(prog, KEY_PROGRESS_BITFIELD, &raw, &len)) {
        if (len != wantBytes)
            err = "Invalid length for \"bitfield\"";
        else
            cx_bitfieldSetRaw(&blocks, raw, len, true);
    } else {
        err = "Couldn't find 'pieces' or 'have' or 'bitfield'";
    }
    // The completion is set on both paths, from the stored blocks or by a reset. The false result
    // makes readProgress ask for a verification.
    if (err == nullptr) {
        cx_cpBlockInit(&tor->completion, &blocks);
    } else {
        cx_cpReset(&tor->completion);
        cx_ndbg(torName(tor), "Torrent needs to be verified - %s", err);
    }
    cx_bitfieldDestruct(&blocks);
    return err == nullptr;
}

// Entries are matched to files by position, so a list whose length differs from the file count is
// refused as a whole. A single entry that is not a number becomes 0 and the rest still count.
bool loadIntList(cx_benc* dict, const char* key, const cx_torrent* tor, std::vector<int64_t>* out) {
    cx_benc* list = nullptr;
    if (!cx_bencDictFindList(dict, key, &list) || cx_bencListSize(list) != tor->info.fileCount)
        return false;
    out->resize(tor->info.fileCount);
    for (size_t i = 0; i < out->size(); ++i)
        if (!cx_bencGetInt(cx_bencListChild(list, i), &(*out)[i]))
            (*out)[i] = 0;
    return true;
}

// Each setting is applied only if its key is present, so an incomplete dictionary leaves the
// others as they were.
void loadSpeedLimit(cx_benc* d, cx_torrent* tor, cx_direction dir) {
    int64_t i = 0;
    bool b = false;
    // The value in bytes takes precedence. The older one is scaled: 50 becomes 51200 bytes per
    // second.
    if (cx_bencDictFindInt(d, KEY_SPEED_Bps, &i))
        cx_bandwidthSetDesiredSpeed_Bps(&tor->bandwidth, dir, static_cast<double>(i));
    else if (cx_bencDictFindInt(d, KEY_SPEED_KiBps, &i))
        cx_bandwidthSetDesiredSpeed_Bps(&tor->bandwidth, dir, static_cast<double>(i) * 1024);
    if (cx_bencDictFindBool(d, KEY_USE_SPEED_LIMIT, &b))
        cx_bandwidthSetLimited(&tor->bandwidth, dir, b);
    if (cx_bencDictFindBool(d, KEY_USE_GLOBAL_SPEED_LIMIT, &b))
        cx_bandwidthHonorParentLimits(&tor->bandwidth, dir, b);
}

// Converts to the type of the target and leaves it alone when the key is missing. Readers that
// need bounds, such as those of the ID and the queue position, test the number themselves.
template <typename T>
bool findInt(cx_benc* dict, const char* key, T* setme) {
    int64_t i = 0;
    if (!cx_bencDictFindInt(dict, key, &i))
        return false;
    *setme = static_cast<T>(i);
    return true;
}

// What the readers of one resume file share.
struct Load {
    // Borrowed pointers: loadFromFile owns the tree and frees it after the last reader, so text
    // that must outlast the load is copied, as setDir does.
    cx_torrent* tor;
    cx_benc* top;
    int* setmeId;
    // Readers look at it for what came before, and readProgress adds a flag of its own to it.
    uint64_t got;  // the flags of the fields read so far
};

// The member pointer is a template argument, so each instance has the plain signature that the
// reader table stores, without a function per field.
template <auto member>
bool readInt(Load& l, const char* key) {
    return findInt(l.top, key, &(l.tor->*member));
}

// A folder or name; an empty one is not taken.
template <auto member>
bool readText(Load& l, const char* key) {
    const char* str = nullptr;
    if (!cx_bencDictFindStr(l.top, key, &str) || *str == '\0')
        return false;
    setDir(&(l.tor->*member), str);
    return true;
}

// The file stores the opposite sense, "paused", so the value is inverted.
bool readRun(Load& l, const char* key) {
    bool paused = false;
    if (!cx_bencDictFindBool(l.top, key, &paused))
        return false;
    l.tor->isRunning = !paused;
    return true;
}

bool readActivityDate(Load& l, const char* key) {
    int64_t i = 0;
    if (!cx_bencDictFindInt(l.top, key, &i))
        return false;
    // Goes through the setter, unlike the other dates; loadFromFile puts isDirty back afterwards
    // in case it changes.
    cx_torrentSetActivityDate(l.tor, static_cast<time_t>(i));
    return true;
}

bool readBandwidthPriority(Load& l, const char* key) {
    int64_t i = 0;
    // Only -1, 0 and 1 are priorities. Another number counts as not read and leaves the present
    // priority in place.
    if (!cx_bencDictFindInt(l.top, key, &i) || i < -1 || i > 1)
        return false;
    l.tor->bandwidth.priority = static_cast<cx_priority_t>(i);
    return true;
}

bool readPeers(Load& l, const char* key) {
    return loadPeers(l.top, key, l.tor);
}

bool readFilePriorities(Load& l, const char* key) {
    std::vector<int64_t> values;
    if (!loadIntList(l.top, key, l.tor, &values))
        return false;
    for (cx_file_index_t f = 0; f < l.tor->info.fileCount; ++f)
        cx_torrentInitFilePriority(l.tor, f, static_cast<cx_priority_t>(values[f]));
    return true;
}

// Progress that does not fit the torrent is still read, and asks for a verification.
bool readProgress(Load& l, const char* key) {
    cx_benc* dict = nullptr;
    // Without metadata there are no pieces or files to match the progress to.
    if (!cx_torrentHasMetadata(l.tor) || !cx_bencDictFindDict(l.top, key, &dict))
        return false;
    // The verify flag is set here because the table adds only CX_FR_PROGRESS, and it does so even
    // when the progress did not fit.
    if (!loadProgress(dict, l.tor))
        l.got |= CX_FR_NEEDS_VERIFY;
    return true;
}

// Splits the files by flag and hands over both groups, so every file gets an explicit state
// whatever it had before. Values 0, 1, 0 give file 1 as dnd and files 0 and 2 for download.
bool readDnd(Load& l, const char* key) {
    cx_torrent* tor = l.tor;
    std::vector<int64_t> values;
    if (!loadIntList(l.top, key, tor, &values)) {
        cx_benc* list = cx_bencDictFind(l.top, key);
        cx_ndbg(torName(tor),
                "Couldn't load DND flags. DND list (%p) has %zu children; torrent has %d files",
                static_cast<void*>(list), cx_bencListSize(list),
                static_cast<int>(tor->info.fileCount));
        return false;
    }
    std::vector<cx_file_index_t> dnd;
    std::vector<cx_file_index_t> dl;
    for (cx_file_index_t f = 0; f < tor->info.fileCount; ++f)
        (values[f] != 0 ? dnd : dl).push_back(f);
    cx_torrentInitFileDLs(tor, dnd.data(), static_cast<cx_file_index_t>(dnd.size()), false);
    cx_torrentInitFileDLs(tor, dl.data(), static_cast<cx_file_index_t>(dl.size()), true);
    cx_ndbg(torName(tor), "Resume file found %d files listed as dnd", static_cast<int>(dnd.size()));
    cx_ndbg(torName(tor), "Resume file found %d files marked for download",
            static_cast<int>(dl.size()));
    return true;
}

// The direction is a template argument, so both directions fit the table's function type.
template <cx_direction dir>
bool readSpeedLimit(Load& l, const char* key) {
    cx_benc* d = nullptr;
    if (!cx_bencDictFindDict(l.top, key, &d))
        return false;
    loadSpeedLimit(d, l.tor, dir);
    return true;
}

// The old single "speed-limit" dict, read only where neither direction has one of its own.
bool readOldSpeedLimits(Load& l, const char* key) {
    cx_benc* d = nullptr;
    // Depends on the table listing this reader after the two directional ones, whose success shows
    // in got.
    if ((l.got & CX_FR_SPEEDLIMIT) != 0 || !cx_bencDictFindDict(l.top, key, &d))
        return false;
    const struct {
        const char* speed;
        const char* mode;
        cx_direction dir;
    } old[] = {{"down-speed", "down-mode", CX_DOWN}, {"up-speed", "up-mode", CX_UP}};
    for (const auto& o : old) {
        int64_t i = 0;
        if (cx_bencDictFindInt(d, o.speed, &i))
            cx_bandwidthSetDesiredSpeed_Bps(&l.tor->bandwidth, o.dir,
                                            static_cast<double>(i) * 1024);
        if (cx_bencDictFindInt(d, o.mode, &i)) {
            // Mode 1 means the torrent's own limit and mode 0 the global one; with another number
            // both are switched off. The two are thus never on together here.
            cx_bandwidthSetLimited(&l.tor->bandwidth, o.dir, i == 1);
            cx_bandwidthHonorParentLimits(&l.tor->bandwidth, o.dir, i == 0);
        }
    }
    return true;
}

bool readRatioLimit(Load& l, const char* key) {
    cx_benc* dict = nullptr;
    // Finding the dictionary counts as success. A missing ratio or a mode outside 0 to 2 leaves
    // that one field unchanged.
    if (!cx_bencDictFindDict(l.top, key, &dict))
        return false;
    double d = 0;
    int64_t i = 0;
    if (cx_bencDictFindReal(dict, "ratio-limit", &d))
        l.tor->desiredRatio = static_cast<float>(d);
    if (cx_bencDictFindInt(dict, "ratio-mode", &i) && i >= 0 && i <= 2)
        l.tor->ratioLimitMode = static_cast<cx_ratiolimit>(i);
    return true;
}

bool readIdleLimit(Load& l, const char* key) {
    cx_benc* dict = nullptr;
    if (!cx_bencDictFindDict(l.top, key, &dict))
        return false;
    int64_t i = 0;
    // Limit and mode are read independently, so one can be restored without the other.
    if (cx_bencDictFindInt(dict, "idle-limit", &i))
        l.tor->idleLimitMinutes = static_cast<uint16_t>(i);
    if (cx_bencDictFindInt(dict, "idle-mode", &i) && i >= 0 && i <= 2)
        l.tor->idleLimitMode = static_cast<cx_idlelimit>(i);
    return true;
}

bool readId(Load& l, const char* key) {
    int64_t i = 0;
    // 0 is refused because cx_torrentLoadResume uses it to say that no ID was found.
    if (!cx_bencDictFindInt(l.top, key, &i) || i <= 0 || i > INT32_MAX)
        return false;
    // The ID goes to the caller and not into the torrent. The flag is reported even when the
    // caller passed no place for it.
    if (l.setmeId != nullptr)
        *l.setmeId = static_cast<int>(i);
    return true;
}

bool readQueuePosition(Load& l, const char* key) {
    int64_t i = 0;
    // Unlike an ID, position 0 is valid.
    if (!cx_bencDictFindInt(l.top, key, &i) || i < 0 || i > INT32_MAX)
        return false;
    l.tor->queuePosition = static_cast<int>(i);
    return true;
}

// One field of the resume file: read when a flag of want is asked for; got is set when read.
struct Reader {
    // May hold more flags than got: asking for progress alone also reads the folders, and then
    // only their own flags are reported for them.
    uint64_t want;
    uint64_t got;
    const char* key;
    // Returns whether the field was taken; false leaves its flag unset, so a later pass can still
    // supply the field.
    bool (*read)(Load& l, const char* key);
};

// The folders are read with the progress too, which is found in them.
const Reader kReaders[] = {
    {CX_FR_CORRUPT, CX_FR_CORRUPT, KEY_CORRUPT, readInt<&cx_torrent::corruptPrev>},
    {CX_FR_DOWNLOAD_DIR | CX_FR_PROGRESS, CX_FR_DOWNLOAD_DIR, KEY_DOWNLOAD_DIR,
     readText<&cx_torrent::downloadDir>},
    {CX_FR_INCOMPLETE_DIR | CX_FR_PROGRESS, CX_FR_INCOMPLETE_DIR, KEY_INCOMPLETE_DIR,
     readText<&cx_torrent::incompleteDir>},
    {CX_FR_PIECE_TEMP_DIR, CX_FR_PIECE_TEMP_DIR, KEY_PIECE_TEMP_DIR,
     readText<&cx_torrent::pieceTempDir>},
    {CX_FR_DOWNLOADED, CX_FR_DOWNLOADED, KEY_DOWNLOADED, readInt<&cx_torrent::downloadedPrev>},
    {CX_FR_UPLOADED, CX_FR_UPLOADED, KEY_UPLOADED, readInt<&cx_torrent::uploadedPrev>},
    {CX_FR_MAX_PEERS, CX_FR_MAX_PEERS, KEY_MAX_PEERS, readInt<&cx_torrent::maxConnectedPeers>},
    {CX_FR_RUN, CX_FR_RUN, KEY_PAUSED, readRun},
    {CX_FR_ADDED_DATE, CX_FR_ADDED_DATE, KEY_ADDED_DATE, readInt<&cx_torrent::addedDate>},
    {CX_FR_DONE_DATE, CX_FR_DONE_DATE, KEY_DONE_DATE, readInt<&cx_torrent::doneDate>},
    {CX_FR_ACTIVITY_DATE, CX_FR_ACTIVITY_DATE, KEY_ACTIVITY_DATE, readActivityDate},
    {CX_FR_TIME_SEEDING, CX_FR_TIME_SEEDING, KEY_TIME_SEEDING,
     readInt<&cx_torrent::secondsSeeding>},
    {CX_FR_TIME_DOWNLOADING, CX_FR_TIME_DOWNLOADING, KEY_TIME_DOWNLOADING,
     readInt<&cx_torrent::secondsDownloading>},
    {CX_FR_BANDWIDTH_PRIORITY, CX_FR_BANDWIDTH_PRIORITY, KEY_BANDWIDTH_PRIORITY,
     readBandwidthPriority},
    {CX_FR_PEERS, CX_FR_PEERS, KEY_PEERS, readPeers},
    {CX_FR_PEERS, CX_FR_PEERS, KEY_PEERS6, readPeers},
    {CX_FR_FILE_PRIORITIES, CX_FR_FILE_PRIORITIES, KEY_FILE_PRIORITIES, readFilePriorities},
    {CX_FR_PROGRESS, CX_FR_PROGRESS, KEY_PROGRESS, readProgress},
    {CX_FR_DND, CX_FR_DND, KEY_DND, readDnd},
    {CX_FR_SPEEDLIMIT, CX_FR_SPEEDLIMIT, KEY_SPEEDLIMIT_UP, readSpeedLimit<CX_UP>},
    {CX_FR_SPEEDLIMIT, CX_FR_SPEEDLIMIT, KEY_SPEEDLIMIT_DOWN, readSpeedLimit<CX_DOWN>},
    {CX_FR_SPEEDLIMIT, CX_FR_SPEEDLIMIT, KEY_SPEEDLIMIT_OLD, readOldSpeedLimits},
    {CX_FR_RATIOLIMIT, CX_FR_RATIOLIMIT, KEY_RATIOLIMIT, readRatioLimit},
    {CX_FR_IDLELIMIT, CX_FR_IDLELIMIT, KEY_IDLELIMIT, readIdleLimit},
    {CX_FR_ID, CX_FR_ID, KEY_ID, readId},
    {CX_FR_QUEUE_POSITION, CX_FR_QUEUE_POSITION, KEY_QUEUE_POSITION, readQueuePosition},
    {CX_FR_OWNER, CX_FR_OWNER, KEY_USER_NAME, readText<&cx_torrent::userName>},
    {CX_FR_OWNER, CX_FR_OWNER, KEY_DATA_NAME, readText<&cx_torrent::dataName>},
};

// Returns 0 when the file cannot be read, which is logged only at debug level; the caller then
// goes on to the constructor's fallbacks.
uint64_t loadFromFile(cx_torrent* tor, uint64_t want, int* setmeId) {
    const std::string path = resumePath(tor);
    cx_benc top;
    if (cx_bencLoadFile(&top, CX_FMT_BENC, path.c_str()) != 0) {
        cx_ndbg(torName(tor), "Couldn't read \"%s\"", path.c_str());
        return 0;
    }
    cx_ndbg(torName(tor), "Read resume file \"%s\"", path.c_str());
    // Readers may use setters that mark the torrent as changed. Values that came from the file
    // need no saving, so the mark is restored at the end.
    const bool wasDirty = tor->isDirty;
    // What the file says of the wish to run is kept whatever is asked for.
    bool paused = false;
    // Set apart from isRunning, which readRun changes only if CX_FR_RUN is asked for.
    if (cx_bencDictFindBool(&top, KEY_PAUSED, &paused))
        tor->resumeSaysPaused = paused;
    Load load{tor, &top, setmeId, 0};
    // Table order matters. The folders come before the progress, which may look up file times, and
    // the old speed limit comes after the new ones. Rows that share a flag, such as the two peer
    // keys, are each tried, since the test looks at want and not at what was already got.
    for (const Reader& r : kReaders)
        if ((want & r.want) != 0 && r.read(load, r.key))
            load.got |= r.got;
    tor->isDirty = wasDirty;
    cx_bencFree(&top);
    return load.got;
}

// Runs twice per load, once for each mode. A getter that returns 0 has supplied a value, and only
// then is the flag reported.
uint64_t loadFromCtor(cx_torrent* tor, uint64_t want, const cx_ctor* ctor, cx_ctorMode mode) {
    uint64_t got = 0;
    bool paused = false;
    if ((want & CX_FR_RUN) && cx_ctorGetPaused(ctor, mode, &paused) == 0) {
        tor->isRunning = !paused;
        got |= CX_FR_RUN;
    }
    uint16_t peers = 0;
    if ((want & CX_FR_MAX_PEERS) && cx_ctorGetPeerLimit(ctor, mode, &peers) == 0) {
        tor->maxConnectedPeers = peers;
        got |= CX_FR_MAX_PEERS;
    }
    const char* dir = nullptr;
    // An empty folder is not taken and its flag stays unset, so the resume file or the fallback
    // can still provide one.
    if ((want & CX_FR_DOWNLOAD_DIR) && cx_ctorGetDownloadDir(ctor, mode, &dir) == 0 &&
        dir != nullptr && *dir != '\0') {
        setDir(&tor->downloadDir, dir);
        got |= CX_FR_DOWNLOAD_DIR;
    }
    return got;
}

}  // namespace

void cx_torrentSaveResume(cx_torrent* tor) {
    if (!cx_isTorrent(tor))
        return;
    // Data before the claim: the cached blocks are written and the written files synced; a
    // failure here has already taken the lost pieces out of the completion saved below.
    int err = 0;
    // The flush comes before the sync: blocks still in the cache would otherwise reach the files
    // after it, and the resume file could claim data that is not yet on disk.
    if (tor->session->cache != nullptr)
        err = cx_cacheFlushTorrent(tor->session->cache, tor);
    const int syncErr = cx_fdTorrentSync(tor->session, tor->uniqueId);
    if (syncErr != 0) {
        // Nothing written since the last save can be trusted: those pieces are checked again.
        cx_nerr(torName(tor), "Couldn't sync the torrent's files: %s", cx_strerror(syncErr));
        SessionLock lock(tor->session);
        cx_cpReset(&tor->completion);
    }
    (void)err;
    cx_benc top;
    {
        // The lock covers only the building of the dictionary. The file is then written from this
        // finished copy, so other threads need not wait for the disk.
        SessionLock lock(tor->session);
        buildResume(&top, tor);
        // Cleared under the same lock as the snapshot, so a date set under the lock after that is
        // not lost.
        tor->unsavedPiecesDate = 0;
        tor->resumeSavedDate = cx_time();
    }
    const std::string path = resumePath(tor);
    const int saveErr = cx_bencToFile(&top, CX_FMT_BENC, path.c_str());
    // A failed write is shown as an error on the torrent; the function itself returns nothing to
    // its caller.
    if (saveErr != 0)
        cx_torrentSetLocalError(tor, "Unable to save resume file: %s", cx_strerror(saveErr));
    cx_bencFree(&top);
}

uint64_t cx_torrentLoadResume(cx_torrent* tor, uint64_t fieldsToLoad, const cx_ctor* ctor,
                              int* setmeId) {
    // Set up front, so the caller sees 0 when the file is missing or has no usable ID.
    if (setmeId != nullptr)
        *setmeId = 0;
    uint64_t got = 0;
    if (ctor != nullptr)
        got |= loadFromCtor(tor, fieldsToLoad, ctor, CX_FORCE);
    // Flags already supplied by the forced values are taken out of the request. If the constructor
    // forced the peer limit, the one in the file is not read.
    got |= loadFromFile(tor, fieldsToLoad & ~got, setmeId);
    if (ctor != nullptr)
        got |= loadFromCtor(tor, fieldsToLoad & ~got, ctor, CX_FALLBACK);
    // Can hold flags the caller did not ask for, such as a folder read along with the progress or
    // CX_FR_NEEDS_VERIFY.
    return got;
}

void cx_torrentRemoveResume(const cx_torrent* tor) {
    const std::string path = resumePath(tor);
    // The result is not looked at, so a torrent that never had a resume file can be passed too.
    remove(path.c_str());
}

// Saves the torrents whose finished pieces have waited long enough. With an interval of 60 seconds
// and an unsaved date of 1000, a torrent is saved from time 1060 on; an unsaved date of 0 means
// nothing is waiting.
void cx_sessionSaveProgress(cx_session* session) {
    if (!cx_isSession(session) || session->progressSaveSecs <= 0)
        return;
    const time_t now = cx_time();
    // The lock is held throughout, as the timed save does, so no torrent leaves the list
    // while it is walked.
    SessionLock lock(session);
    for (cx_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
        // A torrent being moved is saved when the move ends, with its new folder.
        if (tor->unsavedPiecesDate != 0 && !tor->isRelocating &&
            now - tor->unsavedPiecesDate >= session->progressSaveSecs) {
            cx_torrentSetDirty(tor);
            cx_torrentSave(tor);
        }
}

void cx_sessionSetProgressSaveSecs(cx_session* session, int seconds) {
    // Zero and negative values are stored as 0, which makes cx_sessionSaveProgress return at once.
    if (cx_isSession(session))
        session->progressSaveSecs = seconds > 0 ? seconds : 0;
}
