// The scan in any order (rules in any_order_scan.h).
//
// Two kinds of window are tested: the full window of S bytes, against the
// blocks other than the last one's own window, and, while it is wanted, the
// last block's window of L bytes, against block N - 1 alone.  Each kind has
// its sums, its run buffers and its Repeats detector (scan_parts.h).
//
// What is still wanted.  The index lists every comparable block under its
// weak sum, ordered by (digest, block), so the blocks of one weak sum and
// one digest are a contiguous group.  A window that matches a group takes
// every block of it not yet found, so a group is found all at once: one
// mark per entry, and a count of the entries left per weak sum, which spares
// the digest of a window whose weak sum has nothing left.  The set of blocks
// wanted only shrinks, so a window examined once fails wherever its bytes
// come again: had it failed, it fails against fewer blocks; had it matched,
// every block of its weak sum and digest is taken (and a last block found
// is wanted no more).  That is what lets the Repeats detector skip repeated
// windows here as in the increasing scan.
//
// No jump past a match.  A block may occur first inside the window of
// another block's match (the target is only read, so matches may overlap),
// and the lowest offset of every block is wanted: each position is visited,
// in increasing order, so the first visit that matches a block is at its
// lowest offset, and a block is reported once.  Nor could a later pass over
// the positions a jump passed do with fewer blocks: a position inside a
// match is to be tried against every block not found before it, whether
// found further on or never, and in a target that holds the described file
// in order that is nearly every block after the match's; and the bytes are
// read once, in stretches, gone by the time a later match is known.  The
// price is the sums and filter of every position: where most of the target
// matches, they cost several times the digests of the matching windows.
//
// The shortcuts, each giving exactly what the rules give:
// - the sums of a run of windows (kAnyRunPositions) are computed ahead, for each
//   kind wanted, and only the positions whose sums pass a filter are
//   visited (for the last block's window, those of its one weak sum), the
//   digests of a run's windows that may match made side by side
//   (scan_parts::DigestBatch) before they are visited in order;
// - repeated windows are proved to fail without a digest;
// - with threads, workers find ahead, segment by segment (scan_segments.h),
//   the full windows that pass both filters and whose weak sum is indexed,
//   and digest them, and, while the last block's own window is wanted, the
//   positions where its weak sum comes: a run then takes the rest of the
//   segment at once from those.  Only the windows so found can match
//   (weak sums and digests depend on the bytes alone), the rest are known to
//   fail as the filters would have shown, and a worker's digest is used only
//   where the visit would make that digest, so the report is the same for
//   every thread count.
//
// Invariants between steps:
// - The stretch holds target bytes [base, end) with base <= max(0, position
//   - kMaxPeriod).  Short of the target's end, a window is only taken when
//   the byte after it is held too, for the roll.
// - Once started, each wanted kind's sums are those of its window at
//   `position`, or, not `sums_held`, a segment's sums stand in for them.
// - In a threaded scan windows are taken only at positions below the end
//   of the segment's new bytes (last_fit), so the walk leaves a segment at
//   or past that end, and the next segment, holding the kMaxPeriod bytes
//   before it, keeps the first invariant.
// - Every window of a wanted kind at a position in [0, position) was
//   examined (the kind's Repeats::since stays 0: nothing is jumped over).
// - A window of size 0 is the same at every position: each kind of that
//   size is tested at position 0 only, where the scan starts.

#include "match/any_order_scan.h"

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
using scan_parts::Repeats;
using scan_parts::Stretch;

// Positions per run here: a run's digests are made side by side, and the
// batch ends with the run, so a run must hold several matches for the
// lanes to fill (the vector level's fewest, md4_multi).  Where most of the
// target matches, a run of kRunPositions holds at most one match of a
// block larger than that, and digests it alone.  A run holds the windows
// of kMd4Lanes blocks, so that the widest level's lanes fill where they
// match one after another, with kAnyRunPositions at least and kAnyRunMost
// at most: from blocks of 2 KiB to 8 KiB, all 32 lanes; at 16 KiB, 16 (the
// narrower call's); at 64 KiB, four.
// The full window's buffers take 4 bytes and a bit a position (1 MiB at
// most), the last block's window's a bit.
constexpr uint32_t kAnyRunPositions = 16 * kRunPositions;
constexpr uint32_t kAnyRunMost = 4 * kAnyRunPositions;

// One kind of window: its size, whether blocks are still wanted in it, the
// sums of its window at the position, its run buffers and repeats.
struct Kind {
    uint32_t size = 0;
    bool wanted = false;
    ExactWeakSums sums{0, 0};
    // Whether `sums` are those of the window at the position: not when a
    // segment's sums stood in for them through a run that ended short of
    // the segment's last window.
    bool sums_held = true;
    std::vector<uint32_t> weak;
    std::vector<uint64_t> candidates;
    Repeats repeats;
};

// What is still to be found.
struct Wanted {
    std::vector<uint8_t> taken;  // per index entry: found, or not the full window's to find
    std::vector<uint32_t> left;  // per indexed sum: its entries not taken
    // Per indexed sum: a full window of that sum was digested and failed.
    // Where one has, the next window of the sum is identified before its
    // digest: it may be a repeat of that one.
    std::vector<uint8_t> failed;
    uint64_t full_left = 0;      // entries not taken
    // The last block's own window, when L differs from S.
    uint32_t last_block = 0;
    uint32_t last_weak = 0;
    BlockDigest last_digest{};
};

// The full window's test at a position, its filter chain already asked:
// `tried` when its weak sum passed the first filter, `sum` the index's entry
// (null: turned away further on), `digest` its digest when already made.
struct FullWindow {
    bool tried = false;
    uint32_t weak = 0;
    const IndexedSum* sum = nullptr;
    const BlockDigest* digest = nullptr;
    // The segment's worker's digest and where it found it in the index,
    // when `digest` is that one.
    const SegmentDigest* kept = nullptr;
    // `identity` is the window's (scan_parts::FailedWindows); when not, the
    // visit makes it only should the digest fail.
    bool identified = false;
    scan_parts::WindowIdentity identity;
};

// A position of a run's batch: the full window's test there, whether the
// last block's window is tried there too, and the lanes of the digests made
// for them with the batch (kNoLane: none).
constexpr uint32_t kNoLane = kMd4Lanes;
struct VisitEntry {
    uint64_t position;
    FullWindow full;
    bool try_last;
    uint32_t full_lane;
    uint32_t last_lane;
    BlockDigest worker_digest;  // full.digest points here when a worker made it
    SharedClaim claim;          // of the digest made at full_lane, for the workers
};
using VisitBatch = DigestBatch<VisitEntry>;

struct Scan {
    Stretch stretch;
    SegmentWalk walk;  // a threaded scan's segment, the stretch held
    const WeakSumIndex* index = nullptr;
    Wanted wanted;
    Kind full;
    Kind last;
    scan_parts::FailedWindows failed;  // full windows digested and failed
    VisitBatch batch;
    uint64_t position = 0;
    uint32_t run_positions = kAnyRunPositions;  // fewer for a short target
    bool started = false;  // position 0 visited, the sums held from there on
    bool finished = false;
    Budget budget;
    MatchReport* report = nullptr;
};

// ------------------------------------------------------------ setting up

void start_wanted(Scan& scan, const BlockSignature& signature) {
    const WeakSumIndex& index = *scan.index;
    Wanted& wanted = scan.wanted;
    const uint32_t n = uint32_t(signature.block_num);
    wanted.taken.assign(index.entries.size(), 0);
    wanted.left.resize(index.sums.size());
    for (size_t s = 0; s < index.sums.size(); ++s) wanted.left[s] = index.sums[s].count;
    wanted.failed.assign(index.sums.size(), 0);
    wanted.full_left = index.entries.size();
    scan.full.size = signature.block_size;
    scan.last.size = signature.last_block_size;
    if (n == 0 || signature.last_block_size == signature.block_size) return;
    // The last block is found by its own window only: its entry is no full
    // window's to take.
    wanted.last_block = n - 1;
    if (!digest_comparable(signature, n - 1)) return;
    wanted.last_weak = signature.weak_hashes[n - 1];
    wanted.last_digest = block_digest(signature, n - 1);
    const IndexedSum* sum = index_find_sum(index, wanted.last_weak);
    uint32_t block = 0, entry = 0;
    if (sum != nullptr && index_find_block(index, *sum, wanted.last_digest, n - 1, block, entry)) {
        wanted.taken[entry] = 1;
        --wanted.left[size_t(sum - index.sums.data())];
        --wanted.full_left;
    }
    scan.last.wanted = true;
}

void start_scan(Scan& scan, const ScanInputs& inputs, uint64_t length_hint, MatchReport& report,
                const RunControl* control) {
    const BlockSignature& signature = inputs.signature;
    scan.index = &inputs.index;
    scan.budget.control = control;
    scan.report = &report;
    start_wanted(scan, signature);
    scan.full.wanted = scan.wanted.full_left > 0;
    scan_parts::start_failed_windows(scan.failed, scan.full.size, length_hint);
    const uint64_t lanes_of_blocks = (uint64_t(kMd4Lanes) * signature.block_size + 63) / 64 * 64;
    scan.run_positions = uint32_t(std::min<uint64_t>(std::max<uint64_t>(lanes_of_blocks, kAnyRunPositions), kAnyRunMost));
    // A target shorter than a run needs no more than its positions, in
    // whole words of candidate bits.
    if (length_hint < scan.run_positions)
        scan.run_positions = uint32_t(std::max<uint64_t>(kRunPositions, (length_hint + 1 + 63) / 64 * 64));
    for (Kind* kind : {&scan.full, &scan.last}) {
        scan_parts::clear_failed(kind->repeats);
        kind->candidates.resize(scan.run_positions / 64);
    }
    // The last block's window keeps only where its one weak sum comes.
    scan.full.weak.resize(scan.run_positions);
    // Each block is found once, and matches may overlap: a match may start
    // at every position (at most one group of full windows and the last
    // block's window each).  The report grows past this only where a group
    // holds several equal blocks.
    uint64_t most = uint64_t(signature.block_num);
    most = std::min<uint64_t>(most, length_hint == UINT64_MAX ? length_hint : length_hint + 1);
    report.block_indices.reserve(size_t(most));
    report.offsets.reserve(size_t(most));
}

// ------------------------------------------------------------ one position

// Whether the full window, of weak sum `sum`'s, may still match: blocks of
// that sum are left.
bool full_sum_wanted(const Scan& scan, const IndexedSum* sum) {
    return sum != nullptr && scan.wanted.left[size_t(sum - scan.index->sums.data())] > 0;
}

// The tests at `p`: the full window when `full.tried`, the last block's
// window when `try_last` and it is still wanted (its weak sum known to be
// the last block's; its digest `last_digest` when already made).  Reports
// the candidates, at p: every position is visited in increasing order, so
// p is the lowest offset of each block found here.  A batch may hold
// windows tried for the last block after it was found in the same batch.
void visit(Scan& scan, uint64_t p, const FullWindow& full, bool try_last, const BlockDigest* last_digest) {
    const WeakSumIndex& index = *scan.index;
    Wanted& wanted = scan.wanted;
    MatchReport& report = *scan.report;
    if (full.tried) {
        const IndexedSum* sum = full.sum;
        bool found = false;
        if (full_sum_wanted(scan, sum)) {
            const size_t s = size_t(sum - index.sums.data());
            const uint32_t size = scan.full.size;
            if (full.digest == nullptr) scan.budget.work += size, scan_parts::count_windows_digested(1);
            const BlockDigest digest = full.digest ? *full.digest : md4_digest(scan.stretch.at(p), size);
            uint32_t block = 0, entry = 0, end = 0;
            // The group's first entry is taken only when the whole group is
            // (or when it is the last block's alone).  A weak sum of one
            // block needs no search, nor one a worker searched already.
            bool group;
            if (full.kept != nullptr) {
                entry = full.kept->entry;
                end = full.kept->entries_end;
                group = entry != kNoEntry;
            } else {
                entry = sum->first;
                end = sum->first + sum->count;
                group = sum->count == 1 ? digest_equal(index.entries[entry].digest, digest)
                                        : index_find_block(index, *sum, digest, 0, block, entry);
            }
            if (group && !wanted.taken[entry]) {
                for (uint32_t e = entry; e < end && digest_equal(index.entries[e].digest, digest); ++e) {
                    if (wanted.taken[e]) continue;
                    wanted.taken[e] = 1;
                    --wanted.left[s];
                    --wanted.full_left;
                    report_match(report, index.entries[e].block, p, size);
                    ++scan.budget.work;
                }
                found = true;
            }
            if (!found) {
                wanted.failed[s] = 1;
                const scan_parts::WindowIdentity identity =
                    full.identified ? full.identity : scan_parts::window_identity(scan.failed, scan.stretch, p, scan.budget);
                scan_parts::remember_failed_window(scan.failed, identity, p);
            }
        }
        if (!found) scan_parts::remember_failed(scan.full.repeats, p, full.weak);
    }
    if (try_last && scan.last.wanted) {
        // The last block is the highest: it goes after every other candidate.
        const uint32_t size = scan.last.size;
        if (last_digest == nullptr) scan.budget.work += size, scan_parts::count_windows_digested(1);
        const BlockDigest digest = last_digest ? *last_digest : md4_digest(scan.stretch.at(p), size);
        if (digest_equal(digest, wanted.last_digest)) {
            report_match(report, wanted.last_block, p, size);
            scan.last.wanted = false;
            kind_found(scan.walk, kOwnKind);
        } else {
            scan_parts::remember_failed(scan.last.repeats, p, wanted.last_weak);
        }
    }
    if (wanted.full_left == 0 && scan.full.wanted) {
        scan.full.wanted = false;
        kind_found(scan.walk, kFullKind);
    }
}

// ------------------------------------------------------------ the steps

// The last position at which a window of `size` bytes may be taken in this
// stretch (the byte after it held too, short of the target's end), or -1;
// in a threaded scan, before the end of the segment's new bytes too.
int64_t last_fit(const Scan& scan, uint32_t size) {
    const uint64_t reserve = uint64_t(size) + (scan.stretch.complete ? 0 : 1);
    if (scan.stretch.end < reserve) return -1;
    // A segment's windows start among its new bytes.
    return int64_t(std::min(scan.stretch.end - reserve, scan.walk.fits_end() - 1));
}

// How many positions from `position` on every wanted kind fits at.
uint64_t fitting(const Scan& scan) {
    uint64_t most = UINT64_MAX;
    for (const Kind* kind : {&scan.full, &scan.last}) {
        if (!kind->wanted) continue;
        const int64_t fit = last_fit(scan, kind->size);
        if (fit < int64_t(scan.position)) return 0;
        most = std::min<uint64_t>(most, uint64_t(fit) - scan.position + 1);
    }
    return most;
}

// At position 0: each wanted kind's sums made from scratch, and the
// windows there visited.
void first_position(Scan& scan) {
    Kind& full = scan.full;
    Kind& last = scan.last;
    const WeakSumIndex& index = *scan.index;
    for (Kind* kind : {&full, &last}) {
        if (!kind->wanted) continue;
        kind->sums = weak_sum_exact(scan.stretch.at(0), kind->size);
        kind->sums_held = true;
        scan.budget.work += kind->size;
    }
    FullWindow window;
    if (full.wanted) {
        window.weak = weak_sum_reduce(full.sums);
        window.tried = index_filter_passes(index, window.weak);
        if (window.tried) window.sum = index_lookup_past_first(index, window.weak, scan.budget.work);
    }
    const bool try_last = last.wanted && weak_sum_reduce(last.sums) == scan.wanted.last_weak;
    visit(scan, 0, window, try_last, nullptr);
    scan.started = true;
}

enum class RunEnd { walked, stopped };

// One kind's sums of a run: summed here for the run, or a segment's
// (segment_kind_sums), whose candidate bits count from the segment's first
// position, `shift` before the run's.
struct KindRun {
    RunSums sums{};
    uint64_t shift = 0;
    bool from_segment = false;

    uint32_t next(uint32_t from, uint32_t count) const {
        return uint32_t(next_candidate(sums.candidates, uint32_t(shift + from), uint32_t(shift + count)) - shift);
    }
    bool candidate(uint32_t offset) const {
        const uint64_t bit = shift + offset;
        return (sums.candidates[bit / 64] >> (bit % 64)) & 1;
    }
};

// A kind's sums for a run of `count` positions from `first` that no segment
// holds: summed here, from its sums at `first`, made afresh when a
// segment's stood in for them.
void sum_run_here(Scan& scan, Kind& kind, uint64_t first, uint32_t count, KindRun& run) {
    if (!kind.sums_held) {
        kind.sums = weak_sum_exact(scan.stretch.at(first), kind.size);
        kind.sums_held = true;
        scan.budget.work += kind.size;
    }
    // The full kind against the index's filter, the last block's against its one weak sum.
    if (&kind == &scan.full) {
        window_sums(scan.stretch.at(first), count, kind.size, *scan.index, kind.sums, kind.weak.data(),
                    kind.candidates.data());
        scan_parts::second_filter_candidates(*scan.index, kind.weak.data(), kind.candidates.data(), count);
    } else
        window_sums_equal(scan.stretch.at(first), count, kind.size, scan.wanted.last_weak, kind.sums,
                          kind.candidates.data());
    scan.budget.work += count;
    count_positions_summed_here(count);
    run.sums = RunSums::here(kind.weak.empty() ? nullptr : kind.weak.data(), kind.candidates.data(), first, count);
}

// After a run, at its last position: a kind whose sums came
// from a segment holds them only where the run ended at the segment's last
// window (a run of one segment's sums after another never needs them in
// between).
void after_run(Kind& kind, const KindRun& run, uint32_t count) {
    if (!kind.wanted || !run.from_segment) return;
    kind.sums_held = run.shift + count == run.sums.count;
    if (kind.sums_held) kind.sums = *run.sums.last_sums;
}

// Visits the batch's positions in order, their digests made side by side
// first.
RunEnd try_batch(Scan& scan) {
    VisitBatch& batch = scan.batch;
    batch.digest(scan.full.size, scan.last.size, scan.budget);
    for (uint32_t i = 0; i < batch.count; ++i) {
        VisitEntry& entry = batch.entries[i];
        if (entry.full_lane == kNoLane) continue;
        entry.full.digest = &batch.lanes[0].digests[entry.full_lane];
        publish_claim(scan.walk, entry.claim, *entry.full.digest);
    }
    for (uint32_t i = 0; i < batch.count; ++i) {
        VisitEntry& entry = batch.entries[i];
        const BlockDigest* last_digest = entry.last_lane != kNoLane ? &batch.lanes[1].digests[entry.last_lane] : nullptr;
        visit(scan, entry.position, entry.full, entry.try_last, last_digest);
        if (!keep_going(scan.budget)) return RunEnd::stopped;
    }
    batch.clear();
    return RunEnd::walked;
}

// From a position whose sums are known (or a segment's stand in for them):
// sums a run of windows of each kind wanted, or takes a segment's, and
// visits the positions where one passes its filter and repeats no failed
// window, their digests side by side (VisitBatch).  Unless stopped, the
// position is then the run's last: a match does not end the run.
RunEnd scan_run(Scan& scan) {
    Kind& full = scan.full;
    Kind& last = scan.last;
    const WeakSumIndex& index = *scan.index;
    const uint64_t first = scan.position;
    const uint64_t fit = fitting(scan);
    KindRun full_run, last_run;
    if (full.wanted)
        full_run.from_segment = segment_kind_sums(scan.walk, kFullKind, first, uint64_t(last_fit(scan, full.size)),
                                                  scan.budget.work, full_run.sums);
    if (last.wanted)
        last_run.from_segment = segment_kind_sums(scan.walk, kOwnKind, first, uint64_t(last_fit(scan, last.size)),
                                                  scan.budget.work, last_run.sums);
    // A segment's sums take the rest of the segment at once, unless a kind
    // is summed here, a run's worth at a time.
    const bool all_from_segment = (!full.wanted || full_run.from_segment) && (!last.wanted || last_run.from_segment);
    const uint32_t count = uint32_t(all_from_segment ? fit : std::min<uint64_t>(scan.run_positions, fit));
    for (auto [kind, run] : {std::make_pair(&full, &full_run), std::make_pair(&last, &last_run)}) {
        if (!kind->wanted) continue;
        if (run->from_segment) run->shift = first - run->sums.origin;
        else sum_run_here(scan, *kind, first, count, *run);
    }
    // The bytes each kind's windows of the run cover end here.
    const uint64_t full_limit = first + count - 1 + full.size;
    const uint64_t last_limit = first + count - 1 + last.size;
    // Offsets below these are known to fail in their kind.
    uint32_t full_from = 0, last_from = 0;
    // Each kind's next candidate, at or past every offset asked so far: the
    // offsets asked only grow, so a kind's bits are walked once per run,
    // however sparse they are beside the other's (a last block's window
    // whose weak sum is rare, beside full windows that hit often).
    uint32_t full_at = full.wanted ? full_run.next(0, count) : count;
    uint32_t last_at = last.wanted ? last_run.next(0, count) : count;
    const auto next = [&](uint32_t from) {
        const uint32_t full_first = std::max(from, full_from), last_first = std::max(from, last_from);
        if (full_at < full_first) full_at = full_run.next(full_first, count);
        if (last_at < last_first) last_at = last_run.next(last_first, count);
        return std::min(full_at, last_at);
    };
    const uint32_t width = md4_side_by_side();
    VisitBatch& batch = scan.batch;
    batch.clear();
    HitsPassedBy passed;
    for (uint32_t offset = next(0); offset < count; offset = next(offset + 1)) {
        const uint64_t p = first + offset;
        bool try_full = full.wanted && offset >= full_from && full_run.candidate(offset);
        bool try_last = last.wanted && offset >= last_from && last_run.candidate(offset);
        uint32_t full_weak = 0;
        if (try_full) {
            full_weak = candidate_weak(full_run.sums, uint32_t(full_run.shift + offset));
            if (scan_parts::repeats_failed_window(full.repeats, scan.stretch, full.size, scan.budget, p, full_weak,
                                                  full_limit)) {
                // So does every full window up to run_end - size.
                full_from = uint32_t(full.repeats.run_end - full.size - first) + 1;
                try_full = false;
            }
        }
        const IndexedSum* full_sum = nullptr;
        const SegmentDigest* kept = nullptr;
        scan_parts::WindowIdentity identity;
        bool identified = false;
        if (try_full) {
            // Every candidate passed the first filter; a window a worker
            // found to be no block is turned away as if the index had.
            // Where the segment's worker kept a digest of the window, the
            // index's entry of its weak sum goes with it (counted as if
            // looked up here).
            if (candidate_fails(full_run.sums)) {
                ++passed.hits;
            } else if (full_run.from_segment &&
                       (kept = segment_digest(full_run.sums, uint32_t(full_run.shift + offset))) != nullptr &&
                       kept->sum != kNoEntry) {
                full_sum = &index.sums[kept->sum];
                scan.budget.work += 16 + kLookupWork;
            } else {
                full_sum = index_lookup_past_first(index, full_weak, scan.budget.work);
            }
            // Made from the bytes, an identity costs about as much as the
            // digest: where no window of this weak sum has failed yet, none
            // can be repeated, and the window is digested first, its
            // identity made only should it fail (visit), to be remembered;
            // that way a matching window costs no identity.  Rolled on, or
            // where a window of the sum has failed before, the identity
            // comes first: it spares the digest of a repeat, and is the one
            // a failure remembers.
            if (full_sum_wanted(scan, full_sum) &&
                (scan.wanted.failed[size_t(full_sum - index.sums.data())] != 0 ||
                 scan_parts::identity_rolls(scan.failed, scan.stretch, p))) {
                // The bytes of a window digested and failed before, at any
                // distance: it fails as one whose sum has nothing left, and
                // the windows after it may repeat those after that one.
                identity = scan_parts::window_identity(scan.failed, scan.stretch, p, scan.budget);
                identified = true;
                const uint64_t earlier = scan_parts::failed_at(scan.failed, identity);
                if (earlier != UINT64_MAX) {
                    full_sum = nullptr;
                    if (scan_parts::repeats_window_at(full.repeats, scan.stretch, full.size, scan.budget, p, earlier,
                                                      full_limit)) {
                        full_from = uint32_t(full.repeats.run_end - full.size - first) + 1;
                        try_full = false;
                    } else {
                        // Where it failed last, so that the next repeat finds
                        // it in the bytes held.
                        scan_parts::remember_failed_window(scan.failed, identity, p);
                    }
                }
            }
        }
        if (try_last && scan_parts::repeats_failed_window(last.repeats, scan.stretch, last.size, scan.budget, p,
                                                          scan.wanted.last_weak, last_limit)) {
            last_from = uint32_t(last.repeats.run_end - last.size - first) + 1;
            try_last = false;
        }
        if (!try_full && !try_last) continue;
        VisitEntry& entry = batch.entries[batch.count++];
        entry = {p, FullWindow{}, try_last, kNoLane, kNoLane, BlockDigest{}, SharedClaim{}};
        if (try_full) {
            entry.full = {true, full_weak, full_sum, nullptr, nullptr, identified, identity};
            if (full_sum_wanted(scan, entry.full.sum) && kept != nullptr) {
                entry.worker_digest = kept->digest;
                entry.full.kept = kept;
                // The digest the segment's worker kept for this position:
                // no identity needed to find it.  Counted as if made here.
                entry.full.digest = &entry.worker_digest;
                scan.budget.work += full.size;
            } else if (full_sum_wanted(scan, entry.full.sum)) {
                // A worker's digest of a window of these bytes, which the
                // visit would make, found by the window's identity: where
                // the segment's worker took its hits, that is made now,
                // whatever it costs, since the digest it may spare costs as
                // much and the walk's own digest is published under it.  A
                // run summed here, ahead of the segment's worker, looks up
                // only an identity already rolled: the worker digests
                // nothing of a segment the walk passed, so a window of its
                // own would be found there only where its bytes came in a
                // segment before, and where most of the target matches
                // the identities of every block would cost the walk more
                // than the workers' sums spared it.
                if (!entry.full.identified && full_run.from_segment && walk_shares_digests(scan.walk)) {
                    entry.full.identity = scan_parts::window_identity(scan.failed, scan.stretch, p, scan.budget);
                    entry.full.identified = true;
                }
                // Counted as if made here: the walk may have waited for it.
                if (entry.full.identified &&
                    shared_digest(scan.walk, entry.full.identity, entry.worker_digest, entry.claim)) {
                    entry.full.digest = &entry.worker_digest;
                    scan.budget.work += full.size;
                } else {
                    entry.full_lane = batch.lanes[0].add(scan.stretch.at(p));
                }
            }
        }
        if (try_last) entry.last_lane = batch.lanes[1].add(scan.stretch.at(p));
        // Workers' digests fill no lanes: the batch ends too once its work
        // is due a question to the control.
        if (batch.full(width) || scan.budget.work >= scan_parts::kWorkBudget) {
            const RunEnd end = try_batch(scan);
            if (end != RunEnd::walked) return end;
        }
    }
    const RunEnd end = try_batch(scan);
    if (end != RunEnd::walked) return end;
    scan.position = first + count - 1;
    after_run(full, full_run, count);
    after_run(last, last_run, count);
    return RunEnd::walked;
}

// On to the next position, rolling each kind's sums one byte; a kind whose
// window no longer fits in the whole target is wanted no more.
void roll_on(Scan& scan) {
    for (Kind* kind : {&scan.full, &scan.last}) {
        if (!kind->wanted) continue;
        if (scan.stretch.complete && scan.position + 1 + kind->size > scan.stretch.end) {
            kind->wanted = false;
            continue;
        }
        if (kind->sums_held) weak_sum_exact_roll(scan.stretch.at(scan.position), kind->size, kind->sums);
    }
    ++scan.position;
}

// Scans what the current stretch allows.  Returns with `finished` set when
// the scan is over, else when the next step needs bytes past the stretch or
// the control said stop.
void scan_stretch(Scan& scan) {
    while (!scan.finished) {
        if (!keep_going(scan.budget)) return;
        // Positions lie inside the target: an empty window past its last
        // byte is the one at 0 again.
        if (scan.stretch.complete && scan.position >= scan.stretch.end) {
            scan.finished = true;
            return;
        }
        bool short_of_bytes = false;
        for (Kind* kind : {&scan.full, &scan.last}) {
            if (!kind->wanted) continue;
            const bool fits = scan.position + kind->size <= scan.stretch.end;
            if (scan.stretch.complete && !fits) kind->wanted = false;
            else if (last_fit(scan, kind->size) < int64_t(scan.position)) short_of_bytes = true;
        }
        if (!scan.full.wanted && !scan.last.wanted) {
            scan.finished = true;
            return;
        }
        if (short_of_bytes) return;
        if (!scan.started) {
            first_position(scan);
            // Windows of size 0 are the same everywhere: tested at 0 only.
            for (Kind* kind : {&scan.full, &scan.last})
                if (kind->size == 0) kind->wanted = false;
        } else if (scan_run(scan) == RunEnd::stopped) {
            return;
        }
        roll_on(scan);
    }
}

// The rest of what the driver asks of an order (scan_driver.h).
bool scan_finished(const Scan& scan) { return scan.finished; }
uint64_t scan_position(const Scan& scan) { return scan.position; }

// Workers sum the full windows and, while it is wanted, find where the last
// block's own window has its weak sum.
WindowKinds window_kinds(const Scan& scan) {
    WindowKinds kinds;
    kinds.kind[kFullKind] = {true, scan.full.size, KindTest::index_filter, 0};
    kinds.kind[kOwnKind] = {scan.last.wanted, scan.last.size, KindTest::one_weak_sum, scan.wanted.last_weak};
    kinds.kept_by_position = true;
    return kinds;
}

// Every position is visited, its windows summed, whatever matched before.
bool sums_every_position(const Scan&) { return true; }

}  // namespace

const OrderScan kAnyOrderScan = order_scan<Scan>();
