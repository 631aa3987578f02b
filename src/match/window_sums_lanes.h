// window_sums over the lanes of one vector level, written once: each
// level's file (window_sums_avx2.cpp, window_sums_avx512.cpp) defines its
// primitives L, names its target as PELLORIN_LEVEL and includes this
// header, which instantiates for that level only.  The portable loop,
// window_sums_from in window_sums.cpp, is the definition this must equal.
//
// The primitives L, all on 32-bit lanes:
//   V, lanes                      the vector type and its lane count (a power of two)
//   splat(x)                      x in every lane
//   load_widen(p), load(p), store(p, v)   `lanes` bytes from p, one a lane; `lanes` words from p; to p
//   add, sub, mul                 modulo 2^32 (mul keeps the low half)
//   bit_and, bit_or, bit_xor, min_unsigned
//   shift_left(v, n), shift_right(v, n)                             by a constant
//   shift_left_lanes(v, n), shift_right_lanes(v, n)                 lane by lane
//   prefix_sum(v)                 lane j becomes lane 0 + ... + lane j
//   last_lane(v)                  lane lanes - 1, as a scalar
//   broadcast_last(v)             lane lanes - 1 in every lane
//   gather(table, index)          table[index_j] in lane j
//   byte_bits(v)                  each byte b of v, b < 8, becomes 1 << b
//   equal_mask(a, b)              bit j set when lane j of a equals lane j of b
//
// The arithmetic.  With d_u = y_u - x_u (the byte entering minus the byte
// leaving when window u moves to u + 1), D_u = d_0 + ... + d_u and a, b
// the exact sums of the window a step of n = lanes windows starts from,
// lane j of the step holds the window j + 1 after that one:
//     a_{j+1} = a + D_j
//     b_{j+1} = b + (j+1)*a + sum_{u<=j} (D_u - 1 - size*x_u),
// so both are inclusive prefix sums over the lanes plus the two sums a and
// b, and the last lane is the window the next step starts from.  The lanes
// take a and b by their residues alpha and beta, the (j+1)*a term as alpha
// added to every term of the second prefix sum:
//     a_{j+1} = alpha + D_j                       (mod 65521)
//     b_{j+1} = beta + G_j,   G_j = sum_{u<=j} g_u,   g_u = D_u - 1 - size*x_u + alpha.
// Bounds, at most sixteen lanes: |D_j| <= 16 * 255 = 4080, and
// -16715506 <= D_u - 1 - size*x_u <= 4079 (size*x_u <= 65535 * 255), so
// g_u lies in [-16715506, 69599] and G_j, at most sixteen of them, in
// [-267448096, 1113584]: every lane's value is exact in 32 bits.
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

// For 0 <= t < 2 * 65521, min(t, t - 65521) as unsigned values is t mod
// 65521: below 65521 the difference wraps above 2^31 and t is kept.
template <class L>
PELLORIN_LEVEL inline typename L::V reduce_once(typename L::V t) {
    return L::min_unsigned(t, L::sub(t, L::splat(kAdlerMod)));
}

// v mod 65521 for 0 <= v < 4368 * 2^16: v = 2^16*h + l and 2^16 = 15
// (mod 65521), so v = l + 15*h, with h <= 4367 at most 65535 + 15 * 4367
// = 131040 < 2 * 65521.
constexpr uint32_t kFoldLimit = 4368u << 16;
template <class L>
PELLORIN_LEVEL inline typename L::V reduce_folded(typename L::V v) {
    const typename L::V high = L::shift_right(v, 16);
    const typename L::V low = L::bit_and(v, L::splat(0xffff));
    return reduce_once<L>(L::add(low, L::sub(L::shift_left(high, 4), high)));
}

// The lanes' first sums alpha + D_j lie within 4080 of alpha; taking
// alpha + 65521 in its place where alpha < 4080 puts them in [0, 2 * 65521)
// (in [65521 - 4080, 65521 + 2 * 4080) there, in [0, 65520 + 4080]
// elsewhere), one reduce_once from their residues.
constexpr uint32_t kFirstSpread = 16 * 255;
// The lanes' second sums beta + G_j, with 4082 * 65521 = 267456722 added
// to beta: at least 267456722 - 267448096 > 0, at most 65520 + 267456722 +
// 1113584 = 268635826, below kFoldLimit.
constexpr uint32_t kSecondLift = 4082 * kAdlerMod;
static_assert(kSecondLift >= 267448096 && kSecondLift + 65520 + 1113584 < kFoldLimit,
              "the second sums' lift, for the bounds above");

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
// the portable loop of the same test.  The test is asked after the steps,
// over the sums they stored (test_apart).
template <class L, class Test>
PELLORIN_LEVEL inline void window_sums_tested(const uint8_t* first, uint32_t count, uint32_t size, const Test& test,
                                              ExactWeakSums& sums, uint32_t* weak, uint64_t* candidates) {
    using V = typename L::V;
    constexpr uint32_t n = L::lanes;
    static_assert(n >= 2 && n <= 16 && (n & (n - 1)) == 0, "a power of two, for the bounds above and the bits");
    const V size_v = L::splat(size);

    // Carried from step to step, as scalars: the exact first sum a of the
    // window the step starts from and its second sum's residue beta.  Each
    // step adds to a its first prefix sum's total, and to beta the second
    // prefix sum's total (b' = b + n*a + sum_{u<n} (D_u - 1 - size*x_u) =
    // b + n*(a - alpha) + G_{n-1}, and n*(a - alpha) is a multiple of
    // 65521); the residue alpha the lanes start from is taken off the
    // chain.
    int64_t a = sums.a;
    uint32_t beta = uint32_t(uint64_t(sums.b) % kAdlerMod);
    weak[0] = weak_sum_reduce(sums);

    uint32_t i = 0;
    // A step from window i reads the bytes entering windows i+1 .. i+n, up
    // to first[i + n - 1 + size], which belongs to a window only while
    // window i + n exists.
    for (; i + n + 1 <= count; i += n) {
        const uint32_t alpha = uint32_t(a) % kAdlerMod;  // a < 2^24
        const V leaving = L::load_widen(first + i);
        const V entering = L::load_widen(first + i + size);
        const V d_sum = L::prefix_sum(L::sub(entering, leaving));
        const V g_sum = L::prefix_sum(L::add(L::sub(d_sum, L::mul(size_v, leaving)), L::splat(alpha - 1)));

        // Windows i+1 .. i+n.
        const V a_lanes = L::add(L::splat(alpha < kFirstSpread ? alpha + kAdlerMod : alpha), d_sum);
        const V b_lanes = L::add(L::splat(beta + kSecondLift), g_sum);
        L::store(weak + i + 1, L::bit_or(L::shift_left(reduce_folded<L>(b_lanes), 16), reduce_once<L>(a_lanes)));

        // Window i + n, the last lane: beta + kSecondLift + G_{n-1} lies in
        // [0, 2^32), as every lane's second sum does.
        beta = (beta + kSecondLift + L::last_lane(g_sum)) % kAdlerMod;
        a += int32_t(L::last_lane(d_sum));
    }
    // Windows 0 .. i are stored; the tail goes on from window i.  Adding
    // 65521 * 2^24, more than any exact b, to its residue gives a value of
    // the same residue that no later roll can drive below zero.
    sums = {a, int64_t(beta) + int64_t(kAdlerMod) * (int64_t(1) << 24)};
    test.tail(first, i, count, size, sums, weak, candidates);
    test_apart<L>(test, weak, i, candidates);
}

// window_sums: the index's first filter.
struct FilterTest {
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

template <class L>
PELLORIN_LEVEL inline void window_sums_lanes(const uint8_t* first, uint32_t count, uint32_t size,
                                             const WeakSumIndex& index, ExactWeakSums& sums, uint32_t* weak,
                                             uint64_t* candidates) {
    window_sums_tested<L>(first, count, size, FilterTest{index}, sums, weak, candidates);
}

// window_sums_equal: one weak sum, its first half tested first.  A window
// has the target's weak sum only where its first sum has the target's
// residue, so each step finds the lanes' first sums alone (one prefix sum)
// and only a step where one of them has it makes the second sums too.
//
// Nothing is carried in scalars from step to step.  The first sums are
// carried exact, window i's in every lane (`exact`, below 2^24 for windows
// of up to 65535 bytes): each step's lanes are exact + D_j, the exact first
// sums of windows i+1 .. i+n, below 2^24 too and so below kFoldLimit, one
// reduce_folded from their residues, and
// the next step's is exact plus D_{n-1} broadcast from the prefix sum.  That
// keeps the chain from step to step one addition long: carrying the residue
// instead (two reductions and a broadcast a step) bounded the loop by their
// latency, a third slower.  Nor is the second sum carried: over m windows
// from window i,
//     b_{i+m} = b_i + sum_{j=1..m} (a_{i+j} - 1 - size*x_{i+j-1}),
// so the lanes' first sums' residues and leaving bytes are added up in two
// vectors, and beta brought up to date from their totals only at a step
// that needs it, every kSettleSteps steps and at the end (settle_sums).
//
// Bounds after kSettleSteps = 2048 steps: a lane of `first_sums` is below
// 2048 * 65521, under kFoldLimit, and one reduce_folded brings it below
// 65521, sixteen of which add up to less than 2^21; a lane of
// `leaving_sums` is at most 2048 * 255, sixteen of them below 2^23, times a
// size of at most 65535 below 2^39.
constexpr uint32_t kSettleSteps = 2048;
static_assert(uint64_t(kSettleSteps) * kAdlerMod < kFoldLimit, "a lane of the first sums' totals, for one reduce_folded");

// At the start of a step from window i, once settled: a is window i's
// exact first sum, and beta, brought past the `steps` steps that
// `first_sums` and `leaving_sums` hold, its second sum's residue.
struct SettledSums {
    int64_t a;
    uint32_t beta;
    uint32_t steps;
};

// Brings `settled` past the `steps` steps whose first sums' residues and
// leaving bytes `first_sums` and `leaving_sums` added up, and clears them;
// `exact` holds the exact first sum of the window they end at.
template <class L>
PELLORIN_LEVEL inline void settle_sums(typename L::V& first_sums, typename L::V& leaving_sums, typename L::V exact,
                                       uint32_t size, SettledSums& settled) {
    const uint64_t first_total = L::last_lane(L::prefix_sum(reduce_folded<L>(first_sums)));
    const uint64_t leaving_total = L::last_lane(L::prefix_sum(leaving_sums));
    const int64_t b = int64_t(settled.beta) + int64_t(first_total) - int64_t(settled.steps) * L::lanes -
                      int64_t(size) * int64_t(leaving_total);
    const int64_t r = b % int64_t(kAdlerMod);
    settled.beta = uint32_t(r < 0 ? r + int64_t(kAdlerMod) : r);
    settled.a = L::last_lane(exact);
    settled.steps = 0;
    first_sums = leaving_sums = L::splat(0);
}

template <class L>
PELLORIN_LEVEL inline void window_sums_equal_lanes(const uint8_t* first, uint32_t count, uint32_t size,
                                                   uint32_t target, ExactWeakSums& sums, uint64_t* hits) {
    using V = typename L::V;
    constexpr uint32_t n = L::lanes;
    static_assert(n >= 2 && n <= 16 && (n & (n - 1)) == 0, "a power of two, for the bounds above and the bits");
    const V size_v = L::splat(size);
    const V target_a = L::splat(target & 0xffff);
    const V target_b = L::splat(target >> 16);

    SettledSums settled{sums.a, uint32_t(uint64_t(sums.b) % kAdlerMod), 0};
    hits[0] |= uint64_t(weak_sum_reduce(sums) == target);
    // The exact first sum of the window the step starts from, in every lane.
    V exact = L::splat(uint32_t(sums.a));  // a < 2^24
    // What the steps since `settled` added.
    V first_sums = L::splat(0), leaving_sums = L::splat(0);

    uint32_t i = 0;
    // A step from window i reads the bytes entering windows i+1 .. i+n, up
    // to first[i + n - 1 + size], which belongs to a window only while
    // window i + n exists.
    for (; i + n + 1 <= count; i += n) {
        const V leaving = L::load_widen(first + i);
        const V entering = L::load_widen(first + i + size);
        const V d = L::sub(entering, leaving);
        const V d_sum = L::prefix_sum(d);
        // Windows i+1 .. i+n: their first sums' residues.
        const V a_lanes = reduce_folded<L>(L::add(exact, d_sum));
        const uint32_t first_hits = L::equal_mask(a_lanes, target_a);
        if (first_hits == 0) {
            first_sums = L::add(first_sums, a_lanes);
            leaving_sums = L::add(leaving_sums, leaving);
            if (++settled.steps == kSettleSteps) settle_sums<L>(first_sums, leaving_sums, exact, size, settled);
        } else {
            // The second sums of the step, as window_sums_tested makes them,
            // from beta at window i.
            settle_sums<L>(first_sums, leaving_sums, exact, size, settled);
            const uint32_t alpha = uint32_t(settled.a) % kAdlerMod;
            const V g_sum = L::prefix_sum(L::add(L::sub(d_sum, L::mul(size_v, leaving)), L::splat(alpha - 1)));
            const V b_lanes = L::add(L::splat(settled.beta + kSecondLift), g_sum);
            const uint64_t bits = first_hits & L::equal_mask(reduce_folded<L>(b_lanes), target_b);
            // Bits i+1 .. i+n, which may reach into the next word (a
            // word that holds window i + n <= count - 1).
            const uint32_t at = (i + 1) % 64;
            hits[(i + 1) / 64] |= bits << at;
            if (at + n > 64) hits[(i + 1) / 64 + 1] |= bits >> (64 - at);
            settled.beta = (settled.beta + kSecondLift + L::last_lane(g_sum)) % kAdlerMod;
        }
        exact = L::add(exact, L::broadcast_last(d_sum));
    }
    settle_sums<L>(first_sums, leaving_sums, exact, size, settled);
    // Window i and on, as window_sums_tested ends.
    sums = {settled.a, int64_t(settled.beta) + int64_t(kAdlerMod) * (int64_t(1) << 24)};
    window_sums_equal_from(first, i, count, size, target, sums, hits);
}

}  // namespace
