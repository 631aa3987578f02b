// Throughput of the scan's per-byte kernel (window_sums) over random data,
// for signatures of several block counts, so that the share of the filter's
// cache footprint shows, at every vector level this processor runs.
// Prints MB/s, the best of several rounds.
#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "checksum/simd_level.h"
#include "match/weak_sum_index.h"
#include "match/window_sums.h"

int main() {
    const size_t size = size_t(64) << 20;
    std::vector<uint8_t> data(size);
    std::mt19937_64 random(1);
    for (auto& b : data) b = uint8_t(random());
    const uint32_t window = 4096;
    std::vector<uint32_t> weak(kRunPositions);
    std::vector<uint64_t> bits(kRunWords);

    // Each level through the one dispatch point, as the scan calls it.
    for (const SimdLevel level : kSimdLevels) {
    if (!simd_level_supported(level)) {
        std::printf("%-8s not run: %s\n", simd_level_name(level), simd_level_unsupported_reason(level));
        continue;
    }
    simd_force_level_for_tests(level);
    for (const uint32_t blocks : {16u, 1024u, 32768u, 262144u}) {
        BlockSignature signature;
        signature.block_num = int32_t(blocks);
        for (uint32_t i = 0; i < blocks; ++i) {
            const BlockDigest digest{};
            add_block(signature, uint32_t(random()), &digest);
        }
        const WeakSumIndex index = build_weak_sum_index(signature);
        double best = 0;
        uint64_t passed = 0;
        for (int round = 0; round < 3; ++round) {
            passed = 0;
            const auto start = std::chrono::steady_clock::now();
            // Consecutive runs, each starting one roll after the last window of
            // the one before, as the scan chains them.
            ExactWeakSums sums = weak_sum_exact(data.data(), window);
            const uint64_t positions = size - window;
            for (uint64_t p = 0; p + kRunPositions < positions; p += kRunPositions) {
                window_sums(data.data() + p, kRunPositions, window, index, sums, weak.data(), bits.data());
                for (uint32_t w = 0; w < kRunWords; ++w) passed += uint64_t(std::bitset<64>(bits[w]).count());
                weak_sum_exact_roll(data.data() + p + kRunPositions - 1, window, sums);
            }
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            best = std::max(best, double(positions) / took.count() / 1e6);
        }
        std::printf("%-8s %7u blocks, filter %6zu KiB: %6.0f MB/s, %.2f%% of windows pass\n", simd_level_name(level),
                    blocks, index.filter.size() * sizeof(index.filter[0]) / 1024, best, 100.0 * double(passed) / double(size));
    }
    }
    simd_release_level_for_tests();
    return 0;
}
