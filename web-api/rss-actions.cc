/*
 * Carries out the web requests on RSS feeds and filters by turning parameters into json-c records
 * for the RSS store. A write action reads its parameters into a plain struct, checks ownership
 * through Find_Owner or hands the store a scope, and lets Print_Result turn the store's return
 * code into the reply. No state is kept between calls; the caller and the locals carry everything.
 * A helper that returns false has either printed the reply itself (Read_Id, Prepare_Filter) or
 * filled a Web_Error that its caller must print, so each early return has to match the right kind.
 */
#include "web-api/rss-actions.h"

#include <ctime>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "nas/json-file.h"
#include "task-library/rss-store.h"
#include "task-library/user-settings.h"
#include "web-api/web-reply.h"

namespace {

// Shared by the feed add and the feed edit, so both report a store failure with the same text.
#define MSG_FEED_ADD "add rss feed error"

// Lets a unique_ptr drop the one reference it holds, for records that stay ours after the store
// call, as in Edit_Own.
struct Json_Put {
    void operator()(json_object* o) const { json_object_put(o); }
};

using web_param::Bool;
using web_param::Fail;
using web_param::Int_Or;
using web_param::Text;
using web_param::Text_Or;

// A required integer.
bool Int(const O_CGI_AGENT& agent, const char* name, int* out, Web_Error* error) {
    // Any nonzero result becomes a parameter error carrying the parameter's name, so the reply
    // tells which one stopped the read.
    return agent.Get_Integer_Param(name, out) == 0 || Fail(error, WEB_E_PARAMETER, name);
}

void Print_Error(const Web_Error& error) {
    Web_Print_Failure(error.code, error.message.c_str());
}

// The owner scope of a store call: NULL (every owner) for an administrator.
const char* Scope(const Web_Caller& caller) {
    // The pointer borrows from caller.user, so it is good only as long as the caller object lives
    // and its name is unchanged.
    return caller.admin ? nullptr : caller.user.c_str();
}

// The owner of the first record with that id in the store's list (key), read without the
// lock. False when no record has it, or (for a user who is not an administrator) when it is
// another user's: such ids count as absent.
bool Find_Owner(const Web_Caller& caller, const char* key, long long id, std::string* owner) {
    json_object* root = nullptr;
    // A store that cannot be loaded gives the same answer as an id that is not there.
    if (RSS_Store_Load(&root) != 0)
        return false;
    bool found = false;
    json_object* list = RSS_Store_List(root, key);
    const int count = list != nullptr ? Json_List_Length(list) : 0;
    // A missing list counts as empty, and the loop ends at the first record that passes every test
    // below.
    for (int i = 0; i < count && !found; ++i) {
        json_object* record = Json_List_Get(list, i);
        const char* record_owner = nullptr;
        if (!Json_Is_Dict(record) || RSS_Record_Number(record, "id", -1) != id)
            continue;
        // A record without an owner gets the empty name, so it cannot match a user whose name is
        // not empty; an administrator still finds it.
        if (!Json_Dict_Find_Str(record, "owner", &record_owner))
            record_owner = "";
        // Another user's record is passed over rather than ending the search, since a later record
        // with the same id may be the caller's.
        if (!caller.admin && caller.user != record_owner)
            continue;
        *owner = record_owner;
        found = true;
    }
    // record_owner points into this tree, which is why the name was copied into *owner before the
    // tree is released.
    Json_Free(root);
    return found;
}

// The words of text split at blanks, as a json list of texts.
json_object* Words(const std::string& text) {
    json_object* list = json_object_new_array();
    size_t pos = 0;
    // With "foo  bar" the first word spans 0 to 3, the search resumes at 3, skips both blanks and
    // takes 5 to 8. Empty or all-blank text gives an empty list, not null.
    while (pos < text.size()) {
        const size_t begin = text.find_first_not_of(" \t", pos);
        if (begin == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t", begin);
        if (end == std::string::npos)
            end = text.size();
        // The list takes over the new string's reference, so only the list itself has to be
        // released later.
        json_object_array_add(list,
                              json_object_new_string(text.substr(begin, end - begin).c_str()));
        pos = end;
    }
    return list;
}

// ----------------------------------------------------------------------------- feeds

struct Feed_Params {
    // Stays 0 when the parameters are read for an add; the add takes its id from the clock
    // instead.
    int id = 0;
    std::string url;
    std::string update_interval;
};

// The && chain stops at the first bad parameter, so the order here decides which name the error
// reports.
bool Read_Feed_Params(const O_CGI_AGENT& agent, bool with_id, Feed_Params* p, Web_Error* error) {
    return (!with_id || Int(agent, "id", &p->id, error)) && Text(agent, "url", &p->url, error) &&
           Text(agent, "update_interval", &p->update_interval, error);
}

// Serves both add and edit. No title parameter is read, so the title is set to the URL. The caller
// gets the only reference and must release it or pass it on.
json_object* Feed_Record(long long id, const Feed_Params& p, const std::string& owner) {
    json_object* feed = json_object_new_object();
    json_object_object_add(feed, "id", json_object_new_int64(id));
    json_object_object_add(feed, "title", json_object_new_string(p.url.c_str()));
    json_object_object_add(feed, "owner", json_object_new_string(owner.c_str()));
    json_object_object_add(feed, "url", json_object_new_string(p.url.c_str()));
    json_object_object_add(feed, "update-interval",
                           json_object_new_string(p.update_interval.c_str()));
    return feed;
}

// The required integer "id" of the delete and update actions.
bool Read_Id(const Web_Caller& caller, int* id) {
    // Prints the error itself, so an action that gets false must return without another reply.
    Web_Error error;
    if (Int(*caller.agent, "id", id, &error))
        return true;
    Print_Error(error);
    return false;
}

// Success, or the 5401 envelope with failure when the store call answered nonzero.
void Print_Result(int rc, const char* failure) {
    // Returning here keeps the success reply from following the failure reply.
    if (rc != 0)
        return Web_Print_Failure(WEB_E_BACKEND, failure);
    Web_Print_Success();
}

// Edits the record of the list key with that id through edit, the record made by
// build(owner): the record keeps its owner, also when an administrator edits it. An id that is
// not the caller's changes nothing and answers success, as for an absent id.
template <typename Build>
void Edit_Own(const Web_Caller& caller, const char* key, long long id, Build build,
              int (*edit)(json_object*), const char* failure) {
    // The owner is looked up before the record is built because the record must carry the stored
    // owner, not the caller's name, when an administrator edits another user's entry.
    std::string owner;
    if (!Find_Owner(caller, key, id, &owner))
        return Web_Print_Success();
    // The edit call is lent the record; this pointer keeps the reference and drops it on return.
    // The add actions differ, as they pass the record on and do not release it.
    std::unique_ptr<json_object, Json_Put> record(build(owner));
    Print_Result(edit(record.get()), failure);
}

// The delete actions: only the caller's records (an administrator's: anyone's).
void Delete_Own(const Web_Caller& caller, int (*remove)(int, const char*), const char* failure) {
    // No lookup is made first, unlike an edit: the scope travels with the id, and the store call
    // applies it.
    int id = 0;
    if (Read_Id(caller, &id))
        Print_Result(remove(id, Scope(caller)), failure);
}

// ----------------------------------------------------------------------------- filters

// The quality switches: parameter name and record key.
const struct {
    const char* param;
    // Differs from the parameter name only for HR_PDTV and HR_HDTV, whose record keys are written
    // with a dot: "HR.PDTV" and "HR.HDTV".
    const char* key;
} kQualities[] = {
    {"1080p", "1080p"},     {"1080i", "1080i"},     {"720p", "720p"},     {"WebRip", "WebRip"},
    {"TVRip", "TVRip"},     {"SVCD", "SVCD"},       {"SatRip", "SatRip"}, {"PDTV", "PDTV"},
    {"HR_PDTV", "HR.PDTV"}, {"HR_HDTV", "HR.HDTV"}, {"HDTV", "HDTV"},     {"DVDScr", "DVDScr"},
    {"DVDRip", "DVDRip"},   {"DVDR", "DVDR"},       {"DVBRip", "DVBRip"}, {"DSRip", "DSRip"},
};
// Sizes Filter_Params::quality, where index i belongs to row i of the table. The read and write
// loops use it too, so a new row also becomes one more switch that every filter add and edit
// request is checked for.
constexpr size_t kQualityCount = sizeof kQualities / sizeof kQualities[0];

// One filter request in plain values, filled by Read_Filter_Params, put in order by Order_Series
// and written out by Filter_Record.
struct Filter_Params {
    int id = 0;
    int feed_id = 0;
    int exact = 0;
    int time_limit = 0;
    std::string name;
    std::string include;
    std::string exclude;
    bool quality[kQualityCount] = {};
    bool series_enabled = false;
    int season_start = 0, season_end = 0, episode_start = 0, episode_end = 0;
    bool interval_enabled = false;
    int interval = 0;
    bool save_as_enabled = false;
    std::string save_as;
};

// Reads the parameters in the order the actions check them (the edit reads "id" first and
// "feed_id" after "name").
bool Read_Filter_Params(const O_CGI_AGENT& agent, bool edit, Filter_Params* p, Web_Error* error) {
    // An add has no id to read, so p->id stays 0 there and feed_id is checked first.
    if (edit ? !Int(agent, "id", &p->id, error) : !Int(agent, "feed_id", &p->feed_id, error))
        return false;
    // These two are optional: their result is not looked at, and 0 is the value they start from.
    Int_Or(agent, "enable_exactly_match", &p->exact);
    Int_Or(agent, "time-limit", &p->time_limit);
    if (!Text(agent, "name", &p->name, error) ||
        (edit && !Int(agent, "feed_id", &p->feed_id, error)) ||
        !Text(agent, "include", &p->include, error) || !Text(agent, "exclude", &p->exclude, error))
        return false;
    for (size_t i = 0; i < kQualityCount; ++i) {
        if (!Bool(agent, kQualities[i].param, &p->quality[i], error))
            return false;
    }
    // The season, episode and interval numbers and the folder are read even when the switch that
    // goes with them is off, so a request must still send them.
    return Bool(agent, "tv_series_enabled", &p->series_enabled, error) &&
           Int(agent, "season_start", &p->season_start, error) &&
           Int(agent, "season_end", &p->season_end, error) &&
           Int(agent, "episode_start", &p->episode_start, error) &&
           Int(agent, "episode_end", &p->episode_end, error) &&
           Bool(agent, "update_interval_enabled", &p->interval_enabled, error) &&
           Int(agent, "update_interval", &p->interval, error) &&
           Bool(agent, "save_as_enabled", &p->save_as_enabled, error) &&
           Text(agent, "save_as", &p->save_as, error);
}

// The season range with its start not after its end (the episodes follow the seasons).
void Order_Series(Filter_Params* p) {
    // Each season moves with its episode. Season 3 episode 5 to season 1 episode 2 becomes season
    // 1 episode 2 to season 3 episode 5.
    if (p->season_end < p->season_start) {
        std::swap(p->season_start, p->season_end);
        std::swap(p->episode_start, p->episode_end);
    } else if (p->season_end == p->season_start && p->episode_end < p->episode_start) {
        // Episodes are compared only within one season: season 2, episodes 9 to 4, becomes 4 to 9.
        // Season 1 episode 8 to season 2 episode 3 is already in order and stays as it is.
        std::swap(p->episode_start, p->episode_end);
    }
}

// Each nested object or array is handed to the filter by the add call that names it, so releasing
// the returned filter releases the whole tree.
json_object* Filter_Record(long long id, const Filter_Params& p, const std::string& owner) {
    json_object* filter = json_object_new_object();
    json_object_object_add(filter, "id", json_object_new_int64(id));
    json_object_object_add(filter, "feed-id", json_object_new_int(p.feed_id));
    json_object_object_add(filter, "enable_exactly_match", json_object_new_int(p.exact));
    json_object_object_add(filter, "time-limit", json_object_new_int(p.time_limit));
    json_object_object_add(filter, "name", json_object_new_string(p.name.c_str()));
    json_object_object_add(filter, "owner", json_object_new_string(owner.c_str()));
    json_object* include = json_object_new_array();
    // An exact match keeps the text whole: "Some Show" gives one entry, "Some Show". Otherwise it
    // gives two, "Some" and "Show", and the empty array made above is released as the word list
    // takes its place.
    if (p.exact != 0)
        json_object_array_add(include, json_object_new_string(p.include.c_str()));
    else
        json_object_put(std::exchange(include, Words(p.include)));
    json_object_object_add(filter, "include", include);
    // The excluded text is split into words in both modes; the exact switch affects only the
    // included text.
    json_object_object_add(filter, "exclude", Words(p.exclude));
    json_object* quality = json_object_new_object();
    for (size_t i = 0; i < kQualityCount; ++i)
        json_object_object_add(quality, kQualities[i].key, json_object_new_boolean(p.quality[i]));
    json_object_object_add(filter, "quality", quality);
    json_object* series = json_object_new_object();
    json_object_object_add(series, "enabled", json_object_new_boolean(p.series_enabled));
    json_object_object_add(series, "season-start", json_object_new_int(p.season_start));
    json_object_object_add(series, "season-end", json_object_new_int(p.season_end));
    json_object_object_add(series, "episode-start", json_object_new_int(p.episode_start));
    json_object_object_add(series, "episode-end", json_object_new_int(p.episode_end));
    json_object_object_add(filter, "tv-series", series);
    json_object* check = json_object_new_object();
    json_object_object_add(check, "enabled", json_object_new_boolean(p.interval_enabled));
    json_object_object_add(check, "update-interval", json_object_new_int(p.interval));
    json_object_object_add(filter, "check-interval", check);
    json_object* save_as = json_object_new_object();
    json_object_object_add(save_as, "enabled", json_object_new_boolean(p.save_as_enabled));
    json_object_object_add(save_as, "download-dir", json_object_new_string(p.save_as.c_str()));
    json_object_object_add(filter, "save-as", save_as);
    return filter;
}

// Reads and checks a filter's parameters; false when the action has already answered. The
// folder must exist and be the caller's to write; a filter watches one of the caller's own
// feeds (an administrator's: any feed), or none (feed 0 switches it off).
bool Prepare_Filter(const Web_Caller& caller, bool edit, Filter_Params* p, const char* failure) {
    // The checks run from parameters to folder to feed, and the first that fails gives the reply.
    // The series is put in order last, once nothing can be refused any more.
    Web_Error error;
    if (!Read_Filter_Params(*caller.agent, edit, p, &error)) {
        Print_Error(error);
        return false;
    }
    // The folder is checked whether or not save_as_enabled is on.
    if (Check_Folder_Accessible(caller.user.c_str(), caller.user_id, p->save_as.c_str(), nullptr) !=
        0) {
        Web_Print_Failure(WEB_E_BAD_VALUE, "save_as");
        return false;
    }
    std::string feed_owner;
    // Only the answer matters here; the owner's name is not used. A feed that is not found fails
    // the request, whereas an edited filter id that is not found is answered with success.
    if (p->feed_id != 0 && !Find_Owner(caller, RSS_KEY_FEEDS, p->feed_id, &feed_owner)) {
        Web_Print_Failure(WEB_E_BACKEND, failure);
        return false;
    }
    Order_Series(p);
    return true;
}

}  // namespace

void Rss_Feed_List_Action(const Web_Caller& caller) {
    std::string sortby = "id", orderby = "asc";
    Text_Or(*caller.agent, "sortby", &sortby);
    Text_Or(*caller.agent, "orderby", &orderby);
    json_object* out = nullptr;
    // The caller's name is passed for an administrator too; Scope is not used for this list.
    const int rc = DEREV_RSS_Feed_List(&out, caller.user.c_str(), sortby.c_str(), orderby.c_str());
    Web_Print_Json_Reply(rc, out, "get feed list error");
}

void Rss_Feed_Add_Action(const Web_Caller& caller) {
    Feed_Params p;
    Web_Error error;
    if (!Read_Feed_Params(*caller.agent, false, &p, &error))
        return Print_Error(error);
    // The id is the current time in seconds, and the new feed belongs to the caller.
    json_object* feed = Feed_Record(time(nullptr), p, caller.user);
    // Added here and not in Feed_Record, so an edit's record does not carry this key.
    json_object_object_add(feed, "last-auto-update", json_object_new_int(0));
    Print_Result(DEREV_RSS_Feed_Add(feed), MSG_FEED_ADD);  // the store takes the record over
}

void Rss_Feed_Edit_Action(const Web_Caller& caller) {
    Feed_Params p;
    Web_Error error;
    if (!Read_Feed_Params(*caller.agent, true, &p, &error))
        return Print_Error(error);
    // The lambda holds p by reference, which is fine because Edit_Own calls it before returning.
    Edit_Own(
        caller, RSS_KEY_FEEDS, p.id,
        [&](const std::string& owner) { return Feed_Record(p.id, p, owner); }, DEREV_RSS_Feed_Edit,
        MSG_FEED_ADD);
}

void Rss_Feed_Delete_Action(const Web_Caller& caller) {
    Delete_Own(caller, DEREV_RSS_Feed_Delete, "delete rss feed error");
}

void Rss_Feed_Update_Action(const Web_Caller& caller) {
    int id = 0;
    if (!Read_Id(caller, &id))
        return;
    std::string owner;
    if (!Find_Owner(caller, RSS_KEY_FEEDS, id, &owner))
        return Web_Print_Success();  // not the caller's: nothing to refresh
    // This store call takes only the id and no scope, so the ownership check above must come
    // first.
    Print_Result(DEREV_RSS_Feed_Update(id), "update rss feed error");
}

void Rss_Item_List_Action(const Web_Caller& caller) {
    std::string sortby = "id", orderby = "asc";
    // These values reach the store unchanged for whatever the request leaves out.
    int feed_id = -1, start = 0, limit = 0;
    Text_Or(*caller.agent, "sortby", &sortby);
    Text_Or(*caller.agent, "orderby", &orderby);
    Int_Or(*caller.agent, "feed_id", &feed_id);
    Int_Or(*caller.agent, "start", &start);
    Int_Or(*caller.agent, "limit", &limit);
    json_object* out = nullptr;
    const int rc = DEREV_RSS_Item_List(feed_id, Scope(caller), sortby.c_str(), orderby.c_str(),
                                       &out, start, limit);
    Web_Print_Json_Reply(rc, out, "get item list error");
}

void Rss_Filter_List_Action(const Web_Caller& caller) {
    int id = -1;
    Int_Or(*caller.agent, "id", &id);
    json_object* out = nullptr;
    const int rc = DEREV_RSS_Filter_List(id, caller.user.c_str(), caller.user_id, &out);
    Web_Print_Json_Reply(rc, out, "get filter list error");
}

void Rss_Filter_Add_Action(const Web_Caller& caller) {
    Filter_Params p;
    if (!Prepare_Filter(caller, false, &p, "add rss filter error"))
        return;
    // The record's id comes from the clock, since p.id is not read on an add.
    Print_Result(DEREV_RSS_Filter_Add(Filter_Record(time(nullptr), p, caller.user)),
                 "add rss filter error");
}

void Rss_Filter_Edit_Action(const Web_Caller& caller) {
    Filter_Params p;
    if (!Prepare_Filter(caller, true, &p, "edit rss filter error"))
        return;
    // Prepare_Filter has checked the feed to be watched; the filter's own id is checked only here,
    // by Edit_Own.
    Edit_Own(
        caller, RSS_KEY_FILTERS, p.id,
        [&](const std::string& owner) { return Filter_Record(p.id, p, owner); },
        DEREV_RSS_Filter_Edit, "edit rss filter error");
}

void Rss_Filter_Delete_Action(const Web_Caller& caller) {
    Delete_Own(caller, DEREV_RSS_Filter_Delete, "delete rss filter error");
}
