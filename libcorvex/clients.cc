/*
 * Turns a peer id into a readable program name and version by trying a fixed list of naming rules
 * until one recognises the id. cx_clientForId pairs the caller's buffer with its size and hands
 * it, with the id, to each rule in turn. A rule that matches writes its text through put, which
 * cuts it to the buffer, and returns true to end the search; a rule that does not match returns
 * false without writing. Several conventions overlap, so the order of the rules decides the
 * result, and the last rule accepts whatever is left. No state is kept between calls.
 */
#include "libcorvex/clients.h"

#include <cstdarg>
#include <cstring>
#include <span>
#include <string_view>

#include "libcorvex/utils.h"

namespace {

// Where the name goes; buflen is at least 1.
struct NameBuf {
    char* buf;
    // Counts the terminator too, so a buflen of 1 has room for the empty string only.
    size_t buflen;
};

// One byte of the id as text.
struct ByteText {
    // Holds the longest form, such as "%0A", and its terminator. The struct is returned by value,
    // so a shown(...).text passed to put stays alive until that call has returned.
    char text[4];
};

// A two-letter client code of the dash style and the client it names.
struct ClientCode {
    // Two letters and a terminator. The case matters: "LT" and "lt" are different clients.
    char code[3];
    const char* name;
};

// A prefix that names a client without a version.
struct NamedPrefix {
    std::string_view prefix;
    const char* name;
};

}  // namespace

/***
****  Bytes, digits and the name buffer
***/

// Printable ASCII as itself, anything else as "%XX": a peer chooses its id, and its bytes must
// not put control characters or broken UTF-8 into the log or the RPC replies.
static ByteText shown(uint8_t byte) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // The zeroed array is what terminates the text, in the one-character form as well as in the
    // "%XX" form.
    ByteText out{};
    if (byte >= 0x20 && byte <= 0x7e) {
        out.text[0] = static_cast<char>(byte);
    } else {
        out.text[0] = '%';
        // High half first: 0x1f becomes "%1F".
        out.text[1] = hex[byte >> 4];
        out.text[2] = hex[byte & 0x0f];
    }
    return out;
}

// One version character as a number: '0' to '9' give 0 to 9, 'A' to 'Z' 10 to 35 and 'a' to 'z' 36
// to 61. Any other byte counts as 0 instead of failing, so an odd character never stops a known
// client code from being named.
static int charint(uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return 10 + c - 'A';
    if (c >= 'a' && c <= 'z')
        return 36 + c - 'a';
    return 0;
}

// The n bytes at p as a decimal number, up to the first byte that is not a digit. Decimal even
// with a leading zero: version fields such as "08" are zero-padded numbers, not octal.
static int strint(const uint8_t* p, size_t n) {
    // The callers ask for one or two bytes, so the value stays at 99 or less. A field that starts
    // with a non-digit gives 0.
    int value = 0;
    for (size_t i = 0; i < n && p[i] >= '0' && p[i] <= '9'; ++i)
        value = value * 10 + (p[i] - '0');
    return value;
}

// 0 to 63, or -1 for a byte that is no Shad0w-style version character.
static int getShadowInt(uint8_t c) {
    // The position in this string is the value: '0' is 0, 'A' is 10, 'a' is 36, '.' is 62 and '-'
    // is 63. The view leaves out the literal's terminator, so a zero byte is not found and gives
    // -1.
    static constexpr std::string_view chars =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.-";
    const size_t pos = chars.find(static_cast<char>(c));
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// The suffix for a release-type letter. A byte that is not listed, such as a digit, adds nothing
// to the name.
static const char* getMnemonicEnd(uint8_t c) {
    switch (c) {
        case 'B':
        case 'b':
            return " (Beta)";
        case 'X':
        case 'Z':
        case 'x':
            return " (Dev)";
        case 'd':
            return " (Debug)";
        default:
            return "";
    }
}

// Reads prefix.size() bytes at id without a bounds check, so the pointer plus the prefix must stay
// within the 20 bytes of the id.
static bool startsWith(const uint8_t* id, std::string_view prefix) {
    return memcmp(id, prefix.data(), prefix.size()) == 0;
}

// Looks only at bytes 1 and 2; the caller has to check the leading dash itself.
static bool isCode(const uint8_t* id, const char* code) {
    return id[1] == code[0] && id[2] == code[1];
}

// Returns the first entry whose code matches, or nullptr, which lets a caller go on to the next
// table.
static const char* findClient(std::span<const ClientCode> table, const uint8_t* id) {
    for (const ClientCode& client : table)
        if (isCode(id, client.code))
            return client.name;
    return nullptr;
}

// Drops the start of a multi-byte character that truncation left at the end of text.
static void dropCutCharacter(char* text, size_t len) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) until lead is just past the byte that
    // begins the last character.
    size_t lead = len;
    while (lead > 0 && (static_cast<uint8_t>(text[lead - 1]) & 0xc0) == 0x80)
        --lead;
    if (lead == 0)
        return;
    --lead;
    const auto first = static_cast<uint8_t>(text[lead]);
    if (first < 0xc0)
        return;
    // The first byte of a character tells its length. If "µTorrent" is cut to one byte, only 0xC2
    // is left: it needs 2 bytes and has 1, so the text is ended before it. A character that is
    // whole stays.
    const size_t need = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : 2;
    if (len - lead < need)
        text[lead] = '\0';
}

// Writes the name, cut to the buffer. Always true: a rule that calls it has found the name.
static bool put(const NameBuf& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

static bool put(const NameBuf& out, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = cx_vsnprintf(out.buf, out.buflen, fmt, args);
    va_end(args);
    // A result of buflen or more means the text was cut and now fills buflen - 1 bytes. Only then
    // can its last character be incomplete.
    if (n > 0 && static_cast<size_t>(n) >= out.buflen)
        dropCutCharacter(out.buf, out.buflen - 1);
    return true;
}

/***
****  Version formats: a name and the version bytes after the client code
***/

static bool fourDigits(const NameBuf& out, const char* name, const uint8_t* v) {
    return put(out, "%s %d.%d.%d.%d", name, charint(v[0]), charint(v[1]), charint(v[2]),
               charint(v[3]));
}

// Leaves the fourth version byte out of the name: "-qB4250-" gives "qBittorrent 4.2.5".
static bool threeDigits(const NameBuf& out, const char* name, const uint8_t* v) {
    return put(out, "%s %d.%d.%d", name, charint(v[0]), charint(v[1]), charint(v[2]));
}

// Two decimal pairs, the second kept at two digits: "-BC0172-" gives "BitComet 1.72" and
// "-BC0105-" gives "BitComet 1.05".
static bool twoMajorTwoMinor(const NameBuf& out, const char* name, const uint8_t* v) {
    return put(out, "%s %d.%02d", name, strint(v, 2), strint(v + 2, 2));
}

/***
****  Dash style: "-XX1234-"
***/

static constexpr ClientCode kFourDigitClients[] = {
    {"AG", "Ares"},
    {"AR", "Arctic"},
    {"AT", "Artemis"},
    {"AV", "Avicora"},
    {"BB", "BitBuddy"},
    {"BE", "BitTorrent SDK"},
    {"BG", "BTGetit"},
    {"BM", "BitMagnet"},
    {"BP", "BitTorrent Pro (Azureus + Spyware)"},
    {"BX", "BittorrentX"},
    {"bk", "BitKitten (libtorrent)"},
    {"BS", "BTSlave"},
    {"BW", "BitWombat"},
    {"EB", "EBit"},
    {"DE", "Deluge"},
    {"DP", "Propogate Data Client"},
    {"FC", "FileCroc"},
    {"FT", "FoxTorrent/RedSwoosh"},
    {"GR", "GetRight"},
    {"GS", "GSTorrent"},
    {"HK", "Hekate"},
    {"HN", "Hydranode"},
    {"KG", "KGet"},
    {"LC", "LeechCraft"},
    {"LH", "LH-ABC"},
    {"NX", "Net Transport"},
    {"MK", "Meerkat"},
    {"MO", "MonoTorrent"},
    {"MR", "Miro"},
    {"MT", "Moonlight"},
    {"OS", "OneSwarm"},
    {"OT", "OmegaTorrent"},
    {"PD", "Pando"},
    {"QD", "QQDownload"},
    {"RS", "Rufus"},
    {"RT", "Retriever"},
    {"RZ", "RezTorrent"},
    {"SD", "Thunder"},
    {"SM", "SoMud"},
    {"SS", "SwarmScope"},
    {"ST", "SymTorrent"},
    {"SZ", "Shareaza"},
    {"S~", "Shareaza"},
    {"st", "SharkTorrent"},
    {"TN", "Torrent .NET"},
    {"TS", "TorrentStorm"},
    {"TT", "TuoTu"},
    {"UL", "uLeecher!"},
    {"VG", "Vagaa"},
    {"WT", "BitLet"},
    {"WY", "FireTorrent"},
    {"XL", "Xunlei"},
    {"XS", "XSwifter"},
    {"XT", "XanTorrent"},
    {"XX", "Xtorrent"},
    {"ZT", "Zip Torrent"},
};

// The codes in this table must not also stand in the four-digit table, which is searched first and
// would hide them.
static constexpr ClientCode kThreeDigitClients[] = {
    {"A~", "Ares"},
    {"ES", "Electric Sheep"},
    {"HL", "Halite"},
    {"LT", "libtorrent (Rasterbar)"},
    {"lt", "libTorrent (Rakshasa)"},
    {"MP", "MooPolice"},
    {"qB", "qBittorrent"},
};

static constexpr ClientCode kTwoMajorTwoMinorClients[] = {
    {"AX", "BitPump"},
    {"BC", "BitComet"},
    {"CD", "Enhanced CTorrent"},
    {"LP", "Lphant"},
};

// For these the name is shown alone and the version bytes are ignored.
static constexpr ClientCode kUnversionedClients[] = {
    {"BF", "BitFlu"},
    {"LW", "LimeWire"},
};

// Shared by the dash rule and the long form below. The "µ" takes two bytes in UTF-8, which is why
// a cut name needs dropCutCharacter.
static constexpr ClientCode kMicroTorrentClients[] = {
    {"UT", "µTorrent"},
    {"UM", "µTorrent Mac"},
    {"UE", "µTorrent Embedded"},
};

// Three layouts, told apart by the leading zeros, with the longest run of zeros tested first:
// "-CX0006-" is 0.6, "-CX0072-" is 0.72 and "-CX2930-" is 2.93. In the last layout a final 'Z' or
// 'X' adds a plus, so "-CX293Z-" is "2.93+".
static bool nameCorvex(const NameBuf& out, const uint8_t* id) {
    if (startsWith(id + 3, "000"))
        return put(out, "Corvex 0.%s", shown(id[6]).text);
    if (!startsWith(id + 3, "00"))
        return put(out, "Corvex %d.%02d%s", strint(id + 3, 1), strint(id + 4, 2),
                   id[6] == 'Z' || id[6] == 'X' ? "+" : "");
    return put(out, "Corvex 0.%02d", strint(id + 5, 2));
}

// Byte 5 is either a marker or the third version number: "-KT33D1-" is "3.3 Dev 1", "-KT33R1-" is
// "3.3 RC 1" and "-KT3320-" is "3.3.2". The markers must be tested first, or charint would turn
// 'D' into 13.
static bool nameKTorrent(const NameBuf& out, const uint8_t* id) {
    if (id[5] == 'D')
        return put(out, "KTorrent %d.%d Dev %d", charint(id[3]), charint(id[4]), charint(id[6]));
    if (id[5] == 'R')
        return put(out, "KTorrent %d.%d RC %d", charint(id[3]), charint(id[4]), charint(id[6]));
    return threeDigits(out, "KTorrent", id + 3);
}

// The dash-style clients with a version form of their own.
static bool nameOwnDashFormat(const NameBuf& out, const uint8_t* id) {
    if (isCode(id, "BR"))
        return put(out, "BitRocket %s.%s (%s%s)", shown(id[3]).text, shown(id[4]).text,
                   shown(id[5]).text, shown(id[6]).text);
    if (isCode(id, "CT"))
        return put(out, "CTorrent %d.%d.%02d", charint(id[3]), charint(id[4]), strint(id + 5, 2));
    if (isCode(id, "XC"))
        return put(out, "Xtorrent %d.%d (%d)", charint(id[3]), charint(id[4]), strint(id + 5, 2));
    // The 'W' belongs to the client's mark here, so the version starts at byte 4, one later than
    // in the other dash forms.
    if (startsWith(id + 1, "BOW")) {
        if (startsWith(id + 4, "A0B"))
            return put(out, "Bits on Wheels 1.0.5");
        if (startsWith(id + 4, "A0C"))
            return put(out, "Bits on Wheels 1.0.6");
        return put(out, "Bits on Wheels %s.%s.%s", shown(id[4]).text, shown(id[5]).text,
                   shown(id[6]).text);
    }
    return false;
}

// Requires the dashes at bytes 0 and 7, then looks for the two-letter code: first the clients with
// rules of their own, then the tables by version format.
static bool nameDashStyle(const NameBuf& out, const uint8_t* id) {
    if (id[0] != '-' || id[7] != '-')
        return false;
    const uint8_t* version = id + 3;
    if (isCode(id, "CX"))
        return nameCorvex(out, id);
    if (const char* name = findClient(kMicroTorrentClients, id))
        return put(out, "%s %d.%d.%d%s", name, strint(id + 3, 1), strint(id + 4, 1),
                   strint(id + 5, 1), getMnemonicEnd(id[6]));
    if (isCode(id, "AZ")) {
        const bool vuze = id[3] > '3' || (id[3] == '3' && id[4] > '0');
        return fourDigits(out, vuze ? "Vuze" : "Azureus", version);
    }
    if (isCode(id, "KT"))
        return nameKTorrent(out, id);
    if (const char* name = findClient(kFourDigitClients, id))
        return fourDigits(out, name, version);
    if (const char* name = findClient(kThreeDigitClients, id))
        return threeDigits(out, name, version);
    if (const char* name = findClient(kTwoMajorTwoMinorClients, id))
        return twoMajorTwoMinor(out, name, version);
    if (const char* name = findClient(kUnversionedClients, id))
        return put(out, "%s", name);
    // A code found nowhere gives false, not a generic name, so that nameFixedPrefix can still
    // match ids such as "-FG0172-" or "-SP3603-".
    return nameOwnDashFormat(out, id);
}

// µTorrent ids that end their version at byte 7 rather than with a dash there.
static bool nameLongMicroTorrent(const NameBuf& out, const uint8_t* id) {
    if (id[0] != '-')
        return false;
    const char* name = findClient(kMicroTorrentClients, id);
    if (name == nullptr)
        return false;
    // The third number has two digits here, which moves the release letter to byte 7: "-UT3410B"
    // gives "µTorrent 3.4.10 (Beta)".
    return put(out, "%s %d.%d.%d%s", name, strint(id + 3, 1), strint(id + 4, 1), strint(id + 5, 2),
               getMnemonicEnd(id[7]));
}

/***
****  Other conventions
***/

// "M4-3-6--" and "M4-20-8-".
static bool nameMainlineStyle(const NameBuf& out, const uint8_t* id) {
    // Accepts an id only with dashes at bytes 2 and 7 and one more at byte 4 or 5, depending on
    // whether the middle number has one digit or two.
    if (id[2] != '-' || id[7] != '-' || (id[4] != '-' && id[5] != '-'))
        return false;
    const char* name = id[0] == 'M' ? "BitTorrent" : id[0] == 'Q' ? "Queen Bee" : nullptr;
    if (name == nullptr)
        return false;
    // One-digit middle number: "M4-3-6--" gives "BitTorrent 4.3.6".
    if (id[4] == '-' && id[6] == '-')
        return put(out, "%s %s.%s.%s", name, shown(id[1]).text, shown(id[3]).text,
                   shown(id[5]).text);
    // Two-digit middle number: "M4-20-8-" gives "BitTorrent 4.20.8".
    if (id[5] == '-')
        return put(out, "%s %s.%s%s.%s", name, shown(id[1]).text, shown(id[3]).text,
                   shown(id[4]).text, shown(id[6]).text);
    return false;
}

// The version is stored in bytes 4 and 5 as plain binary values, not as digits: the values 0 and
// 91 after "exbc" give "BitComet 0.91".
static bool nameBitCometStyle(const NameBuf& out, const uint8_t* id) {
    const char* marker = nullptr;
    if (startsWith(id, "exbc"))
        marker = "";
    else if (startsWith(id, "FUTB"))
        marker = "(Solidox Mod) ";
    else if (startsWith(id, "xUTB"))
        marker = "(Mod 2) ";
    else
        return false;
    const bool lord = startsWith(id + 6, "LORD");
    const char* name = lord ? "BitLord " : "BitComet ";
    // BitLord shows its minor number without padding once the major number is not 0: the values 1
    // and 1 give "1.1", while 0 and 5 fall through to the padded form and give "0.05".
    if (lord && id[4] != 0)
        return put(out, "%s%s%d.%d", name, marker, id[4], id[5]);
    return put(out, "%s%s%d.%02d", name, marker, id[4], id[5]);
}

// Tried in this order against the start of the id. An id that begins with "-WT-" gets here only if
// byte 7 is no dash, because WT is also a code of the dash style.
static constexpr NamedPrefix kUnversionedPrefixes[] = {
    {"AZ2500BT", "BitTyrant (Azureus Mod)"},
    {"LIME", "Limewire"},
    {"martini", "Martini Man"},
    {"Pando", "Pando"},
    {"a00---0", "Swarmy"},
    {"a02---0", "Swarmy"},
    {"-G3", "G3 Torrent"},
    {"10-------", "JVtorrent"},
    {"346-", "TorrentTopia"},
    {"eX", "eXeem"},
    {"aria2-", "aria2"},
    {"-WT-", "BitLet"},
};

// aria2 today: "A2-1-36-0-", three numbers each ended by a dash. Without this the id would
// pass for a Shad0w-style "ABC 2.63.1".
static bool nameAria2(const NameBuf& out, const uint8_t* id) {
    static constexpr size_t kIdLen = 20;
    // Keeps each number at 9999 or less, so it cannot overflow. A fifth digit stands where the
    // dash has to be and makes the rule fail.
    static constexpr size_t kMaxDigits = 4;
    if (!startsWith(id, "A2-"))
        return false;
    int version[3] = {};
    size_t at = 3;
    for (int& number : version) {
        size_t digits = 0;
        for (; at < kIdLen && digits < kMaxDigits && id[at] >= '0' && id[at] <= '9'; ++at, ++digits)
            number = number * 10 + (id[at] - '0');
        // An empty number, a missing dash or the end of the id means another convention; nothing
        // has been written yet, so later rules can still try.
        if (digits == 0 || at >= kIdLen || id[at] != '-')
            return false;
        ++at;
    }
    return put(out, "aria2 %d.%d.%d", version[0], version[1], version[2]);
}

// Clients known by a longer or irregular prefix, each with its own version layout. It has to run
// before nameShadowStyle, which would accept some of them: "QVOD" would pass there as "BTQueue
// 31.24.13".
static bool nameFixedPrefix(const NameBuf& out, const uint8_t* id) {
    for (const NamedPrefix& client : kUnversionedPrefixes)
        if (startsWith(id, client.prefix))
            return put(out, "%s", client.name);
    if (nameAria2(out, id))
        return true;
    if (startsWith(id, "-FG"))
        return twoMajorTwoMinor(out, "FlashGet", id + 3);
    // All three dashes are required, as "S3" alone could also begin a Shad0w-style id: "S3-1-0-0"
    // gives "Amazon S3 1.0.0".
    if (startsWith(id, "S3") && id[2] == '-' && id[4] == '-' && id[6] == '-')
        return put(out, "Amazon S3 %s.%s.%s", shown(id[3]).text, shown(id[5]).text,
                   shown(id[7]).text);
    if (startsWith(id, "OP"))
        return put(out, "Opera (Build %s%s%s%s)", shown(id[2]).text, shown(id[3]).text,
                   shown(id[4]).text, shown(id[5]).text);
    if (startsWith(id, "-ML"))
        return put(out, "MLDonkey %s%s%s%s%s", shown(id[3]).text, shown(id[4]).text,
                   shown(id[5]).text, shown(id[6]).text, shown(id[7]).text);
    // Three pairs of decimal digits: "DNA010203" gives "BitTorrent DNA 1.2.3".
    if (startsWith(id, "DNA"))
        return put(out, "BitTorrent DNA %d.%d.%d", strint(id + 3, 2), strint(id + 5, 2),
                   strint(id + 7, 2));
    if (startsWith(id, "Plus"))
        return put(out, "Plus! v2 %s.%s%s", shown(id[4]).text, shown(id[5]).text,
                   shown(id[6]).text);
    if (startsWith(id, "XBT"))
        return put(out, "XBT Client %s.%s.%s%s", shown(id[3]).text, shown(id[4]).text,
                   shown(id[5]).text, getMnemonicEnd(id[6]));
    // The version characters have separators between them at bytes 6 and 8, which are skipped:
    // "Mbrst1-1-5" gives "burst! 1.1.5".
    if (startsWith(id, "Mbrst"))
        return put(out, "burst! %s.%s.%s", shown(id[5]).text, shown(id[7]).text, shown(id[9]).text);
    if (startsWith(id, "btpd"))
        return put(out, "BT Protocol Daemon %s%s%s", shown(id[5]).text, shown(id[6]).text,
                   shown(id[7]).text);
    // Both bytes are binary values and the major number counts from 0, so the values 0 and 2 give
    // "1.2".
    if (startsWith(id, "BLZ"))
        return put(out, "Blizzard Downloader %d.%d", id[3] + 1, id[4]);
    if (startsWith(id, "-SP"))
        return threeDigits(out, "BitSpirit", id + 3);
    // Begins with a zero byte, so it cannot be matched as text. Byte 1 is the binary version, with
    // 0 shown as 1.
    if (id[0] == 0 && id[2] == 'B' && id[3] == 'S')
        return put(out, "BitSpirit %u", id[1] == 0 ? 1u : static_cast<unsigned>(id[1]));
    if (startsWith(id, "QVOD"))
        return fourDigits(out, "QVOD", id + 4);
    if (startsWith(id, "-NE"))
        return fourDigits(out, "BT Next Evolution", id + 3);
    return false;
}

// "T03I----": a letter for the client and three version characters.
static bool nameShadowStyle(const NameBuf& out, const uint8_t* id) {
    // One letter is all that marks the client, which makes this the loosest rule before the
    // fallback.
    const char* name = nullptr;
    switch (id[0]) {
        case 'A':
            name = "ABC";
            break;
        case 'O':
            name = "Osprey";
            break;
        case 'Q':
            name = "BTQueue";
            break;
        case 'R':
            name = "Tribler";
            break;
        case 'S':
            name = "Shad0w";
            break;
        case 'T':
            name = "BitTornado";
            break;
        case 'U':
            name = "UPnP NAT Bit Torrent";
            break;
        default:
            return false;
    }
    const int major = getShadowInt(id[1]);
    const int minor = getShadowInt(id[2]);
    const int patch = getShadowInt(id[3]);
    // The three version characters are the only further test; one that is not in the alphabet
    // leaves the id to nameUnknown.
    if (major < 0 || minor < 0 || patch < 0)
        return false;
    return put(out, "%s %d.%d.%d", name, major, minor, patch);
}

// The first 8 bytes, shown byte by byte.
static bool nameUnknown(const NameBuf& out, const uint8_t* id) {
    // Eight bytes of at most three characters each ("%XX") and the terminator.
    char text[8 * 3 + 1] = "";
    size_t len = 0;
    for (size_t i = 0; i < 8; ++i) {
        const ByteText byte = shown(id[i]);
        const size_t n = strlen(byte.text);
        memcpy(text + len, byte.text, n);
        len += n;
    }
    text[len] = '\0';
    // The text may contain '%' from the escapes, so it must be passed as an argument and never as
    // the format.
    return put(out, "%s", text);
}

// The conventions in the order they are tried; the first that names the client wins.
using NameRule = bool (*)(const NameBuf& out, const uint8_t* id);
// Rules with stricter tests stand before looser ones. nameUnknown must stay last: it always
// returns true, so a rule behind it would never run, and without it an unmatched id would give an
// empty name.
static constexpr NameRule kNameRules[] = {
    nameDashStyle,   nameLongMicroTorrent, nameMainlineStyle, nameBitCometStyle,
    nameFixedPrefix, nameShadowStyle,      nameUnknown,
};

void cx_clientForId(char* buf, size_t buflen, const uint8_t* peer_id) {
    if (buf == nullptr || buflen == 0)
        return;
    *buf = '\0';
    if (peer_id == nullptr)
        return;
    const NameBuf out{buf, buflen};
    for (const NameRule rule : kNameRules)
        if (rule(out, peer_id))
            return;
}
