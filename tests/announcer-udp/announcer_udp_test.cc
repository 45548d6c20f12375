// The UDP tracker protocol through the session's shared UDP socket, against a tracker scripted
// here on 127.0.0.1: connect, the 98-byte announce, scrape, one connection id per host and port,
// error replies, replies that are cut short or too long, peers read by the reply's address
// family, and the shutdown's time-out. Also who gets which datagram.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "libcorvex/announcer-udp.h"
#include "libcorvex/announcer.h"
#include "libcorvex/cx-udp.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"
#include "session_helpers.h"

namespace {

// Drives the session's UDP tracker code from both ends: requests are started on the session's
// event thread, and the test answers them byte by byte as the tracker. FakeTracker.receive must
// come before reply, because it records where the reply goes. Finished requests reach Results
// through callbacks, and the test waits there before it reads them under the lock. Some replies
// skip the socket and go straight to the message handler through handled, which lets a test choose
// the address family and see whether the datagram was taken. The last test needs no session and
// checks only how datagrams are sorted by content and length.
constexpr int kPeerPort = 51801;

// A UDP socket on 127.0.0.1 that plays the tracker.
class FakeTracker {
public:
    // The port is left at zero, so the system picks a free one and getsockname reads it back. That
    // keeps runs from colliding on a fixed tracker port.
    FakeTracker() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        socklen_t len = sizeof(sin);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
        port_ = ntohs(sin.sin_port);
    }
    ~FakeTracker() { close(fd_); }
    int port() const { return port_; }

    // The next datagram (empty after the wait), its sender kept for replies.
    std::vector<uint8_t> receive(int timeoutMsec = 5000) {
        // The wait is bounded so that a test can also prove that nothing was sent; a time-out and
        // a failed poll both give an empty vector.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMsec) != 1)
            return {};
        // Larger than any UDP payload, so the size the tests check is the datagram's real size.
        std::vector<uint8_t> buf(65536);
        socklen_t len = sizeof(peer_);
        const ssize_t n =
            recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer_), &len);
        // A failed recvfrom returns -1, which must not be turned into a huge unsigned size.
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
    // Goes to the sender of the last datagram received, so at least one receive must have
    // succeeded first.
    void reply(const std::vector<uint8_t>& datagram) {
        sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer_),
               sizeof(peer_));
    }

private:
    int fd_ = -1;
    int port_ = 0;
    sockaddr_in peer_{};
};

// Appends the highest byte first, which is network order: 0x01020304 is added as 1, 2, 3, 4.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

// Reads four bytes in network order without a bounds check, so callers assert the datagram's size
// first. The widening to uint32_t comes before the shift because a byte of 0x80 or more shifted by
// 24 would not fit a signed int.
uint32_t get32(const std::vector<uint8_t>& in, size_t at) {
    return (uint32_t{in[at]} << 24) | (uint32_t{in[at + 1]} << 16) | (uint32_t{in[at + 2]} << 8) |
           in[at + 3];
}

// The 8 bytes that begin each reply: the action, then the transaction id, which is copied from the
// request so that the session can match the two.
std::vector<uint8_t> header(uint32_t action, uint32_t transaction) {
    std::vector<uint8_t> d;
    put32(d, action);
    put32(d, transaction);
    return d;
}

// Answers a connect request with connection id 0x0102030405060708.
void acceptConnect(FakeTracker& tracker) {
    // A connect request is 16 bytes: the protocol's fixed 8-byte id, action 0 and the transaction
    // id at offset 12. A failed ASSERT leaves only this helper, and the calling test goes on.
    const std::vector<uint8_t> req = tracker.receive();
    ASSERT_EQ(req.size(), 16u);
    EXPECT_EQ(get32(req, 0), 0x417u);
    EXPECT_EQ(get32(req, 4), 0x27101980u);
    EXPECT_EQ(get32(req, 8), 0u);
    std::vector<uint8_t> rep = header(0, get32(req, 12));
    put32(rep, 0x01020304);
    put32(rep, 0x05060708);
    tracker.reply(rep);
}

// Collects responses from the callbacks while the test thread polls, so both vectors are touched
// only under the lock until the work is over.
struct Results {
    std::mutex lock;
    std::vector<cx_announce_response> announces;
    std::vector<cx_scrape_response> scrapes;

    static void onAnnounce(const cx_announce_response* r, void* self) {
        auto* me = static_cast<Results*>(self);
        std::lock_guard<std::mutex> guard(me->lock);
        // Stores a copy, so the test can read the response after the callback has returned.
        me->announces.push_back(*r);
    }
    static void onScrape(const cx_scrape_response* r, void* self) {
        auto* me = static_cast<Results*>(self);
        std::lock_guard<std::mutex> guard(me->lock);
        me->scrapes.push_back(*r);
    }
    // Takes the lock itself, and the mutex is not recursive; a test must therefore finish its
    // waitFor calls before it holds the lock.
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return announces.size() + scrapes.size();
    }
    // Polls every 10 ms, so 10 seconds are at most 1000 rounds. More results than asked for also
    // count as success, which is why some tests check the exact number afterwards.
    bool waitFor(size_t n, int seconds = 10) {
        for (int i = 0; i < seconds * 100 && count() < n; ++i)
            usleep(10000);
        return count() >= n;
    }
};

class UdpTrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = startSession(dir_.path(), kPeerPort);
        ASSERT_NE(session_, nullptr);
        ASSERT_GE(session_->udp_socket, 0);
    }
    // Closes the session before the members are destroyed, while results_ and the tracker's socket
    // still exist.
    void TearDown() override { cx_sessionClose(session_); }

    // All URLs of a test share one host and port and differ only in the path, which lets the tests
    // check that they share a connection.
    std::string url(const char* path) const {
        return "udp://127.0.0.1:" + std::to_string(tracker_.port()) + path;
    }
    cx_announce_request announceRequest(const char* path) const {
        cx_announce_request req{};
        req.url = url(path);
        req.event = CX_ANNOUNCE_EVENT_STARTED;
        req.port = kPeerPort;
        req.key = 0x11223344;
        req.numwant = NUMWANT;
        // 5, 6 and 7 differ so that counters written at each other's offsets would be noticed.
        req.up = 5;
        req.down = 6;
        req.leftUntilComplete = 7;
        memset(req.info_hash, 0xab, 20);
        memcpy(req.peer_id, "-CX2610-abcdefghijkl", 20);
        return req;
    }
    void announce(const char* path, bool withCallback = true) {
        const cx_announce_request req = announceRequest(path);
        // The lambda refers to the local request, so this relies on onEventThread running it
        // before it returns.
        onEventThread(session_, [&] {
            cx_tracker_udp_announce(session_, &req, withCallback ? Results::onAnnounce : nullptr,
                                    &results_);
        });
    }
    void scrape(const char* path, int hashes) {
        cx_scrape_request req{};
        req.url = url(path);
        req.info_hash_count = hashes;
        for (int i = 0; i < hashes; ++i)
            memset(req.info_hash[i], 'a' + i, 20);
        onEventThread(session_,
                      [&] { cx_tracker_udp_scrape(session_, &req, Results::onScrape, &results_); });
    }
    // Passes bytes to the handler without a socket and tells whether they were taken as a tracker
    // reply. The family stands in for that of the socket, which the IPv4-only FakeTracker could
    // not vary.
    bool handled(const std::vector<uint8_t>& datagram, int family = AF_INET) {
        bool taken = false;
        onEventThread(session_, [&] {
            taken = tau_handle_message(session_, datagram.data(), datagram.size(), family);
        });
        return taken;
    }

    TempDir dir_;
    FakeTracker tracker_;
    cx_session* session_ = nullptr;
    Results results_;
};

}  // namespace

TEST_F(UdpTrackerTest, ConnectAnnounceAndScrapeShareOneConnectionId) {
    announce("/announce");
    acceptConnect(tracker_);

    const std::vector<uint8_t> req = tracker_.receive();
    // 16 bytes of header, 20 of hash, 20 of peer id, three 8-byte counters, four 4-byte fields and
    // a 2-byte port make 98.
    ASSERT_EQ(req.size(), 98u);
    EXPECT_EQ(get32(req, 0), 0x01020304u);  // the connection id
    EXPECT_EQ(get32(req, 4), 0x05060708u);
    EXPECT_EQ(get32(req, 8), 1u);  // announce
    EXPECT_EQ(req[16], 0xab);      // info hash
    EXPECT_EQ(memcmp(&req[36], "-CX2610-abcdefghijkl", 20), 0);
    // The counters are 8 bytes long, at 56, 64 and 72; small values sit in the low half, four
    // bytes further on.
    EXPECT_EQ(get32(req, 60), 6u);           // downloaded
    EXPECT_EQ(get32(req, 68), 7u);           // left
    EXPECT_EQ(get32(req, 76), 5u);           // uploaded
    EXPECT_EQ(get32(req, 80), 2u);           // started
    EXPECT_EQ(get32(req, 84), 0u);           // IP
    EXPECT_EQ(get32(req, 88), 0x11223344u);  // key
    EXPECT_EQ(get32(req, 92), 80u);          // numwant
    EXPECT_EQ(req[96] * 256 + req[97], kPeerPort);

    std::vector<uint8_t> rep = header(1, get32(req, 12));
    put32(rep, 1800);  // interval
    put32(rep, 3);     // leechers
    put32(rep, 4);     // seeders
    for (uint8_t last : {2, 3})
        rep.insert(rep.end(), {198, 18, 0, last, 0x1a, 0xe1});
    // Two peers of 6 bytes plus this byte make 13, and the remainder must not become a third peer.
    rep.push_back(9);  // not a whole peer
    tracker_.reply(rep);
    ASSERT_TRUE(results_.waitFor(1));

    // A second URL on the same host and port: no new connect, the same id.
    scrape("/other/announce", 3);
    const std::vector<uint8_t> sreq = tracker_.receive();
    // 76 bytes for three hashes; a new connect would have arrived here as 16 bytes instead.
    ASSERT_EQ(sreq.size(), 16u + 3 * 20);
    EXPECT_EQ(get32(sreq, 0), 0x01020304u);
    EXPECT_EQ(get32(sreq, 8), 2u);
    std::vector<uint8_t> srep = header(2, get32(sreq, 12));
    // A row is seeders, downloads, leechers, an order unlike the announce reply, where leechers
    // come before seeders.
    for (uint32_t v : {10u, 11u, 12u})  // one row of three
        put32(srep, v);
    tracker_.reply(srep);
    ASSERT_TRUE(results_.waitFor(2));

    std::lock_guard<std::mutex> guard(results_.lock);
    const cx_announce_response& a = results_.announces[0];
    EXPECT_TRUE(a.did_connect);
    EXPECT_EQ(a.errmsg, "");
    EXPECT_EQ(a.interval, 1800);
    EXPECT_EQ(a.leechers, 3);
    EXPECT_EQ(a.seeders, 4);
    ASSERT_EQ(a.pex.size(), 2u);
    EXPECT_STREQ(cx_address_to_string(&a.pex[1].addr), "198.18.0.3");
    const cx_scrape_response& s = results_.scrapes[0];
    EXPECT_EQ(s.rows[0].seeders, 10);
    EXPECT_EQ(s.rows[0].downloads, 11);
    EXPECT_EQ(s.rows[0].leechers, 12);
    EXPECT_EQ(s.rows[1].seeders, -1);  // the tracker gave one row of three
    EXPECT_EQ(s.rows[2].leechers, -1);
    // Two URLs with different paths count as one tracker, as the host and port are the same.
    EXPECT_EQ(cx_tracker_udp_tracker_count(session_), 1u);
}

TEST_F(UdpTrackerTest, AnErrorReplyToTheConnectFailsEveryQueuedRequest) {
    announce("/a");
    scrape("/b", 1);
    std::vector<uint8_t> req = tracker_.receive();
    ASSERT_EQ(req.size(), 16u);
    EXPECT_TRUE(tracker_.receive(300).empty());  // one connect for both
    // Action 3 is an error, and its text runs to the end of the datagram with no length or
    // terminator.
    std::vector<uint8_t> rep = header(3, get32(req, 12));
    for (char c : std::string("go away"))
        rep.push_back(static_cast<uint8_t>(c));
    tracker_.reply(rep);
    ASSERT_TRUE(results_.waitFor(2));
    std::lock_guard<std::mutex> guard(results_.lock);
    EXPECT_EQ(results_.announces[0].errmsg, "go away");
    // An error is still an answer, so the tracker counts as reached.
    EXPECT_TRUE(results_.announces[0].did_connect);
    EXPECT_EQ(results_.scrapes[0].errmsg, "go away");
}

TEST_F(UdpTrackerTest, RepliesOfTheWrongShapeAreNotTaken) {
    announce("/a");
    const std::vector<uint8_t> connect = tracker_.receive();
    ASSERT_EQ(connect.size(), 16u);
    // The id of the pending connect is used below, so the replies can be refused only for their
    // shape and not for an unknown transaction.
    const uint32_t tid = get32(connect, 12);

    std::vector<uint8_t> seventeen = header(0, tid);
    // A connect reply must be exactly 16 bytes; one byte more is enough to refuse it.
    seventeen.resize(17);
    EXPECT_FALSE(handled(seventeen));
    EXPECT_FALSE(handled(header(1, tid)));  // an announce reply of 8 bytes
    EXPECT_FALSE(handled({0, 0, 0, 0, 1, 2, 3}));
}

TEST_F(UdpTrackerTest, AnErrorReplyToAnAnnounceAndADatagramTooLongForTheBuffer) {
    announce("/a");
    acceptConnect(tracker_);
    const std::vector<uint8_t> req = tracker_.receive();
    ASSERT_EQ(req.size(), 98u);
    const uint32_t tid = get32(req, 12);

    // A transaction id nobody sent is no reply of ours.
    EXPECT_FALSE(handled(header(3, tid + 1)));

    // An answer that does not fit the read buffer is dropped, not read cut short.
    std::vector<uint8_t> huge = header(1, tid);
    // The header has the right action and id, so a truncated read would look like a real answer to
    // the pending announce.
    huge.resize(CX_UDP_MAX_DATAGRAM + 100, 0);
    tracker_.reply(huge);
    // Waits a full second to show that no result came.
    EXPECT_FALSE(results_.waitFor(1, 1));

    // Using the same id again proves that the dropped datagram left the request waiting.
    std::vector<uint8_t> err = header(3, tid);
    for (char c : std::string("torrent not registered"))
        err.push_back(static_cast<uint8_t>(c));
    tracker_.reply(err);
    ASSERT_TRUE(results_.waitFor(1));
    std::lock_guard<std::mutex> guard(results_.lock);
    EXPECT_EQ(results_.announces[0].errmsg, "torrent not registered");
}

// Peer entries are as long as the addresses of the family the reply came over: one IPv6 peer is
// one 18-byte entry, never three 6-byte IPv4 ones.
TEST_F(UdpTrackerTest, PeersAreReadByTheFamilyOfTheSocketTheReplyCameOn) {
    // IPv6 must come first: only the first round has a connect to answer, and the checks below
    // expect its result at index 0.
    for (const int family : {AF_INET6, AF_INET}) {
        SCOPED_TRACE(family);
        announce(family == AF_INET6 ? "/six" : "/four");
        if (family == AF_INET6)
            acceptConnect(tracker_);
        const std::vector<uint8_t> req = tracker_.receive();
        ASSERT_EQ(req.size(), 98u);
        std::vector<uint8_t> rep = header(1, get32(req, 12));
        for (uint32_t v : {1800u, 0u, 1u})
            put32(rep, v);
        // 2001:db8::7 port 6881, then 6 stray bytes: 24 bytes in all.
        const uint8_t six[18] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,    0,
                                 0,    0,    0,    0,    0, 0, 7, 0x1a, 0xe1};
        rep.insert(rep.end(), six, six + 18);
        // 24 bytes divide into four IPv4 entries, or into one IPv6 entry with 6 left over, so the
        // family alone decides the outcome.
        rep.insert(rep.end(), {198, 18, 0, 9, 0x1a, 0xe1});
        ASSERT_TRUE(handled(rep, family));
    }
    std::lock_guard<std::mutex> guard(results_.lock);
    ASSERT_EQ(results_.announces.size(), 2u);
    const cx_announce_response& six = results_.announces[0];
    EXPECT_TRUE(six.pex.empty());
    ASSERT_EQ(six.pex6.size(), 1u);
    EXPECT_STREQ(cx_address_to_string(&six.pex6[0].addr), "2001:db8::7");
    EXPECT_EQ(ntohs(six.pex6[0].port), 6881);
    EXPECT_EQ(results_.announces[1].pex.size(), 4u);  // the same 24 bytes over IPv4
    EXPECT_TRUE(results_.announces[1].pex6.empty());
}

TEST_F(UdpTrackerTest, ShutdownTimesOutASilentTrackerAndSendsStopsWithoutCallbacks) {
    // Both requests carry the started event; what sets this one apart is the missing callback, so
    // it can never add a result.
    announce("/stop", false);
    announce("/silent");
    acceptConnect(tracker_);
    EXPECT_EQ(tracker_.receive().size(), 98u);
    EXPECT_EQ(tracker_.receive().size(), 98u);
    // Starts as the opposite of what is expected, so the check fails if the lambda did not set it.
    bool idle = true;
    onEventThread(session_, [&] {
        idle = cx_tracker_udp_is_idle(session_);
        cx_tracker_udp_start_shutdown(session_);
    });
    EXPECT_FALSE(idle);  // the second announce waits for its answer
    // Real time has to pass the grace period before upkeep can give up on the request.
    sleep(TAU_SHUTDOWN_GRACE_SECS + 1);
    onEventThread(session_, [&] {
        cx_tracker_udp_upkeep(session_);
        idle = cx_tracker_udp_is_idle(session_);
    });
    EXPECT_TRUE(idle);
    ASSERT_TRUE(results_.waitFor(1));
    std::lock_guard<std::mutex> guard(results_.lock);
    // Exactly one result: the announce without a callback leaves no trace here.
    EXPECT_EQ(results_.announces.size(), 1u);
    EXPECT_TRUE(results_.announces[0].did_timeout);
    // The connect was answered, yet the timed-out announce itself reports no connection.
    EXPECT_FALSE(results_.announces[0].did_connect);
}

TEST(UdpDestination, ByFirstBytesAndLength) {
    struct Case {
        std::vector<uint8_t> bytes;
        size_t wireLength;  // 0: the bytes' own length
        bool dht;
        bool utp;
        cx_udp_destination expected;
    } cases[] = {
        {{'d', '1', ':', 'a'}, 0, true, true, CX_UDP_TO_DHT},
        {{'d', '1', ':', 'a'}, 0, false, true, CX_UDP_DROP},  // never offered to uTP
        {{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         true,
         true,
         CX_UDP_TO_TRACKER},
        {{0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         true,
         true,
         CX_UDP_TO_UTP},
        {{0, 0, 0, 3, 0, 0, 0}, 0, true, true, CX_UDP_TO_UTP},  // too short for a tracker
        {{0x41, 0, 0, 0}, 0, true, false, CX_UDP_DROP},
        // Longer on the wire than what was read: dropped whatever it looks like.
        {{0, 0, 0, 1, 0, 0, 0, 0}, 5000, true, true, CX_UDP_DROP},
        {{'d', 'e'}, 5000, true, true, CX_UDP_DROP},
    };
    for (const Case& c : cases) {
        // Zero means that the whole datagram was read. The cases with 5000 give only a few bytes
        // and must be dropped, even where those bytes look like a tracker or DHT message.
        const size_t wire = c.wireLength != 0 ? c.wireLength : c.bytes.size();
        EXPECT_EQ(cx_udpDestination(c.bytes.data(), c.bytes.size(), wire, c.dht, c.utp),
                  c.expected);
    }
}
