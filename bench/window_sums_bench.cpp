// Throughput of the scan's per-byte kernel (window_sums) over random data,
// for signatures of several block counts, so that the share of the filter's
// cache footprint shows, at every vector level this processor runs; beside
// it the test of one weak sum (window_sums_equal: the same sums, no filter)
// and zlib's adler32 over the same bytes, the weak sum's cost with no
// lookup.  Prints MB/s, the best of several rounds, and each kernel's time
// over adler32's measured in the same rounds, the figure that survives a
// busy machine.  Arguments, when given, name the levels to run (portable,
// avx2, avx512); none runs every level.
#include <zlib.h>

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "checksum/simd_level.h"
#include "match/weak_sum_index.h"
#include "match/window_sums.h"

namespace {

constexpr int kRounds = 9;

double seconds_of(void (*work)(void*), void* context) {
    const auto start = std::chrono::steady_clock::now();
    work(context);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

struct Work {
    const std::vector<uint8_t>* data;
    uint32_t window;
    const WeakSumIndex* index;  // null: window_sums_equal
    uint64_t passed;
    uint32_t checksum;
};

void run_kernel(void* context) {
    Work& work = *static_cast<Work*>(context);
    const std::vector<uint8_t>& data = *work.data;
    static std::vector<uint32_t> weak(kRunPositions);
    static std::vector<uint64_t> bits(kRunWords);
    work.passed = 0;
    // Consecutive runs, each starting one roll after the last window of the
    // one before, as the scan chains them.
    ExactWeakSums sums = weak_sum_exact(data.data(), work.window);
    const uint64_t positions = data.size() - work.window;
    for (uint64_t p = 0; p + kRunPositions < positions; p += kRunPositions) {
        if (work.index != nullptr)
            window_sums(data.data() + p, kRunPositions, work.window, *work.index, sums, weak.data(), bits.data());
        else
            window_sums_equal(data.data() + p, kRunPositions, work.window, 0x12345678, sums, bits.data());
        for (uint32_t w = 0; w < kRunWords; ++w) work.passed += uint64_t(std::bitset<64>(bits[w]).count());
        weak_sum_exact_roll(data.data() + p + kRunPositions - 1, work.window, sums);
    }
}

void run_adler(void* context) {
    Work& work = *static_cast<Work*>(context);
    const std::vector<uint8_t>& data = *work.data;
    uLong sum = adler32(0, nullptr, 0);
    const size_t chunk = size_t(1) << 30;
    for (size_t p = 0; p < data.size(); p += chunk)
        sum = adler32(sum, data.data() + p, uInt(std::min(chunk, data.size() - p)));
    work.checksum = uint32_t(sum);
}

// The best of the rounds of the kernel and of adler32, one after the other.
void measure(const char* level, const char* what, Work& work) {
    double best = 1e30, best_adler = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        best_adler = std::min(best_adler, seconds_of(run_adler, &work));
        best = std::min(best, seconds_of(run_kernel, &work));
    }
    const double positions = double(work.data->size() - work.window);
    std::printf("%-8s %-34s %6.0f MB/s, %5.2fx adler32 (%4.0f MB/s), %.2f%% of windows pass\n", level, what,
                positions / best / 1e6, best / best_adler, double(work.data->size()) / best_adler / 1e6,
                100.0 * double(work.passed) / positions);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t size = size_t(64) << 20;
    std::vector<uint8_t> data(size);
    std::mt19937_64 random(1);
    for (auto& b : data) b = uint8_t(random());
    const uint32_t window = 4096;

    // Each level through the one dispatch point, as the scan calls it.
    for (const SimdLevel level : kSimdLevels) {
        const char* name = simd_level_name(level);
        bool chosen = argc == 1;
        for (int i = 1; i < argc; ++i) chosen = chosen || std::strcmp(argv[i], name) == 0;
        if (!chosen) continue;
        if (!simd_level_supported(level)) {
            std::printf("%-8s not run: %s\n", name, simd_level_unsupported_reason(level));
            continue;
        }
        simd_force_level_for_tests(level);
        Work equal{&data, window, nullptr, 0, 0};
        measure(name, "one weak sum (no filter)", equal);
        for (const uint32_t blocks : {16u, 1024u, 32768u, 262144u}) {
            BlockSignature signature;
            signature.block_num = int32_t(blocks);
            for (uint32_t i = 0; i < blocks; ++i) {
                const BlockDigest digest{};
                add_block(signature, uint32_t(random()), &digest);
            }
            const WeakSumIndex index = build_weak_sum_index(signature);
            char what[64];
            std::snprintf(what, sizeof what, "%6u blocks, filter %4zu KiB", blocks,
                          index.filter.size() * sizeof(index.filter[0]) / 1024);
            Work work{&data, window, &index, 0, 0};
            measure(name, what, work);
        }
        simd_release_level_for_tests();
    }
    return 0;
}
