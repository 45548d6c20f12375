// The JSON automaton: one state per position in the grammar, a stack of modes for the open
// containers, and a token buffer for strings, numbers and literals.
#include "libcorvex/JSON_parser.h"
#include "libcorvex/utils.h"

#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <new>
#include <string>
#include <vector>

namespace {

// step() switches on these values. U1 to U4 have to stay next to each other and in order, because
// step() moves through the hex digits with ++state. Within a number, IT, FR and E3 are the states
// that take a further digit and stay as they are, which is what lets JSON_parser_feed() copy whole
// runs of digits.
enum State : uint8_t {
    GO,  // start
    OK,  // after a value
    OB,  // after "{"
    KE,  // expecting a key
    CO,  // expecting ":"
    VA,  // expecting a value
    AR,  // after "["
    ST,  // in a string
    ES,  // after a backslash
    U1,
    U2,
    U3,
    U4,  // the hex digits of a \u escape
    MI,  // after "-"
    ZE,  // after a leading "0"
    IT,  // integer part
    FR,  // fraction
    FX,  // just after the decimal point
    E1,
    E2,
    E3,  // exponent
    T1,
    T2,
    T3,  // true
    F1,
    F2,
    F3,
    F4,  // false
    N1,
    N2,
    N3,  // null
    C1,
    C2,
    C3,  // comment
    D1,
    D2,  // expecting the \u escape of a low surrogate
    XX,  // a byte was rejected
};

// An object's entry alternates: MODE_KEY until the colon is read, then MODE_OBJECT until the next
// comma or the closing brace. The entry is rewritten in place, so the stack grows only with
// nesting. MODE_DONE is the bottom entry set by new_JSON_parser(), and no bracket pops it. No mode
// is 0, since topMode() returns 0 for an empty stack.
enum Mode : uint8_t { MODE_ARRAY = 1, MODE_DONE = 2, MODE_KEY = 3, MODE_OBJECT = 4 };

}  // namespace

struct JSON_parser_struct {
    JSON_parser_callback callback = nullptr;
    void* ctx = nullptr;
    uint8_t state = GO;
    uint8_t before_comment_state = GO;
    // Stays set from the first byte of a number or literal until flushScalar() delivers it, which
    // may be several white space bytes or comments after its last byte. Strings leave it at
    // JSON_T_NONE, as endString() delivers them itself.
    uint8_t type = JSON_T_NONE;  // the scalar being collected
    bool allow_comments = false;
    bool handle_floats_manually = false;
    uint16_t utf16_high_surrogate = 0;
    uint32_t escape = 0;  // the \u escape being read
    // The limit that push() checks, not the current nesting; a negative value turns the check off.
    long depth = -1;
    std::vector<uint8_t> stack;
    // Shared by keys, strings and numbers, since only one of them is collected at a time. The
    // callback gets a pointer into it, so it must not change until deliver() has returned.
    std::string buffer;
};

namespace {

bool isWhite(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(int c) {
    return c >= '0' && c <= '9';
}

// Bytes a string holds as they are: not a control byte, not a quote, not a backslash.
constexpr struct PlainStringBytes {
    // Filled at compile time, so the run loop of JSON_parser_feed() needs one lookup per byte.
    // Bytes from 0x80 up count as plain, so multi-byte UTF-8 enters the buffer unchanged.
    bool plain[256];
    constexpr PlainStringBytes() : plain() {
        for (int c = 0x20; c < 256; ++c) {
            plain[c] = c != '"' && c != '\\';
        }
    }
    bool operator[](uint8_t c) const { return plain[c]; }
} kPlainStringByte;

int hexValue(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Without a callback each token is accepted, and the parser then works as a pure syntax check. A 0
// from the callback comes back as false through the grammar functions and ends in state XX.
bool deliver(JSON_parser jc, int type, const JSON_value* value) {
    return jc->callback == nullptr || jc->callback(jc->ctx, type, value) != 0;
}

bool push(JSON_parser jc, uint8_t mode) {
    // The MODE_DONE entry counts toward the size too: with a depth of 127 the stack holds that
    // entry and up to 126 open containers.
    if (jc->depth >= 0 && jc->stack.size() >= static_cast<size_t>(jc->depth)) {
        return false;
    }
    jc->stack.push_back(mode);
    return true;
}

bool pop(JSON_parser jc, uint8_t mode) {
    // The mode has to match, so "[1}" fails here: the brace asks for MODE_OBJECT while MODE_ARRAY
    // is on top.
    if (jc->stack.empty() || jc->stack.back() != mode) {
        return false;
    }
    jc->stack.pop_back();
    return true;
}

uint8_t topMode(JSON_parser jc) {
    return jc->stack.empty() ? 0 : jc->stack.back();
}

// As strtoll on the digits: out-of-range values saturate.
int64_t toInteger(const std::string& text) {
    bool const negative = !text.empty() && text[0] == '-';
    // A negative number may have the magnitude 2^63, one more than a positive one, because int64_t
    // reaches from -2^63 to 2^63 - 1.
    uint64_t const limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
        unsigned const digit = static_cast<unsigned>(text[i] - '0');
        // Tests whether magnitude * 10 + digit would exceed the limit, without computing it. For
        // 9223372036854775808 the first 18 digits give 922337203685477580; with the last digit 8,
        // (limit - 8) / 10 is 922337203685477579, so the result saturates at 9223372036854775807.
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    // The negation is done unsigned because it is defined for 2^63 as well, where negating an
    // int64_t would overflow.
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Delivers the scalar collected in the token buffer, if any.
bool flushScalar(JSON_parser jc) {
    // Runs on the comma or closing bracket after a value, since a number shows its end only by
    // what follows. Literals wait for the same moment and are delivered with a null value. A
    // callback that refuses the scalar therefore rejects the comma or bracket, not the scalar's
    // own last byte.
    int const type = jc->type;
    if (type == JSON_T_NONE) {
        return true;
    }
    JSON_value value{};
    JSON_value* arg = nullptr;
    if (type == JSON_T_INTEGER) {
        value.vu.integer_value = toInteger(jc->buffer);
        arg = &value;
    } else if (type == JSON_T_FLOAT) {
        if (jc->handle_floats_manually) {
            value.vu.str.value = jc->buffer.c_str();
            value.vu.str.length = jc->buffer.size();
        } else {
            // strtod() follows the decimal point of the current locale; where that is a comma,
            // "1.5" would be read as 1. The plain call is the fallback for a null locale.
            locale_t const c = cx_cLocale();
            value.vu.float_value = c != nullptr ? strtod_l(jc->buffer.c_str(), nullptr, c)
                                                : strtod(jc->buffer.c_str(), nullptr);
        }
        arg = &value;
    }
    // Without this reset the next comma or bracket would deliver the same scalar again, for
    // instance after the string in [1,"a"].
    jc->type = JSON_T_NONE;
    bool const ok = deliver(jc, type, arg);
    jc->buffer.clear();
    return ok;
}

// The state is set before push() and deliver() are tried; if either fails, the caller replaces it
// with XX. step() passes only a quote here from OB and KE, so a key is always a string.
bool beginValue(JSON_parser jc, int c) {
    switch (c) {
        case '{':
            jc->state = OB;
            return push(jc, MODE_KEY) && deliver(jc, JSON_T_OBJECT_BEGIN, nullptr);
        case '[':
            jc->state = AR;
            return push(jc, MODE_ARRAY) && deliver(jc, JSON_T_ARRAY_BEGIN, nullptr);
        case '"':
            jc->buffer.clear();
            jc->state = ST;
            return true;
        case 't':
            jc->type = JSON_T_TRUE;
            jc->state = T1;
            return true;
        case 'f':
            jc->type = JSON_T_FALSE;
            jc->state = F1;
            return true;
        case 'n':
            jc->type = JSON_T_NULL;
            jc->state = N1;
            return true;
        default:
            break;
    }
    // The type starts as integer and turns to float at a "." or an exponent. A leading "0" goes to
    // ZE, which takes no further digit, so 012 is rejected, while -12 goes through MI to IT.
    if (c == '-' || isDigit(c)) {
        jc->buffer.clear();
        jc->buffer.push_back(static_cast<char>(c));
        jc->type = JSON_T_INTEGER;
        jc->state = c == '-' ? MI : c == '0' ? ZE : IT;
        return true;
    }
    return false;
}

bool beginComment(JSON_parser jc) {
    if (!jc->allow_comments) {
        return false;
    }
    jc->before_comment_state = jc->state;
    jc->state = C1;
    return true;
}

// A byte after a complete value (or a number ended by it): white space, "," or a closing
// bracket.
bool afterValue(JSON_parser jc, int c) {
    // Set before the byte is examined, so that white space or a comment ends a number for good: in
    // "1 2" the 2 meets OK and is rejected, and beginComment() saves OK rather than IT. The scalar
    // itself stays pending.
    jc->state = OK;
    if (isWhite(c)) {
        return true;
    }
    switch (c) {
        case ',':
            if (!flushScalar(jc)) {
                return false;
            }
            // The comma decides what has to follow: a key in an object, a value in an array.
            // Neither KE nor VA accepts a closing bracket, so "[1,]" is rejected. After the
            // outermost container MODE_DONE is on top and a comma fails.
            if (topMode(jc) == MODE_OBJECT) {
                jc->stack.back() = MODE_KEY;
                jc->state = KE;
                return true;
            }
            if (topMode(jc) == MODE_ARRAY) {
                jc->state = VA;
                return true;
            }
            return false;
        case ']':
            // The flush comes first so that the callback sees the last element before the end of
            // its container.
            return flushScalar(jc) && pop(jc, MODE_ARRAY) && deliver(jc, JSON_T_ARRAY_END, nullptr);
        case '}':
            return flushScalar(jc) && pop(jc, MODE_OBJECT) &&
                   deliver(jc, JSON_T_OBJECT_END, nullptr);
        case '/':
            return beginComment(jc);
        default:
            return false;
    }
}

// Expects a code point that is no surrogate and at most 0x10FFFF, which finishEscape() ensures.
// For 0x20AC the third branch gives 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, which is E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The four hex digits of a \u escape are read: a high surrogate waits for its low half.
bool finishEscape(JSON_parser jc) {
    uint32_t const cp = jc->escape;
    bool const isHigh = cp >= 0xD800 && cp <= 0xDBFF;
    bool const isLow = cp >= 0xDC00 && cp <= 0xDFFF;
    if (jc->utf16_high_surrogate != 0) {
        if (!isLow) {
            return false;
        }
        uint32_t const joined =
            0x10000 + ((jc->utf16_high_surrogate - 0xD800u) << 10) + (cp - 0xDC00);
        jc->utf16_high_surrogate = 0;
        appendUtf8(jc->buffer, joined);
        jc->state = ST;
        return true;
    }
    if (isHigh) {
        jc->utf16_high_surrogate = static_cast<uint16_t>(cp);
        jc->state = D1;
        return true;
    }
    // A low half with no high half before it stands for no character, so the string is rejected.
    if (isLow) {
        return false;
    }
    appendUtf8(jc->buffer, cp);
    jc->state = ST;
    return true;
}

bool endString(JSON_parser jc) {
    JSON_value value{};
    value.vu.str.value = jc->buffer.c_str();
    value.vu.str.length = jc->buffer.size();
    bool ok = false;
    // MODE_KEY on top means the string is a key, as the colon has not yet turned the entry into
    // MODE_OBJECT. Strings are delivered at their closing quote, without waiting for a comma or
    // bracket.
    if (topMode(jc) == MODE_KEY) {
        jc->state = CO;
        ok = deliver(jc, JSON_T_KEY, &value);
    } else {
        jc->state = OK;
        ok = deliver(jc, JSON_T_STRING, &value);
    }
    jc->buffer.clear();
    return ok;
}

bool stringByte(JSON_parser jc, int c) {
    if (c == '"') {
        return endString(jc);
    }
    if (c == '\\') {
        jc->state = ES;
        return true;
    }
    if (c < 0x20) {
        return false;  // raw tab, line feed and carriage return too
    }
    jc->buffer.push_back(static_cast<char>(c));
    return true;
}

bool escapeByte(JSON_parser jc, int c) {
    char out = 0;
    switch (c) {
        case '"':
            out = '"';
            break;
        case '\\':
            out = '\\';
            break;
        case '/':
            out = '/';
            break;
        case 'b':
            out = '\b';
            break;
        case 'f':
            out = '\f';
            break;
        case 'n':
            out = '\n';
            break;
        case 'r':
            out = '\r';
            break;
        case 't':
            out = '\t';
            break;
        case 'u':
            jc->escape = 0;
            jc->state = U1;
            return true;
        default:
            return false;
    }
    jc->buffer.push_back(out);
    jc->state = ST;
    return true;
}

// A byte of a literal: expected is the letter this state wants, next the following state.
bool literalByte(JSON_parser jc, int c, char expected, uint8_t next) {
    // beginValue() has already taken the first letter of a literal. D1 and C1 use this as well,
    // for the backslash of a second escape and the "*" that opens a comment.
    if (c != expected) {
        return false;
    }
    jc->state = next;
    return true;
}

bool step(JSON_parser jc, int c) {
    // This applies inside comments too. Tab, line feed and carriage return pass on to the state;
    // in a string, stringByte() then rejects them.
    if (c < 0x20 && !isWhite(c)) {
        return false;  // control bytes are illegal everywhere
    }
    switch (jc->state) {
        // Only a container can be the outermost value. A number or literal is therefore always
        // followed by at least a closing bracket, and nothing has to be flushed at the end of the
        // input.
        case GO:
            if (isWhite(c))
                return true;
            if (c == '{' || c == '[')
                return beginValue(jc, c);
            if (c == '/')
                return beginComment(jc);
            return false;
        case OK:
            return afterValue(jc, c);
        case OB:
            if (isWhite(c))
                return true;
            if (c == '"')
                return beginValue(jc, c);
            // No key has been read yet, so MODE_KEY is still on top. A brace after a member goes
            // through afterValue() and pops MODE_OBJECT instead.
            if (c == '}') {
                jc->state = OK;
                return pop(jc, MODE_KEY) && deliver(jc, JSON_T_OBJECT_END, nullptr);
            }
            if (c == '/')
                return beginComment(jc);
            return false;
        case KE:
            if (isWhite(c))
                return true;
            if (c == '"')
                return beginValue(jc, c);
            if (c == '/')
                return beginComment(jc);
            return false;
        case CO:
            if (isWhite(c))
                return true;
            if (c == ':' && topMode(jc) == MODE_KEY) {
                jc->stack.back() = MODE_OBJECT;
                jc->state = VA;
                return true;
            }
            if (c == '/')
                return beginComment(jc);
            return false;
        case VA:
            if (isWhite(c))
                return true;
            if (c == '/')
                return beginComment(jc);
            return beginValue(jc, c);
        case AR:
            if (isWhite(c))
                return true;
            if (c == ']') {
                jc->state = OK;
                return pop(jc, MODE_ARRAY) && deliver(jc, JSON_T_ARRAY_END, nullptr);
            }
            if (c == '/')
                return beginComment(jc);
            return beginValue(jc, c);
        case ST:
            return stringByte(jc, c);
        case ES:
            return escapeByte(jc, c);
        case U1:
        case U2:
        case U3:
        case U4: {
            int const v = hexValue(c);
            if (v < 0)
                return false;
            jc->escape = jc->escape * 16 + static_cast<uint32_t>(v);
            if (jc->state != U4) {
                ++jc->state;
                return true;
            }
            return finishEscape(jc);
        }
        case D1:
            return literalByte(jc, c, '\\', D2);
        case D2:
            if (c != 'u')
                return false;
            jc->escape = 0;
            jc->state = U1;
            return true;
        case MI:
            if (c == '0') {
                jc->state = ZE;
            } else if (isDigit(c)) {
                jc->state = IT;
            } else {
                return false;
            }
            jc->buffer.push_back(static_cast<char>(c));
            return true;
        case ZE:
            if (c == '.') {
                jc->buffer.push_back('.');
                jc->type = JSON_T_FLOAT;
                jc->state = FX;
                return true;
            }
            return afterValue(jc, c);
        case IT:
            if (isDigit(c)) {
                jc->buffer.push_back(static_cast<char>(c));
                return true;
            }
            if (c == '.') {
                jc->buffer.push_back('.');
                jc->type = JSON_T_FLOAT;
                jc->state = FX;
                return true;
            }
            if (c == 'e' || c == 'E') {
                jc->buffer.push_back(static_cast<char>(c));
                jc->type = JSON_T_FLOAT;
                jc->state = E1;
                return true;
            }
            return afterValue(jc, c);
        case FX:
        case FR:
            if (isDigit(c)) {
                jc->buffer.push_back(static_cast<char>(c));
                jc->state = FR;
                return true;
            }
            if (c == 'e' || c == 'E') {
                jc->buffer.push_back(static_cast<char>(c));
                jc->state = E1;
                return true;
            }
            return afterValue(jc, c);
        case E1:
            if (c == '+' || c == '-') {
                jc->buffer.push_back(static_cast<char>(c));
                jc->state = E2;
                return true;
            }
            // E1 may take one sign; after that both states demand a digit, so "1e" and "1e+"
            // cannot end a number.
            [[fallthrough]];
        case E2:
            if (!isDigit(c))
                return false;
            jc->buffer.push_back(static_cast<char>(c));
            jc->state = E3;
            return true;
        case E3:
            if (isDigit(c)) {
                jc->buffer.push_back(static_cast<char>(c));
                return true;
            }
            return afterValue(jc, c);
        case T1:
            return literalByte(jc, c, 'r', T2);
        case T2:
            return literalByte(jc, c, 'u', T3);
        case T3:
            return literalByte(jc, c, 'e', OK);
        case F1:
            return literalByte(jc, c, 'a', F2);
        case F2:
            return literalByte(jc, c, 'l', F3);
        case F3:
            return literalByte(jc, c, 's', F4);
        case F4:
            return literalByte(jc, c, 'e', OK);
        case N1:
            return literalByte(jc, c, 'u', N2);
        case N2:
            return literalByte(jc, c, 'l', N3);
        case N3:
            return literalByte(jc, c, 'l', OK);
        case C1:
            return literalByte(jc, c, '*', C2);
        case C2:
            if (c == '*')
                jc->state = C3;
            return true;
        case C3:
            if (c == '/') {
                jc->state = jc->before_comment_state;
            } else if (c != '*') {
                jc->state = C2;
            }
            return true;
        default:
            return false;
    }
}

// The commonest bytes of a reply, taken as step() takes them without its dispatch: the quote
// that opens a key or a string value, the colon after a key, the first digit of a number.
// False: the byte is left to step().
bool fastStep(JSON_parser jc, uint8_t c) {
    // Each branch has to leave the same state, type and buffer as step() would, or
    // JSON_parser_feed() and JSON_parser_char() would disagree on the same input. "0" and "-" are
    // left to step() because they lead to ZE and MI rather than IT.
    switch (jc->state) {
        case OB:
        case KE:
        case VA:
        case AR:
            if (c == '"') {
                jc->buffer.clear();
                jc->state = ST;
                return true;
            }
            if (c >= '1' && c <= '9' && (jc->state == VA || jc->state == AR)) {
                jc->buffer.assign(1, static_cast<char>(c));
                jc->type = JSON_T_INTEGER;
                jc->state = IT;
                return true;
            }
            return false;
        case CO:
            if (c == ':' && topMode(jc) == MODE_KEY) {
                jc->stack.back() = MODE_OBJECT;
                jc->state = VA;
                return true;
            }
            return false;
        default:
            return false;
    }
}

}  // namespace

void init_JSON_config(JSON_config* config) {
    if (config != nullptr) {
        // Zero means no callback, no comments, and floats converted to double; only the depth
        // needs a value of its own.
        memset(config, 0, sizeof(*config));
        config->depth = 127;
    }
}

JSON_parser new_JSON_parser(const JSON_config* config) {
    JSON_config defaults;
    init_JSON_config(&defaults);
    if (config == nullptr) {
        config = &defaults;
    }
    auto* jc = new (std::nothrow) JSON_parser_struct;
    if (jc == nullptr) {
        return nullptr;
    }
    jc->callback = config->callback;
    jc->ctx = config->callback_ctx;
    jc->allow_comments = config->allow_comments != 0;
    jc->handle_floats_manually = config->handle_floats_manually != 0;
    jc->depth = config->depth < 0 ? -1 : config->depth;
    try {
        // Room for common input, so that the buffers seldom grow while parsing. 128 entries cover
        // the default depth of 127. A failed reservation is caught below and becomes a null
        // return.
        jc->stack.reserve(128);
        jc->buffer.reserve(3500);
        jc->stack.push_back(MODE_DONE);
    } catch (const std::bad_alloc&) {
        delete jc;
        return nullptr;
    }
    return jc;
}

void delete_JSON_parser(JSON_parser jc) {
    delete jc;
}

int JSON_parser_char(JSON_parser jc, int next_char) {
    if (jc == nullptr || jc->state == XX) {
        return 0;
    }
    // A byte that arrives as a negative char is brought into 0 to 255: -61 becomes 195.
    int const c = next_char & 0xFF;
    bool ok = false;
    try {
        // Fast path: plain bytes inside a string.
        if (jc->state == ST && c >= 0x20 && c != '"' && c != '\\') {
            jc->buffer.push_back(static_cast<char>(c));
            return 1;
        }
        ok = step(jc, c);
    } catch (const std::bad_alloc&) {
        ok = false;  // the token buffer or the mode stack could not grow
    }
    if (!ok) {
        jc->state = XX;
    }
    return ok ? 1 : 0;
}

size_t JSON_parser_feed(JSON_parser jc, const uint8_t* buf, size_t len) {
    if (jc == nullptr) {
        return 0;
    }
    size_t i = 0;
    try {
        while (i < len && jc->state != XX) {
            if (jc->state == ST) {
                // Runs of plain string bytes go into the token buffer in one step.
                size_t run = i;
                // Stops at a quote, a backslash or a control byte. An empty run falls through, so
                // that step() handles that byte.
                while (run < len && kPlainStringByte[buf[run]]) {
                    ++run;
                }
                if (run != i) {
                    jc->buffer.append(reinterpret_cast<const char*>(buf + i), run - i);
                    i = run;
                    continue;
                }
            }
            // FX, E1 and E2 are left out because their first digit has to go through step() to
            // change the state. The byte that ends a run goes there too, so that afterValue() can
            // finish the number.
            if (jc->state == IT || jc->state == FR || jc->state == E3) {
                // Runs of digits of a number go into the token buffer in one step.
                size_t run = i;
                while (run < len && isDigit(buf[run])) {
                    ++run;
                }
                if (run != i) {
                    jc->buffer.append(reinterpret_cast<const char*>(buf + i), run - i);
                    i = run;
                    continue;
                }
            }
            if (fastStep(jc, buf[i])) {
                ++i;
                continue;
            }
            if (!step(jc, buf[i])) {
                // i still points at the rejected byte, so the returned count covers accepted bytes
                // only. Once the state is XX, later calls return 0.
                jc->state = XX;
                break;
            }
            ++i;
        }
    } catch (const std::bad_alloc&) {
        jc->state = XX;
    }
    return i;
}

int JSON_parser_done(JSON_parser jc) {
    // The state rules out an open comment and, since parsing starts in GO, empty input. The single
    // MODE_DONE entry shows that each container was closed.
    return jc != nullptr && jc->state == OK && jc->stack.size() == 1 && jc->stack[0] == MODE_DONE;
}

int JSON_parser_is_legal_white_space_string(const char* s) {
    if (s == nullptr) {
        return 0;
    }
    // An empty string gives 1, a null pointer 0.
    for (; *s != '\0'; ++s) {
        if (!isWhite(static_cast<unsigned char>(*s))) {
            return 0;
        }
    }
    return 1;
}
