#pragma once
// What the peer wire tests share: a session with one small torrent (seeding its data or
// downloading it), and scripted peers that reach it through the peer manager's incoming path
// over a socket pair, speak the wire protocol byte for byte and read what our side answers.
// The manager's clock is the test's: it starts at the real time and moves when the test says.
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "libcorvex/session.h"
#include "libcorvex/torrent.h"
#include "session_helpers.h"

// Geometry of the torrent: 8 pieces of 32 KiB (two blocks each), the last one short.
enum { kPieceSize = 32768, kPieceCount = 8, kBlockSize = 16384 };
constexpr size_t kTorrentSize = static_cast<size_t>(kPieceSize) * (kPieceCount - 1) + 20000;

// The torrent's data and metainfo (single file "wire.bin").
const std::string& torrentData();
// isPrivate: with the private flag in the info dictionary (another info-hash).
std::string torrentMetainfo(bool isPrivate = false);

struct WireMessage {
    bool eof = false;      // the connection was closed
    bool timeout = false;  // nothing arrived in time
    bool keepAlive = false;
    uint8_t id = 0;
    std::string payload;
    uint32_t word(size_t i) const;
};

std::string message(uint8_t id, const std::string& payload = "");
std::string messageWithLength(uint32_t length, uint8_t id, const std::string& payload = "");
std::string u32(uint32_t value);
std::string request(uint8_t id, uint32_t index, uint32_t offset, uint32_t length);

class WireSession {
public:
    // seed: the data is in place and verified; else the torrent starts empty (magnet: from a
    // magnet link, without its metadata). Settings in extra (may be NULL) go over the quiet
    // defaults. isPrivate: the private torrent of torrentMetainfo.
    explicit WireSession(bool seed, const cx_benc* extra = nullptr, bool magnet = false,
                         bool isPrivate = false);
    ~WireSession();
    cx_session* session() const { return session_; }
    cx_torrent* tor() const { return tor_; }
    const std::string& downloadDir() const { return downloads_; }
    // Moves the manager's clock.
    void advance(time_t seconds) { now_ += seconds; }
    time_t now() const { return now_.load(); }
    // Waits for n of the manager's bandwidth pulses to pass (real time).
    static void waitPulses(int n);
    std::vector<struct cx_peer_stat> peers();

    static time_t clock(void* self);

private:
    TempDir dir_;
    std::string downloads_;
    cx_session* session_ = nullptr;
    cx_torrent* tor_ = nullptr;
    std::atomic<time_t> now_{0};
};

class ScriptedPeer {
public:
    // Connects to the session as 198.18.9.<host> and completes a plaintext handshake; fast
    // announces the Fast extension. withHandshake: the peer's first messages, sent in the same
    // write as its handshake (as many clients send their bitfield).
    ScriptedPeer(WireSession* s, int host, bool fast = true, const std::string& withHandshake = "");
    ~ScriptedPeer();
    bool handshaken() const { return handshaken_; }
    void send(const std::string& bytes);
    // The next message within timeoutMsec.
    WireMessage read(int timeoutMsec = 3000);
    // Reads until a message with the id arrives (others are dropped); false on EOF or timeout.
    bool readUntil(uint8_t id, WireMessage* setme = nullptr, int timeoutMsec = 3000);
    // Whether our side closed the connection within timeoutMsec (what it sent meanwhile is read
    // and dropped).
    bool closedWithin(int timeoutMsec);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool handshaken_ = false;
    std::string buffer_;
};
