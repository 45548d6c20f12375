/*
 * Runs one node of a BitTorrent-style distributed hash table over UDP: it keeps a routing table
 * per address family, answers queries, stores announced peers and carries out searches.
 * dht_periodic drives it: it refreshes the shared time, passes at most one datagram through
 * handleMessage, then does whatever upkeep is due and reports how long to sleep. Nodes learned
 * from messages go through new_node, whose confirm level says how well a node has proved itself.
 * The state sits in one global without locks, so calls must not overlap. dht_init must succeed
 * before dht_periodic, and dht_uninit clears the state for another dht_init.
 */
#include "libcorvex/dht/dht.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <vector>

#include "libcorvex/cx-udp.h"
#include "libcorvex/dht/krpc.h"

// Null silences debugf and debugBytes. It is not part of g, so dht_init and dht_uninit leave it
// alone.
FILE* dht_debug = nullptr;

namespace {

constexpr int kBucketSize = 8;

// A routing table entry. Times are in seconds, and 0 stands for something that has not happened,
// which the age tests simply read as very long ago. Whether a node is good is not stored but
// worked out by node_good.
struct node {
    unsigned char id[20];
    sockaddr_storage ss;
    int sslen;
    time_t time;         // last heard from in a way that counts
    time_t reply_time;   // last reply to one of our queries
    time_t pinged_time;  // last query we sent it
    int pinged;          // queries since its last reply
};

// Covers the ids from first up to, but not including, the first of the next bucket; the last
// bucket runs to the end of the id space. The upper bound is not stored, so the sort order of the
// table is what gives a bucket its extent.
struct bucket {
    int af;
    unsigned char first[20];
    time_t time;  // last node confirmed by a reply
    std::vector<node> nodes;
    // One spare address, kept while the bucket has no place for it. Its id is not kept, so the
    // node can only enter the table by answering a ping.
    sockaddr_storage cached;  // family 0: none
    int cachedlen;
};
using table = std::vector<bucket>;  // sorted by first

// A candidate in one search. It is a copy separate from the routing table entry, with its own
// count of queries since the last reply; at 3 the search passes it over.
struct search_node {
    unsigned char id[20];
    sockaddr_storage ss;
    int sslen;
    // Set back to 0 by a reply. Otherwise another get_peers to this node waits until the last
    // query is more than 15 seconds old.
    time_t request_time;
    time_t reply_time;
    int pinged;
    // Token from the node's get_peers reply, which announce_peer has to carry back. A token_len of
    // 0 means there is none.
    unsigned char token[40];
    int token_len;
    bool replied;
    // Set by a reply to announce_peer, and also by search_step for a node that gave no token, so
    // that such a node does not hold up the end of the search.
    bool acked;
};

// A lookup of one id in one family. The first numnodes entries of nodes are sorted by XOR distance
// to id, closest first, and step_time, when the search last moved on, governs both retries and
// expiry.
struct search {
    unsigned short tid;
    int af;
    time_t step_time;
    unsigned char id[20];
    // 0 for a pure lookup; otherwise the port announced to the closest nodes once they have
    // replied.
    unsigned short port;
    bool done;
    search_node nodes[SEARCH_NODES];
    int numnodes;
};

// The first len bytes of ip are used, 4 for IPv4 and 16 for IPv6. time is that of the last
// announce, from which expire_storage measures the age.
struct peer {
    time_t time;
    unsigned char ip[16];
    unsigned short len;
    unsigned short port;  // host order
};

// The peers announced under one info hash. An entry left without peers is removed by
// expire_storage.
struct storage {
    unsigned char id[20];
    std::vector<peer> peers;
};

// An address that sent malformed replies. A sslen of 0 marks an unused slot, which
// node_blacklisted never matches.
struct Blacklisted {
    sockaddr_storage ss;
    int sslen;
};

// State of the running node. Assigning a fresh Node{} is how dht_init and dht_uninit clear it, so
// a new member needs a default that means "not running".
struct Node {
    bool running = false;
    int s = -1;
    int s6 = -1;
    unsigned char myid[20] = {};
    bool have_v = false;
    unsigned char my_v[4] = {};
    table buckets;
    table buckets6;
    Blacklisted blacklist[DHT_MAX_BLACKLISTED] = {};
    int next_blacklisted = 0;
    // When an unknown node last turned up whose id falls in our own bucket. For 150 seconds after
    // that confirmNodes may go looking for more nodes near us.
    time_t mybucket_grow_time = 0;
    time_t mybucket6_grow_time = 0;
    time_t expire_stuff_time = 0;
    time_t confirm_nodes_time = 0;
    std::list<search> searches;  // newest first
    unsigned short search_id = 0;
    // When stepSearches is next due, or 0 when no search is running.
    time_t search_time = 0;
    std::list<storage> stored;
    unsigned char secret[TOKEN_SIZE] = {};
    // The secret in use before the last rotation; token_match still accepts tokens made from it.
    unsigned char oldsecret[TOKEN_SIZE] = {};
    time_t rotate_secrets_time = 0;
    int token_bucket_tokens = 0;
    time_t token_bucket_time = 0;
};

Node g;
// Read from the clock only in dht_init and dht_periodic, so one pass works with a single time. The
// other entry points use the value left by the last of these calls.
time_t now = 0;
time_t (*g_clock)(void) = nullptr;
dht_sender_t* g_sender = nullptr;

const unsigned char kZeroes[20] = {};

time_t readClock() {
    return g_clock != nullptr ? g_clock() : time(nullptr);
}

// A random number in [0, n).
int rnd(int n) {
    // An n of 0 or less gives 0 instead of a division by zero. A caller picking an index must
    // still rule out an empty container itself.
    unsigned value = 0;
    dht_random_bytes(&value, sizeof(value));
    return n > 0 ? static_cast<int>(value % static_cast<unsigned>(n)) : 0;
}

// Null when dht_init was given no v, rather than four zero bytes.
const unsigned char* my_v() {
    return g.have_v ? g.my_v : nullptr;
}

// ---- ids ---------------------------------------------------------------------------------------

int id_cmp(const unsigned char* a, const unsigned char* b) {
    // memcmp compares unsigned bytes from the front, so ids order like 160-bit big-endian numbers.
    // The bucket ranges depend on that order.
    return memcmp(a, b, 20);
}

// Position of the last set bit, counted from the top bit of byte 0, or -1 for an all-zero id. An
// id of 0xC0 followed by zero bytes gives 1.
int lowbit(const unsigned char* id) {
    int i = 19;
    while (i >= 0 && id[i] == 0)
        --i;
    if (i < 0)
        return -1;
    int j = 7;
    while ((id[i] & (0x80 >> j)) == 0)
        --j;
    return 8 * i + j;
}

// Length of the common prefix in bits, 160 for equal ids. If the first bytes are 0xA0 and 0xB0,
// their XOR is 0x10 and the result is 3.
int common_bits(const unsigned char* a, const unsigned char* b) {
    int i = 0;
    while (i < 20 && a[i] == b[i])
        ++i;
    if (i == 20)
        return 160;
    const unsigned char x = a[i] ^ b[i];
    int j = 0;
    while ((x & (0x80 >> j)) == 0)
        ++j;
    return 8 * i + j;
}

// Which of a and b is closer to ref: -1 a, 1 b, 0 equal.
int xorcmp(const unsigned char* a, const unsigned char* b, const unsigned char* ref) {
    for (int i = 0; i < 20; ++i) {
        if (a[i] == b[i])
            continue;
        // The first byte in which a and b differ settles it, and XOR with the same ref byte keeps
        // them different, so a tie cannot arise here. With a = 0x10, b = 0x30 and ref = 0x20 the
        // distances are 0x30 and 0x10, so b is closer although a is nearer in plain order to zero.
        const unsigned char xa = a[i] ^ ref[i];
        const unsigned char xb = b[i] ^ ref[i];
        return xa < xb ? -1 : 1;
    }
    return 0;
}

// ---- addresses ---------------------------------------------------------------------------------

bool is_martian(const sockaddr* sa) {
    // Rejects addresses no remote node can be reached at: port 0, a first byte of 0 or 127
    // (loopback), and from 224 up the multicast and reserved ranges.
    if (sa->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        const auto* a = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
        return sin->sin_port == 0 || a[0] == 0 || a[0] == 127 || a[0] >= 224;
    }
    if (sa->sa_family == AF_INET6) {
        static const unsigned char zeroes[16] = {};
        static const unsigned char v4mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto* a = reinterpret_cast<const unsigned char*>(&sin6->sin6_addr);
        // The same for IPv6: port 0, multicast, link-local, the unspecified and loopback
        // addresses. IPv4-mapped addresses are refused too, so an IPv4 host does not end up in the
        // IPv6 table.
        return sin6->sin6_port == 0 || a[0] == 0xFF || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) ||
               (memcmp(a, zeroes, 15) == 0 && (a[15] == 0 || a[15] == 1)) ||
               memcmp(a, v4mapped, 12) == 0;
    }
    return false;
}

// Consults dht_blacklisted first, then the node's own list. That list is matched on the raw socket
// address, port included, so another port on the same host does not match.
bool node_blacklisted(const sockaddr* sa, int salen) {
    if (dht_blacklisted(sa, salen))
        return true;
    for (const Blacklisted& b : g.blacklist)
        if (b.sslen == salen && salen > 0 && memcmp(&b.ss, sa, static_cast<size_t>(salen)) == 0)
            return true;
    return false;
}

// Clears the whole storage first, so a reused slot keeps no bytes of a longer address that was
// there before.
void copyAddress(sockaddr_storage* to, int* tolen, const sockaddr* sa, int salen) {
    memset(to, 0, sizeof(*to));
    memcpy(to, sa, std::min<size_t>(static_cast<size_t>(salen), sizeof(*to)));
    *tolen = salen;
}

// ---- sending -----------------------------------------------------------------------------------

int dht_send(const void* buf, size_t len, int flags, const sockaddr* sa, int salen) {
    // A length of 0 or less means a broken record inside the program, not a network condition, so
    // the process stops instead of returning an error.
    if (salen <= 0)
        abort();
    if (node_blacklisted(sa, salen)) {
        debugf("Attempting to send to blacklisted node.\n");
        errno = EPERM;
        return -1;
    }
    // The family picks the socket. A family that dht_init was given no socket for fails with
    // EAFNOSUPPORT.
    int fd = -1;
    if (sa->sa_family == AF_INET)
        fd = g.s;
    else if (sa->sa_family == AF_INET6)
        fd = g.s6;
    if (fd < 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (g_sender != nullptr)
        return g_sender(fd, buf, len, flags, sa, static_cast<socklen_t>(salen));
    return static_cast<int>(cx_udpSendTo(fd, buf, len, flags, sa, static_cast<socklen_t>(salen)));
}

// Takes the result of a krpc_ builder directly: a negative length is passed on as failure and
// nothing is sent.
int sendMessage(int len, const char* buf, int flags, const sockaddr* sa, int salen) {
    if (len < 0)
        return -1;
    return dht_send(buf, static_cast<size_t>(len), flags, sa, salen);
}

int send_ping(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len) {
    char buf[DHT_SMALL_MESSAGE];
    return sendMessage(krpc_ping(buf, sizeof(buf), g.myid, tid, tid_len, my_v()), buf, 0, sa,
                       salen);
}

int send_pong(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len) {
    char buf[DHT_SMALL_MESSAGE];
    return sendMessage(krpc_pong(buf, sizeof(buf), g.myid, tid, tid_len, my_v()), buf, 0, sa,
                       salen);
}

// MSG_CONFIRM tells the kernel that the neighbour has recently proved reachable, so it need not
// probe the link-layer address again. Callers should set confirm only after a recent reply;
// askAround uses 15 seconds.
int send_find_node(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len,
                   const unsigned char* target, int want, bool confirm) {
    char buf[DHT_SMALL_MESSAGE];
    return sendMessage(krpc_find_node(buf, sizeof(buf), g.myid, target, want, tid, tid_len, my_v()),
                       buf, confirm ? MSG_CONFIRM : 0, sa, salen);
}

int send_error(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len, int code,
               const char* text) {
    char buf[DHT_SMALL_MESSAGE];
    return sendMessage(krpc_error(buf, sizeof(buf), code, text, tid, tid_len, my_v()), buf, 0, sa,
                       salen);
}

// ---- the routing table -------------------------------------------------------------------------

table* tableOf(int af) {
    if (af == AF_INET)
        return &g.buckets;
    if (af == AF_INET6)
        return &g.buckets6;
    return nullptr;
}

// Index of the bucket covering id, or -1 when the family has no table.
int find_bucket(const unsigned char* id, int af) {
    table* t = tableOf(af);
    if (t == nullptr || t->empty())
        return -1;
    // Walks to the last bucket whose first is not above id. The table's first bucket starts at the
    // zero id, so index 0 is right when no later one fits. With buckets starting at 0x00, 0x40 and
    // 0x80, an id beginning 0x55 ends at index 1.
    size_t i = 0;
    while (i + 1 < t->size() && id_cmp((*t)[i + 1].first, id) <= 0)
        ++i;
    return static_cast<int>(i);
}

// Half-open test: a bucket owns its first, while the next bucket's first is already outside. b
// must be a valid index.
bool in_bucket(const unsigned char* id, const table& t, int b) {
    if (id_cmp(t[b].first, id) > 0)
        return false;
    return static_cast<size_t>(b) + 1 >= t.size() || id_cmp(id, t[b + 1].first) < 0;
}

// The pointers lead into vectors of the table and hold only until nodes or buckets are added,
// removed or split. b_return is written only when the id is found.
node* find_node(const unsigned char* id, int af, bucket** b_return) {
    const int b = find_bucket(id, af);
    if (b < 0)
        return nullptr;
    bucket& bk = (*tableOf(af))[b];
    for (node& n : bk.nodes)
        if (id_cmp(n.id, id) == 0) {
            if (b_return != nullptr)
                *b_return = &bk;
            return &n;
        }
    return nullptr;
}

// At most two unanswered queries, a reply within two hours and some sign of life within 15
// minutes. A node that has only been heard of has a reply_time of 0 and so is not good until it
// replies.
bool node_good(const node& n) {
    return n.pinged <= 2 && n.reply_time >= now - 7200 && n.time >= now - 900;
}

// The split point of bucket b: its first with the bit after the larger low bit set.
bool bucket_middle(const table& t, int b, unsigned char* id_return) {
    // The larger low bit of the two bounds marks where the bucket's common prefix ends. A lone
    // bucket starting at zero has -1 on both sides, so bit 0 is set and the split falls at 0x80.
    // Splitting the upper half then has 0 and -1, which sets bit 1 and gives 0xC0.
    const int bit1 = lowbit(t[b].first);
    const int bit2 = static_cast<size_t>(b) + 1 < t.size() ? lowbit(t[b + 1].first) : -1;
    const int bit = std::max(bit1, bit2) + 1;
    // The prefix already fixes all 160 bits, so nothing is left to divide. This also puts an end
    // to repeated splitting in new_node.
    if (bit >= 160)
        return false;
    memcpy(id_return, t[b].first, 20);
    id_return[bit / 8] |= static_cast<unsigned char>(0x80 >> (bit % 8));
    return true;
}

// Keeps the prefix shared by the bucket's ids, measured as in bucket_middle, and randomises the
// rest, so the result lies inside the bucket. A bucket from 0x80 to 0xC0 has low bits 0 and 1 and
// so keeps two bits.
void bucket_random(const table& t, int b, unsigned char* id_return) {
    const int bit1 = lowbit(t[b].first);
    const int bit2 = static_cast<size_t>(b) + 1 < t.size() ? lowbit(t[b + 1].first) : -1;
    const int bits = std::max(bit1, bit2) + 1;
    memcpy(id_return, t[b].first, 20);
    if (bits >= 160)
        return;
    unsigned char random[20];
    dht_random_bytes(random, sizeof(random));
    const int whole = bits / 8;
    const int part = bits % 8;
    // Mask for the byte in which the prefix ends. With part 3, 0xFF00 >> 3 is 0x1FE0, cut to 0xE0:
    // the top three bits stay and the lower five are random. With part 0 the mask is 0 and the
    // whole byte is random.
    const unsigned char keep = static_cast<unsigned char>(0xFF00 >> part);
    id_return[whole] =
        static_cast<unsigned char>((id_return[whole] & keep) | (random[whole] & ~keep & 0xFF));
    for (int i = whole + 1; i < 20; ++i)
        id_return[i] = random[i];
}

const node* random_node(const bucket& b) {
    if (b.nodes.empty())
        return nullptr;
    return &b.nodes[static_cast<size_t>(rnd(static_cast<int>(b.nodes.size())))];
}

// Works from a copy and empties the slot before sending, so a cached address is tried once. If the
// node answers, its pong takes it to new_node like any other reply.
void send_cached_ping(bucket* b) {
    if (b->cached.ss_family == 0)
        return;
    debugf("Sending ping to cached node.\n");
    const sockaddr_storage to = b->cached;
    const int tolen = b->cachedlen;
    b->cached.ss_family = 0;
    b->cachedlen = 0;
    dht_ping_node(reinterpret_cast<const sockaddr*>(&to), tolen);
}

// One more query sent to n; from its third unanswered one on, its bucket's spare is tried.
void pinged(node* n, bucket* b) {
    // Only the bookkeeping for n happens here; the caller sends the query to it. The count returns
    // to 0 when new_node records a reply.
    ++n->pinged;
    n->pinged_time = now;
    if (n->pinged >= 3 && b != nullptr)
        send_cached_ping(b);
}

// Cuts bucket b in two and puts the upper half directly behind it, which keeps the table sorted.
// Pointers and references to buckets are invalid afterwards. The nodes may all land in one half,
// so the caller has to look again for room.
void split_bucket(table* t, int b) {
    unsigned char middle[20];
    if (!bucket_middle(*t, b, middle))
        return;
    // Without an id the spare cannot be assigned to either half. It is pinged now, and its reply
    // will place it.
    if ((*t)[b].cached.ss_family != 0)
        send_cached_ping(&(*t)[b]);
    bucket fresh{};
    fresh.af = (*t)[b].af;
    memcpy(fresh.first, middle, 20);
    fresh.time = (*t)[b].time;
    std::vector<node> nodes;
    // The nodes are taken out before the insertion and handed back after it, because in_bucket
    // gives the right half only once the new bucket bounds b from above.
    nodes.swap((*t)[b].nodes);
    t->insert(t->begin() + b + 1, fresh);
    for (const node& n : nodes)
        (*t)[in_bucket(n.id, *t, b) ? b : b + 1].nodes.push_back(n);
}

void setGrowTime(int af) {
    if (af == AF_INET)
        g.mybucket_grow_time = now;
    else
        g.mybucket6_grow_time = now;
}

// With confirm 0 both times stay 0, with 1 only time is set, and with 2 reply_time as well. Only
// the last can make the node good at once.
void fillNode(node* n, const unsigned char* id, const sockaddr* sa, int salen, int confirm) {
    memcpy(n->id, id, 20);
    copyAddress(&n->ss, &n->sslen, sa, salen);
    n->time = confirm != 0 ? now : 0;
    n->reply_time = confirm >= 2 ? now : 0;
    n->pinged_time = 0;
    n->pinged = 0;
}

// Learns a node: confirm 0 heard of, 1 it queried us, 2 it replied. Whether it is in the table.
bool new_node(const unsigned char* id, const sockaddr* sa, int salen, int confirm) {
    table* t = tableOf(sa->sa_family);
    // Turned away before the table is touched: a family without a table, our own id, and addresses
    // that are unusable or blacklisted.
    if (t == nullptr || t->empty() || id_cmp(id, g.myid) == 0 || is_martian(sa) ||
        node_blacklisted(sa, salen))
        return false;
    // Repeats only after a split, since the id then belongs to one of two smaller buckets, which
    // may itself be full.
    for (;;) {
        const int bi = find_bucket(id, sa->sa_family);
        bucket* b = &(*t)[bi];
        // Only a reply counts as proof that the bucket is fresh; queries and hearsay do not put
        // off bucket_maintenance.
        if (confirm == 2)
            b->time = now;
        for (node& n : b->nodes) {
            if (id_cmp(n.id, id) != 0)
                continue;
            // Hearsay may not redirect a live entry: with confirm 0 the address changes only if
            // the node has been silent for more than 15 minutes.
            if (confirm != 0 || n.time < now - 900)
                copyAddress(&n.ss, &n.sslen, sa, salen);
            if (confirm != 0)
                n.time = now;
            if (confirm >= 2) {
                n.reply_time = now;
                n.pinged = 0;
                n.pinged_time = 0;
            }
            return true;
        }
        const bool mine = in_bucket(g.myid, *t, bi);
        if (mine)
            setGrowTime(sa->sa_family);
        // Three unanswered queries cost a node its place, but only once the last is more than 15
        // seconds old, which leaves time for a late reply.
        for (node& n : b->nodes)
            if (n.pinged >= 3 && n.pinged_time < now - 15) {
                fillNode(&n, id, sa, salen, confirm);
                return true;
            }
        if (b->nodes.size() < kBucketSize) {
            node n{};
            fillNode(&n, id, sa, salen, confirm);
            b->nodes.insert(b->nodes.begin(), n);
            return true;
        }
        bool dubious = false;
        // The bucket is full. At most one doubtful node is pinged per pass, and the scan stops
        // there; if it stays silent, its count rises until the loop above can replace it.
        for (node& n : b->nodes) {
            if (node_good(n))
                continue;
            dubious = true;
            if (n.pinged_time < now - 15) {
                debugf("Sending ping to dubious node.\n");
                const sockaddr_storage to = n.ss;
                const int tolen = n.sslen;
                pinged(&n, b);
                dht_ping_node(reinterpret_cast<const sockaddr*>(&to), tolen);
                b = &(*t)[bi];
                break;
            }
        }
        unsigned char middle[20];
        // Only the bucket holding our own id splits, so the table is fine-grained near us and
        // coarse elsewhere. A doubtful entry puts the split off, as its place may soon come free,
        // except while there is a single bucket.
        if (mine && (!dubious || t->size() == 1) && bucket_middle(*t, bi, middle)) {
            debugf("Splitting.\n");
            split_bucket(t, bi);
            continue;
        }
        // A node that contacted us displaces the current spare, while one merely heard of only
        // fills an empty slot.
        if (confirm != 0 || b->cached.ss_family == 0)
            copyAddress(&b->cached, &b->cachedlen, sa, salen);
        return false;
    }
}

// Removes nodes with four unanswered queries and tries the spare of each bucket that lost one. It
// also sets the shared expiry deadline, 120 to 359 seconds ahead.
void expire_buckets(table* t) {
    for (bucket& b : *t) {
        const size_t before = b.nodes.size();
        b.nodes.erase(std::remove_if(b.nodes.begin(), b.nodes.end(),
                                     [](const node& n) { return n.pinged >= 4; }),
                      b.nodes.end());
        if (b.nodes.size() != before)
            send_cached_ping(&b);
    }
    g.expire_stuff_time = now + 120 + rnd(240);
}

// ---- searches ----------------------------------------------------------------------------------

search* find_search(unsigned short tid, int af) {
    // The family has to match as well, so a reply that came over the other one is not credited to
    // this search.
    for (search& sr : g.searches)
        if (sr.tid == tid && sr.af == af)
            return &sr;
    return nullptr;
}

// n must point into sr->nodes. The following nodes move up, which keeps the order, so a loop that
// removes entries must look at the same index again.
void flush_search_node(search_node* n, search* sr) {
    const int i = static_cast<int>(n - sr->nodes);
    for (int j = i; j < sr->numnodes - 1; ++j)
        sr->nodes[j] = sr->nodes[j + 1];
    --sr->numnodes;
}

// Adds the node or updates the entry it already has. Null means the wrong family, or a full list
// whose nodes are all closer. With replied false an existing entry keeps its reply state and
// counters and only its address is refreshed.
search_node* insert_search_node(const unsigned char* id, const sockaddr* sa, int salen, search* sr,
                                bool replied, const unsigned char* token, int token_len) {
    if (sa->sa_family != sr->af) {
        debugf("Attempted to insert node in the wrong family.\n");
        return nullptr;
    }
    search_node* n = nullptr;
    int i = 0;
    // As the list is sorted by distance, an equal id is met before any farther one, so stopping at
    // the first farther node cannot miss a duplicate.
    for (; i < sr->numnodes; ++i) {
        if (id_cmp(id, sr->nodes[i].id) == 0) {
            n = &sr->nodes[i];
            break;
        }
        if (xorcmp(id, sr->nodes[i].id, sr->id) < 0)
            break;
    }
    if (n == nullptr) {
        if (i == SEARCH_NODES)
            return nullptr;
        // In a full list the count stays the same and the shift below drops the farthest node.
        if (sr->numnodes < SEARCH_NODES)
            ++sr->numnodes;
        for (int j = sr->numnodes - 1; j > i; --j)
            sr->nodes[j] = sr->nodes[j - 1];
        n = &sr->nodes[i];
        *n = search_node{};
        memcpy(n->id, id, 20);
    }
    copyAddress(&n->ss, &n->sslen, sa, salen);
    if (replied) {
        n->replied = true;
        n->reply_time = now;
        n->request_time = 0;
        n->pinged = 0;
    }
    if (token != nullptr) {
        // An overlong token is dropped but the node is kept. A new entry then has token_len 0, and
        // search_step will not announce to it.
        if (token_len >= 40) {
            debugf("Eek!  Overlong token.\n");
        } else {
            memcpy(n->token, token, static_cast<size_t>(token_len));
            n->token_len = token_len;
        }
    }
    return n;
}

// Queries sent by a search also count against the routing table entry of the same id, so a node
// that ignores searches loses its place there too. Nodes not in the table are skipped.
void countInTable(const search& sr, const search_node& n) {
    bucket* b = nullptr;
    node* rn = find_node(n.id, sr.af, &b);
    if (rn != nullptr)
        pinged(rn, b);
}

// Sends get_peers to n, or without n to the farthest node still worth asking; 1 when sent.
int search_send_get_peers(search* sr, search_node* n) {
    if (n == nullptr) {
        for (int i = sr->numnodes - 1; i >= 0; --i) {
            search_node& c = sr->nodes[i];
            if (c.pinged < 3 && !c.replied && c.request_time < now - 15) {
                n = &c;
                break;
            }
        }
    }
    // A node named by the caller has to pass the same tests. Returning 0 lets search_step go on to
    // the next node without using up one of its three sends.
    if (n == nullptr || n->pinged >= 3 || n->replied || n->request_time >= now - 15)
        return 0;
    debugf("Sending get_peers.\n");
    unsigned char tid[4];
    // The transaction id carries the search's tid, by which nodesReply finds the search again.
    make_tid(tid, "gp", sr->tid);
    char buf[DHT_SMALL_MESSAGE];
    sendMessage(krpc_get_peers(buf, sizeof(buf), g.myid, sr->id, -1, tid, 4, my_v()), buf,
                n->reply_time >= now - 15 ? MSG_CONFIRM : 0, reinterpret_cast<sockaddr*>(&n->ss),
                n->sslen);
    ++n->pinged;
    n->request_time = now;
    countInTable(*sr, *n);
    return 1;
}

// Uses the token from the node's earlier get_peers reply. Whether the node is due for a query is
// decided by search_step, not here.
void send_announce(search* sr, search_node* n) {
    debugf("Sending announce_peer.\n");
    unsigned char tid[4];
    make_tid(tid, "ap", sr->tid);
    char buf[DHT_SMALL_MESSAGE];
    sendMessage(krpc_announce_peer(buf, sizeof(buf), g.myid, sr->id, sr->port, n->token,
                                   n->token_len, tid, 4, my_v()),
                buf, n->reply_time >= now - 15 ? MSG_CONFIRM : 0,
                reinterpret_cast<sockaddr*>(&n->ss), n->sslen);
    ++n->pinged;
    n->request_time = now;
    countInTable(*sr, *n);
}

// Takes a search one stage further: query until the eight closest live nodes have replied, then,
// given a port, announce until they acknowledge, then report the end. Nodes with three unanswered
// queries are passed over, so the next closest move into the eight. With no live node left both
// stages are skipped and the search ends at once.
void search_step(search* sr, dht_callback_t* callback, void* closure) {
    bool all_replied = true;
    int live = 0;
    for (int i = 0; i < sr->numnodes && live < 8; ++i) {
        if (sr->nodes[i].pinged >= 3)
            continue;
        ++live;
        if (!sr->nodes[i].replied)
            all_replied = false;
    }
    if (!all_replied) {
        // A new round starts only when the last is more than 15 seconds old. A fresh search has a
        // step_time of 0 and goes straight on.
        if (sr->step_time + 15 >= now)
            return;
        int sent = 0;
        // Three queries a round at most, closest nodes first; nodes that were not asked do not
        // count.
        for (int i = 0; i < sr->numnodes && sent < 3; ++i)
            sent += search_send_get_peers(sr, &sr->nodes[i]);
        sr->step_time = now;
        return;
    }
    if (sr->port != 0) {
        bool all_acked = true;
        live = 0;
        for (int i = 0; i < sr->numnodes && live < 8; ++i) {
            search_node* n = &sr->nodes[i];
            if (n->pinged >= 3)
                continue;
            ++live;
            if (n->acked)
                continue;
            if (n->token_len == 0) {
                n->acked = true;
                continue;
            }
            send_announce(sr, n);
            all_acked = false;
        }
        // Announces have just gone out. A later step ends the search once each of the nodes
        // considered has acknowledged or run out of tries.
        if (!all_acked) {
            sr->step_time = now;
            return;
        }
    }
    // The entry stays in the list, so dht_search can restart it from the nodes it found, until
    // new_search reuses it or expire_searches removes it.
    sr->done = true;
    debugf("Search done.\n");
    if (callback != nullptr)
        callback(closure, sr->af == AF_INET ? DHT_EVENT_SEARCH_DONE : DHT_EVENT_SEARCH_DONE6,
                 sr->id, nullptr, 0);
    sr->step_time = now;
}

// Prefers a finished search past its expiry, then a new entry, then the longest finished one. Null
// means the list is full of running searches. A reused entry still has its old contents, so the
// caller must reset it.
search* new_search() {
    search* oldest = nullptr;
    for (search& sr : g.searches)
        if (sr.done && (oldest == nullptr || sr.step_time < oldest->step_time))
            oldest = &sr;
    if (oldest != nullptr && oldest->step_time < now - DHT_SEARCH_EXPIRE_TIME)
        return oldest;
    if (g.searches.size() < DHT_MAX_SEARCHES) {
        g.searches.emplace_front();
        return &g.searches.front();
    }
    return oldest;
}

// Nodes go in whether good or not, and insert_search_node drops repeats, so seeding from
// overlapping buckets does no harm.
void seedSearch(search* sr, const table& t, int b) {
    for (const node& n : t[b].nodes)
        insert_search_node(n.id, reinterpret_cast<const sockaddr*>(&n.ss), n.sslen, sr, false,
                           nullptr, 0);
}

// This takes running searches as well, if nothing has moved them on for that long.
void expire_searches() {
    g.searches.remove_if(
        [](const search& sr) { return sr.step_time < now - DHT_SEARCH_EXPIRE_TIME; });
}

// Steps each running search that last moved at least 5 seconds ago, then makes the earliest next
// step the new deadline. The random part spreads the searches out: one stepped at 1000 comes due
// between 1015 and 1024.
void stepSearches(dht_callback_t* callback, void* closure) {
    g.search_time = 0;
    for (search& sr : g.searches) {
        if (sr.done)
            continue;
        if (sr.step_time + 5 <= now)
            search_step(&sr, callback, closure);
    }
    for (const search& sr : g.searches) {
        if (sr.done)
            continue;
        const time_t t = sr.step_time + 15 + rnd(10);
        if (g.search_time == 0 || t < g.search_time)
            g.search_time = t;
    }
}

void blacklist_node(const unsigned char* id, const sockaddr* sa, int salen) {
    debugf("Blacklisting broken node.\n");
    if (id != nullptr) {
        bucket* b = nullptr;
        node* n = find_node(id, sa->sa_family, &b);
        if (n != nullptr) {
            // 3 and the one that pinged adds make 4, the count at which expire_buckets removes the
            // node. pinged also gives the bucket's spare its chance right away.
            n->pinged = 3;
            const sockaddr_storage to = n->ss;
            const int tolen = n->sslen;
            pinged(n, b);
            // Has to go out before the address is listed below, because dht_send refuses
            // blacklisted addresses.
            dht_ping_node(reinterpret_cast<const sockaddr*>(&to), tolen);
        }
        for (search& sr : g.searches)
            for (int i = 0; i < sr.numnodes;)
                if (id_cmp(sr.nodes[i].id, id) == 0)
                    flush_search_node(&sr.nodes[i], &sr);
                else
                    ++i;
    }
    // The list is a ring: once it is full, the oldest entry is overwritten.
    Blacklisted& slot = g.blacklist[g.next_blacklisted];
    copyAddress(&slot.ss, &slot.sslen, sa, salen);
    g.next_blacklisted = (g.next_blacklisted + 1) % DHT_MAX_BLACKLISTED;
}

// ---- storage and tokens ------------------------------------------------------------------------

storage* find_storage(const unsigned char* id) {
    for (storage& st : g.stored)
        if (id_cmp(st.id, id) == 0)
            return &st;
    return nullptr;
}

// The address bytes (4 or 16) and port of sa; false for another family.
bool addressBytes(const sockaddr* sa, const unsigned char** ip, int* len, unsigned short* port) {
    // The returned pointer leads into sa and lives no longer than it does. The port is converted
    // to host order.
    if (sa->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        *ip = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
        *len = 4;
        *port = ntohs(sin->sin_port);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        *ip = reinterpret_cast<const unsigned char*>(&sin6->sin6_addr);
        *len = 16;
        *port = ntohs(sin6->sin6_port);
        return true;
    }
    return false;
}

// The UDP port a datagram came from; 0 for a family we do not know.
unsigned short sourcePort(const sockaddr* sa) {
    const unsigned char* ip = nullptr;
    int len = 0;
    unsigned short port = 0;
    return addressBytes(sa, &ip, &len, &port) ? port : 0;
}

// Returns 1 for a new peer, 0 for a known one or when this hash has its full number of peers, and
// -1 for an unknown family or too many hashes. The address is taken from sa, the sender, and not
// from the message.
int storage_store(const unsigned char* id, const sockaddr* sa, unsigned short port) {
    const unsigned char* ip = nullptr;
    int len = 0;
    unsigned short from_port = 0;
    if (!addressBytes(sa, &ip, &len, &from_port))
        return -1;
    storage* st = find_storage(id);
    if (st == nullptr) {
        if (g.stored.size() >= DHT_MAX_HASHES)
            return -1;
        g.stored.emplace_front();
        st = &g.stored.front();
        memcpy(st->id, id, 20);
    }
    // A repeated announce renews the peer's time instead of adding it twice. The same address with
    // another port is a separate peer.
    for (peer& p : st->peers)
        if (p.port == port && p.len == len && memcmp(p.ip, ip, static_cast<size_t>(len)) == 0) {
            p.time = now;
            return 0;
        }
    if (st->peers.size() >= DHT_MAX_PEERS)
        return 0;
    // Capacity grows 2, 4, 8 and so on, capped at DHT_MAX_PEERS, so the many hashes with one or
    // two peers take little memory.
    if (st->peers.size() == st->peers.capacity())
        st->peers.reserve(
            std::min<size_t>(std::max<size_t>(2, 2 * st->peers.size()), DHT_MAX_PEERS));
    peer p{};
    p.time = now;
    memcpy(p.ip, ip, static_cast<size_t>(len));
    p.len = static_cast<unsigned short>(len);
    p.port = port;
    st->peers.push_back(p);
    return 1;
}

void expire_storage() {
    for (storage& st : g.stored) {
        size_t i = 0;
        // The last peer fills the gap and i stays where it is, so the moved peer is examined too.
        // The order of peers changes, which nothing here depends on.
        while (i < st.peers.size()) {
            if (st.peers[i].time < now - 32 * 60) {
                st.peers[i] = st.peers.back();
                st.peers.pop_back();
            } else {
                ++i;
            }
        }
    }
    g.stored.remove_if([](const storage& st) { return st.peers.empty(); });
}

// The next rotation comes 15 to 45 minutes later. A token survives one rotation because the old
// secret is still accepted, so it remains usable for at least 15 minutes after it was handed out.
void rotate_secrets() {
    memcpy(g.oldsecret, g.secret, TOKEN_SIZE);
    dht_random_bytes(g.secret, TOKEN_SIZE);
    g.rotate_secrets_time = now + 900 + rnd(1800);
}

// Hashes a secret with the sender's address and port, so no record of issued tokens is needed:
// token_match just computes the value again. A token presented from another address or port is
// checked against a different hash. token_return must hold TOKEN_SIZE bytes.
bool make_token(const sockaddr* sa, bool old, unsigned char* token_return) {
    const unsigned char* ip = nullptr;
    int len = 0;
    unsigned short port = 0;
    if (!addressBytes(sa, &ip, &len, &port))
        return false;
    dht_hash(token_return, TOKEN_SIZE, old ? g.oldsecret : g.secret, TOKEN_SIZE, ip, len, &port, 2);
    return true;
}

// Compares without stopping at the first difference, so the time taken tells nothing.
bool sameBytes(const unsigned char* a, const unsigned char* b, size_t n) {
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

bool token_match(const unsigned char* token, int token_len, const sockaddr* sa) {
    if (token_len != TOKEN_SIZE)
        return false;
    unsigned char current[TOKEN_SIZE];
    unsigned char previous[TOKEN_SIZE];
    if (!make_token(sa, false, current) || !make_token(sa, true, previous))
        return false;
    // Both comparisons run before the or. Written as one expression of calls, a match with the
    // current secret would skip the second and show in the time taken.
    const bool a = sameBytes(token, current, TOKEN_SIZE);
    const bool b = sameBytes(token, previous, TOKEN_SIZE);
    return a || b;
}

// ---- replies with nodes ------------------------------------------------------------------------

// Keeps nodes (26 or 38 bytes of info each) sorted by distance to id, at most 8.
int insert_closest_node(unsigned char* nodes, int numnodes, const unsigned char* id,
                        const node& n) {
    // A record is id, address and port, the last two in network order: 20 + 4 + 2 = 26 bytes, or
    // 20 + 16 + 2 = 38. One list must hold a single family and have room for 8 records.
    const int size = n.ss.ss_family == AF_INET ? 26 : 38;
    int i = 0;
    for (; i < numnodes; ++i) {
        if (id_cmp(n.id, nodes + size * i) == 0)
            return numnodes;
        if (xorcmp(n.id, nodes + size * i, id) < 0)
            break;
    }
    if (i == 8)
        return numnodes;
    if (numnodes < 8)
        ++numnodes;
    // Makes room at i. In a full list with i = 5, records 5 and 6 move to 6 and 7, which
    // overwrites the farthest one.
    if (i < numnodes - 1)
        memmove(nodes + size * (i + 1), nodes + size * i,
                static_cast<size_t>(size * (numnodes - i - 1)));
    unsigned char* at = nodes + size * i;
    memcpy(at, n.id, 20);
    if (size == 26) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&n.ss);
        memcpy(at + 20, &sin->sin_addr, 4);
        memcpy(at + 24, &sin->sin_port, 2);
    } else {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&n.ss);
        memcpy(at + 20, &sin6->sin6_addr, 16);
        memcpy(at + 36, &sin6->sin6_port, 2);
    }
    return numnodes;
}

// Passes on good nodes only, so doubtful ones are not spread to others through our replies.
int closestFromBucket(unsigned char* nodes, int numnodes, const unsigned char* id,
                      const bucket& b) {
    for (const node& n : b.nodes)
        if (node_good(n))
            numnodes = insert_closest_node(nodes, numnodes, id, n);
    return numnodes;
}

// Looks in the bucket of id and its two neighbours, not in the whole table, so fewer than eight
// may come back even when more are known. nodes needs room for eight records of the family.
int closestNodes(int af, const unsigned char* id, unsigned char* nodes) {
    const int b = find_bucket(id, af);
    if (b < 0)
        return 0;
    const table& t = *tableOf(af);
    int n = closestFromBucket(nodes, 0, id, t[b]);
    if (static_cast<size_t>(b) + 1 < t.size())
        n = closestFromBucket(nodes, n, id, t[b + 1]);
    if (b > 0)
        n = closestFromBucket(nodes, n, id, t[b - 1]);
    return n;
}

// Serves find_node, with st and token null, and get_peers alike. If the query did not say which
// families it wants, the one it arrived over decides.
int send_closest_nodes(const sockaddr* sa, int salen, const unsigned char* tid, int tid_len,
                       const unsigned char* id, int want, const storage* st,
                       const unsigned char* token, int token_len) {
    if (want <= 0)
        want = sa->sa_family == AF_INET ? WANT4 : WANT6;
    unsigned char nodes[8 * 26];
    unsigned char nodes6[8 * 38];
    const int numnodes = (want & WANT4) ? closestNodes(AF_INET, id, nodes) : 0;
    const int numnodes6 = (want & WANT6) ? closestNodes(AF_INET6, id, nodes6) : 0;
    // The entries point into st->peers, which therefore must not change until the message has been
    // built.
    dht_peer_value values[50];
    int numvalues = 0;
    if (st != nullptr && !st->peers.empty()) {
        const int wantedLen = sa->sa_family == AF_INET ? 4 : 16;
        const size_t count = st->peers.size();
        // Starts at a random peer and goes round once; of three peers a start at 2 gives 2, 0, 1.
        // With more than 50 peers, repeated queries thus get different ones. Peers of the other
        // family are skipped.
        const size_t start = static_cast<size_t>(rnd(static_cast<int>(count)));
        for (size_t k = 0; k < count && numvalues < 50; ++k) {
            const peer& p = st->peers[(start + k) % count];
            if (p.len != wantedLen)
                continue;
            values[numvalues++] = {p.ip, p.len, htons(p.port)};
        }
        debugf("Sending found%s peers.\n", sa->sa_family == AF_INET6 ? " IPv6" : "");
    }
    char buf[DHT_LARGE_MESSAGE];
    return sendMessage(
        krpc_nodes_reply(buf, sizeof(buf), g.myid, nodes, numnodes * 26, nodes6, numnodes6 * 38,
                         token, token_len, values, numvalues, tid, tid_len, my_v()),
        buf, 0, sa, salen);
}

// ---- maintenance -------------------------------------------------------------------------------

int wantFor(int af, const unsigned char* id) {
    // With one socket there is just one table to fill, so nodes of both families are not asked
    // for.
    if (g.s < 0 || g.s6 < 0)
        return -1;
    const int otherAf = af == AF_INET ? AF_INET6 : AF_INET;
    const int ob = find_bucket(id, otherAf);
    // The other family's bucket for this id has room, so one query can serve both tables. When it
    // is full, both are still asked for about once in 37 times.
    if (ob >= 0 && (*tableOf(otherAf))[ob].nodes.size() < kBucketSize)
        return WANT4 | WANT6;
    return rnd(37) == 0 ? WANT4 | WANT6 : -1;
}

// Asks a random node of bucket q (or a neighbour) find_node for target; 1 when sent.
int askAround(table* t, int b, const unsigned char* target, int want) {
    // The next bucket steps in when b is empty, or one time in eight; then the previous one gets
    // the same chance, provided it has nodes. The next bucket need not be checked for nodes, as
    // the second test catches an empty one. If the final choice is empty, nothing is sent.
    int q = b;
    if (static_cast<size_t>(q) + 1 < t->size() && ((*t)[q].nodes.empty() || rnd(8) == 0))
        q = q + 1;
    if (((*t)[q].nodes.empty() || rnd(8) == 0) && b > 0 && !(*t)[b - 1].nodes.empty())
        q = b - 1;
    const node* n = random_node((*t)[q]);
    if (n == nullptr)
        return 0;
    debugf("Sending find_node for%s maintenance.\n", (*t)[q].af == AF_INET6 ? " IPv6" : "");
    unsigned char tid[4];
    make_tid(tid, "fn", 0);
    const sockaddr_storage to = n->ss;
    const int tolen = n->sslen;
    const bool confirm = n->reply_time >= now - 15;
    bucket* owner = nullptr;
    // random_node gives a const node, so the entry is looked up again, together with its bucket,
    // to count this query against it.
    node* rn = find_node(n->id, (*t)[q].af, &owner);
    if (rn != nullptr)
        pinged(rn, owner);
    send_find_node(reinterpret_cast<const sockaddr*>(&to), tolen, tid, 4, target, want, confirm);
    return 1;
}

// Finds a bucket without a reply for ten minutes and asks for a random id within it, so the
// answers tend to fall into that bucket. It stops after the first query sent; other stale buckets
// wait for later rounds.
int bucket_maintenance(int af) {
    table* t = tableOf(af);
    for (size_t b = 0; b < t->size(); ++b) {
        if ((*t)[b].time >= now - 600)
            continue;
        unsigned char id[20];
        bucket_random(*t, static_cast<int>(b), id);
        if (askAround(t, static_cast<int>(b), id, wantFor(af, id)))
            return 1;
    }
    return 0;
}

// The target is our own id with a random last byte, so the answers bring the nodes nearest to us.
int neighbourhood_maintenance(int af) {
    table* t = tableOf(af);
    const int b = find_bucket(g.myid, af);
    if (b < 0)
        return 0;
    unsigned char id[20];
    memcpy(id, g.myid, 19);
    dht_random_bytes(id + 19, 1);
    return askAround(t, b, id, g.s >= 0 && g.s6 >= 0 ? WANT4 | WANT6 : -1);
}

void confirmNodes() {
    int sent = 0;
    if (!g.buckets.empty())
        sent += bucket_maintenance(AF_INET);
    if (!g.buckets6.empty())
        sent += bucket_maintenance(AF_INET6);
    // Looking around our own id comes second: only if no stale bucket led to a query, and only
    // while our own bucket has lately seen new nodes.
    if (sent == 0) {
        if (!g.buckets.empty() && g.mybucket_grow_time >= now - 150)
            sent += neighbourhood_maintenance(AF_INET);
        if (!g.buckets6.empty() && g.mybucket6_grow_time >= now - 150)
            sent += neighbourhood_maintenance(AF_INET6);
    }
    // A table without a single good node looks again soon, so that the first node a bootstrap
    // brings is asked for its neighbours within seconds rather than minutes.
    bool starving = false;
    for (int af : {AF_INET, AF_INET6}) {
        int good = 0;
        dht_nodes(af, &good, nullptr, nullptr, nullptr);
        starving = starving || (!tableOf(af)->empty() && good == 0);
    }
    // The next round is 5 to 24 seconds away after a query or while starving, otherwise 60 to 179
    // seconds.
    g.confirm_nodes_time = sent > 0 || starving ? now + 5 + rnd(20) : now + 60 + rnd(120);
}

// ---- incoming messages -------------------------------------------------------------------------

bool rateLimitAllows() {
    // Refilled only when empty, with 100 tokens for each second since the last refill: 3 seconds
    // give 300, up to the maximum. A second refill within the same second gives none, and a clock
    // that was set back counts as no time passed.
    if (g.token_bucket_tokens == 0) {
        const time_t elapsed = now - g.token_bucket_time;
        g.token_bucket_tokens = static_cast<int>(
            std::min<time_t>(MAX_TOKEN_BUCKET_TOKENS, 100 * std::max<time_t>(0, elapsed)));
        g.token_bucket_time = now;
    }
    if (g.token_bucket_tokens == 0)
        return false;
    --g.token_bucket_tokens;
    return true;
}

// Bytes outside printable ASCII appear as dots, so a raw datagram cannot upset a terminal.
void debugBytes(const char* what, const unsigned char* buf, size_t len) {
    if (dht_debug == nullptr)
        return;
    fputs(what, dht_debug);
    for (size_t i = 0; i < len; ++i)
        fputc(buf[i] >= 32 && buf[i] <= 126 ? buf[i] : '.', dht_debug);
    fputc('\n', dht_debug);
    fflush(dht_debug);
}

// Every node of a reply's list (26 or 38 bytes each) other than ourselves, learned as heard of
// and added to the search of its family.
void learnListedNodes(const unsigned char* list, int len, int af, search* sr) {
    const int size = af == AF_INET ? 26 : 38;
    // The bound leaves out an incomplete record at the end.
    for (int i = 0; i + size <= len; i += size) {
        const unsigned char* ni = list + i;
        if (id_cmp(ni, g.myid) == 0)
            continue;
        sockaddr_storage ss{};
        int sslen = 0;
        if (af == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            // Address and port arrive in network order, as the socket address needs them, so they
            // are copied without conversion.
            memcpy(&sin->sin_addr, ni + 20, 4);
            memcpy(&sin->sin_port, ni + 24, 2);
            sslen = sizeof(*sin);
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            memcpy(&sin6->sin6_addr, ni + 20, 16);
            memcpy(&sin6->sin6_port, ni + 36, 2);
            sslen = sizeof(*sin6);
        }
        const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
        new_node(ni, sa, sslen, 0);
        if (sr != nullptr && sr->af == af)
            insert_search_node(ni, sa, sslen, sr, false, nullptr, 0);
    }
}

// Handles replies to both find_node and get_peers. Only the latter belong to a search; for the
// former sr stays null and the work ends once the listed nodes are learned.
void nodesReply(const dht_message& m, const sockaddr* from, int fromlen, dht_callback_t* callback,
                void* closure) {
    unsigned short ttid = 0;
    const bool gp = tid_match(m.tid, "gp", &ttid);
    search* sr = gp ? find_search(ttid, from->sa_family) : nullptr;
    // Checked before anything is learned, so none of a malformed list reaches the table or a
    // search.
    if (m.nodes_len % 26 != 0 || m.nodes6_len % 38 != 0) {
        debugf("Unexpected length for node info!\n");
        blacklist_node(m.id, from, fromlen);
        return;
    }
    // The search has gone, so the reply matches nothing outstanding. The sender is recorded as
    // having contacted us, not as having replied, and its node list is ignored.
    if (gp && sr == nullptr) {
        debugf("Unknown search!\n");
        new_node(m.id, from, fromlen, 1);
        return;
    }
    new_node(m.id, from, fromlen, 2);
    learnListedNodes(m.nodes, m.nodes_len, AF_INET, sr);
    learnListedNodes(m.nodes6, m.nodes6_len, AF_INET6, sr);
    if (sr == nullptr)
        return;
    // One query has been answered, so another goes out at once instead of waiting for the next
    // round of search_step.
    search_send_get_peers(sr, nullptr);
    // Enters the sender itself, marked as replied and with its token. search_step needs the mark
    // to move on and the token to announce.
    insert_search_node(m.id, from, fromlen, sr, true, m.token, m.token_len);
    if (m.values_len > 0 || m.values6_len > 0) {
        debugf("Got values (%d+%d)!\n", m.values_len / 6, m.values6_len / 18);
        if (callback == nullptr)
            return;
        // The callback gets the packed bytes as they came, 6 per IPv4 peer and 18 per IPv6 peer.
        if (m.values_len > 0)
            callback(closure, DHT_EVENT_VALUES, sr->id, m.values,
                     static_cast<size_t>(m.values_len));
        if (m.values6_len > 0)
            callback(closure, DHT_EVENT_VALUES6, sr->id, m.values6,
                     static_cast<size_t>(m.values6_len));
    }
}

void announceReply(const dht_message& m, const sockaddr* from, int fromlen) {
    unsigned short ttid = 0;
    tid_match(m.tid, "ap", &ttid);
    search* sr = find_search(ttid, from->sa_family);
    if (sr == nullptr) {
        debugf("Unknown search!\n");
        new_node(m.id, from, fromlen, 1);
        return;
    }
    new_node(m.id, from, fromlen, 2);
    // The acknowledgement lets search_step count this node as finished. A node that has since
    // dropped out of the list is simply not found.
    for (int i = 0; i < sr->numnodes; ++i)
        if (id_cmp(sr->nodes[i].id, m.id) == 0) {
            sr->nodes[i].request_time = 0;
            sr->nodes[i].reply_time = now;
            sr->nodes[i].acked = true;
            sr->nodes[i].pinged = 0;
            break;
        }
    search_send_get_peers(sr, nullptr);
}

void handleReply(const dht_message& m, const unsigned char* buf, size_t buflen,
                 const sockaddr* from, int fromlen, dht_callback_t* callback, void* closure) {
    // Queries sent from here carry four-byte transaction ids, which a node has to return
    // unchanged. A reply with another length cannot be matched to one, and its sender is
    // blacklisted.
    if (m.tid_len != 4) {
        debugBytes("Broken node truncates transaction ids: ", buf, buflen);
        blacklist_node(m.id, from, fromlen);
        return;
    }
    if (tid_match(m.tid, "pn", nullptr)) {
        debugf("Pong!\n");
        new_node(m.id, from, fromlen, 2);
    } else if (tid_match(m.tid, "fn", nullptr) || tid_match(m.tid, "gp", nullptr)) {
        nodesReply(m, from, fromlen, callback, closure);
    } else if (tid_match(m.tid, "ap", nullptr)) {
        announceReply(m, from, fromlen);
    } else {
        debugBytes("Unexpected reply: ", buf, buflen);
    }
}

// A query shows that the sender is alive, but not that it answers ours, so it is learned with
// confirm 1 and does not become good through this alone.
void handleQuery(int kind, const dht_message& m, const sockaddr* from, int fromlen) {
    new_node(m.id, from, fromlen, 1);
    switch (kind) {
        case PING:
            debugf("Ping!\n");
            send_pong(from, fromlen, m.tid, m.tid_len);
            break;
        case FIND_NODE:
            debugf("Find node!\n");
            send_closest_nodes(from, fromlen, m.tid, m.tid_len, m.target, m.want, nullptr, nullptr,
                               0);
            break;
        case GET_PEERS: {
            debugf("Get_peers!\n");
            if (id_cmp(m.info_hash, kZeroes) == 0) {
                send_error(from, fromlen, m.tid, m.tid_len, 203, "Get_peers with no info_hash");
                break;
            }
            // Made with the current secret. The querier must bring it back in announce_peer, from
            // the same address and port.
            unsigned char token[TOKEN_SIZE];
            if (!make_token(from, false, token))
                break;
            const storage* st = find_storage(m.info_hash);
            if (st == nullptr || st->peers.empty()) {
                debugf("Sending nodes for get_peers.\n");
                st = nullptr;
            }
            send_closest_nodes(from, fromlen, m.tid, m.tid_len, m.info_hash, m.want, st, token,
                               TOKEN_SIZE);
            break;
        }
        case ANNOUNCE_PEER: {
            debugf("Announce peer!\n");
            // With implied_port the UDP source port replaces the one in the message, which suits a
            // peer behind address translation that does not know its outside port.
            const unsigned short port = m.implied_port ? sourcePort(from) : m.port;
            if (id_cmp(m.info_hash, kZeroes) == 0) {
                send_error(from, fromlen, m.tid, m.tid_len, 203, "Announce_peer with no info_hash");
            } else if (!token_match(m.token, m.token_len, from)) {
                send_error(from, fromlen, m.tid, m.tid_len, 203, "Announce_peer with wrong token");
            } else if (port == 0) {
                send_error(from, fromlen, m.tid, m.tid_len, 203,
                           "Announce_peer with forbidden port number");
            } else {
                // The result is not used: the acknowledgement is the same whether the peer was
                // new, already known or found no room.
                storage_store(m.info_hash, from, port);
                char buf[DHT_SMALL_MESSAGE];
                sendMessage(krpc_announce_reply(buf, sizeof(buf), g.myid, m.tid, m.tid_len, my_v()),
                            buf, 0, from, fromlen);
            }
            break;
        }
        default:
            break;
    }
}

void handleMessage(const unsigned char* buf, size_t buflen, const sockaddr* from, int fromlen,
                   dht_callback_t* callback, void* closure) {
    // The address checks come first because they need no parsing, so datagrams from such senders
    // cost little.
    if (is_martian(from))
        return;
    if (node_blacklisted(from, fromlen)) {
        debugf("Received packet from blacklisted node.\n");
        return;
    }
    static dht_message m;  // large; the node runs on one thread
    const int kind = parse_message(buf, static_cast<int>(buflen), &m);
    if (kind < 0 || kind == ERROR || id_cmp(m.id, kZeroes) == 0) {
        debugBytes("Unparseable message: ", buf, buflen);
        return;
    }
    if (id_cmp(m.id, g.myid) == 0) {
        debugf("Received message from self.\n");
        return;
    }
    // Depends on the query kinds having values above REPLY. Replies use up no tokens, so a flood
    // of queries does not hold up our own searches.
    if (kind > REPLY && !rateLimitAllows()) {
        debugf("Dropping request due to rate limiting.\n");
        return;
    }
    if (kind == REPLY)
        handleReply(m, buf, buflen, from, fromlen, callback, closure);
    else
        handleQuery(kind, m, from, fromlen);
}

// The zeroed first makes this bucket cover the whole id space. find_bucket counts on the table
// beginning there.
bool makeBucket(table* t, int af) {
    bucket b{};
    b.af = af;
    t->push_back(b);
    return true;
}

// Adds the flag to those already set on the descriptor instead of replacing them.
bool setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) >= 0;
}

void dumpNode(FILE* f, const node& n) {
    fprintf(f, "    Node ");
    for (unsigned char c : n.id)
        fprintf(f, "%02x", c);
    char text[INET6_ADDRSTRLEN] = "";
    if (n.ss.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&n.ss);
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
        fprintf(f, " %s:%d ", text, ntohs(sin->sin_port));
    } else {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&n.ss);
        inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text));
        fprintf(f, " [%s]:%d ", text, ntohs(sin6->sin6_port));
    }
    if (n.time != n.reply_time)
        fprintf(f, "age %ld, %ld", static_cast<long>(now - n.time),
                static_cast<long>(now - n.reply_time));
    else
        fprintf(f, "age %ld", static_cast<long>(now - n.time));
    if (n.pinged != 0)
        fprintf(f, " (%d)", n.pinged);
    if (node_good(n))
        fprintf(f, " (good)");
    fprintf(f, "\n");
}

void printId(FILE* f, const unsigned char* id) {
    for (int i = 0; i < 20; ++i)
        fprintf(f, "%02x", id[i]);
}

}  // namespace

// Flushes after each message, so the log is complete up to the point where a process dies.
void debugf(const char* format, ...) {
    if (dht_debug == nullptr)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(dht_debug, format, args);
    va_end(args);
    fflush(dht_debug);
}

// Null goes back to the system time. The setting lives outside g, so it may be made before
// dht_init and survives dht_uninit.
void dht_set_clock(time_t (*clock)(void)) {
    g_clock = clock;
}

// With a sender set, outgoing messages go to it instead of the socket, after the blacklist and
// family checks of dht_send. Null restores sending through cx_udpSendTo.
void dht_set_sender(dht_sender_t* sender) {
    g_sender = sender;
}

// A negative socket leaves that family out. id must point to 20 bytes and v to 4, or be null.
// Returns 1, or -1, with EBUSY while a node is already running.
int dht_init(int s, int s6, const unsigned char* id, const unsigned char* v) {
    if (g.running || g.s >= 0 || g.s6 >= 0 || !g.buckets.empty() || !g.buckets6.empty()) {
        errno = EBUSY;
        return -1;
    }
    g = Node{};
    now = readClock();
    // If a socket cannot be made non-blocking, g is cleared again so that a later dht_init can
    // start over. Neither this path nor dht_uninit closes the sockets; they stay with the caller.
    if ((s >= 0 && (!makeBucket(&g.buckets, AF_INET) || !setNonBlocking(s))) ||
        (s6 >= 0 && (!makeBucket(&g.buckets6, AF_INET6) || !setNonBlocking(s6)))) {
        g = Node{};
        return -1;
    }
    g.s = s;
    g.s6 = s6;
    memcpy(g.myid, id, 20);
    if (v != nullptr) {
        g.have_v = true;
        memcpy(g.my_v, v, 4);
    }
    g.mybucket_grow_time = now;
    g.mybucket6_grow_time = now;
    g.confirm_nodes_time = now + rnd(3);
    // Search numbers count up from a random start, so late replies to an earlier run are unlikely
    // to match a new search.
    dht_random_bytes(&g.search_id, sizeof(g.search_id));
    g.search_time = 0;
    g.next_blacklisted = 0;
    g.token_bucket_tokens = MAX_TOKEN_BUCKET_TOKENS;
    g.token_bucket_time = now;
    // Both secrets are drawn, so that no token made from a known secret is ever accepted.
    dht_random_bytes(g.secret, TOKEN_SIZE);
    // Moves the first draw to oldsecret, draws the second and sets the first rotation deadline.
    rotate_secrets();
    // The tables hold no nodes yet; what these calls bring is the first expiry deadline.
    expire_buckets(&g.buckets);
    expire_buckets(&g.buckets6);
    g.running = true;
    return 1;
}

// Forgets the tables, searches and stored peers at once, without a message to the network or to a
// callback.
int dht_uninit(void) {
    if (!g.running) {
        errno = EINVAL;
        return -1;
    }
    g = Node{};
    return 1;
}

// To be called with each datagram received, and with a buflen of 0 when the sleep time runs out.
// The message is handled before the upkeep, so a reply that has just arrived counts before nodes
// are expired or asked again. callback may be null, at the price of not hearing the results.
int dht_periodic(const void* buf, size_t buflen, const struct sockaddr* from, int fromlen,
                 time_t* tosleep, dht_callback_t* callback, void* closure) {
    if (!g.running) {
        errno = EINVAL;
        return -1;
    }
    now = readClock();
    if (buflen > 0) {
        const auto* bytes = static_cast<const unsigned char*>(buf);
        // The buffer must have one more readable byte after buflen, set to zero. If it is not
        // zero, the call ends before any upkeep is done.
        if (bytes[buflen] != '\0') {
            debugf("Unterminated message.\n");
            errno = EINVAL;
            return -1;
        }
        if (from != nullptr && fromlen > 0)
            handleMessage(bytes, buflen, from, fromlen, callback, closure);
    }
    if (now >= g.rotate_secrets_time)
        rotate_secrets();
    if (now >= g.expire_stuff_time) {
        expire_buckets(&g.buckets);
        expire_buckets(&g.buckets6);
        expire_storage();
        expire_searches();
    }
    if (g.search_time > 0 && now >= g.search_time)
        stepSearches(callback, closure);
    if (now >= g.confirm_nodes_time)
        confirmNodes();
    // Only the next search step and the next confirmation round shorten the sleep. Secret rotation
    // and expiry simply happen on the first call after they fall due.
    time_t sleep = g.confirm_nodes_time > now ? g.confirm_nodes_time - now : 0;
    if (g.search_time > 0) {
        const time_t untilSearch = g.search_time > now ? g.search_time - now : 0;
        sleep = std::min(sleep, untilSearch);
    }
    if (tosleep != nullptr)
        *tosleep = sleep;
    return 1;
}

// Counts as of the last refresh of now. Each result pointer may be null. The return value covers
// good and dubious nodes but not the cached spares, which are not in the table yet.
int dht_nodes(int af, int* good_return, int* dubious_return, int* cached_return,
              int* incoming_return) {
    int good = 0, dubious = 0, cached = 0, incoming = 0;
    const table* t = tableOf(af);
    if (t != nullptr)
        for (const bucket& b : *t) {
            for (const node& n : b.nodes) {
                if (node_good(n)) {
                    ++good;
                    // Its latest sign of life was a query to us and not a reply, so incoming
                    // counts a part of the good nodes, not extra ones.
                    if (n.reply_time < n.time)
                        ++incoming;
                } else {
                    ++dubious;
                }
            }
            if (b.cached.ss_family != 0)
                ++cached;
        }
    if (good_return != nullptr)
        *good_return = good;
    if (dubious_return != nullptr)
        *dubious_return = dubious;
    if (cached_return != nullptr)
        *cached_return = cached;
    if (incoming_return != nullptr)
        *incoming_return = incoming;
    return good + dubious;
}

namespace {

// Address must be the socket address type of the table's family, as that many bytes are copied
// from each entry. out needs space for room elements.
template <typename Address>
int collectGood(const table& t, Address* out, int room) {
    int count = 0;
    if (t.empty() || room <= 0)
        return 0;
    // Our own bucket goes first, so the nodes nearest to us are kept when room runs out.
    const int mine = find_bucket(g.myid, t[0].af);
    auto take = [&](const bucket& b) {
        for (const node& n : b.nodes)
            if (count < room && node_good(n))
                memcpy(&out[count++], &n.ss, sizeof(Address));
    };
    take(t[mine]);
    for (size_t b = 0; b < t.size(); ++b)
        if (static_cast<int>(b) != mine)
            take(t[b]);
    return count;
}

}  // namespace

// num and num6 give the room in the arrays on entry and the number filled in on return. A null
// count skips that family, and its array is then not touched.
int dht_get_nodes(struct sockaddr_in* sin, int* num, struct sockaddr_in6* sin6, int* num6) {
    const int n4 = collectGood(g.buckets, sin, num != nullptr ? *num : 0);
    const int n6 = collectGood(g.buckets6, sin6, num6 != nullptr ? *num6 : 0);
    if (num != nullptr)
        *num = n4;
    if (num6 != nullptr)
        *num6 = n6;
    return n4 + n6;
}

// Enters the node as merely heard of, so it is not good until it replies. A result of 0 can also
// mean that its bucket was full, in which case the address may be waiting as the spare. IPv6 is
// refused with EAFNOSUPPORT.
int dht_insert_node(const unsigned char* id, const struct sockaddr* sa, int salen) {
    if (sa->sa_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return new_node(id, sa, salen, 0) ? 1 : 0;
}

// Counts nothing in the routing table; code that pings a table entry calls pinged as well. The
// pong returns the same "pn" id, by which handleReply knows it.
int dht_ping_node(const struct sockaddr* sa, int salen) {
    unsigned char tid[4];
    debugf("Sending ping.\n");
    make_tid(tid, "pn", 0);
    return send_ping(sa, salen, tid, 4);
}

// Starts a search, or restarts the one already there for the same id and family. A port of 0 only
// looks peers up, any other is announced as well. Fails with EAFNOSUPPORT without a table for af,
// and with ENOSPC when all search slots are running.
int dht_search(const unsigned char* id, int port, int af, dht_callback_t* callback, void* closure) {
    const int b = find_bucket(id, af);
    if (b < 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    search* sr = nullptr;
    for (search& s : g.searches)
        if (s.af == af && id_cmp(s.id, id) == 0) {
            sr = &s;
            break;
        }
    if (sr != nullptr) {
        sr->done = false;
        for (int i = 0; i < sr->numnodes;) {
            search_node* n = &sr->nodes[i];
            // A restart keeps the nodes that replied within two hours and have not run out of
            // tries. Their tokens and flags are wiped below, so each must reply again and bring a
            // fresh token before an announce.
            if (n->pinged >= 3 || n->reply_time < now - 7200) {
                flush_search_node(n, sr);
                continue;
            }
            n->pinged = 0;
            n->token_len = 0;
            n->replied = false;
            n->acked = false;
            ++i;
        }
    } else {
        sr = new_search();
        if (sr == nullptr) {
            errno = ENOSPC;
            return -1;
        }
        *sr = search{};
        sr->af = af;
        sr->tid = g.search_id++;
        memcpy(sr->id, id, 20);
    }
    sr->port = static_cast<unsigned short>(port);
    const table& t = *tableOf(af);
    seedSearch(sr, t, b);
    if (sr->numnodes < SEARCH_NODES && static_cast<size_t>(b) + 1 < t.size())
        seedSearch(sr, t, b + 1);
    if (sr->numnodes < SEARCH_NODES && b > 0)
        seedSearch(sr, t, b - 1);
    // Still short of candidates, so the nodes around our own id join in, however far they are from
    // the target; their replies can name closer ones.
    if (sr->numnodes < SEARCH_NODES) {
        const int mine = find_bucket(g.myid, af);
        if (mine != b)
            seedSearch(sr, t, mine);
    }
    search_step(sr, callback, closure);
    // Makes the next dht_periodic run stepSearches, which then works out the proper deadline for
    // the running searches.
    g.search_time = now;
    return 1;
}

// Ages are measured against now as last refreshed, so they can lag behind the clock. The function
// changes nothing and may be called at any time between other calls.
void dht_dump_tables(FILE* f) {
    fprintf(f, "My id ");
    printId(f, g.myid);
    fprintf(f, "\n");
    for (const table* t : {&g.buckets, &g.buckets6}) {
        for (size_t b = 0; b < t->size(); ++b) {
            const bucket& bk = (*t)[b];
            fprintf(f, "Bucket ");
            printId(f, bk.first);
            fprintf(f, " count %d age %d%s%s:\n", static_cast<int>(bk.nodes.size()),
                    static_cast<int>(now - bk.time),
                    in_bucket(g.myid, *t, static_cast<int>(b)) ? " (mine)" : "",
                    bk.cached.ss_family != 0 ? " (cached)" : "");
            for (const node& n : bk.nodes)
                dumpNode(f, n);
        }
    }
    for (const search& sr : g.searches) {
        fprintf(f, "\nSearch%s id ", sr.af == AF_INET6 ? " (IPv6)" : "");
        printId(f, sr.id);
        fprintf(f, " age %d%s\n", static_cast<int>(now - sr.step_time), sr.done ? " (done)" : "");
        for (int i = 0; i < sr.numnodes; ++i) {
            const search_node& n = sr.nodes[i];
            fprintf(f, "Node %d id ", i);
            printId(f, n.id);
            fprintf(f, " bits %d age ", common_bits(sr.id, n.id));
            if (n.request_time != 0)
                fprintf(f, "%d, ", static_cast<int>(now - n.request_time));
            // -1 stands for a node that has not replied yet.
            fprintf(f, "%d", n.reply_time != 0 ? static_cast<int>(now - n.reply_time) : -1);
            if (n.pinged != 0)
                fprintf(f, " (%d)", n.pinged);
            fprintf(f, "%s%s\n", find_node(n.id, sr.af, nullptr) != nullptr ? " (known)" : "",
                    n.replied ? " (replied)" : "");
        }
    }
    for (const storage& st : g.stored) {
        fprintf(f, "\nStorage ");
        printId(f, st.id);
        // Shows the peers held against the capacity allocated for them, not against DHT_MAX_PEERS.
        fprintf(f, " %d/%d nodes:", static_cast<int>(st.peers.size()),
                static_cast<int>(st.peers.capacity()));
        for (const peer& p : st.peers) {
            char text[INET6_ADDRSTRLEN] = "";
            inet_ntop(p.len == 4 ? AF_INET : AF_INET6, p.ip, text, sizeof(text));
            fprintf(f, " %s:%u (%ld)", text, p.port, static_cast<long>(now - p.time));
        }
    }
    fprintf(f, "\n\n");
    fflush(f);
}
