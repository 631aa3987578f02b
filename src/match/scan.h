// The scan: finds the signature's blocks in the target as it is read, in
// one of two orders (the rules of each: slide_scan.h, any_order_scan.h).
//
// The pipeline (wsync_run.cpp) reads the target's first stretch, builds the
// index only when that gave bytes (an empty target needs none), and hands
// both to scan_target, which reads the rest as it scans.
#pragma once

#include <cstdint>
#include <memory>

#include "common/run_control.h"
#include "fileio/read_file.h"
#include "signature/reader.h"
#include "match/match_report.h"
#include "match/weak_sum_index.h"

// The two ways of finding blocks.  increasing: in increasing block order,
// the window jumping past each block found (the scan's defined behaviour).
// any: every block the target holds, wherever it stands.
enum class ScanOrder { increasing, any };

// The size of each read of the target; only tests choose another.  A stretch
// of a few MiB stays in the processor's caches while it is scanned.
constexpr uint64_t kDefaultStretch = uint64_t(4) << 20;

// The new bytes of each segment of a threaded scan, unless a test chooses
// another size.  A slot costs about eleven times that (the bytes and the
// look-back, a bit a position, room for a hit at every position and its
// finding, the kept digests; in any order another bit a position for the
// last block's own window) and a call has at most threads + 1 slots
// (kLeastSlots at least), beside one table of the hits' digests of 1.4 MiB
// a slot at most (twice that where rounded up to a power of two): some
// 70 MiB for 15 threads, inside 8 MiB a worker; at two threads, five slots
// for one worker, some 21 MiB, most of it the hits' room, which only a
// segment full of hits touches.
// Measured on 15 cores, a quarter MiB was a little faster than 1 MiB with
// every thread (fewer slots' worth of fresh memory, read ahead less far)
// and no slower with four.
constexpr uint64_t kDefaultSegment = uint64_t(1) << 18;

// A worker is started for every this many segments the target has left
// (and none for fewer).  Fewer segments do not repay a thread's start, the
// ring's fresh memory and the copies into segments: at a quarter MiB a
// segment, a worker for each 4 MiB left.  Measured on 15 cores with no
// match: a target of 4 MiB was scanned no faster with workers, one of
// 16 MiB 2.3x faster with four threads and 2.5x with 15.
constexpr uint64_t kSegmentsPerWorker = 16;
// The same for a scan that sums every position, matches or not (any
// order): a segment is then half a millisecond or more of a worker's sums
// whatever the target holds, which repays a thread's start many times
// over, and the walk waits on them.  A worker for each MiB left.
constexpr uint64_t kSummingSegmentsPerWorker = 4;

// Where workers may pay, the calling thread first scans this many segments'
// worth of a stretch before it decides, rather than the whole stretch.
constexpr uint64_t kProbeSegments = 4;

// A stretch that holds the rest of the target is scanned by the calling
// thread alone, in views of kFirstView positions and then twice as many as
// the view before, unless the scan's work (scan_parts::Budget: a unit a
// position summed, a byte digested or identified) passes kCostlyWork while
// at least two segments are left: then what is left goes to workers,
// however short the target, its segments cut finer until each worker has
// four (probe_held_whole).  A calm scan of the longest
// such stretch (4 MiB) does some 4 Mi units (8 Mi in any order, which sums
// two kinds of window), a full match about twice that, so kCostlyWork is
// twice the most a calm scan does; a signature listing the weak sums of
// many of the target's distinct windows (every phase of a period of 65535,
// 100 000 windows of one) does thousands of units a position, 32 MiB of
// digests being some 3 to 5 ms on one core at the vector levels, which
// workers then share.  (At 128 Mi the calling thread alone spent a sixth
// of such a scan's time at 15 threads before any worker started.)  Where
// those windows all come early and the rest repeats them (a short period),
// the work stays below it and no thread is started.
constexpr uint64_t kFirstView = 4096;
constexpr uint64_t kCostlyWork = uint64_t(32) << 20;

// The target as the scan reads it: one buffer holding target bytes
// [base, base + held), refilled a stretch at a time.  Between reads it keeps
// less than one window and a short look-back before the scan's position, so
// that memory stays small whatever the target's size.
struct TargetStretches {
    InputFile* file = nullptr;
    const RunControl* control = nullptr;
    uint64_t stretch_bytes = kDefaultStretch;
    uint64_t segment_bytes = kDefaultSegment;
    // The segment size the look-back follows where segments were cut finer
    // for a costly target (probe_held_whole), 0 otherwise: the look-back of
    // the segments it had (scan_parts::look_back_bytes).
    uint64_t look_back_segment = 0;
    std::unique_ptr<uint8_t[]> buffer;
    size_t capacity = 0;
    size_t held = 0;
    uint64_t base = 0;
    uint64_t total = 0;   // bytes read so far
    bool at_end = false;  // a read gave less than asked
    // Only tests set it: a threaded scan starts its workers with the first
    // segment, whatever the target, instead of where they pay
    // (scan_target), so that a small target takes the threaded path.
    bool workers_from_start = false;
};

// Reads the first stretch of `file` into `target`.  The file is read until a
// read gives less than asked, whatever size it stated (a regular file's size
// is only a hint, for reserving and for the progress total).  `control` (may
// be null) is asked after every read; when it says stop the result is
// `interrupted`.
FileReadResult read_first_stretch(InputFile& file, TargetStretches& target, const RunControl* control,
                                  uint64_t stretch_bytes = kDefaultStretch);

inline bool target_is_empty(const TargetStretches& target) { return target.total == 0; }

// What every scan reads: the signature and its index (build_weak_sum_index).
struct ScanInputs {
    const BlockSignature& signature;
    const WeakSumIndex& index;
};

// Scans the target in `order` from its first stretch on, reading the rest as
// it goes, and fills `report` describing the bytes actually read.  The scan
// uses up to `threads` threads in all (at least 1), the calling thread
// included: with more than one, up to threads - 1 workers started for the
// call (and joined before it returns) sum, filter and digest the windows of
// segments read ahead, while the calling thread reads, walks them in order
// and alone asks the control.  Workers start only where they pay: the
// calling thread scans stretch after stretch alone while what is left of
// the target is short (a few segments a worker, kSegmentsPerWorker) or
// while, in increasing order, matches cover most of what it scans (the
// look-ahead after a match digests block after block faster than workers
// could hand over sums; the scan in any order sums every position anyway);
// from the first stretch (or its first kProbeSegments segments) that is
// neither, the rest goes to workers, one for every kSegmentsPerWorker
// segments left, two at least or none (the walk keeps up with one worker
// alone, so that two threads scan as one does); in any order from the
// start, where the file's size says so.  A stretch that holds the rest of
// the target is scanned alone unless its work passes kCostlyWork (a signature listing the weak
// sums of many of its distinct windows): what is left then goes to
// workers, its segments cut finer until each has four.  The report is the
// same for every thread count.  The
// control is asked at least every few milliseconds of scanning and told
// the progress after each stretch: the bytes read so far, and the
// stated size, or UINT64_MAX when the file is not regular or has outgrown
// it.  On a read error or a stop the report is emptied and the error or
// `interrupted` returned.
FileReadResult scan_target(TargetStretches& target, const ScanInputs& inputs, ScanOrder order, unsigned threads,
                           MatchReport& report);

// The same scan over a target held whole in memory, `length` bytes of it,
// none read outside.  Production reads its target in stretches; this is for
// the tests and the fuzzer, as the reference the streamed scan must equal.
void scan_memory(const uint8_t* target, uint64_t length, const ScanInputs& inputs, ScanOrder order,
                 MatchReport& report);

// Positions of the target whose window sums the calling thread computed
// itself, over every scan of the process: a test's measure that workers'
// sums are used.  A relaxed atomic add per run of sums, nothing per byte.
uint64_t scan_positions_summed_here();

// Windows digested (MD4) by the scans, workers' included, over every scan of
// the process: a test's measure that a window already tried is not digested
// again.  A relaxed atomic add per digest batch.
uint64_t scan_windows_digested();

// Of those, the windows workers digested (not the calling thread, where it
// computes a segment as a worker would): a test's measure that workers
// take the digests of their segments' hits off the calling thread.
uint64_t scan_windows_digested_by_workers();

// Hits the calling thread passed by because a worker had found them to be
// no block (no identity, digest or index lookup made for them), over every
// scan of the process: a test's measure that those findings are used.
uint64_t scan_hits_passed_by();

// Workers started by the threaded scans, over every scan of the process: a
// test's measure of where the scan chose to start them.
uint64_t scan_workers_started();
