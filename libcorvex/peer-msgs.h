#pragma once
// The peer wire protocol on one connection whose handshake succeeded: the messages of the base
// protocol with the Fast extension and the DHT port message. It parses what the peer sends with a
// small state machine (checking each message's length against its id before buffering it),
// keeps the queue of blocks the peer asked us for, batches our protocol messages by urgency,
// fills the connection's output with piece data as the bandwidth allows, and reports what
// matters to the peer manager as events. Of the extension protocol it speaks the extended
// handshake, the metadata messages of magnet links (fetching ours, serving theirs) and peer
// exchange. Runs on the event thread under the session lock.
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "libcorvex/completion.h"
#include "libcorvex/net.h"

struct cx_peer;
struct cx_torrent;
struct cx_bitfield;

enum {
    BT_CHOKE = 0,
    BT_UNCHOKE = 1,
    BT_INTERESTED = 2,
    BT_NOT_INTERESTED = 3,
    BT_HAVE = 4,
    BT_BITFIELD = 5,
    BT_REQUEST = 6,
    BT_PIECE = 7,
    BT_CANCEL = 8,
    BT_PORT = 9,
    BT_FEXT_SUGGEST = 13,
    BT_FEXT_HAVE_ALL = 14,
    BT_FEXT_HAVE_NONE = 15,
    BT_FEXT_REJECT = 16,
    BT_FEXT_ALLOWED_FAST = 17,
    BT_LTEP = 20
};

enum {
    MAX_BLOCK_SIZE_BYTES = 16384,
    // The size of the queue of the peer's requests we keep, and the "reqq" we announce.
    REQQ = 512,
    METADATA_REQQ = 64,
    MIN_CHOKE_PERIOD_SEC = 10,
    KEEPALIVE_INTERVAL_SECS = 100,
    IMMEDIATE_PRIORITY_INTERVAL_SECS = 0,
    HIGH_PRIORITY_INTERVAL_SECS = 2,
    LOW_PRIORITY_INTERVAL_SECS = 10,
    MAX_PREFETCHED_BLOCKS = 12,
    // Protocol output the peer may leave unread before it is dropped.
    MAX_UNREAD_PROTOCOL_BYTES = 1 << 20
};

typedef enum {
    CX_PEER_CLIENT_GOT_BLOCK = 0,
    CX_PEER_CLIENT_GOT_CHOKE = 1,
    CX_PEER_CLIENT_GOT_DATA = 2,
    CX_PEER_CLIENT_GOT_ALLOWED_FAST = 3,
    CX_PEER_CLIENT_GOT_SUGGEST = 4,
    CX_PEER_CLIENT_GOT_PORT = 5,
    CX_PEER_CLIENT_GOT_REJ = 6,
    CX_PEER_CLIENT_GOT_BITFIELD = 7,
    CX_PEER_CLIENT_GOT_HAVE = 8,
    CX_PEER_CLIENT_GOT_HAVE_ALL = 9,
    CX_PEER_CLIENT_GOT_HAVE_NONE = 10,
    CX_PEER_PEER_GOT_DATA = 11,
    CX_PEER_ERROR = 12
} PeerEventType;

// What the wire reports to the peer manager. For the three have-set events, bitfield is the
// peer's new have-set: the manager takes the old one out of its counts and installs it.
typedef struct cx_peer_event {
    PeerEventType eventType;
    uint32_t pieceIndex;
    const struct cx_bitfield* bitfield;
    uint32_t offset;
    uint32_t length;
    int err;  // an errno value
    bool wasPieceData;
    cx_port port;
} cx_peer_event;

typedef void (*cx_peer_callback)(struct cx_peer* peer, const cx_peer_event* event, void* user_data);

typedef struct cx_peermsgs cx_peermsgs;

// Starts the conversation on the peer's connection: installs the reader, queues what we have.
cx_peermsgs* cx_peerMsgsNew(struct cx_torrent* tor, struct cx_peer* peer, cx_peer_callback callback,
                            void* user_data);
// Nothing for NULL.
void cx_peerMsgsFree(cx_peermsgs* msgs);
// Updates our requests and fills the connection's output; nothing for NULL.
void cx_peerMsgsPulse(cx_peermsgs* msgs);
// Chokes or unchokes the peer, unless its choke state changed less than 10 seconds ago.
void cx_peerMsgsSetChoke(cx_peermsgs* msgs, bool choke);
// Tells the peer when our interest changes.
void cx_peerMsgsSetInterested(cx_peermsgs* msgs, bool interested);
void cx_peerMsgsHave(cx_peermsgs* msgs, uint32_t piece);
void cx_peerMsgsCancel(cx_peermsgs* msgs, cx_block_index_t block);
// Whether the block is arriving right now.
bool cx_peerMsgsIsReadingBlock(const cx_peermsgs* msgs, cx_block_index_t block);
// The peer's announced request queue size (0 unknown), and how many requests we want out to it.
int64_t cx_peerMsgsGetReqq(const cx_peermsgs* msgs);
int cx_peerMsgsGetDesiredRequestCount(const cx_peermsgs* msgs);
