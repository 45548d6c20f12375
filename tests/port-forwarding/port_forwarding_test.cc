// Port forwarding of the session's peer port with miniupnpd as the home router (router_lab.sh):
// mappings by UPnP (TCP and UDP, as `upnpc -l` lists them) and by NAT-PMP alone, moved when the
// peer port changes, removed when forwarding is switched off and when the session closes; with
// no router answering, the error state.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "libcorvex/port-forwarding.h"
#include "libcorvex/session.h"
#include "libcorvex/variant-interface.h"
#include "session_helpers.h"
#include "tests/kit/slowdown.h"

extern char** environ;

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

bool waitUntil(const std::function<bool()>& done, int seconds) {
    // Waits stretch on slow machines (PELLORAN_TEST_SLOWDOWN).
    const int tenths = static_cast<int>(seconds * 10 * pelloranTestSlowdown());
    for (int i = 0; i < tenths; ++i) {
        if (done())
            return true;
        usleep(100000);
    }
    return done();
}

// miniupnpd in the router namespace, with UPnP, NAT-PMP or both.
class Router {
public:
    Router(bool upnp, bool natpmp) {
        run("ip netns exec router nft flush chain inet filter prerouting_miniupnpd");
        run("ip netns exec router nft flush chain inet filter miniupnpd");
        const std::string conf = dir_.file("miniupnpd.conf");
        writeFile(conf, std::string("ext_ifname=wan0\nlistening_ip=lan0\nenable_upnp=") +
                            (upnp ? "yes" : "no") + "\nenable_natpmp=" + (natpmp ? "yes" : "no") +
                            "\nsecure_mode=yes\nsystem_uptime=yes\n"
                            "allow 1024-65535 198.18.9.0/24 1024-65535\n"
                            "deny 0-65535 0.0.0.0/0 0-65535\n");
        const std::string pidFile = dir_.file("miniupnpd.pid");
        const char* argv[] = {"ip",   "netns", "exec",       "router", "/usr/sbin/miniupnpd",
                              "-d",   "-f",    conf.c_str(), "-P",     pidFile.c_str(),
                              nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        EXPECT_EQ(posix_spawnp(&pid_, "ip", &actions, nullptr, const_cast<char**>(argv), environ),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        const char* port = natpmp ? ":5351 " : ":1900 ";
        EXPECT_TRUE(waitUntil(
            [&] { return run("ip netns exec router ss -lun").find(port) != std::string::npos; },
            20));
    }
    ~Router() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // The router's redirections, one line each.
    static std::string redirections() {
        return run("ip netns exec router nft list chain inet filter prerouting_miniupnpd");
    }
    // Whether a redirection of the port exists for TCP (protocol 6) or UDP (17); nft prints the
    // protocol as the header byte it matches ("@nh,72,8 0x6 th dport 51413").
    static bool redirects(const char* proto, int port) {
        const std::string rule = std::string(strcmp(proto, "tcp") == 0 ? "0x6" : "0x11") +
                                 " th dport " + std::to_string(port) + " ";
        return redirections().find(rule) != std::string::npos;
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
};

class ForwardingTest : public ::testing::Test {
protected:
    void start(int port) {
        cx_benc extra;
        cx_bencInitDict(&extra, 1);
        cx_bencDictAddBool(&extra, "port-forwarding-enabled", true);
        session_ = startSession(dir_.path(), port, &extra);
        cx_bencFree(&extra);
        ASSERT_NE(session_, nullptr);
    }
    void TearDown() override {
        if (session_ != nullptr)
            cx_sessionClose(session_);
    }
    int status() {
        int s = -1;
        onEventThread(session_, [&] { s = cx_sessionGetPortForwarding(session_); });
        return s;
    }
    bool waitForStatus(int want, int seconds) {
        return waitUntil([&] { return status() == want; }, seconds);
    }
    bool enabled() {
        bool on = false;
        onEventThread(session_, [&] { on = cx_sessionIsPortForwardingEnabled(session_); });
        return on;
    }

    TempDir dir_;
    cx_session* session_ = nullptr;
};

TEST_F(ForwardingTest, UPnPMapsBothProtocolsMovesWithThePortAndUnmapsWhenSwitchedOff) {
    Router router(true, false);
    start(51413);
    ASSERT_TRUE(waitForStatus(CX_PORT_MAPPED, 30)) << status();
    EXPECT_TRUE(enabled());
    const std::string listed = run("upnpc -l 2>&1");
    EXPECT_NE(listed.find("TCP 51413->198.18.9.2:51413"), std::string::npos) << listed;
    EXPECT_NE(listed.find("UDP 51413->198.18.9.2:51413"), std::string::npos) << listed;

    cx_sessionSetPeerPort(session_, 51414);
    ASSERT_TRUE(waitUntil(
        [] {
            return Router::redirects("tcp", 51414) && Router::redirects("udp", 51414) &&
                   !Router::redirects("tcp", 51413) && !Router::redirects("udp", 51413);
        },
        30))
        << Router::redirections();
    EXPECT_TRUE(waitForStatus(CX_PORT_MAPPED, 30));
    // The UDP mapping leads where our UDP socket now is.
    const std::vector<int> udp = boundUdpPorts();
    EXPECT_NE(std::find(udp.begin(), udp.end(), 51414), udp.end());
    EXPECT_EQ(std::find(udp.begin(), udp.end(), 51413), udp.end());

    cx_sessionSetPortForwardingEnabled(session_, false);
    ASSERT_TRUE(waitForStatus(CX_PORT_UNMAPPED, 30));
    EXPECT_FALSE(enabled());
    EXPECT_TRUE(waitUntil([] { return !Router::redirects("tcp", 51414); }, 10));
    EXPECT_FALSE(Router::redirects("udp", 51414));
}

TEST_F(ForwardingTest, NatPmpAloneForwardsAndTheMappingGoesAtClose) {
    Router router(false, true);
    start(51500);
    // The public address is read after the pause that follows the request, then the mapping.
    ASSERT_TRUE(waitForStatus(CX_PORT_MAPPED, 60)) << status();
    EXPECT_TRUE(Router::redirects("tcp", 51500)) << Router::redirections();
    cx_sessionClose(session_);
    session_ = nullptr;
    EXPECT_TRUE(waitUntil([] { return !Router::redirects("tcp", 51500); }, 10))
        << Router::redirections();
}

TEST_F(ForwardingTest, WithNoRouterTheStateIsAnError) {
    start(51600);
    EXPECT_TRUE(waitForStatus(CX_PORT_ERROR, 60)) << status();
    EXPECT_TRUE(enabled());
}

}  // namespace
