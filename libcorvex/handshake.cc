/*
 * Runs the opening exchange with a BitTorrent peer, in plaintext or behind a Diffie-Hellman and
 * RC4 negotiation, and reports the outcome once through doneCB. canRead loops over the buffered
 * input and hands it to the reader of the current state; a reader waits for more bytes, moves to
 * the next state, or ends the handshake. A dialing side that encrypts goes from Yb through VC,
 * crypto_select and PadD to the plain handshake, an answering one from Ya through PadA,
 * crypto_provide, PadC and IA to the payload stream. gotError may restart an outgoing attempt on a
 * new connection. Ending a handshake frees it, so no caller may touch it afterwards.
 */
#include "libcorvex/handshake.h"

#include <errno.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <string.h>

#include "libcorvex/clients.h"
#include "libcorvex/crypto.h"
#include "libcorvex/cx-dht.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-io.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent.h"

namespace {

// The leading \023 is octal for 19, the length of the text behind it, which makes 20 bytes on the
// wire. The array has one more for the terminating NUL, which is not sent.
const uint8_t HANDSHAKE_NAME[HANDSHAKE_NAME_LEN + 1] = "\023BitTorrent protocol";
// Sent as the first enciphered bytes of each side; readVC recognises the end of PadB by finding
// it.
const uint8_t VC[VC_LENGTH] = {};

// The values index the table in getStateName, so a new or moved state needs its text at the same
// position there.
enum handshake_state_t : uint8_t {
    AWAITING_HANDSHAKE = 0,
    AWAITING_PEER_ID = 1,
    AWAITING_YA = 2,
    AWAITING_PAD_A = 3,
    AWAITING_CRYPTO_PROVIDE = 4,
    AWAITING_PAD_C = 5,
    AWAITING_IA = 6,
    AWAITING_PAYLOAD_STREAM = 7,
    AWAITING_YB = 8,
    AWAITING_VC = 9,
    AWAITING_CRYPTO_SELECT = 10,
    AWAITING_PAD_D = 11
};

// Outcome of parseHandshake. Any value but HANDSHAKE_OK ends the connection; the distinction
// between the others shows up only in the log.
enum handshake_parse_err_t {
    HANDSHAKE_OK = 0,
    HANDSHAKE_ENCRYPTION_WRONG = 1,
    HANDSHAKE_BAD_TORRENT = 2,
    HANDSHAKE_PEER_IS_SELF = 3
};

const char* getStateName(uint8_t state) {
    static const char* const names[] = {"awaiting handshake",
                                        "awaiting peer id",
                                        "awaiting ya",
                                        "awaiting pad a",
                                        "awaiting crypto_provide",
                                        "awaiting pad c",
                                        "awaiting ia",
                                        "f00!",
                                        "awaiting yb",
                                        "awaiting vc",
                                        "awaiting crypto select",
                                        "awaiting pad d"};
    return state < sizeof(names) / sizeof(names[0]) ? names[state] : "unknown state";
}

// Reserved flag bytes.
constexpr int kLtepByte = 5;
constexpr uint8_t kLtepBit = 0x10;
constexpr int kFextByte = 7;
// Shares byte 7 with the DHT bit, which is why the flags are combined with |=: both together give
// 0x05.
constexpr uint8_t kFextBit = 0x04;
constexpr int kDhtByte = 7;
constexpr uint8_t kDhtBit = 0x01;

}  // namespace

// State of one handshake in progress. It starts zeroed in cx_handshakeNew and is freed by
// cx_handshakeDone, not by the code that created it.
struct cx_handshake {
    // Set once a complete public key or the first part of a plain handshake has arrived, not on
    // the first byte. It rules out the uTP to TCP retry and is passed on to doneCB.
    bool haveReadAnythingFromPeer;
    bool havePeerID;
    // Also set when our handshake travels inside the encrypted negotiation, so that readHandshake
    // doesn't send a second one.
    bool haveSentBitTorrentHandshake;
    cx_peerIo* io;
    cx_crypto* crypto;
    cx_session* session;
    // Our copy of the shared secret S. It feeds the req1 and req3 hashes, and gotError looks at
    // its first byte.
    uint8_t mySecret[KEY_LEN];
    handshake_state_t state;
    cx_encryption_mode encryptionMode;
    // Lengths announced by the peer, kept here because the bytes they describe may arrive in a
    // later read callback.
    uint16_t pad_c_len;
    uint16_t pad_d_len;
    uint16_t ia_len;
    uint32_t crypto_select;
    uint32_t crypto_provide;
    // The hash that ends PadA, worked out by readYa and searched for by readPadA.
    uint8_t myReq1[20];
    // Limits the restart for a leading zero byte to one per handshake.
    bool retriedWithNewKey;
    handshakeDoneCB doneCB;
    void* doneUserData;
    // Armed once in cx_handshakeNew and not re-armed by retries, so the time limit covers all
    // attempts together.
    event* timeout_timer;
    // The address stays known after the connection was taken over.
    cx_address addr;
    cx_port port;
    // Bytes skipped while looking for req1 or VC; a padding is never longer than 512 bytes.
    size_t padSkipped;
};

#define dbgmsg(h, ...) cx_deep(cx_peerIoAddrStr(&(h)->addr, (h)->port), __VA_ARGS__)

namespace {

// Only records the state. The reader must also return READ_NOW if bytes for the next state may
// already be buffered, or they wait for the next read event.
void setState(cx_handshake* h, handshake_state_t state) {
    dbgmsg(h, "setting to state [%s]", getStateName(state));
    h->state = state;
}

// Our id for the torrent: its own when set, else the session's.
const uint8_t* getPeerId(cx_handshake* h) {
    const uint8_t* hash = cx_cryptoGetTorrentHash(h->crypto);
    const cx_torrent* tor = hash != nullptr ? cx_torrentFindFromHash(h->session, hash) : nullptr;
    // A first byte of 0 counts as not set. The self-connection checks compare against this same
    // id, so they match what buildHandshakeMessage sent for the torrent.
    if (tor != nullptr && tor->peer_id[0] != '\0')
        return reinterpret_cast<const uint8_t*>(tor->peer_id);
    return reinterpret_cast<const uint8_t*>(h->session->peer_id);
}

// Our 68-byte handshake for the connection's torrent; false when it has none.
bool buildHandshakeMessage(cx_handshake* h, uint8_t* buf) {
    const uint8_t* hash = cx_cryptoGetTorrentHash(h->crypto);
    if (hash == nullptr) {
        dbgmsg(h, "can't build a handshake without a torrent hash");
        return false;
    }
    // The layout is name at 0, flags at 20, torrent hash at 28 and peer id at 48, 68 bytes in all;
    // buf must have room for them.
    uint8_t* walk = buf;
    memcpy(walk, HANDSHAKE_NAME, HANDSHAKE_NAME_LEN);
    walk += HANDSHAKE_NAME_LEN;
    memset(walk, 0, HANDSHAKE_FLAGS_LEN);
    walk[kLtepByte] |= kLtepBit;
    walk[kFextByte] |= kFextBit;
    if (cx_dhtEnabled(h->session))
        walk[kDhtByte] |= kDhtBit;
    walk += HANDSHAKE_FLAGS_LEN;
    memcpy(walk, hash, 20);
    walk += 20;
    memcpy(walk, getPeerId(h), PEER_ID_LEN);
    return true;
}

// Applies both set and cleared bits, so the connection reflects what this peer announced.
void enableFeatures(cx_peerIo* io, const uint8_t* reserved) {
    cx_peerIoEnableLTEP(io, (reserved[kLtepByte] & kLtepBit) != 0);
    cx_peerIoEnableFEXT(io, (reserved[kFextByte] & kFextBit) != 0);
    cx_peerIoEnableDHT(io, (reserved[kDhtByte] & kDhtBit) != 0);
}

void freeHandshake(cx_handshake* h) {
    // io is null when doneCB took the connection with cx_handshakeStealIO; the reference then
    // belongs to the taker.
    if (h->io != nullptr)
        cx_peerIoUnref(h->io);  // the handshake's reference
    // Freeing the event also cancels it, so the timeout can't fire for a handshake that is gone.
    event_free(h->timeout_timer);
    memset(h, 0xFF, sizeof(*h));
    delete h;
}

// Ends the handshake; the reader's answer.
ReadState cx_handshakeDone(cx_handshake* h, bool isOK) {
    dbgmsg(h, "handshakeDone: %s", isOK ? "connected" : "aborting");
    // Detached before anything else, because the callbacks carry h, which is about to be freed.
    // Doing it before doneCB also leaves callbacks that doneCB installs in place.
    cx_peerIoSetIOFuncs(h->io, nullptr, nullptr, nullptr, nullptr);
    const uint8_t* peer_id =
        isOK && h->havePeerID ? cx_peerIoGetPeersId(h->io) : static_cast<const uint8_t*>(nullptr);
    // doneCB may take the connection over, and its answer decides the result: true gives
    // READ_LATER, false or no callback gives READ_ERR. Neither is READ_NOW, which is what stops
    // the loop in canRead.
    const bool success = h->doneCB != nullptr && h->doneCB(h, h->io, h->haveReadAnythingFromPeer,
                                                           isOK, peer_id, h->doneUserData);
    freeHandshake(h);
    return success ? READ_LATER : READ_ERR;
}

// h is freed on return, so callers must hand the result straight back, after releasing any buffer
// of their own.
ReadState fail(cx_handshake* h, const char* why) {
    dbgmsg(h, "%s", why);
    return cx_handshakeDone(h, false);
}

void sendPlaintextHandshake(cx_handshake* h) {
    uint8_t msg[HANDSHAKE_SIZE];
    // Without a torrent hash nothing is sent and the flag stays false. Dialing connections need
    // their hash beforehand; for incoming ones readHandshake sets it first.
    if (!buildHandshakeMessage(h, msg))
        return;
    cx_peerIoWriteBytes(h->io, msg, sizeof(msg), false);
    h->haveSentBitTorrentHandshake = true;
}

// The methods we offer as a bit mask, which readCryptoSelect also uses to check the peer's choice.
// In CX_ENCRYPTION_PREFERRED plaintext is not offered here; the fallback is a new plaintext
// connection instead.
uint32_t getCryptoProvide(const cx_handshake* h) {
    return h->encryptionMode == CX_CLEAR_PREFERRED
               ? CRYPTO_PROVIDE_PLAINTEXT | CRYPTO_PROVIDE_CRYPTO
               : CRYPTO_PROVIDE_CRYPTO;
}

// Our first preference that the peer offers, or 0.
uint32_t getCryptoSelect(const cx_handshake* h, uint32_t crypto_provide) {
    // Slots left at 0 match nothing in the loop below. In CX_ENCRYPTION_PREFERRED a peer offering
    // only plaintext misses the first choice and gets the second; in CX_ENCRYPTION_REQUIRED the
    // same offer yields 0.
    uint32_t choices[2] = {};
    switch (h->encryptionMode) {
        case CX_ENCRYPTION_REQUIRED:
            choices[0] = CRYPTO_PROVIDE_CRYPTO;
            break;
        case CX_ENCRYPTION_PREFERRED:
            choices[0] = CRYPTO_PROVIDE_CRYPTO;
            choices[1] = CRYPTO_PROVIDE_PLAINTEXT;
            break;
        case CX_CLEAR_PREFERRED:
            choices[0] = CRYPTO_PROVIDE_PLAINTEXT;
            choices[1] = CRYPTO_PROVIDE_CRYPTO;
            break;
    }
    for (uint32_t choice : choices)
        if ((choice & crypto_provide) != 0)
            return choice;
    return 0;
}

// The shared secret from the peer's public key; false when the key is unusable.
bool computeSecret(cx_handshake* h, const uint8_t* peerPublicKey) {
    // Cleared first so that the flag afterwards speaks for this computation and not for one from
    // an earlier attempt.
    h->crypto->mySecretIsSet = false;
    const uint8_t* secret = cx_cryptoComputeSecret(h->crypto, peerPublicKey);
    if (!h->crypto->mySecretIsSet)
        return false;
    memcpy(h->mySecret, secret, KEY_LEN);
    return true;
}

// Our public key and a random padding of 0 to 511 random bytes.
void addPublicKeyAndPad(cx_handshake* h, evbuffer* out) {
    int len = 0;
    const uint8_t* publicKey = cx_cryptoGetMyPublicKey(h->crypto, &len);
    evbuffer_add(out, publicKey, static_cast<size_t>(len));
    uint8_t pad[PadA_MAXLEN];
    // The length is not announced, so the other end has to search for the end of the padding: for
    // req1 after PadA, for VC after PadB. Both sides send their key through here.
    const int padLen = cx_cryptoRandInt(PadA_MAXLEN);
    cx_cryptoRandBuf(pad, static_cast<size_t>(padLen));
    evbuffer_add(out, pad, static_cast<size_t>(padLen));
}

// ---- initiating side ---------------------------------------------------------------------------

void sendYa(cx_handshake* h) {
    // Goes out in the clear, so the connection's mode must be PEER_ENCRYPTION_NONE by now;
    // cx_handshakeNew and restartEncrypted both set it before calling.
    evbuffer* out = evbuffer_new();
    addPublicKeyAndPad(h, out);
    setState(h, AWAITING_YB);
    cx_peerIoWriteBuf(h->io, out, false);
    evbuffer_free(out);
}

bool retryInPlaintext(cx_handshake* h);

ReadState readYb(cx_handshake* h, evbuffer* inbuf) {
    // The name's length is enough to tell a plaintext answer from a key. The bytes are copied, not
    // consumed, so that whoever reads next finds them in place.
    if (evbuffer_get_length(inbuf) < HANDSHAKE_NAME_LEN)
        return READ_LATER;
    uint8_t name[HANDSHAKE_NAME_LEN];
    evbuffer_copyout(inbuf, name, sizeof(name));
    if (memcmp(name, HANDSHAKE_NAME, HANDSHAKE_NAME_LEN) == 0) {
        // It sent its handshake without reading ours, and will read our public key as one and
        // hang up: start over in plaintext on a new connection where we may.
        if (h->encryptionMode != CX_ENCRYPTION_REQUIRED && retryInPlaintext(h)) {
            dbgmsg(h, "the peer answered in plaintext; trying plaintext...");
            return READ_LATER;
        }
        // Reached when encryption is required or no new connection could be made. readHandshake
        // takes the bytes over, and in the required mode it refuses them as unencrypted.
        dbgmsg(h, "the peer answered in plaintext");
        cx_peerIoSetEncryption(h->io, PEER_ENCRYPTION_NONE);
        setState(h, AWAITING_HANDSHAKE);
        return READ_NOW;
    }
    if (evbuffer_get_length(inbuf) < KEY_LEN)
        return READ_LATER;
    // From here on the peer has proved reachable, so an error no longer leads to the uTP to TCP
    // retry.
    h->haveReadAnythingFromPeer = true;

    uint8_t yb[KEY_LEN];
    cx_peerIoReadBytes(h->io, inbuf, yb, sizeof(yb));
    if (!computeSecret(h, yb))
        return fail(h, "encryption handshake: the peer's public key is unusable");

    // SHA-1("req1", S) and SHA-1("req2", SKEY) xor SHA-1("req3", S), in the clear.
    evbuffer* out = evbuffer_new();
    uint8_t req1[20], req2[20], req3[20];
    cx_sha1(req1, "req1", 4, h->mySecret, KEY_LEN, static_cast<void*>(nullptr));
    cx_sha1(req2, "req2", 4, cx_cryptoGetTorrentHash(h->crypto), 20, static_cast<void*>(nullptr));
    cx_sha1(req3, "req3", 4, h->mySecret, KEY_LEN, static_cast<void*>(nullptr));
    // The answering side computes the same req3 from S and applies it again, which leaves the req2
    // hash. The torrent hash itself does not cross the wire in the clear here.
    for (int i = 0; i < 20; ++i)
        req2[i] ^= req3[i];
    evbuffer_add(out, req1, sizeof(req1));
    evbuffer_add(out, req2, sizeof(req2));
    // Must be written before RC4 is switched on, or the hashes would go out enciphered. Using out
    // again below relies on this call having taken its contents.
    cx_peerIoWriteBuf(h->io, out, false);

    // ENCRYPT(VC, crypto_provide, len(PadC), PadC, len(IA)), ENCRYPT(IA)
    cx_cryptoEncryptInit(h->crypto);
    cx_peerIoSetEncryption(h->io, PEER_ENCRYPTION_RC4);
    evbuffer_add(out, VC, VC_LENGTH);
    evbuffer_add_uint32(out, getCryptoProvide(h));
    // We send no PadC, so its length is 0 and the length of IA follows directly.
    evbuffer_add_uint16(out, 0);
    uint8_t msg[HANDSHAKE_SIZE];
    if (!buildHandshakeMessage(h, msg)) {
        // fail releases the handshake but knows nothing of this local buffer.
        evbuffer_free(out);
        return fail(h, "couldn't build a handshake");
    }
    // Our whole 68-byte handshake travels as the initial payload, which saves a round trip;
    // readHandshake will then find it already sent.
    evbuffer_add_uint16(out, sizeof(msg));
    evbuffer_add(out, msg, sizeof(msg));
    h->haveSentBitTorrentHandshake = true;
    cx_peerIoWriteBuf(h->io, out, false);
    evbuffer_free(out);

    // PadB follows; the VC search skips it.
    cx_cryptoDecryptInit(h->crypto);
    setState(h, AWAITING_VC);
    return READ_LATER;
}

ReadState readVC(cx_handshake* h, evbuffer* inbuf) {
    while (evbuffer_get_length(inbuf) >= VC_LENGTH) {
        uint8_t tmp[VC_LENGTH];
        // The peer's keystream starts at VC, whose position is unknown, so each candidate position
        // is tried with a fresh cipher. On a match the cipher has advanced by exactly VC_LENGTH
        // bytes and fits the data that follows.
        cx_cryptoDecryptInit(h->crypto);
        evbuffer_copyout(inbuf, tmp, VC_LENGTH);
        cx_cryptoDecrypt(h->crypto, VC_LENGTH, tmp, tmp);
        if (memcmp(tmp, VC, VC_LENGTH) == 0) {
            // The stream now stands right behind VC.
            evbuffer_drain(inbuf, VC_LENGTH);
            setState(h, AWAITING_CRYPTO_SELECT);
            return READ_NOW;
        }
        // Moves the candidate position by one byte. The count lives in h because PadB can arrive
        // over several callbacks; exactly PadB_MAXLEN skipped bytes are still accepted, one more
        // ends the handshake.
        evbuffer_drain(inbuf, 1);
        if (++h->padSkipped > PadB_MAXLEN)
            return fail(h, "encryption handshake: no VC within PadB");
    }
    return READ_LATER;
}

ReadState readCryptoSelect(cx_handshake* h, evbuffer* inbuf) {
    // Waits for both fields together, since reading them consumes input and the state has no way
    // to resume between them.
    if (evbuffer_get_length(inbuf) < sizeof(uint32_t) + sizeof(uint16_t))
        return READ_LATER;
    uint32_t crypto_select = 0;
    cx_peerIoReadUint32(h->io, inbuf, &crypto_select);
    h->crypto_select = crypto_select;
    // Exactly one method, and one that we offered.
    const bool oneMethod =
        crypto_select == CRYPTO_PROVIDE_PLAINTEXT || crypto_select == CRYPTO_PROVIDE_CRYPTO;
    // In CX_ENCRYPTION_PREFERRED, for example, we offer RC4 alone, so a peer that selects
    // plaintext is dropped here.
    if (!oneMethod || (crypto_select & getCryptoProvide(h)) == 0)
        return fail(h, "peer selected an encryption option we didn't provide");
    uint16_t pad_d_len = 0;
    cx_peerIoReadUint16(h->io, inbuf, &pad_d_len);
    // Bounds how much readPadD may wait for, as the length comes from the peer.
    if (pad_d_len > PadD_MAXLEN)
        return fail(h, "encryption handshake: pad_d_len is too long");
    h->pad_d_len = pad_d_len;
    setState(h, AWAITING_PAD_D);
    return READ_NOW;
}

ReadState readPadD(cx_handshake* h, evbuffer* inbuf) {
    if (evbuffer_get_length(inbuf) < h->pad_d_len)
        return READ_LATER;
    // PadD is part of the enciphered stream, so it is skipped through the connection to keep the
    // cipher in step; a bare evbuffer_drain would leave the keystream behind.
    cx_peerIoDrain(h->io, inbuf, h->pad_d_len);
    // The selected method takes effect right behind PadD, so the switch has to come after the
    // drain and before the peer's handshake is read.
    cx_peerIoSetEncryption(h->io, h->crypto_select == CRYPTO_PROVIDE_PLAINTEXT
                                      ? PEER_ENCRYPTION_NONE
                                      : PEER_ENCRYPTION_RC4);
    setState(h, AWAITING_HANDSHAKE);
    return READ_NOW;
}

// ---- both sides: the plain handshake -----------------------------------------------------------

ReadState readHandshake(cx_handshake* h, evbuffer* inbuf) {
    // An incoming stream is plaintext only when all 20 bytes name the protocol.
    if (evbuffer_get_length(inbuf) < HANDSHAKE_NAME_LEN)
        return READ_LATER;
    // The name is only peeked at, so that readYa finds the key from its first byte. Outgoing
    // connections skip this, as their kind of stream was settled when they were set up.
    if (cx_peerIoIsIncoming(h->io) && !h->haveReadAnythingFromPeer) {
        uint8_t name[HANDSHAKE_NAME_LEN];
        evbuffer_copyout(inbuf, name, sizeof(name));
        if (memcmp(name, HANDSHAKE_NAME, HANDSHAKE_NAME_LEN) != 0) {
            dbgmsg(h, "I think peer is sending us an encrypted handshake...");
            setState(h, AWAITING_YA);
            return READ_NOW;
        }
    }
    // Covers name, flags and hash, but not the peer id. This lets us answer an incoming peer as
    // soon as its torrent is known, without waiting for its id.
    if (evbuffer_get_length(inbuf) < INCOMING_HANDSHAKE_LEN)
        return READ_LATER;
    h->haveReadAnythingFromPeer = true;

    // After an encrypted negotiation the connection's mode decides, never one raw byte.
    if (!cx_peerIoIsEncrypted(h->io) && h->encryptionMode == CX_ENCRYPTION_REQUIRED)
        return fail(h, "peer is unencrypted, and we're disallowing that");
    uint8_t name[HANDSHAKE_NAME_LEN];
    // For an outgoing connection this is the first check of the name, apart from a plaintext
    // answer already recognised by readYb.
    cx_peerIoReadBytes(h->io, inbuf, name, sizeof(name));
    if (name[0] != HANDSHAKE_NAME[0])
        return fail(h, "I think peer has sent us a corrupt handshake...");
    if (memcmp(name, HANDSHAKE_NAME, HANDSHAKE_NAME_LEN) != 0)
        return fail(h, "peer sent another protocol name");

    uint8_t reserved[HANDSHAKE_FLAGS_LEN];
    cx_peerIoReadBytes(h->io, inbuf, reserved, sizeof(reserved));
    enableFeatures(h->io, reserved);

    uint8_t hash[20];
    cx_peerIoReadBytes(h->io, inbuf, hash, sizeof(hash));
    // An incoming peer names the torrent and we must have it; a peer we dialed must repeat the
    // hash we dialed it for.
    if (cx_peerIoIsIncoming(h->io)) {
        if (!cx_torrentExists(h->session, hash))
            return fail(h, "peer is trying to connect to us for a torrent we don't have.");
        cx_peerIoSetTorrentHash(h->io, hash);
    } else if (memcmp(hash, cx_peerIoGetTorrentHash(h->io), 20) != 0) {
        return fail(h, "peer returned the wrong hash. wtf?");
    }

    // An incoming plaintext peer gets our answer here, which is possible only now that the hash
    // has been stored. An outgoing attempt has normally sent its own before.
    if (!h->haveSentBitTorrentHandshake)
        sendPlaintextHandshake(h);
    setState(h, AWAITING_PEER_ID);
    return READ_NOW;
}

void logPeerId(cx_handshake* h, const uint8_t* peer_id) {
    // Spares the decoding of the client name when nobody would see the result.
    if (!cx_deepLoggingIsActive())
        return;
    char client[128];
    cx_clientForId(client, sizeof(client), peer_id);
    dbgmsg(h, "peer-id is [%s]", client);
}

ReadState readPeerId(cx_handshake* h, evbuffer* inbuf) {
    if (evbuffer_get_length(inbuf) < PEER_ID_LEN)
        return READ_LATER;
    uint8_t peer_id[PEER_ID_LEN];
    cx_peerIoReadBytes(h->io, inbuf, peer_id, sizeof(peer_id));
    // Stored on the connection because cx_handshakeDone fetches the id from there for doneCB,
    // provided havePeerID is set.
    cx_peerIoSetPeersId(h->io, peer_id);
    h->havePeerID = true;
    logPeerId(h, peer_id);
    // A complete handshake with ourselves is still reported as a failure, and doneCB then gets no
    // peer id.
    const bool connectedToSelf = memcmp(peer_id, getPeerId(h), PEER_ID_LEN) == 0;
    if (connectedToSelf)
        dbgmsg(h, "streuth!  we've connected to ourselves.");
    return cx_handshakeDone(h, !connectedToSelf);
}

// ---- answering side ----------------------------------------------------------------------------

ReadState readYa(cx_handshake* h, evbuffer* inbuf) {
    if (evbuffer_get_length(inbuf) < KEY_LEN)
        return READ_LATER;
    h->haveReadAnythingFromPeer = true;
    uint8_t ya[KEY_LEN];
    cx_peerIoReadBytes(h->io, inbuf, ya, sizeof(ya));
    if (!computeSecret(h, ya))
        return fail(h, "encryption handshake: the peer's public key is unusable");
    // The peer sends this hash right behind PadA. Both sides can compute it once they share S, so
    // it serves as the end marker.
    cx_sha1(h->myReq1, "req1", 4, h->mySecret, KEY_LEN, static_cast<void*>(nullptr));

    evbuffer* out = evbuffer_new();
    addPublicKeyAndPad(h, out);
    setState(h, AWAITING_PAD_A);
    cx_peerIoWriteBuf(h->io, out, false);
    evbuffer_free(out);
    // PadA, and even the hashes behind it, may already be buffered along with the key.
    return READ_NOW;
}

ReadState readPadA(cx_handshake* h, evbuffer* inbuf) {
    const evbuffer_ptr found = evbuffer_search(inbuf, reinterpret_cast<const char*>(h->myReq1),
                                               sizeof(h->myReq1), nullptr);
    if (found.pos >= 0) {
        // Adds to what earlier calls dropped, so the limit holds for the padding as a whole and
        // not per read.
        h->padSkipped += static_cast<size_t>(found.pos);
        if (h->padSkipped > PadA_MAXLEN)
            return fail(h, "encryption handshake: no req1 within PadA");
        // Drops only the padding; req1 stays in front and is removed by readCryptoProvide.
        evbuffer_drain(inbuf, static_cast<size_t>(found.pos));
        setState(h, AWAITING_CRYPTO_PROVIDE);
        return READ_NOW;
    }
    const size_t len = evbuffer_get_length(inbuf);
    // Without a match, the last 20 bytes stay because req1 may have been cut by the end of the
    // read. With 300 bytes buffered, 280 are dropped and counted; if req1 then turns up at offset
    // 5, the total is 285.
    if (len > sizeof(h->myReq1)) {
        const size_t skip = len - sizeof(h->myReq1);
        h->padSkipped += skip;
        if (h->padSkipped > PadA_MAXLEN)
            return fail(h, "encryption handshake: no req1 within PadA");
        evbuffer_drain(inbuf, skip);
    }
    return READ_LATER;
}

ReadState readCryptoProvide(cx_handshake* h, evbuffer* inbuf) {
    // HASH('req1', S), HASH('req2', SKEY) xor HASH('req3', S), ENCRYPT(VC, crypto_provide,
    // len(PadC))
    const size_t needlen = 20 + 20 + VC_LENGTH + sizeof(uint32_t) + sizeof(uint16_t);
    if (evbuffer_get_length(inbuf) < needlen)
        return READ_LATER;
    // This is req1, already matched by readPadA.
    evbuffer_drain(inbuf, 20);

    uint8_t req2[20], req3[20], obfuscated[20];
    // Taken straight from the buffer, since these hashes come before the enciphered part.
    evbuffer_remove(inbuf, req2, sizeof(req2));
    cx_sha1(req3, "req3", 4, h->mySecret, KEY_LEN, static_cast<void*>(nullptr));
    // Undoes the initiator's xor and leaves the hash of "req2" and the torrent hash, by which the
    // torrent is looked up.
    for (int i = 0; i < 20; ++i)
        obfuscated[i] = req2[i] ^ req3[i];
    cx_torrent* tor = cx_torrentFindFromObfuscatedHash(h->session, obfuscated);
    if (tor == nullptr)
        return fail(h, "can't find that torrent...");
    // Two seeds have nothing to send each other, so the connection is given up before any further
    // work.
    if (cx_torrentIsSeed(tor) && cx_peerMgrPeerIsSeed(tor, &h->addr))
        return fail(h, "another seed tried to reconnect to us!");
    // Must come before the ciphers are set up, as this protocol derives the RC4 keys from the
    // shared secret and the torrent hash.
    cx_peerIoSetTorrentHash(h->io, tor->info.hash);

    // The rest comes enciphered.
    cx_cryptoDecryptInit(h->crypto);
    cx_peerIoSetEncryption(h->io, PEER_ENCRYPTION_RC4);
    uint8_t vc[VC_LENGTH];
    cx_peerIoReadBytes(h->io, inbuf, vc, sizeof(vc));
    cx_peerIoReadUint32(h->io, inbuf, &h->crypto_provide);
    uint16_t pad_c_len = 0;
    cx_peerIoReadUint16(h->io, inbuf, &pad_c_len);
    // Checked before it is stored, so readPadC doesn't wait for more padding than the protocol
    // allows.
    if (pad_c_len > PadC_MAXLEN)
        return fail(h, "encryption handshake: pad_c_len is too long");
    h->pad_c_len = pad_c_len;
    setState(h, AWAITING_PAD_C);
    return READ_NOW;
}

ReadState readPadC(cx_handshake* h, evbuffer* inbuf) {
    // Waits for the padding and the length field behind it together, so that neither is consumed
    // twice if the callback has to return early.
    if (evbuffer_get_length(inbuf) < h->pad_c_len + sizeof(uint16_t))
        return READ_LATER;
    // PadC is enciphered too, so the cipher has to pass over it just as in readPadD.
    cx_peerIoDrain(h->io, inbuf, h->pad_c_len);
    cx_peerIoReadUint16(h->io, inbuf, &h->ia_len);
    setState(h, AWAITING_IA);
    return READ_NOW;
}

// Deciphers the next count bytes of inbuf where they lie.
void decipherInPlace(cx_handshake* h, evbuffer* inbuf, size_t count) {
    evbuffer* clear = evbuffer_new();
    // Reading through the connection deciphers the bytes, so its mode must still be RC4. Putting
    // them back in front lets later plaintext reads see them followed by the rest of the stream.
    cx_peerIoReadBytesToBuf(h->io, inbuf, clear, count);
    evbuffer_prepend_buffer(inbuf, clear);
    evbuffer_free(clear);
}

ReadState readIA(cx_handshake* h, evbuffer* inbuf) {
    // The payload is waited for but left in the buffer, where readPayloadStream parses it as the
    // peer's handshake. A length of 0 passes at once, and that reader then waits for the full 68
    // bytes itself.
    if (evbuffer_get_length(inbuf) < h->ia_len)
        return READ_LATER;

    // ENCRYPT(VC, crypto_select, len(padD), padD), ENCRYPT2(Payload Stream)
    cx_cryptoEncryptInit(h->crypto);
    const uint32_t crypto_select = getCryptoSelect(h, h->crypto_provide);
    if (crypto_select == 0)
        return fail(h, "peer didn't offer an encryption mode we like.");
    h->crypto_select = crypto_select;
    uint8_t msg[HANDSHAKE_SIZE];
    // Built before the output buffer is allocated, so a failure here has nothing to release.
    if (!buildHandshakeMessage(h, msg))
        return fail(h, "couldn't build a handshake");

    evbuffer* out = evbuffer_new();
    evbuffer_add(out, VC, VC_LENGTH);
    evbuffer_add_uint32(out, crypto_select);
    // We send no PadD.
    evbuffer_add_uint16(out, 0);
    if (crypto_select == CRYPTO_PROVIDE_PLAINTEXT) {
        // VC, the selection and the pad length must leave under RC4 even when plaintext is
        // selected, so they are written before the mode changes; our handshake then follows in the
        // clear. With RC4 selected, everything goes out in the one write below.
        cx_peerIoWriteBuf(h->io, out, false);
        // The initiator enciphered its initial payload whatever we select; the rest of the
        // stream is plaintext.
        decipherInPlace(h, inbuf, h->ia_len);
        // Has to follow decipherInPlace, which still needs the RC4 mode.
        cx_peerIoSetEncryption(h->io, PEER_ENCRYPTION_NONE);
    }
    evbuffer_add(out, msg, sizeof(msg));
    h->haveSentBitTorrentHandshake = true;
    cx_peerIoWriteBuf(h->io, out, false);
    evbuffer_free(out);
    setState(h, AWAITING_PAYLOAD_STREAM);
    return READ_NOW;
}

// Parses the peer's handshake after an encrypted negotiation that it started. Unlike readHandshake
// it takes the peer id in the same step and sends nothing, because readIA has already sent our
// handshake.
handshake_parse_err_t parseHandshake(cx_handshake* h, evbuffer* inbuf) {
    if (evbuffer_get_length(inbuf) < HANDSHAKE_SIZE)
        return HANDSHAKE_ENCRYPTION_WRONG;
    uint8_t name[HANDSHAKE_NAME_LEN];
    cx_peerIoReadBytes(h->io, inbuf, name, sizeof(name));
    if (memcmp(name, HANDSHAKE_NAME, HANDSHAKE_NAME_LEN) != 0)
        return HANDSHAKE_ENCRYPTION_WRONG;
    uint8_t reserved[HANDSHAKE_FLAGS_LEN];
    cx_peerIoReadBytes(h->io, inbuf, reserved, sizeof(reserved));
    uint8_t hash[20];
    cx_peerIoReadBytes(h->io, inbuf, hash, sizeof(hash));
    // The hash must also equal the one found through req2, so a peer can't negotiate for one
    // torrent and then name another.
    if (!cx_torrentExists(h->session, hash) ||
        memcmp(hash, cx_peerIoGetTorrentHash(h->io), 20) != 0) {
        dbgmsg(h, "peer returned the wrong hash. wtf?");
        return HANDSHAKE_BAD_TORRENT;
    }
    uint8_t peer_id[PEER_ID_LEN];
    cx_peerIoReadBytes(h->io, inbuf, peer_id, sizeof(peer_id));
    cx_peerIoSetPeersId(h->io, peer_id);
    h->havePeerID = true;
    logPeerId(h, peer_id);
    if (memcmp(peer_id, getPeerId(h), PEER_ID_LEN) == 0) {
        dbgmsg(h, "streuth!  we've connected to ourselves.");
        return HANDSHAKE_PEER_IS_SELF;
    }
    // Done last, so a rejected peer leaves the feature flags of the connection untouched.
    enableFeatures(h->io, reserved);
    return HANDSHAKE_OK;
}

// Last state of the answering side: once 68 bytes are there, the handshake ends one way or the
// other.
ReadState readPayloadStream(cx_handshake* h, evbuffer* inbuf) {
    if (evbuffer_get_length(inbuf) < HANDSHAKE_SIZE)
        return READ_LATER;
    const handshake_parse_err_t i = parseHandshake(h, inbuf);
    dbgmsg(h, "parseHandshake returned %d", static_cast<int>(i));
    return cx_handshakeDone(h, i == HANDSHAKE_OK);
}

// ---- connection callbacks ----------------------------------------------------------------------

ReadState canRead(cx_peerIo* io, void* arg, size_t* /*piece*/) {
    cx_handshake* h = static_cast<cx_handshake*>(arg);
    evbuffer* inbuf = cx_peerIoGetReadBuffer(io);
    // Starting with READ_NOW lets one callback run through several states, for instance when PadC,
    // IA and the peer's handshake arrive in a single packet.
    ReadState ret = READ_NOW;
    // A reader that ends the handshake never answers READ_NOW: h is gone then.
    while (ret == READ_NOW) {
        dbgmsg(h, "handling canRead; state is [%s]", getStateName(h->state));
        switch (h->state) {
            case AWAITING_HANDSHAKE:
                ret = readHandshake(h, inbuf);
                break;
            case AWAITING_PEER_ID:
                ret = readPeerId(h, inbuf);
                break;
            case AWAITING_YA:
                ret = readYa(h, inbuf);
                break;
            case AWAITING_PAD_A:
                ret = readPadA(h, inbuf);
                break;
            case AWAITING_CRYPTO_PROVIDE:
                ret = readCryptoProvide(h, inbuf);
                break;
            case AWAITING_PAD_C:
                ret = readPadC(h, inbuf);
                break;
            case AWAITING_IA:
                ret = readIA(h, inbuf);
                break;
            case AWAITING_PAYLOAD_STREAM:
                ret = readPayloadStream(h, inbuf);
                break;
            case AWAITING_YB:
                ret = readYb(h, inbuf);
                break;
            case AWAITING_VC:
                ret = readVC(h, inbuf);
                break;
            case AWAITING_CRYPTO_SELECT:
                ret = readCryptoSelect(h, inbuf);
                break;
            case AWAITING_PAD_D:
                ret = readPadD(h, inbuf);
                break;
            default:
                ret = fail(h, "unknown handshake state");
                break;
        }
    }
    return ret;
}

// Starts over in plaintext on a new TCP connection; false when none could be made.
bool retryInPlaintext(cx_handshake* h) {
    // On failure nothing in h has changed yet, so the caller can go on with another fallback or
    // give up.
    if (cx_peerIoReconnect(h->io) != 0)
        return false;
    // The mode may still be RC4 from the failed attempt, and our plaintext handshake would then go
    // out enciphered. It is sent again whatever haveSentBitTorrentHandshake says, as this is a new
    // stream.
    cx_peerIoSetEncryption(h->io, PEER_ENCRYPTION_NONE);
    sendPlaintextHandshake(h);
    setState(h, AWAITING_HANDSHAKE);
    return true;
}

// Starts the encrypted handshake over on a new TCP connection with a new key pair of ours;
// false when no connection could be made.
bool restartEncrypted(cx_handshake* h) {
    if (cx_peerIoReconnect(h->io) != 0)
        return false;
    cx_cryptoNewKey(h->crypto);
    memset(h->mySecret, 0, sizeof(h->mySecret));
    cx_peerIoSetEncryption(h->io, PEER_ENCRYPTION_NONE);
    // readYb sends our handshake anew inside the next negotiation and sets this again.
    h->haveSentBitTorrentHandshake = false;
    // The new connection brings its own PadB. If 300 bytes had been skipped before, another 300
    // would break a limit of 512 although each padding is within it.
    h->padSkipped = 0;
    sendYa(h);
    return true;
}

bool retryWithNewKey(cx_handshake* h) {
    // Stays false if the reconnect fails, in which case gotError moves on to its other fallbacks.
    h->retriedWithNewKey = restartEncrypted(h);
    return h->retriedWithNewKey;
}

// A uTP attempt that failed starts the same handshake over TCP: an encrypted one stays
// encrypted, so that a peer we must not talk to in plaintext never gets a plaintext handshake.
bool retryOverTcp(cx_handshake* h) {
    return h->state == AWAITING_YB ? restartEncrypted(h) : retryInPlaintext(h);
}

void gotError(cx_peerIo* io, short what, void* vhandshake) {
    // Saved first, because the calls below can overwrite errno.
    const int errcode = errno;
    cx_handshake* h = static_cast<cx_handshake*>(vhandshake);
    // Only connections we dialed can be dialed again; an error on an incoming one goes straight to
    // the end. A retry that succeeds returns early and keeps h alive for the new connection.
    const bool outgoing = !cx_peerIoIsIncoming(io);

    // Some peers, when they answer, hang up without VC whenever the secret begins with a zero
    // byte, whether we hash it whole (the standard form) or without its leading zeros. We keep
    // the standard form and start over once with a new key pair: the new secret begins with a
    // zero byte only one time in 256. Peers that initiate hash the whole secret.
    if (outgoing && h->state == AWAITING_VC && h->mySecret[0] == 0 && !h->retriedWithNewKey &&
        retryWithNewKey(h)) {
        dbgmsg(h, "the peer hung up on a secret with a leading zero byte; trying a new key...");
        return;
    }

    // A uTP attempt that fails before the peer answered is retried over TCP, also while we
    // wait for its plain handshake.
    if (outgoing && io->utp_socket != nullptr && !h->haveReadAnythingFromPeer &&
        (h->state == AWAITING_YB || h->state == AWAITING_HANDSHAKE)) {
        const uint8_t* hash = cx_peerIoGetTorrentHash(io);
        cx_torrent* tor = hash != nullptr ? cx_torrentFindFromHash(h->session, hash) : nullptr;
        // Only a timeout or a refusal is noted against uTP for this address; after other errors
        // the retry goes ahead without the note.
        if (tor != nullptr && (errcode == ETIMEDOUT || errcode == ECONNREFUSED)) {
            SessionLock lock(tor->session);
            cx_peerMgrSetUtpFailed(tor, &h->addr, true);
        }
        if (retryOverTcp(h)) {
            dbgmsg(h, "uTP failed, trying TCP...");
            return;
        }
    }

    // retryInPlaintext leaves the state at AWAITING_HANDSHAKE, which this test doesn't accept, so
    // an attempt that fails in plaintext can't come back here and loop.
    if (outgoing && (h->state == AWAITING_YB || h->state == AWAITING_VC) &&
        h->encryptionMode != CX_ENCRYPTION_REQUIRED && retryInPlaintext(h)) {
        dbgmsg(h, "handshake failed, trying plaintext...");
        return;
    }

    char text[128];
    cx_net_strerror(text, sizeof(text), errcode);
    dbgmsg(h, "libevent got an error what==%d, errno=%d (%s)", static_cast<int>(what), errcode,
           text);
    cx_handshakeDone(h, false);
}

// Ends like any other failure, so doneCB is told and the connection is not retried.
void handshakeTimeout(evutil_socket_t, short, void* vhandshake) {
    cx_handshakeAbort(static_cast<cx_handshake*>(vhandshake));
}

}  // namespace

// Starts the exchange and returns a handle that stays valid until the handshake ends, since the
// object frees itself after doneCB. An outgoing io needs its torrent hash set before the call.
cx_handshake* cx_handshakeNew(cx_peerIo* io, cx_encryption_mode encryptionMode,
                              handshakeDoneCB doneCB, void* doneUserData) {
    cx_handshake* h = new cx_handshake{};
    h->io = io;
    h->crypto = cx_peerIoGetCrypto(io);
    h->encryptionMode = encryptionMode;
    h->doneCB = doneCB;
    h->doneUserData = doneUserData;
    h->session = cx_peerIoGetSession(io);
    // Copied by value, so that logging and cx_handshakeGetAddr still work once io has been taken.
    h->addr = *cx_peerIoGetAddress(io, &h->port);
    h->timeout_timer = evtimer_new(h->session->event_base, handshakeTimeout, h);
    const timeval timeout = {HANDSHAKE_TIMEOUT_SEC, 0};
    evtimer_add(h->timeout_timer, &timeout);

    // Balanced by freeHandshake, or passed on by cx_handshakeStealIO.
    cx_peerIoRef(io);  // the handshake's own reference
    cx_peerIoSetIOFuncs(io, canRead, nullptr, gotError, h);
    cx_peerIoSetEncryption(io, PEER_ENCRYPTION_NONE);

    // An incoming peer speaks first, and readHandshake finds out from its first 20 bytes whether
    // the stream is encrypted.
    if (cx_peerIoIsIncoming(io)) {
        setState(h, AWAITING_HANDSHAKE);
    } else if (encryptionMode == CX_CLEAR_PREFERRED) {
        sendPlaintextHandshake(h);
        setState(h, AWAITING_HANDSHAKE);
    } else {
        // Both the preferred and the required mode open with the key exchange; they differ in
        // whether a failure may fall back to plaintext.
        sendYa(h);
    }
    return h;
}

// Runs doneCB with a failure and frees the handshake; a null pointer is ignored.
void cx_handshakeAbort(cx_handshake* handshake) {
    if (handshake != nullptr)
        cx_handshakeDone(handshake, false);
}

// Lends the connection without adding a reference; the result is null once it has been stolen.
cx_peerIo* cx_handshakeGetIO(cx_handshake* handshake) {
    return handshake->io;
}

cx_peerIo* cx_handshakeStealIO(cx_handshake* handshake) {
    // Hands the handshake's own reference to the caller. Meant for use inside doneCB: after it
    // returns, only freeHandshake looks at io, and that accepts null, whereas ending a handshake
    // robbed earlier would use the missing io.
    cx_peerIo* io = handshake->io;
    handshake->io = nullptr;
    return io;
}

// The returned pointer leads into the handshake and is valid only as long as that exists; copy the
// address to keep it. setme_port may be null.
const cx_address* cx_handshakeGetAddr(const cx_handshake* handshake, cx_port* setme_port) {
    if (setme_port != nullptr)
        *setme_port = handshake->port;
    return &handshake->addr;
}
