#pragma once
// BitTorrent searches: a query of a NAS user asked of every search site the user has not
// switched off, the results of all sites collected into one result file, and the index of each
// user's searches. A search runs in a child process of the caller, one thread a site; RSS
// sites are fetched here, module sites run their plug-in's PHP module by argument vector as
// the user and hand their batches over through an output file. The child never returns into
// the caller: it ends with _exit once every site has ended.
#include <json-c/json.h>
#include <pthread.h>
#include <stdint.h>

#define SEARCH_INDEX_FILE "/usr/local/Vantorium/pelloran/tmp/btindex.json"
#define SEARCH_RESULT_FILE "/usr/local/Vantorium/pelloran/tmp/btsearch(%d).json"
#define SEARCH_MODULE_OUTPUT "btsearch%d.json"
#define SEARCH_EXCHANGE_LOCK "/var/lock/btsearch%d.json.lck"
#define SEARCH_USER_AGENT "Corvex plugin - BT Search"
// Searches each owner keeps.
#define SEARCH_MAX_PER_OWNER 20
// Polls between looks at a module's output.
#define SEARCH_POLL_MS 100
// The longest query taken.
#define SEARCH_QUERY_MAX 1024

#ifdef __cplusplus
extern "C" {
#endif

// One site taking part in a search; a singly linked list, every text malloc'd and owned.
typedef struct _T_BT_ENGINE_SETTING_ {
    char* owner;        // the user who searches
    char* type;         // "rss", "json" or "other"
    char* url;          // the site's search address, or a format with one "%s"
    char* index_query;  // the query as recorded in the index
    char* query;        // the query sent to the site
    char* category_key;
    char* title_key;
    char* size_key;
    char* seeds_key;
    char* peers_key;
    char* date_key;
    char* torrent_key;
    char* link_key;
    char* hash_key;
    char* list_key;
    char* received;  // the last batch of received data
    char* site;
    char* account;
    char* password;  // deciphered
    int32_t batch_count;
    int32_t search_id;
    int32_t run_module;
    int32_t use_account;
    int32_t uid;
    int32_t url_is_format;
    char* script;  // a module site's script (a real path)
    struct _T_BT_ENGINE_SETTING_* next;
} _T_BT_ENGINE_SETTING_;

// Orders the merging of result batches into the result file and the index.
extern pthread_mutex_t mutex;
// Polls without results after which a module counts as hung and is killed with its group.
extern int g_iSearchModuleIdlePolls;

// Starts a search of query for user (uid: the user's id, whom the modules run as), or finds
// the user's running search of it: 0 and *search_id; -37; -1 no settings, user unknown or no
// site; -22 bad argument; minus errno when the child could not be made. Returns once, in the
// caller; the search goes on in a child process.
int Cx_Search_Site(const char* query, const char* user, int uid, int* search_id);
// The user's searches: *out {"items": [...], "change_count": n, "last_query_position": i}
// (free with json_object_put): 0 or -37.
int Cx_Search_Index(const char* user, json_object** out);
// Removes the user's search of query and its result file: 0 (also when there is none), -1 the
// index cannot be loaded or the entry has no id, -37.
int Cx_Search_Delete(const char* user, const char* query);
// Removes the user's first search and its result file; results as Cx_Search_Delete.
int Cx_Search_Delete_User(const char* user);
// One site's part of a search (a thread's start routine; engine is its record).
void* Cx_Search_Labor(void* engine);
// Frees an engine list with all its texts.
void Cx_Search_Engine_Free(_T_BT_ENGINE_SETTING_* engines);

// The real path of a search's result file into out (4096 bytes).
void Search_Result_Path(int search_id, char* out, int out_len);
// Looks a search up in the index without its lock: 1 and its id and finished state (a search
// whose child has died counts as finished), or 0. By owner and query (caseless) when owner is
// not NULL, else the first entry of that query (any owner) when query is not NULL, else the
// entry of search_id.
int Search_Index_Find(const char* owner, const char* query, int search_id, int* id_out,
                      int* finished);

#ifdef __cplusplus
}
#endif
