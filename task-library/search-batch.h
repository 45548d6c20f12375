#pragma once
// A search site's batch of results turned into result records: an RSS feed (through the RSS
// reader's checks, with the rules of a few sites) or a module's JSON text (through the
// engine's member names). Batches are outside input: they are bounded and their texts cut.
#include <json-c/json.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

typedef struct _T_BT_ENGINE_SETTING_ _T_BT_ENGINE_SETTING_;

// The largest batch taken from a site.
#define SEARCH_BATCH_MAX_BYTES (4 << 20)
// Longest text of a result ("torrent" of an RSS result: 1023).
#define SEARCH_TEXT_MAX 4095
// The sites with rules of their own in RSS batches, beside the first built-in site.
#define SEARCH_SITE_DIRECT_LINK "Linkwell"
#define SEARCH_DIRECT_LINK_DOWNLOAD "https://linkwell.example/download.php?id="
#define SEARCH_DIRECT_LINK_HOME "https://linkwell.example"
#define SEARCH_SITE_SEEDS_IN_TEXT "Seedmark"  // SEARCH_SITE_BUILTIN_RSS_2
#define SEARCH_SITE_GENRE "Genrely"

#ifdef __cplusplus
extern "C" {
#endif

// The results of one batch appended to the list results: the number appended, or -1 when the
// batch is no feed / no JSON with a result list. data is changed (RSS: document types
// blanked). At most room results are taken.
int Search_Rss_Batch(const _T_BT_ENGINE_SETTING_* engine, char* data, size_t len, time_t now,
                     json_object* results, int room);
int Search_Json_Batch(const _T_BT_ENGINE_SETTING_* engine, const char* data, time_t now,
                      json_object* results, int room);

// A size text as bytes: its leading integer shifted by 10 for "KB", 20 for "MB", 30 for "GB".
int64_t Get_Size_From_Str(const char* text);

#ifdef __cplusplus
}
#endif
