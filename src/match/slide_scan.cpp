#include "match/slide_scan.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

#include "checksum/md4.h"
#include "checksum/md4_multi.h"
#include "checksum/weak_sum.h"
#include "match/bucket_index.h"
#include "match/window_sums.h"

// The weak sum of a window depends only on its bytes, so the scan is free to
// get it however is cheapest: rolled or summed from scratch, the value is the
// same for every window size.  The scan computes the sums of runs of
// consecutive windows ahead of time (window_sums) and then visits only the
// windows whose sums the filter lets through; a window it jumps over after a
// match costs nothing but its share of the run.
//
// The scan works on stretches of the target: a stretch is bytes [base, end)
// held in memory, and `complete` says whether the target ends there.  All
// positions are offsets in the whole target, so the carried state (position,
// sums, next block) survives the move from one stretch to the next.

namespace {

struct Scan {
    const uint8_t* bytes = nullptr;  // the stretch: bytes[0] is target byte `base`
    uint64_t base = 0;
    uint64_t end = 0;
    bool complete = false;

    BucketIndex index;
    uint32_t block_num = 0;
    uint32_t size = 0;       // BlockSize
    uint32_t last_size = 0;  // LastBlockSize
    MatchReport* report = nullptr;

    uint64_t position = 0;
    uint32_t next_block = 0;
    // The last block's own window is tried once, at the first position where
    // it is the next block: N - 1 in 32-bit arithmetic, never reached for N = 0.
    bool last_window_tried = false;
    // The window at `position` follows a match or the start.  Otherwise
    // `sums` belong to it: the run path is entered only after a look-ahead
    // that missed there or a roll onto it.
    bool after_match = true;
    ExactWeakSums sums{0, 0};
    bool finished = false;

    // Where the last match stood in the index: when the next window has the
    // same weak sum and digest (a file of repeated blocks), the next entry of
    // that run is the winner, with no search.
    const BucketSlot* last_slot = nullptr;
    uint32_t last_entry = 0;

    std::vector<uint32_t> run_weak;
    std::vector<uint64_t> run_candidates;

    // How many windows past a match to sum and digest at once: doubled
    // after every look-ahead that matched throughout, back to one after a miss.
    uint32_t look_ahead = 1;

    const uint8_t* at(uint64_t offset) const { return bytes + (offset - base); }
};

inline uint32_t lowest_set_bit(uint64_t bits) {
#if defined(_MSC_VER)
    unsigned long index;
    _BitScanForward64(&index, bits);
    return uint32_t(index);
#else
    return uint32_t(__builtin_ctzll(bits));
#endif
}

// The lowest eligible block whose weak sum and digest equal the window's.
bool find_block(Scan& scan, const BucketSlot& slot, const BlockDigest& digest, uint32_t& block) {
    const std::vector<BucketEntry>& entries = scan.index.entries;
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
    if (!bucket_find_block(scan.index, slot, digest, scan.next_block, block, entry)) return false;
    scan.last_slot = &slot;
    scan.last_entry = entry;
    return true;
}

// Tests the window of `size` bytes at `position`, whose weak sum is `weak`,
// against the blocks still eligible; records a match and returns true.  The
// digest is made at most once, and only when a block with this weak sum is
// still ahead, unless the caller already has it (`known_digest`).
bool try_window(Scan& scan, uint64_t position, uint32_t size, uint32_t weak,
                const BlockDigest* known_digest = nullptr) {
    if (!bucket_filter_passes(scan.index, weak) || !bucket_second_filter_passes(scan.index, weak)) return false;
    const BucketSlot* slot = bucket_find(scan.index, weak);
    if (slot == nullptr || slot->last_block < scan.next_block) return false;
    const BlockDigest digest = known_digest ? *known_digest : md4_digest(scan.at(position), size);
    uint32_t block;
    if (!find_block(scan, *slot, digest, block)) return false;
    scan.report->block_indices.push_back(block);
    scan.report->offsets.push_back(int64_t(position));
    scan.report->covered_bytes += size;
    scan.next_block = block + 1;
    return true;
}

void prepare(Scan& scan, const BlockSignature& signature, uint64_t length_hint, MatchReport& report) {
    scan.index = build_bucket_index(signature);
    scan.block_num = uint32_t(signature.block_num);
    scan.size = signature.block_size;
    scan.last_size = signature.last_block_size;
    scan.report = &report;
    // Matched windows of `size` bytes never overlap, so at most length / size
    // of them fit, plus the one window of the last block's size.  Reserving
    // that bound now, with the run buffers, keeps the scan free of allocation.
    uint64_t most = scan.block_num;
    if (scan.size != 0) most = std::min<uint64_t>(most, length_hint / scan.size + 1);
    report.block_indices.reserve(size_t(most));
    report.offsets.reserve(size_t(most));
    scan.run_weak.resize(kRunPositions);
    scan.run_candidates.resize(kRunWords);
}

// Scans what the current stretch allows.  Returns with `finished` set when
// the scan is over, else when the next step needs bytes past the stretch;
// the bytes from `position` on are then all the next stretch must keep.
void scan_stretch(Scan& scan) {
    const uint32_t size = scan.size;
    const uint64_t step = std::max<uint32_t>(size, 1);
    // The last position whose window this stretch holds.  Short of the
    // target's end, the byte after the window must be here too, for the roll.
    const uint64_t reserve = scan.complete ? step : step + 1;
    const bool any_fits = scan.end >= reserve;
    const uint64_t last_fit = any_fits ? scan.end - reserve : 0;
    auto stop_here = [&scan] {
        if (scan.complete) scan.finished = true;
    };

    // Finishing early once every block is found changes nothing: no block
    // could match any more.
    while (!scan.finished && scan.next_block < scan.block_num) {
        uint64_t& position = scan.position;
        if (position >= scan.end) return stop_here();
        if (!scan.last_window_tried && scan.next_block == scan.block_num - 1) {
            if (position + scan.last_size > scan.end) return stop_here();
            scan.last_window_tried = true;
            const uint32_t weak = weak_sum_reduce(weak_sum_exact(scan.at(position), scan.last_size));
            position += try_window(scan, position, scan.last_size, weak) ? scan.last_size : 1;
            scan.after_match = true;
            continue;
        }
        if (!any_fits || position > last_fit) return stop_here();
        // Right after a match the windows that follow are tested one after
        // another: in a target that holds the described file, each is the
        // next block.  Their sums and digests are made together, several
        // digests side by side, as far ahead as recent matches justify.
        if (scan.after_match) {
            scan.after_match = false;
            const uint64_t fitting = size == 0 ? 1 : (last_fit - position) / size + 1;
            const uint32_t count = uint32_t(std::min<uint64_t>(scan.look_ahead, fitting));
            ExactWeakSums sums[kMd4Lanes];
            const uint8_t* windows[kMd4Lanes];
            BlockDigest digests[kMd4Lanes];
            for (uint32_t k = 0; k < count; ++k) {
                windows[k] = scan.at(position + uint64_t(k) * size);
                sums[k] = weak_sum_exact(windows[k], size);
            }
            if (count > 1) md4_digest_many(windows, count, size, digests);
            bool missed = false;
            for (uint32_t k = 0; k < count; ++k) {
                // The last block's own window, once due, goes first.
                if (k > 0 && !scan.last_window_tried && scan.next_block == scan.block_num - 1) break;
                if (!try_window(scan, position, size, weak_sum_reduce(sums[k]), count > 1 ? &digests[k] : nullptr)) {
                    scan.sums = sums[k];
                    missed = true;
                    break;
                }
                position += size;
            }
            if (!missed) {
                scan.look_ahead = std::min(kMd4Lanes, 2 * scan.look_ahead);
                scan.after_match = true;
                continue;
            }
            scan.look_ahead = 1;
        } else {
            const uint32_t count = uint32_t(std::min<uint64_t>(kRunPositions, last_fit - position + 1));
            window_sums(scan.at(position), count, size, scan.index, scan.sums, scan.run_weak.data(),
                        scan.run_candidates.data());
            bool matched = false;
            for (uint32_t word = 0; word < (count + 63) / 64 && !matched; ++word) {
                for (uint64_t bits = scan.run_candidates[word]; bits != 0; bits &= bits - 1) {
                    const uint32_t offset = word * 64 + lowest_set_bit(bits);
                    if (try_window(scan, position + offset, size, scan.run_weak[offset])) {
                        position += offset + size;
                        matched = true;
                        break;
                    }
                }
            }
            if (matched) {
                scan.after_match = true;
                continue;
            }
            // `sums` now belong to the run's last window.
            position += count - 1;
        }
        // On to the next window, rolling the sums one byte.
        if (scan.complete && position == last_fit) {
            scan.finished = true;
            return;
        }
        weak_sum_exact_roll(scan.at(position), size, scan.sums);
        ++position;
    }
    scan.finished = true;
}

}  // namespace

void slide_scan(const uint8_t* target, uint64_t length, const BlockSignature& signature,
                MatchReport& report) {
    Scan scan;
    prepare(scan, signature, length, report);
    scan.bytes = target;
    scan.end = length;
    scan.complete = true;
    scan_stretch(scan);
}

FileReadResult slide_scan_file(InputFile& target, const BlockSignature& signature, MatchReport& report,
                               const RunControl* control, uint64_t stretch_bytes) {
    (void)control;  // TODO
    Scan scan;
    prepare(scan, signature, target.regular ? target.size : uint64_t(-1), report);
    // A stretch of a few MiB stays in the processor's caches while it is
    // scanned; what carries over to the next one is less than two windows.
    const size_t capacity = size_t(stretch_bytes) + 2 * 65536;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);

    uint64_t total = 0;
    size_t held = 0;  // bytes in the buffer, target bytes [scan.base, scan.base + held)
    for (;;) {
        uint64_t want = capacity - held;
        if (target.regular) want = std::min<uint64_t>(want, target.size - total);
        uint64_t got = 0;
        const FileReadResult read = read_input(target, buffer.get() + held, want, got);
        if (read.status != FileReadStatus::ok) {
            report = MatchReport{};
            return read;
        }
        total += got;
        held += size_t(got);
        const bool at_end = target.regular ? total == target.size || got < want : got < want;
        if (target.regular && at_end && total != target.size) {
            report = MatchReport{};
            return {FileReadStatus::short_read, 0};
        }
        scan.bytes = buffer.get();
        scan.end = scan.base + held;
        scan.complete = at_end;
        scan_stretch(scan);
        if (scan.finished) return {};
        // Keep the bytes from the current position on.
        const size_t keep_from = size_t(scan.position - scan.base);
        std::memmove(buffer.get(), buffer.get() + keep_from, held - keep_from);
        held -= keep_from;
        scan.base = scan.position;
    }
}
