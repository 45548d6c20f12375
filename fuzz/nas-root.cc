// Fuzzes the resolution of fixed paths under the NAS root.
#include "nas/root.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool rooted = setenv("NAS_ROOT", "/tmp/nas-fuzz", 1) == 0;
    (void)rooted;
    std::string text(reinterpret_cast<const char*>(data), size);
    char out[64];
    (void)Nas_Resolve_Path(text.c_str(), out, sizeof out);
    return 0;
}
