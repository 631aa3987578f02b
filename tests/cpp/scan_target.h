// The scan as the pipeline runs it (wsync_run.cpp), for tests and fuzzers
// that hold an open target file or a target in memory: read the first
// stretch, build the index unless the target is empty, scan.
#pragma once

#include <algorithm>
#include <cstdint>

#include "match/scan.h"
#include "match/weak_sum_index.h"
#include "match/wsync_run.h"

// With more than one thread the workers start with the first segment, as
// the threaded tests want it whatever the target's size, unless
// `workers_from_start` is false: then where they pay, as in production.
inline FileReadResult scan_file(ScanOrder order, InputFile& file, const BlockSignature& signature,
                                MatchReport& report, const RunControl* control = nullptr,
                                uint64_t stretch_bytes = kDefaultStretch, unsigned threads = 1,
                                uint64_t segment_bytes = kDefaultSegment, bool workers_from_start = true) {
    TargetStretches target;
    const FileReadResult first = read_first_stretch(file, target, control, stretch_bytes);
    target.segment_bytes = segment_bytes;
    target.workers_from_start = workers_from_start;
    if (first.status != FileReadStatus::ok || target_is_empty(target)) return first;
    const WeakSumIndex index = build_weak_sum_index(signature);
    if (!run_keeps_going(control)) return {FileReadStatus::interrupted, 0};
    return scan_target(target, {signature, index}, order, threads, report);
}

inline void scan_in_memory(ScanOrder order, const uint8_t* target, uint64_t length, const BlockSignature& signature,
                           MatchReport& report) {
    if (length == 0) return;  // no window fits: the index is not even built
    scan_memory(target, length, {signature, build_weak_sum_index(signature)}, order, report);
}

// The increasing order's and the any order's, by name.
inline FileReadResult slide_scan_file(InputFile& file, const BlockSignature& signature, MatchReport& report,
                                      const RunControl* control = nullptr,
                                      uint64_t stretch_bytes = kDefaultStretch, unsigned threads = 1,
                                      uint64_t segment_bytes = kDefaultSegment) {
    return scan_file(ScanOrder::increasing, file, signature, report, control, stretch_bytes, threads, segment_bytes);
}

inline FileReadResult any_order_scan_file(InputFile& file, const BlockSignature& signature, MatchReport& report,
                                          const RunControl* control = nullptr,
                                          uint64_t stretch_bytes = kDefaultStretch, unsigned threads = 1,
                                          uint64_t segment_bytes = kDefaultSegment) {
    return scan_file(ScanOrder::any, file, signature, report, control, stretch_bytes, threads, segment_bytes);
}

inline void slide_scan(const uint8_t* target, uint64_t length, const BlockSignature& signature, MatchReport& report) {
    scan_in_memory(ScanOrder::increasing, target, length, signature, report);
}

inline void any_order_scan(const uint8_t* target, uint64_t length, const BlockSignature& signature,
                           MatchReport& report) {
    scan_in_memory(ScanOrder::any, target, length, signature, report);
}

inline const char* order_name(ScanOrder order) { return order == ScanOrder::any ? "any order" : "increasing"; }

// Threaded scans for the tests to run beside the one-thread scan: thread
// counts with segments small enough that windows cross segment boundaries
// everywhere (made larger for long targets, to about 2000 segments), and
// first stretches shorter and longer than a segment.
struct ThreadedScan {
    unsigned threads;
    uint64_t segment_bytes;
    uint64_t stretch_bytes;
};
inline const ThreadedScan kThreadedScans[] = {{2, 1, 3}, {3, 7, 1}, {8, 61, 4096}, {3, 4096, 1000}, {2, 1 << 20, kDefaultStretch}};

inline uint64_t segment_for(const ThreadedScan& scan, uint64_t target_size) {
    return std::max<uint64_t>(scan.segment_bytes, target_size / 2000);
}
