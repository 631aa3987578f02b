// Checksum forms that only the tests, the fuzzers and the benchmarks use:
// the weak sum as two 16-bit halves rolled one byte at a time, and a
// streaming MD4 written apart from the core's one-shot digest, so that the
// two can check each other.  Production code calls weak_sum_exact,
// weak_sum_reduce and md4_digest (src/checksum).
#pragma once

#include <cstdint>

#include "checksum/md4.h"
#include "checksum/weak_sum.h"

inline uint32_t weak_sum_pack(uint16_t s1, uint16_t s2) {
    return (uint32_t(s2) << 16) | s1;
}

// Sums of the `size` bytes at data[start]; writes s1 and s2, returns the
// packed value.  An empty window gives s1 = 1, s2 = 0, packed value 1.
uint32_t weak_sum_full(const uint8_t* data, int64_t start, uint16_t size, uint16_t& s1, uint16_t& s2);

// Given in s1 and s2 the sums of the `size` bytes at data[position - 1],
// turns them into those of the `size` bytes at data[position] in constant
// time, each step reduced modulo kAdlerMod, and returns the packed value.
uint32_t weak_sum_roll(const uint8_t* data, int64_t position, uint16_t size, uint16_t& s1, uint16_t& s2);

// MD4 fed in pieces of any size.
struct Md4Context {
    uint64_t length;      // bytes fed so far
    uint32_t state[4];    // chaining values A, B, C, D
    uint8_t pending[64];  // bytes of the block being filled
};

void md4_init(Md4Context& context);
void md4_update(Md4Context& context, const uint8_t* data, uint32_t size);
// Pads, compresses the rest and wipes every byte of the context, so that no
// copy of the input stays behind in it.
BlockDigest md4_final(Md4Context& context);

// The 32-digit text of md4_digest(data, size).
void md4_hex(const uint8_t* data, uint16_t size, char text[33]);
