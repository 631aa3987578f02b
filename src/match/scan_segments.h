// The target of a threaded scan, cut into segments: the calling thread
// reads them, workers find ahead each segment's windows that may match
// (weak sum, filters, index) and digest them all, and the scan walks the
// segments in order on the calling thread.  The windows are of up to two
// kinds (WindowKinds): every scan has the full windows of BlockSize, tested
// against the index; the scan in any order has the workers find too where
// the last block's own window, of another size, may match.
//
// A segment holds the new target bytes [first, first + C) (C = the segment
// size; the last segment holds up to the target's end), the `look_back`
// bytes before them and, past them, the `ahead` bytes that every window
// starting in the segment needs, with one for the roll.  The overlap of
// two segments is copied from the one before, never read twice.  The ring
// of segment slots is bounded; workers never allocate, never read the file
// and never ask the control, so everything that may fail or block stays on
// the calling thread.
//
// A slot's life, segment k in slot k % slots:
//   read      the calling thread copies the overlap, reads the rest, clears
//             `ready` and publishes k (read_segment);
//   claimed   a worker takes k in order (or the calling thread, where it
//             would wait for one: next_segment) and computes each wanted
//             kind, then digests the full kind's hits into the ring's
//             SharedDigests and marks those that match no block; `ready` is set
//             (release) when done, or left clear when the scan walked past
//             k meanwhile.  While the scan uses no sums (it matches block
//             after block), the worker makes the segment's aligned windows
//             instead and sets `aligned_ready`, `ready` staying clear;
//   walked    the scan walks k, with the sums if ready, else summing its
//             runs itself, and releases it (release_segment);
//   free      walked and no worker computing in it: read again as k + slots.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "checksum/md4.h"
#include "checksum/weak_sum.h"
#include "fileio/read_file.h"
#include "fileio/zeroed_pages.h"
#include "match/scan.h"
#include "match/scan_parts.h"
#include "match/weak_sum_index.h"

// A window that may match: its offset from the segment's first position
// and its weak sum.
struct SegmentHit {
    uint32_t offset;
    uint32_t weak;
};

// A digest a worker made or found of a segment's full-kind hit at
// `offset` from the segment's first position, kept with the segment in hit
// order, so that the walk takes it by position, with no identity of the
// window to make (two table loads and additions a byte, IdentityWeights:
// more than a digest made side by side): where most of the target matches,
// the walk would otherwise
// make one for every block.  At most kSegmentDigests a segment; the hits
// past them are found by identity alone (SharedDigests).  With it, where
// the worker found the window in the index, so that the walk asks the
// index nothing for it (its lookups miss the caches, a few hundred
// nanoseconds a block at blocks of 512 bytes): `sum` the weak sum's place
// in index.sums, `entry` the first of the entries with the digest, the
// lowest block's (index_find_block from block 0; kNoEntry when no block
// has it), and `entries_end` the end of the weak sum's entries.
constexpr uint32_t kNoEntry = UINT32_MAX;
struct SegmentDigest {
    uint32_t offset;
    BlockDigest digest;
    uint32_t sum;
    uint32_t entry;
    uint32_t entries_end;
};
constexpr uint32_t kSegmentDigests = 4096;

// What a worker computes for the windows of BlockSize at positions
// [first, end) of a segment.  The scan may walk a segment before they are
// ready (after a match the look-ahead needs none); a run that needs them
// waits for them.  Every window may be a hit (a crafted signature, or a
// target that repeats an indexed window): the list has room for them all,
// 8 bytes a position, so that such a target is summed by the workers too
// and the walk only skips its repeats.  Every hit is digested too, once
// for all windows of its bytes (SharedDigests), and the hits whose digest
// no block of their weak sum has are marked as failing (a byte a hit, 9
// bytes a position in all): in a target that matches little those are
// nearly all, and the walk passes them by without an identity, a digest
// or an index lookup, the work that kept the calling thread the slowest.

// The kinds of window a threaded scan sums, each while something is left to
// find in it: kind 0 the full windows of BlockSize, against the index's
// filters, kind 1 the last block's own window in any order, against its one
// weak sum.  A kind of
// size 0 is taken at position 0 alone, never in a run, so never summed.
enum class KindTest : uint8_t { index_filter, one_weak_sum };
constexpr int kKinds = 2;
constexpr int kFullKind = 0;
constexpr int kOwnKind = 1;

struct WindowKind {
    bool wanted = false;
    uint32_t size = 0;
    KindTest test = KindTest::index_filter;
    uint32_t weak = 0;  // for one_weak_sum
};

// The kinds a scan takes windows of.  Their sizes, wanted or not, bound the
// windows the scan may take at a position (a segment holds them whole).
struct WindowKinds {
    WindowKind kind[kKinds];
    // The walk takes the digests kept with each segment by position
    // (segment_digest) before any by identity: then a worker digests the
    // first hit of each indexed weak sum in the call without making its
    // identity, since no window of its bytes came before it in a segment
    // (equal bytes, equal weak sums) and the walk needs none to find it.
    bool kept_by_position = false;
};

// One kind's sums in a segment: bit i of `candidates`, when `computed`, is
// set when the window of the kind's size at first + i passes its test, for
// the positions [first, end) where such a window is taken.  For the full
// kind: the window passes both of the index's filters and its weak sum is
// indexed (no other window can match).  For the one weak sum: the window has it.
struct KindSums {
    const uint64_t* candidates = nullptr;
    bool computed = false;
    uint64_t end = 0;
    ExactWeakSums last_sums{0, 0};  // the exact sums of the window at end - 1, when end > first
};

// A full window at a segment's phase (AlignedWindows): its exact sums and
// its digest.
struct AlignedWindow {
    ExactWeakSums sums;
    BlockDigest digest;
};

// What a worker makes of a segment while the walk matches block after
// block and needs no sums: the windows of BlockSize at first + m * size,
// m < count, the phase of the walk's last match (in a target that holds
// the described file from there, these are its next blocks), with their
// sums and digests, for the look-ahead to take instead of making them.
// Set (release) in `ready` once made.
struct AlignedWindows {
    const std::atomic<bool>* ready = nullptr;
    const AlignedWindow* windows = nullptr;
    uint64_t first = 0;
    uint32_t count = 0;
};

struct SegmentSums {
    const std::atomic<bool>* ready = nullptr;  // set (release) once the rest is computed
    KindSums kinds[kKinds];
    // The full kind's candidate windows, in order: one per candidate bit.
    const SegmentHit* hits = nullptr;
    // Per hit: nonzero when its window can match nothing, whatever the
    // scan has found: a worker has its digest (its own or the table's) and
    // no block of its weak sum has that digest.  Zero says nothing.
    const uint8_t* fails = nullptr;
    uint32_t hit_count = 0;
    // Digests of some of those hits, in offset order (SegmentDigest).
    const SegmentDigest* digests = nullptr;
    uint32_t digest_count = 0;
    uint64_t first = 0;
    uint64_t new_end = 0;  // first + C, but in the last segment
    AlignedWindows aligned;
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
    std::unique_ptr<SegmentDigest[]> digests;  // kSegmentDigests
    std::unique_ptr<uint8_t[]> fails;  // SegmentSums::fails
    std::unique_ptr<AlignedWindow[]> aligned;  // (C + ahead) / size + 1 of them
    std::unique_ptr<uint64_t[]> candidates[kKinds];  // for the kinds the ring wants
    Segment segment;
    FileReadResult read;  // how its read went; the scan hears of a failure only when it gets there
};

// The digests workers made of the full kind's hits, for the walk and for
// each other, keyed by the window's identity (scan_parts::FailedWindows,
// with the walk's bases): equal identities are taken as equal bytes, so as
// equal digests, on the argument given there (a false equality below 2^-90
// a comparison, whatever the input, the bases drawn after it is fixed).  A
// window's digest is made once in the call, whichever segment holds it
// first, and whichever worker gets to it first: a periodic target's
// distinct windows, which every segment holds, are shared out among the
// workers rather than each making them all.
//
// A set-associative table of kSharedWays ways a set, fixed in size at the
// start (kSharedSetsPerSlot sets, 1.4 MiB, for each slot of the ring, fewer
// for a short target), read by every thread without a lock.  Each way has a state
// word, version << 2 | phase: free (0), being claimed (1: the key is
// being written), pending (2: the key is there, a worker digests it) or
// done (3: key and digest there).  A worker (or the walk, for a window it
// digests itself) claims a way by moving its state from free or done to
// being claimed, a version up (compare and swap), writes the key, marks it
// pending, digests the window with others side by side and marks it done;
// nothing else ever writes a way.  A reader takes key and digest between
// two reads of the state, and keeps them only when the version did not
// change in between (a seqlock).  A claimed way is always finished: a
// worker never waits, and never stops between its claims and their
// digests, and the walk waits for a pending way only while it holds no
// claim itself.  The fields are relaxed atomics, so that no read races.
// A full set gives up a done way only when the walk has left the segment
// of its window behind, so workers far ahead never take a digest from the
// walk before it arrives; otherwise the window is left to the walk to
// digest.  So the ways that cannot be given up are those of the segments
// in flight, as many as the ring's slots, and the table grows with them:
// with a fixed 2^15 sets, a target of distinct hits (100 000 windows of
// 65535 bytes in 2 MiB) left a tenth of its digests to the walk at 13
// threads, which took twice as long as 4; with kSharedSetsPerSlot sets a
// slot, one digest in 500, and 13 threads took half the time of 4.
constexpr uint32_t kSharedWays = 4;
constexpr uint64_t kSharedSetsPerSlot = uint64_t(1) << 13;

struct SharedDigestSet {
    std::atomic<uint32_t> state[kSharedWays];
    std::atomic<uint64_t> h1[kSharedWays], h2[kSharedWays];
    std::atomic<uint64_t> low[kSharedWays], high[kSharedWays];  // the digest's two halves
    std::atomic<uint64_t> segment[kSharedWays];  // of the window claimed
};

// The table's memory is a fresh mapping (fileio/zeroed_pages.h), zero
// already, so that making it costs the calling thread no pass over some
// megabytes (calloc's pass took a fifth of a threaded scan of 30 MB that
// matched throughout, and 8 to 15 ms of one of 12 to 31 MB in any order
// once an earlier call had handed its table back), and its pages are
// touched where a thread first claims a way, mostly a worker.  The sets'
// members are atomics of integers whose zero bytes are the free state:
// nothing to construct, nothing to destroy.
struct SharedDigests {
    ZeroedPages memory;  // the sets; none: workers digest nothing, the walk all
    SharedDigestSet* sets() const { return static_cast<SharedDigestSet*>(memory.at); }
    uint64_t set_mask = 0;
    scan_parts::FailedWindows identities;  // the walk's bases, without a table
};

// A worker's tables, kept from one segment to the next (scan_segments.cpp).
struct WorkerState;

// Slots at least, whatever the workers: the calling thread reads no segment
// while it computes one (next_segment), and with one worker and two slots
// more the worker ran out of segments read meanwhile.  Any order, two
// threads, AMD EPYC Zen 5 (avx512), medians: a 12 MB package that ends up
// matching 80%, at blocks of 1024, 12.7 ms with three slots, 11.6 with
// five, 11.7 alone; a 35 MB binary at blocks of 512, 36 ms with either,
// 58 alone.
constexpr size_t kLeastSlots = 5;

// The calling thread computes segments itself, where it would wait for a
// worker, only beside this many workers or fewer: there it adds a quarter
// or more to the threads that sum.  Beside more, the workers waited on its
// reads and its walk, which a segment computed meanwhile delayed (any
// order, 8 threads, medians: 32 MB at blocks of 4096, 12.1 ms waiting,
// 14.3 computing; a 35 MB binary at 16 KiB, 9.7 and 11.9).
constexpr size_t kMostHelpedWorkers = 3;

// The ring and its workers.  Its destructor stops and joins the workers,
// so every return of the scan, an exception's included, waits for them
// before the slots go.
struct SegmentRing {
    // Fixed at the start.
    TargetStretches* target = nullptr;
    const WeakSumIndex* index = nullptr;
    uint64_t new_bytes = 0;  // C
    uint64_t look_back = 0;
    uint64_t first = 0;  // the first segment's first new byte
    uint64_t ahead = 0;
    uint64_t hit_room = 0;  // per segment
    WindowKinds kinds;
    SharedDigests digests;
    std::vector<SegmentSlot> slots;
    // With kinds.kept_by_position, a bit for each of the index's sums: set
    // by the first worker to take a hit of it.
    std::unique_ptr<std::atomic<uint64_t>[]> sums_seen;

    std::unique_ptr<std::atomic<bool>[]> ready;  // per slot: its sums are computed
    std::unique_ptr<std::atomic<bool>[]> aligned_ready;  // per slot: its aligned windows are made
    uint64_t aligned_room = 0;  // per segment

    // The calling thread's own.  `helper` holds its tables for the
    // segments it computes while it would wait for a worker (made the first
    // time: kMostHelpedWorkers), with its control, asked meanwhile.
    std::unique_ptr<WorkerState> helper;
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
    // Whether the scan used sums lately.  While it walks segment after
    // segment without them (a target that matches throughout is walked by
    // the look-ahead after each match), workers make the segments' aligned
    // windows instead, at the phase of its last match, and take up the sums
    // again from the segments they claim after it asks.
    bool sums_wanted = true;
    std::vector<char> aligning;  // per slot: its worker makes aligned windows
    std::atomic<uint64_t> last_match{0};  // the position of the walk's last match
    // No block below it can match any more (note_blocks_behind): 0 but in
    // increasing order, whose matches go up the blocks.
    std::atomic<uint32_t> blocks_behind{0};
    bool failed = false;          // a worker could not compute
    bool stopping = false;
    std::atomic<bool> leaving{false};  // set first: workers drop what they compute
    // Per kind, cleared by the calling thread once nothing is left to find
    // in it: workers no longer sum it in the segments they take up.
    std::atomic<bool> still_wanted[kKinds] = {};

    // Started by the calling thread, one with each segment read, up to
    // most_workers.
    std::vector<std::thread> workers;
    size_t most_workers = 0;

    SegmentRing();  // out of line, as the destructor: WorkerState is whole only there
    SegmentRing(const SegmentRing&) = delete;
    SegmentRing& operator=(const SegmentRing&) = delete;
    ~SegmentRing();
};

// Makes room for `workers` + 2 slots (kLeastSlots at least) of
// target.segment_bytes new bytes each and up to `workers` workers,
// allocated and started as segments are read: the calling thread reads and
// walks, sums the windows of a segment where no worker took it, and
// computes the next one no worker took where it would wait for one.  The
// target holds the bytes from target.base on (its first stretch, or what
// the calling thread's scan of the stretches before kept: `look_back`
// bytes before the scan's position, or all of them from 0); those bytes
// are taken before the file is read again, and the first segment's new
// bytes start look_back bytes past target.base (at 0 when target.base is
// 0).  Throws bad_alloc when memory runs out.  Workers sum the kinds of
// `kinds` wanted (the full kind from the start, whatever it says), and
// identify the full windows they digest with the bases of `identities`,
// the walk's, drawn here.
void start_segment_ring(SegmentRing& ring, TargetStretches& target, const WeakSumIndex& index, unsigned workers,
                        uint64_t look_back, const WindowKinds& kinds, scan_parts::FailedWindows& identities);

// The next segment in target order, read ahead as far as the slots allow
// first unless its sums are ready; its sums may come later (segment_sums).
// The control is asked whenever it waits, and between the steps of a
// segment it computes for the workers (which may throw bad_alloc the first
// time, for its tables).  Null past the last segment.  The read error of
// the segment, or `interrupted`, when it cannot be had.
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

// A threaded scan's segment, the stretch held: its windows are those at
// positions below fits_end(), whose sums workers compute.  Both scans walk
// segments through this.
struct SegmentWalk {
    SegmentRing* ring = nullptr;
    const Segment* segment = nullptr;  // null: not a threaded scan
    bool sum_here = false;             // the calling thread sums it itself
    bool used_sums = false;
    uint32_t open_claims = 0;          // ways the walk claimed and has not yet published

    uint64_t fits_end() const { return segment == nullptr || segment->complete ? UINT64_MAX : segment->sums.new_end; }
};

// The weak sums and candidate bits of one kind's windows at positions
// [origin, origin + count), for a run that starts at or past origin.  The
// sums are weak[offset], or, for a segment's full kind, those of its hits
// list, which holds exactly the candidates; a segment's one-weak-sum kind
// has none (every candidate has the one wanted).
struct RunSums {
    const uint32_t* weak = nullptr;
    const uint64_t* candidates = nullptr;
    uint64_t origin = 0;
    uint32_t count = 0;
    const ExactWeakSums* last_sums = nullptr;  // the sums at origin + count - 1, when not rolled by the scan
    const SegmentHit* hits = nullptr;
    const SegmentHit* hits_end = nullptr;
    const SegmentDigest* digests = nullptr;  // the segment's, from the run's first hit on
    const SegmentDigest* digests_end = nullptr;
    const SegmentHit* hits_first = nullptr;  // the segment's first hit, where `fails` starts
    const uint8_t* fails = nullptr;

    // Summed by the calling thread for this run: weak[i] and bit i for the
    // window at origin + i.
    static RunSums here(const uint32_t* weak, const uint64_t* candidates, uint64_t origin, uint32_t count) {
        RunSums run;
        run.weak = weak;
        run.candidates = candidates;
        run.origin = origin;
        run.count = count;
        return run;
    }
    // A segment's sums of `kind`, origin at its first position, the full
    // kind's hits from `from` on.
    static RunSums from_segment(const SegmentSums& sums, int kind, uint64_t from);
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

// The digest a worker kept with the segment for the full window at
// `offset` (from origin), or null when there is none.  Offsets asked only
// grow.
inline const SegmentDigest* segment_digest(RunSums& run, uint32_t offset) {
    while (run.digests != run.digests_end && run.digests->offset < offset) ++run.digests;
    if (run.digests == run.digests_end || run.digests->offset != offset) return nullptr;
    return run.digests;
}

// Whether the candidate candidate_weak gave last is known to match no
// block in any state of the scan (SegmentSums::fails): then neither its
// identity nor its digest is needed, nor the index.  A window that a
// worker digested and found to be no block of its weak sum fails wherever
// the scan stands, since the blocks it may still find are fewer.
inline bool candidate_fails(const RunSums& run) {
    return run.fails != nullptr && run.fails[run.hits - run.hits_first] != 0;
}

// A way of SharedDigests the walk claimed for a window it digests itself,
// so that no worker digests it again (set null: none).
struct SharedClaim {
    SharedDigestSet* set = nullptr;
    uint32_t way = 0;
    uint32_t version = 0;
};

// The digest a worker made of a full window of that identity (the walk's
// FailedWindows gives it), waiting for one that a worker is making: true,
// with `digest` set, when there is one.  Else the walk is to digest the
// window itself, and `claim` may hold the way claimed for it, to be
// published (publish_claim) as soon as the digest is made, before the walk
// waits for anything.  The walk waits for no way while it holds claims of
// its own (it might be one of them): it digests that window too.  Never
// anything in a scan without workers.
bool shared_digest(SegmentWalk& walk, const scan_parts::WindowIdentity& identity, BlockDigest& digest,
                   SharedClaim& claim);

// Whether the walk has a table of digests shared with workers, keyed by
// window identities (shared_digest answers nothing without one).
inline bool walk_shares_digests(const SegmentWalk& walk) {
    return walk.ring != nullptr && walk.ring->digests.sets() != nullptr;
}
void publish_claim(SegmentWalk& walk, SharedClaim& claim, const BlockDigest& digest);

// The sums of `kind`'s windows from `first` to the segment's last,
// `last_fit`, taken from the segment the walk holds once a worker has them:
// true, with `run` covering the segment's windows of that kind (origin at
// its first), the full kind's hits from `first` on.  False when the scan is
// to sum its run itself: not a threaded scan, a kind the workers do not
// sum, a run that does not end at the segment's last window, sums not
// ready yet (a worker has them in hand: the next run may find them), or
// never to be (the walk then sums the rest of the segment).  Walking bits
// costs far less than summing: a segment's run adds a sixteenth of its
// positions to `work`.
bool segment_kind_sums(SegmentWalk& walk, int kind, uint64_t first, uint64_t last_fit, uint64_t& work,
                       RunSums& run);

// Nothing is left to find in `kind`: workers sum it no more.
void kind_found(SegmentWalk& walk, int kind);

// The walk matched a window at `position`: workers align their next
// segments' windows on it.
inline void note_match(SegmentWalk& walk, uint64_t position) {
    if (walk.ring != nullptr) walk.ring->last_match.store(position, std::memory_order_relaxed);
}

// The walk's matches to come are of blocks `next_block` and up, here and
// in every segment after (the increasing order's): workers digest no hit
// whose weak sum's blocks are all below it.  The walk passes such a hit by
// with one index lookup, where a worker made its identity (two table loads
// and additions a byte) and its digest: on a tar of shared
// libraries, 12 MB against its previous version, whose blocks come out of
// order, a threaded scan made some thirty times the identities of one
// thread's and took twice its time with two workers.
inline void note_blocks_behind(SegmentWalk& walk, uint32_t next_block) {
    if (walk.ring != nullptr) walk.ring->blocks_behind.store(next_block, std::memory_order_relaxed);
}

// The sums and digest a worker made of the full window at `position` of
// the walk's segment (AlignedWindows), or null when it has none.
const AlignedWindow* aligned_window(const SegmentWalk& walk, uint64_t position);

enum class SegmentWalked { go_on, finished, stopped };

// Counts a worker started (scan_workers_started).
void count_worker_started();

// A threaded scan's walk over the segments, on the calling thread: each one
// is handed in order to `walk_one`, with the stretch and the walk set to it,
// until it says the scan is finished or stopped, or the segments run out;
// the progress is told at most once a stretch's worth of bytes past `told`
// (what the scan told before the ring), and at the end.  The ring is made here and so goes, its workers joined, before the
// caller's scan state.  The walk leaves a segment only at or past the end
// of its new bytes (every window starting among them is held whole, of
// either kind), so the next segment, which holds `look_back` bytes before
// its new bytes (scan_parts::look_back_bytes), keeps the scan's invariants.
template <class WalkOne>
FileReadResult walk_segments(TargetStretches& target, const ScanInputs& inputs, unsigned workers,
                             const WindowKinds& kinds, scan_parts::FailedWindows& identities,
                             scan_parts::Stretch& stretch, SegmentWalk& walk, uint64_t told, WalkOne walk_one) {
    SegmentRing ring;
    // The same look-back as the stretches the calling thread scanned
    // before (keep_from): the first segment's new bytes then start at the
    // scan's position.
    start_segment_ring(ring, target, inputs.index, workers, scan_parts::look_back_bytes(target), kinds,
                       identities);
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
