#pragma once
// Speed limits and speed measurement as a tree of bandwidth nodes: the session owns the root,
// each torrent a child of it, each peer connection a child of its torrent. Once per period the
// allocator hands every limited node its budget, lets the peer connections move data in small
// chunks (by priority, then in random round-robin), and switches their reading or writing on
// or off by whether budget is left. Every transfer is booked in the node and its ancestors.
#include <stddef.h>
#include <stdint.h>

#include "libcorvex/priority.h"
#include "libcorvex/ptrarray.h"

struct cx_session;
struct cx_peerIo;

typedef enum {
    CX_CLIENT_TO_PEER = 0,
    CX_UP = CX_CLIENT_TO_PEER,
    CX_PEER_TO_CLIENT = 1,
    CX_DOWN = CX_PEER_TO_CLIENT
} cx_direction;

enum {
    HISTORY_MSEC = 2000,  // window of a speed reading
    INTERVAL_MSEC = HISTORY_MSEC,
    GRANULARITY_MSEC = 200,  // width of one history slot
    HISTORY_SIZE = HISTORY_MSEC / GRANULARITY_MSEC,
    BANDWIDTH_MAGIC_NUMBER = 43143
};

// The speed history of one kind of traffic in one direction: a ring of 200 ms slots.
typedef struct bratecontrol {
    int newest;  // slot written last
    struct {
        uint64_t date;  // ms
        uint64_t size;  // bytes
    } transfers[HISTORY_SIZE];
    uint64_t cache_time;     // ms of the cached reading; 0 when there is none
    unsigned int cache_val;  // bytes per second
} bratecontrol;

// One direction of a node.
typedef struct cx_band {
    bool isLimited;
    bool honorParentLimits;
    unsigned int bytesLeft;  // budget left in this period
    unsigned int desiredSpeed_Bps;
    bratecontrol raw;    // all traffic
    bratecontrol piece;  // piece data only
} cx_band;

// One node, embedded in its owner; the tree does not own its nodes.
typedef struct cx_bandwidth {
    cx_band band[2];  // by cx_direction
    struct cx_bandwidth* parent;
    cx_priority_t priority;
    int magicNumber;
    unsigned int uniqueKey;  // orders a parent's children
    struct cx_session* session;
    cx_ptrArray children;    // sorted by uniqueKey
    struct cx_peerIo* peer;  // the connection served by this node, or NULL
} cx_bandwidth;

// What the allocator does with a peer connection; the peer I/O module provides it.
typedef struct cx_peerIoOps {
    void (*ref)(struct cx_peerIo* io);
    void (*unref)(struct cx_peerIo* io);
    void (*flushOutgoingProtocolMsgs)(struct cx_peerIo* io);
    // Reads (down) or writes (up) at most limit bytes now; the bytes moved.
    size_t (*flush)(struct cx_peerIo* io, cx_direction dir, size_t limit);
    void (*setEnabled)(struct cx_peerIo* io, cx_direction dir, bool on);
    void (*setPriority)(struct cx_peerIo* io, cx_priority_t priority);
    cx_bandwidth* (*bandwidth)(struct cx_peerIo* io);
} cx_peerIoOps;

// Installs the peer connection operations (NULL: no connection takes part in allocation).
void cx_bandwidthSetPeerIoOps(const cx_peerIoOps* ops);

// Unlimited in both directions, honouring the parent's limits, attached to parent (may be NULL).
void cx_bandwidthConstruct(cx_bandwidth* b, struct cx_session* session, cx_bandwidth* parent);
// Detaches the node, frees its child list (not the children) and fills it with 0xFF bytes.
void cx_bandwidthDestruct(cx_bandwidth* b);
bool cx_isBandwidth(const cx_bandwidth* b);
// Moves a valid node under another valid node, never under itself; NULL only detaches it.
void cx_bandwidthSetParent(cx_bandwidth* b, cx_bandwidth* parent);

static inline void cx_bandwidthSetPeer(cx_bandwidth* b, struct cx_peerIo* io) {
    b->peer = io;
}

// The setters return whether the value changed.
static inline bool cx_bandwidthSetDesiredSpeed_Bps(cx_bandwidth* b, cx_direction dir,
                                                   unsigned int Bps) {
    const bool changed = b->band[dir].desiredSpeed_Bps != Bps;
    b->band[dir].desiredSpeed_Bps = Bps;
    return changed;
}

static inline double cx_bandwidthGetDesiredSpeed_Bps(const cx_bandwidth* b, cx_direction dir) {
    return b->band[dir].desiredSpeed_Bps;
}

static inline bool cx_bandwidthSetLimited(cx_bandwidth* b, cx_direction dir, bool isLimited) {
    const bool changed = b->band[dir].isLimited != isLimited;
    b->band[dir].isLimited = isLimited;
    return changed;
}

static inline bool cx_bandwidthIsLimited(const cx_bandwidth* b, cx_direction dir) {
    return b->band[dir].isLimited;
}

static inline bool cx_bandwidthHonorParentLimits(cx_bandwidth* b, cx_direction dir, bool honor) {
    const bool changed = b->band[dir].honorParentLimits != honor;
    b->band[dir].honorParentLimits = honor;
    return changed;
}

static inline bool cx_bandwidthAreParentLimitsHonored(const cx_bandwidth* b, cx_direction dir) {
    return b->band[dir].honorParentLimits;
}

// One allocation period of period_msec over the tree below b.
void cx_bandwidthAllocate(cx_bandwidth* b, cx_direction dir, unsigned int period_msec);
// How many of byteCount bytes the node may move now (a NULL node: all of them).
unsigned int cx_bandwidthClamp(cx_bandwidth* b, cx_direction dir, unsigned int byteCount);
// Books a transfer at now_msec in the node and its ancestors.
void cx_bandwidthUsed(cx_bandwidth* b, cx_direction dir, size_t byteCount, bool isPieceData,
                      uint64_t now_msec);
// Bytes per second over the last HISTORY_MSEC; now 0 reads the clock.
unsigned int cx_bandwidthGetRawSpeed_Bps(cx_bandwidth* b, uint64_t now_msec, cx_direction dir);
unsigned int cx_bandwidthGetPieceSpeed_Bps(cx_bandwidth* b, uint64_t now_msec, cx_direction dir);

// Whether the connection's node would let at least one byte of 1024 through now.
bool cx_peerIoHasBandwidthLeft(struct cx_peerIo* io, cx_direction dir);
