#pragma once
// UDP trackers: one state record per tracker endpoint (host and port) with its DNS result, its
// connection id and its queues of pending announces and scrapes, sent and received through the
// session's shared UDP sockets. Event thread only.
#include <stddef.h>
#include <stdint.h>

#include "libcorvex/announcer.h"

struct cx_session;

typedef struct cx_announcer_udp cx_announcer_udp;

enum {
    TAU_CONNECTION_TTL_SECS = 60,
    TAU_REQUEST_TTL = 60,
    TAU_DNS_TTL_SECS = 3600,
    TAU_SHUTDOWN_GRACE_SECS = 3
};

typedef enum {
    TAU_ACTION_CONNECT = 0,
    TAU_ACTION_ANNOUNCE = 1,
    TAU_ACTION_SCRAPE = 2,
    TAU_ACTION_ERROR = 3
} tau_action_t;

// Queues the request on its tracker's record and runs that tracker's upkeep. response_func may
// be NULL ("stopped" announces nobody waits for): the request is then dropped once sent.
void cx_tracker_udp_announce(struct cx_session* session, const cx_announce_request* request,
                             cx_announce_response_func response_func, void* user_data);
void cx_tracker_udp_scrape(struct cx_session* session, const cx_scrape_request* request,
                           cx_scrape_response_func response_func, void* user_data);
// Runs every tracker's upkeep.
void cx_tracker_udp_upkeep(struct cx_session* session);
// True when no tracker has a pending announce or scrape.
bool cx_tracker_udp_is_idle(const struct cx_session* session);
// Gives the trackers a short grace to send their queued "stopped" announces.
void cx_tracker_udp_start_shutdown(struct cx_session* session);
// Frees every tracker record with its pending requests (no callbacks).
void cx_tracker_udp_close(struct cx_session* session);
// True when the datagram answered one of our pending requests and was consumed. family is that
// of the socket the datagram came on (AF_INET or AF_INET6): it sets the size of peer entries.
bool tau_handle_message(struct cx_session* session, const uint8_t* msg, size_t msglen, int family);

// A reply datagram's action and transaction id; false when its length does not fit its action.
bool tau_parse_reply(const uint8_t* msg, size_t len, uint32_t* action, uint32_t* transaction_id);
// The body of a reply (after action and transaction id) to an announce or a scrape into its
// response: the counts and peers (entries of peer_type's size, into pex or pex6) or rows, else
// the error text.
void tau_parse_announce_reply(cx_announce_response* response, uint32_t action, const uint8_t* body,
                              size_t len, cx_address_type peer_type);
void tau_parse_scrape_reply(cx_scrape_response* response, uint32_t action, const uint8_t* body,
                            size_t len);

// For tests: the number of tracker records.
size_t cx_tracker_udp_tracker_count(const struct cx_session* session);
