#include "libcorvex/clients.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kPeerIdLen = 20;
// The buffer the peer manager and the handshake's log pass.
constexpr size_t kCallerBufLen = 128;
// What real clients put after their prefix: random bytes.
constexpr char kFiller[] = "Zq8#Lm2pWx9Tb4Rk7Yv1";

// A 20-byte id in a heap block of exactly that size, so that a read past its end is caught.
// Shorter text is completed with the filler, or with NUL bytes when pad is '\0'.
std::unique_ptr<uint8_t[]> makeId(const std::string& text, bool zeroPadded = false) {
    auto id = std::make_unique<uint8_t[]>(kPeerIdLen);
    for (size_t i = 0; i < kPeerIdLen; ++i) {
        const char c = i < text.size() ? text[i] : zeroPadded ? '\0' : kFiller[i];
        id[i] = static_cast<uint8_t>(c);
    }
    return id;
}

// The name written into a buffer of exactly buflen bytes; "<unterminated>" when the result has
// no NUL inside the buffer.
std::string nameIn(const uint8_t* id, size_t buflen) {
    auto buf = std::make_unique<char[]>(buflen);
    memset(buf.get(), '*', buflen);
    cx_clientForId(buf.get(), buflen, id);
    if (memchr(buf.get(), '\0', buflen) == nullptr)
        return "<unterminated>";
    return buf.get();
}

struct Case {
    std::string id;
    std::string name;
    bool zeroPadded = false;
};

// A case whose id ends after text: the rest of the 20 bytes are NUL.
Case shortId(std::string text, std::string name) {
    return Case{std::move(text), std::move(name), true};
}

const std::vector<Case>& cases() {
    using namespace std::string_literals;
    static const std::vector<Case> table = {
        // This library: "-CX" with its three version forms.
        {"-CX2610-", "Corvex 2.61"},
        {"-CX261Z-", "Corvex 2.61+"},
        {"-CX261X-", "Corvex 2.61+"},
        {"-CX1090-", "Corvex 1.09"},
        {"-CX0005-", "Corvex 0.5"},
        {"-CX0012-", "Corvex 0.12"},
        // Azureus style, µTorrent and its relatives.
        {"-UT2210-", "µTorrent 2.2.1"},
        {"-UT220B-", "µTorrent 2.2.0 (Beta)"},
        {"-UM1830-", "µTorrent Mac 1.8.3"},
        {"-UE300d-", "µTorrent Embedded 3.0.0 (Debug)"},
        {"-UT300Z-", "µTorrent 3.0.0 (Dev)"},
        {"-UT1710B", "µTorrent 1.7.10 (Beta)"},  // no dash at byte 7: two-digit patch
        {"-AZ4500-", "Vuze 4.5.0.0"},
        {"-AZ3100-", "Vuze 3.1.0.0"},
        {"-AZ3004-", "Azureus 3.0.0.4"},
        {"-AZ2504-", "Azureus 2.5.0.4"},
        {"-KT22D1-", "KTorrent 2.2 Dev 1"},
        {"-KT11R2-", "KTorrent 1.1 RC 2"},
        {"-KT4130-", "KTorrent 4.1.3"},
        {"-DE13F0-", "Deluge 1.3.15.0"},
        {"-bk1234-", "BitKitten (libtorrent) 1.2.3.4"},
        {"-S~0100-", "Shareaza 0.1.0.0"},
        {"-SZ2210-", "Shareaza 2.2.1.0"},
        {"-BP0900-", "BitTorrent Pro (Azureus + Spyware) 0.9.0.0"},
        {"-WT0001-", "BitLet 0.0.0.1"},
        {"-LT2080-", "libtorrent (Rasterbar) 2.0.8"},  // python3-libtorrent
        {"-lt0D80-", "libTorrent (Rakshasa) 0.13.8"},  // rtorrent
        {"-qB4500-", "qBittorrent 4.5.0"},
        {"-A~0300-", "Ares 0.3.0"},
        {"-CD0302-", "Enhanced CTorrent 3.02"},  // ctorrent
        {"-BC0150-", "BitComet 1.50"},
        {"-LP0208-", "Lphant 2.08"},
        {"-AX0109-", "BitPump 1.09"},
        {"-BF0001-", "BitFlu"},
        {"-LW0001-", "LimeWire"},
        {"-BR1234-", "BitRocket 1.2 (34)"},
        {"-CT1205-", "CTorrent 1.2.05"},
        {"-XC0124-", "Xtorrent 0.1 (24)"},
        {"-BOWA0B-", "Bits on Wheels 1.0.5"},
        {"-BOWA0C-", "Bits on Wheels 1.0.6"},
        {"-BOW123-", "Bits on Wheels 1.2.3"},
        {"-ZZ1234-", "-ZZ1234-"},  // a code nobody uses: the bytes themselves
        // Mainline style.
        {"M4-3-6--", "BitTorrent 4.3.6"},
        {"M4-20-8-", "BitTorrent 4.20.8"},
        {"Q1-10-0-", "Queen Bee 1.10.0"},
        {"Q1-2-3--", "Queen Bee 1.2.3"},  // before the Shad0w style, which would also fit
        // BitComet style.
        {"exbc\x00\x38"s, "BitComet 0.56"},
        {"exbc\x01\x02LORD"s, "BitLord 1.2"},
        {"exbc\x00\x15LORD"s, "BitLord 0.21"},
        {"FUTB\x00\x32"s, "BitComet (Solidox Mod) 0.50"},
        {"xUTB\x00\x3a"s, "BitComet (Mod 2) 0.58"},
        // Fixed prefixes.
        {"AZ2500BT", "BitTyrant (Azureus Mod)"},
        {"LIME", "Limewire"},
        {"martini", "Martini Man"},
        {"Pando", "Pando"},
        {"a00---0", "Swarmy"},
        {"a02---0", "Swarmy"},
        {"-G3g3rmz", "G3 Torrent"},
        {"10-------", "JVtorrent"},
        {"346-", "TorrentTopia"},
        {"eX", "eXeem"},
        {"aria2-", "aria2"},
        {"-WT-0001", "BitLet"},
        {"-FG0180-", "FlashGet 1.80"},
        {"S3-1-0-2", "Amazon S3 1.0.2"},
        {"OP1234", "Opera (Build 1234)"},  // not the Shad0w-style Osprey
        {"-ML2.7.2-", "MLDonkey 2.7.2"},
        {"DNA010208", "BitTorrent DNA 1.2.8"},
        {"Plus123", "Plus! v2 1.23"},
        {"XBT054d", "XBT Client 0.5.4 (Debug)"},
        {"Mbrst1-2-3", "burst! 1.2.3"},
        {"btpd-016", "BT Protocol Daemon 016"},
        {"BLZ\x03\x02"s, "Blizzard Downloader 4.2"},
        {"-SP3605-", "BitSpirit 3.6.0"},
        {"\x00\x03"
         "BS"s,
         "BitSpirit 3"},
        {"\x00\x00"
         "BS"s,
         "BitSpirit 1"},
        {"QVOD0054", "QVOD 0.0.5.4"},
        {"-NE1090-", "BT Next Evolution 1.0.9.0"},
        // Shad0w style: a letter and three version characters of 64.
        {"T03I--", "BitTornado 0.3.18"},
        {"S58B-----", "Shad0w 5.8.11"},
        {"A310--", "ABC 3.1.0"},
        {"O1az", "Osprey 1.36.61"},
        {"Q393----", "BTQueue 3.9.3"},
        {"R37-----", "Tribler 3.7.63"},
        {"U1.-", "UPnP NAT Bit Torrent 1.62.63"},
        {"T03\x01"
         "ABCD"s,
         "T03%01ABCD"},  // a byte outside the 64 is no version
        // Ids the real clients of the peer lab sent in their handshakes.
        {"-LT2080-y0RjJCFFD*mr", "libtorrent (Rasterbar) 2.0.8"},  // python3-libtorrent
        {"A2-1-36-0-x\x11oW\x0c"
         "2\x10\xa9\xf3\x01"s,
         "aria2 1.36.0"},
        {"-lt0D80-\xabT\xc6\xfb&g\xe4,\xc0\xca \xdd"s, "libTorrent (Rakshasa) 0.13.8"},  // rtorrent
        {"-CD0303-\x80\xde:!\x0f`\x0c\x07\xe6\xf3\xe3\xa1"s, "Enhanced CTorrent 3.03"},
        // aria2's form, not quite: "A2-" alone is no version, so the Shad0w style names it.
        {"A2-1-36", "ABC 2.63.1"},
        {"A2-12345-6-7-", "ABC 2.63.1"},
        {"A2-1-2-3-", "aria2 1.2.3"},
        // Unknown ids: 8 bytes, each one not printable as "%XX".
        {"\x01\x02\x03\x04\x05\x06\x07\x08"s, "%01%02%03%04%05%06%07%08"},
        {"\xff\xfe\x80\x7f\x1f\x00\x0a\x0d"s, "%FF%FE%80%7F%1F%00%0A%0D"},
        {"ab\x00"
         "cd\x9b"
         "ef"s,
         "ab%00cd%9Bef"},
        // Bytes a form prints as characters are shown the same way.
        {"-CX000\x1b-"s, "Corvex 0.%1B"},
        {"M\x80-3-6--"s, "BitTorrent %80.3.6"},
        {"OP\x1b[2J"s, "Opera (Build %1B[2J)"},
        {"-BR\xc2\xb5"
         "12-"s,
         "BitRocket %C2.%B5 (12)"},
        // Version characters that are no digits: they count as 0, a sign is no digit.
        {"-UTa2b0-", "µTorrent 0.2.0"},
        {"-BC0a7b-", "BitComet 0.07"},
        {"-CX1-5Z-", "Corvex 1.00+"},
        {"-DE!@#$-", "Deluge 0.0.0.0"},
        // Ids that end before their form does.
        shortId("-UT", "µTorrent 0.0.0"),
        shortId("-CX", "-CX%00%00%00%00%00"),
        shortId("exbc", "BitComet 0.00"),
        shortId("Mbrst", "burst! %00.%00.%00"),
        shortId("M4-3-6-", "M4-3-6-%00"),
        shortId("", "%00%00%00%00%00%00%00%00"),
    };
    return table;
}

std::string hex(const std::string& bytes) {
    std::string out;
    char two[3];
    for (const char c : bytes) {
        snprintf(two, sizeof(two), "%02x", static_cast<uint8_t>(c));
        out += two;
    }
    return out;
}

// full cut to fit buflen - 1 bytes, without the first byte of a character cut in two ("µ" is
// the only character of two bytes a name holds).
std::string cut(const std::string& full, size_t buflen) {
    std::string out = full.substr(0, buflen - 1);
    if (!out.empty() && static_cast<uint8_t>(out.back()) == 0xc2)
        out.pop_back();
    return out;
}

TEST(Clients, EveryConventionNamesItsClient) {
    for (const Case& c : cases()) {
        SCOPED_TRACE("id " + hex(c.id));
        const auto id = makeId(c.id, c.zeroPadded);
        EXPECT_EQ(c.name, nameIn(id.get(), kCallerBufLen));
    }
}

// Every buffer size from 1 byte to one more than the name needs: the name is cut, terminated,
// never written past the buffer, and never ends in half a character.
TEST(Clients, SmallBuffersHoldTheStartOfTheName) {
    for (const Case& c : cases()) {
        SCOPED_TRACE("id " + hex(c.id));
        const auto id = makeId(c.id, c.zeroPadded);
        for (size_t buflen = 1; buflen <= c.name.size() + 1; ++buflen) {
            SCOPED_TRACE("buflen " + std::to_string(buflen));
            EXPECT_EQ(cut(c.name, buflen), nameIn(id.get(), buflen));
        }
    }
}

TEST(Clients, NothingToNameOrNowhereToWrite) {
    // No id: an empty name, whatever the buffer held.
    char buf[kCallerBufLen] = "stale";
    cx_clientForId(buf, sizeof(buf), nullptr);
    EXPECT_STREQ("", buf);

    // No room: the buffer is untouched.
    const auto id = makeId("-UT2210-");
    char canary[4] = "abc";
    cx_clientForId(canary, 0, id.get());
    EXPECT_STREQ("abc", canary);

    // No buffer: nothing happens.
    cx_clientForId(nullptr, kCallerBufLen, id.get());
}

}  // namespace
