#include "checksum/weak_sum.h"

#include "checksum/kernels.h"

// Below two vector steps the plain loop is as fast at every level.
ExactWeakSums weak_sum_exact(const uint8_t* window, uint32_t size) {
    return size >= 64 ? kernels().weak_sum_exact(window, size) : weak_sum_exact_scalar(window, size);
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
