#include "match/scan_segments.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>

#include "match/scan_parts.h"
#include "match/slide_scan.h"
#include "checksum/md4_multi.h"
#include "match/window_sums.h"

namespace {

using scan_parts::lowest_set_bit;

// How long the calling thread waits for a worker before it asks the
// control again: a signal is heard within about that.
constexpr auto kWaitSlice = std::chrono::milliseconds(1);

// Segments read ahead of the walk while workers align windows (next_segment).
constexpr uint64_t kAlignedAhead = 4;

// The answers of the second filter and the index for the weak sums met
// lately, a worker's for the whole call (they do not change).  A target
// that repeats (zeros, a crafted signature listing every phase's sum)
// asks about the same sums at every position, a period's worth of them;
// direct-mapped on the sum, 2^14 of them keep most of a period of 4096
// (with 2^11 the lookups missed at most positions there, and cost a
// worker more than the sums).
struct IndexedMemo {
    static constexpr uint32_t kSlots = 16384;
    uint32_t weak[kSlots];
    uint8_t state[kSlots];  // 0 unknown, 1 not indexed, 2 indexed
};

inline bool indexed(const WeakSumIndex& index, IndexedMemo& memo, uint32_t w) {
    const uint32_t slot = weak_hash_mix(w) >> 18;  // 2^14 slots
    if (memo.state[slot] != 0 && memo.weak[slot] == w) return memo.state[slot] == 2;
    uint64_t work = 0;  // a worker's lookups count against no control
    const bool found = index_lookup_past_first(index, w, work) != nullptr;
    memo.weak[slot] = w;
    memo.state[slot] = found ? 2 : 1;
    return found;
}

// Of the candidate bits of `count` windows from weak[0] on, keeps those
// whose sum the second filter lets through and the index holds (the only
// windows that can match, whatever the scan's state), and lists them after
// hits[0, hit_count), `origin` the offset of weak[0].  False when they
// would pass `room`.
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

// Who computes a segment: a worker, which asks no control (`control`
// null), or the calling thread where it would wait for one (next_segment),
// which asks its control between steps as the walk does and remembers a
// stop.
struct CallingThread {
    const RunControl* control = nullptr;
    bool stopped = false;
};

// Whether segment `k` is to be dropped: the scan is past it or over, or,
// computed by the calling thread, its control said stop.
bool dropped(const SegmentRing& ring, uint64_t k, CallingThread& calling) {
    if (ring.walked.load(std::memory_order_relaxed) > k || ring.leaving.load(std::memory_order_relaxed)) return true;
    if (calling.control != nullptr && !calling.stopped && !run_keeps_going(calling.control)) calling.stopped = true;
    return calling.stopped;
}

// The sums of one kind's windows in segment `k`: what the scan's runs would
// compute, from sums made from scratch at the segment's first position (a
// weak sum depends only on the window's bytes), `weak` a run's room for
// them.  The full kind's candidates are listed as hits too.  False when
// left unfinished because the scan walked past the segment meanwhile (after
// a match it needs no sums), which frees the slot for reading sooner, or
// because the scan is over (a stopped call waits for no segment to be
// finished).  The list has room for a hit at every position, so it always
// fits.
bool compute_kind(const SegmentRing& ring, uint64_t k, SegmentSlot& slot, int kind, uint32_t* weak,
                  IndexedMemo& memo, CallingThread& calling) {
    SegmentSums& out = slot.segment.sums;
    KindSums& kind_out = out.kinds[kind];
    const WindowKind& window = ring.kinds.kind[kind];
    if (!window.wanted || !ring.still_wanted[kind].load(std::memory_order_relaxed)) return true;
    const uint64_t n = kind_out.end - out.first;
    if (n == 0) return kind_out.computed = true;
    const uint32_t size = window.size;
    const uint8_t* at = slot.segment.bytes + (out.first - slot.segment.base);
    const bool filtered = window.test == KindTest::index_filter;
    uint32_t hit_count = 0;
    ExactWeakSums sums = weak_sum_exact(at, size);
    for (uint64_t offset = 0; offset < n; offset += kRunPositions) {
        if (dropped(ring, k, calling)) return false;
        const uint32_t count = uint32_t(std::min<uint64_t>(kRunPositions, n - offset));
        // Runs start at multiples of kRunPositions, whole words of bits.
        uint64_t* const bits = slot.candidates[kind].get() + offset / 64;
        if (!filtered) {
            window_sums_equal(at + offset, count, size, window.weak, sums, bits);
        } else {
            window_sums(at + offset, count, size, *ring.index, sums, weak, bits);
            if (!collect_hits(*ring.index, weak, bits, count, uint32_t(offset), slot.hits.get(), hit_count,
                              uint32_t(ring.hit_room), memo))
                return false;
        }
        if (offset + count < n) weak_sum_exact_roll(at + offset + count - 1, size, sums);
    }
    if (filtered) out.hit_count = hit_count;
    kind_out.last_sums = sums;
    kind_out.computed = true;
    return true;
}

// ------------------------------------------------------------ shared digests

std::atomic<uint64_t> digested_by_workers{0};

constexpr uint32_t kFree = 0, kClaiming = 1, kPending = 2, kDone = 3;

inline uint32_t phase(uint32_t state) { return state & 3; }

// The identity's set, its states' page written to first: a read of a page
// of the fresh table no thread wrote yet maps the system's shared page of
// zeros, and the write of the claim that follows then replaces that
// mapping on every core that runs a thread of the call (on Linux a copy on
// write and a flush of every core's translations, by interrupts).  On a
// target of many hits that touches every page of the table, some 3000
// such flushes took half the time of a threaded scan of 12 MB (a tar of
// shared libraries, increasing order: twice one thread's time with two
// workers).  An exchange that adds nothing is a write, and the first
// access to the page then maps a page of its own, at once.
SharedDigestSet& shared_set(const SharedDigests& shared, const scan_parts::WindowIdentity& identity) {
    SharedDigestSet& set = shared.sets()[size_t((identity.h2 ^ (identity.h1 >> 17)) & shared.set_mask)];
    set.state[0].fetch_add(0, std::memory_order_relaxed);
    return set;
}

enum class Found { absent, pending, done };

// Looks for the identity's way in `set`: done, with `digest` set; pending,
// when `wait` is false (else it waits until done); or absent.  A way being
// claimed is waited for: its key is a few stores away.
Found find_shared(SharedDigestSet& set, const scan_parts::WindowIdentity& identity, bool wait, BlockDigest* digest) {
    for (uint32_t way = 0; way < kSharedWays; ++way) {
        for (;;) {
            const uint32_t state = set.state[way].load(std::memory_order_acquire);
            if (phase(state) == kFree) break;
            if (phase(state) == kClaiming) {
                std::this_thread::yield();
                continue;
            }
            const uint64_t h1 = set.h1[way].load(std::memory_order_relaxed);
            const uint64_t h2 = set.h2[way].load(std::memory_order_relaxed);
            uint64_t low = 0, high = 0;
            if (phase(state) == kDone) {
                low = set.low[way].load(std::memory_order_relaxed);
                high = set.high[way].load(std::memory_order_relaxed);
            }
            std::atomic_thread_fence(std::memory_order_acquire);
            const uint32_t again = set.state[way].load(std::memory_order_relaxed);
            if (again >> 2 != state >> 2) continue;  // claimed again meanwhile: read anew
            if (h1 != identity.h1 || h2 != identity.h2) break;
            if (phase(again) == kPending) {
                if (!wait) return Found::pending;
                std::this_thread::yield();
                continue;
            }
            if (phase(state) != kDone) continue;  // done since: read the digest
            if (digest != nullptr) {
                std::memcpy(digest->bytes, &low, 8);
                std::memcpy(digest->bytes + 8, &high, 8);
            }
            return Found::done;
        }
    }
    return Found::absent;
}

// A way claimed for a window: where its digest goes once made.
using Claim = SharedClaim;

// Whether a window of weak sum `weak` and digest `digest` is no block:
// none of its weak sum's blocks has that digest, so it matches in no state
// of either scan (both take a match only from a block of the window's weak
// sum and digest, among those the index holds).
// `kept`, when not null, is the digest kept with the segment, and is told
// where the index has it (SegmentDigest).
bool matches_no_block(const WeakSumIndex& index, uint32_t weak, const BlockDigest& digest,
                      SegmentDigest* kept = nullptr) {
    const IndexedSum* sum = index_find_sum(index, weak);
    uint32_t block = 0, entry = 0;
    const bool found = sum != nullptr && index_find_block(index, *sum, digest, 0, block, entry);
    if (kept != nullptr) {
        kept->sum = sum != nullptr ? uint32_t(sum - index.sums.data()) : kNoEntry;
        kept->entry = found ? entry : kNoEntry;
        kept->entries_end = sum != nullptr ? sum->first + sum->count : 0;
    }
    return sum != nullptr && !found;
}

// Claims a way for the identity, of a window of segment `k`, unless it is
// there already (done or pending) or every way is taken by claims or by
// windows of segments the walk has not left (`walked` the segments it
// left).  Of the ways it may give up, one chosen by `victim`.
bool claim_shared(const SharedDigests& shared, const scan_parts::WindowIdentity& identity, uint64_t k,
                  uint64_t walked, uint64_t& victim, Claim& claim) {
    SharedDigestSet& set = shared_set(shared, identity);
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (find_shared(set, identity, false, nullptr) != Found::absent) return false;
        uint32_t way = kSharedWays;
        uint32_t passed[kSharedWays];
        uint32_t passed_count = 0;
        for (uint32_t w = 0; w < kSharedWays && way == kSharedWays; ++w) {
            const uint32_t p = phase(set.state[w].load(std::memory_order_relaxed));
            if (p == kFree) way = w;
            else if (p == kDone && set.segment[w].load(std::memory_order_relaxed) < walked) passed[passed_count++] = w;
        }
        if (way == kSharedWays) {
            if (passed_count == 0) return false;  // the walk digests this one
            victim ^= victim << 13, victim ^= victim >> 7, victim ^= victim << 17;
            way = passed[victim % passed_count];
        }
        uint32_t state = set.state[way].load(std::memory_order_relaxed);
        if (phase(state) != kFree && phase(state) != kDone) continue;
        const uint32_t version = (state >> 2) + 1;
        if (!set.state[way].compare_exchange_strong(state, version << 2 | kClaiming, std::memory_order_acq_rel,
                                                    std::memory_order_relaxed))
            continue;  // another worker's claim: look again, it may be this window's
        // No store below may be seen before the claim (a reader would take
        // a key of this version under the state of the one before).
        std::atomic_thread_fence(std::memory_order_release);
        set.h1[way].store(identity.h1, std::memory_order_relaxed);
        set.h2[way].store(identity.h2, std::memory_order_relaxed);
        set.segment[way].store(k, std::memory_order_relaxed);
        set.state[way].store(version << 2 | kPending, std::memory_order_release);
        claim = {&set, way, version};
        return true;
    }
    return false;
}

void publish_shared(const Claim& claim, const BlockDigest& digest) {
    uint64_t low, high;
    std::memcpy(&low, digest.bytes, 8);
    std::memcpy(&high, digest.bytes + 8, 8);
    claim.set->low[claim.way].store(low, std::memory_order_relaxed);
    claim.set->high[claim.way].store(high, std::memory_order_relaxed);
    claim.set->state[claim.way].store(claim.version << 2 | kDone, std::memory_order_release);
}

// The windows a worker has claimed and not yet digested: at most a batch
// of side-by-side lanes, digested before the worker does anything else
// that might wait or stop.
// Each digest goes to the segment's own list too, where `kept` names its
// entry (null: the list was full).
struct ClaimBatch {
    const uint8_t* windows[kMd4Lanes];
    Claim claims[kMd4Lanes];
    SegmentDigest* kept[kMd4Lanes];
    uint32_t hit[kMd4Lanes];  // of the segment's hits, whose `fails` byte the digest sets
    uint32_t count = 0;
    bool by_worker = true;  // false for the calling thread's: not counted as a worker's

    void digest(uint32_t size, const WeakSumIndex& index, const SegmentHit* hits, uint8_t* fails) {
        if (count == 0) return;
        BlockDigest digests[kMd4Lanes];
        md4_digest_many(windows, count, size, digests);
        for (uint32_t i = 0; i < count; ++i) {
            if (claims[i].set != nullptr) publish_shared(claims[i], digests[i]);
            if (kept[i] != nullptr) kept[i]->digest = digests[i];
            fails[hit[i]] = matches_no_block(index, hits[hit[i]].weak, digests[i], kept[i]);
        }
        scan_parts::count_windows_digested(count);
        if (by_worker) digested_by_workers.fetch_add(count, std::memory_order_relaxed);
        count = 0;
    }
};

// Repeats inside one segment, found without identities: the last hit of
// each weak-sum slot, and a run of bytes equal to those `period` back.
// A hit whose window lies inside such a run has the bytes of the hit a
// period back (so its weak sum: a hit too, already handed to the table),
// and needs nothing more.  Direct-mapped, 2^12 slots: a slot lost to
// another sum only sends a hit to the table, which knows its window.
struct SegmentRepeats {
    static constexpr uint32_t kSlots = 4096;
    uint32_t weak[kSlots];
    uint32_t offset_plus_one[kSlots];  // 0: none
    uint32_t period = 0;
    uint64_t run_start = 0, run_end = 0;  // from the segment's first position
    bool broken = false;
};

// Whether the window of `size` bytes at offset `o` of `at` repeats the one
// `repeats.period` back, extending the run of equal bytes up to `limit`.
bool in_run(SegmentRepeats& repeats, const uint8_t* at, uint32_t size, uint64_t o, uint64_t limit) {
    if (repeats.period == 0 || o < repeats.run_start) return false;
    if (o + size <= repeats.run_end) return true;
    if (repeats.run_end < o) {
        repeats.run_start = repeats.run_end = o;
        repeats.broken = false;
    } else if (repeats.broken) {
        return false;
    }
    uint64_t i = repeats.run_end;
    const uint64_t d = repeats.period;
    while (i + 8 <= limit) {
        uint64_t x, y;
        std::memcpy(&x, at + i, 8);
        std::memcpy(&y, at + i - d, 8);
        if (x != y) break;
        i += 8;
    }
    while (i < limit && at[i] == at[i - d]) ++i;
    repeats.broken = i < limit;
    repeats.run_end = i;
    return o + size <= repeats.run_end;
}

// Digests the full kind's hits of segment `k`, each window whose bytes no
// hit before (in this segment or another, by any worker) had, side by
// side, into the shared table.  The digests made, and those found done in
// the table, are kept with the segment too, as room allows, in hit order
// (SegmentDigest).  And it marks the hits known to fail: those whose digest
// it made or found done.  False when left unfinished, as compute_kind;
// every claim is digested first.
bool digest_hits(SegmentRing& ring, uint64_t k, SegmentSlot& slot, SegmentRepeats& repeats, CallingThread& calling) {
    const SharedDigests& shared = ring.digests;
    SegmentSums& sums = slot.segment.sums;
    sums.digest_count = 0;
    const uint32_t size = ring.kinds.kind[kFullKind].size;
    uint8_t* const fails = slot.fails.get();
    std::memset(fails, 0, sums.hit_count);
    if (shared.sets() == nullptr || size == 0 || sums.hit_count == 0) return true;
    const WeakSumIndex& index = *ring.index;
    const Segment& segment = slot.segment;
    const uint8_t* at = segment.bytes + (sums.first - segment.base);
    const uint64_t limit = segment.end - sums.first;
    std::memset(repeats.offset_plus_one, 0, sizeof repeats.offset_plus_one);
    repeats.period = 0;
    repeats.run_start = repeats.run_end = 0;
    // A worker's own rolling state over the walk's bases.
    scan_parts::FailedWindows identities;
    scan_parts::copy_identity_bases(shared.identities, identities);
    const scan_parts::Stretch stretch{segment.bytes, segment.base, segment.end, segment.complete};
    scan_parts::Budget budget;  // a worker's work counts against no control
    uint64_t victim = (k + 1) * 0x9e3779b97f4a7c15ull;
    ClaimBatch batch;
    batch.by_worker = calling.control == nullptr;
    for (uint32_t i = 0; i < sums.hit_count; ++i) {
        if (i % 64 == 0 && dropped(ring, k, calling)) {
            batch.digest(size, index, sums.hits, fails);
            return false;
        }
        const SegmentHit& hit = sums.hits[i];
        const uint64_t o = hit.offset;
        // A window inside a run of bytes equal to those a period back is
        // the hit's there: nothing more to digest.  Its `fails` stays zero
        // (the walk's own repeats pass it by, or its identity finds the
        // digest).
        if (in_run(repeats, at, size, o, limit)) continue;
        const uint32_t slot_of = weak_hash_mix(hit.weak) >> 20;  // 2^12 slots
        const uint32_t earlier = repeats.weak[slot_of] == hit.weak ? repeats.offset_plus_one[slot_of] : 0;
        repeats.weak[slot_of] = hit.weak;
        repeats.offset_plus_one[slot_of] = uint32_t(o) + 1;
        if (earlier != 0 && uint32_t(o) + 1 - earlier != repeats.period) {
            repeats.period = uint32_t(o) + 1 - earlier;
            repeats.run_start = repeats.run_end = o;
            repeats.broken = false;
            if (in_run(repeats, at, size, o, limit)) continue;
        }
        // Blocks the walk can no longer match: it passes the hit by (the
        // bound only rises, and the walk comes to the hit later).
        const uint32_t behind = ring.blocks_behind.load(std::memory_order_relaxed);
        if (behind != 0) {
            const IndexedSum* const ahead = index_find_sum(index, hit.weak);
            if (ahead == nullptr || ahead->last_block < behind) continue;
        }
        SegmentDigest* const kept = sums.digest_count < kSegmentDigests ? &slot.digests[sums.digest_count] : nullptr;
        const IndexedSum* const sum = kept != nullptr && ring.sums_seen ? index_find_sum(index, hit.weak) : nullptr;
        if (sum != nullptr) {
            const size_t s = size_t(sum - index.sums.data());
            const uint64_t bit = uint64_t(1) << (s % 64);
            if ((ring.sums_seen[s / 64].fetch_or(bit, std::memory_order_relaxed) & bit) == 0) {
                // The first hit of its weak sum: digested, kept, no identity.
                kept->offset = uint32_t(o);
                ++sums.digest_count;
                batch.windows[batch.count] = at + o;
                batch.kept[batch.count] = kept;
                batch.hit[batch.count] = i;
                batch.claims[batch.count++] = Claim{};
                if (batch.count == kMd4Lanes) batch.digest(size, index, sums.hits, fails);
                continue;
            }
        }
        const scan_parts::WindowIdentity identity =
            scan_parts::window_identity(identities, stretch, sums.first + o, budget);
        Claim claim;
        if (!claim_shared(shared, identity, k, ring.walked.load(std::memory_order_relaxed), victim, claim)) {
            // Made by another hit's worker, or being made, or no way to be
            // had: kept, and its finding marked, when done; never waited for.
            BlockDigest digest;
            if (find_shared(shared_set(shared, identity), identity, false, &digest) == Found::done) {
                fails[i] = matches_no_block(index, hit.weak, digest, kept);
                if (kept != nullptr) {
                    kept->offset = uint32_t(o);
                    kept->digest = digest;
                    ++sums.digest_count;
                }
            }
            continue;
        }
        if (kept != nullptr) {
            kept->offset = uint32_t(o);
            ++sums.digest_count;
        }
        batch.windows[batch.count] = at + o;
        batch.kept[batch.count] = kept;
        batch.claims[batch.count] = claim;
        batch.hit[batch.count++] = i;
        if (batch.count == kMd4Lanes) batch.digest(size, index, sums.hits, fails);
    }
    batch.digest(size, index, sums.hits, fails);
    return true;
}

}  // namespace

// What a worker keeps from one segment to the next (the calling thread has
// one too, for the segments it computes: SegmentRing::helper).
struct WorkerState {
    IndexedMemo memo;
    SegmentRepeats repeats;
    CallingThread calling;
    // Both tables written before any is read: a page of a new thread's
    // stack read first is mapped to the shared zero page, and the write
    // after it copies the page and flushes the TLB of every thread of the
    // process (on a matching target in any order, 15 threads, those
    // flushes, one a page of the repeats' weak sums, took about as much of
    // the workers' time as their digests).  The weak sums' slots are
    // compared before an offset says whether they hold one, so they start
    // as 0 too, never unset.
    WorkerState() {
        std::memset(memo.state, 0, sizeof memo.state);
        std::memset(repeats.weak, 0, sizeof repeats.weak);
    }
};

namespace {

// The sums of segment `k`'s windows, every kind wanted, and the digests of
// the full kind's hits.
bool compute_sums(SegmentRing& ring, uint64_t k, SegmentSlot& slot, WorkerState& worker) {
    SegmentSums& out = slot.segment.sums;
    uint32_t weak[kRunPositions];
    out.hit_count = 0;
    out.digest_count = 0;
    for (int kind = kKinds - 1; kind >= 0; --kind)
        if (!compute_kind(ring, k, slot, kind, weak, worker.memo, worker.calling)) return false;
    return digest_hits(ring, k, slot, worker.repeats, worker.calling);
}

// The aligned windows of segment `k` (AlignedWindows), at the phase of the
// walk's last match: those starting among its new bytes and held whole.
// False when left unfinished, as compute_kind.
bool compute_aligned(SegmentRing& ring, uint64_t k, SegmentSlot& slot, CallingThread& calling) {
    SegmentSums& sums = slot.segment.sums;
    AlignedWindows& out = sums.aligned;
    const uint32_t size = ring.kinds.kind[kFullKind].size;
    out.windows = slot.aligned.get();
    out.count = 0;
    if (size == 0) return true;
    const uint64_t phase = ring.last_match.load(std::memory_order_relaxed) % size;
    out.first = sums.first + (phase + size - sums.first % size) % size;
    const Segment& segment = slot.segment;
    uint32_t count = 0;
    for (uint64_t q = out.first; q < sums.new_end && q + size <= segment.end; q += size) ++count;
    AlignedWindow* const windows = slot.aligned.get();
    for (uint32_t m = 0; m < count; m += kMd4Lanes) {
        if (dropped(ring, k, calling)) return false;
        const uint32_t n = std::min<uint32_t>(kMd4Lanes, count - m);
        const uint8_t* at[kMd4Lanes];
        BlockDigest digests[kMd4Lanes];
        for (uint32_t i = 0; i < n; ++i) {
            at[i] = segment.bytes + (out.first + uint64_t(m + i) * size - segment.base);
            windows[m + i].sums = weak_sum_exact(at[i], size);
        }
        md4_digest_many(at, n, size, digests);
        for (uint32_t i = 0; i < n; ++i) windows[m + i].digest = digests[i];
        scan_parts::count_windows_digested(n);
        if (calling.control == nullptr) digested_by_workers.fetch_add(n, std::memory_order_relaxed);
    }
    out.count = count;
    return true;
}

enum class Computed { ready, abandoned, failed };

// Computes the sums of segment `k`, or its aligned windows.  Never throws:
// nothing may leave a worker's thread.
Computed compute_segment(SegmentRing& ring, uint64_t k, WorkerState& worker, bool aligning) noexcept {
    try {
        SegmentSlot& slot = ring.slots[size_t(k % ring.slots.size())];
        const bool done =
            aligning ? compute_aligned(ring, k, slot, worker.calling) : compute_sums(ring, k, slot, worker);
        return done ? Computed::ready : Computed::abandoned;
    } catch (...) {
        return Computed::failed;
    }
}

// With the lock held and a segment published that nobody took: takes the
// next one, in order, and computes it with the lock let go, sums or
// aligned windows as the scan wants them now.  False when the scan is past
// it (nothing computed).
bool compute_next(SegmentRing& ring, std::unique_lock<std::mutex>& hold, WorkerState& worker) {
    const size_t slots = ring.slots.size();
    const uint64_t k = ring.claimed++;
    if (k < ring.walked) return false;
    const bool aligning = !ring.sums_wanted;
    ring.computing[size_t(k % slots)] = 1;
    ring.aligning[size_t(k % slots)] = aligning;
    hold.unlock();
    const Computed computed = compute_segment(ring, k, worker, aligning);
    hold.lock();
    ring.computing[size_t(k % slots)] = 0;
    if (computed == Computed::ready)
        (aligning ? ring.aligned_ready : ring.ready)[size_t(k % slots)].store(true, std::memory_order_release);
    if (computed == Computed::failed) ring.failed = true;
    return true;
}

void work(SegmentRing* ring) noexcept {
    WorkerState worker;
    std::unique_lock<std::mutex> hold(ring->lock);
    for (;;) {
        ring->work_waiting.wait(hold, [ring] { return ring->stopping || ring->claimed < ring->published; });
        if (ring->stopping) return;
        if (compute_next(*ring, hold, worker)) {
            hold.unlock();
            ring->work_done.notify_one();
            hold.lock();
        }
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
        slot.digests.reset(new SegmentDigest[kSegmentDigests]);
        slot.fails.reset(new uint8_t[size_t(ring.hit_room)]);
        slot.aligned.reset(new AlignedWindow[size_t(ring.aligned_room)]);
        for (int kind = 0; kind < kKinds; ++kind)
            if (ring.kinds.kind[kind].wanted) slot.candidates[kind].reset(new uint64_t[size_t((positions + 63) / 64)]);
    }
    Segment& segment = slot.segment;
    uint64_t first = ring.first;
    size_t held = 0;
    segment.base = first - std::min(first, ring.look_back);  // the target's bytes held start there
    // No worker is in this slot (next_segment made sure): it is the reader's.
    ring.ready[size_t(k % slots)].store(false, std::memory_order_relaxed);
    ring.aligned_ready[size_t(k % slots)].store(false, std::memory_order_relaxed);
    if (k > 0) {
        const Segment& before = ring.slots[size_t((k - 1) % slots)].segment;
        first = before.sums.new_end;  // the segment before is never the last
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
    segment.sums.fails = slot.fails.get();
    segment.sums.aligned = {&ring.aligned_ready[size_t(k % slots)], slot.aligned.get(), 0, 0};
    segment.end = segment.base + held + got;
    segment.complete = got < want;
    segment.sums.first = first;
    segment.sums.new_end = segment.complete ? segment.end : first + ring.new_bytes;
    for (int kind = 0; kind < kKinds; ++kind) {
        KindSums& sums = segment.sums.kinds[kind];
        sums.candidates = slot.candidates[kind].get();
        sums.computed = false;
        sums.end = first + ring.new_bytes;
        if (segment.complete) {
            // As the scan of a complete stretch has it: the last window ends
            // at the target's end (a window of 0 bytes stops one byte
            // before it).
            const uint64_t step = std::max<uint32_t>(ring.kinds.kind[kind].size, 1);
            sums.end = segment.end >= step ? std::max(first, segment.end - step + 1) : first;
        }
    }
    if (segment.complete) ring.read_over = true;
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
            count_worker_started();
        } catch (const std::system_error&) {
            ring.most_workers = 0;
        }
    }
    return {};
}

}  // namespace

SegmentRing::SegmentRing() = default;

SegmentRing::~SegmentRing() {
    leaving.store(true, std::memory_order_relaxed);
    {
        const std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    work_waiting.notify_all();
    for (std::thread& worker : workers) worker.join();
}

void start_segment_ring(SegmentRing& ring, TargetStretches& target, const WeakSumIndex& index, unsigned workers,
                        uint64_t look_back, const WindowKinds& kinds, scan_parts::FailedWindows& identities) {
    ring.target = &target;
    ring.kinds = kinds;
    // The full kind is summed from the start (until kind_found); a window
    // of 0 bytes of the other is taken at position 0 alone, never in a run.
    ring.kinds.kind[kFullKind].wanted = true;
    WindowKind& own = ring.kinds.kind[kOwnKind];
    own.wanted = own.wanted && own.size > 0;
    for (int kind = 0; kind < kKinds; ++kind)
        ring.still_wanted[kind].store(ring.kinds.kind[kind].wanted, std::memory_order_relaxed);
    ring.index = &index;
    ring.look_back = look_back;
    ring.first = target.base == 0 ? 0 : target.base + look_back;
    ring.new_bytes = std::min<uint64_t>(std::max<uint64_t>(target.segment_bytes, 1), uint64_t(1) << 30);
    // Every window starting among the new bytes, of either kind, with the
    // byte after it for the roll: the window of w bytes at new_end - 1 and
    // its roll need the bytes up to new_end - 1 + w, so w more than the new
    // bytes (a window of 0 bytes steps as one of 1).  Then the scan leaves a
    // segment only at or past its end, and the next one holds the look-back
    // before that.  A byte fewer, and no run would end at the segment's last
    // window: the scan would sum every run itself.
    ring.ahead = uint64_t(std::max<uint32_t>({kinds.kind[0].size, kinds.kind[1].size, 1}));
    ring.most_workers = workers;
    ring.hit_room = ring.new_bytes + ring.ahead;
    // The last segment's new bytes may run up to `ahead` past C (it takes
    // whatever the read brought), and `ahead` may pass BlockSize (a last
    // block claimed longer than the others): aligned windows start below
    // first + C + ahead, at most (C + ahead) / size + 1 of them.
    ring.aligned_room = (ring.new_bytes + ring.ahead) / std::max<uint32_t>(kinds.kind[kFullKind].size, 1) + 1;
    // About a way per two bytes of the target (a hit at every eighth
    // position fills half of them), at most kSharedSetsPerSlot sets a slot
    // (rounded up to a power of two).
    const uint64_t length = target.file->regular ? std::max(target.file->size, target.total) : UINT64_MAX;
    const size_t slots = std::max<size_t>(size_t(workers) + 2, kLeastSlots);
    const uint64_t most_sets = kSharedSetsPerSlot * uint64_t(slots);
    uint64_t sets = 256;
    while (sets < most_sets && sets * kSharedWays * 2 < length) sets *= 2;
    SharedDigests& shared = ring.digests;
    static_assert(std::is_trivially_default_constructible<SharedDigestSet>::value &&
                      std::is_trivially_destructible<SharedDigestSet>::value,
                  "zeroed memory is a table of free ways");
    if (!map_zeroed_pages(shared.memory, size_t(sets) * sizeof(SharedDigestSet))) throw std::bad_alloc();
    if (kinds.kept_by_position) {
        const size_t words = (index.sums.size() + 63) / 64;
        ring.sums_seen.reset(new std::atomic<uint64_t>[words]);
        for (size_t i = 0; i < words; ++i) ring.sums_seen[i].store(0, std::memory_order_relaxed);
    }
    shared.set_mask = sets - 1;
    if (identities.base1 == 0) scan_parts::draw_identity_bases(identities);
    scan_parts::copy_identity_bases(identities, shared.identities);
    // Slots get their memory, and workers start, as segments come: a short
    // target costs what it needs, whatever the thread count.
    ring.slots.resize(slots);
    ring.ready.reset(new std::atomic<bool>[slots]);
    ring.aligned_ready.reset(new std::atomic<bool>[slots]);
    for (size_t i = 0; i < slots; ++i) {
        ring.ready[i].store(false, std::memory_order_relaxed);
        ring.aligned_ready[i].store(false, std::memory_order_relaxed);
    }
    ring.computing.assign(slots, 0);
    ring.aligning.assign(slots, 0);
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
            // While workers align windows, a few segments ahead keep them
            // busy (a digest costs a worker less than the read costs this
            // thread), and the bytes in flight stay in the caches.
            const uint64_t ahead = ring.sums_wanted ? slots : std::min<uint64_t>(slots, kAlignedAhead);
            can_read = !ring.read_over && ring.read_count < k + ahead &&
                       !ring.computing[size_t(ring.read_count % slots)];
        }
        if (can_read) {
            const FileReadResult read = read_segment(ring);
            if (read.status != FileReadStatus::ok) return read;
            continue;
        }
        // Read ahead as far as it goes: the head is walked now, its sums
        // ready or not, unless a worker is computing them or its aligned
        // windows: then it is waited for.  Summing runs of it here beside
        // the worker would make the same sums twice, and the reads the
        // workers wait on would wait for them too: a matching target of
        // 35 MB in any order, 15 threads, had the walk sum one segment in
        // ten itself, half a millisecond each, while its worker finished.
        //
        // Beside few workers (kMostHelpedWorkers), while the scan wants
        // sums, this thread computes the next segment read that no worker
        // took, as a worker would, rather than wait: the walk otherwise
        // waited on them segment after segment, where the sums of every
        // position are most of a scan's work (any order, two threads: one
        // worker and a waiting walk took as long as one thread).  Not
        // aligned windows: a walk that takes them matches block after block
        // and was the slower already (increasing order, 32 MiB matching
        // throughout, 4 threads: 7.3 ms waiting, 8.1 computing).  Its
        // control is asked meanwhile, as the walk asks it.  Its tables are
        // made the first time.
        if (have_head) {
            std::unique_lock<std::mutex> hold(ring.lock);
            const size_t at = size_t(k % slots);
            if (!(ring.computing[at] && (ring.aligning[at] || ring.sums_wanted))) {
                segment = &head.segment;
                return {};
            }
            if (ring.most_workers <= kMostHelpedWorkers && ring.sums_wanted && ring.claimed < ring.published &&
                !ring.stopping) {
                if (!ring.helper) {
                    ring.helper.reset(new WorkerState);
                    ring.helper->calling.control = control;
                }
                compute_next(ring, hold, *ring.helper);
                if (ring.helper->calling.stopped) return {FileReadStatus::interrupted, 0};
                continue;  // a worker's failure is met at the top
            }
            ring.work_done.wait_for(hold, kWaitSlice);
            hold.unlock();
            if (!run_keeps_going(control)) return {FileReadStatus::interrupted, 0};
            continue;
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

RunSums RunSums::from_segment(const SegmentSums& sums, int kind, uint64_t from) {
    const KindSums& of_kind = sums.kinds[kind];
    RunSums run;
    run.candidates = of_kind.candidates;
    run.origin = sums.first;
    run.count = uint32_t(of_kind.end - sums.first);
    run.last_sums = &of_kind.last_sums;
    if (kind != kFullKind) return run;
    const SegmentHit* end = sums.hits + sums.hit_count;
    const uint32_t offset = uint32_t(from - sums.first);
    run.hits = std::lower_bound(sums.hits, end, offset,
                                [](const SegmentHit& hit, uint32_t at) { return hit.offset < at; });
    run.hits_end = end;
    const SegmentDigest* digests_end = sums.digests + sums.digest_count;
    run.digests = std::lower_bound(sums.digests, digests_end, offset,
                                   [](const SegmentDigest& kept, uint32_t at) { return kept.offset < at; });
    run.digests_end = digests_end;
    run.hits_first = sums.hits;
    run.fails = sums.fails;
    return run;
}

bool segment_kind_sums(SegmentWalk& walk, int kind, uint64_t first, uint64_t last_fit, uint64_t& work,
                       RunSums& run) {
    if (walk.segment == nullptr || !walk.ring->kinds.kind[kind].wanted) return false;
    const SegmentSums& sums = walk.segment->sums;
    if (!segment_ready(walk, first, last_fit, sums.kinds[kind].end, work) || !sums.kinds[kind].computed)
        return false;
    run = RunSums::from_segment(sums, kind, first);
    return true;
}

const AlignedWindow* aligned_window(const SegmentWalk& walk, uint64_t position) {
    if (walk.segment == nullptr) return nullptr;
    const AlignedWindows& aligned = walk.segment->sums.aligned;
    const uint32_t size = walk.ring->kinds.kind[kFullKind].size;
    if (size == 0 || !aligned.ready->load(std::memory_order_acquire) || position < aligned.first) return nullptr;
    const uint64_t m = (position - aligned.first) / size;
    if (position != aligned.first + m * size || m >= aligned.count) return nullptr;
    return &aligned.windows[m];
}

void kind_found(SegmentWalk& walk, int kind) {
    if (walk.ring != nullptr) walk.ring->still_wanted[kind].store(false, std::memory_order_relaxed);
}

bool shared_digest(SegmentWalk& walk, const scan_parts::WindowIdentity& identity, BlockDigest& digest,
                   SharedClaim& claim) {
    claim.set = nullptr;
    if (walk.ring == nullptr || walk.ring->digests.sets() == nullptr) return false;
    const SharedDigests& shared = walk.ring->digests;
    const Found found = find_shared(shared_set(shared, identity), identity, walk.open_claims == 0, &digest);
    if (found == Found::done) return true;
    if (found == Found::absent) {
        uint64_t victim = identity.h1 | 1;
        const uint64_t k = walk.segment->number;
        if (claim_shared(shared, identity, k, walk.ring->walked.load(std::memory_order_relaxed), victim, claim))
            ++walk.open_claims;
    }
    return false;
}

void publish_claim(SegmentWalk& walk, SharedClaim& claim, const BlockDigest& digest) {
    if (claim.set == nullptr) return;
    publish_shared(claim, digest);
    claim.set = nullptr;
    --walk.open_claims;
}

uint64_t scan_windows_digested_by_workers() { return digested_by_workers.load(std::memory_order_relaxed); }
