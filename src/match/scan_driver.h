// The one driver of every scan order, over an order policy: the set-up, the
// one-thread loop over the target's stretches, the threaded walk over
// segments, and the in-memory form.  Internal to src/match; an order's file
// (slide_scan.cpp, any_order_scan.cpp) holds only its rules and the steps
// that carry them out, and instantiates this for its table entry (scan.cpp).
//
// An order provides its record `Scan` and, found beside it (in the order's
// file), these functions over it:
//   Scan holds at least `stretch` (scan_parts::Stretch), `walk`
//       (SegmentWalk), `failed` (scan_parts::FailedWindows of the full
//       windows, whose bases the workers share) and `budget`
//       (scan_parts::Budget): the whole state,
//       every position an offset in the whole target, so that everything but
//       the stretch carries over from one stretch or segment to the next;
//   void start_scan(Scan&, const ScanInputs&, uint64_t length_hint,
//       MatchReport&, const RunControl*): reserves what the scan needs, so
//       that it allocates nothing while it walks (the hint may be short);
//   void scan_stretch(Scan&): walks what the stretch allows, and returns
//       when finished, when the next step needs bytes past the stretch, or
//       when the budget's control said stop;
//   bool scan_finished(const Scan&);
//   uint64_t scan_position(const Scan&): no byte before kMaxPeriod ahead of
//       it is needed any more;
//   WindowKinds window_kinds(const Scan&): what the workers are to sum;
//   bool sums_every_position(const Scan&): whether the scan sums the
//       windows at every position, matches or not (workers_that_pay).
#pragma once

#include <algorithm>
#include <cstdint>

#include "match/scan.h"
#include "match/scan_parts.h"
#include "match/scan_segments.h"

// An order's entry in the table of scan.cpp.
struct OrderScan {
    FileReadResult (*file)(TargetStretches&, const ScanInputs&, unsigned threads, MatchReport&);
    void (*memory)(const uint8_t*, uint64_t, const ScanInputs&, MatchReport&);
};

// Counts positions the calling thread summed (scan_positions_summed_here).
void count_positions_summed_here(uint64_t positions);

// Counts the hits of a run passed by on workers' findings
// (scan_hits_passed_by), once, when the run ends.
void count_hits_passed_by(uint64_t hits);
struct HitsPassedBy {
    uint64_t hits = 0;
    HitsPassedBy() = default;
    HitsPassedBy(const HitsPassedBy&) = delete;
    HitsPassedBy& operator=(const HitsPassedBy&) = delete;
    ~HitsPassedBy() {
        if (hits != 0) count_hits_passed_by(hits);
    }
};

// Workers for what is left of the target after the calling thread scanned
// a stretch alone, `scanned` bytes of it, of which matches covered
// `matched`: one for every kSegmentsPerWorker segments left
// (kSummingSegmentsPerWorker where the scan sums every position), up to
// `most`, and none where fewer than two workers' worth are left.  A scan
// that jumps past each match (`every_position` false) takes two at least
// or none, and none either while the matches covered
// three quarters or more: its look-ahead after a match digests the aligned
// windows block after block, faster than the walk could take workers'
// sums, and handing them a target that matches throughout made it slower
// than one thread.  A scan that sums every position whatever it matches
// has no such look-ahead: there the workers' sums spare the calling thread
// the same work on a target that matches as on one that does not, and
// one worker alone pays too: the walk computes the next segment itself
// while it would wait for the worker (next_segment), so the two share the
// sums (threads=2, any order: 0.52x to 0.78x of one thread's time on 4.5
// to 32 MB, bench.py --threaded).  Never one worker alone in increasing
// order: the walk, which sums a run itself wherever no worker has taken up
// its segment, keeps up with a lone worker and sums its segments too.
// Measured on AMD EPYC Zen 5 (avx512), no match, one worker against one
// thread: 1.2x to 1.6x the time on 6 to 16 MB, 1.05x on 128 MiB, in
// increasing order; two workers 0.85x on 12 MB.  So threads=2 scans in increasing order as one thread does, but
// where a target held whole proves costly (probe_held_whole).  `left` is
// UINT64_MAX when the file's size is not known.
inline unsigned workers_that_pay(unsigned most, uint64_t left, uint64_t segment_bytes, uint64_t scanned,
                                 uint64_t matched, bool every_position) {
    if (most < (every_position ? 1 : 2) || (!every_position && 4 * matched >= 3 * scanned)) return 0;
    const uint64_t per_worker = every_position ? kSummingSegmentsPerWorker : kSegmentsPerWorker;
    const uint64_t pay = left / (per_worker * std::max<uint64_t>(segment_bytes, 1));
    if (pay < 2) return 0;
    return unsigned(std::min<uint64_t>(most, pay));
}

// Segments are made no shorter than this where a costly target is cut
// finer for its workers (probe_held_whole).
constexpr uint64_t kLeastCostlySegment = uint64_t(16) << 10;

// The scan of a stretch that holds the rest of the target, by the calling
// thread, in growing views of the same bytes (scanning two views is
// scanning two shorter stretches) until its work passes kCostlyWork with
// at least two segments left, which then get a worker each (`workers`, up
// to `most`), or until one segment or less is left, scanned next by the
// caller.  A view holds its positions' windows whole (the largest a block
// may be), or it would scan none of them.  Such a target's work is in its
// hits, spread over its bytes, and its segments are the workers' shares: a
// target of 2 MiB is 8 segments, which kept 8 of 14 workers busy, each a
// tenth of a second on its 12 500 digests of 64 KiB (a signature listing
// 100 000 of its windows' weak sums), the rest idle; at two segments a
// worker, the last round still left most workers idle behind the few that
// had a third.  So the segments left are halved, down to
// kLeastCostlySegment, until there are four a worker
// (target.segment_bytes and the ring's segments follow it; the look-back
// stays that of the segments before).
template <class Scan>
FileReadResult probe_held_whole(Scan& scan, TargetStretches& target, unsigned most, unsigned& workers) {
    const uint64_t segment = std::max<uint64_t>(target.segment_bytes, 1);
    const uint64_t end = target.base + target.held;
    const uint64_t work = scan_parts::work_done(scan.budget);
    uint64_t view = kFirstView;
    for (;;) {
        const uint64_t from = scan_position(scan);
        if (end - from <= view + 65535 + segment) return {};
        scan.stretch = {target.buffer.get(), target.base, from + view + 65535, false};
        scan_stretch(scan);
        if (scan.budget.stopped) return {FileReadStatus::interrupted, 0};
        if (scan_finished(scan)) return {};
        const uint64_t left = end - scan_position(scan);
        if (scan_parts::work_done(scan.budget) - work >= kCostlyWork && left >= 2 * segment) {
            uint64_t share = segment;
            while (share / 2 >= kLeastCostlySegment && left / share < 4 * uint64_t(most)) share /= 2;
            target.look_back_segment = segment;
            target.segment_bytes = share;
            workers = unsigned(std::min<uint64_t>(most, left / share));
            return {};
        }
        view *= 2;
    }
}

// With `threads` above 1, up to threads - 1 workers beside the calling
// thread, from the first stretch, or probe of one, where they pay
// (workers_that_pay) on.
template <class Scan>
FileReadResult drive_file(TargetStretches& target, const ScanInputs& inputs, unsigned threads,
                          MatchReport& report) {
    const InputFile& file = *target.file;
    Scan scan;
    const uint64_t length_hint = file.regular ? std::max(file.size, target.total) : uint64_t(-1);
    start_scan(scan, inputs, length_hint, report, target.control);
    const unsigned most = threads > 1 ? threads - 1 : 0;
    unsigned workers = target.workers_from_start ? most : 0;
    uint64_t told = 0;
    const auto left_after = [length_hint](uint64_t position) {
        // A size that was only a hint may be passed: the rest is then unknown.
        return length_hint > position ? length_hint - position : uint64_t(-1);
    };
    for (;;) {
        if (workers > 0) {
            // The ring is made inside walk_segments, so its workers are
            // joined before `scan` goes.
            return walk_segments(target, inputs, workers, window_kinds(scan), scan.failed, scan.stretch, scan.walk,
                                 told,
                                 [&scan] {
                scan_stretch(scan);
                if (scan.budget.stopped) return SegmentWalked::stopped;
                return scan_finished(scan) ? SegmentWalked::finished : SegmentWalked::go_on;
            });
        }
        uint64_t from = scan_position(scan);
        int64_t covered = report.covered_bytes;
        if (most > 0 && target.at_end) {
            const FileReadResult probed = probe_held_whole(scan, target, most, workers);
            if (probed.status != FileReadStatus::ok) return probed;
            if (workers > 0 || scan_finished(scan)) {
                scan_parts::tell_progress(target);
                told = target.total;
                if (scan_finished(scan)) return {};
                scan_parts::keep_from(target, scan_position(scan));
                continue;  // the ring takes the rest from the bytes held
            }
            from = scan_position(scan);
            covered = report.covered_bytes;
        }
        // A scan that sums every position, matched or not, needs no probe
        // to know whether workers pay: what is left decides, where the
        // file's size tells it (a probe's megabyte alone was a tenth of a
        // threaded scan of 30 MB).
        if (most > 0 && !target.at_end && sums_every_position(scan) && length_hint != uint64_t(-1)) {
            workers = workers_that_pay(most, left_after(from), target.segment_bytes, 0, 0, true);
            if (workers > 0) {
                scan_parts::keep_from(target, from);
                continue;  // the ring reads the rest, what the target holds first
            }
        }
        // A long stretch is first scanned a probe's worth, kProbeSegments
        // segments, so that a target that needs workers has them that much
        // sooner (a first stretch holds 16 segments).  Scanning the stretch
        // in two views of the same bytes is scanning two shorter stretches.
        const uint64_t probe = kProbeSegments * std::max<uint64_t>(target.segment_bytes, 1);
        if (most > 0 && !target.at_end && target.base + target.held - from > 2 * probe) {
            scan.stretch = {target.buffer.get(), target.base, from + probe, false};
            scan_stretch(scan);
            if (scan.budget.stopped) return {FileReadStatus::interrupted, 0};
            const uint64_t position = scan_position(scan);
            if (!scan_finished(scan))
                workers = workers_that_pay(most, left_after(position), target.segment_bytes, position - from,
                                           uint64_t(report.covered_bytes - covered), sums_every_position(scan));
            if (scan_finished(scan) || workers > 0) {
                scan_parts::tell_progress(target);
                told = target.total;
                if (scan_finished(scan)) return {};
                scan_parts::keep_from(target, position);
                continue;  // the ring reads the rest, what the target holds first
            }
            from = position;
            covered = report.covered_bytes;
        }
        scan.stretch = {target.buffer.get(), target.base, target.base + target.held, target.at_end};
        scan_stretch(scan);
        if (scan.budget.stopped) return {FileReadStatus::interrupted, 0};
        scan_parts::tell_progress(target);
        told = target.total;
        if (scan_finished(scan)) return {};
        const uint64_t position = scan_position(scan);
        scan_parts::keep_from(target, position);
        if (!target.at_end)
            workers = workers_that_pay(most, left_after(position), target.segment_bytes, position - from,
                                       uint64_t(report.covered_bytes - covered), sums_every_position(scan));
        if (workers > 0) continue;  // the ring reads the rest, what the target holds first
        const FileReadResult read = scan_parts::read_stretch(target);
        if (read.status != FileReadStatus::ok) return read;
    }
}

template <class Scan>
void drive_memory(const uint8_t* target, uint64_t length, const ScanInputs& inputs, MatchReport& report) {
    Scan scan;
    start_scan(scan, inputs, length, report, nullptr);
    scan.stretch = {target, 0, length, true};
    scan_stretch(scan);
}

template <class Scan>
constexpr OrderScan order_scan() {
    return {drive_file<Scan>, drive_memory<Scan>};
}
