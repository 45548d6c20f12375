// Run by tests/net/lab.sh inside a network namespace that holds 198.18.0.1.
#include <arpa/inet.h>
#include <errno.h>
#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "libcorvex/crypto.h"
#include "libcorvex/net.h"
#include "libcorvex/peer-io.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"
#include "net_helpers.h"
#include "session_helpers.h"
#include "tests/kit/slowdown.h"

namespace {

const uint8_t kHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// What a reader saw and how it answers.
struct Sink {
    std::string got;
    int calls = 0;
    size_t perCall = SIZE_MAX;  // bytes taken per call
    ReadState answer = READ_NOW;
    std::vector<std::pair<size_t, bool>> writes;  // didWrite reports
    std::vector<short> errors;
    bool unrefInside = false;  // drops the connection's last reference in the reader
    bool validAfterUnref = false;
};

ReadState sinkRead(cx_peerIo* io, void* vsink, size_t* piece) {
    Sink* sink = static_cast<Sink*>(vsink);
    ++sink->calls;
    evbuffer* in = cx_peerIoGetReadBuffer(io);
    const size_t n = std::min(evbuffer_get_length(in), sink->perCall);
    std::string chunk(n, '\0');
    // Both ways of taking bytes out, so that both decipher in step with the stream.
    if (sink->calls % 2 == 0) {
        evbuffer* tmp = evbuffer_new();
        evbuffer_add(tmp, "x", 1);  // the moved bytes land behind what is there
        cx_peerIoReadBytesToBuf(io, in, tmp, n);
        evbuffer_drain(tmp, 1);
        evbuffer_remove(tmp, chunk.data(), n);
        evbuffer_free(tmp);
        *piece = n;
    } else {
        cx_peerIoReadBytes(io, in, chunk.data(), n);
    }
    sink->got += chunk;
    if (sink->unrefInside) {
        cx_peerIoUnref(io);
        sink->validAfterUnref = cx_isPeerIo(io);
        return READ_ERR;
    }
    return sink->answer;
}

void sinkWrote(cx_peerIo*, size_t n, bool isPiece, void* vsink) {
    static_cast<Sink*>(vsink)->writes.emplace_back(n, isPiece);
}

void sinkError(cx_peerIo*, short what, void* vsink) {
    static_cast<Sink*>(vsink)->errors.push_back(what);
}

uint64_t booked(const bratecontrol& r) {
    uint64_t sum = 0;
    for (const auto& t : r.transfers)
        sum += t.size;
    return sum;
}

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

// Two connected peer connections of one session: `out` made by us, `in` accepted.
class PeerIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int port = 53100;
        session_ = startSession(dir_.file("config"), ++port);
        ASSERT_NE(session_, nullptr);
        const cx_address lab = addressOf("198.18.0.1");
        listener_ = cx_netBindTCP(&lab, 0, false);
        ASSERT_GE(listener_, 0);
        onEventThread(session_, [&] {
            out_ = cx_peerIoNewOutgoing(session_, &session_->bandwidth, &lab,
                                        htons(boundPort(listener_)), kHash, false, false);
        });
        ASSERT_NE(out_, nullptr);
        pollfd p = {listener_, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 5000));
        onEventThread(session_, [&] {
            cx_address addr{};
            cx_port peerPort = 0;
            const int fd = cx_netAccept(session_, listener_, &addr, &peerPort);
            if (fd >= 0)
                in_ = cx_peerIoNewIncoming(session_, &session_->bandwidth, &addr, peerPort, fd,
                                           nullptr);
            cx_peerIoSetIOFuncs(out_, sinkRead, sinkWrote, sinkError, &outSink_);
            if (in_ != nullptr)
                cx_peerIoSetIOFuncs(in_, sinkRead, sinkWrote, sinkError, &inSink_);
        });
        ASSERT_NE(in_, nullptr);
    }

    void TearDown() override {
        if (session_ == nullptr)
            return;
        onEventThread(session_, [&] {
            for (cx_peerIo* io : {out_, in_})
                if (io != nullptr)
                    cx_peerIoUnref(io);
        });
        cx_netCloseSocket(listener_);
        cx_sessionClose(session_);
    }

    // Polls cond on the event thread until it holds or 10 seconds pass.
    bool waitUntil(const std::function<bool()>& cond) {
        for (int i = 0; i < 2000; ++i) {
            bool ok = false;
            onEventThread(session_, [&] { ok = cond(); });
            if (ok)
                return true;
            cx_wait_msec(5);
        }
        return false;
    }

    // Both sides key their RC4 streams from one Diffie-Hellman exchange.
    void encryptBoth() {
        onEventThread(session_, [&] {
            int len = 0;
            uint8_t outKey[KEY_LEN], inKey[KEY_LEN];
            memcpy(outKey, cx_cryptoGetMyPublicKey(cx_peerIoGetCrypto(out_), &len), KEY_LEN);
            memcpy(inKey, cx_cryptoGetMyPublicKey(cx_peerIoGetCrypto(in_), &len), KEY_LEN);
            cx_cryptoComputeSecret(cx_peerIoGetCrypto(out_), inKey);
            cx_cryptoComputeSecret(cx_peerIoGetCrypto(in_), outKey);
            cx_peerIoSetTorrentHash(in_, kHash);
            for (cx_peerIo* io : {out_, in_}) {
                cx_cryptoEncryptInit(cx_peerIoGetCrypto(io));
                cx_cryptoDecryptInit(cx_peerIoGetCrypto(io));
                cx_peerIoSetEncryption(io, PEER_ENCRYPTION_RC4);
            }
        });
    }

    TempDir dir_;
    cx_session* session_ = nullptr;
    int listener_ = -1;
    cx_peerIo* out_ = nullptr;
    cx_peerIo* in_ = nullptr;
    Sink outSink_, inSink_;
};

// Queues data as single writes and as buffers of several chunks, in pieces of odd sizes.
void queue(cx_peerIo* io, const std::string& data) {
    size_t at = 0;
    for (size_t step = 1; at < data.size(); step = step * 3 + 7) {
        const size_t n = std::min(step, data.size() - at);
        if (step % 2 == 0) {
            cx_peerIoWriteBytes(io, data.data() + at, n, false);
        } else {
            evbuffer* buf = evbuffer_new();
            for (size_t part = 0; part < n; part += 1000) {
                evbuffer* chunk = evbuffer_new();
                evbuffer_add(chunk, data.data() + at + part, std::min<size_t>(1000, n - part));
                evbuffer_add_buffer(buf, chunk);
                evbuffer_free(chunk);
            }
            cx_peerIoWriteBuf(io, buf, true);
            evbuffer_free(buf);
        }
        at += n;
    }
}

TEST_F(PeerIoTest, StreamsArriveWholeInBothDirectionsPlainAndEnciphered) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "RC4" : "plain");
        if (encrypted)
            encryptBoth();
        outSink_ = Sink{};
        inSink_ = Sink{};
        const std::string up = pattern(300000, encrypted ? 1 : 2);
        const std::string down = pattern(200000, encrypted ? 3 : 4);
        onEventThread(session_, [&] {
            queue(out_, up);
            queue(in_, down);
            for (cx_peerIo* io : {out_, in_}) {
                cx_peerIoSetEnabled(io, CX_UP, true);
                cx_peerIoSetEnabled(io, CX_DOWN, true);
            }
        });
        ASSERT_TRUE(waitUntil(
            [&] { return inSink_.got.size() == up.size() && outSink_.got.size() == down.size(); }));
        EXPECT_TRUE(inSink_.got == up);
        EXPECT_TRUE(outSink_.got == down);
        // Every byte written is reported once, with the kind it was queued as.
        size_t piece = 0, total = 0;
        for (const auto& [n, isPiece] : outSink_.writes) {
            total += n;
            piece += isPiece ? n : 0;
        }
        EXPECT_EQ(total, up.size());
        EXPECT_GT(piece, 0u);
        EXPECT_LT(piece, total);
        onEventThread(session_, [&] { EXPECT_EQ(nullptr, out_->outbuf_datatypes); });
    }
}

// Blocks as the wire's reader takes them: each into a buffer of its own, kept (as the block
// cache keeps them) past the reads that follow and past the connection.
struct BlockKeeper {
    std::vector<evbuffer*> blocks;
    size_t have = 0;
    ~BlockKeeper() {
        for (evbuffer* b : blocks)
            evbuffer_free(b);
    }
};

ReadState keepBlocks(cx_peerIo* io, void* vkeeper, size_t* piece) {
    auto* keeper = static_cast<BlockKeeper*>(vkeeper);
    evbuffer* in = cx_peerIoGetReadBuffer(io);
    while (evbuffer_get_length(in) > 0) {
        if (keeper->blocks.empty() || evbuffer_get_length(keeper->blocks.back()) == 16384)
            keeper->blocks.push_back(evbuffer_new());
        evbuffer* block = keeper->blocks.back();
        const size_t n = std::min(evbuffer_get_length(in), 16384 - evbuffer_get_length(block));
        cx_peerIoReadBytesToBuf(io, in, block, n);
        keeper->have += n;
        *piece += n;
    }
    return READ_LATER;
}

// Where two texts first differ (the shorter one's size when one begins the other), so that a
// failure tells where a block went wrong.
size_t firstDifference(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return i;
    return n;
}

std::string contentOf(const std::vector<evbuffer*>& blocks) {
    std::string out;
    for (evbuffer* b : blocks) {
        const size_t at = out.size();
        out.resize(at + evbuffer_get_length(b));
        evbuffer_copyout(b, out.data() + at, evbuffer_get_length(b));
    }
    return out;
}

TEST_F(PeerIoTest, BlocksTakenFromTheInputKeepTheirBytesAfterLaterReadsAndTheConnection) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "RC4" : "plain");
        if (encrypted)
            encryptBoth();
        BlockKeeper kept;
        const std::string first = pattern(3000000, encrypted ? 8 : 9);
        onEventThread(session_, [&] {
            cx_peerIoSetIOFuncs(in_, keepBlocks, nullptr, nullptr, &kept);
            queue(out_, first);
            cx_peerIoSetEnabled(out_, CX_UP, true);
            cx_peerIoSetEnabled(in_, CX_DOWN, true);
        });
        ASSERT_TRUE(waitUntil([&] { return kept.have == first.size(); }));
        // More reads on the other connection, with the memory they are read into.
        outSink_ = Sink{};
        const std::string second = pattern(1000000, encrypted ? 10 : 11);
        onEventThread(session_, [&] {
            queue(in_, second);
            cx_peerIoSetEnabled(in_, CX_UP, true);
            cx_peerIoSetEnabled(out_, CX_DOWN, true);
        });
        ASSERT_TRUE(waitUntil([&] { return outSink_.got.size() == second.size(); }));
        EXPECT_TRUE(outSink_.got == second);
        EXPECT_EQ(firstDifference(contentOf(kept.blocks), first), first.size());
        if (!encrypted)
            continue;
        // The connection that read them goes; the blocks stay whole.
        onEventThread(session_, [&] {
            cx_peerIoUnref(in_);
            in_ = nullptr;
        });
        EXPECT_EQ(firstDifference(contentOf(kept.blocks), first), first.size());
    }
}

// The allocator flushes a connection's input in small chunks so that limited connections take
// turns. Without a limit the chunk is no bound: one flush takes what the socket holds (as far as
// the input has room), not 3000 bytes a system call; with a limit the chunk holds.
TEST_F(PeerIoTest, AFlushReadsWhatTheSocketHoldsUnlessTheDownloadIsLimited) {
    const std::string data = pattern(50000, 12);  // within a new socket's buffers
    for (bool limited : {false, true}) {
        SCOPED_TRACE(limited ? "limited" : "unlimited");
        inSink_ = Sink{};
        onEventThread(session_, [&] {
            cx_peerIoSetEnabled(in_, CX_DOWN, false);
            cx_peerIoWriteBytes(out_, data.data(), data.size(), false);
            cx_peerIoSetEnabled(out_, CX_UP, true);
        });
        ASSERT_TRUE(waitUntil([&] {
            int queued = 0;
            return ioctl(in_->socket, FIONREAD, &queued) == 0 &&
                   static_cast<size_t>(queued) == data.size();
        }));
        onEventThread(session_, [&] {
            cx_band& band = in_->bandwidth.band[CX_DOWN];
            band.isLimited = limited;
            band.bytesLeft = limited ? 1000000 : 0;
            const int got = cx_peerIoFlush(in_, CX_DOWN, 3000);
            EXPECT_EQ(got, limited ? 3000 : static_cast<int>(data.size()));
            band.isLimited = false;
            // The rest, so that the next round starts from an empty socket.
            while (cx_peerIoFlush(in_, CX_DOWN, 3000) > 0) {
            }
        });
        EXPECT_TRUE(inSink_.got == data);
    }
}

TEST_F(PeerIoTest, WritesAreBookedRecordByRecord) {
    const std::string data = pattern(10 + 16397 + 5, 5);
    onEventThread(session_, [&] {
        cx_peerIoWriteBytes(out_, data.data(), 10, false);
        cx_peerIoWriteBytes(out_, data.data() + 10, 16397, true);
        cx_peerIoWriteBytes(out_, data.data() + 16407, 5, false);

        // A partial write leaves the head record with what is left of it.
        EXPECT_EQ(7, cx_peerIoFlush(out_, CX_UP, 7));
        ASSERT_NE(nullptr, out_->outbuf_datatypes);
        EXPECT_EQ(3u, out_->outbuf_datatypes->length);

        EXPECT_EQ(16405, cx_peerIoFlush(out_, CX_UP, 100000));
        EXPECT_EQ(nullptr, out_->outbuf_datatypes);
    });
    const std::vector<std::pair<size_t, bool>> expected = {
        {7, false}, {3, false}, {16397, true}, {5, false}};
    EXPECT_EQ(outSink_.writes, expected);

    // 100 protocol bytes over TCP book 6 bytes of guessed overhead besides.
    onEventThread(session_, [&] {
        const cx_band& band = out_->bandwidth.band[CX_UP];
        const uint64_t raw = booked(band.raw), piece = booked(band.piece);
        cx_peerIoWriteBytes(out_, data.data(), 100, false);
        EXPECT_EQ(100, cx_peerIoFlush(out_, CX_UP, 1000));
        EXPECT_EQ(raw + 106, booked(band.raw));
        EXPECT_EQ(piece, booked(band.piece));
    });
}

TEST_F(PeerIoTest, ProtocolFlushStopsAtTheFirstPieceData) {
    const std::string data = pattern(16397, 6);
    onEventThread(session_, [&] {
        cx_peerIoWriteBytes(out_, data.data(), 20, false);
        cx_peerIoWriteBytes(out_, data.data(), 13, false);
        cx_peerIoWriteBytes(out_, data.data(), 16397, true);
        cx_peerIoWriteBytes(out_, data.data(), 5, false);
        EXPECT_EQ(33, cx_peerIoFlushOutgoingProtocolMsgs(out_));
        ASSERT_NE(nullptr, out_->outbuf_datatypes);
        EXPECT_TRUE(out_->outbuf_datatypes->isPieceData);
    });
}

TEST_F(PeerIoTest, ReaderIsCalledAgainOnlyWhileItAsksToBe) {
    inSink_.perCall = 1;  // one byte a call, answering "now"
    outSink_.perCall = 1;
    outSink_.answer = READ_LATER;
    onEventThread(session_, [&] {
        cx_peerIoWriteBytes(out_, "abcdefghij", 10, false);
        cx_peerIoWriteBytes(in_, "0123456789", 10, false);
        for (cx_peerIo* io : {out_, in_}) {
            cx_peerIoSetEnabled(io, CX_UP, true);
            cx_peerIoSetEnabled(io, CX_DOWN, true);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return inSink_.got.size() == 10 && outSink_.calls > 0; }));
    EXPECT_EQ(inSink_.calls, 10);
    EXPECT_EQ(inSink_.got, "abcdefghij");
    // "Later" waits for new bytes: the rest stays buffered.
    onEventThread(session_, [&] {
        EXPECT_EQ(static_cast<size_t>(outSink_.calls), outSink_.got.size());
        EXPECT_EQ(10u, outSink_.got.size() + evbuffer_get_length(out_->inbuf));
    });
    EXPECT_LT(outSink_.calls, 10);
}

TEST_F(PeerIoTest, EndOfStreamIsReportedWhateverErrnoHolds) {
    // The peer goes away: the armed read sees 0 bytes.
    onEventThread(session_, [&] {
        cx_peerIoSetEnabled(out_, CX_DOWN, true);
        cx_peerIoUnref(in_);
        in_ = nullptr;
    });
    ASSERT_TRUE(waitUntil([&] { return !outSink_.errors.empty(); }));
    EXPECT_EQ(outSink_.errors[0], CX_BEV_EVENT_READING | CX_BEV_EVENT_EOF);

    // The allocator's read finds the end too, even with a stale EAGAIN in errno.
    onEventThread(session_, [&] {
        cx_peerIoSetEnabled(out_, CX_DOWN, false);
        errno = EAGAIN;
        EXPECT_EQ(0, cx_peerIoFlush(out_, CX_DOWN, 3000));
    });
    ASSERT_EQ(outSink_.errors.size(), 2u);
    EXPECT_EQ(outSink_.errors[1], CX_BEV_EVENT_READING | CX_BEV_EVENT_ERROR | CX_BEV_EVENT_EOF);
}

TEST_F(PeerIoTest, LastReferenceDroppedInTheReaderOutlivesTheReadLoop) {
    inSink_.unrefInside = true;
    onEventThread(session_, [&] {
        cx_peerIoWriteBytes(out_, "hello", 5, false);
        cx_peerIoSetEnabled(out_, CX_UP, true);
        cx_peerIoSetEnabled(in_, CX_DOWN, true);
    });
    ASSERT_TRUE(waitUntil([&] { return inSink_.calls > 0; }));
    EXPECT_TRUE(inSink_.validAfterUnref);
    EXPECT_EQ(inSink_.calls, 1);  // READ_ERR ends the loop
    in_ = nullptr;                // freed once the loop ended
}

TEST_F(PeerIoTest, OutputRoomFollowsTheUploadSpeed) {
    onEventThread(session_, [&] {
        const uint64_t now = cx_time_msec();
        // 20,000 piece bytes in the 2-second window: 10,000 bytes a second.
        cx_bandwidthUsed(&out_->bandwidth, CX_UP, 20000, true, now);
        EXPECT_EQ(150000u, cx_peerIoGetWriteBufferSpace(out_, now));
        cx_peerIoWriteBytes(out_, pattern(1000, 7).data(), 1000, true);
        EXPECT_EQ(149000u, cx_peerIoGetWriteBufferSpace(out_, now));
        // A slow connection keeps the floor.
        cx_bandwidthUsed(&in_->bandwidth, CX_UP, 2000, true, now);
        EXPECT_EQ(57344u, cx_peerIoGetWriteBufferSpace(in_, now));
    });
}

TEST_F(PeerIoTest, AddressTextAndIdentity) {
    onEventThread(session_, [&] {
        const cx_address a = addressOf("10.0.0.1");
        EXPECT_STREQ("[10.0.0.1]:6881", cx_peerIoAddrStr(&a, htons(6881)));
        EXPECT_STREQ("error", cx_peerIoGetAddrStr(nullptr));
        EXPECT_TRUE(cx_isPeerIo(out_));
        EXPECT_FALSE(cx_peerIoIsIncoming(out_));
        EXPECT_TRUE(cx_peerIoIsIncoming(in_));
        EXPECT_TRUE(cx_peerIoHasTorrentHash(out_));
        EXPECT_FALSE(cx_peerIoHasTorrentHash(in_));  // learned from the handshake
        const uint8_t id[20] = {'-', 'X', 'X'};
        cx_peerIoSetPeersId(in_, id);
        EXPECT_TRUE(in_->peerIdIsSet);
        EXPECT_EQ(0, memcmp(id, cx_peerIoGetPeersId(in_), 20));
        cx_peerIoSetPeersId(in_, nullptr);
        EXPECT_FALSE(in_->peerIdIsSet);
        const uint8_t zeros[20] = {};
        EXPECT_EQ(0, memcmp(zeros, cx_peerIoGetPeersId(in_), 20));
    });
}

// ---- the peer port after our own outgoing connections ------------------------------------------

bool waitFor(int fd, short events) {
    pollfd p = {fd, events, 0};
    const int bound = static_cast<int>(pelloranScaled(std::chrono::milliseconds(5000)).count());
    return poll(&p, 1, bound) == 1 && (p.revents & events) != 0;
}

// Polls cond until it holds or a (scaled) 5 seconds pass.
bool soon(const std::function<bool()>& cond) {
    const auto end =
        std::chrono::steady_clock::now() + pelloranScaled(std::chrono::milliseconds(5000));
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        cx_wait_msec(10);
    }
    return true;
}

// Whether a TCP connection to addr:port (host order) is taken.
bool accepts(const cx_address& addr, int port) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(sockaddr_in);
    if (addr.type == CX_AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr = addr.addr.addr4;
        sin->sin_port = htons(static_cast<uint16_t>(port));
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = addr.addr.addr6;
        sin6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
    }
    ScopedFd s{socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0 ||
        (connect(s.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) ||
        !waitFor(s.fd, POLLOUT))
        return false;
    int err = -1;
    socklen_t errLen = sizeof(err);
    return getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0;
}

// The session dials target with the namespace's only ephemeral port, port, and closes the
// connection before the other end does, which leaves our side's socket in TIME_WAIT.
void dialAndCloseFirst(cx_session* session, const cx_address& target, int port) {
    ScopedFd listener{cx_netBindTCP(&target, 0, false)};  // its own port, before the range narrows
    ASSERT_GE(listener.fd, 0);
    OnlyEphemeralPort only(port);
    ASSERT_TRUE(only.written());
    cx_peerIo* out = nullptr;
    onEventThread(session, [&] {
        out = cx_peerIoNewOutgoing(session, &session->bandwidth, &target,
                                   htons(boundPort(listener.fd)), kHash, false, false);
    });
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(waitFor(listener.fd, POLLIN));
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    ScopedFd in{accept(listener.fd, reinterpret_cast<sockaddr*>(&from), &fromLen)};
    ASSERT_GE(in.fd, 0);
    cx_address fromAddr{};
    cx_port fromPort = 0;
    ASSERT_TRUE(cx_address_from_sockaddr_storage(&fromAddr, &fromPort, &from));
    EXPECT_EQ(0, cx_address_compare(&target, &fromAddr));  // the same source address as ever
    ASSERT_EQ(port, ntohs(fromPort));
    onEventThread(session, [&] { cx_peerIoUnref(out); });
    ASSERT_TRUE(waitFor(in.fd, POLLIN));
    char byte = 0;
    ASSERT_EQ(0, read(in.fd, &byte, 1));  // our end of stream came first
}

// A daemon restarted within a minute of an outgoing connection that happened to get its peer
// port (or another session taking such a port) still listens on it.
TEST(PeerPort, ListensWhereOurClosedOutgoingConnectionLeftATimeWait) {
    struct Row {
        const char* address;
        int port;
    };
    for (const Row& row : {Row{"198.18.0.1", 51413}, Row{"2001:db8:1::1", 51415}}) {
        SCOPED_TRACE(row.address);
        const cx_address target = addressOf(row.address);
        TempDir dir;
        cx_session* dialer = startSession(dir.file("dialer"), row.port + 100);
        ASSERT_NE(dialer, nullptr);
        dialAndCloseFirst(dialer, target, row.port);
        cx_sessionClose(dialer);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(soon([&] { return inTimeWait(row.port); }));  // the case is really made

        cx_session* listening = startSession(dir.file("listening"), row.port);
        ASSERT_NE(listening, nullptr);
        // The listener may be opened on the event thread after the start returns.
        EXPECT_TRUE(soon([&] { return accepts(target, row.port); }));
        cx_sessionClose(listening);
    }
}

TEST(PeerIoBuffers, NumbersAreAppendedInNetworkOrder) {
    evbuffer* buf = evbuffer_new();
    evbuffer_add_uint8(buf, 0x01);
    evbuffer_add_uint16(buf, 0x0203);
    evbuffer_add_uint32(buf, 0x04050607);
    evbuffer_add_uint64(buf, 0x08090A0B0C0D0E0FULL);
    uint8_t got[15];
    ASSERT_EQ(15, evbuffer_remove(buf, got, sizeof(got)));
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(i + 1, got[i]);
    evbuffer_free(buf);
}

}  // namespace
