/*
 * Carries a connection's handshake state from key exchange to keyed streams. cx_cryptoConstruct
 * zeroes the record, a key pair is made when first needed, cx_cryptoComputeSecret mixes it with
 * the peer's public key, and the two init functions hash that secret and the torrent hash into RC4
 * keys. Secret and torrent hash must therefore be in place before a stream is keyed, and bytes
 * must then pass through it in wire order. The SHA-1 helper also serves the salted password form,
 * whose salt comes from the strong random generator. OpenSSL failures are mostly logged here and
 * show up to callers as an empty object, false or unchanged data.
 */
#include "libcorvex/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <sys/time.h>

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "libcorvex/log.h"
#include "libcorvex/utils.h"

static const char kName[] = "cx_crypto";

// Logs every queued OpenSSL error with OpenSSL's own text.
static void cx_cryptoLogErrors() {
    unsigned long code;
    // ERR_get_error removes the entry it returns, so the loop ends with an empty queue and a later
    // failure does not log these errors again.
    while ((code = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        cx_nerr(kName, "%s", text);
    }
}

/***
****  SHA-1
***/

// Fetched once: an implicit fetch on every digest would cost a lookup per call.
static const EVP_MD* cx_sha1Md() {
    // Initialised once even with several threads calling. A failed fetch is kept as well and not
    // tried again; cx_sha1New then hands out empty contexts.
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

void cx_digest_free::operator()(EVP_MD_CTX* ctx) const {
    EVP_MD_CTX_free(ctx);
}

cx_digest cx_sha1New(void) {
    cx_digest ctx(EVP_MD_CTX_new());
    const EVP_MD* md = cx_sha1Md();
    // Dropping a context that could not be initialised leaves callers a single thing to test:
    // whether the pointer is null.
    if (ctx != nullptr && (md == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1))
        ctx.reset();
    return ctx;
}

// Walks the argument pairs by reading a pointer and, unless it is null, the int after it. Lengths
// have to be passed as int, because va_arg would misread a size_t. A null content1 gives the
// digest of empty input.
void cx_sha1(uint8_t* setme, const void* content1, int content1_len, ...) {
    const cx_digest ctx = cx_sha1New();
    bool ok = ctx != nullptr;

    va_list args;
    va_start(args, content1_len);
    const void* content = content1;
    int len = content1_len;
    while (ok && content != nullptr) {
        // A zero or negative length adds nothing to the digest, but the walk goes on with the next
        // pair.
        if (len > 0)
            ok = EVP_DigestUpdate(ctx.get(), content, static_cast<size_t>(len)) == 1;
        content = va_arg(args, const void*);
        if (content != nullptr)
            len = va_arg(args, int);
    }
    va_end(args);

    unsigned int mdLen = 0;
    if (ok)
        ok = EVP_DigestFinal_ex(ctx.get(), setme, &mdLen) == 1 && mdLen == 20;
    if (!ok) {
        cx_cryptoLogErrors();
        memset(setme, 0, 20);  // never hand out an uninitialised digest
    }
}

/***
****  RC4
***/

// RC4 lives in OpenSSL's legacy provider. It is loaded into a library context of its own so that
// the process's default context keeps only the default algorithms.
static EVP_CIPHER* cx_rc4Cipher() {
    // Runs once, and a failure is remembered like a success. The library context has to stay alive
    // with the cipher, which belongs to the provider loaded into it.
    static EVP_CIPHER* cipher = [] {
        OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
        if (libctx == nullptr || OSSL_PROVIDER_load(libctx, "legacy") == nullptr)
            return static_cast<EVP_CIPHER*>(nullptr);
        return EVP_CIPHER_fetch(libctx, "RC4", nullptr);
    }();
    return cipher;
}

// EVP_CIPHER_CTX_free accepts null, so an unkeyed stream may be freed too. The null left behind is
// what cx_rc4Process takes as "not keyed". The cx_rc4 itself belongs to the caller.
void cx_rc4Free(cx_rc4* stream) {
    EVP_CIPHER_CTX_free(stream->ctx);
    stream->ctx = nullptr;
}

bool cx_rc4Init(cx_rc4* stream, const uint8_t* key, int keyLen, size_t discard) {
    // Releasing the old context first lets a stream be keyed again without a leak, and leaves it
    // unkeyed if anything below fails. The ctx field must already be null or valid on entry.
    cx_rc4Free(stream);
    EVP_CIPHER* cipher = cx_rc4Cipher();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The order matters: choosing the cipher sets its default key length of 16 bytes, the length
    // is then changed, and the key is read last. With the 20-byte SHA-1 keys used here, giving the
    // key earlier would take in just 16 of them.
    const bool ok = cipher != nullptr && ctx != nullptr && keyLen > 0 &&
                    EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_key_length(ctx, keyLen) == 1 &&
                    EVP_EncryptInit_ex2(ctx, nullptr, key, nullptr, nullptr) == 1;
    if (!ok) {
        if (cipher == nullptr)
            cx_nerr(kName, "%s", "RC4 is not available: OpenSSL's legacy provider did not load");
        cx_cryptoLogErrors();
        EVP_CIPHER_CTX_free(ctx);
        return false;
    }
    stream->ctx = ctx;
    // Discarding means running bytes through the stream and ignoring the output. A discard of 1024
    // takes one pass; 2500 would take passes of 1024, 1024 and 452.
    uint8_t junk[1024];
    memset(junk, 0, sizeof junk);
    while (discard > 0) {
        const size_t n = discard < sizeof junk ? discard : sizeof junk;
        cx_rc4Process(stream, n, junk, junk);
        discard -= n;
    }
    return true;
}

// RC4 XORs data with its key stream, so the same encrypt call serves both directions. Each call
// advances the stream by len bytes.
void cx_rc4Process(cx_rc4* stream, size_t len, const void* in, void* out) {
    if (stream->ctx == nullptr)
        return;
    auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    while (len > 0) {
        // OpenSSL takes an int length, so long buffers are cut up; a stream cipher gives the same
        // output wherever the cuts fall. For 3221225472 bytes that is three chunks of 1073741823
        // and one of 3.
        const int chunk = len > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(len);
        int written = 0;
        if (EVP_EncryptUpdate(stream->ctx, dst, &written, src, chunk) != 1 || written != chunk) {
            cx_cryptoLogErrors();
            return;
        }
        src += chunk;
        dst += chunk;
        len -= static_cast<size_t>(chunk);
    }
}

/***
****  Diffie-Hellman
***/

// The 768-bit prime of the encrypted handshake, big-endian, and its generator 2.
static const uint8_t kPrime[KEY_LEN] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x3A, 0x36, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x05, 0x63,
};
static const unsigned long kGenerator = 2;
// Length in bits of the private exponent that cx_dhGenerate asks for. Being much shorter than the
// 768-bit prime, it makes the exponentiations cheaper.
static const int kPrivateKeyBits = 160;

// This deleter and the four after it let unique_ptr release OpenSSL objects, so the functions
// below can return early at any failed step without cleaning up by hand.
struct cx_bnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct cx_paramBldFree {
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct cx_paramFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct cx_pkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct cx_pkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using cx_bn = std::unique_ptr<BIGNUM, cx_bnFree>;
using cx_pkeyCtx = std::unique_ptr<EVP_PKEY_CTX, cx_pkeyCtxFree>;
using cx_pkey = std::unique_ptr<EVP_PKEY, cx_pkeyFree>;

// A DH key of the handshake's group: the bare parameters, or with pub a peer's public key.
static cx_pkey cx_dhFromData(const BIGNUM* pub) {
    std::unique_ptr<OSSL_PARAM_BLD, cx_paramBldFree> bld(OSSL_PARAM_BLD_new());
    cx_bn p(BN_bin2bn(kPrime, KEY_LEN, nullptr));
    cx_bn g(BN_new());
    // The builder keeps pointers to the pushed numbers and does not copy them until
    // OSSL_PARAM_BLD_to_param, so p, g and pub must all live until that call.
    if (bld == nullptr || p == nullptr || g == nullptr || BN_set_word(g.get(), kGenerator) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) != 1 ||
        (pub != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub) != 1))
        return nullptr;
    std::unique_ptr<OSSL_PARAM, cx_paramFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    cx_pkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* key = nullptr;
    // The selection tells OpenSSL which parts to take from params: just p and g for our own group,
    // or those together with the public value for a peer.
    if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key,
                          pub != nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS,
                          params.get()) != 1)
        return nullptr;
    return cx_pkey(key);
}

// Builds the bare group first and uses it as the template from which OpenSSL generates a fresh
// pair.
static cx_pkey cx_dhGenerate() {
    cx_pkey group = cx_dhFromData(nullptr);
    if (group == nullptr)
        return nullptr;
    cx_pkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, group.get(), nullptr));
    int privateBits = kPrivateKeyBits;
    // The parameter array points at privateBits and does not hold its value, so the variable must
    // outlive EVP_PKEY_CTX_set_params. The setting has to follow keygen_init, which starts the
    // operation it applies to.
    const OSSL_PARAM settings[] = {
        OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &privateBits),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_params(ctx.get(), settings) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1)
        return nullptr;
    return cx_pkey(key);
}

// Makes our key pair and writes its public key, right-aligned in 96 bytes.
static bool cx_cryptoEnsureKey(cx_crypto* crypto) {
    // An existing pair is kept until cx_cryptoNewKey, so the public key already given to the peer
    // and the private key used for the secret belong together.
    if (crypto->dh != nullptr)
        return true;
    cx_pkey key = cx_dhGenerate();
    BIGNUM* pubRaw = nullptr;
    // With pubRaw null on entry, OpenSSL allocates the number and the caller owns it; the cx_bn
    // below takes it over.
    if (key == nullptr || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, &pubRaw) != 1) {
        cx_cryptoLogErrors();
        return false;
    }
    cx_bn pub(pubRaw);
    // Pads on the left: a public value of 95 significant bytes is written as one zero byte and
    // then those 95. The key is stored in crypto->dh after this succeeds, so a failure leaves dh
    // null and the next use tries again.
    if (BN_bn2binpad(pub.get(), crypto->myPublicKey, KEY_LEN) != KEY_LEN) {
        cx_cryptoLogErrors();
        return false;
    }
    crypto->dh = key.release();
    return true;
}

// The pointer leads into the crypto record, so it is valid as long as the record is, and its bytes
// change when a new pair is made.
const uint8_t* cx_cryptoGetMyPublicKey(cx_crypto* crypto, int* setme_len) {
    cx_cryptoEnsureKey(crypto);
    *setme_len = KEY_LEN;
    return crypto->myPublicKey;
}

// The shared secret, right-aligned in 96 bytes; false when the peer's key is unusable.
static bool cx_dhDerive(EVP_PKEY* ours, const uint8_t* peerPublicKey, uint8_t* out) {
    cx_bn pub(BN_bin2bn(peerPublicKey, KEY_LEN, nullptr));
    if (pub == nullptr)
        return false;
    cx_pkey peer = cx_dhFromData(pub.get());
    cx_pkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
    // Padding keeps leading zero bytes; the peer check refuses keys such as 1 or p - 1 that
    // would force a known secret.
    if (peer == nullptr || ctx == nullptr || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1)
        return false;
    // Derived into a local buffer first, so that out keeps its old content when the derivation
    // fails. cx_cryptoComputeSecret relies on this to leave the previous secret intact.
    uint8_t secret[KEY_LEN];
    size_t len = sizeof secret;
    if (EVP_PKEY_derive(ctx.get(), secret, &len) != 1 || len == 0 || len > KEY_LEN)
        return false;
    // Right-aligns a shorter result: with len 95, out[0] becomes 0 and the secret starts at out +
    // 1.
    memset(out, 0, KEY_LEN - len);
    memcpy(out + (KEY_LEN - len), secret, len);
    // OPENSSL_cleanse is used because a plain memset of a local about to vanish may be optimised
    // away.
    OPENSSL_cleanse(secret, sizeof secret);
    return true;
}

// Success and failure return the same pointer, so the pointer tells a caller nothing;
// mySecretIsSet is turned on after a successful derivation.
const uint8_t* cx_cryptoComputeSecret(cx_crypto* crypto, const uint8_t* peerPublicKey) {
    if (!cx_cryptoEnsureKey(crypto))
        return crypto->mySecret;
    if (!cx_dhDerive(crypto->dh, peerPublicKey, crypto->mySecret)) {
        cx_cryptoLogErrors();
        return crypto->mySecret;
    }
    crypto->mySecretIsSet = true;
    return crypto->mySecret;
}

/***
****  The crypto record
***/

void cx_cryptoConstruct(cx_crypto* crypto, const uint8_t* torrentHash, bool isIncoming) {
    // Zeroing makes the key pair and both stream contexts null, which the later functions read as
    // "not made yet". Calling this on a record in use would lose those pointers without freeing
    // them.
    memset(crypto, 0, sizeof *crypto);
    crypto->isIncoming = isIncoming;
    cx_cryptoSetTorrentHash(crypto, torrentHash);
}

// Leaves the three OpenSSL pointers null, so a second call finds nothing more to free.
void cx_cryptoDestruct(cx_crypto* crypto) {
    cx_cryptoNewKey(crypto);
    cx_rc4Free(&crypto->dec_key);
    cx_rc4Free(&crypto->enc_key);
}

// Streams already keyed go on working, since they hold their own state. myPublicKey keeps the old
// bytes until the next pair overwrites them.
void cx_cryptoNewKey(cx_crypto* crypto) {
    EVP_PKEY_free(crypto->dh);
    crypto->dh = nullptr;
    OPENSSL_cleanse(crypto->mySecret, sizeof crypto->mySecret);
    crypto->mySecretIsSet = false;
}

// Streams already keyed do not notice a new hash; it takes effect at the next decrypt or encrypt
// init.
void cx_cryptoSetTorrentHash(cx_crypto* crypto, const uint8_t* hash) {
    crypto->torrentHashIsSet = hash != nullptr;
    if (hash != nullptr)
        memcpy(crypto->torrentHash, hash, sizeof crypto->torrentHash);
    else
        memset(crypto->torrentHash, 0, sizeof crypto->torrentHash);
}

const uint8_t* cx_cryptoGetTorrentHash(const cx_crypto* crypto) {
    return crypto->torrentHash;
}

bool cx_cryptoHasTorrentHash(const cx_crypto* crypto) {
    return crypto->torrentHashIsSet;
}

// Keys one stream with SHA1(label, secret, torrent hash) and drops its first 1024 bytes.
static void cx_cryptoKeyStream(cx_crypto* crypto, cx_rc4* stream, const char* label) {
    uint8_t key[20];
    // Hashes 4 + 96 + 20 = 120 bytes into a 20-byte key; the label goes in without its terminator.
    cx_sha1(key, label, 4, crypto->mySecret, KEY_LEN, crypto->torrentHash, 20, nullptr);
    cx_rc4Init(stream, key, sizeof key, 1024);
    OPENSSL_cleanse(key, sizeof key);
}

// The labels are crossed by direction: the incoming side decrypts with "keyA" and encrypts with
// "keyB", the outgoing side the reverse, so one side's outgoing stream matches the other's
// incoming one.
void cx_cryptoDecryptInit(cx_crypto* crypto) {
    cx_cryptoKeyStream(crypto, &crypto->dec_key, crypto->isIncoming ? "keyA" : "keyB");
}

void cx_cryptoEncryptInit(cx_crypto* crypto) {
    cx_cryptoKeyStream(crypto, &crypto->enc_key, crypto->isIncoming ? "keyB" : "keyA");
}

void cx_cryptoDecrypt(cx_crypto* crypto, size_t buf_len, const void* buf_in, void* buf_out) {
    cx_rc4Process(&crypto->dec_key, buf_len, buf_in, buf_out);
}

void cx_cryptoEncrypt(cx_crypto* crypto, size_t buf_len, const void* buf_in, void* buf_out) {
    cx_rc4Process(&crypto->enc_key, buf_len, buf_in, buf_out);
}

/***
****  Random numbers
***/

void cx_cryptoRandBuf(void* buf, size_t len) {
    while (len > 0) {
        // RAND_bytes takes an int count, hence the cut at INT_MAX.
        const int chunk = len > INT_MAX ? INT_MAX : static_cast<int>(len);
        if (RAND_bytes(static_cast<unsigned char*>(buf), chunk) != 1) {
            cx_cryptoLogErrors();
            return;
        }
        buf = static_cast<unsigned char*>(buf) + chunk;
        len -= static_cast<size_t>(chunk);
    }
}

int cx_cryptoRandInt(int upperBound) {
    if (upperBound <= 0)
        return 0;
    int32_t value;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
        cx_cryptoLogErrors();
        return cx_cryptoWeakRandInt(upperBound);
    }
    // The magnitude, computed wide so that the most negative value has one too.
    const uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -static_cast<int64_t>(value)
                                                               : static_cast<int64_t>(value));
    // The value -2147483648 has the magnitude 2147483648, which gives 8 for an upperBound of 10.
    // The remainder is below upperBound and so fits an int.
    return static_cast<int>(magnitude % static_cast<uint32_t>(upperBound));
}

int cx_cryptoWeakRandInt(int upperBound) {
    // The static initialiser seeds rand() once per process with the wall clock in milliseconds: 2
    // s and 500000 us give 2500.
    static const bool seeded = [] {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        srand(static_cast<unsigned>(tv.tv_sec * 1000 + tv.tv_usec / 1000));
        return true;
    }();
    (void)seeded;
    if (upperBound <= 0)
        return 0;
    return rand() % upperBound;
}

/***
****  Salted password form
***/

static const char kSaltAlphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ./";
enum { kSaltLen = 8 };

// "{", the hex SHA-1 of pass and salt, then the salt.
static std::string cx_ssha1Form(const char* pass, const char* salt, size_t saltLen) {
    // The salt is hashed after the password and also appended in clear, so cx_ssha1_matches can
    // repeat the computation. With a salt of 8 characters the form has 1 + 40 + 8 = 49.
    uint8_t digest[20];
    cx_sha1(digest, pass, static_cast<int>(strlen(pass)), salt, static_cast<int>(saltLen), nullptr);
    char hex[41];
    cx_sha1_to_hex(hex, digest);
    std::string form("{");
    form += hex;
    form.append(salt, saltLen);
    return form;
}

char* cx_ssha1(const char* plaintext) {
    if (plaintext == nullptr)
        return nullptr;
    unsigned char random[kSaltLen];
    memset(random, 0, sizeof random);
    cx_cryptoRandBuf(random, sizeof random);
    char salt[kSaltLen];
    // The alphabet has 64 characters, so the low six bits of a byte pick one and all are equally
    // likely. Byte 0xC5 masks to 5 and gives '5'. Each call draws a new salt, so two forms of one
    // password normally differ.
    for (int i = 0; i < kSaltLen; ++i)
        salt[i] = kSaltAlphabet[random[i] & 0x3f];
    return cx_strdup(cx_ssha1Form(plaintext, salt, sizeof salt).c_str());
}

bool cx_ssha1_matches(const char* source, const char* pass) {
    if (source == nullptr || pass == nullptr)
        return false;
    const size_t sourceLen = strlen(source);
    // 41 is the "{" and the 40 hex digits; whatever follows is the salt, of any length, even none.
    // A source that lacks the "{" fails in the comparison, as the rebuilt form starts with one.
    if (sourceLen < 41)
        return false;
    const std::string form = cx_ssha1Form(pass, source + 41, sourceLen - 41);
    // Compared in constant time so that the reply time tells nothing about the stored hash.
    return form.size() == sourceLen && CRYPTO_memcmp(form.data(), source, sourceLen) == 0;
}
