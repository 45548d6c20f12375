#include "task-library/code-page.h"

#include <errno.h>
#include <iconv.h>
#include <string.h>

#include <algorithm>

#include "nas/text.h"

void UTF8_Append(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // For example 0x20AC gives E2 82 AC: the top 4 bits, then two groups of 6.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

constexpr unsigned kReplacement = 0xFFFD;

// The four characters at pos as a 16-bit unit; false when fewer than four are left.
bool Read_Unit(const std::string& text, size_t pos, unsigned& unit) {
    // The size is tested first because the subtraction is unsigned and would wrap for a text
    // shorter than four.
    if (text.size() < 4 || pos > text.size() - 4)
        return false;
    unit = 0;
    for (size_t i = 0; i < 4; ++i)
        // Other characters count as 0.
        unit = unit * 16 + static_cast<unsigned>(std::max(0, Nas_Hex_Value(text[pos + i])));
    return true;
}

bool Is_High_Surrogate(unsigned unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool Is_Low_Surrogate(unsigned unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Decodes the "\u" escape whose digits start at pos; returns the position after what it used.
size_t Decode_Unicode_Escape(const std::string& text, size_t pos, std::string& out) {
    unsigned unit = 0;
    if (!Read_Unit(text, pos, unit)) {
        UTF8_Append(out, kReplacement);
        // Ends the caller's loop, so the one to three characters left over are dropped with the
        // escape.
        return text.size();
    }
    pos += 4;
    if (Is_Low_Surrogate(unit)) {
        UTF8_Append(out, kReplacement);
        return pos;
    }
    if (!Is_High_Surrogate(unit)) {
        UTF8_Append(out, unit);
        return pos;
    }
    unsigned low = 0;
    if (pos + 1 < text.size() && text[pos] == '\\' && text[pos + 1] == 'u' &&
        Read_Unit(text, pos + 2, low) && Is_Low_Surrogate(low)) {
        // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The 6 skipped below are
        // the second escape's backslash, "u" and four digits.
        UTF8_Append(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return pos + 6;
    }
    // The pair is broken: what follows is decoded on its own.
    UTF8_Append(out, kReplacement);
    return pos;
}

}  // namespace

void UTF8_From_UTF16BE(std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c != '\\' || pos + 1 == text.size()) {
            out += c;
            ++pos;
        } else if (text[pos + 1] == 'u') {
            pos = Decode_Unicode_Escape(text, pos + 2, out);
        } else {
            // No control characters are made here: "\n" becomes the letter n.
            out += text[pos + 1];
            pos += 2;
        }
    }
    text.swap(out);
}

int Code_Convert(const char* from_code, const char* to_code, const char* input, size_t input_length,
                 char* output, size_t output_size) {
    if (output == nullptr || output_size == 0)
        return -1;
    // Cleared before the other arguments are checked, so those failures also leave an empty text.
    memset(output, 0, output_size);
    if (from_code == nullptr || to_code == nullptr || (input == nullptr && input_length > 0))
        return -1;
    iconv_t cd = iconv_open(to_code, from_code);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return -1;
    char* in = const_cast<char*>(input);
    size_t in_left = input_length;
    char* out = output;
    size_t out_left = output_size - 1;  // the last byte stays the end of the text
    // A full output buffer or an invalid or incomplete input sequence also returns -1 here. The
    // call advances out and out_left, so the closing sequence lands right after the text.
    size_t rc = iconv(cd, &in, &in_left, &out, &out_left);
    // The closing shift sequence of a stateful code page.
    if (rc != static_cast<size_t>(-1) &&
        iconv(cd, nullptr, nullptr, &out, &out_left) == static_cast<size_t>(-1))
        rc = static_cast<size_t>(-1);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) {
        memset(output, 0, output_size);
        return -1;
    }
    return rc > static_cast<size_t>(__INT_MAX__) ? __INT_MAX__ : static_cast<int>(rc);
}
