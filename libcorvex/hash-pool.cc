#include "libcorvex/hash-pool.h"

#include <event2/buffer.h>
#include <openssl/evp.h>
#include <sched.h>
#include <string.h>
#include <sys/uio.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "libcorvex/crypto.h"
#include "libcorvex/cxevent.h"
#include "libcorvex/log.h"
#include "libcorvex/platform.h"
#include "libcorvex/sha1-lanes.h"

struct cx_hash_pool {
    cx_session* session;
    void (*wake)(void*);
    uint64_t max_bytes;
    std::mutex lock;
    std::condition_variable work;     // a check queued, or stop
    std::condition_variable changed;  // room in the queue, a check done, a thread ended
    std::deque<cx_piece_check> queue;
    std::vector<cx_piece_check> results;
    uint64_t bytes = 0;       // bytes of the checks queued or running
    size_t running = 0;       // checks being hashed
    bool wakeQueued = false;  // the event thread is to take the results
    int threads = 0;          // threads alive
    bool stop = false;
    bool lanes = cx_sha1LanesAvailable();  // pieces may be hashed side by side
};

namespace {

uint64_t checkBytes(const cx_piece_check& check) {
    uint64_t n = 0;
    for (const auto& b : check.blocks)
        n += evbuffer_get_length(b.get());
    return n;
}

bool hashMatches(const cx_piece_check& check) {
    const cx_digest ctx = cx_sha1New();
    if (ctx == nullptr ||
        (check.begun != nullptr && EVP_MD_CTX_copy_ex(ctx.get(), check.begun.get()) != 1))
        return false;
    std::vector<evbuffer_iovec> chains;
    for (const auto& b : check.blocks) {
        const int n = evbuffer_peek(b.get(), -1, nullptr, nullptr, 0);
        chains.resize(static_cast<size_t>(std::max(n, 0)));
        evbuffer_peek(b.get(), -1, nullptr, chains.data(), n);
        for (const evbuffer_iovec& one : chains)
            if (EVP_DigestUpdate(ctx.get(), one.iov_base, one.iov_len) != 1)
                return false;
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    return EVP_DigestFinal_ex(ctx.get(), digest, &len) == 1 && len == 20 &&
           memcmp(digest, check.expected, 20) == 0;
}

// Whole pieces hashed side by side in vector lanes (where the CPU has them), once this many are
// queued: the lanes cost the same however few are filled, and below eight they are slower than
// one piece after another with the CPU's own SHA-1 instructions.
constexpr size_t MIN_LANE_CHECKS = 8;
constexpr size_t MAX_LANE_CHECKS = 16;

// The checks' pieces hashed side by side.
void hashInLanes(std::vector<cx_piece_check>* batch) {
    std::vector<std::vector<iovec>> parts(batch->size());
    std::vector<cx_sha1_message> messages(batch->size());
    for (size_t i = 0; i < batch->size(); ++i) {
        for (const auto& b : (*batch)[i].blocks) {
            const int n = evbuffer_peek(b.get(), -1, nullptr, nullptr, 0);
            const size_t at = parts[i].size();
            parts[i].resize(at + static_cast<size_t>(std::max(n, 0)));
            evbuffer_peek(b.get(), -1, nullptr,
                          reinterpret_cast<evbuffer_iovec*>(parts[i].data() + at), n);
        }
        messages[i] = {parts[i].data(), parts[i].size(), {}};
    }
    cx_sha1Lanes(messages.data(), messages.size());
    for (size_t i = 0; i < batch->size(); ++i)
        (*batch)[i].passed = memcmp(messages[i].digest, (*batch)[i].expected, 20) == 0;
}

// The oldest queued checks to hash now: a run of them side by side when the CPU can and enough
// without a running hash wait, else the oldest alone.
std::vector<cx_piece_check> takeOldest(cx_hash_pool* pool) {
    size_t n = 1;
    if (pool->lanes) {
        size_t fresh = 0;
        while (fresh < pool->queue.size() && fresh < MAX_LANE_CHECKS &&
               pool->queue[fresh].begun == nullptr)
            ++fresh;
        if (fresh >= MIN_LANE_CHECKS)
            n = fresh;
    }
    std::vector<cx_piece_check> batch;
    for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(pool->queue.front()));
        pool->queue.pop_front();
    }
    return batch;
}

// Takes the oldest queued checks and hashes them on the calling thread, with the lock let go
// meanwhile; false when none is queued. Their results go with the others. A hasher's result wakes
// the event thread unless a wake is on its way; a caller's does not, since on the event thread
// the wake-up would run at once, inside the hand-over: the caller's results go with the next
// hasher's (one always follows a hand-over) or with the caller's own take after waiting.
bool hashOldest(cx_hash_pool* pool, std::unique_lock<std::mutex>& guard, bool mayWake) {
    if (pool->queue.empty())
        return false;
    std::vector<cx_piece_check> batch = takeOldest(pool);
    pool->running += batch.size();
    uint64_t bytes = 0;
    for (const cx_piece_check& check : batch)
        bytes += checkBytes(check);
    guard.unlock();
    if (batch.size() > 1)
        hashInLanes(&batch);
    else
        batch[0].passed = hashMatches(batch[0]);
    for (cx_piece_check& check : batch)
        check.blocks.clear();
    guard.lock();
    pool->running -= batch.size();
    pool->bytes -= bytes;
    for (cx_piece_check& check : batch)
        pool->results.push_back(std::move(check));
    pool->changed.notify_all();
    if (mayWake && !pool->wakeQueued && !pool->stop) {
        pool->wakeQueued = true;
        cx_runInEventThread(pool->session, pool->wake, pool->session);
    }
    return true;
}

// Until cond holds, the caller hashes queued checks itself rather than sleep while the hashers
// are behind: the CPU it would leave idle takes its share of the backlog.
template <typename Cond>
void helpUntil(cx_hash_pool* pool, std::unique_lock<std::mutex>& guard, Cond cond) {
    while (!cond())
        if (!hashOldest(pool, guard, false))
            pool->changed.wait(guard);  // the last checks are running on the hashers
}

void hasherMain(void* vpool) {
    auto* pool = static_cast<cx_hash_pool*>(vpool);
    std::unique_lock<std::mutex> guard(pool->lock);
    for (;;) {
        pool->work.wait(guard, [&] { return pool->stop || !pool->queue.empty(); });
        if (pool->stop)
            break;
        hashOldest(pool, guard, true);
    }
    --pool->threads;
    pool->changed.notify_all();
}

// The CPUs this process may run on (its affinity, not the machine's count: a daemon held to two
// CPUs must not start hashers for eight).
int usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
}

// One to four threads, about half the usable CPUs: the event thread keeps one for itself, and a
// hasher more than the CPUs left only takes turns with the event thread.
int threadCount() {
    return std::clamp(usableCpus() / 2, 1, 4);
}

}  // namespace

cx_hash_pool* cx_hashPoolNew(cx_session* session, void (*wake)(void*), uint64_t max_bytes) {
    auto* pool = new cx_hash_pool();
    pool->session = session;
    pool->wake = wake;
    pool->max_bytes = max_bytes;
    int started = 0;
    {
        std::lock_guard<std::mutex> guard(pool->lock);
        for (int i = threadCount(); i > 0; --i)
            if (cx_threadNew(hasherMain, pool) != nullptr)
                ++pool->threads;
        started = pool->threads;
    }
    if (started == 0) {
        cx_nerr("cache", "Couldn't start a hashing thread: pieces are checked inline");
        delete pool;
        return nullptr;
    }
    return pool;
}

void cx_hashPoolFree(cx_hash_pool* pool) {
    if (pool == nullptr)
        return;
    {
        std::unique_lock<std::mutex> guard(pool->lock);
        pool->stop = true;
        pool->work.notify_all();
        pool->changed.wait(guard, [&] { return pool->threads == 0; });
    }
    delete pool;
}

void cx_hashPoolSubmit(cx_hash_pool* pool, cx_piece_check* check) {
    std::unique_lock<std::mutex> guard(pool->lock);
    const uint64_t bytes = checkBytes(*check);
    // Only while the pool is far behind (what it holds is bounded) does the event thread stop
    // here, and then it hashes the oldest checks itself.
    helpUntil(pool, guard,
              [&] { return pool->bytes == 0 || pool->bytes + bytes <= pool->max_bytes; });
    pool->bytes += bytes;
    pool->queue.push_back(std::move(*check));
    pool->work.notify_one();
}

std::vector<cx_piece_check> cx_hashPoolTakeResults(cx_hash_pool* pool) {
    std::lock_guard<std::mutex> guard(pool->lock);
    pool->wakeQueued = false;
    return std::exchange(pool->results, {});
}

void cx_hashPoolWaitIdle(cx_hash_pool* pool) {
    std::unique_lock<std::mutex> guard(pool->lock);
    helpUntil(pool, guard, [&] { return pool->queue.empty() && pool->running == 0; });
}

size_t cx_hashPoolPending(cx_hash_pool* pool) {
    std::lock_guard<std::mutex> guard(pool->lock);
    return pool->queue.size() + pool->running + pool->results.size();
}
