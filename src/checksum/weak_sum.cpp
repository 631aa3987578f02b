#include "checksum/weak_sum.h"

#include "checksum/simd_level.h"

namespace {

// Non-negative residue of a truncating remainder.
inline int32_t residue(int32_t value) {
    return (value % int32_t(ADLER_MOD) + int32_t(ADLER_MOD)) % int32_t(ADLER_MOD);
}

}  // namespace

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

uint32_t weak_sum_full(const uint8_t* data, int64_t start, uint16_t size,
                       uint16_t& s1, uint16_t& s2) {
    const ExactWeakSums sums = weak_sum_exact(data + start, size);
    s1 = uint16_t(uint64_t(sums.a) % ADLER_MOD);
    s2 = uint16_t(uint64_t(sums.b) % ADLER_MOD);
    return weak_sum_pack(s1, s2);
}

uint32_t weak_sum_roll(const uint8_t* data, int64_t position, uint16_t size,
                       uint16_t& s1, uint16_t& s2) {
    const int32_t leaving = data[position - 1];
    const int32_t entering = data[position + size - 1];
    // Removing x from the front lowers every running s1 by x (B of them) and
    // drops the initial 1 of the first one; the new last s1 is added.  The
    // lowest intermediate, 0 - 65535 * 255 + 0 - 1, fits in 32 bits.
    const int32_t a = residue(int32_t(s1) + entering - leaving);
    const int32_t b = residue(int32_t(s2) - int32_t(size) * leaving + a - 1);
    s1 = uint16_t(a);
    s2 = uint16_t(b);
    return weak_sum_pack(s1, s2);
}
