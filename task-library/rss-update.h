#pragma once
// The refresh pass of the RSS engine: every due feed of the RSS store is fetched (http and
// https only, also after redirects; the body capped at RSS_FEED_MAX_BYTES), read with libmrss
// in a child process (a feed that crashes or hangs the reader fails alone) and its items
// replace the feed's items in the store. The fetches run concurrently on one libcurl multi
// handle, at most 16 at once and 4 of one owner, each for up to 60 s, across passes: a pass
// starts the due feeds, drives the transfers for up to a second and merges the feeds that
// finished, so that one user's slow feeds never hold up another's. The fetches run without the
// store's lock; the results are merged under the lock onto the store as it is then, so that
// feeds edited meanwhile keep their edit (and are fetched again) and feeds deleted meanwhile
// leave no items behind.
#include <json-c/json.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One pass; the service daemon calls it once a second. Everything it reports goes into the
// store: each fetched feed's "error-code" (0, -1 no feed, -2 fetch failed), "title",
// "is-updating", "last-update" and, when its interval had passed, "last-auto-update".
void RSS_Module_Update(void);
// The feeds still being fetched after the last pass, and those due that the caps held back
// for a later pass: 0 when a pass has left nothing pending.
int RSS_Module_Fetching(void);

// Fetches and reads one feed at once (the reader in a child process): 0 with *items and
// *title (the caller's; title may be NULL); -1 the body is no feed this reader accepts (or is
// too large); -2 no URL, a transport failure, a scheme other than http or https, or an HTTP
// status other than 200.
int RSS_Feed_Parse(const char* url, int feed_id, json_object** items, char** title);

// The download buffer of a feed fetch and libcurl's write callback for it: the bytes received,
// without backslashes, each chunk up to its first NUL byte.
typedef struct FeedBuffer {
    char* data;
    uint32_t used;
    uint32_t capacity;
    int too_large;  // the body passed the cap: the transfer was stopped
} FeedBuffer;
size_t Curl_Write_Data(void* ptr, size_t size, size_t nmemb, void* userdata);

// The options of a feed fetch on a libcurl easy handle (also the search's RSS sites): http and
// https only (also after redirects, at most 50), gzip and deflate, 60 s in all, no signals.
void RSS_Fetch_Options(void* curl, const char* url, const char* user_agent,
                       size_t (*write)(void*, size_t, size_t, void*), void* data);

#ifdef __cplusplus
}
#endif
