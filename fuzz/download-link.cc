// The links download-add takes (Download_Link_Url, Download_Url_Usable, DL_URL_Filter,
// Base64_Bin): whatever a link holds, decoding stays inside its buffers, and a URL that is let
// through is http, https, ftp or ftps without control characters.
//
// Fuzz targets link libcorvex and libnas only; the link module and the two task-library modules
// it needs (names, code pages) are compiled in here.
#include "task-library/code-page.cc"
#include "task-library/download-name.cc"
#include "web-api/download-link.cc"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string url = Download_Link_Url(input.c_str());
    if (Download_Url_Usable(url)) {
        if (strncasecmp(url.c_str(), "http://", 7) != 0 &&
            strncasecmp(url.c_str(), "https://", 8) != 0 &&
            strncasecmp(url.c_str(), "ftp://", 6) != 0 &&
            strncasecmp(url.c_str(), "ftps://", 7) != 0)
            abort();
        for (unsigned char c : url) {
            if (c < 0x20 || c == 0x7f)
                abort();
        }
    }
    char* run = nullptr;
    if (DL_URL_Filter(input.c_str(), static_cast<int>(size % 16), &run) == 0) {
        const size_t n = strlen(run);
        std::vector<unsigned char> out(n / 4 * 3 + 3);
        const int got = Base64_Bin(run, static_cast<int>(n), out.data());
        if (got < 0 || static_cast<size_t>(got) > out.size())
            abort();
        free(run);
    }
    return 0;
}
