// MD4 (RFC 1320) of L::lanes equally long messages side by side, one per
// 32-bit lane, written once for every level: md4.cpp instantiates it with
// one and two lanes of plain integers, md4_avx2.cpp with eight and sixteen,
// md4_avx512.cpp with sixteen and thirty-two (two registers' chains side by
// side).  Each level's file defines its primitives L, names its target as
// PELLORIN_LEVEL and includes this header, which instantiates for that level
// only.  Register i holds word i of every message, so the 48 steps run once
// for all the lanes.
//
// The primitives L, all on 32-bit lanes:
//   V, lanes                      the vector type and its lane count (1 to 32)
//   splat(x)                      x in every lane
//   add(a, b)                     modulo 2^32
//   bit_and, bit_or, bit_xor
//   rotate_left<s>(v)             by a constant, 0 < s < 32
//   ternary_logic, ternary<imm>(x, y, z)
//                                 when ternary_logic is true: bit k of the
//                                 result is bit (4x_k + 2y_k + z_k) of imm
//                                 (AVX-512's vpternlogd); unused otherwise
//   load_block(x, rows, offset)   x[i] lane l = word i (least significant
//                                 byte first) of the 64 bytes at rows[l] + offset
//   store(p, v)                   the lanes words of v to p, lane l at p[l]
//
// Each step is written so that only the newest chaining value lies on the
// critical path: the message word and the round constant are added to the
// oldest value first, and the round functions take the newest value last.
//
// No #pragma once: each level's file includes this once.
#if !defined(PELLORIN_LEVEL)
#error "define PELLORIN_LEVEL as the target of the level before including md4_lanes.h"
#endif

#include <cstdint>
#include <cstring>

#include "checksum/md4.h"

namespace {

// Explicit little-endian loads and stores keep the digest right on any host;
// compilers turn these into single moves on little-endian machines.
inline uint32_t md4_load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void md4_store_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The rounds' functions; b, the newest chaining value of every step, is x,
// reached through two operations at most.  The truth-table bytes index by
// 4x + 2y + z.
template <class L>
PELLORIN_LEVEL inline typename L::V md4_f(typename L::V x, typename L::V y, typename L::V z) {  // x ? y : z
    if constexpr (L::ternary_logic) return L::template ternary<0xca>(x, y, z);
    else return L::bit_xor(z, L::bit_and(x, L::bit_xor(y, z)));
}
template <class L>
PELLORIN_LEVEL inline typename L::V md4_g(typename L::V x, typename L::V y, typename L::V z) {  // majority
    if constexpr (L::ternary_logic) return L::template ternary<0xe8>(x, y, z);
    else return L::bit_or(L::bit_and(x, L::bit_or(y, z)), L::bit_and(y, z));
}
template <class L>
PELLORIN_LEVEL inline typename L::V md4_h(typename L::V x, typename L::V y, typename L::V z) {  // parity
    if constexpr (L::ternary_logic) return L::template ternary<0x96>(x, y, z);
    else return L::bit_xor(x, L::bit_xor(y, z));
}

// One 64-byte block of every message, x[i] holding word i of every lane.
template <class L>
PELLORIN_LEVEL inline void md4_compress(typename L::V state[4], const typename L::V x[16]) {
    using V = typename L::V;
    V a = state[0], b = state[1], c = state[2], d = state[3];
    // The round constant joins the message word off the critical path.
    const V k2 = L::splat(0x5a827999u);
    const V k3 = L::splat(0x6ed9eba1u);
#define STEP(fn, a, b, c, d, word, s) a = L::template rotate_left<s>(L::add(L::add(a, word), fn<L>(b, c, d)))
#define R1(a, b, c, d, k, s) STEP(md4_f, a, b, c, d, x[k], s)
#define R2(a, b, c, d, k, s) STEP(md4_g, a, b, c, d, L::add(x[k], k2), s)
#define R3(a, b, c, d, k, s) STEP(md4_h, a, b, c, d, L::add(x[k], k3), s)
    R1(a, b, c, d, 0, 3);  R1(d, a, b, c, 1, 7);  R1(c, d, a, b, 2, 11);  R1(b, c, d, a, 3, 19);
    R1(a, b, c, d, 4, 3);  R1(d, a, b, c, 5, 7);  R1(c, d, a, b, 6, 11);  R1(b, c, d, a, 7, 19);
    R1(a, b, c, d, 8, 3);  R1(d, a, b, c, 9, 7);  R1(c, d, a, b, 10, 11); R1(b, c, d, a, 11, 19);
    R1(a, b, c, d, 12, 3); R1(d, a, b, c, 13, 7); R1(c, d, a, b, 14, 11); R1(b, c, d, a, 15, 19);

    R2(a, b, c, d, 0, 3);  R2(d, a, b, c, 4, 5);  R2(c, d, a, b, 8, 9);   R2(b, c, d, a, 12, 13);
    R2(a, b, c, d, 1, 3);  R2(d, a, b, c, 5, 5);  R2(c, d, a, b, 9, 9);   R2(b, c, d, a, 13, 13);
    R2(a, b, c, d, 2, 3);  R2(d, a, b, c, 6, 5);  R2(c, d, a, b, 10, 9);  R2(b, c, d, a, 14, 13);
    R2(a, b, c, d, 3, 3);  R2(d, a, b, c, 7, 5);  R2(c, d, a, b, 11, 9);  R2(b, c, d, a, 15, 13);

    R3(a, b, c, d, 0, 3);  R3(d, a, b, c, 8, 9);  R3(c, d, a, b, 4, 11);  R3(b, c, d, a, 12, 15);
    R3(a, b, c, d, 2, 3);  R3(d, a, b, c, 10, 9); R3(c, d, a, b, 6, 11);  R3(b, c, d, a, 14, 15);
    R3(a, b, c, d, 1, 3);  R3(d, a, b, c, 9, 9);  R3(c, d, a, b, 5, 11);  R3(b, c, d, a, 13, 15);
    R3(a, b, c, d, 3, 3);  R3(d, a, b, c, 11, 9); R3(c, d, a, b, 7, 11);  R3(b, c, d, a, 15, 15);
#undef R1
#undef R2
#undef R3
#undef STEP
    state[0] = L::add(state[0], a);
    state[1] = L::add(state[1], b);
    state[2] = L::add(state[2], c);
    state[3] = L::add(state[3], d);
}

// Two sets of One's lanes side by side, lanes [0, One::lanes) in `low` and
// the rest in `high`: two independent chains, each operation issued for
// both, so that the steps of one fill the slots the other's wait on its
// newest value leaves idle.  Named members, not an array, so that plain
// integers stay two registers (an array of them was packed into one vector
// register, each chain then waiting as long as one alone).
template <class One>
struct Md4Pair {
    using Part = typename One::V;
    struct V {
        Part low, high;
    };
    static constexpr uint32_t lanes = 2 * One::lanes;
    static constexpr bool ternary_logic = One::ternary_logic;

    PELLORIN_LEVEL static V splat(uint32_t x) { return {One::splat(x), One::splat(x)}; }
    PELLORIN_LEVEL static V add(V a, V b) { return {One::add(a.low, b.low), One::add(a.high, b.high)}; }
    PELLORIN_LEVEL static V bit_and(V a, V b) { return {One::bit_and(a.low, b.low), One::bit_and(a.high, b.high)}; }
    PELLORIN_LEVEL static V bit_or(V a, V b) { return {One::bit_or(a.low, b.low), One::bit_or(a.high, b.high)}; }
    PELLORIN_LEVEL static V bit_xor(V a, V b) { return {One::bit_xor(a.low, b.low), One::bit_xor(a.high, b.high)}; }
    template <int s>
    PELLORIN_LEVEL static V rotate_left(V v) {
        return {One::template rotate_left<s>(v.low), One::template rotate_left<s>(v.high)};
    }
    template <int imm>
    PELLORIN_LEVEL static V ternary(V x, V y, V z) {
        return {One::template ternary<imm>(x.low, y.low, z.low), One::template ternary<imm>(x.high, y.high, z.high)};
    }
    PELLORIN_LEVEL static void store(uint32_t* p, V v) {
        One::store(p, v.low);
        One::store(p + One::lanes, v.high);
    }
    PELLORIN_LEVEL static void load_block(V x[16], const uint8_t* const* rows, size_t offset) {
        Part low[16], high[16];
        One::load_block(low, rows, offset);
        One::load_block(high, rows + One::lanes, offset);
        for (int i = 0; i < 16; ++i) x[i] = {low[i], high[i]};
    }
};

// out[l] = md4_digest(data[l], size) for every lane l.
template <class L>
PELLORIN_LEVEL inline void md4_lanes(const uint8_t* const* data, uint32_t size, BlockDigest* out) {
    using V = typename L::V;
    constexpr uint32_t n = L::lanes;
    static_assert(n >= 1 && n <= 32, "at most kMd4Lanes lanes");
    V state[4] = {L::splat(0x67452301u), L::splat(0xefcdab89u), L::splat(0x98badcfeu), L::splat(0x10325476u)};
    V x[16];
    const uint32_t whole = size & ~uint32_t(63);
    for (uint32_t offset = 0; offset < whole; offset += 64) {
        L::load_block(x, data, offset);
        md4_compress<L>(state, x);
    }

    // The padded tail of every message: its last size mod 64 bytes, 0x80,
    // zeros and the bit count (64 bits, least significant byte first).  The
    // 0x80 and the count need 9 bytes, so 56 or more bytes left over push
    // the count into a second block.  All messages are equally long, so the
    // padding is the same in every lane: only the first tail block, and only
    // when some bytes are left over, holds bytes of each message's own.  The
    // bit count is size * 8: its low 32 bits are size << 3, its high ones
    // size >> 29.
    const uint32_t used = size - whole;
    const uint32_t tail_blocks = used < 56 ? 1 : 2;
    uint8_t padding[128] = {};
    padding[used] = 0x80;
    md4_store_le32(padding + 64 * tail_blocks - 8, size << 3);
    md4_store_le32(padding + 64 * tail_blocks - 4, size >> 29);
    uint32_t shared = 0;  // the first tail block made of padding alone
    if (used != 0) {      // (data may be null when size is 0)
        alignas(64) uint8_t tails[n][64];
        const uint8_t* rows[n];
        for (uint32_t l = 0; l < n; ++l) {
            std::memcpy(tails[l], data[l] + whole, used);
            std::memcpy(tails[l] + used, padding + used, 64 - used);
            rows[l] = tails[l];
        }
        L::load_block(x, rows, 0);
        md4_compress<L>(state, x);
        shared = 1;
    }
    for (; shared < tail_blocks; ++shared) {
        for (int i = 0; i < 16; ++i) x[i] = L::splat(md4_load_le32(padding + 64 * shared + 4 * i));
        md4_compress<L>(state, x);
    }

    // Back from one word index per register to one digest per lane.
    for (int i = 0; i < 4; ++i) {
        alignas(64) uint32_t words[n];
        L::store(words, state[i]);
        for (uint32_t l = 0; l < n; ++l) md4_store_le32(out[l].bytes + 4 * i, words[l]);
    }
}

}  // namespace
