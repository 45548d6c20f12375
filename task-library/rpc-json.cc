// One pass over the reply: a recursive reader with a scratch list of children per nesting level,
// so that each container gets an array of its exact size and strings without escapes are copied
// once, straight from the text.
#include "task-library/rpc-json.h"

#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "libcorvex/bencode.h"
#include "nas/text.h"
#include "task-library/benc-build.h"
#include "task-library/code-page.h"

namespace {

struct Json_Reader {
    const char* at;
    const char* end;
    std::vector<std::vector<cx_benc>> levels;  // children of the open container at each depth
    std::string scratch;                       // a string with escapes, decoded
};

bool Is_White(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool Is_Digit(char c) {
    return c >= '0' && c <= '9';
}

void Skip_White(Json_Reader& r) {
    while (r.at < r.end && Is_White(*r.at))
        ++r.at;
}

void Free_All(std::vector<cx_benc>& children) {
    for (cx_benc& child : children)
        cx_bencFree(&child);
    children.clear();
}

bool Read_Hex4(Json_Reader& r, uint32_t* out) {
    if (r.end - r.at < 4)
        return false;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = Nas_Hex_Value(r.at[i]);
        if (digit < 0)
            return false;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    r.at += 4;
    *out = value;
    return true;
}

// A \u escape after its "\u": a high surrogate must be followed by the escape of a low one.
bool Read_Unicode_Escape(Json_Reader& r) {
    uint32_t cp = 0;
    if (!Read_Hex4(r, &cp) || (cp >= 0xDC00 && cp <= 0xDFFF))
        return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t low = 0;
        if (r.end - r.at < 2 || r.at[0] != '\\' || r.at[1] != 'u')
            return false;
        r.at += 2;
        if (!Read_Hex4(r, &low) || low < 0xDC00 || low > 0xDFFF)
            return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    UTF8_Append(r.scratch, cp);
    return true;
}

bool Read_Escape(Json_Reader& r) {
    if (r.at == r.end)
        return false;
    const char c = *r.at++;
    switch (c) {
        case '"':
        case '\\':
        case '/':
            r.scratch.push_back(c);
            return true;
        case 'b':
            r.scratch.push_back('\b');
            return true;
        case 'f':
            r.scratch.push_back('\f');
            return true;
        case 'n':
            r.scratch.push_back('\n');
            return true;
        case 'r':
            r.scratch.push_back('\r');
            return true;
        case 't':
            r.scratch.push_back('\t');
            return true;
        case 'u':
            return Read_Unicode_Escape(r);
        default:
            return false;
    }
}

// A string after its opening quote: *text and *len its bytes, in the text itself when it has no
// escapes, else in r.scratch. Raw control bytes are refused.
bool Read_String_Bytes(Json_Reader& r, const char** text, size_t* len) {
    const char* start = r.at;
    r.at = cx_jsonPlainRun(r.at, r.end, false);
    while (r.at < r.end) {
        const unsigned char c = static_cast<unsigned char>(*r.at);
        if (c == '"') {
            *text = start;
            *len = static_cast<size_t>(r.at - start);
            ++r.at;
            return true;
        }
        if (c == '\\')
            break;
        if (c < 0x20)
            return false;
        ++r.at;
    }
    if (r.at == r.end)
        return false;
    r.scratch.assign(start, r.at);
    while (r.at < r.end) {
        const unsigned char c = static_cast<unsigned char>(*r.at);
        if (c == '"') {
            ++r.at;
            *text = r.scratch.data();
            *len = r.scratch.size();
            return true;
        }
        if (c < 0x20)
            return false;
        ++r.at;
        if (c == '\\') {
            if (!Read_Escape(r))
                return false;
        } else {
            r.scratch.push_back(static_cast<char>(c));
        }
    }
    return false;
}

bool Read_String(Json_Reader& r, const char** text, size_t* len) {
    if (!Read_String_Bytes(r, text, len))
        return false;
    return *len <= static_cast<size_t>(INT_MAX);  // what a variant string takes
}

// Digits as strtoll reads them, saturated at the 64-bit limits.
int64_t Saturated_Integer(const char* begin, const char* end) {
    const bool negative = *begin == '-';
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    for (const char* p = negative ? begin + 1 : begin; p < end; ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

double C_Locale_Number(const std::string& text) {
    static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    return c_locale != nullptr ? strtod_l(text.c_str(), nullptr, c_locale)
                               : strtod(text.c_str(), nullptr);
}

// "-"? ("0" | [1-9][0-9]*), then "." [0-9]* and an exponent [eE][+-]?[0-9]+ (after an integer
// part of more than "0" or after a fraction): what the general reader takes.
bool Read_Number(Json_Reader& r, cx_benc* out) {
    const char* begin = r.at;
    if (r.at < r.end && *r.at == '-')
        ++r.at;
    if (r.at == r.end || !Is_Digit(*r.at))
        return false;
    const bool leading_zero = *r.at == '0';
    ++r.at;
    if (!leading_zero)
        while (r.at < r.end && Is_Digit(*r.at))
            ++r.at;
    bool real = false;
    if (r.at < r.end && *r.at == '.') {
        real = true;
        ++r.at;
        while (r.at < r.end && Is_Digit(*r.at))
            ++r.at;
    }
    if (r.at < r.end && (*r.at == 'e' || *r.at == 'E') && (real || !leading_zero)) {
        real = true;
        ++r.at;
        if (r.at < r.end && (*r.at == '+' || *r.at == '-'))
            ++r.at;
        if (r.at == r.end || !Is_Digit(*r.at))
            return false;
        while (r.at < r.end && Is_Digit(*r.at))
            ++r.at;
    }
    if (real) {
        r.scratch.assign(begin, r.at);
        Benc_Clear(out, CX_TYPE_REAL);
        out->val.d = C_Locale_Number(r.scratch);
    } else {
        Benc_Clear(out, CX_TYPE_INT);
        out->val.i = Saturated_Integer(begin, r.at);
    }
    return true;
}

bool Read_Literal(Json_Reader& r, const char* word, size_t len) {
    if (static_cast<size_t>(r.end - r.at) < len || memcmp(r.at, word, len) != 0)
        return false;
    r.at += len;
    return true;
}

bool Read_Value(Json_Reader& r, size_t depth, cx_benc* out);

// The children gathered at this depth become the container's own array, of their exact size.
void Close_Container(std::vector<cx_benc>& children, char type, cx_benc* out) {
    Benc_Clear(out, type);
    const size_t n = children.size();
    if (n == 0)
        return;
    auto* vals = static_cast<cx_benc*>(malloc(n * sizeof(cx_benc)));
    if (vals == nullptr) {
        fputs("pelloran: out of memory\n", stderr);
        abort();
    }
    memcpy(vals, children.data(), n * sizeof(cx_benc));
    children.clear();
    out->val.l.vals = vals;
    out->val.l.alloc = n;
    out->val.l.count = n;
}

// An object or array after its opening bracket, at nesting depth (1 for the top one).
bool Read_Container(Json_Reader& r, size_t depth, bool object, cx_benc* out) {
    if (depth > CX_BENC_MAX_DEPTH)
        return false;
    if (r.levels.size() < depth)
        r.levels.resize(depth);
    std::vector<cx_benc>& children = r.levels[depth - 1];
    children.clear();
    const char close = object ? '}' : ']';
    Skip_White(r);
    bool ok = true;
    if (r.at < r.end && *r.at == close) {
        ++r.at;
    } else {
        for (;;) {
            if (object) {
                const char* key = nullptr;
                size_t key_len = 0;
                Skip_White(r);
                if (r.at == r.end || *r.at != '"' || (++r.at, !Read_String(r, &key, &key_len))) {
                    ok = false;
                    break;
                }
                cx_benc name;
                Benc_Init_Text(&name, key, strnlen(key, key_len));
                children.push_back(name);
                Skip_White(r);
                if (r.at == r.end || *r.at != ':') {
                    ok = false;
                    break;
                }
                ++r.at;
            }
            cx_benc value;
            if (!Read_Value(r, depth, &value)) {
                ok = false;
                break;
            }
            children.push_back(value);
            Skip_White(r);
            if (r.at < r.end && *r.at == ',') {
                ++r.at;
                continue;
            }
            if (r.at < r.end && *r.at == close) {
                ++r.at;
                break;
            }
            ok = false;
            break;
        }
    }
    if (!ok) {
        Free_All(children);
        return false;
    }
    Close_Container(children, object ? CX_TYPE_DICT : CX_TYPE_LIST, out);
    return true;
}

// A value inside a container at depth.
bool Read_Value(Json_Reader& r, size_t depth, cx_benc* out) {
    Skip_White(r);
    if (r.at == r.end)
        return false;
    switch (*r.at) {
        case '{':
        case '[': {
            const bool object = *r.at++ == '{';
            return Read_Container(r, depth + 1, object, out);
        }
        case '"': {
            ++r.at;
            const char* text = nullptr;
            size_t len = 0;
            if (!Read_String(r, &text, &len))
                return false;
            Benc_Init_Text(out, text, len);
            return true;
        }
        case 't':
            Benc_Clear(out, CX_TYPE_BOOL);
            out->val.b = 1;
            return Read_Literal(r, "true", 4);
        case 'f':
            Benc_Clear(out, CX_TYPE_BOOL);
            return Read_Literal(r, "false", 5);
        case 'n':
            cx_bencInitStr(out, "", 0);
            return Read_Literal(r, "null", 4);
        default:
            return Read_Number(r, out);
    }
}

}  // namespace

int Rpc_Json_Parse(const char* text, size_t len, cx_benc* top) {
    memset(top, 0, sizeof(*top));
    Json_Reader r{text, text + len, {}, {}};
    // Room for every level at once: a deeper level never moves the scratch lists of the open ones.
    r.levels.reserve(CX_BENC_MAX_DEPTH);
    Skip_White(r);
    if (r.at == r.end || (*r.at != '{' && *r.at != '['))
        return EINVAL;
    const bool object = *r.at++ == '{';
    cx_benc tree;
    if (!Read_Container(r, 1, object, &tree))
        return EILSEQ;
    Skip_White(r);
    if (r.at != r.end) {
        cx_bencFree(&tree);
        return EILSEQ;
    }
    *top = tree;
    return 0;
}
