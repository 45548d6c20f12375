/*
 * Turns stored feed items into download tasks for the filters whose check is due. A pass first
 * notes which HTTP/FTP URLs the owners already have, then runs inside one locked edit of the RSS
 * store, where items are tested against each due filter by feed, age, title and URL. Matches leave
 * the edit in a Pass record, and the tasks are added only after the edit has been saved. The title
 * test and the URL test can also be called on their own.
 */
#include "task-library/rss-filter.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nas/nas.h"
#include "task-library/curl-task-store.h"
#include "task-library/rss-store.h"
#include "task-library/text-match.h"
#include "task-library/torrent-input.h"
#include "nas/owner.h"

namespace {

// Each name is both the key of a flag in the filter's "quality" object and the text looked for in
// the title. It is a substring test, so the flag "DVDR" also accepts "DVDRip".
const char* const kQualityNames[] = {"1080p",  "1080i", "720p",    "WebRip",  "TVRip", "SVCD",
                                     "SatRip", "PDTV",  "HR.PDTV", "HR.HDTV", "HDTV",  "DVDScr",
                                     "DVDRip", "DVDR",  "DVBRip",  "DSRip"};

// Every pattern has one group, the number Captured_Number returns: "Show.S02E05" gives season 2
// and episode 5, and so does "Show 2x05" through the x patterns.
const char kSeasonSxE[] = "S(\\d+)E\\d+";
const char kEpisodeSxE[] = "S\\d+E(\\d+)";
const char kSeasonNxM[] = "(\\d+)x\\d+";
const char kEpisodeNxM[] = "\\d+x(\\d+)";

bool Contains(const char* title, const char* word) {
    return strcasestr(title, word) != nullptr;
}

// The texts of a filter's list under key.
std::vector<std::string> Words(json_object* filter, const char* key) {
    std::vector<std::string> words;
    json_object* list = RSS_Store_List(filter, key);
    const int count = Json_List_Length(list);
    for (int i = 0; i < count; ++i) {
        const char* text = nullptr;
        if (Json_Get_Str(Json_List_Get(list, i), &text))
            words.push_back(text);
    }
    return words;
}

// One include word in the title is enough, and an empty include list lets any title through.
// Exclude words are tested last and win: with include "alpha" and exclude "cam", "Alpha CAM" is
// refused.
bool Words_Pass(json_object* filter, const char* title) {
    const std::vector<std::string> include = Words(filter, "include");
    bool included = include.empty();
    for (const std::string& word : include)
        included = included || Contains(title, word.c_str());
    if (!included)
        return false;
    for (const std::string& word : Words(filter, "exclude"))
        if (Contains(title, word.c_str()))
            return false;
    return true;
}

// A filter with no quality flag set accepts any title; once one is set, the title must contain the
// name of at least one flagged quality.
bool Quality_Pass(json_object* filter, const char* title) {
    json_object* quality = nullptr;
    Json_Dict_Find_Dict(filter, "quality", &quality);
    bool any_set = false;
    for (const char* name : kQualityNames) {
        if (RSS_Record_Number(quality, name, 0) == 0)
            continue;
        any_set = true;
        if (Contains(title, name))
            return true;
    }
    return !any_set;
}

// The number captured by pattern in title, or -1.
long long Captured_Number(const char* pattern, const char* title) {
    Text_Ptr text(getRegExMatch(pattern, title, 1));
    return text ? strtoll(text.get(), nullptr, 10) : -1;
}

// The range runs from an episode of the first season to an episode of the last. From season 2
// episode 5 to season 4 episode 3, S02E04 fails, S03E20 passes because seasons in between are
// taken whole, and S04E04 fails.
bool Series_Pass(json_object* filter, const char* title) {
    json_object* series = nullptr;
    Json_Dict_Find_Dict(filter, "tv-series", &series);
    if (RSS_Record_Number(series, "enabled", 0) == 0)
        return true;
    long long season = Captured_Number(kSeasonNxM, title);
    long long episode = Captured_Number(kEpisodeNxM, title);
    if (season < 0 || episode < 0) {  // the NxM form decides when both forms are present
        season = Captured_Number(kSeasonSxE, title);
        episode = Captured_Number(kEpisodeSxE, title);
        if (season < 0 || episode < 0)
            return false;
    }
    const long long first_season = RSS_Record_Number(series, "season-start", 0);
    const long long last_season = RSS_Record_Number(series, "season-end", 0);
    const long long first_episode = RSS_Record_Number(series, "episode-start", 0);
    const long long last_episode = RSS_Record_Number(series, "episode-end", 0);
    // With one season both episode bounds hold together. For season 1, episodes 3 to 8, the next
    // test alone would let S01E09 through, as 9 >= 3.
    if (first_season == last_season)
        return season == first_season && first_episode <= episode && episode <= last_episode;
    if (season == first_season)
        return episode >= first_episode;
    if (season == last_season)
        return episode <= last_episode;
    return first_season < season && season < last_season;
}

// A last-check of -1, which adding or editing a filter stores, makes it due at once even when
// repeated checks are disabled. Otherwise the interval must be exceeded: index 0 is 10800 seconds,
// so a check at 1000 is repeated from 11801 on.
bool Due(json_object* filter, time_t now) {
    if (RSS_Record_Number(filter, "feed-id", 0) == 0)
        return false;
    const long long last_check = RSS_Record_Number(filter, "last-check", -1);
    if (last_check == -1)
        return true;
    json_object* check = nullptr;
    Json_Dict_Find_Dict(filter, "check-interval", &check);
    if (RSS_Record_Number(check, "enabled", 0) == 0)
        return false;
    const long long interval =
        RSS_Interval(static_cast<int>(RSS_Record_Number(check, "update-interval", 0)));
    return interval < now - last_check;
}

// One add the pass hands on after the lock is released.
struct Pending_Add {
    // Copies, because RSS_Store_Edit frees the tree these texts come from before the adds are
    // made.
    std::string url;
    std::string folder;
    std::string owner;
};

struct Pass {
    time_t now;
    std::vector<Pending_Add> adds;
    std::set<std::pair<std::string, std::string>> owned_tasks;  // (owner, url) HTTP/FTP tasks
};

void Collect_Matches(json_object* filter, json_object* items, Pass* pass) {
    const long long feed_id = RSS_Record_Number(filter, "feed-id", 0);
    const long long time_limit = RSS_Record_Number(filter, "time-limit", 0);
    const char* owner = nullptr;
    if (!Json_Dict_Find_Str(filter, "owner", &owner) || *owner == '\0')
        return;  // an item is always added as someone's task
    json_object* save_as = nullptr;
    Json_Dict_Find_Dict(filter, "save-as", &save_as);
    const char* folder = "";
    Json_Dict_Find_Str(save_as, "download-dir", &folder);
    const int count = Json_List_Length(items);
    for (int i = 0; i < count; ++i) {
        json_object* item = Json_List_Get(items, i);
        if (!Json_Is_Dict(item) || RSS_Record_Number(item, "feed-id", -1) != feed_id)
            continue;
        // A limit below 1 is no limit, and an item without a date passes any limit. With 86400, an
        // item published 90000 seconds ago is skipped.
        const long long published = RSS_Record_Number(item, "pubdate", 0);
        if (time_limit >= 1 && published >= 1 && pass->now - published > time_limit)
            continue;
        const char* title = "";
        const char* url = "";
        Json_Dict_Find_Str(item, "title", &title);
        Json_Dict_Find_Str(item, "url", &url);
        if (!RSS_Filter_Match(filter, title) || !RSS_Item_Url_Allowed(url) ||
            pass->owned_tasks.count({owner, url}) != 0)
            continue;
        // When two filters of one owner match the same URL, the earlier one in the store decides
        // the folder.
        pass->owned_tasks.insert({owner, url});  // once a pass for each owner
        pass->adds.push_back({url, folder, owner});
    }
}

int Apply_Due_Filters(json_object* root, int had, void* ctx) {
    auto* pass = static_cast<Pass*>(ctx);
    json_object* filters = RSS_Store_List(root, RSS_KEY_FILTERS);
    if (!(had & RSS_HAD_FILTERS) || Json_List_Length(filters) <= 0)
        return -1;
    std::vector<json_object*> due;
    const int count = Json_List_Length(filters);
    for (int i = 0; i < count && due.size() < RSS_FILTER_MAX_DUE; ++i) {
        json_object* filter = Json_List_Get(filters, i);
        if (Json_Is_Dict(filter) && Due(filter, pass->now))
            due.push_back(filter);
    }
    if (due.empty())
        return -1;
    json_object* items = RSS_Store_List(root, RSS_KEY_ITEMS);
    for (json_object* filter : due) {
        Collect_Matches(filter, items, pass);
        // Stamped even when nothing matched, so the interval runs from this pass and filters
        // beyond the cap get their turn later.
        Json_Dict_Add_Int(filter, "last-check", pass->now);
    }
    return 0;
}

// The (owner, URL) pairs of the HTTP/FTP tasks in their store (read without its lock).
std::set<std::pair<std::string, std::string>> Http_Tasks() {
    std::set<std::pair<std::string, std::string>> tasks;
    json_object* store = nullptr;
    if (Json_From_File(Nas_Path(CURL_DOWNLOAD_STORE).c_str(), &store) != 0)
        return tasks;
    json_object* list = RSS_Store_List(store, CURL_KEY_TASKS);
    const int count = Json_List_Length(list);
    for (int i = 0; i < count; ++i) {
        const char* owner = nullptr;
        const char* url = nullptr;
        json_object* task = Json_List_Get(list, i);
        if (Json_Dict_Find_Str(task, "owner", &owner) && Json_Dict_Find_Str(task, "url", &url))
            tasks.insert({owner, url});
    }
    Json_Free(store);
    return tasks;
}

}  // namespace

int RSS_Item_Url_Allowed(const char* url) {
    static const char* const kSchemes[] = {"http://", "https://", "ftp://", "magnet:?"};
    if (url == nullptr)
        return 0;
    // The cast keeps bytes from 0x80 up, as in UTF-8, from counting as negative, and so as below
    // 0x20, where char is signed.
    for (const char* c = url; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            return 0;
    for (const char* scheme : kSchemes) {
        const size_t n = strlen(scheme);
        if (strncasecmp(url, scheme, n) == 0 && url[n] != '\0')
            return 1;
    }
    return 0;
}

int RSS_Filter_Match(json_object* filter, const char* title) {
    if (filter == nullptr)
        return 0;
    if (title == nullptr)
        title = "";
    return Words_Pass(filter, title) && Quality_Pass(filter, title) && Series_Pass(filter, title)
               ? 1
               : 0;
}

int RSS_Filter_Download(void) {
    Pass pass{time(nullptr), {}, Http_Tasks()};
    const int rc = RSS_Store_Edit(Apply_Due_Filters, &pass);
    // Without a saved store the matches are dropped: their filters' last-check was not kept
    // either, so a later pass can find them again.
    if (rc != 0)
        return -1;
    for (const Pending_Add& add : pass.adds)
        Torrent_Add(add.url.c_str(), add.folder.c_str(), add.owner.c_str());
    return 0;
}
