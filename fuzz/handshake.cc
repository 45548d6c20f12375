// Fuzzes the handshake's parser with what a peer sends. Input: a flag byte (bit 0: we made the
// connection; bits 1-2: our encryption mode), a chunk-size byte (0 means 1), then the peer's
// bytes, handed to the handshake in chunks of that size as reads would. The session is a bare
// record with one torrent and no event thread; nothing is sent anywhere (the connection is one
// end of a socket pair whose output is never written).
#include <event2/buffer.h>
#include <event2/event.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "libcorvex/crypto.h"
#include "libcorvex/handshake.h"
#include "libcorvex/peer-io.h"
#include "libcorvex/platform.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent.h"

namespace {

const uint8_t kHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

struct World {
    cx_session session{};
    cx_torrent tor{};
    World() {
        session.magicNumber = CX_SESSION_MAGIC_NUMBER;
        session.lock = cx_lockNew();
        session.event_base = event_base_new();
        memcpy(session.peer_id, "-CX2610-fuzzfuzzfuzz", 21);
        tor.magicNumber = CX_TORRENT_MAGIC_NUMBER;
        tor.session = &session;
        memcpy(tor.info.hash, kHash, 20);
        cx_sha1(tor.obfuscatedHash, "req2", 4, kHash, 20, static_cast<void*>(nullptr));
        memcpy(tor.peer_id, "-CX2610-torrenttorre", 21);
        session.torrentList = &tor;
    }
};

struct Ending {
    int calls = 0;
    bool connected = false;
};

bool onDone(cx_handshake*, cx_peerIo* io, bool, bool isConnected, const uint8_t* peer_id,
            void* vending) {
    Ending* ending = static_cast<Ending*>(vending);
    ++ending->calls;
    ending->connected = isConnected;
    // A connected peer always has its id and a torrent.
    if (isConnected && (peer_id == nullptr || !cx_peerIoHasTorrentHash(io) ||
                        memcmp(cx_peerIoGetTorrentHash(io), kHash, 20) != 0))
        abort();
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size < 2)
        return 0;
    const bool outgoing = (data[0] & 1) != 0;
    const int modeBits = (data[0] >> 1) & 3;
    const cx_encryption_mode mode =
        modeBits == 0 ? CX_CLEAR_PREFERRED
                      : (modeBits == 1 ? CX_ENCRYPTION_PREFERRED : CX_ENCRYPTION_REQUIRED);
    const size_t chunk = data[1] == 0 ? 1 : data[1];
    data += 2;
    size -= 2;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    close(fds[1]);
    cx_address addr{};
    cx_address_from_string(&addr, "198.18.0.9");
    cx_peerIo* io = cx_peerIoNewIncoming(&world.session, nullptr, &addr, 6881, fds[0], nullptr);
    if (outgoing) {
        // A connection we made carries the torrent.
        io->isIncoming = false;
        io->crypto.isIncoming = false;
        cx_peerIoSetTorrentHash(io, kHash);
    }
    Ending ending;
    cx_handshake* handshake = cx_handshakeNew(io, mode, onDone, &ending);

    for (size_t at = 0; at < size && ending.calls == 0; at += chunk) {
        evbuffer_add(io->inbuf, data + at, std::min(chunk, size - at));
        // The read loop: again while the reader asks for it and input remains.
        ReadState state = READ_NOW;
        while (state == READ_NOW && ending.calls == 0 && evbuffer_get_length(io->inbuf) > 0) {
            size_t piece = 0;
            state = io->canRead(io, io->userData, &piece);
            if (piece != 0)
                abort();  // a handshake moves no piece data
        }
        if (state == READ_ERR && ending.calls == 0)
            abort();  // an error always ends the handshake
    }
    if (ending.calls == 0) {
        // Nothing may pile up beyond what the peer sent.
        if (evbuffer_get_length(io->inbuf) > size)
            abort();
        cx_handshakeAbort(handshake);
    }
    if (ending.calls != 1)
        abort();
    cx_peerIoUnref(io);
    return 0;
}
