#include "match/scan_segments.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "match/scan_parts.h"
#include "match/slide_scan.h"
#include "checksum/md4_multi.h"
#include "match/window_sums.h"

namespace {

using scan_parts::lowest_set_bit;

// How long the calling thread waits for a worker before it asks the
// control again: a signal is heard within about that.
constexpr auto kWaitSlice = std::chrono::milliseconds(1);

// Of the candidate bits of `count` windows from weak[0] on, keeps those
// whose sum the second filter lets through and the index holds (the only
// windows that can match, whatever the scan's state), and lists them after
// hits[0, hit_count), `origin` the offset of weak[0].  False when they
// would pass `room`.
// The answers of the second filter and the index for the weak sums met
// lately.  A target that repeats with a short period (zeros, a crafted
// signature listing every phase's sum) asks about the same few sums at
// every position; direct-mapped on the sum, 2048 of them cover any period
// the scan's repeat detection looks for.
struct IndexedMemo {
    static constexpr uint32_t kSlots = 2048;
    uint32_t weak[kSlots];
    uint8_t state[kSlots];  // 0 unknown, 1 not indexed, 2 indexed
};

inline bool indexed(const WeakSumIndex& index, IndexedMemo& memo, uint32_t w) {
    const uint32_t slot = weak_hash_mix(w) >> 21;  // 2^11 slots
    if (memo.state[slot] != 0 && memo.weak[slot] == w) return memo.state[slot] == 2;
    const bool found = index_second_filter_passes(index, w) && index_find_sum(index, w) != nullptr;
    memo.weak[slot] = w;
    memo.state[slot] = found ? 2 : 1;
    return found;
}

bool collect_hits(const WeakSumIndex& index, const uint32_t* weak, uint64_t* candidates, uint32_t count,
                  uint32_t origin, SegmentHit* hits, uint32_t& hit_count, uint32_t room, IndexedMemo& memo) {
    const uint32_t words = (count + 63) / 64;
    for (uint32_t word = 0; word < words; ++word) {
        uint64_t bits = candidates[word];
        uint64_t kept = bits;
        while (bits != 0) {
            const uint64_t lowest = bits & (~bits + 1);
            bits ^= lowest;
            const uint32_t i = word * 64 + lowest_set_bit(lowest);
            const uint32_t w = weak[i];
            if (!indexed(index, memo, w)) {
                kept ^= lowest;
                continue;
            }
            if (hit_count == room) return false;
            hits[hit_count++] = {origin + i, w};
        }
        candidates[word] = kept;
    }
    return true;
}

// Whether the worker is to drop segment `k`: the scan is past it or over.
bool dropped(const SegmentRing& ring, uint64_t k) {
    return ring.walked.load(std::memory_order_relaxed) > k || ring.leaving.load(std::memory_order_relaxed);
}

// Where the last block's own window has its weak sum in segment `k`, while
// it is wanted, into the slot's own bits: as compute_sums for BlockSize,
// `weak` a run's room for the sums.  False when the segment is dropped.
bool compute_own_sums(const SegmentRing& ring, uint64_t k, SegmentSlot& slot, uint32_t* weak) {
    SegmentSums& out = slot.segment.sums;
    if (!ring.own.wanted || !ring.own_wanted.load(std::memory_order_relaxed)) return true;
    const uint64_t n = out.own_end - out.first;
    if (n == 0) return out.own_computed = true;
    const uint32_t size = ring.own.size;
    const uint8_t* at = slot.segment.bytes + (out.first - slot.segment.base);
    ExactWeakSums sums = weak_sum_exact(at, size);
    for (uint64_t offset = 0; offset < n; offset += kRunPositions) {
        if (dropped(ring, k)) return false;
        const uint32_t count = uint32_t(std::min<uint64_t>(kRunPositions, n - offset));
        window_sums_equal(at + offset, count, size, ring.own.weak, sums, weak, slot.own_candidates.get() + offset / 64);
        if (offset + count < n) weak_sum_exact_roll(at + offset + count - 1, size, sums);
    }
    out.own_last_sums = sums;
    out.own_computed = true;
    return true;
}

// The sums of segment `k`'s windows: what the scan's runs would compute,
// from sums made from scratch at the segment's first position (a weak sum
// depends only on the window's bytes).  False when left unfinished because
// the scan walked past the segment meanwhile (after a match it needs no
// sums), which frees the slot for reading sooner, or because the scan is
// over (a stopped call waits for no segment to be finished).  The list
// has room for a hit at every position, so it always fits.
bool compute_sums(const SegmentRing& ring, uint64_t k, SegmentSlot& slot) {
    SegmentSums& out = slot.segment.sums;
    const uint8_t* at = slot.segment.bytes + (out.first - slot.segment.base);
    uint32_t weak[kRunPositions];
    if (!compute_own_sums(ring, k, slot, weak)) return false;
    const uint64_t n = out.end - out.first;
    if (n == 0) return true;
    const uint32_t size = ring.size;
    const uint32_t room = uint32_t(ring.hit_room);
    IndexedMemo memo;
    std::memset(memo.state, 0, sizeof memo.state);
    uint32_t hit_count = 0;
    ExactWeakSums sums = weak_sum_exact(at, size);
    for (uint64_t offset = 0; offset < n; offset += kRunPositions) {
        if (dropped(ring, k)) return false;
        const uint32_t count = uint32_t(std::min<uint64_t>(kRunPositions, n - offset));
        // Runs start at multiples of kRunPositions, whole words of bits.
        uint64_t* const bits = slot.candidates.get() + offset / 64;
        window_sums(at + offset, count, size, *ring.index, sums, weak, bits);
        if (!collect_hits(*ring.index, weak, bits, count, uint32_t(offset), slot.hits.get(), hit_count, room, memo))
            return false;
        if (offset + count < n) weak_sum_exact_roll(at + offset + count - 1, size, sums);
    }
    out.hit_count = hit_count;
    out.last_sums = sums;
    // The digests of the hits, side by side, up to twice the segment's bytes.
    const uint64_t most = std::min<uint64_t>(
        {uint64_t(hit_count), 2 * ring.new_bytes / std::max<uint32_t>(size, 1) + 1, ring.digest_room});
    uint32_t digested = 0;
    while (digested < most) {
        if (dropped(ring, k)) return false;
        const uint32_t count = uint32_t(std::min<uint64_t>(kMd4Lanes, most - digested));
        const uint8_t* windows[kMd4Lanes];
        for (uint32_t i = 0; i < count; ++i) windows[i] = at + slot.hits[digested + i].offset;
        md4_digest_many(windows, count, size, slot.digests.get() + digested);
        digested += count;
    }
    out.digest_count = digested;
    return true;
}

enum class Computed { ready, abandoned, failed };

// Computes the sums of segment `k`.  Never throws: nothing may leave a
// worker's thread.
Computed compute_segment(SegmentRing& ring, uint64_t k) noexcept {
    try {
        return compute_sums(ring, k, ring.slots[size_t(k % ring.slots.size())]) ? Computed::ready
                                                                              : Computed::abandoned;
    } catch (...) {
        return Computed::failed;
    }
}

void work(SegmentRing* ring) noexcept {
    const size_t slots = ring->slots.size();
    for (;;) {
        uint64_t k;
        {
            std::unique_lock<std::mutex> hold(ring->lock);
            ring->work_waiting.wait(hold, [ring] {
                return ring->stopping || (ring->sums_wanted && ring->claimed < ring->published);
            });
            if (ring->stopping) return;
            k = ring->claimed++;
            if (k < ring->walked) continue;  // the scan is past it
            ring->computing[size_t(k % slots)] = 1;
        }
        const Computed computed = compute_segment(*ring, k);
        {
            const std::lock_guard<std::mutex> hold(ring->lock);
            ring->computing[size_t(k % slots)] = 0;
            if (computed == Computed::ready) ring->ready[size_t(k % slots)].store(true, std::memory_order_release);
            if (computed == Computed::failed) ring->failed = true;
        }
        ring->work_done.notify_one();
    }
}

// Up to `want` bytes of the target, first what is left of its first
// stretch, then from the file; `got` < want only at the target's end.
FileReadResult take_bytes(SegmentRing& ring, uint8_t* into, uint64_t want, uint64_t& got) {
    TargetStretches& target = *ring.target;
    got = 0;
    if (target.buffer) {
        got = std::min<uint64_t>(want, target.held - ring.consumed);
        std::memcpy(into, target.buffer.get() + ring.consumed, size_t(got));
        ring.consumed += got;
        if (ring.consumed == target.held) {
            target.buffer.reset();  // its bytes are all in segments now
            target.held = 0;
            target.capacity = 0;
        }
        if (got == want) return {};
    }
    // The first stretch, or a later read, ended short: so did the target.
    if (target.at_end) return {};
    uint64_t read = 0;
    const FileReadResult result = read_input(*target.file, into + got, want - got, read, target.control);
    if (result.status != FileReadStatus::ok) return result;
    if (!run_keeps_going(target.control)) return {FileReadStatus::interrupted, 0};
    target.total += read;
    got += read;
    target.at_end = got < want;
    return {};
}

// Reads the next segment into its slot, the bytes it shares with the one
// before copied from there, and hands it to the workers.  A read error is
// kept in the slot for the scan to meet there; only a stop ends it now.
FileReadResult read_segment(SegmentRing& ring) {
    const uint64_t k = ring.read_count;
    const size_t slots = ring.slots.size();
    SegmentSlot& slot = ring.slots[size_t(k % slots)];
    if (!slot.bytes) {
        const uint64_t positions = ring.new_bytes + ring.ahead;  // the last segment's at most
        slot.bytes.reset(new uint8_t[size_t(ring.look_back + positions)]);
        slot.hits.reset(new SegmentHit[size_t(ring.hit_room)]);
        slot.digests.reset(new BlockDigest[size_t(ring.digest_room)]);
        slot.candidates.reset(new uint64_t[size_t((positions + 63) / 64)]);
        if (ring.own.wanted) slot.own_candidates.reset(new uint64_t[size_t((positions + 63) / 64)]);
    }
    Segment& segment = slot.segment;
    uint64_t first = 0;
    size_t held = 0;
    segment.base = 0;
    // No worker is in this slot (next_segment made sure): it is the reader's.
    ring.ready[size_t(k % slots)].store(false, std::memory_order_relaxed);
    if (k > 0) {
        const Segment& before = ring.slots[size_t((k - 1) % slots)].segment;
        first = before.sums.end;  // the segment before is never the last
        segment.base = first - std::min(first, ring.look_back);
        held = size_t(before.end - segment.base);
        std::memcpy(slot.bytes.get(), before.bytes + (segment.base - before.base), held);
    }
    const uint64_t want = first + ring.new_bytes + ring.ahead - (segment.base + held);
    uint64_t got = 0;
    slot.read = take_bytes(ring, slot.bytes.get() + held, want, got);
    ++ring.read_count;
    if (slot.read.status != FileReadStatus::ok) {
        ring.read_over = true;
        if (slot.read.status == FileReadStatus::interrupted) return slot.read;
        return {};
    }
    segment.bytes = slot.bytes.get();
    segment.number = k;
    segment.sums.ready = &ring.ready[size_t(k % slots)];
    segment.sums.hits = slot.hits.get();
    segment.sums.digests = slot.digests.get();
    segment.sums.candidates = slot.candidates.get();
    segment.sums.own_candidates = slot.own_candidates.get();
    segment.sums.own_computed = false;
    segment.end = segment.base + held + got;
    segment.complete = got < want;
    segment.sums.first = first;
    if (!segment.complete) {
        segment.sums.end = first + ring.new_bytes;
        segment.sums.own_end = segment.sums.end;
    } else {
        // As the scan of a complete stretch has it: the last window of
        // BlockSize ends at the target's end (a window of 0 bytes stops
        // one byte before it), and so does the last of the own window.
        const uint64_t step = std::max<uint32_t>(ring.size, 1);
        segment.sums.end = segment.end >= step ? std::max(first, segment.end - step + 1) : first;
        const uint64_t own = ring.own.size;
        segment.sums.own_end = segment.end >= own ? std::max(first, segment.end - own + 1) : first;
        ring.read_over = true;
    }
    {
        const std::lock_guard<std::mutex> hold(ring.lock);
        ring.published = k + 1;
    }
    ring.work_waiting.notify_one();
    // A worker that cannot be started is done without: the calling thread
    // sums whatever no worker took.
    if (ring.workers.size() < ring.most_workers) {
        try {
            ring.workers.emplace_back(work, &ring);
        } catch (const std::system_error&) {
            ring.most_workers = 0;
        }
    }
    return {};
}

}  // namespace

SegmentRing::~SegmentRing() {
    leaving.store(true, std::memory_order_relaxed);
    {
        const std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    work_waiting.notify_all();
    for (std::thread& worker : workers) worker.join();
}

void start_segment_ring(SegmentRing& ring, TargetStretches& target, const BlockSignature& signature,
                        const WeakSumIndex& index, unsigned threads, uint64_t look_back, const OwnWindow& own) {
    ring.target = &target;
    // A window of 0 bytes is taken at position 0 alone, never in a run.
    ring.own = own;
    ring.own.wanted = own.wanted && own.size > 0;
    ring.own_wanted.store(ring.own.wanted, std::memory_order_relaxed);
    ring.index = &index;
    ring.size = signature.block_size;
    ring.look_back = look_back;
    ring.new_bytes = std::min<uint64_t>(std::max<uint64_t>(target.segment_bytes, 1), uint64_t(1) << 30);
    // Every window starting among the new bytes, of either size, with the
    // byte after it for the roll: then the scan leaves a segment only at
    // or past its end, and the next one holds the look-back before that.
    ring.ahead = uint64_t(std::max<uint32_t>(std::max<uint32_t>(signature.block_size, signature.last_block_size), 1)) + 1;
    ring.most_workers = threads;
    ring.hit_room = ring.new_bytes + ring.ahead;
    ring.digest_room = (ring.new_bytes + ring.ahead) / kDigestShare + 1;
    // Slots get their memory, and workers start, as segments come: a short
    // target costs what it needs, whatever the thread count.
    const size_t slots = size_t(threads) + 2;
    ring.slots.resize(slots);
    ring.ready.reset(new std::atomic<bool>[slots]);
    for (size_t i = 0; i < slots; ++i) ring.ready[i].store(false, std::memory_order_relaxed);
    ring.computing.assign(slots, 0);
}

FileReadResult next_segment(SegmentRing& ring, const Segment*& segment) {
    const RunControl* control = ring.target->control;
    const size_t slots = ring.slots.size();
    for (;;) {
        const uint64_t k = ring.walked.load(std::memory_order_relaxed);
        const SegmentSlot& head = ring.slots[size_t(k % slots)];
        const bool have_head = k < ring.read_count;
        if (have_head && head.read.status != FileReadStatus::ok) return head.read;
        if (have_head && ring.ready[size_t(k % slots)].load(std::memory_order_acquire)) {
            segment = &head.segment;
            return {};
        }
        bool can_read;
        {
            const std::lock_guard<std::mutex> hold(ring.lock);
            if (ring.failed) return {FileReadStatus::out_of_memory, 0};
            can_read = !ring.read_over && ring.read_count < k + slots &&
                       !ring.computing[size_t(ring.read_count % slots)];
        }
        if (can_read) {
            const FileReadResult read = read_segment(ring);
            if (read.status != FileReadStatus::ok) return read;
            continue;
        }
        // Read ahead as far as it goes: the head is walked now, its sums
        // ready or not.
        if (have_head) {
            segment = &head.segment;
            return {};
        }
        if (ring.read_over) {
            segment = nullptr;  // past the last segment: the scan ended there
            return {};
        }
        // The head's slot still has a worker on a segment walked past.
        {
            std::unique_lock<std::mutex> hold(ring.lock);
            if (ring.computing[size_t(ring.read_count % slots)]) ring.work_done.wait_for(hold, kWaitSlice);
        }
        if (!run_keeps_going(control)) return {FileReadStatus::interrupted, 0};
    }
}

void release_segment(SegmentRing& ring, bool used_sums) {
    const std::lock_guard<std::mutex> hold(ring.lock);
    ring.walked.fetch_add(1, std::memory_order_relaxed);
    ring.sums_wanted = used_sums;  // if it turns true, segment_sums has woken the workers
}

SumsState segment_sums(SegmentRing& ring, const Segment& segment) {
    const uint64_t k = segment.number;
    const size_t slot = size_t(k % ring.slots.size());
    if (ring.ready[slot].load(std::memory_order_acquire)) return SumsState::ready;
    const std::lock_guard<std::mutex> hold(ring.lock);
    if (!ring.sums_wanted) {
        ring.sums_wanted = true;
        ring.work_waiting.notify_all();
    }
    if (ring.ready[slot].load(std::memory_order_acquire)) return SumsState::ready;
    if (ring.workers.empty()) {
        // No worker could be started: the calling thread sums them all.
        ring.claimed = std::max(ring.claimed, k + 1);
        return SumsState::never;
    }
    // Taken by a worker that gave up on it (its hits did not fit) or failed.
    if (ring.claimed > k && !ring.computing[slot]) return SumsState::never;
    return SumsState::not_yet;
}

namespace {

// Whether the walk's segment has its sums ready for a run from `first` to
// `last_fit`, which must be the segment's last position `end` - 1.
bool segment_ready(SegmentWalk& walk, uint64_t first, uint64_t last_fit, uint64_t end, uint64_t& work) {
    const SegmentSums& ready = walk.segment->sums;
    walk.used_sums = true;
    if (first < ready.first || last_fit + 1 != end || walk.sum_here) return false;
    const SumsState state = segment_sums(*walk.ring, *walk.segment);
    if (state == SumsState::never) walk.sum_here = true;
    if (state != SumsState::ready) return false;
    work += (last_fit - first) / 16 + 1;
    return true;
}

}  // namespace

bool segment_run_sums(SegmentWalk& walk, uint64_t first, uint64_t last_fit, uint64_t& work, RunSums& run) {
    if (walk.segment == nullptr) return false;
    const SegmentSums& ready = walk.segment->sums;
    if (!segment_ready(walk, first, last_fit, ready.end, work)) return false;
    const SegmentHit* end = ready.hits + ready.hit_count;
    const uint32_t from = uint32_t(first - ready.first);
    const SegmentHit* next = std::lower_bound(ready.hits, end, from,
                                              [](const SegmentHit& hit, uint32_t offset) { return hit.offset < offset; });
    run = {nullptr, ready.candidates, ready.first, uint32_t(ready.end - ready.first), &ready.last_sums,
           next, end, ready.hits, ready.digests, ready.digest_count};
    return true;
}

bool segment_own_sums(SegmentWalk& walk, uint64_t first, uint64_t last_fit, uint64_t& work, RunSums& run) {
    if (walk.segment == nullptr || !walk.ring->own.wanted) return false;
    const SegmentSums& ready = walk.segment->sums;
    if (!segment_ready(walk, first, last_fit, ready.own_end, work) || !ready.own_computed) return false;
    run = {nullptr, ready.own_candidates, ready.first, uint32_t(ready.own_end - ready.first), &ready.own_last_sums,
           nullptr, nullptr, nullptr, nullptr, 0};
    return true;
}

void own_window_found(SegmentWalk& walk) {
    if (walk.ring != nullptr) walk.ring->own_wanted.store(false, std::memory_order_relaxed);
}
