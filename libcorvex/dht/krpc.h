#pragma once
// The DHT node's messages: KRPC dictionaries written from literal pieces into fixed buffers, and
// read by walking the bencoded dictionaries and taking each field by its key. No allocation on
// either path.
#include <stddef.h>

// What a parsed message is; -1 for one we cannot read.
enum dht_message_kind {
    ERROR = 0,
    REPLY = 1,
    PING = 2,
    FIND_NODE = 3,
    GET_PEERS = 4,
    ANNOUNCE_PEER = 5
};

enum { WANT4 = 1, WANT6 = 2 };

enum {
    DHT_SMALL_MESSAGE = 512,   // queries and small replies
    DHT_LARGE_MESSAGE = 2048,  // replies with nodes or peers
    DHT_MAX_TID = 16,          // a transaction id is shorter than this
    DHT_MAX_TOKEN = 128,       // a token is shorter than this
    DHT_MAX_NODES = 256,       // IPv4 node infos of one reply, in bytes (exclusive)
    DHT_MAX_NODES6 = 1024,     // IPv6 node infos of one reply, in bytes (exclusive)
    DHT_MAX_VALUES = 2048      // peers of one family in one reply, in bytes
};

// The fields of one message; a field that is absent is empty (lengths 0, ids all zero).
struct dht_message {
    unsigned char tid[DHT_MAX_TID];
    int tid_len;
    unsigned char id[20];
    unsigned char info_hash[20];
    unsigned short port;  // 0 when absent or out of range
    bool implied_port;    // "implied_port" present and not 0: the sender's UDP port counts
    unsigned char target[20];
    unsigned char token[DHT_MAX_TOKEN];
    int token_len;
    unsigned char nodes[DHT_MAX_NODES];
    int nodes_len;
    unsigned char nodes6[DHT_MAX_NODES6];
    int nodes6_len;
    unsigned char values[DHT_MAX_VALUES];
    int values_len;
    unsigned char values6[DHT_MAX_VALUES];
    int values6_len;
    int want;  // WANT4 | WANT6, or -1 without a want list
};

// Reads a datagram of buflen bytes that is followed by a zero byte (buf[buflen] == 0): the kind,
// or -1 when it is unterminated, is no well-formed bencoded dictionary, a length runs past its
// end, or it has no known kind. Bytes after the dictionary are ignored.
int parse_message(const unsigned char* buf, int buflen, dht_message* m);

// The writers fill buf (of size bytes) and return the length, or -1 with ENOSPC when the message
// does not fit. v is the 4-byte version sent with every message, or null for none; want < 1
// writes no want list.
int krpc_ping(char* buf, int size, const unsigned char* myid, const unsigned char* tid, int tid_len,
              const unsigned char* v);
int krpc_pong(char* buf, int size, const unsigned char* myid, const unsigned char* tid, int tid_len,
              const unsigned char* v);
int krpc_find_node(char* buf, int size, const unsigned char* myid, const unsigned char* target,
                   int want, const unsigned char* tid, int tid_len, const unsigned char* v);
int krpc_get_peers(char* buf, int size, const unsigned char* myid, const unsigned char* info_hash,
                   int want, const unsigned char* tid, int tid_len, const unsigned char* v);
int krpc_announce_peer(char* buf, int size, const unsigned char* myid,
                       const unsigned char* info_hash, unsigned port, const unsigned char* token,
                       int token_len, const unsigned char* tid, int tid_len,
                       const unsigned char* v);
// A peer of a nodes reply: its address bytes (4 or 16) and port in network order.
struct dht_peer_value {
    const unsigned char* ip;
    int len;
    unsigned short port_n;
};
int krpc_nodes_reply(char* buf, int size, const unsigned char* myid, const unsigned char* nodes,
                     int nodes_len, const unsigned char* nodes6, int nodes6_len,
                     const unsigned char* token, int token_len, const dht_peer_value* peers,
                     int npeers, const unsigned char* tid, int tid_len, const unsigned char* v);
int krpc_announce_reply(char* buf, int size, const unsigned char* myid, const unsigned char* tid,
                        int tid_len, const unsigned char* v);
int krpc_error(char* buf, int size, int code, const char* text, const unsigned char* tid,
               int tid_len, const unsigned char* v);

// Transaction ids we send: a two-letter prefix and a 16-bit number in host order.
void make_tid(unsigned char* tid_return, const char* prefix, unsigned short seqno);
// Whether tid begins with prefix; its number into *seqno_return (0 when tid is too short).
bool tid_match(const unsigned char* tid, const char* prefix, unsigned short* seqno_return);
