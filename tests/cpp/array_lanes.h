// Vector primitives on plain arrays of N 32-bit lanes, the part the kernels'
// emulations share: the algorithms written once over per-level primitives
// (match/window_sums_lanes.h, checksum/md4_lanes.h) run over these at any
// width, sixteen lanes (AVX-512's) included, on any processor.  Each test
// adds the primitives only its algorithm needs.
#pragma once

#include <algorithm>
#include <cstdint>

template <uint32_t N>
struct ArrayLaneBasics {
    struct V {
        uint32_t lane[N];
    };
    static constexpr uint32_t lanes = N;

    template <class F>
    static V each(F f) {
        V r;
        for (uint32_t j = 0; j < N; ++j) r.lane[j] = f(j);
        return r;
    }
    static V splat(uint32_t x) { return each([&](uint32_t) { return x; }); }
    static void store(uint32_t* p, V v) { std::copy(v.lane, v.lane + N, p); }
    static V add(V a, V b) { return each([&](uint32_t j) { return a.lane[j] + b.lane[j]; }); }
    static V bit_and(V a, V b) { return each([&](uint32_t j) { return a.lane[j] & b.lane[j]; }); }
    static V bit_or(V a, V b) { return each([&](uint32_t j) { return a.lane[j] | b.lane[j]; }); }
    static V bit_xor(V a, V b) { return each([&](uint32_t j) { return a.lane[j] ^ b.lane[j]; }); }
};
