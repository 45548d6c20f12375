/*
 * Runs a user's query on the search sites in a forked child and keeps the JSON index that records
 * the searches. Cx_Search_Site works under the index lock: it shares a running search, or writes
 * an entry and an empty result file and then forks. In the child, one thread per site brings text
 * to Merge_Batch, which the mutex admits one at a time to append results and raise the entry's
 * total. Whether a search still runs is told by a lock per search id that the child inherits and
 * holds, so a child that died without marking its entry is still seen as ended.
 */
#include "task-library/search-run.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "nas/nas.h"
#include "task-library/formatters.h"
#include "nas/owner.h"
#include "task-library/rss-update.h"
#include "task-library/search-batch.h"
#include "task-library/search-result.h"
#include "task-library/search-site.h"
#include "task-library/user-exec.h"
#include "task-library/curl-ptr.h"

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
// 3600 polls of 100 ms come to about six minutes. A merged batch starts the count again, so this
// bounds the silence of a module and not its whole run. The child works with the value it had at
// the fork.
int g_iSearchModuleIdlePolls = 3600;

namespace {

constexpr int kPathLen = 4096;
// The group a module runs under when the owner's record cannot be looked up.
constexpr gid_t kEveryoneGid = 100;
// Polls a finished module's reader waits for another module's exchange to end.
constexpr int kFinalCollectPolls = 50;

// Frees the whole list behind the head, so an Engine_Ptr owns every node linked after the one it
// holds.
struct Engine_Deleter {
    void operator()(_T_BT_ENGINE_SETTING_* engines) const { Cx_Search_Engine_Free(engines); }
};
using Engine_Ptr = std::unique_ptr<_T_BT_ENGINE_SETTING_, Engine_Deleter>;

std::string Index_Path() {
    return Nas_Path(SEARCH_INDEX_FILE);
}

// The format must take exactly one int: "btsearch%d.running" with 7 gives "btsearch7.running".
// Text beyond kPathLen - 1 characters is cut.
std::string With_Id(const char* format, int id) {
    char text[kPathLen];
    snprintf(text, sizeof text, format, id);
    return text;
}

// The lock a search's child holds for its whole life: free means no child runs that search.
std::string Run_Lock_Name(int id) {
    return With_Id("btsearch%d.running", id);
}

// Probes by taking the lock and giving it straight back. Any failure to take it counts as alive,
// so in doubt a search is shared or its id avoided rather than started twice.
bool Search_Child_Alive(int id) {
    int fd = -1;
    if (Get_File_Lock(Run_Lock_Name(id).c_str(), 0, &fd) != 0)
        return true;
    Release_File_Lock(fd);
    return false;
}

// Loads the index: 0 with a dict holding an "items" list, or a negative error.
int Load_Index(Json_Ptr& doc) {
    json_object* loaded = nullptr;
    const int rc = Json_From_File(Index_Path().c_str(), &loaded);
    // Owned before rc is looked at, so whatever was loaded is freed on the error path too.
    doc.reset(loaded);
    json_object* items = nullptr;
    if (rc != 0)
        return rc;
    // A document without an "items" list counts as a failed load; that is why callers can use
    // Items_Of after a success without a null check.
    return Json_Dict_Find_List(doc.get(), "items", &items) ? 0 : SEARCH_ERR_INFO_LACKS_KEY;
}

// A new index without searches: false when out of memory.
bool Empty_Index(Json_Ptr& doc) {
    doc.reset(Json_Dict_Init());
    return doc && Json_Dict_Add_Int(doc.get(), "change_count", 0) == 0 &&
           Json_Dict_Add_List(doc.get(), "items", Json_List_Init()) == 0;
}

// The list is borrowed from doc and must not be used after doc is freed.
json_object* Items_Of(json_object* doc) {
    json_object* items = nullptr;
    Json_Dict_Find_List(doc, "items", &items);
    return items;
}

// Counts entries added and removed: running a finished search again removes one and adds one, so 5
// becomes 7. Updates of total and finish through Change_Entry do not count. A missing counter
// starts from 0.
void Count_Change(json_object* doc) {
    int count = 0;
    Json_Dict_Find_Int(doc, "change_count", &count);
    Json_Dict_Add_Int(doc, "change_count", count + 1);
}

// The caller must hold the index lock from its load to this save, or a change made by another
// process in between would be overwritten.
int Save_Index(json_object* doc) {
    return Json_To_File(Index_Path().c_str(), doc);
}

// A key that is not found reads as empty text, so callers can compare without a null check.
std::string Text_Of(json_object* entry, const char* key) {
    const char* text = nullptr;
    return Json_Dict_Find_Str(entry, key, &text) ? text : "";
}

// The owner must match exactly, the query without regard to case: "Ubuntu" and "ubuntu" are one
// search of the same user.
bool Same_Search(json_object* entry, const char* owner, const char* query) {
    return Text_Of(entry, "owner") == owner &&
           strcasecmp(Text_Of(entry, "query").c_str(), query) == 0;
}

// Whether the entry's search has ended: marked so, or its child is gone.
bool Finished(json_object* entry) {
    int finish = 0;
    int id = 0;
    Json_Dict_Find_Int(entry, "finish", &finish);
    if (finish == 1)
        return true;
    // Reached when the entry is not marked. An entry without an id has no run lock to probe and
    // counts as finished.
    return !Json_Dict_Find_Int(entry, "search_id", &id) || !Search_Child_Alive(id);
}

// Removes a search's result file (ours: made by the search that had that id).
void Remove_Result_File(int id) {
    char path[kPathLen];
    Search_Result_Path(id, path, sizeof path);
    unlink(path);
}

// Gives the batches the existing file they need for appending, and clears the results of an
// earlier run when its id is used again.
int Write_Empty_Results(int id) {
    char path[kPathLen];
    Search_Result_Path(id, path, sizeof path);
    Json_Ptr doc(Json_Dict_Init());
    if (!doc || Json_Dict_Add_List(doc.get(), "items", Json_List_Init()) != 0)
        return -ENOMEM;
    return Json_To_File(path, doc.get());
}

bool Id_Taken(json_object* items, int id) {
    for (int i = 0; i < Json_List_Length(items); ++i) {
        int taken = 0;
        if (Json_Dict_Find_Int(Json_List_Get(items, i), "search_id", &taken) && taken == id)
            return true;
    }
    // The list alone is not enough: deleting an entry does not stop its child, which may still be
    // running under an id the index no longer shows.
    return Search_Child_Alive(id);
}

// Removes the owner's oldest searches (and their result files) until one more fits.
void Make_Room(json_object* doc, const char* owner) {
    json_object* items = Items_Of(doc);
    for (;;) {
        // New entries are added at the end, so the owner's first entry is the oldest. The count++
        // == 0 test remembers only that first position while the loop goes on counting.
        int count = 0;
        int first = -1;
        for (int i = 0; i < Json_List_Length(items); ++i)
            if (Text_Of(Json_List_Get(items, i), "owner") == owner && count++ == 0)
                first = i;
        // With a limit of 20, an owner with 20 entries loses one and is left with 19, which leaves
        // room for the entry about to be added.
        if (count < SEARCH_MAX_PER_OWNER)
            return;
        int id = 0;
        if (Json_Dict_Find_Int(Json_List_Get(items, first), "search_id", &id))
            Remove_Result_File(id);
        Json_List_Remove(items, first);
        Count_Change(doc);
    }
}

// ----------------------------------------------------------------------------- engines

char* Dup(const std::string& text) {
    return strdup(text.c_str());
}

_T_BT_ENGINE_SETTING_* New_Engine(const char* owner, int uid, const char* query, const char* site,
                                  const char* type, const std::string& url) {
    // Zeroed memory matters: received, account, password and script stay null unless set later,
    // and Cx_Search_Engine_Free passes them to free as they are.
    auto* e = static_cast<_T_BT_ENGINE_SETTING_*>(calloc(1, sizeof(_T_BT_ENGINE_SETTING_)));
    if (e == nullptr)
        return nullptr;
    e->owner = strdup(owner);
    e->type = strdup(type);
    e->url = Dup(url);
    e->index_query = strdup(query);
    e->query = strdup(query);
    e->site = strdup(site);
    e->uid = uid;
    // Paired by position with the fields array below: a key added or moved here needs the same
    // change there.
    const char* keys[] = {"category", "title",   "size", "seeds", "peers",
                          "date",     "torrent", "link", "hash",  "list"};
    char** fields[] = {&e->category_key, &e->title_key, &e->size_key,    &e->seeds_key,
                       &e->peers_key,    &e->date_key,  &e->torrent_key, &e->link_key,
                       &e->hash_key,     &e->list_key};
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i)
        *fields[i] = strdup(keys[i]);
    return e;
}

// The configured address wins, then the fallback, then empty text; a null section or a null
// fallback is allowed.
std::string Section_Url(T_SECT_NODE* section, const char* fallback) {
    const T_PAIR_NODE* pair =
        section != nullptr ? Search_Pair_Node(section->pairs, "Url") : nullptr;
    return pair != nullptr && pair->value != nullptr ? pair->value : (fallback ? fallback : "");
}

// A missing section, a missing key or an unreadable value all read as false.
bool Section_Flag(T_SECT_NODE* section, const char* key) {
    int value = 0;
    return section != nullptr && Get_Pair_Boolean_Value(section->pairs, key, &value) == 0 &&
           value != 0;
}

// Sites are on by default: only a stored "enable" of 0 switches one off, not a missing record or a
// missing key.
bool Switched_Off(json_object* users, const char* user, const char* site) {
    int enable = 1;
    json_object* mine = Search_User_Site(users, user, site);
    return mine != nullptr && Json_Dict_Find_Bool(mine, "enable", &enable) && enable == 0;
}

// The user's account for the site, with the password deciphered.
void Take_Account(json_object* users, const char* user, _T_BT_ENGINE_SETTING_* e) {
    json_object* mine = Search_User_Site(users, user, e->site);
    const char* account = nullptr;
    const char* cipher = nullptr;
    char* plain = nullptr;
    // On any failure use_account stays 0 and the module is run without the two account arguments,
    // so a bad account does not drop the site from the search.
    if (mine == nullptr || !Json_Dict_Find_Str(mine, "Account", &account) ||
        !Json_Dict_Find_Str(mine, "Passwd", &cipher) || Decrypt_Str(cipher, G_SZ_KEY, &plain) != 0)
        return;
    e->account = strdup(account);
    // The engine takes over the deciphered buffer; it is freed with the engine list.
    e->password = plain;
    e->use_account = e->account != nullptr && e->password != nullptr;
}

// The sites of a search, in order: the built-in sites, then the installed ones.
int Build_Engines(const char* query, const char* user, int uid, Engine_Ptr& engines) {
    T_SECT_NODE* read = nullptr;
    Set_Pair_Format(0);
    if (Read_Conf_File(Nas_Path(SEARCH_SETTING_FILE).c_str(), &read) != 0)
        return -1;
    Sect_Ptr list(read);
    json_object* loaded = nullptr;
    const int rc = Search_Load_Users(&loaded);
    Json_Ptr users(loaded);
    json_object* entry = nullptr;
    // A user without a record in the users file gets no search at all, even though a missing site
    // record only means switched on.
    if (rc != 0 || !Json_Dict_Find_Dict(users.get(), user, &entry))
        return -1;
    std::vector<_T_BT_ENGINE_SETTING_*> found;
    for (const T_SEARCH_BUILTIN_SITE& site : g_atSearchBuiltinSites) {
        T_SECT_NODE* section = Search_Sect_Node(list.get(), site.name);
        // A section flagged "Custom" under a built-in name is passed over here and left to the
        // second loop, so the site is not asked twice.
        if (Switched_Off(users.get(), user, site.name) || Section_Flag(section, "Custom"))
            continue;
        _T_BT_ENGINE_SETTING_* e =
            New_Engine(user, uid, query, site.name, site.type, Section_Url(section, site.url));
        if (e == nullptr)
            break;
        e->url_is_format = site.url_is_format;
        e->run_module = site.script != nullptr;
        if (site.script != nullptr)
            e->script = Dup(Nas_Path(site.script));
        found.push_back(e);
    }
    for (T_SECT_NODE* s = list.get(); s != nullptr; s = s->next) {
        if (s->name == nullptr || !Section_Flag(s, "Custom") || !Search_Site_Name_Ok(s->name) ||
            Switched_Off(users.get(), user, s->name))
            continue;
        // An installed site has no built-in address to fall back on, so without a "Url" its
        // address is empty text.
        _T_BT_ENGINE_SETTING_* e =
            New_Engine(user, uid, query, s->name, "other", Section_Url(s, nullptr));
        if (e == nullptr)
            break;
        e->run_module = 1;
        e->script = Dup(Nas_Path(SEARCH_SCRIPT));
        if (Section_Flag(s, "AccountSupport"))
            Take_Account(users.get(), user, e);
        found.push_back(e);
    }
    // Linking from the back keeps the order: for A, B, C the head is first C, then B before C,
    // then A before B. Releasing the old head before the reset leaves each node with one owner.
    for (size_t i = found.size(); i-- > 0;) {
        found[i]->next = engines.release();
        engines.reset(found[i]);
    }
    // With every site switched off the list is empty and the search fails. The child relies on
    // this, as it reads the owner from the first engine.
    return engines ? 0 : -1;
}

// ----------------------------------------------------------------------------- merging

// Changes the index entry of the owner's search id under the index's lock; a lock given as
// release_fd is released once the change is saved, while the index is still locked.
template <typename Change>
void Change_Entry(const char* owner, int id, Change change, int release_fd = -1) {
    // Silent when the lock or index cannot be had, or when the entry was deleted while its search
    // ran. In those cases release_fd is not released here.
    File_Lock_Guard lock;
    Json_Ptr doc;
    if (lock.Take(SEARCH_INDEX_FILE, SEARCH_LOCK_WAIT_MS) != 0 || Load_Index(doc) != 0)
        return;
    json_object* items = Items_Of(doc.get());
    for (int i = 0; i < Json_List_Length(items); ++i) {
        json_object* entry = Json_List_Get(items, i);
        int entry_id = 0;
        if (Json_Dict_Find_Int(entry, "search_id", &entry_id) && entry_id == id &&
            Text_Of(entry, "owner") == owner) {
            change(entry);
            Save_Index(doc.get());
            if (release_fd >= 0)
                Release_File_Lock(release_fd);
            return;
        }
    }
}

// Adds a batch's count to the search's total in the index.
void Count_In_Index(const _T_BT_ENGINE_SETTING_* e) {
    // Reading, adding and saving happen under one hold of the index lock, so no other process's
    // change is lost. A total of 40 and a batch of 25 give 65.
    Change_Entry(e->owner, e->search_id, [e](json_object* entry) {
        long long total = 0;
        Json_Dict_Find_Int64(entry, "total", &total);
        Json_Dict_Add_Int(entry, "total", total + e->batch_count);
    });
}

// Unlocks on every way out of a scope, including the early return in Merge_Batch.
class Mutex_Hold {
public:
    Mutex_Hold() { pthread_mutex_lock(&mutex); }
    ~Mutex_Hold() { pthread_mutex_unlock(&mutex); }
};

// All site threads of a search write to the same result file, so the mutex covers both the append
// and the count. The order is mutex first, then the index lock inside Count_In_Index; taking them
// the other way round elsewhere could deadlock.
void Merge_Batch(_T_BT_ENGINE_SETTING_* e, const std::string& text) {
    Mutex_Hold hold;
    free(e->received);
    e->received = Dup(text);
    if (e->received == nullptr)
        return;
    // Types "json" and "other" share the JSON path.
    if (strcmp(e->type, "rss") == 0)
        Cx_Process_Rss_Result(e);
    else
        Cx_Process_Json_Result(e);
    // The processing call sets batch_count to the number appended, 0 on failure, so a failed batch
    // does not touch the index.
    if (e->batch_count > 0)
        Count_In_Index(e);
}

// ----------------------------------------------------------------------------- RSS sites

std::string Encode_Query(const char* query) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Read as unsigned bytes: a negative char would be an invalid argument to isalnum and a bad
    // index into kHex. Text is encoded byte by byte, so "a b" becomes "a%20b" and a two-byte UTF-8
    // letter becomes two escapes.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(query); *p; ++p) {
        if (isalnum(*p) || *p == '_' || *p == '-' || *p == '.' || *p == '~') {
            out.push_back(static_cast<char>(*p));
        } else {
            out.push_back('%');
            out.push_back(kHex[*p >> 4]);
            out.push_back(kHex[*p & 15]);
        }
    }
    return out;
}

std::string Site_Address(const _T_BT_ENGINE_SETTING_* e) {
    const std::string url = e->url != nullptr ? e->url : "";
    const std::string query = Encode_Query(e->query);
    // The address is not used as a printf format: only the first "%s" is replaced and other
    // percent signs stay. "q=%s&p=1" with "a b" gives "q=a%20b&p=1"; without a "%s" the query goes
    // at the end.
    const size_t at = e->url_is_format ? url.find("%s") : std::string::npos;
    if (at == std::string::npos)
        return url + query;
    return url.substr(0, at) + query + url.substr(at + 2);
}

// libcurl may deliver a body in many pieces, so the limit is checked against the sum so far.
// Returning anything but len makes the transfer fail.
size_t Collect_Body(void* data, size_t size, size_t count, void* userdata) {
    auto* body = static_cast<std::string*>(userdata);
    const size_t len = size * count;
    if (body->size() + len > SEARCH_BATCH_MAX_BYTES)
        return 0;  // too large: the transfer stops and the batch is dropped
    body->append(static_cast<const char*>(data), len);
    return len;
}

// One request makes one batch. A failed transfer, a status other than 200 or an empty body leaves
// the site without results, and the other sites go on.
void Fetch_Rss_Site(_T_BT_ENGINE_SETTING_* e) {
    Curl_Ptr curl(curl_easy_init());
    if (!curl)
        return;
    const std::string address = Site_Address(e);
    std::string body;
    CURL* c = curl.get();
    RSS_Fetch_Options(c, address.c_str(), SEARCH_USER_AGENT, Collect_Body, &body);
    long status = 0;
    if (curl_easy_perform(c) != CURLE_OK ||
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200 ||
        body.empty())
        return;
    char* text = Dup(body);
    // Turns each backslash-quote pair into a plain quote before parsing. The buffer is passed by
    // address because the replacement may change the pointer.
    if (text == nullptr || Cx_Str_Replace(&text, "\\\"", "\"") != 0) {
        free(text);
        return;
    }
    Merge_Batch(e, text);
    free(text);
}

// ----------------------------------------------------------------------------- module sites

void Sleep_Poll() {
    timespec ts{0, SEARCH_POLL_MS * 1000000L};
    // nanosleep stores the time left in ts, so an interrupted sleep goes on with the rest and does
    // not start over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool Exists(const std::string& path) {
    struct stat st {};
    // lstat also finds a dangling symbolic link, which agrees with the exclusive create in
    // Collect_Output: that fails on any existing name.
    return lstat(path.c_str(), &st) == 0;
}

// Takes the module's output while holding the exchange lock: 1 a batch was merged, 0 nothing
// this time, -1 the output cannot be taken safely (not a plain file of the user's).
int Collect_Output(_T_BT_ENGINE_SETTING_* e, const std::string& output, const std::string& lock) {
    // The existence of the file is the lock, and O_EXCL lets only one side create it. Closing the
    // descriptor therefore gives nothing up; the unlink further down does.
    const int lock_fd =
        open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (lock_fd < 0)
        return 0;  // the module took its turn first
    close(lock_fd);
    int result = 0;
    std::string text;
    // Opened for writing as well because the file is emptied after reading. O_NOFOLLOW refuses a
    // symbolic link, and O_NONBLOCK keeps the open from waiting on a special file.
    const int fd = open(output.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A file that is not there yet just means no batch so far; any other failure ends the
        // module.
        result = errno == ENOENT ? 0 : -1;
    } else {
        struct stat st {};
        // Checked on the open descriptor, so the file tested is the file read even if the name is
        // changed meanwhile. A link count of 1 rules out a hard link to some other file.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
            st.st_uid != static_cast<uid_t>(e->uid)) {
            result = -1;
        } else if (st.st_size <= SEARCH_BATCH_MAX_BYTES) {
            text.resize(static_cast<size_t>(st.st_size));
            const ssize_t n = pread(fd, text.data(), text.size(), 0);
            // A short or failed read leaves only the bytes that arrived, possibly none.
            text.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
        // The next batch starts afresh; one too large is dropped.
        if (result == 0 && ftruncate(fd, 0) != 0)
            result = -1;
        close(fd);
    }
    // Given back only after the file is emptied: output written between the read and the
    // truncation would be lost.
    unlink(lock.c_str());
    // Up to three bytes count as no batch, for example "[]" with a newline.
    if (result != 0 || text.size() <= 3)
        return result;
    // Merged after the exchange lock is gone, so the module can write its next batch while this
    // one waits for the mutex.
    Merge_Batch(e, text);
    return 1;
}

// Deletes only a plain file of that user; anything else under the name is left alone.
void Remove_Output(const std::string& output, uid_t uid) {
    struct stat st {};
    if (lstat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid)
        unlink(output.c_str());
}

// Starts the site's script as the user, then polls: each look either sees the module ended, waits
// while it writes, or takes a batch. It ends with the module's exit, or with a kill on unusable
// output or too long a silence.
void Run_Module_Site(_T_BT_ENGINE_SETTING_* e) {
    T_NAS_USER who{};
    const gid_t gid =
        Nas_Get_User_By_Name(e->owner, &who) == 0 ? static_cast<gid_t>(who.gid) : kEveryoneGid;
    const std::string php = Nas_Path(SEARCH_PHP);
    const std::string folder = Nas_Path(SEARCH_PLUGIN_DIR) + "/" + e->site;
    const std::string output = folder + "/" + With_Id(SEARCH_MODULE_OUTPUT, e->search_id);
    // The name holds only the search id, so all modules of one search share this lock and take
    // turns, while each has its own output file in its site's folder.
    const std::string lock = Nas_Path(With_Id(SEARCH_EXCHANGE_LOCK, e->search_id));
    // The pointers refer to the local strings above and to the engine's texts, so those must stay
    // unchanged until the program is started.
    std::vector<const char*> argv = {php.c_str(),    e->script,      "search",
                                     folder.c_str(), output.c_str(), e->query};
    if (e->use_account) {
        argv.push_back(e->account);
        argv.push_back(e->password);
    }
    argv.push_back(nullptr);
    const T_USER_EXEC run{argv.data(), "/", static_cast<uid_t>(e->uid), gid, -1, 022};
    // An earlier run of this id that died may have left its output: it is not this run's.
    Remove_Output(output, static_cast<uid_t>(e->uid));
    pid_t pid = 0;
    if (User_Exec_Start(&run, &pid) != 0)
        return;
    int idle = 0;
    for (;;) {
        Sleep_Poll();
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // waitpid gives 0 while the module runs. ECHILD means there is no child left to wait for,
        // which also counts as ended.
        if (done == pid || (done < 0 && errno == ECHILD))
            break;
        // While the exchange lock exists the module is writing; a module that holds it past the
        // bound is as hung as one that writes nothing.
        const bool writing = Exists(lock);
        // The bound comes first, so it also ends a module that holds the lock forever. With a
        // bound of 3600, idle is 3601 after that many looks without a batch, and the next look
        // kills.
        const int got = idle > g_iSearchModuleIdlePolls ? -1
                        : writing                       ? 0
                                                        : Collect_Output(e, output, lock);
        if (got < 0) {
            User_Exec_Kill(pid);
            Remove_Output(output, static_cast<uid_t>(e->uid));
            return;
        }
        idle = got > 0 ? 0 : idle + 1;
    }
    // The module has ended: its last batch is still to be taken.
    for (int i = 0; i < kFinalCollectPolls && Exists(lock); ++i)
        Sleep_Poll();
    // The wait above lasts at most about five seconds. If the lock is still there then, the
    // exclusive create fails and the last batch is given up.
    Collect_Output(e, output, lock);
    Remove_Output(output, static_cast<uid_t>(e->uid));
}

// ----------------------------------------------------------------------------- the child

// Marks the search finished and ends the child's hold on it in one step under the index lock,
// so that a new run of the same id never meets the old child's lock.
void Mark_Finished(const char* owner, int id, int run_fd) {
    Change_Entry(
        owner, id, [](json_object* entry) { Json_Dict_Add_Int(entry, "finish", 1); }, run_fd);
}

// The search child: nothing of the caller's is touched (its descriptors are closed, its
// buffered output never flushed) and it never returns into the caller.
[[noreturn]] void Run_Search_Child(_T_BT_ENGINE_SETTING_* engines, int id, int run_fd) {
    // The standard descriptors are pointed at /dev/null and not merely closed, so a file opened
    // later cannot land on 0, 1 or 2.
    const int null_fd = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2 && null_fd >= 0; ++fd)
        dup2(null_fd, fd);
    if (null_fd > 2 && null_fd != run_fd)
        close(null_fd);
    // Two ranges spare the run lock: with run_fd 7, descriptors 3 to 6 and then 8 upwards are
    // closed. With run_fd 3 the first range would be empty.
    if (run_fd > 3)
        syscall(SYS_close_range, 3U, static_cast<unsigned>(run_fd - 1), 0U);
    syscall(SYS_close_range, static_cast<unsigned>(run_fd + 1), ~0U, 0U);
    // If the caller ignored SIGCHLD, that would be inherited and ended modules would vanish before
    // waitpid sees them. SIGPIPE is ignored so that a connection closed by a site cannot end the
    // whole child.
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    // An exchange lock left by a module of an earlier run of this id would stop every exchange.
    const std::string lock = Nas_Path(With_Id(SEARCH_EXCHANGE_LOCK, id));
    struct stat st {};
    if (lstat(lock.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        unlink(lock.c_str());
    // The fork copies the mutex in whatever state it was; a caller's thread that held it does not
    // exist here to unlock it.
    pthread_mutex_init(&mutex, nullptr);
    curl_global_init(CURL_GLOBAL_ALL);
    std::vector<pthread_t> threads;
    for (_T_BT_ENGINE_SETTING_* e = engines; e != nullptr; e = e->next) {
        // Set before the thread starts, because the thread builds its file names and index updates
        // from it.
        e->search_id = id;
        pthread_t thread;
        // Sites whose thread cannot be made are left out; those already started run to their end.
        if (pthread_create(&thread, nullptr, Cx_Search_Labor, e) != 0)
            break;
        threads.push_back(thread);
    }
    // All threads are joined before the entry is marked, so a finish of 1 means no more results
    // will be added.
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
    Mark_Finished(engines->owner, id, run_fd);
    curl_global_cleanup();
    Cx_Search_Engine_Free(engines);
    // Skips the exit handlers copied from the caller. The exit also ends the run lock if
    // Mark_Finished could not release it.
    _exit(0);
}

}  // namespace

void Search_Result_Path(int search_id, char* out, int out_len) {
    snprintf(out, static_cast<size_t>(out_len), "%s",
             Nas_Path(With_Id(SEARCH_RESULT_FILE, search_id)).c_str());
}

int Search_Index_Find(const char* owner, const char* query, int search_id, int* id_out,
                      int* finished) {
    Json_Ptr doc;
    // An index that cannot be loaded gives the same 0 as a search that is not there.
    if (Load_Index(doc) != 0)
        return 0;
    json_object* items = Items_Of(doc.get());
    for (int i = 0; i < Json_List_Length(items); ++i) {
        json_object* entry = Json_List_Get(items, i);
        int id = 0;
        if (!Json_Dict_Find_Int(entry, "search_id", &id))
            continue;
        // An owner without a query matches nothing. Otherwise the first match in list order wins.
        const bool match = owner != nullptr ? query != nullptr && Same_Search(entry, owner, query)
                           : query != nullptr
                               ? strcasecmp(Text_Of(entry, "query").c_str(), query) == 0
                               : id == search_id;
        if (!match)
            continue;
        if (id_out != nullptr)
            *id_out = id;
        if (finished != nullptr)
            *finished = Finished(entry);
        return 1;
    }
    return 0;
}

void Cx_Search_Engine_Free(_T_BT_ENGINE_SETTING_* engines) {
    while (engines != nullptr) {
        _T_BT_ENGINE_SETTING_* next = engines->next;
        // A new text field of the engine must be added here too, or it leaks. Unset fields are
        // null, which free accepts.
        char* texts[] = {
            engines->owner,     engines->type,         engines->url,       engines->index_query,
            engines->query,     engines->category_key, engines->title_key, engines->size_key,
            engines->seeds_key, engines->peers_key,    engines->date_key,  engines->torrent_key,
            engines->link_key,  engines->hash_key,     engines->list_key,  engines->received,
            engines->site,      engines->account,      engines->password,  engines->script};
        for (char* text : texts)
            free(text);
        free(engines);
        engines = next;
    }
}

void* Cx_Search_Labor(void* engine) {
    auto* e = static_cast<_T_BT_ENGINE_SETTING_*>(engine);
    if (e->run_module)
        Run_Module_Site(e);
    else
        Fetch_Rss_Site(e);
    return nullptr;
}

int Cx_Search_Site(const char* query, const char* user, int uid, int* search_id) {
    if (query == nullptr || *query == '\0' || strlen(query) > SEARCH_QUERY_MAX || user == nullptr ||
        *user == '\0' || uid < 0 || search_id == nullptr)
        return -EINVAL;
    // Held from the load to the save, so two callers with the same query cannot both find it
    // missing and start it twice.
    File_Lock_Guard lock;
    if (lock.Take(SEARCH_INDEX_FILE, SEARCH_LOCK_WAIT_MS) != 0)
        return SEARCH_ERR_LOCK;
    Json_Ptr doc;
    if (Load_Index(doc) != 0 && !Empty_Index(doc))
        return -ENOMEM;
    json_object* items = Items_Of(doc.get());
    int id = -1;
    for (int i = 0; i < Json_List_Length(items); ++i) {
        json_object* entry = Json_List_Get(items, i);
        if (!Same_Search(entry, user, query))
            continue;
        if (!Json_Dict_Find_Int(entry, "search_id", &id))
            return -1;
        if (!Finished(entry)) {
            *search_id = id;  // running: shared
            return 0;
        }
        // Removed from the loaded copy only: if a later step fails before the save, the stored
        // index still has the old entry.
        Json_List_Remove(items, i);  // finished: run again under its id
        Count_Change(doc.get());
        break;
    }
    Engine_Ptr engines;
    if (Build_Engines(query, user, uid, engines) != 0)
        return -1;
    // Still -1 only when the user had no search of this query. A repeated search keeps its id and
    // has just freed its own place, so it needs no room. A new id is the current second, moved on
    // by one while taken.
    if (id < 0) {
        Make_Room(doc.get(), user);
        // Unique also for searches started in the same second.
        for (id = static_cast<int>(time(nullptr)); Id_Taken(items, id); ++id) {
        }
    }
    int run_fd = -1;
    // Taken before the entry is saved, so from the moment others can read the entry, its search
    // counts as running.
    if (Get_File_Lock(Run_Lock_Name(id).c_str(), 0, &run_fd) != 0)
        return SEARCH_ERR_LOCK;
    json_object* entry = Json_Dict_Init();
    int rc = entry != nullptr ? 0 : -ENOMEM;
    if (rc == 0) {
        Json_Dict_Add_Str(entry, "query", query);
        Json_Dict_Add_Int(entry, "search_id", id);
        Json_Dict_Add_Str(entry, "owner", user);
        Json_Dict_Add_Int(entry, "total", 0);
        Json_Dict_Add_Int(entry, "finish", 0);
        rc = Json_List_Add(items, entry);
    }
    // The result file is written before the index, so a saved entry does not point at a file that
    // was never made.
    if (rc == 0)
        rc = Write_Empty_Results(id);
    if (rc == 0) {
        Count_Change(doc.get());
        rc = Save_Index(doc.get());
    }
    // Released before the fork so that the child does not start out holding the index lock, which
    // its own threads must take.
    lock.Release();
    if (rc != 0) {
        Release_File_Lock(run_fd);
        return rc;
    }
    const pid_t child = fork();
    if (child < 0) {
        // Kept first, because releasing the lock may change errno.
        const int error = errno;
        Release_File_Lock(run_fd);  // the entry now counts as finished
        return -error;
    }
    // The child frees the list itself, as it never returns to run destructors; the parent's copy
    // goes with its Engine_Ptr.
    if (child == 0)
        Run_Search_Child(engines.release(), id, run_fd);
    close(run_fd);  // the child holds the lock on for the search's life
    *search_id = id;
    return 0;
}

int Cx_Search_Index(const char* user, json_object** out) {
    if (user == nullptr || out == nullptr)
        return -EINVAL;
    File_Lock_Guard lock;
    if (lock.Take(SEARCH_INDEX_FILE, SEARCH_LOCK_WAIT_MS) != 0)
        return SEARCH_ERR_LOCK;
    Json_Ptr doc;
    if (Load_Index(doc) != 0) {
        Json_Ptr fresh;
        if (!Empty_Index(fresh))
            return -ENOMEM;
        const int rc = Save_Index(fresh.get());
        if (rc != 0)
            return rc;
        *out = Json_Obj_Dup(fresh.get());
        return *out != nullptr ? 0 : -ENOMEM;
    }
    // The loaded index is a private copy, so the lock is not needed while run locks are probed and
    // entries copied.
    lock.Release();
    Json_Ptr reply(Json_Dict_Init());
    json_object* mine = Json_List_Init();
    if (!reply || Json_Dict_Add_List(reply.get(), "items", mine) != 0)
        return -ENOMEM;
    json_object* items = Items_Of(doc.get());
    int count = 0;
    int last = 0;
    int highest = -1;
    for (int i = 0; i < Json_List_Length(items); ++i) {
        json_object* entry = Json_List_Get(items, i);
        if (Text_Of(entry, "owner") != user)
            continue;
        json_object* copy = Json_Obj_Dup(entry);
        if (copy == nullptr)
            return -ENOMEM;
        // Worked out afresh for the reply: a search whose child died shows 1 here although the
        // stored entry still says 0.
        Json_Dict_Add_Int(copy, "finish", Finished(entry) ? 1 : 0);
        Json_List_Add(mine, copy);
        ++count;
        int id = 0;
        if (Json_Dict_Find_Int(entry, "search_id", &id) && id > highest) {
            highest = id;
            last = i;
        }
    }
    Json_Dict_Add_Int(reply.get(), "change_count", count);
    Json_Dict_Add_Int(reply.get(), "last_query_position", last);
    *out = reply.release();
    return 0;
}

namespace {

// Removes the first entry that match accepts, with its result file.
template <typename Match>
int Delete_Entry(Match match) {
    // A running search is not stopped: its child goes on, and its later index updates find no
    // entry and change nothing.
    File_Lock_Guard lock;
    if (lock.Take(SEARCH_INDEX_FILE, SEARCH_LOCK_WAIT_MS) != 0)
        return SEARCH_ERR_LOCK;
    Json_Ptr doc;
    if (Load_Index(doc) != 0)
        return -1;
    json_object* items = Items_Of(doc.get());
    for (int i = 0; i < Json_List_Length(items); ++i) {
        json_object* entry = Json_List_Get(items, i);
        if (!match(entry))
            continue;
        int id = 0;
        if (!Json_Dict_Find_Int(entry, "search_id", &id))
            return -1;
        Remove_Result_File(id);
        Json_List_Remove(items, i);
        Count_Change(doc.get());
        return Save_Index(doc.get());
    }
    return 0;
}

}  // namespace

int Cx_Search_Delete(const char* user, const char* query) {
    if (user == nullptr || query == nullptr)
        return -EINVAL;
    // The lambda holds the caller's pointers, which is enough because Delete_Entry uses it only
    // during this call.
    return Delete_Entry([user, query](json_object* e) { return Same_Search(e, user, query); });
}

int Cx_Search_Delete_User(const char* user) {
    if (user == nullptr)
        return -EINVAL;
    return Delete_Entry([user](json_object* e) { return Text_Of(e, "owner") == user; });
}
