#pragma once
// A stand-in peer connection for the allocator: a stream of piece data (endless unless the test
// says otherwise) that moves as much as its bandwidth node allows, on a clock the test drives.
#include <stdint.h>

#include <vector>

#include "libcorvex/bandwidth.h"

struct cx_peerIo {
    cx_bandwidth bandwidth;
    int refCount = 1;
    cx_priority_t priority = CX_PRI_NORMAL;
    bool enabled[2] = {false, false};
    uint64_t moved[2] = {0, 0};
    uint64_t pending[2] = {UINT64_MAX, UINT64_MAX};  // bytes waiting to move; endless by default
    uint64_t protocolQueued = 0;                     // protocol bytes waiting ahead of piece data
    const uint64_t* clock = nullptr;
    std::vector<cx_peerIo*>* visits = nullptr;  // where allocation order is recorded
};

extern const cx_peerIoOps fakePeerIoOps;

// Moves up to limit bytes the node allows in dir, books them as piece data; the bytes moved.
size_t fakeFlush(cx_peerIo* io, cx_direction dir, size_t limit);
