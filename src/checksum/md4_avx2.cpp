// MD4 of eight or sixteen equally long messages side by side, one per
// 32-bit lane of AVX2 registers: the algorithm of md4_lanes.h over these
// primitives.
//
// One message's steps form a single dependency chain, which bounds the
// one-at-a-time digest at about 4 cycles a step.  Eight chains in the lanes
// of one register take longer a step (AVX2 has no rotation: two shifts and
// an or, one level deeper than a scalar rotate; and on Zen 5 a vector
// operation waits two cycles for its operands), so the eight-lane digest
// is bound by that chain's latency, not by the vector units: on Zen 5 one
// step took about 8 cycles for some 10 operations on 4 pipes.  Sixteen
// lanes run two registers' chains side by side, each operation issued for
// both, and fill those idle slots: nearly twice the bytes a cycle.
//
// Loading the words: 128-bit loads paired into registers and transposed
// inside the 128-bit halves measured faster on Zen 3 than a full 8 x 8
// transpose of 256-bit loads (which needs cross-half permutes) and much
// faster than gathers.
#include "checksum/simd_target.h"  // and the intrinsics
#if PELLORIN_X86_KERNELS

#define PELLORIN_LEVEL PELLORIN_AVX2
#include "checksum/md4_lanes.h"

namespace {

struct Avx2Md4 {
    using V = __m256i;
    static constexpr uint32_t lanes = 8;
    static constexpr bool ternary_logic = false;

    PELLORIN_AVX2 static V splat(uint32_t x) { return _mm256_set1_epi32(int32_t(x)); }
    PELLORIN_AVX2 static V add(V a, V b) { return _mm256_add_epi32(a, b); }
    PELLORIN_AVX2 static V bit_and(V a, V b) { return _mm256_and_si256(a, b); }
    PELLORIN_AVX2 static V bit_or(V a, V b) { return _mm256_or_si256(a, b); }
    PELLORIN_AVX2 static V bit_xor(V a, V b) { return _mm256_xor_si256(a, b); }
    template <int s>
    PELLORIN_AVX2 static V rotate_left(V v) {
        return _mm256_or_si256(_mm256_slli_epi32(v, s), _mm256_srli_epi32(v, 32 - s));
    }
    PELLORIN_AVX2 static void store(uint32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

    // 16 bytes of `low` in the lower half, 16 of `high` in the upper (the
    // second load folds into vinserti128).
    PELLORIN_AVX2 static V pair_of_rows(const uint8_t* low, const uint8_t* high) {
        return _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
    }

    // The four words at rows[l] + offset of all eight messages l: x[j] holds
    // word j of every message, message l in lane l.  Rows l and l+4 share a
    // register, one in each half, so that a 4 x 4 transpose inside each half
    // (two rounds of unpacks) finishes the job and no shuffle crosses halves.
    PELLORIN_AVX2 static void load_quarter(V* x, const uint8_t* const rows[8], size_t offset) {
        const V y0 = pair_of_rows(rows[0] + offset, rows[4] + offset);
        const V y1 = pair_of_rows(rows[1] + offset, rows[5] + offset);
        const V y2 = pair_of_rows(rows[2] + offset, rows[6] + offset);
        const V y3 = pair_of_rows(rows[3] + offset, rows[7] + offset);
        // t0 = r0w0 r1w0 r0w1 r1w1, t1 = r2w0 r3w0 r2w1 r3w1, ... in each half.
        const V t0 = _mm256_unpacklo_epi32(y0, y1), t1 = _mm256_unpacklo_epi32(y2, y3);
        const V t2 = _mm256_unpackhi_epi32(y0, y1), t3 = _mm256_unpackhi_epi32(y2, y3);
        x[0] = _mm256_unpacklo_epi64(t0, t1);
        x[1] = _mm256_unpackhi_epi64(t0, t1);
        x[2] = _mm256_unpacklo_epi64(t2, t3);
        x[3] = _mm256_unpackhi_epi64(t2, t3);
    }
    PELLORIN_AVX2 static void load_block(V x[16], const uint8_t* const rows[8], size_t offset) {
        for (int quarter = 0; quarter < 4; ++quarter) load_quarter(x + 4 * quarter, rows, offset + 16 * quarter);
    }
};

}  // namespace

PELLORIN_AVX2 void md4_digest_8_avx2(const uint8_t* const data[8], uint32_t size, BlockDigest out[8]) {
    md4_lanes<Avx2Md4>(data, size, out);
}

PELLORIN_AVX2 void md4_digest_16_avx2(const uint8_t* const data[16], uint32_t size, BlockDigest out[16]) {
    md4_lanes<Md4Pair<Avx2Md4>>(data, size, out);
}

#endif
