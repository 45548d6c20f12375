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
// Fetches at once: in all, and of one owner, so that one user's slow or hanging feeds hold up
// only that user's other feeds.
constexpr size_t kFetchesInFlight = 16;
constexpr size_t kFetchesPerOwner = 4;
// How long one pass drives the fetches at most: the service daemon has more to do each second.
constexpr int kSliceMs = 1000;
// How long a feed reader in a child process may take, and the most it may hand back (a body of
// RSS_FEED_MAX_BYTES read into items, as JSON, stays far below).
constexpr int kReadSeconds = 10;
constexpr size_t kReplyMax = 64u << 20;

struct Buffer_Owner {
    FeedBuffer buffer{nullptr, 0, 0, 0};
    ~Buffer_Owner() { free(buffer.data); }
};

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

// A feed fetch that may last several passes.
struct Fetch {
    long long id = -1;
    std::string owner;
    std::string before;  // the feed record when the fetch began, to see edits made meanwhile
    bool timed_due = false;
    Curl_Ptr curl;
    Buffer_Owner body;
    bool done = false;
    CURLcode code = CURLE_OK;
};

// What one finished feed contributes to the merge.
struct Fetch_Result {
    std::string before;
    json_object* outcome;  // the keys the feed takes: is-updating, last-update, error-code...
    json_object* items;    // the fetched items, or NULL
};

// The service daemon's fetches, one multi handle for all; a pass runs at a time.
struct Fetcher {
    CURLM* multi = nullptr;
    std::vector<std::unique_ptr<Fetch>> fetches;
    size_t held_back = 0;  // due feeds the caps left for a later pass
    ~Fetcher() {
        for (auto& fetch : fetches)
            curl_multi_remove_handle(multi, fetch->curl.get());
        fetches.clear();
        if (multi != nullptr)
            curl_multi_cleanup(multi);
    }
};

Fetcher& The_Fetcher() {
    static Fetcher fetcher;
    return fetcher;
}

bool Fetching(const Fetcher& fetcher, long long id) {
    for (const auto& fetch : fetcher.fetches)
        if (fetch->id == id)
            return true;
    return false;
}

size_t Fetches_Of(const Fetcher& fetcher, const std::string& owner) {
    size_t count = 0;
    for (const auto& fetch : fetcher.fetches)
        count += fetch->owner == owner ? 1 : 0;
    return count;
}

// Starts the fetch of a due feed; one without an address ends at once.
void Start_Fetch(Fetcher& fetcher, json_object* feed, long long id, bool timed_due) {
    auto fetch = std::make_unique<Fetch>();
    fetch->id = id;
    fetch->before = Json_To_String(feed);
    fetch->timed_due = timed_due;
    const char* owner = nullptr;
    if (Json_Dict_Find_Str(feed, "owner", &owner))
        fetch->owner = owner;
    const char* url = nullptr;
    Json_Dict_Find_Str(feed, "url", &url);
    fetch->body.buffer.data = static_cast<char*>(calloc(kFirstCapacity, 1));
    fetch->curl.reset(curl_easy_init());
    if (url == nullptr || *url == '\0' || fetch->body.buffer.data == nullptr || !fetch->curl) {
        fetch->done = true;
        fetch->code = CURLE_FAILED_INIT;
    } else {
        fetch->body.buffer.capacity = kFirstCapacity;
        RSS_Fetch_Options(fetch->curl.get(), url, "Pelloran", Curl_Write_Data, &fetch->body.buffer);
        if (curl_multi_add_handle(fetcher.multi, fetch->curl.get()) != CURLM_OK) {
            fetch->done = true;
            fetch->code = CURLE_FAILED_INIT;
        }
    }
    fetcher.fetches.push_back(std::move(fetch));
}

// Starts the fetches of the loaded store's due feeds that are not being fetched yet, in file
// order, as far as the caps allow.
void Start_Due_Fetches(Fetcher& fetcher, json_object* root, time_t now) {
    fetcher.held_back = 0;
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
        if ((!timed_due && RSS_Record_Number(feed, "is-updating", 0) == 0) || Fetching(fetcher, id))
            continue;
        const char* owner = nullptr;
        Json_Dict_Find_Str(feed, "owner", &owner);
        if (fetcher.fetches.size() >= kFetchesInFlight ||
            Fetches_Of(fetcher, owner != nullptr ? owner : "") >= kFetchesPerOwner) {
            ++fetcher.held_back;
            continue;
        }
        Start_Fetch(fetcher, feed, id, timed_due);
    }
}

// Runs the transfers until all have ended or the slice is over; ended ones are marked done.
void Drive_Fetches(Fetcher& fetcher) {
    const long long end = Nas_Monotonic_Ms() + kSliceMs;
    for (;;) {
        int running = 0;
        curl_multi_perform(fetcher.multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(fetcher.multi, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            for (auto& fetch : fetcher.fetches)
                if (fetch->curl.get() == msg->easy_handle) {
                    fetch->done = true;
                    fetch->code = msg->data.result;
                }
            curl_multi_remove_handle(fetcher.multi, msg->easy_handle);
        }
        const long long remaining = end - Nas_Monotonic_Ms();
        if (running == 0 || remaining <= 0)
            return;
        curl_multi_poll(fetcher.multi, nullptr, 0, static_cast<int>(std::min(remaining, 100LL)),
                        nullptr);
    }
}

// The finished fetches read (each feed in a child process) into results by feed id, and taken
// off the list.
std::map<long long, Fetch_Result> Take_Finished(Fetcher& fetcher, time_t now) {
    std::map<long long, Fetch_Result> finished;
    for (auto at = fetcher.fetches.begin(); at != fetcher.fetches.end();) {
        Fetch& fetch = **at;
        if (!fetch.done) {
            ++at;
            continue;
        }
        json_object* items = nullptr;
        char* title = nullptr;
        const int rc = !fetch.curl ? -2
                                   : Fetch_Outcome(fetch.curl.get(), fetch.code, fetch.body.buffer,
                                                   static_cast<int>(fetch.id), &items, &title);
        json_object* outcome = Json_Dict_Init();
        if (outcome != nullptr) {
            if (title != nullptr)
                Json_Dict_Add_Str(outcome, "title", title);
            Json_Dict_Add_Bool(outcome, "is-updating", 0);
            Json_Dict_Add_Int(outcome, "last-update", now);
            if (fetch.timed_due)
                Json_Dict_Add_Int(outcome, "last-auto-update", now);
            Json_Dict_Add_Int(outcome, "error-code", rc);
            finished[fetch.id] = Fetch_Result{fetch.before, outcome, items};
        } else {
            Json_Free(items);
        }
        free(title);
        at = fetcher.fetches.erase(at);
    }
    return finished;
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
    Fetcher& fetcher = The_Fetcher();
    if (fetcher.multi == nullptr && (fetcher.multi = curl_multi_init()) == nullptr)
        return;
    json_object* root = nullptr;
    if (RSS_Store_Load(&root) != 0)
        return;
    Start_Due_Fetches(fetcher, root, time(nullptr));
    Json_Free(root);
    Drive_Fetches(fetcher);
    std::map<long long, Fetch_Result> finished = Take_Finished(fetcher, time(nullptr));
    if (!finished.empty()) {
        Merge merge{&finished};
        RSS_Store_Edit(Merge_Results, &merge);
    }
    for (auto& [id, result] : finished) {
        Json_Free(result.outcome);
        Json_Free(result.items);
    }
    errno = 0;
}

int RSS_Module_Fetching(void) {
    const Fetcher& fetcher = The_Fetcher();
    return static_cast<int>(fetcher.fetches.size() + fetcher.held_back);
}
