#pragma once
// Which pieces or blocks are present, in the bit order of the peer wire's bitfield message (the
// most significant bit of byte 0 is bit 0). The all-set and none-set forms hold no byte array;
// otherwise bytes are allocated only as far as bits are set, and missing bytes read as zero.
#include <stddef.h>
#include <stdint.h>

typedef struct cx_bitfield {
    uint8_t* bits;       // may be NULL
    size_t alloc_count;  // bytes allocated
    size_t bit_count;    // 0 while the size is not known yet
    size_t true_count;   // set bits
    // The whole-field forms of a field whose size is not known yet.
    bool have_all_hint;
    bool have_none_hint;
} cx_bitfield;

// An empty field of bit_count bits: no array, nothing set, no hint.
void cx_bitfieldConstruct(cx_bitfield* b, size_t bit_count);
// Releases the array; the field then reads as none set.
void cx_bitfieldDestruct(cx_bitfield* b);

bool cx_bitfieldHasAll(const cx_bitfield* b);
bool cx_bitfieldHasNone(const cx_bitfield* b);
// Whether bit n is set; false for n beyond a known size.
bool cx_bitfieldHas(const cx_bitfield* b, size_t n);
size_t cx_bitfieldCountTrueBits(const cx_bitfield* b);
// Set bits in [begin, end), end cut to a known size.
size_t cx_bitfieldCountRange(const cx_bitfield* b, size_t begin, size_t end);

void cx_bitfieldSetHasAll(cx_bitfield* b);
void cx_bitfieldSetHasNone(cx_bitfield* b);
// Takes src's state (all, none, or its bytes bounded to b's size); b keeps its own size.
void cx_bitfieldSetFromBitfield(cx_bitfield* b, const cx_bitfield* src);
// Replaces the bytes with a copy of byte_count bytes. When bounded and the size is known, input
// beyond the size is cut and the spare bits of the last byte cleared.
void cx_bitfieldSetRaw(cx_bitfield* b, const void* bits, size_t byte_count, bool bounded);
// Bit i set for each nonzero flags[i], i < n (and below a known size).
void cx_bitfieldSetFromFlags(cx_bitfield* b, const bool* flags, size_t n);

// Sets or clears one bit or the bits [begin, end). Indices beyond a known size are ignored;
// ranges need a known size.
void cx_bitfieldAdd(cx_bitfield* b, size_t nth);
void cx_bitfieldAddRange(cx_bitfield* b, size_t begin, size_t end);
void cx_bitfieldRem(cx_bitfield* b, size_t nth);
void cx_bitfieldRemRange(cx_bitfield* b, size_t begin, size_t end);

// New array (free with cx_free) of (bit_count + 7) / 8 bytes with the field's bits; its length
// into *byte_count.
uint8_t* cx_bitfieldGetRaw(const cx_bitfield* b, size_t* byte_count);
