#include "match/slide_scan.h"

#include <algorithm>

#include "checksum/md4.h"
#include "checksum/weak_sum.h"
#include "match/bucket_index.h"

namespace {

// The weak sum of a window depends only on its bytes, so the scan is free to
// get it however is cheapest: the rolled value and the one summed from
// scratch are equal for every window size.  While rolling, the scan carries
// the exact sums; the reductions modulo 65521 that form the packed value hang
// off that chain and do not hold up the next roll.

struct ScanState {
    const uint8_t* target;
    uint64_t length;
    uint32_t block_num;
    const BucketIndex* index;
    MatchReport* report;
    uint32_t next_block = 0;
};

// Tests the window of `size` bytes at `position` against the blocks still
// eligible; on a match records it and returns true.  The digest is made at
// most once, and only when a block with this weak sum is still ahead.
inline bool try_window(ScanState& scan, uint64_t position, uint32_t size, uint32_t weak) {
    if (!bucket_filter_passes(*scan.index, weak)) return false;
    const BucketSlot* slot = bucket_find(*scan.index, weak);
    if (slot == nullptr || slot->last_block < scan.next_block) return false;
    const BlockDigest digest = md4_digest(scan.target + position, size);
    uint32_t block;
    if (!bucket_find_block(*scan.index, *slot, digest, scan.next_block, block)) return false;
    scan.report->block_indices.push_back(block);
    scan.report->offsets.push_back(int64_t(position));
    scan.report->covered_bytes += size;
    scan.next_block = block + 1;
    return true;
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
    // that bound now keeps the scan itself free of allocation.
    uint64_t most = block_num;
    if (size != 0) most = std::min<uint64_t>(most, length / size + 1);
    report.block_indices.reserve(size_t(most));
    report.offsets.reserve(size_t(most));

    ScanState scan{target, length, block_num, &index, &report};
    // The last block's own window is tried once, at the first position where
    // it is the next block: N - 1 in 32-bit arithmetic, never reached for N = 0.
    bool last_window_tried = false;
    uint64_t position = 0;

    while (position < length && scan.next_block < block_num) {
        if (!last_window_tried && scan.next_block == block_num - 1) {
            last_window_tried = true;
            if (position + last_size > length) break;
            const ExactWeakSums sums = weak_sum_exact(target + position, last_size);
            if (try_window(scan, position, last_size, weak_sum_reduce(sums))) position += last_size;
            else position += 1;
            continue;
        }
        if (position + size > length) break;

        // Roll windows of `size` bytes until one matches or the next one no
        // longer fits.  `bound` is the last position that is inside the
        // target and whose window fits (an empty window fits everywhere).
        const uint64_t bound = length - std::max<uint32_t>(size, 1);
        ExactWeakSums sums = weak_sum_exact(target + position, size);
        const int64_t drop = int64_t(size);
        for (;;) {
            if (try_window(scan, position, size, weak_sum_reduce(sums))) {
                position += size;
                break;
            }
            if (position == bound) {
                position = length;
                break;
            }
            const int64_t leaving = target[position];
            const int64_t entering = target[position + size];
            sums.a += entering - leaving;
            sums.b += sums.a - 1 - drop * leaving;
            ++position;
        }
    }
}
