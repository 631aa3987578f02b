// The scan as the pipeline runs it (wsync_run.cpp), for tests and fuzzers
// that hold an open target file or a target in memory: read the first
// stretch, build the index unless the target is empty, scan.
#pragma once

#include <cstdint>

#include "match/any_order_scan.h"
#include "match/slide_scan.h"
#include "match/weak_sum_index.h"

inline FileReadResult slide_scan_file(InputFile& file, const BlockSignature& signature, MatchReport& report,
                                      const RunControl* control = nullptr,
                                      uint64_t stretch_bytes = kDefaultStretch, unsigned threads = 1) {
    TargetStretches target;
    const FileReadResult first = read_first_stretch(file, target, control, stretch_bytes);
    if (first.status != FileReadStatus::ok || target_is_empty(target)) return first;
    const WeakSumIndex index = build_weak_sum_index(signature);
    if (!run_keeps_going(control)) return {FileReadStatus::interrupted, 0};
    return scan_target(target, signature, index, threads, report);
}

inline void slide_scan(const uint8_t* target, uint64_t length, const BlockSignature& signature,
                       MatchReport& report) {
    if (length == 0) return;  // no window fits: the index is not even built
    slide_scan_memory(target, length, signature, build_weak_sum_index(signature), report);
}

// The same two for the scan in any order.
inline FileReadResult any_order_scan_file(InputFile& file, const BlockSignature& signature, MatchReport& report,
                                          const RunControl* control = nullptr,
                                          uint64_t stretch_bytes = kDefaultStretch) {
    TargetStretches target;
    const FileReadResult first = read_first_stretch(file, target, control, stretch_bytes);
    if (first.status != FileReadStatus::ok || target_is_empty(target)) return first;
    const WeakSumIndex index = build_weak_sum_index(signature);
    if (!run_keeps_going(control)) return {FileReadStatus::interrupted, 0};
    return scan_target_any_order(target, signature, index, 1, report);
}

inline void any_order_scan(const uint8_t* target, uint64_t length, const BlockSignature& signature,
                           MatchReport& report) {
    if (length == 0) return;
    slide_scan_any_order_memory(target, length, signature, build_weak_sum_index(signature), report);
}
