#include "libcorvex/cache.h"

#include <event2/buffer.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/uio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "libcorvex/crypto.h"
#include "libcorvex/formatter.h"
#include "libcorvex/hash-pool.h"
#include "libcorvex/inout.h"
#include "libcorvex/log.h"
#include "libcorvex/session.h"
#include "libcorvex/sha1-lanes.h"
#include "libcorvex/torrent.h"

namespace {

constexpr const char* MY_NAME = "Cache";
enum { MAX_BLOCK_SIZE = 16384, MULTIFLAG = 4096, DONEFLAG = 8192, MAX_PIECE_HASHES = 1024 };
// Bytes of pieces the hashing threads may hold before the event thread hashes queued checks
// itself. Kept small: a long backlog pins the blocks' read memory (the peer wire then takes new
// memory for every read) and is hashed cold, which cost about a fifth of the write speed on two
// CPUs against 8 MiB. Where pieces are hashed side by side in vector lanes, room for a full set
// of lanes of 1 MiB pieces and more arriving meanwhile: there the hashers outpace the event
// thread once a dozen pieces wait, and the backlog stays well below the bound.
constexpr uint64_t MAX_CHECK_BYTES = 8u << 20;
constexpr uint64_t MAX_LANE_CHECK_BYTES = 24u << 20;

struct evbuffer_free_ {
    void operator()(evbuffer* b) const { evbuffer_free(b); }
};

// A block's bytes, shared with the checks of its piece: a flush may write and drop the block
// while its piece is being hashed, and a replaced block gets a new buffer, never refilled.
std::shared_ptr<evbuffer> newBuffer() {
    evbuffer* b = evbuffer_new();
    return b != nullptr ? std::shared_ptr<evbuffer>(b, evbuffer_free_()) : nullptr;
}

struct cache_block {
    cx_torrent* tor;
    cx_piece_index_t piece;
    uint32_t offset;
    uint32_t length;
    time_t time;
    cx_block_index_t block;
    std::shared_ptr<evbuffer> evbuf;
};

struct run_info {
    int pos;
    int rank;
    time_t last_block_time;
    bool is_multi_piece;
    bool is_piece_done;
    unsigned int len;
};

bool blockLess(const cache_block* b, int torrentId, cx_block_index_t block) {
    return b->tor->uniqueId != torrentId ? b->tor->uniqueId < torrentId : b->block < block;
}

void freeBlock(cache_block* b) {
    delete b;
}

// The SHA-1 of a piece's first bytes, so that a piece completed by arriving blocks is not read
// back to be checked: fed as blocks leave the cache before their piece is complete, in order
// (or, when the pool could not start, as they enter it).
struct piece_hash {
    cx_digest ctx;
    uint32_t hashed;  // bytes of the piece fed so far
};

using piece_key = std::pair<int, cx_piece_index_t>;  // torrent id, piece

time_t nowSecs() {
    return cx_time() != 0 ? cx_time() : time(nullptr);
}

}  // namespace

struct cx_cache {
    std::vector<cache_block*> blocks;
    // Completed pieces are hashed by the pool, from the running hash of the blocks that left the
    // cache before; only when it could not start are the first blocks of pieces hashed here as
    // they enter in order.
    cx_hash_pool* pool = nullptr;
    bool inlineHashing = false;
    std::map<piece_key, piece_hash> hashes;
    int max_blocks = 0;
    size_t max_bytes = 0;
    size_t disk_writes = 0;
    size_t disk_write_bytes = 0;
    size_t cache_writes = 0;
    size_t cache_write_bytes = 0;
};

namespace {

size_t lowerBound(const cx_cache* cache, int torrentId, cx_block_index_t block) {
    auto it = std::lower_bound(
        cache->blocks.begin(), cache->blocks.end(), nullptr,
        [&](const cache_block* b, std::nullptr_t) { return blockLess(b, torrentId, block); });
    return static_cast<size_t>(it - cache->blocks.begin());
}

cache_block* findBlock(cx_cache* cache, const cx_torrent* tor, cx_block_index_t block) {
    const size_t pos = lowerBound(cache, tor->uniqueId, block);
    if (pos < cache->blocks.size() && cache->blocks[pos]->tor == tor &&
        cache->blocks[pos]->block == block)
        return cache->blocks[pos];
    return nullptr;
}

// The number of blocks of the run that starts at pos.
size_t runLength(const cx_cache* cache, size_t pos) {
    size_t len = 1;
    while (pos + len < cache->blocks.size()) {
        const cache_block* prev = cache->blocks[pos + len - 1];
        const cache_block* next = cache->blocks[pos + len];
        if (next->tor != prev->tor || next->block != prev->block + 1)
            break;
        ++len;
    }
    return len;
}

// Complete, or complete and in check.
bool pieceIsDone(const cx_torrent* tor, cx_piece_index_t piece) {
    return cx_cpPieceIsComplete(&tor->completion, piece) ||
           cx_cpPieceIsInCheck(&tor->completion, piece);
}

// The run's blocks up to its last done piece, when an unfinished piece ends a run that spans
// pieces: a trim leaves that piece's blocks cached, so its check need not read them back.
unsigned int doneLength(const cx_cache* cache, const run_info& r) {
    const size_t lastPos = static_cast<size_t>(r.pos) + r.len - 1;
    const cache_block* last = cache->blocks[lastPos];
    if (!r.is_multi_piece || pieceIsDone(last->tor, last->piece))
        return r.len;
    unsigned int len = r.len;
    while (len > 1 && cache->blocks[static_cast<size_t>(r.pos) + len - 1]->piece == last->piece)
        --len;
    return len;
}

// Every run of the array, ranked, best first.
std::vector<run_info> rankedRuns(const cx_cache* cache) {
    std::vector<run_info> runs;
    const time_t now = nowSecs();
    for (size_t pos = 0; pos < cache->blocks.size();) {
        const size_t len = runLength(cache, pos);
        const cache_block* first = cache->blocks[pos];
        const cache_block* last = cache->blocks[pos + len - 1];
        run_info r{};
        r.pos = static_cast<int>(pos);
        r.len = static_cast<unsigned int>(len);
        r.last_block_time = last->time;
        r.is_multi_piece = first->piece != last->piece;
        r.is_piece_done = pieceIsDone(last->tor, last->piece);
        r.rank = static_cast<int>(len) + static_cast<int>((now - last->time) / 32);
        if (r.is_piece_done)
            r.rank |= DONEFLAG;
        if (r.is_multi_piece)
            r.rank |= MULTIFLAG;
        runs.push_back(r);
        pos += len;
    }
    std::stable_sort(runs.begin(), runs.end(),
                     [](const run_info& a, const run_info& b) { return a.rank > b.rank; });
    return runs;
}

// After a failed write the blocks are gone: their pieces are counted absent, so nothing is
// claimed that is not on disk.
void forgetPieces(cx_cache* cache, cx_torrent* tor, cx_piece_index_t first, cx_piece_index_t last) {
    cache->hashes.erase(cache->hashes.lower_bound({tor->uniqueId, first}),
                        cache->hashes.upper_bound({tor->uniqueId, last}));
    cx_torrentLock(tor);
    for (cx_piece_index_t p = first; p <= last; ++p)
        cx_torrentSetHasPiece(tor, p, false);
    cx_torrentSetDirty(tor);
    cx_torrentUnlock(tor);
}

void feedHash(piece_hash* h, const cache_block* b) {
    // Counted first: asked to fill n vectors, evbuffer_peek stops at n and says n.
    const int n = evbuffer_peek(b->evbuf.get(), -1, nullptr, nullptr, 0);
    std::vector<evbuffer_iovec> chains(static_cast<size_t>(n));
    evbuffer_peek(b->evbuf.get(), -1, nullptr, chains.data(), n);
    for (const evbuffer_iovec& one : chains)
        EVP_DigestUpdate(h->ctx.get(), one.iov_base, one.iov_len);
    h->hashed += b->length;
}

// The running hash of the block's piece when the block is the next one it takes (begun for a
// block at the piece's start); NULL otherwise.
piece_hash* frontierHash(cx_cache* cache, const cache_block* b) {
    const piece_key key{b->tor->uniqueId, b->piece};
    auto it = cache->hashes.find(key);
    if (b->offset != (it != cache->hashes.end() ? it->second.hashed : 0))
        return nullptr;
    if (it == cache->hashes.end()) {
        if (cache->hashes.size() >= MAX_PIECE_HASHES)
            return nullptr;  // the piece is read back when it completes
        cx_digest ctx = cx_sha1New();
        if (ctx == nullptr)
            return nullptr;
        it = cache->hashes.emplace(key, piece_hash{std::move(ctx), 0}).first;
    }
    return &it->second;
}

// A block of a piece not yet complete leaves the cache: it goes into the piece's running SHA-1
// if it is next in order, so that the piece's check need not read it back.
void hashLeaving(cx_cache* cache, const cache_block* b) {
    if (cache->inlineHashing || pieceIsDone(b->tor, b->piece))
        return;
    if (piece_hash* h = frontierHash(cache, b))
        feedHash(h, b);
}

// A block entered the cache: one that replaces bytes a running hash already took voids it.
bool voidOvertakenHash(cx_cache* cache, const cache_block* b) {
    if (cache->hashes.empty())
        return false;
    const auto it = cache->hashes.find({b->tor->uniqueId, b->piece});
    if (it == cache->hashes.end() || b->offset >= it->second.hashed)
        return false;
    cache->hashes.erase(it);
    return true;
}

// Writes the run of len blocks at pos with one disk write, straight from the blocks' buffers,
// and takes it out of the cache.
int flushRun(cx_cache* cache, size_t pos, size_t len) {
    const auto begin = cache->blocks.begin() + static_cast<std::ptrdiff_t>(pos);
    const auto end = begin + static_cast<std::ptrdiff_t>(len);
    cx_torrent* tor = (*begin)->tor;
    const cx_piece_index_t firstPiece = (*begin)->piece;
    const uint32_t firstOffset = (*begin)->offset;
    const cx_piece_index_t lastPiece = (*(end - 1))->piece;
    std::vector<iovec> iov;
    iov.reserve(len);
    size_t bytes = 0;
    for (auto it = begin; it != end; ++it) {
        hashLeaving(cache, *it);
        evbuffer* evbuf = (*it)->evbuf.get();
        const int n = evbuffer_peek(evbuf, -1, nullptr, nullptr, 0);
        const size_t at = iov.size();
        iov.resize(at + static_cast<size_t>(n));
        evbuffer_peek(evbuf, -1, nullptr, reinterpret_cast<evbuffer_iovec*>(iov.data() + at), n);
        bytes += (*it)->length;
    }
    const int err = cx_ioWritev(tor, firstPiece, firstOffset, iov.data(), iov.size());
    for (auto it = begin; it != end; ++it)
        freeBlock(*it);
    cache->blocks.erase(begin, end);
    ++cache->disk_writes;
    cache->disk_write_bytes += bytes;
    if (err != 0)
        forgetPieces(cache, tor, firstPiece, lastPiece);
    return err;
}

// Flushes the runs in list order, moving the later ones forward as the array shrinks.
int flushRuns(cx_cache* cache, std::vector<run_info> runs) {
    for (size_t i = 0; i < runs.size(); ++i) {
        const int err = flushRun(cache, static_cast<size_t>(runs[i].pos), runs[i].len);
        for (size_t j = i + 1; j < runs.size(); ++j)
            if (runs[j].pos > runs[i].pos)
                runs[j].pos -= static_cast<int>(runs[i].len);
        if (err != 0)
            return err;
    }
    return 0;
}

// After the block at pos entered the cache (only when the pool could not start): a block that
// replaces one already hashed voids the piece's hash; the block that comes next in the piece is
// hashed with the cached blocks that follow it in order.
void advanceHash(cx_cache* cache, size_t pos) {
    const cache_block* b = cache->blocks[pos];
    if (voidOvertakenHash(cache, b))
        return;
    piece_hash* h = frontierHash(cache, b);
    for (; h != nullptr && pos < cache->blocks.size(); ++pos) {
        const cache_block* next = cache->blocks[pos];
        if (next->tor != b->tor || next->piece != b->piece || next->offset != h->hashed)
            break;
        feedHash(h, next);
    }
}

int trim(cx_cache* cache) {
    if (static_cast<long>(cache->blocks.size()) <= cache->max_blocks)
        return 0;
    std::vector<run_info> runs = rankedRuns(cache);
    const size_t goal = static_cast<size_t>(cache->max_blocks / 4 + 1);
    size_t taken = 0;
    size_t n = 0;
    while (n < runs.size() && taken < goal) {
        runs[n].len = doneLength(cache, runs[n]);
        taken += runs[n++].len;
    }
    runs.resize(n);
    return flushRuns(cache, std::move(runs));
}

// Flushes the runs that begin in [first, last] of the torrent's blocks, up to the first
// failure, or through all of them when keepGoing; the first errno.
int flushRange(cx_cache* cache, cx_torrent* tor, cx_block_index_t first, cx_block_index_t last,
               bool keepGoing) {
    const size_t pos = lowerBound(cache, tor->uniqueId, first);
    int firstErr = 0;
    while ((firstErr == 0 || keepGoing) && pos < cache->blocks.size() &&
           cache->blocks[pos]->tor == tor && cache->blocks[pos]->block <= last) {
        const int err = flushRun(cache, pos, runLength(cache, pos));
        if (firstErr == 0)
            firstErr = err;
    }
    return firstErr;
}

// A file's or a piece's blocks, traced by what they are.
int flushNamedRange(cx_cache* cache, cx_torrent* tor, const char* what, uint32_t index,
                    const cx_block_index_t range[2]) {
    cx_deep(cx_torrentName(tor), "flushing %s %d from cache to disk: blocks [%zu...%zu]", what,
            static_cast<int>(index), static_cast<size_t>(range[0]), static_cast<size_t>(range[1]));
    return flushRange(cache, tor, range[0], range[1], false);
}

// On the event thread, woken by the pool: each check's result goes to its torrent, if it is
// still there.
void applyChecks(cx_session* session, cx_cache* cache) {
    if (cache->pool == nullptr)
        return;
    for (const cx_piece_check& c : cx_hashPoolTakeResults(cache->pool))
        cx_torrentPieceChecked(session, c.torrentId, c.piece, c.ticket, c.passed);
}

void takeChecks(void* vsession) {
    auto* session = static_cast<cx_session*>(vsession);
    if (session->cache != nullptr)  // gone with the session's close
        applyChecks(session, session->cache);
}

// The piece's bytes in order from `from`: its cached blocks' buffers, and what is not cached
// read back.
int pieceBuffers(cx_cache* cache, cx_torrent* tor, cx_piece_index_t piece, uint32_t from,
                 std::vector<std::shared_ptr<evbuffer>>* out) {
    const uint32_t total = cx_torPieceCountBytes(tor, piece);
    for (uint32_t offset = from; offset < total;) {
        const uint32_t len = std::min<uint32_t>(tor->blockSize, total - offset);
        const cache_block* b = findBlock(cache, tor, _cx_block(tor, piece, offset));
        if (b != nullptr && b->offset == offset && b->length == len) {
            out->push_back(b->evbuf);
        } else {
            std::shared_ptr<evbuffer> evbuf = newBuffer();
            if (evbuf == nullptr)
                return ENOMEM;
            evbuffer_iovec space{};
            if (evbuffer_reserve_space(evbuf.get(), len, &space, 1) != 1)
                return ENOMEM;
            const int err =
                cx_ioRead(tor, piece, offset, len, static_cast<uint8_t*>(space.iov_base));
            if (err != 0)
                return err;
            space.iov_len = len;
            evbuffer_commit_space(evbuf.get(), &space, 1);
            out->push_back(std::move(evbuf));
        }
        offset += len;
    }
    return 0;
}

}  // namespace

cx_cache* cx_cacheNew(int64_t max_bytes) {
    auto* cache = new cx_cache();
    cx_cacheSetLimit(cache, max_bytes);
    return cache;
}

void cx_cacheFree(cx_cache* cache) {
    if (cache == nullptr)
        return;
    cx_hashPoolFree(cache->pool);
    for (cache_block* b : cache->blocks)
        freeBlock(b);
    delete cache;
}

int cx_cacheSetLimit(cx_cache* cache, int64_t max_bytes) {
    cache->max_bytes = static_cast<size_t>(max_bytes < 0 ? 0 : max_bytes);
    const size_t blocks = cache->max_bytes / MAX_BLOCK_SIZE;
    cache->max_blocks = blocks > INT32_MAX ? INT32_MAX : static_cast<int>(blocks);
    if (cx_msgLoggingIsActive(CX_MSG_DBG)) {
        char buf[128];
        cx_formatter_mem_B(buf, static_cast<int64_t>(cache->max_bytes), sizeof(buf));
        cx_ndbg(MY_NAME, "Maximum cache size set to %s (%d blocks)", buf, cache->max_blocks);
    }
    return trim(cache);
}

int64_t cx_cacheGetLimit(const cx_cache* cache) {
    return static_cast<int64_t>(cache->max_bytes);
}

int cx_cacheWriteBlock(cx_cache* cache, cx_torrent* tor, cx_piece_index_t piece, uint32_t offset,
                       uint32_t length, evbuffer* buf) {
    if (length > MAX_BLOCK_SIZE || evbuffer_get_length(buf) < length)
        return EINVAL;
    if (cache->pool == nullptr && !cache->inlineHashing) {
        cache->pool =
            cx_hashPoolNew(tor->session, takeChecks,
                           cx_sha1LanesAvailable() ? MAX_LANE_CHECK_BYTES : MAX_CHECK_BYTES);
        cache->inlineHashing = cache->pool == nullptr;
    }
    std::shared_ptr<evbuffer> evbuf = newBuffer();
    if (evbuf == nullptr)
        return ENOMEM;
    const cx_block_index_t block = _cx_block(tor, piece, offset);
    cache_block* b = findBlock(cache, tor, block);
    if (b == nullptr) {
        b = new cache_block{tor, piece, offset, length, 0, block, nullptr};
        const size_t pos = lowerBound(cache, tor->uniqueId, block);
        cache->blocks.insert(cache->blocks.begin() + static_cast<std::ptrdiff_t>(pos), b);
    }
    b->time = nowSecs();
    b->length = length;
    b->evbuf = std::move(evbuf);
    evbuffer_remove_buffer(buf, b->evbuf.get(), length);
    ++cache->cache_writes;
    cache->cache_write_bytes += length;
    if (cache->inlineHashing)
        advanceHash(cache, lowerBound(cache, tor->uniqueId, block));
    else
        voidOvertakenHash(cache, b);
    return trim(cache);
}

int cx_cacheReadBlock(cx_cache* cache, cx_torrent* tor, cx_piece_index_t piece, uint32_t offset,
                      uint32_t length, uint8_t* setme) {
    if (piece < tor->info.pieceCount) {
        if (const cache_block* b = findBlock(cache, tor, _cx_block(tor, piece, offset));
            b != nullptr && b->offset == offset && length <= b->length) {
            evbuffer_copyout(b->evbuf.get(), setme, length);
            return 0;
        }
    }
    return cx_ioRead(tor, piece, offset, length, setme);
}

int cx_cachePrefetchBlock(cx_cache* cache, cx_torrent* tor, cx_piece_index_t piece, uint32_t offset,
                          uint32_t length) {
    if (piece < tor->info.pieceCount && findBlock(cache, tor, _cx_block(tor, piece, offset)))
        return 0;
    return cx_ioPrefetch(tor, piece, offset, length);
}

int cx_cacheFlushDone(cx_cache* cache) {
    if (cache->blocks.empty())
        return 0;
    // Every run that qualifies goes, not only those ahead of the first that does not.
    std::vector<run_info> runs = rankedRuns(cache);
    std::erase_if(runs, [](const run_info& r) { return !r.is_piece_done && !r.is_multi_piece; });
    return flushRuns(cache, std::move(runs));
}

int cx_cacheFlushFile(cx_cache* cache, cx_torrent* tor, cx_file_index_t file) {
    cx_block_index_t range[2] = {0, 0};
    cx_torGetFileBlockRange(tor, file, &range[0], &range[1]);
    return flushNamedRange(cache, tor, "file", file, range);
}

int cx_cacheFlushPiece(cx_cache* cache, cx_torrent* tor, cx_piece_index_t piece) {
    cx_block_index_t range[2] = {0, 0};
    cx_torGetPieceBlockRange(tor, piece, &range[0], &range[1]);
    return flushNamedRange(cache, tor, "piece", piece, range);
}

int cx_cacheFlushTorrent(cx_cache* cache, cx_torrent* tor) {
    // Every block of the torrent leaves the cache, even after a failure: the torrent may be
    // freed next, and no block may outlive it. Its pieces' hashes go too, those the blocks
    // leaving now feed included: what happens to its files from here on (a stop, a move, a
    // check) is not seen by them.
    const int err = flushRange(cache, tor, 0, UINT32_MAX, true);
    cache->hashes.erase(cache->hashes.lower_bound({tor->uniqueId, 0}),
                        cache->hashes.upper_bound({tor->uniqueId, UINT32_MAX}));
    return err;
}

uint32_t cx_cacheTakePieceHash(cx_cache* cache, const cx_torrent* tor, cx_piece_index_t piece,
                               EVP_MD_CTX* into) {
    const auto it = cache->hashes.find({tor->uniqueId, piece});
    if (it == cache->hashes.end())
        return 0;
    const uint32_t hashed =
        EVP_MD_CTX_copy_ex(into, it->second.ctx.get()) == 1 ? it->second.hashed : 0;
    cache->hashes.erase(it);
    return hashed;
}

int cx_cacheCheckPiece(cx_cache* cache, cx_torrent* tor, cx_piece_index_t piece, uint64_t ticket) {
    if (cache->pool == nullptr || piece >= tor->info.pieceCount)
        return ENOTSUP;
    cx_piece_check check{tor->uniqueId, piece, ticket, {}, cx_sha1New(), {}, false};
    memcpy(check.expected, tor->info.pieces[piece].hash, sizeof(check.expected));
    if (check.begun == nullptr)
        return ENOMEM;
    const uint32_t from = cx_cacheTakePieceHash(cache, tor, piece, check.begun.get());
    if (from == 0)
        check.begun.reset();
    if (const int err = pieceBuffers(cache, tor, piece, from, &check.blocks); err != 0)
        return err;
    cx_hashPoolSubmit(cache->pool, &check);
    return 0;
}

void cx_cacheFinishChecks(cx_cache* cache, cx_session* session) {
    if (cache->pool == nullptr)
        return;
    cx_hashPoolWaitIdle(cache->pool);
    applyChecks(session, cache);
}

size_t cx_cachePendingChecks(cx_cache* cache) {
    return cache->pool != nullptr ? cx_hashPoolPending(cache->pool) : 0;
}

cx_cache_counts cx_cacheGetCounts(const cx_cache* cache) {
    return {cache->disk_writes, cache->disk_write_bytes, cache->cache_writes,
            cache->cache_write_bytes, cache->blocks.size()};
}
