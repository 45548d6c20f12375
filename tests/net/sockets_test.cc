/*
 * Runs the library's socket calls against the real kernel and reads the outcome back with
 * getsockopt, fcntl and the session's peer count. Listeners are first bound to port 0, so the
 * kernel picks a free port, which boundPort then reports in host order. One test follows a
 * connection through accept, data and close, one provokes a bind failure and inspects the message
 * queue, and one checks the options set on fresh listeners.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "libcorvex/fdlimit.h"
#include "libcorvex/log.h"
#include "libcorvex/net.h"
#include "net_helpers.h"
#include "libcorvex/session.h"

namespace {

// A plain client connection to addr:port (host order); the descriptor.
int connectTo(const cx_address& addr, uint16_t port) {
    // Room for either family, zeroed so that the IPv6 flow label and scope stay 0. A type other
    // than CX_AF_INET is taken as IPv6.
    sockaddr_storage ss{};
    socklen_t len;
    if (addr.type == CX_AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr = addr.addr.addr4;
        sin->sin_port = htons(port);
        len = sizeof(*sin);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = addr.addr.addr6;
        sin6->sin6_port = htons(port);
        len = sizeof(*sin6);
    }
    const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    // The kernel completes the handshake from the listener's backlog, so this blocking connect
    // returns before the test accepts on the same thread.
    EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&ss), len)) << strerror(errno);
    return fd;
}

bool waitReadable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    // A timeout (0) and an error (-1) both give false. A hang-up or socket error also makes poll
    // return 1, so true does not promise data.
    return poll(&p, 1, 5000) == 1;
}

// A session record with only what the socket layer uses.
struct TestSession {
    cx_session s{};
    explicit TestSession(uint16_t peerLimit) { s.peerLimit = peerLimit; }
    // Also runs when a failed ASSERT returns from the test early.
    ~TestSession() { cx_fdClose(&s); }
};

// Listeners made by the library on the loopback addresses accept through the socket
// accounting; an outgoing peer connection to loopback is refused, since loopback is martian.
TEST(Sockets, LoopbackListenersAcceptCountedPeers) {
    for (const char* text : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(text);
        TestSession session(5);
        const cx_address loopback = addressOf(text);
        const int listener = cx_netBindTCP(&loopback, 0, false);
        ASSERT_GE(listener, 0) << strerror(errno);
        const uint16_t port = boundPort(listener);

        // The port goes in network order here, while cx_netBindTCP takes host order. The next line
        // checks that the refused dial took none of the five peer places.
        EXPECT_EQ(-EINVAL, cx_netOpenPeerSocket(&session.s, &loopback, htons(port), false));
        EXPECT_EQ(0, cx_fdGetPeerCount(&session.s));

        const int client = connectTo(loopback, port);
        ASSERT_TRUE(waitReadable(listener));
        cx_address peer{};
        cx_port peerPort = 0;
        const int accepted = cx_netAccept(&session.s, listener, &peer, &peerPort);
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(1, cx_fdGetPeerCount(&session.s));
        // The client socket was never bound, so the kernel gave it the loopback address it dialled
        // as its source, and an ephemeral port.
        EXPECT_EQ(0, cx_address_compare(&loopback, &peer));
        EXPECT_NE(0, peerPort);
        EXPECT_NE(0, fcntl(accepted, F_GETFL) & O_NONBLOCK);
        EXPECT_NE(0, fcntl(accepted, F_GETFD) & FD_CLOEXEC);

        // Bytes pass both ways.
        ASSERT_EQ(4, write(client, "ping", 4));
        // The accepted socket is non-blocking: a read before the bytes arrive would fail instead
        // of waiting.
        ASSERT_TRUE(waitReadable(accepted));
        char buf[8] = {};
        EXPECT_EQ(4, read(accepted, buf, sizeof(buf)));
        EXPECT_STREQ("ping", buf);

        // Closing through the session brings the count back to 0. The listener and the client were
        // not counted, so they are closed without the session.
        cx_netClose(&session.s, accepted);
        EXPECT_EQ(0, cx_fdGetPeerCount(&session.s));
        close(client);
        cx_netCloseSocket(listener);
    }
}

TEST(Sockets, BindingAPortInUseLogsTheHint) {
    const cx_address loopback = addressOf("127.0.0.1");
    const int first = cx_netBindTCP(&loopback, 0, false);
    ASSERT_GE(first, 0);
    const uint16_t port = boundPort(first);

    const cx_msg_level level = cx_getMessageLevel();
    cx_setMessageLevel(CX_MSG_ERR);
    cx_setMessageQueuing(true);
    // Empties the queue first, so that messages from earlier code cannot be counted below.
    cx_freeMessageList(cx_getQueuedMessages());
    EXPECT_EQ(-1, cx_netBindTCP(&loopback, port, false));
    EXPECT_EQ(-1, cx_netBindTCP(&loopback, port, true));  // quietly
    cx_msg_list* messages = cx_getQueuedMessages();
    // No ASSERT stands between changing the queueing and level and undoing it, so a failed
    // expectation cannot leave them changed for later tests.
    cx_setMessageQueuing(false);
    cx_setMessageLevel(level);

    const std::string expected = "Couldn't bind port " + std::to_string(port) +
                                 " on 127.0.0.1: " + strerror(EADDRINUSE) +
                                 " (Is another copy of Corvex already running?)";
    // Exactly one match is wanted: none means the first bind logged something else, two that the
    // quiet bind logged as well.
    int found = 0;
    for (const cx_msg_list* m = messages; m != nullptr; m = m->next)
        found += m->level == CX_MSG_ERR && expected == m->message;
    cx_freeMessageList(messages);
    EXPECT_EQ(1, found) << expected;
    cx_netCloseSocket(first);
}

TEST(Sockets, ListenerOptions) {
    const cx_address any6 = addressOf("::");
    const int fd = cx_netBindTCP(&any6, 0, true);
    ASSERT_GE(fd, 0);
    int v6only = 0;
    socklen_t len = sizeof(v6only);
    // With this option on, the "::" listener leaves IPv4 alone, so an IPv4 listener can use the
    // same port.
    ASSERT_EQ(0, getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len));
    EXPECT_EQ(1, v6only);
    int reuse = 0;
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len));
    EXPECT_EQ(1, reuse);
    EXPECT_NE(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, cx_netSetCongestionControl(fd, "reno"));
    char name[16] = {};
    // The length is set anew because the buffer is now 16 bytes instead of an int; the same holds
    // in reverse for the TOS query further down.
    len = sizeof(name);
    ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len));
    EXPECT_STREQ("reno", name);
    EXPECT_NE(0, cx_netSetCongestionControl(fd, "no-such-algorithm"));
    cx_netCloseSocket(fd);
    EXPECT_TRUE(cx_net_hasIPv6(0));

    const cx_address any4 = addressOf("0.0.0.0");
    const int fd4 = cx_netBindTCP(&any4, 0, true);
    ASSERT_GE(fd4, 0);
    EXPECT_EQ(0, cx_netSetTOS(fd4, 0x08));
    int tos = 0;
    len = sizeof(tos);
    ASSERT_EQ(0, getsockopt(fd4, IPPROTO_IP, IP_TOS, &tos, &len));
    EXPECT_EQ(0x08, tos);
    cx_netCloseSocket(fd4);
}

}  // namespace
