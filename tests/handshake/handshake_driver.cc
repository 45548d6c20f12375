// Runs handshakes of a session against another program's peer, for the interoperability tests
// in the peer lab: either accepts connections on an address of its own or makes them, one after
// the other, and prints one JSON line for each handshake that ended, then a summary line.
//
//   handshake-driver --config DIR --torrent FILE --mode clear|preferred|required
//                    (--listen ADDR:PORT | --connect ADDR:PORT) [--count N] [--read-size N]
//                    [--keep] [--linger-ms N]
//
// The driver moves the bytes itself every 2 ms (its connections hang under no bandwidth tree),
// reading at most --read-size bytes a read (1 feeds the handshake one byte at a time). With
// --keep, connected peers stay open until the driver ends, --linger-ms after the last handshake;
// otherwise each is closed at once.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/clients.h"
#include "libcorvex/cxevent.h"
#include "libcorvex/handshake.h"
#include "libcorvex/net.h"
#include "libcorvex/peer-io.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

namespace {

struct Options {
    std::string config, torrent, listen, connect;
    cx_encryption_mode mode = CX_ENCRYPTION_PREFERRED;
    int count = 1;
    // The default of 1 << 20 is 1048576 bytes, so unless --read-size says otherwise one read can
    // take a whole handshake.
    size_t readSize = 1 << 20;
    bool keep = false;
    int lingerMsec = 0;
};

// An entry is listed from track() until its handshake ends. With --keep a connected one then stays
// listed with handshaking false, and only from that moment does the driver own a reference to io.
struct Connection {
    cx_peerIo* io;
    bool handshaking;
};

struct Driver {
    Options opt;
    cx_session* session = nullptr;
    uint8_t hash[20] = {};
    // With --listen this is the address to bind, with --connect the one to call. The port beside
    // it is in network byte order.
    cx_address peerAddr{};
    cx_port peerPort = 0;
    int listener = -1;
    event* acceptEvent = nullptr;
    event* pumpTimer = nullptr;
    std::vector<Connection> connections;
    // Zero means that handshakes are still due; pump() sets the time once, and the linger period
    // counts from it.
    uint64_t allEndedAt = 0;
    // Each handshake passes through started, then ended, so ended never exceeds started; connected
    // counts only the successes among the ended.
    int started = 0, ended = 0, connected = 0;
    // Atomic because main() polls it while callbacks of the event loop store it. It serves twice:
    // pump() reports the end of the run, then end() reports that the cleanup is complete.
    std::atomic<bool> finished{false};
};

void usage() {
    fprintf(stderr,
            "usage: handshake-driver --config DIR --torrent FILE --mode clear|preferred|required\n"
            "       (--listen ADDR:PORT | --connect ADDR:PORT) [--count N] [--read-size N] "
            "[--keep] [--linger-ms N]\n");
    exit(2);
}

bool splitAddress(const std::string& text, cx_address* addr, cx_port* port) {
    // The last colon separates the port, so an address that has colons itself stays whole:
    // "::1:6881" gives "::1" and 6881.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    *port = htons(static_cast<uint16_t>(atoi(text.c_str() + colon + 1)));
    return cx_address_from_string(addr, text.substr(0, colon).c_str());
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep") {
            o.keep = true;
            continue;
        }
        // All options but --keep take a value, which is why --keep is handled before this check
        // and why the index moves on twice for the others.
        if (i + 1 >= argc)
            usage();
        const std::string value = argv[++i];
        if (arg == "--config")
            o.config = value;
        else if (arg == "--torrent")
            o.torrent = value;
        else if (arg == "--listen")
            o.listen = value;
        else if (arg == "--connect")
            o.connect = value;
        else if (arg == "--count")
            o.count = atoi(value.c_str());
        else if (arg == "--linger-ms")
            o.lingerMsec = atoi(value.c_str());
        else if (arg == "--read-size")
            o.readSize = static_cast<size_t>(atol(value.c_str()));
        else if (arg == "--mode")
            o.mode = value == "clear"      ? CX_CLEAR_PREFERRED
                     : value == "required" ? CX_ENCRYPTION_REQUIRED
                                           : CX_ENCRYPTION_PREFERRED;
        else
            usage();
    }
    // The two empty() results are equal when both addresses are given or when neither is, so
    // exactly one of --listen and --connect gets through. main() relies on that to choose the
    // address and the role.
    if (o.config.empty() || o.torrent.empty() || o.listen.empty() == o.connect.empty() ||
        o.count < 1 || o.readSize < 1)
        usage();
    return o;
}

std::string hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High nibble first: the byte 0x2d becomes "2d".
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

void startOutgoing(Driver* d);

// Called when a handshake ends, well or badly. It reports while io is still valid, then settles
// who owns io: with --keep a connected one is taken from the handshake and released in end(), any
// other is dropped from the list and left to the handshake.
bool onHandshakeDone(cx_handshake* h, cx_peerIo* io, bool readAnything, bool isConnected,
                     const uint8_t* peer_id, void* vdriver) {
    Driver* d = static_cast<Driver*>(vdriver);
    char client[128] = "";
    if (peer_id != nullptr)
        cx_clientForId(client, sizeof(client), peer_id);
    // The key material's first bytes, for the cases the tests look for.
    const cx_crypto* crypto = cx_peerIoGetCrypto(io);
    const bool secretZero = crypto->mySecretIsSet && crypto->mySecret[0] == 0;
    // 0x13 is 19, the length byte that opens a plaintext BitTorrent handshake, so a public key
    // starting with it looks like plaintext at first sight. About one random key in 256 does.
    const bool key13 = crypto->dh != nullptr && crypto->myPublicKey[0] == 0x13;
    auto yes = [](bool b) { return b ? "true" : "false"; };
    printf(
        "{\"connected\": %s, \"encrypted\": %s, \"incoming\": %s, \"read_anything\": %s, "
        "\"peer_id\": \"%s\", \"client\": \"%s\", \"fext\": %s, \"ltep\": %s, "
        "\"secret_leading_zero\": %s, \"our_key_0x13\": %s}\n",
        yes(isConnected), yes(cx_peerIoIsEncrypted(io)), yes(cx_peerIoIsIncoming(io)),
        yes(readAnything), peer_id != nullptr ? hex(peer_id, 20).c_str() : "", client,
        yes(cx_peerIoSupportsFEXT(io)), yes(cx_peerIoSupportsLTEP(io)), yes(secretZero),
        yes(key13));
    // Output to a pipe is buffered in blocks; flushing lets a reader see each result while the run
    // goes on.
    fflush(stdout);
    ++d->ended;
    d->connected += isConnected ? 1 : 0;
    const bool keep = isConnected && d->opt.keep;
    for (auto it = d->connections.begin(); it != d->connections.end(); ++it) {
        if (it->io == io) {
            if (keep)
                it->handshaking = false;
            else
                d->connections.erase(it);
            break;
        }
    }
    if (keep)
        cx_handshakeStealIO(h);
    // This must come after the loop above, since track() appends to the same vector and would
    // invalidate the iterator. Starting the next connection only here keeps a single outgoing
    // handshake running at a time.
    if (!d->opt.connect.empty() && d->started < d->opt.count)
        startOutgoing(d);
    return keep;
}

// Lists and counts the connection before the handshake exists, so that onHandshakeDone() finds the
// entry however early it is called. Takes over the caller's reference to io.
void track(Driver* d, cx_peerIo* io) {
    d->connections.push_back({io, true});
    ++d->started;
    cx_handshakeNew(io, d->opt.mode, onHandshakeDone, d);
    cx_peerIoUnref(io);  // the handshake holds its own
}

// The connecting side has to name the torrent, so it passes the hash that addTorrent() stored;
// onAccept() passes none, as the peer's handshake brings it.
void startOutgoing(Driver* d) {
    cx_peerIo* io =
        cx_peerIoNewOutgoing(d->session, nullptr, &d->peerAddr, d->peerPort, d->hash, false, false);
    if (io == nullptr) {
        printf("{\"connected\": false, \"error\": \"no socket\"}\n");
        ++d->started;
        ++d->ended;
        return;
    }
    track(d, io);
}

void onAccept(evutil_socket_t fd, short, void* vdriver) {
    Driver* d = static_cast<Driver*>(vdriver);
    cx_address addr{};
    cx_port port = 0;
    const int socket = cx_netAccept(d->session, fd, &addr, &port);
    if (socket < 0)
        return;
    // Connections beyond --count are accepted and then closed. Left in the queue, they would keep
    // the listener readable and fire this persistent event over and over.
    if (d->started >= d->opt.count) {
        cx_netClose(d->session, socket);
        return;
    }
    track(d, cx_peerIoNewIncoming(d->session, nullptr, &addr, port, socket, nullptr));
}

// Up to 64 reads of at most --read-size bytes, while the handshake lasts.
void readSome(Driver* d, cx_peerIo* io) {
    // The bound keeps one connection from holding up the event loop. With --read-size 1, a
    // plaintext handshake of 68 bytes needs at least two ticks: 64 bytes, then 4.
    for (int i = 0; i < 64; ++i) {
        bool handshaking = false;
        // Looked up again before each read, because the previous one may have ended the handshake
        // and so removed the entry or cleared its flag. What follows the handshake is then left
        // unread.
        for (const Connection& c : d->connections)
            handshaking = handshaking || (c.io == io && c.handshaking);
        if (!handshaking || cx_peerIoFlush(io, CX_DOWN, d->opt.readSize) <= 0)
            return;
    }
}

// Moves the bytes of every connection; ends the run once every handshake ended.
void pump(evutil_socket_t, short, void* vdriver) {
    Driver* d = static_cast<Driver*>(vdriver);
    // A handshake that ends may change the list: walk a copy, and only what is still listed.
    const std::vector<Connection> snapshot = d->connections;
    for (const Connection& c : snapshot) {
        bool listed = false;
        for (const Connection& now : d->connections)
            listed = listed || now.io == c.io;
        if (!listed)
            continue;
        // The handshake may end inside a flush and let go of the last other reference; this one
        // keeps io valid until the pass over it is done.
        cx_peerIoRef(c.io);
        cx_peerIoFlush(c.io, CX_UP, 1 << 20);
        // The flag comes from the copy and may be out of date after the flush above; readSome()
        // checks the live list and returns at once in that case.
        if (c.handshaking)
            readSome(d, c.io);
        else  // no reader: keep the input from piling up
            cx_peerIoDrain(c.io, cx_peerIoGetReadBuffer(c.io),
                           evbuffer_get_length(cx_peerIoGetReadBuffer(c.io)));
        cx_peerIoUnref(c.io);
    }
    if (d->ended >= d->opt.count) {
        const uint64_t now = cx_time_msec();
        if (d->allEndedAt == 0)
            d->allEndedAt = now;
        // With --linger-ms 500 and the last end seen at 10000, the first tick at 10500 or later
        // finishes. Until then the timer goes on, so kept connections are still served.
        if (now >= d->allEndedAt + static_cast<uint64_t>(d->opt.lingerMsec)) {
            d->finished.store(true);
            // Returning without adding the timer again stops the pump, so no later tick touches
            // the connections that end() releases.
            return;
        }
    }
    const timeval period = {0, 2000};
    evtimer_add(d->pumpTimer, &period);
}

// Runs in the event thread, where all later callbacks run too, so the list and the counters need
// no lock. The timer fires once per add, and pump() renews it.
void begin(void* vdriver) {
    Driver* d = static_cast<Driver*>(vdriver);
    d->pumpTimer = evtimer_new(d->session->event_base, pump, d);
    const timeval period = {0, 2000};
    evtimer_add(d->pumpTimer, &period);
    if (!d->opt.connect.empty()) {
        startOutgoing(d);
        return;
    }
    d->acceptEvent =
        event_new(d->session->event_base, d->listener, EV_READ | EV_PERSIST, onAccept, d);
    event_add(d->acceptEvent, nullptr);
}

void end(void* vdriver) {
    Driver* d = static_cast<Driver*>(vdriver);
    if (d->acceptEvent != nullptr)
        event_free(d->acceptEvent);
    event_free(d->pumpTimer);
    // Only connections taken over in onHandshakeDone() carry a reference of the driver; releasing
    // one still in its handshake would take away a reference that the handshake holds.
    for (const Connection& c : d->connections)
        if (!c.handshaking)
            cx_peerIoUnref(c.io);
    d->connections.clear();
    d->finished.store(true);
}

// The session must know the torrent for a handshake to succeed, on either side. It is added
// paused, as the driver wants only the handshakes and no transfer. Returns false if the file
// cannot be loaded or the torrent is not created.
bool addTorrent(Driver* d) {
    cx_ctor* ctor = cx_ctorNew(d->session);
    cx_torrent* tor = nullptr;
    if (cx_ctorSetMetainfoFromFile(ctor, d->opt.torrent.c_str()) == 0) {
        const std::string downloads = d->opt.config + "/downloads";
        cx_mkdirp(downloads.c_str(), 0777);
        cx_ctorSetDownloadDir(ctor, CX_FORCE, downloads.c_str());
        cx_ctorSetPaused(ctor, CX_FORCE, true);
        tor = cx_torrentNew(ctor, nullptr);
    }
    cx_ctorFree(ctor);
    if (tor == nullptr)
        return false;
    memcpy(d->hash, tor->info.hash, 20);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Driver d;
    d.opt = parse(argc, argv);
    const std::string& where = d.opt.connect.empty() ? d.opt.listen : d.opt.connect;
    if (!splitAddress(where, &d.peerAddr, &d.peerPort)) {
        fprintf(stderr, "handshake-driver: bad address %s\n", where.c_str());
        return 2;
    }
    cx_benc settings;
    cx_bencInitDict(&settings, 0);
    cx_sessionLoadSettings(&settings, d.opt.config.c_str(), nullptr);
    // Set after the settings are loaded, so that the test's values replace those in the
    // configuration directory. Peer discovery, port forwarding and uTP are off, which leaves the
    // driver's own TCP connections.
    cx_bencDictAddBool(&settings, "dht-enabled", false);
    cx_bencDictAddBool(&settings, "lpd-enabled", false);
    cx_bencDictAddBool(&settings, "port-forwarding-enabled", false);
    cx_bencDictAddBool(&settings, "utp-enabled", false);
    cx_bencDictAddInt(&settings, "peer-port", 51400);
    cx_bencDictAddInt(&settings, "message-level", 1);
    d.session = cx_sessionInit("handshake-driver", d.opt.config.c_str(), false, &settings);
    cx_bencFree(&settings);

    // The exit code tells whether the run took place, not how the handshakes went: it stays 0 when
    // they fail, and the printed lines carry the results.
    int rc = 0;
    if (!addTorrent(&d)) {
        fprintf(stderr, "handshake-driver: cannot add %s\n", d.opt.torrent.c_str());
        rc = 1;
    } else if (d.opt.listen.empty() ||
               (d.listener = cx_netBindTCP(&d.peerAddr, ntohs(d.peerPort), false)) >= 0) {
        cx_runInEventThread(d.session, begin, &d);
        while (!d.finished.load())
            cx_wait_msec(10);
        // Reset before end() is queued, otherwise the second wait would pass at once and main()
        // could go on to destroy the driver while end() still uses it.
        d.finished.store(false);
        cx_runInEventThread(d.session, end, &d);
        while (!d.finished.load())
            cx_wait_msec(10);
        printf("{\"handshakes\": %d, \"connected\": %d}\n", d.ended, d.connected);
    } else {
        fprintf(stderr, "handshake-driver: cannot listen on %s\n", d.opt.listen.c_str());
        rc = 1;
    }
    // By now end() has freed the accept event; libevent must not be left watching a descriptor
    // that is closed.
    if (d.listener >= 0)
        cx_netCloseSocket(d.listener);
    cx_sessionClose(d.session);
    return rc;
}
