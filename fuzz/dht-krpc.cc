// Fuzzes the DHT's message reader and the node behind it: a datagram read field by field, then
// handed to a running node as if from a lab address (the first byte picks IPv4 or IPv6). Every
// length read stays within its field and the datagram, and whatever the node answers is itself
// a message that reads back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libcorvex/dht/dht.h"
#include "libcorvex/dht/krpc.h"

namespace {

time_t fixedClock() {
    static time_t now = 2000000000;
    return ++now;  // a second a message: the rate limit refills and expiries come round
}

int checkAnswer(int, const void* buf, size_t len, int, const sockaddr*, socklen_t) {
    if (len > DHT_LARGE_MESSAGE)
        abort();
    std::vector<unsigned char> copy(static_cast<const unsigned char*>(buf),
                                    static_cast<const unsigned char*>(buf) + len);
    copy.push_back(0);
    dht_message m;
    if (parse_message(copy.data(), static_cast<int>(len), &m) < 0)
        abort();
    return static_cast<int>(len);
}

void startNode() {
    static bool started = false;
    if (started)
        return;
    started = true;
    dht_set_clock(fixedClock);
    dht_set_sender(checkAnswer);
    const unsigned char id[20] = {0x12, 0x34};
    dht_init(socket(AF_INET, SOCK_DGRAM, 0), socket(AF_INET6, SOCK_DGRAM, 0), id, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    startNode();
    const bool six = (data[0] & 1) != 0;
    std::vector<unsigned char> buf(data + 1, data + size);
    buf.push_back(0);
    const int len = static_cast<int>(size - 1);
    dht_message m;
    if (parse_message(buf.data(), len, &m) >= 0) {
        if (m.tid_len >= DHT_MAX_TID || m.token_len >= DHT_MAX_TOKEN ||
            m.nodes_len >= DHT_MAX_NODES || m.nodes6_len >= DHT_MAX_NODES6 ||
            m.values_len > DHT_MAX_VALUES || m.values6_len > DHT_MAX_VALUES ||
            m.values_len % 6 != 0 || m.values6_len % 18 != 0 || m.tid_len > len ||
            m.token_len > len || m.nodes_len > len)
            abort();
    }
    sockaddr_storage from{};
    int fromlen = 0;
    if (six) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&from);
        sin6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, "2001:db8::2", &sin6->sin6_addr);
        sin6->sin6_port = htons(6881);
        fromlen = sizeof(*sin6);
    } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&from);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, "198.18.0.2", &sin->sin_addr);
        sin->sin_port = htons(6881);
        fromlen = sizeof(*sin);
    }
    time_t tosleep = 0;
    if (len > 0)
        dht_periodic(buf.data(), static_cast<size_t>(len), reinterpret_cast<sockaddr*>(&from),
                     fromlen, &tosleep, nullptr, nullptr);
    return 0;
}
