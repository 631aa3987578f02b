// Adler-32 (RFC 1950) over one window of bytes, and its one-byte roll.
//
// s1 is 1 plus the sum of the window's bytes, s2 the sum of the values s1
// takes after each byte, both modulo kAdlerMod; the packed value is
// (s2 << 16) | s1, the number a block signature stores per block.
#pragma once

#include <cstdint>

constexpr uint32_t kAdlerMod = 65521;

// The sums before any reduction: a = 1 + the sum of the window's bytes and
// b = the sum of the running values of a.  For windows of up to 65535 bytes
// a < 2^24 and b < 2^40, so both are exact in 64 bits, and moving the window
// one byte is two additions: a += y - x, b += a - 1 - size * x.  Only the
// residues matter, so b may also exceed the exact value by a multiple of
// 65521, as long as it stays below 2^62.
struct ExactWeakSums {
    int64_t a;
    int64_t b;
};

ExactWeakSums weak_sum_exact(const uint8_t* window, uint32_t size);
// The portable loop behind weak_sum_exact, which uses vector instructions
// where the processor has them.
ExactWeakSums weak_sum_exact_scalar(const uint8_t* window, uint32_t size);

// Moves the sums of the `size` bytes at window[0] to those at window[1].
inline void weak_sum_exact_roll(const uint8_t* window, uint32_t size, ExactWeakSums& sums) {
    const int64_t leaving = window[0];
    sums.a += int64_t(window[size]) - leaving;
    sums.b += sums.a - 1 - int64_t(size) * leaving;
}

inline uint32_t weak_sum_reduce(const ExactWeakSums& sums) {
    return (uint32_t(uint64_t(sums.b) % kAdlerMod) << 16) |
           uint32_t(uint64_t(sums.a) % kAdlerMod);
}
