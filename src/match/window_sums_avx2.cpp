// window_sums with AVX2: eight consecutive windows per step, the algorithm
// of window_sums_lanes.h over these primitives.
#include "checksum/simd_target.h"
#if PELLORIN_X86_KERNELS

#include "match/window_sums.h"

namespace {

struct Avx2Lanes {
    using V = __m256i;
    // Eight divides 64, so a step's mask fits one word of bits: the step at window 56 fills bits
    // 56 to 63.
    static constexpr uint32_t lanes = 8;

    PELLORIN_AVX2 static V splat(uint32_t x) { return _mm256_set1_epi32(int32_t(x)); }
    PELLORIN_AVX2 static V load_widen(const uint8_t* p) {
        return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
    PELLORIN_AVX2 static V load(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    PELLORIN_AVX2 static void store(uint32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

    PELLORIN_AVX2 static V add(V a, V b) { return _mm256_add_epi32(a, b); }
    PELLORIN_AVX2 static V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
    PELLORIN_AVX2 static V mul(V a, V b) { return _mm256_mullo_epi32(a, b); }
    PELLORIN_AVX2 static V bit_and(V a, V b) { return _mm256_and_si256(a, b); }
    PELLORIN_AVX2 static V bit_or(V a, V b) { return _mm256_or_si256(a, b); }
    PELLORIN_AVX2 static V bit_xor(V a, V b) { return _mm256_xor_si256(a, b); }
    PELLORIN_AVX2 static V min_unsigned(V a, V b) { return _mm256_min_epu32(a, b); }
    PELLORIN_AVX2 static V shift_left(V v, int n) { return _mm256_slli_epi32(v, n); }
    PELLORIN_AVX2 static V shift_right(V v, int n) { return _mm256_srli_epi32(v, n); }
    PELLORIN_AVX2 static V shift_left_lanes(V v, V n) { return _mm256_sllv_epi32(v, n); }
    PELLORIN_AVX2 static V shift_right_lanes(V v, V n) { return _mm256_srlv_epi32(v, n); }

    PELLORIN_AVX2 static V prefix_sum(V v) {
        v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
        v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
        // Each 128-bit half now holds its own prefix; carry lane 3 into lanes 4-7.
        const V low_total = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 0, 0, 0, 3, 3, 3, 3));
        return _mm256_add_epi32(v, _mm256_blend_epi32(_mm256_setzero_si256(), low_total, 0xf0));
    }
    PELLORIN_AVX2 static uint32_t last_lane(V v) { return uint32_t(_mm256_extract_epi32(v, 7)); }
    PELLORIN_AVX2 static V broadcast_last(V v) { return _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7)); }

    PELLORIN_AVX2 static V gather(const uint32_t* table, V index) {
        return _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), index, 4);
    }
    PELLORIN_AVX2 static V byte_bits(V v) {
        const V powers = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
        return _mm256_shuffle_epi8(powers, v);
    }
    PELLORIN_AVX2 static uint32_t equal_mask(V a, V b) {
        return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b))));
    }
};

}  // namespace

// Must precede the include, which stops the build without it; it also opens the lane part of
// weak_filter.h, whose scalar part is already in.
#define PELLORIN_LEVEL PELLORIN_AVX2
#include "match/window_sums_lanes.h"

// Expects candidates already zeroed, since bits are only added. Below nine windows no vector step
// runs and the portable tail does the whole run.
PELLORIN_AVX2 void window_sums_avx2(const uint8_t* first, uint32_t count, uint32_t size,
                                    const WeakSumIndex& index, ExactWeakSums& sums, uint32_t* weak,
                                    uint64_t* candidates) {
    window_sums_lanes<Avx2Lanes>(first, count, size, index, sums, weak, candidates);
}

PELLORIN_AVX2 void window_sums_equal_avx2(const uint8_t* first, uint32_t count, uint32_t size, uint32_t target,
                                          ExactWeakSums& sums, uint64_t* hits) {
    window_sums_equal_lanes<Avx2Lanes>(first, count, size, target, sums, hits);
}

#endif
