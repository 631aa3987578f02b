#include "match/window_sums.h"

#include <cstring>

#include "checksum/kernels.h"

// The portable loop carries the exact sums from window to window, two
// additions per byte on the carried chain; the reductions and the filter
// test of each window do not feed the next one, so they overlap.
void window_sums_from(const uint8_t* first, uint32_t start, uint32_t count, uint32_t size,
                      const WeakSumIndex& index, ExactWeakSums& sums, uint32_t* weak,
                      uint64_t* candidates) {
    for (uint32_t i = start;; ++i) {
        const uint32_t w = weak_sum_reduce(sums);
        weak[i] = w;
        candidates[i >> 6] |= uint64_t(index_filter_passes(index, w)) << (i & 63);
        if (i + 1 == count) break;
        weak_sum_exact_roll(first + i, size, sums);
    }
}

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

// The portable row of the table of kernels (checksum/kernels.cpp).
void window_sums_portable(const uint8_t* first, uint32_t count, uint32_t size, const WeakSumIndex& index,
                          ExactWeakSums& sums, uint32_t* weak, uint64_t* candidates) {
    window_sums_from(first, 0, count, size, index, sums, weak, candidates);
}

void window_sums_equal_portable(const uint8_t* first, uint32_t count, uint32_t size, uint32_t target,
                                ExactWeakSums& sums, uint32_t* weak, uint64_t* hits) {
    window_sums_equal_from(first, 0, count, size, target, sums, weak, hits);
}

// Every level's kernel only sets bits: the words of the run are cleared here.
void window_sums(const uint8_t* first, uint32_t count, uint32_t size, const WeakSumIndex& index,
                 ExactWeakSums& sums, uint32_t* weak, uint64_t* candidates) {
    std::memset(candidates, 0, sizeof(uint64_t) * ((count + 63) / 64));
    kernels().window_sums(first, count, size, index, sums, weak, candidates);
}

void window_sums_equal(const uint8_t* first, uint32_t count, uint32_t size, uint32_t target, ExactWeakSums& sums,
                       uint32_t* weak, uint64_t* hits) {
    std::memset(hits, 0, sizeof(uint64_t) * ((count + 63) / 64));
    kernels().window_sums_equal(first, count, size, target, sums, weak, hits);
}
