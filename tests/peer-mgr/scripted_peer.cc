/*
 * Test fixtures for the peer wire protocol: a session holding one generated torrent, and peers
 * that talk to it in raw bytes over a socket pair. A WireSession has to exist before a
 * ScriptedPeer, whose constructor hands one socket end to the peer manager and exchanges
 * handshakes on the other. From then on tests build messages with the string helpers, pass them to
 * send() and take replies from read(), on which readUntil() and closedWithin() are built. Bytes
 * received but not yet consumed stay in the peer's buffer_ between calls.
 */
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "libcorvex/bencode.h"
#include "libcorvex/crypto.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/utils.h"

const std::string& torrentData() {
    static const std::string data = [] {
        // The fixed seed gives the same bytes on every run, so the piece hashes and the info hash
        // stay the same too.
        std::mt19937 rng(13);
        std::string d(kTorrentSize, '\0');
        for (char& c : d)
            c = static_cast<char>(rng());
        return d;
    }();
    return data;
}

std::string torrentMetainfo(bool isPrivate) {
    std::string pieces;
    const std::string& data = torrentData();
    for (size_t off = 0; off < data.size(); off += kPieceSize) {
        uint8_t hash[20];
        // The last piece is short: at offset 229376 only 20000 of the 249376 bytes remain. Eight
        // pieces give 160 bytes of hashes.
        const size_t n = std::min<size_t>(kPieceSize, data.size() - off);
        cx_sha1(hash, data.data() + off, static_cast<int>(n), static_cast<void*>(nullptr));
        pieces.append(reinterpret_cast<const char*>(hash), 20);
    }
    // Bencoded dictionary keys must be in sorted order, which is why private comes after pieces.
    // The final "ee" closes the info dictionary and then the outer one.
    return "d4:infod6:lengthi" + std::to_string(data.size()) + "e4:name8:wire.bin12:piece lengthi" +
           std::to_string(kPieceSize) + "e6:pieces" + std::to_string(pieces.size()) + ":" + pieces +
           (isPrivate ? "7:privatei1e" : "") + "ee";
}

// Reads the i-th big-endian 32-bit word, or 0 if the payload is too short to hold it. In a 12-byte
// request payload, word(2) is the block length and word(3) gives 0.
uint32_t WireMessage::word(size_t i) const {
    uint32_t n = 0;
    if (payload.size() >= 4 * (i + 1))
        memcpy(&n, payload.data() + 4 * i, 4);
    return ntohl(n);
}

std::string u32(uint32_t value) {
    const uint32_t n = htonl(value);
    return std::string(reinterpret_cast<const char*>(&n), 4);
}

// The length is written as given, without comparing it to the payload, so a test can announce more
// or fewer bytes than it sends.
std::string messageWithLength(uint32_t length, uint8_t id, const std::string& payload) {
    return u32(length) + std::string(1, static_cast<char>(id)) + payload;
}

// The length prefix counts the id byte but not itself: a request with its 12-byte payload is
// announced as 13.
std::string message(uint8_t id, const std::string& payload) {
    return messageWithLength(static_cast<uint32_t>(1 + payload.size()), id, payload);
}

std::string request(uint8_t id, uint32_t index, uint32_t offset, uint32_t length) {
    return message(id, u32(index) + u32(offset) + u32(length));
}

// ---- the session -------------------------------------------------------------------------------

WireSession::WireSession(bool seed, const cx_benc* extra, bool magnet, bool isPrivate) {
    now_ = time(nullptr);
    downloads_ = dir_.file("downloads");
    std::filesystem::create_directories(downloads_);
    if (seed)
        writeFile(downloads_ + "/wire.bin", torrentData());
    cx_benc settings;
    cx_bencInitDict(&settings, 4);
    cx_bencDictAddInt(&settings, "encryption", CX_CLEAR_PREFERRED);
    cx_bencDictAddBool(&settings, "pex-enabled", false);
    if (extra != nullptr)
        cx_bencMergeDicts(&settings, extra);
    session_ = startSession(dir_.file("config"), 53700, &settings);
    cx_bencFree(&settings);
    // The manager is given this object's address, so the WireSession must stay in place while the
    // session runs. now_ was set above, so the first call already sees a real time.
    cx_peerMgrSetClock(session_->peerMgr, clock, this);
    const std::string meta = torrentMetainfo(isPrivate);
    cx_ctor* ctor = cx_ctorNew(session_);
    if (magnet) {
        // The same info hash, the metadata left to come.
        const std::string info = meta.substr(7, meta.size() - 8);
        uint8_t hash[20];
        // The slice drops the 7 characters of "d4:info" and the final "e", leaving exactly the
        // info dictionary that the info hash covers.
        cx_sha1(hash, info.data(), static_cast<int>(info.size()), static_cast<void*>(nullptr));
        char hex[41];
        for (int i = 0; i < 20; ++i)
            snprintf(hex + 2 * i, 3, "%02x", hash[i]);
        cx_ctorSetMetainfoFromMagnetLink(ctor, (std::string("magnet:?xt=urn:btih:") + hex).c_str());
    } else {
        cx_ctorSetMetainfo(ctor, reinterpret_cast<const uint8_t*>(meta.data()), meta.size());
    }
    cx_ctorSetDownloadDir(ctor, CX_FORCE, downloads_.c_str());
    cx_ctorSetPaused(ctor, CX_FORCE, false);
    tor_ = cx_torrentNew(ctor, nullptr);
    cx_ctorFree(ctor);
    // Running once its data is checked.
    for (int i = 0; i < 500; ++i) {
        const cx_torrent_activity a = cx_torrentStat(tor_)->activity;
        if (a == CX_STATUS_DOWNLOAD || a == CX_STATUS_SEED)
            break;
        // Up to 500 rounds of 10 ms, about 5 seconds. After that the constructor returns anyway,
        // without reporting that the torrent isn't running.
        cx_wait_msec(10);
    }
}

WireSession::~WireSession() {
    // Members are destroyed after this body, so now_ and dir_ still exist while the session
    // closes.
    cx_sessionClose(session_);
}

time_t WireSession::clock(void* self) {
    return static_cast<WireSession*>(self)->now_.load();
}

void WireSession::waitPulses(int n) {
    cx_wait_msec(550L * n);
}

std::vector<cx_peer_stat> WireSession::peers() {
    int count = 0;
    cx_peer_stat* stats = cx_torrentPeers(tor_, &count);
    std::vector<cx_peer_stat> v(stats, stats + count);
    cx_torrentPeersFree(stats, count);
    return v;
}

// ---- a scripted peer ---------------------------------------------------------------------------

ScriptedPeer::ScriptedPeer(WireSession* s, int host, bool fast, const std::string& withHandshake) {
    int fds[2];
    // On failure fd_ stays -1 and handshaken() stays false.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    fd_ = fds[1];
    // Our side's end is non-blocking, as an accepted peer socket is.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    cx_address addr{};
    cx_address_from_string(&addr, ("198.18.9." + std::to_string(host)).c_str());
    onEventThread(s->session(), [&] {
        cx_peerMgrAddIncoming(s->session()->peerMgr, &addr, htons(6881), fds[0], nullptr);
    });
    std::string reserved(8, '\0');
    reserved[5] = 0x10;  // extension protocol
    if (fast)
        reserved[7] = 0x04;
    std::string peerId = "-LT2080-";
    // Pads the id to 20 bytes with a letter chosen by host. Hosts 26 apart, such as 1 and 27, get
    // the same id.
    peerId += std::string(12, static_cast<char>('a' + host % 26));
    // The "\x13" literal is kept separate because the B that follows is a hex digit and would be
    // read as part of the escape.
    send(
        "\x13"
        "BitTorrent protocol" +
        reserved + std::string(reinterpret_cast<const char*>(s->tor()->info.hash), 20) + peerId +
        withHandshake);
    // Our side's handshake: 68 bytes.
    const uint64_t deadline = cx_time_msec() + 3000;
    while (buffer_.size() < 68 && cx_time_msec() < deadline) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[256];
        const ssize_t n = ::read(fd_, buf, sizeof(buf));
        if (n <= 0)
            break;
        buffer_.append(buf, static_cast<size_t>(n));
    }
    handshaken_ = buffer_.size() >= 68 && buffer_.compare(1, 19, "BitTorrent protocol") == 0;
    // Only the handshake is removed. Messages that arrived in the same read stay buffered for
    // read().
    if (handshaken_)
        buffer_.erase(0, 68);
}

ScriptedPeer::~ScriptedPeer() {
    if (fd_ >= 0)
        close(fd_);
}

void ScriptedPeer::send(const std::string& bytes) {
    size_t done = 0;
    // A write may take only part of the bytes, so the loop continues from where it stopped. An
    // error ends it silently.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

WireMessage ScriptedPeer::read(int timeoutMsec) {
    WireMessage m;
    const uint64_t deadline = cx_time_msec() + static_cast<uint64_t>(timeoutMsec);
    for (;;) {
        // Buffered data is tried before the deadline and the socket, so a complete message is
        // returned even with a timeout of 0. With a length of 5, the id is byte 4, the payload is
        // the next 4 bytes and 9 bytes are erased.
        if (buffer_.size() >= 4) {
            uint32_t len = 0;
            memcpy(&len, buffer_.data(), 4);
            len = ntohl(len);
            if (buffer_.size() >= 4 + static_cast<size_t>(len)) {
                m.keepAlive = len == 0;
                if (len > 0) {
                    m.id = static_cast<uint8_t>(buffer_[4]);
                    m.payload = buffer_.substr(5, len - 1);
                }
                buffer_.erase(0, 4 + static_cast<size_t>(len));
                return m;
            }
        }
        const uint64_t now = cx_time_msec();
        if (now >= deadline) {
            // An incomplete message stays in buffer_, and a later call can finish it.
            m.timeout = true;
            return m;
        }
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline - now)) <= 0)
            continue;
        char buf[65536];
        const ssize_t n = ::read(fd_, buf, sizeof(buf));
        if (n <= 0) {
            m.eof = true;
            return m;
        }
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

bool ScriptedPeer::readUntil(uint8_t id, WireMessage* setme, int timeoutMsec) {
    const uint64_t deadline = cx_time_msec() + static_cast<uint64_t>(timeoutMsec);
    for (;;) {
        const uint64_t now = cx_time_msec();
        if (now >= deadline)
            return false;
        WireMessage m = read(static_cast<int>(deadline - now));
        if (m.eof || m.timeout)
            return false;
        // A keep-alive has no id and leaves the field at 0, so without this test it would match a
        // wait for message 0.
        if (!m.keepAlive && m.id == id) {
            if (setme != nullptr)
                *setme = m;
            return true;
        }
    }
}

bool ScriptedPeer::closedWithin(int timeoutMsec) {
    const uint64_t deadline = cx_time_msec() + static_cast<uint64_t>(timeoutMsec);
    for (;;) {
        const uint64_t now = cx_time_msec();
        if (now >= deadline)
            return false;
        // A timeout here isn't returned directly; the loop goes round and the deadline check ends
        // it.
        const WireMessage m = read(static_cast<int>(deadline - now));
        if (m.eof)
            return true;
    }
}
