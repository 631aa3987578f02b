// The sliding scan.
//
// The rules.  N is the signature's block count, BlockSize and LastBlockSize
// its window sizes.  From position 0 on, the window of BlockSize bytes at
// the position is tried against the blocks at or above next_block: it
// matches the lowest such block whose weak sum and digest both equal the
// window's.  A match is reported, next_block becomes that block + 1 and the
// position moves past the window; a miss moves the position one byte.  The
// last-block rule: at the first position where next_block is N - 1 (in
// 32-bit arithmetic, so never for N = 0), the window there is of
// LastBlockSize instead, tried once; the windows of BlockSize go on from the
// next position, or from past it on a match.  The scan ends where no window
// fits, or once every block is found (no block could match any more).
//
// The shortcuts.  Each gives exactly what the rules give, only cheaper:
// - A window's weak sum depends only on its bytes, so it is got however is
//   cheapest: the sums of a run of consecutive windows (kRunPositions
//   after a match, growing to kLongestRun while none comes) are computed
//   ahead (window_sums) and only the windows whose sums the index's
//   filters let through are visited; the last sums roll on.
// - Right after a match the windows that follow are tried one after another
//   (in a target that holds the described file each is the next block), a
//   few digests side by side, as far ahead as recent matches justify.
// - Repeated windows (zeros, short periods) are proved not to match without
//   a digest: see Repeats.
// - When a match is the entry after the last match's in the same weak sum,
//   it is taken without a search: see LastMatch.
// - With threads, workers find ahead the windows of each segment that may
//   match at all, and digest them (scan_segments.h); the walk over them is
//   this one, on the calling thread, in order.
//
// The state, by concern: the Stretch held; the Rules the signature fixes;
// the Cursor where the rules stand; how the next window is reached
// (Approach); the RunBuffers; the Repeats detector; the Budget of work
// between questions to the control.  The reading of stretches and segments
// around it is the driver's (scan_driver.h).
//
// Invariants between steps:
// - The Stretch holds target bytes [base, end) with base <= max(0, position
//   - kMaxPeriod): the bytes a period back are at hand.  A step that needs
//   bytes past `end` returns; the next stretch keeps those from position -
//   kMaxPeriod on.  Short of the target's end, a window of BlockSize is
//   only taken when the byte after it is held too, for the roll.
// - Unless Approach::after_match, Approach::sums are the exact sums of the
//   window of BlockSize at `position`.
// - Every window of BlockSize at a position in [Repeats::since, position)
//   was examined under the current next_block and did not match.

#include "match/slide_scan.h"

#include <algorithm>
#include <vector>

#include "checksum/md4.h"
#include "checksum/md4_multi.h"
#include "checksum/weak_sum.h"
#include "match/scan_parts.h"
#include "match/scan_segments.h"
#include "match/window_sums.h"

namespace {

using scan_parts::Budget;
using scan_parts::DigestBatch;
using scan_parts::keep_going;
using scan_parts::next_candidate;
using scan_parts::remember_failed;
using scan_parts::Repeats;
using scan_parts::Stretch;

// What the signature fixes for the whole scan.
struct Rules {
    const BlockSignature* signature = nullptr;
    const WeakSumIndex* index = nullptr;
    uint32_t block_num = 0;  // N
    uint32_t size = 0;       // BlockSize
    uint32_t last_size = 0;  // LastBlockSize
};

// Where the rules stand.
struct Cursor {
    uint64_t position = 0;
    uint32_t next_block = 0;
    bool last_window_tried = false;
    bool finished = false;
};

// How the window at `position` is reached.  After a match (or at the start)
// its sums are made from scratch by the look-ahead; otherwise `sums` belong
// to it, from a look-ahead that missed there or a roll onto it.
struct Approach {
    bool after_match = true;
    ExactWeakSums sums{0, 0};
    // How many windows past a match to sum and digest at once: doubled
    // after every look-ahead that matched throughout, back to one after a miss,
    // kLookAheadMost at most.
    uint32_t look_ahead = 1;
    // Positions a run sums, when the calling thread sums it: kRunPositions
    // after a match, doubled after every run without one, up to
    // kLongestRun.  A run's digests are made side by side and its batch ends
    // with it, so where hits are sparse (a hit every few thousand bytes, as
    // a large signature gives a file it does not describe) short runs
    // digested them one lane at a time; after a match the run is short
    // again, so that the sums past the next match, never used, stay few.
    uint32_t run_length = kRunPositions;
};

constexpr uint32_t kLongestRun = 16 * kRunPositions;

// Where the last match stood in the index: when the next window has the
// same weak sum and digest (a file of repeated blocks), the next entry of
// that weak sum is the winner, with no search.
struct LastMatch {
    const IndexedSum* sum = nullptr;
    uint32_t entry = 0;
};

// A window of a run's batch (scan_parts::DigestBatch): one whose weak sum
// has an eligible block (a weak hit, `sum` set) is digested with the other
// hits side by side before any of them is tried; the others (`sum` null)
// fail whatever the digest.
struct BatchEntry {
    uint64_t position;
    uint32_t weak;
    const IndexedSum* sum;
    bool by_worker;  // `digest` is a worker's; else digested with the batch, at `lane`
    uint32_t lane;
    scan_parts::WindowIdentity identity;  // when `sum` is set
    BlockDigest digest;
    SharedClaim claim;  // of the digest made at `lane`, for the workers
};
using RunBatch = DigestBatch<BatchEntry>;

// A run's weak sums and candidate bits, allocated once, and its batch.
struct RunBuffers {
    std::vector<uint32_t> weak;
    std::vector<uint64_t> candidates;
    RunBatch batch;
};

struct Scan {
    Stretch stretch;
    SegmentWalk walk;
    Rules rules;
    Cursor cursor;
    Approach approach;
    LastMatch last_match;
    RunBuffers run;
    Repeats repeats;
    scan_parts::FailedWindows failed;  // windows of BlockSize digested and failed
    Budget budget;
    MatchReport* report = nullptr;
};

// The last-block rule, the one place it is decided: the last block's own
// window is due at the first position where the last block is next.
bool last_window_due(const Scan& scan) {
    return !scan.cursor.last_window_tried && scan.cursor.next_block == scan.rules.block_num - 1;
}

// ------------------------------------------------------------ trying a window

// The lowest eligible block whose weak sum and digest equal the window's.
bool find_block(Scan& scan, const IndexedSum& sum, const BlockDigest& digest, uint32_t& block) {
    LastMatch& last = scan.last_match;
    const uint32_t next_block = scan.cursor.next_block;
    const std::vector<IndexedBlock>& entries = scan.rules.index->entries;
    if (last.sum == &sum && last.entry + 1 < sum.first + sum.count) {
        const IndexedBlock& previous = entries[last.entry];
        const IndexedBlock& following = entries[last.entry + 1];
        // The run is ordered by (digest, block): when the previous winner was
        // block next_block - 1 with this digest, the entry after it is the
        // lowest block of this digest at or above next_block, if it has it.
        if (previous.block + 1 == next_block && digest_equal(previous.digest, digest) &&
            digest_equal(following.digest, digest)) {
            block = following.block;
            ++last.entry;
            return true;
        }
    }
    uint32_t entry;
    if (!index_find_block(*scan.rules.index, sum, digest, next_block, block, entry)) return false;
    last.sum = &sum;
    last.entry = entry;
    return true;
}

// Whether a block with the weak sum `weak` is still ahead: the filters let
// it through, the index has the sum, and its highest block is not behind.
const IndexedSum* eligible_sum(Scan& scan, uint32_t weak) {
    const IndexedSum* sum = index_lookup(*scan.rules.index, weak, scan.budget.work);
    if (sum == nullptr || sum->last_block < scan.cursor.next_block) return nullptr;
    return sum;
}

void record_match(Scan& scan, uint64_t position, uint32_t size, uint32_t block) {
    report_match(*scan.report, block, position, size);
    scan.approach.run_length = kRunPositions;
    note_match(scan.walk, position);
    scan.cursor.next_block = block + 1;
    note_blocks_behind(scan.walk, block + 1);
    // The windows jumped over are never examined: repeats count from the
    // next window on.
    scan.repeats.since = position + size;
}

// Records a match of the window of `size` bytes at `position` when one of
// `sum`'s blocks still eligible has its digest.
bool take_match(Scan& scan, uint64_t position, uint32_t size, const IndexedSum& sum, const BlockDigest& digest) {
    uint32_t block;
    if (!find_block(scan, sum, digest, block)) return false;
    record_match(scan, position, size, block);
    return true;
}

// Whether the window is block next_block itself.  No eligible block is
// lower, so then it is the winner, found without the index: in a target
// that holds the described file nearly every match is this one.
bool is_next_block(const Scan& scan, uint32_t weak) {
    const uint32_t next = scan.cursor.next_block;
    const BlockSignature& signature = *scan.rules.signature;
    return next < scan.rules.block_num && signature.weak_hashes[next] == weak && digest_comparable(signature, next);
}

// Tests the window of `size` bytes at `position`, whose weak sum is `weak`,
// against the blocks still eligible; records a match and returns true.  The
// digest is made at most once, and only when a block with this weak sum is
// still ahead, unless the caller already has it (`known_digest`).
bool try_window(Scan& scan, uint64_t position, uint32_t size, uint32_t weak,
                const BlockDigest* known_digest = nullptr) {
    BlockDigest digest;
    const bool next_has_weak = is_next_block(scan, weak);
    if (next_has_weak) {
        if (known_digest == nullptr) scan.budget.work += size, scan_parts::count_windows_digested(1);
        digest = known_digest ? *known_digest : md4_digest(scan.stretch.at(position), size);
        const uint32_t next = scan.cursor.next_block;
        if (digest_equal(digest, block_digest(*scan.rules.signature, next))) {
            record_match(scan, position, size, next);
            return true;
        }
        known_digest = &digest;
    }
    const IndexedSum* sum = eligible_sum(scan, weak);
    if (sum == nullptr) return false;
    if (known_digest == nullptr) scan.budget.work += size, scan_parts::count_windows_digested(1);
    if (known_digest == nullptr) digest = md4_digest(scan.stretch.at(position), size);
    else digest = *known_digest;
    return take_match(scan, position, size, *sum, digest);
}

// ------------------------------------------------------------ repeated windows

// Repeated windows of BlockSize (scan_parts.h): `since` moves past every
// match and past the last block's own window (a window of another size).
bool repeats_failed_window(Scan& scan, uint64_t p, uint32_t weak, uint64_t limit) {
    return scan_parts::repeats_failed_window(scan.repeats, scan.stretch, scan.rules.size, scan.budget, p, weak,
                                             limit);
}

// ------------------------------------------------------------ the steps

// The last block's own window, at `position`; false when the stretch does
// not hold it yet.  A window of another size: the windows of BlockSize are
// examined from the next position on, on a match or not.
bool try_last_block_window(Scan& scan) {
    Cursor& cursor = scan.cursor;
    const uint32_t last_size = scan.rules.last_size;
    if (cursor.position + last_size > scan.stretch.end) return false;
    cursor.last_window_tried = true;
    scan.budget.work += 2 * uint64_t(last_size);
    const uint32_t weak = weak_sum_reduce(weak_sum_exact(scan.stretch.at(cursor.position), last_size));
    if (!try_window(scan, cursor.position, last_size, weak)) scan.repeats.since = cursor.position + 1;
    cursor.position = scan.repeats.since;
    scan.approach.after_match = true;
    return true;
}

// The windows past a match made at once, at most: sixteen, though the
// widest level digests thirty-two side by side.  A target that matches
// throughout took 57 ms at 32 (128 MiB, blocks of 4096, avx512, Zen 5)
// against 44 to 51 at 16, most likely because the windows' sums go first
// and 32 windows of 4 KiB outgrow the first-level cache before their
// digests read them again.
constexpr uint32_t kLookAheadMost = 16;
static_assert(kLookAheadMost <= kMd4Lanes, "a look-ahead's digests are made in one call");

// After a match: tries the windows that follow one after another, up to
// look_ahead of them, their sums and digests made together.  True when all
// matched (or the last block's window fell due); on a miss the position
// stays at the window that missed, with its sums.
bool look_ahead(Scan& scan, uint64_t last_fit) {
    Cursor& cursor = scan.cursor;
    Approach& approach = scan.approach;
    const uint32_t size = scan.rules.size;
    approach.after_match = false;
    const uint64_t fitting = size == 0 ? 1 : (last_fit - cursor.position) / size + 1;
    const uint32_t count = uint32_t(std::min<uint64_t>(approach.look_ahead, fitting));
    ExactWeakSums sums[kMd4Lanes];
    BlockDigest digests[kMd4Lanes];
    bool known[kMd4Lanes];  // digests[k] is made
    // The windows a worker made (aligned_window) are taken; the others are
    // summed here and digested side by side, or, alone, only should their
    // weak sum call for it (try_window).
    const uint8_t* windows[kMd4Lanes];
    uint32_t which[kMd4Lanes];
    uint32_t here = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint64_t q = cursor.position + uint64_t(k) * size;
        if (const AlignedWindow* made = aligned_window(scan.walk, q)) {
            sums[k] = made->sums;
            digests[k] = made->digest;
            known[k] = true;
            continue;
        }
        known[k] = false;
        windows[here] = scan.stretch.at(q);
        which[here++] = k;
        sums[k] = weak_sum_exact(scan.stretch.at(q), size);
    }
    scan.budget.work += uint64_t(count) * size;
    if (here > 1) {
        BlockDigest made[kMd4Lanes];
        md4_digest_many(windows, here, size, made);
        scan_parts::count_windows_digested(here);
        for (uint32_t i = 0; i < here; ++i) digests[which[i]] = made[i], known[which[i]] = true;
    }
    for (uint32_t k = 0; k < count; ++k) {
        // The last block's own window, once due, goes first.
        if (k > 0 && last_window_due(scan)) break;
        const uint32_t weak = weak_sum_reduce(sums[k]);
        if (!try_window(scan, cursor.position, size, weak, known[k] ? &digests[k] : nullptr)) {
            remember_failed(scan.repeats, cursor.position, weak);
            approach.sums = sums[k];
            approach.look_ahead = 1;
            return false;
        }
        cursor.position += size;
    }
    approach.look_ahead = std::min(kLookAheadMost, 2 * approach.look_ahead);
    approach.after_match = true;
    return true;
}

enum class RunEnd { matched, missed, stopped };

// A segment's windows come with their sums, up to the segment's last
// window of BlockSize (last_fit, then), once a worker has them
// (segment_kind_sums); until then (after a short miss the scan is soon past
// the run anyway), and where no worker will, the next kRunPositions windows
// are summed here, rolling Approach::sums on.
RunSums run_sums(Scan& scan, uint64_t last_fit) {
    const uint64_t first = scan.cursor.position;
    RunSums run;
    if (segment_kind_sums(scan.walk, kFullKind, first, last_fit, scan.budget.work, run)) return run;
    const uint32_t count = uint32_t(std::min<uint64_t>(scan.approach.run_length, last_fit - first + 1));
    window_sums(scan.stretch.at(first), count, scan.rules.size, *scan.rules.index, scan.approach.sums,
                scan.run.weak.data(), scan.run.candidates.data());
    scan_parts::second_filter_candidates(*scan.rules.index, scan.run.weak.data(), scan.run.candidates.data(), count);
    scan.budget.work += count;
    count_positions_summed_here(count);
    return RunSums::here(scan.run.weak.data(), scan.run.candidates.data(), first, count);
}

// Tries the batch's windows in order: the first that matches is recorded;
// every one before it is remembered as failed, as if tried alone.
RunEnd try_batch(Scan& scan, RunBatch& batch) {
    const uint32_t size = scan.rules.size;
    batch.digest(size, 0, scan.budget);
    for (uint32_t i = 0; i < batch.count; ++i) {
        BatchEntry& entry = batch.entries[i];
        if (entry.sum != nullptr && !entry.by_worker)
            publish_claim(scan.walk, entry.claim, batch.lanes[0].digests[entry.lane]);
    }
    for (uint32_t i = 0; i < batch.count; ++i) {
        const BatchEntry& entry = batch.entries[i];
        if (entry.sum != nullptr &&
            take_match(scan, entry.position, size, *entry.sum,
                       entry.by_worker ? entry.digest : batch.lanes[0].digests[entry.lane])) {
            scan.cursor.position = entry.position + size;
            scan.approach.after_match = true;
            return RunEnd::matched;
        }
        remember_failed(scan.repeats, entry.position, entry.weak);
        if (entry.sum != nullptr) scan_parts::remember_failed_window(scan.failed, entry.identity, entry.position);
        if (!keep_going(scan.budget)) return RunEnd::stopped;
    }
    batch.clear();
    return RunEnd::missed;
}

// From a window whose sums are known: sums a run of windows ahead and tries
// those the filter lets through and that repeat no failed window, their
// digests side by side (RunBatch).  On a miss the position is the run's
// last window, whose sums `sums` then hold.
RunEnd scan_run(Scan& scan, uint64_t last_fit) {
    Cursor& cursor = scan.cursor;
    const uint32_t size = scan.rules.size;
    const uint64_t first = cursor.position;
    RunSums run = run_sums(scan, last_fit);
    const uint64_t* const candidates = run.candidates;
    const uint64_t origin = run.origin;
    const uint32_t count = run.count;
    // The bytes the run's windows cover end here.
    const uint64_t limit = origin + count - 1 + size;
    const uint32_t width = md4_side_by_side();
    RunBatch& batch = scan.run.batch;
    batch.clear();
    HitsPassedBy passed;
    for (uint32_t offset = next_candidate(candidates, uint32_t(first - origin), count); offset < count;) {
        const uint64_t p = origin + offset;
        const uint32_t weak = candidate_weak(run, offset);
        if (repeats_failed_window(scan, p, weak, limit)) {
            // So does every window up to run_end - size.
            offset = next_candidate(candidates, uint32_t(scan.repeats.run_end - size - origin) + 1, count);
            continue;
        }
        // A window a worker found to be no block waits as one of no
        // eligible block.
        const bool fails = candidate_fails(run);
        passed.hits += fails;
        const IndexedSum* sum = fails ? nullptr : eligible_sum(scan, weak);
        scan_parts::WindowIdentity identity;
        if (sum != nullptr) {
            // A window of the bytes of one digested and failed, anywhere
            // before, fails too, and so may those after it: it waits as one
            // of no eligible block, or is skipped with them.
            identity = scan_parts::window_identity(scan.failed, scan.stretch, p, scan.budget);
            const uint64_t earlier = scan_parts::failed_at(scan.failed, identity);
            if (earlier != UINT64_MAX) {
                if (scan_parts::repeats_window_at(scan.repeats, scan.stretch, size, scan.budget, p, earlier, limit)) {
                    offset = next_candidate(candidates, uint32_t(scan.repeats.run_end - size - origin) + 1, count);
                    continue;
                }
                // Where it failed last, so that the next repeat finds it in
                // the bytes held.
                scan_parts::remember_failed_window(scan.failed, identity, p);
                sum = nullptr;
            }
        }
        BatchEntry& entry = batch.entries[batch.count++];
        entry.position = p, entry.weak = weak, entry.sum = sum, entry.identity = identity;
        // A worker's digest of a window of these bytes, else the lanes fill
        // with those digested here.
        entry.claim = {};
        entry.by_worker = sum != nullptr && shared_digest(scan.walk, identity, entry.digest, entry.claim);
        // Counted as if made here: the walk may have waited for it, and asks
        // the control as often as when it digests alone.
        if (entry.by_worker) scan.budget.work += size;
        entry.lane = sum != nullptr && !entry.by_worker ? batch.lanes[0].add(scan.stretch.at(p)) : 0;
        // Workers' digests fill no lanes: the batch ends too once its work
        // is due a question to the control.
        if (batch.full(width) || scan.budget.work >= scan_parts::kWorkBudget) {
            const RunEnd end = try_batch(scan, batch);
            if (end != RunEnd::missed) return end;
        }
        offset = next_candidate(candidates, offset + 1, count);
    }
    const RunEnd end = try_batch(scan, batch);
    if (end != RunEnd::missed) return end;
    cursor.position = origin + count - 1;
    if (run.last_sums != nullptr) scan.approach.sums = *run.last_sums;
    scan.approach.run_length = std::min(kLongestRun, 2 * scan.approach.run_length);
    return RunEnd::missed;
}

// On to the next window, rolling the sums one byte; false at the last
// window of the whole target, where the scan is finished.
bool roll_on(Scan& scan, uint64_t last_fit) {
    Cursor& cursor = scan.cursor;
    if (scan.stretch.complete && cursor.position == last_fit) {
        cursor.finished = true;
        return false;
    }
    weak_sum_exact_roll(scan.stretch.at(cursor.position), scan.rules.size, scan.approach.sums);
    ++cursor.position;
    return true;
}

// The next step needs bytes past the stretch: the scan is over if there are none.
void end_of_stretch(Scan& scan) {
    if (scan.stretch.complete) scan.cursor.finished = true;
}

// Scans what the current stretch allows.  Returns with `finished` set when
// the scan is over, else when the next step needs bytes past the stretch
// or the control said stop.
void scan_stretch(Scan& scan) {
    Cursor& cursor = scan.cursor;
    const uint64_t step = std::max<uint32_t>(scan.rules.size, 1);
    // The last position whose window of BlockSize this stretch holds.  Short
    // of the target's end, the byte after the window must be here too, for the roll.
    const uint64_t reserve = scan.stretch.complete ? step : step + 1;
    const uint64_t fits_end = scan.walk.fits_end();
    const bool any_fits = scan.stretch.end >= reserve && fits_end > 0;
    const uint64_t last_fit = any_fits ? std::min(scan.stretch.end - reserve, fits_end - 1) : 0;

    while (!cursor.finished && cursor.next_block < scan.rules.block_num) {
        if (!keep_going(scan.budget)) return;
        if (cursor.position >= scan.stretch.end) return end_of_stretch(scan);
        if (last_window_due(scan)) {
            if (!try_last_block_window(scan)) return end_of_stretch(scan);
            continue;
        }
        if (!any_fits || cursor.position > last_fit) return end_of_stretch(scan);
        if (scan.approach.after_match) {
            if (look_ahead(scan, last_fit)) continue;
        } else {
            const RunEnd end = scan_run(scan, last_fit);
            if (end == RunEnd::matched) continue;
            if (end == RunEnd::stopped) return;
        }
        if (!roll_on(scan, last_fit)) return;
    }
    cursor.finished = true;
}

void start_scan(Scan& scan, const ScanInputs& inputs, uint64_t length_hint, MatchReport& report,
                const RunControl* control) {
    const BlockSignature& signature = inputs.signature;
    scan.rules = {&signature, &inputs.index, uint32_t(signature.block_num), signature.block_size,
                  signature.last_block_size};
    scan.budget.control = control;
    scan_parts::clear_failed(scan.repeats);
    scan_parts::start_failed_windows(scan.failed, scan.rules.size, length_hint);
    scan.report = &report;
    // Matched windows of BlockSize never overlap, so at most length / size
    // of them fit, plus the one window of the last block's size.  Reserving
    // that bound now, with the run buffers, keeps the scan free of allocation.
    // The hint may be short (a file that grows, or one of procfs): then the
    // report grows as it goes.
    uint64_t most = scan.rules.block_num;
    if (scan.rules.size != 0) most = std::min<uint64_t>(most, length_hint / scan.rules.size + 1);
    report.block_indices.reserve(size_t(most));
    report.offsets.reserve(size_t(most));
    scan.run.weak.resize(kLongestRun);
    scan.run.candidates.resize(kLongestRun / 64);
}

// The rest of what the driver asks of an order (scan_driver.h).
bool scan_finished(const Scan& scan) { return scan.cursor.finished; }
uint64_t scan_position(const Scan& scan) { return scan.cursor.position; }

// Workers sum the full windows alone: the last block's own window is tried
// once, at one position, and summed there.
WindowKinds window_kinds(const Scan& scan) {
    WindowKinds kinds;
    kinds.kind[kFullKind] = {true, scan.rules.size, KindTest::index_filter, 0};
    kinds.kind[kOwnKind] = {false, scan.rules.last_size, KindTest::one_weak_sum, 0};
    return kinds;
}

// The window jumps past each match, and the look-ahead after one digests
// the aligned windows without their sums.
bool sums_every_position(const Scan&) { return false; }

}  // namespace

const OrderScan kIncreasingScan = order_scan<Scan>();
