// The weak sums of a run of consecutive windows, and which of them the
// index's first filter lets through: the part of the scan that touches
// every byte.
#pragma once

#include <cstdint>

#include "checksum/weak_sum.h"
#include "match/weak_sum_index.h"

// Positions per run, as a rule (a caller may run more, in buffers to fit);
// the candidate bits of a run fill kRunWords words.
constexpr uint32_t kRunPositions = 4096;
constexpr uint32_t kRunWords = kRunPositions / 64;

// For i in [0, count), count >= 1, `weak` of count words and `candidates`
// of (count + 63) / 64: weak[i] becomes the packed
// weak sum of the `size` bytes at first + i, and bit i of `candidates` is set
// when the index's filter lets that sum through.  `sums` holds the sums of
// the window at `first` on entry and those of the window at first + count - 1
// on return (see ExactWeakSums).  Every window must lie inside the target.
void window_sums(const uint8_t* first, uint32_t count, uint32_t size, const WeakSumIndex& index,
                 ExactWeakSums& sums, uint32_t* weak, uint64_t* candidates);

// The portable loop, from window `start` (whose sums `sums` holds) to the end
// of the run: the definition every level's kernel must equal, and the tail
// of their runs.  window_sums runs the kernel of the level in force, through
// its row of checksum/kernels.h; the vector kernels themselves are written
// once, in window_sums_lanes.h.
void window_sums_from(const uint8_t* first, uint32_t start, uint32_t count, uint32_t size,
                      const WeakSumIndex& index, ExactWeakSums& sums, uint32_t* weak,
                      uint64_t* candidates);

// The test of one weak sum over the same windows: bit i of `hits` (of
// (count + 63) / 64 words) is set when the packed weak sum of the window at
// first + i is `target`; `sums` as above.  The sums themselves are not
// kept: a kind of window wanted by one block alone needs only where its
// sum comes, so the kernels may make a window's second sum only where its
// first one is the target's.
void window_sums_equal(const uint8_t* first, uint32_t count, uint32_t size, uint32_t target, ExactWeakSums& sums,
                       uint64_t* hits);
void window_sums_equal_from(const uint8_t* first, uint32_t start, uint32_t count, uint32_t size, uint32_t target,
                            ExactWeakSums& sums, uint64_t* hits);
