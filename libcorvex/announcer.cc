#include "libcorvex/announcer.h"

#include <string.h>

#include <algorithm>

#include "libcorvex/announcer-udp.h"
#include "libcorvex/crypto.h"
#include "libcorvex/session.h"

struct cx_announcer {
    cx_session* session;
    int slotsAvailable;
    int key;  // sent with every announce
};

void cx_announcerInit(cx_session* session) {
    session->announcer =
        new cx_announcer{session, MAX_CONCURRENT_TASKS, cx_cryptoRandInt(2147483647)};
}

void cx_announcerClose(cx_session* session) {
    cx_tracker_udp_start_shutdown(session);
    delete session->announcer;
    session->announcer = nullptr;
}

// ---- records shared with the tracker protocols
// ----------------------------------------------------

std::vector<cx_pex> cx_trackerCompactToPex(const uint8_t* bytes, size_t len, cx_address_type type) {
    const size_t addrLen = type == CX_AF_INET ? 4 : 16;
    const size_t entryLen = addrLen + 2;
    std::vector<cx_pex> pex;
    for (size_t at = 0; at + entryLen <= len && pex.size() < CX_TRACKER_MAX_PEERS; at += entryLen) {
        cx_pex p{};
        p.addr.type = type;
        if (type == CX_AF_INET)
            memcpy(&p.addr.addr.addr4, bytes + at, addrLen);
        else
            memcpy(&p.addr.addr.addr6, bytes + at, addrLen);
        memcpy(&p.port, bytes + at + addrLen, 2);
        pex.push_back(p);
    }
    return pex;
}

const char* cx_announce_event_get_string(cx_announce_event e) {
    switch (e) {
        case CX_ANNOUNCE_EVENT_COMPLETED:
            return "completed";
        case CX_ANNOUNCE_EVENT_STARTED:
            return "started";
        case CX_ANNOUNCE_EVENT_STOPPED:
            return "stopped";
        default:
            return "";
    }
}

void cx_announceResponseInit(cx_announce_response* response, const cx_announce_request* request) {
    *response = cx_announce_response{};
    memcpy(response->info_hash, request->info_hash, 20);
    response->seeders = -1;
    response->leechers = -1;
    response->downloads = -1;
}

void cx_scrapeResponseInit(cx_scrape_response* response, const cx_scrape_request* request) {
    *response = cx_scrape_response{};
    response->url = request->url;
    response->row_count = std::clamp(request->info_hash_count, 0, int{CX_MULTISCRAPE_MAX});
    for (int i = 0; i < response->row_count; ++i) {
        cx_scrape_response_row& row = response->rows[i];
        memcpy(row.info_hash, request->info_hash[i], 20);
        row.seeders = -1;
        row.leechers = -1;
        row.downloads = -1;
        row.downloaders = 0;
    }
}
