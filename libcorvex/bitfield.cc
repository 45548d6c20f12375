#include "libcorvex/bitfield.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "libcorvex/utils.h"

namespace {

size_t bytesFor(size_t bits) {
    return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

bool sizeKnown(const cx_bitfield* b) {
    return b->bit_count > 0;
}

// An index the field can hold: any while the size is unknown, else below the size.
bool inRange(const cx_bitfield* b, size_t n) {
    return !sizeKnown(b) || n < b->bit_count;
}

void freeArray(cx_bitfield* b) {
    cx_free(b->bits);
    b->bits = nullptr;
    b->alloc_count = 0;
}

// Explicit bits replace the whole-field forms of an unsized field.
void clearHints(cx_bitfield* b) {
    b->have_all_hint = false;
    b->have_none_hint = false;
}

// The all and none forms never hold an array.
void setTrueCount(cx_bitfield* b, size_t n) {
    b->true_count = n;
    if (sizeKnown(b) && (n == 0 || n == b->bit_count))
        freeArray(b);
}

// Mask of the bits of byte k that lie inside [begin, end).
uint8_t byteMask(size_t k, size_t begin, size_t end) {
    const size_t first = k * 8;
    const size_t lo = std::max(begin, first) - first;
    const size_t hi = std::min(end, first + 8) - first;
    return static_cast<uint8_t>((0xFFu >> lo) & (0xFFu << (8 - hi)));
}

// Sets or clears the bits [begin, end) in an array that holds them.
void writeRange(uint8_t* bits, size_t begin, size_t end, bool value) {
    const size_t firstByte = begin / 8;
    const size_t lastByte = (end - 1) / 8;
    for (size_t k = firstByte; k <= lastByte; ++k) {
        const uint8_t mask = byteMask(k, begin, end);
        bits[k] = value ? (bits[k] | mask) : (bits[k] & static_cast<uint8_t>(~mask));
    }
}

// Set bits of a word. The build targets no popcount instruction, and the compiler's fallback
// for std::popcount is a library call per byte: counting a piece's blocks for every comparison
// of the piece sort made that call a visible share of a download's CPU time.
size_t countWord(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<size_t>((x * 0x0101010101010101ull) >> 56);
}

// Set bits in [begin, end) of an array of alloc_count bytes: the edge bytes masked, the whole
// bytes between them eight at a time.
size_t countBytes(const uint8_t* bits, size_t alloc_count, size_t begin, size_t end) {
    if (bits == nullptr || begin >= end || begin / 8 >= alloc_count)
        return 0;
    end = std::min(end, alloc_count * 8);
    const size_t firstByte = begin / 8;
    const size_t lastByte = (end - 1) / 8;
    size_t n = countWord(bits[firstByte] & byteMask(firstByte, begin, end));
    if (lastByte == firstByte)
        return n;
    size_t k = firstByte + 1;
    for (; k + 8 <= lastByte; k += 8) {
        uint64_t word = 0;
        memcpy(&word, bits + k, sizeof(word));
        n += countWord(word);
    }
    for (; k < lastByte; ++k)
        n += countWord(bits[k]);
    return n + countWord(bits[lastByte] & byteMask(lastByte, begin, end));
}

// Grows the array to at least nbytes (zero-filled). A field in its all form first gets its
// true_count bits set, so that making it explicit keeps its content.
bool ensureBytes(cx_bitfield* b, size_t nbytes) {
    const bool wasAll = b->bits == nullptr && sizeKnown(b) && b->true_count == b->bit_count;
    if (wasAll)
        nbytes = std::max(nbytes, bytesFor(b->true_count));
    if (b->alloc_count >= nbytes)
        return true;
    auto* grown = static_cast<uint8_t*>(realloc(b->bits, nbytes));
    if (grown == nullptr)
        return false;
    memset(grown + b->alloc_count, 0, nbytes - b->alloc_count);
    b->bits = grown;
    b->alloc_count = nbytes;
    if (wasAll && b->true_count > 0)
        writeRange(b->bits, 0, b->true_count, true);
    return true;
}

// Rebuilds the count from the bytes, looking only inside a known size.
void recount(cx_bitfield* b) {
    const size_t end = sizeKnown(b) ? b->bit_count : b->alloc_count * 8;
    setTrueCount(b, countBytes(b->bits, b->alloc_count, 0, end));
}

// Clears the bits of the last byte that lie past a known size.
void clearSpareBits(uint8_t* bits, size_t byte_count, size_t bit_count) {
    if (bit_count % 8 != 0 && byte_count == bytesFor(bit_count))
        bits[byte_count - 1] &= static_cast<uint8_t>(0xFFu << (8 - bit_count % 8));
}

}  // namespace

void cx_bitfieldConstruct(cx_bitfield* b, size_t bit_count) {
    b->bits = nullptr;
    b->alloc_count = 0;
    b->bit_count = bit_count;
    b->true_count = 0;
    clearHints(b);
}

void cx_bitfieldDestruct(cx_bitfield* b) {
    cx_bitfieldSetHasNone(b);
}

bool cx_bitfieldHasAll(const cx_bitfield* b) {
    return sizeKnown(b) ? b->true_count == b->bit_count : b->have_all_hint;
}

bool cx_bitfieldHasNone(const cx_bitfield* b) {
    return sizeKnown(b) ? b->true_count == 0 : b->have_none_hint;
}

bool cx_bitfieldHas(const cx_bitfield* b, size_t n) {
    if (!inRange(b, n))
        return false;
    if (cx_bitfieldHasAll(b))
        return true;
    if (cx_bitfieldHasNone(b) || n / 8 >= b->alloc_count)
        return false;
    return (b->bits[n / 8] & (0x80u >> (n % 8))) != 0;
}

size_t cx_bitfieldCountTrueBits(const cx_bitfield* b) {
    return b->true_count;
}

size_t cx_bitfieldCountRange(const cx_bitfield* b, size_t begin, size_t end) {
    if (sizeKnown(b))
        end = std::min(end, b->bit_count);
    if (begin >= end)
        return 0;
    if (cx_bitfieldHasAll(b))
        return end - begin;
    if (cx_bitfieldHasNone(b))
        return 0;
    return countBytes(b->bits, b->alloc_count, begin, end);
}

void cx_bitfieldSetHasAll(cx_bitfield* b) {
    freeArray(b);
    b->true_count = b->bit_count;
    b->have_all_hint = true;
    b->have_none_hint = false;
}

void cx_bitfieldSetHasNone(cx_bitfield* b) {
    freeArray(b);
    b->true_count = 0;
    b->have_all_hint = false;
    b->have_none_hint = true;
}

void cx_bitfieldSetFromBitfield(cx_bitfield* b, const cx_bitfield* src) {
    if (b == src)
        return;
    if (cx_bitfieldHasAll(src))
        cx_bitfieldSetHasAll(b);
    else if (cx_bitfieldHasNone(src))
        cx_bitfieldSetHasNone(b);
    else
        cx_bitfieldSetRaw(b, src->bits, src->alloc_count, true);
}

void cx_bitfieldSetRaw(cx_bitfield* b, const void* bits, size_t byte_count, bool bounded) {
    freeArray(b);
    clearHints(b);
    b->true_count = 0;
    if (bounded && sizeKnown(b))
        byte_count = std::min(byte_count, bytesFor(b->bit_count));
    if (bits != nullptr && byte_count > 0) {
        b->bits = static_cast<uint8_t*>(cx_memdup(bits, byte_count));
        b->alloc_count = b->bits != nullptr ? byte_count : 0;
    }
    if (bounded && sizeKnown(b) && b->bits != nullptr)
        clearSpareBits(b->bits, b->alloc_count, b->bit_count);
    recount(b);
}

void cx_bitfieldSetFromFlags(cx_bitfield* b, const bool* flags, size_t n) {
    freeArray(b);
    clearHints(b);
    b->true_count = 0;
    if (sizeKnown(b))
        n = std::min(n, b->bit_count);
    size_t last = n;  // one past the last set flag
    while (last > 0 && !flags[last - 1])
        --last;
    if (last > 0 && ensureBytes(b, bytesFor(last))) {
        for (size_t i = 0; i < last; ++i)
            if (flags[i])
                b->bits[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    }
    recount(b);
}

void cx_bitfieldAdd(cx_bitfield* b, size_t nth) {
    if (!inRange(b, nth) || cx_bitfieldHas(b, nth) || !ensureBytes(b, nth / 8 + 1))
        return;
    b->bits[nth / 8] |= static_cast<uint8_t>(0x80u >> (nth % 8));
    clearHints(b);
    setTrueCount(b, b->true_count + 1);
}

void cx_bitfieldRem(cx_bitfield* b, size_t nth) {
    // An unsized "all" field has no bytes to clear one bit from.
    if (!sizeKnown(b) && b->have_all_hint)
        return;
    if (!cx_bitfieldHas(b, nth) || !ensureBytes(b, nth / 8 + 1))
        return;
    b->bits[nth / 8] &= static_cast<uint8_t>(~(0x80u >> (nth % 8)));
    clearHints(b);
    setTrueCount(b, b->true_count - 1);
}

void cx_bitfieldAddRange(cx_bitfield* b, size_t begin, size_t end) {
    if (!sizeKnown(b) || begin >= end || end > b->bit_count)
        return;
    const size_t clear = (end - begin) - cx_bitfieldCountRange(b, begin, end);
    if (clear == 0 || !ensureBytes(b, (end - 1) / 8 + 1))
        return;
    writeRange(b->bits, begin, end, true);
    setTrueCount(b, b->true_count + clear);
}

void cx_bitfieldRemRange(cx_bitfield* b, size_t begin, size_t end) {
    if (!sizeKnown(b) || begin >= end || end > b->bit_count)
        return;
    const size_t set = cx_bitfieldCountRange(b, begin, end);
    if (set == 0 || !ensureBytes(b, (end - 1) / 8 + 1))
        return;
    writeRange(b->bits, begin, end, false);
    setTrueCount(b, b->true_count - set);
}

uint8_t* cx_bitfieldGetRaw(const cx_bitfield* b, size_t* byte_count) {
    const size_t n = bytesFor(b->bit_count);
    auto* out = static_cast<uint8_t*>(cx_malloc0(n));
    *byte_count = out != nullptr ? n : 0;
    if (out == nullptr)
        return nullptr;
    if (cx_bitfieldHasAll(b))
        memset(out, 0xFF, n);
    else if (b->bits != nullptr)
        memcpy(out, b->bits, std::min(n, b->alloc_count));
    clearSpareBits(out, n, b->bit_count);
    return out;
}
