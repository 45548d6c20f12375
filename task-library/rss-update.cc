#include "task-library/rss-update.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <mrss.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nas/nas.h"
#include "nas/owner.h"
#include "task-library/rss-feed.h"
#include "task-library/rss-store.h"
#include "task-library/curl-ptr.h"

namespace {

constexpr uint32_t kFirstCapacity = 131072;

struct Buffer_Owner {
    FeedBuffer buffer{nullptr, 0, 0, 0};
    ~Buffer_Owner() { free(buffer.data); }
};

// How long a feed reader in a child process may take, and the most it may hand back (a body of
// RSS_FEED_MAX_BYTES read into items, as JSON, stays far below).
constexpr int kReadSeconds = 10;
constexpr size_t kReplyMax = 64u << 20;

// In the child: the read's result, title and items as one JSON text on fd.
[[noreturn]] void Read_In_Child(int fd, char* data, size_t len, int feed_id, time_t now) {
    // A fault ends the child as the signal would, not through the daemon's handlers.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        signal(sig, SIG_DFL);
    json_object* items = nullptr;
    char* title = nullptr;
    const int rc = RSS_Feed_Read(data, len, feed_id, now, &items, &title);
    json_object* reply = Json_Dict_Init();
    if (reply == nullptr)
        _exit(1);
    Json_Dict_Add_Int(reply, "rc", rc);
    if (title != nullptr)
        Json_Dict_Add_Str(reply, "title", title);
    if (items != nullptr)
        Json_Dict_Add_List(reply, "items", items);
    const char* text = Json_To_String(reply);
    for (size_t left = strlen(text); left > 0;) {
        const ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(1);
        text += n;
        left -= static_cast<size_t>(n);
    }
    _exit(0);
}

// The child's whole reply, read until it closes its end; false when it sends more than the cap
// or takes longer than the time-out.
bool Read_Reply(int fd, std::string* reply) {
    const long long deadline = Nas_Monotonic_Ms() + kReadSeconds * 1000LL;
    char chunk[65536];
    for (;;) {
        const long long left = deadline - Nas_Monotonic_Ms();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (reply->size() + static_cast<size_t>(n) > kReplyMax)
            return false;
        reply->append(chunk, static_cast<size_t>(n));
    }
}

// The child's exit status, waited for; -1 when it did not exit normally.
int Reap(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// RSS_Feed_Read in a child process: a feed that crashes or hangs the feed library (a fault of
// its own that the checks before it do not foresee) fails that feed alone, never the daemon.
// The child is killed when it takes too long or sends too much.
int Read_Feed_Apart(char* data, size_t len, int feed_id, time_t now, json_object** items,
                    char** title) {
    // The libraries are loaded here, not in the child of a process that has other threads.
    mrss_free(nullptr);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    Unique_Fd in(ends[0]), out(ends[1]);
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        in.reset();
        Read_In_Child(out.get(), data, len, feed_id, now);
    }
    out.reset();
    std::string text;
    const bool whole = Read_Reply(in.get(), &text);
    if (!whole)
        kill(child, SIGKILL);
    in.reset();
    if (Reap(child) != 0 || !whole)
        return -1;
    json_object* parsed = nullptr;
    if (Json_From_String(text.c_str(), &parsed) != 0)
        return -1;
    Json_Ptr reply(parsed);
    const int rc = static_cast<int>(RSS_Record_Number(reply.get(), "rc", -1));
    json_object* list = nullptr;
    if (rc != 0 || !Json_Dict_Find_List(reply.get(), "items", &list))
        return -1;
    const char* channel = nullptr;
    if (Json_Dict_Find_Str(reply.get(), "title", &channel))
        *title = strdup(channel);
    *items = Json_Obj_Dup(list);
    return *items != nullptr ? 0 : -1;
}

// A feed's result from its transfer: 0 and its items, -1 no feed (or too large), -2 fetch
// failed.
int Fetch_Outcome(CURL* curl, CURLcode code, const FeedBuffer& body, int feed_id,
                  json_object** items, char** title) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (body.too_large)
        return -1;
    if (code != CURLE_OK || status != 200)
        return -2;
    return Read_Feed_Apart(body.data, body.used, feed_id, time(nullptr), items, title);
}

// What one feed contributes to the pass.
struct Fetch_Result {
    std::string before;    // the feed record as first loaded, to see edits made meanwhile
    json_object* outcome;  // the loaded record with the fetch's keys set (owned by the load)
    json_object* items;    // the fetched items, or NULL
};

// Fetches every due feed of the loaded store; the results by feed id.
std::map<long long, Fetch_Result> Fetch_Due_Feeds(json_object* root, time_t now) {
    std::map<long long, Fetch_Result> fetched;
    json_object* feeds = RSS_Store_List(root, RSS_KEY_FEEDS);
    const int count = Json_List_Length(feeds);
    for (int i = 0; i < count; ++i) {
        json_object* feed = Json_List_Get(feeds, i);
        if (!Json_Is_Dict(feed))
            continue;
        const long long id = RSS_Record_Number(feed, "id", -1);
        const long long interval =
            RSS_Interval(static_cast<int>(RSS_Record_Number(feed, "update-interval", 0)));
        const bool timed_due = interval < now - RSS_Record_Number(feed, "last-auto-update", 0);
        if ((!timed_due && RSS_Record_Number(feed, "is-updating", 0) == 0) ||
            fetched.count(id) != 0)
            continue;
        Fetch_Result result{Json_To_String(feed), feed, nullptr};
        const char* url = nullptr;
        Json_Dict_Find_Str(feed, "url", &url);
        char* title = nullptr;
        const int rc = RSS_Feed_Parse(url, static_cast<int>(id), &result.items, &title);
        if (title != nullptr)
            Json_Dict_Add_Str(feed, "title", title);
        free(title);
        Json_Dict_Add_Bool(feed, "is-updating", 0);
        Json_Dict_Add_Int(feed, "last-update", now);
        if (timed_due)
            Json_Dict_Add_Int(feed, "last-auto-update", now);
        Json_Dict_Add_Int(feed, "error-code", rc);
        fetched[id] = result;
    }
    return fetched;
}

// Appends copies of the items of feed_id in list to out.
void Copy_Items_Of(json_object* list, long long feed_id, json_object* out) {
    const int count = Json_List_Length(list);
    for (int i = 0; i < count; ++i) {
        json_object* item = Json_List_Get(list, i);
        if (Json_Is_Dict(item) && RSS_Record_Number(item, "feed-id", -1) == feed_id)
            Json_List_Add(out, Json_Obj_Dup(item));
    }
}

struct Merge {
    std::map<long long, Fetch_Result>* fetched;
};

// Under the lock, on the store as it is now: a fetched feed that nobody changed meanwhile takes
// the fetch's keys and items; one edited meanwhile keeps its edit and its items (it is fetched
// again, being updating); items of feeds that are gone are dropped.
int Merge_Results(json_object* root, int, void* ctx) {
    auto& fetched = *static_cast<Merge*>(ctx)->fetched;
    static const char* const kKeys[] = {"last-auto-update", "is-updating", "last-update",
                                        "error-code", "title"};
    json_object* feeds = RSS_Store_List(root, RSS_KEY_FEEDS);
    json_object* stored_items = RSS_Store_List(root, RSS_KEY_ITEMS);
    json_object* items = Json_List_Init();
    if (items == nullptr)
        return -12;
    std::set<long long> seen;
    const int count = Json_List_Length(feeds);
    for (int i = 0; i < count; ++i) {
        json_object* feed = Json_List_Get(feeds, i);
        const long long id = RSS_Record_Number(feed, "id", -1);
        if (!Json_Is_Dict(feed) || !seen.insert(id).second)
            continue;
        auto result = fetched.find(id);
        if (result == fetched.end() || result->second.before != Json_To_String(feed)) {
            Copy_Items_Of(stored_items, id, items);
            continue;
        }
        for (const char* key : kKeys) {
            json_object* value = nullptr;
            if (Json_Dict_Find_Obj(result->second.outcome, key, &value))
                Json_Dict_Add_Obj(feed, key, Json_Obj_Dup(value));
        }
        Copy_Items_Of(result->second.items, id, items);
    }
    return Json_Dict_Add_List(root, RSS_KEY_ITEMS, items);
}

}  // namespace

void RSS_Fetch_Options(void* handle, const char* url, const char* user_agent,
                       size_t (*write)(void*, size_t, size_t, void*), void* data) {
    CURL* curl = static_cast<CURL*>(handle);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_AUTOREFERER, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 50L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip,deflate");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 55L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, data);
}

size_t Curl_Write_Data(void* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* buffer = static_cast<FeedBuffer*>(userdata);
    const size_t total = size * nmemb;
    const char* in = static_cast<const char*>(ptr);
    std::string chunk;
    chunk.reserve(total);
    for (size_t i = 0; i < total && in[i] != '\0'; ++i)
        if (in[i] != '\\')
            chunk += in[i];
    if (static_cast<size_t>(buffer->used) + chunk.size() > RSS_FEED_MAX_BYTES) {
        buffer->too_large = 1;
        return 0;  // stops the transfer
    }
    const uint32_t length = static_cast<uint32_t>(chunk.size());
    if (buffer->used + length >= buffer->capacity) {
        const uint32_t capacity = buffer->used + length + 1024;
        char* grown = static_cast<char*>(realloc(buffer->data, capacity));
        if (grown == nullptr)
            return 0;
        memset(grown + buffer->capacity, 0, capacity - buffer->capacity);
        buffer->data = grown;
        buffer->capacity = capacity;
    }
    memcpy(buffer->data + buffer->used, chunk.data(), length);
    buffer->used += length;
    return total;
}

int RSS_Feed_Parse(const char* url, int feed_id, json_object** items, char** title) {
    if (items == nullptr || title == nullptr)
        return -2;
    *items = nullptr;
    *title = nullptr;
    if (url == nullptr || *url == '\0')
        return -2;
    Buffer_Owner owner;
    owner.buffer.data = static_cast<char*>(calloc(kFirstCapacity, 1));
    if (owner.buffer.data == nullptr)
        return -2;
    owner.buffer.capacity = kFirstCapacity;
    Curl_Ptr curl(curl_easy_init());
    if (!curl)
        return -2;
    RSS_Fetch_Options(curl.get(), url, "Pelloran", Curl_Write_Data, &owner.buffer);
    const CURLcode code = curl_easy_perform(curl.get());
    const int rc = Fetch_Outcome(curl.get(), code, owner.buffer, feed_id, items, title);
    errno = 0;
    return rc;
}

void RSS_Module_Update(void) {
    json_object* root = nullptr;
    if (RSS_Store_Load(&root) != 0)
        return;
    std::map<long long, Fetch_Result> fetched = Fetch_Due_Feeds(root, time(nullptr));
    if (!fetched.empty()) {
        Merge merge{&fetched};
        RSS_Store_Edit(Merge_Results, &merge);
    }
    for (auto& [id, result] : fetched)
        Json_Free(result.items);
    Json_Free(root);
}
