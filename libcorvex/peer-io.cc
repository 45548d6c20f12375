#include "libcorvex/peer-io.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <new>
#include <vector>

#include "libcorvex/cxevent.h"
#include "libcorvex/libutp/utp.h"
#include "libcorvex/log.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"

#define dbgmsg(io, ...) cx_deep(cx_peerIoGetAddrStr(io), __VA_ARGS__)

namespace {

constexpr size_t kDrainChunk = 4096;

// Pool of write records of the event thread. Records are recycled while the thread runs, not
// returned to the allocator. One pool a thread, so that sessions of one process (tests) never
// share it.
struct DatatypePool {
    cx_datatype* head = nullptr;
    ~DatatypePool() {
        while (head != nullptr) {
            cx_datatype* next = head->next;
            delete head;
            head = next;
        }
    }
};
thread_local DatatypePool datatypePool;

cx_datatype* datatypeNew() {
    cx_datatype* d = datatypePool.head;
    if (d != nullptr)
        datatypePool.head = d->next;
    else
        d = new cx_datatype;
    *d = cx_datatype{};
    return d;
}

void datatypeFree(cx_datatype* d) {
    d->next = datatypePool.head;
    datatypePool.head = d;
}

void enqueueDatatype(cx_peerIo* io, size_t length, bool isPieceData) {
    cx_datatype* d = datatypeNew();
    d->length = length;
    d->isPieceData = isPieceData;
    if (io->outbuf_datatypes_tail != nullptr)
        io->outbuf_datatypes_tail->next = d;
    else
        io->outbuf_datatypes = d;
    io->outbuf_datatypes_tail = d;
}

void popDatatype(cx_peerIo* io) {
    cx_datatype* d = io->outbuf_datatypes;
    io->outbuf_datatypes = d->next;
    if (io->outbuf_datatypes == nullptr)
        io->outbuf_datatypes_tail = nullptr;
    datatypeFree(d);
}

void freeAllDatatypes(cx_peerIo* io) {
    while (io->outbuf_datatypes != nullptr)
        popDatatype(io);
}

// TCP/IP headers and acknowledgements, guessed at about 6.4 % of the payload.
size_t guessPacketOverhead(size_t d) {
    const double assumed_payload_data_rate = 94.0;
    return static_cast<size_t>(d * (100.0 / assumed_payload_data_rate) - d);
}

bool isTransient(int err) {
    return err == EAGAIN || err == EINTR || err == EINPROGRESS;
}

void reportError(cx_peerIo* io, short what) {
    if (io->gotError != nullptr)
        io->gotError(io, what, io->userData);
}

// Runs every chunk of count bytes of buf, from start, through the stream of the direction.
void cryptChunks(cx_peerIo* io, evbuffer* buf, evbuffer_ptr* start, size_t count, bool encrypt) {
    while (count > 0) {
        evbuffer_iovec iov[4];
        const int n = evbuffer_peek(buf, static_cast<ev_ssize_t>(count), start, iov, 4);
        if (n <= 0)
            return;
        for (int i = 0; i < std::min(n, 4) && count > 0; ++i) {
            const size_t len = std::min(iov[i].iov_len, count);
            if (encrypt)
                cx_cryptoEncrypt(&io->crypto, len, iov[i].iov_base, iov[i].iov_base);
            else
                cx_cryptoDecrypt(&io->crypto, len, iov[i].iov_base, iov[i].iov_base);
            count -= len;
            if (evbuffer_ptr_set(buf, start, len, EVBUFFER_PTR_ADD) != 0)
                return;
        }
    }
}

void bookRead(cx_peerIo* io, size_t used, size_t piece, uint64_t now) {
    if (piece > 0)
        cx_bandwidthUsed(&io->bandwidth, CX_DOWN, piece, true, now);
    if (used != piece)
        cx_bandwidthUsed(&io->bandwidth, CX_DOWN, used - piece, false, now);
    // The acknowledgements for what we read go up.
    const size_t overhead = guessPacketOverhead(used);
    if (overhead > 0)
        cx_bandwidthUsed(&io->bandwidth, CX_UP, overhead, false, now);
}

void arenasPrune(cx_peerIo* io);

// Hands the input to the reader until it is empty, the reader waits or fails.
void canReadWrapper(cx_peerIo* io) {
    if (io->canRead == nullptr)
        return;
    cx_peerIoRef(io);
    const uint64_t now = cx_time_msec();
    cx_session* session = io->session;
    {
        SessionLock lock(session);
        for (bool done = false; !done && io->canRead != nullptr;) {
            const size_t before = evbuffer_get_length(io->inbuf);
            size_t piece = 0;
            const ReadState ret = io->canRead(io, io->userData, &piece);
            const size_t after = evbuffer_get_length(io->inbuf);
            const size_t used = before > after ? before - after : 0;
            bookRead(io, used, std::min(piece, used), now);
            if (ret == READ_NOW)
                done = after == 0;
            else
                done = true;
        }
        if (cx_isPeerIo(io))
            arenasPrune(io);
    }
    cx_peerIoUnref(io);
}

// Books n bytes just sent against the head records and tells the writer.
void didWriteWrapper(cx_peerIo* io, size_t n) {
    const uint64_t now = cx_time_msec();
    while (n > 0 && cx_isPeerIo(io) && io->outbuf_datatypes != nullptr) {
        cx_datatype* next = io->outbuf_datatypes;
        const size_t payload = std::min(n, next->length);
        // uTP reports its real overhead itself.
        const size_t overhead = io->socket >= 0 ? guessPacketOverhead(payload) : 0;
        const bool isPieceData = next->isPieceData;
        cx_bandwidthUsed(&io->bandwidth, CX_UP, payload, isPieceData, now);
        if (overhead > 0)
            cx_bandwidthUsed(&io->bandwidth, CX_UP, overhead, false, now);
        if (io->didWrite != nullptr)
            io->didWrite(io, payload, isPieceData, io->userData);
        if (!cx_isPeerIo(io))
            break;
        next->length -= payload;
        n -= payload;
        if (next->length == 0)
            popDatatype(io);
    }
}

void eventEnable(cx_peerIo* io, short event) {
    if (io->socket < 0)
        return;
    if ((event & EV_READ) != 0 && (io->pendingEvents & EV_READ) == 0) {
        event_add(io->event_read, nullptr);
        io->pendingEvents |= EV_READ;
    }
    if ((event & EV_WRITE) != 0 && (io->pendingEvents & EV_WRITE) == 0) {
        event_add(io->event_write, nullptr);
        io->pendingEvents |= EV_WRITE;
    }
}

void eventDisable(cx_peerIo* io, short event) {
    if (io->socket < 0)
        return;
    if ((event & EV_READ) != 0 && (io->pendingEvents & EV_READ) != 0) {
        event_del(io->event_read);
        io->pendingEvents &= ~EV_READ;
    }
    if ((event & EV_WRITE) != 0 && (io->pendingEvents & EV_WRITE) != 0) {
        event_del(io->event_write);
        io->pendingEvents &= ~EV_WRITE;
    }
}

int tryWrite(cx_peerIo* io, size_t limit);

// Queued output of a connection in the bandwidth tree goes out as soon as the socket takes it,
// not at the next allocation, while the connection has budget left. (A connection outside the
// tree is moved by its owner.)
void armWriting(cx_peerIo* io) {
    if (io->bandwidth.parent == nullptr || !cx_peerIoHasBandwidthLeft(io, CX_UP))
        return;
    if (io->utp_socket != nullptr)
        tryWrite(io, evbuffer_get_length(io->outbuf));
    else
        eventEnable(io, EV_WRITE);
}

// Likewise a new reader (the handshake's, then the wire's) reads what arrives at once rather
// than from the next allocation on, half a second later at worst.
void armReading(cx_peerIo* io) {
    if (io->bandwidth.parent != nullptr && cx_peerIoHasBandwidthLeft(io, CX_DOWN))
        eventEnable(io, EV_READ);
}

void logSocketError(cx_peerIo* io, const char* where, int res, short what, int err) {
    char text[128];
    cx_net_strerror(text, sizeof(text), err);
    dbgmsg(io, "%s got an error. res is %d, what is %hd, errno is %d (%s)", where, res, what, err,
           text);
}

// ---- read memory shared with the blocks read from it
//
// A socket is read into memory of our own (an arena), handed to the input buffer by reference.
// A piece's block that lies in an arena then goes on to the block cache as a reference to its
// bytes rather than a copy of them: that copy was a visible share of a download's CPU time. An
// arena lives until the input and every block made from it let go.

constexpr size_t kArenaBytes = PEER_IO_READ_BUFFER_SIZE;
// Reads shorter than this are copied into the input, and their arena used again at once.
constexpr size_t kArenaShareMin = 16384;
// Slices shorter than this are copied rather than shared.
constexpr size_t kSliceShareMin = 1024;
// Arenas alive at once, beyond which blocks are copied again: a block held by the cache keeps
// its whole arena, so a peer that spreads its blocks thin cannot make memory grow unbounded.
constexpr int64_t kArenaBytesLimit = int64_t{64} << 20;
// Free arenas a thread keeps for reuse.
constexpr size_t kArenaPoolMax = 8;

struct ReadArena {
    std::atomic<int> refs{1};
    size_t used = 0;  // bytes read into data
    uint8_t data[kArenaBytes];
};

std::atomic<int64_t> g_arenaBytesAlive{0};

// Set once a thread's pool is gone: what the thread lets go of after that is freed at once.
thread_local bool arenaPoolGone = false;

struct ArenaPool {
    std::vector<ReadArena*> spare;
    ~ArenaPool() {
        arenaPoolGone = true;
        for (ReadArena* a : spare)
            delete a;
    }
};
thread_local ArenaPool arenaPool;

ReadArena* arenaNew() {
    ReadArena* a = nullptr;
    if (!arenaPoolGone && !arenaPool.spare.empty()) {
        a = arenaPool.spare.back();
        arenaPool.spare.pop_back();
    } else {
        a = new (std::nothrow) ReadArena;
        if (a == nullptr)
            return nullptr;
    }
    a->refs.store(1, std::memory_order_relaxed);
    a->used = 0;
    g_arenaBytesAlive.fetch_add(static_cast<int64_t>(kArenaBytes), std::memory_order_relaxed);
    return a;
}

// Blocks may be let go of on any thread (the cache's).
void arenaUnref(ReadArena* a) {
    if (a->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    g_arenaBytesAlive.fetch_sub(static_cast<int64_t>(kArenaBytes), std::memory_order_relaxed);
    if (!arenaPoolGone && arenaPool.spare.size() < kArenaPoolMax)
        arenaPool.spare.push_back(a);
    else
        delete a;
}

void arenaRef(ReadArena* a) {
    a->refs.fetch_add(1, std::memory_order_relaxed);
}

void onReferenceFreed(const void* /*data*/, size_t /*len*/, void* varena) {
    arenaUnref(static_cast<ReadArena*>(varena));
}

}  // namespace

// The arenas whose bytes the input may still hold, oldest first; each holds a reference, so
// that a pointer into one of them can be told from any other memory.
struct cx_peerIoArenas {
    std::deque<ReadArena*> held;
};

namespace {

constexpr size_t kArenasHeldMax = 4;

void arenasReleaseFront(cx_peerIo* io, size_t n) {
    auto& held = io->arenas->held;
    for (; n > 0 && !held.empty(); --n) {
        arenaUnref(held.front());
        held.pop_front();
    }
}

void arenasFree(cx_peerIo* io) {
    if (io->arenas == nullptr)
        return;
    arenasReleaseFront(io, io->arenas->held.size());
    delete io->arenas;
    io->arenas = nullptr;
}

// The held arena whose read bytes contain [p, p + n), if any.
ReadArena* arenaHolding(const cx_peerIo* io, const void* p, size_t n) {
    if (io->arenas == nullptr)
        return nullptr;
    const auto* bytes = static_cast<const uint8_t*>(p);
    for (ReadArena* a : io->arenas->held)
        if (bytes >= a->data && bytes + n <= a->data + a->used)
            return a;
    return nullptr;
}

// Lets go of the held arenas the input no longer points into, so that an idle connection
// keeps no more than its unread bytes need.
void arenasPrune(cx_peerIo* io) {
    if (io->arenas == nullptr || io->arenas->held.empty())
        return;
    evbuffer_iovec chains[2 * kArenasHeldMax];
    const int n = std::min(evbuffer_peek(io->inbuf, -1, nullptr, chains, std::size(chains)),
                           static_cast<int>(std::size(chains)));
    auto& held = io->arenas->held;
    for (auto it = held.begin(); it != held.end();) {
        ReadArena* a = *it;
        const bool inUse =
            std::any_of(chains, chains + std::max(n, 0), [&](const evbuffer_iovec& c) {
                const auto* p = static_cast<const uint8_t*>(c.iov_base);
                return c.iov_len > 0 && p >= a->data && p < a->data + a->used;
            });
        if (inUse) {
            ++it;
        } else {
            arenaUnref(a);
            it = held.erase(it);
        }
    }
}

// Reads up to howmuch bytes (at most an arena) of the socket into a new arena, handed to the
// input by reference; a short read is copied instead. Returns as read(2) does.
int readIntoArena(cx_peerIo* io, evutil_socket_t fd, size_t howmuch) {
    ReadArena* a = arenaNew();
    if (a == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    const ssize_t res = read(fd, a->data, std::min(howmuch, kArenaBytes));
    const int err = errno;
    int added = 0;
    if (res > 0) {
        a->used = static_cast<size_t>(res);
        if (a->used < kArenaShareMin) {
            added = evbuffer_add(io->inbuf, a->data, a->used);
        } else {
            arenaRef(a);  // the input's
            added = evbuffer_add_reference(io->inbuf, a->data, a->used, onReferenceFreed, a);
            if (added == 0) {
                if (io->arenas == nullptr)
                    io->arenas = new cx_peerIoArenas;
                io->arenas->held.push_back(a);
                a = nullptr;  // the held list took the first reference
                arenasPrune(io);
                if (io->arenas->held.size() > kArenasHeldMax)
                    arenasReleaseFront(io, 1);
            } else {
                arenaUnref(a);
            }
        }
    }
    if (a != nullptr)
        arenaUnref(a);
    if (added != 0) {
        errno = ENOMEM;
        return -1;
    }
    errno = err;
    return static_cast<int>(res);
}

// Moves count bytes from the front of inbuf to outbuf, sharing those that lie in an arena of
// the connection instead of copying them (while the arenas alive stay within their limit).
// Returns the bytes moved.
size_t moveInput(cx_peerIo* io, evbuffer* inbuf, evbuffer* outbuf, size_t count) {
    const bool mayShare =
        inbuf == io->inbuf && g_arenaBytesAlive.load(std::memory_order_relaxed) <= kArenaBytesLimit;
    size_t moved = 0;
    while (moved < count) {
        evbuffer_iovec v;
        if (evbuffer_peek(inbuf, -1, nullptr, &v, 1) < 1 || v.iov_len == 0)
            break;
        const size_t n = std::min(count - moved, v.iov_len);
        ReadArena* a = mayShare && n >= kSliceShareMin ? arenaHolding(io, v.iov_base, n) : nullptr;
        if (a != nullptr) {
            arenaRef(a);
            if (evbuffer_add_reference(outbuf, v.iov_base, n, onReferenceFreed, a) != 0) {
                arenaUnref(a);
                break;
            }
        } else if (evbuffer_add(outbuf, v.iov_base, n) != 0) {
            break;
        }
        evbuffer_drain(inbuf, n);
        moved += n;
    }
    return moved;
}

void eventReadCb(evutil_socket_t fd, short /*event*/, void* vio) {
    cx_peerIo* io = static_cast<cx_peerIo*>(vio);
    const size_t queued = evbuffer_get_length(io->inbuf);
    const unsigned int room =
        queued < PEER_IO_READ_BUFFER_SIZE ? PEER_IO_READ_BUFFER_SIZE - queued : 0;
    const unsigned int howmuch = cx_bandwidthClamp(&io->bandwidth, CX_DOWN, room);
    if (howmuch == 0) {
        // The allocator arms reading again when budget comes.
        eventDisable(io, EV_READ);
        return;
    }
    errno = 0;
    const int res = readIntoArena(io, fd, howmuch);
    const int err = errno;
    if (res > 0) {
        canReadWrapper(io);
        return;
    }
    if (res < 0 && isTransient(err))
        return;
    // A read of 0 bytes is the end of the stream, whatever errno holds. The stream is over:
    // a persistent event would report it again and again.
    eventDisable(io, EV_READ);
    const short what = CX_BEV_EVENT_READING | (res == 0 ? CX_BEV_EVENT_EOF : CX_BEV_EVENT_ERROR);
    logSocketError(io, "event_read_cb", res, what, err);
    errno = err;
    reportError(io, what);
}

void eventWriteCb(evutil_socket_t fd, short /*event*/, void* vio) {
    cx_peerIo* io = static_cast<cx_peerIo*>(vio);
    const size_t queued = evbuffer_get_length(io->outbuf);
    const unsigned int howmuch = cx_bandwidthClamp(
        &io->bandwidth, CX_UP, static_cast<unsigned int>(std::min<size_t>(queued, UINT32_MAX)));
    if (howmuch == 0) {
        eventDisable(io, EV_WRITE);
        return;
    }
    errno = 0;
    const int res = evbuffer_write_atmost(io->outbuf, fd, howmuch);
    const int err = errno;
    if (res > 0) {
        if (evbuffer_get_length(io->outbuf) == 0)
            eventDisable(io, EV_WRITE);
        cx_peerIoRef(io);
        didWriteWrapper(io, static_cast<size_t>(res));
        cx_peerIoUnref(io);
        return;
    }
    if (res < 0 && (err == 0 || isTransient(err))) {
        if (evbuffer_get_length(io->outbuf) == 0)
            eventDisable(io, EV_WRITE);
        return;
    }
    eventDisable(io, EV_WRITE);
    const short what = CX_BEV_EVENT_WRITING | (res == 0 ? CX_BEV_EVENT_EOF : CX_BEV_EVENT_ERROR);
    logSocketError(io, "event_write_cb", res, what, err);
    errno = err;
    reportError(io, what);
}

// Persistent events: armed once while a direction is enabled, not re-added (a system call each)
// after every read and write.
void createEvents(cx_peerIo* io) {
    io->event_read =
        event_new(io->session->event_base, io->socket, EV_READ | EV_PERSIST, eventReadCb, io);
    io->event_write =
        event_new(io->session->event_base, io->socket, EV_WRITE | EV_PERSIST, eventWriteCb, io);
}

void freeEvents(cx_peerIo* io) {
    eventDisable(io, EV_READ | EV_WRITE);
    if (io->event_read != nullptr)
        event_free(io->event_read);
    if (io->event_write != nullptr)
        event_free(io->event_write);
    io->event_read = nullptr;
    io->event_write = nullptr;
}

void setSocketOptions(cx_session* session, int socket) {
    cx_netSetTOS(socket, session->peerSocketTOS);
    const char* algorithm = session->peer_congestion_algorithm;
    if (algorithm != nullptr && *algorithm != '\0' &&
        cx_netSetCongestionControl(socket, algorithm) < 0) {
        char text[128];
        cx_net_strerror(text, sizeof(text), errno);
        cx_ninf("Net", "Can't set congestion control algorithm '%s': %s", algorithm, text);
    }
}

// ---- uTP ---------------------------------------------------------------------------------------

constexpr const char* kUtpName = "UTP";

void utpOnRead(void* vio, const byte* bytes, size_t count) {
    cx_peerIo* io = static_cast<cx_peerIo*>(vio);
    if (evbuffer_add(io->inbuf, bytes, count) != 0) {
        cx_nerr(kUtpName, "On read evbuffer_add");
        return;
    }
    canReadWrapper(io);
}

void utpOnWrite(void* vio, byte* bytes, size_t count) {
    cx_peerIo* io = static_cast<cx_peerIo*>(vio);
    const int got = evbuffer_remove(io->outbuf, bytes, count);
    const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
    if (n < count) {
        cx_nerr(kUtpName, "Short write: %d < %ld", got, static_cast<long>(count));
        memset(bytes + n, 0, count - n);
    }
    didWriteWrapper(io, count);
}

// A throttled connection shrinks the window it advertises.
size_t utpGetRBSize(void* vio) {
    cx_peerIo* io = static_cast<cx_peerIo*>(vio);
    const size_t allowed = cx_bandwidthClamp(&io->bandwidth, CX_DOWN, UTP_READ_BUFFER_SIZE);
    return UTP_READ_BUFFER_SIZE - std::min<size_t>(allowed, UTP_READ_BUFFER_SIZE);
}

void utpOnStateChange(void* vio, int state) {
    cx_peerIo* io = static_cast<cx_peerIo*>(vio);
    switch (state) {
        case UTP_STATE_CONNECT:
            dbgmsg(io, "utp_on_state_change -- changed to connected");
            io->utpSupported = true;
            // What the handshake queued while connecting goes now.
            if (evbuffer_get_length(io->outbuf) > 0)
                tryWrite(io, evbuffer_get_length(io->outbuf));
            break;
        case UTP_STATE_WRITABLE:
            // Room in the window: what waits goes now rather than at the next allocation.
            dbgmsg(io, "utp_on_state_change -- changed to writable");
            if (evbuffer_get_length(io->outbuf) > 0)
                tryWrite(io, evbuffer_get_length(io->outbuf));
            break;
        case UTP_STATE_EOF:
            reportError(io, CX_BEV_EVENT_EOF);
            break;
        case UTP_STATE_DESTROYING:
            // The session's uTP context is going away under a live connection.
            dbgmsg(io, "Impossible state UTP_STATE_DESTROYING");
            io->utp_socket = nullptr;
            break;
        default:
            cx_nerr(kUtpName, "Unknown state %d", state);
            break;
    }
}

void utpOnError(void* vio, int errcode) {
    cx_peerIo* io = static_cast<cx_peerIo*>(vio);
    dbgmsg(io, "utp_on_error -- errcode is %d", errcode);
    errno = errcode;
    reportError(io, CX_BEV_EVENT_ERROR);
}

void utpOnOverhead(void* vio, bool send, size_t count, int /*type*/) {
    cx_peerIo* io = static_cast<cx_peerIo*>(vio);
    cx_bandwidthUsed(&io->bandwidth, send ? CX_UP : CX_DOWN, count, false, cx_time_msec());
}

UTPFunctionTable kUtpTable = {utpOnRead,        utpOnWrite, utpGetRBSize,
                              utpOnStateChange, utpOnError, utpOnOverhead};

void closedOnRead(void*, const byte*, size_t) {
    cx_nerr(kUtpName, "On_read called on closed socket");
}
void closedOnWrite(void*, byte* bytes, size_t count) {
    cx_ndbg(kUtpName, "On_write called on closed socket");
    memset(bytes, 0, count);
}
size_t closedGetRBSize(void*) {
    return 0;
}
void closedOnState(void*, int) {}
void closedOnError(void*, int) {}
void closedOnOverhead(void*, bool, size_t, int) {}

UTPFunctionTable kClosedUtpTable = {closedOnRead,  closedOnWrite, closedGetRBSize,
                                    closedOnState, closedOnError, closedOnOverhead};

void attachUtp(cx_peerIo* io, UTPSocket* utp_socket) {
    io->utp_socket = utp_socket;
    UTP_SetSockopt(utp_socket, SO_RCVBUF, UTP_READ_BUFFER_SIZE);
    UTP_SetCallbacks(utp_socket, &kUtpTable, io);
}

void closeSocket(cx_peerIo* io) {
    freeEvents(io);
    if (io->socket >= 0) {
        cx_netClose(io->session, io->socket);
        io->socket = -1;
    }
    if (io->utp_socket != nullptr) {
        // Nothing of the uTP layer reaches this connection again.
        UTP_SetCallbacks(io->utp_socket, &kClosedUtpTable, nullptr);
        UTP_Close(io->utp_socket);
        io->utp_socket = nullptr;
    }
}

void destroy(void* vio) {
    cx_peerIo* io = static_cast<cx_peerIo*>(vio);
    dbgmsg(io, "in cx_peerIo destructor");
    freeEvents(io);
    cx_bandwidthDestruct(&io->bandwidth);
    evbuffer_free(io->outbuf);
    evbuffer_free(io->inbuf);
    arenasFree(io);
    closeSocket(io);
    cx_cryptoDestruct(&io->crypto);
    freeAllDatatypes(io);
    memset(io, 0xFF, sizeof(*io));
    delete io;
}

// The allocator's view of a connection.
void opsRef(cx_peerIo* io) {
    cx_peerIoRef(io);
}
void opsUnref(cx_peerIo* io) {
    cx_peerIoUnref(io);
}
void opsFlushProtocol(cx_peerIo* io) {
    cx_peerIoFlushOutgoingProtocolMsgs(io);
}
size_t opsFlush(cx_peerIo* io, cx_direction dir, size_t limit) {
    const int n = cx_peerIoFlush(io, dir, limit);
    return n > 0 ? static_cast<size_t>(n) : 0;
}
void opsSetPriority(cx_peerIo* io, cx_priority_t priority) {
    io->priority = priority;
}
cx_bandwidth* opsBandwidth(cx_peerIo* io) {
    return &io->bandwidth;
}
const cx_peerIoOps kPeerIoOps = {
    opsRef,         opsUnref,    opsFlushProtocol, opsFlush, cx_peerIoSetEnabled,
    opsSetPriority, opsBandwidth};

cx_peerIo* peerIoNew(cx_session* session, cx_bandwidth* parent, const cx_address* addr,
                     cx_port port, const uint8_t* torrentHash, bool isIncoming, bool isSeed,
                     int socket) {
    if (socket >= 0)
        setSocketOptions(session, socket);
    cx_bandwidthSetPeerIoOps(&kPeerIoOps);
    cx_peerIo* io = new cx_peerIo;
    memset(static_cast<void*>(io), 0, sizeof(*io));
    io->magicNumber = PEER_IO_MAGIC_NUMBER;
    io->refCount = 1;
    cx_cryptoConstruct(&io->crypto, torrentHash, isIncoming);
    io->session = session;
    io->addr = *addr;
    io->isSeed = isSeed;
    io->port = port;
    io->socket = socket;
    io->utp_socket = nullptr;
    io->isIncoming = isIncoming;
    io->timeCreated = cx_time();
    io->inbuf = evbuffer_new();
    io->outbuf = evbuffer_new();
    cx_bandwidthConstruct(&io->bandwidth, session, parent);
    cx_bandwidthSetPeer(&io->bandwidth, io);
    if (socket >= 0)
        createEvents(io);
    dbgmsg(io, "bandwidth is %p; its parent is %p", static_cast<void*>(&io->bandwidth),
           static_cast<void*>(parent));
    return io;
}

}  // namespace

cx_peerIo* cx_peerIoNewOutgoing(cx_session* session, cx_bandwidth* parent, const cx_address* addr,
                                cx_port port, const uint8_t* torrentHash, bool isSeed, bool utp) {
    UTPSocket* utp_socket = utp ? cx_netOpenPeerUTPSocket(session, addr, port, isSeed) : nullptr;
    if (utp_socket != nullptr) {
        cx_peerIo* io = peerIoNew(session, parent, addr, port, torrentHash, false, isSeed, -1);
        attachUtp(io, utp_socket);
        UTP_Connect(utp_socket);
        return io;
    }
    const int socket = cx_netOpenPeerSocket(session, addr, port, isSeed);
    cx_deep("peer-io", "cx_netOpenPeerSocket returned %d", socket);
    if (socket < 0)
        return nullptr;
    return peerIoNew(session, parent, addr, port, torrentHash, false, isSeed, socket);
}

cx_peerIo* cx_peerIoNewIncoming(cx_session* session, cx_bandwidth* parent, const cx_address* addr,
                                cx_port port, int socket, UTPSocket* utp_socket) {
    if (socket < 0 && utp_socket == nullptr)
        return nullptr;
    cx_peerIo* io = peerIoNew(session, parent, addr, port, nullptr, true, false, socket);
    if (utp_socket != nullptr)
        attachUtp(io, utp_socket);
    return io;
}

void cx_peerIoRefImpl(const char* file, int line, cx_peerIo* io) {
    dbgmsg(io, "%s:%d is incrementing the IO's refcount from %d to %d", file, line, io->refCount,
           io->refCount + 1);
    ++io->refCount;
}

void cx_peerIoUnrefImpl(const char* file, int line, cx_peerIo* io) {
    dbgmsg(io, "%s:%d is decrementing the IO's refcount from %d to %d", file, line, io->refCount,
           io->refCount - 1);
    if (--io->refCount == 0) {
        io->canRead = nullptr;
        io->didWrite = nullptr;
        io->gotError = nullptr;
        // Without an event thread (a session closed, or none) nothing can be running on it.
        if (__atomic_load_n(&io->session->events, __ATOMIC_ACQUIRE) == nullptr)
            destroy(io);
        else
            cx_runInEventThread(io->session, destroy, io);
    }
}

bool cx_isPeerIo(const cx_peerIo* io) {
    return io != nullptr && io->magicNumber == PEER_IO_MAGIC_NUMBER && io->refCount >= 0 &&
           cx_isBandwidth(&io->bandwidth) && cx_address_is_valid(&io->addr);
}

void cx_peerIoClear(cx_peerIo* io) {
    cx_peerIoSetIOFuncs(io, nullptr, nullptr, nullptr, nullptr);
    cx_peerIoSetEnabled(io, CX_UP, false);
    cx_peerIoSetEnabled(io, CX_DOWN, false);
}

int cx_peerIoReconnect(cx_peerIo* io) {
    const short pendingEvents = io->pendingEvents;
    eventDisable(io, EV_READ | EV_WRITE);
    closeSocket(io);
    // Nothing of the old stream may reach the new one.
    evbuffer_drain(io->inbuf, evbuffer_get_length(io->inbuf));
    evbuffer_drain(io->outbuf, evbuffer_get_length(io->outbuf));
    arenasPrune(io);
    freeAllDatatypes(io);
    const int socket = cx_netOpenPeerSocket(io->session, &io->addr, io->port, io->isSeed);
    if (socket < 0)
        return -1;
    io->socket = socket;
    createEvents(io);
    eventEnable(io, pendingEvents);
    setSocketOptions(io->session, socket);
    return 0;
}

void cx_peerIoSetIOFuncs(cx_peerIo* io, cx_can_read_cb canRead, cx_did_write_cb didWrite,
                         cx_net_error_cb gotError, void* user_data) {
    io->canRead = canRead;
    io->didWrite = didWrite;
    io->gotError = gotError;
    io->userData = user_data;
    if (canRead != nullptr)
        armReading(io);
}

void cx_peerIoSetEnabled(cx_peerIo* io, cx_direction dir, bool on) {
    const short event = dir == CX_UP ? EV_WRITE : EV_READ;
    if (on)
        eventEnable(io, event);
    else
        eventDisable(io, event);
}

void cx_peerIoSetEncryption(cx_peerIo* io, cx_peer_encryption type) {
    io->encryption_type = type;
}

void cx_peerIoSetTorrentHash(cx_peerIo* io, const uint8_t* hash) {
    cx_cryptoSetTorrentHash(&io->crypto, hash);
}

const uint8_t* cx_peerIoGetTorrentHash(cx_peerIo* io) {
    return cx_cryptoGetTorrentHash(&io->crypto);
}

bool cx_peerIoHasTorrentHash(const cx_peerIo* io) {
    return cx_cryptoHasTorrentHash(&io->crypto);
}

void cx_peerIoSetPeersId(cx_peerIo* io, const uint8_t* peer_id) {
    io->peerIdIsSet = peer_id != nullptr;
    if (peer_id != nullptr)
        memcpy(io->peerId, peer_id, sizeof(io->peerId));
    else
        memset(io->peerId, 0, sizeof(io->peerId));
}

const cx_address* cx_peerIoGetAddress(const cx_peerIo* io, cx_port* setme_port) {
    if (setme_port != nullptr)
        *setme_port = io->port;
    return &io->addr;
}

const char* cx_peerIoAddrStr(const cx_address* addr, cx_port port) {
    thread_local char buf[512];
    snprintf(buf, sizeof(buf), "[%s]:%u", cx_address_to_string(addr),
             static_cast<unsigned>(ntohs(port)));
    return buf;
}

const char* cx_peerIoGetAddrStr(const cx_peerIo* io) {
    return cx_isPeerIo(io) ? cx_peerIoAddrStr(&io->addr, io->port) : "error";
}

void cx_peerIoSetParent(cx_peerIo* io, cx_bandwidth* parent) {
    cx_bandwidthSetParent(&io->bandwidth, parent);
}

unsigned int cx_peerIoGetPieceSpeed_Bps(cx_peerIo* io, uint64_t now_msec, cx_direction dir) {
    return cx_bandwidthGetPieceSpeed_Bps(&io->bandwidth, now_msec, dir);
}

int cx_peerIoGetAge(const cx_peerIo* io) {
    return static_cast<int>(cx_time() - io->timeCreated);
}

void cx_peerIoWriteBytes(cx_peerIo* io, const void* bytes, size_t count, bool isPieceData) {
    if (count == 0)
        return;
    evbuffer_iovec iov;
    if (evbuffer_reserve_space(io->outbuf, static_cast<ev_ssize_t>(count), &iov, 1) != 1) {
        cx_nerr("Net", "Out of memory queueing %zu bytes for %s", count, cx_peerIoGetAddrStr(io));
        return;
    }
    if (io->encryption_type == PEER_ENCRYPTION_RC4)
        cx_cryptoEncrypt(&io->crypto, count, bytes, iov.iov_base);
    else
        memcpy(iov.iov_base, bytes, count);
    iov.iov_len = count;
    evbuffer_commit_space(io->outbuf, &iov, 1);
    enqueueDatatype(io, count, isPieceData);
    armWriting(io);
}

void cx_peerIoWriteBuf(cx_peerIo* io, evbuffer* buf, bool isPieceData) {
    const size_t count = evbuffer_get_length(buf);
    if (count == 0)
        return;
    if (io->encryption_type == PEER_ENCRYPTION_RC4) {
        evbuffer_ptr start;
        evbuffer_ptr_set(buf, &start, 0, EVBUFFER_PTR_SET);
        cryptChunks(io, buf, &start, count, true);
    }
    evbuffer_add_buffer(io->outbuf, buf);
    enqueueDatatype(io, count, isPieceData);
    armWriting(io);
}

void evbuffer_add_uint8(evbuffer* out, uint8_t value) {
    evbuffer_add(out, &value, 1);
}

void evbuffer_add_uint16(evbuffer* out, uint16_t value) {
    const uint16_t n = htons(value);
    evbuffer_add(out, &n, sizeof(n));
}

void evbuffer_add_uint32(evbuffer* out, uint32_t value) {
    const uint32_t n = htonl(value);
    evbuffer_add(out, &n, sizeof(n));
}

void evbuffer_add_uint64(evbuffer* out, uint64_t value) {
    uint8_t n[8];
    for (int i = 7; i >= 0; --i, value >>= 8)
        n[i] = static_cast<uint8_t>(value & 0xFF);
    evbuffer_add(out, n, sizeof(n));
}

size_t cx_peerIoGetWriteBufferSpace(cx_peerIo* io, uint64_t now_msec) {
    const uint64_t speed = cx_bandwidthGetPieceSpeed_Bps(&io->bandwidth, now_msec, CX_UP);
    const uint64_t desired =
        std::max<uint64_t>(PEER_IO_OUTBUF_CEILING, speed * PEER_IO_OUTBUF_PERIOD_SECS);
    const uint64_t current = evbuffer_get_length(io->outbuf);
    return desired > current ? static_cast<size_t>(desired - current) : 0;
}

void cx_peerIoReadBytes(cx_peerIo* io, evbuffer* inbuf, void* bytes, size_t count) {
    const int got = evbuffer_remove(inbuf, bytes, count);
    const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
    if (n < count)
        memset(static_cast<uint8_t*>(bytes) + n, 0, count - n);
    if (io->encryption_type == PEER_ENCRYPTION_RC4)
        cx_cryptoDecrypt(&io->crypto, n, bytes, bytes);
}

void cx_peerIoReadUint8(cx_peerIo* io, evbuffer* inbuf, uint8_t* setme) {
    cx_peerIoReadBytes(io, inbuf, setme, sizeof(*setme));
}

void cx_peerIoReadUint16(cx_peerIo* io, evbuffer* inbuf, uint16_t* setme) {
    uint16_t n = 0;
    cx_peerIoReadBytes(io, inbuf, &n, sizeof(n));
    *setme = ntohs(n);
}

void cx_peerIoReadUint32(cx_peerIo* io, evbuffer* inbuf, uint32_t* setme) {
    uint32_t n = 0;
    cx_peerIoReadBytes(io, inbuf, &n, sizeof(n));
    *setme = ntohl(n);
}

void cx_peerIoReadBytesToBuf(cx_peerIo* io, evbuffer* inbuf, evbuffer* outbuf, size_t count) {
    const size_t oldLength = evbuffer_get_length(outbuf);
    const size_t moved = moveInput(io, inbuf, outbuf, count);
    if (moved == 0 || io->encryption_type != PEER_ENCRYPTION_RC4)
        return;
    evbuffer_ptr start;
    evbuffer_ptr_set(outbuf, &start, oldLength, EVBUFFER_PTR_SET);
    cryptChunks(io, outbuf, &start, moved, false);
}

void cx_peerIoDrain(cx_peerIo* io, evbuffer* inbuf, size_t count) {
    uint8_t scratch[kDrainChunk];
    while (count > 0) {
        const size_t n = std::min(count, sizeof(scratch));
        cx_peerIoReadBytes(io, inbuf, scratch, n);
        count -= n;
    }
}

namespace {

// Whether a node from the connection's up to the root limits the download.
bool downloadIsLimited(const cx_peerIo* io) {
    for (const cx_bandwidth* b = &io->bandwidth; b != nullptr; b = b->parent) {
        if (b->band[CX_DOWN].isLimited)
            return true;
        if (!b->band[CX_DOWN].honorParentLimits)
            break;
    }
    return false;
}

int tryRead(cx_peerIo* io, size_t limit) {
    // Without a limit the allocator's small chunks only take turns: one read takes what the
    // socket holds (as far as the input has room) instead of a system call per 3000 bytes.
    if (io->socket >= 0 && !downloadIsLimited(io)) {
        const size_t queued = evbuffer_get_length(io->inbuf);
        if (queued < PEER_IO_READ_BUFFER_SIZE)
            limit = std::max(limit, PEER_IO_READ_BUFFER_SIZE - queued);
    }
    const unsigned int howmuch = cx_bandwidthClamp(
        &io->bandwidth, CX_DOWN, static_cast<unsigned int>(std::min<size_t>(limit, UINT32_MAX)));
    if (howmuch == 0)
        return 0;
    // uTP hands over what arrives by itself; what a reader left (bytes behind the handshake
    // that arrived with it) is read now, and a drained input opens the window it advertises.
    if (io->utp_socket != nullptr) {
        if (evbuffer_get_length(io->inbuf) > 0)
            canReadWrapper(io);
        if (cx_isPeerIo(io) && io->utp_socket != nullptr && evbuffer_get_length(io->inbuf) == 0)
            UTP_RBDrained(io->utp_socket);
        return 0;
    }
    if (io->socket < 0)
        return 0;
    errno = 0;
    const int res = readIntoArena(io, io->socket, howmuch);
    const int err = errno;
    if (evbuffer_get_length(io->inbuf) > 0)
        canReadWrapper(io);
    // The reader may have dropped the connection.
    if (!cx_isPeerIo(io) || io->gotError == nullptr)
        return res;
    // A read of 0 bytes is the end of the stream, whatever errno holds.
    if (res == 0 || (res < 0 && !isTransient(err))) {
        const short what =
            CX_BEV_EVENT_READING | CX_BEV_EVENT_ERROR | (res == 0 ? CX_BEV_EVENT_EOF : 0);
        logSocketError(io, "cx_peerIoTryRead", res, what, err);
        errno = err;
        reportError(io, what);
    }
    return res;
}

int tryWrite(cx_peerIo* io, size_t limit) {
    const size_t queued = evbuffer_get_length(io->outbuf);
    const unsigned int howmuch =
        cx_bandwidthClamp(&io->bandwidth, CX_UP,
                          static_cast<unsigned int>(std::min<size_t>({limit, queued, UINT32_MAX})));
    if (howmuch == 0)
        return 0;
    if (io->utp_socket != nullptr) {
        // A writer told of sent bytes may queue more; those wait for the next write rather
        // than start a second packet inside the one being filled.
        thread_local bool writing = false;
        if (writing)
            return 0;
        writing = true;
        UTP_Write(io->utp_socket, howmuch);
        writing = false;
        const size_t left = evbuffer_get_length(io->outbuf);
        return static_cast<int>(queued > left ? queued - left : 0);
    }
    if (io->socket < 0)
        return 0;
    errno = 0;
    const int res = evbuffer_write_atmost(io->outbuf, io->socket, howmuch);
    const int err = errno;
    if (res > 0) {
        didWriteWrapper(io, static_cast<size_t>(res));
    } else if (res < 0 && err != 0 && err != EPIPE && !isTransient(err)) {
        const short what = CX_BEV_EVENT_WRITING | CX_BEV_EVENT_ERROR;
        logSocketError(io, "cx_peerIoTryWrite", res, what, err);
        errno = err;
        reportError(io, what);
    }
    return res;
}

}  // namespace

int cx_peerIoFlush(cx_peerIo* io, cx_direction dir, size_t limit) {
    if (!cx_isPeerIo(io))
        return -1;
    cx_peerIoRef(io);
    const int ret = dir == CX_DOWN ? tryRead(io, limit) : tryWrite(io, limit);
    cx_peerIoUnref(io);
    return ret;
}

int cx_peerIoFlushOutgoingProtocolMsgs(cx_peerIo* io) {
    size_t byteCount = 0;
    for (const cx_datatype* d = io->outbuf_datatypes; d != nullptr && !d->isPieceData; d = d->next)
        byteCount += d->length;
    return cx_peerIoFlush(io, CX_UP, byteCount);
}
