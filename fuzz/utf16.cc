// The decoder of JSON-style Unicode escapes (UTF8_From_UTF16BE) on any text: it must never
// read past the end of the text, and its output is always valid UTF-8.
//
// Fuzz targets link libcorvex and libnas only; the decoder's module has no other dependency,
// so its one source is compiled in here.
#include "task-library/code-page.cc"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Checks the UTF-8 the decoder writes for code points (escapes never yield surrogates).
bool Valid_UTF8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Input bytes above 0x7F pass through unchanged; only escapes are checked for UTF-8.
    std::string ascii;
    for (size_t i = 0; i < size; ++i)
        ascii += static_cast<char>(data[i] & 0x7F);
    std::string text(reinterpret_cast<const char*>(data), size);
    UTF8_From_UTF16BE(text);
    UTF8_From_UTF16BE(ascii);
    if (!Valid_UTF8(ascii))
        abort();
    return 0;
}
