#include "checksum/kernels.h"

#include "checksum/md4_multi.h"
#include "checksum/simd_target.h"

// The entry points each level's files define; only this table names them.
void window_sums_portable(const uint8_t* first, uint32_t count, uint32_t size, const WeakSumIndex& index,
                          ExactWeakSums& sums, uint32_t* weak, uint64_t* candidates);
void window_sums_equal_portable(const uint8_t* first, uint32_t count, uint32_t size, uint32_t target,
                                ExactWeakSums& sums, uint64_t* hits);
void md4_digest_2(const uint8_t* const data[2], uint32_t size, BlockDigest out[2]);
#if PELLORIN_X86_KERNELS
void window_sums_avx2(const uint8_t* first, uint32_t count, uint32_t size, const WeakSumIndex& index,
                      ExactWeakSums& sums, uint32_t* weak, uint64_t* candidates);
void window_sums_equal_avx2(const uint8_t* first, uint32_t count, uint32_t size, uint32_t target,
                            ExactWeakSums& sums, uint64_t* hits);
ExactWeakSums weak_sum_exact_avx2(const uint8_t* window, uint32_t size);
void md4_digest_8_avx2(const uint8_t* const data[8], uint32_t size, BlockDigest out[8]);
void md4_digest_16_avx2(const uint8_t* const data[16], uint32_t size, BlockDigest out[16]);
void window_sums_avx512(const uint8_t* first, uint32_t count, uint32_t size, const WeakSumIndex& index,
                        ExactWeakSums& sums, uint32_t* weak, uint64_t* candidates);
void window_sums_equal_avx512(const uint8_t* first, uint32_t count, uint32_t size, uint32_t target,
                              ExactWeakSums& sums, uint64_t* hits);
void md4_digest_16_avx512(const uint8_t* const data[16], uint32_t size, BlockDigest out[16]);
void md4_digest_32_avx512(const uint8_t* const data[32], uint32_t size, BlockDigest out[32]);
#endif

namespace {

// One row per SimdLevel, in its order.  A build without the x86-64 kernels
// repeats the portable row; simd_level.cpp never chooses those levels there.
//
// md4_fewest: one eight-lane call costs about what two or three single
// digests do, so two ranges go one by one; at sixteen lanes three do.  The
// portable pair of chains costs little more than one digest: one range
// goes alone.
// AVX2's sixteen lanes and AVX-512's thirty-two are two registers' chains
// side by side, a call costing more than one of half the lanes but far
// less than two: groups that fit half take the call of one register.
#define PELLORIN_PORTABLE_ROW \
    {window_sums_portable, window_sums_equal_portable, weak_sum_exact_scalar, md4_digest_2, 2, 2, nullptr, 0}
constexpr Kernels kTable[] = {
    PELLORIN_PORTABLE_ROW,
#if PELLORIN_X86_KERNELS
    {window_sums_avx2, window_sums_equal_avx2, weak_sum_exact_avx2, md4_digest_16_avx2, 16, 3, md4_digest_8_avx2, 8},
    // AVX-512 sums single windows with the AVX2 kernel: the level needs AVX2 too.
    {window_sums_avx512, window_sums_equal_avx512, weak_sum_exact_avx2, md4_digest_32_avx512, 32, 4,
     md4_digest_16_avx512, 16},
#else
    PELLORIN_PORTABLE_ROW,
    PELLORIN_PORTABLE_ROW,
#endif
};
#undef PELLORIN_PORTABLE_ROW
static_assert(sizeof kTable / sizeof kTable[0] == sizeof kSimdLevels / sizeof kSimdLevels[0], "one row per SimdLevel");

constexpr bool rows_are_sound() {
    for (const Kernels& row : kTable)
        // (A function's address is no constant under the sanitizers: the
        // narrower call's presence goes with its lanes by construction.)
        if (row.md4_fewest < 1 || row.md4_lanes < 1 || row.md4_lanes > kMd4Lanes || row.md4_narrow_lanes >= row.md4_lanes ||
            (row.md4_narrow_lanes != 0 && row.md4_fewest > row.md4_narrow_lanes))
            return false;
    return true;
}
static_assert(rows_are_sound(), "md4_digest_many needs at least one range a call and at most kMd4Lanes lanes");

}  // namespace

const Kernels& kernels() { return kTable[int(simd_level())]; }

const Kernels& kernels_of(SimdLevel level) { return kTable[int(level)]; }
