// The parts both scans are built of (slide_scan.cpp, the increasing order;
// any_order_scan.cpp, any order): the target bytes held, the work budget
// between questions to the control, the walk over a run's candidate bits,
// the detector of repeated windows, and the reading of the target's
// stretches.  Internal to src/match.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "checksum/md4.h"
#include "checksum/md4_multi.h"
#include "common/run_control.h"
#include "fileio/read_file.h"
#include "match/scan.h"

#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace scan_parts {

// Periods looked for through the weak-sum slots, at most; the streamed scan
// keeps this many bytes before the current position so that the bytes a
// period back are at hand.  Longer periods come from FailedWindows, where
// the stretch still holds the bytes a period back.
// One slot per period length keeps most of a period's entries alive until
// its next occurrence, and one live entry is enough to find the period.
constexpr uint32_t kMaxPeriod = 1024;
constexpr uint32_t kFailedSlots = 1024;
constexpr uint64_t kWorkBudget = uint64_t(1) << 18;

// Target bytes [base, end) in memory; `complete` when the target ends at end.
struct Stretch {
    const uint8_t* bytes = nullptr;  // bytes[0] is target byte `base`
    uint64_t base = 0;
    uint64_t end = 0;
    bool complete = false;

    const uint8_t* at(uint64_t offset) const { return bytes + (offset - base); }
};

// Work done since `control` was last asked, in units of about a byte of MD4
// (a position scanned, a lookup, a byte digested); asked again past
// kWorkBudget, which keeps the gap to a few milliseconds whatever the input.
struct Budget {
    const RunControl* control = nullptr;
    uint64_t work = 0;
    uint64_t spent = 0;  // the work of the budgets spent before: the scan's cost so far is spent + work
    bool stopped = false;
};

inline uint64_t work_done(const Budget& budget) { return budget.spent + budget.work; }

// Asks the control once the work budget is spent; false once it said stop.
inline bool keep_going(Budget& budget) {
    if (budget.work < kWorkBudget) return !budget.stopped;
    budget.spent += budget.work;
    budget.work = 0;
    if (!run_keeps_going(budget.control)) budget.stopped = true;
    return !budget.stopped;
}

// Counts windows digested (scan_windows_digested), by any thread.
void count_windows_digested(uint64_t windows);
uint64_t windows_digested_total();

inline uint32_t lowest_set_bit(uint64_t bits) {
#if defined(_MSC_VER)
    unsigned long index;
    _BitScanForward64(&index, bits);
    return uint32_t(index);
#else
    return uint32_t(__builtin_ctzll(bits));
#endif
}

// Clears the bits of a run's `candidates` (count of them, over weak[0,
// count)) whose weak sums the index's second filter turns away.  Its table
// is up to a mebibyte, past the first-level caches: asked one candidate at
// a time amid the walk's work on each, every miss was waited for alone (a
// seventh of a one-thread scan against a signature of 262 144 blocks); in
// this loop the loads do not depend on one another and their misses
// overlap.  A candidate cleared here is one the walk would have found no
// block for: it then passes it by without the filters' question.  Where
// candidates are dense (a signature listing the weak sums of a target's
// windows: every position one), their sums are few and their table lines
// cached, and the pass would only ask each twice: past one candidate in
// sixteen positions it is left out.
inline void second_filter_candidates(const WeakSumIndex& index, const uint32_t* weak, uint64_t* candidates,
                                     uint32_t count) {
    const uint32_t words = (count + 63) / 64;
    uint64_t dense = 0;
    for (uint32_t word = 0; word < words; ++word)
        if (candidates[word] != 0) dense += bits_set(candidates[word]);
    if (dense * 16 > count) return;
    for (uint32_t word = 0; word * 64 < count; ++word) {
        uint64_t bits = candidates[word];
        uint64_t kept = bits;
        while (bits != 0) {
            const uint32_t i = word * 64 + lowest_set_bit(bits);
            const uint64_t lowest = bits & (~bits + 1);
            bits ^= lowest;
            if (!index_second_filter_passes(index, weak[i])) kept ^= lowest;
        }
        candidates[word] = kept;
    }
}

// The first set bit at or past `from` among a run's `count` candidate bits,
// or count when there is none.
inline uint32_t next_candidate(const uint64_t* candidates, uint32_t from, uint32_t count) {
    if (from >= count) return count;
    uint32_t word = from / 64;
    uint64_t bits = candidates[word] & (~uint64_t(0) << (from % 64));
    const uint32_t words = (count + 63) / 64;
    while (bits == 0) {
        if (++word == words) return count;
        bits = candidates[word];
    }
    const uint32_t found = word * 64 + lowest_set_bit(bits);
    return found < count ? found : count;
}

// Windows of one size digested side by side (md4_digest_many): added in
// order while lanes are left, digested at once, each digest read back at the
// lane add() gave it.
struct DigestLanes {
    const uint8_t* windows[kMd4Lanes];
    BlockDigest digests[kMd4Lanes];
    uint32_t count = 0;

    uint32_t add(const uint8_t* window) {
        windows[count] = window;
        return count++;
    }
    void digest(uint32_t size, Budget& budget) {
        md4_digest_many(windows, count, size, digests);
        count_windows_digested(count);
        budget.work += uint64_t(count) * size;
    }
};

// The windows of a run, in order, that are tried together: every entry (an
// order's own record of a window to try) waits untried while the windows
// that need a digest are digested side by side, a lane set per kind of
// window, before any is tried.  A batch ends at the vector level's width of
// digests in a kind, so a match wastes fewer digests than that.
//
// A window judged a repeat (Repeats) while earlier entries wait untried
// repeats one that was tried and failed: should a waiting one match, the
// run ends there and the judgement never counts; should none, nothing it
// relied on has changed.
template <class Entry>
struct DigestBatch {
    static constexpr uint32_t kMostEntries = 256;
    Entry entries[kMostEntries];
    uint32_t count = 0;
    DigestLanes lanes[2];

    bool full(uint32_t width) const {
        return count == kMostEntries || lanes[0].count == width || lanes[1].count == width;
    }
    void digest(uint32_t size0, uint32_t size1, Budget& budget) {
        if (lanes[0].count > 0) lanes[0].digest(size0, budget);
        if (lanes[1].count > 0) lanes[1].digest(size1, budget);
    }
    void clear() { count = lanes[0].count = lanes[1].count = 0; }
};

// Repeated windows of one size.  Whether a window fails depends on its
// bytes and on the blocks still wanted, and the scan's owner keeps it so
// that every window of this size at a position in [since, the scan's
// position) was examined and failed, under wanted blocks that can only have
// become fewer since: `since` moves past every window jumped over (those
// were never examined).  So a window whose bytes equal those of the window
// `period` positions back, itself at or past `since`, fails too: no filter,
// lookup or digest is needed.  In zeros, or in data repeating with a short
// period, that is every window after the first period, whatever blocks the
// signature lists.
struct Repeats {
    uint64_t since = 0;
    uint32_t period = 0;  // 0: none yet
    // t[i] == t[i - period] for every i in [run_start, run_end); when
    // `broken`, t[run_end] differs from t[run_end - period].
    uint64_t run_start = 0;
    uint64_t run_end = 0;
    bool broken = false;
    // Where a period comes from: the last window per weak-sum slot that was
    // tried and failed.  Equal bytes need an equal weak sum, so an earlier
    // window of the same sum close behind is the one to compare.
    struct Failed {
        uint32_t weak;
        uint64_t position;  // UINT64_MAX: none
    };
    Failed failed[kFailedSlots];
};

// Windows of one size that were digested and failed, at any distance.
// Whether a window fails depends on its bytes and on the blocks still
// wanted, which only become fewer, so a window whose bytes equal those of
// one that failed fails too, however far back that one was and whatever
// matched in between: nothing here is reset by a match.
//
// A window's identity is two polynomial hashes of its n bytes modulo the
// prime p = 2^61 - 1, H_r(w) = sum w[i] r^(n-1-i), one per base r1, r2,
// drawn afresh for every call (at its first identity) and never shown.  It
// rolls one byte in O(1) (window_identity).
//
// Why hashes and not bytes compared: a failed window may lie megabytes
// back, long dropped from the stretch, and a copy of every failed window
// would cost BlockSize bytes each.  So an equal identity is taken as equal
// bytes, and that must be a forgery no signature or target can aim at: a
// false "known to fail" would lose a match.  For two different windows of
// n bytes, H_r1 and H_r2 agree only where r1 and r2 are both roots of their
// difference, a nonzero polynomial of degree below n, which has fewer than
// n roots in the field; with r1, r2 independent and uniform over the p - 1
// nonzero residues the chance is below (n / (p - 1))^2.  BlockSize is
// 16-bit, n < 2^16, so each comparison is false with probability below
// 2^-90, and a position makes at most kFailedWays of them: below 2^-88 a
// position, below 2^-40 for a whole call over any target under 2^48 bytes,
// whatever the input, since the input is fixed before the bases are drawn.  The weak sum needs no place in the
// identity: equal bytes have equal sums anyway.
//
// The record is a set-associative table of kFailedWays identities a set,
// at most kMostFailedSets sets (6 MiB), fewer for a short target, made on
// the first failure (a target with no failed digest costs nothing) at
// kFirstFailedSets sets and grown fourfold whenever half full.  A full
// set drops a way chosen by a cheap generator, so that a cycle of windows
// larger than a set keeps most of its entries.
constexpr uint32_t kFailedWays = 4;
constexpr uint64_t kMostFailedSets = uint64_t(1) << 16;
constexpr uint64_t kFirstFailedSets = uint64_t(1) << 10;

struct WindowIdentity {
    uint64_t h1 = 0;
    uint64_t h2 = 0;
};

// For an identity made from the bytes eight at a time, one base's table:
// weight[j][b] = b * r^(7 - j) mod p, so that a group of eight bytes costs
// eight loads and additions (each weight below p < 2^61, so their sum stays
// below 2^64) and the chain over the groups one multiplication by r^8,
// where Horner's rule costs a multiplication a byte.  Made once a call with
// the bases (256 additions a row), shared by the walk and its workers.
struct IdentityWeights {
    uint64_t weight[8][256];
    uint64_t step = 0;  // r^8
    uint64_t lead = 0;  // r^(size - size % 8): the weight of the leading bytes
};

struct FailedWindows {
    uint32_t size = 0;
    uint64_t base1 = 0, base2 = 0;  // 0: not drawn yet
    uint64_t top1 = 0, top2 = 0;  // base^(size - 1), for the byte leaving
    std::shared_ptr<const IdentityWeights> weights1, weights2;
    uint64_t sets = 0;            // a power of two, once the table is made
    uint64_t wanted_sets = 0;
    uint64_t entries = 0;         // ways in use
    uint64_t victim = 0;          // the drop generator's state
    // The identity of the window at `at`, the last one asked (UINT64_MAX: none).
    uint64_t at = UINT64_MAX;
    WindowIdentity held;
    // Way w of set s at [s * kFailedWays + w]; h1 has bit 63 set when used
    // (identities are below 2^61).  `position`: where the window failed.
    struct Entry {
        uint64_t h1;
        uint64_t h2;
        uint64_t position;
    };
    std::unique_ptr<Entry[]> table;
};

// Draws the bases for a scan of windows of `size` bytes over a target of
// about `length_hint` bytes (UINT64_MAX: unknown).
void start_failed_windows(FailedWindows& failed, uint32_t size, uint64_t length_hint);

// Draws the bases now rather than at the first identity asked: a threaded
// scan's workers identify windows with the same bases as its walk.  Throws
// bad_alloc when the weights' 32 KiB cannot be had.
void draw_identity_bases(FailedWindows& failed);

// Gives `to` the window size and everything draw_identity_bases set in
// `from` (no table): identities made with either are the same.
void copy_identity_bases(const FailedWindows& from, FailedWindows& to);

// Whether the identity of the window at `p` rolls on from the last one
// asked (close behind and held), at p - at steps, rather than being made
// from all failed.size bytes.  A step of the roll waits on two
// multiplications in each hash's chain; a byte made through the weights
// (IdentityWeights) is a load and an addition, with a multiplication every
// eight: the roll pays up to about size / 8 steps.
inline bool identity_rolls(const FailedWindows& failed, const Stretch& stretch, uint64_t p) {
    const uint64_t at = failed.at;
    return at != UINT64_MAX && at <= p && p - at <= failed.size / 8 && at >= stretch.base;
}

// The identity of the window of failed.size bytes at `p`, rolled on from
// the last one asked when that is close behind and held
// (identity_rolls), else made from the bytes; the stretch holds the window.
WindowIdentity window_identity(FailedWindows& failed, const Stretch& stretch, uint64_t p, Budget& budget);

// Where a window of that identity was digested and failed (the last such
// place recorded), or UINT64_MAX when none was.
uint64_t failed_at(const FailedWindows& failed, const WindowIdentity& identity);

// Records that the window at `position`, of that identity, was digested and
// failed; nothing when the table cannot be made (then windows are digested
// again).
void remember_failed_window(FailedWindows& failed, const WindowIdentity& identity, uint64_t position);

void clear_failed(Repeats& repeats);

void remember_failed(Repeats& repeats, uint64_t position, uint32_t weak);

// Whether the window of `size` bytes at `p`, of weak sum `weak`, is known to
// fail because it repeats a window examined since `since`.  On true, every
// window from p to run_end - size repeats one too.  `limit` is the end of
// the bytes the current run of windows may read; the stretch holds them and
// the kMaxPeriod bytes before p.
bool repeats_failed_window(Repeats& repeats, const Stretch& stretch, uint32_t size, Budget& budget, uint64_t p,
                           uint32_t weak, uint64_t limit);

// The window at `p` is known to fail, having the bytes of the one at
// `earlier`, which was digested and failed (failed_at): whether the windows
// after it repeat those after `earlier` as well, at whatever distance, so
// that they fail too.  As repeats_failed_window: on true every window from p
// to run_end - size repeats one that failed.  Only where `earlier` is at or
// past `since` (the windows between were all examined) and its bytes are
// still in the stretch.
bool repeats_window_at(Repeats& repeats, const Stretch& stretch, uint32_t size, Budget& budget, uint64_t p,
                       uint64_t earlier, uint64_t limit);

// Reads one more stretch after the bytes held.
FileReadResult read_stretch(TargetStretches& target);

// The bytes kept before the scan's position, between the calling thread's
// stretches and before each segment's new bytes: kMaxPeriod at least, and
// up to a quarter of a segment beyond (kMostLookBack at most).  A window
// known to fail (FailedWindows) lets the walk skip every window after it
// that repeats those after the earlier one only while the stretch holds the
// bytes a period back, so with kMaxPeriod alone a target repeating at 4093
// bytes would cost the walk a lookup at each of the first 3000 positions of
// every segment.  One function for both, so that a ring started after
// stretches the calling thread scanned finds its first new byte at the
// scan's position.  Segments cut finer for a costly target keep the
// look-back of those they were cut from: such a target is costly through
// its hits, and a period that the look-back no longer reached (65535
// bytes, segments of 64 KiB keeping 16 KiB) cost the walk an identity and
// a lookup at every position, the ceiling of the scan at every core; the
// bytes copied beside a segment cost nothing against its digests.
constexpr uint64_t kMostLookBack = uint64_t(1) << 16;
static_assert(kMostLookBack >= kMaxPeriod, "the look-back covers the repeats' period");
inline uint64_t look_back_bytes(const TargetStretches& target) {
    const uint64_t segment = std::max(target.segment_bytes, target.look_back_segment);
    return std::max<uint64_t>(kMaxPeriod, std::min<uint64_t>(kMostLookBack, segment / 4));
}

// Drops the bytes before look_back_bytes(target) ahead of `position`.
void keep_from(TargetStretches& target, uint64_t position);

// Tells the control how far the reading has got.
void tell_progress(const TargetStretches& target);
// The same, `done` of the target.total bytes read having been scanned.
void tell_progress(const TargetStretches& target, uint64_t done);

}  // namespace scan_parts
