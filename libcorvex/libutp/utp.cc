/*
 * Runs reliable, ordered byte streams over datagrams, with a send window steered by measured
 * delay. A UTPContext owns its sockets; an incoming datagram is matched to one by address and
 * connection id, its acknowledgement fields are applied, and then its payload is delivered or held
 * until the gap before it closes. Written data is pulled from the owner through on_write into
 * numbered packets that stay in outbuf until acknowledged. There is no thread or timer here: the
 * caller has to call UTP_CheckTimeouts regularly for resends, delayed acknowledgements and the
 * freeing of ended sockets.
 */
#include "libcorvex/libutp/utp.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "libcorvex/crypto.h"
#include "libcorvex/libutp/utp-packet.h"

namespace {

// ---- constants ---------------------------------------------------------------------------------

constexpr uint32_t kTargetDelayUs = 100000;
// The most bytes one acknowledgement can add to the window, reached when a whole window is
// acknowledged at zero delay.
constexpr double kMaxWindowIncrease = 3000;
// In bytes, so the window can shrink below the size of one packet.
constexpr size_t kMinWindow = 10;
constexpr uint32_t kWindowDecayMs = 100;
constexpr int kDuplicateAcksBeforeResend = 3;
constexpr int kMaxResendsPerSack = 4;
constexpr size_t kDelayedAckBytes = 2400;
constexpr uint32_t kDelayedAckMs = 100;
constexpr uint32_t kKeepaliveMs = 29000;
constexpr uint32_t kMinRtoMs = 500;
constexpr uint32_t kGiveUpMs = 30000;
constexpr uint32_t kGiveUpConnectMs = 6000;
constexpr uint32_t kZeroWindowProbeMs = 15000;
constexpr uint32_t kRstExpiryMs = 10000;
constexpr uint32_t kMaxSkewCorrectionUs = 10000;
constexpr size_t kMaxRstInfo = 1000;
constexpr uint16_t kOutgoingBufferMax = 511;  // packets; 510 of them data
constexpr uint16_t kReorderBufferMax = 511;
// Added to the present time to park a timer, about 21 days ahead. It is less than half the 32-bit
// range, so the wrap-safe comparisons still see it as the future.
constexpr uint32_t kFarFuture = 0x70000000;
constexpr uint32_t kNoDelay = 2147483647;  // version 0: no delay measured yet
constexpr size_t kBufV1 = 3670016;
constexpr size_t kSndBufV0 = 178850;
constexpr size_t kRcvBufV0 = 204800;
constexpr size_t kSackBytes = 4;
constexpr size_t kSackMaxBits = 30;

// The order matters: sendAck tests for states up to CS_CONNECTED_FULL. CS_RESET waits for the
// owner to call UTP_Close, while a CS_DESTROY socket is freed by UTP_CheckTimeouts.
enum CONN_STATE {
    CS_IDLE = 0,
    CS_SYN_SENT,
    CS_CONNECTED,
    CS_CONNECTED_FULL,
    CS_GOT_FIN,
    CS_DESTROY_DELAY,
    CS_FIN_SENT,
    CS_RESET,
    CS_DESTROY
};

// ---- wrap-safe arithmetic ----------------------------------------------------------------------

bool wrappingLess32(uint32_t a, uint32_t b) {
    // Compares the distances both ways round: 0xFFFFFFFE is less than 1, because b - a is 3 and a
    // - b is 4294967293.
    return static_cast<uint32_t>(b - a) < static_cast<uint32_t>(a - b);
}

bool wrappingLess16(uint16_t a, uint16_t b) {
    return static_cast<uint16_t>(b - a) < static_cast<uint16_t>(a - b);
}

// Whether the millisecond time t has come, across the clock's wrap.
bool reached(uint32_t now, uint32_t t) {
    // The difference is read as signed, so a time more than 2^31 ms in the past would look like
    // the future again.
    return static_cast<int32_t>(now - t) >= 0;
}

uint16_t seq16(unsigned v) {
    // Arithmetic on 16-bit numbers is done in int or unsigned; cutting the result back keeps the
    // wrap, so 0 - 1 becomes 65535.
    return static_cast<uint16_t>(v);
}

// ---- records -----------------------------------------------------------------------------------

struct PackedSockAddr {
    uint8_t addr[16];  // IPv4 as ::ffff:a.b.c.d
    uint16_t port;     // host order

    bool isV4() const {
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        return memcmp(addr, mapped, 12) == 0;
    }
    bool operator==(const PackedSockAddr& o) const {
        return port == o.port && memcmp(addr, o.addr, 16) == 0;
    }
};

bool packAddress(const sockaddr* sa, socklen_t len, PackedSockAddr* out) {
    *out = PackedSockAddr{};
    if (sa == nullptr)
        return false;
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in sin;
        // Copied instead of read through a cast, so the alignment of the caller's storage does not
        // matter.
        memcpy(&sin, sa, sizeof(sin));
        out->addr[10] = out->addr[11] = 0xFF;
        memcpy(out->addr + 12, &sin.sin_addr, 4);
        out->port = ntohs(sin.sin_port);
        return true;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 sin6;
        memcpy(&sin6, sa, sizeof(sin6));
        memcpy(out->addr, &sin6.sin6_addr, 16);
        out->port = ntohs(sin6.sin6_port);
        return true;
    }
    return false;
}

socklen_t unpackAddress(const PackedSockAddr& a, sockaddr_storage* out) {
    memset(out, 0, sizeof(*out));
    // A peer given as a mapped AF_INET6 address also counts as IPv4 and is handed out as a
    // sockaddr_in.
    if (a.isV4()) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        memcpy(&sin.sin_addr, a.addr + 12, 4);
        sin.sin_port = htons(a.port);
        memcpy(out, &sin, sizeof(sin));
        return sizeof(sin);
    }
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    memcpy(&sin6.sin6_addr, a.addr, 16);
    sin6.sin6_port = htons(a.port);
    memcpy(out, &sin6, sizeof(sin6));
    return sizeof(sin6);
}

// Header and payload are kept together until acknowledged, so a resend only has to patch the time,
// delay and acknowledgement fields.
struct OutgoingPacket {
    size_t length;   // header and payload
    size_t payload;  // bytes of payload
    uint64_t time_sent;
    // 0 while still queued. Only a value of 1 lets the acknowledgement serve as a round-trip
    // sample.
    uint32_t times_sent;
    // Set when a time-out writes the packet off; its payload is then out of cur_window until it is
    // sent again.
    bool need_resend;
    uint8_t data[UTP_MAX_DATAGRAM];
};

struct ReorderedPacket {
    std::vector<uint8_t> payload;
};

// Elements indexed by sequence number: number n sits at n & mask.
template <class T>
struct SizableCircularBuffer {
    // Capacity minus one. The capacity is a power of two, so consecutive numbers stay in
    // consecutive slots even across the wrap of 16-bit sequence numbers.
    size_t mask = 15;
    std::vector<T*> elements = std::vector<T*>(16, nullptr);

    // A slot does not record its number, so live numbers must stay within one capacity of each
    // other; callers see to that with ensureSize before they put.
    T* get(size_t i) const { return elements[i & mask]; }
    void put(size_t i, T* p) { elements[i & mask] = p; }
    // Makes room for index elements counted from item, which keeps its place.
    void ensureSize(size_t item, size_t index) {
        if (index <= mask)
            return;
        size_t size = mask + 1;
        do
            size *= 2;
        while (index >= size);
        std::vector<T*> grown(size, nullptr);
        const size_t newMask = size - 1;
        // Moves each element to the slot its number has under the new mask, starting at item -
        // index, the oldest number. With item 20 and index 16, numbers 4 to 19 move, and number 16
        // goes from slot 0 to slot 16.
        for (size_t i = 0; i <= mask; ++i)
            grown[(item - index + i) & newMask] = get(item - index + i);
        mask = newMask;
        elements.swap(grown);
    }
};

// Turns raw delay samples into delay above a recent minimum. The clocks of the two ends are not
// synchronised, so a raw sample contains an unknown offset; subtracting the lowest sample of the
// last 13 periods of about a minute removes it.
struct DelayHist {
    uint32_t delay_base = 0;
    uint32_t cur_delay_hist[3] = {};
    size_t cur_delay_idx = 0;
    uint32_t delay_base_hist[13] = {};
    size_t delay_base_idx = 0;
    uint32_t delay_base_time = 0;
    bool delay_base_initialized = false;

    void clear(uint32_t now) {
        *this = DelayHist{};
        delay_base_time = now;
    }
    // Raising the base lowers later readings by the same amount. The three readings already stored
    // in cur_delay_hist stay as they are.
    void shift(uint32_t offset) {
        for (uint32_t& d : delay_base_hist)
            d += offset;
        delay_base += offset;
    }
    void addSample(uint32_t sample, uint32_t now) {
        // The first sample fills all the buckets, since one left at 0 could pass for the lowest
        // delay.
        if (!delay_base_initialized) {
            for (uint32_t& d : delay_base_hist)
                d = sample;
            delay_base = sample;
            delay_base_initialized = true;
        }
        if (wrappingLess32(sample, delay_base_hist[delay_base_idx]))
            delay_base_hist[delay_base_idx] = sample;
        if (wrappingLess32(sample, delay_base))
            delay_base = sample;
        // The base was lowered first if the sample is below it, so this does not go negative: base
        // 5000 and sample 5300 store 300.
        cur_delay_hist[cur_delay_idx] = sample - delay_base;
        cur_delay_idx = (cur_delay_idx + 1) % 3;
        // Starts a new bucket and recomputes the base from all 13, so an old minimum drops out in
        // time and the base can rise again when the path gets longer.
        if (now - delay_base_time > 60000) {
            delay_base_time = now;
            delay_base_idx = (delay_base_idx + 1) % 13;
            delay_base_hist[delay_base_idx] = sample;
            delay_base = delay_base_hist[0];
            for (uint32_t d : delay_base_hist)
                if (wrappingLess32(d, delay_base))
                    delay_base = d;
        }
    }
    // The least of the last three readings, so one or two late packets do not count as queueing.
    // Before there are three samples, an unused 0 is the result.
    uint32_t value() const {
        return std::min({cur_delay_hist[0], cur_delay_hist[1], cur_delay_hist[2]});
    }
};

// A reset already sent, remembered so that the same packet coming again is not answered again.
struct RST_Info {
    PackedSockAddr addr;
    uint32_t connid;
    uint32_t timestamp;
    uint16_t ack_nr;
};

void noRead(void*, const byte*, size_t) {}
// A socket without an owner sends zeros, never what its buffer held before.
void noWrite(void*, byte* bytes, size_t count) {
    memset(bytes, 0, count);
}
size_t noRBSize(void*) {
    return 0;
}
void noState(void*, int) {}
void noError(void*, int) {}
void noOverhead(void*, bool, size_t, int) {}
// Stands in for a missing table, so the callers need not test each pointer.
UTPFunctionTable kNoCallbacks = {noRead, noWrite, noRBSize, noState, noError, noOverhead};

void strongRandom(void* buf, size_t len) {
    cx_cryptoRandBuf(buf, len);
}

uint64_t systemClock(void*) {
    return UTP_GetMicroseconds();
}

}  // namespace

struct UTPContext {
    std::vector<UTPSocket*> sockets;
    std::vector<RST_Info> rst_info;
    // Cut to 32 bits, it wraps after about 49.7 days; compare it through reached or
    // wrappingLess32, or by difference.
    uint32_t current_ms = 0;
    UTPGlobalStats stats{};
    UTPClockProc* clock = systemClock;
    void* clock_arg = nullptr;
    UTPRandomProc* random = strongRandom;

    // Reads the clock at every call, whereas current_ms stands still until the next refresh.
    uint64_t nowUs() const { return clock(clock_arg); }
    void refresh() { current_ms = static_cast<uint32_t>(nowUs() / 1000); }
    uint32_t random32() {
        uint32_t v = 0;
        random(&v, sizeof(v));
        return v;
    }
};

struct UTPSocket {
    UTPContext* ctx;
    PackedSockAddr addr;
    // Position in ctx->sockets; freeSocket corrects it for the socket it moves.
    size_t idx;
    // Number of packets held in inbuf.
    uint16_t reorder_count;
    uint8_t duplicate_ack;
    size_t bytes_since_ack;
    // Packets from the oldest outstanding one, seq_nr - cur_window_packets, up to seq_nr - 1, sent
    // or not. One retired by a selective acknowledgement still counts until the front passes it.
    uint16_t cur_window_packets;
    // Payload bytes in flight, without queued packets and those marked need_resend.
    size_t cur_window;
    size_t max_window;
    size_t opt_sndbuf, opt_rcvbuf;
    bool got_fin, fast_timeout;
    // The window the peer advertises; max_window is our own congestion window.
    size_t max_window_user;
    uint8_t version;
    CONN_STATE state;
    uint32_t last_rwin_decay;
    // Number of the peer's ST_FIN, meaningful once got_fin is set.
    uint16_t eof_pkt;
    // The last number received in order; seq_nr below is the number the next new packet will get.
    uint16_t ack_nr;
    uint16_t seq_nr;
    uint16_t timeout_seq_nr;
    // Lowest number that may still be resent early. Each early resend moves it past that packet,
    // so one loss is not answered again at every acknowledgement.
    uint16_t fast_resend_seq_nr;
    uint32_t reply_micro;
    // When a delayed acknowledgement is due, or far in the future when none is pending.
    uint32_t ack_time;
    uint32_t last_got_packet, last_sent_packet, last_measured_delay, last_maxed_out_window;
    uint32_t last_send_quota;
    // Hundredths of a byte that pacing allows: 35000 means 350 bytes.
    int32_t send_quota;
    SendToProc* send_to_proc;
    void* send_to_userdata;
    UTPFunctionTable func;
    void* userdata;
    uint32_t rtt, rtt_var, rto;
    DelayHist rtt_hist;
    uint32_t retransmit_timeout;
    uint32_t rto_timeout;
    uint32_t zerowindow_time;
    uint32_t conn_seed;
    uint32_t conn_id_recv, conn_id_send;
    size_t last_rcv_win;
    DelayHist our_hist, their_hist;
    uint8_t extensions[8];
    SizableCircularBuffer<ReorderedPacket> inbuf;
    SizableCircularBuffer<OutgoingPacket> outbuf;
};

namespace {

uint32_t nowMs(const UTPSocket* s) {
    return s->ctx->current_ms;
}

size_t headerSize(const UTPSocket* s) {
    return utp_headerSize(s->version);
}

size_t udpOverhead(const UTPSocket* s) {
    return s->addr.isV4() ? 28 : 76;
}

size_t packetSize(const UTPSocket* s) {
    // The limit is for the whole datagram, so version 1 over IPv4 leaves 1402 - 20 = 1382 bytes of
    // payload.
    return (s->addr.isV4() ? 1402 : 1272) - headerSize(s);
}

void countDatagram(uint32_t* counters, size_t len) {
    const int bucket = len < 24 ? 0 : len < 374 ? 1 : len < 724 ? 2 : len <= 1400 ? 3 : 4;
    ++counters[bucket];
}

size_t rcvWindow(UTPSocket* s) {
    const size_t unread = s->func.get_rb_size(s->userdata);
    // Gives 0 rather than wrapping when the owner holds more unread bytes than SO_RCVBUF allows.
    return s->opt_rcvbuf > unread ? s->opt_rcvbuf - unread : 0;
}

void sendTo(UTPContext* ctx, SendToProc* proc, void* userdata, const PackedSockAddr& to,
            const uint8_t* buf, size_t len) {
    sockaddr_storage sa;
    const socklen_t salen = unpackAddress(to, &sa);
    countDatagram(ctx->stats._nraw_send, len);
    proc(userdata, buf, len, reinterpret_cast<const sockaddr*>(&sa), salen);
}

void sendData(UTPSocket* s, uint8_t* b, size_t length, bandwidth_type_t type) {
    // Stamped at the last moment, so the delay the peer measures leaves out the time the packet
    // was queued here, and a resend carries its own time.
    utp_headerStamp(b, s->version, s->ctx->nowUs(), s->reply_micro);
    if (s->userdata != nullptr) {
        // Payload sent for the first time is not overhead. A full version 1 packet over IPv4
        // reports 20 + 28 = 48 bytes; other kinds report the whole datagram.
        const size_t n = type == payload_bandwidth ? headerSize(s) : length;
        s->func.on_overhead(s->userdata, true, n + udpOverhead(s), type);
    }
    sendTo(s->ctx, s->send_to_proc, s->send_to_userdata, s->addr, b, length);
    s->last_sent_packet = nowMs(s);
}

UTPHeader headerFor(const UTPSocket* s, uint8_t type, uint32_t window) {
    UTPHeader h{};
    h.version = s->version;
    h.type = type;
    h.connid = s->conn_id_send;
    h.windowsize = window;
    h.seq_nr = s->seq_nr;
    h.ack_nr = s->ack_nr;
    return h;
}

void sendAck(UTPSocket* s, bool synack) {
    uint8_t b[UTP_HEADER_V0 + 2 + UTP_EXT_BITS_LEN];
    s->last_rcv_win = rcvWindow(s);
    UTPHeader h = headerFor(s, ST_STATE, static_cast<uint32_t>(s->last_rcv_win));
    size_t ext_len = 0;
    uint8_t ext_data[UTP_EXT_BITS_LEN] = {};
    if (s->reorder_count != 0 && s->state <= CS_CONNECTED_FULL) {
        h.ext = UTP_EXT_SACK;
        ext_len = kSackBytes;
        const size_t bits = std::min(s->inbuf.mask + 1, kSackMaxBits);
        // Bit i stands for packet ack_nr + 2 + i; ack_nr + 1 is the missing one, or it would have
        // been delivered. With ack_nr 10 and packet 13 held, bit 1 is set and the first byte is
        // 0x02.
        for (size_t i = 0; i < bits; ++i)
            if (s->inbuf.get(s->ack_nr + i + 2) != nullptr)
                ext_data[i >> 3] |= static_cast<uint8_t>(1 << (i & 7));
    } else if (synack) {
        h.ext = UTP_EXT_BITS;
        ext_len = UTP_EXT_BITS_LEN;
    }
    size_t len = utp_headerWrite(b, &h);
    if (ext_len > 0) {
        // Type of the extension after this one: none, which ends the chain.
        b[len++] = 0;
        b[len++] = static_cast<uint8_t>(ext_len);
        memcpy(b + len, ext_data, ext_len);
        len += ext_len;
    }
    // This covers whatever acknowledgement was pending, so the byte count restarts and the timer
    // is parked.
    s->bytes_since_ack = 0;
    s->ack_time = nowMs(s) + kFarFuture;
    sendData(s, b, len, ack_overhead);
}

// An acknowledgement of one packet less than we hold, which the peer answers.
void sendKeepAlive(UTPSocket* s) {
    // headerFor reads ack_nr from the socket, so it is lowered for this call and has to be
    // restored afterwards.
    --s->ack_nr;
    sendAck(s, false);
    ++s->ack_nr;
}

void sendRst(UTPContext* ctx, SendToProc* proc, void* userdata, const PackedSockAddr& addr,
             int version, uint32_t connid, uint16_t ack_nr, uint16_t seq_nr) {
    if (proc == nullptr)
        return;
    UTPHeader h{};
    h.version = static_cast<uint8_t>(version);
    h.type = ST_RESET;
    h.connid = connid;
    h.ack_nr = ack_nr;
    h.seq_nr = seq_nr;
    const uint64_t now = ctx->nowUs();
    // A reset may have no socket, so it bypasses sendData and has to be given its time here.
    h.tv_sec = static_cast<uint32_t>(now / 1000000);
    h.tv_usec = static_cast<uint32_t>(version == 1 ? now : now % 1000000);
    uint8_t b[UTP_HEADER_V0];
    const size_t len = utp_headerWrite(b, &h);
    sendTo(ctx, proc, userdata, addr, b, len);
}

// ---- congestion control and pacing -------------------------------------------------------------

size_t usableWindow(const UTPSocket* s) {
    return std::min({s->max_window, s->opt_sndbuf, s->max_window_user});
}

void updateSendQuota(UTPSocket* s) {
    const int32_t dt = static_cast<int32_t>(nowMs(s) - s->last_send_quota);
    if (dt <= 0)
        return;
    s->last_send_quota = nowMs(s);
    // The pace is one window per base round trip, with 50 ms assumed until one is measured. A
    // window of 10000 and 5 ms give 10000 * 5 * 100 / 50 = 100000, which is 1000 bytes.
    const uint64_t base = s->rtt_hist.delay_base != 0 ? s->rtt_hist.delay_base : 50;
    uint64_t add = static_cast<uint64_t>(s->max_window) * static_cast<uint64_t>(dt) * 100 / base;
    if (add > s->max_window * 100 && add > 300000)
        add = s->max_window;
    const int64_t quota = static_cast<int64_t>(s->send_quota) + static_cast<int64_t>(add);
    s->send_quota = static_cast<int32_t>(std::min<int64_t>(quota, INT32_MAX));
}

void capSendQuota(UTPSocket* s) {
    // Keeps an idle socket from saving up a large burst: the quota left over is held to half a
    // window or five packets, whichever is more.
    const int64_t cap = static_cast<int64_t>(std::max(s->max_window / 2, 5 * packetSize(s))) * 100;
    if (s->send_quota > cap)
        s->send_quota = static_cast<int32_t>(std::min<int64_t>(cap, INT32_MAX));
}

bool isWritable(UTPSocket* s, size_t to_write) {
    const size_t max_send = usableWindow(s);
    const size_t psize = packetSize(s);
    // Notes that the window is the limiting factor; applyLedbat lets it grow only if this was seen
    // within the last 300 ms.
    if (s->cur_window + psize >= s->max_window)
        s->last_maxed_out_window = nowMs(s);
    if (s->send_quota / 100 < static_cast<int64_t>(to_write))
        return false;
    if (s->cur_window_packets >= kOutgoingBufferMax - 1)
        return false;
    if (s->cur_window + psize <= max_send)
        return true;
    return s->max_window < to_write && s->cur_window < s->max_window && s->cur_window_packets == 0;
}

void sendPacket(UTPSocket* s, OutgoingPacket* pkt) {
    // Payload enters cur_window on the first sending, and again after a time-out took it out. An
    // early resend is still counted and adds nothing.
    if (pkt->times_sent == 0 || pkt->need_resend)
        s->cur_window += pkt->payload;
    if (pkt->times_sent == 0 && usableWindow(s) < packetSize(s))
        s->send_quota -= static_cast<int32_t>(pkt->payload * 100);
    pkt->need_resend = false;
    // The header may have been written long before, so the packet gets the present ack_nr. It
    // thereby serves as an acknowledgement too, which is why the timer is parked below.
    utp_headerSetAck(pkt->data, s->version, s->ack_nr);
    pkt->time_sent = s->ctx->nowUs();
    ++pkt->times_sent;
    const bandwidth_type_t kind = s->state == CS_SYN_SENT ? connect_overhead
                                  : pkt->times_sent == 1  ? payload_bandwidth
                                                          : retransmit_overhead;
    s->bytes_since_ack = 0;
    s->ack_time = nowMs(s) + kFarFuture;
    sendData(s, pkt->data, pkt->length, kind);
}

// Sends what waits in the send buffer while there is room; true when the window filled.
bool flushPackets(UTPSocket* s) {
    const size_t psize = packetSize(s);
    const uint16_t newest = seq16(s->seq_nr - 1u);
    // Compared with != so that the walk passes the wrap from 65535 to 0.
    for (uint16_t i = seq16(s->seq_nr - s->cur_window_packets); i != s->seq_nr; ++i) {
        OutgoingPacket* pkt = s->outbuf.get(i);
        // An empty slot belongs to a packet that a selective acknowledgement already retired.
        if (pkt == nullptr || (pkt->times_sent > 0 && !pkt->need_resend))
            continue;
        if (!isWritable(s, pkt->payload))
            return true;
        // A short newest packet waits for more bytes while others are in flight.
        if (i != newest || s->cur_window_packets == 1 || pkt->payload >= psize)
            sendPacket(s, pkt);
    }
    return false;
}

void restartRetransmitTimer(UTPSocket* s) {
    s->retransmit_timeout = s->rto;
    s->rto_timeout = nowMs(s) + s->rto;
    // 0 means no timer in checkTimeouts, so a time that happens to fall on 0 is moved by a
    // millisecond.
    if (s->rto_timeout == 0)
        s->rto_timeout = 1;
}

// 0: retired; 1: no such packet; 2: not sent yet.
int ackPacket(UTPSocket* s, uint16_t seq) {
    OutgoingPacket* pkt = s->outbuf.get(seq);
    if (pkt == nullptr)
        return 1;
    if (pkt->times_sent == 0)
        return 2;
    s->outbuf.put(seq, nullptr);
    // After a resend nobody can tell which copy is being acknowledged, so only a packet sent once
    // gives a round-trip sample.
    if (pkt->times_sent == 1) {
        const uint32_t ertt = static_cast<uint32_t>((s->ctx->nowUs() - pkt->time_sent) / 1000);
        if (s->rtt == 0) {
            s->rtt = ertt;
            s->rtt_var = ertt / 2;
        } else {
            // The variation moves a quarter of the way to the new deviation, the mean an eighth of
            // the way to the sample. With rtt 100, rtt_var 20 and a sample of 140 they become 105
            // and 25; 105 + 4 * 25 is below the minimum, so rto is 500.
            const int32_t delta = static_cast<int32_t>(s->rtt) - static_cast<int32_t>(ertt);
            s->rtt_var =
                static_cast<uint32_t>(static_cast<int32_t>(s->rtt_var) +
                                      (std::abs(delta) - static_cast<int32_t>(s->rtt_var)) / 4);
            s->rtt = s->rtt - s->rtt / 8 + ertt / 8;
            s->rtt_hist.addSample(ertt, nowMs(s));
        }
        s->rto = std::max(s->rtt + s->rtt_var * 4, kMinRtoMs);
    }
    restartRetransmitTimer(s);
    // A packet marked need_resend already left cur_window at the time-out and must not be
    // subtracted twice.
    if (!pkt->need_resend)
        s->cur_window -= std::min(s->cur_window, pkt->payload);
    delete pkt;
    return 0;
}

bool inFlightAfterOldest(const UTPSocket* s, uint16_t v) {
    // Unsigned wrap checks both ends at once. With seq_nr 10 and 4 packets (6 to 9), 9 gives 0 and
    // 7 gives 2, both below 3; the oldest, 6, gives 3 and 10 gives 65535, so both fail.
    return s->cur_window_packets > 0 &&
           seq16(s->seq_nr - v - 1u) < static_cast<uint16_t>(s->cur_window_packets - 1);
}

bool sackBit(const uint8_t* mask, int bit) {
    // Bit -1 is the number just before the mask, which the mask cannot acknowledge.
    return bit >= 0 && (mask[bit >> 3] & (1 << (bit & 7))) != 0;
}

size_t selectiveAckBytes(const UTPSocket* s, uint16_t base, const uint8_t* mask, size_t len,
                         uint64_t* min_rtt) {
    // Only counts. It has to run before selectiveAck, which takes the same packets out of outbuf.
    size_t acked = 0;
    const uint64_t now = s->ctx->nowUs();
    for (size_t bit = 0; bit < len * 8; ++bit) {
        const uint16_t v = seq16(base + bit);
        if (!inFlightAfterOldest(s, v) || !sackBit(mask, static_cast<int>(bit)))
            continue;
        const OutgoingPacket* pkt = s->outbuf.get(v);
        if (pkt == nullptr || pkt->times_sent == 0)
            continue;
        acked += pkt->payload;
        *min_rtt = std::min(*min_rtt, now - pkt->time_sent);
    }
    return acked;
}

void halveWindow(UTPSocket* s) {
    // Losses noticed within 100 ms of the last halving are treated as the same event, so one bad
    // moment does not shrink the window several times.
    if (static_cast<int32_t>(nowMs(s) - s->last_rwin_decay) < static_cast<int32_t>(kWindowDecayMs))
        return;
    s->max_window = std::max(static_cast<size_t>(s->max_window * 0.5), kMinWindow);
    s->last_rwin_decay = nowMs(s);
}

void selectiveAck(UTPSocket* s, uint16_t base, const uint8_t* mask, size_t len) {
    if (s->cur_window_packets == 0)
        return;
    std::vector<uint16_t> resends;
    int count = 0;
    // Runs from the newest bit down, so that at each hole count tells how many later packets have
    // arrived. A set bit counts even if an earlier mask already retired its packet.
    for (int bit = static_cast<int>(len * 8) - 1; bit >= -1; --bit) {
        const uint16_t v = seq16(base + bit);
        if (!inFlightAfterOldest(s, v))
            continue;
        const bool set = sackBit(mask, bit);
        if (set)
            ++count;
        OutgoingPacket* pkt = s->outbuf.get(v);
        if (pkt == nullptr || pkt->times_sent == 0)
            continue;
        if (set) {
            ackPacket(s, v);
            continue;
        }
        // A hole is taken as lost once three later packets have arrived, unless it was resent
        // early before or the previous mask already reached that count.
        if (seq16(v - s->fast_resend_seq_nr) <= kOutgoingBufferMax &&
            count >= kDuplicateAcksBeforeResend && s->duplicate_ack < kDuplicateAcksBeforeResend)
            resends.push_back(v);
    }
    // The loop passes over the oldest packet in flight, which is normally this one, ack_nr + 1.
    // With ack_nr 10 and bits 0 to 2 set, packets 12 to 14 have arrived and 11 is resent from
    // here.
    const uint16_t first = seq16(base - 1u);
    if (seq16(first - s->fast_resend_seq_nr) < 256 && count >= kDuplicateAcksBeforeResend &&
        s->duplicate_ack < kDuplicateAcksBeforeResend)
        resends.push_back(first);
    // Sorted by distance from first, not by value, so that 65535 comes before 0 across the wrap
    // and the oldest holes get the four resends.
    std::sort(resends.begin(), resends.end(),
              [first](uint16_t a, uint16_t b) { return seq16(a - first) < seq16(b - first); });
    resends.erase(std::unique(resends.begin(), resends.end()), resends.end());
    int sent = 0;
    for (uint16_t v : resends) {
        if (sent >= kMaxResendsPerSack)
            break;
        OutgoingPacket* pkt = s->outbuf.get(v);
        if (pkt == nullptr || pkt->times_sent == 0)
            continue;
        s->fast_resend_seq_nr = seq16(v + 1u);
        sendPacket(s, pkt);
        ++sent;
    }
    if (sent > 0)
        halveWindow(s);
    // Kept for the next mask: at 3 or more it holds back further early resends, until processAck
    // sees the front move, a time-out clears it or a mask shows fewer.
    s->duplicate_ack = static_cast<uint8_t>(std::min(count, 255));
}

void applyLedbat(UTPSocket* s, size_t bytes_acked, uint64_t min_rtt) {
    // Queueing cannot take longer than the fastest round trip just seen, so the smaller of the two
    // is used.
    const uint64_t our_delay = std::min<uint64_t>(s->our_hist.value(), min_rtt);
    const double target = kTargetDelayUs;
    // 0.75 at a delay of 25000 us, 0 at the target of 100000 and -0.5 at 150000, where the window
    // shrinks.
    const double off_target = (target - static_cast<double>(our_delay)) / target;
    // The share of the window this acknowledgement covers. With 5000 of 50000 bytes it is 0.1, and
    // at 0.75 off target the window gains 3000 * 0.1 * 0.75 = 225 bytes.
    const double window_factor = static_cast<double>(std::min(bytes_acked, s->max_window)) /
                                 static_cast<double>(std::max(s->max_window, bytes_acked));
    double gain = kMaxWindowIncrease * window_factor * off_target;
    // A window that was not filled lately says nothing about spare capacity, so it may not grow;
    // it may still shrink.
    if (gain > 0 && static_cast<int32_t>(nowMs(s) - s->last_maxed_out_window) > 300)
        gain = 0;
    double window = static_cast<double>(s->max_window) + gain;
    window = std::max(window, static_cast<double>(kMinWindow));
    window = std::min(window, static_cast<double>(s->opt_sndbuf));
    s->max_window = static_cast<size_t>(window);
}

void reportState(UTPSocket* s, int state) {
    s->func.on_state(s->userdata, state);
}

void checkWritable(UTPSocket* s) {
    // Counterpart of UTP_Write, which enters CS_CONNECTED_FULL when it has to stop. The state
    // changes before the callback, so the owner can write from within it.
    if (s->state == CS_CONNECTED_FULL && isWritable(s, packetSize(s))) {
        s->state = CS_CONNECTED;
        reportState(s, UTP_STATE_WRITABLE);
    }
}

void resendOldest(UTPSocket* s) {
    OutgoingPacket* pkt = s->outbuf.get(seq16(s->seq_nr - s->cur_window_packets));
    if (pkt == nullptr || pkt->times_sent == 0)
        return;
    const int64_t need = static_cast<int64_t>(pkt->length) * 100;
    if (s->send_quota < need)
        s->send_quota = static_cast<int32_t>(std::min<int64_t>(need, INT32_MAX));
    // Goes out without asking isWritable, so neither pacing nor a closed window holds back this
    // resend.
    sendPacket(s, pkt);
}

void onRetransmitTimeout(UTPSocket* s) {
    // The wait doubles each time. From 3000 it goes to 6000, 12000 and 24000, and then 48000 is
    // past the limit. A SYN is resent once after 3 s and fails 6 s later.
    const uint32_t next = s->retransmit_timeout * 2;
    if (next >= kGiveUpMs || (s->state == CS_SYN_SENT && next > kGiveUpConnectMs)) {
        // In CS_FIN_SENT the owner has already called UTP_Close, so the socket can go; otherwise
        // CS_RESET waits for that call.
        s->state = s->state == CS_FIN_SENT ? CS_DESTROY : CS_RESET;
        s->func.on_error(s->userdata, ETIMEDOUT);
        return;
    }
    s->retransmit_timeout = next;
    s->rto_timeout = nowMs(s) + next;
    s->duplicate_ack = 0;
    s->max_window = packetSize(s);
    s->send_quota = static_cast<int32_t>(
        std::max<int64_t>(s->send_quota, static_cast<int64_t>(s->max_window) * 100));
    // Writes off all packets in flight, so that flushPackets sends them again as the window
    // allows. Their payload leaves cur_window here and returns to it in sendPacket.
    for (uint16_t i = 0; i < s->cur_window_packets; ++i) {
        OutgoingPacket* pkt = s->outbuf.get(seq16(s->seq_nr - i - 1u));
        if (pkt == nullptr || pkt->times_sent == 0 || pkt->need_resend)
            continue;
        pkt->need_resend = true;
        s->cur_window -= std::min(s->cur_window, pkt->payload);
    }
    s->timeout_seq_nr = s->seq_nr;
    s->fast_timeout = true;
    resendOldest(s);
}

void checkTimeouts(UTPSocket* s) {
    const uint32_t now = nowMs(s);
    // The quota is brought up to date first, because flushPackets and checkWritable both depend on
    // it.
    updateSendQuota(s);
    flushPackets(s);
    checkWritable(s);
    switch (s->state) {
        case CS_SYN_SENT:
        case CS_CONNECTED:
        case CS_CONNECTED_FULL:
        case CS_FIN_SENT: {
            if (s->max_window_user == 0 && reached(now, s->zerowindow_time))
                s->max_window_user = UTP_PACKET_UNIT;
            if (s->rto_timeout != 0 && reached(now, s->rto_timeout) && s->cur_window_packets > 0) {
                onRetransmitTimeout(s);
                if (s->state == CS_DESTROY || s->state == CS_RESET)
                    break;
            }
            checkWritable(s);
            if (s->state == CS_CONNECTED || s->state == CS_CONNECTED_FULL ||
                s->state == CS_FIN_SENT) {
                if (s->bytes_since_ack > kDelayedAckBytes || reached(now, s->ack_time))
                    sendAck(s, false);
                // An acknowledgement sent just above has renewed last_sent_packet, so the two do
                // not go out together.
                if (now - s->last_sent_packet >= kKeepaliveMs)
                    sendKeepAlive(s);
            }
            break;
        }
        case CS_GOT_FIN:
        case CS_DESTROY_DELAY:
            // In these states rto_timeout serves as a linger time, set at most 60 ms ahead when
            // the peer's ST_FIN was reached or a connecting socket was closed.
            if (reached(now, s->rto_timeout)) {
                // The end is reported as an error only if packets of ours were still
                // unacknowledged.
                const bool inFlight = s->cur_window_packets > 0;
                s->state = s->state == CS_DESTROY_DELAY ? CS_DESTROY : CS_RESET;
                if (inFlight && s->userdata != nullptr)
                    s->func.on_error(s->userdata, ECONNRESET);
            }
            break;
        default:
            break;
    }
    capSendQuota(s);
}

// ---- send path ---------------------------------------------------------------------------------

void writeOutgoingPacket(UTPSocket* s, size_t payload, uint8_t type) {
    // With nothing outstanding the old timer value has no meaning, so the wait starts with this
    // packet.
    if (s->cur_window_packets == 0)
        restartRetransmitTimer(s);
    const size_t psize = packetSize(s);
    const size_t hsize = headerSize(s);
    // Runs at least once, so that an ST_FIN with payload 0 still becomes a packet.
    do {
        OutgoingPacket* pkt =
            s->cur_window_packets > 0 ? s->outbuf.get(seq16(s->seq_nr - 1u)) : nullptr;
        size_t added = 0;
        bool append = true;
        // Tops up the newest packet while it is unsent. If it holds 1000 of 1382 bytes, a write of
        // 600 puts 382 into it and 218 into a new one.
        if (payload > 0 && pkt != nullptr && pkt->times_sent == 0 && pkt->payload < psize) {
            added = std::min(payload, psize - pkt->payload);
            append = false;
        } else {
            pkt = new OutgoingPacket;
            pkt->payload = 0;
            pkt->times_sent = 0;
            pkt->time_sent = 0;
            pkt->need_resend = false;
            added = std::min(payload, psize);
        }
        // The owner has to supply its next bytes in order during this call; from then on the copy
        // in the packet is what gets resent.
        if (added > 0)
            s->func.on_write(s->userdata, pkt->data + hsize + pkt->payload, added);
        pkt->payload += added;
        pkt->length = hsize + pkt->payload;
        s->last_rcv_win = rcvWindow(s);
        UTPHeader h = headerFor(s, type, static_cast<uint32_t>(s->last_rcv_win));
        // A topped-up packet keeps the number it was given; headerFor filled in the next free one.
        if (!append)
            h.seq_nr = utp_headerSeq(pkt->data, s->version);
        utp_headerWrite(pkt->data, &h);
        if (append) {
            // Has to come before the put: with 16 packets in 16 slots, the new number would land
            // on the oldest one.
            s->outbuf.ensureSize(s->seq_nr, s->cur_window_packets);
            s->outbuf.put(s->seq_nr, pkt);
            ++s->seq_nr;
            ++s->cur_window_packets;
        }
        payload -= added;
    } while (payload > 0);
    flushPackets(s);
}

// ---- receive path ------------------------------------------------------------------------------

void freeReorderBuffer(UTPSocket* s) {
    for (ReorderedPacket*& p : s->inbuf.elements) {
        delete p;
        p = nullptr;
    }
}

void freeSendBuffer(UTPSocket* s) {
    for (OutgoingPacket*& p : s->outbuf.elements) {
        delete p;
        p = nullptr;
    }
}

void deliver(UTPSocket* s, const uint8_t* data, size_t len) {
    // After UTP_Close the payload is dropped but still acknowledged below, so the peer does not
    // keep resending it.
    if (s->state != CS_FIN_SENT && len > 0)
        s->func.on_read(s->userdata, data, len);
    ++s->ack_nr;
    s->bytes_since_ack += len;
}

void scheduleAck(UTPSocket* s, uint32_t within) {
    const uint32_t due = nowMs(s) + within;
    // Only moves the time closer, so a packet that can wait 100 ms does not put off an
    // acknowledgement due in 1 ms.
    if (wrappingLess32(due, s->ack_time))
        s->ack_time = due;
}

void ackIfDue(UTPSocket* s) {
    if ((s->state == CS_CONNECTED || s->state == CS_CONNECTED_FULL) &&
        (s->bytes_since_ack > kDelayedAckBytes || reached(nowMs(s), s->ack_time)))
        sendAck(s, false);
}

// The acknowledgement fields of a packet from the peer.
void processAck(UTPSocket* s, const UTPPacket& p) {
    const uint32_t now = nowMs(s);
    const uint16_t oldest = seq16(s->seq_nr - s->cur_window_packets);
    // Number of packets acknowledged, counted from the oldest. With seq_nr 10 and 4 packets (6 to
    // 9), ack_nr 7 gives 2, a repeated 5 gives 0, and an older 4 gives 65535, which the range test
    // turns into 0.
    int acks = seq16(p.h.ack_nr - (s->seq_nr - 1u - s->cur_window_packets));
    if (acks > s->cur_window_packets)
        acks = 0;
    if (s->cur_window_packets > 0) {
        if (acks > 0)
            s->duplicate_ack = 0;
    }
    size_t acked_bytes = 0;
    uint64_t min_rtt = UINT64_MAX;
    const uint64_t now_us = s->ctx->nowUs();
    // Sizes and times are gathered now, because ackPacket deletes these packets further down.
    for (int i = 0; i < acks; ++i) {
        const OutgoingPacket* pkt = s->outbuf.get(seq16(oldest + i));
        if (pkt == nullptr || pkt->times_sent == 0)
            continue;
        acked_bytes += pkt->payload;
        min_rtt = std::min(min_rtt, now_us - pkt->time_sent);
    }
    if (p.sack != nullptr && s->cur_window_packets > 0)
        acked_bytes += selectiveAckBytes(s, seq16(p.h.ack_nr + 2u), p.sack, p.sack_len, &min_rtt);

    const uint64_t sent_us =
        p.h.version == 1 ? p.h.tv_usec : static_cast<uint64_t>(p.h.tv_sec) * 1000000 + p.h.tv_usec;
    uint32_t their_delay = 0;
    if (sent_us != 0) {
        // The difference of two unrelated clocks, kept modulo 2^32. It goes back to the peer as
        // reply_micro; the offset is removed only by the base in a DelayHist.
        their_delay = static_cast<uint32_t>(now_us) - static_cast<uint32_t>(sent_us);
        s->reply_micro = their_delay;
        const bool had_base = s->their_hist.delay_base_initialized;
        const uint32_t prev_base = s->their_hist.delay_base;
        if (their_delay != 0) {
            s->their_hist.addSample(their_delay, now);
            // The other direction's base fell: our clock runs fast against theirs, so our
            // delays seem longer by that much.
            if (had_base && wrappingLess32(s->their_hist.delay_base, prev_base)) {
                const uint32_t diff = prev_base - s->their_hist.delay_base;
                // A drop of more than 10 ms in one step is not treated as clock drift.
                if (diff <= kMaxSkewCorrectionUs)
                    s->our_hist.shift(diff);
            }
        }
    } else {
        s->reply_micro = 0;
    }
    s->last_measured_delay = now;

    uint32_t actual_delay = p.h.reply_micro;
    if (p.h.version == 0 && actual_delay == kNoDelay)
        actual_delay = 0;
    if (actual_delay != 0) {
        s->our_hist.addSample(actual_delay, now);
        const uint32_t rtt32 = static_cast<uint32_t>(min_rtt);
        // Delay above the base cannot exceed the round trip, so any excess means the base is too
        // low: 80000 against a round trip of 50000 raises it by 30000.
        if (min_rtt != UINT64_MAX && s->our_hist.value() > rtt32)
            s->our_hist.shift(static_cast<uint32_t>(s->our_hist.value() - rtt32));
        if (acked_bytes >= 1)
            applyLedbat(s, acked_bytes, min_rtt);
    }

    s->max_window_user = p.h.windowsize;
    if (s->max_window_user == 0)
        s->zerowindow_time = now + kZeroWindowProbeMs;

    if (s->state == CS_SYN_SENT) {
        s->state = CS_CONNECTED;
        reportState(s, UTP_STATE_CONNECT);
    } else if (s->state == CS_FIN_SENT && s->cur_window_packets == acks) {
        // The ST_FIN is the last number given out, so with all packets acknowledged nothing is
        // left to do and UTP_CheckTimeouts can free the socket.
        s->state = CS_DESTROY;
    }

    if (wrappingLess16(s->fast_resend_seq_nr, seq16(p.h.ack_nr + 1u)))
        s->fast_resend_seq_nr = seq16(p.h.ack_nr + 1u);
    // Each turn retires the oldest packet, since lowering the count moves the front. A packet
    // retired earlier by a mask is simply counted off; one never sent stops the loop.
    for (; acks > 0; --acks) {
        if (ackPacket(s, seq16(s->seq_nr - s->cur_window_packets)) == 2)
            break;
        --s->cur_window_packets;
    }
    // Moves the front past packets that masks retired earlier, so that the oldest is again one
    // still waited for.
    while (s->cur_window_packets > 0 &&
           s->outbuf.get(seq16(s->seq_nr - s->cur_window_packets)) == nullptr)
        --s->cur_window_packets;

    // flushPackets holds back a short newest packet while others are in flight. Now that it is
    // alone there is nothing to wait for.
    if (s->cur_window_packets == 1) {
        OutgoingPacket* pkt = s->outbuf.get(seq16(s->seq_nr - 1u));
        if (pkt != nullptr && pkt->times_sent == 0 &&
            s->send_quota / 100 >= static_cast<int64_t>(pkt->length))
            sendPacket(s, pkt);
    }

    // After a time-out, each acknowledgement that brings a packet not yet resent early to the
    // front sends it at once, without waiting for another time-out. The first one that does not
    // ends this mode.
    if (s->fast_timeout) {
        if (seq16(s->seq_nr - s->cur_window_packets) != s->fast_resend_seq_nr) {
            s->fast_timeout = false;
        } else {
            OutgoingPacket* pkt = s->outbuf.get(s->fast_resend_seq_nr);
            if (pkt != nullptr && pkt->times_sent > 0) {
                ++s->fast_resend_seq_nr;
                sendPacket(s, pkt);
            }
        }
    }

    // Done after the front has moved, because selectiveAck leaves out the oldest packet and must
    // know which it is.
    if (p.sack != nullptr && s->cur_window_packets > 0)
        selectiveAck(s, seq16(p.h.ack_nr + 2u), p.sack, p.sack_len);
    checkWritable(s);
}

size_t processIncoming(UTPSocket* s, const uint8_t* buf, size_t len, bool syn) {
    UTPContext* ctx = s->ctx;
    countDatagram(ctx->stats._nraw_recv, len);
    ctx->refresh();
    updateSendQuota(s);
    UTPPacket p;
    // A packet of the other version is no packet of this connection.
    if (!utp_packetRead(buf, len, &p) || p.h.version != s->version)
        return 0;
    if (p.ext_bits != nullptr)
        memcpy(s->extensions, p.ext_bits, UTP_EXT_BITS_LEN);
    // The peer's numbering is unknown until its first answer; one less than that number makes this
    // packet the next in order.
    if (s->state == CS_SYN_SENT)
        s->ack_nr = seq16(p.h.seq_nr - 1u);
    s->last_got_packet = nowMs(s);
    // acceptSyn has set the sequence numbers itself, so a SYN only leaves its extension bits and
    // arrival time here.
    if (syn)
        return 0;

    // 0 is the next packet in order and 2 means that two before it are missing. One already
    // received wraps to a high value.
    const uint16_t seqnr = seq16(p.h.seq_nr - s->ack_nr - 1u);
    if (seqnr >= kReorderBufferMax) {
        // At most 512 numbers back: the peer probably missed our acknowledgement, so it gets
        // another. An ST_STATE is left out, or two ends could go on acknowledging each other.
        if (seqnr >= 0xFE00 && p.h.type != ST_STATE)
            scheduleAck(s, kDelayedAckMs);
        return 0;
    }

    processAck(s, p);
    if (s->state == CS_DESTROY || p.h.type == ST_STATE)
        return 0;
    if (s->state != CS_CONNECTED && s->state != CS_CONNECTED_FULL && s->state != CS_FIN_SENT)
        return 0;
    if (p.h.type == ST_FIN && !s->got_fin) {
        // The ST_FIN may overtake data, so only its number is noted; the end is reported when
        // ack_nr gets there.
        s->got_fin = true;
        s->eof_pkt = p.h.seq_nr;
    }

    if (seqnr == 0) {
        deliver(s, p.payload, p.payload_len);
        for (;;) {
            // Tested before the next held packet is taken, so that nothing numbered after the
            // ST_FIN is delivered.
            if (s->got_fin && s->ack_nr == s->eof_pkt) {
                if (s->state != CS_FIN_SENT) {
                    s->state = CS_GOT_FIN;
                    s->rto_timeout = nowMs(s) + std::min<uint32_t>(s->rto * 3, 60);
                    reportState(s, UTP_STATE_EOF);
                }
                // Sent at once, because in CS_GOT_FIN neither ackIfDue nor checkTimeouts would
                // send it later.
                sendAck(s, false);
                s->reorder_count = 0;
                freeReorderBuffer(s);
                break;
            }
            if (s->reorder_count == 0)
                break;
            ReorderedPacket* next = s->inbuf.get(seq16(s->ack_nr + 1u));
            if (next == nullptr)
                break;
            // The slot is emptied before deliver, which raises ack_nr and with it the index
            // computed here.
            s->inbuf.put(seq16(s->ack_nr + 1u), nullptr);
            deliver(s, next->payload.data(), next->payload.size());
            delete next;
            --s->reorder_count;
        }
        scheduleAck(s, kDelayedAckMs);
        ackIfDue(s);
        return p.payload_len;
    }

    if (s->got_fin && p.h.seq_nr > s->eof_pkt)
        return 0;
    // Counted from ack_nr, hence the 1 added: every number from there to this packet then has a
    // slot of its own.
    s->inbuf.ensureSize(p.h.seq_nr, seqnr + 1u);
    if (s->inbuf.get(p.h.seq_nr) != nullptr)
        return 0;
    auto* held = new ReorderedPacket;
    held->payload.assign(p.payload, p.payload + p.payload_len);
    s->inbuf.put(p.h.seq_nr, held);
    ++s->reorder_count;
    // A gap is reported almost at once, since the selective acknowledgement is what lets the
    // sender resend early.
    scheduleAck(s, 1);
    ackIfDue(s);
    return p.payload_len;
}

// ---- sockets -----------------------------------------------------------------------------------

void setVersionBuffers(UTPSocket* s) {
    // Overwrites what UTP_SetSockopt stored for SO_SNDBUF and SO_RCVBUF, so the version has to be
    // chosen before those.
    if (s->version == 1) {
        s->opt_sndbuf = s->opt_rcvbuf = kBufV1;
        s->reply_micro = 0;
    } else {
        s->opt_sndbuf = kSndBufV0;
        s->opt_rcvbuf = kRcvBufV0;
        s->reply_micro = kNoDelay;
    }
}

UTPSocket* newSocket(UTPContext* ctx, SendToProc* proc, void* userdata,
                     const PackedSockAddr& addr) {
    ctx->refresh();
    const uint32_t now = ctx->current_ms;
    // The braces zero the fields not set below, such as the timers, counters and userdata.
    auto* s = new UTPSocket{};
    s->ctx = ctx;
    s->addr = addr;
    s->state = CS_IDLE;
    s->version = 1;
    setVersionBuffers(s);
    s->seq_nr = 1;
    s->ack_nr = 0;
    s->fast_resend_seq_nr = s->seq_nr;
    // 0 tells ackPacket that there is no sample yet, so the first one is taken whole.
    s->rtt = 0;
    s->rtt_var = 800;
    s->rto = 3000;
    // 89250 bytes, the most a version 0 header can state, until the peer's first packet gives its
    // own window.
    s->max_window_user = 255 * UTP_PACKET_UNIT;
    // packetSize depends on addr and version, so both have to be set before this.
    s->max_window = packetSize(s);
    s->send_quota = 35000;
    // Dated back, so that the first loss can halve the window at once.
    s->last_rwin_decay = now - kWindowDecayMs;
    s->ack_time = now + kFarFuture;
    s->last_measured_delay = now + kFarFuture;
    s->last_got_packet = s->last_sent_packet = s->last_send_quota = now;
    s->rtt_hist.clear(now);
    s->our_hist.clear(now);
    s->their_hist.clear(now);
    s->send_to_proc = proc;
    s->send_to_userdata = userdata;
    s->func = kNoCallbacks;
    s->idx = ctx->sockets.size();
    ctx->sockets.push_back(s);
    return s;
}

void freeSocket(UTPSocket* s) {
    UTPContext* ctx = s->ctx;
    // The last callback the owner gets; userdata and the table are cleared right after it.
    if (s->userdata != nullptr)
        s->func.on_state(s->userdata, UTP_STATE_DESTROYING);
    s->userdata = nullptr;
    s->func = kNoCallbacks;
    // The last socket takes the freed slot, which avoids shifting the rest but changes the order.
    // If s is the last one itself, it is simply popped.
    UTPSocket* last = ctx->sockets.back();
    ctx->sockets[s->idx] = last;
    last->idx = s->idx;
    ctx->sockets.pop_back();
    freeReorderBuffer(s);
    freeSendBuffer(s);
    delete s;
}

uint16_t random16(UTPContext* ctx) {
    return static_cast<uint16_t>(ctx->random32());
}

UTPSocket* findSocket(UTPContext* ctx, const PackedSockAddr& addr, uint32_t id, int type) {
    for (UTPSocket* s : ctx->sockets) {
        if (!(s->addr == addr))
            continue;
        // Both ids occur: answerUnknown echoes the id we send with, while UTP_ContextFree at the
        // other end uses its own sending id, which is the one we receive on.
        if (type == ST_RESET && (id == s->conn_id_send || id == s->conn_id_recv))
            return s;
        // A SYN is left out because it carries the id its sender receives on; findAccepted looks
        // for those.
        if (type != ST_RESET && type != ST_SYN && id == s->conn_id_recv)
            return s;
    }
    return nullptr;
}

// The socket made for an earlier copy of this SYN, if any.
UTPSocket* findAccepted(UTPContext* ctx, const PackedSockAddr& addr, uint32_t id) {
    // Only an accepted socket sends with its seed; one made by UTP_Connect sends with the seed
    // plus one.
    for (UTPSocket* s : ctx->sockets)
        if (s->addr == addr && s->conn_seed == id && s->conn_id_send == id && s->state != CS_IDLE &&
            s->state != CS_SYN_SENT)
            return s;
    return nullptr;
}

void gotReset(UTPSocket* s, size_t len) {
    // Without an owner nobody would call UTP_Close, so the socket goes straight to CS_DESTROY.
    if (s->userdata == nullptr) {
        s->state = CS_DESTROY;
        return;
    }
    const bool connecting = s->state == CS_SYN_SENT;
    s->state = s->state == CS_FIN_SENT ? CS_DESTROY : CS_RESET;
    s->func.on_overhead(s->userdata, false, len + udpOverhead(s), close_overhead);
    s->func.on_error(s->userdata, connecting ? ECONNREFUSED : ECONNRESET);
}

void acceptSyn(UTPContext* ctx, UTPGotIncomingConnection* incoming_proc, SendToProc* proc,
               void* userdata, const PackedSockAddr& addr, const UTPPacket& p, const byte* buf,
               size_t len) {
    // A SYN sent again (our answer was lost) is answered from the socket it made.
    if (UTPSocket* s = findAccepted(ctx, addr, p.h.connid)) {
        if (s->state == CS_CONNECTED || s->state == CS_CONNECTED_FULL)
            sendAck(s, true);
        return;
    }
    UTPSocket* s = newSocket(ctx, proc, userdata, addr);
    s->ack_nr = p.h.seq_nr;
    s->conn_seed = p.h.connid;
    // The reverse of UTP_Connect: we send on the id the SYN names and receive on the next one. In
    // version 1 the ids have 16 bits, so 65535 is followed by 0.
    s->conn_id_recv = p.h.connid + 1;
    s->conn_id_send = p.h.connid;
    if (p.h.version == 1) {
        s->conn_id_recv &= 0xFFFF;
    }
    s->seq_nr = random16(ctx);
    // Early resends are judged by their distance from this number, so it has to start where seq_nr
    // does.
    s->fast_resend_seq_nr = s->seq_nr;
    if (p.h.version != s->version) {
        s->version = p.h.version;
        setVersionBuffers(s);
        s->max_window = packetSize(s);
    }
    s->state = CS_CONNECTED;
    processIncoming(s, buf, len, true);
    sendAck(s, true);
    incoming_proc(userdata, s);
    // The owner sets its callbacks inside incoming_proc, so the overhead of the SYN and of its
    // answer can be reported only now.
    if (s->userdata != nullptr) {
        s->func.on_overhead(s->userdata, false, len + udpOverhead(s), header_overhead);
        s->func.on_overhead(s->userdata, true,
                            headerSize(s) + 2 + UTP_EXT_BITS_LEN + udpOverhead(s), ack_overhead);
    }
}

void answerUnknown(UTPContext* ctx, SendToProc* proc, void* userdata, const PackedSockAddr& addr,
                   const UTPPacket& p) {
    for (RST_Info& r : ctx->rst_info) {
        // The same packet again only renews the entry. A peer that keeps repeating it gets no
        // second reset until it has paused for 10 s.
        if (r.connid == p.h.connid && r.addr == addr && r.ack_nr == p.h.seq_nr) {
            r.timestamp = ctx->current_ms;
            return;
        }
    }
    // With 1001 entries no further resets are sent until some expire.
    if (ctx->rst_info.size() > kMaxRstInfo)
        return;
    ctx->rst_info.push_back({addr, p.h.connid, ctx->current_ms, p.h.seq_nr});
    sendRst(ctx, proc, userdata, addr, p.h.version, p.h.connid, p.h.seq_nr, random16(ctx));
}

void expireResets(UTPContext* ctx) {
    auto& v = ctx->rst_info;
    for (size_t i = 0; i < v.size();) {
        if (ctx->current_ms - v[i].timestamp >= kRstExpiryMs) {
            // The last entry moves here, so i stays put and that entry is looked at next.
            v[i] = v.back();
            v.pop_back();
        } else {
            ++i;
        }
    }
    v.shrink_to_fit();
}

}  // namespace

// ---- interface ---------------------------------------------------------------------------------

UTPContext* UTP_ContextNew() {
    auto* ctx = new UTPContext;
    ctx->refresh();
    return ctx;
}

void UTP_ContextFree(UTPContext* ctx) {
    if (ctx == nullptr)
        return;
    ctx->refresh();
    while (!ctx->sockets.empty()) {
        UTPSocket* s = ctx->sockets.back();
        // A peer that still holds the connection drops it now rather than at its time-out
        // (and takes a new connection from our address and port meanwhile).
        if (s->state != CS_IDLE && s->state != CS_RESET && s->state != CS_DESTROY)
            sendRst(ctx, s->send_to_proc, s->send_to_userdata, s->addr, s->version, s->conn_id_send,
                    s->ack_nr, s->seq_nr);
        freeSocket(s);
    }
    delete ctx;
}

void UTP_SetClock(UTPContext* ctx, UTPClockProc* clock, void* arg) {
    // Times stored in existing sockets came from the previous clock and do not compare with the
    // new one, so the clock belongs before the first socket.
    ctx->clock = clock != nullptr ? clock : systemClock;
    ctx->clock_arg = arg;
    ctx->refresh();
}

void UTP_SetRandom(UTPContext* ctx, UTPRandomProc* random) {
    ctx->random = random != nullptr ? random : strongRandom;
}

size_t UTP_SocketCount(const UTPContext* ctx) {
    return ctx->sockets.size();
}

UTPSocket* UTP_Create(UTPContext* ctx, SendToProc* send_to_proc, void* send_to_userdata,
                      const sockaddr* addr, socklen_t addrlen) {
    PackedSockAddr packed;
    if (!packAddress(addr, addrlen, &packed))
        return nullptr;
    return newSocket(ctx, send_to_proc, send_to_userdata, packed);
}

void UTP_SetCallbacks(UTPSocket* s, UTPFunctionTable* funcs, void* userdata) {
    // The table is copied, so the caller's need not stay alive; a null one gives callbacks that do
    // nothing.
    s->func = funcs != nullptr ? *funcs : kNoCallbacks;
    s->userdata = userdata;
}

bool UTP_SetSockopt(UTPSocket* s, int opt, int val) {
    switch (opt) {
        case SO_SNDBUF:
            s->opt_sndbuf = val > 0 ? static_cast<size_t>(val) : 0;
            return true;
        case SO_RCVBUF:
            s->opt_rcvbuf = val > 0 ? static_cast<size_t>(val) : 0;
            return true;
        case SO_UTPVERSION:
            // Version decides header size, id width and buffer sizes, so it is fixed once the
            // socket leaves CS_IDLE.
            if (s->state != CS_IDLE || (val != 0 && val != 1))
                return false;
            if (val != s->version) {
                s->version = static_cast<uint8_t>(val);
                setVersionBuffers(s);
                s->max_window = packetSize(s);
            }
            return true;
        default:
            return false;
    }
}

void UTP_Connect(UTPSocket* s) {
    UTPContext* ctx = s->ctx;
    ctx->refresh();
    s->state = CS_SYN_SENT;
    s->retransmit_timeout = 3000;
    s->rto_timeout = nowMs(s) + s->retransmit_timeout;
    s->last_rcv_win = rcvWindow(s);
    s->conn_seed = ctx->random32();
    if (s->version == 1)
        s->conn_seed &= 0xFFFF;
    // We receive on the seed and send on the next number, which lets the peer derive both from the
    // single id in the SYN.
    s->conn_id_recv = s->conn_seed;
    s->conn_id_send = s->conn_seed + 1;
    if (s->version == 1)
        s->conn_id_send &= 0xFFFF;
    s->seq_nr = random16(ctx);
    s->fast_resend_seq_nr = s->seq_nr;

    auto* pkt = new OutgoingPacket;
    UTPHeader h = headerFor(s, ST_SYN, static_cast<uint32_t>(s->last_rcv_win));
    // Unlike later packets, the SYN carries the id we receive on.
    h.connid = s->conn_id_recv;
    h.ack_nr = 0;
    h.ext = UTP_EXT_BITS;
    size_t len = utp_headerWrite(pkt->data, &h);
    pkt->data[len++] = 0;
    pkt->data[len++] = UTP_EXT_BITS_LEN;
    memset(pkt->data + len, 0, UTP_EXT_BITS_LEN);
    len += UTP_EXT_BITS_LEN;
    pkt->length = len;
    pkt->payload = 0;
    pkt->time_sent = 0;
    pkt->times_sent = 0;
    pkt->need_resend = false;
    s->outbuf.ensureSize(s->seq_nr, s->cur_window_packets);
    s->outbuf.put(s->seq_nr, pkt);
    ++s->seq_nr;
    ++s->cur_window_packets;
    // The state set above makes sendPacket report this as connect_overhead.
    sendPacket(s, pkt);
}

bool UTP_IsIncomingUTP(UTPContext* ctx, UTPGotIncomingConnection* incoming_proc,
                       SendToProc* send_to_proc, void* send_to_userdata, const byte* buffer,
                       size_t len, const sockaddr* to, socklen_t tolen) {
    PackedSockAddr addr;
    // False tells the caller that this is not uTP. Past this point the result is true even when
    // the packet is dropped.
    if (utp_packetVersion(buffer, len) < 0 || !packAddress(to, tolen, &addr))
        return false;
    ctx->refresh();
    UTPPacket p;
    // Garbage (an invalid type or a broken extension chain) gets no answer at all.
    if (!utp_packetRead(buffer, len, &p))
        return true;
    const uint32_t id = p.h.connid;
    if (UTPSocket* s = findSocket(ctx, addr, id, p.h.type)) {
        if (p.h.type == ST_RESET) {
            gotReset(s, len);
            return true;
        }
        const size_t delivered = processIncoming(s, buffer, len, false);
        // userdata is read after processing, since callbacks may have changed it. What was not
        // taken as payload counts as overhead, so a duplicate counts in full.
        if (s->userdata != nullptr)
            s->func.on_overhead(s->userdata, false, len + udpOverhead(s) - delivered,
                                header_overhead);
        return true;
    }
    // A reset for an unknown connection gets no answer, or two ends could keep resetting each
    // other.
    if (p.h.type == ST_RESET)
        return true;
    if (p.h.type == ST_SYN) {
        if (incoming_proc != nullptr)
            acceptSyn(ctx, incoming_proc, send_to_proc, send_to_userdata, addr, p, buffer, len);
        return true;
    }
    answerUnknown(ctx, send_to_proc, send_to_userdata, addr, p);
    return true;
}

bool UTP_HandleICMP(UTPContext* ctx, const byte* buffer, size_t len, const sockaddr* to,
                    socklen_t tolen) {
    PackedSockAddr addr;
    if (len < UTP_HEADER_V0 || !packAddress(to, tolen, &addr))
        return false;
    ctx->refresh();
    UTPPacket p;
    if (!utp_packetRead(buffer, len, &p))
        return false;
    for (UTPSocket* s : ctx->sockets) {
        if (!(s->addr == addr) || s->conn_id_recv != p.h.connid)
            continue;
        // An idle socket sent nothing; one already ended is told nothing twice.
        if (s->state == CS_IDLE || s->state == CS_RESET || s->state == CS_DESTROY)
            return true;
        // A refused SYN is a refused connection, as a reset answering it is.
        const int error = s->state == CS_SYN_SENT ? ECONNREFUSED : ECONNRESET;
        // With an owner that has not closed yet, the socket waits in CS_RESET; otherwise
        // UTP_CheckTimeouts may free it.
        s->state = s->userdata != nullptr && s->state != CS_FIN_SENT ? CS_RESET : CS_DESTROY;
        if (s->userdata != nullptr)
            s->func.on_error(s->userdata, error);
        return true;
    }
    return false;
}

bool UTP_Write(UTPSocket* s, size_t bytes) {
    s->ctx->refresh();
    if (s->state != CS_CONNECTED)
        return false;
    updateSendQuota(s);
    const size_t psize = packetSize(s);
    size_t num = std::min(bytes, psize);
    // Also asked when num has reached 0, so false means that the window is full, not that bytes
    // were left over. The owner learns from on_write what was taken and waits for
    // UTP_STATE_WRITABLE.
    while (isWritable(s, num)) {
        if (num == 0)
            return true;
        bytes -= num;
        writeOutgoingPacket(s, num, ST_DATA);
        num = std::min(bytes, psize);
    }
    s->state = CS_CONNECTED_FULL;
    return false;
}

void UTP_RBDrained(UTPSocket* s) {
    s->ctx->refresh();
    const size_t window = rcvWindow(s);
    if (window == 0 || window <= s->last_rcv_win)
        return;
    // A peer last told 0 has stopped sending and is told at once; growth of an open window can
    // wait up to 100 ms for another packet to carry it.
    if (s->last_rcv_win == 0)
        sendAck(s, false);
    else
        scheduleAck(s, kDelayedAckMs);
}

void UTP_CheckTimeouts(UTPContext* ctx) {
    ctx->refresh();
    expireResets(ctx);
    // Uses an index because callbacks may add sockets, which can move the vector's storage.
    for (size_t i = 0; i < ctx->sockets.size();) {
        UTPSocket* s = ctx->sockets[i];
        checkTimeouts(s);
        if (s->state == CS_DESTROY)
            freeSocket(s);  // the last socket moves into slot i
        else
            ++i;
    }
}

void UTP_Close(UTPSocket* s) {
    s->ctx->refresh();
    // Only begins the ending: the owner keeps getting callbacks until UTP_STATE_DESTROYING, so its
    // userdata has to live until then.
    switch (s->state) {
        case CS_CONNECTED:
        case CS_CONNECTED_FULL:
            s->state = CS_FIN_SENT;
            writeOutgoingPacket(s, 0, ST_FIN);
            break;
        case CS_SYN_SENT:
            s->rto_timeout = nowMs(s) + std::min<uint32_t>(s->rto * 2, 60);
            s->state = CS_DESTROY_DELAY;
            break;
        case CS_GOT_FIN:
            // The linger time set when the ST_FIN was reached goes on running.
            s->state = CS_DESTROY_DELAY;
            break;
        default:
            s->state = CS_DESTROY;
            break;
    }
}

void UTP_GetPeerName(UTPSocket* s, sockaddr* addr, socklen_t* addrlen) {
    sockaddr_storage sa;
    // Copies no more than the caller has room for and reports the length copied.
    const socklen_t len = std::min(unpackAddress(s->addr, &sa), *addrlen);
    memcpy(addr, &sa, len);
    *addrlen = len;
}

void UTP_GetDelays(UTPSocket* s, int32_t* ours, uint32_t* theirs, uint32_t* age) {
    if (ours != nullptr)
        *ours = static_cast<int32_t>(s->our_hist.value());
    if (theirs != nullptr)
        *theirs = s->their_hist.value();
    // Before the first measurement last_measured_delay lies in the future, so the age comes out at
    // more than two billion ms.
    if (age != nullptr)
        *age = nowMs(s) - s->last_measured_delay;
}

size_t UTP_GetPacketSize(UTPSocket* s) {
    return packetSize(s);
}

void UTP_GetGlobalStats(UTPContext* ctx, UTPGlobalStats* stats) {
    *stats = ctx->stats;
}

void UTP_GetSocketInfo(UTPSocket* s, UTPSocketInfo* info) {
    *info = UTPSocketInfo{};
    info->state = s->state;
    info->rtt = s->rtt;
    info->rtt_var = s->rtt_var;
    info->rto = s->rto;
    info->retransmit_timeout = s->retransmit_timeout;
    info->max_window = s->max_window;
    info->cur_window = s->cur_window;
    info->max_window_user = s->max_window_user;
    info->seq_nr = s->seq_nr;
    info->ack_nr = s->ack_nr;
    info->cur_window_packets = s->cur_window_packets;
    info->reorder_count = s->reorder_count;
    info->conn_id_recv = s->conn_id_recv;
    info->conn_id_send = s->conn_id_send;
    info->duplicate_ack = s->duplicate_ack;
}

uint64_t UTP_GetMicroseconds() {
    // Shared by all contexts and kept without a lock, so calls have to come from one thread.
    static uint64_t offset = 0;
    static uint64_t previous = 0;
    timespec ts{};
    uint64_t now = 0;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
        now = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    } else {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        now = static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec);
    }
    now += offset;
    // Never backwards: a clock that steps back is held at the last value.
    if (now < previous) {
        // The offset stays, so time goes on from the held value: after a step back of 5 s, later
        // readings are the clock plus 5 s.
        offset += previous - now;
        now = previous;
    }
    previous = now;
    return now;
}

uint32_t UTP_GetMilliseconds() {
    // Reads the system's clock, not one set with UTP_SetClock.
    return static_cast<uint32_t>(UTP_GetMicroseconds() / 1000);
}

uint16_t UTP_GetUDPMTU(const sockaddr* remote, socklen_t /*len*/) {
    // The size of a whole datagram including the uTP header, unlike packetSize; a null remote
    // counts as IPv4.
    return remote != nullptr && remote->sa_family == AF_INET6 ? 1272 : 1402;
}

uint16_t UTP_GetUDPOverhead(const sockaddr* remote, socklen_t /*len*/) {
    // The same figures as in udpOverhead, with which they have to agree.
    return remote != nullptr && remote->sa_family == AF_INET6 ? 76 : 28;
}
