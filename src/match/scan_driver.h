// The one driver of every scan order, over an order policy: the set-up, the
// one-thread loop over the target's stretches, the threaded walk over
// segments, and the in-memory form.  Internal to src/match; an order's file
// (slide_scan.cpp, any_order_scan.cpp) holds only its rules and the steps
// that carry them out, and instantiates this for its table entry (scan.cpp).
//
// An Order provides:
//   struct Scan, with at least `stretch` (scan_parts::Stretch), `walk`
//       (SegmentWalk) and `budget` (scan_parts::Budget): the whole state,
//       every position an offset in the whole target, so that everything but
//       the stretch carries over from one stretch or segment to the next;
//   static void start(Scan&, const ScanInputs&, uint64_t length_hint,
//       MatchReport&, const RunControl*): reserves what the scan needs, so
//       that it allocates nothing while it walks (the hint may be short);
//   static void scan_stretch(Scan&): walks what the stretch allows, and
//       returns when finished, when the next step needs bytes past the
//       stretch, or when the budget's control said stop;
//   static bool finished(const Scan&);
//   static uint64_t position(const Scan&): the first byte still needed is at
//       most kMaxPeriod before it;
//   static WindowKinds kinds(const Scan&): what the workers are to sum.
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

template <class Order>
FileReadResult drive_file(TargetStretches& target, const ScanInputs& inputs, unsigned threads,
                          MatchReport& report) {
    const InputFile& file = *target.file;
    typename Order::Scan scan;
    Order::start(scan, inputs, file.regular ? std::max(file.size, target.total) : uint64_t(-1), report,
                 target.control);
    if (threads > 1) {
        // The ring is made inside walk_segments, so its workers are joined
        // before `scan` goes.
        return walk_segments(target, inputs, threads - 1, Order::kinds(scan), scan.stretch, scan.walk, [&scan] {
            Order::scan_stretch(scan);
            if (scan.budget.stopped) return SegmentWalked::stopped;
            return Order::finished(scan) ? SegmentWalked::finished : SegmentWalked::go_on;
        });
    }
    for (;;) {
        scan.stretch = {target.buffer.get(), target.base, target.base + target.held, target.at_end};
        Order::scan_stretch(scan);
        if (scan.budget.stopped) return {FileReadStatus::interrupted, 0};
        scan_parts::tell_progress(target);
        if (Order::finished(scan)) return {};
        scan_parts::keep_from(target, Order::position(scan));
        const FileReadResult read = scan_parts::read_stretch(target);
        if (read.status != FileReadStatus::ok) return read;
    }
}

template <class Order>
void drive_memory(const uint8_t* target, uint64_t length, const ScanInputs& inputs, MatchReport& report) {
    typename Order::Scan scan;
    Order::start(scan, inputs, length, report, nullptr);
    scan.stretch = {target, 0, length, true};
    Order::scan_stretch(scan);
}

template <class Order>
constexpr OrderScan order_scan() {
    return {drive_file<Order>, drive_memory<Order>};
}
