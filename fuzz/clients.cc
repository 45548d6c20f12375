// Fuzzes client names from peer ids. Input: a buffer-size byte, then the id (cut or padded with
// NUL bytes to 20). The name must be terminated inside the buffer, be the start of the name a
// large buffer gets, and hold only printable ASCII and "µ".
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libcorvex/clients.h"

namespace {

constexpr size_t kPeerIdLen = 20;

bool isShownText(const char* name) {
    for (const char* p = name; *p != '\0'; ++p) {
        const auto c = static_cast<uint8_t>(*p);
        if (c == 0xc2 && static_cast<uint8_t>(p[1]) == 0xb5) {
            ++p;
            continue;
        }
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t buflen = data[0];
    auto id = std::make_unique<uint8_t[]>(kPeerIdLen);
    memcpy(id.get(), data + 1, std::min(size - 1, kPeerIdLen));

    char full[256];
    cx_clientForId(full, sizeof(full), id.get());
    if (memchr(full, '\0', sizeof(full)) == nullptr || !isShownText(full))
        abort();

    // Exactly buflen bytes (one when 0, to see that it stays untouched), so that a write past
    // them is caught.
    const size_t allocated = buflen > 0 ? buflen : 1;
    auto buf = std::make_unique<char[]>(allocated);
    memset(buf.get(), '*', allocated);
    cx_clientForId(buf.get(), buflen, id.get());
    if (buflen == 0) {
        if (buf[0] != '*')
            abort();
        return 0;
    }
    // The name cut to buflen - 1 bytes, one less where that would split the "µ".
    const size_t len = strnlen(buf.get(), buflen);
    const size_t fits = std::min(strlen(full), buflen - 1);
    const bool cutCharacter = len + 1 == fits && static_cast<uint8_t>(full[len]) == 0xc2;
    if (len == buflen || (len != fits && !cutCharacter) || strncmp(buf.get(), full, len) != 0)
        abort();
    return 0;
}
