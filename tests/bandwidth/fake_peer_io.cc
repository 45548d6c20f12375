/*
 * Implements the operations the bandwidth allocator calls on a peer, with counters in place of a
 * socket. Moved bytes are first clamped by the peer's node and then booked on it, so later clamps
 * see them.
 */
#include "fake_peer_io.h"

#include <algorithm>

namespace {

void ref(cx_peerIo* io) {
    ++io->refCount;
}

void unref(cx_peerIo* io) {
    --io->refCount;
}

void flushProtocol(cx_peerIo* io) {
    if (io->protocolQueued > 0) {
        cx_bandwidthUsed(&io->bandwidth, CX_UP, io->protocolQueued, false, *io->clock);
        io->protocolQueued = 0;
    }
}

void setEnabled(cx_peerIo* io, cx_direction dir, bool on) {
    io->enabled[dir] = on;
}

void setPriority(cx_peerIo* io, cx_priority_t priority) {
    io->priority = priority;
    if (io->visits != nullptr)
        io->visits->push_back(io);
}

cx_bandwidth* bandwidthOf(cx_peerIo* io) {
    return &io->bandwidth;
}

}  // namespace

size_t fakeFlush(cx_peerIo* io, cx_direction dir, size_t limit) {
    // The cap of 1 << 30 keeps the cast lossless when both limit and pending are huge, as with
    // endless pending.
    const auto want =
        static_cast<unsigned int>(std::min<uint64_t>({limit, io->pending[dir], uint64_t{1} << 30}));
    const unsigned int n = cx_bandwidthClamp(&io->bandwidth, dir, want);
    if (n > 0) {
        cx_bandwidthUsed(&io->bandwidth, dir, n, true, *io->clock);
        io->moved[dir] += n;
        if (io->pending[dir] != UINT64_MAX)
            io->pending[dir] -= n;
    }
    return n;
}

// The initialisers are positional and must follow the member order of cx_peerIoOps.
const cx_peerIoOps fakePeerIoOps = {ref,        unref,       flushProtocol, fakeFlush,
                                    setEnabled, setPriority, bandwidthOf};
