// Conversion between the Unicode encoding forms and UTF-8 validation.
#include "libcorvex/ConvertUTF.h"

#include <cstring>

namespace {

// Converts text between UTF-8, UTF-16 and UTF-32 and validates UTF-8. Most conversions run through
// one loop that pairs a reader, which yields a single code point, with a writer, which stores it
// whole or not at all; the two from UTF-32 have loops of their own. Callers pass pointers to their
// positions, which are moved past what was consumed and written, so a conversion stopped for lack
// of room can be resumed. Validation shares the legality check used by the UTF-8 reader.
constexpr UTF32 kReplacementChar = 0xFFFD;
constexpr UTF32 kMaxBmp = 0xFFFF;
constexpr UTF32 kMaxUtf16 = 0x10FFFF;
constexpr UTF32 kSurHighStart = 0xD800;
constexpr UTF32 kSurHighEnd = 0xDBFF;
constexpr UTF32 kSurLowStart = 0xDC00;
constexpr UTF32 kSurLowEnd = 0xDFFF;
// A surrogate pair carries 20 bits, ten in each half, counted from kHalfBase.
constexpr int kHalfShift = 10;
constexpr UTF32 kHalfBase = 0x10000;
constexpr UTF32 kHalfMask = 0x3FF;

// Length of a sequence by its lead byte (5 and 6 are never legal).
int trailingBytes(UTF8 lead) {
    // Stray continuation bytes (0x80 to 0xBF) also give 0 here; isLegalUTF8 refuses them as leads.
    if (lead < 0xC0)
        return 0;
    if (lead < 0xE0)
        return 1;
    if (lead < 0xF0)
        return 2;
    if (lead < 0xF8)
        return 3;
    if (lead < 0xFC)
        return 4;
    return 5;
}

// Indexed by the number of trailing bytes: the sum of the lead and continuation marker bits that
// decode leaves in its total.
constexpr UTF32 kOffsetsFromUTF8[6] = {0x00000000UL, 0x00003080UL, 0x000E2080UL,
                                       0x03C82080UL, 0xFA082080UL, 0x82082080UL};
// Indexed by the total byte count; entry 1 is zero, so ASCII passes through encode unchanged.
constexpr UTF8 kFirstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

// Whether the length bytes at source form one well-formed sequence.
bool isLegalUTF8(const UTF8* source, int length) {
    if (length < 1 || length > 4) {
        return false;
    }
    UTF8 const lead = source[0];
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and leads above 0xF4 would exceed
    // U+10FFFF.
    if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4) {
        return false;
    }
    for (int i = 1; i < length; ++i) {
        if (source[i] < 0x80 || source[i] > 0xBF) {
            return false;
        }
    }
    if (length >= 2) {
        UTF8 const second = source[1];
        // For four leads the second byte has a narrower range than 0x80 to 0xBF. After 0xE0 and
        // 0xF0 the lower bound bars overlong forms; after 0xED the upper bound bars surrogates (ED
        // A0 80 would be U+D800); after 0xF4 it bars values above U+10FFFF.
        switch (lead) {
            case 0xE0:
                if (second < 0xA0)
                    return false;
                break;
            case 0xED:
                if (second > 0x9F)
                    return false;
                break;
            case 0xF0:
                if (second < 0x90)
                    return false;
                break;
            case 0xF4:
                if (second > 0x8F)
                    return false;
                break;
            default:
                break;
        }
    }
    return true;
}

// Decodes one legal sequence of extra + 1 bytes.
UTF32 decode(const UTF8* source, int extra) {
    // Marker bits are added in with the payload and removed by one subtraction at the end. For C3
    // A9: (0xC3 << 6) + 0xA9 = 0x3169, less 0x3080 gives 0xE9. The sequence must already be legal,
    // which also keeps extra within 0 to 3.
    UTF32 ch = 0;
    for (int i = 0; i <= extra; ++i) {
        ch = (ch << 6) + source[i];
    }
    return ch - kOffsetsFromUTF8[extra];
}

// Encodes ch (at most U+10FFFF) into target, which has room for bytes bytes.
int utf8Length(UTF32 ch) {
    if (ch < 0x80)
        return 1;
    if (ch < 0x800)
        return 2;
    if (ch < 0x10000)
        return 3;
    return 4;
}

// Fills the bytes from last to first, taking six bits each time, and leaves the remaining high
// bits for the lead. U+20AC in three bytes gives AC, then 82, then 2 | 0xE0 = E2. The bytes
// argument must come from utf8Length for the same ch.
void encode(UTF32 ch, int bytes, UTF8* target) {
    for (int i = bytes - 1; i > 0; --i) {
        target[i] = static_cast<UTF8>((ch | 0x80) & 0xBF);
        ch >>= 6;
    }
    target[0] = static_cast<UTF8>(ch | kFirstByteMark[bytes]);
}

bool isSurrogate(UTF32 ch) {
    // The high and low ranges adjoin, so one comparison covers both.
    return ch >= kSurHighStart && ch <= kSurLowEnd;
}

// Reads one UTF-16 character (joining a surrogate pair); 0 on success, else a result code.
ConversionResult readUTF16(const UTF16** source, const UTF16* sourceEnd, ConversionFlags flags,
                           UTF32* ch) {
    const UTF16* s = *source;
    // Needs at least one unit before sourceEnd; the loop in convertChars ensures it.
    UTF32 c = *s++;
    if (c >= kSurHighStart && c <= kSurHighEnd) {
        // A high surrogate at the very end is reported as exhausted even in lenient mode, and is
        // left unread so that the caller can supply its other half.
        if (s >= sourceEnd) {
            return sourceExhausted;
        }
        UTF32 const c2 = *s;
        if (c2 >= kSurLowStart && c2 <= kSurLowEnd) {
            // For D83D DE00: (0x3D << 10) + 0x200 + 0x10000 = 0x1F600.
            c = ((c - kSurHighStart) << kHalfShift) + (c2 - kSurLowStart) + kHalfBase;
            ++s;
        } else if (flags == strictConversion) {
            // In lenient mode an unpaired surrogate is instead passed on as its own value, and the
            // unit after it is left for the next read.
            return sourceIllegal;
        }
    } else if (flags == strictConversion && c >= kSurLowStart && c <= kSurLowEnd) {
        return sourceIllegal;
    }
    *source = s;
    *ch = c;
    return conversionOK;
}

// Reads one UTF-8 sequence; 0 on success, else a result code with *source unchanged.
ConversionResult readUTF8(const UTF8** source, const UTF8* sourceEnd, UTF32* ch) {
    const UTF8* s = *source;
    int const extra = trailingBytes(*s);
    // Must come before the legality check, which reads every byte of the sequence. E2 82 at the
    // end of the source has extra = 2 and two bytes left, so it is exhausted, not illegal.
    if (extra >= sourceEnd - s) {
        return sourceExhausted;
    }
    if (!isLegalUTF8(s, extra + 1)) {
        return sourceIllegal;
    }
    *ch = decode(s, extra);
    *source = s + extra + 1;
    return conversionOK;
}

bool writeUTF32(UTF32 ch, UTF32** target, UTF32* targetEnd) {
    if (*target >= targetEnd) {
        return false;
    }
    *(*target)++ = ch;
    return true;
}

bool writeUTF16(UTF32 ch, UTF16** target, UTF16* targetEnd) {
    if (ch <= kMaxBmp) {
        if (*target >= targetEnd) {
            return false;
        }
        *(*target)++ = static_cast<UTF16>(ch);
        return true;
    }
    // Both halves must fit, so a pair is never split across two calls.
    if (targetEnd - *target < 2) {
        return false;
    }
    // For U+1F600 the remainder is 0xF600, giving 0x3D + 0xD800 = D83D and 0x200 + 0xDC00 = DE00.
    ch -= kHalfBase;
    *(*target)++ = static_cast<UTF16>((ch >> kHalfShift) + kSurHighStart);
    *(*target)++ = static_cast<UTF16>((ch & kHalfMask) + kSurLowStart);
    return true;
}

bool writeUTF8(UTF32 ch, UTF8** target, UTF8* targetEnd) {
    // The size is known before anything is stored, so a full target never receives part of a
    // sequence.
    int const bytes = utf8Length(ch);
    if (targetEnd - *target < bytes) {
        return false;
    }
    encode(ch, bytes, *target);
    *target += bytes;
    return true;
}

// Reads characters with read and writes them with write until the source ends, a character
// cannot be read, or the target has no room (the source then stays at that character).
template <typename From, typename To, typename Read, typename Write>
ConversionResult convertChars(const From** sourceStart, const From* sourceEnd, To** targetStart,
                              To* targetEnd, Read read, Write write) {
    ConversionResult result = conversionOK;
    const From* source = *sourceStart;
    To* target = *targetStart;
    while (source < sourceEnd) {
        const From* const oldSource = source;
        UTF32 ch = 0;
        result = read(&source, sourceEnd, &ch);
        if (result != conversionOK) {
            break;
        }
        if (!write(ch, &target, targetEnd)) {
            // The reader has already moved on; stepping back lets the same character be read again
            // once there is room.
            source = oldSource;
            result = targetExhausted;
            break;
        }
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

}  // namespace

ConversionResult ConvertUTF16toUTF32(const UTF16** sourceStart, const UTF16* sourceEnd,
                                     UTF32** targetStart, UTF32* targetEnd, ConversionFlags flags) {
    auto const read = [flags](const UTF16** s, const UTF16* end, UTF32* ch) {
        return readUTF16(s, end, flags, ch);
    };
    return convertChars(sourceStart, sourceEnd, targetStart, targetEnd, read, writeUTF32);
}

ConversionResult ConvertUTF32toUTF16(const UTF32** sourceStart, const UTF32* sourceEnd,
                                     UTF16** targetStart, UTF16* targetEnd, ConversionFlags flags) {
    ConversionResult result = conversionOK;
    const UTF32* source = *sourceStart;
    UTF16* target = *targetStart;
    while (source < sourceEnd) {
        // Tested before a value is taken, so nothing has to be put back here.
        if (target >= targetEnd) {
            result = targetExhausted;
            break;
        }
        UTF32 ch = *source++;
        if (ch <= kMaxBmp) {
            if (isSurrogate(ch)) {
                if (flags == strictConversion) {
                    // Leaves the source on the offending surrogate, while lenient mode writes
                    // U+FFFD in its place and goes on.
                    --source;
                    result = sourceIllegal;
                    break;
                }
                *target++ = kReplacementChar;
            } else {
                *target++ = static_cast<UTF16>(ch);
            }
        } else if (ch > kMaxUtf16) {
            if (flags == strictConversion) {
                // Unlike a surrogate, this does not end the loop: later values are still
                // converted, and the result keeps the error unless a later stop replaces it.
                result = sourceIllegal;  // skipped
            } else {
                *target++ = kReplacementChar;
            }
        } else {
            // A value above U+FFFF needs two units; with only one free it is put back and nothing
            // is written.
            if (target + 1 >= targetEnd) {
                --source;
                result = targetExhausted;
                break;
            }
            ch -= kHalfBase;
            *target++ = static_cast<UTF16>((ch >> kHalfShift) + kSurHighStart);
            *target++ = static_cast<UTF16>((ch & kHalfMask) + kSurLowStart);
        }
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

ConversionResult ConvertUTF16toUTF8(const UTF16** sourceStart, const UTF16* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags) {
    auto const read = [flags](const UTF16** s, const UTF16* end, UTF32* ch) {
        return readUTF16(s, end, flags, ch);
    };
    return convertChars(sourceStart, sourceEnd, targetStart, targetEnd, read, writeUTF8);
}

ConversionResult ConvertUTF32toUTF8(const UTF32** sourceStart, const UTF32* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags) {
    ConversionResult result = conversionOK;
    const UTF32* source = *sourceStart;
    UTF8* target = *targetStart;
    while (source < sourceEnd) {
        UTF32 ch = *source++;
        // In lenient mode a surrogate is not replaced but encoded as an ordinary three-byte value.
        if (flags == strictConversion && isSurrogate(ch)) {
            --source;
            result = sourceIllegal;
            break;
        }
        // Applies under either flag: 0x110000 is written as EF BF BD and conversion goes on, with
        // sourceIllegal returned at the end unless a later stop sets another code.
        if (ch > kMaxUtf16) {
            ch = kReplacementChar;
            result = sourceIllegal;
        }
        int const bytes = utf8Length(ch);
        if (targetEnd - target < bytes) {
            --source;
            result = targetExhausted;
            break;
        }
        encode(ch, bytes, target);
        target += bytes;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

ConversionResult ConvertUTF8toUTF32(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF32** targetStart, UTF32* targetEnd, ConversionFlags) {
    // A legal sequence never decodes to a surrogate, so strict and lenient agree.
    return convertChars(sourceStart, sourceEnd, targetStart, targetEnd, readUTF8, writeUTF32);
}

ConversionResult ConvertUTF8toUTF16(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF16** targetStart, UTF16* targetEnd, ConversionFlags) {
    return convertChars(sourceStart, sourceEnd, targetStart, targetEnd, readUTF8, writeUTF16);
}

// An empty range counts as legal.
bool isLegalUTF8Sequence(const UTF8* source, const UTF8* sourceEnd) {
    while (source < sourceEnd) {
        int const length = trailingBytes(*source) + 1;
        // The length test comes first so that isLegalUTF8 cannot read beyond sourceEnd.
        if (length > sourceEnd - source || !isLegalUTF8(source, length)) {
            return false;
        }
        source += length;
    }
    return true;
}

bool cx_utf8_validate(const char* str, int max_len, const char** end) {
    // Handled before the null test, so a null string of length zero is valid.
    if (max_len == 0) {
        if (end != nullptr) {
            *end = str;
        }
        return true;
    }
    if (str == nullptr) {
        // *end is left untouched on this path.
        return false;
    }
    // A negative max_len means a NUL-terminated string; with an explicit length, a NUL inside the
    // range is just another ASCII byte.
    size_t const len = max_len < 0 ? strlen(str) : static_cast<size_t>(max_len);
    auto const* p = reinterpret_cast<const UTF8*>(str);
    auto const* const stop = p + len;
    bool ok = true;
    while (p < stop) {
        if (*p < 0x80) {
            ++p;  // the common case
            continue;
        }
        int const length = trailingBytes(*p) + 1;
        if (length > stop - p || !isLegalUTF8(p, length)) {
            ok = false;
            break;
        }
        p += length;
    }
    // Points at the start of the first bad sequence, or at the end of the input if all is valid.
    // For 41 C3 28 it is str + 1, because 0x28 cannot follow C3.
    if (end != nullptr) {
        *end = reinterpret_cast<const char*>(p);
    }
    return ok;
}
