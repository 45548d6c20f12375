// The DHT node on a virtual clock, its datagrams caught before they leave: the routing table's
// scenarios, the blacklist and impossible addresses, the rate limit, hostile messages, searches
// with their announces, peer storage and tokens.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "libcorvex/dht/dht.h"
#include "libcorvex/dht/krpc.h"

namespace {

// The node reads its time through virtualClock(). Tests move it with tick(), which also runs a
// periodic pass, or by adding to g_now directly, which runs nothing until the next call into the
// node.
time_t g_now = 2000000000;
time_t virtualClock() {
    return g_now;
}

// One datagram as it was handed to the sender, with the address it was meant for.
struct Sent {
    std::string bytes;
    sockaddr_storage to;
    int flags;
};
std::vector<Sent> g_sent;

// Stands in for the real send. It returns the full length, so the node sees a complete send, and
// nothing reaches the network.
int catchDatagram(int /*fd*/, const void* buf, size_t len, int flags, const sockaddr* to,
                  socklen_t tolen) {
    Sent s{std::string(static_cast<const char*>(buf), len), {}, flags};
    // Just tolen bytes are copied over a zeroed sockaddr_storage, so the tail of a shorter IPv4
    // address stays zero.
    memcpy(&s.to, to, tolen);
    g_sent.push_back(s);
    return static_cast<int>(len);
}

struct Event {
    int event;
    std::string hash;
    std::string data;
};
std::vector<Event> g_events;

// The callback passed to dht_periodic and dht_search. The hash is 20 raw bytes that may hold
// zeros, so its length is given outright. A null data pointer is recorded as an empty string,
// whatever len says.
void recordEvent(void* /*closure*/, int event, const unsigned char* info_hash, const void* data,
                 size_t len) {
    g_events.push_back({event, std::string(reinterpret_cast<const char*>(info_hash), 20),
                        std::string(static_cast<const char*>(data != nullptr ? data : ""),
                                    data != nullptr ? len : 0)});
}

// A colon in the text selects IPv6, otherwise IPv4. The port is given in host order and stored in
// network order. The result of inet_pton is not looked at, so text it rejects leaves the address
// at the zeros set above.
sockaddr_storage addr(const char* ip, int port) {
    sockaddr_storage ss{};
    if (strchr(ip, ':') != nullptr) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip, &sin6->sin6_addr);
        sin6->sin6_port = htons(static_cast<uint16_t>(port));
    } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &sin->sin_addr);
        sin->sin_port = htons(static_cast<uint16_t>(port));
    }
    return ss;
}

// The exact length of the address for its family, not of the storage around it. Whatever is not
// AF_INET counts as IPv6.
int lenOf(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

std::string portOf(const sockaddr_storage& ss) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    char text[64];
    char ip[INET6_ADDRSTRLEN];
    if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof(ip));
        snprintf(text, sizeof(text), "%s:%d", ip, ntohs(sin->sin_port));
    } else {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof(ip));
        snprintf(text, sizeof(text), "[%s]:%d", ip, ntohs(sin6->sin6_port));
    }
    return text;
}

// Our id: all zero but the last byte, so ids beginning with a 1 bit are far and ids beginning
// with many 0 bits are near.
const std::string kMyId = std::string(19, '\0') + "\x01";

// An id whose first byte is first and whose other bytes are n.
std::string idOf(unsigned char first, unsigned char n) {
    // The id is filled with n first and then its first byte is overwritten: idOf(0x80, 3) is 0x80
    // followed by nineteen bytes of 3. Nodes with the same first byte stay distinct through n.
    std::string id(20, static_cast<char>(n));
    id[0] = static_cast<char>(first);
    return id;
}

// The pointer borrows from s. In a call such as u(idOf(0x80, 1)) the temporary string lives until
// the full expression ends, which covers the call but nothing after it.
const unsigned char* u(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Runs one node per test. The library's state, g_now, g_sent and g_events are shared by the whole
// process, so SetUp resets them and TearDown shuts the node down again.
class Node : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 2000000000;
        g_sent.clear();
        g_events.clear();
        // Clock and sender go in before dht_init, so that start-up already runs on virtual time
        // and whatever it sends is caught.
        dht_set_clock(virtualClock);
        dht_set_sender(catchDatagram);
        // The sockets give dht_init a descriptor of each family. They are never bound, and
        // outgoing data goes to catchDatagram instead.
        s_ = socket(AF_INET, SOCK_DGRAM, 0);
        s6_ = socket(AF_INET6, SOCK_DGRAM, 0);
        ASSERT_EQ(dht_init(s_, s6_, u(kMyId), nullptr), 1);
        if (getenv("DHT_TEST_VERBOSE") != nullptr)
            dht_debug = stderr;
        // One pass at the starting second lets start-up work happen here. Its datagrams are then
        // thrown away so that a test begins with an empty g_sent.
        tick(0);
        g_sent.clear();
    }
    void TearDown() override {
        // The node must still be running here: a test that calls dht_uninit itself has to start it
        // again, or this check fails. The sockets are closed after the node has let go of them.
        EXPECT_EQ(dht_uninit(), 1);
        close(s_);
        close(s6_);
        dht_set_clock(nullptr);
        dht_set_sender(nullptr);
        dht_debug = nullptr;
    }

    // Feeds one datagram to the node as if it had arrived from the given address. dht_periodic
    // wants a zero byte right after the counted length, so the message is copied, the zero is
    // appended, and the size passed leaves it out.
    int deliver(const std::string& msg, const sockaddr_storage& from) {
        std::string buf = msg;
        buf.push_back('\0');
        time_t tosleep = 0;
        return dht_periodic(buf.data(), msg.size(), reinterpret_cast<const sockaddr*>(&from),
                            lenOf(from), &tosleep, recordEvent, nullptr);
    }
    // Jumps the clock in one step and runs a single pass without a datagram: tick(400) is one pass
    // 400 seconds later, not 400 passes. Returns how long the node says it may sleep.
    time_t tick(time_t seconds) {
        g_now += seconds;
        time_t tosleep = 0;
        dht_periodic(nullptr, 0, nullptr, 0, &tosleep, recordEvent, nullptr);
        return tosleep;
    }

    // Builds a bencoded query; for "ping" it is d1:ad2:id20:, the id, then
    // e1:q4:ping1:t2:qq1:y1:qe. The args string must already be bencoded, with keys that sort
    // after "id", since it is pasted in behind the id.
    static std::string query(const char* method, const std::string& id,
                             const std::string& args = "", const std::string& tid = "qq") {
        return "d1:ad2:id20:" + id + args + "e1:q" + std::to_string(strlen(method)) + ":" + method +
               "1:t" + std::to_string(tid.size()) + ":" + tid + "1:y1:qe";
    }
    // The reply counterpart of query(): body is pasted into the "r" dictionary after the id, and
    // tid must be the transaction id the node is expected to recognise.
    static std::string reply(const std::string& id, const std::string& tid,
                             const std::string& body = "") {
        return "d1:rd2:id20:" + id + body + "e1:t" + std::to_string(tid.size()) + ":" + tid +
               "1:y1:re";
    }
    // Four bytes: a two-letter prefix and a number. The number's bytes can be zero, so the string
    // is built with an explicit length.
    static std::string tid(const char* prefix, unsigned short n) {
        unsigned char t[4];
        make_tid(t, prefix, n);
        return std::string(reinterpret_cast<char*>(t), 4);
    }
    // A node that answered our ping: good.
    void addGood(const std::string& id, const sockaddr_storage& from) {
        deliver(reply(id, tid("pn", 0)), from);
    }
    // dht_nodes writes its counts through pointers and takes null for those not wanted. The good
    // nodes come out through the first pointer, while its return value, used by count(), also
    // includes nodes that are not good.
    int good(int af = AF_INET) {
        int g = 0;
        dht_nodes(af, &g, nullptr, nullptr, nullptr);
        return g;
    }
    int count(int af = AF_INET) { return dht_nodes(af, nullptr, nullptr, nullptr, nullptr); }
    // Counts the spares waiting beside full buckets, which count() leaves out.
    int cached(int af = AF_INET) {
        int c = 0;
        dht_nodes(af, nullptr, nullptr, &c, nullptr);
        return c;
    }
    // Datagrams sent since the last call, parsed; kinds and destinations.
    std::vector<std::pair<dht_message, Sent>> takeSent() {
        // Empties g_sent, so each datagram is seen by one call and a second call returns just what
        // was sent since.
        std::vector<std::pair<dht_message, Sent>> out;
        for (const Sent& s : g_sent) {
            dht_message m;
            std::string buf = s.bytes;
            buf.push_back('\0');
            const int kind = parse_message(reinterpret_cast<const unsigned char*>(buf.data()),
                                           static_cast<int>(s.bytes.size()), &m);
            // Besides parsing for the caller, this checks that the node's own output is well
            // formed: a datagram that parse_message rejects fails the test.
            EXPECT_GE(kind, 0) << s.bytes;
            out.push_back({m, s});
        }
        g_sent.clear();
        return out;
    }
    // Throws away what was caught before, then tells whether anything at all went back to the
    // sender. The ping is a real query, so it also uses up one unit of the rate limit.
    bool answered(const std::string& ping, const sockaddr_storage& from) {
        g_sent.clear();
        deliver(ping, from);
        for (const Sent& s : g_sent)
            if (portOf(s.to) == portOf(from))
                return true;
        return false;
    }
    std::string dump() {
        char* text = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&text, &len);
        dht_dump_tables(f);
        // The memory stream sets text and len for good when it is closed, so they are read after
        // fclose. The buffer is malloc's and has to be freed here.
        fclose(f);
        std::string out(text, len);
        free(text);
        return out;
    }
    static int occurrences(const std::string& text, const std::string& what) {
        int n = 0;
        // The search resumes one character after the last hit, so overlapping matches would be
        // counted too.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    int s_ = -1;
    int s6_ = -1;
};

// ---- the routing table -------------------------------------------------------------------------

TEST_F(Node, TheNinthNodeSplitsTheOnlyBucketAndAFullFarBucketKeepsASpare) {
    // Ids starting with 0x80 have their first bit set while ours has it clear, so these eight fall
    // into the half far from us once the bucket splits.
    for (int i = 0; i < 8; ++i)
        addGood(idOf(0x80, static_cast<unsigned char>(i + 1)), addr("198.18.1.1", 1000 + i));
    EXPECT_EQ(count(), 8);
    // One bucket of each family.
    EXPECT_EQ(occurrences(dump(), "Bucket "), 2);
    // The ninth splits the bucket holding our id; the far half is then full and not ours, so
    // the node waits as that bucket's spare.
    addGood(idOf(0x90, 9), addr("198.18.1.1", 1008));
    // Three are the two IPv4 halves and the single IPv6 bucket.
    EXPECT_EQ(occurrences(dump(), "Bucket "), 3);
    // The spare is not part of the count: nine nodes were heard from, eight are in buckets, and
    // one is cached.
    EXPECT_EQ(count(), 8);
    EXPECT_EQ(cached(), 1);
    // A near node goes to our own half, which has room.
    addGood(idOf(0x01, 10), addr("198.18.1.1", 1009));
    EXPECT_EQ(count(), 9);
    EXPECT_EQ(good(), 9);
}

TEST_F(Node, AQuietNodeTurnsDubiousIsReplacedAndDropped) {
    const std::string quiet = idOf(0x80, 1);
    addGood(quiet, addr("198.18.1.1", 1000));
    EXPECT_EQ(good(), 1);
    // One second more than 15 minutes of silence. The node stops being good but keeps its place in
    // the table.
    tick(901);
    EXPECT_EQ(good(), 0);
    EXPECT_EQ(count(), 1);
    // Heard from again: good again.
    addGood(quiet, addr("198.18.1.1", 1000));
    EXPECT_EQ(good(), 1);
    // Three unanswered get_peers make it dubious.
    const std::string hash = idOf(0x80, 0x55);
    // The quiet node is the only one in the table, so the search has nobody else to ask. Port 0
    // means a search without an announce.
    ASSERT_EQ(dht_search(u(hash), 0, AF_INET, recordEvent, nullptr), 1);
    // Each step is longer than the 15 seconds after which an unanswered query is sent again.
    for (int i = 0; i < 3; ++i)
        tick(16);
    int queries = 0;
    for (auto& [m, s] : takeSent())
        if (portOf(s.to) == "198.18.1.1:1000")
            ++queries;
    EXPECT_GE(queries, 3);
    EXPECT_EQ(good(), 0);
    // More than 15 s after its third query a newcomer takes its place.
    tick(16);
    addGood(idOf(0x81, 2), addr("198.18.1.2", 2000));
    // Still one node: the newcomer took over the dubious node's entry although the bucket had free
    // places.
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(dump().find("198.18.1.1:1000"), std::string::npos);
}

TEST_F(Node, ANodePingedFourTimesLeavesAtTheNextExpiry) {
    addGood(idOf(0x80, 1), addr("198.18.1.1", 1000));
    addGood(idOf(0x80, 2), addr("198.18.1.1", 1001));
    // Broken node: blacklisting marks it as asked three times and pings it once more.
    deliver(reply(idOf(0x80, 1), "ab"), addr("198.18.1.1", 1000));
    EXPECT_EQ(count(), 2);
    tick(400);  // the expiry comes within 360 s
    EXPECT_EQ(count(), 1);
}

TEST_F(Node, ImpossibleAddressesAreNeverNodesNorAnswered) {
    const char* addresses[] = {"198.18.0.9:0",
                               "127.0.0.1:6881",
                               "224.0.0.1:6881",
                               "0.1.2.3:6881",
                               "255.255.255.255:6881",
                               "fe80::1:6881",
                               "::ffff:1.2.3.4:6881",
                               "::1:6881",
                               "::6881",
                               "ff02::1:6881"};
    for (const char* a : addresses) {
        SCOPED_TRACE(a);
        std::string text = a;
        // The last colon separates the port, so the colons inside an IPv6 address stay with the
        // address. For "::6881" this leaves ":", which inet_pton rejects, and the zeroed address
        // that remains is the unspecified one.
        const size_t colon = text.rfind(':');
        const sockaddr_storage from =
            addr(text.substr(0, colon).c_str(), atoi(text.c_str() + colon + 1));
        // Each address is tried both ways: with a query, which must get no answer, and with a
        // reply, which would otherwise make it a good node.
        EXPECT_FALSE(answered(query("ping", idOf(0x80, 3)), from));
        addGood(idOf(0x80, 3), from);
    }
    EXPECT_EQ(count(AF_INET) + count(AF_INET6), 0);
    // The same on a good address works.
    EXPECT_TRUE(answered(query("ping", idOf(0x80, 3)), addr("198.18.0.9", 6881)));
    EXPECT_TRUE(answered(query("ping", idOf(0x80, 4)), addr("2001:db8::9", 6881)));
    EXPECT_EQ(count(AF_INET), 1);
    EXPECT_EQ(count(AF_INET6), 1);
}

TEST_F(Node, TheBlacklistHoldsTenAddresses) {
    // Counting from 0 to 10 makes eleven broken replies, from ports 3000 to 3010, one more than
    // the list holds.
    for (int i = 0; i <= 10; ++i)
        deliver(reply(idOf(0x80, static_cast<unsigned char>(i + 1)), "ab"),
                addr("198.18.2.1", 3000 + i));
    // The eleventh overwrote the first.
    EXPECT_TRUE(answered(query("ping", idOf(0x80, 1)), addr("198.18.2.1", 3000)));
    // The second and the eleventh address are both still listed, so just the oldest entry gave
    // way.
    EXPECT_FALSE(answered(query("ping", idOf(0x80, 2)), addr("198.18.2.1", 3001)));
    EXPECT_FALSE(answered(query("ping", idOf(0x80, 11)), addr("198.18.2.1", 3010)));
}

TEST_F(Node, SavedNodesComeFromOurOwnBucketFirst) {
    for (int i = 0; i < 8; ++i)
        addGood(idOf(0x80, static_cast<unsigned char>(i + 1)), addr("198.18.1.1", 1000 + i));
    addGood(idOf(0x90, 9), addr("198.18.1.1", 1008));  // splits
    // First byte 0x00 puts these four in our half of the split bucket. They are more than the
    // three places asked for below, so no far node should be needed.
    for (int i = 0; i < 4; ++i)
        addGood(idOf(0x00, static_cast<unsigned char>(i + 20)), addr("198.18.3.1", 4000 + i));
    sockaddr_in sin[3];
    // The counts go in as the room in each array and come out as the number filled in; num6 falls
    // from 1 to 0 because no IPv6 node is known.
    int num = 3;
    sockaddr_in6 sin6[1];
    int num6 = 1;
    EXPECT_EQ(dht_get_nodes(sin, &num, sin6, &num6), 3);
    EXPECT_EQ(num, 3);
    EXPECT_EQ(num6, 0);
    for (const sockaddr_in& s : sin) {
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &s.sin_addr, ip, sizeof(ip));
        EXPECT_STREQ(ip, "198.18.3.1");
    }
}

TEST_F(Node, InsertingRefusesOtherFamiliesAndOurOwnId) {
    const sockaddr_storage v6 = addr("2001:db8::1", 1);
    errno = 0;
    // Inserting takes IPv4 addresses alone, even though this node runs with an IPv6 socket too.
    EXPECT_EQ(dht_insert_node(u(idOf(0x80, 1)), reinterpret_cast<const sockaddr*>(&v6), lenOf(v6)),
              -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    const sockaddr_storage v4 = addr("198.18.0.5", 1);
    // Our own id is turned down with 0, not -1: it is not an error, just not added.
    EXPECT_EQ(dht_insert_node(u(kMyId), reinterpret_cast<const sockaddr*>(&v4), lenOf(v4)), 0);
    EXPECT_EQ(dht_insert_node(u(idOf(0x80, 1)), reinterpret_cast<const sockaddr*>(&v4), lenOf(v4)),
              1);
    // An inserted node has not answered anything yet, so it does not count as good.
    EXPECT_EQ(good(), 0);  // heard of only
    // A second start while the node is running fails and leaves the running node as it is.
    EXPECT_EQ(dht_init(s_, s6_, u(kMyId), nullptr), -1);
    EXPECT_EQ(errno, EBUSY);
}

TEST_F(Node, MaintenanceAsksForNodesAndSleepsUntilItIsDue) {
    addGood(idOf(0x80, 1), addr("198.18.1.1", 1000));
    g_sent.clear();
    time_t sleep = tick(0);
    EXPECT_LE(sleep, 180);
    // Within the next three minutes our neighbourhood is asked about.
    int findNodes = 0;
    // Single-second steps, because one long jump would not show when the query goes out. 200 steps
    // cover the 180 seconds, and the loop stops at the first second that brings a find_node, known
    // by the "fn" in its transaction id.
    for (int i = 0; i < 200 && findNodes == 0; ++i) {
        tick(1);
        for (auto& [m, s] : takeSent())
            if (m.tid[0] == 'f' && m.tid[1] == 'n')
                ++findNodes;
    }
    EXPECT_EQ(findNodes, 1);
}

// ---- the rate limit ----------------------------------------------------------------------------

TEST_F(Node, FourHundredQueriesABurstThenAHundredASecond) {
    const sockaddr_storage from = addr("198.18.4.1", 5000);
    // Sends n pings in the same virtual second and counts the answers; the clock does not move
    // inside.
    auto answeredOf = [&](int n) {
        int replies = 0;
        for (int i = 0; i < n; ++i)
            replies += answered(query("ping", idOf(0x80, 1)), from) ? 1 : 0;
        return replies;
    };
    // The 401st ping finds the budget empty and is dropped.
    EXPECT_EQ(answeredOf(401), 400);
    // Every refill restarts the clock, even an empty one: 4 s after the dropped query the
    // budget is back at 400.
    g_now += 4;
    EXPECT_EQ(answeredOf(401), 400);
    // One second refills 100, so the 101st ping is dropped and the budget is at zero again when
    // the replies below arrive.
    g_now += 1;
    EXPECT_EQ(answeredOf(101), 100);
    // Replies are not queries and are never limited.
    int pongs = 0;
    for (int i = 0; i < 5; ++i) {
        deliver(reply(idOf(0x80, 1), tid("pn", 0)), from);
        pongs += good() == 1 ? 1 : 0;
    }
    EXPECT_EQ(pongs, 5);
}

// ---- hostile messages --------------------------------------------------------------------------

TEST_F(Node, HostileMessages) {
    // DROPPED means no answer, but a later ping is still served; BLACKLISTED means that even a
    // proper ping is ignored afterwards; ANSWERED means that the datagrams sent back contain the
    // given text.
    enum Outcome { DROPPED, BLACKLISTED, ANSWERED };
    const std::string peer = idOf(0x80, 7);
    const std::string hash = idOf(0x44, 0x44);
    struct Case {
        const char* what;
        std::string message;
        Outcome outcome;
        const char* answer;  // a text the answer holds
    };
    // The lengths 27 and 39 are one more than a compact node entry, which takes 26 bytes for IPv4
    // (id 20, address 4, port 2) and 38 for IPv6.
    const Case cases[] = {
        {"not bencode", "dxyzzy", DROPPED, ""},
        {"no sender id", "d1:ad2:xx20:" + peer + "e1:q4:ping1:t2:qq1:y1:qe", DROPPED, ""},
        {"all-zero sender id", query("ping", std::string(20, '\0')), DROPPED, ""},
        {"our own id", query("ping", kMyId), DROPPED, ""},
        {"an error message", "d1:eli201e3:boo" + std::string("e1:t2:qq1:y1:ee") + "2:id20:" + peer,
         DROPPED, ""},
        {"an unknown method", query("vote", peer), DROPPED, ""},
        {"a truncated transaction id in a reply", reply(peer, "ab"), BLACKLISTED, ""},
        {"node infos of 27 bytes", reply(peer, tid("fn", 0), "5:nodes27:" + std::string(27, 'x')),
         BLACKLISTED, ""},
        {"node6 infos of 39 bytes", reply(peer, tid("gp", 1), "6:nodes639:" + std::string(39, 'x')),
         BLACKLISTED, ""},
        {"a reply we never asked for", reply(peer, tid("zz", 0)), DROPPED, ""},
        {"a length past the end", "d1:ad2:id20:" + peer + "6:target20:short", DROPPED, ""},
        {"get_peers without info_hash", query("get_peers", peer), ANSWERED,
         "Get_peers with no info_hash"},
        {"announce without info_hash", query("announce_peer", peer, "4:porti1e5:token8:12345678"),
         ANSWERED, "Announce_peer with no info_hash"},
        {"announce with a 7-byte token",
         query("announce_peer", peer, "9:info_hash20:" + hash + "4:porti1e5:token7:1234567"),
         ANSWERED, "Announce_peer with wrong token"},
        {"announce with a made-up token",
         query("announce_peer", peer, "9:info_hash20:" + hash + "4:porti1e5:token8:12345678"),
         ANSWERED, "Announce_peer with wrong token"},
        {"a ping", query("ping", peer), ANSWERED, "1:y1:r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's index, taken from its position in the array, gives it a port of its own, so
        // blacklisting one case cannot silence the next. This needs c to be a reference into
        // cases, not a copy.
        const sockaddr_storage from = addr("198.18.5.1", 6000 + static_cast<int>(&c - cases));
        g_sent.clear();
        deliver(c.message, from);
        std::string answer;
        for (const Sent& s : g_sent)
            if (portOf(s.to) == portOf(from))
                answer += s.bytes;
        switch (c.outcome) {
            case DROPPED:
                EXPECT_EQ(answer, "");
                // Silence alone would look the same as blacklisting, so a correct ping from the
                // same address tells the two apart.
                EXPECT_TRUE(answered(query("ping", peer), from)) << "not blacklisted";
                break;
            case BLACKLISTED:
                EXPECT_FALSE(answered(query("ping", peer), from));
                break;
            case ANSWERED:
                EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
                break;
        }
    }
    // No node of the broken ones entered the table.
    EXPECT_EQ(dump().find("198.18.5.1:6007"), std::string::npos);
    // A datagram without its terminator is refused whole.
    std::string raw = query("ping", peer) + "X";
    time_t tosleep = 0;
    const sockaddr_storage from = addr("198.18.5.2", 1);
    errno = 0;
    EXPECT_EQ(dht_periodic(raw.data(), raw.size() - 1, reinterpret_cast<const sockaddr*>(&from),
                           lenOf(from), &tosleep, recordEvent, nullptr),
              -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Node, FindNodeAnswersTheFamiliesAsked) {
    // Three nodes of each family, with ids that do not overlap, so the length of each list shows
    // which family was answered.
    for (int i = 0; i < 3; ++i) {
        addGood(idOf(0x80, static_cast<unsigned char>(i + 1)), addr("198.18.1.1", 1000 + i));
        addGood(idOf(0x80, static_cast<unsigned char>(i + 11)), addr("2001:db8::1", 1000 + i));
    }
    struct Case {
        const char* what;
        const char* from;
        std::string want;
        int nodes, nodes6;
    };
    const Case cases[] = {
        {"IPv6 sender, no want", "2001:db8::99", "", 0, 3},
        {"IPv4 sender, no want", "198.18.9.9", "", 3, 0},
        {"IPv4 sender wanting both", "198.18.9.9", "4:wantl2:n42:n6e", 3, 3},
        {"IPv6 sender wanting IPv4", "2001:db8::99", "4:wantl2:n4e", 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_sent.clear();
        deliver(query("find_node", idOf(0x70, 1), "6:target20:" + idOf(0x80, 5) + c.want),
                addr(c.from, 7000));
        auto sent = takeSent();
        ASSERT_EQ(sent.size(), 1u);
        // The lists are compact entries of 26 and 38 bytes, so three nodes give 78 and 114, and a
        // family that was not asked for gives 0.
        EXPECT_EQ(sent[0].first.nodes_len, 26 * c.nodes);
        EXPECT_EQ(sent[0].first.nodes6_len, 38 * c.nodes6);
        // find_node answers carry no token; tokens come with get_peers.
        EXPECT_EQ(sent[0].first.token_len, 0);
    }
}

// ---- searches ----------------------------------------------------------------------------------

class Search : public Node {
protected:
    // Eight good nodes far from us; the search's hash is among them.
    void SetUp() override {
        // The node must be running before nodes can be added, so the base set-up comes first.
        Node::SetUp();
        // Node i has the id idOf(0x80, i + 1) and the port 8000 + i. answerGetPeers relies on this
        // pairing to find the id from the port.
        for (int i = 0; i < 8; ++i)
            addGood(idOf(0x80, static_cast<unsigned char>(i + 1)), nodeAddr(i));
        g_sent.clear();
    }
    static sockaddr_storage nodeAddr(int i) { return addr("198.18.6.1", 8000 + i); }
    // The get_peers queries sent since the last call: their destinations' ports.
    std::vector<std::pair<dht_message, Sent>> queries(const char* prefix) {
        std::vector<std::pair<dht_message, Sent>> out;
        for (auto& p : takeSent())
            if (p.first.tid[0] == prefix[0] && p.first.tid[1] == prefix[1])
                out.push_back(p);
        return out;
    }
    // Answers each query as the node it was sent to, repeating its transaction id so that the
    // reply is matched to the search. The values string must be bencoded already.
    void answerGetPeers(const std::vector<std::pair<dht_message, Sent>>& qs,
                        const std::string& token, const std::string& values = "") {
        for (auto& [m, s] : qs) {
            // A query to port 8003 gives i = 3, and the reply then carries the id whose other
            // bytes are 4.
            const int i = ntohs(reinterpret_cast<const sockaddr_in*>(&s.to)->sin_port) - 8000;
            std::string body;
            // An empty token leaves the entry out altogether instead of sending one of length
            // zero.
            if (!token.empty())
                body += "5:token" + std::to_string(token.size()) + ":" + token;
            body += values;
            deliver(reply(idOf(0x80, static_cast<unsigned char>(i + 1)),
                          std::string(reinterpret_cast<const char*>(m.tid), 4), body),
                    nodeAddr(i));
        }
    }
    // Runs the search's waves until nothing more is asked.
    void answerAll(const std::string& token, const std::string& values = "") {
        for (int round = 0; round < 10; ++round) {
            // The second take picks up queries set off by the first answers. The 16-second step
            // then lets the search move on where it was waiting. The ten rounds span 160 virtual
            // seconds, short of the 15 minutes after which a node stops being good.
            auto qs = queries("gp");
            answerGetPeers(qs, token, values);
            qs = queries("gp");
            answerGetPeers(qs, token, values);
            tick(16);
        }
    }
    int events(int kind) {
        int n = 0;
        for (const Event& e : g_events)
            n += e.event == kind ? 1 : 0;
        return n;
    }
    const std::string hash = idOf(0x80, 0x33);
};

TEST_F(Search, WithoutAPortItIsDoneWhenTheClosestHaveReplied) {
    ASSERT_EQ(dht_search(u(hash), 0, AF_INET, recordEvent, nullptr), 1);
    answerAll("tok");
    EXPECT_EQ(events(DHT_EVENT_SEARCH_DONE), 1);
    EXPECT_TRUE(queries("ap").empty());
}

TEST_F(Search, WithAPortItAnnouncesWithEachNodesToken) {
    ASSERT_EQ(dht_search(u(hash), 51413, AF_INET, recordEvent, nullptr), 1);
    std::string value = "6:valuesl6:" + std::string("\xc6\x12\x00\x42\x1a\xe1", 6) + "e";
    auto qs = queries("gp");
    // The first wave asks three of the eight nodes, not all of them at once.
    ASSERT_EQ(qs.size(), 3u);
    unsigned short number = 0;
    // The number identifies the search. It is kept here because the announces must carry the same
    // one.
    ASSERT_TRUE(tid_match(qs[0].first.tid, "gp", &number));
    int announces = 0;
    for (int round = 0; round < 10 && events(DHT_EVENT_SEARCH_DONE) == 0; ++round) {
        answerGetPeers(qs, "token-of-node", value);
        qs.clear();
        // takeSent rather than queries(), because get_peers and announce_peer can be mixed in one
        // wave and neither may be lost.
        for (auto& [m, s] : takeSent()) {
            if (m.tid[0] == 'a') {
                ++announces;
                EXPECT_EQ(m.port, 51413);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(m.token), m.token_len),
                          "token-of-node");
                unsigned short n = 0;
                EXPECT_TRUE(tid_match(m.tid, "ap", &n));
                EXPECT_EQ(n, number);
                const int i = ntohs(reinterpret_cast<const sockaddr_in*>(&s.to)->sin_port) - 8000;
                // Each announce is acknowledged with its own transaction id, so that the search
                // can finish.
                deliver(reply(idOf(0x80, static_cast<unsigned char>(i + 1)),
                              std::string(reinterpret_cast<char*>(m.tid), 4)),
                        nodeAddr(i));
            } else if (m.tid[0] == 'g') {
                qs.push_back({m, s});
            }
        }
        if (qs.empty())
            tick(16);  // what the step sends is read at the top of the next round
    }
    // One announce to each of the eight nodes, with no repeats.
    EXPECT_EQ(announces, 8);
    EXPECT_EQ(events(DHT_EVENT_SEARCH_DONE), 1);
    // Several replies carry the same value and each may raise an event, so the number is a lower
    // bound.
    ASSERT_GE(events(DHT_EVENT_VALUES), 1);
    // The callback gets the bare six bytes, without the list or the "6:" length in front of them.
    EXPECT_EQ(g_events[0].data, std::string("\xc6\x12\x00\x42\x1a\xe1", 6));
    EXPECT_EQ(g_events[0].hash, hash);
}

TEST_F(Search, ANodeWithoutATokenGetsNoAnnounce) {
    ASSERT_EQ(dht_search(u(hash), 51413, AF_INET, recordEvent, nullptr), 1);
    answerAll("");
    EXPECT_TRUE(queries("ap").empty());
    EXPECT_EQ(events(DHT_EVENT_SEARCH_DONE), 1);
}

TEST_F(Search, ARestartKeepsItsNumberAndRunsAgain) {
    ASSERT_EQ(dht_search(u(hash), 0, AF_INET, recordEvent, nullptr), 1);
    // This removes the first wave unanswered, so answerAll has nothing to answer until its
    // 16-second step makes the search ask again.
    auto first = queries("gp");
    ASSERT_FALSE(first.empty());
    unsigned short number = 0;
    tid_match(first[0].first.tid, "gp", &number);
    answerAll("tok");
    ASSERT_EQ(events(DHT_EVENT_SEARCH_DONE), 1);
    tick(100);
    ASSERT_EQ(dht_search(u(hash), 0, AF_INET, recordEvent, nullptr), 1);
    auto again = queries("gp");
    ASSERT_FALSE(again.empty());
    unsigned short n = 0;
    tid_match(again[0].first.tid, "gp", &n);
    EXPECT_EQ(n, number);
    answerAll("tok");
    // g_events is not cleared between the runs, so the second completion brings the total to two.
    EXPECT_EQ(events(DHT_EVENT_SEARCH_DONE), 2);
    // The dump shows a single search entry: the restart reused the old one instead of adding
    // another.
    EXPECT_EQ(occurrences(dump(), "\nSearch"), 1);
}

TEST_F(Search, AFamilyWithoutATableCannotBeSearched) {
    // Restarted with no IPv6 socket, so there is no IPv6 table. The node is left running, as
    // TearDown expects.
    dht_uninit();
    ASSERT_EQ(dht_init(s_, -1, u(kMyId), nullptr), 1);
    errno = 0;
    EXPECT_EQ(dht_search(u(hash), 0, AF_INET6, recordEvent, nullptr), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

// ---- storage and tokens ------------------------------------------------------------------------

class Storage : public Node {
protected:
    // Asks get_peers from the given address and returns the token from the answer. The node
    // accepts a token just from the address it was given to, so an announce must use the same one.
    std::string tokenFor(const sockaddr_storage& from) {
        g_sent.clear();
        deliver(query("get_peers", idOf(0x80, 9), "9:info_hash20:" + hash), from);
        for (auto& [m, s] : takeSent())
            if (portOf(s.to) == portOf(from))
                return std::string(reinterpret_cast<char*>(m.token), m.token_len);
        ADD_FAILURE() << "no answer";
        return "";
    }
    // Returns the raw bytes of the first datagram caught, or an empty string if there was none, so
    // the caller can look for either a reply or an error text.
    std::string announce(const sockaddr_storage& from, const std::string& token, int port) {
        g_sent.clear();
        deliver(query("announce_peer", idOf(0x80, 9),
                      "9:info_hash20:" + hash + "4:porti" + std::to_string(port) + "e5:token" +
                          std::to_string(token.size()) + ":" + token),
                from);
        return g_sent.empty() ? "" : g_sent[0].bytes;
    }
    int stored() {
        const std::string d = dump();
        const size_t at = d.find("\nStorage ");
        if (at == std::string::npos)
            return 0;
        // Skips the 9 characters of "\nStorage ", the 40 hex digits of the 20-byte hash and one
        // separator to reach the peer count. It reads the first storage line, so it suits a test
        // that stores under one hash.
        return atoi(d.c_str() + at + 9 + 40 + 1);
    }
    const std::string hash = idOf(0x22, 0x22);
};

TEST_F(Storage, AnAnnounceWithOurTokenIsStoredAndServed) {
    const sockaddr_storage from = addr("198.18.7.1", 9000);
    const std::string token = tokenFor(from);
    ASSERT_EQ(token.size(), 8u);
    // Port 0 is refused.
    EXPECT_NE(announce(from, token, 0).find("Announce_peer with forbidden port number"),
              std::string::npos);
    const std::string ok = announce(from, token, 6881);
    // A "y" of "r" marks a reply; an error message would carry "e" there.
    EXPECT_NE(ok.find("1:y1:r"), std::string::npos);
    EXPECT_EQ(stored(), 1);
    // Another address cannot use this token.
    EXPECT_NE(announce(addr("198.18.7.2", 9000), token, 6881).find("wrong token"),
              std::string::npos);
    // The peer is served to an IPv4 asker, not to an IPv6 one.
    g_sent.clear();
    deliver(query("get_peers", idOf(0x80, 10), "9:info_hash20:" + hash), addr("198.18.7.3", 1));
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sent[0].first.values), 6),
              std::string("\xc6\x12\x07\x01\x1a\xe1", 6));
    deliver(query("get_peers", idOf(0x80, 10), "9:info_hash20:" + hash), addr("2001:db8::3", 1));
    sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first.values_len + sent[0].first.values6_len, 0);
    // Not renewed for 32 minutes: gone.
    tick(32 * 60 + 400);
    EXPECT_EQ(stored(), 0);
}

// announce_peer as other clients send it (keys sorted: "implied_port" before "port"). With
// implied_port set the peer is stored on the query's source port, else on "port".
TEST_F(Storage, TheAnnouncedPortIsTheOneTheQueryMeans) {
    struct Case {
        const char* what;
        const char* implied;  // the implied_port entry, or none
        const char* port;     // the port entry, or none
        const char* served;   // the peer we then serve: address and port, 6 bytes
    };
    // The last two bytes tell the cases apart: 23 28 is port 9000, the source port, and 1a e1 is
    // port 6881, the announced one.
    const Case cases[] = {
        {"implied_port 1", "12:implied_porti1e", "4:porti6881e", "\xc6\x12\x07\x01\x23\x28"},
        {"implied_port 1 without port", "12:implied_porti1e", "", "\xc6\x12\x07\x01\x23\x28"},
        {"implied_port 0", "12:implied_porti0e", "4:porti6881e", "\xc6\x12\x07\x01\x1a\xe1"},
        {"no implied_port", "", "4:porti6881e", "\xc6\x12\x07\x01\x1a\xe1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const sockaddr_storage from = addr("198.18.7.1", 9000);
        // A fresh token for each case, because the long step at the end of the loop can bring a
        // token rotation.
        const std::string token = tokenFor(from);
        g_sent.clear();
        deliver("d1:ad2:id20:" + idOf(0x80, 9) + c.implied + "9:info_hash20:" + hash + c.port +
                    "5:token8:" + token + "e1:q13:announce_peer1:t2:aa1:y1:qe",
                from);
        auto sent = takeSent();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].first.values_len, 0);
        ASSERT_NE(sent[0].second.bytes.find("1:y1:r"), std::string::npos) << sent[0].second.bytes;
        // The stored port is checked from outside, by asking as another peer and reading the
        // answer.
        deliver(query("get_peers", idOf(0x80, 10), "9:info_hash20:" + hash), addr("198.18.7.3", 1));
        sent = takeSent();
        ASSERT_EQ(sent.size(), 1u);
        // The whole values field is compared, so a leftover peer from an earlier case would fail
        // here as well as a wrong port.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(sent[0].first.values),
                              static_cast<size_t>(sent[0].first.values_len)),
                  std::string(c.served, 6));
        tick(32 * 60 + 400);  // forget the peer before the next case
    }
    // implied_port 0 and no port: refused, as any port 0 is.
    const sockaddr_storage from = addr("198.18.7.1", 9000);
    const std::string token = tokenFor(from);
    g_sent.clear();
    deliver("d1:ad2:id20:" + idOf(0x80, 9) + "12:implied_porti0e9:info_hash20:" + hash +
                "5:token8:" + token + "e1:q13:announce_peer1:t2:aa1:y1:qe",
            from);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_NE(g_sent[0].bytes.find("Announce_peer with forbidden port number"), std::string::npos);
    EXPECT_EQ(stored(), 0);
}

TEST_F(Storage, TokensLiveOneToTwoRotations) {
    const sockaddr_storage from = addr("198.18.7.1", 9000);
    const std::string token = tokenFor(from);
    // 2701 seconds is just over 45 minutes. The token given out before the rotation is still
    // accepted after it.
    tick(2701);  // one rotation
    EXPECT_NE(announce(from, token, 6881).find("1:y1:r"), std::string::npos);
    tick(2701);  // and the next
    // The successful announce in between did not extend the token's life: after the second
    // rotation it is refused.
    EXPECT_NE(announce(from, token, 6881).find("wrong token"), std::string::npos);
}

TEST_F(Storage, AtMost2048PeersAHash) {
    auto peerAddr = [](int i) {
        const std::string ip =
            "198.18." + std::to_string(8 + i / 250) + "." + std::to_string(i % 250 + 1);
        return addr(ip.c_str(), 10000 + i);
    };
    // One announce more than the limit. The last is still answered with a normal reply; it is the
    // count below that shows it was not stored.
    for (int i = 0; i < 2049; ++i) {
        const sockaddr_storage from = peerAddr(i);
        ASSERT_NE(announce(from, tokenFor(from), 6881).find("1:y1:r"), std::string::npos) << i;
        // Each turn costs two queries, get_peers and announce_peer, so 100 turns use 200 and four
        // seconds refill up to 400. The whole loop adds 84 seconds, far from the 32 minutes after
        // which peers expire.
        if (i % 100 == 0)
            g_now += 4;  // keep within the rate limit
    }
    EXPECT_EQ(stored(), 2048);
    // Announcing again only renews.
    const sockaddr_storage first = peerAddr(0);
    // The hash is already full here, so this shows that a known peer is found again and renewed
    // without needing a free place.
    announce(first, tokenFor(first), 6881);
    EXPECT_EQ(stored(), 2048);
}

}  // namespace
