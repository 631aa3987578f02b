/*
 * Slides a window of fixed size one byte at a time and records, for each position, its packed weak
 * sum and one pass bit. The two entry points clear the bit words, then give the run to a vector
 * kernel or to the portable loop below. The kernels finish their runs in these same loops, so both
 * paths share the caller's sums, the output arrays and the bit layout: window i is bit i mod 64 of
 * word i / 64.
 */
#include "match/window_sums.h"

#include <cstring>

#include "checksum/simd_level.h"

// The portable loop carries the exact sums from window to window, two
// additions per byte on the carried chain; the reductions and the filter
// test of each window do not feed the next one, so they overlap.
void window_sums_from(const uint8_t* first, uint32_t start, uint32_t count, uint32_t size,
                      const WeakSumIndex& index, ExactWeakSums& sums, uint32_t* weak,
                      uint64_t* candidates) {
    // The exit test sits in the middle, so start must be below count. Leaving before the roll
    // keeps sums at the last window and avoids reading the byte after it.
    for (uint32_t i = start;; ++i) {
        const uint32_t w = weak_sum_reduce(sums);
        weak[i] = w;
        // Bits are added, not stored, because a kernel may have filled part of the word: with
        // count 20 and eight lanes, windows 0 to 15 are done and this loop adds bits 16 to 19.
        candidates[i >> 6] |= uint64_t(index_filter_passes(index, w)) << (i & 63);
        if (i + 1 == count) break;
        weak_sum_exact_roll(first + i, size, sums);
    }
}

// Compares the whole packed sum, so a hit is exact on the weak sum, where the filter loop can let
// through sums no block has.
void window_sums_equal_from(const uint8_t* first, uint32_t start, uint32_t count, uint32_t size, uint32_t target,
                            ExactWeakSums& sums, uint32_t* weak, uint64_t* hits) {
    for (uint32_t i = start;; ++i) {
        const uint32_t w = weak_sum_reduce(sums);
        weak[i] = w;
        hits[i >> 6] |= uint64_t(w == target) << (i & 63);
        if (i + 1 == count) break;
        weak_sum_exact_roll(first + i, size, sums);
    }
}

#if defined(__x86_64__) || defined(_M_X64)
// The kernel of each vector level: window_sums_lanes.h over its primitives,
// in window_sums_<level>.cpp, usable only where the processor has them.
void window_sums_avx2(const uint8_t* first, uint32_t count, uint32_t size, const WeakSumIndex& index,
                      ExactWeakSums& sums, uint32_t* weak, uint64_t* candidates);
void window_sums_avx512(const uint8_t* first, uint32_t count, uint32_t size, const WeakSumIndex& index,
                        ExactWeakSums& sums, uint32_t* weak, uint64_t* candidates);
void window_sums_equal_avx2(const uint8_t* first, uint32_t count, uint32_t size, uint32_t target,
                            ExactWeakSums& sums, uint32_t* weak, uint64_t* hits);
void window_sums_equal_avx512(const uint8_t* first, uint32_t count, uint32_t size, uint32_t target,
                              ExactWeakSums& sums, uint32_t* weak, uint64_t* hits);
#endif

void window_sums(const uint8_t* first, uint32_t count, uint32_t size, const WeakSumIndex& index,
                 ExactWeakSums& sums, uint32_t* weak, uint64_t* candidates) {
    // The loops and kernels only set bits, so old ones must go first. The count rounds up to whole
    // words: 64 windows clear one word, 65 clear two.
    std::memset(candidates, 0, sizeof(uint64_t) * ((count + 63) / 64));
#if defined(__x86_64__) || defined(_M_X64)
    // The portable case leaves the switch and meets builds for other processors at the call below.
    switch (simd_level()) {
    case SimdLevel::avx512: return window_sums_avx512(first, count, size, index, sums, weak, candidates);
    case SimdLevel::avx2: return window_sums_avx2(first, count, size, index, sums, weak, candidates);
    case SimdLevel::portable: break;
    }
#endif
    window_sums_from(first, 0, count, size, index, sums, weak, candidates);
}

void window_sums_equal(const uint8_t* first, uint32_t count, uint32_t size, uint32_t target, ExactWeakSums& sums,
                       uint32_t* weak, uint64_t* hits) {
    // Clears only the words this run uses; later words of the array keep their contents.
    std::memset(hits, 0, sizeof(uint64_t) * ((count + 63) / 64));
#if defined(__x86_64__) || defined(_M_X64)
    switch (simd_level()) {
    case SimdLevel::avx512: return window_sums_equal_avx512(first, count, size, target, sums, weak, hits);
    case SimdLevel::avx2: return window_sums_equal_avx2(first, count, size, target, sums, weak, hits);
    case SimdLevel::portable: break;
    }
#endif
    window_sums_equal_from(first, 0, count, size, target, sums, weak, hits);
}
