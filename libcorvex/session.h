#pragma once
// The torrent session: root of the engine. The record holds what the engine's modules share
// through it; the session's own life cycle, settings and statistics live beside it.
#include <stdint.h>

#include "libcorvex/bandwidth.h"
#include "libcorvex/net.h"

struct event;
struct event_base;
struct evdns_base;
struct cx_event_handle;
struct cx_fdInfo;

enum { CX_SESSION_MAGIC_NUMBER = 3845 };

// A listening socket of the peer port.
typedef struct cx_bindinfo {
    int socket;  // -1 when closed
    cx_address addr;
    struct event* ev;
} cx_bindinfo;

typedef struct cx_session {
    struct cx_fdInfo* fdInfo;  // open files and peer sockets, made on first use
    int magicNumber;
    struct event_base* event_base;
    struct evdns_base* evdns_base;
    // The event-thread handle; set by the event thread once it runs and cleared when it ends,
    // so it is read and written atomically.
    struct cx_event_handle* events;
    uint16_t peerLimit;
    uint16_t peerLimitPerTorrent;
    cx_bandwidth bandwidth;  // root of the bandwidth tree
    cx_bindinfo* public_ipv4;
    cx_bindinfo* public_ipv6;
} cx_session;

static inline bool cx_isSession(const cx_session* session) {
    return session != nullptr && session->magicNumber == CX_SESSION_MAGIC_NUMBER;
}

// The bind address of IPv4 (family CX_AF_INET) or IPv6 (CX_AF_INET6); NULL for another family or
// when unset. *is_default_value (may be NULL) tells whether it is the wildcard address.
const cx_address* cx_sessionGetPublicAddress(const cx_session* session, int family,
                                             bool* is_default_value);
