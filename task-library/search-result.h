#pragma once
// Search results: a site's batch (search-batch) appended to the search's result file, and the
// readers of result files for the outside caller: a sorted, filtered page of results and the
// list of categories. A result file holds at most SEARCH_MAX_RESULTS results.
#include <json-c/json.h>
#include <stdint.h>
#include <time.h>

struct cx_benc;
typedef struct _T_BT_ENGINE_SETTING_ _T_BT_ENGINE_SETTING_;

#define SEARCH_MAX_RESULTS 20000

#ifdef __cplusplus
extern "C" {
#endif

// The engine's received batch parsed and appended to its search's result file (which must
// exist): 0, or -1 when the batch cannot be parsed or the file not loaded or written. The
// engine's batch count becomes the number appended (0 on failure).
int Cx_Process_Rss_Result(_T_BT_ENGINE_SETTING_* engine);
int Cx_Process_Json_Result(_T_BT_ENGINE_SETTING_* engine);

// A page of the search's results: out (a fresh cx_benc, made a dict here; free with
// cx_bencFree) gets "items", "success", "query", "finish" and "total". sortby "size",
// "seeds", "peers", "age" sort as numbers, others as text without regard to case; orderby
// "desc" sorts descending; title_filter and category (caseless; empty: all) select; start
// and limit (0: all) page. 0; -37; -1 no result file, or a result without the sort key.
int Cx_Search_Result(int search_id, const char* query, const char* sortby, const char* orderby,
                     const char* title_filter, const char* category, struct cx_benc* out, int start,
                     int limit);
// The distinct categories (caseless, sorted) of the first search of query (any owner): out
// {"success": true, "items": [...]}; 0, -37, -1.
int Cx_Search_Category(const char* query, struct cx_benc* out);
#ifdef __cplusplus
}
// The user's search of query (looked up in the index), then as above; -1 when there is none.
int Cx_Search_Result(const char* user, const char* query, const char* sortby, const char* orderby,
                     const char* title_filter, const char* category, struct cx_benc* out, int start,
                     int limit);
#endif
