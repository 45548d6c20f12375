#pragma once
// The session's write-back block cache.
#include <stdint.h>

typedef struct cx_cache cx_cache;

cx_cache* cx_cacheNew(int64_t max_bytes);
// Frees the cache without writing anything.
void cx_cacheFree(cx_cache* cache);
// Stores the limit (negative: 0) and trims the cache to it; 0 or an errno.
int cx_cacheSetLimit(cx_cache* cache, int64_t max_bytes);
int64_t cx_cacheGetLimit(const cx_cache* cache);
// Writes the runs of blocks that complete a piece; 0 or an errno.
int cx_cacheFlushDone(cx_cache* cache);
