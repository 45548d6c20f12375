#pragma once
// The RSS store "etc/plugin.conf.d/rss.json": every user's feeds ("rss-feeds"), the items of
// each feed's last fetch ("rss-items") and the download filters ("rss-filters"). Nothing is
// kept in memory between calls: each call loads the file, and writers change and save it
// (atomically) under the store's file lock, waiting at most 15000 ms. Readers take no lock.
// Results: 0; -1 as stated; -37 the lock was not had in time (nothing changed).
// A file that exists but is no JSON object is never overwritten: writers answer -1.
#include <json-c/json.h>

#define RSS_STORE "/usr/local/Vantorium/pelloran/etc/plugin.conf.d/rss.json"
#define RSS_STORE_LOCK_WAIT_MS 15000
#define RSS_KEY_FEEDS "rss-feeds"
#define RSS_KEY_ITEMS "rss-items"
#define RSS_KEY_FILTERS "rss-filters"
// Which lists a loaded store file had (see RSS_Store_Edit).
#define RSS_HAD_FEEDS 1
#define RSS_HAD_ITEMS 2
#define RSS_HAD_FILTERS 4

// Update and check intervals, indexed by a feed's "update-interval" and a filter's
// "check-interval" "update-interval": 3, 6, 12 hours, 1, 3 days, 1, 2, 3 weeks, 30 days.
#define RSS_INTERVAL_COUNT 9

#ifdef __cplusplus
extern "C" {
#endif

extern const long long g_ryFeedInterval[RSS_INTERVAL_COUNT];
// The seconds of interval index; an index outside the table reads as the nearest entry.
long long RSS_Interval(int index);

// Feed add takes over feed (it becomes part of the store's tree, freed with it, also on
// failure). Its "id" becomes the first id not below the current second that no feed holds,
// so feeds added in the same second never share one. -1 when a feed of the same owner has the
// same "title" (letter case ignored), or feed is no dict.
int DEREV_RSS_Feed_Add(json_object* feed);
// Sets "title", "url", "update-interval" (as text) and "owner" of the feed with feed's "id"
// and makes it updating. -1 when the file has no feed list or another feed has that title.
// 0 also when no feed has the id. feed stays the caller's.
int DEREV_RSS_Feed_Edit(json_object* feed);
// Removes the feeds with that id, their items and their filters; -1 without a feed list.
int DEREV_RSS_Feed_Delete(int id);
// Asks for a refresh: the feed becomes updating (its "last-update" now) unless it already is.
int DEREV_RSS_Feed_Update(int id);
// Filter add takes over filter, as feed add does; its "id" is chosen the same way among the
// filters, and "last-check" becomes -1 (due at once).
int DEREV_RSS_Filter_Add(json_object* filter);
// Copies the settings of filter onto the filter with its "id" (the owner stays) and makes it
// due at once; -1 without a filter list; 0 also when no filter has the id.
int DEREV_RSS_Filter_Edit(json_object* filter);
// Removes the filters with that id; -1 without a filter list.
int DEREV_RSS_Filter_Delete(int id);
// Removes the user's feeds with their items (the user's filters stay); -1 without a feed list.
int DEREV_RSS_Feed_Delete_User(char* user);
// Removes the user's filters; -1 for a null user or without a filter list.
int DEREV_RSS_Filter_Delete_User(char* user);
// Gives every feed (filter) without "owner" the owner "admin"; -1 without the list.
int DEREV_RSS_Feed_Add_Default_Owner(void);
int DEREV_RSS_Filter_Add_Default_Owner(void);

// The list under key of a loaded store (NULL when absent), and a number of a stored record,
// held as an integer, a boolean or decimal text (fallback when absent).
json_object* RSS_Store_List(json_object* root, const char* key);
long long RSS_Record_Number(json_object* record, const char* key, long long fallback);

// Runs edit(root, ctx) on the store loaded under its lock, its three lists present (made empty
// when missing; had_lists tells which the file had, RSS_HAD_*). The file
// is saved when edit answers 0; any other answer is returned as it is, nothing saved. -37 lock;
// -1 the file is not a JSON object; another negative result of the save.
int RSS_Store_Edit(int (*edit)(json_object* root, int had_lists, void* ctx), void* ctx);
// Loads the store without the lock, its three lists present: 0 and *root (free with
// Json_Free); a missing or unreadable file gives empty lists. -12 out of memory.
int RSS_Store_Load(json_object** root);

#ifdef __cplusplus
}

// Replies (json-c objects owned by the caller): feed list (the fixed "RSS" entry first, then the
// user's feeds sorted by sortby, orderby "desc" descending), item list (items of feed_id, -1 all,
// sorted, then start and at most limit of them, 0 all) and filter list (id -1 all). user NULL
// lists every owner's; with a user, only that user's records are listed and counted (items: of
// the user's feeds). Results 0, or -12 when memory runs out (*out NULL).
int DEREV_RSS_Feed_List(json_object** out, const char* user, const char* sortby,
                        const char* orderby);
int DEREV_RSS_Feed_List(json_object** out, const char* sortby, const char* orderby);
int DEREV_RSS_Item_List(int feed_id, const char* sortby, const char* orderby, json_object** out,
                        int start, int limit);
int DEREV_RSS_Item_List(int feed_id, const char* user, const char* sortby, const char* orderby,
                        json_object** out, int start, int limit);
// user_id does not change the reply.
int DEREV_RSS_Filter_List(int id, const char* user, int user_id, json_object** out);
int DEREV_RSS_Filter_List(int id, json_object** out);
// The same deletes for one owner's records only (user NULL: any owner), so that an id held by
// another user's record (files written before ids were unique) is never touched. A feed's
// items and filters go only when no feed with that id remains.
int DEREV_RSS_Feed_Delete(int id, const char* user);
int DEREV_RSS_Filter_Delete(int id, const char* user);
#endif
