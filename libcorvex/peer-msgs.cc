/*
 * Speaks the BitTorrent peer wire protocol over one connection. Input reaches canRead, which steps
 * a parser through length, id and payload; the handlers then update the cx_peer, queue replies or
 * publish events to the owner's callback. Output takes two routes: control messages gather in
 * outMessages until their batch period runs out, while blocks go to the connection one at a time
 * as it has room. peerPulse drives requests and output, and runs from the owner's pulse, after
 * writes, on an unchoke and once from startNow. The request counters live in cx_peer, so they must
 * be kept in step with the ring here.
 */
#include "libcorvex/peer-msgs.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/bitfield.h"
#include "libcorvex/cache.h"
#include "libcorvex/cx-dht.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-io.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-magnet.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "libcorvex/verify.h"

namespace {

// The parser's place in the stream. A message goes from LENGTH to ID, then to MESSAGE or PIECE,
// and back to LENGTH; a zero length stays at LENGTH. Blocks have a state of their own because they
// are taken in whatever amounts arrive, while other payloads are waited for whole.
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
// Floor of the request window. Without it a peer with no measured speed yet would get a window of
// zero, be asked for nothing, and so never show a speed.
constexpr int kMinDesiredRequests = 4;
constexpr int kRequestBufSecs = 10;
// A peer that announces no "reqq" still gets a bounded window: uncapped, a fast peer would hold
// every remaining block of the torrent (the others then idle through the end) and each top-up
// would walk hundreds of thousands of requests. 2000 blocks (31.25 MiB) is what libtorrent and
// rtorrent announce, far more than a round trip needs while blocks top the window up.
constexpr int kRequestsWithoutReqq = 2000;
// The extension message ids we announce.
constexpr uint8_t LTEP_HANDSHAKE = 0;
// The peer uses these two ids when it sends to us, and gotLtep switches on them. They are
// unrelated to ut_pex_id and ut_metadata_id, which the peer chose and we send under.
constexpr uint8_t UT_PEX_ID = 1;
constexpr uint8_t UT_METADATA_ID = 3;
enum { METADATA_MSG_TYPE_REQUEST = 0, METADATA_MSG_TYPE_DATA = 1, METADATA_MSG_TYPE_REJECT = 2 };
constexpr int MAX_PEX_PEER_COUNT = 50;
constexpr size_t MAX_PEX_ADDED = 50;
constexpr size_t MAX_PEX_DROPPED = 50;
// Longer than kPexMinTakeIntervalSecs, so a peer that keeps the same rhythm as ours is not taken
// for a flood.
constexpr int PEX_INTERVAL_SECS = 90;
// A peer's peer exchange is taken at most once in this many seconds; more is a flood.
constexpr time_t kPexMinTakeIntervalSecs = 60;

// Kept in host byte order: handleMessage converts with ntohl on the way in, buildPieceMessage with
// htonl on the way out.
struct peer_request {
    uint32_t index;
    uint32_t offset;
    uint32_t length;
};

bool sameRequest(const peer_request& a, const peer_request& b) {
    return a.index == b.index && a.offset == b.offset && a.length == b.length;
}

// What the parser must remember between reads, since one message can arrive split over several of
// them. The block fields have a meaning only in AWAITING_BT_PIECE.
struct cx_incoming {
    uint8_t id = 0;
    // As on the wire, with the id byte counted: a payload is length - 1 bytes, the data of a block
    // length - 9.
    uint32_t length = 0;
    peer_request blockReq{};  // length 0 while no block header is read
    bool blockIsWanted = false;
    // Made for the first block and reused for later ones. It stays empty while an unwanted block
    // is read past.
    evbuffer* block = nullptr;
};

}  // namespace

// The protocol state of one connection. It owns outMessages, incoming.block and the two timers,
// which cx_peerMsgsFree releases; the peer, the torrent and callbackData are borrowed and must
// outlive it.
struct cx_peermsgs {
    // How many requests we want outstanding at this peer; 0 means ask for nothing.
    int desiredRequestCount = 0;
    // The last top-up found fewer blocks than it asked for: the next one waits for a pulse.
    bool requestsStarved = false;
    // Counted from the ring's head: the requests prefetchPieces has gone over already, so that a
    // new request does not start the earlier ones again.
    int prefetchCount = 0;
    // Seconds the batch in outMessages may wait, counted from outMessagesBatchedAt. The most
    // urgent message in the batch decides it.
    int8_t outMessagesBatchPeriod = LOW_PRIORITY_INTERVAL_SECS;
    uint8_t state = AWAITING_BT_LENGTH;
    // In bytes, as the peer's extension handshake gave it; 0 while it has given none.
    size_t metadata_size_hint = 0;
    cx_peer* peer = nullptr;
    cx_torrent* torrent = nullptr;
    cx_peer_callback callback = nullptr;
    void* callbackData = nullptr;
    evbuffer* outMessages = nullptr;
    // The peer's requests, oldest first, in a ring; their number is pendingReqsToClient.
    peer_request peerAskedFor[REQQ] = {};
    int askedHead = 0;
    // 0 while no batch is being timed. The clock is started by the first flushBatch that finds
    // bytes queued, not by the queueing itself.
    time_t outMessagesBatchedAt = 0;
    // 0 until something has been sent; until then no keep-alive falls due.
    time_t clientSentAnythingAt = 0;
    cx_incoming incoming;
    // The request queue size the peer announced; 0 if none, and then kRequestsWithoutReqq is the
    // cap.
    int64_t reqq = 0;

    // The extension protocol.
    bool peerSupportsPex = false;
    bool peerSupportsMetadataXfer = false;
    bool clientSentLtepHandshake = false;
    // While this is false the peer's abilities are unknown, and pexAllowed gives it the benefit of
    // the doubt.
    bool peerSentLtepHandshake = false;
    // The peer's own ids for the messages we send it; 0 means it has named none.
    uint8_t ut_pex_id = 0;
    uint8_t ut_metadata_id = 0;
    int peerAskedForMetadata[METADATA_REQQ] = {};  // oldest first
    int peerAskedForMetadataCount = 0;
    // What this peer was last told of, sorted by cx_pexCompare.
    std::vector<cx_pex> pex;
    std::vector<cx_pex> pex6;
    // Null unless the torrent allowed peer exchange when the connection began; nothing here starts
    // it later.
    event* pexTimer = nullptr;
    time_t pexTakenAt = 0;        // when a PEX message of the peer was last taken
    event* startEvent = nullptr;  // the connection's first turn, see startNow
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

// The set is only lent. Both callers destroy it as soon as this returns, so the receiver must copy
// what it wants to keep.
void publishHaveSet(cx_peermsgs* msgs, PeerEventType type, const cx_bitfield* have) {
    cx_peer_event e{};
    e.eventType = type;
    e.bitfield = have;
    publish(msgs, e);
}

// ---- outgoing protocol messages ----------------------------------------------------------------

size_t protocolBacklog(cx_peermsgs* msgs) {
    // The connection's buffer mixes blocks and protocol messages, so the most that blocks may take
    // up is subtracted and the excess counts as protocol. With 300,000 bytes queued and room for
    // 200,000 of blocks the backlog is 100,000; below that room it is 0, as the unsigned
    // difference would wrap.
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
    // Once the peer is marked for purging it is not reported again, however much is still queued.
    if (!msgs->peer->doPurge && protocolBacklog(msgs) > MAX_UNREAD_PROTOCOL_BYTES) {
        cx_deep(cx_torrentName(msgs->torrent), "%s leaves our messages unread; dropping it",
                cx_peerIoGetAddrStr(msgs->peer->io));
        publishError(msgs, ENOBUFS);
    }
}

// The period goes down here, never up, so a message that can wait does not delay an urgent one
// already in the batch. flushBatch sets it back.
void lowerBatchPeriod(cx_peermsgs* msgs, int period) {
    if (period < msgs->outMessagesBatchPeriod)
        msgs->outMessagesBatchPeriod = static_cast<int8_t>(period);
}

// Appends one message; period < 0 leaves the batch period as it is.
void queueMessage(cx_peermsgs* msgs, uint8_t id, const uint32_t* words, int wordCount, int period) {
    evbuffer* out = msgs->outMessages;
    // The length counts the id byte and four bytes for each word: a request with three words has 1
    // + 4 * 3 = 13, the same length messageLengthIsOk demands of the peer.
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

// The base protocol has no reject message, so without the Fast extension a refused request is
// dropped in silence. The period of -1 lets a reject travel with whatever batch goes next.
void sendReject(cx_peermsgs* msgs, const peer_request& req) {
    if (cx_peerIoSupportsFEXT(msgs->peer->io))
        queueRequestLike(msgs, BT_FEXT_REJECT, req, -1);
}

// A keep-alive is a bare zero length without an id; readBtLength takes it as such in the other
// direction.
void sendKeepAlive(cx_peermsgs* msgs) {
    evbuffer_add_uint32(msgs->outMessages, 0);
    lowerBatchPeriod(msgs, IMMEDIATE_PRIORITY_INTERVAL_SECS);
}

// Once at the start: what we have.
void tellPeerWhatWeHave(cx_peermsgs* msgs) {
    cx_torrent* tor = msgs->torrent;
    const bool fext = cx_peerIoSupportsFEXT(msgs->peer->io);
    const bool all = cx_torrentHasMetadata(tor) && cx_cpHasAll(&tor->completion);
    // Without metadata we count as having nothing. A peer that lacks the Fast extension is then
    // sent no message at all, since leaving out the bitfield says the same.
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

// One extension message of the peer's id: the bencoded dictionary, then extra bytes.
void queueLtep(cx_peermsgs* msgs, uint8_t extId, cx_benc* dict, const void* extra, size_t extraLen,
               int period) {
    // Encoded before any header byte is queued: if this fails, outMessages is left without half a
    // message that would put the stream out of step.
    evbuffer* payload = cx_bencToBuf(dict, CX_FMT_BENC);
    if (payload == nullptr)
        return;
    evbuffer* out = msgs->outMessages;
    // The 2 stands for the BT_LTEP byte and the extension id: a dictionary of 40 bytes with 100
    // extra bytes gives 142. The payload is measured here because evbuffer_add_buffer empties it.
    evbuffer_add_uint32(out, static_cast<uint32_t>(2 + evbuffer_get_length(payload) + extraLen));
    evbuffer_add_uint8(out, BT_LTEP);
    evbuffer_add_uint8(out, extId);
    evbuffer_add_buffer(out, payload);
    evbuffer_free(payload);
    if (extraLen > 0)
        evbuffer_add(out, extra, extraLen);
    lowerBatchPeriod(msgs, period);
    checkBacklog(msgs);
}

// A private torrent gets its peers from its tracker alone, so this gate stands before both sending
// and taking peer exchange.
bool torrentAllowsPex(const cx_torrent* tor) {
    return cx_isTorrent(tor) && cx_sessionIsPexEnabled(tor->session) && !tor->info.isPrivate;
}

// Decides what our handshake offers. If the peer's handshake came first we know whether it does
// peer exchange; otherwise we offer it anyway.
bool pexAllowed(const cx_peermsgs* msgs) {
    return torrentAllowsPex(msgs->torrent) &&
           (!msgs->peerSentLtepHandshake || msgs->peerSupportsPex);
}

// Our extended handshake, once per peer.
void sendLtepHandshake(cx_peermsgs* msgs) {
    // Called at the start and again as the answer to the peer's handshake; the flag makes the
    // second call do nothing.
    if (msgs->clientSentLtepHandshake)
        return;
    msgs->clientSentLtepHandshake = true;
    cx_torrent* tor = msgs->torrent;
    cx_session* session = tor->session;
    const bool offersMetadata = !tor->info.isPrivate;
    const bool offersPex = pexAllowed(msgs);
    cx_benc dict;
    cx_bencInitDict(&dict, 8);
    cx_bencDictAddInt(&dict, "e", session->encryptionMode != CX_CLEAR_PREFERRED ? 1 : 0);
    if (const unsigned char* ipv6 = cx_globalIPv6())
        cx_bencDictAddRaw(&dict, "ipv6", ipv6, 16);
    const size_t infoLength = offersMetadata ? cx_torrentGetInfoDictLength(tor) : 0;
    if (infoLength > 0)
        cx_bencDictAddInt(&dict, "metadata_size", static_cast<int64_t>(infoLength));
    cx_bencDictAddInt(&dict, "p", session->public_peer_port);
    // A promise the ring must be able to keep: peerAskedFor has exactly REQQ slots, and
    // peerMadeRequest refuses anything beyond them.
    cx_bencDictAddInt(&dict, "reqq", REQQ);
    cx_bencDictAddInt(&dict, "upload_only", cx_torrentIsSeed(tor) ? 1 : 0);
    cx_bencDictAddStr(&dict, "v", "Corvex 2.61");
    if (offersMetadata || offersPex) {
        cx_benc* m = cx_bencDictAddDict(&dict, "m", 2);
        if (offersMetadata)
            cx_bencDictAddInt(m, "ut_metadata", UT_METADATA_ID);
        if (offersPex)
            cx_bencDictAddInt(m, "ut_pex", UT_PEX_ID);
    }
    queueLtep(msgs, LTEP_HANDSHAKE, &dict, nullptr, 0, IMMEDIATE_PRIORITY_INTERVAL_SECS);
    cx_bencFree(&dict);
}

void sendDhtPort(cx_peermsgs* msgs) {
    cx_peerIo* io = msgs->peer->io;
    cx_session* session = msgs->torrent->session;
    if (!cx_dhtEnabled(session) || !cx_peerIoSupportsDHT(io))
        return;
    // A peer that reached us over IPv6 would look for our node there, so without a public IPv6
    // address it is told no port.
    if (io->addr.type == CX_AF_INET6 &&
        cx_sessionGetPublicAddress(session, CX_AF_INET6, nullptr) == nullptr)
        return;
    evbuffer_add_uint32(msgs->outMessages, 3);
    evbuffer_add_uint8(msgs->outMessages, BT_PORT);
    evbuffer_add_uint16(msgs->outMessages, ntohs(cx_dhtPort(session)));
}

// ---- the peer's requests -----------------------------------------------------------------------

void sendBlocksNow(cx_peermsgs* msgs);

// The i-th oldest request. With i equal to the number pending it is the next free slot, which
// exists only while that number is below REQQ; otherwise the oldest request would be overwritten.
// With askedHead 5 and i = REQQ - 2 the slot is 3.
peer_request& askedAt(cx_peermsgs* msgs, int i) {
    return msgs->peerAskedFor[(msgs->askedHead + i) % REQQ];
}

// Moves the head and the count but leaves prefetchCount alone: sendOneBlock lowers it by one,
// dropAllRequests sets it to zero.
bool popNextRequest(cx_peermsgs* msgs, peer_request* req) {
    if (msgs->peer->pendingReqsToClient <= 0)
        return false;
    *req = askedAt(msgs, 0);
    msgs->askedHead = (msgs->askedHead + 1) % REQQ;
    --msgs->peer->pendingReqsToClient;
    return true;
}

// Has to be true before weHavePiece is asked, since that looks the piece index up without a check
// here. Metadata comes first because piece and block sizes are unknown without it.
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
    // Goes on where the last call stopped, within MAX_PREFETCHED_BLOCKS of the head. An invalid
    // request is counted too, so it does not hold up those behind it; sendOneBlock rejects it when
    // its turn comes.
    for (int i = std::max(0, msgs->prefetchCount); i < pending && i < MAX_PREFETCHED_BLOCKS; ++i) {
        const peer_request& req = askedAt(msgs, i);
        if (reqIsValid(msgs, req))
            cx_cachePrefetchBlock(session->cache, msgs->torrent, req.index, req.offset, req.length);
        ++msgs->prefetchCount;
    }
}

// The tests run in a fixed order: the index must be valid before the piece is looked up, and the
// ring must have a free slot before the request is stored behind the youngest. An accepted request
// may be answered before this returns.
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

// Reaches only requests still in the ring; a block already given to the connection goes out
// regardless. The younger requests move up one slot, which keeps their order. If the same request
// was queued twice, one cancel removes the older entry, and a cancel that matches nothing just
// counts in the history.
void peerCancelled(cx_peermsgs* msgs, const peer_request& req) {
    cx_historyAdd(&msgs->peer->cancelsSentToClient, nowSecs(msgs), 1);
    const int pending = msgs->peer->pendingReqsToClient;
    for (int i = 0; i < pending; ++i) {
        if (!sameRequest(askedAt(msgs, i), req))
            continue;
        for (int j = i; j + 1 < pending; ++j)
            askedAt(msgs, j) = askedAt(msgs, j + 1);
        --msgs->peer->pendingReqsToClient;
        // Only an entry inside the prefetched stretch shortens it: with a count of 5, removing
        // entry 2 leaves 4, while removing entry 7 changes nothing.
        if (i < msgs->prefetchCount)
            --msgs->prefetchCount;
        return;
    }
}

// Empties the ring when we choke the peer. With the Fast extension each request gets its reject;
// to other peers the choke itself is the answer.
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

// Sets the window from the measured download speed, held to the torrent's and the session's limits
// where these apply. Run it before updateBlockRequests, which works from the stored result, and
// again when choke, interest or speed may have changed.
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
    // The blocks that kRequestBufSecs of download would bring: 1,638,400 bytes a second with
    // blocks of 16,384 give 1000. The max keeps a block size of zero from dividing.
    const uint64_t wanted = rate * kRequestBufSecs / std::max<uint32_t>(1, tor->blockSize);
    int desired = static_cast<int>(std::min<uint64_t>(wanted, INT32_MAX));
    desired = std::max(desired, kMinDesiredRequests);
    // The peer's limit comes after the floor and so wins over it: a reqq of 2 gives 2, not 4.
    // Without a reqq, a wish for 5000 becomes 2000.
    if (msgs->reqq > 0 && desired >= msgs->reqq)
        desired = static_cast<int>(msgs->reqq);
    else if (msgs->reqq <= 0)
        desired = std::min(desired, kRequestsWithoutReqq);
    msgs->desiredRequestCount = desired;
}

// Waits until about a third of the window is free, so requests leave in groups instead of one for
// each block. With 100 desired, 80 pending asks for nothing and 60 pending asks for 40.
void updateBlockRequests(cx_peermsgs* msgs) {
    cx_torrent* tor = msgs->torrent;
    const int desired = msgs->desiredRequestCount;
    const int pending = msgs->peer->pendingReqsToPeer;
    if (!downloadAllowed(tor) || desired <= 0 || pending > desired * 0.66)
        return;
    const int numwant = desired - pending;
    cx_block_index_t stackBlocks[256];
    // A top-up of at most 256 blocks needs no heap. A larger array is deleted below, so no return
    // may be put in between.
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
    // An urgent batch, with a period of 0, passes straight through on the call that starts its
    // clock. With a period of 10 and a clock started at 1000, the batch leaves on the first call
    // at 1010 or later.
    if (msgs->outMessagesBatchedAt == 0) {
        msgs->outMessagesBatchedAt = now;
        if (msgs->outMessagesBatchPeriod > 0)
            return 0;
    }
    if (now - msgs->outMessagesBatchedAt < msgs->outMessagesBatchPeriod)
        return 0;
    // The whole queue goes at once and in order, so patient messages ride along with urgent ones.
    // Afterwards clock and period go back to their idle values, or the next batch would inherit
    // this one's urgency.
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
    // Thirteen bytes stand before the data: four of length, one of id, eight of index and offset.
    // The length field does not count itself, so a block of 16,384 bytes announces 16,393.
    const size_t msgLen = 4 + 1 + 8 + req.length;
    evbuffer_iovec iov;
    // One contiguous extent is asked for because the cache writes the block directly behind the
    // header. Reserved space is not part of the buffer until it is committed, so an early return
    // leaves nothing to send.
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
    // Done before the commit, so a piece that fails its check never gets out, and the torrent is
    // put into an error state that names the piece.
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
    // The popped request was at the head, so the prefetched stretch is one shorter. The
    // prefetchPieces calls below extend it again at the far end.
    --msgs->prefetchCount;
    // Asked again although the request passed when it came in, because the torrent may have
    // changed while it waited. This refusal leaves *stop alone, so sendBlocksNow goes on with the
    // next request.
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
        // A local failure ends the round, so the rest of the queue does not run into the same
        // error one block after another.
        sendReject(msgs, req);
        *stop = true;
    }
    if (out != nullptr)
        evbuffer_free(out);
    prefetchPieces(msgs);
    return sent;
}

// Asks for room for a full block even if the next one is shorter, which spares the torrent's short
// last block a case of its own.
bool hasRoomForBlock(cx_peermsgs* msgs) {
    return cx_peerIoGetWriteBufferSpace(msgs->peer->io, cx_time_msec()) >= msgs->torrent->blockSize;
}

// Blocks the peer asked for go out as it asks while the output has room, rather than waiting
// for the next pulse.
void sendBlocksNow(cx_peermsgs* msgs) {
    const time_t now = nowSecs(msgs);
    bool stop = false;
    // Ends even if requests are refused, since each turn takes one off the ring. doPurge is read
    // afresh because a reject can push the backlog over its limit and report the peer.
    while (!stop && !msgs->peer->doPurge && msgs->peer->pendingReqsToClient > 0 &&
           hasRoomForBlock(msgs))
        sendOneBlock(msgs, now, &stop);
}

// One metadata message; totalSize < 0 leaves "total_size" out.
void queueMetadataMessage(cx_peermsgs* msgs, int type, int64_t piece, int64_t totalSize = -1,
                          const void* data = nullptr, size_t len = 0) {
    if (msgs->ut_metadata_id == 0)  // the peer named no id to send under
        return;
    cx_benc dict;
    cx_bencInitDict(&dict, 3);
    cx_bencDictAddInt(&dict, "msg_type", type);
    cx_bencDictAddInt(&dict, "piece", piece);
    if (totalSize >= 0)
        cx_bencDictAddInt(&dict, "total_size", totalSize);
    // The data follows the dictionary as raw bytes, outside the bencoding. parseUtMetadata finds
    // it the same way, from where the dictionary ends.
    queueLtep(msgs, msgs->ut_metadata_id, &dict, data, len, HIGH_PRIORITY_INTERVAL_SECS);
    cx_bencFree(&dict);
}

void sendMetadataReject(cx_peermsgs* msgs, int64_t piece) {
    queueMetadataMessage(msgs, METADATA_MSG_TYPE_REJECT, piece);
}

// Asks the peer for the next piece of the metadata we lack. A buffer freed after a failed whole
// is made anew from this peer's size.
void updateMetadataRequests(cx_peermsgs* msgs, time_t now) {
    cx_torrent* tor = msgs->torrent;
    if (!msgs->peerSupportsMetadataXfer || cx_torrentHasMetadata(tor))
        return;
    if (!cx_torrentIsFetchingMetadata(tor) && msgs->metadata_size_hint > 0)
        cx_torrentSetMetadataSizeHint(tor, static_cast<int64_t>(msgs->metadata_size_hint));
    int piece = 0;
    // One piece at most for each pulse; the torrent picks it, so peers that all offer metadata
    // share one plan.
    if (cx_torrentGetNextMetadataRequest(tor, now, &piece))
        queueMetadataMessage(msgs, METADATA_MSG_TYPE_REQUEST, piece);
}

// The oldest metadata request of the peer, answered while the output has room for a piece.
void answerMetadataRequest(cx_peermsgs* msgs) {
    cx_torrent* tor = msgs->torrent;
    // Room is tested before the request is taken, so one that cannot be answered yet keeps its
    // place for a later round.
    if (msgs->peerAskedForMetadataCount == 0 ||
        cx_peerIoGetWriteBufferSpace(msgs->peer->io, cx_time_msec()) < METADATA_PIECE_SIZE)
        return;
    // With no id to send under, neither data nor a reject could go out, so the waiting requests
    // are forgotten.
    if (msgs->ut_metadata_id == 0) {
        msgs->peerAskedForMetadataCount = 0;
        return;
    }
    const int piece = msgs->peerAskedForMetadata[0];
    // Lowered before the move: with 3 queued, the 2 that remain are shifted to the front.
    --msgs->peerAskedForMetadataCount;
    memmove(msgs->peerAskedForMetadata, msgs->peerAskedForMetadata + 1,
            sizeof(int) * static_cast<size_t>(msgs->peerAskedForMetadataCount));
    size_t len = 0;
    void* data = tor->info.isPrivate ? nullptr : cx_torrentGetMetadataPiece(tor, piece, &len);
    if (data == nullptr) {
        sendMetadataReject(msgs, piece);
        return;
    }
    queueMetadataMessage(msgs, METADATA_MSG_TYPE_DATA, piece,
                         static_cast<int64_t>(cx_torrentGetInfoDictLength(tor)), data, len);
    cx_free(data);
}

// One round of output: a metadata answer joins the queue, the queue leaves if it is due, then one
// block follows. Taking a single block lets protocol messages slip in between blocks. The byte
// count tells peerPulse whether another round is worthwhile.
size_t fillOutputBuffer(cx_peermsgs* msgs, time_t now) {
    answerMetadataRequest(msgs);
    size_t bytes = flushBatch(msgs, now);
    if (msgs->peer->pendingReqsToClient > 0 && hasRoomForBlock(msgs)) {
        bool stop = false;
        const size_t sent = sendOneBlock(msgs, now, &stop);
        // Reports no progress even if flushBatch sent something, so that the loop in peerPulse
        // ends instead of trying the next block.
        if (stop)
            return 0;
        bytes += sent;
    }
    // Messages still waiting in outMessages will show we are alive once they are flushed, so
    // nothing is added to them. The keep-alive is not counted in the result and leaves with a
    // later flush.
    if (msgs->clientSentAnythingAt != 0 &&
        now - msgs->clientSentAnythingAt > KEEPALIVE_INTERVAL_SECS &&
        evbuffer_get_length(msgs->outMessages) == 0)
        sendKeepAlive(msgs);
    return bytes;
}

// Settles the window first, then fills it, then asks for metadata, and flushes last, so that what
// is decided here can leave in the same pulse. The loop stops at the first round that sends
// nothing or once the peer is being dropped.
void peerPulse(cx_peermsgs* msgs) {
    if (!cx_isPeerIo(msgs->peer->io))
        return;
    const time_t now = nowSecs(msgs);
    updateDesiredRequestCount(msgs);
    updateBlockRequests(msgs);
    updateMetadataRequests(msgs, now);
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
    // With the piece count known the size must match exactly: 1001 pieces take (1001 + 7) / 8 =
    // 126 bytes, and with the id byte the length is 127.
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
            // At least 10 means at least one byte of data behind the 9 of id, index and offset.
            // readBtPiece depends on that, as a block length of 0 is its sign that no header has
            // been read.
            return len >= 10 && len <= 9 + MAX_BLOCK_SIZE_BYTES;
        case BT_PORT:
            return len == 3;
        case BT_LTEP:
            return len >= 2 && len <= kMaxPayload;
        default:
            return false;
    }
}

// An unexpected length or id ends the connection's reading: with the length in doubt there is no
// telling where the next message starts.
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
    // Zero is a keep-alive. The state stays as it is, so the next four bytes are read as a length
    // again.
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
    // A message without payload is handled in this same call. canRead turns away on an empty
    // buffer, so such a message would otherwise sit there until the peer sent something more.
    return len == 1 ? readBtMessage(msgs, io, in) : READ_NOW;
}

void updatePeerProgress(cx_peermsgs* msgs) {
    cx_peerUpdateProgress(msgs->torrent, msgs->peer);
}

ReadState gotHave(cx_peermsgs* msgs, uint32_t index) {
    const cx_torrent* tor = msgs->torrent;
    const uint32_t bound =
        cx_torrentHasMetadata(tor) ? tor->info.pieceCount : kMaxPieceIndexWithoutMetadata;
    // Tested before the bitfield is touched: without metadata the index rests on the peer's word
    // alone, and a huge one would ask for a huge set.
    if (index >= bound) {
        publishError(msgs, ERANGE);
        return READ_ERR;
    }
    // A piece we already know of is not published a second time.
    if (!cx_bitfieldHas(&msgs->peer->have, index)) {
        cx_bitfieldAdd(&msgs->peer->have, index);
        publishPieceEvent(msgs, CX_PEER_CLIENT_GOT_HAVE, index);
    }
    updatePeerProgress(msgs);
    return READ_NOW;
}

// Builds a temporary set and hands it over in the event. Unlike gotHave it does not write
// peer->have, so the callback has to store the set before updatePeerProgress runs.
void gotBitfield(cx_peermsgs* msgs, const uint8_t* bytes, size_t count) {
    cx_bitfield have;
    cx_bitfieldConstruct(&have, msgs->peer->have.bit_count);
    cx_bitfieldSetRaw(&have, bytes, count, cx_torrentHasMetadata(msgs->torrent));
    publishHaveSet(msgs, CX_PEER_CLIENT_GOT_BITFIELD, &have);
    cx_bitfieldDestruct(&have);
    updatePeerProgress(msgs);
}

// Takes the same route as gotBitfield, with the set filled or cleared whole.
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
    // The peer's own address is handed back to the manager, this time with a seed probability of
    // 100.
    cx_pex self{};
    self.addr = *cx_peerAddress(peer);
    cx_peerIoGetAddress(peer->io, &self.port);
    cx_peerMgrAddPex(msgs->torrent, CX_PEER_FROM_LTEP, &self, 100);
}

int64_t dictInt(cx_benc* dict, const char* key, int64_t fallback) {
    int64_t i = 0;
    return cx_bencDictFindInt(dict, key, &i) ? i : fallback;
}

// The peer's extension handshake: which extensions it speaks under which ids, its port, its
// request queue size, whether it only uploads, and the size of the metadata.
void parseLtepHandshake(cx_peermsgs* msgs, const uint8_t* payload, size_t count) {
    cx_torrent* tor = msgs->torrent;
    msgs->peerSentLtepHandshake = true;
    cx_benc dict;
    const int err = cx_bencLoad(payload, count, &dict, nullptr);
    // A load that succeeded but gave no dictionary still owns memory and is freed; one that failed
    // is not. The earlier settings stay as they were.
    if (err != 0 || !cx_bencIsDict(&dict)) {
        if (err == 0)
            cx_bencFree(&dict);
        cx_deep(cx_torrentName(tor), "GET  extended-handshake, couldn't get dictionary");
        return;
    }
    cx_pex pex{};
    // Means unknown until "upload_only" turns it into 0 or 100. It accompanies each address given
    // to the manager below.
    int8_t seedProbability = -1;
    int64_t i = 0;
    if (cx_bencDictFindInt(&dict, "e", &i)) {
        msgs->peer->encryption_preference =
            i != 0 ? ENCRYPTION_PREFERENCE_YES : ENCRYPTION_PREFERENCE_NO;
        if (i != 0)
            pex.flags |= ADDED_F_ENCRYPTION_FLAG;
    }
    // A peer may send its handshake more than once. Starting from false lets a later one withdraw
    // an extension by leaving it out; an id of 0 withdraws it too.
    msgs->peerSupportsPex = false;
    msgs->peerSupportsMetadataXfer = false;
    cx_benc* m = nullptr;
    if (cx_bencDictFindDict(&dict, "m", &m)) {
        // Ids are one byte on the wire: anything else names no message we could send.
        if (cx_bencDictFindInt(m, "ut_pex", &i) && i >= 0 && i <= UINT8_MAX) {
            msgs->peerSupportsPex = i != 0;
            msgs->ut_pex_id = static_cast<uint8_t>(i);
        }
        if (cx_bencDictFindInt(m, "ut_metadata", &i) && i >= 0 && i <= UINT8_MAX) {
            msgs->peerSupportsMetadataXfer = i != 0;
            msgs->ut_metadata_id = static_cast<uint8_t>(i);
        }
        if (cx_bencDictFindInt(m, "ut_holepunch", &i))
            cx_peerMgrSetUtpFailed(tor, cx_peerIoGetAddress(msgs->peer->io, nullptr), false);
    }
    // A size outside 1 to INT32_MAX is ignored, and a hint from an earlier handshake then stays in
    // force.
    if (cx_bencDictFindInt(&dict, "metadata_size", &i) && i > 0 && i <= INT32_MAX) {
        cx_torrentSetMetadataSizeHint(tor, i);
        msgs->metadata_size_hint = static_cast<size_t>(i);
    }
    if (cx_bencDictFindInt(&dict, "upload_only", &i)) {
        seedProbability = i != 0 ? 100 : 0;
        if (i != 0)
            gotUploadOnly(msgs);
    }
    if (cx_bencDictFindInt(&dict, "p", &i) && i > 0 && i <= UINT16_MAX) {
        // Stored in network order, the order in which addCompact copies a cx_pex port to the wire.
        pex.port = htons(static_cast<uint16_t>(i));
        cx_peer_event e{};
        e.eventType = CX_PEER_CLIENT_GOT_PORT;
        e.port = pex.port;
        publish(msgs, e);
    }
    const uint8_t* addr = nullptr;
    size_t addrLen = 0;
    // On a connection the peer opened, the port we see is not the one it listens on, so the
    // addresses it lists are recorded together with its "p". This has to follow the reading of
    // "e", "upload_only" and "p", whose values go along.
    if (cx_peerIoIsIncoming(msgs->peer->io)) {
        if (cx_bencDictFindRaw(&dict, "ipv4", &addr, &addrLen) && addrLen == 4) {
            pex.addr.type = CX_AF_INET;
            memcpy(&pex.addr.addr.addr4, addr, 4);
            cx_peerMgrAddPex(tor, CX_PEER_FROM_LTEP, &pex, seedProbability);
        }
        if (cx_bencDictFindRaw(&dict, "ipv6", &addr, &addrLen) && addrLen == 16) {
            pex.addr.type = CX_AF_INET6;
            memcpy(&pex.addr.addr.addr6, addr, 16);
            cx_peerMgrAddPex(tor, CX_PEER_FROM_LTEP, &pex, seedProbability);
        }
    }
    if (cx_bencDictFindInt(&dict, "reqq", &i) && i > 0)
        msgs->reqq = i;
    cx_bencFree(&dict);
}

void parseUtMetadata(cx_peermsgs* msgs, const uint8_t* payload, size_t count) {
    cx_torrent* tor = msgs->torrent;
    cx_benc dict;
    char* end = nullptr;
    if (cx_bencLoad(payload, count, &dict, &end) != 0)
        return;
    const int64_t type = cx_bencIsDict(&dict) ? dictInt(&dict, "msg_type", -1) : -1;
    const int64_t piece = cx_bencIsDict(&dict) ? dictInt(&dict, "piece", -1) : -1;
    const int64_t total = cx_bencIsDict(&dict) ? dictInt(&dict, "total_size", 0) : 0;
    cx_bencFree(&dict);
    // The pointer leads into the payload, not into the dictionary, so it outlives the free above.
    // What lies behind the dictionary is the piece: a count of 16,430 with a dictionary of 46
    // bytes leaves 16,384.
    const uint8_t* data = reinterpret_cast<const uint8_t*>(end);
    const size_t dataLen = count - static_cast<size_t>(data - payload);
    // Data that arrives when we already have the metadata is dropped in silence. Otherwise the
    // piece must end within the total the same message names; a missing "total_size" reads as 0
    // and so lets no data through.
    if (type == METADATA_MSG_TYPE_DATA && !cx_torrentHasMetadata(tor)) {
        // Checked in 64 bits with the piece bounded first: no product can overflow.
        if (piece >= 0 && piece <= INT32_MAX && dataLen <= METADATA_PIECE_SIZE &&
            piece * METADATA_PIECE_SIZE + static_cast<int64_t>(dataLen) <= total)
            cx_torrentSetMetadataPiece(tor, piece, data, dataLen);
    } else if (type == METADATA_MSG_TYPE_REQUEST) {
        // Only queued here, and answered by answerMetadataRequest when the output has room. An
        // index out of range, a full queue, a private torrent or metadata we lack gets a reject
        // that repeats the peer's piece number.
        if (piece >= 0 && piece <= INT32_MAX && cx_torrentHasMetadata(tor) &&
            !tor->info.isPrivate && msgs->peerAskedForMetadataCount < METADATA_REQQ)
            msgs->peerAskedForMetadata[msgs->peerAskedForMetadataCount++] = static_cast<int>(piece);
        else
            sendMetadataReject(msgs, piece);
    }
}

// Takes at most the first MAX_PEX_PEER_COUNT peers of one compact list.
void takePexList(cx_peermsgs* msgs, cx_benc* dict, const char* key, const char* flagsKey, bool v6) {
    const uint8_t* compact = nullptr;
    size_t len = 0;
    if (!cx_bencDictFindRaw(dict, key, &compact, &len))
        return;
    const uint8_t* flags = nullptr;
    size_t flagsLen = 0;
    cx_bencDictFindRaw(dict, flagsKey, &flags, &flagsLen);
    const size_t entry = v6 ? 18 : 6;
    // First the limit, then whole entries: 400 bytes of IPv4 peers are cut to 300, which is 50
    // entries, and 20 bytes count as 3 with the torn rest ignored.
    len = std::min(len, entry * MAX_PEX_PEER_COUNT);
    const size_t n = len / entry;
    // Flags are used only if there is one for each entry taken. Otherwise none are passed on and
    // the seed probability stays at -1, unknown.
    const bool haveFlags = flags != nullptr && flagsLen >= n;
    size_t count = 0;
    cx_pex* pex = v6 ? cx_peerMgrCompact6ToPex(compact, n * entry, flags, haveFlags ? n : 0, &count)
                     : cx_peerMgrCompactToPex(compact, n * entry, flags, haveFlags ? n : 0, &count);
    for (size_t i = 0; i < count && i < MAX_PEX_PEER_COUNT; ++i) {
        const int8_t seed = !haveFlags ? -1 : ((pex[i].flags & ADDED_F_SEED_FLAG) != 0 ? 100 : 0);
        cx_peerMgrAddPex(msgs->torrent, CX_PEER_FROM_PEX, &pex[i], seed);
    }
    cx_free(pex);
}

void parseUtPex(cx_peermsgs* msgs, const uint8_t* payload, size_t count) {
    if (!torrentAllowsPex(msgs->torrent))
        return;
    const time_t now = nowSecs(msgs);
    // 0 means none has been taken yet, so the first message is not held to the interval.
    if (msgs->pexTakenAt != 0 && now - msgs->pexTakenAt < kPexMinTakeIntervalSecs) {
        cx_deep(cx_torrentName(msgs->torrent), "ignoring a pex message sent too soon");
        return;
    }
    cx_benc dict;
    if (cx_bencLoad(payload, count, &dict, nullptr) != 0)
        return;
    if (cx_bencIsDict(&dict)) {
        msgs->pexTakenAt = now;
        takePexList(msgs, &dict, "added", "added.f", false);
        takePexList(msgs, &dict, "added6", "added6.f", true);
    }
    cx_bencFree(&dict);
}

// The outcome of one comparison. The next list is what the peer will know once it has the message,
// and becomes the base of the following comparison.
struct PexDiff {
    std::vector<cx_pex> added, dropped, next;
};

// The peers to tell of: those new since last time (up to MAX_PEX_ADDED, the rest next time)
// and those gone (up to MAX_PEX_DROPPED).
PexDiff diffPex(const std::vector<cx_pex>& last, const cx_pex* now, size_t nowCount) {
    PexDiff d;
    // Walks two lists in cx_pexCompare order side by side, so both must be sorted that way. With
    // last = A, C and now = B, C: A is dropped, B is added, and next becomes B, C. A newcomer over
    // the limit is left out of next, which makes it new again next time.
    size_t i = 0, j = 0;
    while (i < last.size() || j < nowCount) {
        // A list that has run out counts as the greater one, so the rest of the other is treated
        // as dropped or added without reading past an end.
        const int c = i == last.size() ? 1 : j == nowCount ? -1 : cx_pexCompare(&last[i], &now[j]);
        if (c < 0) {
            if (d.dropped.size() < MAX_PEX_DROPPED)
                d.dropped.push_back(last[i]);
            ++i;
        } else if (c > 0) {
            if (d.added.size() < MAX_PEX_ADDED) {
                d.added.push_back(now[j]);
                d.next.push_back(now[j]);
            }
            ++j;
        } else {
            d.next.push_back(now[j]);
            ++i;
            ++j;
        }
    }
    return d;
}

// Packs 6 bytes for an IPv4 peer or 18 for an IPv6 one, address then port, copied as stored. An
// empty list leaves its key out of the dictionary.
void addCompact(cx_benc* dict, const char* key, const std::vector<cx_pex>& list, bool v6) {
    if (list.empty())
        return;
    std::string bytes;
    for (const cx_pex& p : list) {
        if (v6)
            bytes.append(reinterpret_cast<const char*>(&p.addr.addr.addr6), 16);
        else
            bytes.append(reinterpret_cast<const char*>(&p.addr.addr.addr4), 4);
        bytes.append(reinterpret_cast<const char*>(&p.port), 2);
    }
    cx_bencDictAddRaw(dict, key, bytes.data(), bytes.size());
}

// One byte for each peer, in the order addCompact used for the same list: the receiver pairs flags
// and addresses by position alone.
void addFlags(cx_benc* dict, const char* key, const std::vector<cx_pex>& list) {
    if (list.empty())
        return;
    std::string flags;
    for (const cx_pex& p : list)
        flags.push_back(static_cast<char>(p.flags & ~ADDED_F_HOLEPUNCH));
    cx_bencDictAddRaw(dict, key, flags.data(), flags.size());
}

void sendPex(cx_peermsgs* msgs) {
    cx_torrent* tor = msgs->torrent;
    if (!msgs->peerSupportsPex || !torrentAllowsPex(tor))
        return;
    cx_pex* now4 = nullptr;
    cx_pex* now6 = nullptr;
    const int n4 = cx_peerMgrGetPeers(tor, &now4, 0, CX_PEERS_CONNECTED, MAX_PEX_PEER_COUNT);
    const int n6 = cx_peerMgrGetPeers(tor, &now6, 1, CX_PEERS_CONNECTED, MAX_PEX_PEER_COUNT);
    PexDiff d4 = diffPex(msgs->pex, now4, static_cast<size_t>(std::max(0, n4)));
    PexDiff d6 = diffPex(msgs->pex6, now6, static_cast<size_t>(std::max(0, n6)));
    cx_free(now4);
    cx_free(now6);
    // With nothing to tell there is no message, and the stored lists stay as they are.
    if (d4.added.empty() && d4.dropped.empty() && d6.added.empty() && d6.dropped.empty())
        return;
    // Replaced only when a message is about to go out, because the next difference is taken
    // against what the peer was told, not against what we knew.
    msgs->pex = std::move(d4.next);
    msgs->pex6 = std::move(d6.next);
    cx_benc dict;
    cx_bencInitDict(&dict, 6);
    addCompact(&dict, "added", d4.added, false);
    addFlags(&dict, "added.f", d4.added);
    addCompact(&dict, "dropped", d4.dropped, false);
    addCompact(&dict, "added6", d6.added, true);
    addFlags(&dict, "added6.f", d6.added);
    addCompact(&dict, "dropped6", d6.dropped, true);
    queueLtep(msgs, msgs->ut_pex_id, &dict, nullptr, 0, HIGH_PRIORITY_INTERVAL_SECS);
    cx_bencFree(&dict);
    cx_deep(cx_torrentName(tor), "sending a pex message; outMessage size is now %zu",
            evbuffer_get_length(msgs->outMessages));
}

void pexPulse(evutil_socket_t /*fd*/, short /*what*/, void* vmsgs) {
    cx_peermsgs* msgs = static_cast<cx_peermsgs*>(vmsgs);
    {
        // The event loop calls this without the session lock, and sendPex reads the torrent's
        // peers. The lock is released before the timer is set again.
        SessionLock lock(msgs->torrent->session);
        sendPex(msgs);
    }
    // The timer fires once for each evtimer_add, so it is armed again even if there was nothing to
    // send.
    const timeval tv = {PEX_INTERVAL_SECS, 0};
    evtimer_add(msgs->pexTimer, &tv);
}

void gotLtep(cx_peermsgs* msgs, const uint8_t* payload, size_t count) {
    if (count < 1)
        return;
    const uint8_t ext = payload[0];
    ++payload;
    --count;
    switch (ext) {
        case LTEP_HANDSHAKE:
            parseLtepHandshake(msgs, payload, count);
            if (cx_peerIoSupportsLTEP(msgs->peer->io)) {
                sendLtepHandshake(msgs);
                // The peer's id for peer exchange has just become known, so its first list goes
                // now instead of waiting up to PEX_INTERVAL_SECS for the timer.
                sendPex(msgs);
            }
            break;
        case UT_PEX_ID:
            msgs->peerSupportsPex = true;
            parseUtPex(msgs, payload, count);
            break;
        case UT_METADATA_ID:
            // Using the id we announced shows the peer knows the extension. Its own id may still
            // be 0, and then queueMetadataMessage sends nothing.
            msgs->peerSupportsMetadataXfer = true;
            parseUtMetadata(msgs, payload, count);
            break;
        default:
            // Read whole already, so an enciphered stream stays in step.
            cx_deep(cx_torrentName(msgs->torrent), "skipping unknown ltep message (%d)", ext);
            break;
    }
}

// Relies on readBtId having matched the length to the id: the reads of the payload below do not
// check again that the bytes are there.
ReadState handleMessage(cx_peermsgs* msgs, uint8_t id, const uint8_t* payload, size_t count) {
    cx_peer* peer = msgs->peer;
    // Copied with memcpy because the payload is a plain byte array that need not be aligned for a
    // uint32_t.
    auto word = [payload](int i) {
        uint32_t n;
        memcpy(&n, payload + 4 * i, 4);
        return ntohl(n);
    };
    // Requests, cancels and rejects have exactly 12 bytes of payload. Longer messages fill this in
    // as well, but their cases do not use it.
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
            // Two byte orders side by side: dht_port is kept in host order, while port stays in
            // network order for cx_dhtAddNode.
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
    // Nothing is consumed until the payload is whole. The length check already held it to
    // kMaxPayload; a payload larger than the input buffer could never become complete.
    if (evbuffer_get_length(in) < count)
        return READ_LATER;
    uint8_t stackBytes[16];
    uint8_t* bytes = count <= sizeof(stackBytes) ? stackBytes : new uint8_t[count];
    cx_peerIoReadBytes(io, in, bytes, count);
    // Set before the handler runs, so the parser is ready for the next message whatever the
    // handler does or returns.
    msgs->state = AWAITING_BT_LENGTH;
    const ReadState ret = handleMessage(msgs, msgs->incoming.id, bytes, count);
    if (bytes != stackBytes)
        delete[] bytes;
    return ret;
}

// A block is taken only when it is one whole block of its piece that we asked this peer for.
bool blockIsWanted(cx_peermsgs* msgs, const peer_request& r) {
    cx_torrent* tor = msgs->torrent;
    // Each test leans on the one before: the piece count needs metadata, and the piece's size
    // needs a valid index. The sum is made in 64 bits, as an offset near 2^32 plus a length would
    // wrap round to a small number and pass.
    if (!cx_torrentHasMetadata(tor) || r.index >= tor->info.pieceCount ||
        r.offset % tor->blockSize != 0 ||
        static_cast<uint64_t>(r.offset) + r.length > cx_torPieceCountBytes(tor, r.index))
        return false;
    const cx_block_index_t block = _cx_block(tor, r.index, r.offset);
    // Compared with this block's own size, because the last block of a torrent can be shorter than
    // the rest.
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
    // A block that could not be stored is not published, so the manager never takes it for
    // received.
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

// Works in two steps: the 8 bytes of index and offset, then the data over as many calls as it
// takes to arrive. *setme_piece gets the data bytes alone, which lets canRead count the rest as
// protocol.
ReadState readBtPiece(cx_peermsgs* msgs, cx_peerIo* io, evbuffer* in, size_t* setme_piece) {
    cx_incoming& inc = msgs->incoming;
    if (inc.blockReq.length == 0) {
        if (evbuffer_get_length(in) < 8)
            return READ_LATER;
        cx_peerIoReadUint32(io, in, &inc.blockReq.index);
        cx_peerIoReadUint32(io, in, &inc.blockReq.offset);
        // Takes off id, index and offset: 16,393 gives 16,384. Being at least 1, it also marks the
        // header as read for the next call.
        inc.blockReq.length = inc.length - 9;
        inc.blockIsWanted = blockIsWanted(msgs, inc.blockReq);
        if (inc.block == nullptr)
            inc.block = evbuffer_new();
        return READ_NOW;
    }
    const size_t have = evbuffer_get_length(inc.block);
    // Never more than this block still lacks, since the bytes behind it belong to the next
    // message.
    const size_t n = std::min(evbuffer_get_length(in), inc.blockReq.length - have);
    // A block we do not take is read past without keeping it.
    if (inc.blockIsWanted)
        cx_peerIoReadBytesToBuf(io, in, inc.block, n);
    else
        cx_peerIoDrain(io, in, n);
    *setme_piece += n;
    publishData(msgs, CX_PEER_CLIENT_GOT_DATA, n, true);
    // For an unwanted block the buffer stays empty, so have is 0 and progress is kept by shrinking
    // the expected length instead: of 16,384 bytes with 10,000 read, the next call expects 6,384.
    const size_t got = inc.blockIsWanted ? evbuffer_get_length(inc.block) : have + n;
    if (got < inc.blockReq.length) {
        if (!inc.blockIsWanted)  // remember how far the unwanted block is read
            inc.blockReq.length -= static_cast<uint32_t>(n);
        return READ_LATER;
    }
    // Copied out and reset before the block is passed on, so that cx_peerMsgsIsReadingBlock
    // already says no to anyone who asks during clientGotBlock.
    const peer_request r = inc.blockReq;
    const bool wanted = inc.blockIsWanted;
    inc.blockReq.length = 0;
    msgs->state = AWAITING_BT_LENGTH;
    if (wanted)
        clientGotBlock(msgs, r);
    // The buffer is kept for the next block and must start empty, also when this one could not be
    // stored; leftover bytes would count towards the next block's length.
    evbuffer_drain(inc.block, evbuffer_get_length(inc.block));
    return READ_NOW;
}

// Takes one parser step for each call. READ_NOW asks to be called again, READ_LATER waits for more
// input, and READ_ERR gives up on the connection.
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
    // Everything that left the buffer in this step, headers included. A step that read just a
    // length has used 4 bytes and no piece data, so 4 are published as protocol.
    const size_t used = before - evbuffer_get_length(in);
    // Block bytes were published as piece data by the piece reader.
    if (ret != READ_ERR && used > piece)
        publishData(msgs, CX_PEER_CLIENT_GOT_DATA, used - piece, false);
    // What a message asked to send at once (our interest in the pieces a bitfield showed, say)
    // goes now, not at the next pulse.
    if (ret != READ_ERR && !msgs->peer->doPurge &&
        msgs->outMessagesBatchPeriod == IMMEDIATE_PRIORITY_INTERVAL_SECS)
        flushBatch(msgs, nowSecs(msgs));
    return ret;
}

// Bytes written mean room in the output, so the next blocks and messages are fetched right away;
// upload speed would otherwise depend on how often the timed pulse comes.
void didWrite(cx_peerIo* /*io*/, size_t bytesWritten, bool wasPieceData, void* vmsgs) {
    cx_peermsgs* msgs = static_cast<cx_peermsgs*>(vmsgs);
    publishData(msgs, CX_PEER_PEER_GOT_DATA, bytesWritten, wasPieceData);
    if (!msgs->peer->doPurge)
        peerPulse(msgs);
}

// A timeout and a real error end the same way, as ENOTCONN for the owner; only the log tells them
// apart.
void gotError(cx_peerIo* /*io*/, short what, void* vmsgs) {
    cx_peermsgs* msgs = static_cast<cx_peermsgs*>(vmsgs);
    if ((what & CX_BEV_EVENT_TIMEOUT) != 0)
        cx_deep(cx_torrentName(msgs->torrent), "libevent got a timeout, what=%hd", what);
    else
        cx_deep(cx_torrentName(msgs->torrent), "libevent got an error! what=%hd, errno=%d (%s)",
                what, errno, cx_strerror(errno));
    publishError(msgs, ENOTCONN);
}

// The connection's first turn, right after the handshake: the peer's first messages that came
// in with its handshake (its extension handshake and bitfield, often all it sends before it
// hears from us) are read now, and what we queued at the start goes out. Otherwise both would
// wait for the next read event or bandwidth pulse, up to half a second.
void startNow(evutil_socket_t /*fd*/, short /*what*/, void* vmsgs) {
    cx_peermsgs* msgs = static_cast<cx_peermsgs*>(vmsgs);
    SessionLock lock(msgs->torrent->session);
    cx_peerIo* io = msgs->peer->io;
    // Time has passed since the event was set, and the peer may have been given up or lost its
    // connection meanwhile.
    if (msgs->peer->doPurge || !cx_isPeerIo(io))
        return;
    const size_t queued = evbuffer_get_length(cx_peerIoGetReadBuffer(io));
    // Reads only what still fits beside the bytes already waiting. The upper bound in the test
    // keeps the unsigned subtraction from wrapping when the buffer is full or over.
    if (queued > 0 && queued < PEER_IO_READ_BUFFER_SIZE)
        cx_peerIoFlush(io, CX_DOWN, PEER_IO_READ_BUFFER_SIZE - queued);
    if (!msgs->peer->doPurge)
        peerPulse(msgs);
}

}  // namespace

// Puts the peer into the protocol's starting state, with both sides choked and not interested, and
// queues our opening messages. The reading and writing functions are hooked in after that, so no
// message is handled by a half-built object. The result also stands in peer->msgs and is released
// with cx_peerMsgsFree.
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
    if (torrentAllowsPex(tor)) {
        msgs->pexTimer = evtimer_new(tor->session->event_base, pexPulse, msgs);
        const timeval tv = {PEX_INTERVAL_SECS, 0};
        if (msgs->pexTimer != nullptr)
            evtimer_add(msgs->pexTimer, &tv);
    }
    if (cx_peerIoSupportsLTEP(peer->io))
        sendLtepHandshake(msgs);
    tellPeerWhatWeHave(msgs);
    sendDhtPort(msgs);
    cx_peerIoSetIOFuncs(peer->io, canRead, didWrite, gotError, msgs);
    updateDesiredRequestCount(msgs);
    // Left to the event loop instead of being called here: reading can publish events, which would
    // reach the callback before the caller has the returned pointer.
    msgs->startEvent = evtimer_new(tor->session->event_base, startNow, msgs);
    if (msgs->startEvent != nullptr)
        cx_timerAdd(msgs->startEvent, 0, 0);
    return msgs;
}

// Takes null. The timers go first since they carry msgs as their argument, and event_free also
// cancels one that is pending. The connection's functions and peer->msgs are not reset here, so
// the caller must see to it that neither is used afterwards.
void cx_peerMsgsFree(cx_peermsgs* msgs) {
    if (msgs == nullptr)
        return;
    for (event* timer : {msgs->pexTimer, msgs->startEvent})
        if (timer != nullptr)
            event_free(timer);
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
    // A change that comes too soon after the last one is dropped without telling the caller;
    // peerIsChoked remains the true state, and the caller has to try again later.
    if (now - MIN_CHOKE_PERIOD_SEC < peer->chokeChangedAt) {
        cx_deep(cx_torrentName(msgs->torrent), "Not changing choke to %d to avoid fibrillation",
                choke ? 1 : 0);
        return;
    }
    if (peer->peerIsChoked == choke)
        return;
    peer->peerIsChoked = choke;
    // The ring is emptied after peerIsChoked is set, so no request taken before the choke is
    // served after it. Rejects are queued ahead of the choke message.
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
    // Losing interest shuts the window, and gaining it opens the window if the peer has already
    // unchoked us; the next pulse then sends the requests.
    updateDesiredRequestCount(msgs);
}

// Can wait at the lowest priority, so several finished pieces may share one write.
void cx_peerMsgsHave(cx_peermsgs* msgs, uint32_t piece) {
    queueMessage(msgs, BT_HAVE, &piece, 1, LOW_PRIORITY_INTERVAL_SECS);
}

// The peer matches a cancel by index, offset and length. These come from the same lookup
// updateBlockRequests used, so they equal those of the request.
void cx_peerMsgsCancel(cx_peermsgs* msgs, cx_block_index_t block) {
    peer_request req;
    cx_torrentGetBlockLocation(msgs->torrent, block, &req.index, &req.offset, &req.length);
    queueRequestLike(msgs, BT_CANCEL, req, IMMEDIATE_PRIORITY_INTERVAL_SECS);
}

// True from the moment a block's header is read until its last byte has arrived. The index comes
// from the peer and is checked against the piece count before the block number is worked out.
bool cx_peerMsgsIsReadingBlock(const cx_peermsgs* msgs, cx_block_index_t block) {
    const cx_incoming& inc = msgs->incoming;
    return msgs->state == AWAITING_BT_PIECE && inc.blockReq.length != 0 &&
           cx_torrentHasMetadata(msgs->torrent) &&
           inc.blockReq.index < msgs->torrent->info.pieceCount &&
           block == _cx_block(msgs->torrent, inc.blockReq.index, inc.blockReq.offset);
}

// 0 if the peer has not announced one.
int64_t cx_peerMsgsGetReqq(const cx_peermsgs* msgs) {
    return msgs->reqq;
}

int cx_peerMsgsGetDesiredRequestCount(const cx_peermsgs* msgs) {
    return msgs->desiredRequestCount;
}
