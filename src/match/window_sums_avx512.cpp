// window_sums with AVX-512F: sixteen consecutive windows per step, the
// algorithm of window_sums_lanes.h over these primitives.
#include "checksum/simd_target.h"
#if PELLORIN_X86_KERNELS

#include "match/window_sums.h"

namespace {

struct Avx512Lanes {
    using V = __m512i;
    // Sixteen is the most the kernel accepts: its bounds on the second sum and on the carried
    // totals are worked out for that many lanes.
    static constexpr uint32_t lanes = 16;

    PELLORIN_AVX512 static V splat(uint32_t x) { return _mm512_set1_epi32(int32_t(x)); }
    PELLORIN_AVX512 static V load_widen(const uint8_t* p) {
        return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    PELLORIN_AVX512 static V load(const uint32_t* p) { return _mm512_loadu_si512(p); }
    PELLORIN_AVX512 static void store(uint32_t* p, V v) { _mm512_storeu_si512(p, v); }

    PELLORIN_AVX512 static V add(V a, V b) { return _mm512_add_epi32(a, b); }
    PELLORIN_AVX512 static V sub(V a, V b) { return _mm512_sub_epi32(a, b); }
    PELLORIN_AVX512 static V mul(V a, V b) { return _mm512_mullo_epi32(a, b); }
    PELLORIN_AVX512 static V bit_and(V a, V b) { return _mm512_and_si512(a, b); }
    PELLORIN_AVX512 static V bit_or(V a, V b) { return _mm512_or_si512(a, b); }
    PELLORIN_AVX512 static V bit_xor(V a, V b) { return _mm512_xor_si512(a, b); }
    PELLORIN_AVX512 static V min_unsigned(V a, V b) { return _mm512_min_epu32(a, b); }
    PELLORIN_AVX512 static V shift_left(V v, int n) { return _mm512_slli_epi32(v, unsigned(n)); }
    PELLORIN_AVX512 static V shift_right(V v, int n) { return _mm512_srli_epi32(v, unsigned(n)); }
    PELLORIN_AVX512 static V shift_left_lanes(V v, V n) { return _mm512_sllv_epi32(v, n); }
    PELLORIN_AVX512 static V shift_right_lanes(V v, V n) { return _mm512_srlv_epi32(v, n); }

    // Four rounds, after round k each aligned group of 2^k lanes holding
    // its own prefix: the upper half of every group of 2^k lanes adds the
    // last lane of its lower half.  The first two rounds stay within the
    // 128-bit quarters (vpshufd), the last two cross them (vpermd); the
    // masked additions leave the lower halves as they are.  Cheaper than
    // shifting the whole vector by 1, 2, 4 and 8 lanes (valignd), whose
    // every shift crosses the quarters.
    PELLORIN_AVX512 static V prefix_sum(V v) {
        v = _mm512_mask_add_epi32(v, 0xaaaa, v, _mm512_shuffle_epi32(v, _MM_PERM_CCAA));
        v = _mm512_mask_add_epi32(v, 0xcccc, v, _mm512_shuffle_epi32(v, _MM_PERM_BBBB));
        const V third = _mm512_setr_epi32(3, 3, 3, 3, 3, 3, 3, 3, 11, 11, 11, 11, 11, 11, 11, 11);
        v = _mm512_mask_add_epi32(v, 0xf0f0, v, _mm512_permutexvar_epi32(third, v));
        return _mm512_mask_add_epi32(v, 0xff00, v, _mm512_permutexvar_epi32(_mm512_set1_epi32(7), v));
    }
    PELLORIN_AVX512 static uint32_t last_lane(V v) {
        return uint32_t(_mm_extract_epi32(_mm512_extracti32x4_epi32(v, 3), 3));
    }

    PELLORIN_AVX512 static V broadcast_last(V v) { return _mm512_permutexvar_epi32(_mm512_set1_epi32(15), v); }

    PELLORIN_AVX512 static V gather(const uint32_t* table, V index) { return _mm512_i32gather_epi32(index, table, 4); }
    // AVX-512F has no byte shuffle (that is AVX-512BW): the AVX2 one on each
    // half, which the level has too.
    PELLORIN_AVX512 static V byte_bits(V v) {
        const __m256i powers = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                                1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
        const __m256i low = _mm256_shuffle_epi8(powers, _mm512_castsi512_si256(v));
        const __m256i high = _mm256_shuffle_epi8(powers, _mm512_extracti64x4_epi64(v, 1));
        return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
    }
    PELLORIN_AVX512 static uint32_t equal_mask(V a, V b) { return uint32_t(_mm512_cmpeq_epi32_mask(a, b)); }
};

}  // namespace

#define PELLORIN_LEVEL PELLORIN_AVX512
#include "match/window_sums_lanes.h"

// A step also needs the window after its sixteen, so a run of 4096 takes 255 steps and leaves
// windows 4080 to 4095 to the portable tail. One more step would read a byte past the last window.
PELLORIN_AVX512 void window_sums_avx512(const uint8_t* first, uint32_t count, uint32_t size,
                                        const WeakSumIndex& index, ExactWeakSums& sums, uint32_t* weak,
                                        uint64_t* candidates) {
    window_sums_lanes<Avx512Lanes>(first, count, size, index, sums, weak, candidates);
}

PELLORIN_AVX512 void window_sums_equal_avx512(const uint8_t* first, uint32_t count, uint32_t size, uint32_t target,
                                              ExactWeakSums& sums, uint64_t* hits) {
    window_sums_equal_lanes<Avx512Lanes>(first, count, size, target, sums, hits);
}

#endif
