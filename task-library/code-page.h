#pragma once
// Text between code pages (glibc's iconv) and the decoding of JSON-style Unicode escapes.
#include <stddef.h>

#ifdef __cplusplus
#include <string>

// Appends the UTF-8 bytes of code point cp (at most U+10FFFF) to out.
void UTF8_Append(std::string& out, unsigned cp);

// Rewrites text in place: each "\u" with four hexadecimal digits becomes the UTF-8 bytes of
// that code point (a surrogate pair of two such escapes becomes one code point), each other
// backslash escape the character after the backslash. A lone surrogate, a pair cut short or an
// escape with fewer than four characters left becomes U+FFFD; a trailing backslash stays.
void UTF8_From_UTF16BE(std::string& text);

extern "C" {
#endif

// Converts input_length bytes of input from from_code to to_code into output, which is first
// cleared to zeros and always ends with a NUL. Returns iconv's count of irreversible
// conversions, or -1 when the conversion cannot be opened or fails (output left cleared).
int Code_Convert(const char* from_code, const char* to_code, const char* input, size_t input_length,
                 char* output, size_t output_size);

#ifdef __cplusplus
}
#endif
