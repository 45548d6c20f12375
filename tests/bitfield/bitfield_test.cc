/*
 * Tests the bitfield through its public calls and, where storage matters, its bits pointer. A
 * field with every bit set or none holds no byte array, so many tests check both the answers and
 * whether bits is null. Bits are numbered from the high end of each byte, which is how the
 * expected hexadecimal texts are to be read. Fields of size 0 stand for a size not yet known and
 * follow rules of their own.
 */
#include "libcorvex/bitfield.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libcorvex/utils.h"

namespace {

// The field's bytes as GetRaw hands them out, as hexadecimal text.
std::string rawHex(const cx_bitfield& b) {
    size_t n = 0;
    // GetRaw hands over a buffer that the caller must release with cx_free, and writes its length
    // to n.
    uint8_t* raw = cx_bitfieldGetRaw(&b, &n);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // Two digits and the terminating zero.
        char hex[3];
        snprintf(hex, sizeof(hex), "%02X", raw[i]);
        out += hex;
    }
    cx_free(raw);
    return out;
}

// A field under test that is always released.
struct Field {
    // Copying is deleted because a copy would share the bits pointer and both destructors would
    // release it.
    cx_bitfield b{};
    explicit Field(size_t bits) { cx_bitfieldConstruct(&b, bits); }
    ~Field() { cx_bitfieldDestruct(&b); }
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;
};

TEST(Bitfield, FillingEveryBitTurnsIntoTheAllFormWithoutBytes) {
    Field f(10);
    EXPECT_FALSE(cx_bitfieldHasAll(&f.b));
    EXPECT_TRUE(cx_bitfieldHasNone(&f.b));
    for (size_t i = 0; i < 10; ++i)
        cx_bitfieldAdd(&f.b, i);
    EXPECT_TRUE(cx_bitfieldHasAll(&f.b));
    EXPECT_EQ(nullptr, f.b.bits);
    EXPECT_EQ(10u, cx_bitfieldCountTrueBits(&f.b));
    // Ten bits take two bytes: bits 0 to 7 give FF, bits 8 and 9 are the top two of the next byte,
    // C0. The six spare bits stay clear.
    EXPECT_EQ("FFC0", rawHex(f.b));
    // Clearing one bit of the all form keeps the other nine.
    cx_bitfieldRem(&f.b, 4);
    EXPECT_EQ(9u, cx_bitfieldCountTrueBits(&f.b));
    // Bit 4 is 0x08 of the first byte, so FF becomes F7. The bytes have to be built again from the
    // all form before one bit can be cleared.
    EXPECT_EQ("F7C0", rawHex(f.b));
    EXPECT_FALSE(cx_bitfieldHas(&f.b, 4));
    EXPECT_TRUE(cx_bitfieldHas(&f.b, 9));
}

TEST(Bitfield, IndicesOutsideTheSizeAreNeitherReadNorWritten) {
    Field f(10);
    EXPECT_FALSE(cx_bitfieldHas(&f.b, 100));
    // Index 10 is the first one outside a field of ten bits.
    cx_bitfieldAdd(&f.b, 10);
    cx_bitfieldAdd(&f.b, 100);
    EXPECT_EQ(0u, cx_bitfieldCountTrueBits(&f.b));
    EXPECT_EQ(nullptr, f.b.bits);
    cx_bitfieldSetHasAll(&f.b);
    EXPECT_FALSE(cx_bitfieldHas(&f.b, 10));
    // The end is cut to the size here, whereas AddRange and RemRange refuse such a range
    // altogether.
    EXPECT_EQ(10u, cx_bitfieldCountRange(&f.b, 0, 1000));
    // Removing a bit outside the size must not break up the all form.
    cx_bitfieldRem(&f.b, 12);
    EXPECT_TRUE(cx_bitfieldHasAll(&f.b));
}

TEST(Bitfield, AddAndRemoveKeepTheCount) {
    Field f(20);
    cx_bitfieldAdd(&f.b, 3);
    // Adding a bit that is already set must not count it twice.
    cx_bitfieldAdd(&f.b, 3);
    EXPECT_EQ(1u, cx_bitfieldCountTrueBits(&f.b));
    cx_bitfieldRem(&f.b, 4);  // clear already
    EXPECT_EQ(1u, cx_bitfieldCountTrueBits(&f.b));
    cx_bitfieldAdd(&f.b, 17);
    EXPECT_EQ(2u, cx_bitfieldCountTrueBits(&f.b));
    // Bit 3 is 0x10 in byte 0, and bit 17 is the second bit of byte 2, 0x40.
    EXPECT_EQ("100040", rawHex(f.b));
    cx_bitfieldRem(&f.b, 3);
    EXPECT_EQ(1u, cx_bitfieldCountTrueBits(&f.b));
    // Clearing the last set bit brings back the empty form, and the array is released.
    cx_bitfieldRem(&f.b, 17);
    EXPECT_TRUE(cx_bitfieldHasNone(&f.b));
    EXPECT_EQ(nullptr, f.b.bits);
}

TEST(Bitfield, Ranges) {
    struct Case {
        const char* what;
        size_t bits;
        size_t addBegin, addEnd;  // range added to an empty field
        size_t remBegin, remEnd;  // then removed
        size_t count;             // set bits afterwards
        const char* raw;
    };
    // Ranges are half-open. Adding 6 to 11 sets bits 6 and 7 (03) and bits 8 to 10 (E0). Removing
    // 5 to 15 from 20 set bits leaves bits 0 to 4 (F8), bit 15 (01) and bits 16 to 19 (F0), ten in
    // all.
    const std::vector<Case> cases = {
        {"empty range", 16, 3, 3, 0, 0, 0, "0000"},
        {"inside one byte", 16, 1, 4, 0, 0, 3, "7000"},
        {"across bytes", 16, 6, 11, 0, 0, 5, "03E0"},
        {"whole field becomes all", 12, 0, 12, 0, 0, 12, "FFF0"},
        {"end past the size does nothing", 12, 4, 13, 0, 0, 0, "0000"},
        {"end at the size", 12, 8, 12, 0, 0, 4, "00F0"},
        {"hole punched into all", 20, 0, 20, 5, 15, 10, "F801F0"},
        {"removing clear bits", 20, 0, 4, 10, 14, 4, "F00000"},
        {"removal past the size does nothing", 20, 0, 20, 5, 21, 20, "FFFFF0"},
        {"removing everything", 9, 0, 9, 0, 9, 0, "0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Field f(c.bits);
        cx_bitfieldAddRange(&f.b, c.addBegin, c.addEnd);
        cx_bitfieldRemRange(&f.b, c.remBegin, c.remEnd);
        // The total and a count over the full range must agree after both steps.
        EXPECT_EQ(c.count, cx_bitfieldCountTrueBits(&f.b));
        EXPECT_EQ(c.count, cx_bitfieldCountRange(&f.b, 0, c.bits));
        EXPECT_EQ(c.raw, rawHex(f.b));
    }
}

TEST(Bitfield, CountRangeMasksTheEdgeBytes) {
    Field f(40);
    const uint8_t bytes[] = {0xFF, 0x0F, 0xF0, 0xAA, 0x55};
    cx_bitfieldSetRaw(&f.b, bytes, sizeof(bytes), true);
    struct Case {
        size_t begin, end, count;
    };
    // The bytes hold 8, 4, 4, 4 and 4 set bits, 24 in all. Range 4 to 12 takes four ones from FF
    // and the four leading zeros of 0F, giving 4. A reversed range such as 5 to 4 counts as empty.
    const std::vector<Case> cases = {
        {0, 40, 24}, {0, 8, 8},   {4, 12, 4},  {12, 20, 8},   {3, 3, 0},
        {5, 4, 0},   {24, 32, 4}, {30, 34, 2}, {33, 1000, 4}, {39, 40, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.begin) + "-" + std::to_string(c.end));
        EXPECT_EQ(c.count, cx_bitfieldCountRange(&f.b, c.begin, c.end));
    }
}

// Ranges that span whole words, start or end inside one, or run past the bytes held, counted
// against a bit-by-bit count.
TEST(Bitfield, CountRangeOverLongFieldsAgreesWithEveryBit) {
    const size_t bits = 300;
    Field f(bits);
    std::vector<uint8_t> bytes(20);  // 160 bits held of 300: the rest read as clear
    // A fixed seed gives the same bytes on every run, so a failing range can be repeated. The
    // shift skips the low bits, which vary least in a generator of this kind.
    uint32_t x = 12345;
    for (uint8_t& byte : bytes) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(x >> 16);
    }
    cx_bitfieldSetRaw(&f.b, bytes.data(), bytes.size(), true);
    auto bitByBit = [&](size_t begin, size_t end) {
        size_t n = 0;
        // The size check matches the cut that CountRange makes for ends such as 1000.
        for (size_t i = begin; i < end && i < bits; ++i)
            n += cx_bitfieldHas(&f.b, i) ? 1 : 0;
        return n;
    };
    // The starts and ends lie on and beside byte edges, 64-bit edges and bit 160, where the held
    // bytes stop. Some pairs are reversed, and both counts must then be 0.
    for (size_t begin : {0, 1, 7, 8, 9, 63, 64, 65, 71, 150, 159, 160, 200})
        for (size_t end : {0, 8, 9, 72, 73, 127, 128, 136, 137, 159, 160, 161, 299, 300, 1000}) {
            SCOPED_TRACE(std::to_string(begin) + "-" + std::to_string(end));
            EXPECT_EQ(bitByBit(begin, end), cx_bitfieldCountRange(&f.b, begin, end));
        }
    EXPECT_EQ(bitByBit(0, bits), cx_bitfieldCountTrueBits(&f.b));
}

TEST(Bitfield, SetRawBoundsAndRecounts) {
    struct Case {
        const char* what;
        size_t bits;
        std::vector<uint8_t> in;
        bool bounded;
        size_t count;
        bool all, none, hasArray;
        const char* raw;
    };
    // In the spare tail case, 3F has its top two bits clear, so bits 8 and 9 are unset and the six
    // ones below lie past the size. The count is therefore 0 and the field takes the empty form
    // without an array.
    const std::vector<Case> cases = {
        {"longer input cut to a full field",
         10,
         {0xFF, 0xFF, 0xFF},
         true,
         10,
         true,
         false,
         false,
         "FFC0"},
        {"partial field keeps its bytes", 10, {0xFF, 0x00}, true, 8, false, false, true, "FF00"},
        {"spare tail bits cleared", 10, {0x00, 0x3F}, true, 0, false, true, false, "0000"},
        {"short input reads as zeros after it", 24, {0x81}, true, 2, false, false, true, "810000"},
        {"no bytes", 24, {}, true, 0, false, true, false, "000000"},
        {"unbounded field counts only inside its size",
         10,
         {0xFF, 0xFF, 0xFF},
         false,
         10,
         true,
         false,
         false,
         "FFC0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Field f(c.bits);
        cx_bitfieldAdd(&f.b, 1);  // replaced by the raw bytes
        cx_bitfieldSetRaw(&f.b, c.in.data(), c.in.size(), c.bounded);
        EXPECT_EQ(c.count, cx_bitfieldCountTrueBits(&f.b));
        EXPECT_EQ(c.all, cx_bitfieldHasAll(&f.b));
        EXPECT_EQ(c.none, cx_bitfieldHasNone(&f.b));
        // An array is expected just for the partly filled fields.
        EXPECT_EQ(c.hasArray, f.b.bits != nullptr);
        EXPECT_EQ(c.raw, rawHex(f.b));
    }
}

// A peer's field before the torrent's size is known: the hints stand for the whole field,
// explicit bits replace them, and copying into a sized field takes the state over.
TEST(Bitfield, UnsizedFields) {
    Field peer(0);
    // Without a size or a hint nothing is known, so neither question is answered with yes.
    EXPECT_FALSE(cx_bitfieldHasAll(&peer.b));
    EXPECT_FALSE(cx_bitfieldHasNone(&peer.b));

    cx_bitfieldSetHasAll(&peer.b);
    EXPECT_TRUE(cx_bitfieldHasAll(&peer.b));
    EXPECT_TRUE(cx_bitfieldHas(&peer.b, 123456));
    // With no size there is no way to list the remaining bits, so the all hint survives the
    // removal.
    cx_bitfieldRem(&peer.b, 7);
    EXPECT_TRUE(cx_bitfieldHasAll(&peer.b));
    Field sized(13);
    cx_bitfieldSetFromBitfield(&sized.b, &peer.b);
    EXPECT_TRUE(cx_bitfieldHasAll(&sized.b));
    EXPECT_EQ(13u, cx_bitfieldCountTrueBits(&sized.b));

    cx_bitfieldSetHasNone(&peer.b);
    EXPECT_TRUE(cx_bitfieldHasNone(&peer.b));
    // An unsized field accepts an index as high as 70, and the explicit bit ends the none hint.
    cx_bitfieldAdd(&peer.b, 70);
    EXPECT_FALSE(cx_bitfieldHasNone(&peer.b));
    EXPECT_TRUE(cx_bitfieldHas(&peer.b, 70));
    EXPECT_EQ(1u, cx_bitfieldCountTrueBits(&peer.b));
    cx_bitfieldAddRange(&peer.b, 0, 5);  // ranges need a size
    EXPECT_EQ(1u, cx_bitfieldCountTrueBits(&peer.b));

    const uint8_t bytes[] = {0xC0, 0xFF, 0xFF};
    cx_bitfieldSetRaw(&peer.b, bytes, sizeof(bytes), false);
    // No size cuts the input, so every set bit counts: 2 + 8 + 8.
    EXPECT_EQ(18u, cx_bitfieldCountTrueBits(&peer.b));
    cx_bitfieldSetFromBitfield(&sized.b, &peer.b);
    // Thirteen bits keep C0 and the top five bits of the next byte, F8, so 2 + 5 remain.
    EXPECT_EQ(7u, cx_bitfieldCountTrueBits(&sized.b));
    EXPECT_EQ("C0F8", rawHex(sized.b));
    // Copying a field onto itself must not release the bytes before they are read.
    cx_bitfieldSetFromBitfield(&sized.b, &sized.b);
    EXPECT_EQ("C0F8", rawHex(sized.b));
}

TEST(Bitfield, SetFromFlags) {
    Field f(12);
    const bool flags[] = {
        true,  false, false, true,  false, false, false,
        false, true,  false, false, false, true,  true};  // the last two lie past the size
    cx_bitfieldSetFromFlags(&f.b, flags, sizeof(flags));
    EXPECT_EQ(3u, cx_bitfieldCountTrueBits(&f.b));
    // Flags 0 and 3 give 90, and flag 8 gives 80.
    EXPECT_EQ("9080", rawHex(f.b));
    const bool all[12] = {true, true, true, true, true, true, true, true, true, true, true, true};
    cx_bitfieldSetFromFlags(&f.b, all, 12);
    EXPECT_TRUE(cx_bitfieldHasAll(&f.b));
    EXPECT_EQ(nullptr, f.b.bits);
    const bool none[3] = {};
    // Three flags for twelve bits: the nine without a flag end up clear as well, though the field
    // was full before.
    cx_bitfieldSetFromFlags(&f.b, none, 3);
    EXPECT_TRUE(cx_bitfieldHasNone(&f.b));
}

TEST(Bitfield, EmptyFieldGivesNoBytes) {
    Field f(0);
    // Starts at 99 so that the 0 below can only come from GetRaw.
    size_t n = 99;
    EXPECT_EQ(nullptr, cx_bitfieldGetRaw(&f.b, &n));
    EXPECT_EQ(0u, n);
}

}  // namespace
