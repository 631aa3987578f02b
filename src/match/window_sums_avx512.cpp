// The AVX-512 kernel of window_sums: sixteen consecutive windows per step,
// the same arithmetic as the AVX2 kernel (see window_sums_avx2.cpp) on lanes
// twice as wide.
#if defined(__x86_64__) || defined(_M_X64)

#include "checksum/simd_target.h"

#include <immintrin.h>

#include "match/window_sums.h"

namespace {

// Inclusive prefix sum over the sixteen 32-bit lanes: add the vector shifted
// up by 1, 2, 4 and 8 lanes, zeros shifted in.
PELLORIN_AVX512 inline __m512i prefix_sum16(__m512i v) {
    const __m512i zero = _mm512_setzero_si512();
    v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 15));
    v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 14));
    v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 12));
    return _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 8));
}

// 2^16 = 15 (mod 65521): v = 2^16*h + l folds to l + 15*h.
PELLORIN_AVX512 inline __m512i fold(__m512i v) {
    const __m512i high = _mm512_srai_epi32(v, 16);
    const __m512i low = _mm512_and_si512(v, _mm512_set1_epi32(0xffff));
    return _mm512_add_epi32(low, _mm512_sub_epi32(_mm512_slli_epi32(high, 4), high));
}

// v mod 65521 for 0 <= v < 2^24.
PELLORIN_AVX512 inline __m512i reduce_small(__m512i v) {
    const __m512i mod = _mm512_set1_epi32(int(ADLER_MOD));
    const __m512i t = fold(v);
    return _mm512_mask_sub_epi32(t, _mm512_cmpge_epi32_mask(t, mod), t, mod);
}

// v mod 65521 for |v| < 2^28.
PELLORIN_AVX512 inline __m512i reduce_signed(__m512i v) {
    const __m512i mod = _mm512_set1_epi32(int(ADLER_MOD));
    __m512i t = fold(v);
    t = _mm512_mask_add_epi32(t, _mm512_cmplt_epi32_mask(t, _mm512_setzero_si512()), t, mod);
    return _mm512_mask_sub_epi32(t, _mm512_cmpge_epi32_mask(t, mod), t, mod);
}

}  // namespace

PELLORIN_AVX512 void window_sums_avx512(const uint8_t* first, uint32_t count, uint32_t size,
                                        const WeakSumIndex& index, ExactWeakSums& sums, uint32_t* weak,
                                        uint64_t* candidates) {
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i size_v = _mm512_set1_epi32(int32_t(size));
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i lane15 = _mm512_set1_epi32(15);
    const __m512i golden = _mm512_set1_epi32(int32_t(0x9e3779b1u));
    const __m512i low5 = _mm512_set1_epi32(31);
    const __m512i second = _mm512_set1_epi32(int32_t(0x85ebca77u));
    const __m512i filter_shift = _mm512_set1_epi32(int32_t(index.filter_shift));
    const int* filter = reinterpret_cast<const int*>(index.filter.data());

    // Carried: the exact sum a of the step's first window in every lane, and
    // base_j = (b + j*a) mod 65521 in lane j, b being that window's second sum.
    __m512i a = _mm512_set1_epi32(int32_t(sums.a));
    __m512i base = _mm512_set1_epi32(int32_t(uint64_t(sums.b) % ADLER_MOD));
    base = reduce_signed(_mm512_add_epi32(base, _mm512_mullo_epi32(lane, reduce_small(a))));

    uint32_t i = 0;
    // A step reads the bytes entering windows i .. i+15, up to first[i + 15 + size],
    // which belongs to a window only while window i + 16 exists.
    for (; i + 17 <= count; i += 16) {
        const __m512i leaving = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + i)));
        const __m512i entering =
            _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + i + size)));
        const __m512i d = _mm512_sub_epi32(entering, leaving);
        const __m512i d_sum = prefix_sum16(d);
        const __m512i f = _mm512_sub_epi32(_mm512_sub_epi32(d_sum, one), _mm512_mullo_epi32(size_v, leaving));
        const __m512i f_sum = prefix_sum16(f);

        // With sixteen lanes the partial sums of f reach 15 * 2^24 < 2^28.
        const __m512i a_lanes = _mm512_add_epi32(a, _mm512_sub_epi32(d_sum, d));
        const __m512i b_lanes = _mm512_add_epi32(base, _mm512_sub_epi32(f_sum, f));
        const __m512i w = _mm512_or_si512(_mm512_slli_epi32(reduce_signed(b_lanes), 16), reduce_small(a_lanes));
        _mm512_storeu_si512(weak + i, w);

        // The filter word of each window and the three bits it must hold.
        const __m512i word_index = _mm512_srlv_epi32(_mm512_mullo_epi32(w, golden), filter_shift);
        const __m512i words = _mm512_i32gather_epi32(word_index, filter, 4);
        const __m512i h = _mm512_mullo_epi32(_mm512_xor_si512(w, _mm512_srli_epi32(w, 15)), second);
        const __m512i bits = _mm512_or_si512(
            _mm512_or_si512(_mm512_sllv_epi32(one, _mm512_srli_epi32(h, 27)),
                            _mm512_sllv_epi32(one, _mm512_and_si512(_mm512_srli_epi32(h, 22), low5))),
            _mm512_sllv_epi32(one, _mm512_and_si512(_mm512_srli_epi32(h, 17), low5)));
        const uint32_t mask = uint32_t(_mm512_cmpeq_epi32_mask(_mm512_and_si512(words, bits), bits));
        candidates[i >> 6] |= uint64_t(mask) << (i & 63);

        // The next step's first window is window i + 16.
        const __m512i d_total = _mm512_permutexvar_epi32(lane15, d_sum);
        const __m512i f_total = _mm512_permutexvar_epi32(lane15, f_sum);
        const __m512i a16 = _mm512_slli_epi32(reduce_small(a), 4);
        base = reduce_signed(_mm512_add_epi32(_mm512_add_epi32(base, a16),
                                              _mm512_add_epi32(f_total, _mm512_mullo_epi32(lane, d_total))));
        a = _mm512_add_epi32(a, d_total);
    }
    // Lane 0 of base holds b mod 65521; adding 65521 * 2^24, more than any
    // exact b, keeps the same residue and no later roll can go below zero.
    sums = {int64_t(_mm_cvtsi128_si32(_mm512_castsi512_si128(a))),
            int64_t(_mm_cvtsi128_si32(_mm512_castsi512_si128(base))) + int64_t(ADLER_MOD) * (int64_t(1) << 24)};
    window_sums_from(first, i, count, size, index, sums, weak, candidates);
}

#endif
