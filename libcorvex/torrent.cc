/*
 * Runs a torrent's life from creation through start, stop, check and removal, and takes in the
 * blocks that arrive for it. Public calls change flags under the session lock and post a
 * TorrentWork record; the event thread finds the torrent again by id and does the work on
 * trackers, peers and files. Arriving blocks pass through the cache, are counted in the
 * completion, and a full piece is checked before files and completeness are updated. Completeness
 * changes are noticed in cx_torrentRecheckCompleteness, which many paths call. Changes set the
 * dirty flag, and cx_torrentSave writes the resume file only when it is set.
 */
#include "libcorvex/torrent.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <event2/buffer.h>

#include "libcorvex/announcer.h"
#include "libcorvex/bencode.h"
#include "libcorvex/cx-assert.h"
#include "libcorvex/block-size.h"
#include "libcorvex/cache.h"
#include "libcorvex/crypto.h"
#include "libcorvex/cxevent.h"
#include "libcorvex/fdlimit.h"
#include "libcorvex/inout.h"
#include "libcorvex/log.h"
#include "libcorvex/magnet.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/resume.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-files.h"
#include "libcorvex/torrent-magnet.h"
#include "libcorvex/torrent-local.h"
#include "libcorvex/torrent-queue.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/utils.h"
#include "libcorvex/verify.h"

extern char** environ;

namespace {

constexpr const char* kAppVersion = "2.61";

// Ids are never given out twice in a process, so a client that still names a removed torrent
// never reaches another one.
std::atomic<int> g_nextId{1};

// Done scripts started and not reaped yet. Only these are reaped, so children that other parts
// of the program wait for are left alone.
std::mutex g_scriptsLock;
// Guarded by g_scriptsLock: callScript adds a process id after a successful spawn, and
// reapDoneScripts takes it out.
std::vector<pid_t> g_scripts;

const char* torName(const cx_torrent* tor) {
    return tor->info.name != nullptr ? tor->info.name : "";
}

// The session's clock, or the system's before the now timer first ran.
time_t nowSecs() {
    return cx_time() != 0 ? cx_time() : time(nullptr);
}

// Moves the date forward only, so setting an old added or done date on a torrent does not hide a
// later change.
void raiseAnyDate(cx_torrent* tor, time_t date) {
    if (date > tor->anyDate)
        tor->anyDate = date;
}

// ---- event-thread work by id -----------------------------------------------------------------

struct TorrentWork {
    // The torrent is named by session and id, not by pointer, because it may be freed before the
    // event thread gets to the work.
    cx_session* session;
    int id;
    // Its meaning belongs to the function that runs: verifyImpl checks just the pieces not
    // claimed, removeImpl deletes the local data. The others ignore it.
    bool flag;
    cx_fileFunc deleteFunc;
};

void runForTorrent(cx_torrent* tor, void (*impl)(void*), bool flag = false,
                   cx_fileFunc deleteFunc = nullptr) {
    // The record passes to the posted function, which must hand it to takeTorrent exactly once;
    // that is where it is deleted.
    cx_runInEventThread(tor->session, impl,
                        new TorrentWork{tor->session, tor->uniqueId, flag, deleteFunc});
}

// The torrent the work names, if it still exists; the record is freed either way.
cx_torrent* takeTorrent(void* vwork, TorrentWork* copy) {
    auto* work = static_cast<TorrentWork*>(vwork);
    *copy = *work;
    delete work;
    // The session is tested before its list is searched, since it may have been closed while the
    // work waited.
    if (!cx_isSession(copy->session))
        return nullptr;
    return cx_torrentFindFromId(copy->session, copy->id);
}

// ---- local data ------------------------------------------------------------------------------

bool anyFileExists(const cx_torrent* tor, const char* dir) {
    if (dir == nullptr)
        return false;
    // Links below the folder are never the torrent's files.
    for (cx_file_index_t i = 0; i < tor->info.fileCount; ++i) {
        const std::string name = tor->info.files[i].name != nullptr ? tor->info.files[i].name : "";
        // A file also counts when it exists under its name with ".part" added, so a torrent with
        // nothing but unfinished files still has data.
        if (cx_statBelow(dir, name.c_str(), nullptr) ||
            cx_statBelow(dir, (name + ".part").c_str(), nullptr))
            return true;
    }
    return false;
}

// True (with the local error set) when the completion holds bytes but none of the files is
// where the data should be.
bool filesDisappeared(cx_torrent* tor) {
    // With no bytes claimed, missing files are normal, as for a torrent that has not downloaded
    // yet. Without this test each such torrent would be refused a start.
    if (cx_cpHaveTotal(&tor->completion) == 0 || tor->info.fileCount == 0)
        return false;
    if (anyFileExists(tor, tor->downloadDir) || anyFileExists(tor, tor->incompleteDir))
        return false;
    cx_ndbg(torName(tor), "[LAZY] uh oh, the files disappeared");
    cx_torrentSetLocalError(tor,
                            "No data found! Ensure your drives are connected or use \"Set "
                            "Location\". To re-download, remove the torrent and re-add it.");
    return true;
}

// currentDir points at one of the two folder strings and owns nothing, so it must be refreshed
// when either string is replaced and is not freed with the record. The incomplete folder is used
// just for a leech with none of its files in the download folder.
void refreshCurrentDir(cx_torrent* tor) {
    const bool useIncomplete = tor->incompleteDir != nullptr && tor->completeness == CX_LEECH &&
                               !anyFileExists(tor, tor->downloadDir);
    tor->currentDir = useIncomplete ? tor->incompleteDir : tor->downloadDir;
}

// ---- done script -----------------------------------------------------------------------------

void reapDoneScripts() {
    std::lock_guard<std::mutex> guard(g_scriptsLock);
    // WNOHANG makes waitpid return 0 for a script still running, which stays in the list. ECHILD
    // means there is no such child to wait for any more, so the entry goes too.
    std::erase_if(g_scripts, [](pid_t pid) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

bool isScriptVariable(const char* entry) {
    static const char* const names[] = {
        "CX_APP_VERSION=", "CX_TIME_LOCALTIME=", "CX_TORRENT_DIR=",
        "CX_TORRENT_ID=",  "CX_TORRENT_HASH=",   "CX_TORRENT_NAME="};
    // The names include the "=", so a variable that merely begins with one of them, such as
    // CX_TORRENT_ID_OLD, is passed on to the script.
    for (const char* name : names)
        if (strncmp(entry, name, strlen(name)) == 0)
            return true;
    return false;
}

// Everything the child needs is prepared here, so that nothing runs between fork and exec; the
// script gets /dev/null on descriptors 0 to 2 and no other descriptor of ours.
void callScript(cx_torrent* tor, const char* script) {
    const time_t now = time(nullptr);
    char timeText[128] = "";
    struct tm tm;
    // asctime_r ends its text with a newline, which is cut off here. If the conversion fails, the
    // variable is still set, with an empty value.
    if (localtime_r(&now, &tm) != nullptr && asctime_r(&tm, timeText) != nullptr) {
        timeText[strcspn(timeText, "\n")] = '\0';
    }
    std::vector<std::string> vars = {
        std::string("CX_APP_VERSION=") + kAppVersion,
        std::string("CX_TIME_LOCALTIME=") + timeText,
        std::string("CX_TORRENT_DIR=") + (tor->currentDir != nullptr ? tor->currentDir : ""),
        "CX_TORRENT_ID=" + std::to_string(tor->uniqueId),
        std::string("CX_TORRENT_HASH=") + tor->info.hashString,
        std::string("CX_TORRENT_NAME=") + torName(tor),
    };
    // Inherited entries with our names are left out, so the script sees one value for each when a
    // torrent's values are added below.
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (!isScriptVariable(*e))
            env.push_back(*e);
    // env holds pointers into the strings of vars, so vars must neither grow nor go out of scope
    // before the spawn.
    for (std::string& v : vars)
        env.push_back(v.data());
    env.push_back(nullptr);
    std::string path = script;
    char* argv[] = {path.data(), nullptr};

    cx_ninf(torName(tor), "Calling script \"%s\"", script);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        cx_nerr(torName(tor), "Couldn't call script \"%s\"", script);
        return;
    }
    // Each step runs only if those before it succeeded, so err ends up holding the first failure
    // and the actions are destroyed on one path either way.
    int err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (err == 0)
        err = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (err == 0)
        err = posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Comes after descriptors 0 to 2 are set up, and closes everything from 3 upwards in the
    // child; the parent's descriptors are not touched.
    if (err == 0)
        err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    // posix_spawnp searches PATH when the script's name has no slash. The script gets no
    // arguments; what it needs to know is in the environment.
    if (err == 0)
        err = posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        cx_nerr(torName(tor), "Couldn't call script \"%s\": %s", script, cx_strerror(err));
        return;
    }
    std::lock_guard<std::mutex> guard(g_scriptsLock);
    g_scripts.push_back(pid);
}

// ---- start, stop, verify, close ----------------------------------------------------------------

void stopInEventThread(cx_torrent* tor) {
    // The order matters: the check ends first, then peers and trackers are told, then cached
    // blocks are written out while the files are still open, and the resume file is saved last,
    // when it can describe all of that.
    cx_ninf(torName(tor), "Pausing");
    // Other threads read these under the lock; the verification thread gives up its try-lock
    // when told to stop, so waiting for it here cannot deadlock.
    bool deleting = false;
    {
        SessionLock lock(tor->session);
        cx_verifyRemove(tor);
        tor->isQueued = false;
        // Read once under the lock and kept, so that the decision to save below does not need the
        // lock again.
        raiseAnyDate(tor, cx_time());
        deleting = tor->isDeleting;
    }
    cx_peerMgrStopTorrent(tor);
    cx_announcerTorrentStopped(tor);
    if (tor->session->cache != nullptr)
        cx_cacheFlushTorrent(tor->session->cache, tor);
    cx_fdTorrentClose(tor->session, tor->uniqueId);
    // A torrent being deleted is not saved, as closeTorrent removes its resume file right after
    // this.
    if (!deleting)
        cx_torrentSave(tor);
}

// On the event thread: the wish to run reaches the resume file now when it says paused.
void saveWishToRun(cx_torrent* tor) {
    if (!tor->resumeSaysPaused)
        return;
    // cx_torrentSave does nothing for a torrent that is not dirty, so the mark has to come first.
    cx_torrentSetDirty(tor);
    cx_torrentSave(tor);
}

void saveWishImpl(void* vwork) {
    TorrentWork work;
    if (cx_torrent* tor = takeTorrent(vwork, &work))
        saveWishToRun(tor);
}

// The second half of torrentStart, on the event thread. isRunning is set again here because other
// work may have run between the two.
void startImpl(void* vwork) {
    TorrentWork work;
    cx_torrent* tor = takeTorrent(vwork, &work);
    if (tor == nullptr)
        return;
    {
        SessionLock lock(tor->session);
        // Must come before cx_torrentResetTransferStats: the recheck takes a non-zero
        // downloadedCur as the sign that the data was just downloaded, and the reset clears it.
        // The other way round, a completion found here would not be announced.
        cx_torrentRecheckCompleteness(tor);
        tor->isQueued = false;
        tor->isRunning = true;
        tor->completeness = cx_cpGetStatus(&tor->completion);
        const time_t now = nowSecs();
        tor->startDate = now;
        tor->anyDate = now;
        cx_torrentClearError(tor);
        tor->finishedSeedingByIdle = false;
        cx_torrentResetTransferStats(tor);
        cx_announcerTorrentStarted(tor);
        // The random part keeps torrents started together from announcing to the DHT at the same
        // moment; the local announce is due at once.
        tor->dhtAnnounceAt = now + cx_cryptoWeakRandInt(20);
        tor->dhtAnnounce6At = now + cx_cryptoWeakRandInt(20);
        tor->lpdAnnounceAt = now;
        cx_peerMgrStartTorrent(tor);
    }
    saveWishToRun(tor);
}

// Starts a torrent or puts it in the queue, depending on its activity. bypassQueue, used by
// cx_torrentStartNow and so by the queue pulse, skips both the wait for a slot and the slot count.
void torrentStart(cx_torrent* tor, bool bypassQueue) {
    if (!cx_isTorrent(tor))
        return;
    switch (cx_torrentGetActivity(tor)) {
        case CX_STATUS_SEED:
        case CX_STATUS_DOWNLOAD:
            return;
        case CX_STATUS_CHECK_WAIT:
        case CX_STATUS_CHECK:
            // A torrent under check cannot run yet, so the wish is noted and verifyDone starts it
            // afterwards.
            tor->startAfterVerify = true;
            return;
        case CX_STATUS_SEED_WAIT:
        case CX_STATUS_DOWNLOAD_WAIT:
            // Already in the queue: an ordinary start changes nothing, and the pulse will start it
            // in its turn.
            if (!bypassQueue)
                return;
            break;
        case CX_STATUS_STOPPED:
            // With a queue size of 2 and two active torrents, no slot is free and the torrent
            // waits as queued. When that queue is off, the count is INT_MAX and the start goes
            // ahead.
            if (!bypassQueue && cx_sessionCountQueueFreeSlots(
                                    tor->session, cx_torrentGetQueueDirection(tor)) == 0) {
                {
                    SessionLock lock(tor->session);
                    tor->isQueued = true;
                    raiseAnyDate(tor, nowSecs());
                    cx_torrentSetDirty(tor);
                }
                // Posted after the lock is released; a queued torrent is saved as wanting to run,
                // so that a restart does not find it paused.
                runForTorrent(tor, saveWishImpl);
                return;
            }
            break;
    }
    if (filesDisappeared(tor))
        return;
    {
        SessionLock lock(tor->session);
        // A torrent whose ratio is already reached would be stopped again by the next pulse, so
        // starting it lifts its ratio limit. The change is kept, as the torrent is marked dirty
        // below.
        if (cx_torrentIsSeedRatioDone(tor)) {
            cx_ninf(torName(tor), "Restarted manually -- disabling its seed ratio");
            tor->ratioLimitMode = CX_RATIOLIMIT_UNLIMITED;
        }
        cx_peerIdInit(tor->peer_id);
        // Set here rather than left to startImpl, because cx_sessionQueuePulse looks at it
        // directly after the call to learn whether the torrent started.
        tor->isRunning = true;
        cx_torrentSetDirty(tor);
    }
    runForTorrent(tor, startImpl);
}

void verifyDone(cx_torrent* tor, bool aborted, void* /*user_data*/) {
    if (aborted || !cx_isTorrent(tor))
        return;
    bool start = false;
    {
        SessionLock lock(tor->session);
        cx_torrentRecheckCompleteness(tor);
        // What the check found is saved at once, while the torrent still counts as wanting to run:
        // a crash must neither bring back pieces it found wrong nor lose those it found.
        cx_torrentSave(tor);
        // Read and cleared together, so one check leads to at most one start. The start itself
        // comes after the lock is released and does not bypass the queue, so a checked torrent may
        // end up waiting for a slot.
        start = tor->startAfterVerify;
        tor->startAfterVerify = false;
    }
    if (start)
        torrentStart(tor, false);
}

void stopImpl(void* vwork) {
    TorrentWork work;
    if (cx_torrent* tor = takeTorrent(vwork, &work))
        stopInEventThread(tor);
}

void verifyImpl(void* vwork) {
    TorrentWork work;
    cx_torrent* tor = takeTorrent(vwork, &work);
    if (tor == nullptr)
        return;
    SessionLock lock(tor->session);
    // Any check already waiting or under way is dropped first, so the torrent is not checked
    // twice.
    cx_verifyRemove(tor);
    // A running torrent goes idle for the check and comes back by itself: startAfterVerify is set,
    // the torrent is stopped, checked, and verifyDone starts it. One that was already stopping
    // does not get the flag here and so stays stopped.
    if (tor->isRunning || tor->startAfterVerify) {
        const bool wasStopping = tor->isStopping;
        const bool wasRunning = tor->isRunning;
        tor->isRunning = false;
        tor->isStopping = false;
        // Marked before the stop saves the resume file, which then still says "running".
        if (!wasStopping)
            tor->startAfterVerify = true;
        // One that only waits to run (a new torrent before its first check) has no tracker to
        // tell "stopped" and no peer to close: its wish to run is saved, nothing more.
        if (wasRunning)
            stopInEventThread(tor);
        else if (!tor->isDeleting)
            cx_torrentSave(tor);
    }
    // With the files gone there is nothing to check, and the local error set by the call should
    // not be followed by a start.
    if (filesDisappeared(tor)) {
        tor->startAfterVerify = false;
    } else {
        cx_torrentSetVerifyState(tor, CX_VERIFY_WAIT);
        if (work.flag)
            cx_verifyAddMissing(tor, verifyDone, nullptr);
        else
            cx_verifyAdd(tor, verifyDone, nullptr);
    }
}

void unlinkFromSession(cx_torrent* tor) {
    cx_session* s = tor->session;
    cx_torrent** link = &s->torrentList;
    // link points at the pointer that leads to the torrent, so removing the first one needs no
    // special case.
    while (*link != nullptr && *link != tor)
        link = &(*link)->next;
    if (*link == tor) {
        *link = tor->next;
        CX_ASSERT(s->torrentCount > 0);
        --s->torrentCount;
    }
    const time_t now = cx_time();
    // Closes the gap in the queue: when position 1 of 0, 1, 2, 3 goes, 2 and 3 become 1 and 2.
    // Each torrent that moved gets a new anyDate, so it shows as changed.
    for (cx_torrent* t = s->torrentList; t != nullptr; t = t->next) {
        if (t->queuePosition > tor->queuePosition) {
            --t->queuePosition;
            t->anyDate = now;
        }
    }
}

// The peer manager and the announcer let go of the torrent first, while its fields can still be
// read. currentDir is not in the list of freed strings, as it points at one of them.
void freeTorrentRecord(cx_torrent* tor) {
    cx_peerMgrRemoveTorrent(tor);
    cx_announcerRemoveTorrent(tor->session->announcer, tor);
    cx_cpDestruct(&tor->completion);
    for (char* str :
         {tor->downloadDir, tor->incompleteDir, tor->pieceTempDir, tor->userName, tor->dataName})
        cx_free(str);
    cx_bandwidthDestruct(&tor->bandwidth);
    cx_metainfoFree(&tor->info);
    cx_torrentFreeIncompleteMetadata(tor);
    // A stale pointer to a freed torrent then reads as no torrent (until the memory is reused).
    memset(static_cast<void*>(tor), 0xFF, sizeof(*tor));
    delete tor;
}

void closeTorrent(cx_torrent* tor) {
    cx_session* s = tor->session;
    // The id and time are noted before the torrent goes, since the record is gone at the end of
    // this function.
    cx_benc* removed = cx_bencListAddDict(&s->removedTorrents, 2);
    cx_bencDictAddInt(removed, "id", tor->uniqueId);
    cx_bencDictAddInt(removed, "date", cx_time());
    cx_ninf(torName(tor), "Removing torrent");
    stopInEventThread(tor);
    // Removal also deletes the saved metainfo, the resume file and the piece temp data; a torrent
    // closed by cx_torrentFree keeps them for the next session. This needs info and the paths, so
    // it comes before the record is freed.
    if (tor->isDeleting) {
        cx_metainfoRemoveSaved(s, &tor->info);
        cx_torrentRemoveResume(tor);
        cx_torrentRemovePieceTemp(tor);
    }
    SessionLock lock(s);
    // Unlinking and freeing share one lock, so a search of the list finds either a whole torrent
    // or none.
    tor->isRunning = false;
    unlinkFromSession(tor);
    freeTorrentRecord(tor);
}

void closeImpl(void* vwork) {
    TorrentWork work;
    if (cx_torrent* tor = takeTorrent(vwork, &work))
        closeTorrent(tor);
}

void removeImpl(void* vwork) {
    TorrentWork work;
    cx_torrent* tor = takeTorrent(vwork, &work);
    if (tor == nullptr)
        return;
    // Local data goes first, because closeTorrent frees the file list that says what to delete.
    if (work.flag)
        cx_torrentDeleteLocalData(tor, work.deleteFunc);
    {
        SessionLock lock(tor->session);
        cx_torrentClearCompletenessCallback(tor);
    }
    closeTorrent(tor);
}

// ---- creation ----------------------------------------------------------------------------------

void makeObfuscatedHash(cx_torrent* tor) {
    cx_sha1(tor->obfuscatedHash, "req2", 4, tor->info.hash, 20, static_cast<void*>(nullptr));
}

// The configured folder wins; otherwise it is the default subfolder of the config folder, or of
// the working folder when there is no config folder.
std::string pieceTempRoot(const cx_session* s) {
    const char* root = cx_sessionGetPieceTempDir(s);
    if (root != nullptr && *root != '\0')
        return root;
    const char* config = cx_sessionGetConfigDir(&s->dirs);
    return std::string(config != nullptr ? config : ".") + "/" + cx_getDefaultPieceSubDir();
}

void setDirectories(cx_torrent* tor, const cx_ctor* ctor) {
    cx_session* s = tor->session;
    const char* dir = nullptr;
    // A forced folder wins over a fallback one, and the session's folder is used when the
    // constructor names neither. The getters return 0 when a value is set.
    if (cx_ctorGetDownloadDir(ctor, CX_FORCE, &dir) == 0 ||
        cx_ctorGetDownloadDir(ctor, CX_FALLBACK, &dir) == 0)
        tor->downloadDir = cx_strdup(dir);
    else
        tor->downloadDir = cx_strdup(cx_sessionGetDownloadDir(s));
    if (cx_ctorGetIncompleteDir(ctor, &dir) != 0)
        dir = cx_sessionGetIncompleteDir(s);
    // The session's switch decides: when it is off, even a folder named by the constructor is
    // ignored and incompleteDir stays null.
    if (cx_sessionIsIncompleteDirEnabled(s) && dir != nullptr && *dir != '\0')
        tor->incompleteDir = cx_strdup(dir);
    char* base = cx_metainfoGetBasename(&tor->info);
    // Each torrent gets a subfolder named after its metainfo: root "/tmp/p" and base name "abc"
    // give "/tmp/p/abc".
    const std::string pieces = pieceTempRoot(s) + "/" + (base != nullptr ? base : "");
    cx_free(base);
    tor->pieceTempDir = cx_strdup(pieces.c_str());
}

// The session's limits for whatever the resume file did not set.
void applySessionLimits(cx_torrent* tor, uint64_t loaded) {
    cx_session* s = tor->session;
    // loaded has one bit for each group of fields the resume file held, so a group with its bit
    // set is left alone. If just the ratio bit is set, speed and idle limits are filled in here
    // and the ratio is kept.
    if (!(loaded & CX_FR_SPEEDLIMIT)) {
        for (cx_direction dir : {CX_UP, CX_DOWN}) {
            // The session's speed is copied in as a starting value but not switched on; until
            // someone turns the torrent's own limit on, it follows the session's limits.
            cx_bandwidthSetLimited(&tor->bandwidth, dir, false);
            cx_bandwidthSetDesiredSpeed_Bps(&tor->bandwidth, dir,
                                            cx_sessionGetSpeedLimit_Bps(s, dir));
            cx_bandwidthHonorParentLimits(&tor->bandwidth, dir, true);
        }
    }
    if (!(loaded & CX_FR_RATIOLIMIT)) {
        tor->ratioLimitMode = CX_RATIOLIMIT_GLOBAL;
        tor->desiredRatio = static_cast<float>(cx_sessionGetRatioLimit(s));
    }
    if (!(loaded & CX_FR_IDLELIMIT)) {
        tor->idleLimitMode = CX_IDLELIMIT_GLOBAL;
        tor->idleLimitMinutes = cx_sessionGetIdleLimit(s);
    }
}

}  // namespace

// The metainfo as bencode with its "info" value exactly as it was read: written out again, an
// info dictionary that was not in canonical form would get another info-hash, and the saved
// copy would no longer be this torrent.
std::string cx_torrentMetainfoBytes(cx_benc* meta, const uint8_t* info, size_t infoLength) {
    std::vector<std::pair<std::string, cx_benc*>> entries;
    const char* key = nullptr;
    cx_benc* value = nullptr;
    for (size_t i = 0; cx_bencDictChild(meta, i, &key, &value); ++i)
        entries.emplace_back(key, value);
    // Bencode wants dictionary keys in byte order, and the entries may come from the parsed
    // dictionary in another order.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "d";
    for (const auto& [name, child] : entries) {
        // A key is written as its length, a colon and its text, so "info" becomes "4:info"; its
        // value follows with nothing in between.
        out += std::to_string(name.size()) + ":" + name;
        if (name == "info") {
            out.append(reinterpret_cast<const char*>(info), infoLength);
            continue;
        }
        int len = 0;
        char* text = cx_bencToStr(child, CX_FMT_BENC, &len);
        // The length is passed on explicitly, since the encoded value may hold zero bytes that
        // would cut short a plain string.
        out.append(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
        cx_free(text);
    }
    return out + "e";
}

namespace {

// Writes the constructor's metainfo to the saved .torrent path; a failure is the torrent's
// local error, and the torrent is still added.
void saveTorrentFile(cx_torrent* tor, const cx_ctor* ctor) {
    cx_benc* meta = nullptr;
    if (tor->info.torrent == nullptr || cx_ctorGetMetainfo(const_cast<cx_ctor*>(ctor), &meta) != 0)
        return;
    const uint8_t* info = nullptr;
    size_t infoLength = 0;
    int err = 0;
    // When the constructor still has the info bytes as read, they are written unchanged; otherwise
    // the metainfo is encoded afresh from its parsed form.
    if (cx_ctorGetInfoBytes(ctor, &info, &infoLength)) {
        const std::string bytes = cx_torrentMetainfoBytes(meta, info, infoLength);
        err = cx_saveFile(tor->info.torrent, bytes.data(), bytes.size());
    } else {
        err = cx_bencToFile(meta, CX_FMT_BENC, tor->info.torrent);
    }
    if (err != 0)
        cx_torrentSetLocalError(tor, "Unable to save torrent file: %s", cx_strerror(err));
    cx_sessionSetTorrentFile(tor->session, tor->info.hashString, tor->info.torrent);
}

// New torrents join at the end of the list, and the count must rise with it, as torrentInit takes
// the next queue position from it.
void appendToSession(cx_torrent* tor) {
    cx_session* s = tor->session;
    cx_torrent** link = &s->torrentList;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = tor;
    ++s->torrentCount;
}

// The constructor's forced setting comes first, then its fallback; with neither set, a torrent is
// meant to run.
bool ctorWantsToRun(const cx_ctor* ctor) {
    bool paused = false;
    if (cx_ctorGetPaused(ctor, CX_FORCE, &paused) == 0 ||
        cx_ctorGetPaused(ctor, CX_FALLBACK, &paused) == 0)
        return !paused;
    return true;
}

// The announcer's reports go to the torrent they are about.
void onTrackerEvent(cx_torrent* tor, const cx_tracker_event* event, void* /*user_data*/) {
    cx_torrentOnTrackerEvent(tor, event);
}

// A saved torrent that wants to run, loaded while its direction's queue is on, waits in the
// queue: the queue's pulse starts the loaded torrents in their queue order, so a restart does
// not hand the slots out by the order in which the files were read. True when it was queued.
bool queueAtLoad(cx_torrent* tor) {
    cx_session* s = tor->session;
    if (!s->loadingTorrents || !cx_sessionGetQueueEnabled(s, cx_torrentGetQueueDirection(tor)))
        return false;
    SessionLock lock(tor->session);
    tor->isQueued = true;
    raiseAnyDate(tor, nowSecs());
    return true;
}

// What a new torrent does once it is in the session.
enum class FirstStep { None, Verify, CheckMissing, Start };

// Builds up a parsed torrent, adds it to the session and returns the step to take once the lock is
// released. Defaults come first, then the resume file overrides them, then the session's limits
// fill what the file left out.
FirstStep torrentInit(cx_torrent* tor, const cx_ctor* ctor) {
    cx_session* s = tor->session;
    uint64_t loaded = 0;
    bool doStart = false;
    bool isNew = false;
    {
        SessionLock lock(s);
        // Has to be first: calls such as cx_torrentSetLocalError return without doing anything for
        // a record that lacks the number.
        tor->magicNumber = CX_TORRENT_MAGIC_NUMBER;
        // The count before this torrent is added is the last position plus one: with three
        // torrents at 0 to 2 it gets 3. A position kept in the resume file may replace it.
        tor->queuePosition = s->torrentCount;
        cx_peerIdInit(tor->peer_id);
        makeObfuscatedHash(tor);
        setDirectories(tor, ctor);
        cx_bandwidthConstruct(&tor->bandwidth, s, &s->bandwidth);
        tor->bandwidth.priority = cx_ctorGetBandwidthPriority(ctor);
        // Before the resume file is read: the peers it keeps go to the peer manager.
        cx_peerMgrAddTorrent(s->peerMgr, tor);
        tor->error = CX_STAT_OK;
        tor->finishedSeedingByIdle = false;
        tor->addedDate = time(nullptr);
        tor->anyDate = tor->addedDate;

        // File pieces and block geometry must be ready before the resume file is read, because
        // cx_torrentInitGeometry builds the completion that the saved progress goes into.
        cx_torrentInitFilePieces(tor);
        cx_torrentInitGeometry(tor);
        // The id and queue position kept in the resume file are taken again; a new torrent gets
        // the next free id and the end of the queue.
        int keptId = 0;
        loaded = cx_torrentLoadResume(tor, ~uint64_t{0}, ctor, &keptId);
        // The torrent is not in the list yet, so the search for a clash cannot find the torrent
        // itself.
        tor->uniqueId = cx_sessionClaimTorrentId(s, keptId);
        tor->completeness = cx_cpGetStatus(&tor->completion);
        filesDisappeared(tor);

        cx_ctorInitTorrentPriorities(ctor, tor);
        cx_ctorInitTorrentWanted(ctor, tor);
        // Depends on completeness, which was worked out from the loaded progress above.
        refreshCurrentDir(tor);
        if (cx_mkdirp(tor->pieceTempDir, 0777) != 0)
            cx_nerr(torName(tor), "Couldn't create \"%s\"", tor->pieceTempDir);

        // After loading, isRunning is just the saved wish. It is kept in doStart and cleared, as
        // otherwise torrentStart would take the torrent for a running one and return without
        // starting it.
        doStart = (loaded & CX_FR_RUN) ? tor->isRunning : ctorWantsToRun(ctor);
        tor->isRunning = false;
        applySessionLimits(tor, loaded);
        appendToSession(tor);

        // Tested before saveTorrentFile writes that very file; afterwards no torrent would look
        // new.
        isNew = tor->info.torrent == nullptr || !cx_fileExists(tor->info.torrent, nullptr);
        if (cx_ctorGetSave(ctor))
            saveTorrentFile(tor, ctor);
        tor->tiers = cx_announcerAddTorrent(tor, onTrackerEvent, nullptr);
    }

    // Data is verified when nothing says what is on disk: a new torrent, or no readable progress
    // in the resume file (never written, or a field that does not fit this torrent).
    const bool mustVerify =
        isNew || (cx_torrentHasMetadata(tor) &&
                  (!(loaded & CX_FR_PROGRESS) || (loaded & CX_FR_NEEDS_VERIFY)));
    if (mustVerify) {
        // The wish to run waits for the check: verifyDone sees this flag and starts the torrent.
        tor->startAfterVerify = doStart;
        return FirstStep::Verify;
    }
    // After a crash the files may hold pieces completed after the last save: found by a check
    // of the pieces not claimed, before peers are asked for them again.
    if (s->uncleanStart && cx_torrentHasMetadata(tor) && cx_torrentHoldsUnclaimedData(tor)) {
        tor->startAfterVerify = doStart;
        return FirstStep::CheckMissing;
    }
    return doStart ? FirstStep::Start : FirstStep::None;
}

// ---- completeness ------------------------------------------------------------------------------

const char* completenessText(cx_completeness c) {
    switch (c) {
        case CX_SEED:
            return "Complete";
        case CX_PARTIAL_SEED:
            return "Done";
        default:
            return "Incomplete";
    }
}

// ---- tracker list ------------------------------------------------------------------------------

bool trackerTierLess(const cx_tracker_info& a, const cx_tracker_info& b) {
    return a.tier < b.tier;
}

// Both keys are removed before anything is written, so an empty list leaves no trackers. One
// tracker needs just "announce"; more also get "announce-list", one inner list per tier.
void putTrackers(cx_benc* meta, const std::vector<cx_tracker_info>& trackers) {
    cx_bencDictRemove(meta, "announce");
    cx_bencDictRemove(meta, "announce-list");
    if (trackers.empty())
        return;
    cx_bencDictAddStr(meta, "announce", trackers.front().announce);
    if (trackers.size() < 2)
        return;
    cx_benc* tiers = cx_bencDictAddList(meta, "announce-list", 0);
    cx_benc* tier = nullptr;
    int tierNumber = 0;
    for (const cx_tracker_info& t : trackers) {
        // A new inner list opens when the tier number changes, so the input must be sorted by
        // tier. Tiers 0, 0, 1 for trackers a, b, c give the lists [a, b] and [c].
        if (tier == nullptr || t.tier != tierNumber) {
            tier = cx_bencListAddList(tiers, 0);
            tierNumber = t.tier;
        }
        cx_bencListAddStr(tier, t.announce);
    }
}

bool errorTrackerIsAmong(const cx_torrent* tor, const std::vector<cx_tracker_info>& trackers) {
    for (const cx_tracker_info& t : trackers)
        if (strcmp(t.announce, tor->errorTracker) == 0)
            return true;
    return false;
}

// Moves the array instead of copying it. The source is emptied, so that freeing it afterwards does
// not free the trackers now owned by the target.
void takeTrackers(cx_info* to, cx_info* from) {
    for (int i = 0; i < to->trackerCount; ++i) {
        cx_free(to->trackers[i].announce);
        cx_free(to->trackers[i].scrape);
    }
    cx_free(to->trackers);
    to->trackers = from->trackers;
    to->trackerCount = from->trackerCount;
    from->trackers = nullptr;
    from->trackerCount = 0;
}

}  // namespace

// ---- ids and validity
// ----------------------------------------------------------------------------

bool cx_isTorrent(const cx_torrent* tor) {
    // The null test comes first so the record can be read at all; freeTorrentRecord overwrites the
    // number when a torrent goes.
    return tor != nullptr && tor->magicNumber == CX_TORRENT_MAGIC_NUMBER &&
           cx_isSession(tor->session);
}

int cx_sessionClaimTorrentId(cx_session* session, int wanted) {
    // The caller holds the lock until the torrent is in the list; in between, another thread could
    // claim the same wanted id.
    CX_ASSERT(cx_sessionIsLocked(session));
    if (wanted > 0 && cx_torrentFindFromId(session, wanted) == nullptr) {
        int next = g_nextId.load();
        // Raises the counter past the kept id so it is not given out later: wanted 7 with the
        // counter at 3 moves it to 8. A failed exchange reloads next, and the loop ends if another
        // thread has already passed 7.
        while (next <= wanted && !g_nextId.compare_exchange_weak(next, wanted + 1)) {
        }
        return wanted;
    }
    for (;;) {
        // Takes the next number and skips any id still in use in this session.
        const int id = g_nextId.fetch_add(1);
        if (cx_torrentFindFromId(session, id) == nullptr)
            return id;
    }
}

// ---- life cycle --------------------------------------------------------------------------------

cx_torrent* cx_torrentNew(const cx_ctor* ctor, int* setmeError) {
    cx_session* session = ctor != nullptr ? cx_ctorGetSession(ctor) : nullptr;
    if (!cx_isSession(session)) {
        if (setmeError != nullptr)
            *setmeError = CX_PARSE_ERR;
        return nullptr;
    }
    auto* tor = new cx_torrent();
    cx_parse_result r = CX_PARSE_ERR;
    FirstStep step = FirstStep::None;
    {
        // Parsing, which reports a duplicate, and joining the list share one lock, so the same
        // torrent cannot be added by another thread in between.
        SessionLock lock(session);
        r = cx_torrentParse(const_cast<cx_ctor*>(ctor), &tor->info);
        // A saved copy left from an install of magnet metadata that was cut short is taken
        // care of.
        if (r == CX_PARSE_DUPLICATE && cx_torrentMagnetTakeLeftover(ctor))
            cx_ndbg(nullptr, "%s", "Took a saved copy left from fetching metadata");
        if (r == CX_PARSE_OK) {
            tor->session = session;
            step = torrentInit(tor, ctor);
        }
    }
    // torrentInit did not run in this case, so the record is in no list and just the parsed info
    // has to be freed with it.
    if (r != CX_PARSE_OK) {
        cx_metainfoFree(&tor->info);
        delete tor;
        if (setmeError != nullptr)
            *setmeError = r;
        return nullptr;
    }
    // Handed to the event thread only once the lock is released: the event thread may be
    // waiting for it while its queue is full.
    if (step == FirstStep::Verify)
        cx_torrentVerify(tor);
    else if (step == FirstStep::CheckMissing)
        runForTorrent(tor, verifyImpl, true);
    else if (step == FirstStep::Start && !queueAtLoad(tor))
        cx_torrentStart(tor);
    return tor;
}

void cx_torrentStart(cx_torrent* tor) {
    torrentStart(tor, false);
}

void cx_torrentStartNow(cx_torrent* tor) {
    torrentStart(tor, true);
}

// The flags change at once, so callers and the queue see a stopped torrent right away; ending
// checks, peers and announces is left to the event thread.
void cx_torrentStop(cx_torrent* tor) {
    if (!cx_isTorrent(tor))
        return;
    {
        SessionLock lock(tor->session);
        tor->isRunning = false;
        tor->isStopping = false;
        // Stopped on purpose: no check under way starts it again, and it is saved as paused.
        tor->startAfterVerify = false;
        cx_torrentSetDirty(tor);
    }
    runForTorrent(tor, stopImpl);
}

void cx_torrentVerify(cx_torrent* tor) {
    if (cx_isTorrent(tor))
        runForTorrent(tor, verifyImpl);
}

void cx_torrentFree(cx_torrent* tor) {
    if (!cx_isTorrent(tor))
        return;
    {
        // The callback is cleared before the work is posted, so the caller's user data is not used
        // for a completeness change seen while the torrent closes.
        SessionLock lock(tor->session);
        cx_torrentClearCompletenessCallback(tor);
    }
    runForTorrent(tor, closeImpl);
}

void cx_torrentRemove(cx_torrent* tor, bool deleteFlag, cx_fileFunc deleteFunc) {
    if (!cx_isTorrent(tor))
        return;
    {
        SessionLock lock(tor->session);
        // Set before the work is posted, so that a stop that runs first no longer saves the resume
        // file. deleteFlag is a separate choice: without it the torrent is removed but its
        // downloaded data stays.
        tor->isDeleting = true;
    }
    runForTorrent(tor, removeImpl, deleteFlag, deleteFunc);
}

void cx_torrentRecheckCompleteness(cx_torrent* tor) {
    if (!cx_isTorrent(tor))
        return;
    SessionLock lock(tor->session);
    const cx_completeness completeness = cx_cpGetStatus(&tor->completion);
    // Everything below happens on a change alone, which makes the function cheap to call often, as
    // cx_torrentGetActivity does.
    if (completeness != tor->completeness) {
        // Bytes downloaded since the last start tell a real completion from one found by a check
        // or at load. Only a real one is announced to trackers and gets a done date.
        const bool recent = tor->downloadedCur > 0;
        const bool wasRunning = tor->isRunning;
        if (recent)
            cx_ninf(torName(tor), "State changed from \"%1$s\" to \"%2$s\"",
                    completenessText(tor->completeness), completenessText(completeness));
        // Stored before the calls below: cx_torrentIsSeed reads it, and a nested recheck, for
        // instance from a callback that asks for the activity, then sees no change and ends at
        // once.
        tor->completeness = completeness;
        cx_fdTorrentClose(tor->session, tor->uniqueId);
        if (cx_torrentIsSeed(tor)) {
            if (recent) {
                cx_announcerTorrentCompleted(tor);
                cx_torrentSetDoneDate(tor, nowSecs());
            }
            cx_peerMgrClearInterest(tor);
            cx_session* s = tor->session;
            // The script runs for each change into a seeding state, whether recent or not. An
            // empty script path means none is called.
            if (cx_sessionIsTorrentDoneScriptEnabled(s) &&
                *cx_sessionGetTorrentDoneScript(s) != '\0')
                callScript(tor, cx_sessionGetTorrentDoneScript(s));
        }
        // Called with the session lock held, so the callback should be quick and must not wait for
        // a thread that needs the lock.
        if (tor->completeness_func != nullptr)
            tor->completeness_func(tor, completeness, wasRunning, tor->completeness_func_user_data);
        cx_torrentSetDirty(tor);
    }
}

cx_torrent_activity cx_torrentGetActivity(cx_torrent* tor) {
    // Asking for the activity can itself change the torrent: a completion not noticed before is
    // handled here, callback and script included.
    cx_torrentRecheckCompleteness(tor);
    if (tor->verifyState == CX_VERIFY_NOW)
        return CX_STATUS_CHECK;
    if (tor->verifyState == CX_VERIFY_WAIT)
        return CX_STATUS_CHECK_WAIT;
    if (tor->isRunning)
        return cx_torrentIsSeed(tor) ? CX_STATUS_SEED : CX_STATUS_DOWNLOAD;
    // A check comes before running and running before queued. A queued torrent waits only while
    // the queue of its direction is on; with that queue off it counts as stopped, and an ordinary
    // start then runs it.
    if (!tor->isQueued)
        return CX_STATUS_STOPPED;
    if (cx_torrentIsSeed(tor) && cx_sessionGetQueueEnabled(tor->session, CX_UP))
        return CX_STATUS_SEED_WAIT;
    if (!cx_torrentIsSeed(tor) && cx_sessionGetQueueEnabled(tor->session, CX_DOWN))
        return CX_STATUS_DOWNLOAD_WAIT;
    return CX_STATUS_STOPPED;
}

void cx_torrentSave(cx_torrent* tor) {
    if (!cx_isTorrent(tor) || !tor->isDirty)
        return;
    // Cleared before the write, so a change marked while the file is being written is not lost and
    // leads to another save.
    tor->isDirty = false;
    cx_torrentSaveResume(tor);
}

void cx_sessionReapDoneScripts(void) {
    reapDoneScripts();
}

// Stops what was marked, then looks for seeds at their limit, then fills free slots. A torrent
// marked by the limit check is stopped in the next round.
void cx_sessionTorrentsPulse(cx_session* session) {
    std::vector<cx_torrent*> stopping;
    {
        SessionLock lock(session);
        for (cx_torrent* t = session->torrentList; t != nullptr; t = t->next)
            if (t->isStopping)
                stopping.push_back(t);
    }
    // Stopping happens outside the lock, as it posts work to the event thread. cx_torrentStop
    // clears isRunning at once, so the slots freed here count in the queue pulse below.
    for (cx_torrent* t : stopping)
        cx_torrentStop(t);
    {
        SessionLock lock(session);
        for (cx_torrent* t = session->torrentList; t != nullptr; t = t->next)
            cx_torrentCheckSeedLimit(t);
    }
    cx_sessionQueuePulse(session);
}

// ---- errors ------------------------------------------------------------------------------------

void cx_torrentSetLocalError(cx_torrent* tor, const char* fmt, ...) {
    if (!cx_isTorrent(tor))
        return;
    va_list args;
    va_start(args, fmt);
    {
        SessionLock lock(tor->session);
        tor->error = CX_STAT_LOCAL_ERROR;
        // No tracker is to blame for a local error; the tracker field is used by
        // cx_torrentSetAnnounceList to decide whether an error still applies.
        tor->errorTracker[0] = '\0';
        cx_vsnprintf(tor->errorString, sizeof(tor->errorString), fmt, args);
        cx_nerr(torName(tor), "%s", tor->errorString);
        // A running torrent is just marked, and the next cx_sessionTorrentsPulse stops it. This
        // lets the function be called with locks held or from a start that is under way.
        if (tor->isRunning)
            tor->isStopping = true;
    }
    va_end(args);
}

void cx_torrentClearError(cx_torrent* tor) {
    tor->error = CX_STAT_OK;
    tor->errorString[0] = '\0';
    tor->errorTracker[0] = '\0';
}

void cx_torrentOnTrackerEvent(cx_torrent* tor, const cx_tracker_event* event) {
    if (!cx_isTorrent(tor) || event == nullptr)
        return;
    SessionLock lock(tor->session);
    const char* text = event->text != nullptr ? event->text : "";
    const char* tracker = event->tracker != nullptr ? event->tracker : "";
    switch (event->messageType) {
        case CX_TRACKER_WARNING:
        case CX_TRACKER_ERROR: {
            const bool warning = event->messageType == CX_TRACKER_WARNING;
            if (warning)
                cx_nerr(torName(tor), "Tracker warning: \"%s\"", text);
            else
                cx_nerr(torName(tor), "Tracker error: \"%s\"", text);
            tor->error = warning ? CX_STAT_TRACKER_WARNING : CX_STAT_TRACKER_ERROR;
            cx_strlcpy(tor->errorTracker, tracker, sizeof(tor->errorTracker));
            cx_strlcpy(tor->errorString, text, sizeof(tor->errorString));
            break;
        }
        case CX_TRACKER_ERROR_CLEAR:
            // A tracker that answers again clears its own kind of error, but not a local one such
            // as missing data, which it knows nothing about.
            if (tor->error != CX_STAT_LOCAL_ERROR)
                cx_torrentClearError(tor);
            break;
        case CX_TRACKER_PEERS:
            if (event->seedProbability == 100)
                cx_ndbg(torName(tor), "Got %zu seeds from tracker", event->pexCount);
            else
                cx_ndbg(torName(tor), "Got %zu peers from tracker", event->pexCount);
            for (size_t i = 0; i < event->pexCount && event->pex != nullptr; ++i)
                cx_peerMgrAddPex(tor, CX_PEER_FROM_TRACKER, &event->pex[i], event->seedProbability);
            break;
    }
}

// ---- tracker list ------------------------------------------------------------------------------

bool cx_torrentSetAnnounceList(cx_torrent* tor, const cx_tracker_info* trackers, int trackerCount) {
    if (!cx_isTorrent(tor) || trackerCount < 0 || (trackerCount > 0 && trackers == nullptr))
        return false;
    std::vector<cx_tracker_info> sorted(trackers, trackers + trackerCount);
    // Stable, so trackers of the same tier keep the order the caller gave them.
    std::stable_sort(sorted.begin(), sorted.end(), trackerTierLess);
    // One bad address refuses the whole list, before the saved file is read or changed.
    for (const cx_tracker_info& t : sorted)
        if (t.announce == nullptr || !cx_urlIsValidTracker(t.announce))
            return false;

    SessionLock lock(tor->session);
    bool ok = false;
    cx_benc meta;
    // The saved .torrent is the record the trackers are kept in: a list that cannot be kept
    // there is not taken.
    if (tor->info.torrent != nullptr &&
        cx_bencLoadFile(&meta, CX_FMT_BENC, tor->info.torrent) == 0) {
        if (cx_bencIsDict(&meta)) {
            putTrackers(&meta, sorted);
            // The edited metainfo is parsed again and must still have this torrent's info-hash
            // before it is written. The torrent's own list changes after the write succeeds, so
            // memory and file stay in step.
            cx_info parsed{};
            if (cx_metainfoParse(tor->session, &meta, &parsed, nullptr, nullptr) &&
                memcmp(parsed.hash, tor->info.hash, sizeof(parsed.hash)) == 0 &&
                cx_bencToFile(&meta, CX_FMT_BENC, tor->info.torrent) == 0) {
                takeTrackers(&tor->info, &parsed);
                tor->infoDictOffsetIsCached = false;  // the file was written anew
                ok = true;
            }
            cx_metainfoFree(&parsed);
        }
        cx_bencFree(&meta);
    }
    // A tracker's warning or error is dropped when that tracker is no longer in the list; one from
    // a tracker that stays is kept.
    if (ok && (tor->error == CX_STAT_TRACKER_WARNING || tor->error == CX_STAT_TRACKER_ERROR) &&
        !errorTrackerIsAmong(tor, sorted))
        cx_torrentClearError(tor);
    if (ok)
        cx_announcerResetTorrent(tor->session->announcer, tor);
    return ok;
}

namespace {

void manualUpdateImpl(void* vwork) {
    TorrentWork work;
    cx_torrent* tor = takeTorrent(vwork, &work);
    if (tor == nullptr)
        return;
    SessionLock lock(tor->session);
    // Asked on the event thread, since the torrent may have been stopped after the request was
    // made.
    if (tor->isRunning)
        cx_announcerManualAnnounce(tor);
}

}  // namespace

void cx_torrentManualUpdate(cx_torrent* tor) {
    if (cx_isTorrent(tor))
        runForTorrent(tor, manualUpdateImpl);
}

bool cx_torrentCanManualUpdate(const cx_torrent* tor) {
    if (!cx_isTorrent(tor))
        return false;
    SessionLock lock(tor->session);
    const bool can = tor->isRunning && cx_announcerCanManualAnnounce(tor);
    return can;
}

void cx_torrentChangeMyPort(cx_torrent* tor) {
    if (!cx_isTorrent(tor))
        return;
    SessionLock lock(tor->session);
    if (tor->isRunning)
        cx_announcerChangeMyPort(tor);
}

cx_tracker_stat* cx_torrentTrackers(const cx_torrent* tor, int* setmeCount) {
    *setmeCount = 0;
    if (!cx_isTorrent(tor))
        return nullptr;
    SessionLock lock(tor->session);
    cx_tracker_stat* stats = cx_announcerStats(tor, setmeCount);
    return stats;
}

void cx_torrentTrackersFree(cx_tracker_stat* trackers, int trackerCount) {
    cx_announcerStatsFree(trackers, trackerCount);
}

// ---- finders -----------------------------------------------------------------------------------

cx_torrent* cx_torrentFindFromId(cx_session* session, int id) {
    if (!cx_isSession(session))
        return nullptr;
    // Callers such as cx_torrentPieceChecked already hold this lock, so the same thread takes it a
    // second time here. The pointer is returned after the inner lock ends; a caller that needs the
    // torrent to stay must hold the lock itself.
    SessionLock lock(session);
    cx_torrent* found = nullptr;
    for (cx_torrent* t = session->torrentList; t != nullptr && found == nullptr; t = t->next)
        if (t->uniqueId == id)
            found = t;
    return found;
}

cx_torrent* cx_torrentFindFromHash(cx_session* session, const uint8_t* hash) {
    if (!cx_isSession(session) || hash == nullptr)
        return nullptr;
    SessionLock lock(session);
    cx_torrent* found = nullptr;
    for (cx_torrent* t = session->torrentList; t != nullptr && found == nullptr; t = t->next)
        if (memcmp(t->info.hash, hash, 20) == 0)
            found = t;
    return found;
}

cx_torrent* cx_torrentFindFromHashString(cx_session* session, const char* hashString) {
    // The length and digits are checked first because the conversion fills a fixed 20-byte hash
    // from exactly 40 hex digits.
    if (hashString == nullptr || strlen(hashString) != 40 ||
        strspn(hashString, "0123456789abcdefABCDEF") != 40)
        return nullptr;
    uint8_t hash[20];
    cx_hex_to_sha1(hash, hashString);
    return cx_torrentFindFromHash(session, hash);
}

cx_torrent* cx_torrentFindFromMagnetLink(cx_session* session, const char* link) {
    cx_magnet_info* magnet = cx_magnetParse(link);
    if (magnet == nullptr)
        return nullptr;
    // The hash is used before the parsed link is freed, as it lives inside it.
    cx_torrent* found = cx_torrentFindFromHash(session, magnet->hash);
    cx_magnetFree(magnet);
    return found;
}

cx_torrent* cx_torrentFindFromObfuscatedHash(cx_session* session, const uint8_t* hash) {
    if (!cx_isSession(session) || hash == nullptr)
        return nullptr;
    SessionLock lock(session);
    cx_torrent* found = nullptr;
    for (cx_torrent* t = session->torrentList; t != nullptr && found == nullptr; t = t->next)
        if (memcmp(t->obfuscatedHash, hash, 20) == 0)
            found = t;
    return found;
}

bool cx_torrentExists(const cx_session* session, const uint8_t* hash) {
    return cx_torrentFindFromHash(const_cast<cx_session*>(session), hash) != nullptr;
}

// ---- accessors ---------------------------------------------------------------------------------

int cx_torrentId(const cx_torrent* tor) {
    return tor != nullptr ? tor->uniqueId : -1;
}

const char* cx_torrentName(const cx_torrent* tor) {
    return torName(tor);
}

const cx_info* cx_torrentInfo(const cx_torrent* tor) {
    return cx_isTorrent(tor) ? &tor->info : nullptr;
}

bool cx_torrentHasMetadata(const cx_torrent* tor) {
    // A torrent added from a magnet link has no files until its info dictionary arrives, which is
    // what this tests.
    return tor != nullptr && tor->info.fileCount != 0;
}

const char* cx_torrentGetDownloadDir(const cx_torrent* tor) {
    return tor->downloadDir;
}

const char* cx_torrentGetCurrentDir(const cx_torrent* tor) {
    return tor->currentDir;
}

void cx_torrentSetVerifyState(cx_torrent* tor, cx_verify_state state) {
    tor->verifyState = state;
    tor->anyDate = cx_time();
}

void cx_torrentSetDirty(cx_torrent* tor) {
    tor->isDirty = true;
}

bool cx_torrentIsSeed(const cx_torrent* tor) {
    // A partial seed, which has everything it wants, counts as a seed as well.
    return tor->completeness != CX_LEECH;
}

// Must be matched by cx_torrentUnlock; it locks the whole session, not just this torrent.
void cx_torrentLock(const cx_torrent* tor) {
    cx_sessionLock(tor->session);
}

void cx_torrentUnlock(const cx_torrent* tor) {
    cx_sessionUnlock(tor->session);
}

void cx_torrentSetAddedDate(cx_torrent* tor, time_t date) {
    tor->addedDate = date;
    raiseAnyDate(tor, date);
}

void cx_torrentSetActivityDate(cx_torrent* tor, time_t date) {
    tor->activityDate = date;
    raiseAnyDate(tor, date);
}

void cx_torrentSetDoneDate(cx_torrent* tor, time_t date) {
    tor->doneDate = date;
    raiseAnyDate(tor, date);
}

void cx_torrentResetTransferStats(cx_torrent* tor) {
    SessionLock lock(tor->session);
    // Moves this run's counts into the earlier ones, so the totals that cx_torrentStat adds up
    // stay the same: 100 earlier and 50 current become 150 and 0.
    tor->downloadedPrev += tor->downloadedCur;
    tor->downloadedCur = 0;
    tor->uploadedPrev += tor->uploadedCur;
    tor->uploadedCur = 0;
    tor->corruptPrev += tor->corruptCur;
    tor->corruptCur = 0;
    cx_torrentSetDirty(tor);
}

void cx_torrentSetHasPiece(cx_torrent* tor, cx_piece_index_t piece, bool has) {
    if (has)
        cx_cpPieceAdd(&tor->completion, piece);
    else
        cx_cpPieceRem(&tor->completion, piece);
}

cx_peer_stat* cx_torrentPeers(const cx_torrent* tor, int* peerCount) {
    *peerCount = 0;
    return cx_isTorrent(tor) ? cx_peerMgrPeerStats(tor, peerCount) : nullptr;
}

double* cx_torrentWebSpeeds_KBps(const cx_torrent* tor) {
    return cx_isTorrent(tor) ? cx_peerMgrWebSpeeds_KBps(tor) : nullptr;
}

void cx_torrentPeersFree(cx_peer_stat* peers, int /*peerCount*/) {
    cx_free(peers);
}

void cx_torrentAvailability(const cx_torrent* tor, int8_t* tab, int size) {
    if (cx_isTorrent(tor) && tab != nullptr && size > 0)
        cx_peerMgrTorrentAvailability(tor, tab, static_cast<unsigned int>(size));
}

void cx_torrentAmountFinished(const cx_torrent* tor, float* tab, int size) {
    if (!cx_isTorrent(tor))
        return;
    SessionLock lock(tor->session);
    cx_cpGetAmountDone(&tor->completion, tab, size);
}

void cx_torrentSetMetadataCallback(cx_torrent* tor, cx_torrent_metadata_func func,
                                   void* user_data) {
    tor->metadata_func = func;
    tor->metadata_func_user_data = user_data;
}

void cx_torrentSetCompletenessCallback(cx_torrent* tor, cx_torrent_completeness_func func,
                                       void* user_data) {
    tor->completeness_func = func;
    tor->completeness_func_user_data = user_data;
}

void cx_torrentClearCompletenessCallback(cx_torrent* tor) {
    cx_torrentSetCompletenessCallback(tor, nullptr, nullptr);
}

void cx_torrentSetRatioLimitHitCallback(cx_torrent* tor, cx_torrent_ratio_limit_hit_func func,
                                        void* user_data) {
    tor->ratio_limit_hit_func = func;
    tor->ratio_limit_hit_func_user_data = user_data;
}

void cx_torrentClearRatioLimitHitCallback(cx_torrent* tor) {
    cx_torrentSetRatioLimitHitCallback(tor, nullptr, nullptr);
}

void cx_torrentSetIdleLimitHitCallback(cx_torrent* tor, cx_torrent_idle_limit_hit_func func,
                                       void* user_data) {
    tor->idle_limit_hit_func = func;
    tor->idle_limit_hit_func_user_data = user_data;
}

void cx_torrentClearIdleLimitHitCallback(cx_torrent* tor) {
    cx_torrentSetIdleLimitHitCallback(tor, nullptr, nullptr);
}

void cx_torrentSetQueueStartCallback(cx_torrent* tor, cx_torrent_queue_start_func func,
                                     void* user_data) {
    tor->queue_started_callback = func;
    tor->queue_started_user_data = user_data;
}

// ---- owner and data name -----------------------------------------------------------------------

namespace {

void replaceText(cx_torrent* tor, char** field, const char* text) {
    // An empty text means no value and is stored as null, so the two cases compare as equal.
    if (text != nullptr && *text == '\0')
        text = nullptr;
    SessionLock lock(tor->session);
    // strcmp is reached only when both are set. Equal text changes nothing, which also covers a
    // caller passing back the pointer it got from the getter.
    if ((*field == nullptr) != (text == nullptr) ||
        (text != nullptr && strcmp(*field, text) != 0)) {
        cx_free(*field);
        *field = text != nullptr ? cx_strdup(text) : nullptr;
        cx_torrentSetDirty(tor);
    }
}

}  // namespace

void cx_torrentSetUserName(cx_torrent* tor, const char* userName) {
    if (cx_isTorrent(tor))
        replaceText(tor, &tor->userName, userName);
}

const char* cx_torrentGetUserName(const cx_torrent* tor) {
    return tor->userName;
}

void cx_torrentSetDataName(cx_torrent* tor, const char* dataName) {
    if (cx_isTorrent(tor))
        replaceText(tor, &tor->dataName, dataName);
}

const char* cx_torrentGetDataName(const cx_torrent* tor) {
    return tor->dataName;
}

// ---- blocks that arrive ----------------------------------------------------------------------

namespace {

void completeFilesOfPiece(cx_torrent* tor, cx_piece_index_t piece) {
    cx_file_index_t file = 0;
    uint64_t unused = 0;
    // Starts at the file holding the piece's first byte and goes on while files begin in or before
    // this piece. With files over pieces 0-2, 2-2, 2-5 and 5-6, piece 2 visits the first three.
    cx_ioFindFileLocation(tor, piece, 0, &file, &unused);
    for (; file < tor->info.fileCount && tor->info.files[file].firstPiece <= piece; ++file)
        if (cx_cpFileIsComplete(&tor->completion, file))
            cx_torrentFileCompleted(tor, file);
}

// What a downloaded piece's check leads to, however it was checked (the session lock held).
void pieceCheckEnded(cx_torrent* tor, cx_piece_index_t piece, bool passed) {
    if (passed) {
        completeFilesOfPiece(tor, piece);
    } else {
        cx_nerr(torName(tor), "Piece %lu, which was just downloaded, failed its checksum test",
                static_cast<unsigned long>(piece));
        // The whole piece counts as corrupt, since the checksum does not tell which of its blocks
        // was bad.
        tor->corruptCur += cx_torPieceCountBytes(tor, piece);
    }
    cx_torrentRecheckCompleteness(tor);
}

// The piece's last block arrived: its check goes to the cache's hashing threads, the block
// counted present only when the check passes. False when the piece is to be checked here.
bool startPieceCheck(cx_torrent* tor, cx_piece_index_t piece) {
    // The ticket marks this particular check, so a result that comes in late can be told from a
    // newer check of the same piece.
    const uint64_t ticket = cx_cpPieceStartCheck(&tor->completion, piece);
    if (cx_cacheCheckPiece(tor->session->cache, tor, piece, ticket) == 0)
        return true;
    // The cache did not take the piece, so the check just opened is ended again and the caller
    // checks the piece itself.
    cx_cpPieceEndCheck(&tor->completion, piece, ticket);
    return false;
}

}  // namespace

int cx_torrentWriteBlock(cx_torrent* tor, cx_piece_index_t piece, uint32_t offset, uint32_t length,
                         evbuffer* buf) {
    if (!cx_isTorrent(tor))
        return EINVAL;
    if (tor->isRelocating)
        return EBUSY;
    // Only whole, aligned blocks are taken: the offset must be a multiple of the block size and
    // the length that of the block, which is shorter just for the torrent's last one.
    if (!cx_torrentHasMetadata(tor) || !cx_torrentReqIsValid(tor, piece, offset, length) ||
        offset % tor->blockSize != 0 ||
        length != cx_torBlockCountBytes(tor, _cx_block(tor, piece, offset)) ||
        evbuffer_get_length(buf) < length)
        return EINVAL;
    // A block counted present keeps its bytes: a late second copy (endgame) would otherwise
    // replace, unchecked, those of a piece that passed its check.
    bool present = false;
    {
        SessionLock lock(tor->session);
        present = cx_cpBlockIsComplete(&tor->completion, _cx_block(tor, piece, offset));
    }
    if (present) {
        // The bytes are removed from the buffer even though they are not used, so the next data in
        // it starts at the right place.
        evbuffer_drain(buf, length);
        return 0;
    }
    // This stores the bytes and nothing more; the block counts as present after
    // cx_torrentBlockArrived.
    return cx_cacheWriteBlock(tor->session->cache, tor, piece, offset, length, buf);
}

cx_block_outcome cx_torrentBlockArrived(cx_torrent* tor, cx_block_index_t block) {
    SessionLock lock(tor->session);
    if (cx_cpBlockIsComplete(&tor->completion, block))
        return CX_BLOCK_ALREADY_PRESENT;
    cx_piece_index_t piece = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    cx_torrentGetBlockLocation(tor, block, &piece, &offset, &length);
    cx_torrentSetDirty(tor);
    // The arriving block is not counted yet, so one missing block means it is the last: a piece of
    // 4 blocks with 3 present goes to the check here.
    if (cx_cpMissingBlocksInPiece(&tor->completion, piece) == 1 && startPieceCheck(tor, piece))
        return CX_BLOCK_PIECE_IN_CHECK;
    cx_cpBlockAdd(&tor->completion, block);
    if (!cx_cpPieceIsComplete(&tor->completion, piece))
        return CX_BLOCK_ADDED;
    // Reached when the piece was not handed to the hashing threads. The block is already counted,
    // and the result is handled at once and returned to the caller.
    const bool passed = cx_torrentCheckArrivedPiece(tor, piece);
    pieceCheckEnded(tor, piece, passed);
    return passed ? CX_BLOCK_PIECE_PASSED : CX_BLOCK_PIECE_FAILED;
}

void cx_torrentPieceChecked(cx_session* session, int torrentId, cx_piece_index_t piece,
                            uint64_t ticket, bool passed) {
    SessionLock lock(session);
    cx_torrent* tor = cx_torrentFindFromId(session, torrentId);
    if (tor == nullptr || !cx_torrentHasMetadata(tor) ||
        !cx_cpPieceEndCheck(&tor->completion, piece, ticket))
        return;  // the torrent or the piece's check is gone: the piece is fetched again
    // The same steps as for a piece checked in cx_torrentBlockArrived, but that one returns its
    // result; here there is no caller to return to, so the peer manager is told directly.
    cx_torrentRecordPieceCheck(tor, piece, passed);
    pieceCheckEnded(tor, piece, passed);
    cx_peerMgrPieceChecked(tor, piece, passed);
}

int cx_torrentGotBlock(cx_torrent* tor, cx_piece_index_t piece, uint32_t offset, uint32_t length,
                       const void* data) {
    // The data is copied into a buffer of its own, which is freed here on each path, so the caller
    // keeps its memory.
    evbuffer* buf = evbuffer_new();
    if (buf == nullptr || evbuffer_add(buf, data, length) != 0) {
        if (buf != nullptr)
            evbuffer_free(buf);
        return ENOMEM;
    }
    const int err = cx_torrentWriteBlock(tor, piece, offset, length, buf);
    evbuffer_free(buf);
    if (err != 0)
        return err;
    {
        SessionLock lock(tor->session);
        // Counted before the block is reported: if it completes the torrent,
        // cx_torrentRecheckCompleteness must find downloadedCur above zero to treat the completion
        // as a recent one.
        tor->downloadedCur += length;
    }
    // This call returns nothing about a check still under way, so the pending checks are finished
    // before it returns.
    if (cx_torrentBlockArrived(tor, _cx_block(tor, piece, offset)) == CX_BLOCK_PIECE_IN_CHECK)
        cx_cacheFinishChecks(tor->session->cache, tor->session);
    return 0;
}

void cx_torrentGotNewInfoDict(cx_torrent* tor, cx_info* info) {
    {
        SessionLock lock(tor->session);
        // After the swap, info holds the torrent's old contents, which are freed; the caller must
        // not use what it passed in any more, though the struct itself stays the caller's.
        std::swap(tor->info, *info);
        cx_metainfoFree(info);
        // The old completion is taken down first, because cx_torrentInitGeometry builds a new one
        // for the new piece and block counts.
        cx_cpDestruct(&tor->completion);
        cx_torrentInitFilePieces(tor);
        cx_torrentInitGeometry(tor);
        refreshCurrentDir(tor);
    }
    // The peer manager and the callback run after the lock is released, when the new info and
    // geometry are both in place.
    cx_peerMgrOnTorrentGotMetainfo(tor);
    if (tor->metadata_func != nullptr)
        tor->metadata_func(tor, tor->metadata_func_user_data);
}

// ---- block arithmetic --------------------------------------------------------------------------

void cx_torrentInitGeometry(cx_torrent* tor) {
    const cx_info* inf = &tor->info;
    tor->blockSize = cx_getBlockSize(inf->pieceSize);
    if (inf->pieceSize != 0) {
        // With 200000 bytes, 65536-byte pieces and 16384-byte blocks: the last piece and the last
        // block both have 3392 bytes, there are 13 blocks, 4 in a full piece and 1 in the last. A
        // remainder of 0 means the last one is full, not empty.
        tor->lastPieceSize = static_cast<uint32_t>(inf->totalSize % inf->pieceSize);
        if (tor->lastPieceSize == 0)
            tor->lastPieceSize = inf->pieceSize;
    }
    // A block size of 0 means there is nothing to divide by, so the counts are set to 0 instead.
    if (tor->blockSize != 0) {
        tor->lastBlockSize = static_cast<uint32_t>(inf->totalSize % tor->blockSize);
        if (tor->lastBlockSize == 0)
            tor->lastBlockSize = tor->blockSize;
        tor->blockCount =
            static_cast<uint32_t>((inf->totalSize + tor->blockSize - 1) / tor->blockSize);
        tor->blockCountInPiece = static_cast<uint16_t>(inf->pieceSize / tor->blockSize);
        tor->blockCountInLastPiece =
            static_cast<uint16_t>((tor->lastPieceSize + tor->blockSize - 1) / tor->blockSize);
    } else {
        tor->lastBlockSize = 0;
        tor->blockCount = 0;
        tor->blockCountInPiece = 0;
        tor->blockCountInLastPiece = 0;
    }
    // Comes last, as the completion is built from the counts set above.
    cx_cpConstruct(&tor->completion, tor);
    tor->completeness = cx_cpGetStatus(&tor->completion);
}

cx_block_index_t _cx_block(const cx_torrent* tor, cx_piece_index_t index, uint32_t offset) {
    // Works because a piece is a whole number of blocks. With 65536-byte pieces and 16384-byte
    // blocks, piece 2 at offset 32768 is block 2 * 4 + 2 = 10.
    const uint32_t perPiece = tor->info.pieceSize / tor->blockSize;
    return index * perPiece + offset / tor->blockSize;
}

void cx_torrentGetBlockLocation(const cx_torrent* tor, cx_block_index_t block,
                                cx_piece_index_t* piece, uint32_t* offset, uint32_t* length) {
    // The inverse of _cx_block: block 10 starts at byte 163840, which is piece 2 at offset 32768.
    // The product is taken in 64 bits, as it passes 32 bits in torrents above 4 GiB.
    const uint64_t pos = static_cast<uint64_t>(block) * tor->blockSize;
    *piece = static_cast<cx_piece_index_t>(pos / tor->info.pieceSize);
    *offset = static_cast<uint32_t>(pos - static_cast<uint64_t>(*piece) * tor->info.pieceSize);
    *length = cx_torBlockCountBytes(tor, block);
}

uint64_t cx_pieceOffset(const cx_torrent* tor, cx_piece_index_t index, uint32_t offset,
                        uint32_t length) {
    // The byte position in the whole torrent; with a length given, it is the position just after
    // the range, which cx_torrentReqIsValid compares with the total size.
    return static_cast<uint64_t>(tor->info.pieceSize) * index + offset + length;
}

void cx_torGetFileBlockRange(const cx_torrent* tor, cx_file_index_t file, cx_block_index_t* first,
                             cx_block_index_t* last) {
    const cx_file* f = &tor->info.files[file];
    uint64_t offset = f->offset;
    *first = static_cast<cx_block_index_t>(offset / tor->blockSize);
    // Both ends are inclusive, hence the - 1 below: a 16384-byte file at offset 65536 lies in
    // block 4 alone. An empty file has no last byte, so it gets the block at its offset for both.
    if (f->length == 0) {
        *last = *first;
    } else {
        offset += f->length - 1;
        *last = static_cast<cx_block_index_t>(offset / tor->blockSize);
    }
}

void cx_torGetPieceBlockRange(const cx_torrent* tor, cx_piece_index_t piece,
                              cx_block_index_t* first, cx_block_index_t* last) {
    uint64_t offset = static_cast<uint64_t>(tor->info.pieceSize) * piece;
    *first = static_cast<cx_block_index_t>(offset / tor->blockSize);
    // Uses the piece's real size, so the range of a short last piece ends with the torrent. Of
    // 200000 bytes, piece 3 starts at 196608 and ends at 199999, both in block 12.
    offset += cx_torPieceCountBytes(tor, piece) - 1;
    *last = static_cast<cx_block_index_t>(offset / tor->blockSize);
}

uint32_t cx_torPieceCountBytes(const cx_torrent* tor, cx_piece_index_t piece) {
    // Written as piece + 1 rather than pieceCount - 1, which would wrap around for a torrent
    // without pieces.
    return piece + 1 == tor->info.pieceCount ? tor->lastPieceSize : tor->info.pieceSize;
}

uint32_t cx_torBlockCountBytes(const cx_torrent* tor, cx_block_index_t block) {
    return block + 1 == tor->blockCount ? tor->lastBlockSize : tor->blockSize;
}

bool cx_torrentReqIsValid(const cx_torrent* tor, cx_piece_index_t index, uint32_t offset,
                          uint32_t length) {
    int err = 0;
    // The index is tested first, because the later tests use it to look up the piece's size. The
    // sum of offset and length is taken in 64 bits; in 32 bits, offset 4294967295 with length 2
    // would wrap to 1 and pass.
    if (index >= tor->info.pieceCount)
        err = 1;
    else if (length < 1)
        err = 2;
    else if (static_cast<uint64_t>(offset) + length > cx_torPieceCountBytes(tor, index))
        err = 3;
    else if (length > MAX_BLOCK_SIZE)
        err = 4;
    else if (cx_pieceOffset(tor, index, offset, length) > tor->info.totalSize)
        err = 5;
    // The number says which test failed and is used in this log line only; callers just get false.
    if (err != 0)
        cx_ndbg(torName(tor), "index %lu offset %lu length %lu err %d\n",
                static_cast<unsigned long>(index), static_cast<unsigned long>(offset),
                static_cast<unsigned long>(length), err);
    return err == 0;
}
