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

// Periods looked for, at most; the streamed scan keeps this many bytes
// before the current position so that the bytes a period back are at hand.
// One slot per period length keeps most of a period's entries alive until
// its next occurrence, and one live entry is enough to find the period.
constexpr uint32_t kMaxPeriod = 1024;
constexpr uint32_t kFailedSlots = 1024;
constexpr uint64_t kWorkBudget = uint64_t(1) << 18;
constexpr uint64_t kLookupWork = 256;  // a lookup may walk a cache-missing binary search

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

    // Repeated windows.  Whether a window of `size` bytes matches depends on
    // its bytes and on next_block alone.  Invariant: every such window at a
    // position in [since, position) was examined under the current
    // next_block and did not match.  `since` moves past every match (the
    // windows jumped over were never examined) and past the last block's
    // own window (a window of another size).  So a window whose bytes equal
    // those of the window `period` positions back, itself at or past
    // `since`, cannot match either: no filter, lookup or digest is needed.
    // In zeros, or in data repeating with a short period, that is every
    // window after the first period, whatever blocks the signature lists.
    uint64_t since = 0;
    uint32_t period = 0;  // 0: none yet
    // t[i] == t[i - period] for every i in [run_start, run_end); when
    // `broken`, t[run_end] differs from t[run_end - period].
    uint64_t run_start = 0;
    uint64_t run_end = 0;
    bool broken = false;
    // Where a period comes from: the last window per weak-sum slot that was
    // tried and failed.  Equal bytes need an equal weak sum, so
    // an earlier window of the same sum close behind is the one to compare.
    struct Failed {
        uint32_t weak;
        uint64_t position;  // UINT64_MAX: none
    };
    Failed failed[kFailedSlots];

    // Work done since `control` was last asked, in units of about a byte of
    // MD4 (a position scanned, a lookup, a byte digested); asked again past
    // kWorkBudget, which keeps the gap to a few milliseconds whatever the input.
    const RunControl* control = nullptr;
    uint64_t work = 0;
    bool stopped = false;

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
    if (!bucket_filter_passes(scan.index, weak)) return false;
    scan.work += 16;  // the second table may miss the cache
    if (!bucket_second_filter_passes(scan.index, weak)) return false;
    scan.work += kLookupWork;
    const BucketSlot* slot = bucket_find(scan.index, weak);
    if (slot == nullptr || slot->last_block < scan.next_block) return false;
    if (known_digest == nullptr) scan.work += size;
    const BlockDigest digest = known_digest ? *known_digest : md4_digest(scan.at(position), size);
    uint32_t block;
    if (!find_block(scan, *slot, digest, block)) return false;
    scan.report->block_indices.push_back(block);
    scan.report->offsets.push_back(int64_t(position));
    scan.report->covered_bytes += size;
    scan.next_block = block + 1;
    // The windows jumped over are never examined: repeats count from the
    // next window on.
    scan.since = position + size;
    return true;
}

// Asks the control once the work budget is spent; false once it said stop.
bool keep_going(Scan& scan) {
    if (scan.work < kWorkBudget) return !scan.stopped;
    scan.work = 0;
    if (!run_keeps_going(scan.control)) scan.stopped = true;
    return !scan.stopped;
}

inline uint32_t failed_slot(uint32_t weak) { return weak_hash_mix(weak) >> 22; }  // kFailedSlots = 2^10

void remember_failed(Scan& scan, uint64_t position, uint32_t weak) {
    scan.failed[failed_slot(weak)] = {weak, position};
}

// Moves run_end forward while t[i] == t[i - period], up to `limit` (an
// exclusive end inside the stretch), eight bytes at a time.
void extend_run(Scan& scan, uint64_t limit) {
    uint64_t i = scan.run_end;
    const uint8_t* here = scan.at(i);
    const uint8_t* back = here - scan.period;
    const uint64_t start = i;
    while (i + 8 <= limit) {
        uint64_t x, y;
        std::memcpy(&x, here, 8);
        std::memcpy(&y, back, 8);
        if (x != y) break;
        i += 8, here += 8, back += 8;
    }
    while (i < limit && *here == *back) ++i, ++here, ++back;
    scan.broken = i < limit;
    scan.run_end = i;
    scan.work += (i - start) / 8 + 1;
}

// Whether the window at `p` holds the bytes of the window `period` back;
// the caller has made sure that window is at or past `since`.  `limit` is
// the end of the bytes the current run of windows may read.
bool window_repeats(Scan& scan, uint64_t p, uint64_t limit) {
    if (p < scan.run_start) return false;
    if (p + scan.size <= scan.run_end) return true;
    if (scan.run_end < p) {
        // A gap of unverified bytes: start again at p, whose bytes a period
        // back are in the stretch (it keeps kMaxPeriod bytes before position).
        scan.run_start = scan.run_end = p;
    } else if (scan.broken) {
        return false;  // the mismatch at run_end lies inside the window
    }
    extend_run(scan, limit);
    return p + scan.size <= scan.run_end;
}

// Whether the window at `p`, of weak sum `weak`, is known not to match
// because it repeats a window examined since `since`.  On true, every window
// from p to run_end - size repeats one too.
bool repeats_failed_window(Scan& scan, uint64_t p, uint32_t weak, uint64_t limit) {
    if (scan.period != 0 && p >= scan.since + scan.period && window_repeats(scan, p, limit)) return true;
    // The earlier window must be at or past `since`, though one that failed
    // under an earlier next_block would fail now too: the windows after p
    // are skipped with it, and theirs a period back must all have been examined.
    const Scan::Failed& earlier = scan.failed[failed_slot(weak)];
    if (earlier.weak != weak || earlier.position < scan.since || earlier.position >= p ||
        p - earlier.position > kMaxPeriod)
        return false;
    const uint32_t period = uint32_t(p - earlier.position);
    if (period == scan.period) return false;  // asked above
    scan.period = period;
    scan.run_start = scan.run_end = p;
    scan.broken = false;
    return window_repeats(scan, p, limit);
}

// The first set bit at or past `from` among the run's `count` candidate
// bits, or count when there is none.
uint32_t next_candidate(const uint64_t* candidates, uint32_t from, uint32_t count) {
    if (from >= count) return count;
    uint32_t word = from / 64;
    uint64_t bits = candidates[word] & (~uint64_t(0) << (from % 64));
    const uint32_t words = (count + 63) / 64;
    while (bits == 0) {
        if (++word == words) return count;
        bits = candidates[word];
    }
    return std::min(count, word * 64 + lowest_set_bit(bits));
}

void prepare(Scan& scan, const BlockSignature& signature, uint64_t length_hint, MatchReport& report,
             const RunControl* control) {
    scan.index = build_bucket_index(signature);
    scan.control = control;
    for (Scan::Failed& failed : scan.failed) failed = {0, UINT64_MAX};
    scan.block_num = uint32_t(signature.block_num);
    scan.size = signature.block_size;
    scan.last_size = signature.last_block_size;
    scan.report = &report;
    // Matched windows of `size` bytes never overlap, so at most length / size
    // of them fit, plus the one window of the last block's size.  Reserving
    // that bound now, with the run buffers, keeps the scan free of allocation.
    // The hint may be short (a file that grows, or one of procfs): then the
    // report grows as it goes.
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
        if (!keep_going(scan)) return;
        uint64_t& position = scan.position;
        if (position >= scan.end) return stop_here();
        if (!scan.last_window_tried && scan.next_block == scan.block_num - 1) {
            if (position + scan.last_size > scan.end) return stop_here();
            scan.last_window_tried = true;
            scan.work += 2 * uint64_t(scan.last_size);
            const uint32_t weak = weak_sum_reduce(weak_sum_exact(scan.at(position), scan.last_size));
            // A window of another size: the windows of `size` bytes are
            // examined from the next position on, on a match or not.
            if (!try_window(scan, position, scan.last_size, weak)) scan.since = position + 1;
            position = scan.since;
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
            scan.work += uint64_t(count) * size;
            if (count > 1) md4_digest_many(windows, count, size, digests);
            bool missed = false;
            for (uint32_t k = 0; k < count; ++k) {
                // The last block's own window, once due, goes first.
                if (k > 0 && !scan.last_window_tried && scan.next_block == scan.block_num - 1) break;
                const uint32_t weak = weak_sum_reduce(sums[k]);
                if (!try_window(scan, position, size, weak, count > 1 ? &digests[k] : nullptr)) {
                    remember_failed(scan, position, weak);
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
            scan.work += count;
            // The bytes the run's windows cover end here.
            const uint64_t limit = position + count - 1 + size;
            bool matched = false;
            for (uint32_t offset = next_candidate(scan.run_candidates.data(), 0, count); offset < count;) {
                const uint64_t p = position + offset;
                const uint32_t weak = scan.run_weak[offset];
                if (repeats_failed_window(scan, p, weak, limit)) {
                    // So does every window up to run_end - size.
                    offset = next_candidate(scan.run_candidates.data(),
                                            uint32_t(scan.run_end - size - position) + 1, count);
                    continue;
                }
                if (try_window(scan, p, size, weak)) {
                    position = p + size;
                    matched = true;
                    break;
                }
                remember_failed(scan, p, weak);
                if (!keep_going(scan)) return;
                offset = next_candidate(scan.run_candidates.data(), offset + 1, count);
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
    // No window fits in an empty target: the index is not even built.
    if (length == 0) return;
    Scan scan;
    prepare(scan, signature, length, report, nullptr);
    scan.bytes = target;
    scan.end = length;
    scan.complete = true;
    scan_stretch(scan);
}

FileReadResult slide_scan_file(InputFile& target, const BlockSignature& signature, MatchReport& report,
                               const RunControl* control, uint64_t stretch_bytes) {
    // A stretch of a few MiB stays in the processor's caches while it is
    // scanned; what carries over to the next one is less than two windows,
    // with the kMaxPeriod bytes before the position.
    const size_t capacity = size_t(stretch_bytes) + 2 * 65536 + kMaxPeriod;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
    auto stop = [&report](FileReadResult result) {
        report = MatchReport{};
        return result;
    };
    const FileReadResult interrupted{FileReadStatus::interrupted, 0};

    Scan scan;
    bool prepared = false;
    uint64_t total = 0;
    size_t held = 0;  // bytes in the buffer, target bytes [scan.base, scan.base + held)
    for (;;) {
        // The stated size of a regular file is only a hint (procfs states 0
        // or 4096, and a file may grow or shrink): the target is whatever
        // the reads give, up to the read that gives less than asked.
        // Each read is one stretch at most, so that a small stretch makes
        // every window cross a read boundary somewhere.  The buffer keeps
        // less than one window and kMaxPeriod bytes between reads, so a
        // whole stretch always fits after them.
        const uint64_t want = std::min<uint64_t>(capacity - held, std::max<uint64_t>(stretch_bytes, 1));
        uint64_t got = 0;
        const FileReadResult read = read_input(target, buffer.get() + held, want, got, control);
        if (read.status != FileReadStatus::ok) return stop(read);
        if (!run_keeps_going(control)) return stop(interrupted);
        total += got;
        held += size_t(got);
        const bool at_end = got < want;
        if (!prepared) {
            // An empty target: nothing can match, no index is built.
            if (held == 0) return {};
            prepare(scan, signature, target.regular ? std::max(target.size, total) : uint64_t(-1), report,
                    control);
            prepared = true;
            if (!run_keeps_going(control)) return stop(interrupted);
        }
        scan.bytes = buffer.get();
        scan.end = scan.base + held;
        scan.complete = at_end;
        scan_stretch(scan);
        if (scan.stopped) return stop(interrupted);
        if (control != nullptr && control->progress != nullptr) {
            // A regular file read past its stated size has no known size.
            const bool sized = target.regular && total <= target.size;
            control->progress(control->context, total, sized ? target.size : UINT64_MAX);
        }
        if (scan.finished) return {};
        // Keep the bytes from kMaxPeriod before the current position on.
        // By induction base <= max(0, position - kMaxPeriod), so the windows
        // a period back stay in the buffer.
        const uint64_t keep = std::max(scan.base, scan.position - std::min<uint64_t>(scan.position, kMaxPeriod));
        const size_t keep_from = size_t(keep - scan.base);
        std::memmove(buffer.get(), buffer.get() + keep_from, held - keep_from);
        held -= keep_from;
        scan.base = keep;
    }
}
