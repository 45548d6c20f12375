#pragma once
// The DHT node: one per process, a routing table per address family over one 160-bit id,
// searches for info hashes with their announces, the peers others announce to us and the tokens
// that make such announces valid. Not thread-safe: every call runs on the session's event thread.
#include <stddef.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>

struct sockaddr_in;
struct sockaddr_in6;

enum {
    DHT_EVENT_NONE = 0,
    DHT_EVENT_VALUES = 1,
    DHT_EVENT_VALUES6 = 2,
    DHT_EVENT_SEARCH_DONE = 3,
    DHT_EVENT_SEARCH_DONE6 = 4
};

enum {
    DHT_MAX_BLACKLISTED = 10,
    SEARCH_NODES = 14,
    DHT_MAX_SEARCHES = 1024,
    DHT_SEARCH_EXPIRE_TIME = 62 * 60,
    DHT_MAX_HASHES = 16384,
    DHT_MAX_PEERS = 2048,
    TOKEN_SIZE = 8,
    MAX_TOKEN_BUCKET_TOKENS = 400
};

// Events of searches: values are compact peers (6 or 18 bytes each); done events carry none.
typedef void dht_callback_t(void* closure, int event, const unsigned char* info_hash,
                            const void* data, size_t data_len);

// Where debug lines go; null keeps the node silent.
extern FILE* dht_debug;

// Starts the node on the IPv4 and IPv6 sockets (-1 for none) with a 20-byte id and an optional
// 4-byte version: 1, or -1 (EBUSY when it runs already).
int dht_init(int s, int s6, const unsigned char* id, const unsigned char* v);
// 1, or -1 with EINVAL when not running.
int dht_uninit(void);
// Handles one datagram (buflen > 0; buf[buflen] must be 0) and the periodic work that is due;
// *tosleep is the number of seconds until the next call. 1, or -1 with errno.
int dht_periodic(const void* buf, size_t buflen, const struct sockaddr* from, int fromlen,
                 time_t* tosleep, dht_callback_t* callback, void* closure);
// Good, dubious, cached and incoming counts of a family (any pointer may be null); good+dubious.
int dht_nodes(int af, int* good_return, int* dubious_return, int* cached_return,
              int* incoming_return);
// At most *num IPv4 and *num6 IPv6 good nodes, our own bucket's first; the sum of the counts.
int dht_get_nodes(struct sockaddr_in* sin, int* num, struct sockaddr_in6* sin6, int* num6);
// Offers an IPv4 node as heard of: 1 when it is in the table now, 0 when not, -1 for IPv6.
int dht_insert_node(const unsigned char* id, const struct sockaddr* sa, int salen);
int dht_ping_node(const struct sockaddr* sa, int salen);
// Starts or restarts a search of family af for id, announcing port at its end when not 0.
int dht_search(const unsigned char* id, int port, int af, dht_callback_t* callback, void* closure);
void dht_dump_tables(FILE* f);

// What the host supplies.
int dht_blacklisted(const struct sockaddr* sa, int salen);
void dht_hash(void* hash_return, int hash_size, const void* v1, int len1, const void* v2, int len2,
              const void* v3, int len3);
int dht_random_bytes(void* buf, size_t size);

// A debug line to dht_debug, for the node's modules.
void debugf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For tests: the clock the node reads at each call (null: the system's), and where its
// datagrams go (null: sendto on the node's sockets).
typedef int dht_sender_t(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to,
                         socklen_t tolen);
void dht_set_clock(time_t (*clock)(void));
void dht_set_sender(dht_sender_t* sender);
