#pragma once
// Two uTP contexts joined by a simulated link with a virtual clock: datagrams are delayed,
// dropped, duplicated and reordered by a seeded random source, so every run is the same.
#include <netinet/in.h>
#include <stdint.h>

#include <queue>
#include <random>
#include <vector>

#include "libcorvex/libutp/utp.h"

namespace utptest {

struct LinkShape {
    double loss = 0;       // share of datagrams dropped
    double duplicate = 0;  // share sent twice
    double reorder = 0;    // share held back by up to reorder_us
    uint64_t delay_us = 10000;
    uint64_t reorder_us = 15000;
};

// One end: its context, its socket and the stream it sends and checks.
struct End {
    UTPContext* ctx = nullptr;
    UTPSocket* sock = nullptr;
    sockaddr_in addr{};
    struct Harness* h = nullptr;
    int index = 0;
    uint64_t to_send = 0;  // bytes of the pattern to send
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t mismatches = 0;
    bool connected = false;
    bool eof = false;
    bool closed = false;
    bool hold_open = false;  // no close once everything is through
    bool destroyed = false;
    int error = 0;
    int writable_reports = 0;
};

struct Datagram {
    uint64_t at;
    uint64_t order;
    int to;
    std::vector<uint8_t> bytes;
};

struct Later {
    bool operator()(const Datagram& a, const Datagram& b) const {
        return a.at != b.at ? a.at > b.at : a.order > b.order;
    }
};

struct Harness {
    uint64_t now_us;
    LinkShape shape;
    std::mt19937_64 rng;
    End ends[2];
    std::priority_queue<Datagram, std::vector<Datagram>, Later> wire;
    uint64_t order = 0;
    uint64_t next_tick;
    uint64_t datagrams = 0;
    // Every datagram sent, when set (for golden-byte checks).
    std::vector<std::vector<uint8_t>>* capture = nullptr;

    Harness(const LinkShape& shape, uint64_t start_us, uint64_t seed);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // End 0 connects to end 1, which accepts.
    void connect();
    // Runs until done() holds or the virtual deadline passes; false on the deadline.
    template <class Done>
    bool runUntil(Done done, uint64_t max_us) {
        const uint64_t deadline = now_us + max_us;
        while (!done()) {
            if (now_us >= deadline)
                return false;
            step();
        }
        return true;
    }
    void step();
    void pump();
};

// The byte at position i of the stream that end sends.
uint8_t patternByte(int end, uint64_t i);

}  // namespace utptest
