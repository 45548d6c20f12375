// Fuzzes the wire message reader with what a peer sends after its handshake. Input: a flag byte
// (bit 0: the peer announced the Fast extension; bit 1: the torrent's metadata is unknown), a
// chunk-size byte (0 means 1), then the peer's bytes, handed over in chunks of that size as reads
// would. The session is a bare record with one torrent of 5 pieces and no event thread; nothing
// is sent anywhere (the connection is one end of a socket pair whose output is never written).
#include <errno.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "libcorvex/bandwidth.h"
#include "libcorvex/peer-io.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/peer-msgs.h"
#include "libcorvex/platform.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent.h"

namespace {

constexpr uint32_t kPieceSize = 32768;
constexpr uint32_t kPieceCount = 5;

struct World {
    cx_session session{};
    cx_torrent tor{};
    cx_piece pieces[kPieceCount] = {};
    cx_file file{};
    World() {
        session.magicNumber = CX_SESSION_MAGIC_NUMBER;
        session.lock = cx_lockNew();
        session.event_base = event_base_new();
        cx_bandwidthConstruct(&session.bandwidth, &session, nullptr);
        tor.magicNumber = CX_TORRENT_MAGIC_NUMBER;
        tor.session = &session;
        tor.info.pieceSize = kPieceSize;
        tor.info.pieceCount = kPieceCount;
        tor.info.totalSize = kPieceSize * (kPieceCount - 1) + 1000;
        tor.info.pieces = pieces;
        file.length = tor.info.totalSize;
        file.lastPiece = kPieceCount - 1;
        tor.info.files = &file;
        tor.info.fileCount = 1;
        cx_torrentInitGeometry(&tor);
        cx_bandwidthConstruct(&tor.bandwidth, &session, &session.bandwidth);
        session.torrentList = &tor;
    }
};

struct Seen {
    int errors = 0;
};

void onEvent(cx_peer* peer, const cx_peer_event* e, void* vseen) {
    Seen* seen = static_cast<Seen*>(vseen);
    switch (e->eventType) {
        case CX_PEER_ERROR:
            if (e->err != EMSGSIZE && e->err != ERANGE && e->err != ENOTCONN && e->err != ENOBUFS)
                abort();
            ++seen->errors;
            peer->doPurge = true;
            break;
        case CX_PEER_CLIENT_GOT_BLOCK:
            abort();  // nothing was asked for
        case CX_PEER_CLIENT_GOT_BITFIELD:
        case CX_PEER_CLIENT_GOT_HAVE_ALL:
        case CX_PEER_CLIENT_GOT_HAVE_NONE:
            // As the peer manager does: the new have-set replaces the old.
            cx_bitfieldSetFromBitfield(&peer->have, e->bitfield);
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size < 2)
        return 0;
    const bool fast = (data[0] & 1) != 0;
    cx_torrent* tor = &world.tor;
    tor->info.pieceCount = (data[0] & 2) != 0 ? 0 : kPieceCount;
    const size_t chunk = data[1] == 0 ? 1 : data[1];
    data += 2;
    size -= 2;
    // The peer wire reads under the session lock, as peer-io's read callback holds it.
    SessionLock lock(&world.session);

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    close(fds[1]);
    cx_address addr{};
    cx_address_from_string(&addr, "198.18.0.9");
    cx_peerIo* io =
        cx_peerIoNewIncoming(&world.session, &tor->bandwidth, &addr, 6881, fds[0], nullptr);
    cx_peerIoEnableFEXT(io, fast);
    cx_peer peer{};
    cx_bitfieldConstruct(&peer.have, tor->info.pieceCount);
    cx_bitfieldConstruct(&peer.blame, tor->info.pieceCount);
    peer.io = io;
    Seen seen;
    cx_peermsgs* msgs = cx_peerMsgsNew(tor, &peer, onEvent, &seen);

    for (size_t at = 0; at < size && !peer.doPurge; at += chunk) {
        evbuffer_add(io->inbuf, data + at, std::min(chunk, size - at));
        ReadState state = READ_NOW;
        while (state == READ_NOW && evbuffer_get_length(io->inbuf) > 0) {
            size_t piece = 0;
            state = io->canRead(io, io->userData, &piece);
        }
        // A message is refused before its payload is buffered: the input never holds more than
        // the largest payload the reader takes, plus one read.
        if (evbuffer_get_length(io->inbuf) > PEER_IO_READ_BUFFER_SIZE + chunk)
            abort();
    }
    if (peer.pendingReqsToClient > REQQ)
        abort();
    cx_peerMsgsFree(msgs);
    cx_peerIoClear(io);
    cx_peerIoUnref(io);
    cx_bitfieldDestruct(&peer.have);
    cx_bitfieldDestruct(&peer.blame);
    return 0;
}
