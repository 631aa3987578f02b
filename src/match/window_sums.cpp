#include "match/window_sums.h"

#include <algorithm>
#include <cstring>

#include "checksum/kernels.h"

// The portable loop carries the exact sums from window to window, two
// additions per byte on the carried chain; the reductions of each window
// do not feed the next one, so they overlap.
//
// It goes a word of candidate bits at a time, the sums of the word's
// windows first and then the filter over them: in one loop the two held
// more values than the registers do, and the spills cost more than reading
// the word's sums back (about a sixth of the time, measured).  The bits
// are gathered in a register and written once (setting each in memory
// would chain every window to the store before it), and the reductions
// stay in 32 bits.  The first sum is below 2^24 (windows of at most 65535
// bytes).  The second is reduced once at the word's first window, b0, and
// carried through the word as its change since then, db: each roll
// changes it by a - 1 - size*x, less than 2^24 either way, so
// |db| < 63 * 2^24 < 2^30, and
// b0 mod 65521 + db + kLift, kLift = 16388 * 65521 > 2^30, lies in
// (0, 2^32) with b's residue.
namespace {
constexpr uint32_t kLift = 16388 * kAdlerMod;
}

void window_sums_from(const uint8_t* first, uint32_t start, uint32_t count, uint32_t size,
                      const WeakSumIndex& index, ExactWeakSums& sums, uint32_t* weak,
                      uint64_t* candidates) {
    const uint32_t* const words = index.filter.data();
    const uint32_t shift = index.filter_shift;
    uint32_t a = uint32_t(sums.a);
    int64_t b = sums.b;
    for (uint32_t i = start;;) {
        // Windows i .. word_end - 1 share a word of bits.
        const uint32_t word_end = std::min(count, (i | 63) + 1);
        const uint32_t b0 = uint32_t(uint64_t(b) % kAdlerMod) + kLift;
        uint32_t db = 0;  // modulo 2^32: the signed change, as above
        const uint32_t word_first = i;
        for (;; ++i) {
            weak[i] = ((b0 + db) % kAdlerMod) << 16 | a % kAdlerMod;
            if (i + 1 == word_end) break;
            const uint32_t leaving = first[i];
            a += first[i + size] - leaving;
            db += a - 1 - size * leaving;
        }
        // The filter over the word's sums.
        uint64_t bits = 0;
        for (uint32_t j = word_first; j < word_end; ++j)
            bits |= uint64_t(weak_filter_passes(words, shift, weak[j])) << (j & 63);
        candidates[i >> 6] |= bits;
        b += int32_t(db);
        if (i + 1 == count) break;
        const uint32_t leaving = first[i];
        a += first[i + size] - leaving;
        b += int64_t(a) - 1 - int64_t(size) * leaving;
        ++i;
    }
    sums = {int64_t(a), b};
}

void window_sums_equal_from(const uint8_t* first, uint32_t start, uint32_t count, uint32_t size, uint32_t target,
                            ExactWeakSums& sums, uint64_t* hits) {
    for (uint32_t i = start;; ++i) {
        hits[i >> 6] |= uint64_t(weak_sum_reduce(sums) == target) << (i & 63);
        if (i + 1 == count) break;
        weak_sum_exact_roll(first + i, size, sums);
    }
}

// The portable row of the table of kernels (checksum/kernels.cpp).
void window_sums_portable(const uint8_t* first, uint32_t count, uint32_t size, const WeakSumIndex& index,
                          ExactWeakSums& sums, uint32_t* weak, uint64_t* candidates) {
    window_sums_from(first, 0, count, size, index, sums, weak, candidates);
}

void window_sums_equal_portable(const uint8_t* first, uint32_t count, uint32_t size, uint32_t target,
                                ExactWeakSums& sums, uint64_t* hits) {
    window_sums_equal_from(first, 0, count, size, target, sums, hits);
}

// Every level's kernel only sets bits: the words of the run are cleared here.
void window_sums(const uint8_t* first, uint32_t count, uint32_t size, const WeakSumIndex& index,
                 ExactWeakSums& sums, uint32_t* weak, uint64_t* candidates) {
    std::memset(candidates, 0, sizeof(uint64_t) * ((count + 63) / 64));
    kernels().window_sums(first, count, size, index, sums, weak, candidates);
}

void window_sums_equal(const uint8_t* first, uint32_t count, uint32_t size, uint32_t target, ExactWeakSums& sums,
                       uint64_t* hits) {
    std::memset(hits, 0, sizeof(uint64_t) * ((count + 63) / 64));
    kernels().window_sums_equal(first, count, size, target, sums, hits);
}
