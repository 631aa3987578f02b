#include <gtest/gtest.h>
#ifdef PELLORIN_TEST_WITH_ZLIB
#include <zlib.h>
#endif

#include <random>
#include <vector>

#include "checksum_reference.h"
#include "scan_oracle.h"
#include "simd_levels.h"

namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = uint8_t(random());
    return bytes;
}

// Adler-32 as RFC 1950 writes it (the scan oracle's, one reduction per
// byte) is the oracle, with zlib's where the tests are built with it.
uint32_t adler_oracle(const uint8_t* data, size_t n) {
    const uint32_t expected = textbook_adler32(data, n);
#ifdef PELLORIN_TEST_WITH_ZLIB
    EXPECT_EQ(uint32_t(adler32(adler32(0, nullptr, 0), data, uInt(n))), expected);
#endif
    return expected;
}

TEST(WeakSum, FullSumIsAdler32OfTheWindow) {
    const auto data = random_bytes(200000, 1);
    std::mt19937 random(2);
    for (int trial = 0; trial < 500; ++trial) {
        const uint16_t size = uint16_t(random() % 65536);
        const int64_t start = int64_t(random() % (data.size() - size));
        uint16_t s1 = 7, s2 = 7;
        const uint32_t packed = weak_sum_full(data.data(), start, size, s1, s2);
        EXPECT_EQ(packed, adler_oracle(data.data() + start, size)) << "size " << size;
        EXPECT_EQ(packed, weak_sum_pack(s1, s2));
    }
    // Windows that drive both sums through many reductions.
    const std::vector<uint8_t> ones(65535, 0xff);
    uint16_t s1, s2;
    EXPECT_EQ(weak_sum_full(ones.data(), 0, 65535, s1, s2), adler_oracle(ones.data(), 65535));
}

TEST(WeakSum, EmptyWindowIsOneAndRollsToOne) {
    const uint8_t data[] = {0x00, 0xff, 0x12};
    uint16_t s1 = 99, s2 = 99;
    EXPECT_EQ(weak_sum_full(data, 1, 0, s1, s2), 1u);
    EXPECT_EQ(s1, 1);
    EXPECT_EQ(s2, 0);
    for (int64_t position = 1; position <= 3; ++position) {
        EXPECT_EQ(weak_sum_roll(data, position, 0, s1, s2), 1u);
    }
}

// Rolling across the whole buffer agrees with summing from scratch at every
// position; the buffer mixes random bytes with runs of 0xff and 0x00 so that
// the rolls cross from the largest byte values to the smallest and back.
TEST(WeakSum, RollEqualsFullSumAtEveryPosition) {
    auto data = random_bytes(140000, 3);
    std::fill(data.begin() + 20000, data.begin() + 90000, 0xff);
    std::fill(data.begin() + 90000, data.begin() + 125000, 0x00);
    for (const uint16_t size : {uint16_t(1), uint16_t(2), uint16_t(4096), uint16_t(65535)}) {
        uint16_t s1, s2;
        weak_sum_full(data.data(), 0, size, s1, s2);
        const int64_t last = int64_t(data.size()) - size;
        for (int64_t position = 1; position <= last; ++position) {
            const uint32_t rolled = weak_sum_roll(data.data(), position, size, s1, s2);
            uint16_t f1, f2;
            const uint32_t full = weak_sum_full(data.data(), position, size, f1, f2);
            ASSERT_EQ(rolled, full) << "size " << size << " position " << position;
        }
    }
}

class WeakSumAtLevel : public simd_test::AtEveryLevel {};
PELLORIN_AT_EVERY_LEVEL(WeakSumAtLevel);

// At the level in force, the exact sums agree with the portable loop and
// with zlib for every size around the vector step of 32 bytes and the largest.
TEST_P(WeakSumAtLevel, ExactSumsAgreeAcrossImplementations) {
    auto data = random_bytes(65535, 4);
    std::vector<uint32_t> sizes = {0, 1, 31, 32, 33, 63, 64, 65, 95, 96, 97, 4095, 4096, 4097, 65535};
    for (int i = 0; i < 8; ++i) {
        const std::vector<uint8_t> fill = {0xff, 0x00};
        std::fill(data.begin(), data.end(), fill[i % 2]);
        if (i >= 2) data = random_bytes(65535, uint32_t(i));
        for (const uint32_t size : sizes) {
            const ExactWeakSums fast = weak_sum_exact(data.data(), size);
            const ExactWeakSums plain = weak_sum_exact_scalar(data.data(), size);
            EXPECT_EQ(fast.a, plain.a) << size;
            EXPECT_EQ(fast.b, plain.b) << size;
            EXPECT_EQ(weak_sum_reduce(plain), adler_oracle(data.data(), size)) << size;
            uint16_t s1, s2;
            EXPECT_EQ(weak_sum_full(data.data(), 0, uint16_t(size), s1, s2), adler_oracle(data.data(), size)) << size;
        }
    }
}

}  // namespace
