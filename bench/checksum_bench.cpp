// Throughput of the checksum loops the scan and the writer depend on: the
// one-byte roll of the weak sum over a large buffer (the exact sums the scan
// rolls, and for comparison the tests' reference roll of two 16-bit halves,
// tests/cpp/checksum_reference.h), and MD4 over 4096-byte and 512-byte
// blocks, one at a time and side by side.
// Prints MB/s (10^6 bytes per second), the best of several rounds.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "checksum/kernels.h"
#include "checksum/md4.h"
#include "checksum/md4_multi.h"
#include "checksum/weak_sum.h"
#include "checksum_reference.h"

namespace {

// Runs work five times and returns the highest rate, since an interruption can only lower a
// round's figure. bytes must be what one call of work handles: 268435456 bytes in 0.1 s gives
// about 2684 MB/s.
template <typename Work>
double best_mb_per_s(uint64_t bytes, Work work) {
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::max(best, double(bytes) / took.count() / 1e6);
    }
    return best;
}

}  // namespace

int main() {
    const size_t size = size_t(256) << 20;
    std::vector<uint8_t> data(size);
    std::mt19937_64 random(1);
    for (auto& b : data) b = uint8_t(random());

    volatile uint32_t sink = 0;
    const uint16_t window = 4096;
    const double roll = best_mb_per_s(size - window, [&] {
        uint16_t s1, s2;
        uint32_t acc = weak_sum_full(data.data(), 0, window, s1, s2);
        for (int64_t p = 1; p + window <= int64_t(size); ++p) acc ^= weak_sum_roll(data.data(), p, window, s1, s2);
        sink = acc;
    });
    const double roll_exact = best_mb_per_s(size - window, [&] {
        ExactWeakSums sums = weak_sum_exact(data.data(), window);
        uint32_t acc = weak_sum_reduce(sums);
        for (size_t p = 1; p + window <= size; ++p) {
            weak_sum_exact_roll(data.data() + p - 1, window, sums);
            acc ^= weak_sum_reduce(sums);
        }
        sink = acc;
    });
    const double md4 = best_mb_per_s(size, [&] {
        uint32_t acc = 0;
        for (size_t p = 0; p < size; p += 4096) acc ^= md4_digest(data.data() + p, 4096).bytes[0];
        sink = acc;
    });
    const double md4_many = best_mb_per_s(size, [&] {
        uint32_t acc = 0;
        const uint8_t* ranges[kMd4Lanes];
        BlockDigest digests[kMd4Lanes];
        for (size_t p = 0; p + 4096 * kMd4Lanes <= size; p += 4096 * kMd4Lanes) {
            for (uint32_t i = 0; i < kMd4Lanes; ++i) ranges[i] = data.data() + p + 4096 * i;
            md4_digest_many(ranges, kMd4Lanes, 4096, digests);
            acc ^= digests[0].bytes[0];
        }
        sink = acc;
    });
    // md4_digest one block after another against eight blocks side by side
    // (AVX2's call of one register, the narrower of its two).
    double md4_one[2] = {0, 0}, md4_eight[2] = {0, 0};
    const uint32_t block_sizes[2] = {4096, 512};
    for (int k = 0; k < 2; ++k) {
        const uint32_t block = block_sizes[k];
        md4_one[k] = best_mb_per_s(size, [&] {
            uint32_t acc = 0;
            for (size_t p = 0; p + block <= size; p += block) acc ^= md4_digest(data.data() + p, block).bytes[0];
            sink = acc;
        });
        if (simd_level_supported(SimdLevel::avx2))
            md4_eight[k] = best_mb_per_s(size, [&] {
                uint32_t acc = 0;
                const Kernels& avx2 = kernels_of(SimdLevel::avx2);
                const uint8_t* ranges[kMd4Lanes];
                BlockDigest digests[kMd4Lanes];
                for (size_t p = 0; p + size_t(8) * block <= size; p += size_t(8) * block) {
                    for (uint32_t i = 0; i < 8; ++i) ranges[i] = data.data() + p + size_t(block) * i;
                    avx2.md4_digest_narrow(ranges, block, digests);
                    acc ^= digests[0].bytes[0];
                }
                sink = acc;
            });
    }
    const double exact = best_mb_per_s(size, [&] {
        int64_t acc = 0;
        for (size_t p = 0; p < size; p += 4096) acc ^= weak_sum_exact(data.data() + p, 4096).b;
        sink = uint32_t(acc);
    });
    std::printf("weak_sum_roll (window 4096):        %8.0f MB/s\n", roll);
    std::printf("exact-sum roll + reduce (scan's):   %8.0f MB/s\n", roll_exact);
    std::printf("md4_digest over 4096-byte blocks:   %8.0f MB/s\n", md4);
    std::printf("md4_digest_many, %u blocks of 4096: %8.0f MB/s\n", unsigned(kMd4Lanes), md4_many);
    for (int k = 0; k < 2; ++k) {
        std::printf("md4_digest, one %4u-byte block at a time: %8.0f MB/s\n", block_sizes[k], md4_one[k]);
        if (md4_eight[k] > 0)
            std::printf("md4_digest_8_avx2, 8 blocks of %4u:      %8.0f MB/s (%.1fx)\n", block_sizes[k], md4_eight[k],
                        md4_eight[k] / md4_one[k]);
        else
            std::printf("md4_digest_8_avx2, 8 blocks of %4u:      not run: this CPU has no AVX2\n", block_sizes[k]);
    }
    std::printf("weak_sum_exact over 4096-byte blocks: %6.0f MB/s\n", exact);
    (void)sink;
    return 0;
}
