// The target of a threaded scan, cut into segments: the calling thread
// reads them, workers find ahead each segment's windows that may match
// (weak sum, filters, index) and digest them, and the scan walks the
// segments in order on the calling thread.  The scan in any order has the
// workers find too where the last block's own window may match.
//
// A segment holds the new target bytes [first, first + C) (C = the segment
// size; the last segment holds up to the target's end), the `look_back`
// bytes before them and, past them, the `ahead` bytes that every window
// starting in the segment needs, with one for the roll.  The overlap of
// two segments is copied from the one before, never read twice.  The ring
// of segment slots is bounded; workers never allocate, never read the file
// and never ask the control, so everything that may fail or block stays on
// the calling thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "checksum/md4.h"
#include "checksum/weak_sum.h"
#include "fileio/read_file.h"
#include "match/scan_parts.h"
#include "match/weak_sum_index.h"

struct TargetStretches;

// A window that may match: its offset from the segment's first position
// and its weak sum.
struct SegmentHit {
    uint32_t offset;
    uint32_t weak;
};

// What a worker computes for the windows of BlockSize at positions
// [first, end) of a segment.  The scan may walk a segment before they are
// ready (after a match the look-ahead needs none); a run that needs them
// waits for them.  Every window may be a hit (a crafted signature, or a
// target that repeats an indexed window): the list has room for them all,
// 8 bytes a position, so that such a target is summed by the workers too
// and the walk only skips its repeats.  Digests are made for at most one
// hit in kDigestShare positions (and twice the segment's bytes of work).
constexpr uint32_t kDigestShare = 16;

struct SegmentSums {
    const std::atomic<bool>* ready = nullptr;  // set (release) once the rest is computed
    // Bit i: the window at first + i passes both of the index's filters and
    // its weak sum is indexed.  No other window can match.
    const uint64_t* candidates = nullptr;
    // Those windows, in order: one per candidate bit.
    const SegmentHit* hits = nullptr;
    uint32_t hit_count = 0;
    // The MD4 digests of the first digest_count of them.  A worker digests
    // no more than twice the segment's bytes, so that a signature cannot
    // multiply its work; the scan digests the rest itself.
    const BlockDigest* digests = nullptr;
    uint32_t digest_count = 0;
    uint64_t first = 0;
    uint64_t end = 0;
    ExactWeakSums last_sums{0, 0};  // the exact sums of the window at end - 1, when end > first
    // For the scan in any order, while the last block's own window is
    // wanted (OwnWindow): bit i of own_candidates, when own_computed, is
    // set when the window of its size at first + i has its weak sum, for
    // the positions [first, own_end) where such a window is taken.
    const uint64_t* own_candidates = nullptr;
    bool own_computed = false;
    uint64_t own_end = 0;
    ExactWeakSums own_last_sums{0, 0};  // of the window at own_end - 1, when own_end > first
};

// The last block's own window, of another size than BlockSize: the scan in
// any order looks for it at every position while it is wanted, one weak sum
// alone.  Workers find those positions too when asked.
struct OwnWindow {
    bool wanted = false;
    uint32_t size = 0;
    uint32_t weak = 0;
};

// One segment as the scan sees it: target bytes [base, end) in memory.
struct Segment {
    uint64_t number = 0;  // from 0, in target order
    const uint8_t* bytes = nullptr;  // bytes[0] is target byte `base`
    uint64_t base = 0;
    uint64_t end = 0;
    bool complete = false;  // the target ends at `end`: the last segment
    SegmentSums sums;
};

struct SegmentSlot {
    std::unique_ptr<uint8_t[]> bytes;
    std::unique_ptr<SegmentHit[]> hits;
    std::unique_ptr<BlockDigest[]> digests;
    std::unique_ptr<uint64_t[]> candidates;
    std::unique_ptr<uint64_t[]> own_candidates;  // when the ring's own window is wanted
    Segment segment;
    FileReadResult read;  // how its read went; the scan hears of a failure only when it gets there
};

// The ring and its workers.  Its destructor stops and joins the workers,
// so every return of the scan, an exception's included, waits for them
// before the slots go.
struct SegmentRing {
    // Fixed at the start.
    TargetStretches* target = nullptr;
    const WeakSumIndex* index = nullptr;
    uint32_t size = 0;       // BlockSize
    uint64_t new_bytes = 0;  // C
    uint64_t look_back = 0;
    uint64_t ahead = 0;
    uint64_t hit_room = 0;     // per segment
    uint64_t digest_room = 0;  // per segment
    OwnWindow own;
    std::vector<SegmentSlot> slots;

    std::unique_ptr<std::atomic<bool>[]> ready;  // per slot: its sums are computed

    // The calling thread's own.
    uint64_t consumed = 0;    // bytes taken from the target's first stretch
    bool read_over = false;   // the last segment is read, or a read failed
    uint64_t read_count = 0;  // segments read so far

    // Shared, under `lock`.  Segments are numbered from 0 in target order;
    // segment k lives in slot k % slots.size().  A worker takes them in
    // order, [claimed, published) wait for one, and it leaves those the
    // scan has walked past.  A slot is read again only once walked and no
    // worker computes in it.
    std::mutex lock;
    std::condition_variable work_waiting;  // workers wait here
    std::condition_variable work_done;     // the calling thread waits here
    std::atomic<uint64_t> walked{0};  // segments released by the scan (written by the calling thread)
    uint64_t claimed = 0;
    uint64_t published = 0;
    std::vector<char> computing;  // per slot
    // Whether the scan used sums lately.  Workers pause while it walks
    // segment after segment without them (a target that matches throughout
    // is walked by the look-ahead after each match), and take up again from
    // the scan's segment on when it asks.
    bool sums_wanted = true;
    bool failed = false;          // a worker could not compute
    bool stopping = false;
    std::atomic<bool> leaving{false};  // set first: workers drop what they compute
    // Cleared by the calling thread once the last block is found: workers
    // no longer look for its window in the segments they take up.
    std::atomic<bool> own_wanted{false};

    // Started by the calling thread, one with each segment read, up to
    // most_workers.
    std::vector<std::thread> workers;
    size_t most_workers = 0;

    SegmentRing() = default;
    SegmentRing(const SegmentRing&) = delete;
    SegmentRing& operator=(const SegmentRing&) = delete;
    ~SegmentRing();
};

// Makes room for `threads` + 2 slots of target.segment_bytes new bytes each
// and up to `threads` workers, allocated and started as segments are read:
// the calling thread reads, walks and waits, and sums the windows of a
// segment only where no worker can.  The target holds its first stretch; those
// bytes are taken before the file is read again.  Throws bad_alloc when
// memory runs out.
// With `own` wanted, workers also find where the last block's own window
// has its weak sum.
void start_segment_ring(SegmentRing& ring, TargetStretches& target, const BlockSignature& signature,
                        const WeakSumIndex& index, unsigned threads, uint64_t look_back, const OwnWindow& own);

// The next segment in target order, read ahead as far as the slots allow
// first unless its sums are ready; its sums may come later (segment_sums).
// The control is asked whenever it waits.  Null past the last segment.  The read error of the segment, or
// `interrupted`, when it cannot be had.
FileReadResult next_segment(SegmentRing& ring, const Segment*& segment);

// The scan is done with the segment next_segment gave; `used_sums` says
// whether it needed the segment's sums.
void release_segment(SegmentRing& ring, bool used_sums);

enum class SumsState { ready, not_yet, never };

// Whether the sums of `segment`, the one the scan walks, are ready; if not,
// whether a worker has them in hand or is about to (the scan sums its run
// itself meanwhile, rather than wait for the whole segment), or never will
// (no worker could be started, or its worker gave up on it).  Wakes the
// workers if they were paused.
SumsState segment_sums(SegmentRing& ring, const Segment& segment);

// ------------------------------------------------------------ walking a segment

// A threaded scan's segment, the stretch held: its windows of BlockSize
// are those at positions below fits_end(), whose sums workers compute.
// Both scans walk segments through this.
struct SegmentWalk {
    SegmentRing* ring = nullptr;
    const Segment* segment = nullptr;  // null: not a threaded scan
    bool sum_here = false;             // the calling thread sums it itself
    bool used_sums = false;

    uint64_t fits_end() const { return segment == nullptr || segment->complete ? UINT64_MAX : segment->sums.end; }
};

// The weak sums and candidate bits of the windows of BlockSize at positions
// [origin, origin + count), for a run that starts at or past origin.  The
// sums are weak[offset], or, for a segment's, those of its hits list,
// which holds exactly the candidates.
struct RunSums {
    const uint32_t* weak;
    const uint64_t* candidates;
    uint64_t origin;
    uint32_t count;
    const ExactWeakSums* last_sums;  // the sums at origin + count - 1, when not rolled by the scan
    const SegmentHit* hits;
    const SegmentHit* hits_end;
    const SegmentHit* hits_first;
    const BlockDigest* digests;  // of hits_first[0, digest_count)
    uint32_t digest_count;
};

// The weak sum of the run's candidate at `offset` (from origin); offsets
// asked only grow.
// A skip over repeated windows may pass thousands of hits at once (a
// target of zeros against a signature of zero sums): past a few, a binary
// search.
inline uint32_t candidate_weak(RunSums& run, uint32_t offset) {
    if (run.weak != nullptr) return run.weak[offset];
    for (int step = 0; step < 8 && run.hits->offset < offset; ++step) ++run.hits;
    if (run.hits->offset < offset)
        run.hits = std::lower_bound(run.hits, run.hits_end, offset,
                                    [](const SegmentHit& hit, uint32_t at) { return hit.offset < at; });
    return run.hits->weak;
}

// The digest a worker made of the candidate candidate_weak last gave, if any.
inline const BlockDigest* candidate_digest(const RunSums& run) {
    if (run.weak != nullptr) return nullptr;
    const size_t i = size_t(run.hits - run.hits_first);
    return i < run.digest_count ? &run.digests[i] : nullptr;
}

// The sums of the windows of BlockSize from `first` to the segment's last,
// `last_fit`, taken from the segment the walk holds once a worker has them:
// true, with `run` covering the segment's windows (origin at its first),
// its hits from `first` on.  False when the scan is to sum its run itself:
// not a threaded scan, a run that does not end at the segment's last
// window, sums not ready yet (a worker has them in hand: the next run may
// find them), or never to be (the walk then sums the rest of the segment).
// Walking bits costs far less than summing: a segment's run adds a
// sixteenth of its positions to `work`.
bool segment_run_sums(SegmentWalk& walk, uint64_t first, uint64_t last_fit, uint64_t& work, RunSums& run);

// The same for the last block's own window (OwnWindow), its positions from
// `first` to `last_fit`, the last where one is taken in the segment: `run`
// then holds their candidate bits (origin at the segment's first), and the
// sums at the segment's last one, no weak sums (every candidate has the one
// wanted).
bool segment_own_sums(SegmentWalk& walk, uint64_t first, uint64_t last_fit, uint64_t& work, RunSums& run);

// The last block is found: its window is looked for no more.
void own_window_found(SegmentWalk& walk);

enum class SegmentWalked { go_on, finished, stopped };

// A threaded scan's walk over the segments, on the calling thread: each one
// is handed in order to `walk_one`, with the stretch and the walk set to it,
// until it says the scan is finished or stopped, or the segments run out;
// the progress is told at most once a stretch's worth of bytes, and at the
// end.  The ring is made here and so goes, its workers joined, before the
// caller's scan state.  The walk leaves a segment only at or past the end
// of its new bytes (every window starting among them is held whole, of
// either size), so the next segment, which holds `look_back` bytes before
// its new bytes, keeps the scan's invariants.
template <class WalkOne>
FileReadResult walk_segments(TargetStretches& target, const BlockSignature& signature, const WeakSumIndex& index,
                             unsigned threads, const OwnWindow& own, scan_parts::Stretch& stretch, SegmentWalk& walk,
                             WalkOne walk_one) {
    SegmentRing ring;
    start_segment_ring(ring, target, signature, index, threads, scan_parts::kMaxPeriod, own);
    uint64_t told = 0;
    for (;;) {
        const Segment* segment = nullptr;
        const FileReadResult read = next_segment(ring, segment);
        if (read.status != FileReadStatus::ok) return read;
        if (segment == nullptr) return {};
        stretch = {segment->bytes, segment->base, segment->end, segment->complete};
        walk = {&ring, segment, false, false};
        const SegmentWalked walked = walk_one();
        if (walked == SegmentWalked::stopped) return {FileReadStatus::interrupted, 0};
        const bool finished = walked == SegmentWalked::finished;
        if (segment->end >= told + target.stretch_bytes || (finished && segment->end > told)) {
            told = segment->end;
            scan_parts::tell_progress(target, told);
        }
        if (finished) return {};
        release_segment(ring, walk.used_sums);
    }
}
