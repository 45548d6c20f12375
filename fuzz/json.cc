// Fuzzes the JSON reader: every outcome leaves a tree or an empty record, and what was read
// writes out as JSON that reads back.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libcorvex/bencode.h"
#include "libcorvex/json.h"
#include "libcorvex/log.h"
#include "libcorvex/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Rejected input is logged at error level; below it, nothing is formatted or printed.
    cx_setMessageLevel(static_cast<cx_msg_level>(0));
    cx_benc top;
    const uint8_t* end = nullptr;
    int const err = cx_jsonParse("fuzz", data, size, &top, &end);
    if (err != 0 && err != EILSEQ && err != EINVAL) {
        abort();
    }
    if (end < data || end > data + size || (err == EINVAL && top.type != 0)) {
        abort();
    }
    if (top.type != 0 && !cx_bencIsList(&top) && !cx_bencIsDict(&top)) {
        abort();  // only containers at the top
    }
    int len = 0;
    char* lean = cx_bencToStr(&top, CX_FMT_JSON_LEAN, &len);
    if (top.type != 0) {
        cx_benc again;
        if (cx_jsonParse(nullptr, lean, static_cast<size_t>(len), &again, nullptr) != 0) {
            abort();
        }
        cx_bencFree(&again);
    }
    cx_free(lean);
    char* benc = cx_bencToStr(&top, CX_FMT_BENC, &len);
    cx_free(benc);
    cx_bencFree(&top);
    return 0;
}
