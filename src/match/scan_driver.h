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
//   WindowKinds window_kinds(const Scan&): what the workers are to sum.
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

// With `threads` above 1, threads - 1 workers beside the calling thread.
template <class Scan>
FileReadResult drive_file(TargetStretches& target, const ScanInputs& inputs, unsigned threads,
                          MatchReport& report) {
    const InputFile& file = *target.file;
    Scan scan;
    start_scan(scan, inputs, file.regular ? std::max(file.size, target.total) : uint64_t(-1), report,
               target.control);
    if (threads > 1) {
        // The ring is made inside walk_segments, so its workers are joined
        // before `scan` goes.
        return walk_segments(target, inputs, threads - 1, window_kinds(scan), scan.failed, scan.stretch, scan.walk,
                             [&scan] {
            scan_stretch(scan);
            if (scan.budget.stopped) return SegmentWalked::stopped;
            return scan_finished(scan) ? SegmentWalked::finished : SegmentWalked::go_on;
        });
    }
    for (;;) {
        scan.stretch = {target.buffer.get(), target.base, target.base + target.held, target.at_end};
        scan_stretch(scan);
        if (scan.budget.stopped) return {FileReadStatus::interrupted, 0};
        scan_parts::tell_progress(target);
        if (scan_finished(scan)) return {};
        scan_parts::keep_from(target, scan_position(scan));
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
