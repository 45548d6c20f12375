/*
 * Turns a link as a user pastes it into a plain URL, then decides whether that URL may become a
 * task. A wrapped link goes through three steps: DL_URL_Filter cuts out its Base64 run, the run is
 * decoded, and the markers of its form are stripped. A link that is no wrapped form passes through
 * unchanged, and one that cannot be unpacked becomes "", which the later check refuses because it
 * has no scheme.
 */
#include "web-api/download-link.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "nas/cgi-codec.h"
#include "task-library/code-page.h"
#include "task-library/download-name.h"

namespace {

bool Has_Prefix(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

int Base64_Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return 0;  // "=" and anything outside the alphabet
}

// The Base64 run after the prefix, decoded (by the strict decoder, else by Base64_Bin).
std::string Decode_Run(const std::string& link, size_t prefix_len) {
    char* run = nullptr;
    // The copy in run still begins with the prefix, so the Base64 text starts prefix_len
    // characters in. It is malloc'd, hence the free once text has its own copy.
    if (DL_URL_Filter(link.c_str(), static_cast<int>(prefix_len), &run) != 0)
        return "";
    const std::string text = run + prefix_len;
    free(run);
    std::string decoded;
    if (Base64_Decode(text, &decoded) == 0)
        return decoded;
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
    const int n = Base64_Bin(text.data(), static_cast<int>(text.size()), bytes.data());
    return std::string(bytes.begin(), bytes.begin() + n);
}

// A Thunder link's text: "AA" + URL + "ZZ", in the gb2312 code page.
std::string Thunder_Url(const std::string& decoded) {
    std::string text = decoded;
    std::vector<char> converted(decoded.size() * 4 + 1);
    // When the conversion fails, text keeps the decoded bytes as they are, which is enough for a
    // URL in plain ASCII.
    if (Code_Convert("gb2312", "utf-8", decoded.data(), decoded.size(), converted.data(),
                     converted.size()) >= 0)
        text = converted.data();
    if (text.size() < 4 || text.compare(0, 2, "AA") != 0)
        return "";
    return text.substr(2, text.size() - 4);
}

// A Flashget link's text: "[FLASHGET]" + URL + "[FLASHGET]".
std::string Flashget_Url(const std::string& decoded) {
    // Each tag has 10 characters; the minimum of 20 keeps the length below from wrapping.
    if (decoded.size() < 20 || decoded.compare(0, 10, "[FLASHGET]") != 0)
        return "";
    return decoded.substr(10, decoded.size() - 20);
}

// "ed2k://|file|name|size|hash|s=URL|...": the source URL, or "" without one.
std::string Ed2k_Url(const std::string& text) {
    static const char kPrefix[] = "ed2k://|file|";
    std::vector<std::string> fields;
    size_t begin = sizeof kPrefix - 1;
    while (fields.size() < 4) {
        const size_t bar = text.find('|', begin);
        fields.push_back(text.substr(begin, bar == std::string::npos ? bar : bar - begin));
        if (bar == std::string::npos)
            break;
        begin = bar + 1;
    }
    if (fields.size() < 4 || strncasecmp(fields[3].c_str(), "s=", 2) != 0)
        return "";
    return fields[3].substr(2);
}

}  // namespace

int DL_URL_Filter(const char* text, int prefix_len, char** out) {
    if (text == nullptr || out == nullptr || prefix_len < 0)
        return -1;
    const size_t length = strlen(text);
    // A prefix longer than the text is clamped to its end, so the scan never starts past the
    // terminator.
    size_t end =
        static_cast<size_t>(prefix_len) < length ? static_cast<size_t>(prefix_len) : length;
    while (end < length && (isalnum(static_cast<unsigned char>(text[end])) || text[end] == '+' ||
                            text[end] == '/' || text[end] == '='))
        ++end;
    *out = strndup(text, end);
    return *out != nullptr ? 0 : -1;
}

int Base64_Bin(const char* text, int length, unsigned char* out) {
    if (text == nullptr || out == nullptr || length <= 0)
        return 0;
    int n = 0;
    for (int i = 0; i < length; i += 4) {
        unsigned value = 0;
        for (int j = 0; j < 4; ++j)
            value =
                value << 6 | static_cast<unsigned>(i + j < length ? Base64_Value(text[i + j]) : 0);
        out[n++] = static_cast<unsigned char>(value >> 16);
        out[n++] = static_cast<unsigned char>(value >> 8);
        out[n++] = static_cast<unsigned char>(value);
    }
    // A short last group was written as three bytes, so the surplus comes off: "QUE" has remainder
    // 3, and 3 - (4 - 3) leaves the two bytes "AA".
    const int remainder = length % 4;
    return remainder == 0 ? n : n - (4 - remainder);
}

std::string Download_Link_Url(const std::string& link) {
    std::string url = link;
    if (Has_Prefix(link, "Thunder://"))
        url = Thunder_Url(Decode_Run(link, strlen("Thunder://")));
    else if (Has_Prefix(link, "Flashget://"))
        url = Flashget_Url(Decode_Run(link, strlen("Flashget://")));
    else if (Has_Prefix(link, "qqdl://"))
        url = Decode_Run(link, strlen("qqdl://"));
    // Tested on the unpacked text, so an ed2k link wrapped in another form is resolved too.
    if (Has_Prefix(url, "ed2k://|file|"))
        url = Ed2k_Url(url);
    return url;
}

bool Download_Url_Usable(const std::string& url) {
    // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and
    // count as control characters.
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    if (!Has_Prefix(url, "http://") && !Has_Prefix(url, "https://") && !Has_Prefix(url, "ftp://") &&
        !Has_Prefix(url, "ftps://"))
        return false;
    _T_URI_INFO_* info = Get_Url_Info(url.c_str());
    // The name is unescaped first, so the check sees the characters that the escapes stand for.
    // The result is worked out before info is freed.
    const bool named =
        !info->host.empty() && !Download_Safe_Name(Download_Unescape(info->file_name)).empty();
    Uri_Info_Free(info);
    return named;
}
