// taskcgi's libcrypto forwarders, built into this program as into taskcgi (which then needs no
// libcrypto at start-up): the library stays unloaded until the first call, then every kind of
// call the program makes through libnas and the torrent library gives the real library's
// answer; a library that cannot be opened ends the process as the dynamic loader would.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libcorvex/crypto.h"
#include "libcorvex/utils.h"
#include "nas/cgi-codec.h"
#include "nas/text.h"
#include "web-api/lazy-crypto.h"

namespace {

bool Crypto_Loaded() {
    void* handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
        dlclose(handle);
    return handle != nullptr;
}

#ifndef LAZY_CRYPTO_ABSENT

std::string Hex(const uint8_t* bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// Runs first (the cases run in order): nothing before it has called libcrypto.
TEST(LazyCrypto, LoadedOnlyAtTheFirstCall) {
    EXPECT_FALSE(Crypto_Loaded());
    uint8_t digest[20];
    cx_sha1(digest, "abc", 3, nullptr);
    EXPECT_TRUE(Crypto_Loaded());
}

TEST(LazyCrypto, DigestsAndBase64GiveKnownAnswers) {
    struct Case {
        const char* text;
        const char* sha1;
    };
    const Case cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t digest[20];
        cx_sha1(digest, c.text, static_cast<int>(strlen(c.text)), nullptr);
        EXPECT_EQ(Hex(digest, sizeof digest), c.sha1);
        // The same text through both Base64 codecs and back.
        int encoded_len = 0;
        char* encoded = cx_base64_encode(c.text, static_cast<int>(strlen(c.text)), &encoded_len);
        ASSERT_NE(encoded, nullptr);
        std::string decoded;
        EXPECT_EQ(Base64_Decode(std::string_view(encoded, encoded_len), &decoded), 0);
        EXPECT_EQ(decoded, c.text);
        int back_len = 0;
        char* back = cx_base64_decode(encoded, encoded_len, &back_len);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::string(back, back_len), c.text);
        cx_free(back);
        cx_free(encoded);
    }
    std::string decoded;
    EXPECT_EQ(Base64_Decode("aGVsbG8gd29ybGQ=", &decoded), 0);
    EXPECT_EQ(decoded, "hello world");
}

TEST(LazyCrypto, EncryptedTextsComeBackOnlyWithTheirKey) {
    const char* const plains[] = {"", "secret", "a longer password with spaces and ü"};
    for (const char* plain : plains) {
        SCOPED_TRACE(plain);
        char* cipher = nullptr;
        ASSERT_EQ(Encrypt_Str(plain, "the key", &cipher), 0);
        ASSERT_NE(cipher, nullptr);
        char* back = nullptr;
        ASSERT_EQ(Decrypt_Str(cipher, "the key", &back), 0);
        EXPECT_STREQ(back, plain);
        free(back);
        char* wrong = nullptr;
        EXPECT_NE(Decrypt_Str(cipher, "another key", &wrong), 0);
        free(wrong);
        free(cipher);
    }
}

// The peer wire's key exchange and stream ciphers: two sides that swap public keys agree on a
// secret and read each other's bytes.
TEST(LazyCrypto, KeyExchangeAndStreamCiphersAgree) {
    uint8_t hash[20];
    cx_sha1(hash, "torrent", 7, nullptr);
    cx_crypto a;
    cx_crypto b;
    cx_cryptoConstruct(&a, hash, false);
    cx_cryptoConstruct(&b, hash, true);
    int a_len = 0;
    int b_len = 0;
    const uint8_t* a_key = cx_cryptoGetMyPublicKey(&a, &a_len);
    const uint8_t* b_key = cx_cryptoGetMyPublicKey(&b, &b_len);
    ASSERT_NE(a_key, nullptr);
    ASSERT_NE(b_key, nullptr);
    ASSERT_NE(cx_cryptoComputeSecret(&a, b_key), nullptr);
    ASSERT_NE(cx_cryptoComputeSecret(&b, a_key), nullptr);
    cx_cryptoEncryptInit(&a);
    cx_cryptoDecryptInit(&b);
    const char message[] = "a block of the peer wire";
    char sealed[sizeof message];
    char opened[sizeof message];
    cx_cryptoEncrypt(&a, sizeof message, message, sealed);
    EXPECT_NE(memcmp(sealed, message, sizeof message), 0);
    cx_cryptoDecrypt(&b, sizeof message, sealed, opened);
    EXPECT_STREQ(opened, message);
    char* salted = cx_ssha1("password");
    ASSERT_NE(salted, nullptr);
    EXPECT_TRUE(cx_ssha1_matches(salted, "password"));
    EXPECT_FALSE(cx_ssha1_matches(salted, "passwort"));
    cx_free(salted);
    cx_cryptoDestruct(&a);
    cx_cryptoDestruct(&b);
}

#else

TEST(LazyCryptoAbsent, TheFirstCallEndsTheProcessAsAMissingLibraryWould) {
    EXPECT_EXIT(
        {
            uint8_t digest[20];
            cx_sha1(digest, "abc", 3, nullptr);
        },
        testing::ExitedWithCode(127), "cannot open libcrypto-absent.so.3");
    EXPECT_FALSE(Crypto_Loaded());
}

#endif

}  // namespace
