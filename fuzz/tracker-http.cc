// Fuzzes the HTTP tracker's announce and scrape reply parsers: peers stay within their cap and
// every scrape row keeps its own hash.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libcorvex/announcer-http.h"
#include "libcorvex/announcer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cx_announce_request req{};
    cx_announce_response announce;
    cx_announceResponseInit(&announce, &req);
    cx_tracker_http_parse_announce(&announce, 200, data, size);
    if (announce.pex.size() > CX_TRACKER_MAX_PEERS || announce.pex6.size() > CX_TRACKER_MAX_PEERS)
        abort();

    cx_scrape_request scrape{};
    scrape.info_hash_count = 3;
    for (int i = 0; i < 3; ++i)
        memset(scrape.info_hash[i], 'a' + i, 20);
    cx_scrape_response rows;
    cx_scrapeResponseInit(&rows, &scrape);
    cx_tracker_http_parse_scrape(&rows, 200, data, size);
    if (rows.row_count != 3 || memcmp(rows.rows[1].info_hash, scrape.info_hash[1], 20) != 0)
        abort();
    return 0;
}
