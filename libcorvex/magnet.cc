#include "libcorvex/magnet.h"

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "libcorvex/bencode.h"
#include "libcorvex/utils.h"

/***
****  Info-hash text
***/

// The 5-bit value of an RFC 4648 base32 character in either case, or -1.
static int cx_base32Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= '2' && c <= '7')
        return c - '2' + 26;
    return -1;
}

// Packs the 5-bit values of the accepted characters, most significant bit first, until the 20
// bytes are full; other characters are skipped.
static void cx_base32ToSha1(uint8_t* out, std::string_view text) {
    memset(out, 0, 20);
    size_t bit = 0;
    for (const char c : text) {
        const int value = cx_base32Value(c);
        if (value < 0)
            continue;
        for (int i = 4; i >= 0 && bit < 160; --i, ++bit)
            if ((value >> i) & 1)
                out[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        if (bit >= 160)
            break;
    }
}

static bool cx_isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

template <typename Pred>
static bool cx_allOf(std::string_view text, Pred pred) {
    for (const char c : text)
        if (!pred(c))
            return false;
    return true;
}

// Reads the hash of an "urn:btih:" value: 40 hexadecimal digits or 32 base32 characters, every
// one of them valid. Anything else is not a hash.
static bool cx_parseHashText(std::string_view text, uint8_t* hash) {
    if (text.size() == 40 && cx_allOf(text, cx_isHexDigit)) {
        const std::string copy(text);
        cx_hex_to_sha1(hash, copy.c_str());
        return true;
    }
    if (text.size() == 32 && cx_allOf(text, [](char c) { return cx_base32Value(c) >= 0; })) {
        cx_base32ToSha1(hash, text);
        return true;
    }
    return false;
}

/***
****  Parse
***/

// A key "tr." followed by the digits of a positive integer.
static bool cx_isNumberedTrackerKey(std::string_view key) {
    if (key.size() <= 3 || key.substr(0, 3) != "tr.")
        return false;
    const std::string_view digits = key.substr(3);
    return cx_allOf(digits, [](char c) { return c >= '0' && c <= '9'; }) &&
           digits.find_first_not_of('0') != std::string_view::npos;
}

// The value with its percent escapes decoded, in a new string ("+" stays as it is).
static char* cx_unescape(std::string_view value) {
    if (value.size() > INT_MAX)
        return nullptr;
    return cx_http_unescape(value.data(), static_cast<int>(value.size()));
}

// Appends the decoded value to a capped list of strings.
static void cx_addCapped(char*** list, int* count, int cap, std::string_view value) {
    if (*count >= cap)
        return;
    char* decoded = cx_unescape(value);
    if (decoded == nullptr)
        return;
    if (*list == nullptr)
        *list = cx_new0(char*, cap);
    if (*list == nullptr) {
        cx_free(decoded);
        return;
    }
    (*list)[(*count)++] = decoded;
}

static void cx_magnetTakeParam(cx_magnet_info* info, std::string_view key, std::string_view value,
                               bool* haveHash) {
    static constexpr std::string_view kBtih = "urn:btih:";
    if (key == "xt") {
        if (value.substr(0, kBtih.size()) == kBtih &&
            cx_parseHashText(value.substr(kBtih.size()), info->hash))
            *haveHash = true;
    } else if (key == "dn") {
        if (!value.empty()) {
            if (char* name = cx_unescape(value)) {
                cx_free(info->displayName);
                info->displayName = name;
            }
        }
    } else if (key == "tr" || cx_isNumberedTrackerKey(key)) {
        if (!value.empty())
            cx_addCapped(&info->trackers, &info->trackerCount, MAX_TRACKERS, value);
    } else if (key == "ws") {
        cx_addCapped(&info->webseeds, &info->webseedCount, MAX_WEBSEEDS, value);
    }
}

cx_magnet_info* cx_magnetParse(const char* uri) {
    static constexpr std::string_view kPrefix = "magnet:?";
    if (uri == nullptr || strncmp(uri, kPrefix.data(), kPrefix.size()) != 0)
        return nullptr;
    cx_magnet_info* info = cx_new0(cx_magnet_info, 1);
    if (info == nullptr)
        return nullptr;

    bool haveHash = false;
    std::string_view rest(uri + kPrefix.size());
    while (!rest.empty()) {
        // A parameter ends at the next "&"; its key ends at the first "=" inside it.
        const size_t amp = rest.find('&');
        const std::string_view param = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const size_t eq = param.find('=');
        if (eq == std::string_view::npos)
            continue;  // no value: nothing to take
        cx_magnetTakeParam(info, param.substr(0, eq), param.substr(eq + 1), &haveHash);
    }

    if (!haveHash) {
        cx_magnetFree(info);
        return nullptr;
    }
    return info;
}

void cx_magnetFree(cx_magnet_info* info) {
    if (info == nullptr)
        return;
    for (int i = 0; i < info->trackerCount; ++i)
        cx_free(info->trackers[i]);
    cx_free(info->trackers);
    for (int i = 0; i < info->webseedCount; ++i)
        cx_free(info->webseeds[i]);
    cx_free(info->webseeds);
    cx_free(info->displayName);
    cx_free(info);
}

/***
****  Metainfo
***/

void cx_magnetCreateMetainfo(const cx_magnet_info* info, cx_benc* top) {
    cx_bencInitDict(top, 4);

    if (info->trackerCount == 1) {
        cx_bencDictAddStr(top, "announce", info->trackers[0]);
    } else {
        // Each tracker is a tier of its own.
        cx_benc* tiers = cx_bencDictAddList(top, "announce-list", info->trackerCount);
        for (int i = 0; tiers != nullptr && i < info->trackerCount; ++i)
            if (cx_benc* tier = cx_bencListAddList(tiers, 1))
                cx_bencListAddStr(tier, info->trackers[i]);
    }

    if (info->webseedCount > 0) {
        cx_benc* urls = cx_bencDictAddList(top, "url-list", info->webseedCount);
        for (int i = 0; urls != nullptr && i < info->webseedCount; ++i)
            cx_bencListAddStr(urls, info->webseeds[i]);
    }

    cx_benc* magnetInfo = cx_bencDictAddDict(top, "magnet-info", 2);
    if (magnetInfo != nullptr) {
        cx_bencDictAddRaw(magnetInfo, "info_hash", info->hash, sizeof info->hash);
        if (info->displayName != nullptr)
            cx_bencDictAddStr(magnetInfo, "display-name", info->displayName);
    }
}
