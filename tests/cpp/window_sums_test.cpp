#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "checksum/weak_sum.h"
#include "match/weak_sum_index.h"
#include "match/window_sums.h"
#include "simd_levels.h"

namespace {

class WindowSumsAtLevel : public simd_test::AtEveryLevel {};
PELLORIN_AT_EVERY_LEVEL(WindowSumsAtLevel);

// The kernel of the level in force, through the one dispatch point, against
// the plain loop and against weak_sum_full at every window, for window sizes
// and run lengths around the vector steps and their tails.  The candidate
// bits start as garbage: the dispatch must clear the words of the run.
TEST_P(WindowSumsAtLevel, EveryWindowHasItsWeakSumAndFilterBit) {
    std::mt19937 random(5);
    std::vector<uint8_t> data(70000 + 65535 + 16);
    for (auto& b : data) b = uint8_t(random());
    std::fill(data.begin() + 1000, data.begin() + 40000, 0xff);  // the largest sums
    std::fill(data.begin() + 40000, data.begin() + 60000, 0x00);

    // A signature whose weak sums are those of some of the windows, so that
    // filter bits are both set and clear.
    BlockSignature signature;
    for (uint32_t p = 0; p < 3000; p += 7) {
        uint16_t s1, s2;
        signature.weak_hashes.push_back(weak_sum_full(data.data(), p * 23, 64, s1, s2));
        signature.strong_digests.push_back(BlockDigest{});
        signature.strong_comparable.push_back(1);
    }
    signature.block_num = int32_t(signature.weak_hashes.size());
    const WeakSumIndex index = build_weak_sum_index(signature);

    std::vector<uint32_t> weak(kRunPositions), expected_weak(kRunPositions);
    std::vector<uint64_t> bits(kRunWords), expected_bits(kRunWords);
    const uint32_t sizes[] = {0, 1, 2, 7, 8, 9, 64, 4096, 65535};
    const uint32_t counts[] = {1, 2, 8, 9, 10, 16, 17, 18, 33, 63, 64, 65, 1000, kRunPositions};
    for (const uint32_t size : sizes) {
        for (const uint32_t count : counts) {
            for (const uint32_t start : {0u, 1000u - 3u, 39990u, 60000u + 5u}) {
                SCOPED_TRACE(testing::Message() << "size " << size << " count " << count << " start " << start);
                ExactWeakSums sums = weak_sum_exact(data.data() + start, size);
                std::fill(bits.begin(), bits.end(), ~uint64_t(0));
                window_sums(data.data() + start, count, size, index, sums, weak.data(), bits.data());
                ExactWeakSums plain = weak_sum_exact(data.data() + start, size);
                std::fill(expected_bits.begin(), expected_bits.end(), 0);
                window_sums_from(data.data() + start, 0, count, size, index, plain, expected_weak.data(),
                                 expected_bits.data());
                EXPECT_EQ(weak_sum_reduce(sums), weak_sum_reduce(plain));
                EXPECT_EQ(sums.a, plain.a);
                EXPECT_GE(sums.b, plain.b);
                for (uint32_t i = 0; i < count; ++i) {
                    uint16_t s1, s2;
                    ASSERT_EQ(weak[i], weak_sum_full(data.data(), start + i, uint16_t(size), s1, s2)) << i;
                    ASSERT_EQ(weak[i], expected_weak[i]) << i;
                    ASSERT_EQ((bits[i / 64] >> (i % 64)) & 1, uint64_t(index_filter_passes(index, weak[i]))) << i;
                }
                for (uint32_t w = 0; w < (count + 63) / 64; ++w) ASSERT_EQ(bits[w], expected_bits[w]);
            }
        }
    }
}

}  // namespace
