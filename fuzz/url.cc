// Fuzzes the URL splitter and checks, and the cleaning of names into UTF-8.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libcorvex/ConvertUTF.h"
#include "libcorvex/utils.h"

// Splits the input as a URL and aborts if a successful split breaks its promises: a non-empty
// host, a path starting with a slash and a port from 0 to 65535. The same text then goes through
// the validity checks, for crashes alone, and through the cleaner, whose output must validate.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    char* scheme = nullptr;
    char* host = nullptr;
    char* path = nullptr;
    int port = -1;
    if (cx_urlParse(text.c_str(), static_cast<int>(size), &scheme, &host, &port, &path) == 0) {
        if (*host == '\0' || path[0] != '/' || port < 0 || port > 65535)
            abort();
    }
    cx_free(scheme);
    cx_free(host);
    cx_free(path);
    cx_urlIsValid(text.c_str(), static_cast<int>(size));
    cx_urlIsValidTracker(text.c_str());

    char* clean = cx_utf8clean(text.c_str(), static_cast<int>(size));
    // With -1 the validator measures the cleaned string by its terminating NUL.
    if (clean == nullptr || !cx_utf8_validate(clean, -1, nullptr))
        abort();
    cx_free(clean);
    return 0;
}
