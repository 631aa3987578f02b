// window_sums over the lanes of one vector level, written once: each
// level's file (window_sums_avx2.cpp, window_sums_avx512.cpp) defines its
// primitives L, names its target as PELLORIN_LEVEL and includes this
// header, which instantiates for that level only.  The portable loop,
// window_sums_from in window_sums.cpp, is the definition this must equal.
//
// The primitives L, all on 32-bit lanes:
//   V, lanes                      the vector type and its lane count (a power of two)
//   splat(x), lane_numbers()      x in every lane; 0, 1, ..., lanes - 1
//   load_widen(p), load(p), store(p, v)   `lanes` bytes from p, one a lane; `lanes` words from p; to p
//   add, sub, mul                 modulo 2^32 (mul keeps the low half)
//   bit_and, bit_or, bit_xor, min_unsigned
//   shift_left(v, n), shift_right(v, n), shift_right_signed(v, n)   by a constant
//   shift_left_lanes(v, n), shift_right_lanes(v, n)                 lane by lane
//   prefix_sum(v)                 lane j becomes lane 0 + ... + lane j
//   last_lane(v)                  lane lanes - 1, as a scalar
//   gather(table, index)          table[index_j] in lane j
//   byte_bits(v)                  each byte b of v, b < 8, becomes 1 << b
//   equal_mask(a, b)              bit j set when lane j of a equals lane j of b
//
// The arithmetic.  With d_u = y_u - x_u (the byte entering minus the byte
// leaving when window u moves to u + 1) and A, B the exact sums of window 0
// of a step of n = lanes windows, window j of the step has
//     a_j = A + sum_{u<j} d_u
//     b_j = B + j*A + sum_{u<j} f_u,   f_u = sum_{v<=u} d_v - 1 - size*x_u,
// so both are prefix sums over the lanes plus the two sums A and B that one
// step hands the next.  The lanes hold a_j as A mod 65521 + sum_{u<j} d_u,
// within one 65521 of its residue (|d_u| <= 255), and b_j as
// B mod 65521 + j*(A mod 65521) + sum_{u<j} f_u: |f_u| < 2^24, so with at
// most sixteen lanes |b_j| < 15 * 2^24 + 16 * 65521 < 2^28.
//
// No #pragma once: each level's file includes this once.
#if !defined(PELLORIN_LEVEL)
#error "define PELLORIN_LEVEL as the target of the level before including window_sums_lanes.h"
#endif

#include <cstdint>

#include "checksum/weak_sum.h"
#include "match/weak_sum_index.h"
#include "match/weak_filter.h"  // again, now for the lane form of the filter
#include "match/window_sums.h"

namespace {

constexpr uint32_t log2_of(uint32_t n) { return n <= 1 ? 0 : 1 + log2_of(n / 2); }

// 2^16 = 15 (mod 65521): v = 2^16*h + l, h taken with v's sign, folds to
// l + 15*h.
template <class L>
PELLORIN_LEVEL inline typename L::V fold(typename L::V v) {
    const typename L::V high = L::shift_right_signed(v, 16);
    const typename L::V low = L::bit_and(v, L::splat(0xffff));
    return L::add(low, L::sub(L::shift_left(high, 4), high));
}

// For 0 <= t < 2 * 65521, min(t, t - 65521) as unsigned values is t mod
// 65521: below 65521 the difference wraps above 2^31 and t is kept.
template <class L>
PELLORIN_LEVEL inline typename L::V reduce_once(typename L::V t) {
    return L::min_unsigned(t, L::sub(t, L::splat(kAdlerMod)));
}

// t mod 65521 for -65521 < t < 2 * 65521: min(t, t + 65521) as unsigned
// values lifts a negative t alone.
template <class L>
PELLORIN_LEVEL inline typename L::V reduce_near(typename L::V t) {
    return reduce_once<L>(L::min_unsigned(t, L::add(t, L::splat(kAdlerMod))));
}

// v mod 65521 for |v| < 2^28: the fold leaves v in (-65521, 2 * 65521).
template <class L>
PELLORIN_LEVEL inline typename L::V reduce_signed(typename L::V v) {
    return reduce_near<L>(fold<L>(v));
}

// A test that waits on memory (the filter's gather, which may miss the
// first-level cache) is run apart, over the sums the step loop stored: in a
// loop this small many gathers are in flight at once, where inside the
// step loop's long body the processor's window held one or two.  Windows
// [0, end), end a multiple of the lanes; the bits of a word are gathered in
// a register and or-ed in once.
template <class L, class Test>
PELLORIN_LEVEL inline void test_apart(const Test& test, const uint32_t* weak, uint32_t end, uint64_t* candidates) {
    constexpr uint32_t n = L::lanes;
    for (uint32_t word = 0; word * 64 < end; ++word) {
        const uint32_t stop = end - word * 64 < 64 ? end - word * 64 : 64;
        uint64_t bits = 0;
        for (uint32_t j = 0; j < stop; j += n)
            bits |= uint64_t(test.template lanes<L>(L::load(weak + word * 64 + j))) << j;
        candidates[word] |= bits;
    }
}

// The kernel over a test of each window's packed sum: Test::lanes<L>(w)
// gives the bits of the lanes that pass, Test::tail finishes the run with
// the portable loop of the same test.  A Test whose kApart is set is asked
// after the steps, over the sums they stored (test_apart).
template <class L, class Test>
PELLORIN_LEVEL inline void window_sums_tested(const uint8_t* first, uint32_t count, uint32_t size, const Test& test,
                                              ExactWeakSums& sums, uint32_t* weak, uint64_t* candidates) {
    using V = typename L::V;
    constexpr uint32_t n = L::lanes;
    static_assert(n >= 2 && n <= 16 && (n & (n - 1)) == 0, "a power of two, for the bounds above and the bits");
    const V one = L::splat(1);
    const V size_v = L::splat(size);
    const V lane = L::lane_numbers();

    // Carried from step to step, as scalars: the exact first sum a of the
    // step's first window and its second sum b mod 65521.  Lane j of a step
    // starts from b + j*a, made afresh each step, so the vector work of one
    // step never waits on the previous one; only these two scalars carry.
    int64_t a = sums.a;
    uint32_t b = uint32_t(uint64_t(sums.b) % kAdlerMod);

    uint32_t i = 0;
    // A step reads the bytes entering windows i .. i+n-1, up to
    // first[i + n - 1 + size], which belongs to a window only while window
    // i + n exists.
    for (; i + n + 1 <= count; i += n) {
        const V leaving = L::load_widen(first + i);
        const V entering = L::load_widen(first + i + size);
        const V d = L::sub(entering, leaving);
        const V d_sum = L::prefix_sum(d);
        const V f = L::sub(L::sub(d_sum, one), L::mul(size_v, leaving));
        const V f_sum = L::prefix_sum(f);

        // Window i + j: a_j = a + sum_{u<j} d_u, b_j = b + j*a + sum_{u<j}
        // f_u, with b + j*(a mod 65521) below 16 * 65521.  The first sums
        // are taken from a mod 65521: |sum_{u<j} d_u| <= 15 * 255 leaves
        // them within one 65521 of their residue.
        const V a_mod = L::splat(uint32_t(a % kAdlerMod));
        const V base = L::add(L::splat(b), L::mul(lane, a_mod));
        const V a_lanes = L::add(a_mod, L::sub(d_sum, d));
        const V b_lanes = L::add(base, L::sub(f_sum, f));
        const V w = L::bit_or(L::shift_left(reduce_signed<L>(b_lanes), 16), reduce_near<L>(a_lanes));
        L::store(weak + i, w);
        // n divides 64, so the step's bits lie in one word.
        if constexpr (!Test::kApart) candidates[i >> 6] |= uint64_t(test.template lanes<L>(w)) << (i & 63);

        // The next step's first window is window i + n: a' = a + d_0..n-1
        // and b' = b + n*a + f_0..n-1.  |f_0..n-1| < 16 * 2^24 = 2^28 and
        // n*a < 2^28, so adding 4097 * 65521 > 2^28 makes the sum positive
        // and keeps it below 2^32.
        const int32_t d_total = int32_t(L::last_lane(d_sum));
        const int32_t f_total = int32_t(L::last_lane(f_sum));
        b = uint32_t(int64_t(b) + int64_t(n) * a + f_total + int64_t(4097) * kAdlerMod) % kAdlerMod;
        a += d_total;
    }
    // Back to the caller's sums for the tail; adding 65521 * 2^24, more
    // than any exact b, gives a value of the same residue that no later
    // roll can drive below zero.
    sums = {a, int64_t(b) + int64_t(kAdlerMod) * (int64_t(1) << 24)};
    test.tail(first, i, count, size, sums, weak, candidates);
    if constexpr (Test::kApart) test_apart<L>(test, weak, i, candidates);
}


// window_sums: the index's first filter.
struct FilterTest {
    static constexpr bool kApart = true;
    const WeakSumIndex& index;
    template <class L>
    PELLORIN_LEVEL uint32_t lanes(typename L::V w) const {
        return weak_filter_passes_lanes<L>(index.filter.data(), L::splat(index.filter_shift), w);
    }
    void tail(const uint8_t* first, uint32_t i, uint32_t count, uint32_t size, ExactWeakSums& sums, uint32_t* weak,
              uint64_t* candidates) const {
        window_sums_from(first, i, count, size, index, sums, weak, candidates);
    }
};

// window_sums_equal: one weak sum.
struct EqualTest {
    static constexpr bool kApart = false;
    uint32_t target;
    template <class L>
    PELLORIN_LEVEL uint32_t lanes(typename L::V w) const {
        return L::equal_mask(w, L::splat(target));
    }
    void tail(const uint8_t* first, uint32_t i, uint32_t count, uint32_t size, ExactWeakSums& sums, uint32_t* weak,
              uint64_t* hits) const {
        window_sums_equal_from(first, i, count, size, target, sums, weak, hits);
    }
};

template <class L>
PELLORIN_LEVEL inline void window_sums_lanes(const uint8_t* first, uint32_t count, uint32_t size,
                                             const WeakSumIndex& index, ExactWeakSums& sums, uint32_t* weak,
                                             uint64_t* candidates) {
    window_sums_tested<L>(first, count, size, FilterTest{index}, sums, weak, candidates);
}

template <class L>
PELLORIN_LEVEL inline void window_sums_equal_lanes(const uint8_t* first, uint32_t count, uint32_t size,
                                                   uint32_t target, ExactWeakSums& sums, uint32_t* weak,
                                                   uint64_t* hits) {
    window_sums_tested<L>(first, count, size, EqualTest{target}, sums, weak, hits);
}

}  // namespace
