// The uTP glue on a real session in a network namespace of its own: the session's uTP sockets
// against a peer the test plays with a uTP context of its own on a plain UDP socket, and ICMP
// errors read from the session's shared UDP sockets.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../kit/slowdown.h"
#include "libcorvex/bencode.h"
#include "libcorvex/cx-udp.h"
#include "libcorvex/cx-utp.h"
#include "libcorvex/libutp/utp-packet.h"
#include "libcorvex/libutp/utp.h"
#include "libcorvex/net.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"
#include "scripted_peer.h"

namespace {

constexpr int kSessionPort = 6881;
constexpr int kPeerPort = 6991;
constexpr int kClosedPort = 6999;

uint8_t patternByte(size_t i) {
    return static_cast<uint8_t>((i * 131 + (i >> 9)) & 0xff);
}

bool matchesPattern(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i)
        if (static_cast<uint8_t>(bytes[i]) != patternByte(i))
            return false;
    return true;
}

sockaddr_storage endpoint(const char* address, int port) {
    sockaddr_storage ss{};
    if (strchr(address, ':') != nullptr) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address, &sin6->sin6_addr);
    } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &sin->sin_addr);
    }
    return ss;
}

socklen_t lengthOf(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Waits, checking now and then, until done holds; false after the (scaled) bound.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + pelloranScaled(bound);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        cx_wait_msec(5);
    }
    return true;
}

// The owner of a session-side uTP socket: its callbacks run on the session's event thread, the
// test reads what they saw.
struct Owner {
    std::atomic<bool> connected{false};
    std::atomic<bool> destroying{false};
    std::atomic<int> error{0};
    size_t written = 0;  // bytes of the pattern handed to the socket (event thread)

    static Owner* of(void* userdata) { return static_cast<Owner*>(userdata); }
    static UTPFunctionTable table;
};

UTPFunctionTable Owner::table = {[](void*, const byte*, size_t) {},
                                 [](void* o, byte* bytes, size_t count) {
                                     for (size_t i = 0; i < count; ++i)
                                         bytes[i] = patternByte(Owner::of(o)->written + i);
                                     Owner::of(o)->written += count;
                                 },
                                 [](void*) -> size_t { return 0; },
                                 [](void* o, int state) {
                                     if (state == UTP_STATE_CONNECT)
                                         Owner::of(o)->connected = true;
                                     if (state == UTP_STATE_DESTROYING)
                                         Owner::of(o)->destroying = true;
                                 },
                                 [](void* o, int error) { Owner::of(o)->error = error; },
                                 [](void*, bool, size_t, int) {}};

// A session with uTP on, in the test's namespace.
// The datagrams a session's uTP context sent.
size_t utpDatagramsSent(cx_session* session) {
    UTPGlobalStats stats{};
    onEventThread(session, [&] {
        if (session->utp != nullptr)
            UTP_GetGlobalStats(session->utp, &stats);
    });
    size_t n = 0;
    for (uint32_t count : stats._nraw_send)
        n += count;
    return n;
}

class GlueTest : public ::testing::Test {
protected:
    void SetUp() override {
        cx_benc extra;
        cx_bencInitDict(&extra, 1);
        cx_bencDictAddBool(&extra, "utp-enabled", true);
        session = startSession(dir.path(), kSessionPort, &extra);
        cx_bencFree(&extra);
        ASSERT_NE(nullptr, session);
    }
    void TearDown() override {
        if (session != nullptr)
            cx_sessionClose(session);
    }

    // A uTP socket of the session connecting to to, owned by owner.
    UTPSocket* connect(const sockaddr_storage& to, Owner* owner) {
        UTPSocket* s = nullptr;
        onEventThread(session, [&] {
            s = cx_utpOpenSocket(session, reinterpret_cast<const sockaddr*>(&to), lengthOf(to));
            if (s == nullptr)
                return;
            UTP_SetCallbacks(s, &Owner::table, owner);
            UTP_Connect(s);
        });
        return s;
    }
    size_t datagramsSent();
    size_t socketCount() {
        size_t n = 0;
        onEventThread(session, [&] { n = session->utp ? UTP_SocketCount(session->utp) : 0; });
        return n;
    }

    TempDir dir;
    cx_session* session = nullptr;
};

size_t GlueTest::datagramsSent() {
    return utpDatagramsSent(session);
}

// The far end of the session's connections, played by the test on its own thread: a uTP
// context on a plain UDP socket, pumped by hand.
class Peer {
public:
    Peer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr_ = endpoint("127.0.0.1", kPeerPort);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof(sockaddr_in)) != 0)
            ADD_FAILURE() << "bind: " << strerror(errno);
        ctx_ = UTP_ContextNew();
    }
    ~Peer() {
        UTP_ContextFree(ctx_);
        close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const sockaddr_storage& address() const { return addr_; }

    // Handles what arrives until done holds; false after the (scaled) bound.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + pelloranScaled(bound);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pumpOnce();
        }
        return true;
    }
    // Sends raw bytes from the peer's socket to the session.
    void sendRaw(const std::vector<uint8_t>& bytes, const sockaddr_storage& to) {
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               lengthOf(to));
    }

    UTPSocket* sock = nullptr;
    std::string received;
    bool eof = false;
    int error = 0;
    std::vector<std::vector<uint8_t>> datagramsIn;   // as they came
    std::vector<std::vector<uint8_t>> datagramsOut;  // as the context sent them

private:
    void pumpOnce() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
            uint8_t buf[CX_UDP_MAX_DATAGRAM];
            sockaddr_storage from{};
            socklen_t fromlen = sizeof(from);
            const ssize_t n =
                recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
            if (n > 0) {
                datagramsIn.emplace_back(buf, buf + n);
                UTP_IsIncomingUTP(ctx_, incoming, sendProc, this, buf, static_cast<size_t>(n),
                                  reinterpret_cast<sockaddr*>(&from), fromlen);
            }
        }
        UTP_CheckTimeouts(ctx_);
    }
    static Peer* of(void* p) { return static_cast<Peer*>(p); }
    static void sendProc(void* p, const byte* buf, size_t len, const sockaddr* to,
                         socklen_t tolen) {
        of(p)->datagramsOut.emplace_back(buf, buf + len);
        sendto(of(p)->fd_, buf, len, 0, to, tolen);
    }
    static void incoming(void* p, UTPSocket* s) {
        of(p)->sock = s;
        UTP_SetSockopt(s, SO_RCVBUF, 1 << 20);
        UTP_SetCallbacks(s, &table, p);
    }
    static UTPFunctionTable table;

    int fd_ = -1;
    sockaddr_storage addr_{};
    UTPContext* ctx_ = nullptr;
};

UTPFunctionTable Peer::table = {[](void* p, const byte* bytes, size_t count) {
                                    of(p)->received.append(reinterpret_cast<const char*>(bytes),
                                                           count);
                                },
                                [](void*, byte* bytes, size_t count) { memset(bytes, 'p', count); },
                                [](void*) -> size_t { return 0; },
                                [](void* p, int state) {
                                    if (state == UTP_STATE_EOF)
                                        of(p)->eof = true;
                                },
                                [](void* p, int error) { of(p)->error = error; },
                                [](void*, bool, size_t, int) {}};

bool isPacket(const std::vector<uint8_t>& d, int type, uint32_t connid) {
    UTPPacket p;
    return utp_packetRead(d.data(), d.size(), &p) && p.h.type == type && p.h.connid == connid;
}

// A uTP connection to a port where nobody listens is refused by the port-unreachable error the
// SYN draws, read from the session's UDP socket of its family: one SYN, no resend, no 9-s wait
// for the time-outs. The next datagram on that socket is not lost to the error either.
TEST_F(GlueTest, aConnectToAClosedPortIsRefusedByTheIcmpError) {
    for (const char* address : {"127.0.0.1", "2001:db8:1::1"}) {
        ASSERT_GE(strchr(address, ':') ? session->udp6_socket : session->udp_socket, 0) << address;
        const size_t before = datagramsSent();
        Owner owner;
        UTPSocket* s = connect(endpoint(address, kClosedPort), &owner);
        ASSERT_NE(nullptr, s) << address;
        // Without the error the SYN would be sent again and time out (ETIMEDOUT) 9 s later.
        EXPECT_TRUE(waitFor([&] { return owner.error != 0; }, std::chrono::milliseconds(20000)))
            << address;
        EXPECT_EQ(ECONNREFUSED, owner.error.load()) << address;
        EXPECT_EQ(before + 1, datagramsSent()) << address << ": the SYN alone";
        EXPECT_FALSE(owner.connected) << address;
        onEventThread(session, [&] {
            UTP_SetCallbacks(s, nullptr, nullptr);
            UTP_Close(s);
        });
        EXPECT_TRUE(waitFor([&] { return socketCount() == 0; }, std::chrono::milliseconds(5000)))
            << address;
    }
}

// sendto on a socket that asks for ICMP errors fails once for an error an earlier datagram
// drew, this datagram unsent; the shared sockets' sender tries once more.
TEST(SharedSocketSend, aPendingIcmpErrorDoesNotLoseTheNextDatagram) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ASSERT_EQ(0, setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)));
    const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage open = endpoint("127.0.0.1", kPeerPort);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&open), sizeof(sockaddr_in)));
    const sockaddr_storage closed = endpoint("127.0.0.1", kClosedPort);
    ASSERT_EQ(3, sendto(fd, "abc", 3, 0, reinterpret_cast<const sockaddr*>(&closed),
                        sizeof(sockaddr_in)));
    pollfd p{fd, 0, 0};
    ASSERT_EQ(
        1, poll(&p, 1, static_cast<int>(pelloranScaled(std::chrono::milliseconds(10000)).count())));
    ASSERT_TRUE(p.revents & POLLERR) << "the port-unreachable error is pending";
    EXPECT_EQ(4, cx_udpSendTo(fd, "next", 4, 0, reinterpret_cast<const sockaddr*>(&open),
                              sizeof(sockaddr_in)));
    char buf[8] = {};
    EXPECT_EQ(4, recv(listener, buf, sizeof(buf), MSG_DONTWAIT));
    EXPECT_STREQ("next", buf);
    close(listener);
    close(fd);
}

// Closing a connected socket: what it had queued still reaches the peer, byte-exact, before
// its FIN; the socket is freed once that is through. A packet of the peer for the freed
// socket then gets a reset, and nothing of the session touches the freed socket.
TEST_F(GlueTest, aClosedSocketDeliversWhatItQueuedAndAStrayPacketGetsAReset) {
    Peer peer;
    Owner owner;
    UTPSocket* s = connect(peer.address(), &owner);
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(peer.pumpUntil([&] { return owner.connected && peer.sock != nullptr; },
                               std::chrono::milliseconds(20000)));
    // The socket is closed in the same turn of the event loop that queued data in it (as much
    // as its window and pacing take at that moment), so none of it is through yet.
    size_t queued = 0;
    ASSERT_TRUE(peer.pumpUntil(
        [&] {
            onEventThread(session, [&] {
                UTP_Write(s, 256 * 1024);
                queued = owner.written;
                if (queued == 0)
                    return;
                UTP_SetCallbacks(s, nullptr, nullptr);
                UTP_Close(s);
            });
            return queued > 0;
        },
        std::chrono::milliseconds(20000)));
    ASSERT_TRUE(peer.pumpUntil([&] { return peer.eof; }, std::chrono::milliseconds(30000)));
    EXPECT_EQ(queued, peer.received.size());
    EXPECT_TRUE(matchesPattern(peer.received));
    ASSERT_TRUE(
        peer.pumpUntil([&] { return socketCount() == 0; }, std::chrono::milliseconds(30000)));

    UTPSocketInfo info{};
    UTP_GetSocketInfo(peer.sock, &info);
    std::vector<uint8_t> stray;
    for (const auto& d : peer.datagramsOut)
        if (isPacket(d, ST_STATE, info.conn_id_send))
            stray = d;
    ASSERT_FALSE(stray.empty()) << "the peer acknowledged the session's data";
    // A sequence number of its own: a reset is sent once per packet the session sees.
    stray[16] ^= 0x80;
    const size_t seen = peer.datagramsIn.size();
    peer.sendRaw(stray, endpoint("127.0.0.1", kSessionPort));
    ASSERT_TRUE(peer.pumpUntil([&] { return peer.datagramsIn.size() > seen; },
                               std::chrono::milliseconds(20000)));
    EXPECT_TRUE(isPacket(peer.datagramsIn[seen], ST_RESET, info.conn_id_send));
    EXPECT_EQ(0u, socketCount());
}

// Closing the session under a live connection: the socket's owner is told that it goes, the
// peer gets a reset, and the session's sockets are freed with its context.
TEST_F(GlueTest, closingTheSessionEndsItsLiveConnections) {
    Peer peer;
    Owner owner;
    ASSERT_NE(nullptr, connect(peer.address(), &owner));
    ASSERT_TRUE(peer.pumpUntil([&] { return owner.connected && peer.sock != nullptr; },
                               std::chrono::milliseconds(20000)));
    cx_sessionClose(session);
    session = nullptr;
    EXPECT_TRUE(owner.destroying);
    EXPECT_TRUE(peer.pumpUntil([&] { return peer.error != 0; }, std::chrono::milliseconds(20000)));
    EXPECT_EQ(ECONNRESET, peer.error);
}

// A TCP listener on an address of a subnet made local to the test's namespace while it lives;
// it takes each connection and closes it. Nothing listens for UDP there, so a uTP SYN to it
// draws a port-unreachable error.
class TcpOnlyPeer {
public:
    static constexpr const char* kAddress = "198.18.64.7";
    static constexpr uint16_t kPort = 7001;
    TcpOnlyPeer() {
        EXPECT_EQ(0, system("ip route replace local 198.18.64.0/24 dev lo"));
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_storage ss = endpoint(kAddress, kPort);
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in)));
        EXPECT_EQ(0, listen(fd_, 16));
    }
    ~TcpOnlyPeer() {
        close(fd_);
        EXPECT_EQ(0, system("ip route del local 198.18.64.0/24 dev lo"));
    }
    // Takes connections until count were taken in all; false after the (scaled) bound.
    bool acceptUntil(int count, std::chrono::milliseconds bound) {
        return waitFor(
            [&] {
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    close(c);
                    ++accepted_;
                }
                return accepted_ >= count;
            },
            bound);
    }

private:
    int fd_ = -1;
    int accepted_ = 0;
};

// An address whose port refused uTP is dialed over TCP at once, and is marked as not speaking
// uTP: the next dial goes over TCP alone, with no second SYN.
TEST(PeerManager, anAddressThatRefusedUtpIsDialedOverTcpAfterwards) {
    TcpOnlyPeer tcpOnly;
    cx_benc extra;
    cx_bencInitDict(&extra, 1);
    cx_bencDictAddBool(&extra, "utp-enabled", true);
    WireSession s(false, &extra);
    cx_bencFree(&extra);
    cx_pex pex{};
    ASSERT_TRUE(cx_address_from_string(&pex.addr, TcpOnlyPeer::kAddress));
    pex.port = htons(TcpOnlyPeer::kPort);
    pex.flags = ADDED_F_CONNECTABLE;
    cx_peerMgrAddPex(s.tor(), CX_PEER_FROM_TRACKER, &pex, 0);

    ASSERT_TRUE(tcpOnly.acceptUntil(1, std::chrono::milliseconds(20000)));
    EXPECT_EQ(1u, utpDatagramsSent(s.session())) << "the first dial tried uTP: one SYN";
    s.advance(60);  // the wait after the failed connection is over
    ASSERT_TRUE(tcpOnly.acceptUntil(2, std::chrono::milliseconds(20000)));
    EXPECT_EQ(1u, utpDatagramsSent(s.session())) << "the second dial went over TCP alone";
}

}  // namespace
