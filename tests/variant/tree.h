// Small helpers of the variant tests: a tree that frees itself, and text in and out.
#pragma once

#include <cstring>
#include <string>

#include "libcorvex/bencode.h"
#include "libcorvex/json.h"
#include "libcorvex/utils.h"

struct Tree {
    cx_benc b;
    Tree() { memset(&b, 0, sizeof(b)); }
    ~Tree() { cx_bencFree(&b); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
};

inline int parseJson(const std::string& text, cx_benc* out) {
    return cx_jsonParse(nullptr, text.data(), text.size(), out, nullptr);
}

inline std::string toText(const cx_benc* b, cx_fmt_mode mode) {
    int len = -1;
    char* s = cx_bencToStr(b, mode, &len);
    std::string out(s, static_cast<size_t>(len));
    cx_free(s);
    return out;
}
