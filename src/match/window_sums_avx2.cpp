// The AVX2 kernel of window_sums: eight consecutive windows per step.
//
// With d_u = y_u - x_u (the byte entering minus the byte leaving when window
// u moves to u + 1) and A, B the exact sums of window 0 of the step, window j
// of the step has
//     a_j = A + sum_{u<j} d_u
//     b_j = B + j*A + sum_{u<j} f_u,   f_u = sum_{v<=u} d_v - 1 - size*x_u,
// so both are prefix sums over the eight lanes plus values carried from the
// previous step.  The lanes hold a_j exactly (a < 2^24) and b_j relative to
// B mod 65521, which keeps |b_j| below 2^27.  Reduction uses
// 2^16 = 15 (mod 65521): v = 2^16*h + l folds to l + 15*h, which one more
// conditional add or subtract brings into [0, 65521).
#if defined(__x86_64__) || defined(_M_X64)

#include "checksum/simd_target.h"

#include <immintrin.h>

#include "match/window_sums.h"

namespace {

// Inclusive prefix sum over the eight 32-bit lanes.
PELLORIN_AVX2 inline __m256i prefix_sum8(__m256i v) {
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    // Each 128-bit half now holds its own prefix; carry lane 3 into lanes 4-7.
    const __m256i low_total = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 0, 0, 0, 3, 3, 3, 3));
    return _mm256_add_epi32(v, _mm256_blend_epi32(_mm256_setzero_si256(), low_total, 0xf0));
}

PELLORIN_AVX2 inline __m256i fold(__m256i v) {
    const __m256i high = _mm256_srai_epi32(v, 16);
    const __m256i low = _mm256_and_si256(v, _mm256_set1_epi32(0xffff));
    return _mm256_add_epi32(low, _mm256_sub_epi32(_mm256_slli_epi32(high, 4), high));
}

// v mod 65521 for 0 <= v < 2^24: the fold leaves v below 65536 + 15*255.
PELLORIN_AVX2 inline __m256i reduce_small(__m256i v) {
    const __m256i mod = _mm256_set1_epi32(int(ADLER_MOD));
    const __m256i t = fold(v);
    return _mm256_sub_epi32(t, _mm256_and_si256(_mm256_cmpgt_epi32(t, _mm256_set1_epi32(int(ADLER_MOD) - 1)), mod));
}

// v mod 65521 for |v| < 2^28: the fold leaves v in (-65521, 2 * 65521).
PELLORIN_AVX2 inline __m256i reduce_signed(__m256i v) {
    const __m256i mod = _mm256_set1_epi32(int(ADLER_MOD));
    __m256i t = fold(v);
    t = _mm256_add_epi32(t, _mm256_and_si256(_mm256_srai_epi32(t, 31), mod));
    return _mm256_sub_epi32(t, _mm256_and_si256(_mm256_cmpgt_epi32(t, _mm256_set1_epi32(int(ADLER_MOD) - 1)), mod));
}

}  // namespace

PELLORIN_AVX2 void window_sums_avx2(const uint8_t* first, uint32_t count, uint32_t size,
                                    const WeakSumIndex& index, ExactWeakSums& sums, uint32_t* weak,
                                    uint64_t* candidates) {
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i size_v = _mm256_set1_epi32(int32_t(size));
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i lane7 = _mm256_set1_epi32(7);
    const __m256i golden = _mm256_set1_epi32(int32_t(0x9e3779b1u));
    const __m256i low5 = _mm256_set1_epi32(31);
    const __m256i second = _mm256_set1_epi32(int32_t(0x85ebca77u));
    const __m128i filter_shift = _mm_cvtsi32_si128(int(index.filter_shift));
    const int* filter = reinterpret_cast<const int*>(index.filter.data());

    // Carried from step to step, all lanes alike: the exact sum a of the
    // step's first window, and base_j = (b + j*a) mod 65521 per lane j, where
    // b is that window's second sum.
    __m256i a = _mm256_set1_epi32(int32_t(sums.a));
    __m256i base = _mm256_set1_epi32(int32_t(uint64_t(sums.b) % ADLER_MOD));
    base = reduce_signed(_mm256_add_epi32(
        base, _mm256_mullo_epi32(lane, reduce_small(a))));

    uint32_t i = 0;
    // A step reads the bytes entering windows i .. i+7, up to first[i + 7 + size],
    // which belongs to a window only while window i + 8 exists.
    for (; i + 9 <= count; i += 8) {
        const __m256i leaving = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + i)));
        const __m256i entering =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + i + size)));
        const __m256i d = _mm256_sub_epi32(entering, leaving);
        const __m256i d_sum = prefix_sum8(d);
        const __m256i f = _mm256_sub_epi32(_mm256_sub_epi32(d_sum, one), _mm256_mullo_epi32(size_v, leaving));
        const __m256i f_sum = prefix_sum8(f);

        // Window i + j: a_j = a + sum_{u<j} d_u exactly, b_j = base_j + sum_{u<j} f_u.
        const __m256i a_lanes = _mm256_add_epi32(a, _mm256_sub_epi32(d_sum, d));
        const __m256i b_lanes = _mm256_add_epi32(base, _mm256_sub_epi32(f_sum, f));
        const __m256i w = _mm256_or_si256(_mm256_slli_epi32(reduce_signed(b_lanes), 16), reduce_small(a_lanes));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(weak + i), w);

        // The filter word of each window and the three bits it must hold.
        const __m256i word_index = _mm256_srl_epi32(_mm256_mullo_epi32(w, golden), filter_shift);
        const __m256i words = _mm256_i32gather_epi32(filter, word_index, 4);
        const __m256i h = _mm256_mullo_epi32(_mm256_xor_si256(w, _mm256_srli_epi32(w, 15)), second);
        const __m256i bits = _mm256_or_si256(
            _mm256_or_si256(_mm256_sllv_epi32(one, _mm256_srli_epi32(h, 27)),
                            _mm256_sllv_epi32(one, _mm256_and_si256(_mm256_srli_epi32(h, 22), low5))),
            _mm256_sllv_epi32(one, _mm256_and_si256(_mm256_srli_epi32(h, 17), low5)));
        const __m256i passed = _mm256_cmpeq_epi32(_mm256_and_si256(words, bits), bits);
        const uint32_t mask = uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(passed)));
        candidates[i >> 6] |= uint64_t(mask) << (i & 63);

        // The next step's first window is window i + 8: a' = a + d_0..7 and
        // b' = b + 8a + f_0..7, so base'_j = base_j + 8a + f_0..7 + j*(d_0..7).
        const __m256i d_total = _mm256_permutevar8x32_epi32(d_sum, lane7);
        const __m256i f_total = _mm256_permutevar8x32_epi32(f_sum, lane7);
        const __m256i a8 = _mm256_slli_epi32(reduce_small(a), 3);
        base = reduce_signed(_mm256_add_epi32(_mm256_add_epi32(base, a8),
                                              _mm256_add_epi32(f_total, _mm256_mullo_epi32(lane, d_total))));
        a = _mm256_add_epi32(a, d_total);
    }
    // Back to scalar sums for the tail.  Lane 0 of base holds b mod 65521;
    // adding 65521 * 2^24, more than any exact b, gives a value of the same
    // residue that no later roll can drive below zero.
    sums = {int64_t(_mm256_cvtsi256_si32(a)),
            int64_t(_mm256_cvtsi256_si32(base)) + int64_t(ADLER_MOD) * (int64_t(1) << 24)};
    window_sums_from(first, i, count, size, index, sums, weak, candidates);
}

#endif
