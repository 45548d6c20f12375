// Fuzzes the bencode reader, and the writers on whatever it reads: a tree read from bencode is
// written back and read again to the same bytes, and every writer handles it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libcorvex/bencode.h"
#include "libcorvex/json.h"
#include "libcorvex/utils.h"

namespace {

std::string write(const cx_benc* b, cx_fmt_mode mode) {
    int len = 0;
    char* text = cx_bencToStr(b, mode, &len);
    std::string out(text, static_cast<size_t>(len));
    cx_free(text);
    return out;
}

// The spaces the indented writer puts before the values of the tree: 4 for each container
// around a value. Its output grows with the square of the depth (a list nested 512 deep, the
// readers' limit, is a megabyte of spaces), so deep trees are written indented only by the
// unit tests, and the fuzzer spends its time on the structure.
size_t indentation(const cx_benc* b, size_t depth) {
    size_t spaces = 4 * depth;
    if (cx_bencIsList(b) || cx_bencIsDict(b))
        for (size_t i = 0; i < b->val.l.count; ++i)
            spaces += indentation(&b->val.l.vals[i], depth + 1);
    return spaces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cx_benc top;
    char* end = nullptr;
    int const err = cx_bencLoad(data, size, &top, &end);
    if (err != 0) {
        if (top.type != 0) {
            abort();  // a failed parse leaves the record empty
        }
        cx_bencFree(&top);
        return 0;
    }
    if (end == nullptr || end < reinterpret_cast<const char*>(data) ||
        end > reinterpret_cast<const char*>(data) + size) {
        abort();
    }
    std::string const benc = write(&top, CX_FMT_BENC);
    cx_benc again;
    if (cx_bencLoad(benc.data(), benc.size(), &again, nullptr) != 0 ||
        write(&again, CX_FMT_BENC) != benc) {
        abort();
    }
    cx_bencFree(&again);

    std::string const lean = write(&top, CX_FMT_JSON_LEAN);
    if (cx_bencIsList(&top) || cx_bencIsDict(&top)) {
        cx_benc fromJson;
        if (cx_jsonParse(nullptr, lean.data(), lean.size(), &fromJson, nullptr) != 0) {
            abort();  // the writer's JSON reads back
        }
        cx_bencFree(&fromJson);
    }
    if (indentation(&top, 0) <= 65536) {
        cx_free(cx_bencToStr(&top, CX_FMT_JSON, nullptr));
    }
    cx_bencFree(&top);
    return 0;
}
