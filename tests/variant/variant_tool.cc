// A driver for the variant tests that run outside GoogleTest: the UTF-8 oracle, saves into
// small or full file systems, and very deep trees under a fixed stack.
//   variant-tool utf8          records (4-byte little-endian length, bytes) on standard input;
//                              per record a line: valid (0/1), end offset, the JSON string
//   variant-tool save FILE N   saves {"data": N bytes} as JSON; exit 0 on success
//   variant-tool nest N        N nested lists built, written and freed; the readers refuse them
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libcorvex/ConvertUTF.h"
#include "libcorvex/bencode.h"
#include "libcorvex/json.h"
#include "libcorvex/utils.h"

namespace {

int utf8Oracle() {
    std::vector<char> buf;
    unsigned char header[4];
    while (fread(header, 1, 4, stdin) == 4) {
        size_t const len =
            header[0] | header[1] << 8 | header[2] << 16 | static_cast<size_t>(header[3]) << 24;
        buf.resize(len);
        if (len != 0 && fread(buf.data(), 1, len, stdin) != len) {
            fputs("short record\n", stderr);
            return 2;
        }
        const char* end = nullptr;
        bool const valid = cx_utf8_validate(buf.data(), static_cast<int>(len), &end);
        cx_benc b;
        cx_bencInitRaw(&b, buf.data(), len);
        int textLen = 0;
        char* text = cx_bencToStr(&b, CX_FMT_JSON_LEAN, &textLen);
        cx_bencFree(&b);
        printf("%d %td %s", valid ? 1 : 0, len == 0 ? 0 : end - buf.data(), text);
        cx_free(text);
    }
    return ferror(stdout) != 0 ? 2 : 0;
}

int save(const char* file, size_t bytes) {
    cx_benc top;
    cx_bencInitDict(&top, 1);
    std::string const data(bytes, 'x');
    cx_bencDictAddRaw(&top, "data", data.data(), data.size());
    int const err = cx_bencToFile(&top, CX_FMT_JSON, file);
    cx_bencFree(&top);
    printf("save: %s\n", err == 0 ? "ok" : strerror(err));
    return err == 0 ? 0 : 1;
}

// Builds depth nested lists in code (the readers refuse such nesting in outside input), writes
// them in both lean forms and frees them; the readers refuse the text at their nesting limit.
int nest(size_t depth) {
    std::string text(depth, 'l');
    text.append(depth, 'e');
    cx_benc b;
    cx_bencInitList(&b, 1);
    cx_benc* inner = &b;
    for (size_t level = 1; level < depth; ++level)
        inner = cx_bencListAddList(inner, 1);
    int len = 0;
    char* out = cx_bencToStr(&b, CX_FMT_BENC, &len);
    bool same = text == std::string(out, static_cast<size_t>(len));
    cx_free(out);
    out = cx_bencToStr(&b, CX_FMT_JSON_LEAN, &len);
    same = same && static_cast<size_t>(len) == 2 * depth + 1;  // with its newline
    bool limited = true;
    if (depth > CX_BENC_MAX_DEPTH) {
        cx_benc back;
        limited = cx_jsonParse(nullptr, out, static_cast<size_t>(len), &back, nullptr) == EILSEQ;
        cx_bencFree(&back);
        limited = limited && cx_bencLoad(text.data(), text.size(), &back, nullptr) == EILSEQ;
    }
    cx_free(out);
    cx_bencFree(&b);
    printf("%zu nested lists: %s, %s\n", depth, same ? "ok" : "differ",
           limited ? "refused by the readers" : "read");
    return same && limited ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "utf8") == 0) {
        return utf8Oracle();
    }
    if (argc == 4 && strcmp(argv[1], "save") == 0) {
        return save(argv[2], strtoul(argv[3], nullptr, 10));
    }
    if (argc == 3 && strcmp(argv[1], "nest") == 0) {
        return nest(strtoul(argv[2], nullptr, 10));
    }
    fprintf(stderr, "usage: %s utf8 | save FILE BYTES | nest DEPTH\n", argv[0]);
    return 2;
}
