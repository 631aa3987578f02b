#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "array_lanes.h"
#include "checksum_reference.h"
#include "match/weak_sum_index.h"
#include "match/window_sums.h"
#include "simd_levels.h"

namespace {

// The primitives of window_sums_lanes.h on plain arrays, so that the one
// algorithm the vector levels share runs here at any width, sixteen lanes
// (AVX-512's) included, on any processor.  Shifts by 32 or more give zero,
// as the vector instructions do.
template <uint32_t N>
struct ArrayLanes : ArrayLaneBasics<N> {
    using Basics = ArrayLaneBasics<N>;
    using V = typename Basics::V;
    using Basics::each;
    using Basics::splat;

    static V load_widen(const uint8_t* p) { return each([&](uint32_t j) { return uint32_t(p[j]); }); }
    static V load(const uint32_t* p) { return each([&](uint32_t j) { return p[j]; }); }
    static V sub(V a, V b) { return each([&](uint32_t j) { return a.lane[j] - b.lane[j]; }); }
    static V mul(V a, V b) { return each([&](uint32_t j) { return a.lane[j] * b.lane[j]; }); }
    static V min_unsigned(V a, V b) { return each([&](uint32_t j) { return std::min(a.lane[j], b.lane[j]); }); }
    static V shift_left(V v, int n) { return each([&](uint32_t j) { return v.lane[j] << n; }); }
    static V shift_right(V v, int n) { return each([&](uint32_t j) { return v.lane[j] >> n; }); }
    static V shift_left_lanes(V v, V n) {
        return each([&](uint32_t j) { return n.lane[j] < 32 ? v.lane[j] << n.lane[j] : 0u; });
    }
    static V shift_right_lanes(V v, V n) {
        return each([&](uint32_t j) { return n.lane[j] < 32 ? v.lane[j] >> n.lane[j] : 0u; });
    }
    static V prefix_sum(V v) {
        for (uint32_t j = 1; j < N; ++j) v.lane[j] += v.lane[j - 1];
        return v;
    }
    static uint32_t last_lane(V v) { return v.lane[N - 1]; }
    static V broadcast_last(V v) { return splat(v.lane[N - 1]); }
    static V gather(const uint32_t* table, V index) { return each([&](uint32_t j) { return table[index.lane[j]]; }); }
    static V byte_bits(V v) {
        return each([&](uint32_t j) {
            uint32_t out = 0;
            for (uint32_t k = 0; k < 4; ++k) out |= (1u << ((v.lane[j] >> (8 * k)) & 7)) << (8 * k);
            return out;
        });
    }
    static uint32_t equal_mask(V a, V b) {
        uint32_t mask = 0;
        for (uint32_t j = 0; j < N; ++j) mask |= uint32_t(a.lane[j] == b.lane[j]) << j;
        return mask;
    }
};

}  // namespace

#define PELLORIN_LEVEL
#include "match/window_sums_lanes.h"

namespace {

// Bytes whose windows reach every kind of sum: random, the largest (a run
// of 0xff) and the smallest (a run of zeros), with room for 65535-byte
// windows after 70000 starts.
std::vector<uint8_t> window_test_data() {
    std::mt19937 random(5);
    std::vector<uint8_t> data(70000 + 65535 + 16);
    for (auto& b : data) b = uint8_t(random());
    std::fill(data.begin() + 1000, data.begin() + 40000, 0xff);
    std::fill(data.begin() + 40000, data.begin() + 60000, 0x00);
    return data;
}

// A signature whose weak sums are those of some of the windows, so that
// filter bits are both set and clear.
WeakSumIndex window_test_index(const std::vector<uint8_t>& data) {
    BlockSignature signature;
    for (uint32_t p = 0; p < 3000; p += 7) {
        uint16_t s1, s2;
        const BlockDigest digest{};
        add_block(signature, weak_sum_full(data.data(), p * 23, 64, s1, s2), &digest);
    }
    signature.block_num = int32_t(signature.weak_hashes.size());
    return build_weak_sum_index(signature);
}

// The filter kernel over a run of `count` windows of `size` bytes from
// `start`, its bits starting as garbage (the dispatch must clear the words
// of the run), and the plain loop over the same run into cleared bits; the
// sums each carries on are returned in `sums` and `plain`.
void kernel_and_plain_loop(const std::vector<uint8_t>& data, const WeakSumIndex& index, uint32_t start,
                           uint32_t count, uint32_t size, std::vector<uint32_t>& weak, std::vector<uint64_t>& bits,
                           std::vector<uint32_t>& expected_weak, std::vector<uint64_t>& expected_bits,
                           ExactWeakSums& sums, ExactWeakSums& plain) {
    sums = weak_sum_exact(data.data() + start, size);
    std::fill(bits.begin(), bits.end(), ~uint64_t(0));
    window_sums(data.data() + start, count, size, index, sums, weak.data(), bits.data());
    plain = weak_sum_exact(data.data() + start, size);
    std::fill(expected_bits.begin(), expected_bits.end(), 0);
    window_sums_from(data.data() + start, 0, count, size, index, plain, expected_weak.data(), expected_bits.data());
}

// The test of one weak sum over the same run, its bits starting as
// garbage: the sums it carries on equal the plain loop's (`plain`), and the
// bits are those of exactly the windows whose sum (`weak`, the plain
// loop's) is `target`.
void expect_equal_test(const std::vector<uint8_t>& data, uint32_t start, uint32_t count, uint32_t size,
                       uint32_t target, const std::vector<uint32_t>& weak, const ExactWeakSums& plain) {
    ExactWeakSums one = weak_sum_exact(data.data() + start, size);
    std::vector<uint64_t> bits((count + 63) / 64, ~uint64_t(0));
    window_sums_equal(data.data() + start, count, size, target, one, bits.data());
    ASSERT_EQ(one.a, plain.a);
    ASSERT_EQ(weak_sum_reduce(one), weak_sum_reduce(plain));
    for (uint32_t i = 0; i < count; ++i)
        ASSERT_EQ((bits[i / 64] >> (i % 64)) & 1, uint64_t(weak[i] == target)) << i;
}

// Window sizes and run lengths around the vector steps and their tails, at
// starts in each kind of data and across the borders between them.
const uint32_t kSizes[] = {0, 1, 2, 7, 8, 9, 64, 4096, 65535};
const uint32_t kCounts[] = {1, 2, 4, 5, 8, 9, 10, 16, 17, 18, 33, 63, 64, 65, 1000, kRunPositions};
const uint32_t kStarts[] = {0, 1000 - 3, 39990, 60000 + 5};

class WindowSumsAtLevel : public simd_test::AtEveryLevel {};
PELLORIN_AT_EVERY_LEVEL(WindowSumsAtLevel);

// The kernel of the level in force, through the one dispatch point, against
// the plain loop and against weak_sum_full at every window.  The candidate
// bits start as garbage: the dispatch must clear the words of the run.
TEST_P(WindowSumsAtLevel, EveryWindowHasItsWeakSumAndFilterBit) {
    const std::vector<uint8_t> data = window_test_data();
    const WeakSumIndex index = window_test_index(data);

    std::vector<uint32_t> weak(kRunPositions), expected_weak(kRunPositions);
    std::vector<uint64_t> bits(kRunWords), expected_bits(kRunWords);
    for (const uint32_t size : kSizes) {
        for (const uint32_t count : kCounts) {
            for (const uint32_t start : kStarts) {
                SCOPED_TRACE(testing::Message() << "size " << size << " count " << count << " start " << start);
                ExactWeakSums sums, plain;
                kernel_and_plain_loop(data, index, start, count, size, weak, bits, expected_weak, expected_bits,
                                      sums, plain);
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

                // The test of one weak sum, a window's of the run: the bits
                // of exactly the windows that have it.
                expect_equal_test(data, start, count, size, weak[count / 2], weak, plain);
            }
        }
    }
}

// A run many times kRunPositions long, as the any order's are, and not a
// whole number of words: the scalars carried from step to step keep the
// kernel equal to the plain loop to the run's last window, in both tests.
TEST_P(WindowSumsAtLevel, ALongRunEqualsThePlainLoop) {
    const std::vector<uint8_t> data = window_test_data();
    const WeakSumIndex index = window_test_index(data);
    const uint32_t count = 16 * kRunPositions + 5;
    std::vector<uint32_t> weak(count), expected_weak(count);
    std::vector<uint64_t> bits((count + 63) / 64), expected_bits((count + 63) / 64);
    for (const uint32_t size : {1u, 9u, 4096u, 65535u}) {
        for (const uint32_t start : {0u, 1000u - 3}) {
            SCOPED_TRACE(testing::Message() << "size " << size << " start " << start);
            ASSERT_LE(start + count + size, data.size());
            ExactWeakSums sums, plain;
            kernel_and_plain_loop(data, index, start, count, size, weak, bits, expected_weak, expected_bits, sums,
                                  plain);
            ASSERT_EQ(sums.a, plain.a);
            ASSERT_EQ(weak_sum_reduce(sums), weak_sum_reduce(plain));
            ASSERT_EQ(weak, expected_weak);
            ASSERT_EQ(bits, expected_bits);

            // Targets past several of the equal test's settlings of its
            // second sum, the last one's second half changed too (first
            // halves that pass, second halves that fail).
            for (const uint32_t target : {expected_weak[count - 2], expected_weak[count - 2] ^ 0x10000u})
                expect_equal_test(data, start, count, size, target, expected_weak, plain);
        }
    }
}

// The sums at their extremes, where the lanes' bounds are tight: windows of
// 65535 bytes whose leaving bytes are all 255 while 0 enters (the second
// prefix sum at its most negative, the first sum falling fastest), the
// reverse (the first sum rising fastest), all 255 (the largest sums), and
// windows of one byte.  The index holds some of these windows' own sums,
// so that filter bits are set too.
TEST_P(WindowSumsAtLevel, SumsAtTheirExtremesEqualThePlainLoop) {
    const struct {
        uint32_t size;
        uint8_t leaving, entering;
    } cases[] = {{65535, 255, 0}, {65535, 0, 255}, {65535, 255, 255}, {1, 255, 0}, {1, 0, 255}};
    const uint32_t count = kRunPositions;
    std::vector<uint32_t> weak(count), expected_weak(count);
    std::vector<uint64_t> bits(kRunWords), expected_bits(kRunWords);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", " << int(c.leaving) << " then " << int(c.entering));
        std::vector<uint8_t> data(c.size, c.leaving);
        data.resize(c.size + count + 16, c.entering);
        BlockSignature signature;
        for (uint32_t p = 0; p < count; p += 61) {
            uint16_t s1, s2;
            const BlockDigest digest{};
            add_block(signature, weak_sum_full(data.data(), p, uint16_t(c.size), s1, s2), &digest);
        }
        signature.block_num = int32_t(signature.weak_hashes.size());
        const WeakSumIndex index = build_weak_sum_index(signature);
        ExactWeakSums sums, plain;
        kernel_and_plain_loop(data, index, 0, count, c.size, weak, bits, expected_weak, expected_bits, sums, plain);
        ASSERT_EQ(sums.a, plain.a);
        ASSERT_EQ(weak_sum_reduce(sums), weak_sum_reduce(plain));
        for (uint32_t i = 0; i < count; ++i) {
            uint16_t s1, s2;
            ASSERT_EQ(weak[i], weak_sum_full(data.data(), i, uint16_t(c.size), s1, s2)) << i;
        }
        ASSERT_EQ(weak, expected_weak);
        ASSERT_EQ(bits, expected_bits);
        ASSERT_NE(bits, std::vector<uint64_t>(kRunWords, 0));

        // The test of one weak sum at these extremes: the first window's
        // sum, a middle one's, the last one's, and the middle one's first
        // half with another second half (the second sums made at steps
        // where none matches).
        const uint32_t middle = weak[count / 2];
        for (const uint32_t target : {weak[0], middle, weak[count - 1], middle ^ 0x10000u}) {
            SCOPED_TRACE(testing::Message() << "target " << target);
            expect_equal_test(data, 0, count, c.size, target, weak, plain);
        }
    }
}

// The shared vector algorithm at four, eight and sixteen lanes against the
// plain loop, whatever this processor runs: the arithmetic's bounds and the
// placing of each step's bits must hold at every width a level may have.
TEST(WindowSumsLanes, EveryWidthEqualsThePortableLoop) {
    using Kernel = void (*)(const uint8_t*, uint32_t, uint32_t, const WeakSumIndex&, ExactWeakSums&, uint32_t*,
                            uint64_t*);
    using EqualKernel = void (*)(const uint8_t*, uint32_t, uint32_t, uint32_t, ExactWeakSums&, uint64_t*);
    const struct {
        uint32_t lanes;
        Kernel kernel;
        EqualKernel equal;
    } widths[] = {{4, window_sums_lanes<ArrayLanes<4>>, window_sums_equal_lanes<ArrayLanes<4>>},
                  {8, window_sums_lanes<ArrayLanes<8>>, window_sums_equal_lanes<ArrayLanes<8>>},
                  {16, window_sums_lanes<ArrayLanes<16>>, window_sums_equal_lanes<ArrayLanes<16>>}};
    const std::vector<uint8_t> data = window_test_data();
    const WeakSumIndex index = window_test_index(data);
    std::vector<uint32_t> weak(kRunPositions), expected_weak(kRunPositions);
    std::vector<uint64_t> bits(kRunWords), expected_bits(kRunWords);
    for (const auto& width : widths) {
        for (const uint32_t size : kSizes) {
            for (const uint32_t count : kCounts) {
                for (const uint32_t start : kStarts) {
                    SCOPED_TRACE(testing::Message() << width.lanes << " lanes, size " << size << " count " << count
                                                    << " start " << start);
                    ExactWeakSums sums = weak_sum_exact(data.data() + start, size);
                    std::fill(bits.begin(), bits.end(), 0);
                    width.kernel(data.data() + start, count, size, index, sums, weak.data(), bits.data());
                    ExactWeakSums plain = weak_sum_exact(data.data() + start, size);
                    std::fill(expected_bits.begin(), expected_bits.end(), 0);
                    window_sums_from(data.data() + start, 0, count, size, index, plain, expected_weak.data(),
                                     expected_bits.data());
                    ASSERT_EQ(sums.a, plain.a);
                    ASSERT_EQ(weak_sum_reduce(sums), weak_sum_reduce(plain));
                    ASSERT_GE(sums.b, plain.b);
                    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(weak[i], expected_weak[i]) << i;
                    for (uint32_t w = 0; w < (count + 63) / 64; ++w) ASSERT_EQ(bits[w], expected_bits[w]) << w;

                    const uint32_t target = expected_weak[count - 1 - count / 3];
                    ExactWeakSums one = weak_sum_exact(data.data() + start, size);
                    std::fill(bits.begin(), bits.end(), 0);
                    width.equal(data.data() + start, count, size, target, one, bits.data());
                    ExactWeakSums one_plain = weak_sum_exact(data.data() + start, size);
                    std::fill(expected_bits.begin(), expected_bits.end(), 0);
                    window_sums_equal_from(data.data() + start, 0, count, size, target, one_plain,
                                           expected_bits.data());
                    ASSERT_EQ(one.a, one_plain.a);
                    ASSERT_EQ(weak_sum_reduce(one), weak_sum_reduce(one_plain));
                    for (uint32_t w = 0; w < (count + 63) / 64; ++w) ASSERT_EQ(bits[w], expected_bits[w]) << w;
                }
            }
        }
        // The test of one weak sum over a run long enough for its second
        // sum to be settled several times at every width (every
        // kSettleSteps steps), its targets a late window's sum and the
        // same first half with another second half.
        const uint32_t count = 16 * kRunPositions + 5;
        std::vector<uint32_t> long_weak(count);
        std::vector<uint64_t> long_bits((count + 63) / 64), long_expected((count + 63) / 64);
        for (const uint32_t size : {1u, 4096u, 65535u}) {
            ExactWeakSums sums = weak_sum_exact(data.data(), size);
            std::fill(long_bits.begin(), long_bits.end(), 0);
            window_sums_from(data.data(), 0, count, size, index, sums, long_weak.data(), long_bits.data());
            for (const uint32_t target : {long_weak[count - 7], long_weak[count - 7] ^ 0x10000u}) {
                SCOPED_TRACE(testing::Message() << width.lanes << " lanes, size " << size << " target " << target);
                ExactWeakSums one = weak_sum_exact(data.data(), size);
                std::fill(long_bits.begin(), long_bits.end(), 0);
                width.equal(data.data(), count, size, target, one, long_bits.data());
                ExactWeakSums one_plain = weak_sum_exact(data.data(), size);
                std::fill(long_expected.begin(), long_expected.end(), 0);
                window_sums_equal_from(data.data(), 0, count, size, target, one_plain, long_expected.data());
                ASSERT_EQ(one.a, one_plain.a);
                ASSERT_EQ(weak_sum_reduce(one), weak_sum_reduce(one_plain));
                ASSERT_EQ(long_bits, long_expected);
                for (uint32_t i = 0; i < count; ++i)
                    ASSERT_EQ((long_bits[i / 64] >> (i % 64)) & 1, uint64_t(long_weak[i] == target)) << i;
            }
        }
    }
}

}  // namespace
