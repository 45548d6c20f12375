// The variant value cx_benc, its bencode form (reader and writer), the JSON writer, and file
// load and atomic save. The JSON reader is libcorvex/json.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libcorvex/variant-interface.h"

struct evbuffer;

extern "C" {

static inline bool cx_bencIsType(const cx_benc* b, int type) {
    return b != nullptr && b->type == type;
}
static inline bool cx_bencIsInt(const cx_benc* b) {
    return cx_bencIsType(b, CX_TYPE_INT);
}
static inline bool cx_bencIsString(const cx_benc* b) {
    return cx_bencIsType(b, CX_TYPE_STR);
}
static inline bool cx_bencIsList(const cx_benc* b) {
    return cx_bencIsType(b, CX_TYPE_LIST);
}
static inline bool cx_bencIsDict(const cx_benc* b) {
    return cx_bencIsType(b, CX_TYPE_DICT);
}
static inline bool cx_bencIsBool(const cx_benc* b) {
    return cx_bencIsType(b, CX_TYPE_BOOL);
}
static inline bool cx_bencIsReal(const cx_benc* b) {
    return cx_bencIsType(b, CX_TYPE_REAL);
}

// Initialisers forget (do not free) what the record held.
void cx_bencInitRaw(cx_benc* b, const void* src, size_t byteCount);
void cx_bencInitInt(cx_benc* b, int64_t value);
void cx_bencInitBool(cx_benc* b, int value);
void cx_bencInitReal(cx_benc* b, double value);
int cx_bencListReserve(cx_benc* list, size_t count);
int cx_bencDictReserve(cx_benc* dict, size_t reserveCount);

bool cx_bencGetRaw(const cx_benc* val, const uint8_t** setme_raw, size_t* setme_len);
bool cx_bencGetBool(const cx_benc* val, bool* setme);
bool cx_bencGetReal(const cx_benc* val, double* setme);

cx_benc* cx_bencDictFind(cx_benc* dict, const char* key);
bool cx_bencDictFindRaw(cx_benc* dict, const char* key, const uint8_t** setme_raw,
                        size_t* setme_len);

cx_benc* cx_bencListAdd(cx_benc* list);
cx_benc* cx_bencListAddReal(cx_benc* list, double val);
cx_benc* cx_bencListAddBool(cx_benc* list, bool val);
cx_benc* cx_bencListAddRaw(cx_benc* list, const void* val, size_t len);
cx_benc* cx_bencListAddList(cx_benc* list, size_t reserveCount);
cx_benc* cx_bencDictAddRaw(cx_benc* dict, const char* key, const void* src, size_t len);

// Writers. A mode above CX_FMT_JSON_LEAN produces nothing.
struct evbuffer* cx_bencToBuf(const cx_benc* top, cx_fmt_mode mode);
// A real as the JSON writer prints it, into buf of at least 400 bytes; returns its length
// (0 when buf is smaller). NaN and the infinities, which JSON lacks, print as null.
size_t cx_jsonRealText(double d, char* buf, size_t size);
// A text of len bytes as the JSON writer writes a string, quotes included, at out, which has
// room for 6 * len + 2 bytes; returns its length. ASCII is escaped as JSON asks, other text
// written as \u escapes of its UTF-16 units; bytes that are not well-formed UTF-8 are dropped.
size_t cx_jsonStringText(const char* s, size_t len, char* out);

// The deepest nesting of lists and dictionaries the bencode and JSON readers accept: outside
// input nested deeper is malformed, so that it costs neither memory nor time.
enum { CX_BENC_MAX_DEPTH = 512 };

// Bencode reader: 0, EILSEQ for malformed input (also nesting deeper than CX_BENC_MAX_DEPTH),
// 1 when no complete value was found.
// On failure *top is empty (type 0); on success *setme_end is just past the value.
int cx_bencParseInt(const uint8_t* buf, const uint8_t* bufend, const uint8_t** setme_end,
                    int64_t* setme_val);
int cx_bencParseStr(const uint8_t* buf, const uint8_t* bufend, const uint8_t** setme_end,
                    const uint8_t** setme_str, size_t* setme_strlen);
int cx_bencParse(const void* buf, const void* end, cx_benc* top, const uint8_t** setme_end);
int cx_bencLoad(const void* buf_in, size_t buflen, cx_benc* setme_benc, char** setme_end);

}  // extern "C"

// The high bit of each of the eight bytes of word (little-endian) that a JSON string cannot hold
// as it is (a quote, a backslash or a control byte; with beyond_ascii also a byte above 0x7f).
// Bytes above a flagged one may be flagged falsely (a borrow); the lowest flagged byte is a true
// hit.
inline uint64_t cx_jsonStopBytes(uint64_t word, bool beyond_ascii) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    uint64_t const high = beyond_ascii ? ~uint64_t{0} : 0;
    uint64_t const quote = word ^ (kOnes * '"');
    uint64_t const backslash = word ^ (kOnes * '\\');
    uint64_t const stop = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                          ((word - kOnes * 0x20) & ~word) | (word & high);
    return stop & kHighs;
}

// Whether none of the eight bytes of word is one a JSON string cannot hold as it is.
inline bool cx_jsonPlainWord(uint64_t word, bool beyond_ascii) {
    return cx_jsonStopBytes(word, beyond_ascii) == 0;
}

// The first byte from p on that a JSON string cannot hold as it is, or a few bytes before it:
// the text is scanned eight bytes a step while none of them is one. Shared by the JSON writer
// and readers.
inline const char* cx_jsonPlainRun(const char* p, const char* end, bool beyond_ascii) {
    while (end - p >= 8) {
        uint64_t word;
        memcpy(&word, p, sizeof word);
        if (!cx_jsonPlainWord(word, beyond_ascii)) {
            break;
        }
        p += 8;
    }
    return p;
}
