/*
 * Hashes the pieces of torrents on disk against the hashes in their metainfo, on one background
 * thread that all sessions share. Requests join a list sorted by priority and size; the thread
 * takes the first, marks the torrent as being verified, reads it piece by piece, records each
 * result under the session lock and posts the end to the event thread, which resets the state and
 * runs the callback. The list, the current node and the thread's running flag are guarded by the
 * verifier's own mutex, which the thread lets go of while it hashes. Removing a torrent or closing
 * raises an atomic stop flag and waits until the thread has dropped its node. The remaining
 * functions record checks of single pieces and decide from file times whether a piece must be
 * checked again.
 */
#include "libcorvex/verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "libcorvex/crypto.h"
#include "libcorvex/cxevent.h"
#include "libcorvex/fdlimit.h"
#include "libcorvex/inout.h"
#include "libcorvex/log.h"
#include "libcorvex/platform.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-files.h"
#include "libcorvex/torrent-local.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

namespace {

enum { MSEC_TO_SLEEP_PER_SECOND_DURING_VERIFY = 100, VERIFY_BUFFER_SIZE = 131072 };

// One queued request. The id is kept beside the pointer so that the event thread can look the
// torrent up again after the work is done, when the pointer may no longer be valid. Priority and
// size are copied at queue time, so later changes to the torrent do not reorder the list.
struct verify_node {
    cx_torrent* torrent;
    cx_session* session;
    int torrentId;
    cx_verify_done_func verify_done_cb;
    void* user_data;
    int priority;
    uint64_t current_size;
    bool onlyMissing;  // hash only the pieces the completion does not hold
};

// One verifier for every session of the process.
struct Verifier {
    // Guards waiting, current and threadRunning. The thread never holds it while it tries for the
    // session lock, so a caller that already holds the session lock can take this one.
    std::mutex lock;
    std::condition_variable changed;  // the current node changed or the thread ended
    std::list<verify_node> waiting;
    verify_node current{};  // torrent NULL when idle
    // Atomic because the hashing loops poll it without the mutex. It is lowered again under the
    // mutex before the next node is taken, so a stop meant for one torrent does not carry over to
    // the next.
    std::atomic<bool> stop{false};
    bool threadRunning = false;
};

Verifier& verifier() {
    static Verifier* v = new Verifier();  // lives to the end of the process, threads included
    return *v;
}

const char* torName(const cx_torrent* tor) {
    return tor->info.name != nullptr ? tor->info.name : "";
}

// Higher priority first, then the smaller size on disk, so short jobs are not held up behind long
// ones of equal priority.
bool sortsBefore(const verify_node& a, const verify_node& b) {
    if (a.priority != b.priority)
        return a.priority > b.priority;
    return a.current_size < b.current_size;
}

// Runs change under the session lock, taken without waiting so that a removal holding it while
// it waits for this thread is never deadlocked; false when the verification was stopped first.
template <typename F>
bool underLock(const verify_node& node, F change) {
    cx_lock* lock = node.session->lock;
    // The flag is looked at before each attempt, so a thread that cannot get the session lock
    // gives up within about a millisecond of a stop. Once change has begun it runs to its end and
    // the result is true.
    while (!verifier().stop.load()) {
        if (cx_lockTryLock(lock)) {
            change();
            cx_lockUnlock(lock);
            return true;
        }
        usleep(1000);
    }
    return false;
}

// The file a stretch of a piece is read from: the file on disk, or for a file kept in the
// piece-temp folder the piece's file there.
struct Source {
    int fd = -1;
    // UINT32_MAX means no file or piece, so the first openSource call always finds a mismatch and
    // opens.
    cx_file_index_t file = UINT32_MAX;
    cx_piece_index_t piece = UINT32_MAX;  // piece-temp file of this piece when usept
    ~Source() { close(); }
    void close() {
        if (fd >= 0)
            cx_close_file(fd);
        fd = -1;
        file = UINT32_MAX;
        piece = UINT32_MAX;
    }
};

// Leaves src as it is when it already stands for the wanted file, so consecutive pieces of one
// large file share a descriptor. For a usept file the piece must match too, as each piece has its
// own file there. A file that is missing or cannot be opened is remembered with fd -1 and is not
// tried again until another source has been opened.
void openSource(const cx_torrent* tor, Source* src, cx_file_index_t file, cx_piece_index_t piece) {
    const bool usept = tor->info.files[file].usept;
    if (src->file == file && (!usept || src->piece == piece))
        return;
    src->close();
    src->file = file;
    src->piece = piece;
    char* path = usept ? cx_torrentFindPieceTemp(tor, piece) : cx_torrentFindFile(tor, file);
    if (path != nullptr)
        src->fd = cx_open_file_for_scanning(path);
    cx_free(path);
}

// Hashes the piece from disk; false when it does not match (missing data hashes nothing).
bool hashPiece(const cx_torrent* tor, cx_piece_index_t piece, Source* src, uint8_t* buf,
               EVP_MD_CTX* ctx, uint64_t* bytesRead) {
    // A NULL type restarts the context with the digest it was already set up for, so one context
    // serves all pieces.
    if (EVP_DigestInit_ex2(ctx, nullptr, nullptr) != 1)
        return false;
    const uint32_t total = cx_torPieceCountBytes(tor, piece);
    cx_file_index_t file = 0;
    uint64_t fileOffset = 0;
    cx_ioFindFileLocation(tor, piece, 0, &file, &fileOffset);
    bool complete = true;
    // Each turn reads one stretch bounded by the piece, the file and the buffer. A piece of 262144
    // bytes that starts 100000 bytes before the end of one file and goes on in a large second file
    // is read as 100000, 131072 and 31072 bytes.
    for (uint32_t pos = 0; pos < total && file < tor->info.fileCount && !verifier().stop.load();) {
        const cx_file* f = &tor->info.files[file];
        const uint64_t leftInFile = f->length - fileOffset;
        // Empty files hold no bytes of the piece and are stepped over without being opened.
        if (leftInFile == 0) {
            ++file;
            fileOffset = 0;
            continue;
        }
        openSource(tor, src, file, piece);
        const size_t len =
            static_cast<size_t>(std::min<uint64_t>({total - pos, leftInFile, VERIFY_BUFFER_SIZE}));
        // A piece-temp file is read at the offset within the piece, a normal file at the offset
        // within the file.
        const uint64_t at = f->usept ? pos : fileOffset;
        ssize_t n = -1;
        if (src->fd >= 0) {
            do
                n = cx_pread(src->fd, buf, len, static_cast<off_t>(at));
            while (n < 0 && errno == EINTR);
        }
        if (n > 0) {
            EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
            // Lets the kernel drop the pages just read, so that verifying a large torrent does not
            // crowd other data out of the page cache.
            posix_fadvise(src->fd, static_cast<off_t>(at), n, POSIX_FADV_DONTNEED);
            *bytesRead += static_cast<uint64_t>(n);
        }
        // A stretch read short or not at all leaves the piece's hash wrong; go on past it.
        if (n != static_cast<ssize_t>(len))
            complete = false;
        // Advances by the length asked for, not the length read, so the position stays right after
        // a short or failed read.
        pos += static_cast<uint32_t>(len);
        fileOffset += len;
        if (fileOffset == f->length) {
            ++file;
            fileOffset = 0;
        }
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    return EVP_DigestFinal_ex(ctx, digest, &digestLen) == 1 && complete && digestLen == 20 &&
           memcmp(digest, tor->info.pieces[piece].hash, 20) == 0;
}

// Verifies the node's torrent; whether any piece changed state.
bool verifyTorrent(const verify_node& node) {
    cx_torrent* tor = node.torrent;
    const time_t begin = time(nullptr);
    cx_ndbg(torName(tor), "verifying torrent...");
    void* raw = nullptr;
    if (posix_memalign(&raw, 4096, VERIFY_BUFFER_SIZE) != 0)
        return false;
    std::unique_ptr<uint8_t, decltype(&free)> buf(static_cast<uint8_t*>(raw), &free);
    const cx_digest ctx = cx_sha1New();
    if (ctx == nullptr)
        return false;
    // A full run first clears all check times. If it is stopped halfway, the pieces it did not
    // reach keep time 0 and cx_torrentPieceNeedsCheck still asks for them.
    if (!node.onlyMissing && !underLock(node, [&] { cx_torrentSetChecked(tor, 0); }))
        return false;
    Source src;
    bool changed = false;
    uint64_t bytesRead = 0;
    time_t lastSlept = time(nullptr);
    for (cx_piece_index_t piece = 0; piece < tor->info.pieceCount; ++piece) {
        const bool hadPiece = cx_cpPieceIsComplete(&tor->completion, piece);
        if (node.onlyMissing && hadPiece)
            continue;
        const bool ok = hashPiece(tor, piece, &src, buf.get(), ctx.get(), &bytesRead);
        // A stop also ends hashPiece early with a false result, so that result must be dropped
        // here and not recorded as a bad piece.
        if (verifier().stop.load())
            break;
        const bool done = underLock(node, [&] {
            // A piece that was missing and still fails needs no change to the completion; only its
            // check time is updated.
            if (ok || hadPiece) {
                cx_torrentSetHasPiece(tor, piece, ok);
                changed |= ok != hadPiece;
            }
            const time_t now = time(nullptr);
            tor->info.pieces[piece].timeChecked = now;
            if (now > tor->anyDate)
                tor->anyDate = now;
        });
        if (!done)
            break;
        const time_t now = time(nullptr);
        // Pauses for 100 ms each time the clock's second has changed between pieces, which leaves
        // the disk some time for other work.
        if (now != lastSlept) {
            lastSlept = now;
            usleep(MSEC_TO_SLEEP_PER_SECOND_DURING_VERIFY * 1000);
        }
    }
    const long seconds = static_cast<long>(time(nullptr) - begin);
    cx_ndbg(torName(tor),
            "Verification is done. It took %d seconds to verify %lu bytes (%lu bytes per second)",
            static_cast<int>(seconds), static_cast<unsigned long>(tor->info.totalSize),
            static_cast<unsigned long>(tor->info.totalSize / static_cast<uint64_t>(seconds + 1)));
    (void)bytesRead;
    return changed;
}

// Carries the session and the torrent's id instead of the torrent pointer, because the torrent may
// be removed before the event thread gets to it.
struct DoneWork {
    cx_session* session;
    int torrentId;
    cx_verify_done_func done;
    void* user_data;
};

bool isQueuedOrCurrent(const cx_torrent* tor) {
    Verifier& v = verifier();
    std::lock_guard<std::mutex> guard(v.lock);
    return v.current.torrent == tor ||
           std::any_of(v.waiting.begin(), v.waiting.end(),
                       [&](const verify_node& n) { return n.torrent == tor; });
}

// The end of a verification as the event thread sees it: the state goes back to none and the
// callback runs, unless the torrent was queued again meanwhile.
void doneInEventThread(void* vwork) {
    // Takes ownership, so the record is freed on every early return.
    std::unique_ptr<DoneWork> work(static_cast<DoneWork*>(vwork));
    if (!cx_isSession(work->session))
        return;
    cx_torrent* tor = cx_torrentFindFromId(work->session, work->torrentId);
    if (tor == nullptr || isQueuedOrCurrent(tor))
        return;
    {
        // The lock covers the state change only and is released before the callback runs.
        SessionLock lock(tor->session);
        cx_torrentSetVerifyState(tor, CX_VERIFY_NONE);
    }
    if (work->done != nullptr)
        work->done(tor, false, work->user_data);
}

// Serves the list until it is empty, then ends; queueNode starts a new thread when needed. The
// empty test and the clearing of threadRunning happen under one hold of the mutex, so a node added
// at that moment is either seen here or starts a new thread.
void verifyThreadFunc(void* /*arg*/) {
    Verifier& v = verifier();
    std::unique_lock<std::mutex> guard(v.lock);
    for (;;) {
        v.stop.store(false);
        if (v.waiting.empty()) {
            v.threadRunning = false;
            return;
        }
        v.current = v.waiting.front();
        v.waiting.pop_front();
        // A copy, so that the work below can read the node without the mutex.
        const verify_node node = v.current;
        guard.unlock();

        cx_torrent* tor = node.torrent;
        cx_ninf(torName(tor), "Verifying torrent");
        bool finished = underLock(node, [&] { cx_torrentSetVerifyState(tor, CX_VERIFY_NOW); });
        if (finished) {
            // Runs without the verifier's mutex, so other torrents can be queued or removed during
            // a long verification.
            verifyTorrent(node);
            // Saved even when no piece changed: the check times are new, and a torrent whose
            // resume file was never written now has one to be loaded from.
            finished = underLock(node, [&] { cx_torrentSetDirty(tor); });
        }
        guard.lock();
        // The node stops being current before the event thread hears of the end, so that the
        // end is taken as final there.
        if (finished && !v.stop.load())
            cx_runInEventThread(
                node.session, doneInEventThread,
                new DoneWork{node.session, node.torrentId, node.verify_done_cb, node.user_data});
        // Wakes cx_verifyRemove and cx_verifyClose. The mutex stays held into the next turn, so a
        // waiter may find the next node already current; that is why removal waits for "not this
        // torrent" and not for an idle verifier.
        v.current = verify_node{};
        v.changed.notify_all();
    }
}

void queueNode(cx_torrent* tor, cx_verify_done_func done, void* user_data, bool onlyMissing) {
    cx_ninf(torName(tor), "Queued for verification");
    verify_node node{tor,
                     tor->session,
                     tor->uniqueId,
                     done,
                     user_data,
                     tor->bandwidth.priority,
                     cx_torrentGetCurrentSizeOnDisk(tor),
                     onlyMissing};
    Verifier& v = verifier();
    std::lock_guard<std::mutex> guard(v.lock);
    cx_torrentSetVerifyState(tor, CX_VERIFY_WAIT);
    // Finds the first node that does not sort before the new one. With nodes of priority 1 and of
    // priority 0 and size 5 waiting, a new one of priority 0 and size 3 goes between them. Among
    // equals the newest comes first.
    auto it = std::find_if(v.waiting.begin(), v.waiting.end(),
                           [&](const verify_node& w) { return !sortsBefore(w, node); });
    v.waiting.insert(it, node);
    if (!v.threadRunning) {
        // When the thread cannot be started the node stays in the list, and the next call to
        // queueNode tries again.
        v.threadRunning = cx_threadNew(verifyThreadFunc, nullptr) != nullptr;
        if (!v.threadRunning)
            cx_nerr(torName(tor), "Couldn't start the verification thread");
    }
}

}  // namespace

void cx_verifyAdd(cx_torrent* tor, cx_verify_done_func done, void* user_data) {
    queueNode(tor, done, user_data, false);
}

void cx_verifyAddMissing(cx_torrent* tor, cx_verify_done_func done, void* user_data) {
    queueNode(tor, done, user_data, true);
}

// Tells whether the files on disk hold more bytes than the completion accounts for. st_blocks
// counts units of 512 bytes: a sparse file of 1 GiB with 2048 blocks counts as 1 MiB. The cap at
// st_size keeps block rounding out, so a 1000-byte file in 8 blocks counts as 1000, not 4096.
bool cx_torrentHoldsUnclaimedData(const cx_torrent* tor) {
    // Bytes really stored, not the apparent size: pieces land anywhere in a sparse file.
    uint64_t stored = 0;
    for (cx_file_index_t i = 0; i < tor->info.fileCount; ++i) {
        char* path = cx_torrentFindFile(tor, i);
        struct stat st;
        if (path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode))
            stored += std::min<uint64_t>(static_cast<uint64_t>(st.st_blocks) * 512,
                                         static_cast<uint64_t>(st.st_size));
        cx_free(path);
    }
    return stored > cx_cpHaveTotal(&tor->completion);
}

// Takes the torrent out of the verifier. If it is being hashed, this blocks until the thread has
// dropped it, after which the thread no longer touches tor. The wait releases the verifier's
// mutex, which the thread needs to finish. The callback of a stopped verification is not run.
void cx_verifyRemove(cx_torrent* tor) {
    Verifier& v = verifier();
    std::unique_lock<std::mutex> guard(v.lock);
    if (v.current.torrent == tor && tor != nullptr) {
        v.stop.store(true);
        v.changed.wait(guard, [&] { return v.current.torrent != tor; });
    } else {
        std::erase_if(v.waiting, [&](const verify_node& n) { return n.torrent == tor; });
    }
    cx_torrentSetVerifyState(tor, CX_VERIFY_NONE);
}

// Empties the list for all sessions, since they share the verifier, then stops the current node
// and waits for it. The list is cleared first so that the thread finds nothing to go on with.
void cx_verifyClose(void) {
    Verifier& v = verifier();
    std::unique_lock<std::mutex> guard(v.lock);
    v.waiting.clear();
    if (v.current.torrent != nullptr) {
        v.stop.store(true);
        v.changed.wait(guard, [&] { return v.current.torrent == nullptr; });
    }
}

// Stores the result of a check made elsewhere: completion, check time and activity date change
// together under the session lock, and the torrent is marked dirty. Returns pass, so callers can
// hand the result straight on.
bool cx_torrentRecordPieceCheck(cx_torrent* tor, cx_piece_index_t piece, bool pass) {
    cx_ndbg(torName(tor), "[LAZY] cx_torrentCheckPiece tested piece %zu, pass==%d",
            static_cast<size_t>(piece), pass ? 1 : 0);
    SessionLock lock(tor->session);
    cx_torrentSetHasPiece(tor, piece, pass);
    cx_torrentSetPieceChecked(tor, piece);
    tor->anyDate = time(nullptr);
    cx_torrentSetDirty(tor);
    // Only the first good piece since the date was last 0 sets it, so it keeps the oldest time.
    // The cached clock is 0 while no session runs, and storing that would look like no date at
    // all, hence the fallback to time().
    if (pass && tor->unsavedPiecesDate == 0)
        tor->unsavedPiecesDate = cx_time() != 0 ? cx_time() : time(nullptr);
    return pass;
}

bool cx_torrentCheckPiece(cx_torrent* tor, cx_piece_index_t piece) {
    return cx_torrentRecordPieceCheck(tor, piece, cx_ioTestPiece(tor, piece));
}

bool cx_torrentCheckArrivedPiece(cx_torrent* tor, cx_piece_index_t piece) {
    return cx_torrentRecordPieceCheck(tor, piece, cx_ioTestArrivedPiece(tor, piece));
}

// True when the piece has never been checked, or when a complete file that shares it was modified
// after the check. A file changed within the same second as the check does not count as newer.
bool cx_torrentPieceNeedsCheck(const cx_torrent* tor, cx_piece_index_t piece) {
    const time_t checked = tor->info.pieces[piece].timeChecked;
    if (checked == 0)
        return true;
    cx_file_index_t file = 0;
    uint64_t unused = 0;
    cx_ioFindFileLocation(tor, piece, 0, &file, &unused);
    // Starts at the file that holds the piece's first byte and goes on while files begin in this
    // piece or an earlier one, which covers small files packed into a single piece.
    for (; file < tor->info.fileCount && tor->info.files[file].firstPiece <= piece; ++file) {
        if (cx_cpFileIsComplete(&tor->completion, file) &&
            cx_torrentGetFileMTime(tor, file) > checked)
            return true;
    }
    return false;
}

void cx_torrentSetPieceChecked(cx_torrent* tor, cx_piece_index_t piece) {
    tor->info.pieces[piece].timeChecked = time(nullptr);
}

// Gives all pieces the same check time; 0 marks them as unchecked.
void cx_torrentSetChecked(cx_torrent* tor, time_t when) {
    for (cx_piece_index_t i = 0; i < tor->info.pieceCount; ++i)
        tor->info.pieces[i].timeChecked = when;
}

// Asks the cache of open files first and searches the disk only when that has no answer. A file
// that is not found gives 0, which is never later than a check time.
time_t cx_torrentGetFileMTime(const cx_torrent* tor, cx_file_index_t file) {
    time_t mtime = 0;
    if (cx_fdFileGetCachedMTime(tor->session, tor->uniqueId, file, CX_FD_INDEX_FILE, &mtime))
        return mtime;
    if (cx_torrentFindFile2(tor, file, nullptr, nullptr, &mtime))
        return mtime;
    return 0;
}
