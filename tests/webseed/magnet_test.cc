// A magnet link's web seed, once the metadata arrives: a torrent of several files asks the
// link's URL as the folder that holds its own ("/seeds/set/a.bin"), in the same run, with no
// stop and start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libcorvex/crypto.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent-magnet.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "session_helpers.h"
#include "tests/kit/slowdown.h"

namespace {

// Notes the path of each request and answers 404.
class RecordingServer {
public:
    // The port is left at 0, so the system picks a free one and getsockname reads it back. The
    // thread starts last, when the descriptor is listening and the members it uses are
    // constructed.
    RecordingServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(fd_, 16), 0);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingServer() {
        // The serving thread notices the flag within about one 50 ms poll. The descriptor is
        // closed only after the join, so the thread never polls a closed or reused number.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> guard(lock_);
        return paths_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            char buf[4096];
            const ssize_t n = recv(c, buf, sizeof(buf) - 1, 0);
            if (n > 0) {
                const std::string head(buf, static_cast<size_t>(n));
                // In "GET /seeds/set/a.bin HTTP/1.1" the first space is at 3, so from is 4. The
                // next is at 20, which leaves the 16 characters of the path.
                const size_t from = head.find(' ') + 1;
                std::lock_guard<std::mutex> guard(lock_);
                paths_.push_back(head.substr(from, head.find(' ', from) - from));
            }
            const char reply[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            // The client may have hung up already; MSG_NOSIGNAL turns the SIGPIPE that would end
            // the test process into a plain error.
            send(c, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
            close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> paths_;
};

// The bound stretches on slow machines, and a last check after it catches a change made during the
// final sleep.
bool waitFor(const std::function<bool()>& condition, int seconds) {
    const auto end =
        std::chrono::steady_clock::now() + pelloranScaled(std::chrono::seconds(seconds));
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// The info dictionary of two files in the folder "set": two pieces.
std::string infoDict() {
    // The files total 25000 bytes, which is one piece of 16384 and one of 8616, so pieces holds
    // two 20-byte hashes. Their content does not matter here, as the server answers 404 and no
    // piece data arrives.
    return "d5:filesld6:lengthi20000e4:pathl5:a.bineed6:lengthi5000e4:pathl5:b.bineee"
           "4:name3:set12:piece lengthi16384e6:pieces40:" +
           std::string(40, 'p') + "e";
}

TEST(MagnetWebseed, TheLinksWebSeedServesOnceTheMetadataArrives) {
    RecordingServer server;
    TempDir dir;
    cx_session* session = startSession(dir.file("config"), 53720);
    ASSERT_NE(session, nullptr);
    const std::string info = infoDict();
    uint8_t hash[20];
    // The link names the torrent by the SHA-1 of exactly these bytes, so the metadata handed over
    // later must be the same string.
    cx_sha1(hash, info.data(), static_cast<int>(info.size()), nullptr);
    char hex[41];
    cx_sha1_to_hex(hex, hash);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/seeds";
    // The same web seed twice, as a file and as a folder: one web seed.
    const std::string link =
        std::string("magnet:?xt=urn:btih:") + hex + "&ws=" + base + "&ws=" + base + "/";
    cx_ctor* ctor = cx_ctorNew(session);
    ASSERT_EQ(cx_ctorSetMetainfoFromMagnetLink(ctor, link.c_str()), 0);
    cx_ctorSetDownloadDir(ctor, CX_FORCE, dir.path().c_str());
    // Started unpaused while it has no metadata yet, so the later web seed request needs no
    // separate start call.
    cx_ctorSetPaused(ctor, CX_FORCE, false);
    cx_torrent* tor = cx_torrentNew(ctor, nullptr);
    cx_ctorFree(ctor);
    ASSERT_NE(tor, nullptr);

    onEventThread(session, [&] {
        SessionLock lock(session);
        // The total size goes in first; piece 0 then carries the whole dictionary, which is far
        // below the 16 KiB of one metadata piece.
        cx_torrentSetMetadataSizeHint(tor, static_cast<int64_t>(info.size()));
        cx_torrentSetMetadataPiece(tor, 0, info.data(), info.size());
    });
    ASSERT_TRUE(cx_torrentHasMetadata(tor));
    ASSERT_TRUE(waitFor([&] { return !server.paths().empty(); }, 60)) << "no web seed request";
    // A request for the bare link URL, with or without its final slash, fails here: both the
    // folder name and a file name must have been appended.
    for (const std::string& path : server.paths())
        EXPECT_TRUE(path == "/seeds/set/a.bin" || path == "/seeds/set/b.bin") << path;
    // Closed while the server and the folder still exist, since those locals are destroyed only at
    // the end of the test.
    cx_sessionClose(session);
}

}  // namespace
