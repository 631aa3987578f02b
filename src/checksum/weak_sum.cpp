#include "checksum/weak_sum.h"

#include "checksum/simd_level.h"

#if defined(__x86_64__) || defined(_M_X64)
ExactWeakSums weak_sum_exact_avx2(const uint8_t* window, uint32_t size);
#endif

ExactWeakSums weak_sum_exact(const uint8_t* window, uint32_t size) {
#if defined(__x86_64__) || defined(_M_X64)
    if (size >= 64 && simd_level() != SimdLevel::portable) return weak_sum_exact_avx2(window, size);
#endif
    return weak_sum_exact_scalar(window, size);
}

ExactWeakSums weak_sum_exact_scalar(const uint8_t* window, uint32_t size) {
    int64_t a = 1;
    int64_t b = 0;
    // Four bytes per step: after bytes x0..x3 the four running values of a
    // are a+x0, a+x0+x1, ... and their sum is 4a + 4x0 + 3x1 + 2x2 + x3.
    uint32_t i = 0;
    for (; i + 4 <= size; i += 4) {
        const int64_t x0 = window[i], x1 = window[i + 1], x2 = window[i + 2], x3 = window[i + 3];
        b += 4 * a + 4 * x0 + 3 * x1 + 2 * x2 + x3;
        a += x0 + x1 + x2 + x3;
    }
    for (; i < size; ++i) {
        a += window[i];
        b += a;
    }
    return {a, b};
}
