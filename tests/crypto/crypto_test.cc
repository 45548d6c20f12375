/*
 * Checks the crypto helpers against results obtained another way: known SHA-1 digests, RFC 6229
 * key streams, OpenSSL big-number arithmetic and an RC4 written out below. Byte strings are
 * compared as lower-case hex, so a failure prints readable values. The key exchange tests follow
 * the order a connection needs: construct a record, swap public keys, compute the secret, set up
 * the two streams, then encrypt and decrypt, and destruct at the end. The remaining tests cover
 * the torrent hash kept in the record, salted password strings and the bounds of the random
 * integers.
 */
#include "libcorvex/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libcorvex/utils.h"

namespace {

#include "tests/crypto/rfc6229.inc"

// Takes two digits at a time, so "0aff" gives the bytes 10 and 255. An odd last digit is dropped,
// and std::stoi throws if a pair does not start with a hex digit.
std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes two digits for each byte, high half first, so leading zero bytes stay visible: 0x05
// becomes "05".
std::string toHex(const uint8_t* bytes, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string sha1Hex(const uint8_t* digest) {
    return toHex(digest, 20);
}

// The pieces are pointer and length pairs ended by a null pointer. A piece of length 0 does not
// end the list, as the empty one in the middle of the long text shows.
TEST(CryptoSha1, HashesTheConcatenationOfItsPieces) {
    uint8_t d[20];
    cx_sha1(d, "ab", 2, "c", 1, nullptr);
    EXPECT_EQ(sha1Hex(d), "a9993e364706816aba3e25717850c26c9cd0d89d");
    cx_sha1(d, "", 0, nullptr);
    EXPECT_EQ(sha1Hex(d), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    const char* long_text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // The 56 characters are cut into 10, 0, 30 and 16. With its padding the message no longer fits
    // one 64-byte block (56 + 1 + 8 = 65), so a second block is hashed too. The cast gives the
    // last length the same type as the literal ones.
    cx_sha1(d, long_text, 10, "", 0, long_text + 10, 30, long_text + 40,
            static_cast<int>(strlen(long_text)) - 40, nullptr);
    EXPECT_EQ(sha1Hex(d), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

// Runs the key stream of an RC4 stream over zeros, in uneven pieces to catch lost state.
std::vector<uint8_t> keyStream(cx_rc4* stream, size_t len) {
    std::vector<uint8_t> out(len, 0);
    size_t done = 0;
    // The piece sizes run 1, 4, 13, 40, 60, 59 and so on; the + 1 keeps them from being 0, which
    // would stall the loop. XOR with zeros leaves the bare key stream in out.
    for (size_t piece = 1; done < len; piece = piece * 3 % 61 + 1) {
        const size_t n = std::min(piece, len - done);
        cx_rc4Process(stream, n, out.data() + done, out.data() + done);  // in place
        done += n;
    }
    return out;
}

TEST(CryptoRc4, MatchesTheRfc6229KeyStreamsWithAndWithoutTheDiscard) {
    for (const size_t discard : {size_t{0}, size_t{1024}}) {
        for (const Rc4Vector& v : kRfc6229) {
            const std::vector<uint8_t> key = fromHex(v.key);
            cx_rc4 stream{};
            ASSERT_TRUE(cx_rc4Init(&stream, key.data(), static_cast<int>(key.size()), discard));
            // Long enough for a 16-byte block at offset 4096. With 1024 bytes discarded that is
            // 3088 bytes, and the block starts at index 3072.
            const std::vector<uint8_t> ks = keyStream(&stream, 4096 + 16 - discard);
            for (const auto& at : v.at) {
                // Blocks before the discard are not in ks; offset 16 with a discard of 1024 would
                // point before its start.
                if (static_cast<size_t>(at.offset) < discard)
                    continue;
                EXPECT_EQ(toHex(ks.data() + at.offset - discard, 16), at.stream)
                    << "key " << v.key << " offset " << at.offset << " discard " << discard;
            }
            cx_rc4Free(&stream);
        }
    }
}

// Without a key the output must keep its old nines: the input is neither encrypted nor copied
// through. A key of length 0 is refused, and the stream can still be freed afterwards.
TEST(CryptoRc4, AnUnkeyedStreamLeavesTheBufferAlone) {
    cx_rc4 stream{};
    uint8_t buf[4] = {1, 2, 3, 4};
    uint8_t out[4] = {9, 9, 9, 9};
    cx_rc4Process(&stream, sizeof buf, buf, out);
    EXPECT_EQ(toHex(out, 4), "09090909");
    EXPECT_FALSE(cx_rc4Init(&stream, buf, 0, 0));
    cx_rc4Free(&stream);
}

// The 768-bit prime of the handshake, for an independent check of the key exchange.
const char kPrimeHex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E"
    "3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000"
    "000000090563";

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn primeP() {
    BIGNUM* p = nullptr;
    // BN_hex2bn allocates the number because p is null; the returned Bn then owns it.
    BN_hex2bn(&p, kPrimeHex);
    return Bn(p);
}

// base^exponent mod P, right-aligned in 96 bytes.
std::string modExpPadded(const BIGNUM* base, const BIGNUM* exponent) {
    Bn p = primeP();
    Bn r(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(r.get(), base, exponent, p.get(), ctx);
    BN_CTX_free(ctx);
    uint8_t out[KEY_LEN];
    // The padded form keeps leading zero bytes, which a plain conversion would drop and so shift
    // the value. The result is below the 768-bit P, so it fits in 96 bytes.
    EXPECT_EQ(BN_bn2binpad(r.get(), out, KEY_LEN), KEY_LEN);
    return toHex(out, KEY_LEN);
}

// Recomputes a record's public key and its secret with plain big-number arithmetic from its
// private key, so that a fault common to both sides (such as lost leading zeros) shows.
void checkAgainstArithmetic(const cx_crypto& c, const uint8_t* peerPublicKey) {
    BIGNUM* privRaw = nullptr;
    // OpenSSL allocates the private key into the null pointer, and priv frees it. A failed ASSERT
    // leaves just this helper, not the test that called it.
    ASSERT_EQ(EVP_PKEY_get_bn_param(c.dh, OSSL_PKEY_PARAM_PRIV_KEY, &privRaw), 1);
    Bn priv(privRaw);
    EXPECT_LE(BN_num_bits(priv.get()), 160);
    Bn two(BN_new());
    BN_set_word(two.get(), 2);
    EXPECT_EQ(toHex(c.myPublicKey, KEY_LEN), modExpPadded(two.get(), priv.get()));
    Bn peer(BN_bin2bn(peerPublicKey, KEY_LEN, nullptr));
    EXPECT_EQ(toHex(c.mySecret, KEY_LEN), modExpPadded(peer.get(), priv.get()));
}

TEST(DiffieHellman, TwoSidesAgreeAndTheirStreamsPair) {
    const uint8_t hash[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                              11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    int leadingZeroKeys = 0;
    int leadingZeroSecrets = 0;
    // 1000 exchanges, then more until a public key and a secret with a leading zero byte have
    // both been seen (one in 256 each).
    int trial = 0;
    // A run of 1000 secrets has no leading zero byte with a chance of (255/256)^1000, about 2 %,
    // so some runs go on longer. The limit of 20000 ends the loop if such a value never comes, and
    // the checks after it then fail.
    for (; trial < 1000 || ((leadingZeroKeys == 0 || leadingZeroSecrets == 0) && trial < 20000);
         ++trial) {
        cx_crypto in;
        cx_crypto out;
        cx_cryptoConstruct(&in, hash, true);
        cx_cryptoConstruct(&out, hash, false);
        int len = 0;
        const uint8_t* inKey = cx_cryptoGetMyPublicKey(&in, &len);
        ASSERT_EQ(len, KEY_LEN);
        const uint8_t* outKey = cx_cryptoGetMyPublicKey(&out, &len);
        ASSERT_EQ(len, KEY_LEN);
        cx_cryptoComputeSecret(&in, outKey);
        cx_cryptoComputeSecret(&out, inKey);
        ASSERT_TRUE(in.mySecretIsSet && out.mySecretIsSet) << "trial " << trial;
        ASSERT_EQ(memcmp(in.mySecret, out.mySecret, KEY_LEN), 0) << "trial " << trial;

        const bool zeroKey = inKey[0] == 0 || outKey[0] == 0;
        // One side is enough, since both secrets were just found equal.
        const bool zeroSecret = in.mySecret[0] == 0;
        leadingZeroKeys += zeroKey;
        leadingZeroSecrets += zeroSecret;
        // Exchanges with a leading zero byte are always recomputed, as that is where a dropped
        // byte would show. Every hundredth trial is added, so at least ten are checked whatever
        // the keys.
        if (zeroKey || zeroSecret || trial % 100 == 0) {
            checkAgainstArithmetic(in, outKey);
            checkAgainstArithmetic(out, inKey);
        }

        // Both streams are keyed from the secret, so this comes after cx_cryptoComputeSecret. What
        // one side encrypts, the other must decrypt in the same order, because each RC4 stream
        // moves on with every byte.
        cx_cryptoEncryptInit(&in);
        cx_cryptoDecryptInit(&in);
        cx_cryptoEncryptInit(&out);
        cx_cryptoDecryptInit(&out);
        const std::string plain = "BitTorrent protocol, trial " + std::to_string(trial);
        std::string wire(plain.size(), '\0');
        std::string back(plain.size(), '\0');
        cx_cryptoEncrypt(&in, plain.size(), plain.data(), wire.data());
        EXPECT_NE(wire, plain);
        cx_cryptoDecrypt(&out, wire.size(), wire.data(), back.data());
        EXPECT_EQ(back, plain);
        cx_cryptoEncrypt(&out, plain.size(), plain.data(), wire.data());
        // Decrypts in place, with one buffer as input and output.
        cx_cryptoDecrypt(&in, wire.size(), wire.data(), wire.data());
        EXPECT_EQ(wire, plain);

        cx_cryptoDestruct(&in);
        cx_cryptoDestruct(&out);
    }
    EXPECT_GT(leadingZeroKeys, 0);
    EXPECT_GT(leadingZeroSecrets, 0);
    // Keeps the number of exchanges in the test report, as it differs from run to run.
    RecordProperty("trials", trial);
}

// RC4 written out plainly, as a reference independent of OpenSSL's.
std::vector<uint8_t> referenceRc4(const uint8_t* key, size_t keyLen, size_t discard, size_t len) {
    uint8_t s[256];
    for (int i = 0; i < 256; ++i)
        s[i] = static_cast<uint8_t>(i);
    // Key setup: the key is repeated over the 256 steps by i % keyLen, so keyLen must not be 0.
    for (size_t i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % keyLen]) & 255;
        std::swap(s[i], s[j]);
    }
    std::vector<uint8_t> out;
    // The discarded bytes still need their rounds, since each one changes the state. With a
    // discard of 1024 and a len of 3000 the loop runs 4024 times and keeps the last 3000 bytes.
    for (size_t n = 0, i = 0, j = 0; n < discard + len; ++n) {
        i = (i + 1) & 255;
        j = (j + s[i]) & 255;
        std::swap(s[i], s[j]);
        if (n >= discard)
            out.push_back(s[(s[i] + s[j]) & 255]);
    }
    return out;
}

// The handshake's streams as peers of other programs key them: RC4 keyed with
// SHA1("keyA" or "keyB", secret, torrent hash), its first 1024 bytes dropped. The side that
// connected encrypts with "keyA"; the side that accepted decrypts with it.
TEST(DiffieHellman, StreamsAreKeyedAsTheHandshakeDefines) {
    uint8_t hash[20];
    memset(hash, 0x5a, sizeof hash);
    for (const bool incoming : {false, true}) {
        cx_crypto c;
        cx_crypto peer;
        cx_cryptoConstruct(&c, hash, incoming);
        cx_cryptoConstruct(&peer, hash, !incoming);
        int len = 0;
        // The peer only lends its public key; its own secret is not needed to check the streams of
        // c.
        cx_cryptoComputeSecret(&c, cx_cryptoGetMyPublicKey(&peer, &len));
        ASSERT_TRUE(c.mySecretIsSet);
        cx_cryptoEncryptInit(&c);
        cx_cryptoDecryptInit(&c);

        const size_t n = 3000;
        // Zeros going in make the output the key stream itself, for decryption as well as
        // encryption.
        const std::vector<uint8_t> zeros(n, 0);
        std::vector<uint8_t> enc(n);
        std::vector<uint8_t> dec(n);
        cx_cryptoEncrypt(&c, n, zeros.data(), enc.data());
        cx_cryptoDecrypt(&c, n, zeros.data(), dec.data());

        uint8_t keyA[20];
        uint8_t keyB[20];
        // 4 + 96 + 20 = 120 bytes are hashed, in this order; the 20-byte digest is then the whole
        // RC4 key.
        cx_sha1(keyA, "keyA", 4, c.mySecret, KEY_LEN, hash, 20, nullptr);
        cx_sha1(keyB, "keyB", 4, c.mySecret, KEY_LEN, hash, 20, nullptr);
        EXPECT_EQ(enc, referenceRc4(incoming ? keyB : keyA, 20, 1024, n)) << incoming;
        EXPECT_EQ(dec, referenceRc4(incoming ? keyA : keyB, 20, 1024, n)) << incoming;
        cx_cryptoDestruct(&c);
        cx_cryptoDestruct(&peer);
    }
}

TEST(DiffieHellman, RefusesPeerKeysThatForceTheSecret) {
    Bn p = primeP();
    Bn pMinus1(BN_dup(p.get()));
    BN_sub_word(pMinus1.get(), 1);
    Bn one(BN_new());
    BN_set_word(one.get(), 1);
    Bn zero(BN_new());
    BN_zero(zero.get());
    // These values fix the secret whatever the private key is: 0 and P give 0, 1 gives 1, and P -
    // 1 gives 1 for an even exponent or P - 1 for an odd one.
    for (const BIGNUM* bad : {zero.get(), one.get(), pMinus1.get(), p.get()}) {
        uint8_t peer[KEY_LEN];
        ASSERT_EQ(BN_bn2binpad(bad, peer, KEY_LEN), KEY_LEN);
        cx_crypto c;
        cx_cryptoConstruct(&c, nullptr, false);
        // A refusal still returns a pointer, not null, so callers have to look at mySecretIsSet.
        const uint8_t* secret = cx_cryptoComputeSecret(&c, peer);
        EXPECT_FALSE(c.mySecretIsSet);
        EXPECT_EQ(toHex(secret, KEY_LEN), std::string(2 * KEY_LEN, '0'));
        cx_cryptoDestruct(&c);
    }
}

TEST(DiffieHellman, NewKeyForgetsTheOldPairAndTheSecret) {
    cx_crypto ours;
    cx_crypto peer;
    cx_cryptoConstruct(&ours, nullptr, false);
    cx_cryptoConstruct(&peer, nullptr, true);
    int len = 0;
    // Kept as text, so that the comparison below does not depend on the record's key buffer, which
    // may change with the new key.
    const std::string first = toHex(cx_cryptoGetMyPublicKey(&ours, &len), KEY_LEN);
    cx_cryptoComputeSecret(&ours, cx_cryptoGetMyPublicKey(&peer, &len));
    ASSERT_TRUE(ours.mySecretIsSet);

    cx_cryptoNewKey(&ours);
    EXPECT_FALSE(ours.mySecretIsSet);
    EXPECT_EQ(toHex(ours.mySecret, KEY_LEN), std::string(2 * KEY_LEN, '0'));
    const uint8_t* second = cx_cryptoGetMyPublicKey(&ours, &len);
    EXPECT_NE(toHex(second, KEY_LEN), first);
    // The new pair works like the first.
    cx_cryptoComputeSecret(&peer, second);
    // The peer keeps its pair throughout; only our side has changed, and both secrets must follow
    // from the new public key.
    cx_cryptoComputeSecret(&ours, cx_cryptoGetMyPublicKey(&peer, &len));
    ASSERT_TRUE(ours.mySecretIsSet && peer.mySecretIsSet);
    EXPECT_EQ(memcmp(ours.mySecret, peer.mySecret, KEY_LEN), 0);
    cx_cryptoDestruct(&ours);
    cx_cryptoDestruct(&peer);
}

TEST(CryptoRecord, KeepsOrClearsTheTorrentHash) {
    uint8_t hash[20];
    memset(hash, 0xab, sizeof hash);
    cx_crypto c;
    // A null hash at construction means that none is known yet.
    cx_cryptoConstruct(&c, nullptr, true);
    EXPECT_FALSE(cx_cryptoHasTorrentHash(&c));
    EXPECT_TRUE(c.isIncoming);
    cx_cryptoSetTorrentHash(&c, hash);
    EXPECT_TRUE(cx_cryptoHasTorrentHash(&c));
    EXPECT_EQ(memcmp(cx_cryptoGetTorrentHash(&c), hash, 20), 0);
    cx_cryptoSetTorrentHash(&c, nullptr);
    EXPECT_FALSE(cx_cryptoHasTorrentHash(&c));
    // After clearing, the getter still returns 20 readable bytes, all zero, so
    // cx_cryptoHasTorrentHash is the way to tell whether a hash is set.
    EXPECT_EQ(toHex(cx_cryptoGetTorrentHash(&c), 20), std::string(40, '0'));
    cx_cryptoDestruct(&c);
}

TEST(SaltedPassword, RoundTripsAndRefusesOthers) {
    char* a = cx_ssha1("secret");
    char* b = cx_ssha1("secret");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // One brace, 40 hex digits of the SHA-1 and 8 characters of salt make 49; the salt therefore
    // starts at index 41.
    EXPECT_EQ(strlen(a), 49u);
    EXPECT_EQ(a[0], '{');
    // Since the salts differ, two strings for one password cannot be compared directly;
    // cx_ssha1_matches has to hash again with the stored salt.
    EXPECT_NE(std::string(a), std::string(b)) << "two hashes of one password share a salt";
    for (const char* salt = a + 41; *salt != '\0'; ++salt)
        EXPECT_NE(strchr("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ./", *salt),
                  nullptr);
    EXPECT_TRUE(cx_ssha1_matches(a, "secret"));
    EXPECT_TRUE(cx_ssha1_matches(b, "secret"));
    EXPECT_FALSE(cx_ssha1_matches(a, "Secret"));
    EXPECT_FALSE(cx_ssha1_matches(a, ""));
    // Cut to 40 characters, the string has lost a digit of the hash and all of the salt.
    EXPECT_FALSE(cx_ssha1_matches(std::string(a, 40).c_str(), "secret"));
    EXPECT_FALSE(cx_ssha1_matches(nullptr, "secret"));
    EXPECT_FALSE(cx_ssha1_matches(a, nullptr));
    // A known form: "{" + hex(SHA1("secret" + "saltsalt")) + "saltsalt".
    uint8_t d[20];
    cx_sha1(d, "secretsaltsalt", 14, nullptr);
    const std::string known = "{" + sha1Hex(d) + "saltsalt";
    EXPECT_TRUE(cx_ssha1_matches(known.c_str(), "secret"));
    // The caller owns the strings from cx_ssha1 and releases them with cx_free.
    cx_free(a);
    cx_free(b);
    EXPECT_EQ(cx_ssha1(nullptr), nullptr);
}

TEST(CryptoRandom, IntegersStayBelowTheirBound) {
    // The bound itself is excluded, so a bound of 1 leaves only 0; INT_MAX is the largest an int
    // can hold.
    for (int bound : {1, 2, 10, 1000, INT_MAX}) {
        for (int i = 0; i < 2000; ++i) {
            const int strong = cx_cryptoRandInt(bound);
            const int weak = cx_cryptoWeakRandInt(bound);
            ASSERT_TRUE(strong >= 0 && strong < bound) << strong << " for bound " << bound;
            ASSERT_TRUE(weak >= 0 && weak < bound) << weak << " for bound " << bound;
        }
    }
    // A bound of zero or less has no valid range and gives 0.
    EXPECT_EQ(cx_cryptoRandInt(0), 0);
    EXPECT_EQ(cx_cryptoRandInt(-5), 0);
    EXPECT_EQ(cx_cryptoWeakRandInt(0), 0);
    uint8_t a[32] = {};
    uint8_t b[32] = {};
    cx_cryptoRandBuf(a, sizeof a);
    cx_cryptoRandBuf(b, sizeof b);
    // Both buffers start as zeros, so a fill that did nothing would leave them equal.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

}  // namespace
