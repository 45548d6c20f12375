// Conversion between UTF-8, UTF-16 and UTF-32, and UTF-8 validation. Only well-formed UTF-8
// (at most 4 bytes, no overlong forms, no surrogates, nothing above U+10FFFF) is legal.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef uint32_t UTF32;
typedef uint16_t UTF16;
typedef uint8_t UTF8;

typedef enum {
    conversionOK = 0,     // everything converted
    sourceExhausted = 1,  // a sequence or surrogate pair is cut off by the end of the source
    targetExhausted = 2,  // no room; the source is left at the unconverted character
    sourceIllegal = 3,    // an illegal sequence or code point
} ConversionResult;

typedef enum { strictConversion = 0, lenientConversion = 1 } ConversionFlags;

ConversionResult ConvertUTF8toUTF16(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF16** targetStart, UTF16* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF16toUTF8(const UTF16** sourceStart, const UTF16* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF8toUTF32(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF32** targetStart, UTF32* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF32toUTF8(const UTF32** sourceStart, const UTF32* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF16toUTF32(const UTF16** sourceStart, const UTF16* sourceEnd,
                                     UTF32** targetStart, UTF32* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF32toUTF16(const UTF32** sourceStart, const UTF32* sourceEnd,
                                     UTF16** targetStart, UTF16* targetEnd, ConversionFlags flags);

// True for an empty range, else when [source, sourceEnd) holds legal sequences only.
bool isLegalUTF8Sequence(const UTF8* source, const UTF8* sourceEnd);

// Whether the first max_len bytes of str (max_len < 0: up to its NUL) are legal UTF-8. *end
// (when end is non-NULL) receives the first byte of the first bad sequence, or the end.
bool cx_utf8_validate(const char* str, int max_len, const char** end);

}  // extern "C"
