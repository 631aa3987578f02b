// The kernels of each vector level as one table of entry points, the level
// in force choosing the row (as xxHash's dispatch does).  The kernel users,
// window_sums and window_sums_equal (match/window_sums.h), md4_digest_many
// (md4_multi.h) and weak_sum_exact (weak_sum.h), call through the row and
// never test the level themselves.
#pragma once

#include <cstdint>

#include "checksum/md4.h"
#include "checksum/simd_level.h"
#include "checksum/weak_sum.h"

struct WeakSumIndex;

struct Kernels {
    // window_sums and window_sums_equal without the clearing of the bits,
    // which the callers do once for every level.
    void (*window_sums)(const uint8_t* first, uint32_t count, uint32_t size, const WeakSumIndex& index,
                        ExactWeakSums& sums, uint32_t* weak, uint64_t* candidates);
    void (*window_sums_equal)(const uint8_t* first, uint32_t count, uint32_t size, uint32_t target,
                              ExactWeakSums& sums, uint64_t* hits);
    // weak_sum_exact for windows of 64 bytes or more.
    ExactWeakSums (*weak_sum_exact)(const uint8_t* window, uint32_t size);
    // out[l] = md4_digest(data[l], size) for the md4_lanes ranges l, hashed
    // side by side, one per vector lane.
    void (*md4_digest_lanes)(const uint8_t* const* data, uint32_t size, BlockDigest* out);
    uint32_t md4_lanes;     // 32, 16, or 2 for the portable pair of chains
    uint32_t md4_fewest;    // fewer ranges than this are cheaper one at a time than in one call
    // Where a call of fewer lanes costs less than one of md4_lanes: that
    // call, for groups of md4_narrow_lanes ranges or fewer (0: none).
    void (*md4_digest_narrow)(const uint8_t* const* data, uint32_t size, BlockDigest* out);
    uint32_t md4_narrow_lanes;
};

// The row of the level in force (simd_level()).
const Kernels& kernels();

// The row of any level, for the tests and benchmarks that run one level's
// kernel directly; only a level simd_level_supported() may be run.
const Kernels& kernels_of(SimdLevel level);
