// Web seeds whose transfers a server of the test holds: it answers every range with the start
// of a 206 body and holds the rest back. While they run, the torrent's per-web-seed speeds say
// so. When the torrent is removed, or the whole session closes, the transfers are cancelled
// (the server sees its connections closed while it holds them); nothing of the removed torrent
// is touched afterwards (AddressSanitizer watches) and nothing is leaked (its leak check at
// exit).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "scripted_peer.h"
#include "session_helpers.h"
#include "tests/kit/slowdown.h"

namespace {

// Answers each connection's first request with a 206 header and 1000 bytes, then waits for
// release() and sends the rest of the range; a connection the client closes meanwhile is
// counted as dropped.
class HoldingServer {
public:
    HoldingServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd_, 16);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~HoldingServer() {
        release();
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        acceptor_.join();
        for (std::thread& t : handlers_)
            t.join();
    }
    int port() const { return port_; }
    int answered() const { return answered_.load(); }
    int dropped() const { return dropped_.load(); }
    void release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        cond_.notify_all();
    }

private:
    void acceptLoop() {
        for (;;) {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            handlers_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = read(c, buf, sizeof(buf));
            if (n <= 0) {
                close(c);
                return;
            }
            request.append(buf, static_cast<size_t>(n));
        }
        unsigned long first = 0, last = 0;
        const size_t at = request.find("Range: bytes=");
        if (at != std::string::npos)
            sscanf(request.c_str() + at, "Range: bytes=%lu-%lu", &first, &last);
        const size_t length = last - first + 1;
        const std::string& data = torrentData();
        const std::string body = data.substr(first, length);
        const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                 std::to_string(first) + "-" + std::to_string(last) + "/" +
                                 std::to_string(data.size()) +
                                 "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
        const size_t early = std::min<size_t>(1000, body.size());
        (void)!write(c, head.data(), head.size());
        (void)!write(c, body.data(), early);
        ++answered_;
        if (!heldUntilRelease(c)) {
            ++dropped_;
            close(c);
            return;
        }
        (void)!write(c, body.data() + early, body.size() - early);
        close(c);
    }
    // False when the client closes the connection first.
    bool heldUntilRelease(int c) {
        std::unique_lock<std::mutex> guard(lock_);
        while (!released_) {
            cond_.wait_for(guard, std::chrono::milliseconds(20));
            pollfd p{c, POLLIN, 0};
            char byte = 0;
            if (poll(&p, 1, 0) == 1 && recv(c, &byte, 1, MSG_DONTWAIT) <= 0)
                return false;
        }
        return true;
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> answered_{0};
    std::atomic<int> dropped_{0};
    std::thread acceptor_;
    std::vector<std::thread> handlers_;
    std::mutex lock_;
    std::condition_variable cond_;
    bool released_ = false;
};

// Waits for what the condition says, at most the bound (stretched on a slow machine).
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + pelloranScaled(bound);
    while (!condition() && std::chrono::steady_clock::now() < until)
        cx_wait_msec(20);
    return condition();
}

// A session with one running torrent whose web seed is the holding server, once the server
// holds at least one of its transfers.
struct HeldWebseed {
    HoldingServer server;
    TempDir dir;
    cx_session* session = nullptr;
    cx_torrent* tor = nullptr;

    void start(bool paused = false) {
        session = startSession(dir.file("config"), 53710);
        ASSERT_NE(session, nullptr);
        const std::string meta = torrentMetainfo();
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/wire.bin";
        const std::string withSeed = meta.substr(0, meta.size() - 1) + "8:url-list" +
                                     std::to_string(url.size()) + ":" + url + "e";
        cx_ctor* ctor = cx_ctorNew(session);
        ASSERT_EQ(cx_ctorSetMetainfo(ctor, reinterpret_cast<const uint8_t*>(withSeed.data()),
                                     withSeed.size()),
                  0);
        cx_ctorSetDownloadDir(ctor, CX_FORCE, dir.path().c_str());
        cx_ctorSetPaused(ctor, CX_FORCE, paused);
        tor = cx_torrentNew(ctor, nullptr);
        cx_ctorFree(ctor);
        ASSERT_NE(tor, nullptr);
        ASSERT_EQ(tor->info.webseedCount, 1);
        if (!paused) {
            ASSERT_NO_FATAL_FAILURE(waitForTransfers());
        }
    }
    // The web seed's timer starts transfers within a few of its 2-second ticks.
    void waitForTransfers() {
        ASSERT_TRUE(waitFor([this] { return server.answered() > 0; }, std::chrono::seconds(30)));
    }
    // The one web seed's speed, as the torrent reports it.
    double webSpeed() {
        double* speeds = cx_torrentWebSpeeds_KBps(tor);
        const double speed = speeds != nullptr ? speeds[0] : -2;
        cx_free(speeds);
        return speed;
    }
};

TEST(WebseedSpeedsTest, OneSpeedPerWebSeedWhileItsTransfersRun) {
    EXPECT_EQ(cx_torrentWebSpeeds_KBps(nullptr), nullptr);
    HeldWebseed held;
    ASSERT_NO_FATAL_FAILURE(held.start(true));
    EXPECT_EQ(held.webSpeed(), -1) << "never started: no transfer";
    cx_torrentStart(held.tor);
    ASSERT_NO_FATAL_FAILURE(held.waitForTransfers());
    EXPECT_GE(held.webSpeed(), 0) << "transfers run";
    cx_torrentRemove(held.tor, false, nullptr);
    held.server.release();
    cx_sessionClose(held.session);
}

TEST(WebseedRemovalTest, RemovingATorrentWhileItsTransfersRunIsSafe) {
    HeldWebseed held;
    ASSERT_NO_FATAL_FAILURE(held.start());
    cx_torrentRemove(held.tor, false, nullptr);
    // Its transfers are cancelled, not left to run to their end.
    EXPECT_TRUE(waitFor([&] { return held.server.dropped() == held.server.answered(); },
                        std::chrono::seconds(30)))
        << held.server.dropped() << " of " << held.server.answered() << " dropped";
    cx_wait_msec(500);
    held.server.release();
    cx_wait_msec(2000);
    cx_sessionClose(held.session);
}

TEST(WebseedRemovalTest, ClosingTheSessionWhileWebSeedTransfersRunFreesThem) {
    HeldWebseed held;
    ASSERT_NO_FATAL_FAILURE(held.start());
    // No removal first: the close takes the torrent and its web seed with it.
    cx_sessionClose(held.session);
    EXPECT_EQ(held.server.dropped(), held.server.answered());
}

}  // namespace
