// Run by lab.sh inside a network namespace whose veth end lab0 holds 198.18.0.1/15 and
// 2001:db8:1::1/64, with default routes over it.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libcorvex/fdlimit.h"
#include "libcorvex/net.h"
#include "net_helpers.h"
#include "libcorvex/session.h"

namespace {

// Waits at most five seconds. poll also returns 1 for an error or hang-up alone, so the requested
// event is checked separately.
bool waitFor(int fd, short events) {
    pollfd p = {fd, events, 0};
    return poll(&p, 1, 5000) == 1 && (p.revents & events) != 0;
}

// A session whose peer sockets bind to the given public addresses.
struct LabSession {
    // s keeps pointers to v4 and v6 of the same object, so a LabSession must stay where it was
    // built; a copy would point into the original.
    cx_session s{};
    cx_bindinfo v4{-1, {}, nullptr};
    cx_bindinfo v6{-1, {}, nullptr};
    LabSession(const char* public4, const char* public6) {
        s.peerLimit = 4;
        v4.addr = addressOf(public4);
        v6.addr = addressOf(public6);
        s.public_ipv4 = &v4;
        s.public_ipv6 = &v6;
    }
    ~LabSession() { cx_fdClose(&s); }
};

TEST(NetLab, GlobalAddressesOfTheHost) {
    uint8_t raw[16] = {};
    // len goes in as the room available and comes back as the address size, 16 or 4, so it has to
    // be set again before each call.
    int len = sizeof(raw);
    ASSERT_EQ(1, cx_globalAddress(AF_INET6, raw, &len));
    EXPECT_EQ(16, len);
    const cx_address v6 = addressOf("2001:db8:1::1");
    EXPECT_EQ(0, memcmp(raw, &v6.addr.addr6, 16));

    len = sizeof(raw);
    ASSERT_EQ(1, cx_globalAddress(AF_INET, raw, &len));
    EXPECT_EQ(4, len);
    const cx_address v4 = addressOf("198.18.0.1");
    EXPECT_EQ(0, memcmp(raw, &v4.addr.addr4, 4));

    len = 4;  // no room for an IPv6 address
    EXPECT_EQ(-1, cx_globalAddress(AF_INET6, raw, &len));
    len = sizeof(raw);
    EXPECT_EQ(-1, cx_globalAddress(AF_UNIX, raw, &len));

    const unsigned char* cached = cx_globalIPv6();
    ASSERT_NE(nullptr, cached);
    EXPECT_EQ(0, memcmp(cached, &v6.addr.addr6, 16));
}

TEST(NetLab, OutgoingPeerConnections) {
    for (const char* text : {"198.18.0.1", "2001:db8:1::1"}) {
        SCOPED_TRACE(text);
        LabSession session("198.18.0.1", "2001:db8:1::1");
        const cx_address target = addressOf(text);
        // Port 0 lets the kernel pick a free port, which boundPort then reads back for the
        // connecting side.
        const int listener = cx_netBindTCP(&target, 0, false);
        ASSERT_GE(listener, 0);
        const uint16_t port = boundPort(listener);

        const int out = cx_netOpenPeerSocket(&session.s, &target, htons(port), true);
        ASSERT_GE(out, 0) << strerror(-out);
        EXPECT_EQ(1, cx_fdGetPeerCount(&session.s));
        EXPECT_NE(0, fcntl(out, F_GETFL) & O_NONBLOCK);
        int rcvbuf = 0;
        socklen_t optlen = sizeof(rcvbuf);
        ASSERT_EQ(0, getsockopt(out, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &optlen));
        EXPECT_LE(rcvbuf, 2 * 8192);  // a seed's small receive buffer (the kernel doubles it)

        ASSERT_TRUE(waitFor(listener, POLLIN));
        cx_address peer{};
        cx_port peerPort = 0;
        const int in = cx_netAccept(&session.s, listener, &peer, &peerPort);
        ASSERT_GE(in, 0);
        // Accepted sockets count as peers too, so the two ends of this single connection make 2.
        EXPECT_EQ(2, cx_fdGetPeerCount(&session.s));
        // The target is also the session's public address, so the source seen by the listener must
        // equal it.
        EXPECT_EQ(0, cx_address_compare(&target, &peer));  // bound to the public address

        // The socket does not block, so the connection may still be in progress after the open
        // call. It becomes writable once that has finished.
        ASSERT_TRUE(waitFor(out, POLLOUT));
        ASSERT_EQ(5, write(out, "hello", 5));
        ASSERT_TRUE(waitFor(in, POLLIN));
        char buf[8] = {};
        EXPECT_EQ(5, read(in, buf, sizeof(buf)));
        EXPECT_STREQ("hello", buf);

        cx_netClose(&session.s, in);
        cx_netClose(&session.s, out);
        EXPECT_EQ(0, cx_fdGetPeerCount(&session.s));
        // The peer count is already 0 while the listener is still open: listeners are not counted,
        // and they are closed without the session.
        cx_netCloseSocket(listener);
    }
}

TEST(NetLab, FailedSourceBindLeavesTheCountAlone) {
    LabSession session("198.18.0.99", "2001:db8:1::99");  // addresses the host does not have
    const cx_address target = addressOf("198.18.0.1");
    const int listener = cx_netBindTCP(&target, 0, true);
    ASSERT_GE(listener, 0);
    EXPECT_EQ(-EADDRNOTAVAIL,
              cx_netOpenPeerSocket(&session.s, &target, htons(boundPort(listener)), false));
    EXPECT_EQ(0, cx_fdGetPeerCount(&session.s));
    cx_netCloseSocket(listener);
}

TEST(NetLab, RefusedConnectionIsClosedAndUncounted) {
    LabSession session("198.18.0.1", "2001:db8:1::1");
    // Nothing listens on port 9 of the address; the connection is refused at once or later.
    const cx_address target = addressOf("198.18.0.1");
    // A non-blocking connect may report the refusal at once or only later, so both results are
    // accepted. The count must end at 0 either way: through cx_netClose after a successful open,
    // or within the open call itself when that fails.
    const int out = cx_netOpenPeerSocket(&session.s, &target, htons(9), false);
    if (out >= 0) {
        EXPECT_EQ(1, cx_fdGetPeerCount(&session.s));
        cx_netClose(&session.s, out);
    } else {
        EXPECT_EQ(-ECONNREFUSED, out);
    }
    EXPECT_EQ(0, cx_fdGetPeerCount(&session.s));
}

}  // namespace
