// Run by tests/net/lab.sh inside a network namespace that holds 198.18.0.1. Two sessions of
// one process know the same torrent; one connects to the other. The test moves the bytes
// itself (the connections hang under no bandwidth tree), so it can feed a side one byte a read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "libcorvex/handshake.h"
#include "libcorvex/net.h"
#include "libcorvex/peer-io.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "net_helpers.h"
#include "session_helpers.h"

namespace {

// A single-file torrent of four pieces.
std::string metainfo() {
    return "d4:infod6:lengthi100000e4:name5:alpha12:piece lengthi32768e6:pieces80:" +
           std::string(80, 'p') + "ee";
}

// How one side's handshake ended.
struct Outcome {
    bool done = false;
    bool connected = false;
    bool readAnything = false;
    bool encrypted = false;
    bool fext = false, ltep = false, dht = false;
    uint8_t peerId[20] = {};
    cx_peerIo* io = nullptr;  // taken over, released by the test
    struct Side* owner = nullptr;
};

bool onDone(cx_handshake* h, cx_peerIo* io, bool readAnything, bool isConnected,
            const uint8_t* peer_id, void* vout) {
    Outcome* out = static_cast<Outcome*>(vout);
    out->done = true;
    out->connected = isConnected;
    out->readAnything = readAnything;
    out->encrypted = cx_peerIoIsEncrypted(io);
    out->fext = cx_peerIoSupportsFEXT(io);
    out->ltep = cx_peerIoSupportsLTEP(io);
    out->dht = cx_peerIoSupportsDHT(io);
    if (peer_id != nullptr)
        memcpy(out->peerId, peer_id, 20);
    // Like the peer manager: a failed connection is closed, a good one taken over.
    if (!isConnected) {
        out->io = nullptr;
        return false;
    }
    cx_handshakeStealIO(h);
    return true;
}

// A session with the torrent.
struct Side {
    TempDir dir;
    cx_session* session = nullptr;
    cx_torrent* tor = nullptr;

    explicit Side(int port) {
        session = startSession(dir.file("config"), port);
        const std::string downloads = dir.file("downloads");
        std::filesystem::create_directories(downloads);
        const std::string meta = metainfo();
        cx_ctor* ctor = cx_ctorNew(session);
        cx_ctorSetMetainfo(ctor, reinterpret_cast<const uint8_t*>(meta.data()), meta.size());
        cx_ctorSetDownloadDir(ctor, CX_FORCE, downloads.c_str());
        cx_ctorSetPaused(ctor, CX_FORCE, true);
        tor = cx_torrentNew(ctor, nullptr);
        cx_ctorFree(ctor);
    }
    ~Side() { cx_sessionClose(session); }

    const uint8_t* peerId() const {
        return reinterpret_cast<const uint8_t*>(tor->peer_id[0] != '\0' ? tor->peer_id
                                                                        : session->peer_id);
    }
};

class HandshakeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        a_ = new Side(53601);
        b_ = new Side(53602);
    }
    static void TearDownTestSuite() {
        delete a_;
        delete b_;
    }

    // `from` connects to `to` for hash; each side reads at most readSize bytes at a time.
    void connect(Side* from, cx_encryption_mode outMode, Side* to, cx_encryption_mode inMode,
                 size_t readSize, const uint8_t* hash = nullptr) {
        const cx_address lab = addressOf("198.18.0.1");
        const int listener = cx_netBindTCP(&lab, 0, false);
        ASSERT_GE(listener, 0);
        onEventThread(from->session, [&] {
            cx_peerIo* io =
                cx_peerIoNewOutgoing(from->session, nullptr, &lab, htons(boundPort(listener)),
                                     hash != nullptr ? hash : from->tor->info.hash, false, false);
            ASSERT_NE(io, nullptr);
            out_.io = io;
            out_.owner = from;
            cx_handshakeNew(io, outMode, onDone, &out_);
            cx_peerIoUnref(io);
        });
        pollfd p = {listener, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 5000));
        onEventThread(to->session, [&] {
            cx_address addr{};
            cx_port port = 0;
            const int fd = cx_netAccept(to->session, listener, &addr, &port);
            ASSERT_GE(fd, 0);
            cx_peerIo* io = cx_peerIoNewIncoming(to->session, nullptr, &addr, port, fd, nullptr);
            in_.io = io;
            in_.owner = to;
            cx_handshakeNew(io, inMode, onDone, &in_);
            cx_peerIoUnref(io);
        });
        cx_netCloseSocket(listener);
        pump(from, out_, to, in_, readSize);
    }

    // Moves bytes both ways until both handshakes ended or 20 seconds passed.
    static void pump(Side* a, Outcome& ao, Side* b, Outcome& bo, size_t readSize) {
        const uint64_t deadline = cx_time_msec() + 20000;
        while (!(ao.done && bo.done) && cx_time_msec() < deadline) {
            for (auto [side, outcome] : {std::pair{a, &ao}, std::pair{b, &bo}}) {
                onEventThread(side->session, [&, outcome = outcome] {
                    // A side that ended may still have its last bytes to send.
                    for (int i = 0; i < 64 && outcome->io != nullptr; ++i) {
                        cx_peerIoFlush(outcome->io, CX_UP, 1 << 20);
                        if (!outcome->done)
                            cx_peerIoFlush(outcome->io, CX_DOWN, readSize);
                    }
                });
            }
            cx_wait_msec(1);
        }
        ASSERT_TRUE(ao.done && bo.done) << "a handshake did not end";
    }

    void TearDown() override {
        for (Outcome* o : {&out_, &in_})
            if (o->io != nullptr && o->done)
                onEventThread(o->owner->session, [&] { cx_peerIoUnref(o->io); });
    }

    static Side* a_;
    static Side* b_;
    Outcome out_, in_;
};

Side* HandshakeTest::a_ = nullptr;
Side* HandshakeTest::b_ = nullptr;

struct ModeCase {
    cx_encryption_mode out, in;
    bool connected;
    bool encrypted;
};

const char* modeName(cx_encryption_mode m) {
    return m == CX_CLEAR_PREFERRED        ? "clear"
           : m == CX_ENCRYPTION_PREFERRED ? "preferred"
                                          : "required";
}

TEST_F(HandshakeTest, EveryPairOfModesEndsAsItShouldWhateverTheReadSize) {
    const ModeCase cases[] = {
        {CX_CLEAR_PREFERRED, CX_CLEAR_PREFERRED, true, false},
        {CX_CLEAR_PREFERRED, CX_ENCRYPTION_PREFERRED, true, false},
        {CX_CLEAR_PREFERRED, CX_ENCRYPTION_REQUIRED, false, false},  // plaintext refused
        {CX_ENCRYPTION_PREFERRED, CX_CLEAR_PREFERRED, true, true},
        {CX_ENCRYPTION_PREFERRED, CX_ENCRYPTION_PREFERRED, true, true},
        {CX_ENCRYPTION_PREFERRED, CX_ENCRYPTION_REQUIRED, true, true},
        {CX_ENCRYPTION_REQUIRED, CX_CLEAR_PREFERRED, true, true},
        {CX_ENCRYPTION_REQUIRED, CX_ENCRYPTION_REQUIRED, true, true},
    };
    for (size_t readSize : {size_t{1} << 20, size_t{1}}) {
        for (const ModeCase& c : cases) {
            SCOPED_TRACE(std::string(modeName(c.out)) + " -> " + modeName(c.in) + ", reads of " +
                         std::to_string(readSize));
            TearDown();
            out_ = Outcome{};
            in_ = Outcome{};
            connect(a_, c.out, b_, c.in, readSize);
            EXPECT_EQ(c.connected, out_.connected);
            EXPECT_EQ(c.connected, in_.connected);
            if (!c.connected)
                continue;
            EXPECT_EQ(c.encrypted, out_.encrypted);
            EXPECT_EQ(c.encrypted, in_.encrypted);
            EXPECT_EQ(0, memcmp(out_.peerId, b_->peerId(), 20));
            EXPECT_EQ(0, memcmp(in_.peerId, a_->peerId(), 20));
            // Our handshake offers the extension protocol and the fast extension; the DHT
            // flag only while the DHT is on (off in these sessions).
            EXPECT_TRUE(out_.fext && out_.ltep && in_.fext && in_.ltep);
            EXPECT_FALSE(out_.dht || in_.dht);
            onEventThread(b_->session, [&] {
                EXPECT_EQ(0, memcmp(cx_peerIoGetTorrentHash(in_.io), a_->tor->info.hash, 20));
            });
        }
    }
}

TEST_F(HandshakeTest, ConnectingToOurselvesFailsOnceThePeerIdIsRead) {
    for (cx_encryption_mode mode : {CX_CLEAR_PREFERRED, CX_ENCRYPTION_REQUIRED}) {
        SCOPED_TRACE(modeName(mode));
        TearDown();
        out_ = Outcome{};
        in_ = Outcome{};
        connect(b_, mode, b_, mode, 1 << 20);
        EXPECT_FALSE(out_.connected);
        EXPECT_FALSE(in_.connected);
        EXPECT_TRUE(in_.readAnything);
    }
}

TEST_F(HandshakeTest, UnknownTorrentIsRefusedPlainAndEncrypted) {
    const uint8_t unknown[20] = {0xDE, 0xAD, 0xBE, 0xEF};
    for (cx_encryption_mode mode : {CX_CLEAR_PREFERRED, CX_ENCRYPTION_REQUIRED}) {
        SCOPED_TRACE(modeName(mode));
        TearDown();
        out_ = Outcome{};
        in_ = Outcome{};
        connect(a_, mode, b_, CX_ENCRYPTION_PREFERRED, 1 << 20, unknown);
        EXPECT_FALSE(out_.connected);
        EXPECT_FALSE(in_.connected);
    }
}

}  // namespace
