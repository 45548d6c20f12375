#include "libcorvex/cache.h"

#include "libcorvex/formatter.h"
#include "libcorvex/log.h"

// Blocks are not cached yet (nothing writes pieces), so only the limit is kept.
struct cx_cache {
    int64_t max_bytes;
};

enum { CACHE_BLOCK_SIZE = 16384 };

cx_cache* cx_cacheNew(int64_t max_bytes) {
    auto* cache = new cx_cache{0};
    cx_cacheSetLimit(cache, max_bytes);
    return cache;
}

void cx_cacheFree(cx_cache* cache) {
    delete cache;
}

int cx_cacheSetLimit(cx_cache* cache, int64_t max_bytes) {
    cache->max_bytes = max_bytes < 0 ? 0 : max_bytes;
    if (cx_msgLoggingIsActive(CX_MSG_DBG)) {
        char buf[128];
        cx_formatter_mem_B(buf, cache->max_bytes, sizeof(buf));
        cx_ndbg("Cache", "Maximum cache size set to %s (%d blocks)", buf,
                static_cast<int>(cache->max_bytes / CACHE_BLOCK_SIZE));
    }
    return 0;
}

int64_t cx_cacheGetLimit(const cx_cache* cache) {
    return cache->max_bytes;
}

int cx_cacheFlushDone(cx_cache* /*cache*/) {
    return 0;
}
