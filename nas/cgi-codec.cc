/*
 * Converts text to and from the forms it takes in web requests. The percent codecs go byte by byte
 * and have no error result; a broken escape is kept as it stands. Base64 goes through OpenSSL's
 * streaming decoder and hands over its result only once the whole text is accepted.
 */
#include "nas/cgi-codec.h"

#include "nas/text.h"

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <memory>

namespace {

bool Is_Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

struct Decode_Context_Free {
    void operator()(EVP_ENCODE_CTX* ctx) const { EVP_ENCODE_CTX_free(ctx); }
};

}  // namespace

std::string URL_Encode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Without the cast a byte above 0x7F could be negative and index outside hex. 0xE9 becomes
        // "%E9": the high half is 14, the low half 9.
        unsigned char c = static_cast<unsigned char>(ch);
        if (Is_Unreserved(c)) {
            out.push_back(ch);
            continue;
        }
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0x0F]);
    }
    return out;
}

std::string Url_Form_Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
            continue;
        }
        // An escape cut off by the end stays text. Decoding is a single pass: "%2541" gives "%41",
        // not "A".
        if (c == '%' && i + 2 < text.size() && Nas_Hex_Value(text[i + 1]) >= 0 &&
            Nas_Hex_Value(text[i + 2]) >= 0) {
            out.push_back(
                static_cast<char>(Nas_Hex_Value(text[i + 1]) * 16 + Nas_Hex_Value(text[i + 2])));
            i += 2;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

int Base64_Decode(std::string_view text, std::string* out) {
    if (out == nullptr)
        return -EINVAL;
    out->clear();
    // OpenSSL takes the length as an int.
    if (text.size() > INT_MAX / 2)
        return -EINVAL;
    std::unique_ptr<EVP_ENCODE_CTX, Decode_Context_Free> ctx(EVP_ENCODE_CTX_new());
    if (!ctx)
        return -ENOMEM;
    EVP_DecodeInit(ctx.get());
    // Three bytes for every four characters and three to spare: 8 characters reserve 9.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    int written = 0;
    int rc = EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(bytes.data()), &written,
                              reinterpret_cast<const unsigned char*>(text.data()),
                              static_cast<int>(text.size()));
    if (rc < 0)
        return -EINVAL;
    int tail = 0;
    // A leftover group of fewer than four characters, as in "QUI", fails here.
    if (EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(bytes.data()) + written,
                        &tail) < 0)
        return -EINVAL;
    bytes.resize(static_cast<size_t>(written + tail));
    *out = std::move(bytes);
    return 0;
}
