// Run by tests/net/lab.sh inside a network namespace that holds 198.18.0.1. Two sessions of
// one process know the same torrent; one connects to the other. The test moves the bytes
// itself (the connections hang under no bandwidth tree), so it can feed a side one byte a read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <event2/buffer.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "libcorvex/crypto.h"
#include "libcorvex/cx-dht.h"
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

// The DHT flag of our handshake says whether our DHT runs, not what the setting asks for: only
// one session of a process can run it, so a second session with the setting on sends no flag.
TEST_F(HandshakeTest, TheDhtFlagSaysWhetherTheDhtRuns) {
    struct Case {
        bool aSetting, bSetting;
        bool aFlag, bFlag;  // what the other side reads from each
    };
    const Case cases[] = {
        {true, false, true, false},
        {true, true, true, false},  // b's setting is on, but a runs the process's DHT
        {false, false, false, false},
    };
    auto setDHT = [](Side* side, bool on) {
        onEventThread(side->session, [&] { cx_sessionSetDHTEnabled(side->session, on); });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.aSetting) + std::to_string(c.bSetting));
        setDHT(b_, false);
        setDHT(a_, c.aSetting);
        setDHT(b_, c.bSetting);
        const uint64_t deadline = cx_time_msec() + 10000;
        while (cx_dhtEnabled(a_->session) != c.aSetting && cx_time_msec() < deadline)
            cx_wait_msec(10);
        ASSERT_EQ(cx_dhtEnabled(a_->session), c.aSetting);
        TearDown();
        out_ = Outcome{};
        in_ = Outcome{};
        connect(a_, CX_CLEAR_PREFERRED, b_, CX_CLEAR_PREFERRED, 1 << 20);
        ASSERT_TRUE(out_.connected && in_.connected);
        EXPECT_EQ(in_.dht, c.aFlag);
        EXPECT_EQ(out_.dht, c.bFlag);
    }
    setDHT(a_, false);
    setDHT(b_, false);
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

// ---- the other side played by the test --------------------------------------------------------
// The test feeds our handshake what a peer sends, byte stream by byte stream, on one end of a
// socket pair that is never read; the peer's key exchange and RC4 streams are the library's own
// primitives, keyed as the peer would key them.

class ScriptedPeerTest : public HandshakeTest {
protected:
    void SetUp() override { cx_cryptoConstruct(&peer_, nullptr, false); }
    void TearDown() override {
        finish();
        cx_cryptoDestruct(&peer_);
    }

    // Ends what the last case left: an unfinished handshake, or the connection it handed over.
    void finish() {
        onEventThread(b_->session, [&] {
            if (handshake_ != nullptr && !result_.done)
                cx_handshakeAbort(handshake_);
            else if (io_ != nullptr && result_.connected)
                cx_peerIoUnref(io_);
        });
        io_ = nullptr;
        handshake_ = nullptr;
        result_ = Outcome{};
    }

    // A fresh case: the last one ended, a new peer key.
    void next() {
        finish();
        cx_cryptoDestruct(&peer_);
        cx_cryptoConstruct(&peer_, nullptr, false);
    }

    // Our side on session b_; outgoing connections carry the torrent and go to addr:port (in
    // network order) when they connect again.
    void start(bool outgoing, cx_encryption_mode mode,
               const cx_address& addr = addressOf("198.18.0.9"), cx_port port = htons(6881)) {
        const uint8_t* hash = b_->tor->info.hash;
        // The peer answers what we start; its key may be made already.
        cx_cryptoSetTorrentHash(&peer_, hash);
        peer_.isIncoming = outgoing;
        onEventThread(b_->session, [&] {
            int fds[2];
            ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
            close(fds[1]);
            io_ = cx_peerIoNewIncoming(b_->session, nullptr, &addr, port, fds[0], nullptr);
            if (outgoing) {
                io_->isIncoming = false;
                io_->crypto.isIncoming = false;
                cx_peerIoSetTorrentHash(io_, hash);
            }
            result_.io = io_;
            handshake_ = cx_handshakeNew(io_, mode, onDone, &result_);
            cx_peerIoUnref(io_);  // the handshake holds its own
        });
    }

    // Hands bytes to our handshake as one read.
    void feed(const std::string& bytes) {
        onEventThread(b_->session, [&] {
            if (result_.done)
                return;
            cx_peerIo* io = io_;
            cx_peerIoRef(io);  // as the read loop does
            evbuffer_add(io->inbuf, bytes.data(), bytes.size());
            ReadState state = READ_NOW;
            while (state == READ_NOW && !result_.done && evbuffer_get_length(io->inbuf) > 0) {
                size_t piece = 0;
                state = io->canRead(io, io->userData, &piece);
            }
            cx_peerIoUnref(io);
        });
    }

    // Takes what our side queued.
    std::string sent() {
        std::string out;
        onEventThread(b_->session, [&] {
            out.resize(evbuffer_get_length(io_->outbuf));
            evbuffer_remove(io_->outbuf, out.data(), out.size());
        });
        return out;
    }

    std::string peerKey() {
        int len = 0;
        const uint8_t* key = cx_cryptoGetMyPublicKey(&peer_, &len);
        return std::string(reinterpret_cast<const char*>(key), static_cast<size_t>(len));
    }

    void computeSecret(const std::string& theirKey) {
        cx_cryptoComputeSecret(&peer_, reinterpret_cast<const uint8_t*>(theirKey.data()));
        ASSERT_TRUE(peer_.mySecretIsSet);
    }

    std::string encrypt(const std::string& clear) {
        std::string out(clear.size(), '\0');
        cx_cryptoEncrypt(&peer_, clear.size(), clear.data(), out.data());
        return out;
    }
    std::string decrypt(const std::string& wire) {
        std::string out(wire.size(), '\0');
        cx_cryptoDecrypt(&peer_, wire.size(), wire.data(), out.data());
        return out;
    }

    // New peer keys until the secret with theirKey begins (or not) with a zero byte.
    void peerKeyForSecret(const std::string& theirKey, bool leadingZero) {
        for (int i = 0; i < 8192; ++i) {
            cx_cryptoNewKey(&peer_);
            peerKey();
            computeSecret(theirKey);
            if ((peer_.mySecret[0] == 0) == leadingZero)
                return;
        }
        FAIL() << "no such secret";
    }

    // A plain handshake of the peer for our torrent.
    std::string handshake() {
        return std::string("\023BitTorrent protocol") + std::string(8, '\0') +
               std::string(reinterpret_cast<const char*>(b_->tor->info.hash), 20) +
               "-LT2080-scriptedpeer";
    }

    static std::string u32(uint32_t v) {
        const uint32_t n = htonl(v);
        return std::string(reinterpret_cast<const char*>(&n), 4);
    }
    static std::string u16(uint16_t v) {
        const uint16_t n = htons(v);
        return std::string(reinterpret_cast<const char*>(&n), 2);
    }
    static std::string sha1(const char* tag, const void* a, int alen) {
        uint8_t out[20];
        cx_sha1(out, tag, 4, a, alen, static_cast<void*>(nullptr));
        return std::string(reinterpret_cast<const char*>(out), 20);
    }

    // The initiator's second message: req1, req2 xor req3, then enciphered VC, crypto_provide,
    // PadC and IA.
    std::string initiatorRequest(uint32_t provide, uint16_t padC, const std::string& ia) {
        const std::string req1 = sha1("req1", peer_.mySecret, KEY_LEN);
        std::string req2 = sha1("req2", b_->tor->info.hash, 20);
        const std::string req3 = sha1("req3", peer_.mySecret, KEY_LEN);
        for (int i = 0; i < 20; ++i)
            req2[i] = static_cast<char>(req2[i] ^ req3[i]);
        cx_cryptoEncryptInit(&peer_);
        return req1 + req2 +
               encrypt(std::string(8, '\0') + u32(provide) + u16(padC) + std::string(padC, 'c') +
                       u16(static_cast<uint16_t>(ia.size())) + ia);
    }

    cx_crypto peer_{};
    cx_peerIo* io_ = nullptr;
    cx_handshake* handshake_ = nullptr;
    Outcome result_;
};

TEST_F(ScriptedPeerTest, AnsweringSideChecksWhatTheInitiatorOffers) {
    struct Case {
        const char* what;
        cx_encryption_mode mode;
        uint32_t provide;
        uint16_t padC;
        bool connected, encrypted;
    };
    const Case cases[] = {
        // Plaintext selected: the enciphered initial payload is still read.
        {"plaintext offered", CX_CLEAR_PREFERRED, 1, 0, true, false},
        {"both offered, clear preferred", CX_CLEAR_PREFERRED, 3, 16, true, false},
        {"both offered, encryption preferred", CX_ENCRYPTION_PREFERRED, 3, 512, true, true},
        {"only plaintext, encryption required", CX_ENCRYPTION_REQUIRED, 1, 0, false, false},
        {"nothing offered", CX_CLEAR_PREFERRED, 0, 0, false, false},
        {"PadC of 513 bytes", CX_ENCRYPTION_PREFERRED, 2, 513, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        next();
        start(false, c.mode);
        feed(peerKey() + std::string(100, 'a'));   // Ya and PadA
        computeSecret(sent().substr(0, KEY_LEN));  // Yb
        feed(initiatorRequest(c.provide, c.padC, handshake()));
        ASSERT_TRUE(result_.done);
        EXPECT_EQ(c.connected, result_.connected);
        if (c.connected) {
            EXPECT_EQ(c.encrypted, result_.encrypted);
            EXPECT_EQ(0, memcmp(result_.peerId, "-LT2080-scriptedpeer", 20));
        }
    }
}

TEST_F(ScriptedPeerTest, IncomingKeyBeginningWithTheProtocolByteIsStillAKey) {
    // A Diffie-Hellman key whose first byte is 19 (one in 256).
    for (int i = 0; i < 4096 && peerKey()[0] != '\023'; ++i)
        next();
    ASSERT_EQ('\023', peerKey()[0]);
    start(false, CX_ENCRYPTION_PREFERRED);
    feed(peerKey());
    computeSecret(sent().substr(0, KEY_LEN));
    feed(initiatorRequest(2, 0, handshake()));
    ASSERT_TRUE(result_.done);
    EXPECT_TRUE(result_.connected);
    EXPECT_TRUE(result_.encrypted);
}

TEST_F(ScriptedPeerTest, InitiatingSideChecksWhatTheAnswerSelects) {
    struct Case {
        const char* what;
        uint32_t select;
        uint16_t padD;
        bool connected;
    };
    const Case cases[] = {
        {"RC4 selected", 2, 0, true},         {"RC4 selected after a long PadD", 2, 512, true},
        {"both selected", 3, 0, false},       {"plaintext selected, not offered", 1, 0, false},
        {"PadD of 513 bytes", 2, 513, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        next();
        start(true, CX_ENCRYPTION_PREFERRED);
        computeSecret(sent().substr(0, KEY_LEN));  // Ya
        feed(peerKey() + std::string(300, 'b'));   // Yb and PadB
        cx_cryptoEncryptInit(&peer_);
        feed(encrypt(std::string(8, '\0') + u32(c.select) + u16(c.padD) + std::string(c.padD, 'd') +
                     handshake()));
        ASSERT_TRUE(result_.done);
        EXPECT_EQ(c.connected, result_.connected);
        if (c.connected) {
            EXPECT_TRUE(result_.encrypted);
        }
    }
}

TEST_F(ScriptedPeerTest, EncipheredHandshakeIsDecipheredEvenWhenItsFirstByteIs19) {
    // Pick the PadD length that puts a zero of the peer's key stream under the first byte of
    // its handshake, so that the byte on the wire is 19 as in a plaintext handshake.
    bool found = false;
    for (int attempt = 0; attempt < 8 && !found; ++attempt) {
        next();
        start(true, CX_ENCRYPTION_PREFERRED);
        computeSecret(sent().substr(0, KEY_LEN));
        uint8_t key[20];
        cx_sha1(key, "keyB", 4, peer_.mySecret, KEY_LEN, b_->tor->info.hash, 20,
                static_cast<void*>(nullptr));
        cx_rc4 stream{};
        ASSERT_TRUE(cx_rc4Init(&stream, key, 20, 1024));
        std::string keystream(14 + 513, '\0');
        cx_rc4Process(&stream, keystream.size(), keystream.data(), keystream.data());
        cx_rc4Free(&stream);
        for (uint16_t padD = 0; padD <= 512 && !found; ++padD) {
            if (keystream[14 + padD] != 0)
                continue;
            found = true;
            feed(peerKey());
            cx_cryptoEncryptInit(&peer_);
            const std::string wire = encrypt(std::string(8, '\0') + u32(2) + u16(padD) +
                                             std::string(padD, 'd') + handshake());
            ASSERT_EQ('\023', wire[14 + padD]);
            feed(wire);
            ASSERT_TRUE(result_.done);
            EXPECT_TRUE(result_.connected);
            EXPECT_TRUE(result_.encrypted);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(ScriptedPeerTest, SecretWithALeadingZeroIsHashedWholeWhenAnswering) {
    // Our key is new on every connection: connect until the secret begins with zero.
    bool zero = false;
    for (int i = 0; i < 8192 && !zero; ++i) {
        next();
        start(false, CX_ENCRYPTION_REQUIRED);
        feed(peerKey());
        computeSecret(sent().substr(0, KEY_LEN));
        zero = peer_.mySecret[0] == 0;
    }
    ASSERT_TRUE(zero);
    feed(std::string(37, 'a') + initiatorRequest(2, 0, handshake()));  // PadA too
    ASSERT_TRUE(result_.done);
    EXPECT_TRUE(result_.connected);
    EXPECT_TRUE(result_.encrypted);
    // Our answer is keyed with the whole secret too.
    cx_cryptoDecryptInit(&peer_);
    const std::string answer = decrypt(sent());
    ASSERT_EQ(14u + 68u, answer.size());
    EXPECT_EQ(std::string(8, '\0') + u32(2) + u16(0), answer.substr(0, 14));
    EXPECT_EQ(handshake().substr(0, 20), answer.substr(14, 20));        // protocol name
    EXPECT_EQ(handshake().substr(28, 20), answer.substr(14 + 28, 20));  // torrent hash
}

TEST_F(ScriptedPeerTest, SecretWithALeadingZeroIsHashedWholeAndOnAHangUpANewKeyIsTriedOnce) {
    // The connection goes to a listener of ours when it is made again.
    const cx_address lab = addressOf("198.18.0.1");
    const int listener = cx_netBindTCP(&lab, 0, false);
    ASSERT_GE(listener, 0);
    struct Case {
        const char* what;
        bool hangsUp;           // the peer hangs up on a secret with a leading zero
        bool secondSecretZero;  // the new secret begins with zero too
        bool connected;
    };
    const Case cases[] = {
        {"peer answers", false, false, true},
        {"peer hangs up: a new key", true, false, true},
        {"peer hangs up twice: no third try", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        next();
        int accepted = -1;  // kept open while the case runs: its end would be a hang-up
        start(true, CX_ENCRYPTION_REQUIRED, lab, htons(boundPort(listener)));
        std::string ourKey = sent().substr(0, KEY_LEN);
        peerKeyForSecret(ourKey, true);
        for (int attempt = 0; attempt < 2; ++attempt) {
            feed(peerKey() + std::string(40, 'b'));  // Yb and PadB
            const std::string request = sent();
            ASSERT_GE(request.size(), 40u);
            EXPECT_EQ(sha1("req1", peer_.mySecret, KEY_LEN), request.substr(0, 20));
            const bool answers = !c.hangsUp || peer_.mySecret[0] != 0;
            if (answers) {
                cx_cryptoEncryptInit(&peer_);
                feed(encrypt(std::string(8, '\0') + u32(2) + u16(0) + handshake()));
                break;
            }
            // The peer sends no VC and hangs up.
            const std::string firstKey = ourKey;
            onEventThread(b_->session, [&] {
                const short what = CX_BEV_EVENT_READING | CX_BEV_EVENT_EOF;
                io_->gotError(io_, what, io_->userData);
            });
            if (attempt == 1)
                break;
            pollfd p = {listener, POLLIN, 0};
            ASSERT_EQ(1, poll(&p, 1, 5000)) << "no new connection";
            accepted = accept(listener, nullptr, nullptr);
            ASSERT_GE(accepted, 0);
            ASSERT_FALSE(result_.done);
            ourKey = sent().substr(0, KEY_LEN);
            ASSERT_EQ(static_cast<size_t>(KEY_LEN), ourKey.size());
            EXPECT_NE(firstKey, ourKey);
            peerKeyForSecret(ourKey, c.secondSecretZero);
        }
        ASSERT_TRUE(result_.done);
        EXPECT_EQ(c.connected, result_.connected);
        if (accepted >= 0)
            close(accepted);
    }
    cx_netCloseSocket(listener);
}
