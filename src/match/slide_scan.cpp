#include "match/slide_scan.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

#include "checksum/md4.h"
#include "checksum/weak_sum.h"
#include "match/bucket_index.h"
#include "match/window_sums.h"

// The weak sum of a window depends only on its bytes, so the scan is free to
// get it however is cheapest: rolled or summed from scratch, the value is the
// same for every window size.  The scan computes the sums of runs of
// consecutive windows ahead of time (window_sums) and then visits only the
// windows whose sums the filter lets through; a window it jumps over after a
// match costs nothing but its share of the run.

namespace {

struct ScanState {
    const uint8_t* target;
    const BucketIndex* index;
    MatchReport* report;
    uint32_t next_block = 0;
    // Where the last match stood in the index: when the next window has the
    // same weak sum and digest (a file of repeated blocks), the next entry of
    // that run is the winner, with no search.
    const BucketSlot* last_slot = nullptr;
    uint32_t last_entry = 0;
};

// The lowest eligible block whose weak sum and digest equal the window's.
bool find_block(ScanState& scan, const BucketSlot& slot, const BlockDigest& digest, uint32_t& block) {
    const std::vector<BucketEntry>& entries = scan.index->entries;
    if (scan.last_slot == &slot && scan.last_entry + 1 < slot.first + slot.count) {
        const BucketEntry& previous = entries[scan.last_entry];
        const BucketEntry& following = entries[scan.last_entry + 1];
        // The run is ordered by (digest, block): when the previous winner was
        // block next_block - 1 with this digest, the entry after it is the
        // lowest block of this digest at or above next_block, if it has it.
        if (previous.block + 1 == scan.next_block && digest_equal(previous.digest, digest) &&
            digest_equal(following.digest, digest)) {
            block = following.block;
            ++scan.last_entry;
            return true;
        }
    }
    uint32_t entry;
    if (!bucket_find_block(*scan.index, slot, digest, scan.next_block, block, entry)) return false;
    scan.last_slot = &slot;
    scan.last_entry = entry;
    return true;
}

// Tests the window of `size` bytes at `position`, whose weak sum is `weak`,
// against the blocks still eligible; records a match and returns true.  The
// digest is made at most once, and only when a block with this weak sum is
// still ahead.
bool try_window(ScanState& scan, uint64_t position, uint32_t size, uint32_t weak) {
    if (!bucket_filter_passes(*scan.index, weak)) return false;
    const BucketSlot* slot = bucket_find(*scan.index, weak);
    if (slot == nullptr || slot->last_block < scan.next_block) return false;
    const BlockDigest digest = md4_digest(scan.target + position, size);
    uint32_t block;
    if (!find_block(scan, *slot, digest, block)) return false;
    scan.report->block_indices.push_back(block);
    scan.report->offsets.push_back(int64_t(position));
    scan.report->covered_bytes += size;
    scan.next_block = block + 1;
    return true;
}

inline uint32_t lowest_set_bit(uint64_t bits) {
#if defined(_MSC_VER)
    unsigned long index;
    _BitScanForward64(&index, bits);
    return uint32_t(index);
#else
    return uint32_t(__builtin_ctzll(bits));
#endif
}

inline void roll_one(const uint8_t* window, uint32_t size, ExactWeakSums& sums) {
    const int64_t leaving = window[0];
    sums.a += int64_t(window[size]) - leaving;
    sums.b += sums.a - 1 - int64_t(size) * leaving;
}

}  // namespace

void slide_scan(const uint8_t* target, uint64_t length, const BlockSignature& signature,
                MatchReport& report) {
    const BucketIndex index = build_bucket_index(signature);
    const uint32_t block_num = uint32_t(signature.block_num);
    const uint32_t size = signature.block_size;
    const uint32_t last_size = signature.last_block_size;

    // Matched windows of `size` bytes never overlap, so at most length / size
    // of them fit, plus the one window of the last block's size.  Reserving
    // that bound now, with the run buffers, keeps the scan free of allocation.
    uint64_t most = block_num;
    if (size != 0) most = std::min<uint64_t>(most, length / size + 1);
    report.block_indices.reserve(size_t(most));
    report.offsets.reserve(size_t(most));
    std::vector<uint32_t> run_weak(kRunPositions);
    std::vector<uint64_t> run_candidates(kRunWords);

    ScanState scan{target, &index, &report};
    // The last block's own window is tried once, at the first position where
    // it is the next block: N - 1 in 32-bit arithmetic, never reached for N = 0.
    bool last_window_tried = false;
    // The last position that is inside the target and whose window of `size`
    // bytes fits (an empty window fits everywhere).
    const uint64_t bound = length >= std::max<uint32_t>(size, 1) ? length - std::max<uint32_t>(size, 1) : 0;
    const bool any_window_fits = length >= size && length != 0;
    uint64_t position = 0;
    ExactWeakSums sums{0, 0};
    bool sums_valid = false;  // `sums` belong to the window at `position`
    bool after_match = true;  // the window at `position` follows a match (or the start)

    // Finishing early once every block is found changes nothing: no block
    // could match any more.
    while (position < length && scan.next_block < block_num) {
        if (!last_window_tried && scan.next_block == block_num - 1) {
            last_window_tried = true;
            if (position + last_size > length) break;
            const uint32_t weak = weak_sum_reduce(weak_sum_exact(target + position, last_size));
            position += try_window(scan, position, last_size, weak) ? last_size : 1;
            sums_valid = false;
            after_match = true;
            continue;
        }
        if (!any_window_fits || position > bound) break;
        if (!sums_valid) sums = weak_sum_exact(target + position, size);

        // Right after a match the next window is tested alone: in a target
        // that holds the described file, it is the next block.
        if (after_match) {
            after_match = false;
            if (try_window(scan, position, size, weak_sum_reduce(sums))) {
                position += size;
                sums_valid = false;
                after_match = true;
                continue;
            }
            if (position == bound) break;
            roll_one(target + position, size, sums);
            ++position;
            sums_valid = true;
            continue;
        }

        const uint32_t count = uint32_t(std::min<uint64_t>(kRunPositions, bound - position + 1));
        window_sums(target + position, count, size, index, sums, run_weak.data(), run_candidates.data());
        bool matched = false;
        for (uint32_t word = 0; word < (count + 63) / 64 && !matched; ++word) {
            for (uint64_t bits = run_candidates[word]; bits != 0; bits &= bits - 1) {
                const uint32_t offset = word * 64 + lowest_set_bit(bits);
                if (try_window(scan, position + offset, size, run_weak[offset])) {
                    position += offset + size;
                    matched = true;
                    break;
                }
            }
        }
        if (matched) {
            sums_valid = false;
            after_match = true;
            continue;
        }
        // `sums` now belong to the run's last window; step to the next one.
        position += count - 1;
        if (position == bound) break;
        roll_one(target + position, size, sums);
        ++position;
    }
}
