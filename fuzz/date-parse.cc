// The date parser on any text: it must never read past the text or its word buffers, never
// overflow, and leave the caller's text as it was.
//
// The parser's module has no dependency, so its one source is compiled in here.
#include "task-library/date-parse.cc"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    const std::string before = text;
    date_parse(text.data());
    if (text != before)
        abort();
    return 0;
}
