/*
 * Turns runs of blocks chosen by the peer manager into HTTP range requests and reports the outcome
 * as peer events. A two-second timer drives onIdle, which creates one task per run;
 * requestNextChunk then queues a range for one file at a time. Body bytes arrive on the web thread
 * in onContentChanged, are cut into whole blocks and go to writeBlocks on the event thread. When a
 * range ends, webResponse lets taskEnded ask for the next file's range, finish the run or refuse
 * what is left. Both threads share the web seed under the session lock, and a freed web seed lives
 * until its task list is empty.
 */
#include "libcorvex/webseed.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <sched.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "libcorvex/bandwidth.h"
#include "libcorvex/cx-assert.h"
#include "libcorvex/cxevent.h"
#include "libcorvex/inout.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "libcorvex/web.h"

struct cx_webseed_task;

struct cx_webseed {
    cx_peer parent;  // first: the peer manager's view
    cx_bandwidth bandwidth;
    bool hasBandwidth = false;
    cx_session* session = nullptr;
    cx_peer_callback callback = nullptr;
    void* callback_data = nullptr;
    std::vector<cx_webseed_task*> tasks;
    event* timer = nullptr;
    std::string base_url;
    int torrent_id = 0;
    bool is_stopping = false;  // changed and read under the session lock
    // Runs that ended without one whole block. A good run does not reset it: connectionSucceeded
    // does, once active_transfers reaches retry_challenge.
    int consecutive_failures = 0;
    // 0 means not counting. The fifth failure sets it to 1 and onTimer adds 1 per tick, so it
    // reaches 150 after 149 ticks of 2 seconds, about 298 seconds.
    int retry_tickcount = 0;
    // How many transfers must be answering with 206 at the same time before the failure count is
    // cleared; 0 means no such test is set.
    int retry_challenge = 0;
    // Credits from runs that brought at least one block. While the failure limit is reached,
    // onIdle starts no more than this many runs, plus one when the retry is due.
    int idle_connections = 0;
    int active_transfers = 0;
    std::vector<std::string> file_urls;  // empty until used
};

// One transfer: a run of consecutive blocks inside one piece, fetched in one range request per
// file it touches.
struct cx_webseed_task {
    evbuffer* content = nullptr;
    cx_webseed* webseed = nullptr;
    cx_block_index_t block = 0;
    cx_piece_index_t piece_index = 0;
    uint32_t piece_offset = 0;
    uint32_t length = 0;
    uint32_t blocks_done = 0;  // web thread while the transfer runs, then the event thread
    uint32_t block_size = 0;
    // Stored on the event thread and read on the web thread, hence atomic. Null means the current
    // range's request is not recorded yet, and onContentChanged waits for it.
    std::atomic<cx_web_task*> web_task{nullptr};
    long response_code = 0;
    bool countedAsConnection = false;
    uint64_t passLeft = 0;  // bytes of the current range still to take
    std::string pending;    // taken bytes not yet a whole block
};

namespace {

// Carries a copy of the blocks' bytes, so the web thread can go on filling the task's pending
// string. writeBlocks deletes it.
struct write_block_data {
    cx_webseed* webseed;
    std::string content;
    cx_piece_index_t piece_index;
    cx_block_index_t block_index;
    uint32_t count;
    uint32_t block_offset;
};

struct connection_succeeded_data {
    cx_webseed* webseed;
    std::string real_url;
    cx_piece_index_t piece_index;
    uint32_t piece_offset;
};

// The web seed keeps the torrent's id, not a pointer, because queued work can outlive the torrent.
// Look it up under the session lock and expect null.
cx_torrent* torrentOf(const cx_webseed* w) {
    return cx_torrentFindFromId(w->session, w->torrent_id);
}

void publish(cx_webseed* w, const cx_peer_event& e) {
    if (w->callback != nullptr)
        w->callback(&w->parent, &e, w->callback_data);
}

void publishBlock(cx_webseed* w, PeerEventType type, cx_torrent* tor, cx_block_index_t block) {
    cx_peer_event e{};
    e.eventType = type;
    cx_torrentGetBlockLocation(tor, block, &e.pieceIndex, &e.offset, &e.length);
    publish(w, e);
}

// Call it only when no task is left, since each task points back to the web seed. The timer and
// bandwidth may already be gone through cx_webseedFree, which the null pointer and hasBandwidth
// record.
void freeWebseedNow(cx_webseed* w) {
    if (w->timer != nullptr)
        event_free(w->timer);
    if (w->hasBandwidth)
        cx_bandwidthDestruct(&w->bandwidth);
    cx_bitfieldDestruct(&w->parent.have);
    cx_bitfieldDestruct(&w->parent.blame);
    cx_free(w->parent.client);
    delete w;
}

// Takes the task off the list before deleting it: an empty list is what allows a stopping web seed
// to be freed. Callers that still need the web seed must fetch its pointer beforehand.
void freeTask(cx_webseed_task* task) {
    cx_webseed* w = task->webseed;
    w->tasks.erase(std::remove(w->tasks.begin(), w->tasks.end(), task), w->tasks.end());
    evbuffer_free(task->content);
    delete task;
}

// ---- requests ----------------------------------------------------------------------------------

const std::string& fileUrl(cx_webseed* w, const cx_torrent* tor, cx_file_index_t file) {
    // Sized on first use. If the file count changes, all URLs are dropped, including those learned
    // from redirects.
    if (w->file_urls.size() != tor->info.fileCount)
        w->file_urls.assign(tor->info.fileCount, std::string());
    std::string& url = w->file_urls[file];
    if (url.empty()) {
        url = w->base_url;
        // A base ending in '/' is a folder, so the file's name is added: "data/" and "a b.txt"
        // give "data/a%20b.txt". Any other base is used unchanged for each file.
        if (!url.empty() && url.back() == '/') {
            evbuffer* buf = evbuffer_new();
            cx_http_escape(buf, tor->info.files[file].name, -1, false);
            url.append(reinterpret_cast<const char*>(evbuffer_pullup(buf, -1)),
                       evbuffer_get_length(buf));
            evbuffer_free(buf);
        }
    }
    return url;
}

void webResponse(cx_session* session, bool did_connect, bool did_timeout, long code,
                 const void* response, size_t count, void* vtask);

// The next range of the task: from the first byte not yet taken to the end of the run or of the
// file that holds it, whichever comes first.
void requestNextChunk(cx_webseed_task* task, cx_torrent* tor) {
    // Needs at least one byte still to take, or the range's end would fall before its start. With
    // 3 blocks of 16384 done and 1000 bytes pending, 50152 are taken; of a 65536-byte run 15384
    // remain. If the file has 5000 bytes left from offset 95000, the range is "95000-99999", and
    // the other 10384 bytes wait for the next call.
    cx_webseed* w = task->webseed;
    const uint64_t taken =
        static_cast<uint64_t>(task->blocks_done) * task->block_size + task->pending.size();
    const uint64_t remaining = task->length - taken;
    const uint32_t offset = task->piece_offset + static_cast<uint32_t>(taken);
    cx_file_index_t file = 0;
    uint64_t fileOffset = 0;
    cx_ioFindFileLocation(tor, task->piece_index, offset, &file, &fileOffset);
    const uint64_t pass = std::min(remaining, tor->info.files[file].length - fileOffset);
    task->passLeft = pass;
    // Cleared for each range so that onContentChanged reads the new reply's code. A 206 left from
    // the previous range would let the body of a different reply through as data.
    task->response_code = 0;
    task->countedAsConnection = false;
    char range[64];
    snprintf(range, sizeof(range), "%llu-%llu", static_cast<unsigned long long>(fileOffset),
             static_cast<unsigned long long>(fileOffset + pass - 1));
    // Must come before the request is queued: its body can arrive on the web thread before the
    // store below, and the callback would then use the previous request's pointer.
    task->web_task.store(nullptr);
    cx_web_task* web = cx_webRunWithBuffer(w->session, fileUrl(w, tor, file).c_str(), range,
                                           nullptr, webResponse, task, task->content);
    if (web == nullptr) {  // no web thread: the run is refused at once
        // With code 0 this ends in taskEnded freeing the task, so nothing may touch it afterwards.
        // Callers already hold the session lock and webResponse takes it again, so the lock has to
        // nest.
        webResponse(w->session, false, false, 0, nullptr, 0, task);
        return;
    }
    task->web_task.store(web);
}

// ---- the web thread ----------------------------------------------------------------------------

void writeBlocks(void* vdata);
void connectionSucceeded(void* vdata);

// Whole blocks taken so far go to the event thread.
void handOnBlocks(cx_webseed_task* task) {
    // Rounds down: 40000 pending bytes with 16384-byte blocks make 2 blocks, and 7232 bytes stay.
    // The torrent's short last block never fills a whole one and is left to taskEnded.
    const uint32_t completed = static_cast<uint32_t>(task->pending.size() / task->block_size);
    if (completed == 0)
        return;
    auto* data = new write_block_data{
        task->webseed,
        task->pending.substr(0, static_cast<size_t>(completed) * task->block_size),
        task->piece_index,
        task->block + task->blocks_done,
        completed,
        task->piece_offset + task->blocks_done * task->block_size};
    task->pending.erase(0, data->content.size());
    // Advanced after the block index and offset above were computed from the old value. From here
    // on the blocks count as taken, though writeBlocks has yet to store them.
    task->blocks_done += completed;
    cx_runInEventThread(task->webseed->session, writeBlocks, data);
}

void onContentChanged(evbuffer* buf, const evbuffer_cb_info* info, void* vtask) {
    // Removing and draining bytes below triggers this callback again with nothing added; without
    // this test it would process its own clean-up.
    if (info->n_added == 0)
        return;
    cx_webseed_task* task = static_cast<cx_webseed_task*>(vtask);
    cx_webseed* w = task->webseed;
    // The event thread records the request as soon as it is queued.
    cx_web_task* web = nullptr;
    while ((web = task->web_task.load()) == nullptr)
        sched_yield();
    // The code is read once per range, with the first bytes of its body.
    if (task->response_code == 0) {
        cx_webGetTaskInfo(web, CX_WEB_GET_CODE, &task->response_code);
        if (task->response_code == 206) {
            const char* real = nullptr;
            cx_webGetTaskInfo(web, CX_WEB_GET_REAL_URL, &real);
            // Computed before pending grows, so the position is the range's first byte and
            // identifies the file that the final URL served.
            auto* data = new connection_succeeded_data{
                w, real != nullptr ? real : "", task->piece_index,
                task->piece_offset + task->blocks_done * task->block_size +
                    static_cast<uint32_t>(task->pending.size())};
            task->countedAsConnection = true;
            cx_runInEventThread(w->session, connectionSucceeded, data);
        }
    }
    const size_t len = evbuffer_get_length(buf);
    if (task->response_code != 206) {
        // Never used: not held either, whatever the server sends.
        evbuffer_drain(buf, len);
        return;
    }
    // A server that sends more than the range asked for: the rest is dropped.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(len, task->passLeft));
    const size_t old = task->pending.size();
    task->pending.resize(old + take);
    evbuffer_remove(buf, task->pending.data() + old, take);
    // Leaves the buffer empty, so the next call's length counts new bytes only. With 100 bytes
    // left of the range and 150 received, 100 are kept and 50 dropped here.
    evbuffer_drain(buf, evbuffer_get_length(buf));
    task->passLeft -= take;
    if (take > 0) {
        // The test and the use must share one hold of the lock: once is_stopping is set,
        // cx_webseedFree takes the bandwidth node down.
        SessionLock lock(w->session);
        if (!w->is_stopping) {
            cx_bandwidthUsed(&w->bandwidth, CX_DOWN, take, true, cx_time_msec());
            cx_peer_event e{};
            e.eventType = CX_PEER_CLIENT_GOT_DATA;
            e.length = static_cast<uint32_t>(take);
            e.wasPieceData = true;
            publish(w, e);
        }
    }
    handOnBlocks(task);
}

// ---- the event thread --------------------------------------------------------------------------

void writeBlocks(void* vdata) {
    // Runs on the event thread and owns data, which is deleted even when the web seed is stopping
    // or the torrent is gone; the blocks are then dropped.
    auto* data = static_cast<write_block_data*>(vdata);
    cx_webseed* w = data->webseed;
    {
        SessionLock lock(w->session);
        cx_torrent* tor = w->is_stopping ? nullptr : torrentOf(w);
        if (tor != nullptr) {
            evbuffer* buf = evbuffer_new();
            size_t offset = 0;
            for (uint32_t i = 0; i < data->count; ++i) {
                const cx_block_index_t block = data->block_index + i;
                const uint32_t len = cx_torBlockCountBytes(tor, block);
                evbuffer_add(buf, data->content.data() + offset, len);
                offset += len;
                cx_piece_index_t piece = 0;
                uint32_t pieceOffset = 0;
                uint32_t blockLen = 0;
                cx_torrentGetBlockLocation(tor, block, &piece, &pieceOffset, &blockLen);
                if (cx_torrentWriteBlock(tor, piece, pieceOffset, len, buf) == 0)
                    publishBlock(w, CX_PEER_CLIENT_GOT_BLOCK, tor, block);
                // Empties the buffer whatever the write left in it, so that the next block starts
                // at its own first byte.
                evbuffer_drain(buf, evbuffer_get_length(buf));
            }
            evbuffer_free(buf);
        }
    }
    delete data;
}

void connectionSucceeded(void* vdata) {
    auto* data = static_cast<connection_succeeded_data*>(vdata);
    cx_webseed* w = data->webseed;
    {
        SessionLock lock(w->session);
        // Counted even while stopping, because webResponse takes one off for each transfer marked
        // countedAsConnection.
        ++w->active_transfers;
        // With 2 idle connections and none running, a due retry sets the challenge to 3. When the
        // third transfer is active alongside the other two, the server counts as working again and
        // onIdle returns to its normal limit.
        if (w->retry_challenge != 0 && w->active_transfers >= w->retry_challenge) {
            w->consecutive_failures = 0;
            w->retry_tickcount = 0;
            w->retry_challenge = 0;
        }
        cx_torrent* tor = w->is_stopping ? nullptr : torrentOf(w);
        if (tor != nullptr && !data->real_url.empty() && tor->info.fileCount > 0) {
            cx_file_index_t file = 0;
            uint64_t fileOffset = 0;
            cx_ioFindFileLocation(tor, data->piece_index, data->piece_offset, &file, &fileOffset);
            // Called for its side effect of sizing file_urls, which the assignment below relies
            // on. Later ranges of this file then go straight to the redirect's target.
            fileUrl(w, tor, file);
            w->file_urls[file] = data->real_url;
        }
    }
    delete data;
}

void onIdle(cx_webseed* w);

// Runs under the session lock with a live torrent. On return the task either has a new request in
// flight or has been freed, so the caller must not use it.
void taskEnded(cx_webseed_task* task, cx_torrent* tor) {
    cx_webseed* w = task->webseed;
    if (task->response_code == 206) {
        const uint64_t got =
            static_cast<uint64_t>(task->blocks_done) * task->block_size + task->pending.size();
        // A short range with passLeft above 0 was cut off and falls through to the refusal below.
        if (got < task->length) {
            // The range ended at a file's end: the next file's range on the same task.
            if (task->passLeft == 0) {
                requestNextChunk(task, tor);
                return;
            }
        } else {
            // For two 16384-byte blocks and a last one of 5000, the run is 37768 bytes and 5000
            // remain pending here. The length check makes sure they are exactly that block before
            // it is written.
            if (!task->pending.empty()) {  // the torrent's short last block
                const cx_block_index_t block = task->block + task->blocks_done;
                evbuffer* buf = evbuffer_new();
                evbuffer_add(buf, task->pending.data(), task->pending.size());
                cx_piece_index_t piece = 0;
                uint32_t offset = 0;
                uint32_t len = 0;
                cx_torrentGetBlockLocation(tor, block, &piece, &offset, &len);
                if (len == task->pending.size() &&
                    cx_torrentWriteBlock(tor, piece, offset, len, buf) == 0)
                    publishBlock(w, CX_PEER_CLIENT_GOT_BLOCK, tor, block);
                evbuffer_free(buf);
                ++task->blocks_done;
                task->pending.clear();
            }
            ++w->idle_connections;
            freeTask(task);
            // Refills the freed slot at once instead of at the next tick. Refused runs skip this,
            // which keeps a failing server from being asked again in a tight loop.
            onIdle(w);
            return;
        }
    }
    // Anything else refuses what the run did not bring.
    const uint32_t blocks = (task->length + task->block_size - 1) / task->block_size;
    // Rounding up counts a short last block: 37768 bytes are 3 blocks. If 1 was handed on, the
    // second and third are refused, including one partly received.
    for (uint32_t i = task->blocks_done; i < blocks; ++i)
        publishBlock(w, CX_PEER_CLIENT_GOT_REJ, tor, task->block + i);
    if (task->blocks_done > 0) {
        ++w->idle_connections;
    } else if (++w->consecutive_failures >= MAX_CONSECUTIVE_FAILURES && w->retry_tickcount == 0) {
        // Starts at 1 because onTimer leaves 0 alone. A count already running is not restarted by
        // further failures.
        w->retry_tickcount = 1;
    }
    freeTask(task);
}

void webResponse(cx_session* session, bool /*did_connect*/, bool /*did_timeout*/, long code,
                 const void* /*response*/, size_t /*count*/, void* vtask) {
    cx_webseed_task* task = static_cast<cx_webseed_task*>(vtask);
    cx_webseed* w = task->webseed;
    SessionLock lock(session);
    // A code already read from the body stays, so a 206 transfer that broke off, reported here as
    // 0, is still judged by the bytes it brought.
    if (task->response_code == 0)
        task->response_code = code;
    if (task->countedAsConnection)
        w->active_transfers = std::max(0, w->active_transfers - 1);
    cx_torrent* tor = w->is_stopping ? nullptr : torrentOf(w);
    if (tor == nullptr) {
        freeTask(task);
        // Tested after freeTask, which shortens the list. Nothing may use the web seed after this
        // call.
        if (w->is_stopping && w->tasks.empty())  // the last transfer of a freed web seed
            freeWebseedNow(w);
    } else {
        taskEnded(task, tor);
    }
}

// Decides how many runs to start. Normally it fills up to 4, so 1 running gives 3 more. At the
// failure limit it starts only as many as there are idle connections, plus one extra when the
// retry is due.
void onIdle(cx_webseed* w) {
    const int running = static_cast<int>(w->tasks.size());
    int want = 0;
    if (w->consecutive_failures < MAX_CONSECUTIVE_FAILURES) {
        want = MAX_WEBSEED_CONNECTIONS - running;
        w->retry_challenge = w->idle_connections + running + 1;
    } else {
        want = w->idle_connections;
        if (w->retry_tickcount >= FAILURE_RETRY_INTERVAL) {
            want = w->idle_connections + 1;
            w->retry_challenge = running + w->idle_connections + 1;
        }
    }
    if (w->is_stopping)
        return;
    cx_torrent* tor = torrentOf(w);
    if (tor == nullptr || !tor->isRunning || cx_torrentIsSeed(tor) || want <= 0 ||
        !cx_torrentHasMetadata(tor))
        return;
    // Two entries per run: its first and its last block, both inclusive.
    std::vector<cx_block_index_t> runs(2 * static_cast<size_t>(want));
    const int got = cx_peerMgrGetNextRequestRuns(tor, &w->parent, want, runs.data());
    // Started runs use up idle connections. The floor at 0 is needed because normal mode may start
    // more runs than there are credits.
    w->idle_connections = std::max(0, w->idle_connections - got);
    // Reset only if all wanted runs, the extra one among them, were started; otherwise the retry
    // stays due. From 0, the next failed run can start the count again.
    if (w->retry_tickcount >= FAILURE_RETRY_INTERVAL && got == want)
        w->retry_tickcount = 0;
    for (int i = 0; i < got; ++i) {
        const cx_block_index_t first = runs[2 * i];
        const cx_block_index_t last = runs[2 * i + 1];
        auto* task = new cx_webseed_task;
        task->webseed = w;
        task->block = first;
        task->block_size = tor->blockSize;
        // Widened to 64 bits because byte positions in a torrent can pass 4 GiB. Block 70 of 16384
        // bytes starts at byte 1146880; with 1 MiB pieces that is piece 1, offset 98304.
        task->piece_index = static_cast<cx_piece_index_t>(static_cast<uint64_t>(first) *
                                                          tor->blockSize / tor->info.pieceSize);
        task->piece_offset =
            static_cast<uint32_t>(static_cast<uint64_t>(first) * tor->blockSize -
                                  static_cast<uint64_t>(task->piece_index) * tor->info.pieceSize);
        task->length = (last - first) * tor->blockSize + cx_torBlockCountBytes(tor, last);
        task->content = evbuffer_new();
        evbuffer_add_cb(task->content, onContentChanged, task);
        // Listed before the request, because without a web thread requestNextChunk frees the task
        // at once; adding it afterwards would leave a dangling pointer in the list.
        w->tasks.push_back(task);
        requestNextChunk(task, tor);
    }
}

void onTimer(evutil_socket_t, short, void* vw) {
    cx_webseed* w = static_cast<cx_webseed*>(vw);
    cx_session* session = w->session;
    SessionLock lock(session);
    if (w->retry_tickcount > 0)
        ++w->retry_tickcount;
    onIdle(w);
    const timeval tv = {CX_IDLE_TIMER_MSEC / 1000, (CX_IDLE_TIMER_MSEC % 1000) * 1000};
    // The timer fires once per evtimer_add, so each tick has to arm the next.
    evtimer_add(w->timer, &tv);
}

}  // namespace

// The caller owns the result and ends it with cx_webseedFree. Nothing is requested here; the first
// runs start when the timer fires, two seconds later.
cx_webseed* cx_webseedNew(cx_torrent* tor, const char* url, cx_peer_callback callback,
                          void* callback_data) {
    CX_ASSERT(cx_sessionIsLocked(tor->session));
    auto* w = new cx_webseed;
    w->parent = cx_peer{};
    w->parent.peerIsChoked = true;
    w->parent.clientIsInterested = !cx_torrentIsSeed(tor);
    w->parent.client = cx_strdup("webseed");
    w->parent.progress = 1.0f;
    cx_bitfieldConstruct(&w->parent.have, cx_torrentHasMetadata(tor) ? tor->info.pieceCount : 0);
    cx_bitfieldSetHasAll(&w->parent.have);
    cx_bitfieldConstruct(&w->parent.blame, 0);
    w->session = tor->session;
    w->callback = callback;
    w->callback_data = callback_data;
    w->base_url = url != nullptr ? url : "";
    w->torrent_id = tor->uniqueId;
    // The node hangs below the torrent's own bandwidth, so it must be destructed before the
    // torrent goes, even if transfers are still ending.
    cx_bandwidthConstruct(&w->bandwidth, tor->session, &tor->bandwidth);
    w->hasBandwidth = true;
    w->timer = evtimer_new(tor->session->event_base, onTimer, w);
    const timeval tv = {CX_IDLE_TIMER_MSEC / 1000, (CX_IDLE_TIMER_MSEC % 1000) * 1000};
    if (w->timer != nullptr)
        evtimer_add(w->timer, &tv);
    return w;
}

void cx_webseedFree(cx_webseed* w) {
    if (w == nullptr)
        return;
    if (w->tasks.empty()) {
        freeWebseedNow(w);
        return;
    }
    // Its torrent goes: nothing of it is touched again, and the node leaves the torrent's now.
    // The transfers are cancelled; the last one to end frees the web seed.
    w->is_stopping = true;
    cx_bandwidthDestruct(&w->bandwidth);
    w->hasBandwidth = false;
    if (w->timer != nullptr)
        event_free(w->timer);
    w->timer = nullptr;
    // Relies on the done functions running later: webResponse called from inside this loop would
    // erase from the list being walked and could free the web seed.
    for (cx_webseed_task* task : w->tasks)
        cx_webCancel(w->session, task->web_task.load());
}

cx_peer* cx_webseedPeer(cx_webseed* w) {
    return &w->parent;
}

const char* cx_webseedUrl(const cx_webseed* w) {
    return w->base_url.c_str();
}

bool cx_webseedGetSpeed_Bps(cx_webseed* w, uint64_t now_msec, unsigned int* setme_Bps) {
    // A stopping web seed still has tasks but no bandwidth node, so both are checked before the
    // speed is read.
    const bool running = !w->tasks.empty() && w->hasBandwidth;
    *setme_Bps = running ? cx_bandwidthGetPieceSpeed_Bps(&w->bandwidth, now_msec, CX_DOWN) : 0;
    return running;
}

bool cx_webseedIsActive(cx_webseed* w) {
    unsigned int Bps = 0;
    return cx_webseedGetSpeed_Bps(w, 0, &Bps) && Bps > 0;
}
