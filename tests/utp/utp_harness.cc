/*
 * Runs two uTP contexts against each other in one thread on virtual time. Each datagram a context
 * sends passes through the link, which may drop, double or delay it, and then waits in a queue
 * ordered by arrival time. step() moves the clock to the next arrival or timer tick, hands over
 * what is due, runs the timers when a tick is reached and lets pump() write and close. The
 * callbacks check received bytes against the sender's pattern by stream position, so no payload is
 * kept for comparison.
 */
#include "utp_harness.h"

#include <arpa/inet.h>
#include <string.h>

namespace utptest {

namespace {

constexpr uint64_t kTickUs = 50000;

uint64_t clockOf(void* arg) {
    return static_cast<Harness*>(arg)->now_us;
}

void onRead(void* u, const byte* bytes, size_t count) {
    End* e = static_cast<End*>(u);
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != patternByte(1 - e->index, e->received + i))
            ++e->mismatches;
    // Advanced only after the loop, which needs the old count as the stream position of bytes[0].
    e->received += count;
}

void onWrite(void* u, byte* bytes, size_t count) {
    End* e = static_cast<End*>(u);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = patternByte(e->index, e->sent + i);
    e->sent += count;
}

size_t rbSize(void*) {
    return 0;
}

void onState(void* u, int state) {
    End* e = static_cast<End*>(u);
    switch (state) {
        case UTP_STATE_CONNECT:
            e->connected = true;
            break;
        case UTP_STATE_WRITABLE:
            ++e->writable_reports;
            break;
        case UTP_STATE_EOF:
            e->eof = true;
            break;
        case UTP_STATE_DESTROYING:
            e->destroyed = true;
            // The socket is going away; pump() skips an end without one.
            e->sock = nullptr;
            break;
        default:
            break;
    }
}

void onError(void* u, int code) {
    static_cast<End*>(u)->error = code;
}

void onOverhead(void*, bool, size_t, int) {}

UTPFunctionTable kTable = {onRead, onWrite, rbSize, onState, onError, onOverhead};

void sendTo(void* u, const byte* buf, size_t len, const sockaddr*, socklen_t) {
    End* from = static_cast<End*>(u);
    Harness* h = from->h;
    ++h->datagrams;
    // Captured before the loss draw, so indexes into the capture count dropped datagrams too, and
    // a duplicated one appears once.
    if (h->capture != nullptr)
        h->capture->emplace_back(buf, buf + len);
    std::uniform_real_distribution<double> chance(0, 1);
    if (chance(h->rng) < h->shape.loss)
        return;
    const int copies = chance(h->rng) < h->shape.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
        uint64_t at = h->now_us + h->shape.delay_us;
        if (chance(h->rng) < h->shape.reorder)
            at += std::uniform_int_distribution<uint64_t>(1, h->shape.reorder_us)(h->rng);
        // order breaks ties, so datagrams due at the same microsecond arrive in the order they
        // were sent.
        h->wire.push({at, h->order++, 1 - from->index, std::vector<uint8_t>(buf, buf + len)});
    }
}

void incoming(void* u, UTPSocket* s) {
    End* e = static_cast<End*>(u);
    e->sock = s;
    e->connected = true;
    UTP_SetCallbacks(s, &kTable, e);
}

}  // namespace

uint8_t patternByte(int end, uint64_t i) {
    const uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(end) * 77;
    return static_cast<uint8_t>(x >> 56 ^ x >> 23);
}

Harness::Harness(const LinkShape& s, uint64_t start_us, uint64_t seed)
    : now_us(start_us), shape(s), rng(seed), next_tick(start_us + kTickUs) {
    for (int i = 0; i < 2; ++i) {
        End& e = ends[i];
        e.h = this;
        e.index = i;
        e.ctx = UTP_ContextNew();
        UTP_SetClock(e.ctx, clockOf, this);
        e.addr.sin_family = AF_INET;
        e.addr.sin_port = htons(static_cast<uint16_t>(51000 + i));
        inet_pton(AF_INET, i == 0 ? "198.18.0.1" : "198.18.0.2", &e.addr.sin_addr);
    }
}

Harness::~Harness() {
    for (End& e : ends)
        UTP_ContextFree(e.ctx);
}

void Harness::connect() {
    End& a = ends[0];
    a.sock = UTP_Create(a.ctx, sendTo, &a, reinterpret_cast<const sockaddr*>(&ends[1].addr),
                        sizeof(sockaddr_in));
    UTP_SetCallbacks(a.sock, &kTable, &a);
    UTP_Connect(a.sock);
}

void Harness::pump() {
    for (End& e : ends) {
        if (e.sock == nullptr || !e.connected || e.closed)
            continue;
        if (e.sent < e.to_send)
            UTP_Write(e.sock, e.to_send - e.sent);
        const End& other = ends[1 - e.index];
        // An end closes only when both directions are through. sock is tested again because a
        // callback during UTP_Write can clear it.
        if (!e.hold_open && e.sent == e.to_send && e.received == other.to_send &&
            e.sock != nullptr) {
            e.closed = true;
            UTP_Close(e.sock);
        }
    }
}

void Harness::step() {
    uint64_t next = next_tick;
    if (!wire.empty() && wire.top().at < next)
        next = wire.top().at;
    if (next > now_us)
        now_us = next;
    while (!wire.empty() && wire.top().at <= now_us) {
        // Copied before the delivery, since an answer sent from within it pushes onto the wire and
        // would invalidate a reference to the top.
        Datagram d = wire.top();
        wire.pop();
        End& to = ends[d.to];
        const End& from = ends[1 - d.to];
        UTP_IsIncomingUTP(to.ctx, incoming, sendTo, &to, d.bytes.data(), d.bytes.size(),
                          reinterpret_cast<const sockaddr*>(&from.addr), sizeof(sockaddr_in));
    }
    // Due datagrams go first, so an acknowledgement arriving exactly on a tick counts before the
    // timers run.
    if (now_us >= next_tick) {
        for (End& e : ends)
            UTP_CheckTimeouts(e.ctx);
        next_tick += kTickUs;
    }
    pump();
}

}  // namespace utptest
