// Forwarders of the libcrypto functions taskcgi's code calls to the library opened on first use.
#include "web-api/lazy-crypto.h"

#include "task-library/lazy-symbol.h"

// A test names a library that does not exist to see the failure.
#ifndef LAZY_CRYPTO_FILE
#define LAZY_CRYPTO_FILE "libcrypto.so.3"
#endif

namespace {

// The one handle behind all the forwarders below. They must share it, because OpenSSL objects
// travel between them: a context from EVP_CIPHER_CTX_new is filled by EVP_DecryptInit_ex and
// released by EVP_CIPHER_CTX_free, and the error queue read by ERR_get_error belongs to the same
// loaded library that recorded the error. A second handle for some of the functions could mix two
// copies of that state. The unnamed namespace keeps the handle private to this module, so new
// libcrypto forwarders belong here.
Lazy_Library g_crypto{LAZY_CRYPTO_FILE, {}, nullptr};

}  // namespace

// Fixes the library, so that an entry gives just the result type, the function's name, its
// parameters with types, and the bare parameter names to pass on. The last two stand in
// parentheses because they contain commas: without them the preprocessor would split "BIO * bp,
// int cmd" into separate macro arguments. A function without parameters is written with (void) and
// (), as BIO_f_base64 is. Because the arguments are passed on by name, a function with a variable
// argument list cannot be given in this form.
#define LAZY_CRYPTO(result, name, params, args) LAZY_REQUIRED(g_crypto, result, name, params, args)

// An entry repeats the declaration in OpenSSL's header, and its argument list must follow the same
// order. The compiler does not notice two swapped arguments of one type: key and iv of
// EVP_DecryptInit_ex are both const unsigned char*, and exchanging them would compile and decrypt
// wrongly. The names are those of real functions, not of the header macros that expand to them;
// BIO_ctrl, for one, is what macros such as BIO_flush call. A newly used libcrypto function needs
// its own entry here, and its header among those lazy-crypto.h includes.
LAZY_CRYPTO(long, BIO_ctrl, (BIO * bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg))
LAZY_CRYPTO(const BIO_METHOD*, BIO_f_base64, (void), ())
LAZY_CRYPTO(int, BIO_free, (BIO * a), (a))
LAZY_CRYPTO(void, BIO_free_all, (BIO * a), (a))
LAZY_CRYPTO(BIO*, BIO_new, (const BIO_METHOD* type), (type))
LAZY_CRYPTO(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
LAZY_CRYPTO(BIO*, BIO_push, (BIO * b, BIO* append), (b, append))
LAZY_CRYPTO(int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen))
LAZY_CRYPTO(const BIO_METHOD*, BIO_s_mem, (void), ())
LAZY_CRYPTO(void, BIO_set_flags, (BIO * b, int flags), (b, flags))
LAZY_CRYPTO(int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen))
LAZY_CRYPTO(BIGNUM*, BN_bin2bn, (const unsigned char* s, int len, BIGNUM* ret), (s, len, ret))
LAZY_CRYPTO(int, BN_bn2binpad, (const BIGNUM* a, unsigned char* to, int tolen), (a, to, tolen))
LAZY_CRYPTO(void, BN_free, (BIGNUM * a), (a))
LAZY_CRYPTO(BIGNUM*, BN_new, (void), ())
LAZY_CRYPTO(int, BN_set_word, (BIGNUM * a, BN_ULONG w), (a, w))
LAZY_CRYPTO(int, CRYPTO_memcmp, (const void* in_a, const void* in_b, size_t len), (in_a, in_b, len))
LAZY_CRYPTO(void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))
LAZY_CRYPTO(unsigned long, ERR_get_error, (void), ())
LAZY_CRYPTO(int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * ctx, int type, int arg, void* ptr),
            (ctx, type, arg, ptr))
LAZY_CRYPTO(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))
LAZY_CRYPTO(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
LAZY_CRYPTO(int, EVP_CIPHER_CTX_set_key_length, (EVP_CIPHER_CTX * x, int keylen), (x, keylen))
LAZY_CRYPTO(EVP_CIPHER*, EVP_CIPHER_fetch,
            (OSSL_LIB_CTX * ctx, const char* algorithm, const char* properties),
            (ctx, algorithm, properties))
LAZY_CRYPTO(int, EVP_DecodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))
LAZY_CRYPTO(int, EVP_DecodeFinal, (EVP_ENCODE_CTX * ctx, unsigned char* out, int* outl),
            (ctx, out, outl))
LAZY_CRYPTO(void, EVP_DecodeInit, (EVP_ENCODE_CTX * ctx), (ctx))
LAZY_CRYPTO(int, EVP_DecodeUpdate,
            (EVP_ENCODE_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
            (ctx, out, outl, in, inl))
LAZY_CRYPTO(int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* outm, int* outl),
            (ctx, outm, outl))
LAZY_CRYPTO(int, EVP_DecryptInit_ex,
            (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
             const unsigned char* iv),
            (ctx, cipher, impl, key, iv))
LAZY_CRYPTO(int, EVP_DecryptUpdate,
            (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
            (ctx, out, outl, in, inl))
LAZY_CRYPTO(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s),
            (ctx, md, s))
LAZY_CRYPTO(int, EVP_DigestInit_ex2,
            (EVP_MD_CTX * ctx, const EVP_MD* type, const OSSL_PARAM params[]), (ctx, type, params))
LAZY_CRYPTO(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))
LAZY_CRYPTO(void, EVP_ENCODE_CTX_free, (EVP_ENCODE_CTX * ctx), (ctx))
LAZY_CRYPTO(EVP_ENCODE_CTX*, EVP_ENCODE_CTX_new, (void), ())
LAZY_CRYPTO(int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))
LAZY_CRYPTO(int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl),
            (ctx, out, outl))
LAZY_CRYPTO(int, EVP_EncryptInit_ex,
            (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
             const unsigned char* iv),
            (ctx, cipher, impl, key, iv))
LAZY_CRYPTO(int, EVP_EncryptInit_ex2,
            (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, const unsigned char* key,
             const unsigned char* iv, const OSSL_PARAM params[]),
            (ctx, cipher, key, iv, params))
LAZY_CRYPTO(int, EVP_EncryptUpdate,
            (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
            (ctx, out, outl, in, inl))
LAZY_CRYPTO(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
LAZY_CRYPTO(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
LAZY_CRYPTO(EVP_MD*, EVP_MD_fetch,
            (OSSL_LIB_CTX * ctx, const char* algorithm, const char* properties),
            (ctx, algorithm, properties))
LAZY_CRYPTO(void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * ctx), (ctx))
LAZY_CRYPTO(EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_name,
            (OSSL_LIB_CTX * libctx, const char* name, const char* propquery),
            (libctx, name, propquery))
LAZY_CRYPTO(EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_pkey,
            (OSSL_LIB_CTX * libctx, EVP_PKEY* pkey, const char* propquery),
            (libctx, pkey, propquery))
LAZY_CRYPTO(int, EVP_PKEY_CTX_set_dh_pad, (EVP_PKEY_CTX * ctx, int pad), (ctx, pad))
LAZY_CRYPTO(int, EVP_PKEY_CTX_set_params, (EVP_PKEY_CTX * ctx, const OSSL_PARAM* params),
            (ctx, params))
LAZY_CRYPTO(int, EVP_PKEY_derive, (EVP_PKEY_CTX * ctx, unsigned char* key, size_t* keylen),
            (ctx, key, keylen))
LAZY_CRYPTO(int, EVP_PKEY_derive_init, (EVP_PKEY_CTX * ctx), (ctx))
LAZY_CRYPTO(int, EVP_PKEY_derive_set_peer_ex,
            (EVP_PKEY_CTX * ctx, EVP_PKEY* peer, int validate_peer), (ctx, peer, validate_peer))
LAZY_CRYPTO(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
LAZY_CRYPTO(int, EVP_PKEY_fromdata,
            (EVP_PKEY_CTX * ctx, EVP_PKEY** ppkey, int selection, OSSL_PARAM param[]),
            (ctx, ppkey, selection, param))
LAZY_CRYPTO(int, EVP_PKEY_fromdata_init, (EVP_PKEY_CTX * ctx), (ctx))
LAZY_CRYPTO(int, EVP_PKEY_generate, (EVP_PKEY_CTX * ctx, EVP_PKEY** ppkey), (ctx, ppkey))
LAZY_CRYPTO(int, EVP_PKEY_get_bn_param, (const EVP_PKEY* pkey, const char* key_name, BIGNUM** bn),
            (pkey, key_name, bn))
LAZY_CRYPTO(int, EVP_PKEY_keygen_init, (EVP_PKEY_CTX * ctx), (ctx))
LAZY_CRYPTO(const EVP_CIPHER*, EVP_aes_256_gcm, (void), ())
LAZY_CRYPTO(const EVP_MD*, EVP_sha256, (void), ())
LAZY_CRYPTO(void, OPENSSL_cleanse, (void* ptr, size_t len), (ptr, len))
LAZY_CRYPTO(OSSL_LIB_CTX*, OSSL_LIB_CTX_new, (void), ())
LAZY_CRYPTO(void, OSSL_PARAM_BLD_free, (OSSL_PARAM_BLD * bld), (bld))
LAZY_CRYPTO(OSSL_PARAM_BLD*, OSSL_PARAM_BLD_new, (void), ())
LAZY_CRYPTO(int, OSSL_PARAM_BLD_push_BN, (OSSL_PARAM_BLD * bld, const char* key, const BIGNUM* bn),
            (bld, key, bn))
LAZY_CRYPTO(OSSL_PARAM*, OSSL_PARAM_BLD_to_param, (OSSL_PARAM_BLD * bld), (bld))
LAZY_CRYPTO(OSSL_PARAM, OSSL_PARAM_construct_end, (void), ())
LAZY_CRYPTO(OSSL_PARAM, OSSL_PARAM_construct_int, (const char* key, int* buf), (key, buf))
LAZY_CRYPTO(void, OSSL_PARAM_free, (OSSL_PARAM * p), (p))
LAZY_CRYPTO(OSSL_PROVIDER*, OSSL_PROVIDER_load, (OSSL_LIB_CTX * ctx, const char* name), (ctx, name))
LAZY_CRYPTO(int, PKCS5_PBKDF2_HMAC,
            (const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
             const EVP_MD* digest, int keylen, unsigned char* out),
            (pass, passlen, salt, saltlen, iter, digest, keylen, out))
LAZY_CRYPTO(int, RAND_bytes, (unsigned char* buf, int num), (buf, num))
