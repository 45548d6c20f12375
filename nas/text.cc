/*
 * Turns a secret into one self-contained base64 text and back, and adds two independent helpers
 * for shell quoting and hex digits. Encrypting fills a single buffer with all parts and encodes
 * it; decrypting takes the same buffer apart by the same offsets, so both sides must change
 * together. The cipher key is derived again on each call from the caller's key text and the salt
 * carried in the text. Results leave as malloc'd strings through Hand_Out, and no state is kept
 * between calls.
 */
#include "nas/text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Layout of an enciphered text before base64: version, salt, nonce, cipher text, tag.
constexpr unsigned char kVersion = 1;
constexpr size_t kSaltLen = 16;
constexpr size_t kIvLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kKeyLen = 32;
// The count is not stored in the text, so another value here derives another key and texts already
// stored fail their tag check.
constexpr int kIterations = 20000;
constexpr size_t kMaxPlain = 64 * 1024;

struct Ctx_Deleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx_Ptr = std::unique_ptr<EVP_CIPHER_CTX, Ctx_Deleter>;

bool Derive_Key(const char* key, const unsigned char* salt, unsigned char* out) {
    return PKCS5_PBKDF2_HMAC(key, static_cast<int>(strlen(key)), salt, kSaltLen, kIterations,
                             EVP_sha256(), kKeyLen, out) == 1;
}

std::string Base64_Encode(const std::vector<unsigned char>& data) {
    // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes and then a NUL, hence
    // the extra byte: 50 bytes of data need 68 characters and a buffer of 69. The resize below
    // drops the NUL again.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

bool Base64_Decode(const std::string& text, std::vector<unsigned char>& out) {
    // The upper limit of 262144 characters is well above the 87444 that the longest accepted plain
    // text yields, and keeps the int cast below in range.
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4 * kMaxPlain)
        return false;
    out.assign(text.size() / 4 * 3, 0);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t len = static_cast<size_t>(n);
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --len;
    out.resize(len);
    return true;
}

// strdup stops at the first NUL, so callers pass base64 or a text already checked for one. The
// caller of the public function frees the copy.
int Hand_Out(const std::string& text, char** out) {
    *out = strdup(text.c_str());
    return *out ? 0 : -ENOMEM;
}

}  // namespace

int Encrypt_Str(const char* plain, const char* key, char** out) {
    if (plain == nullptr || key == nullptr || *key == '\0' || out == nullptr ||
        strlen(plain) > kMaxPlain)
        return -EINVAL;
    const size_t plain_len = strlen(plain);
    // The fixed parts take 1 + 16 + 12 + 16 = 45 bytes, so a text of 5 bytes makes a buffer of 50.
    // The pointers below go into this buffer, which must not be resized after this.
    std::vector<unsigned char> data(1 + kSaltLen + kIvLen + plain_len + kTagLen);
    data[0] = kVersion;
    unsigned char* salt = data.data() + 1;
    unsigned char* iv = salt + kSaltLen;
    unsigned char* body = iv + kIvLen;
    unsigned char* tag = body + plain_len;
    unsigned char derived[kKeyLen];
    Ctx_Ptr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int final_len = 0;
    // The chain stops at the first failure. Salt and nonce lie side by side, so one RAND_bytes
    // call fills both with 28 fresh bytes; GCM must not meet the same key and nonce twice. The tag
    // can be fetched only after the final step.
    const bool ok =
        ctx && RAND_bytes(salt, kSaltLen + kIvLen) == 1 && Derive_Key(key, salt, derived) &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, derived, iv) == 1 &&
        EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain),
                          static_cast<int>(plain_len)) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), body + len, &final_len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag) == 1;
    OPENSSL_cleanse(derived, sizeof derived);
    if (!ok)
        return -EIO;
    return Hand_Out(Base64_Encode(data), out);
}

int Decrypt_Str(const char* cipher, const char* key, char** out) {
    if (cipher == nullptr || key == nullptr || *key == '\0' || out == nullptr)
        return -EINVAL;
    std::vector<unsigned char> data;
    // 45 bytes is what an empty plain text gives. Anything shorter would make the subtraction for
    // body_len wrap round.
    if (!Base64_Decode(cipher, data) || data.size() < 1 + kSaltLen + kIvLen + kTagLen ||
        data[0] != kVersion)
        return -EINVAL;
    const unsigned char* salt = data.data() + 1;
    const unsigned char* iv = salt + kSaltLen;
    const unsigned char* body = iv + kIvLen;
    const size_t body_len = data.size() - (1 + kSaltLen + kIvLen + kTagLen);
    unsigned char* tag = data.data() + data.size() - kTagLen;
    std::string plain(body_len, '\0');
    unsigned char* plain_bytes = reinterpret_cast<unsigned char*>(plain.data());
    unsigned char derived[kKeyLen];
    Ctx_Ptr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int final_len = 0;
    // GCM hands out plain text before its tag is verified, so ready only says that the steps ran.
    // Nothing may go to the caller until the final call has accepted the tag.
    const bool ready =
        ctx && Derive_Key(key, salt, derived) &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, derived, iv) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plain_bytes, &len, body, static_cast<int>(body_len)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1;
    OPENSSL_cleanse(derived, sizeof derived);
    if (!ready)
        return -EIO;
    // The tag check: a wrong key or an altered text fails here.
    if (EVP_DecryptFinal_ex(ctx.get(), plain_bytes + len, &final_len) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return -EBADMSG;
    }
    // Encrypt_Str cannot produce such a text, as it measures its input with strlen; handing it out
    // as a C string would silently cut it.
    if (plain.find('\0') != std::string::npos)
        return -EINVAL;
    const int rc = Hand_Out(plain, out);
    OPENSSL_cleanse(plain.data(), plain.size());
    return rc;
}

int Escaped_For_Single_Quote_Rounded_String(const char* text, char* out, int out_len) {
    if (text == nullptr || out == nullptr || out_len <= 0)
        return -EINVAL;
    std::string escaped;
    for (const char* p = text; *p != '\0'; ++p) {
        // A quote cannot be escaped inside single quotes, so the string is closed, an escaped
        // quote added and the string opened again. "it's" grows from 4 to 7 characters and needs
        // an out_len of 8. The surrounding quotes are left to the caller.
        if (*p == '\'')
            escaped += "'\\''";
        else
            escaped += *p;
    }
    // Set before the size check, so that an overflow leaves an empty string and not a cut one.
    out[0] = '\0';
    if (escaped.size() >= static_cast<size_t>(out_len))
        return -EOVERFLOW;
    memcpy(out, escaped.c_str(), escaped.size() + 1);
    return 0;
}

// Works on character codes without the locale: 'F' gives 70 - 65 + 10 = 15.
int Nas_Hex_Value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
