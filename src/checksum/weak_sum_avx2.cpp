// weak_sum_exact with AVX2, 32 bytes a step (the window summed from scratch
// after every match, so a full-match scan spends about a quarter of its MD4
// time here when this is scalar).
//
// For n bytes, a = 1 + sum x_i and b = n + sum (n - i) x_i.  Cut into C steps of
// 32 bytes with totals S_c, the weights split as (n - 32c - 32) + (32 - j) for
// byte j of step c, so
//     b = n + (n - 32C) * S + 32 * sum_c (S_0 + ... + S_{c-1}) + sum_c W_c,
// where S is the total of all steps and W_c = sum_j (32 - j) x_{32c+j}.  The
// vector loop keeps S, the running sum of the partial totals, and the W_c.
#include "checksum/simd_target.h"  // and the intrinsics
#if PELLORIN_X86_KERNELS

#include "checksum/weak_sum.h"

PELLORIN_AVX2 ExactWeakSums weak_sum_exact_avx2(const uint8_t* window, uint32_t size) {
    const uint32_t steps = size / 32;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                             16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i total = zero;     // S so far, in four 64-bit lanes
    __m256i prefixes = zero;  // sum over steps of S before the step
    __m256i weighted = zero;  // sum of W_c, eight 32-bit lanes (< 2^27 each)
    for (uint32_t c = 0; c < steps; ++c) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 32 * c));
        prefixes = _mm256_add_epi64(prefixes, total);
        total = _mm256_add_epi64(total, _mm256_sad_epu8(bytes, zero));
        weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
    }
    alignas(32) uint64_t t[4], p[4];
    alignas(32) uint32_t w[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(t), total);
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), prefixes);
    _mm256_store_si256(reinterpret_cast<__m256i*>(w), weighted);
    const int64_t s = int64_t(t[0] + t[1] + t[2] + t[3]);
    const int64_t prefix_sum = int64_t(p[0] + p[1] + p[2] + p[3]);
    int64_t weighted_sum = 0;
    for (int i = 0; i < 8; ++i) weighted_sum += w[i];

    int64_t a = 1 + s;
    int64_t b = int64_t(size) + int64_t(size - 32 * steps) * s + 32 * prefix_sum + weighted_sum;
    for (uint32_t i = 32 * steps; i < size; ++i) {
        a += window[i];
        b += int64_t(size - i) * window[i];
    }
    return {a, b};
}

#endif
