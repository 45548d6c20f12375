#pragma once
// UDP trackers: one state record per tracker endpoint with its connection id and its queues of
// pending announces and scrapes, sent and received through the session's shared UDP sockets.
// For now no request is ever queued, so the state stays empty and always idle.
#include <stddef.h>
#include <stdint.h>

struct cx_session;

typedef struct cx_announcer_udp cx_announcer_udp;

// Runs every tracker's upkeep.
void cx_tracker_udp_upkeep(struct cx_session* session);
// True when no tracker has a pending announce or scrape.
bool cx_tracker_udp_is_idle(const struct cx_session* session);
// Gives the trackers a short grace to send their queued "stopped" announces.
void cx_tracker_udp_start_shutdown(struct cx_session* session);
// Frees every tracker record with its pending requests (no callbacks).
void cx_tracker_udp_close(struct cx_session* session);
// True when the datagram answered one of our pending requests and was consumed.
bool tau_handle_message(struct cx_session* session, const uint8_t* msg, size_t msglen);
