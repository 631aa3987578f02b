#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <random>
#include <tuple>
#include <vector>

#include "match/weak_sum_index.h"

namespace {

BlockDigest digest_of(uint8_t seed) {
    BlockDigest digest{};
    for (int i = 0; i < 16; ++i) digest.bytes[i] = uint8_t(seed + i);
    return digest;
}

// `comparable` false for the blocks whose digest no window can equal (e.g.
// stored in uppercase); every block's is comparable when it is empty.
BlockSignature signature_with_sums(const std::vector<uint32_t>& weak, const std::vector<uint8_t>& seeds,
                                   const std::vector<bool>& comparable = {}) {
    BlockSignature signature;
    signature.block_num = int32_t(weak.size());
    signature.weak_hashes = weak;
    for (size_t k = 0; k < seeds.size(); ++k) {
        const BlockDigest digest = digest_of(seeds[k]);
        add_strong_value(signature, comparable.empty() || comparable[k] ? &digest : nullptr);
    }
    return signature;
}

// The block a window of weak sum `weak` and digest `seed` would match once
// the scan has passed the blocks below `next`; -1 for none.
int64_t winner(const WeakSumIndex& index, uint32_t weak, uint8_t seed, uint32_t next) {
    const IndexedSum* sum = index_find_sum(index, weak);
    if (sum == nullptr) return -1;
    // the filters never reject a present sum
    EXPECT_TRUE(index_filter_passes(index, weak));
    EXPECT_TRUE(index_second_filter_passes(index, weak));
    uint32_t block, entry;
    if (!index_find_block(index, *sum, digest_of(seed), next, block, entry)) return -1;
    EXPECT_EQ(index.entries[entry].block, block);
    return int64_t(block);
}

TEST(WeakSumIndex, EqualSumsGiveTheLowestEligibleBlock) {
    // Blocks 2, 7 and 9 share a weak sum and a digest; block 4 shares only the sum.
    std::vector<uint32_t> weak(10, 0);
    std::vector<uint8_t> seeds(10, 0);
    for (uint32_t i = 0; i < 10; ++i) weak[i] = 1000 + i, seeds[i] = uint8_t(i);
    for (uint32_t k : {7u, 2u, 9u, 4u}) weak[k] = 555;
    for (uint32_t k : {7u, 2u, 9u}) seeds[k] = 200;
    const WeakSumIndex index = build_weak_sum_index(signature_with_sums(weak, seeds));
    const std::pair<uint32_t, int64_t> cases[] = {{0, 2}, {2, 2}, {3, 7}, {8, 9}, {9, 9}, {10, -1}};
    for (const auto& [next, expected] : cases) EXPECT_EQ(winner(index, 555, 200, next), expected) << next;
    EXPECT_EQ(winner(index, 555, 4, 0), 4);
    EXPECT_EQ(winner(index, 555, 4, 5), -1);
}

TEST(WeakSumIndex, OnlyTheFullWeakSumSelects) {
    // 0 and 100000 agree modulo 100000: a window matches only the block
    // whose whole weak sum it has.  The top bit is an ordinary bit.
    const WeakSumIndex index = build_weak_sum_index(signature_with_sums({0, 100000, 0x80000001u}, {1, 1, 1}));
    EXPECT_EQ(winner(index, 0, 1, 0), 0);
    EXPECT_EQ(winner(index, 100000, 1, 0), 1);
    EXPECT_EQ(winner(index, 0x80000001u, 1, 0), 2);
    EXPECT_EQ(winner(index, 0x80000001u, 1, 3), -1);
    EXPECT_EQ(index_find_sum(index, 200000), nullptr);
}

TEST(WeakSumIndex, NoBlocksAndIncomparableDigests) {
    const WeakSumIndex empty = build_weak_sum_index(BlockSignature{});
    EXPECT_EQ(index_find_sum(empty, 1), nullptr);
    EXPECT_FALSE(index_filter_passes(empty, 1));

    const BlockSignature signature = signature_with_sums({5, 5}, {1, 1}, {false, true});
    const WeakSumIndex index = build_weak_sum_index(signature);
    EXPECT_EQ(winner(index, 5, 1, 0), 1);
}

// The first filter must turn away nearly every absent sum, whatever the
// signature's size: a fault in its hashes (bits that coincide, a selector
// that repeats the word index) changes no result, only lets windows through
// to the slower tables.  Each present sum sets one bit in each byte of its
// word; random absent sums pass at about the rate one to two sums a word
// give (0.2% to 1%), well under the bound asked here.
TEST(WeakSumIndex, TheFirstFilterTurnsAwayAbsentSums) {
    std::mt19937 random(11);
    for (const uint32_t blocks : {100u, 5000u, 100000u, 300000u}) {
        SCOPED_TRACE(blocks);
        BlockSignature signature;
        signature.block_num = int32_t(blocks);
        for (uint32_t i = 0; i < blocks; ++i) {
            const BlockDigest digest{};
            add_block(signature, random(), &digest);
        }
        const WeakSumIndex index = build_weak_sum_index(signature);
        for (const uint32_t weak : signature.weak_hashes) {
            const uint32_t bits = weak_filter_bits(weak);
            for (uint32_t byte = 0; byte < 4; ++byte) ASSERT_EQ(std::bitset<8>(bits >> (8 * byte)).count(), 1u);
            ASSERT_TRUE(index_filter_passes(index, weak));
        }
        uint32_t passed = 0;
        const uint32_t tries = 200000;
        for (uint32_t i = 0; i < tries; ++i) passed += index_filter_passes(index, random());
        EXPECT_LT(passed, tries / 50) << "of " << tries;
    }
}

TEST(WeakSumIndex, ManyBlocksOfOneSumStayOrdered) {
    const uint32_t n = 200000;
    const WeakSumIndex index = build_weak_sum_index(
        signature_with_sums(std::vector<uint32_t>(n, 42), std::vector<uint8_t>(n, 9)));
    for (uint32_t next : {0u, 1u, 99999u, n - 1}) EXPECT_EQ(winner(index, 42, 9, next), next);
    EXPECT_EQ(winner(index, 42, 9, n), -1);
}

}  // namespace

namespace {

// The weak sum whose mixed key is `key`: the multiplier is odd, so it has an
// inverse modulo 2^32 (Newton's iteration, each step doubling the correct bits).
uint32_t unmix(uint32_t key) {
    const uint32_t m = 0x9e3779b1u;
    uint32_t inverse = m;
    for (int i = 0; i < 5; ++i) inverse *= 2 - m * inverse;
    return key * inverse;
}

// Weak sums chosen against the index's own hash: every key in one directory
// group, or keys of consecutive values (one probe run under open addressing
// with this multiplier).  Each present sum finds its own block, and the
// sums between them find none.
TEST(WeakSumIndex, SumsChosenAgainstTheHashStillResolve) {
    struct Case {
        const char* name;
        uint32_t first_key;
        uint32_t key_step;
    };
    const Case cases[] = {
        {"one directory group", 0xabc00000u, 2},  // 4096 keys under 12 equal top bits
        {"consecutive keys", 0x12345678u, 1},
        {"keys at the top of the range", 0xffffffffu - 2 * 4095, 2},
    };
    const uint32_t n = 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> weak;
        std::vector<uint8_t> seeds;
        for (uint32_t i = 0; i < n; ++i) {
            weak.push_back(unmix(c.first_key + i * c.key_step));
            seeds.push_back(uint8_t(i));
        }
        const WeakSumIndex index = build_weak_sum_index(signature_with_sums(weak, seeds));
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(winner(index, weak[i], uint8_t(i), 0), int64_t(i)) << i;
            ASSERT_EQ(winner(index, weak[i], uint8_t(i), i + 1), -1) << i;
            if (c.key_step > 1) {
                ASSERT_EQ(index_find_sum(index, unmix(c.first_key + i * c.key_step + 1)), nullptr) << i;
            }
        }
    }
}

// A large index is built in steps, each ending with a question to the
// control, so that a stop is answered within milliseconds however many
// blocks: with a million blocks the control is asked often (at least once
// per 2^16 blocks handled in each phase), a stop at the first, a middle or
// the last question ends the build with false, and a control that never
// stops builds the very index of the plain form.
TEST(WeakSumIndex, ALargeBuildAsksTheControlAndStops) {
    const uint32_t n = 1 << 20;
    BlockSignature signature;
    std::mt19937 random(5);
    signature.block_num = int32_t(n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t weak = random() % 300000;  // many shared sums
        const BlockDigest digest = digest_of(uint8_t(random()));
        add_block(signature, weak, i % 7 != 0 ? &digest : nullptr);
    }
    struct Asking {
        uint64_t asked = 0;
        uint64_t stop_at = UINT64_MAX;
    };
    const auto ask = [](void* context, bool) {
        Asking& asking = *static_cast<Asking*>(context);
        return ++asking.asked < asking.stop_at;
    };
    Asking counting;
    RunControl control;
    control.keep_going = ask;
    control.context = &counting;
    WeakSumIndex index;
    ASSERT_TRUE(build_weak_sum_index(signature, &control, index));
    // Reading the blocks, sorting chunks, every merge pass, filling.
    EXPECT_GE(counting.asked, uint64_t(n) / (1 << 16) * 3 + 20);
    // The entries in (mixed key, digest, block) order, as one std::sort has them.
    std::vector<std::tuple<uint32_t, uint64_t, uint64_t, uint32_t>> expected;
    for (uint32_t i = 0; i < n; ++i) {
        if (!digest_comparable(signature, i)) continue;
        const DigestHalves halves = digest_halves(block_digest(signature, i));
        expected.emplace_back(weak_hash_mix(signature.weak_hashes[i]), halves.first, halves.second, i);
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(index.entries.size(), expected.size());
    for (size_t e = 0; e < expected.size(); ++e) {
        ASSERT_EQ(index.entries[e].block, std::get<3>(expected[e])) << e;
    }
    EXPECT_TRUE(std::is_sorted(index.keys.begin(), index.keys.end()));
    for (const uint64_t stop_at : {uint64_t(1), counting.asked / 2, counting.asked}) {
        SCOPED_TRACE(stop_at);
        Asking stopping;
        stopping.stop_at = stop_at;
        control.context = &stopping;
        WeakSumIndex stopped;
        EXPECT_FALSE(build_weak_sum_index(signature, &control, stopped));
        EXPECT_EQ(stopping.asked, stop_at);  // not asked again once it said stop
    }
}

}  // namespace
