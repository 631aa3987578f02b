#include "match/scan.h"

#include <atomic>

#include "match/any_order_scan.h"
#include "match/scan_driver.h"
#include "match/slide_scan.h"

namespace {

// Indexed by ScanOrder.
const OrderScan* const kScans[] = {&kIncreasingScan, &kAnyOrderScan};

std::atomic<uint64_t> summed_here{0};
std::atomic<uint64_t> workers_started{0};
std::atomic<uint64_t> hits_passed_by{0};

}  // namespace

void count_positions_summed_here(uint64_t positions) { summed_here.fetch_add(positions, std::memory_order_relaxed); }

uint64_t scan_positions_summed_here() { return summed_here.load(std::memory_order_relaxed); }

void count_hits_passed_by(uint64_t hits) { hits_passed_by.fetch_add(hits, std::memory_order_relaxed); }

uint64_t scan_hits_passed_by() { return hits_passed_by.load(std::memory_order_relaxed); }

void count_worker_started() { workers_started.fetch_add(1, std::memory_order_relaxed); }

uint64_t scan_workers_started() { return workers_started.load(std::memory_order_relaxed); }

uint64_t scan_windows_digested() { return scan_parts::windows_digested_total(); }

FileReadResult read_first_stretch(InputFile& file, TargetStretches& target, const RunControl* control,
                                  uint64_t stretch_bytes) {
    target = TargetStretches{};
    target.file = &file;
    target.control = control;
    target.stretch_bytes = stretch_bytes;
    // What carries over from one stretch to the next is less than two
    // windows, with the look-back before the position (kMostLookBack at
    // most), so a whole stretch always fits after it.
    target.capacity = size_t(stretch_bytes) + 2 * 65536 + scan_parts::kMostLookBack;
    target.buffer.reset(new uint8_t[target.capacity]);
    return scan_parts::read_stretch(target);
}

FileReadResult scan_target(TargetStretches& target, const ScanInputs& inputs, ScanOrder order, unsigned threads,
                           MatchReport& report) {
    const FileReadResult result = kScans[size_t(order)]->file(target, inputs, threads, report);
    if (result.status != FileReadStatus::ok) report = MatchReport{};
    return result;
}

void scan_memory(const uint8_t* target, uint64_t length, const ScanInputs& inputs, ScanOrder order,
                 MatchReport& report) {
    kScans[size_t(order)]->memory(target, length, inputs, report);
}
