// The DHT on a session, in a network namespace of its own (tests/net/lab.sh) where nodes played
// by this test answer on 198.18.0.1: the bootstrap file, "dht.dat" written only for a table
// worth keeping and its nodes pinged at the next start, and the DHT switched off and on while
// its bootstrap thread works, each stop returning within a second.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/crypto.h"
#include "libcorvex/cx-dht.h"
#include "libcorvex/dht/krpc.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"
#include "session_helpers.h"

namespace {

// Runs a session against UDP sockets that speak just enough of the DHT protocol to fill its table,
// then judges it by its status, its files and the pings that arrive. FakeNodes answers from a
// thread of its own, so the pings it notes are read under a lock, while the DhtSession fixture
// adds nodes, asks for the status and switches the DHT on the session's event thread. A test
// writes its state or bootstrap file first, then calls start(), then adds the fakes. Results that
// come from other threads are polled with waitFor, whose limits stretch with slowdown().
constexpr int kPeerPort = 51888;
// The fakes bind to this address and answersPingOn sends to it, so the namespace must own it
// before the tests run.
constexpr const char* kLabAddress = "198.18.0.1";

// Factor for the time limits on slow machines. Unset, zero, negative or non-numeric text (atof
// gives 0) all fall back to 1.0, so a limit can't shrink to nothing by mistake; "2.5" turns a 10
// second limit into 25 seconds.
double slowdown() {
    const char* s = getenv("PELLORAN_TEST_SLOWDOWN");
    return s != nullptr && atof(s) > 0 ? atof(s) : 1.0;
}

// Polls every 20 ms on the calling thread and returns as soon as the condition holds, so a
// generous limit costs time only when a test fails.
bool waitFor(const std::function<bool()>& condition, double seconds) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int>(seconds * slowdown() * 1000));
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts.
    return condition();
}

// DHT nodes played by the test: one socket each on the lab address, answering pings and
// find_node (with no nodes) and get_peers (with a token), and noting who pinged them.
class FakeNodes {
public:
    // n nodes whose ids share exactly i / 8 leading bits with near (so each eight fill one
    // bucket of a table with that id).
    FakeNodes(int n, const std::string& near) {
        // Nodes 0 to 7 differ from near in its first bit, 8 to 15 agree on one bit and differ in
        // the second, and so on. With 10 nodes that makes groups of 8 and 2, with 64 eight full
        // groups.
        for (int i = 0; i < n; ++i) {
            Node node;
            node.id = near;
            const int bit = i / 8;
            // For i = 10, bit is 1, so 0x40 is flipped in byte 0: a first byte of 0x5a becomes
            // 0x1a.
            node.id[bit / 8] = static_cast<char>(node.id[bit / 8] ^ (0x80 >> (bit % 8)));
            // Keeps the ids within a group of eight apart. i + 1 is used because 0 would leave the
            // last byte as it is in near.
            node.id[19] = static_cast<char>(node.id[19] ^ (i + 1));
            node.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            inet_pton(AF_INET, kLabAddress, &sin.sin_addr);
            EXPECT_EQ(bind(node.fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
            socklen_t len = sizeof(sin);
            // The socket was bound with port 0, so the kernel chose a free port; it has to be read
            // back before the test can name the node to the session.
            getsockname(node.fd, reinterpret_cast<sockaddr*>(&sin), &len);
            node.port = ntohs(sin.sin_port);
            nodes_.push_back(node);
        }
        // Started only once nodes_ is complete: serve() and answer() keep pointers and indexes
        // into the vector, which must not grow from here on.
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the sockets are closed, so it can't poll or answer on a closed
    // descriptor. The 50 ms poll limit in serve() bounds the wait.
    ~FakeNodes() {
        stop_ = true;
        thread_.join();
        for (const Node& n : nodes_)
            close(n.fd);
    }
    int size() const { return static_cast<int>(nodes_.size()); }
    int port(int i) const { return nodes_[i].port; }
    bool isOurs(int port) const {
        for (const Node& n : nodes_)
            if (n.port == port)
                return true;
        return false;
    }
    // The sender ids of the pings node i received.
    std::vector<std::string> pingsTo(int i) {
        // Returns a copy made under the lock, since the serving thread may append to the same list
        // at any moment.
        std::lock_guard<std::mutex> lock(mutex_);
        return nodes_[i].pingers;
    }

private:
    struct Node {
        std::string id;
        int fd = -1;
        int port = 0;
        std::vector<std::string> pingers;
    };

    // fds is built in the order of nodes_, so index i means the same node in both. A timeout or a
    // poll error just leads back to the check of stop_.
    void serve() {
        std::vector<pollfd> fds;
        for (const Node& n : nodes_)
            fds.push_back({n.fd, POLLIN, 0});
        while (!stop_) {
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents & POLLIN)
                    answer(&nodes_[i]);
        }
    }
    void answer(Node* node) {
        unsigned char buf[4096];
        sockaddr_storage from{};
        socklen_t fromlen = sizeof(from);
        // One byte is held back for the zero that parse_message needs right after the datagram.
        const ssize_t n = recvfrom(node->fd, buf, sizeof(buf) - 1, 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n <= 0)
            return;
        buf[n] = 0;
        static dht_message m;
        const int kind = parse_message(buf, static_cast<int>(n), &m);
        const auto* id = reinterpret_cast<const unsigned char*>(node->id.data());
        char out[2048];
        // Stays -1 for replies, errors and anything unreadable, so those get no answer.
        int len = -1;
        if (kind == PING) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Noted before the pong goes out, so a node the session counts as having answered
            // already has its ping on record. The sender id is raw bytes, hence the explicit
            // length of 20.
            node->pingers.emplace_back(reinterpret_cast<char*>(m.id), 20);
            len = krpc_pong(out, sizeof(out), id, m.tid, m.tid_len, nullptr);
        } else if (kind == FIND_NODE || kind == GET_PEERS) {
            // The array has 9 bytes with its ending zero; only the 8 of the text are sent, and
            // find_node gets a length of 0, which leaves the token out. No nodes are named either,
            // so the fakes lead the session to no others.
            const unsigned char token[] = "fake-tok";
            len =
                krpc_nodes_reply(out, sizeof(out), id, nullptr, 0, nullptr, 0, token,
                                 kind == GET_PEERS ? 8 : 0, nullptr, 0, m.tid, m.tid_len, nullptr);
        } else if (kind == ANNOUNCE_PEER) {
            len = krpc_announce_reply(out, sizeof(out), id, m.tid, m.tid_len, nullptr);
        }
        if (len > 0)
            sendto(node->fd, out, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&from),
                   fromlen);
    }

    std::vector<Node> nodes_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class DhtSession : public ::testing::Test {
protected:
    // Closes the session if a test left it open; a test that closes its own must set session_ to
    // null.
    void TearDown() override {
        if (session_ != nullptr)
            cx_sessionClose(session_);
    }
    void start() {
        cx_benc extra;
        cx_bencInitDict(&extra, 1);
        cx_bencDictAddBool(&extra, "dht-enabled", true);
        session_ = startSession(dir_.path(), kPeerPort, &extra);
        cx_bencFree(&extra);
        ASSERT_NE(session_, nullptr);
        // The DHT may come up after startSession has returned, so the tests go on only when it
        // reports itself enabled.
        ASSERT_TRUE(waitFor([&] { return cx_dhtEnabled(session_); }, 10));
    }
    // Writes "dht.dat" as a session would find it. id is 20 raw bytes; nodes is a run of 6-byte
    // entries, 4 of address and 2 of port, and its key is left out when empty.
    void writeState(const std::string& id, const std::string& nodes = "") {
        cx_benc state;
        cx_bencInitDict(&state, 2);
        cx_bencDictAddRaw(&state, "id", id.data(), id.size());
        if (!nodes.empty())
            cx_bencDictAddRaw(&state, "nodes", nodes.data(), nodes.size());
        ASSERT_EQ(cx_bencToFile(&state, CX_FMT_BENC, dir_.file("dht.dat").c_str()), 0);
        cx_bencFree(&state);
    }
    void addNodes(const FakeNodes& fakes) {
        onEventThread(session_, [&] {
            for (int i = 0; i < fakes.size(); ++i) {
                cx_address a{};
                a.type = CX_AF_INET;
                inet_pton(AF_INET, kLabAddress, &a.addr.addr4);
                // The port goes in network order, and a result of 1 means the node was accepted.
                EXPECT_EQ(cx_dhtAddNode(session_, &a, htons(fakes.port(i)), false), 1);
            }
        });
    }
    cx_dht_status status(int* nodes) {
        cx_dht_status s = CX_DHT_STOPPED;
        // The lambda writes to a local of this method, which relies on onEventThread returning
        // only after the lambda has run.
        onEventThread(session_, [&] { s = cx_dhtStatus(session_, AF_INET, nodes); });
        return s;
    }
    // As the RPC server does, on the event thread.
    void switchDHT(bool on) {
        onEventThread(session_, [&] { cx_sessionSetDHTEnabled(session_, on); });
        ASSERT_TRUE(waitFor([&] { return cx_dhtEnabled(session_) == on; }, 10));
    }

    TempDir dir_;
    cx_session* session_ = nullptr;
    // 20 bytes in all: 4 of 0x5a and 16 of 0x11. The fakes are built around it, so their shared
    // leading bits decide their buckets only if the session really uses this id.
    const std::string myId = std::string("\x5a\x5a\x5a\x5a") + std::string(16, '\x11');
};

TEST_F(DhtSession, TheStateIsSavedOnlyForATableWorthKeepingAndPingedAtTheNextStart) {
    struct Case {
        int nodes;
        cx_dht_status reached;
        bool saved;
    };
    const Case cases[] = {{10, CX_DHT_POOR, false}, {64, CX_DHT_FIREWALLED, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nodes);
        // The second case must not start from what the first one's session left in the file.
        unlink(dir_.file("dht.dat").c_str());
        writeState(myId);
        FakeNodes fakes(c.nodes, myId);
        start();
        addNodes(fakes);
        // status() must run first in the condition below, as it is what fills count.
        int count = 0;
        // Every node answers, and each eight of them fit a bucket of their own.
        EXPECT_TRUE(waitFor([&] { return status(&count) == c.reached && count == c.nodes; }, 30))
            << cx_dhtPrintableStatus(status(&count)) << " with " << count << " nodes";
        // Stopping the DHT is what makes it save its table, so the file can be read while the
        // session itself stays open.
        switchDHT(false);
        cx_benc state;
        const bool loaded = cx_bencLoadFile(&state, CX_FMT_BENC, dir_.file("dht.dat").c_str()) == 0;
        const uint8_t* raw = nullptr;
        size_t len = 0;
        if (!c.saved) {
            // Only the file the test wrote: the id alone.
            ASSERT_TRUE(loaded);
            EXPECT_FALSE(cx_bencDictFindRaw(&state, "nodes", &raw, &len));
        } else {
            ASSERT_TRUE(loaded);
            ASSERT_TRUE(cx_bencDictFindRaw(&state, "id", &raw, &len));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), len), myId);
            ASSERT_TRUE(cx_bencDictFindRaw(&state, "nodes", &raw, &len));
            // Each entry takes 6 bytes, so 40 to 64 entries make 240 to 384 bytes.
            ASSERT_EQ(len % 6, 0u);
            EXPECT_GE(len / 6, 40u);
            EXPECT_LE(len / 6, 64u);
            for (size_t i = 0; i < len; i += 6) {
                char ip[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, raw + i, ip, sizeof(ip));
                EXPECT_STREQ(ip, kLabAddress);
                EXPECT_TRUE(fakes.isOurs(raw[i + 4] << 8 | raw[i + 5]));
            }
            // The first saved node is pinged at the next start, by the saved id.
            const int first = raw[4] << 8 | raw[5];
            int index = 0;
            while (index < fakes.size() && fakes.port(index) != first)
                ++index;
            // The node was already pinged while the table filled, so only a growing count proves a
            // new ping.
            const size_t before = fakes.pingsTo(index).size();
            switchDHT(true);
            EXPECT_TRUE(waitFor([&] { return fakes.pingsTo(index).size() > before; }, 10));
            EXPECT_EQ(fakes.pingsTo(index).back(), myId);
        }
        cx_bencFree(&state);
        cx_sessionClose(session_);
        // Keeps TearDown from closing the session a second time.
        session_ = nullptr;
    }
}

// Whether a ping sent to the session's given port is answered.
bool answersPingOn(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kLabAddress, &to.sin_addr);
    // Exactly 20 characters, the length of a node id, which krpc_ping takes without being told.
    const auto* id = reinterpret_cast<const unsigned char*>("PINGER-PINGER-PINGER");
    const auto* tid = reinterpret_cast<const unsigned char*>("pq");
    char out[512];
    const int len = krpc_ping(out, sizeof(out), id, tid, 2, nullptr);
    bool answered = false;
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
        sendto(fd, out, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(1000 * slowdown())) <= 0)
            continue;
        unsigned char buf[2048];
        const ssize_t n = recv(fd, buf, sizeof(buf) - 1, 0);
        if (n <= 0)
            continue;
        buf[n] = 0;
        static dht_message m;
        answered = parse_message(buf, static_cast<int>(n), &m) == REPLY;
    }
    close(fd);
    return answered;
}

TEST_F(DhtSession, APortChangeKeepsTheTableAndMovesTheNode) {
    writeState(myId);
    FakeNodes fakes(10, myId);
    start();
    addNodes(fakes);
    int count = 0;
    ASSERT_TRUE(waitFor([&] { return status(&count) != CX_DHT_STOPPED && count == 10; }, 30))
        << count;
    onEventThread(session_, [&] { cx_sessionSetPeerPort(session_, kPeerPort + 1); });
    // Checked at once, without waitFor: the DHT must stay enabled through the change, not come
    // back later.
    EXPECT_TRUE(cx_dhtEnabled(session_));
    int port = 0;
    onEventThread(session_, [&] { port = cx_dhtPort(session_); });
    EXPECT_EQ(ntohs(static_cast<uint16_t>(port)), kPeerPort + 1);  // in network order
    // The table stays as it was: nothing to ping again, nothing lost.
    status(&count);
    EXPECT_EQ(count, 10);
    EXPECT_TRUE(answersPingOn(kPeerPort + 1));
    // The old port must have gone quiet, which shows that the node moved and doesn't listen on
    // both.
    EXPECT_FALSE(answersPingOn(kPeerPort));
}

TEST_F(DhtSession, TheBootstrapFileNamesNodesToPing) {
    FakeNodes fakes(2, myId);
    // Port 0, a line without a blank and port 70000 (past 65535) come before the good line, so the
    // test also shows that bad lines don't end the reading of the file.
    writeFile(dir_.file("dht.bootstrap"), std::string(kLabAddress) + " 0\nno-blank-here\n" +
                                              kLabAddress + " 70000\n" + kLabAddress + " " +
                                              std::to_string(fakes.port(1)) + "\n");
    start();
    EXPECT_TRUE(waitFor([&] { return !fakes.pingsTo(1).empty(); }, 15));
    // Node 0 is named nowhere, so a ping to it would mean the session got its port from somewhere
    // else.
    EXPECT_TRUE(fakes.pingsTo(0).empty());
}

TEST_F(DhtSession, SwitchedOffAndOnFiftyTimesEachStopWithinASecond) {
    // Saved nodes that never answer and a bootstrap file: the bootstrap thread always has
    // something to ping and a nap to take when the DHT stops.
    std::string silent;
    for (int i = 0; i < 20; ++i) {
        unsigned char entry[6] = {198, 18, 0, 1, 0, static_cast<unsigned char>(i + 1)};
        silent.append(reinterpret_cast<char*>(entry), 6);
    }
    writeState(myId, silent);
    writeFile(dir_.file("dht.bootstrap"), std::string(kLabAddress) + " 7\n");
    FakeNodes fakes(3, myId);
    start();
    addNodes(fakes);
    double slowest = 0;
    for (int round = 0; round < 50; ++round) {
        // A random nap lets the stop hit the bootstrap thread at different points of its work.
        std::this_thread::sleep_for(std::chrono::milliseconds(cx_cryptoWeakRandInt(60)));
        double seconds = 0;
        // Rounds 4, 9 and so on to 49 take this way, ten of the fifty. The time measured here
        // includes the hop to the event thread and waitFor's 20 ms steps.
        if (round % 5 == 4) {
            // Now and then through the setting, as a user would.
            const auto t0 = std::chrono::steady_clock::now();
            switchDHT(false);
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            switchDHT(true);
        } else {
            // Stop and start run back to back on the event thread, so nothing else runs there
            // between them, and the clock covers the stop alone.
            onEventThread(session_, [&] {
                const auto t0 = std::chrono::steady_clock::now();
                cx_dhtUninit(session_);
                seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                EXPECT_FALSE(cx_dhtEnabled(session_));
                EXPECT_EQ(cx_dhtInit(session_), 1);
            });
        }
        slowest = std::max(slowest, seconds);
        EXPECT_LT(seconds, 1.0 * slowdown()) << "round " << round;
    }
    printf("slowest stop: %.3f s\n", slowest);
    // After fifty restarts the DHT must still accept nodes; addNodes checks each result.
    addNodes(fakes);
}

}  // namespace
