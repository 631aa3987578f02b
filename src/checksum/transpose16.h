// The 16 x 16 transpose of 32-bit words with which AVX-512's MD4 turns
// sixteen rows (one message each) into sixteen words of every message,
// written over the shuffles it uses so that the tests run it on arrays too
// (AVX-512 itself cannot run on every machine that builds this).
//
// The primitives X, on vectors of sixteen words in four groups of four
// (AVX-512's 128-bit lanes); per group, with a0..a3 and b0..b3 its words:
//   unpack_low32(a, b)          a0 b0 a1 b1
//   unpack_high32(a, b)         a2 b2 a3 b3
//   unpack_low64(a, b)          a0 a1 b0 b1
//   unpack_high64(a, b)         a2 a3 b2 b3
// and across groups:
//   shuffle_groups<imm>(a, b)   groups a[imm & 3], a[imm >> 2 & 3], b[imm >> 4 & 3], b[imm >> 6 & 3]
//
// No #pragma once: the file that includes it names its target as
// PELLORIN_LEVEL first, as for md4_lanes.h.
#if !defined(PELLORIN_LEVEL)
#error "define PELLORIN_LEVEL as the target of the level before including transpose16.h"
#endif

namespace {

// r[l] word i becomes r[i] word l: a 4 x 4 transpose inside every group of
// each set of four rows, then the groups regrouped across the sets.
template <class X>
PELLORIN_LEVEL inline void transpose16(typename X::V r[16]) {
    using V = typename X::V;
    V v[16];
    for (int g = 0; g < 4; ++g) {
        const V a = r[4 * g], b = r[4 * g + 1], c = r[4 * g + 2], d = r[4 * g + 3];
        const V t0 = X::unpack_low32(a, b), t1 = X::unpack_low32(c, d);
        const V t2 = X::unpack_high32(a, b), t3 = X::unpack_high32(c, d);
        v[4 * g] = X::unpack_low64(t0, t1);
        v[4 * g + 1] = X::unpack_high64(t0, t1);
        v[4 * g + 2] = X::unpack_low64(t2, t3);
        v[4 * g + 3] = X::unpack_high64(t2, t3);
    }
    // v[4s + i], group c, holds word 4c + i of rows 4s .. 4s+3.
    for (int i = 0; i < 4; ++i) {
        const V low01 = X::template shuffle_groups<0x44>(v[i], v[4 + i]);
        const V low23 = X::template shuffle_groups<0x44>(v[8 + i], v[12 + i]);
        const V high01 = X::template shuffle_groups<0xee>(v[i], v[4 + i]);
        const V high23 = X::template shuffle_groups<0xee>(v[8 + i], v[12 + i]);
        r[i] = X::template shuffle_groups<0x88>(low01, low23);
        r[4 + i] = X::template shuffle_groups<0xdd>(low01, low23);
        r[8 + i] = X::template shuffle_groups<0x88>(high01, high23);
        r[12 + i] = X::template shuffle_groups<0xdd>(high01, high23);
    }
}

}  // namespace
