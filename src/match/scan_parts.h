// The parts both scans are built of (slide_scan.cpp, the increasing order;
// any_order_scan.cpp, any order): the target bytes held, the work budget
// between questions to the control, the walk over a run's candidate bits,
// the detector of repeated windows, and the reading of the target's
// stretches.  Internal to src/match.
#pragma once

#include <cstdint>

#include "checksum/md4.h"
#include "checksum/md4_multi.h"
#include "common/run_control.h"
#include "fileio/read_file.h"
#include "match/scan.h"

#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace scan_parts {

// Periods looked for, at most; the streamed scan keeps this many bytes
// before the current position so that the bytes a period back are at hand.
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
    bool stopped = false;
};

// Asks the control once the work budget is spent; false once it said stop.
inline bool keep_going(Budget& budget) {
    if (budget.work < kWorkBudget) return !budget.stopped;
    budget.work = 0;
    if (!run_keeps_going(budget.control)) budget.stopped = true;
    return !budget.stopped;
}

inline uint32_t lowest_set_bit(uint64_t bits) {
#if defined(_MSC_VER)
    unsigned long index;
    _BitScanForward64(&index, bits);
    return uint32_t(index);
#else
    return uint32_t(__builtin_ctzll(bits));
#endif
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

void clear_failed(Repeats& repeats);

void remember_failed(Repeats& repeats, uint64_t position, uint32_t weak);

// Whether the window of `size` bytes at `p`, of weak sum `weak`, is known to
// fail because it repeats a window examined since `since`.  On true, every
// window from p to run_end - size repeats one too.  `limit` is the end of
// the bytes the current run of windows may read; the stretch holds them and
// the kMaxPeriod bytes before p.
bool repeats_failed_window(Repeats& repeats, const Stretch& stretch, uint32_t size, Budget& budget, uint64_t p,
                           uint32_t weak, uint64_t limit);

// Reads one more stretch after the bytes held.
FileReadResult read_stretch(TargetStretches& target);

// Drops the bytes before kMaxPeriod ahead of `position`.
void keep_from(TargetStretches& target, uint64_t position);

// Tells the control how far the reading has got.
void tell_progress(const TargetStretches& target);
// The same, `done` of the target.total bytes read having been scanned.
void tell_progress(const TargetStretches& target, uint64_t done);

}  // namespace scan_parts
