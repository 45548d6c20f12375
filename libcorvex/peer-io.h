#pragma once
// The byte transport of one peer connection: it owns the socket, an input and an output
// buffer, the connection's RC4 streams and its bandwidth node. It parses nothing: arriving
// bytes go to the installed reader (the handshake, then the wire messages), and everything it
// moves is booked with the bandwidth node as piece or protocol data. The bandwidth allocator
// paces it by switching reading and writing on and off and by flushing with byte budgets.
// Connections run over TCP or over a uTP socket of the session's uTP context.
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "libcorvex/bandwidth.h"
#include "libcorvex/crypto.h"
#include "libcorvex/net.h"

struct cx_session;
struct evbuffer;
struct event;
struct UTPSocket;

enum {
    PEER_IO_MAGIC_NUMBER = 206745,
    UTP_READ_BUFFER_SIZE = 262144,
    // The most one read may bring into the input buffer.
    PEER_IO_READ_BUFFER_SIZE = 262144,
    PEER_IO_OUTBUF_CEILING = 57344,
    PEER_IO_OUTBUF_PERIOD_SECS = 15
};

typedef enum { PEER_ENCRYPTION_NONE = 1, PEER_ENCRYPTION_RC4 = 2 } cx_peer_encryption;

typedef enum { READ_NOW = 0, READ_LATER = 1, READ_ERR = 2 } ReadState;

// libevent's bufferevent flags, as the error callback reports them.
enum {
    CX_BEV_EVENT_READING = 0x01,
    CX_BEV_EVENT_WRITING = 0x02,
    CX_BEV_EVENT_EOF = 0x10,
    CX_BEV_EVENT_ERROR = 0x20,
    CX_BEV_EVENT_TIMEOUT = 0x40
};

struct cx_peerIo;

typedef ReadState (*cx_can_read_cb)(struct cx_peerIo* io, void* user_data, size_t* setme_piece);
typedef void (*cx_did_write_cb)(struct cx_peerIo* io, size_t bytesWritten, bool wasPieceData,
                                void* user_data);
// what: CX_BEV_EVENT_* flags; with CX_BEV_EVENT_ERROR errno holds the cause.
typedef void (*cx_net_error_cb)(struct cx_peerIo* io, short what, void* user_data);

// One queued write of the output buffer, from its head.
typedef struct cx_datatype {
    struct cx_datatype* next;
    size_t length;  // bytes still unsent
    bool isPieceData;
} cx_datatype;

typedef struct cx_peerIo {
    bool isEncrypted;  // not consulted: encryption_type tells
    bool isIncoming;
    bool peerIdIsSet;
    bool extendedProtocolSupported;
    bool fastExtensionSupported;
    bool dhtSupported;
    bool utpSupported;
    cx_priority_t priority;  // the allocator's
    short pendingEvents;     // EV_READ / EV_WRITE armed
    int magicNumber;
    cx_peer_encryption encryption_type;
    bool isSeed;
    cx_port port;  // network order
    int socket;    // -1 for uTP and once closed
    struct UTPSocket* utp_socket;
    int refCount;
    time_t timeCreated;
    struct cx_session* session;
    cx_can_read_cb canRead;
    cx_did_write_cb didWrite;
    cx_net_error_cb gotError;
    void* userData;
    cx_bandwidth bandwidth;
    cx_crypto crypto;
    struct evbuffer* inbuf;
    struct evbuffer* outbuf;
    struct cx_peerIoArenas* arenas;  // read memory the input may still hold
    cx_datatype* outbuf_datatypes;
    cx_datatype* outbuf_datatypes_tail;  // last record, for appending in constant time
    struct event* event_read;
    struct event* event_write;
    uint8_t peerId[20];
    cx_address addr;
} cx_peerIo;

// ---- life cycle --------------------------------------------------------------------------------

// A connection under way to addr:port (network order) for the torrent hash, under parent;
// NULL when no socket could be made. utp asks for uTP first, TCP when no uTP socket is had.
cx_peerIo* cx_peerIoNewOutgoing(struct cx_session* session, cx_bandwidth* parent,
                                const cx_address* addr, cx_port port, const uint8_t* torrentHash,
                                bool isSeed, bool utp);
// Wraps an accepted, counted TCP descriptor (utp_socket NULL) or an incoming uTP socket
// (socket -1). Incoming connections have no torrent hash yet.
cx_peerIo* cx_peerIoNewIncoming(struct cx_session* session, cx_bandwidth* parent,
                                const cx_address* addr, cx_port port, int socket,
                                struct UTPSocket* utp_socket);

void cx_peerIoRefImpl(const char* file, int line, cx_peerIo* io);
// Dropping the last reference clears the callbacks at once and frees the connection on the
// event thread.
void cx_peerIoUnrefImpl(const char* file, int line, cx_peerIo* io);
#define cx_peerIoRef(io) cx_peerIoRefImpl(__FILE__, __LINE__, (io))
#define cx_peerIoUnref(io) cx_peerIoUnrefImpl(__FILE__, __LINE__, (io))

bool cx_isPeerIo(const cx_peerIo* io);
// Removes the reader and disarms both events.
void cx_peerIoClear(cx_peerIo* io);
// A new TCP connection to the same address in place of the socket, with both buffers emptied;
// 0, or -1 when no socket could be made.
int cx_peerIoReconnect(cx_peerIo* io);

// ---- reader and identity -----------------------------------------------------------------------

void cx_peerIoSetIOFuncs(cx_peerIo* io, cx_can_read_cb canRead, cx_did_write_cb didWrite,
                         cx_net_error_cb gotError, void* user_data);
// Arms or disarms reading (CX_DOWN) or writing (CX_UP).
void cx_peerIoSetEnabled(cx_peerIo* io, cx_direction dir, bool on);
void cx_peerIoSetEncryption(cx_peerIo* io, cx_peer_encryption type);
void cx_peerIoSetTorrentHash(cx_peerIo* io, const uint8_t* hash);
const uint8_t* cx_peerIoGetTorrentHash(cx_peerIo* io);
bool cx_peerIoHasTorrentHash(const cx_peerIo* io);
// Copies the 20-byte id; NULL clears it to zeros.
void cx_peerIoSetPeersId(cx_peerIo* io, const uint8_t* peer_id);
// The address, and the port (network order) when setme_port is not NULL.
const cx_address* cx_peerIoGetAddress(const cx_peerIo* io, cx_port* setme_port);
// "[address]:port" in one static buffer that every call overwrites (event thread only).
const char* cx_peerIoAddrStr(const cx_address* addr, cx_port port);
const char* cx_peerIoGetAddrStr(const cx_peerIo* io);
void cx_peerIoSetParent(cx_peerIo* io, cx_bandwidth* parent);
unsigned int cx_peerIoGetPieceSpeed_Bps(cx_peerIo* io, uint64_t now_msec, cx_direction dir);

static inline bool cx_peerIoSupportsFEXT(const cx_peerIo* io) {
    return io->fastExtensionSupported;
}
static inline bool cx_peerIoSupportsLTEP(const cx_peerIo* io) {
    return io->extendedProtocolSupported;
}
static inline bool cx_peerIoSupportsDHT(const cx_peerIo* io) {
    return io->dhtSupported;
}
static inline bool cx_peerIoSupportsUTP(const cx_peerIo* io) {
    return io->utpSupported;
}
static inline void cx_peerIoEnableFEXT(cx_peerIo* io, bool flag) {
    io->fastExtensionSupported = flag;
}
static inline void cx_peerIoEnableLTEP(cx_peerIo* io, bool flag) {
    io->extendedProtocolSupported = flag;
}
static inline void cx_peerIoEnableDHT(cx_peerIo* io, bool flag) {
    io->dhtSupported = flag;
}
static inline bool cx_peerIoIsIncoming(const cx_peerIo* io) {
    return io->isIncoming;
}
static inline bool cx_peerIoIsEncrypted(const cx_peerIo* io) {
    return io->encryption_type == PEER_ENCRYPTION_RC4;
}
static inline cx_crypto* cx_peerIoGetCrypto(cx_peerIo* io) {
    return &io->crypto;
}
static inline const uint8_t* cx_peerIoGetPeersId(const cx_peerIo* io) {
    return io->peerId;
}
static inline struct cx_session* cx_peerIoGetSession(cx_peerIo* io) {
    return io->session;
}
static inline struct evbuffer* cx_peerIoGetReadBuffer(cx_peerIo* io) {
    return io->inbuf;
}
// Seconds since the connection was made.
int cx_peerIoGetAge(const cx_peerIo* io);

// ---- writing -----------------------------------------------------------------------------------

// Queues count bytes, enciphered on the way in when RC4 is on.
void cx_peerIoWriteBytes(cx_peerIo* io, const void* bytes, size_t count, bool isPieceData);
// Moves the whole buffer to the output, enciphered in place when RC4 is on.
void cx_peerIoWriteBuf(cx_peerIo* io, struct evbuffer* buf, bool isPieceData);
// Appends a value in network byte order.
void evbuffer_add_uint8(struct evbuffer* out, uint8_t value);
void evbuffer_add_uint16(struct evbuffer* out, uint16_t value);
void evbuffer_add_uint32(struct evbuffer* out, uint32_t value);
void evbuffer_add_uint64(struct evbuffer* out, uint64_t value);
// How many more bytes the output buffer should take now (0 when it is full enough).
size_t cx_peerIoGetWriteBufferSpace(cx_peerIo* io, uint64_t now_msec);

// ---- reading (from inside a reader) ------------------------------------------------------------

// Removes count bytes of inbuf into bytes, deciphered when RC4 is on. The caller has checked
// that they are there; missing bytes come out as zeros.
void cx_peerIoReadBytes(cx_peerIo* io, struct evbuffer* inbuf, void* bytes, size_t count);
void cx_peerIoReadUint8(cx_peerIo* io, struct evbuffer* inbuf, uint8_t* setme);
void cx_peerIoReadUint16(cx_peerIo* io, struct evbuffer* inbuf, uint16_t* setme);
void cx_peerIoReadUint32(cx_peerIo* io, struct evbuffer* inbuf, uint32_t* setme);
// Moves count bytes of inbuf to the end of outbuf, deciphering exactly those. Bytes the socket
// was read into are shared with outbuf rather than copied (outbuf may outlive the connection);
// any others are copied.
void cx_peerIoReadBytesToBuf(cx_peerIo* io, struct evbuffer* inbuf, struct evbuffer* outbuf,
                             size_t count);
// Reads and discards count bytes, so that the key stream stays in step.
void cx_peerIoDrain(cx_peerIo* io, struct evbuffer* inbuf, size_t count);

// ---- pacing (the bandwidth allocator) ----------------------------------------------------------

// Reads (CX_DOWN) or writes (CX_UP) at most limit bytes now. Down gives what the socket read
// gave (-1 for a failed read); up gives the bytes written.
int cx_peerIoFlush(cx_peerIo* io, cx_direction dir, size_t limit);
// Writes the protocol messages queued ahead of the first piece data.
int cx_peerIoFlushOutgoingProtocolMsgs(cx_peerIo* io);
