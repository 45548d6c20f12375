#include "libcorvex/peer-msgs.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/buffer.h>
#include <string.h>

#include <algorithm>

#include "libcorvex/bencode.h"
#include "libcorvex/bitfield.h"
#include "libcorvex/cache.h"
#include "libcorvex/cx-dht.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-io.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "libcorvex/verify.h"

namespace {

enum : uint8_t {
    AWAITING_BT_LENGTH = 0,
    AWAITING_BT_ID = 1,
    AWAITING_BT_MESSAGE = 2,
    AWAITING_BT_PIECE = 3
};

// Every payload but a block's must fit the connection's input buffer.
constexpr uint32_t kMaxPayload = PEER_IO_READ_BUFFER_SIZE;
// Without metadata a HAVE may not name a piece beyond what the largest bitfield could hold.
constexpr uint32_t kMaxPieceIndexWithoutMetadata = kMaxPayload * 8;
constexpr int kMinDesiredRequests = 4;
constexpr int kRequestBufSecs = 10;
// A peer that announces no "reqq" still gets a bounded window: uncapped, a fast peer would hold
// every remaining block of the torrent (the others then idle through the end) and each top-up
// would walk hundreds of thousands of requests. 2000 blocks (31.25 MiB) is what libtorrent and
// rtorrent announce, far more than a round trip needs while blocks top the window up.
constexpr int kRequestsWithoutReqq = 2000;
// The extension handshake's message id.
constexpr uint8_t kLtepHandshake = 0;

struct peer_request {
    uint32_t index;
    uint32_t offset;
    uint32_t length;
};

bool sameRequest(const peer_request& a, const peer_request& b) {
    return a.index == b.index && a.offset == b.offset && a.length == b.length;
}

struct cx_incoming {
    uint8_t id = 0;
    uint32_t length = 0;
    peer_request blockReq{};  // length 0 while no block header is read
    bool blockIsWanted = false;
    evbuffer* block = nullptr;
};

}  // namespace

struct cx_peermsgs {
    int desiredRequestCount = 0;
    // The last top-up found fewer blocks than it asked for: the next one waits for a pulse.
    bool requestsStarved = false;
    int prefetchCount = 0;
    int8_t outMessagesBatchPeriod = LOW_PRIORITY_INTERVAL_SECS;
    uint8_t state = AWAITING_BT_LENGTH;
    size_t metadata_size_hint = 0;
    cx_peer* peer = nullptr;
    cx_torrent* torrent = nullptr;
    cx_peer_callback callback = nullptr;
    void* callbackData = nullptr;
    evbuffer* outMessages = nullptr;
    // The peer's requests, oldest first, in a ring; their number is pendingReqsToClient.
    peer_request peerAskedFor[REQQ] = {};
    int askedHead = 0;
    time_t outMessagesBatchedAt = 0;
    time_t clientSentAnythingAt = 0;
    cx_incoming incoming;
    int64_t reqq = 0;
};

namespace {

time_t nowSecs(const cx_peermsgs* msgs) {
    return cx_peerMgrTime(msgs->torrent->session);
}

// ---- events ------------------------------------------------------------------------------------

void publish(cx_peermsgs* msgs, const cx_peer_event& e) {
    if (msgs->callback != nullptr)
        msgs->callback(msgs->peer, &e, msgs->callbackData);
}

void publishError(cx_peermsgs* msgs, int err) {
    cx_peer_event e{};
    e.eventType = CX_PEER_ERROR;
    e.err = err;
    publish(msgs, e);
}

void publishPieceEvent(cx_peermsgs* msgs, PeerEventType type, uint32_t index, uint32_t offset = 0,
                       uint32_t length = 0) {
    cx_peer_event e{};
    e.eventType = type;
    e.pieceIndex = index;
    e.offset = offset;
    e.length = length;
    publish(msgs, e);
}

void publishData(cx_peermsgs* msgs, PeerEventType type, size_t length, bool wasPieceData) {
    cx_peer_event e{};
    e.eventType = type;
    e.length = static_cast<uint32_t>(length);
    e.wasPieceData = wasPieceData;
    publish(msgs, e);
}

void publishHaveSet(cx_peermsgs* msgs, PeerEventType type, const cx_bitfield* have) {
    cx_peer_event e{};
    e.eventType = type;
    e.bitfield = have;
    publish(msgs, e);
}

// ---- outgoing protocol messages ----------------------------------------------------------------

size_t protocolBacklog(cx_peermsgs* msgs) {
    cx_peerIo* io = msgs->peer->io;
    const size_t queued = evbuffer_get_length(io->outbuf) + evbuffer_get_length(msgs->outMessages);
    // Piece data is only queued while the output has room for it.
    const size_t pieceRoom = PEER_IO_OUTBUF_CEILING +
                             cx_peerIoGetPieceSpeed_Bps(io, cx_time_msec(), CX_UP) *
                                 static_cast<size_t>(PEER_IO_OUTBUF_PERIOD_SECS) +
                             MAX_BLOCK_SIZE_BYTES;
    return queued > pieceRoom ? queued - pieceRoom : 0;
}

// A peer that leaves our protocol output unread is dropped before it grows without bound.
void checkBacklog(cx_peermsgs* msgs) {
    if (!msgs->peer->doPurge && protocolBacklog(msgs) > MAX_UNREAD_PROTOCOL_BYTES) {
        cx_deep(cx_torrentName(msgs->torrent), "%s leaves our messages unread; dropping it",
                cx_peerIoGetAddrStr(msgs->peer->io));
        publishError(msgs, ENOBUFS);
    }
}

void lowerBatchPeriod(cx_peermsgs* msgs, int period) {
    if (period < msgs->outMessagesBatchPeriod)
        msgs->outMessagesBatchPeriod = static_cast<int8_t>(period);
}

// Appends one message; period < 0 leaves the batch period as it is.
void queueMessage(cx_peermsgs* msgs, uint8_t id, const uint32_t* words, int wordCount, int period) {
    evbuffer* out = msgs->outMessages;
    evbuffer_add_uint32(out, static_cast<uint32_t>(1 + 4 * wordCount));
    evbuffer_add_uint8(out, id);
    for (int i = 0; i < wordCount; ++i)
        evbuffer_add_uint32(out, words[i]);
    if (period >= 0)
        lowerBatchPeriod(msgs, period);
    checkBacklog(msgs);
}

void queueRequestLike(cx_peermsgs* msgs, uint8_t id, const peer_request& req, int period) {
    const uint32_t words[3] = {req.index, req.offset, req.length};
    queueMessage(msgs, id, words, 3, period);
}

void sendReject(cx_peermsgs* msgs, const peer_request& req) {
    if (cx_peerIoSupportsFEXT(msgs->peer->io))
        queueRequestLike(msgs, BT_FEXT_REJECT, req, -1);
}

void sendKeepAlive(cx_peermsgs* msgs) {
    evbuffer_add_uint32(msgs->outMessages, 0);
    lowerBatchPeriod(msgs, IMMEDIATE_PRIORITY_INTERVAL_SECS);
}

// Once at the start: what we have.
void tellPeerWhatWeHave(cx_peermsgs* msgs) {
    cx_torrent* tor = msgs->torrent;
    const bool fext = cx_peerIoSupportsFEXT(msgs->peer->io);
    const bool all = cx_torrentHasMetadata(tor) && cx_cpHasAll(&tor->completion);
    const bool none = !cx_torrentHasMetadata(tor) || cx_cpHasNone(&tor->completion);
    if (fext && all) {
        queueMessage(msgs, BT_FEXT_HAVE_ALL, nullptr, 0, IMMEDIATE_PRIORITY_INTERVAL_SECS);
    } else if (fext && none) {
        queueMessage(msgs, BT_FEXT_HAVE_NONE, nullptr, 0, IMMEDIATE_PRIORITY_INTERVAL_SECS);
    } else if (!none) {
        size_t byteCount = 0;
        uint8_t* bytes = cx_cpCreatePieceBitfield(&tor->completion, &byteCount);
        evbuffer_add_uint32(msgs->outMessages, static_cast<uint32_t>(1 + byteCount));
        evbuffer_add_uint8(msgs->outMessages, BT_BITFIELD);
        evbuffer_add(msgs->outMessages, bytes, byteCount);
        cx_free(bytes);
        lowerBatchPeriod(msgs, IMMEDIATE_PRIORITY_INTERVAL_SECS);
    }
}

// Our extended handshake, once, when the peer speaks the extension protocol. It offers no
// extension messages yet ("m" left out); it tells the peer our queue size, port and state.
void sendLtepHandshake(cx_peermsgs* msgs) {
    cx_torrent* tor = msgs->torrent;
    cx_session* session = tor->session;
    cx_benc dict;
    cx_bencInitDict(&dict, 5);
    cx_bencDictAddInt(&dict, "e", session->encryptionMode != CX_CLEAR_PREFERRED ? 1 : 0);
    cx_bencDictAddInt(&dict, "p", session->public_peer_port);
    cx_bencDictAddInt(&dict, "reqq", REQQ);
    cx_bencDictAddInt(&dict, "upload_only", cx_torrentIsSeed(tor) ? 1 : 0);
    cx_bencDictAddStr(&dict, "v", "Corvex 2.61");
    evbuffer* payload = cx_bencToBuf(&dict, CX_FMT_BENC);
    cx_bencFree(&dict);
    if (payload == nullptr)
        return;
    evbuffer* out = msgs->outMessages;
    evbuffer_add_uint32(out, static_cast<uint32_t>(2 + evbuffer_get_length(payload)));
    evbuffer_add_uint8(out, BT_LTEP);
    evbuffer_add_uint8(out, kLtepHandshake);
    evbuffer_add_buffer(out, payload);
    evbuffer_free(payload);
    lowerBatchPeriod(msgs, IMMEDIATE_PRIORITY_INTERVAL_SECS);
}

void sendDhtPort(cx_peermsgs* msgs) {
    cx_peerIo* io = msgs->peer->io;
    cx_session* session = msgs->torrent->session;
    if (!cx_dhtEnabled(session) || !cx_peerIoSupportsDHT(io))
        return;
    if (io->addr.type == CX_AF_INET6 &&
        cx_sessionGetPublicAddress(session, CX_AF_INET6, nullptr) == nullptr)
        return;
    evbuffer_add_uint32(msgs->outMessages, 3);
    evbuffer_add_uint8(msgs->outMessages, BT_PORT);
    evbuffer_add_uint16(msgs->outMessages, ntohs(cx_dhtPort(session)));
}

// ---- the peer's requests -----------------------------------------------------------------------

void sendBlocksNow(cx_peermsgs* msgs);

peer_request& askedAt(cx_peermsgs* msgs, int i) {
    return msgs->peerAskedFor[(msgs->askedHead + i) % REQQ];
}

bool popNextRequest(cx_peermsgs* msgs, peer_request* req) {
    if (msgs->peer->pendingReqsToClient <= 0)
        return false;
    *req = askedAt(msgs, 0);
    msgs->askedHead = (msgs->askedHead + 1) % REQQ;
    --msgs->peer->pendingReqsToClient;
    return true;
}

bool reqIsValid(const cx_peermsgs* msgs, const peer_request& req) {
    return cx_torrentHasMetadata(msgs->torrent) &&
           cx_torrentReqIsValid(msgs->torrent, req.index, req.offset, req.length);
}

bool weHavePiece(const cx_peermsgs* msgs, uint32_t piece) {
    return cx_cpPieceIsComplete(&msgs->torrent->completion, piece);
}

void prefetchPieces(cx_peermsgs* msgs) {
    cx_session* session = msgs->torrent->session;
    if (!cx_sessionIsPrefetchEnabled(session) || session->cache == nullptr)
        return;
    const int pending = msgs->peer->pendingReqsToClient;
    for (int i = std::max(0, msgs->prefetchCount); i < pending && i < MAX_PREFETCHED_BLOCKS; ++i) {
        const peer_request& req = askedAt(msgs, i);
        if (reqIsValid(msgs, req))
            cx_cachePrefetchBlock(session->cache, msgs->torrent, req.index, req.offset, req.length);
        ++msgs->prefetchCount;
    }
}

void peerMadeRequest(cx_peermsgs* msgs, const peer_request& req) {
    const char* why = nullptr;
    if (!reqIsValid(msgs, req))
        why = "rejecting an invalid request.";
    else if (!weHavePiece(msgs, req.index))
        why = "rejecting request for a piece we don't have.";
    else if (msgs->peer->peerIsChoked)
        why = "rejecting request from choked peer";
    else if (msgs->peer->pendingReqsToClient >= REQQ)  // as many as the "reqq" we announce
        why = "rejecting request ... reqq is full";
    if (why != nullptr) {
        cx_deep(cx_torrentName(msgs->torrent), "%s", why);
        sendReject(msgs, req);
        return;
    }
    askedAt(msgs, msgs->peer->pendingReqsToClient) = req;
    ++msgs->peer->pendingReqsToClient;
    prefetchPieces(msgs);
    sendBlocksNow(msgs);
}

void peerCancelled(cx_peermsgs* msgs, const peer_request& req) {
    cx_historyAdd(&msgs->peer->cancelsSentToClient, nowSecs(msgs), 1);
    const int pending = msgs->peer->pendingReqsToClient;
    for (int i = 0; i < pending; ++i) {
        if (!sameRequest(askedAt(msgs, i), req))
            continue;
        for (int j = i; j + 1 < pending; ++j)
            askedAt(msgs, j) = askedAt(msgs, j + 1);
        --msgs->peer->pendingReqsToClient;
        if (i < msgs->prefetchCount)
            --msgs->prefetchCount;
        return;
    }
}

void dropAllRequests(cx_peermsgs* msgs) {
    peer_request req;
    while (popNextRequest(msgs, &req))
        sendReject(msgs, req);
    msgs->prefetchCount = 0;
}

// ---- our requests ------------------------------------------------------------------------------

bool downloadAllowed(const cx_torrent* tor) {
    return cx_torrentIsPieceTransferAllowed(tor, CX_DOWN);
}

void updateDesiredRequestCount(cx_peermsgs* msgs) {
    cx_torrent* tor = msgs->torrent;
    const cx_peer* peer = msgs->peer;
    if (cx_torrentIsSeed(tor) || !cx_torrentHasMetadata(tor) || peer->clientIsChoked ||
        !peer->clientIsInterested) {
        msgs->desiredRequestCount = 0;
        return;
    }
    uint64_t rate = cx_peerIoGetPieceSpeed_Bps(peer->io, cx_time_msec(), CX_DOWN);
    if (cx_torrentUsesSpeedLimit(tor, CX_DOWN))
        rate = std::min<uint64_t>(rate, cx_torrentGetSpeedLimit_Bps(tor, CX_DOWN));
    unsigned int sessionLimit = 0;
    if (cx_torrentUsesSessionLimits(tor) &&
        cx_sessionGetActiveSpeedLimit_Bps(tor->session, CX_DOWN, &sessionLimit))
        rate = std::min<uint64_t>(rate, sessionLimit);
    const uint64_t wanted = rate * kRequestBufSecs / std::max<uint32_t>(1, tor->blockSize);
    int desired = static_cast<int>(std::min<uint64_t>(wanted, INT32_MAX));
    desired = std::max(desired, kMinDesiredRequests);
    if (msgs->reqq > 0 && desired >= msgs->reqq)
        desired = static_cast<int>(msgs->reqq);
    else if (msgs->reqq <= 0)
        desired = std::min(desired, kRequestsWithoutReqq);
    msgs->desiredRequestCount = desired;
}

void updateBlockRequests(cx_peermsgs* msgs) {
    cx_torrent* tor = msgs->torrent;
    const int desired = msgs->desiredRequestCount;
    const int pending = msgs->peer->pendingReqsToPeer;
    if (!downloadAllowed(tor) || desired <= 0 || pending > desired * 0.66)
        return;
    const int numwant = desired - pending;
    cx_block_index_t stackBlocks[256];
    cx_block_index_t* blocks = numwant <= 256 ? stackBlocks : new cx_block_index_t[numwant];
    const int n = cx_peerMgrGetNextRequests(tor, msgs->peer, numwant, blocks);
    msgs->requestsStarved = n < numwant;
    for (int i = 0; i < n; ++i) {
        peer_request req;
        cx_torrentGetBlockLocation(tor, blocks[i], &req.index, &req.offset, &req.length);
        queueRequestLike(msgs, BT_REQUEST, req, IMMEDIATE_PRIORITY_INTERVAL_SECS);
    }
    if (blocks != stackBlocks)
        delete[] blocks;
}

// ---- output ------------------------------------------------------------------------------------

size_t flushBatch(cx_peermsgs* msgs, time_t now) {
    evbuffer* out = msgs->outMessages;
    const size_t queued = evbuffer_get_length(out);
    if (queued == 0)
        return 0;
    if (msgs->outMessagesBatchedAt == 0) {
        msgs->outMessagesBatchedAt = now;
        if (msgs->outMessagesBatchPeriod > 0)
            return 0;
    }
    if (now - msgs->outMessagesBatchedAt < msgs->outMessagesBatchPeriod)
        return 0;
    cx_peerIoWriteBuf(msgs->peer->io, out, false);
    msgs->clientSentAnythingAt = now;
    msgs->outMessagesBatchedAt = 0;
    msgs->outMessagesBatchPeriod = LOW_PRIORITY_INTERVAL_SECS;
    return queued;
}

// Reads the block straight from the cache into the message; false on a read error or when the
// piece fails the check it still needed.
bool buildPieceMessage(cx_peermsgs* msgs, const peer_request& req, evbuffer* out) {
    cx_torrent* tor = msgs->torrent;
    const size_t msgLen = 4 + 1 + 8 + req.length;
    evbuffer_iovec iov;
    if (evbuffer_reserve_space(out, static_cast<ev_ssize_t>(msgLen), &iov, 1) != 1)
        return false;
    uint8_t* p = static_cast<uint8_t*>(iov.iov_base);
    const uint32_t header[3] = {htonl(req.length + 9), 0, 0};
    memcpy(p, header, 4);
    p[4] = BT_PIECE;
    const uint32_t where[2] = {htonl(req.index), htonl(req.offset)};
    memcpy(p + 5, where, 8);
    int err =
        cx_cacheReadBlock(tor->session->cache, tor, req.index, req.offset, req.length, p + 13);
    if (err == 0 && cx_torrentPieceNeedsCheck(tor, req.index) &&
        !cx_torrentCheckPiece(tor, req.index)) {
        err = EIO;
        cx_torrentSetLocalError(tor, "Please Verify Local Data! Piece #%zu is corrupt.",
                                static_cast<size_t>(req.index));
    }
    if (err != 0)
        return false;
    iov.iov_len = msgLen;
    return evbuffer_commit_space(out, &iov, 1) == 0;
}

// One block of the peer's queue into the output; 0 and a stop on an error.
size_t sendOneBlock(cx_peermsgs* msgs, time_t now, bool* stop) {
    peer_request req;
    if (!popNextRequest(msgs, &req))
        return 0;
    --msgs->prefetchCount;
    if (!reqIsValid(msgs, req) || !weHavePiece(msgs, req.index)) {
        sendReject(msgs, req);
        prefetchPieces(msgs);
        return 0;
    }
    evbuffer* out = evbuffer_new();
    size_t sent = 0;
    if (out != nullptr && buildPieceMessage(msgs, req, out)) {
        sent = evbuffer_get_length(out);
        cx_peerIoWriteBuf(msgs->peer->io, out, true);
        msgs->clientSentAnythingAt = now;
        cx_historyAdd(&msgs->peer->blocksSentToPeer, now, 1);
    } else {
        sendReject(msgs, req);
        *stop = true;
    }
    if (out != nullptr)
        evbuffer_free(out);
    prefetchPieces(msgs);
    return sent;
}

bool hasRoomForBlock(cx_peermsgs* msgs) {
    return cx_peerIoGetWriteBufferSpace(msgs->peer->io, cx_time_msec()) >= msgs->torrent->blockSize;
}

// Blocks the peer asked for go out as it asks while the output has room, rather than waiting
// for the next pulse.
void sendBlocksNow(cx_peermsgs* msgs) {
    const time_t now = nowSecs(msgs);
    bool stop = false;
    while (!stop && !msgs->peer->doPurge && msgs->peer->pendingReqsToClient > 0 &&
           hasRoomForBlock(msgs))
        sendOneBlock(msgs, now, &stop);
}

size_t fillOutputBuffer(cx_peermsgs* msgs, time_t now) {
    size_t bytes = flushBatch(msgs, now);
    if (msgs->peer->pendingReqsToClient > 0 && hasRoomForBlock(msgs)) {
        bool stop = false;
        const size_t sent = sendOneBlock(msgs, now, &stop);
        if (stop)
            return 0;
        bytes += sent;
    }
    if (msgs->clientSentAnythingAt != 0 &&
        now - msgs->clientSentAnythingAt > KEEPALIVE_INTERVAL_SECS &&
        evbuffer_get_length(msgs->outMessages) == 0)
        sendKeepAlive(msgs);
    return bytes;
}

void peerPulse(cx_peermsgs* msgs) {
    if (!cx_isPeerIo(msgs->peer->io))
        return;
    const time_t now = nowSecs(msgs);
    updateDesiredRequestCount(msgs);
    updateBlockRequests(msgs);
    while (!msgs->peer->doPurge && fillOutputBuffer(msgs, now) > 0) {
    }
}

// ---- reading -----------------------------------------------------------------------------------

bool isFastMessage(uint8_t id) {
    return id == BT_FEXT_SUGGEST || id == BT_FEXT_HAVE_ALL || id == BT_FEXT_HAVE_NONE ||
           id == BT_FEXT_REJECT || id == BT_FEXT_ALLOWED_FAST;
}

bool bitfieldLengthIsOk(const cx_peermsgs* msgs, uint32_t len) {
    const cx_torrent* tor = msgs->torrent;
    if (cx_torrentHasMetadata(tor))
        return len == 1 + (tor->info.pieceCount + 7u) / 8u;
    if (msgs->metadata_size_hint > 0)
        return len <= msgs->metadata_size_hint;
    return len <= kMaxPayload;
}

// The length rule of each id (the length counts the id byte).
bool messageLengthIsOk(const cx_peermsgs* msgs, uint8_t id, uint32_t len) {
    switch (id) {
        case BT_CHOKE:
        case BT_UNCHOKE:
        case BT_INTERESTED:
        case BT_NOT_INTERESTED:
        case BT_FEXT_HAVE_ALL:
        case BT_FEXT_HAVE_NONE:
            return len == 1;
        case BT_HAVE:
        case BT_FEXT_SUGGEST:
        case BT_FEXT_ALLOWED_FAST:
            return len == 5;
        case BT_BITFIELD:
            return bitfieldLengthIsOk(msgs, len);
        case BT_REQUEST:
        case BT_CANCEL:
        case BT_FEXT_REJECT:
            return len == 13;
        case BT_PIECE:
            return len >= 10 && len <= 9 + MAX_BLOCK_SIZE_BYTES;
        case BT_PORT:
            return len == 3;
        case BT_LTEP:
            return len >= 2 && len <= kMaxPayload;
        default:
            return false;
    }
}

ReadState malformed(cx_peermsgs* msgs, uint8_t id, uint32_t len) {
    cx_deep(cx_torrentName(msgs->torrent), "bad packet - BT message #%d with a length of %d",
            static_cast<int>(id), static_cast<int>(len));
    publishError(msgs, EMSGSIZE);
    return READ_ERR;
}

ReadState readBtLength(cx_peermsgs* msgs, cx_peerIo* io, evbuffer* in) {
    if (evbuffer_get_length(in) < 4)
        return READ_LATER;
    uint32_t len = 0;
    cx_peerIoReadUint32(io, in, &len);
    if (len != 0) {
        msgs->incoming.length = len;
        msgs->state = AWAITING_BT_ID;
    }
    return READ_NOW;
}

ReadState readBtMessage(cx_peermsgs* msgs, cx_peerIo* io, evbuffer* in);

ReadState readBtId(cx_peermsgs* msgs, cx_peerIo* io, evbuffer* in) {
    if (evbuffer_get_length(in) < 1)
        return READ_LATER;
    uint8_t id = 0;
    cx_peerIoReadUint8(io, in, &id);
    msgs->incoming.id = id;
    const uint32_t len = msgs->incoming.length;
    // Checked before a byte of the payload is buffered.
    if (!messageLengthIsOk(msgs, id, len) || (isFastMessage(id) && !cx_peerIoSupportsFEXT(io)))
        return malformed(msgs, id, len);
    if (id == BT_PIECE) {
        msgs->state = AWAITING_BT_PIECE;
        return READ_NOW;
    }
    msgs->state = AWAITING_BT_MESSAGE;
    return len == 1 ? readBtMessage(msgs, io, in) : READ_NOW;
}

void updatePeerProgress(cx_peermsgs* msgs) {
    cx_peerUpdateProgress(msgs->torrent, msgs->peer);
}

ReadState gotHave(cx_peermsgs* msgs, uint32_t index) {
    const cx_torrent* tor = msgs->torrent;
    const uint32_t bound =
        cx_torrentHasMetadata(tor) ? tor->info.pieceCount : kMaxPieceIndexWithoutMetadata;
    if (index >= bound) {
        publishError(msgs, ERANGE);
        return READ_ERR;
    }
    if (!cx_bitfieldHas(&msgs->peer->have, index)) {
        cx_bitfieldAdd(&msgs->peer->have, index);
        publishPieceEvent(msgs, CX_PEER_CLIENT_GOT_HAVE, index);
    }
    updatePeerProgress(msgs);
    return READ_NOW;
}

void gotBitfield(cx_peermsgs* msgs, const uint8_t* bytes, size_t count) {
    cx_bitfield have;
    cx_bitfieldConstruct(&have, msgs->peer->have.bit_count);
    cx_bitfieldSetRaw(&have, bytes, count, cx_torrentHasMetadata(msgs->torrent));
    publishHaveSet(msgs, CX_PEER_CLIENT_GOT_BITFIELD, &have);
    cx_bitfieldDestruct(&have);
    updatePeerProgress(msgs);
}

void gotHaveAllOrNone(cx_peermsgs* msgs, bool all) {
    cx_bitfield have;
    cx_bitfieldConstruct(&have, msgs->peer->have.bit_count);
    if (all)
        cx_bitfieldSetHasAll(&have);
    else
        cx_bitfieldSetHasNone(&have);
    publishHaveSet(msgs, all ? CX_PEER_CLIENT_GOT_HAVE_ALL : CX_PEER_CLIENT_GOT_HAVE_NONE, &have);
    cx_bitfieldDestruct(&have);
    updatePeerProgress(msgs);
}

// Before the metadata a bitfield cannot tell a seed; a peer that says it only uploads is one.
void gotUploadOnly(cx_peermsgs* msgs) {
    const cx_peer* peer = msgs->peer;
    if (cx_torrentHasMetadata(msgs->torrent) || peer->atom == nullptr)
        return;
    cx_pex self{};
    self.addr = *cx_peerAddress(peer);
    cx_peerIoGetAddress(peer->io, &self.port);
    cx_peerMgrAddPex(msgs->torrent, CX_PEER_FROM_LTEP, &self, 100);
}

// The peer's request queue size, port and seed state are taken from its extension handshake.
void gotLtep(cx_peermsgs* msgs, const uint8_t* payload, size_t count) {
    if (count < 1 || payload[0] != kLtepHandshake)
        return;
    cx_benc dict;
    if (cx_bencLoad(payload + 1, count - 1, &dict, nullptr) != 0)
        return;
    int64_t reqq = 0;
    if (cx_bencIsDict(&dict) && cx_bencDictFindInt(&dict, "reqq", &reqq) && reqq > 0)
        msgs->reqq = reqq;
    int64_t port = 0;
    if (cx_bencIsDict(&dict) && cx_bencDictFindInt(&dict, "p", &port) && port > 0 &&
        port <= UINT16_MAX) {
        cx_peer_event e{};
        e.eventType = CX_PEER_CLIENT_GOT_PORT;
        e.port = htons(static_cast<uint16_t>(port));
        publish(msgs, e);
    }
    int64_t size = 0;
    if (cx_bencIsDict(&dict) && cx_bencDictFindInt(&dict, "metadata_size", &size) && size > 0 &&
        size <= INT32_MAX)
        msgs->metadata_size_hint = static_cast<size_t>(size);
    int64_t uploadOnly = 0;
    if (cx_bencIsDict(&dict) && cx_bencDictFindInt(&dict, "upload_only", &uploadOnly) &&
        uploadOnly != 0)
        gotUploadOnly(msgs);
    cx_bencFree(&dict);
}

ReadState handleMessage(cx_peermsgs* msgs, uint8_t id, const uint8_t* payload, size_t count) {
    cx_peer* peer = msgs->peer;
    auto word = [payload](int i) {
        uint32_t n;
        memcpy(&n, payload + 4 * i, 4);
        return ntohl(n);
    };
    const peer_request req = count >= 12 ? peer_request{word(0), word(1), word(2)} : peer_request{};
    switch (id) {
        case BT_CHOKE:
            peer->clientIsChoked = true;
            // A peer with the Fast extension rejects each pending request itself.
            if (!cx_peerIoSupportsFEXT(peer->io))
                publishPieceEvent(msgs, CX_PEER_CLIENT_GOT_CHOKE, 0);
            break;
        case BT_UNCHOKE:
            peer->clientIsChoked = false;
            // Our requests go out now rather than at the next pulse.
            peerPulse(msgs);
            break;
        case BT_INTERESTED:
            peer->peerIsInterested = true;
            break;
        case BT_NOT_INTERESTED:
            peer->peerIsInterested = false;
            break;
        case BT_HAVE:
            return gotHave(msgs, word(0));
        case BT_BITFIELD:
            gotBitfield(msgs, payload, count);
            break;
        case BT_REQUEST:
            peerMadeRequest(msgs, req);
            break;
        case BT_CANCEL:
            peerCancelled(msgs, req);
            break;
        case BT_PORT: {
            uint16_t port = 0;
            memcpy(&port, payload, 2);
            peer->dht_port = ntohs(port);
            if (peer->dht_port != 0)
                cx_dhtAddNode(msgs->torrent->session, &peer->io->addr, port, false);
            break;
        }
        case BT_FEXT_SUGGEST:
            publishPieceEvent(msgs, CX_PEER_CLIENT_GOT_SUGGEST, word(0));
            break;
        case BT_FEXT_ALLOWED_FAST:
            publishPieceEvent(msgs, CX_PEER_CLIENT_GOT_ALLOWED_FAST, word(0));
            break;
        case BT_FEXT_REJECT:
            publishPieceEvent(msgs, CX_PEER_CLIENT_GOT_REJ, req.index, req.offset, req.length);
            break;
        case BT_FEXT_HAVE_ALL:
        case BT_FEXT_HAVE_NONE:
            gotHaveAllOrNone(msgs, id == BT_FEXT_HAVE_ALL);
            break;
        case BT_LTEP:
            gotLtep(msgs, payload, count);
            break;
        default:
            break;
    }
    return READ_NOW;
}

ReadState readBtMessage(cx_peermsgs* msgs, cx_peerIo* io, evbuffer* in) {
    const size_t count = msgs->incoming.length - 1;
    if (evbuffer_get_length(in) < count)
        return READ_LATER;
    uint8_t stackBytes[16];
    uint8_t* bytes = count <= sizeof(stackBytes) ? stackBytes : new uint8_t[count];
    cx_peerIoReadBytes(io, in, bytes, count);
    msgs->state = AWAITING_BT_LENGTH;
    const ReadState ret = handleMessage(msgs, msgs->incoming.id, bytes, count);
    if (bytes != stackBytes)
        delete[] bytes;
    return ret;
}

// A block is taken only when it is one whole block of its piece that we asked this peer for.
bool blockIsWanted(cx_peermsgs* msgs, const peer_request& r) {
    cx_torrent* tor = msgs->torrent;
    if (!cx_torrentHasMetadata(tor) || r.index >= tor->info.pieceCount ||
        r.offset % tor->blockSize != 0 ||
        static_cast<uint64_t>(r.offset) + r.length > cx_torPieceCountBytes(tor, r.index))
        return false;
    const cx_block_index_t block = _cx_block(tor, r.index, r.offset);
    if (r.length != cx_torBlockCountBytes(tor, block)) {
        cx_deep(cx_torrentName(tor), "wrong block size -- expected %u, got %d",
                cx_torBlockCountBytes(tor, block), static_cast<int>(r.length));
        return false;
    }
    if (!cx_peerMgrDidPeerRequest(tor, msgs->peer, block)) {
        cx_deep(cx_torrentName(tor), "we didn't ask for this message...");
        return false;
    }
    if (cx_cpPieceIsComplete(&tor->completion, r.index)) {
        cx_deep(cx_torrentName(tor),
                "we did ask for this message, but the piece is already "
                "complete...");
        return false;
    }
    return true;
}

// The whole block is in the block buffer: into the cache, then the manager is told.
void clientGotBlock(cx_peermsgs* msgs, const peer_request& r) {
    cx_torrent* tor = msgs->torrent;
    const int err = cx_torrentWriteBlock(tor, r.index, r.offset, r.length, msgs->incoming.block);
    if (err != 0) {
        cx_deep(cx_torrentName(tor), "block of piece %u not stored: %s", r.index, cx_strerror(err));
        return;
    }
    cx_bitfieldAdd(&msgs->peer->blame, r.index);
    publishPieceEvent(msgs, CX_PEER_CLIENT_GOT_BLOCK, r.index, r.offset, r.length);
    // The request pipeline is topped up as it drains, not only twice a second.
    // While starved, a top-up per block would scan every outstanding block each time.
    if (!msgs->peer->doPurge && !msgs->requestsStarved &&
        msgs->peer->pendingReqsToPeer <= msgs->desiredRequestCount * 0.66) {
        updateBlockRequests(msgs);
        flushBatch(msgs, nowSecs(msgs));
    }
}

ReadState readBtPiece(cx_peermsgs* msgs, cx_peerIo* io, evbuffer* in, size_t* setme_piece) {
    cx_incoming& inc = msgs->incoming;
    if (inc.blockReq.length == 0) {
        if (evbuffer_get_length(in) < 8)
            return READ_LATER;
        cx_peerIoReadUint32(io, in, &inc.blockReq.index);
        cx_peerIoReadUint32(io, in, &inc.blockReq.offset);
        inc.blockReq.length = inc.length - 9;
        inc.blockIsWanted = blockIsWanted(msgs, inc.blockReq);
        if (inc.block == nullptr)
            inc.block = evbuffer_new();
        return READ_NOW;
    }
    const size_t have = evbuffer_get_length(inc.block);
    const size_t n = std::min(evbuffer_get_length(in), inc.blockReq.length - have);
    // A block we do not take is read past without keeping it.
    if (inc.blockIsWanted)
        cx_peerIoReadBytesToBuf(io, in, inc.block, n);
    else
        cx_peerIoDrain(io, in, n);
    *setme_piece += n;
    publishData(msgs, CX_PEER_CLIENT_GOT_DATA, n, true);
    const size_t got = inc.blockIsWanted ? evbuffer_get_length(inc.block) : have + n;
    if (got < inc.blockReq.length) {
        if (!inc.blockIsWanted)  // remember how far the unwanted block is read
            inc.blockReq.length -= static_cast<uint32_t>(n);
        return READ_LATER;
    }
    const peer_request r = inc.blockReq;
    const bool wanted = inc.blockIsWanted;
    inc.blockReq.length = 0;
    msgs->state = AWAITING_BT_LENGTH;
    if (wanted)
        clientGotBlock(msgs, r);
    evbuffer_drain(inc.block, evbuffer_get_length(inc.block));
    return READ_NOW;
}

ReadState canRead(cx_peerIo* io, void* vmsgs, size_t* setme_piece) {
    cx_peermsgs* msgs = static_cast<cx_peermsgs*>(vmsgs);
    evbuffer* in = cx_peerIoGetReadBuffer(io);
    const size_t before = evbuffer_get_length(in);
    if (before == 0)
        return READ_LATER;
    // A peer on its way out is not listened to any more.
    if (msgs->peer->doPurge) {
        evbuffer_drain(in, before);
        return READ_ERR;
    }
    size_t piece = 0;
    ReadState ret = READ_ERR;
    switch (msgs->state) {
        case AWAITING_BT_LENGTH:
            ret = readBtLength(msgs, io, in);
            break;
        case AWAITING_BT_ID:
            ret = readBtId(msgs, io, in);
            break;
        case AWAITING_BT_MESSAGE:
            ret = readBtMessage(msgs, io, in);
            break;
        case AWAITING_BT_PIECE:
            ret = readBtPiece(msgs, io, in, &piece);
            break;
        default:
            break;
    }
    *setme_piece += piece;
    const size_t used = before - evbuffer_get_length(in);
    // Block bytes were published as piece data by the piece reader.
    if (ret != READ_ERR && used > piece)
        publishData(msgs, CX_PEER_CLIENT_GOT_DATA, used - piece, false);
    return ret;
}

void didWrite(cx_peerIo* /*io*/, size_t bytesWritten, bool wasPieceData, void* vmsgs) {
    cx_peermsgs* msgs = static_cast<cx_peermsgs*>(vmsgs);
    publishData(msgs, CX_PEER_PEER_GOT_DATA, bytesWritten, wasPieceData);
    if (!msgs->peer->doPurge)
        peerPulse(msgs);
}

void gotError(cx_peerIo* /*io*/, short what, void* vmsgs) {
    cx_peermsgs* msgs = static_cast<cx_peermsgs*>(vmsgs);
    if ((what & CX_BEV_EVENT_TIMEOUT) != 0)
        cx_deep(cx_torrentName(msgs->torrent), "libevent got a timeout, what=%hd", what);
    else
        cx_deep(cx_torrentName(msgs->torrent), "libevent got an error! what=%hd, errno=%d (%s)",
                what, errno, cx_strerror(errno));
    publishError(msgs, ENOTCONN);
}

}  // namespace

cx_peermsgs* cx_peerMsgsNew(cx_torrent* tor, cx_peer* peer, cx_peer_callback callback,
                            void* user_data) {
    cx_peermsgs* msgs = new cx_peermsgs;
    msgs->callback = callback;
    msgs->callbackData = user_data;
    msgs->peer = peer;
    msgs->torrent = tor;
    peer->clientIsChoked = true;
    peer->peerIsChoked = true;
    peer->clientIsInterested = false;
    peer->peerIsInterested = false;
    msgs->outMessages = evbuffer_new();
    peer->msgs = msgs;
    if (cx_peerIoSupportsUTP(peer->io)) {
        const cx_address* addr = cx_peerIoGetAddress(peer->io, nullptr);
        cx_peerMgrSetUtpSupported(tor, addr);
        cx_peerMgrSetUtpFailed(tor, addr, false);
    }
    if (cx_peerIoSupportsLTEP(peer->io))
        sendLtepHandshake(msgs);
    tellPeerWhatWeHave(msgs);
    sendDhtPort(msgs);
    cx_peerIoSetIOFuncs(peer->io, canRead, didWrite, gotError, msgs);
    updateDesiredRequestCount(msgs);
    return msgs;
}

void cx_peerMsgsFree(cx_peermsgs* msgs) {
    if (msgs == nullptr)
        return;
    if (msgs->incoming.block != nullptr)
        evbuffer_free(msgs->incoming.block);
    if (msgs->outMessages != nullptr)
        evbuffer_free(msgs->outMessages);
    delete msgs;
}

void cx_peerMsgsPulse(cx_peermsgs* msgs) {
    if (msgs != nullptr)
        peerPulse(msgs);
}

void cx_peerMsgsSetChoke(cx_peermsgs* msgs, bool choke) {
    const time_t now = nowSecs(msgs);
    cx_peer* peer = msgs->peer;
    if (now - MIN_CHOKE_PERIOD_SEC < peer->chokeChangedAt) {
        cx_deep(cx_torrentName(msgs->torrent), "Not changing choke to %d to avoid fibrillation",
                choke ? 1 : 0);
        return;
    }
    if (peer->peerIsChoked == choke)
        return;
    peer->peerIsChoked = choke;
    if (choke)
        dropAllRequests(msgs);
    queueMessage(msgs, choke ? BT_CHOKE : BT_UNCHOKE, nullptr, 0, IMMEDIATE_PRIORITY_INTERVAL_SECS);
    peer->chokeChangedAt = now;
}

void cx_peerMsgsSetInterested(cx_peermsgs* msgs, bool interested) {
    if (msgs->peer->clientIsInterested == interested)
        return;
    msgs->peer->clientIsInterested = interested;
    // Interest goes out at once: nothing arrives before the peer hears it and unchokes us.
    queueMessage(msgs, interested ? BT_INTERESTED : BT_NOT_INTERESTED, nullptr, 0,
                 interested ? IMMEDIATE_PRIORITY_INTERVAL_SECS : HIGH_PRIORITY_INTERVAL_SECS);
    updateDesiredRequestCount(msgs);
}

void cx_peerMsgsHave(cx_peermsgs* msgs, uint32_t piece) {
    queueMessage(msgs, BT_HAVE, &piece, 1, LOW_PRIORITY_INTERVAL_SECS);
}

void cx_peerMsgsCancel(cx_peermsgs* msgs, cx_block_index_t block) {
    peer_request req;
    cx_torrentGetBlockLocation(msgs->torrent, block, &req.index, &req.offset, &req.length);
    queueRequestLike(msgs, BT_CANCEL, req, IMMEDIATE_PRIORITY_INTERVAL_SECS);
}

bool cx_peerMsgsIsReadingBlock(const cx_peermsgs* msgs, cx_block_index_t block) {
    const cx_incoming& inc = msgs->incoming;
    return msgs->state == AWAITING_BT_PIECE && inc.blockReq.length != 0 &&
           cx_torrentHasMetadata(msgs->torrent) &&
           inc.blockReq.index < msgs->torrent->info.pieceCount &&
           block == _cx_block(msgs->torrent, inc.blockReq.index, inc.blockReq.offset);
}

int64_t cx_peerMsgsGetReqq(const cx_peermsgs* msgs) {
    return msgs->reqq;
}

int cx_peerMsgsGetDesiredRequestCount(const cx_peermsgs* msgs) {
    return msgs->desiredRequestCount;
}
