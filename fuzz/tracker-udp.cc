// Fuzzes the UDP tracker's reply parsers: a datagram read as an answer to an announce and to a
// scrape of three hashes; peers stay within their cap and rows keep their hashes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libcorvex/announcer-udp.h"
#include "libcorvex/announcer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t action = 0;
    uint32_t id = 0;
    if (!tau_parse_reply(data, size, &action, &id))
        return 0;
    cx_announce_request req{};
    cx_announce_response announce;
    cx_announceResponseInit(&announce, &req);
    for (const cx_address_type family : {CX_AF_INET, CX_AF_INET6}) {
        cx_announceResponseInit(&announce, &req);
        tau_parse_announce_reply(&announce, action, data + 8, size - 8, family);
        if (announce.pex.size() + announce.pex6.size() > CX_TRACKER_MAX_PEERS)
            abort();
    }
    cx_scrape_request scrape{};
    scrape.info_hash_count = 3;
    for (int i = 0; i < 3; ++i)
        memset(scrape.info_hash[i], 'a' + i, 20);
    cx_scrape_response rows;
    cx_scrapeResponseInit(&rows, &scrape);
    tau_parse_scrape_reply(&rows, action, data + 8, size - 8);
    if (rows.row_count != 3 || rows.rows[2].info_hash[0] != 'c')
        abort();
    return 0;
}
