// MD4 of sixteen equally long messages side by side, one per 32-bit lane of
// an AVX-512 register: the algorithm of md4_lanes.h over these primitives.
// Each 64-byte block is loaded as sixteen rows (one per message) and
// transposed, so that register i holds word i of every message.  The
// rounds' functions are single ternary-logic instructions, the rotations
// native.
#include "checksum/simd_target.h"  // and the intrinsics
#if PELLORIN_X86_KERNELS

#define PELLORIN_LEVEL PELLORIN_AVX512
#include "checksum/md4_lanes.h"

namespace {

struct Avx512Md4 {
    using V = __m512i;
    static constexpr uint32_t lanes = 16;
    static constexpr bool ternary_logic = true;

    PELLORIN_AVX512 static V splat(uint32_t x) { return _mm512_set1_epi32(int32_t(x)); }
    PELLORIN_AVX512 static V add(V a, V b) { return _mm512_add_epi32(a, b); }
    PELLORIN_AVX512 static V bit_and(V a, V b) { return _mm512_and_si512(a, b); }
    PELLORIN_AVX512 static V bit_or(V a, V b) { return _mm512_or_si512(a, b); }
    PELLORIN_AVX512 static V bit_xor(V a, V b) { return _mm512_xor_si512(a, b); }
    template <int s>
    PELLORIN_AVX512 static V rotate_left(V v) { return _mm512_rol_epi32(v, s); }
    template <int imm>
    PELLORIN_AVX512 static V ternary(V x, V y, V z) { return _mm512_ternarylogic_epi32(x, y, z, imm); }
    PELLORIN_AVX512 static void store(uint32_t* p, V v) { _mm512_storeu_si512(p, v); }

    // 16 x 16 transpose of 32-bit words: a 4 x 4 transpose inside every
    // 128-bit lane of each group of four rows, then the lanes regrouped
    // across groups.
    PELLORIN_AVX512 static void transpose16(V r[16]) {
        V v[16];
        for (int g = 0; g < 4; ++g) {
            const V a = r[4 * g], b = r[4 * g + 1], c = r[4 * g + 2], d = r[4 * g + 3];
            const V t0 = _mm512_unpacklo_epi32(a, b), t1 = _mm512_unpacklo_epi32(c, d);
            const V t2 = _mm512_unpackhi_epi32(a, b), t3 = _mm512_unpackhi_epi32(c, d);
            v[4 * g] = _mm512_unpacklo_epi64(t0, t1);
            v[4 * g + 1] = _mm512_unpackhi_epi64(t0, t1);
            v[4 * g + 2] = _mm512_unpacklo_epi64(t2, t3);
            v[4 * g + 3] = _mm512_unpackhi_epi64(t2, t3);
        }
        // v[4g + i], lane c, holds word 4c + i of rows 4g .. 4g+3.
        for (int i = 0; i < 4; ++i) {
            const V low01 = _mm512_shuffle_i32x4(v[i], v[4 + i], 0x44);
            const V low23 = _mm512_shuffle_i32x4(v[8 + i], v[12 + i], 0x44);
            const V high01 = _mm512_shuffle_i32x4(v[i], v[4 + i], 0xee);
            const V high23 = _mm512_shuffle_i32x4(v[8 + i], v[12 + i], 0xee);
            r[i] = _mm512_shuffle_i32x4(low01, low23, 0x88);
            r[4 + i] = _mm512_shuffle_i32x4(low01, low23, 0xdd);
            r[8 + i] = _mm512_shuffle_i32x4(high01, high23, 0x88);
            r[12 + i] = _mm512_shuffle_i32x4(high01, high23, 0xdd);
        }
    }
    PELLORIN_AVX512 static void load_block(V x[16], const uint8_t* const rows[16], size_t offset) {
        for (int l = 0; l < 16; ++l) x[l] = _mm512_loadu_si512(rows[l] + offset);
        transpose16(x);
    }
};

}  // namespace

PELLORIN_AVX512 void md4_digest_16_avx512(const uint8_t* const data[16], uint32_t size, BlockDigest out[16]) {
    md4_lanes<Avx512Md4>(data, size, out);
}

#endif
