/*
 * Talks to a tracker over HTTP: it builds the announce or scrape URL, starts the web request and
 * turns the bencoded reply into a response for the caller. Each request has a heap block that
 * holds the response being filled and the caller's function; it travels through cx_webRun() as an
 * untyped pointer, and the done function takes it over and frees it. Replies go through one shared
 * reader that sets an error text or passes the dictionary to the announce or scrape parser. Fields
 * a reply does not give as a usable integer keep the values set when the response was initialised.
 */
#include "libcorvex/announcer-http.h"

#include <event2/buffer.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "libcorvex/bencode.h"
#include "libcorvex/log.h"
#include "libcorvex/net.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"
#include "libcorvex/web.h"

namespace {

// A 200 reply that is not a dictionary is no answer: reporting it as an error lets the
// announcer move to the next tracker and back off, instead of taking it as "no peers".
constexpr const char* kNotADictionary = "Tracker gave a reply that is not a bencoded dictionary";

// Created by cx_tracker_http_announce() and owned by onAnnounceDone() once the request is handed
// over. The log name is copied so that it does not depend on the caller's request, which may be
// gone when the reply arrives.
struct AnnounceData {
    cx_announce_response response;
    cx_announce_response_func response_func;
    void* user_data;
    char log_name[128];
};

struct ScrapeData {
    cx_scrape_response response;
    cx_scrape_response_func response_func;
    void* user_data;
    char log_name[128];
};

// Appends text escaped so that no byte of it can end or split a query value.
void appendEscaped(std::string& out, const char* text) {
    // If a buffer or the escaped text cannot be had, out keeps what it held and the parameter is
    // left with an empty value.
    evbuffer* buf = evbuffer_new();
    if (buf == nullptr)
        return;
    cx_http_escape(buf, text, -1, true);
    char* escaped = evbuffer_free_to_str(buf);
    if (escaped != nullptr)
        out += escaped;
    cx_free(escaped);
}

// The attribute lets the compiler check the arguments against the format, which is the second
// parameter. If formatting fails, nothing is appended.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char* text = cx_strdup_vprintf(fmt, args);
    va_end(args);
    if (text != nullptr)
        out += text;
    cx_free(text);
}

std::string escapedHash(const uint8_t* hash) {
    // Room for 20 bytes written as three characters each, such as %1F, and the final NUL: 20 * 3 +
    // 1 = 61.
    char escaped[61];
    cx_http_escape_sha1(escaped, hash);
    return escaped;
}

char querySeparator(const std::string& url) {
    // A tracker URL may already carry a query of its own, which then has to be continued with "&".
    return url.find('?') == std::string::npos ? '?' : '&';
}

std::string httpErrorText(long code) {
    char* text =
        cx_strdup_printf(cx_strip_positional_args("Tracker gave HTTP response code %1$ld (%2$s)"),
                         code, cx_webGetResponseStr(code));
    std::string result = text != nullptr ? text : "";
    cx_free(text);
    return result;
}

// An integer value of the dictionary that fits an int.
bool findInt(cx_benc* dict, const char* key, int* setme) {
    // On a missing key or a value outside int, *setme is left as it was, so the caller's default
    // survives. An interval of 4294967296 is ignored instead of being cut down to 0.
    int64_t value = 0;
    if (!cx_bencDictFindInt(dict, key, &value) || value < INT_MIN || value > INT_MAX)
        return false;
    *setme = static_cast<int>(value);
    return true;
}

bool findRaw(cx_benc* dict, const char* key, const uint8_t** raw, size_t* len) {
    cx_benc* value = cx_bencDictFind(dict, key);
    return value != nullptr && cx_bencIsString(value) && cx_bencGetRaw(value, raw, len);
}

std::string findText(cx_benc* dict, const char* key) {
    const uint8_t* raw = nullptr;
    size_t len = 0;
    // A missing key and one that is not a string both give an empty text. The length is passed on,
    // so a NUL inside the value does not cut it short.
    if (!findRaw(dict, key, &raw, &len))
        return {};
    return std::string(reinterpret_cast<const char*>(raw), len);
}

// The dictionary model: {"ip": text, "port": int} entries; others are skipped.
void listToPex(cx_benc* list, std::vector<cx_pex>& pex) {
    const size_t n = cx_bencListSize(list);
    for (size_t i = 0; i < n && pex.size() < CX_TRACKER_MAX_PEERS; ++i) {
        cx_benc* entry = cx_bencListChild(list, i);
        const char* ip = nullptr;
        int64_t port = -1;
        cx_pex p{};
        // The order of the tests matters: ip and port are used only after the lookup that sets
        // them has succeeded. A port such as 65536 is dropped here, before the cast to 16 bits
        // could turn it into 0.
        if (!cx_bencIsDict(entry) || !cx_bencDictFindStr(entry, "ip", &ip) ||
            !cx_address_from_string(&p.addr, ip) || !cx_bencDictFindInt(entry, "port", &port) ||
            port < 0 || port > 65535)
            continue;
        // Stored in network byte order, and the validity check below gets it in that form.
        p.port = htons(static_cast<uint16_t>(port));
        if (cx_address_is_valid_for_peers(&p.addr, p.port))
            pex.push_back(p);
    }
}

void parseAnnounceDict(cx_announce_response* response, cx_benc* dict) {
    // A failure reason does not end the parsing; the other fields are read as well. Both texts
    // become empty when the reply lacks them.
    response->errmsg = findText(dict, "failure reason");
    response->warning = findText(dict, "warning message");
    findInt(dict, "interval", &response->interval);
    findInt(dict, "min interval", &response->min_interval);
    response->tracker_id_str = findText(dict, "tracker id");
    findInt(dict, "complete", &response->seeders);
    findInt(dict, "incomplete", &response->leechers);
    findInt(dict, "downloaded", &response->downloads);
    const uint8_t* raw = nullptr;
    size_t len = 0;
    if (findRaw(dict, "peers6", &raw, &len))
        response->pex6 = cx_trackerCompactToPex(raw, len, CX_AF_INET6);
    cx_benc* list = nullptr;
    // The type of "peers" decides the format: a string holds packed addresses, a list holds one
    // dictionary per peer. The request asks for the packed form with compact=1, but a tracker may
    // answer with either.
    if (findRaw(dict, "peers", &raw, &len))
        response->pex = cx_trackerCompactToPex(raw, len, CX_AF_INET);
    else if (cx_bencDictFindList(dict, "peers", &list))
        listToPex(list, response->pex);
}

// The row of a key of exactly 20 bytes: a shorter or longer key names no torrent of ours.
cx_scrape_response_row* rowOfKey(cx_scrape_response* response, cx_benc* key) {
    const uint8_t* raw = nullptr;
    size_t len = 0;
    if (!cx_bencGetRaw(key, &raw, &len) || len != 20)
        return nullptr;
    // If two rows have the same hash, only the first one is found.
    for (int i = 0; i < response->row_count; ++i)
        if (memcmp(response->rows[i].info_hash, raw, 20) == 0)
            return &response->rows[i];
    return nullptr;
}

void parseScrapeDict(cx_scrape_response* response, cx_benc* dict) {
    response->errmsg = findText(dict, "failure reason");
    cx_benc* flags = nullptr;
    if (cx_bencDictFindDict(dict, "flags", &flags))
        findInt(flags, "min_request_interval", &response->min_request_interval);
    cx_benc* files = nullptr;
    if (!cx_bencDictFindDict(dict, "files", &files))
        return;
    // Keys are read raw: a 20-byte hash may hold any byte, a NUL included.
    for (size_t i = 0; 2 * i + 1 < files->val.l.count; ++i) {
        cx_scrape_response_row* row = rowOfKey(response, &files->val.l.vals[2 * i]);
        cx_benc* stats = &files->val.l.vals[2 * i + 1];
        // Torrents that were not asked for are skipped, and their numbers do not reach the
        // response.
        if (row == nullptr || !cx_bencIsDict(stats))
            continue;
        findInt(stats, "complete", &row->seeders);
        findInt(stats, "incomplete", &row->leechers);
        findInt(stats, "downloaded", &row->downloads);
        findInt(stats, "downloaders", &row->downloaders);
    }
}

// Hands the reply's dictionary to parse, or sets the error text of a reply that has none.
template <typename Parse>
void readReply(long code, const void* body, size_t len, std::string* errmsg, Parse parse) {
    // Checked before the body is touched: a request that never started arrives with code 0 and a
    // null body, and ends here with an error text.
    if (code != 200) {
        *errmsg = httpErrorText(code);
        return;
    }
    cx_benc top;
    if (cx_bencLoad(body, len, &top, nullptr) != 0) {
        *errmsg = kNotADictionary;
        return;
    }
    if (cx_bencIsDict(&top))
        parse(&top);
    else
        *errmsg = kNotADictionary;
    // The tree is released as soon as parse returns, so parse has to copy whatever the response
    // keeps.
    cx_bencFree(&top);
}

// The reply as JSON on standard error, for CX_CURL_VERBOSE.
void dumpReply(const char* what, const void* body, size_t len) {
    if (getenv("CX_CURL_VERBOSE") == nullptr)
        return;
    // Decodes the body a second time, apart from the real parsing, so that the output cannot
    // affect the response. This costs something only when the variable is set.
    cx_benc top;
    if (cx_bencLoad(body, len, &top, nullptr) != 0) {
        fprintf(stderr, "%s response was not in benc format\n", what);
        return;
    }
    char* json = cx_bencToStr(&top, CX_FMT_JSON, nullptr);
    fprintf(stderr, "%s response:\n< %s\n", what, json != nullptr ? json : "");
    cx_free(json);
    cx_bencFree(&top);
}

void onAnnounceDone(cx_session* /*session*/, bool did_connect, bool did_timeout, long code,
                    const void* body, size_t len, void* vdata) {
    // Takes ownership, so this function must run exactly once per request. The response is freed
    // on return, after response_func has run; a receiver that needs it longer has to copy it.
    std::unique_ptr<AnnounceData> data(static_cast<AnnounceData*>(vdata));
    cx_announce_response* response = &data->response;
    response->did_connect = did_connect;
    response->did_timeout = did_timeout;
    cx_deep(data->log_name, "Got announce response");
    if (code == 200)
        dumpReply("Announce", body, len);
    cx_tracker_http_parse_announce(response, code, body, len);
    cx_deep(data->log_name, "got %zu IPv4 and %zu IPv6 peers", response->pex.size(),
            response->pex6.size());
    if (data->response_func != nullptr)
        data->response_func(response, data->user_data);
}

void onScrapeDone(cx_session* /*session*/, bool did_connect, bool did_timeout, long code,
                  const void* body, size_t len, void* vdata) {
    // The same ownership rule as in onAnnounceDone() applies: the block lives until the caller's
    // function has returned.
    std::unique_ptr<ScrapeData> data(static_cast<ScrapeData*>(vdata));
    cx_scrape_response* response = &data->response;
    response->did_connect = did_connect;
    response->did_timeout = did_timeout;
    cx_deep(data->log_name, "Got scrape response for \"%s\"", response->url.c_str());
    if (code == 200)
        dumpReply("Scrape", body, len);
    cx_tracker_http_parse_scrape(response, code, body, len);
    if (data->response_func != nullptr)
        data->response_func(response, data->user_data);
}

}  // namespace

std::string cx_tracker_http_announce_url(const cx_announce_request* req, bool requireCrypto,
                                         const unsigned char* ipv6) {
    std::string url = req->url;
    // The peer id is copied into a string of 20 bytes to give it a terminator. The temporaries
    // behind the c_str() calls live until the end of this statement, which is long enough for
    // appendf().
    appendf(url,
            "%cinfo_hash=%s&peer_id=%.20s&port=%d&uploaded=%lu&downloaded=%lu&left=%lu"
            "&numwant=%d&key=%x&compact=1&supportcrypto=1",
            querySeparator(req->url), escapedHash(req->info_hash).c_str(),
            std::string(reinterpret_cast<const char*>(req->peer_id), 20).c_str(), req->port,
            static_cast<unsigned long>(req->up), static_cast<unsigned long>(req->down),
            static_cast<unsigned long>(req->leftUntilComplete), req->numwant,
            static_cast<unsigned>(req->key));
    if (requireCrypto)
        url += "&requirecrypto=1";
    if (req->corrupt != 0)
        appendf(url, "&corrupt=%lu", static_cast<unsigned long>(req->corrupt));
    const char* event = cx_announce_event_get_string(req->event);
    if (*event != '\0') {
        if (req->partial_seed && req->event != CX_ANNOUNCE_EVENT_STOPPED)
            event = "paused";
        appendf(url, "&event=%s", event);
    }
    // The tracker's own text: escaped, so that a "&" in it cannot add a parameter.
    if (!req->tracker_id_str.empty()) {
        url += "&trackerid=";
        appendEscaped(url, req->tracker_id_str.c_str());
    }
    // ipv6 points to the 16 raw bytes of an address, or is null when there is none to report. If
    // the address cannot be written as text, the parameter is left out.
    if (ipv6 != nullptr) {
        cx_address addr{};
        addr.type = CX_AF_INET6;
        memcpy(&addr.addr.addr6, ipv6, 16);
        char text[CX_INET6_ADDRSTRLEN];
        if (cx_address_to_string_with_buf(&addr, text, sizeof(text)) != nullptr) {
            url += "&ipv6=";
            appendEscaped(url, text);
        }
    }
    return url;
}

std::string cx_tracker_http_scrape_url(const cx_scrape_request* req) {
    std::string url = req->url;
    char separator = querySeparator(req->url);
    // Hashes beyond CX_MULTISCRAPE_MAX are not sent. With two hashes and no query in the URL the
    // result ends in "?info_hash=...&info_hash=...".
    for (int i = 0; i < req->info_hash_count && i < CX_MULTISCRAPE_MAX; ++i) {
        appendf(url, "%cinfo_hash=%s", separator, escapedHash(req->info_hash[i]).c_str());
        separator = '&';
    }
    return url;
}

void cx_tracker_http_parse_announce(cx_announce_response* response, long code, const void* body,
                                    size_t len) {
    // When there is no dictionary to read, only errmsg is written and the other fields stay as
    // they were.
    readReply(code, body, len, &response->errmsg,
              [response](cx_benc* dict) { parseAnnounceDict(response, dict); });
}

void cx_tracker_http_parse_scrape(cx_scrape_response* response, long code, const void* body,
                                  size_t len) {
    readReply(code, body, len, &response->errmsg,
              [response](cx_benc* dict) { parseScrapeDict(response, dict); });
}

void cx_tracker_http_announce(cx_session* session, const cx_announce_request* request,
                              cx_announce_response_func response_func, void* user_data) {
    // The braces zero the whole block before the fields are set. Once cx_webRun() accepts it, the
    // block belongs to onAnnounceDone() and must not be used here any more.
    auto* data = new AnnounceData{};
    cx_announceResponseInit(&data->response, request);
    data->response_func = response_func;
    data->user_data = user_data;
    cx_strlcpy(data->log_name, request->log_name, sizeof(data->log_name));
    const std::string url = cx_tracker_http_announce_url(
        request, cx_sessionGetEncryption(session) == CX_ENCRYPTION_REQUIRED, cx_globalIPv6());
    cx_deep(data->log_name, "Sending announce to libcurl: \"%s\"", url.c_str());
    // Without a web thread the done function would never run and the caller would wait for
    // ever (holding a request slot): answer at once as not connected.
    if (cx_webRun(session, url.c_str(), nullptr, nullptr, onAnnounceDone, data) == nullptr)
        onAnnounceDone(session, false, false, 0, nullptr, 0, data);
}

void cx_tracker_http_scrape(cx_session* session, const cx_scrape_request* request,
                            cx_scrape_response_func response_func, void* user_data) {
    auto* data = new ScrapeData{};
    cx_scrapeResponseInit(&data->response, request);
    data->response_func = response_func;
    data->user_data = user_data;
    cx_strlcpy(data->log_name, request->log_name, sizeof(data->log_name));
    const std::string url = cx_tracker_http_scrape_url(request);
    cx_deep(data->log_name, "Sending scrape to libcurl: \"%s\"", url.c_str());
    // If the request cannot be started, response_func runs inside this call, before it returns. A
    // caller must be ready for that, for instance by finishing its own bookkeeping first.
    if (cx_webRun(session, url.c_str(), nullptr, nullptr, onScrapeDone, data) == nullptr)
        onScrapeDone(session, false, false, 0, nullptr, 0, data);
}
