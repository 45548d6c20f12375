#pragma once
// The BitTorrent handshake on one peer connection, incoming or outgoing, optionally preceded
// by the message-stream encryption negotiation (Diffie-Hellman, RC4, a choice between an
// enciphered and a plaintext stream). An encrypted attempt that the peer refuses is retried in
// plaintext when the session allows it. When it ends, the connection with the peer's id and
// features goes to a completion callback. Runs on the event thread.
#include <stdint.h>

#include "libcorvex/net.h"
#include "libcorvex/session.h"

struct cx_peerIo;

enum {
    HANDSHAKE_NAME_LEN = 20,
    HANDSHAKE_FLAGS_LEN = 8,
    HANDSHAKE_SIZE = 68,
    INCOMING_HANDSHAKE_LEN = 48,
    PadA_MAXLEN = 512,
    PadB_MAXLEN = 512,
    PadC_MAXLEN = 512,
    PadD_MAXLEN = 512,
    VC_LENGTH = 8,
    CRYPTO_PROVIDE_PLAINTEXT = 1,
    CRYPTO_PROVIDE_CRYPTO = 2,
    HANDSHAKE_TIMEOUT_SEC = 30,
    PEER_ID_LEN = 20
};

typedef struct cx_handshake cx_handshake;

// Called exactly once when the handshake ends; peer_id is the peer's id when connected, else
// NULL. Returns whether the callee took the connection over (cx_handshakeStealIO); when not,
// the handshake drops its reference. The handshake is freed right after.
typedef bool (*handshakeDoneCB)(cx_handshake* handshake, struct cx_peerIo* io,
                                bool readAnythingFromPeer, bool isConnected, const uint8_t* peer_id,
                                void* userData);

// Starts a handshake on a connection (it takes its own reference). An outgoing connection
// carries the torrent hash; an incoming one learns it from the peer.
cx_handshake* cx_handshakeNew(struct cx_peerIo* io, cx_encryption_mode encryptionMode,
                              handshakeDoneCB doneCB, void* doneUserData);
// Ends the handshake as failed; nothing for NULL.
void cx_handshakeAbort(cx_handshake* handshake);
struct cx_peerIo* cx_handshakeGetIO(cx_handshake* handshake);
// Takes the connection over: the handshake will not release it.
struct cx_peerIo* cx_handshakeStealIO(cx_handshake* handshake);
// The peer's address, and its port (network order) when setme_port is not NULL.
const cx_address* cx_handshakeGetAddr(const cx_handshake* handshake, cx_port* setme_port);
