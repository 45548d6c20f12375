// Fuzzes the uTP packet reader and the layer behind it: the input is a run of datagrams (each
// a length byte and that many bytes) offered, 20 ms apart, to a context that has just accepted
// a connection, whose id the datagrams may carry. A read packet's parts stay inside it.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libcorvex/libutp/utp-packet.h"
#include "libcorvex/libutp/utp.h"

namespace {

uint64_t g_now = 1000000;

uint64_t clock(void*) {
    return g_now;
}

void fixedRandom(void* buf, size_t len) {
    for (size_t i = 0; i < len; ++i)
        static_cast<uint8_t*>(buf)[i] = static_cast<uint8_t>(0x40 + i);
}

void sendNothing(void*, const byte*, size_t, const sockaddr*, socklen_t) {}

void accept(void*, UTPSocket*) {}

void checkRead(const uint8_t* data, size_t size) {
    UTPPacket p;
    if (!utp_packetRead(data, size, &p))
        return;
    const uint8_t* end = data + size;
    if (p.payload < data || p.payload + p.payload_len != end)
        abort();
    if (p.sack != nullptr && (p.sack < data || p.sack + p.sack_len > end))
        abort();
    if (p.ext_bits != nullptr && p.ext_bits + UTP_EXT_BITS_LEN > end)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkRead(data, size);
    g_now = 1000000;
    UTPContext* ctx = UTP_ContextNew();
    UTP_SetClock(ctx, clock, nullptr);
    UTP_SetRandom(ctx, fixedRandom);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(6881);
    peer.sin_addr.s_addr = htonl(0xC6120009);
    // A SYN of id 0x0100 from seq 1: the connection receives on id 0x0101.
    const uint8_t syn[] = {0x41, 2, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0,
                           0,    0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    UTP_IsIncomingUTP(ctx, accept, sendNothing, nullptr, syn, sizeof(syn),
                      reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
    size_t pos = 0;
    while (pos < size) {
        const size_t len = std::min<size_t>(data[pos], size - pos - 1);
        std::vector<uint8_t> datagram(data + pos + 1, data + pos + 1 + len);
        pos += 1 + len;
        UTP_IsIncomingUTP(ctx, accept, sendNothing, nullptr, datagram.data(), datagram.size(),
                          reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
        g_now += 20000;
        UTP_CheckTimeouts(ctx);
    }
    UTP_ContextFree(ctx);
    return 0;
}
