// MD4 of sixteen equally long messages side by side, one per 32-bit lane of
// an AVX-512 register.  Each 64-byte block is loaded as sixteen rows (one per
// message) and transposed, so that register i holds word i of every message;
// the 48 steps of RFC 1320 then run once for all sixteen.  The rounds'
// functions are single ternary-logic instructions, the rotations native.
#if defined(__x86_64__) || defined(_M_X64)

#include "checksum/simd_target.h"  // and the intrinsics

#include <cstring>

#include "checksum/md4.h"

namespace {

// 16 x 16 transpose of 32-bit words: a 4 x 4 transpose inside every 128-bit
// lane of each group of four rows, then the lanes regrouped across groups.
PELLORIN_AVX512 inline void transpose16(__m512i r[16]) {
    __m512i v[16];
    for (int g = 0; g < 4; ++g) {
        const __m512i a = r[4 * g], b = r[4 * g + 1], c = r[4 * g + 2], d = r[4 * g + 3];
        const __m512i t0 = _mm512_unpacklo_epi32(a, b), t1 = _mm512_unpacklo_epi32(c, d);
        const __m512i t2 = _mm512_unpackhi_epi32(a, b), t3 = _mm512_unpackhi_epi32(c, d);
        v[4 * g] = _mm512_unpacklo_epi64(t0, t1);
        v[4 * g + 1] = _mm512_unpackhi_epi64(t0, t1);
        v[4 * g + 2] = _mm512_unpacklo_epi64(t2, t3);
        v[4 * g + 3] = _mm512_unpackhi_epi64(t2, t3);
    }
    // v[4g + i], lane c, holds word 4c + i of rows 4g .. 4g+3.
    for (int i = 0; i < 4; ++i) {
        const __m512i low01 = _mm512_shuffle_i32x4(v[i], v[4 + i], 0x44);
        const __m512i low23 = _mm512_shuffle_i32x4(v[8 + i], v[12 + i], 0x44);
        const __m512i high01 = _mm512_shuffle_i32x4(v[i], v[4 + i], 0xee);
        const __m512i high23 = _mm512_shuffle_i32x4(v[8 + i], v[12 + i], 0xee);
        r[i] = _mm512_shuffle_i32x4(low01, low23, 0x88);
        r[4 + i] = _mm512_shuffle_i32x4(low01, low23, 0xdd);
        r[8 + i] = _mm512_shuffle_i32x4(high01, high23, 0x88);
        r[12 + i] = _mm512_shuffle_i32x4(high01, high23, 0xdd);
    }
}

#define F(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0xca)  // x ? y : z
#define G(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0xe8)  // majority
#define H(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0x96)  // x ^ y ^ z
#define STEP(fn, a, b, c, d, k, s, constant) \
    a = _mm512_rol_epi32(_mm512_add_epi32(_mm512_add_epi32(a, fn(b, c, d)), _mm512_add_epi32(x[k], constant)), s)

// One 64-byte block of each message: row l starts at rows[l] + offset.
PELLORIN_AVX512 inline void compress16(__m512i state[4], const uint8_t* const rows[16], size_t offset) {
    __m512i x[16];
    for (int l = 0; l < 16; ++l) x[l] = _mm512_loadu_si512(rows[l] + offset);
    transpose16(x);
    __m512i a = state[0], b = state[1], c = state[2], d = state[3];
    const __m512i k1 = _mm512_setzero_si512();
    const __m512i k2 = _mm512_set1_epi32(0x5a827999);
    const __m512i k3 = _mm512_set1_epi32(0x6ed9eba1);

    STEP(F, a, b, c, d, 0, 3, k1);  STEP(F, d, a, b, c, 1, 7, k1);
    STEP(F, c, d, a, b, 2, 11, k1); STEP(F, b, c, d, a, 3, 19, k1);
    STEP(F, a, b, c, d, 4, 3, k1);  STEP(F, d, a, b, c, 5, 7, k1);
    STEP(F, c, d, a, b, 6, 11, k1); STEP(F, b, c, d, a, 7, 19, k1);
    STEP(F, a, b, c, d, 8, 3, k1);  STEP(F, d, a, b, c, 9, 7, k1);
    STEP(F, c, d, a, b, 10, 11, k1); STEP(F, b, c, d, a, 11, 19, k1);
    STEP(F, a, b, c, d, 12, 3, k1); STEP(F, d, a, b, c, 13, 7, k1);
    STEP(F, c, d, a, b, 14, 11, k1); STEP(F, b, c, d, a, 15, 19, k1);

    STEP(G, a, b, c, d, 0, 3, k2);  STEP(G, d, a, b, c, 4, 5, k2);
    STEP(G, c, d, a, b, 8, 9, k2);  STEP(G, b, c, d, a, 12, 13, k2);
    STEP(G, a, b, c, d, 1, 3, k2);  STEP(G, d, a, b, c, 5, 5, k2);
    STEP(G, c, d, a, b, 9, 9, k2);  STEP(G, b, c, d, a, 13, 13, k2);
    STEP(G, a, b, c, d, 2, 3, k2);  STEP(G, d, a, b, c, 6, 5, k2);
    STEP(G, c, d, a, b, 10, 9, k2); STEP(G, b, c, d, a, 14, 13, k2);
    STEP(G, a, b, c, d, 3, 3, k2);  STEP(G, d, a, b, c, 7, 5, k2);
    STEP(G, c, d, a, b, 11, 9, k2); STEP(G, b, c, d, a, 15, 13, k2);

    STEP(H, a, b, c, d, 0, 3, k3);  STEP(H, d, a, b, c, 8, 9, k3);
    STEP(H, c, d, a, b, 4, 11, k3); STEP(H, b, c, d, a, 12, 15, k3);
    STEP(H, a, b, c, d, 2, 3, k3);  STEP(H, d, a, b, c, 10, 9, k3);
    STEP(H, c, d, a, b, 6, 11, k3); STEP(H, b, c, d, a, 14, 15, k3);
    STEP(H, a, b, c, d, 1, 3, k3);  STEP(H, d, a, b, c, 9, 9, k3);
    STEP(H, c, d, a, b, 5, 11, k3); STEP(H, b, c, d, a, 13, 15, k3);
    STEP(H, a, b, c, d, 3, 3, k3);  STEP(H, d, a, b, c, 11, 9, k3);
    STEP(H, c, d, a, b, 7, 11, k3); STEP(H, b, c, d, a, 15, 15, k3);

    state[0] = _mm512_add_epi32(state[0], a);
    state[1] = _mm512_add_epi32(state[1], b);
    state[2] = _mm512_add_epi32(state[2], c);
    state[3] = _mm512_add_epi32(state[3], d);
}

#undef F
#undef G
#undef H
#undef STEP

}  // namespace

PELLORIN_AVX512 void md4_digest_16_avx512(const uint8_t* const data[16], uint32_t size, BlockDigest out[16]) {
    __m512i state[4] = {_mm512_set1_epi32(0x67452301), _mm512_set1_epi32(int32_t(0xefcdab89u)),
                        _mm512_set1_epi32(int32_t(0x98badcfeu)), _mm512_set1_epi32(0x10325476)};
    const uint32_t whole = size & ~uint32_t(63);
    for (uint32_t offset = 0; offset < whole; offset += 64) compress16(state, data, offset);

    // The padded tail of every message: its last bytes, 0x80, zeros and the
    // bit count, in one block or, when fewer than 9 bytes are free, two.
    const uint32_t used = size - whole;
    const uint32_t tail_blocks = used < 56 ? 1 : 2;
    alignas(64) uint8_t tails[16][128];
    const uint8_t* rows[16];
    const uint64_t bits = uint64_t(size) * 8;
    for (int l = 0; l < 16; ++l) {
        uint8_t* tail = tails[l];
        std::memcpy(tail, data[l] + whole, used);
        tail[used] = 0x80;
        std::memset(tail + used + 1, 0, 64 * tail_blocks - used - 1);
        for (int i = 0; i < 8; ++i) tail[64 * tail_blocks - 8 + i] = uint8_t(bits >> (8 * i));
        rows[l] = tail;
    }
    for (uint32_t block = 0; block < tail_blocks; ++block) compress16(state, rows, 64 * block);

    alignas(64) uint32_t words[4][16];
    for (int i = 0; i < 4; ++i) _mm512_store_si512(words[i], state[i]);
    for (int l = 0; l < 16; ++l)
        for (int i = 0; i < 4; ++i)
            for (int byte = 0; byte < 4; ++byte) out[l].bytes[4 * i + byte] = uint8_t(words[i][l] >> (8 * byte));
}

#endif
