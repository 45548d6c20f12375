#pragma once
// The HTTP tracker protocol: the announcer's requests as HTTP(S) GET requests run on the web
// client thread, and the trackers' bencoded replies (compact IPv4 and IPv6 peers or a list of
// peer dictionaries, multiscrape rows) parsed into responses for the announcer's callback.
// It keeps no state between requests.
#include <stddef.h>

#include <string>

#include "libcorvex/announcer.h"

struct cx_session;

// Queues the announce; response_func (may be NULL, for "stopped" announces nobody waits for)
// later runs on the event thread. A request that cannot be queued is answered at once as not
// connected. The request stays the caller's.
void cx_tracker_http_announce(struct cx_session* session, const cx_announce_request* request,
                              cx_announce_response_func response_func, void* user_data);
void cx_tracker_http_scrape(struct cx_session* session, const cx_scrape_request* request,
                            cx_scrape_response_func response_func, void* user_data);

// The announce URL of a request. ipv6 (16 bytes, may be NULL) is the host's global address.
std::string cx_tracker_http_announce_url(const cx_announce_request* request, bool requireCrypto,
                                         const unsigned char* ipv6);
std::string cx_tracker_http_scrape_url(const cx_scrape_request* request);

// A reply's status code and body into a response preset by cx_announceResponseInit /
// cx_scrapeResponseInit. A status other than 200, and a 200 whose body is not a bencoded
// dictionary, are errors (errmsg).
void cx_tracker_http_parse_announce(cx_announce_response* response, long code, const void* body,
                                    size_t len);
void cx_tracker_http_parse_scrape(cx_scrape_response* response, long code, const void* body,
                                  size_t len);
