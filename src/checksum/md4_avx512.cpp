// MD4 of sixteen or thirty-two equally long messages side by side, one per
// 32-bit lane of AVX-512 registers: the algorithm of md4_lanes.h over these
// primitives.
// Each 64-byte block is loaded as sixteen rows (one per message) and
// transposed (transpose16.h), so that register i holds word i of every
// message.  The rounds' functions are single ternary-logic instructions, the
// rotations native.  Each primitive is one instruction.
//
// Sixteen lanes are one register's chain: a step's three operations on the
// newest value wait on one another (some 6 cycles a step on Zen 5, where
// each takes two), while the pipes could issue twice as many.  Thirty-two
// lanes run two registers' chains side by side: on Zen 5 11.7 against 8.9
// GB/s at blocks of 1 KiB, 13.6 against 10.1 at 65535.
#include "checksum/simd_target.h"  // and the intrinsics
#if PELLORIN_X86_KERNELS

#define PELLORIN_LEVEL PELLORIN_AVX512
#include "checksum/md4_lanes.h"
#include "checksum/transpose16.h"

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

    // The shuffles of transpose16.h.
    PELLORIN_AVX512 static V unpack_low32(V a, V b) { return _mm512_unpacklo_epi32(a, b); }
    PELLORIN_AVX512 static V unpack_high32(V a, V b) { return _mm512_unpackhi_epi32(a, b); }
    PELLORIN_AVX512 static V unpack_low64(V a, V b) { return _mm512_unpacklo_epi64(a, b); }
    PELLORIN_AVX512 static V unpack_high64(V a, V b) { return _mm512_unpackhi_epi64(a, b); }
    template <int imm>
    PELLORIN_AVX512 static V shuffle_groups(V a, V b) { return _mm512_shuffle_i32x4(a, b, imm); }

    PELLORIN_AVX512 static void load_block(V x[16], const uint8_t* const rows[16], size_t offset) {
        for (int l = 0; l < 16; ++l) x[l] = _mm512_loadu_si512(rows[l] + offset);
        transpose16<Avx512Md4>(x);
    }
};

}  // namespace

PELLORIN_AVX512 void md4_digest_16_avx512(const uint8_t* const data[16], uint32_t size, BlockDigest out[16]) {
    md4_lanes<Avx512Md4>(data, size, out);
}

PELLORIN_AVX512 void md4_digest_32_avx512(const uint8_t* const data[32], uint32_t size, BlockDigest out[32]) {
    md4_lanes<Md4Pair<Avx512Md4>>(data, size, out);
}

#endif
