#include "libcorvex/sha1-lanes.h"

#include <immintrin.h>
#include <string.h>

#include <algorithm>

namespace {

constexpr int LANES = 16;
constexpr uint32_t INITIAL[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

// Where one lane is in its message. A 64-byte block that lies whole inside a part is hashed where
// it lies; one that straddles parts, or holds the padding, is put together in `stage`.
struct Lane {
    cx_sha1_message* msg = nullptr;
    size_t part = 0;
    size_t at = 0;        // bytes of the part taken
    uint64_t total = 0;   // bytes of the message taken
    bool padded = false;  // the 0x80 after the message is out
    bool done = true;     // the length is out: the lane is free
    alignas(64) uint8_t stage[64];
};

void startLane(Lane* l, cx_sha1_message* msg) {
    l->msg = msg;
    l->part = 0;
    l->at = 0;
    l->total = 0;
    l->padded = false;
    l->done = false;
}

// Takes up to 64 bytes of the message into stage; how many.
size_t stageBytes(Lane* l) {
    size_t n = 0;
    while (n < 64 && l->part < l->msg->partCount) {
        const iovec& p = l->msg->parts[l->part];
        const size_t take = std::min(64 - n, p.iov_len - l->at);
        memcpy(l->stage + n, static_cast<const uint8_t*>(p.iov_base) + l->at, take);
        n += take;
        l->at += take;
        if (l->at == p.iov_len) {
            ++l->part;
            l->at = 0;
        }
    }
    return n;
}

// The lane's next block of 64 bytes, the padding and length included; NULL when it has none left.
const uint8_t* nextBlock(Lane* l) {
    if (l->done)
        return nullptr;
    while (l->part < l->msg->partCount && l->at == l->msg->parts[l->part].iov_len) {
        ++l->part;
        l->at = 0;
    }
    if (l->part < l->msg->partCount && l->msg->parts[l->part].iov_len - l->at >= 64) {
        const uint8_t* p = static_cast<const uint8_t*>(l->msg->parts[l->part].iov_base) + l->at;
        l->at += 64;
        l->total += 64;
        return p;
    }
    size_t n = stageBytes(l);
    l->total += n;
    if (n == 64)
        return l->stage;
    if (!l->padded) {
        l->stage[n++] = 0x80;
        l->padded = true;
    }
    if (n > 56) {  // no room for the length: it goes in a block of its own
        memset(l->stage + n, 0, 64 - n);
        return l->stage;
    }
    memset(l->stage + n, 0, 56 - n);
    const uint64_t bits = l->total * 8;
    for (int i = 0; i < 8; ++i)
        l->stage[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    l->done = true;
    return l->stage;
}

// Each 32-bit word's bytes reversed: SHA-1 reads its words big-endian.
alignas(64) constexpr uint8_t BYTE_SWAP[64] = {
    3,  2,  1,  0,  7, 6, 5,  4,  11, 10, 9, 8, 15, 14, 13, 12, 3,  2,  1,  0,  7, 6,
    5,  4,  11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1,  0,  7,  6,  5,  4,  11, 10, 9, 8,
    15, 14, 13, 12, 3, 2, 1,  0,  7,  6,  5, 4, 11, 10, 9,  8,  15, 14, 13, 12};

// GCC 12's AVX-512 intrinsics start from a deliberately undefined register, which its own
// uninitialized-use warnings then flag inside every caller.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define LANES_TARGET __attribute__((target("avx512f,avx512bw")))

// w[t] = word t of every lane's block, byte-swapped: the 16x16 words turned, in four steps of
// interleaving (words, pairs, 128-bit quarters twice).
LANES_TARGET void transpose(const uint8_t* const blocks[LANES], __m512i w[16]) {
    __m512i r[16];
    for (int i = 0; i < 16; ++i)
        r[i] = _mm512_loadu_si512(blocks[i]);
    __m512i q[16];
    for (int g = 0; g < 4; ++g) {  // rows 4g..4g+3: q[4g+j] holds words j, j+4, j+8, j+12
        const __m512i lo01 = _mm512_unpacklo_epi32(r[4 * g], r[4 * g + 1]);
        const __m512i hi01 = _mm512_unpackhi_epi32(r[4 * g], r[4 * g + 1]);
        const __m512i lo23 = _mm512_unpacklo_epi32(r[4 * g + 2], r[4 * g + 3]);
        const __m512i hi23 = _mm512_unpackhi_epi32(r[4 * g + 2], r[4 * g + 3]);
        q[4 * g] = _mm512_unpacklo_epi64(lo01, lo23);
        q[4 * g + 1] = _mm512_unpackhi_epi64(lo01, lo23);
        q[4 * g + 2] = _mm512_unpacklo_epi64(hi01, hi23);
        q[4 * g + 3] = _mm512_unpackhi_epi64(hi01, hi23);
    }
    const __m512i byteSwap = _mm512_load_si512(BYTE_SWAP);
    for (int j = 0; j < 4; ++j) {
        const __m512i low = _mm512_shuffle_i32x4(q[j], q[4 + j], 0x88);   // words j, j+8
        const __m512i high = _mm512_shuffle_i32x4(q[j], q[4 + j], 0xdd);  // words j+4, j+12
        const __m512i low2 = _mm512_shuffle_i32x4(q[8 + j], q[12 + j], 0x88);
        const __m512i high2 = _mm512_shuffle_i32x4(q[8 + j], q[12 + j], 0xdd);
        w[j] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(low, low2, 0x88), byteSwap);
        w[j + 8] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(low, low2, 0xdd), byteSwap);
        w[j + 4] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(high, high2, 0x88), byteSwap);
        w[j + 12] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(high, high2, 0xdd), byteSwap);
    }
}

// One 64-byte block of each lane in `active` into its state (state[word][lane]).
LANES_TARGET void compress(uint32_t state[5][LANES], const uint8_t* const blocks[LANES],
                           __mmask16 active) {
    __m512i w[16];
    transpose(blocks, w);
    __m512i a = _mm512_load_si512(state[0]);
    __m512i b = _mm512_load_si512(state[1]);
    __m512i c = _mm512_load_si512(state[2]);
    __m512i d = _mm512_load_si512(state[3]);
    __m512i e = _mm512_load_si512(state[4]);
#define SHA1_ROUND(t, f, k)                                                                        \
    do {                                                                                           \
        if ((t) >= 16)                                                                             \
            w[(t)&15] = _mm512_rol_epi32(                                                          \
                _mm512_xor_si512(_mm512_ternarylogic_epi32(w[((t)-3) & 15], w[((t)-8) & 15],       \
                                                           w[((t)-14) & 15], 0x96),                \
                                 w[(t)&15]),                                                       \
                1);                                                                                \
        const __m512i ekw = _mm512_add_epi32(                                                      \
            _mm512_add_epi32(e, _mm512_set1_epi32(static_cast<int>(k))), w[(t)&15]);               \
        const __m512i sum = _mm512_add_epi32(                                                      \
            _mm512_rol_epi32(a, 5), _mm512_add_epi32(_mm512_ternarylogic_epi32(b, c, d, f), ekw)); \
        e = d;                                                                                     \
        d = c;                                                                                     \
        c = _mm512_rol_epi32(b, 30);                                                               \
        b = a;                                                                                     \
        a = sum;                                                                                   \
    } while (0)
// Twenty rounds of one function (a ternary-logic table: choose, parity, majority) and constant.
#define SHA1_ROUNDS(first, f, k) \
    _Pragma("GCC unroll 20") for (int t = (first); t < (first) + 20; ++t) SHA1_ROUND(t, f, k)
    SHA1_ROUNDS(0, 0xCA, 0x5A827999u);
    SHA1_ROUNDS(20, 0x96, 0x6ED9EBA1u);
    SHA1_ROUNDS(40, 0xE8, 0x8F1BBCDCu);
    SHA1_ROUNDS(60, 0x96, 0xCA62C1D6u);
#undef SHA1_ROUNDS
#undef SHA1_ROUND
    const __m512i out[5] = {a, b, c, d, e};
    for (int i = 0; i < 5; ++i) {
        const __m512i before = _mm512_load_si512(state[i]);
        _mm512_store_si512(state[i], _mm512_mask_add_epi32(before, active, before, out[i]));
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void setDigest(const uint32_t state[5][LANES], int lane, uint8_t digest[20]) {
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<uint8_t>(state[i][lane] >> (24 - 8 * j));
}

}  // namespace

bool cx_sha1LanesAvailable(void) {
    static const bool available =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return available;
}

void cx_sha1Lanes(cx_sha1_message* messages, size_t count) {
    alignas(64) static const uint8_t idle[64] = {};
    alignas(64) uint32_t state[5][LANES];
    Lane lanes[LANES];
    size_t next = 0;
    for (;;) {
        const uint8_t* blocks[LANES];
        __mmask16 active = 0;
        for (int i = 0; i < LANES; ++i) {
            Lane* l = &lanes[i];
            blocks[i] = nextBlock(l);
            while (blocks[i] == nullptr && next < count) {
                // The lane's message is done (or it had none): its digest out, the next one in.
                if (l->msg != nullptr)
                    setDigest(state, i, l->msg->digest);
                startLane(l, &messages[next++]);
                for (int w = 0; w < 5; ++w)
                    state[w][i] = INITIAL[w];
                blocks[i] = nextBlock(l);
            }
            if (blocks[i] == nullptr) {
                if (l->msg != nullptr)
                    setDigest(state, i, l->msg->digest);
                l->msg = nullptr;
                blocks[i] = idle;
            } else {
                active = static_cast<__mmask16>(active | (1u << i));
            }
        }
        if (active == 0)
            return;
        compress(state, blocks, active);
    }
}
