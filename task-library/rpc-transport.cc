#include "task-library/rpc-transport.h"

#include <curl/curl.h>
#include <event2/buffer.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "libcorvex/variant-interface.h"
#include "nas/owner.h"
#include "nas/root.h"
#include "task-library/corvexd-interface.h"
#include "task-library/curl-ptr.h"
#include "task-library/rpc-reply.h"

char* g_pszSessionId = nullptr;

namespace {

const char kUrl[] = "http://" CX_RPC_HOST ":9999" CX_RPC_PATH;
static_assert(CX_RPC_PORT == 9999, "the URL spells the port");
const char kCredentials[] = "rpcoperator1:q7Lm2";
const char kUserAgent[] = "Pelloran";
const char kSessionPrefix[] = CX_RPC_SESSION_HEADER ": ";
const long kTimeoutSeconds = 60;
const long kBlocklistTimeoutSeconds = 300;

// The id last read from or written to the saved file, so an unchanged id is not written again.
std::string g_savedSessionId;

struct Evbuffer_Deleter {
    void operator()(evbuffer* b) const { evbuffer_free(b); }
};

void Free_Request(cx_benc** request) {
    if (*request != nullptr) {
        cx_bencFree(*request);
        free(*request);
        *request = nullptr;
    }
}

bool Is_Header_Safe_Id(std::string_view id) {
    if (id.empty() || id.size() > CX_RPC_MAX_SESSION_ID)
        return false;
    for (const char ch : id) {
        if (ch < 0x21 || ch > 0x7e)
            return false;
    }
    return true;
}

void Store_Session_Id(std::string_view id) {
    if (!Is_Header_Safe_Id(id))
        return;
    char* copy = strndup(id.data(), id.size());
    if (copy == nullptr)
        return;
    free(g_pszSessionId);
    g_pszSessionId = copy;
}

bool Ensure_Curl_Initialised() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    return rc == CURLE_OK;
}

// The saved id is only a header value: taken from a regular file of this process's user that
// no one else can write, never through a link, and only when it could be an id at all.
void Load_Saved_Session_Id() {
    g_savedSessionId.clear();
    const std::string path = Nas_Path(CX_RPC_SESSION_FILE);
    const Unique_Fd file{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    struct stat st {};
    if (file.get() < 0 || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return;
    char text[CX_RPC_MAX_SESSION_ID + 1];
    const ssize_t got = read(file.get(), text, sizeof text);
    if (got <= 0 || got > CX_RPC_MAX_SESSION_ID)
        return;
    const std::string_view id(text, static_cast<size_t>(got));
    if (!Is_Header_Safe_Id(id))
        return;
    Store_Session_Id(id);
    g_savedSessionId.assign(id);
}

// Replaces the saved id through a new file of mode 0600 renamed over the old one. Losing it
// costs only one 409 in the next process, so nothing is synced and failures pass silently.
void Save_Session_Id() {
    if (g_pszSessionId == nullptr || g_savedSessionId == g_pszSessionId)
        return;
    const std::string path = Nas_Path(CX_RPC_SESSION_FILE);
    std::string temp = path + ".XXXXXX";
    const Unique_Fd file{mkostemp(temp.data(), O_CLOEXEC)};
    if (file.get() < 0)
        return;
    const size_t length = strlen(g_pszSessionId);
    if (fchmod(file.get(), 0600) != 0 ||
        write(file.get(), g_pszSessionId, length) != static_cast<ssize_t>(length) ||
        rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return;
    }
    g_savedSessionId = g_pszSessionId;
}

enum class Outcome { Failed, Resend, Answered };

// One HTTP exchange of the JSON text. On Answered, *converted is the conversion's result.
Outcome Post_Once(const std::string& json, bool long_timeout, int* converted) {
    std::unique_ptr<evbuffer, Evbuffer_Deleter> body(evbuffer_new());
    Curl_Ptr curl(curl_easy_init());
    if (!body || !curl)
        return Outcome::Failed;
    Curl_Slist_Ptr headers;
    if (g_pszSessionId != nullptr) {
        const std::string line = std::string(kSessionPrefix) + g_pszSessionId;
        headers.reset(curl_slist_append(nullptr, line.c_str()));
        if (!headers)
            return Outcome::Failed;
    }
    CURL* c = curl.get();
    const bool set_ok =
        curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Cx_Write_Func) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEDATA, body.get()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Cx_Parse_Response_Header) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
        // The daemon knows only Basic: the credentials go with the first request instead of
        // after a probe for the scheme.
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_USERPWD, kCredentials) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_URL, kUrl) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size())) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, json.c_str()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_TIMEOUT,
                         long_timeout ? kBlocklistTimeoutSeconds : kTimeoutSeconds) == CURLE_OK &&
        // The daemon is on the loopback address: never through a proxy from the environment,
        // never anywhere a redirect points, never a signal for the time-out.
        curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    if (!set_ok || curl_easy_perform(c) != CURLE_OK)
        return Outcome::Failed;
    long status = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
        return Outcome::Failed;
    if (status == 409)
        return Outcome::Resend;
    if (status != 200)
        return Outcome::Failed;
    const size_t length = evbuffer_get_length(body.get());
    const char* text = reinterpret_cast<const char*>(evbuffer_pullup(body.get(), -1));
    *converted = Cx_Response_Handle(text != nullptr ? text : "", length);
    return Outcome::Answered;
}

}  // namespace

size_t Cx_Write_Func(void* data, size_t size, size_t count, void* buffer) {
    const size_t bytes = size * count;
    evbuffer* body = static_cast<evbuffer*>(buffer);
    if (evbuffer_get_length(body) + bytes > static_cast<size_t>(CX_RPC_MAX_REPLY_BYTES))
        return 0;
    if (evbuffer_add(body, data, bytes) != 0)
        return 0;
    return bytes;
}

size_t Cx_Parse_Response_Header(char* line, size_t size, size_t count, void*) {
    const size_t bytes = size * count;
    const std::string_view text(line, bytes);
    const std::string_view prefix(kSessionPrefix);
    if (text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix) {
        const std::string_view rest = text.substr(prefix.size());
        const size_t end = rest.find_first_of(" \t\r\n\v\f");
        Store_Session_Id(rest.substr(0, end));
    }
    return bytes;
}

int Cx_Rpc_Submit(cx_benc** request) {
    if (request == nullptr)
        return 1;
    int result = 1;
    if (g_pszSessionId == nullptr)
        Load_Saved_Session_Id();
    if (*request != nullptr && Ensure_Curl_Initialised()) {
        int length = 0;
        Text_Ptr json(cx_bencToStr(*request, CX_FMT_JSON_LEAN, &length));
        const char* method = nullptr;
        const bool long_timeout = cx_bencDictFindStr(*request, "method", &method) &&
                                  strcmp(method, "blocklist-update") == 0;
        if (json) {
            const std::string text(json.get(), static_cast<size_t>(length));
            for (int sent = 0; sent <= CX_RPC_MAX_RESENDS; ++sent) {
                int converted = 1;
                const Outcome outcome = Post_Once(text, long_timeout, &converted);
                if (outcome == Outcome::Resend)
                    continue;
                if (outcome == Outcome::Answered)
                    result = converted;
                break;
            }
        }
    }
    Save_Session_Id();
    // A call that got no reply must not leave the previous call's reply to its caller.
    if (result == 1)
        Cx_Response_Reset();
    Free_Request(request);
    return result;
}
