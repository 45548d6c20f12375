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
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "libcorvex/bencode.h"
#include "nas/text.h"
#include "task-library/benc-build.h"
#include "task-library/code-page.h"
#include "task-library/corvexd-interface.h"

namespace {

// Where a reader is in a text, and where what is there of it ends.
struct Cursor {
    const char* at;
    const char* end;
};

struct Json_Reader {
    const char* at;
    const char* end;
    std::vector<std::vector<cx_benc>> levels;  // children of the open container at each depth
    std::string scratch;                       // a string with escapes, decoded
    const char* text = nullptr;                // where the text begins
    const Rpc_Arriving* arriving = nullptr;    // the rest of the text still to come, or null
};

// More of a text still arriving, up to a new end: false when no more will come (all of it is
// there, or the connection failed).
bool Arrive_More(Json_Reader& r) {
    if (r.arriving == nullptr)
        return false;
    const char* const end = r.text + r.arriving->more(r.arriving->context);
    if (end <= r.end || end >= r.text + r.arriving->total)
        r.arriving = nullptr;
    if (end <= r.end)
        return false;
    r.end = end;
    return true;
}

// Waits until bytes more of the text are there after r.at, or no more will come.
void Await(Json_Reader& r, size_t bytes) {
    while (static_cast<size_t>(r.end - r.at) < bytes && Arrive_More(r)) {
    }
}

void Await_All(Json_Reader& r) {
    if (r.arriving == nullptr)
        return;
    r.end = r.text + Rpc_Arrive_All(r.arriving, static_cast<size_t>(r.end - r.text));
    r.arriving = nullptr;
}

bool Is_White(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool Is_Digit(char c) {
    return c >= '0' && c <= '9';
}

// White space is skipped on into what arrives: a value's end and its separator are then told
// apart exactly, however the text was cut.
void Skip_White(Json_Reader& r) {
    // The daemon writes no white space: one test settles the usual case.
    if (r.at<r.end&& static_cast<unsigned char>(*r.at)> ' ')
        return;
    do {
        while (r.at < r.end && Is_White(*r.at))
            ++r.at;
    } while (r.at == r.end && Arrive_More(r));
}

void Free_All(std::vector<cx_benc>& children) {
    for (cx_benc& child : children)
        cx_bencFree(&child);
    children.clear();
}

// Takes byte c next after any white space; false (white space skipped) when another byte or
// the end comes. The byte is tested first: the daemon writes no white space. Inlined: it runs
// some four times per value.
__attribute__((always_inline)) inline bool Take(Json_Reader& r, char c) {
    if (r.at < r.end && *r.at == c) {
        ++r.at;
        return true;
    }
    Skip_White(r);
    if (r.at < r.end && *r.at == c) {
        ++r.at;
        return true;
    }
    return false;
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

bool Is_Plain(unsigned char c) {
    return c != '"' && c != '\\' && c >= 0x20;
}

#if defined(__SSE2__)
// Of the sixteen bytes at p, those a string cannot hold as they are (a quote, a backslash or a
// control byte), one bit each.
unsigned Stop_Mask_16(const char* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                                      control);
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

// The first byte from p on that a string cannot hold as it is, or end. Sixteen or eight bytes
// a step, the byte found by its bit in the mask.
const char* Find_String_Stop(const char* p, const char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const unsigned mask = Stop_Mask_16(p);
        if (mask != 0)
            return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    while (end - p >= 8) {
        uint64_t word;
        memcpy(&word, p, sizeof word);
        const uint64_t stop = cx_jsonStopBytes(word, false);  // its lowest flag is a true hit
        if (stop != 0)
            return p + __builtin_ctzll(stop) / 8;
        p += 8;
    }
#endif
    while (p < end && Is_Plain(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

// Most keys and texts of a reply are plain and shorter than sixteen bytes: one step of the scan,
// done in place, finds their closing quote. False when the string is not one of those (nothing
// read then).
__attribute__((always_inline)) inline bool Read_Short_Plain_String(Json_Reader& r,
                                                                   const char** text, size_t* len) {
#if defined(__SSE2__)
    if (r.end - r.at < 16)
        return false;
    const unsigned mask = Stop_Mask_16(r.at);
    if (mask == 0)
        return false;
    const unsigned stop = static_cast<unsigned>(__builtin_ctz(mask));
    if (r.at[stop] != '"')
        return false;
    *text = r.at;
    *len = stop;
    r.at += stop + 1;
    return true;
#else
    (void)r;
    (void)text;
    (void)len;
    return false;
#endif
}

// A string after its opening quote: *text and *len its bytes, in the text itself when it has no
// escapes, else in r.scratch. Raw control bytes are refused. Kept out of line: the short plain
// strings that make most of a reply then cost their readers no saved registers.
__attribute__((noinline)) bool Read_String_Bytes(Json_Reader& r, const char** text, size_t* len) {
    const char* start = r.at;
    r.at = Find_String_Stop(r.at, r.end);
    if (r.at < r.end && *r.at == '"') {
        *text = start;
        *len = static_cast<size_t>(r.at - start);
        ++r.at;
        return true;
    }
    r.scratch.assign(start, r.at);
    while (r.at < r.end && *r.at == '\\') {
        ++r.at;
        if (!Read_Escape(r))
            return false;
        const char* run = r.at;
        r.at = Find_String_Stop(r.at, r.end);
        r.scratch.append(run, r.at);
    }
    if (r.at == r.end || *r.at != '"')
        return false;  // cut short, or a raw control byte
    ++r.at;
    *text = r.scratch.data();
    *len = r.scratch.size();
    return true;
}

// Inlined into its two readers (keys and values): a call would cost the short strings more than
// their scan.
__attribute__((always_inline)) inline bool Read_String(Json_Reader& r, const char** text,
                                                       size_t* len) {
    if (Read_Short_Plain_String(r, text, len))
        return true;
    if (!Read_String_Bytes(r, text, len))
        return false;
    return *len <= static_cast<size_t>(INT_MAX);  // what a variant string takes
}

// Digits as strtoll reads them, saturated at the 64-bit limits.
int64_t Saturated_Integer(const char* begin, const char* end) {
    const bool negative = *begin == '-';
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    const char* digits = negative ? begin + 1 : begin;
    uint64_t magnitude = 0;
    if (end - digits <= 18) {  // below 10^18: no limit to reach
        for (const char* p = digits; p < end; ++p)
            magnitude = magnitude * 10 + static_cast<unsigned>(*p - '0');
        return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    }
    for (const char* p = digits; p < end; ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

locale_t C_Locale() {
    static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    return c_locale;
}

double C_Locale_Number(const std::string& text) {
    return C_Locale() != nullptr ? strtod_l(text.c_str(), nullptr, C_Locale())
                                 : strtod(text.c_str(), nullptr);
}

// "-"? ("0" | [1-9][0-9]*), then "." [0-9]* and an exponent [eE][+-]?[0-9]+ (after an integer
// part of more than "0" or after a fraction): what the general reader takes.
// *real: it has a fraction or an exponent.
bool Scan_Number(Json_Reader& r, bool* real) {
    if (r.at < r.end && *r.at == '-')
        ++r.at;
    if (r.at == r.end || !Is_Digit(*r.at))
        return false;
    const bool leading_zero = *r.at == '0';
    ++r.at;
    if (!leading_zero)
        while (r.at < r.end && Is_Digit(*r.at))
            ++r.at;
    *real = false;
    if (r.at < r.end && *r.at == '.') {
        *real = true;
        ++r.at;
        while (r.at < r.end && Is_Digit(*r.at))
            ++r.at;
    }
    if (r.at < r.end && (*r.at == 'e' || *r.at == 'E') && (*real || !leading_zero)) {
        *real = true;
        ++r.at;
        if (r.at < r.end && (*r.at == '+' || *r.at == '-'))
            ++r.at;
        if (r.at == r.end || !Is_Digit(*r.at))
            return false;
        while (r.at < r.end && Is_Digit(*r.at))
            ++r.at;
    }
    return true;
}

// A plain integer of at most 18 digits (the reply's usual number), read in one pass: true and
// its value when the number at r.at is one, else false with nothing read.
template <typename Reader>
__attribute__((always_inline)) inline bool Read_Short_Integer(Reader& r, int64_t* value) {
    const char* p = r.at;
    const bool negative = p < r.end && *p == '-';
    if (negative)
        ++p;
    const char* digits = p;
    const char* last = r.end - digits > 19 ? digits + 19 : r.end;  // one past 18 digits
    uint64_t magnitude = 0;
    while (p < last && Is_Digit(*p)) {
        magnitude = magnitude * 10 + static_cast<unsigned>(*p - '0');
        ++p;
    }
    const ptrdiff_t count = p - digits;
    if (count == 0 || count > 18 || (*digits == '0' && count > 1))
        return false;
    if (p < r.end && (*p == '.' || *p == 'e' || *p == 'E'))
        return false;  // a real: the general scan reads it
    r.at = p;
    *value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// A real of a well-formed number text (as Scan_Number took it) whose digits make an integer of
// at most 2^53 and whose decimal exponent lies within +-22: both are exact doubles, so one
// multiplication or division rounds the value correctly, as strtod would (the classic fast
// path). False for any other text, which strtod then reads.
bool Read_Short_Real(const char* p, const char* end, double* out) {
    static const double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const bool negative = *p == '-';
    if (negative)
        ++p;
    uint64_t digits = 0;
    int count = 0;
    int exponent = 0;
    for (bool fraction = false; p < end && *p != 'e' && *p != 'E'; ++p) {
        if (*p == '.') {
            fraction = true;
            continue;
        }
        if (++count > 19)
            return false;  // the integer would overflow
        digits = digits * 10 + static_cast<unsigned>(*p - '0');
        exponent -= fraction ? 1 : 0;
    }
    if (p < end) {  // an exponent: [eE][+-]?[0-9]+
        ++p;
        const bool below = *p == '-';
        if (*p == '+' || *p == '-')
            ++p;
        if (end - p > 3)
            return false;
        int written = 0;
        for (; p < end; ++p)
            written = written * 10 + (*p - '0');
        exponent += below ? -written : written;
    }
    if (digits > (uint64_t{1} << 53) || exponent < -22 || exponent > 22)
        return false;
    double value = static_cast<double>(digits);
    value = exponent < 0 ? value / kPowersOfTen[-exponent] : value * kPowersOfTen[exponent];
    *out = negative ? -value : value;
    return true;
}

bool Read_Number(Json_Reader& r, cx_benc* out) {
    int64_t integer = 0;
    if (Read_Short_Integer(r, &integer)) {
        Benc_Clear(out, CX_TYPE_INT);
        out->val.i = integer;
        return true;
    }
    const char* begin = r.at;
    bool real = false;
    if (!Scan_Number(r, &real))
        return false;
    if (real) {
        Benc_Clear(out, CX_TYPE_REAL);
        if (!Read_Short_Real(begin, r.at, &out->val.d)) {
            r.scratch.assign(begin, r.at);
            out->val.d = C_Locale_Number(r.scratch);
        }
    } else {
        Benc_Clear(out, CX_TYPE_INT);
        out->val.i = Saturated_Integer(begin, r.at);
    }
    return true;
}

// Inlined: with its length known, the comparison is a few loads.
template <typename Reader>
__attribute__((always_inline)) inline bool Read_Literal(Reader& r, const char* word, size_t len) {
    if (static_cast<size_t>(r.end - r.at) < len || memcmp(r.at, word, len) != 0)
        return false;
    r.at += len;
    return true;
}

// The daemon's usual key (plain, of at most fifteen bytes) with its colon, read by one step of
// the scan: false, with nothing read, for any other.
__attribute__((always_inline)) inline bool Read_Short_Plain_Key(Json_Reader& r,
                                                                std::string_view* key) {
    // Room for its colon after a key of fifteen bytes.
    const char* const start = r.at;
    if (r.end - start < 18 || *start != '"')
        return false;
    ++r.at;
    const char* text = nullptr;
    size_t len = 0;
    if (Read_Short_Plain_String(r, &text, &len) && *r.at == ':') {
        ++r.at;
        *key = std::string_view(text, len);
        return true;
    }
    r.at = start;
    return false;
}

// Any key with its colon.
bool Read_Key(Json_Reader& r, std::string_view* key) {
    const char* text = nullptr;
    size_t len = 0;
    if (!Take(r, '"') || !Read_String(r, &text, &len))
        return false;
    // Only a decoded escape puts a NUL into a string: a raw one is refused.
    *key = text == r.scratch.data() ? std::string_view(text, strnlen(text, len))
                                    : std::string_view(text, len);
    return Take(r, ':');
}

// Any key with its colon, the usual ones in one step.
struct Any_Key {
    bool operator()(Json_Reader& r, std::string_view* key) const {
        return Read_Short_Plain_Key(r, key) || Read_Key(r, key);
    }
};

// The pairs (object) or elements of a container after its opening bracket, at nesting depth:
// read_key(r, &key) reads each key with its colon, read(key) each value (key "" in an array; a
// key cut at its first NUL, valid until the value's read begins). False for a malformed text.
// after_comma: the container was read up to a comma already (a value must follow).
// Inlined into its readers: a call per container would cost the short ones of a reply much.

template <typename Read, typename Key_Reader = Any_Key>
__attribute__((always_inline)) inline bool Walk_Container(Json_Reader& r, size_t depth, bool object,
                                                          Read read,
                                                          Key_Reader read_key = Key_Reader{},
                                                          bool after_comma = false) {
    if (depth > CX_BENC_MAX_DEPTH)
        return false;
    const char close = object ? '}' : ']';
    if (!after_comma && Take(r, close))
        return true;
    for (;;) {
        std::string_view key;
        if (object && !read_key(r, &key))
            return false;
        if (!read(key))
            return false;
        if (Take(r, ','))
            continue;
        return Take(r, close);
    }
}

// true, false or a number (read alike by the tree's reader and the list's).
bool Read_Bool_Or_Number(Json_Reader& r, cx_benc* out) {
    if (*r.at == 't' || *r.at == 'f') {
        const bool yes = *r.at == 't';
        Benc_Clear(out, CX_TYPE_BOOL);
        out->val.b = yes ? 1 : 0;
        return yes ? Read_Literal(r, "true", 4) : Read_Literal(r, "false", 5);
    }
    return Read_Number(r, out);
}

// A value inside a container, after white space, by its first byte: container(object) after its
// bracket, text(bytes, len) once a string is read, null() once "null" is read, other() at the
// first byte of anything else (a boolean or a number).
template <typename Container, typename Text, typename Null, typename Other>
bool Read_By_Kind(Json_Reader& r, Container container, Text text, Null null, Other other) {
    Skip_White(r);
    if (r.at == r.end)
        return false;
    switch (*r.at) {
        case '{':
        case '[': {
            const bool object = *r.at++ == '{';
            return container(object);
        }
        case '"': {
            ++r.at;
            const char* bytes = nullptr;
            size_t len = 0;
            return Read_String(r, &bytes, &len) && text(bytes, len);
        }
        case 'n':
            return Read_Literal(r, "null", 4) && null();
        default:
            return other();
    }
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
    const bool ok = Walk_Container(r, depth, object, [&](std::string_view key) {
        if (object) {
            cx_benc name;
            Benc_Init_Text(&name, key.data(), key.size());
            children.push_back(name);
        }
        cx_benc value;
        if (!Read_Value(r, depth, &value))
            return false;
        children.push_back(value);
        return true;
    });
    if (!ok) {
        Free_All(children);
        return false;
    }
    Close_Container(children, object ? CX_TYPE_DICT : CX_TYPE_LIST, out);
    return true;
}

// A value inside a container at depth.
bool Read_Value(Json_Reader& r, size_t depth, cx_benc* out) {
    return Read_By_Kind(
        r, [&](bool object) { return Read_Container(r, depth + 1, object, out); },
        [&](const char* text, size_t len) {
            Benc_Init_Text(out, text, len);
            return true;
        },
        [&] {
            cx_bencInitStr(out, "", 0);
            return true;
        },
        [&] { return Read_Bool_Or_Number(r, out); });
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

bool Rpc_Value_Int(const Rpc_Value& value, int64_t* out) {
    if (value.scalar.type == CX_TYPE_INT) {  // the usual case, without the call
        *out = value.scalar.val.i;
        return true;
    }
    return value.scalar.type != CX_TYPE_STR && cx_bencGetInt(&value.scalar, out);
}

bool Rpc_Value_Real(const Rpc_Value& value, double* out) {
    const cx_benc& v = value.scalar;
    if (v.type == CX_TYPE_REAL || v.type == CX_TYPE_INT) {
        *out = v.type == CX_TYPE_REAL ? v.val.d : static_cast<double>(v.val.i);
        return true;
    }
    if (v.type != CX_TYPE_STR || C_Locale() == nullptr)
        return false;
    // A text that is a number as a whole (a NUL inside ends the number early: not one).
    const std::string text(value.text, value.len);
    char* end = nullptr;
    const double read = strtod_l(text.c_str(), &end, C_Locale());
    if (end == text.c_str() || end != text.c_str() + text.size())
        return false;
    *out = read;
    return true;
}

bool Rpc_Value_Bool(const Rpc_Value& value, bool* out) {
    const cx_benc& v = value.scalar;
    if (v.type == CX_TYPE_BOOL || (v.type == CX_TYPE_INT && (v.val.i == 0 || v.val.i == 1))) {
        *out = v.type == CX_TYPE_BOOL ? v.val.b != 0 : v.val.i == 1;
        return true;
    }
    const std::string_view text(value.text, v.type == CX_TYPE_STR ? value.len : 0);
    if (v.type == CX_TYPE_STR && (text == "true" || text == "false")) {
        *out = text == "true";
        return true;
    }
    return false;
}

const char* Rpc_Value_Str(const Rpc_Value& value, std::string* scratch) {
    if (value.scalar.type != CX_TYPE_STR)
        return nullptr;
    scratch->assign(value.text, strnlen(value.text, value.len));
    return scratch->c_str();
}

namespace {

// Texts with escapes, decoded: kept where the next string read does not overwrite them.
using Text_Arena = std::deque<std::string>;

// A plain string after its opening quote whose closing quote comes before the last sixteen bytes
// of what is there, scanned in place: false, with nothing read, for any other.
template <typename Reader>
__attribute__((always_inline)) inline bool Read_Plain_String(Reader& r, const char** text,
                                                             size_t* len) {
#if defined(__SSE2__)
    for (const char* p = r.at; r.end - p >= 16; p += 16) {
        const unsigned mask = Stop_Mask_16(p);
        if (mask == 0)
            continue;
        const char* const stop = p + __builtin_ctz(mask);
        if (*stop != '"' || stop - r.at > INT_MAX)
            return false;
        *text = r.at;
        *len = static_cast<size_t>(stop - r.at);
        r.at = stop + 1;
        return true;
    }
#else
    (void)r;
    (void)text;
    (void)len;
#endif
    return false;
}

// An integer of up to 18 digits that a comma or closing bracket ends, its digits read without a
// test of the text's end while there is room. Read_Short_Integer reads it where room is short;
// anything else (a real, a leading zero, more digits, white space after it) is left to the
// general reader.
template <typename Reader>
__attribute__((always_inline)) inline bool Read_Usual_Integer(Reader& r, int64_t* value) {
    if (r.end - r.at < 21)
        return Read_Short_Integer(r, value);
    // Most numbers of a reply are a lone zero.
    if (r.at[0] == '0' && (r.at[1] == ',' || r.at[1] == '}')) {
        ++r.at;
        *value = 0;
        return true;
    }
    const bool negative = *r.at == '-';
    const char* const first = r.at + (negative ? 1 : 0);
    const char* p = first;
    unsigned digit = static_cast<unsigned char>(*p) - '0';
    if (digit > 9)
        return false;
    uint64_t magnitude = digit;
    ++p;
    if (digit != 0) {  // a zero stands alone
        while ((digit = static_cast<unsigned char>(*p) - '0') <= 9 && p - first < 18) {
            magnitude = magnitude * 10 + digit;
            ++p;
        }
    }
    if (*p != ',' && *p != '}' && *p != ']')
        return false;
    r.at = p;
    *value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// The daemon's usual values (a plain string, an integer of up to 18 digits, true, false
// or null), read without the general reader's calls: each reader below returns false, with
// nothing read, for anything else, which the general reader then reads or refuses.
enum Usual_Kind { USUAL_NONE, USUAL_STRING, USUAL_INTEGER, USUAL_TRUE, USUAL_FALSE, USUAL_NULL };

struct Usual_Value {
    const char* text;
    size_t len;
    int64_t integer;
};

// Inlined into its readers: it runs for most values of a reply.
template <typename Reader>
__attribute__((always_inline)) inline Usual_Kind Read_Usual(Reader& r, Usual_Value* out) {
    if (r.at == r.end)
        return USUAL_NONE;
    switch (*r.at) {
        case '"':
            ++r.at;
            if (Read_Plain_String(r, &out->text, &out->len))
                return USUAL_STRING;
            --r.at;
            return USUAL_NONE;
        case 't':
            return Read_Literal(r, "true", 4) ? USUAL_TRUE : USUAL_NONE;
        case 'f':
            return Read_Literal(r, "false", 5) ? USUAL_FALSE : USUAL_NONE;
        case 'n':
            return Read_Literal(r, "null", 4) ? USUAL_NULL : USUAL_NONE;
        case '{':
        case '[':
            return USUAL_NONE;
        default:
            return Read_Usual_Integer(r, &out->integer) ? USUAL_INTEGER : USUAL_NONE;
    }
}

// A usual value into *out, which is still empty (as Read_Kept leaves it).
template <typename Reader>
__attribute__((always_inline)) inline bool Read_Usual_Kept(Reader& r, Rpc_Value* out) {
    Usual_Value usual;
    const Usual_Kind usual_kind = Read_Usual(r, &usual);
    switch (usual_kind) {
        case USUAL_STRING:
            out->scalar.type = CX_TYPE_STR;
            out->text = usual.text;
            out->len = usual.len;
            return true;
        case USUAL_INTEGER:
            out->scalar.type = CX_TYPE_INT;
            out->scalar.val.i = usual.integer;
            return true;
        case USUAL_TRUE:
        case USUAL_FALSE:
            out->scalar.type = CX_TYPE_BOOL;
            out->scalar.val.b = usual_kind == USUAL_TRUE ? 1 : 0;
            return true;
        case USUAL_NULL:  // null reads as an empty string
            out->scalar.type = CX_TYPE_STR;
            out->text = "";
            return true;
        default:
            return false;
    }
}

template <typename Reader>
__attribute__((always_inline)) inline bool Skip_Usual(Reader& r) {
    Usual_Value usual;
    return Read_Usual(r, &usual) != USUAL_NONE;
}

// A value inside a container at depth, read as strictly as any other but not kept: numbers are
// not converted, strings not copied.
bool Skip_Value(Json_Reader& r, size_t depth) {
    if (Skip_Usual(r))
        return true;
    return Read_By_Kind(
        r,
        [&](bool object) {
            return Walk_Container(r, depth + 1, object,
                                  [&](std::string_view) { return Skip_Value(r, depth + 1); });
        },
        [](const char*, size_t) { return true; }, [] { return true; },
        [&] {
            if (*r.at == 't')
                return Read_Literal(r, "true", 4);
            if (*r.at == 'f')
                return Read_Literal(r, "false", 5);
            bool real = false;
            return Scan_Number(r, &real);
        });
}

// A value inside a container at depth into *out; a container is read and left out, its type
// kept. A decoded text is kept in arena (without one it is valid until the next string).
bool Read_Kept(Json_Reader& r, size_t depth, Rpc_Value* out, Text_Arena* arena) {
    *out = Rpc_Value{};
    if (Read_Usual_Kept(r, out))
        return true;
    return Read_By_Kind(
        r,
        [&](bool object) {
            Benc_Clear(&out->scalar, object ? CX_TYPE_DICT : CX_TYPE_LIST);
            return Walk_Container(r, depth + 1, object,
                                  [&](std::string_view) { return Skip_Value(r, depth + 1); });
        },
        [&](const char* text, size_t len) {
            if (arena != nullptr && text == r.scratch.data()) {
                arena->emplace_back(text, len);
                text = arena->back().data();
            }
            Benc_Clear(&out->scalar, CX_TYPE_STR);
            out->text = text;
            out->len = len;
            return true;
        },
        [&] {
            // null reads as an empty string
            Benc_Clear(&out->scalar, CX_TYPE_STR);
            out->text = "";
            return true;
        },
        [&] {
            // Most kept values are short integers: read here, without the general reader's call.
            int64_t integer = 0;
            if (!Read_Short_Integer(r, &integer))
                return Read_Bool_Or_Number(r, &out->scalar);
            out->scalar.type = CX_TYPE_INT;  // *out is cleared above
            out->scalar.val.i = integer;
            return true;
        });
}

// Whether the next value (after white space) opens a container of that kind.
bool Next_Opens(Json_Reader& r, char bracket) {
    Skip_White(r);
    return r.at < r.end && *r.at == bracket;
}

// The keys of the object read before (a torrent, or an element of its files or their stats),
// each at its place: the daemon writes the keys of each in the same order, so that a key is
// first compared with the one at its place before, quotes and colon included, sixteen bytes at
// once.
constexpr size_t kShapePlaces = 32;
constexpr size_t kShapeKey = 13;       // the longest key kept: with its quotes and colon, 16 bytes
constexpr unsigned kNoKey = 1u << 16;  // a bit no comparison of sixteen bytes sets

struct Key_Shape {
    alignas(16) char quoted[kShapePlaces][16];
    unsigned needed[kShapePlaces];  // the bits of the bytes to compare; kNoKey where none is kept
    signed char key[kShapePlaces];  // which of the keys looked for, or -1
    unsigned char len[kShapePlaces];
};

// The key at place when it is the one kept there, read with its colon.
#if defined(__SSE2__)
template <typename Reader>
__attribute__((always_inline)) inline bool Take_Shape_Key(Reader& r, const Key_Shape& shape,
                                                          size_t place, std::string_view* key,
                                                          int* k) {
    if (place >= kShapePlaces || r.end - r.at < 16)
        return false;
    const unsigned needed = shape.needed[place];
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.at));
    const __m128i want = _mm_load_si128(reinterpret_cast<const __m128i*>(shape.quoted[place]));
    const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, want)));
    if ((same & needed) != needed)
        return false;
    const size_t len = shape.len[place];
    *key = std::string_view(r.at + 1, len);
    *k = shape.key[place];
    r.at += len + 3;
    return true;
}
#else
template <typename Reader>
bool Take_Shape_Key(Reader&, const Key_Shape&, size_t, std::string_view*, int*) {
    return false;
}
#endif

// A shape that keeps no key yet.
void Start_Shape(Key_Shape& shape) {
    for (unsigned& needed : shape.needed)
        needed = kNoKey;
}

// Keeps a key read at place (not a decoded one: its bytes are not the text's).
void Keep_Shape_Key(Key_Shape& shape, size_t place, std::string_view key, int k) {
    if (place >= kShapePlaces)
        return;
    shape.needed[place] = kNoKey;
    if (key.size() > kShapeKey)
        return;
    char* quoted = shape.quoted[place];
    memset(quoted, 0, sizeof shape.quoted[place]);
    quoted[0] = '"';
    memcpy(quoted + 1, key.data(), key.size());
    quoted[key.size() + 1] = '"';
    quoted[key.size() + 2] = ':';
    shape.needed[place] = (1u << (key.size() + 3)) - 1;
    shape.key[place] = static_cast<signed char>(k);
    shape.len[place] = static_cast<unsigned char>(key.size());
}

// A key with its colon, the object's place-th, through shape: *k which of the keys looked for
// it is (key_of(key, decoded) for one not kept there).
template <typename Key_Of>
__attribute__((always_inline)) inline bool Read_Shape_Key(Json_Reader& r, Key_Shape& shape,
                                                          size_t* place, std::string_view* key,
                                                          int* k, Key_Of key_of) {
    if (!Take_Shape_Key(r, shape, *place, key, k)) {
        if (!Read_Short_Plain_Key(r, key) && !Read_Key(r, key))
            return false;
        const bool decoded = key->data() == r.scratch.data();
        *k = key_of(*key, decoded);
        if (!decoded)
            Keep_Shape_Key(shape, *place, *key, *k);
    }
    ++*place;
    return true;
}

// A fixed text of the daemon's, taken when it comes next.
template <typename Reader, size_t N>
__attribute__((always_inline)) inline bool Take_Text(Reader& r, const char (&text)[N]) {
    return Read_Literal(r, text, N - 1);
}

// The daemon writes each element of a torrent's files and their stats alike: one such element,
// from its "{" to its "}", is matched as a whole, its value under the key looked for into
// *found; false, with nothing read, for any other element, which the general reader then reads.
// {"bytesCompleted":N,"length":N,"name":"..."}: the length.
__attribute__((always_inline)) inline bool Read_Usual_File(Cursor& r, Rpc_Value* found) {
    const char* const start = r.at;
    int64_t done = 0;
    int64_t length = 0;
    const char* name = nullptr;
    size_t name_len = 0;
    if (Take_Text(r, R"({"bytesCompleted":)") && Read_Usual_Integer(r, &done) &&
        Take_Text(r, R"(,"length":)") && Read_Usual_Integer(r, &length) &&
        Take_Text(r, R"(,"name":")") && Read_Plain_String(r, &name, &name_len) &&
        Take_Text(r, "}")) {
        found->scalar.type = CX_TYPE_INT;
        found->scalar.val.i = length;
        return true;
    }
    r.at = start;
    return false;
}

// {"bytesCompleted":N,"priority":N,"wanted":B}: whether it is wanted.
__attribute__((always_inline)) inline bool Read_Usual_File_Stat(Cursor& r, Rpc_Value* found) {
    const char* const start = r.at;
    int64_t number = 0;
    if (Take_Text(r, R"({"bytesCompleted":)") && Read_Usual_Integer(r, &number) &&
        Take_Text(r, R"(,"priority":)") && Read_Usual_Integer(r, &number) &&
        Take_Text(r, R"(,"wanted":)")) {
        const bool wanted = Take_Text(r, "true}");
        if (wanted || Take_Text(r, "false}")) {
            found->scalar.type = CX_TYPE_BOOL;
            found->scalar.val.b = wanted ? 1 : 0;
            return true;
        }
    }
    r.at = start;
    return false;
}

// The elements of a list at depth after its "[" while each is of the daemon's usual shape
// (read_usual) and a comma follows it, each handed to take: true once the list ended so, else
// false at the first element not read (after a comma when *after_comma).
template <typename Read_Usual_Element, typename Take>
__attribute__((always_inline)) inline bool Read_Usual_Elements(Json_Reader& r, size_t depth,
                                                               Read_Usual_Element read_usual,
                                                               bool* after_comma, Take take) {
    *after_comma = false;
    if (depth + 2 > CX_BENC_MAX_DEPTH)
        return false;
    Cursor c{r.at, r.end};
    for (;;) {
        const char* const start = c.at;
        Rpc_Value found{};
        // What ends an element is told only by the byte after it.
        if (!read_usual(c, &found) || c.at == c.end || (*c.at != ',' && *c.at != ']')) {
            r.at = start;
            return false;
        }
        take(found);
        if (*c.at++ == ']') {
            r.at = c.at;
            return true;
        }
        *after_comma = true;
    }
}

// A list value inside a container at depth whose elements are objects holding key: each
// element's first value under key is handed to take (an absent one as an empty Rpc_Value);
// read_usual reads an element of the daemon's usual shape. *listed: the value was a list.
template <typename Read_Usual_Element, typename Take>
bool Read_Element_Keys(Json_Reader& r, size_t depth, std::string_view key, Key_Shape& shape,
                       Read_Usual_Element read_usual, bool* listed, Take take) {
    *listed = Next_Opens(r, '[');
    if (!*listed)
        return Skip_Value(r, depth);
    ++r.at;
    bool after_comma = false;
    if (Read_Usual_Elements(r, depth, read_usual, &after_comma, take))
        return true;
    const auto read_element = [&](std::string_view) {
        Rpc_Value found{};
        if (!Next_Opens(r, '{')) {
            if (!Skip_Value(r, depth + 1))
                return false;
        } else {
            ++r.at;
            size_t place = 0;
            int k = -1;
            const auto read_key = [&](Json_Reader&, std::string_view* read) {
                return Read_Shape_Key(r, shape, &place, read, &k, [&](std::string_view name, bool) {
                    return name == key ? 0 : -1;
                });
            };
            const auto read_value = [&](std::string_view) {
                if (k != 0 || found.scalar.type != 0)
                    return Skip_Usual(r) || Skip_Value(r, depth + 2);
                return Read_Usual_Kept(r, &found) || Read_Kept(r, depth + 2, &found, nullptr);
            };
            const bool read = Walk_Container(r, depth + 2, true, read_value, read_key);
            if (!read)
                return false;
        }
        take(found);
        return true;
    };
    return Walk_Container(r, depth + 1, false, read_element, Any_Key{}, after_comma);
}

// The keys a torrent's reader looks for: its fields', then its files' and their stats'.
enum { KEY_FILES = RPC_LIST_FIELD_COUNT, KEY_FILE_STATS, TORRENT_KEY_COUNT };

constexpr std::string_view kTorrentKeys[TORRENT_KEY_COUNT] = {"id",
                                                              "doneDate",
                                                              "name",
                                                              CX_KEY_USER_NAME,
                                                              "queuePosition",
                                                              CX_KEY_QUEUE_POSITION_ACTIVE,
                                                              "rateDownload",
                                                              "rateUpload",
                                                              "eta",
                                                              "error",
                                                              "status",
                                                              "downloadDir",
                                                              CX_KEY_ADDRESS,
                                                              "hashString",
                                                              "percentDone",
                                                              "uploadRatio",
                                                              "recheckProgress",
                                                              "leftUntilDone",
                                                              "files",
                                                              "fileStats"};

constexpr size_t kLongestTorrentKey = 20;
constexpr int kKeysPerLength = 3;

// The keys of each length (-1 after the last): a key is compared only with the few of its own
// length.
struct Keys_By_Length {
    signed char key[kLongestTorrentKey + 1][kKeysPerLength];
};

constexpr Keys_By_Length Make_Keys_By_Length() {
    Keys_By_Length table{};
    for (auto& keys : table.key)
        for (signed char& k : keys)
            k = -1;
    for (int k = 0; k < TORRENT_KEY_COUNT; ++k) {
        signed char* keys = table.key[kTorrentKeys[k].size()];
        int n = 0;
        while (keys[n] >= 0)
            ++n;
        keys[n] = static_cast<signed char>(k);
    }
    return table;
}

constexpr Keys_By_Length kKeysByLength = Make_Keys_By_Length();

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define RPC_JSON_KEY_WORDS 1
// A key of at most 24 bytes as three little-endian words, zero past its end: two keys are
// equal when their lengths and words are.
struct Key_Words {
    uint64_t word[3];
};

constexpr Key_Words Words_Of(std::string_view key) {
    Key_Words words{};
    for (size_t i = 0; i < key.size(); ++i)
        words.word[i / 8] |= uint64_t{static_cast<unsigned char>(key[i])} << (8 * (i % 8));
    return words;
}

struct Torrent_Key_Words {
    Key_Words key[TORRENT_KEY_COUNT];
};

constexpr Torrent_Key_Words Make_Torrent_Key_Words() {
    Torrent_Key_Words table{};
    for (int k = 0; k < TORRENT_KEY_COUNT; ++k)
        table.key[k] = Words_Of(kTorrentKeys[k]);
    return table;
}

constexpr Torrent_Key_Words kTorrentKeyWords = Make_Torrent_Key_Words();
static_assert(kLongestTorrentKey <= sizeof(Key_Words), "torrent keys fit in three words");

// For each key length, the masks that keep its bytes of the three words.
struct Length_Masks {
    Key_Words length[kLongestTorrentKey + 1];
};

constexpr Length_Masks Make_Length_Masks() {
    Length_Masks masks{};
    for (size_t len = 0; len <= kLongestTorrentKey; ++len)
        masks.length[len] =
            Words_Of(std::string_view("\xff\xff\xff\xff\xff\xff\xff\xff"
                                      "\xff\xff\xff\xff\xff\xff\xff\xff"
                                      "\xff\xff\xff\xff\xff\xff\xff\xff",
                                      len));
    return masks;
}

constexpr Length_Masks kLengthMasks = Make_Length_Masks();

// The words of the len (<= kLongestTorrentKey) bytes at p, when 24 bytes can be read there.
Key_Words Load_Key_Words(const char* p, size_t len) {
    Key_Words words;
    memcpy(words.word, p, sizeof words.word);
    const Key_Words& mask = kLengthMasks.length[len];
    for (int i = 0; i < 3; ++i)
        words.word[i] &= mask.word[i];
    return words;
}
#endif

// The key (of kTorrentKeys) a key is, or -1: a reply holds some 30 keys per torrent.
// readable_end: how far past the key's start bytes may be read (the text's end for a key read
// straight from it), so that its bytes are compared as whole words without a call.
int Torrent_Key_Of(std::string_view key, const char* readable_end) {
    if (key.size() > kLongestTorrentKey)
        return -1;
    const signed char* keys = kKeysByLength.key[key.size()];
#if defined(RPC_JSON_KEY_WORDS)
    if (readable_end - key.data() >= static_cast<ptrdiff_t>(sizeof(Key_Words))) {
        const Key_Words words = Load_Key_Words(key.data(), key.size());
        for (int n = 0; n < kKeysPerLength && keys[n] >= 0; ++n) {
            const Key_Words& want = kTorrentKeyWords.key[keys[n]];
            if (((words.word[0] ^ want.word[0]) | (words.word[1] ^ want.word[1]) |
                 (words.word[2] ^ want.word[2])) == 0)
                return keys[n];
        }
        return -1;
    }
#else
    (void)readable_end;
#endif
    for (int n = 0; n < kKeysPerLength && keys[n] >= 0; ++n)
        if (memcmp(kTorrentKeys[keys[n]].data(), key.data(), key.size()) == 0)
            return keys[n];
    return -1;
}

// One torrent's state while it is read; reused from torrent to torrent.
struct Torrent_Walk {
    Key_Shape shape;
    Key_Shape file_shape;
    Key_Shape stat_shape;
    Rpc_Torrent torrent;
    std::vector<int64_t> lengths;
    std::vector<unsigned char> wanted;
    Text_Arena arena;
    Rpc_Torrent_Sink sink;
    void* context;
};

void Start_Torrent(Torrent_Walk& w) {
    w.torrent = Rpc_Torrent{};
    w.lengths.clear();
    w.wanted.clear();
    w.arena.clear();
}

void Hand_Over(Torrent_Walk& w) {
    w.torrent.lengths = w.lengths.data();
    w.torrent.file_count = w.lengths.size();
    w.torrent.wanted = w.wanted.data();
    w.torrent.stat_count = w.wanted.size();
    w.sink(w.torrent, w.context);
}

// A value of a torrent at depth that is not a field still empty: its files or their stats when
// first seen (*seen), else skipped. Kept out of line: the fields' values, most of a torrent, then
// cost their reader no saved registers.
__attribute__((noinline)) bool Read_Torrent_Other(Json_Reader& r, size_t depth, Torrent_Walk& w,
                                                  int f, bool* files_seen, bool* stats_seen) {
    if (f == KEY_FILES && !*files_seen) {
        *files_seen = true;
        const auto usual_file = [](Cursor& c, Rpc_Value* found) {
            return Read_Usual_File(c, found);
        };
        return Read_Element_Keys(r, depth, "length", w.file_shape, usual_file,
                                 &w.torrent.files_listed, [&](const Rpc_Value& length) {
                                     int64_t value = 0;
                                     if (!Rpc_Value_Int(length, &value))
                                         value = 0;
                                     w.lengths.push_back(value);
                                 });
    }
    if (f == KEY_FILE_STATS && !*stats_seen) {
        *stats_seen = true;
        const auto usual_stat = [](Cursor& c, Rpc_Value* found) {
            return Read_Usual_File_Stat(c, found);
        };
        return Read_Element_Keys(r, depth, "wanted", w.stat_shape, usual_stat,
                                 &w.torrent.stats_listed, [&](const Rpc_Value& wanted) {
                                     bool value = wanted.scalar.val.b != 0;  // the usual case
                                     if (wanted.scalar.type != CX_TYPE_BOOL)
                                         value = Rpc_Value_Bool(wanted, &value) && value;
                                     w.wanted.push_back(value);
                                 });
    }
    return Skip_Usual(r) || Skip_Value(r, depth);
}

// A torrent's object after its "{" at depth. While each key is the one at its place in the
// torrent before (the daemon's usual case), its pairs are read in a loop of their own; from the
// first other key on, by the general walk.
bool Read_Torrent(Json_Reader& r, size_t depth, Torrent_Walk& w) {
    bool files_seen = false;
    bool stats_seen = false;
    size_t place = 0;
    int f = -1;
    const auto read_key = [&](Json_Reader&, std::string_view* key) {
        return Read_Shape_Key(
            r, w.shape, &place, key, &f, [&](std::string_view name, bool decoded) {
                // A key read straight from the text may be read on up to the text's end.
                return Torrent_Key_Of(name, decoded ? name.data() + name.size() : r.end);
            });
    };
    const auto read_value = [&](std::string_view) __attribute__((always_inline)) {
        if (f >= 0 && f < RPC_LIST_FIELD_COUNT && w.torrent.field[f].scalar.type == 0) {
            // Still empty: a usual value is written into it as it is.
            return Read_Usual_Kept(r, &w.torrent.field[f]) ||
                   Read_Kept(r, depth, &w.torrent.field[f], &w.arena);
        }
        return Read_Torrent_Other(r, depth, w, f, &files_seen, &stats_seen);
    };
    bool after_comma = false;
    std::string_view key;
    // Read through a cursor of its own, kept in registers: r itself is handed to calls.
    Cursor c{r.at, r.end};
    for (;;) {
        if (depth > CX_BENC_MAX_DEPTH || !Take_Shape_Key(c, w.shape, place, &key, &f)) {
            r.at = c.at;
            break;
        }
        ++place;
        if (f < 0 || f >= RPC_LIST_FIELD_COUNT || w.torrent.field[f].scalar.type != 0 ||
            !Read_Usual_Kept(c, &w.torrent.field[f])) {
            r.at = c.at;
            if (!read_value(key))
                return false;
            c = Cursor{r.at, r.end};
        }
        if (c.at < c.end && *c.at == ',') {
            ++c.at;
            after_comma = true;
            continue;
        }
        r.at = c.at;
        if (Take(r, ',')) {  // after white space, or once more came
            after_comma = true;
            break;
        }
        return Take(r, '}');
    }
    return Walk_Container(r, depth, true, read_value, read_key, after_comma);
}

// An element of the torrents list at depth: a torrent's object (anything else is a torrent
// without fields).
bool Read_Torrent_Element(Json_Reader& r, size_t depth, Torrent_Walk& w) {
    Start_Torrent(w);
    if (!Next_Opens(r, '{'))
        return Skip_Value(r, depth);
    ++r.at;
    return Read_Torrent(r, depth + 1, w);
}

// Whether an element read while the text was still arriving ends where it was read to: a
// number cut short reads as a shorter one, which only the byte after it tells.
bool Element_Ends(Json_Reader& r) {
    Skip_White(r);
    return r.at < r.end && (*r.at == ',' || *r.at == ']');
}

// The "torrents" list, a value inside the arguments at depth. While the text still arrives, a
// torrent that fails on what is there is read again from its start once twice as much is there
// (or all of it): what was cut short fails, and nothing of it was handed over. The rest of the
// text is awaited after the list.
bool Read_Torrents(Json_Reader& r, size_t depth, Torrent_Walk& w) {
    if (!Next_Opens(r, '['))
        return Skip_Value(r, depth);
    ++r.at;
    const size_t ahead = r.arriving != nullptr ? r.arriving->ahead : 0;
    const bool read = Walk_Container(r, depth + 1, false, [&](std::string_view) {
        Await(r, ahead);
        const char* const start = r.at;
        for (;;) {
            // All of the text may come while the torrent is read: what was cut short at its
            // start is read again.
            const bool whole = r.arriving == nullptr;
            if (Read_Torrent_Element(r, depth + 1, w) && (whole || Element_Ends(r)))
                break;
            if (whole)
                return false;
            r.at = start;
            Await(r, 2 * static_cast<size_t>(r.end - start) + 1);
        }
        Hand_Over(w);
        return true;
    });
    Await_All(r);
    return read;
}

// The "arguments" value inside the top object.
bool Read_Arguments(Json_Reader& r, Torrent_Walk& w) {
    if (!Next_Opens(r, '{'))
        return Skip_Value(r, 1);
    ++r.at;
    bool torrents_seen = false;
    return Walk_Container(r, 2, true, [&](std::string_view key) {
        if (key != "torrents" || torrents_seen)
            return Skip_Value(r, 2);
        torrents_seen = true;
        return Read_Torrents(r, 2, w);
    });
}

bool Read_Top(Json_Reader& r, Rpc_List_Top* top, Torrent_Walk& w) {
    bool result_seen = false;
    bool tag_seen = false;
    bool arguments_seen = false;
    return Walk_Container(r, 1, true, [&](std::string_view key) {
        if (key == "result" && !result_seen) {
            result_seen = true;
            Rpc_Value result;
            if (!Read_Kept(r, 1, &result, nullptr))
                return false;
            top->has_result = result.scalar.type == CX_TYPE_STR;
            if (top->has_result)
                top->result.assign(result.text, strnlen(result.text, result.len));
            return true;
        }
        if (key == "tag" && !tag_seen) {
            tag_seen = true;
            return Read_Kept(r, 1, &top->tag, nullptr);
        }
        if (key == "arguments" && !arguments_seen) {
            arguments_seen = true;
            return Read_Arguments(r, w);
        }
        return Skip_Value(r, 1);
    });
}

}  // namespace

size_t Rpc_Arrive_All(const Rpc_Arriving* arriving, size_t have) {
    while (arriving != nullptr && have < arriving->total) {
        const size_t now = arriving->more(arriving->context);
        if (now <= have)
            break;
        have = now;
    }
    return have;
}

int Rpc_Json_Read_List(const char* text, size_t len, Rpc_List_Top* top, Rpc_Torrent_Sink sink,
                       void* context, const Rpc_Arriving* arriving) {
    *top = Rpc_List_Top{};
    Json_Reader r{text, text + len, {}, {}};
    r.text = text;
    if (arriving != nullptr && len < arriving->total) {
        // Read as it comes only from where the daemon starts a list: its torrents come first, so
        // that nothing before them can be cut short.
        static constexpr std::string_view kListStart = R"({"arguments":{"torrents":[)";
        r.arriving = arriving;
        Await(r, kListStart.size());
        if (std::string_view(text, static_cast<size_t>(r.end - text))
                .substr(0, kListStart.size()) != kListStart)
            Await_All(r);
    }
    Skip_White(r);
    if (r.at == r.end || (*r.at != '{' && *r.at != '['))
        return EINVAL;
    const bool object = *r.at++ == '{';
    Torrent_Walk w{};
    Start_Shape(w.shape);
    Start_Shape(w.file_shape);
    Start_Shape(w.stat_shape);
    w.sink = sink;
    w.context = context;
    const bool read =
        object ? Read_Top(r, top, w)
               : Walk_Container(r, 1, false, [&](std::string_view) { return Skip_Value(r, 1); });
    Skip_White(r);
    // The tag's text (it is read as a number only) is not kept.
    top->tag.text = "";
    top->tag.len = 0;
    return read && r.at == r.end ? 0 : EILSEQ;
}
