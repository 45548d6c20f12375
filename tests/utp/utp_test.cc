// The uTP layer between two contexts on a simulated link with a virtual clock.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "libcorvex/libutp/utp-packet.h"
#include "libcorvex/libutp/utp.h"
#include "utp_harness.h"

using utptest::End;
using utptest::Harness;
using utptest::LinkShape;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kHourUs = 3600ull * 1000000;

// Ids and first sequence numbers from a value the test picks.
uint32_t g_fixedRandom = 0;
// Repeats the four bytes of g_fixedRandom, lowest first: 0x12345678 fills a buffer with 78 56 34
// 12 78 and so on. The value is global, so a test sets it before it makes the sockets that draw
// from it.
void fixedRandom(void* buf, size_t len) {
    for (size_t i = 0; i < len; ++i)
        static_cast<uint8_t*>(buf)[i] = static_cast<uint8_t>(g_fixedRandom >> (8 * (i % 4)));
}

// A context that never had a socket counts as freed too, so this is a useful end condition only
// after connect() has created one.
bool bothFreed(const Harness& h) {
    return UTP_SocketCount(h.ends[0].ctx) == 0 && UTP_SocketCount(h.ends[1].ctx) == 0;
}

struct TransferCase {
    const char* name;
    uint64_t bytes0;  // end 0 sends
    uint64_t bytes1;  // end 1 sends
    LinkShape shape;
    uint64_t start_us;
    uint32_t random;  // 0: the strong source
};

LinkShape shaped(double loss, double duplicate, double reorder) {
    LinkShape s;
    s.loss = loss;
    s.duplicate = duplicate;
    s.reorder = reorder;
    return s;
}

// The millisecond clock wraps 3 seconds into the transfer.
constexpr uint64_t kBeforeClockWrapUs = (0x100000000ull - 3000) * 1000;

const TransferCase kTransfers[] = {
    {"clean", 4 * kMiB, 0, shaped(0, 0, 0), 1000000, 0},
    {"lossy64MiB", 64 * kMiB, 0, shaped(0.05, 0.05, 0.05), 1000000, 0},
    {"bothWays", 4 * kMiB, 4 * kMiB, shaped(0.02, 0.02, 0.02), 1000000, 0},
    // Sequence numbers start just below the 16-bit wrap on both ends.
    {"sequenceWrap", 8 * kMiB, 1 * kMiB, shaped(0.02, 0.02, 0.02), 1000000, 0xFFC0FFC0u},
    {"clockWrap", 8 * kMiB, 1 * kMiB, shaped(0.02, 0.02, 0.02), kBeforeClockWrapUs, 0},
};

// Cases print by name.
void PrintTo(const TransferCase& c, std::ostream* os) {
    *os << c.name;
}

class Transfer : public testing::TestWithParam<TransferCase> {};

TEST_P(Transfer, arrivesByteExactAndBothSocketsAreFreed) {
    const TransferCase& c = GetParam();
    Harness h(c.shape, c.start_us, 42);
    // Set before connect(), because the ids and first sequence numbers are drawn by the time it
    // returns. Both ends get the fixed source, so both streams cross the wrap.
    if (c.random != 0) {
        g_fixedRandom = c.random;
        for (End& e : h.ends)
            UTP_SetRandom(e.ctx, fixedRandom);
    }
    h.ends[0].to_send = c.bytes0;
    h.ends[1].to_send = c.bytes1;
    h.connect();
    if (c.random != 0) {
        UTPSocketInfo info;
        UTP_GetSocketInfo(h.ends[0].sock, &info);
        // From 0xFFC1 up to 0xFFFF there are 63 numbers left, so a transfer of megabytes wraps
        // early and goes on long after it.
        EXPECT_EQ(0xFFC1, info.seq_nr);  // the SYN took 0xFFC0
    }
    // The sockets are freed only after pump() has closed both ends, and it closes an end once that
    // end has sent its whole stream and received the other's. A stalled transfer therefore shows
    // up here as the virtual deadline passing.
    ASSERT_TRUE(h.runUntil([&] { return bothFreed(h); }, 4 * kHourUs))
        << "sent " << h.ends[0].sent << "/" << c.bytes0 << ", received " << h.ends[1].received;
    printf("%s: %.1f s virtual, %llu datagrams\n", c.name, (h.now_us - c.start_us) / 1e6,
           static_cast<unsigned long long>(h.datagrams));
    for (int i = 0; i < 2; ++i) {
        const End& e = h.ends[i];
        EXPECT_EQ(e.to_send, e.sent) << i;
        EXPECT_EQ(h.ends[1 - i].to_send, e.received) << i;
        EXPECT_EQ(0u, e.mismatches) << i;
        EXPECT_EQ(0, e.error) << i;
        EXPECT_TRUE(e.destroyed) << i;
    }
    // Guards the case itself: the clock starts 3000 ms short of 2^32 ms, and a transfer finished
    // within those 3 seconds would pass without testing the wrap.
    if (c.start_us == kBeforeClockWrapUs) {
        EXPECT_GT(h.now_us / 1000, 0x100000000ull) << "the transfer ended before the wrap";
    }
}

INSTANTIATE_TEST_SUITE_P(Links, Transfer, testing::ValuesIn(kTransfers),
                         [](const testing::TestParamInfo<TransferCase>& i) {
                             // The name becomes part of the test's name, so it may hold only
                             // letters, digits and underscores.
                             return std::string(i.param.name);
                         });

}  // namespace

namespace {

std::string hex(const std::vector<uint8_t>& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// One context on a virtual clock whose datagrams the test sends and reads itself.
struct Wire {
    uint64_t now_us = 1000000;
    UTPContext* ctx = UTP_ContextNew();
    std::vector<std::vector<uint8_t>> out;
    std::vector<UTPSocket*> accepted;
    End app;  // callbacks of the accepted or created socket
    sockaddr_in peer{};

    Wire() {
        UTP_SetClock(
            ctx, [](void* w) { return static_cast<Wire*>(w)->now_us; }, this);
        // Set for each Wire, since an earlier test may have left another value in the global.
        // Clock and random source are both in place before the first socket exists, which keeps
        // ids, sequence numbers and timestamps predictable.
        g_fixedRandom = 0x12345678;
        UTP_SetRandom(ctx, fixedRandom);
        peer.sin_family = AF_INET;
        peer.sin_port = htons(6881);
        inet_pton(AF_INET, "198.18.0.9", &peer.sin_addr);
    }
    ~Wire() { UTP_ContextFree(ctx); }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    static void send(void* w, const byte* buf, size_t len, const sockaddr*, socklen_t) {
        static_cast<Wire*>(w)->out.emplace_back(buf, buf + len);
    }
    static void incoming(void* w, UTPSocket* s) {
        Wire* wire = static_cast<Wire*>(w);
        wire->accepted.push_back(s);
        // An accepted socket has no owner here; tests look at it through accepted and at its
        // answers through out.
        UTP_SetCallbacks(s, nullptr, nullptr);
    }
    // Delivers a datagram at the current virtual time, from the peer unless another address is
    // given. Answers the context sends during the call are in out when it returns; delayed ones
    // need advanceMs().
    bool offer(const std::vector<uint8_t>& d, const sockaddr_in* from = nullptr) {
        return UTP_IsIncomingUTP(ctx, incoming, send, this, d.data(), d.size(),
                                 reinterpret_cast<const sockaddr*>(from ? from : &peer),
                                 sizeof(sockaddr_in));
    }
    // A socket of ours connecting to the peer.
    UTPSocket* connectOut(UTPFunctionTable* table, void* userdata) {
        UTPSocket* s =
            UTP_Create(ctx, send, this, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
        UTP_SetCallbacks(s, table, userdata);
        UTP_Connect(s);
        return s;
    }
    // Goes in timer steps of 50 ms and rounds up: 120 would move the clock by 150. The timers run
    // after each step, so time-outs fire at their own step and not all at the end.
    void advanceMs(uint32_t ms) {
        for (uint32_t t = 0; t < ms; t += 50) {
            now_us += 50000;
            UTP_CheckTimeouts(ctx);
        }
    }
};

// A packet from the peer, with extensions given as raw bytes behind the header.
std::vector<uint8_t> packet(int type, uint32_t connid, uint16_t seq, uint16_t ack, uint8_t ext = 0,
                            std::vector<uint8_t> tail = {}, int version = 1) {
    UTPHeader h{};
    h.version = static_cast<uint8_t>(version);
    h.type = static_cast<uint8_t>(type);
    h.ext = ext;
    h.connid = connid;
    h.tv_usec = 500;
    // Large enough that the peer's receive window never limits what the tests send; the congestion
    // window does.
    h.windowsize = 1 << 20;
    h.seq_nr = seq;
    h.ack_nr = ack;
    // Sized for the version 0 header, then cut to the length utp_headerWrite returned, so that the
    // extension bytes follow the header without a gap for either version.
    std::vector<uint8_t> b(UTP_HEADER_V0);
    b.resize(utp_headerWrite(b.data(), &h));
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

const std::vector<uint8_t> kExtBits = {0, 8, 0, 0, 0, 0, 0, 0, 0, 0};

struct GoldenCase {
    const char* what;
    size_t index;  // datagram of the flow
    const char* bytes;
};

// A 5-byte transfer closed by both ends, on a 10 ms link starting at 1 s, with ids and
// sequence numbers from 0x12345678.
const GoldenCase kGoldenFlow[] = {
    {"SYN with extension bits", 0, "41025678000f424000000000003800005678000000080000000000000000"},
    {"state answering the SYN", 1, "21025678000f695000000000003800005678567800080000000000000000"},
    {"data", 2, "01005679000f906000002710003800005679567760c12182ef"},
    {"FIN", 3, "11005678000fb770000027100038000056785679"},
    {"state", 6, "210056780010059000002710003800005679567a"},
};

TEST(Golden, packetsOfAConnection) {
    std::vector<std::vector<uint8_t>> sent;
    Harness h(LinkShape{}, 1000000, 1);
    // Set before connect() so that index 0 is the SYN. The default link loses and reorders
    // nothing, which keeps the indexes in the table fixed.
    h.capture = &sent;
    g_fixedRandom = 0x12345678;
    for (End& e : h.ends)
        UTP_SetRandom(e.ctx, fixedRandom);
    h.ends[0].to_send = 5;
    h.connect();
    // The five bytes take one data packet. End 1 has nothing to send, so each end closes as soon
    // as those bytes have passed it.
    ASSERT_TRUE(h.runUntil([&] { return bothFreed(h); }, kHourUs));
    for (const GoldenCase& c : kGoldenFlow) {
        ASSERT_LT(c.index, sent.size()) << c.what;
        EXPECT_EQ(c.bytes, hex(sent[c.index])) << c.what;
    }
}

TEST(Golden, selectiveAckResetAndVersionZero) {
    Wire w;
    w.offer(packet(ST_SYN, 0x1000, 100, 0, UTP_EXT_BITS, kExtBits));
    // 102 and 104 arrive while 101 is missing.
    w.offer(packet(ST_DATA, 0x1001, 102, 0, 0, {'x'}));
    // The acknowledgement stays at 100, and the mask starts two past it because 101 is known to be
    // missing: 102 is bit 0 and 104 is bit 2, giving 0x05.
    w.offer(packet(ST_DATA, 0x1001, 104, 0, 0, {'y'}));
    // The acknowledgement is held back until the timers run, so a single state packet covers both
    // arrivals. It has to go out before the stray packet below is offered, as the cases are
    // matched by position.
    w.advanceMs(50);
    w.offer(packet(ST_DATA, 0x2001, 7, 0, 0, {'y'}));
    UTPSocket* s =
        UTP_Create(w.ctx, Wire::send, &w, reinterpret_cast<sockaddr*>(&w.peer), sizeof(w.peer));
    // Has to come before UTP_Connect, which sends the SYN in the version set by then.
    ASSERT_TRUE(UTP_SetSockopt(s, SO_UTPVERSION, 0));
    UTP_Connect(s);
    const GoldenCase cases[] = {
        {"state answering the SYN", 0,
         "21021000000f424000000000003800005678006400080000000000000000"},
        {"state with a selective ack of 102 and 104", 1,
         "2101100000100590000f404c0038000056780064000405000000"},
        {"reset for an unknown connection", 2, "3100200100100590000000000000000056780007"},
        {"version 0 SYN", 3, "12345678000000010000c3507fffffffff02045678000000080000000000000000"},
    };
    // Exactly four: the SYN's answer, one joint acknowledgement, one reset and the outgoing SYN.
    // An extra datagram would shift the cases below.
    ASSERT_EQ(4u, w.out.size());
    for (const GoldenCase& c : cases)
        EXPECT_EQ(c.bytes, hex(w.out[c.index])) << c.what;
}

// What comes back for a datagram offered to a context with one accepted connection (id 0x1000).
struct DemuxCase {
    const char* what;
    std::vector<uint8_t> datagram;
    bool taken;      // UTP_IsIncomingUTP's answer
    size_t answers;  // datagrams sent back
    int answer_type;
};

std::vector<uint8_t> bytesOf(size_t n, uint8_t fill) {
    return std::vector<uint8_t>(n, fill);
}

// Each case gets a context of its own with one accepted connection, so no case sees the effects of
// another. A datagram can be taken and still be dropped: taken says that the context claimed it as
// uTP, while answers counts what it sent back.
TEST(Demux, answersByTable) {
    std::vector<uint8_t> v0garbage = bytesOf(30, 0xAA);
    v0garbage[18] = 9;  // no such type
    // Announces 40 bytes of mask with only two behind the length byte.
    std::vector<uint8_t> longSack =
        packet(ST_STATE, 0x1001, 100, 0x5678, UTP_EXT_SACK, {0, 40, 1, 2});
    std::vector<uint8_t> shortBits =
        packet(ST_DATA, 0x1001, 101, 0x5678, UTP_EXT_BITS, {0, 7, 0, 0, 0, 0, 0, 0, 0});
    // The single byte names the next extension; the length that should follow it is not there.
    std::vector<uint8_t> cutChain = packet(ST_DATA, 0x1001, 101, 0x5678, UTP_EXT_SACK, {1});
    const DemuxCase cases[] = {
        {"19 bytes", bytesOf(19, 0x01), false, 0, 0},
        {"garbage of an invalid type", v0garbage, true, 0, 0},
        {"a selective ack longer than the packet", longSack, true, 0, 0},
        {"extension bits of 7 bytes", shortBits, true, 0, 0},
        {"an extension chain cut short", cutChain, true, 0, 0},
        {"a reset for no connection", packet(ST_RESET, 0x4444, 1, 1), true, 0, 0},
        {"data for no connection", packet(ST_DATA, 0x4444, 1, 1, 0, {'z'}), true, 1, ST_RESET},
        {"data for the connection", packet(ST_DATA, 0x1001, 101, 0x5678, 0, {'z'}), true, 0, 0},
    };
    for (const DemuxCase& c : cases) {
        Wire w;
        w.offer(packet(ST_SYN, 0x1000, 100, 0, UTP_EXT_BITS, kExtBits));
        ASSERT_EQ(1u, w.accepted.size());
        // Drops the state packet that answered the SYN, so that only answers to the case's
        // datagram are counted.
        w.out.clear();
        EXPECT_EQ(c.taken, w.offer(c.datagram)) << c.what;
        ASSERT_EQ(c.answers, w.out.size()) << c.what;
        if (c.answers > 0) {
            UTPPacket p;
            ASSERT_TRUE(utp_packetRead(w.out[0].data(), w.out[0].size(), &p)) << c.what;
            EXPECT_EQ(c.answer_type, p.h.type) << c.what;
        }
        // The accepted connection survives each case, and no datagram, however odd, creates a
        // second one. Good data draws no answer above because its acknowledgement waits for the
        // timers, which do not run here.
        EXPECT_EQ(1u, UTP_SocketCount(w.ctx)) << c.what;
    }
}

// Offers the same stray packet at 0, 0 and 9 s and expects one reset. Changing the sequence number
// or the port makes it a different stray, answered at once. The last offer comes at 19.05 s, more
// than 10 s after both the first offer and the latest repeat.
TEST(Demux, aResetIsSentOncePerTenSecondsForOneStrayPacket) {
    Wire w;
    const std::vector<uint8_t> stray = packet(ST_DATA, 0x4444, 9, 1, 0, {'z'});
    const std::vector<uint8_t> next = packet(ST_DATA, 0x4444, 10, 1, 0, {'z'});
    sockaddr_in other = w.peer;
    other.sin_port = htons(6882);
    w.offer(stray);
    w.offer(stray);
    w.advanceMs(9000);
    w.offer(stray);
    EXPECT_EQ(1u, w.out.size()) << "one answer within 10 s";
    w.offer(next);
    w.offer(stray, &other);
    EXPECT_EQ(3u, w.out.size()) << "another sequence number or address is answered";
    w.advanceMs(10050);
    w.offer(stray);
    EXPECT_EQ(4u, w.out.size()) << "forgotten after 10 s";
}

TEST(Demux, aRepeatedSynIsAnsweredFromTheSameSocket) {
    Wire w;
    const std::vector<uint8_t> syn = packet(ST_SYN, 0x1000, 100, 0, UTP_EXT_BITS, kExtBits);
    w.offer(syn);
    // Far enough apart to look like the peer sending its SYN again because the first answer was
    // lost.
    w.advanceMs(3000);
    w.offer(syn);
    EXPECT_EQ(1u, w.accepted.size());
    EXPECT_EQ(1u, UTP_SocketCount(w.ctx));
    ASSERT_EQ(2u, w.out.size());
    for (const auto& d : w.out) {
        UTPPacket p;
        ASSERT_TRUE(utp_packetRead(d.data(), d.size(), &p));
        EXPECT_EQ(ST_STATE, p.h.type);
        EXPECT_EQ(0x1000u, p.h.connid);
        // Both answers acknowledge the SYN's own number, so the repeat did not advance the receive
        // side.
        EXPECT_EQ(100, p.h.ack_nr);
        EXPECT_NE(nullptr, p.ext_bits);
    }
    UTPSocketInfo info;
    UTP_GetSocketInfo(w.accepted[0], &info);
    // The side that accepts receives on the SYN's id plus one and sends on the id itself, which is
    // why the tests address data to 0x1001 and see answers carrying 0x1000.
    EXPECT_EQ(0x1001u, info.conn_id_recv);
    EXPECT_EQ(0x1000u, info.conn_id_send);
}

// Ends connected over a link of the given one-way delay; returns end 0's state after the
// connection is made.
UTPSocketInfo connectOver(uint64_t delay_us) {
    LinkShape shape;
    shape.delay_us = delay_us;
    Harness h(shape, 1000000, 7);
    h.connect();
    EXPECT_TRUE(h.runUntil([&] { return h.ends[0].connected; }, kHourUs));
    // Copied out by value, as the socket is freed with h on return.
    UTPSocketInfo info;
    UTP_GetSocketInfo(h.ends[0].sock, &info);
    return info;
}

// The SYN and its answer give the one sample. The variance starts at half of it and the time-out
// is the round trip plus four variances: 100 ms one way gives 200 + 4 * 100 = 600 ms. With 20 ms
// one way, 40 + 4 * 20 = 120 ms is raised to 500.
TEST(Timers, roundTripSamplesSetTheRetransmitTimeout) {
    struct {
        uint64_t one_way_us;
        uint32_t rtt, rtt_var, rto;
    } const cases[] = {
        {100000, 200, 100, 600}, {20000, 40, 20, 500},  // the floor
    };
    for (const auto& c : cases) {
        const UTPSocketInfo info = connectOver(c.one_way_us);
        EXPECT_EQ(c.rtt, info.rtt) << c.one_way_us;
        EXPECT_EQ(c.rtt_var, info.rtt_var) << c.one_way_us;
        EXPECT_EQ(c.rto, info.rto) << c.one_way_us;
    }
}

// Callbacks that only keep the last error.
int g_error = 0;
// The error goes to a global and the userdata is ignored, so any pointer will do for it. Tests
// clear g_error before the step they check.
UTPFunctionTable kErrorTable = {[](void*, const byte*, size_t) {}, [](void*, byte*, size_t) {},
                                [](void*) -> size_t { return 0; }, [](void*, int) {},
                                [](void*, int e) { g_error = e; }, [](void*, bool, size_t, int) {}};

// The checks bracket each time-out by at least one 50 ms timer step: nothing new at 2.95 s, a
// second SYN by 3.05 s, no error at 8.95 s and the error by 9.15 s. The second wait is twice the
// first, so the connect fails after 3 + 6 = 9 s.
TEST(Timers, anUnansweredConnectResendsTheSynAndTimesOut) {
    Wire w;
    g_error = 0;
    UTPSocket* s = w.connectOut(&kErrorTable, &w);
    w.advanceMs(2950);
    EXPECT_EQ(1u, w.out.size());
    w.advanceMs(100);
    EXPECT_EQ(2u, w.out.size()) << "SYN sent again after 3 s";
    w.advanceMs(5900);
    EXPECT_EQ(0, g_error);
    w.advanceMs(200);
    EXPECT_EQ(ETIMEDOUT, g_error) << "given up 6 s later";
    UTPSocketInfo info;
    UTP_GetSocketInfo(s, &info);
    EXPECT_EQ(7, info.state);
    // The error alone does not free the socket. Its owner still has to close it, and the count is
    // read after the timers have run once more.
    UTP_Close(s);
    w.advanceMs(50);
    EXPECT_EQ(0u, UTP_SocketCount(w.ctx));
}

// A connection that ends from outside, while connecting (refused) or once connected (reset).
struct EndingCase {
    const char* what;
    bool answered;
    int error;
};
const EndingCase kEndingCases[] = {{"while connecting", false, ECONNREFUSED},
                                   {"connected", true, ECONNRESET}};

// A socket of ours on w, connecting, or connected when the case says the peer answered.
UTPSocket* socketFor(const EndingCase& c, Wire* w, End* app, UTPSocketInfo* info) {
    g_error = 0;
    UTPSocket* s = w->connectOut(&kErrorTable, app);
    // Read before the answer is built, because the answer needs the id we receive on and the SYN's
    // number, which is one below the next number to send.
    UTP_GetSocketInfo(s, info);
    if (c.answered)
        w->offer(packet(ST_STATE, info->conn_id_recv, 900, info->seq_nr - 1));
    return s;
}

TEST(Timers, resetsEndConnectionsWithTheirErrors) {
    for (const auto& c : kEndingCases) {
        Wire w;
        End app;
        UTPSocketInfo info;
        socketFor(c, &w, &app, &info);
        // A reset carries the id of the packet it refuses, so it names the id we send with; the
        // peer's other packets use conn_id_recv.
        w.offer(packet(ST_RESET, info.conn_id_send, 1, 0));
        EXPECT_EQ(c.error, g_error) << c.what;
    }
}

// An ICMP error quoting a datagram we sent: the SYN of a connecting socket (the peer's port
// is closed) refuses the connection, as a reset would; a connected socket is reset. The error
// is reported once, and only for the connection the quoted packet names at that address.
TEST(Timers, icmpErrorsEndTheConnectionTheyQuote) {
    for (const auto& c : kEndingCases) {
        Wire w;
        End app;
        UTPSocketInfo info;
        UTPSocket* s = socketFor(c, &w, &app, &info);
        // In both cases the first datagram sent is the SYN. A connected socket is thus matched by
        // an error quoting an old packet, not just its latest.
        const std::vector<uint8_t> syn = w.out.front();
        sockaddr_in elsewhere = w.peer;
        elsewhere.sin_port = htons(7);
        EXPECT_FALSE(UTP_HandleICMP(w.ctx, syn.data(), syn.size(),
                                    reinterpret_cast<sockaddr*>(&elsewhere), sizeof(elsewhere)))
            << c.what << ": another port";
        // The address is right and the id belongs to no socket, so the lookup has to compare both.
        const std::vector<uint8_t> other =
            packet(ST_SYN, info.conn_id_recv + 7, 1, 0, 0, {1, 2, 3});
        EXPECT_FALSE(UTP_HandleICMP(w.ctx, other.data(), other.size(),
                                    reinterpret_cast<sockaddr*>(&w.peer), sizeof(w.peer)))
            << c.what << ": another connection";
        EXPECT_EQ(0, g_error) << c.what;
        for (int twice = 0; twice < 2; ++twice) {
            // The second round quotes the same packet while the socket still exists: it is matched
            // again and the call returns true, yet the owner hears nothing, so g_error stays 0.
            g_error = 0;
            EXPECT_TRUE(UTP_HandleICMP(w.ctx, syn.data(), syn.size(),
                                       reinterpret_cast<sockaddr*>(&w.peer), sizeof(w.peer)));
            EXPECT_EQ(twice == 0 ? c.error : 0, g_error) << c.what << ", report " << twice + 1;
        }
        UTP_Close(s);
        w.advanceMs(50);
        EXPECT_EQ(0u, UTP_SocketCount(w.ctx)) << c.what;
    }
}

// An outgoing socket on a Wire whose peer the test plays by hand: it answers the SYN at once
// with our one-way delay as base, then acknowledges what the test says.
struct Sender {
    Wire w;
    UTPSocket* s = nullptr;
    UTPSocketInfo info{};
    uint16_t peer_seq = 900;
    uint32_t base_us = 1000000;
    static UTPFunctionTable table;

    Sender() {
        // The first refresh() has to come before the acknowledgement, which takes its id and
        // number from info. Acknowledging the SYN with no added delay completes the connection and
        // makes base_us the lowest delay seen.
        s = w.connectOut(&table, this);
        refresh();
        ackWithDelay(static_cast<uint16_t>(info.seq_nr - 1), 0);
    }
    void refresh() { UTP_GetSocketInfo(s, &info); }
    // A state packet acknowledging up to ack, reporting our delay as base + delay_us.
    void ackWithDelay(uint16_t ack, uint32_t delay_us, std::vector<uint8_t> sack = {}) {
        std::vector<uint8_t> p =
            packet(ST_STATE, info.conn_id_recv, peer_seq, ack, sack.empty() ? 0 : UTP_EXT_SACK, {});
        // An extension is laid out as the type of the next one, here 0 for none, then the length
        // of the mask and the mask itself.
        if (!sack.empty()) {
            p.push_back(0);
            p.push_back(static_cast<uint8_t>(sack.size()));
            p.insert(p.end(), sack.begin(), sack.end());
        }
        // packet() has no argument for the delay field, so it is overwritten in place, high byte
        // first. With base_us and a delay of 100000 the value is 1100000, or 00 10 c8 e0.
        const uint32_t reported = base_us + delay_us;
        for (int i = 0; i < 4; ++i)
            p[8 + i] = static_cast<uint8_t>(reported >> (24 - 8 * i));
        w.offer(p);
        // Keeps info current, so callers can read the effect of the acknowledgement right after
        // the call.
        refresh();
    }
    // Data packets sent so far, by sequence number.
    std::vector<uint16_t> dataSent() const {
        // In sending order and with repeats: a packet sent again is listed again. Clearing w.out
        // first limits the list to what follows.
        std::vector<uint16_t> seqs;
        for (const auto& d : w.out) {
            UTPPacket p;
            if (utp_packetRead(d.data(), d.size(), &p) && p.h.type == ST_DATA)
                seqs.push_back(p.h.seq_nr);
        }
        return seqs;
    }
};

UTPFunctionTable Sender::table = {[](void*, const byte*, size_t) {},
                                  [](void*, byte* b, size_t n) { memset(b, 'd', n); },
                                  [](void*) -> size_t { return 0; },
                                  [](void*, int) {},
                                  [](void*, int) {},
                                  [](void*, bool, size_t, int) {}};

// A full window acknowledged at once moves the window by 3000 * (100000 - delay) / 100000 bytes.
// Without delay that is +3000, at 50000 it is +1500 and at the target nothing. At 200000 it is
// -3000, which would take 1382 below zero, so the floor of 10 applies.
TEST(Window, followsTheDelayAgainstTheTarget) {
    struct {
        uint32_t delay_us;
        size_t window;
    } const cases[] = {
        {0, 1382 + 3000},
        {50000, 1382 + 1500},
        {100000, 1382},
        {200000, 10},  // 3000 less, but never below 10 bytes
    };
    for (const auto& c : cases) {
        Sender t;
        ASSERT_EQ(2, t.info.state);
        ASSERT_EQ(1382u, t.info.max_window);
        // Samples of this delay that acknowledge nothing new.
        for (int i = 0; i < 3; ++i)
            t.ackWithDelay(static_cast<uint16_t>(t.info.seq_nr - 1), c.delay_us);
        // The samples have not moved the window, so the change checked at the end comes from the
        // one acknowledgement of new data.
        ASSERT_EQ(1382u, t.info.max_window);
        t.w.advanceMs(100);
        // Exactly one window of data, so the acknowledgement below covers all of it and the gain
        // applies in full.
        UTP_Write(t.s, 1382);
        t.refresh();
        ASSERT_EQ(1382u, t.info.cur_window);
        t.w.advanceMs(250);
        t.ackWithDelay(t.info.seq_nr - 1, c.delay_us);
        EXPECT_EQ(c.window, t.info.max_window) << c.delay_us;
    }
}

TEST(Window, aSelectiveAckResendsTheMissingPacketOnceAndHalvesOnce) {
    Sender t;
    // Grow the window with undelayed acknowledgements until six packets fit.
    while (t.info.max_window < 6 * 1382) {
        t.w.advanceMs(100);
        UTP_Write(t.s, t.info.max_window);
        t.refresh();
        t.ackWithDelay(static_cast<uint16_t>(t.info.seq_nr - 1), 0);
    }
    t.w.advanceMs(200);
    t.w.out.clear();
    // False means that the window filled up before all 20 packets were taken. The flight is then
    // as large as the window allows, and its first packet is the one to go missing.
    ASSERT_FALSE(UTP_Write(t.s, 20 * 1382));
    t.refresh();
    const std::vector<uint16_t> sent = t.dataSent();
    ASSERT_GE(sent.size(), 6u);
    const uint16_t first = sent[0];
    // Our delay at the target from now on, so that the acknowledgements leave the window be.
    t.w.advanceMs(150);
    for (int i = 0; i < 3; ++i)
        t.ackWithDelay(static_cast<uint16_t>(first - 1), 100000);
    // Taken after the samples at the target delay, so that the halving is measured against the
    // window as it stands just before the loss shows.
    const size_t window = t.info.max_window;
    // The first is missing; the next three arrived (bits for first + 1 on).
    t.w.out.clear();
    // The cumulative number stays at first - 1, which makes bit 0 stand for first + 1. The mask
    // 0x07 reports first + 1 to first + 3 and leaves first as the only gap below them.
    t.ackWithDelay(static_cast<uint16_t>(first - 1), 100000, {0x07, 0, 0, 0});
    std::vector<uint16_t> resent = t.dataSent();
    ASSERT_FALSE(resent.empty());
    EXPECT_EQ(first, resent[0]);
    EXPECT_EQ(1, std::count(resent.begin(), resent.end(), first));
    EXPECT_EQ(window / 2, t.info.max_window);
    EXPECT_EQ(3, t.info.duplicate_ack);
    // The fourth arrives too: no second resend, no second halving within 100 ms.
    t.w.out.clear();
    // No time has passed since the resend. 0x0F adds first + 4 as newly arrived, and the packet
    // already on its way must not count as lost again.
    t.ackWithDelay(static_cast<uint16_t>(first - 1), 100000, {0x0F, 0, 0, 0});
    resent = t.dataSent();
    EXPECT_EQ(0, std::count(resent.begin(), resent.end(), first));
    EXPECT_EQ(window / 2, t.info.max_window);
}

TEST(Timers, anIdleConnectionSendsAKeepAlive) {
    Harness h(LinkShape{}, 1000000, 3);
    std::vector<std::vector<uint8_t>> sent;
    h.capture = &sent;
    for (End& e : h.ends)
        e.hold_open = true;
    h.connect();
    ASSERT_TRUE(h.runUntil([&] { return h.ends[0].connected; }, kHourUs));
    const uint64_t start = h.now_us;
    // Drops the handshake, so the next datagram of either end is the first one sent out of
    // idleness.
    sent.clear();
    ASSERT_TRUE(h.runUntil([&] { return !sent.empty(); }, kHourUs));
    const uint64_t idle_ms = (h.now_us - start) / 1000;
    // The range around 29 s allows for the 50 ms timer ticks and for the two ends having last sent
    // a link delay apart.
    EXPECT_GE(idle_ms, 28900u);
    EXPECT_LE(idle_ms, 29200u);
    UTPPacket p;
    ASSERT_TRUE(utp_packetRead(sent[0].data(), sent[0].size(), &p));
    EXPECT_EQ(ST_STATE, p.h.type);
}

TEST(Contexts, freeingAContextTellsTheOwnersOfItsSockets) {
    Harness h(LinkShape{}, 1000000, 5);
    h.ends[0].to_send = 1 * kMiB;
    h.connect();
    ASSERT_TRUE(h.runUntil([&] { return h.ends[1].received > 0; }, kHourUs));
    UTP_ContextFree(h.ends[1].ctx);
    // Replaced at once because step() and the harness's destructor go on using the context of each
    // end. The new one knows no sockets.
    h.ends[1].ctx = UTP_ContextNew();
    EXPECT_TRUE(h.ends[1].destroyed);
    EXPECT_EQ(nullptr, h.ends[1].sock);
    // The other end hears of it by the reset sent as the context went, one link delay later.
    const uint64_t freed = h.now_us;
    ASSERT_TRUE(h.runUntil([&] { return h.ends[0].error != 0; }, kHourUs));
    EXPECT_EQ(ECONNRESET, h.ends[0].error);
    // The bound tells this reset from a later one: data still on the wire would draw a reset from
    // the new context too, but that takes its remaining way there plus a full delay back.
    EXPECT_LE(h.now_us - freed, LinkShape{}.delay_us);
}

// Hostile packets for both ends of a connection in mid-transfer.
struct HostileSet {
    const char* what;
    bool in_window;  // forged within the window: no harm to memory, but the stream may suffer
};

// Builds the packets from the state of both ends at the time of the call, so they have to be
// delivered before the transfer moves on. id and ack aim at the receiving end 1, sid at the
// sending end 0; the casts keep sequence arithmetic within 16 bits across a wrap.
std::vector<std::vector<uint8_t>> hostilePackets(Harness& h, bool in_window) {
    UTPSocketInfo receiver, sender;
    UTP_GetSocketInfo(h.ends[1].sock, &receiver);
    UTP_GetSocketInfo(h.ends[0].sock, &sender);
    const uint32_t id = receiver.conn_id_recv;
    const uint16_t ack = receiver.ack_nr;
    const uint32_t sid = sender.conn_id_recv;
    // These carry numbers the connection may accept: data ahead of a gap, acknowledgements of what
    // is still under way or not yet sent, and a FIN in place of the next data packet. The stream
    // can end early or hold foreign bytes as a result.
    if (in_window)
        return {
            packet(ST_DATA, id, static_cast<uint16_t>(ack + 400), 0, 0, bytesOf(1400, 'q')),
            packet(ST_STATE, sid, 1, static_cast<uint16_t>(sender.seq_nr - 1), UTP_EXT_SACK,
                   {0, 4, 0xFF, 0xFF, 0xFF, 0xFF}),
            packet(ST_STATE, sid, 1, sender.seq_nr, 0, {}),
            packet(ST_FIN, id, static_cast<uint16_t>(ack + 1), 0),
        };
    // The longest mask a one-byte length can announce: 255 bytes, or 2040 packets, all marked as
    // received.
    std::vector<uint8_t> sackAll(2 + 255, 0xFF);
    sackAll[0] = 0;
    sackAll[1] = 255;
    return {
        packet(ST_DATA, id, static_cast<uint16_t>(ack + 512), 0, 0, {'x'}),
        packet(ST_DATA, id, static_cast<uint16_t>(ack + 600), 0, 0, bytesOf(1400, 'q')),
        packet(ST_FIN, id, static_cast<uint16_t>(ack - 3), 0),
        packet(ST_STATE, id, ack, 0xFFFF, UTP_EXT_SACK, {0, 255, 1}),
        packet(ST_STATE, sid, 1, static_cast<uint16_t>(sender.seq_nr + 200), UTP_EXT_SACK, sackAll),
        packet(ST_DATA, id, ack, 0, 7, {0, 0}),
        packet(ST_SYN, id, 1, 0, UTP_EXT_BITS, {0, 8, 1}),
        packet(ST_DATA, id, static_cast<uint16_t>(ack + 1), 0, UTP_EXT_SACK, {0, 200}),
        packet(ST_DATA, id, static_cast<uint16_t>(ack + 1), 0, 0, {}, 0),
        bytesOf(1500, 0x41),
        bytesOf(20, 0x01),
    };
}

TEST(Hostile, packetsForAConnection) {
    const HostileSet sets[] = {{"malformed or outside the window", false},
                               {"forged within the window", true}};
    for (const HostileSet& set : sets) {
        Harness h(shaped(0.01, 0.01, 0.01), 1000000, 9);
        h.ends[0].to_send = 2 * kMiB;
        h.connect();
        // Waits until the stream is well under way, so that both sockets exist and have data
        // outstanding when their state is read.
        ASSERT_TRUE(h.runUntil([&] { return h.ends[1].received > 100000; }, kHourUs));
        for (const auto& d : hostilePackets(h, set.in_window)) {
            for (int to = 0; to < 2; ++to) {
                const End& from = h.ends[1 - to];
                // Handed straight to the context, so the link cannot drop or delay it and no
                // virtual time passes between packets. Each one goes to both ends, under the
                // address of the real other end, so the address alone does not rule it out.
                UTP_IsIncomingUTP(h.ends[to].ctx, nullptr, nullptr, nullptr, d.data(), d.size(),
                                  reinterpret_cast<const sockaddr*>(&from.addr),
                                  sizeof(sockaddr_in));
            }
        }
        const bool done = h.runUntil([&] { return bothFreed(h); }, kHourUs);
        // Packets outside the window must leave the transfer complete and byte-exact. For forged
        // ones within it the outcome is left open, since they can truly alter the stream; that run
        // only has to get through up to an hour of virtual time.
        if (!set.in_window) {
            EXPECT_TRUE(done) << set.what;
            EXPECT_EQ(0u, h.ends[1].mismatches) << set.what;
            EXPECT_EQ(2 * kMiB, h.ends[1].received) << set.what;
        }
    }
}

}  // namespace
