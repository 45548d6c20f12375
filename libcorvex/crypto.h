#pragma once
// SHA-1 over several buffers, the Diffie-Hellman key exchange and RC4 streams of the encrypted
// peer handshake, random numbers, and the salted SHA-1 form of the RPC password. All on
// OpenSSL's libcrypto.
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

enum { KEY_LEN = 96 };

// One RC4 key stream; empty (ctx NULL) until keyed.
struct cx_rc4 {
    EVP_CIPHER_CTX* ctx;
};

// The crypto state of one peer connection.
struct cx_crypto {
    cx_rc4 dec_key;
    cx_rc4 enc_key;
    EVP_PKEY* dh;  // our key pair, made on first use
    uint8_t myPublicKey[KEY_LEN];
    uint8_t mySecret[KEY_LEN];
    uint8_t torrentHash[20];
    bool isIncoming;
    bool torrentHashIsSet;
    bool mySecretIsSet;
};

// The 20-byte SHA-1 of the concatenation of (pointer, int length) pairs after setme; the list
// ends with a NULL pointer.
void cx_sha1(uint8_t* setme, const void* content1, int content1_len, ...) __attribute__((sentinel));

// A digest context that frees itself.
struct cx_digest_free {
    void operator()(EVP_MD_CTX* ctx) const;
};
typedef std::unique_ptr<EVP_MD_CTX, cx_digest_free> cx_digest;
// A SHA-1 context ready for its first update; empty when OpenSSL cannot make one.
cx_digest cx_sha1New(void);

void cx_cryptoConstruct(cx_crypto* crypto, const uint8_t* torrentHash, bool isIncoming);
void cx_cryptoDestruct(cx_crypto* crypto);

// Copies 20 bytes of hash; NULL clears it.
void cx_cryptoSetTorrentHash(cx_crypto* crypto, const uint8_t* hash);
const uint8_t* cx_cryptoGetTorrentHash(const cx_crypto* crypto);
bool cx_cryptoHasTorrentHash(const cx_crypto* crypto);

// Our 96-byte big-endian public key, made on first use; *setme_len = 96.
const uint8_t* cx_cryptoGetMyPublicKey(cx_crypto* crypto, int* setme_len);
// The 96-byte shared secret from the peer's 96-byte big-endian public key. On failure the
// previous secret is returned unchanged and mySecretIsSet stays as it was.
const uint8_t* cx_cryptoComputeSecret(cx_crypto* crypto, const uint8_t* peerPublicKey);

// Forgets our key pair and the secret; the next use makes a new pair.
void cx_cryptoNewKey(cx_crypto* crypto);

// Key the incoming / outgoing RC4 stream from the secret and the torrent hash.
void cx_cryptoDecryptInit(cx_crypto* crypto);
void cx_cryptoEncryptInit(cx_crypto* crypto);
// Run buf_len bytes through the incoming / outgoing stream; buf_out may be buf_in.
void cx_cryptoDecrypt(cx_crypto* crypto, size_t buf_len, const void* buf_in, void* buf_out);
void cx_cryptoEncrypt(cx_crypto* crypto, size_t buf_len, const void* buf_in, void* buf_out);

// Keys an RC4 stream with key and throws away the first discard bytes of its key stream.
// False (logged) when the cipher is unavailable.
bool cx_rc4Init(cx_rc4* stream, const uint8_t* key, int keyLen, size_t discard);
// Runs len bytes through the stream; out may be in. An unkeyed stream leaves out untouched.
void cx_rc4Process(cx_rc4* stream, size_t len, const void* in, void* out);
void cx_rc4Free(cx_rc4* stream);

// len random bytes from the strong generator.
void cx_cryptoRandBuf(void* buf, size_t len);
// A random integer in [0, upperBound) from the strong generator; 0 when upperBound <= 0.
int cx_cryptoRandInt(int upperBound);
// The same from the standard library's pseudo-random generator.
int cx_cryptoWeakRandInt(int upperBound);

// New string (free with cx_free) with the salted hash of a password: "{", 40 hex digits, salt.
char* cx_ssha1(const char* plaintext);
// Whether pass hashes to the salted form source.
bool cx_ssha1_matches(const char* source, const char* pass);
