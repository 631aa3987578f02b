#include "match/scan_parts.h"

#include <algorithm>
#include <cstring>

#include "match/weak_filter.h"

namespace scan_parts {

namespace {

inline uint32_t failed_slot(uint32_t weak) { return weak_hash_mix(weak) >> 22; }  // kFailedSlots = 2^10

// Moves run_end forward while t[i] == t[i - period], up to `limit` (an
// exclusive end inside the stretch), eight bytes at a time.
void extend_run(Repeats& repeats, const Stretch& stretch, Budget& budget, uint64_t limit) {
    uint64_t i = repeats.run_end;
    const uint8_t* here = stretch.at(i);
    const uint8_t* back = here - repeats.period;
    const uint64_t start = i;
    while (i + 8 <= limit) {
        uint64_t x, y;
        std::memcpy(&x, here, 8);
        std::memcpy(&y, back, 8);
        if (x != y) break;
        i += 8, here += 8, back += 8;
    }
    while (i < limit && *here == *back) ++i, ++here, ++back;
    repeats.broken = i < limit;
    repeats.run_end = i;
    budget.work += (i - start) / 8 + 1;
}

// Whether the window at `p` holds the bytes of the window `period` back;
// the caller has made sure that window is at or past `since`.
bool window_repeats(Repeats& repeats, const Stretch& stretch, uint32_t size, Budget& budget, uint64_t p,
                    uint64_t limit) {
    if (p < repeats.run_start) return false;
    if (p + size <= repeats.run_end) return true;
    if (repeats.run_end < p) {
        // A gap of unverified bytes: start again at p, whose bytes a period
        // back are in the stretch (it keeps kMaxPeriod bytes before position).
        repeats.run_start = repeats.run_end = p;
    } else if (repeats.broken) {
        return false;  // the mismatch at run_end lies inside the window
    }
    extend_run(repeats, stretch, budget, limit);
    return p + size <= repeats.run_end;
}

}  // namespace

void clear_failed(Repeats& repeats) {
    for (Repeats::Failed& failed : repeats.failed) failed = {0, UINT64_MAX};
}

void remember_failed(Repeats& repeats, uint64_t position, uint32_t weak) {
    repeats.failed[failed_slot(weak)] = {weak, position};
}

bool repeats_failed_window(Repeats& repeats, const Stretch& stretch, uint32_t size, Budget& budget, uint64_t p,
                           uint32_t weak, uint64_t limit) {
    if (repeats.period != 0 && p >= repeats.since + repeats.period &&
        window_repeats(repeats, stretch, size, budget, p, limit))
        return true;
    // The earlier window must be at or past `since`, though one that failed
    // under more wanted blocks would fail now too: the windows after p are
    // skipped with it, and theirs a period back must all have been examined.
    const Repeats::Failed& earlier = repeats.failed[failed_slot(weak)];
    if (earlier.weak != weak || earlier.position < repeats.since || earlier.position >= p ||
        p - earlier.position > kMaxPeriod)
        return false;
    const uint32_t period = uint32_t(p - earlier.position);
    if (period == repeats.period) return false;  // asked above
    repeats.period = period;
    repeats.run_start = repeats.run_end = p;
    repeats.broken = false;
    return window_repeats(repeats, stretch, size, budget, p, limit);
}

// Each read is one stretch at most, so that a small stretch makes every
// window cross a read boundary somewhere.
FileReadResult read_stretch(TargetStretches& target) {
    const uint64_t want =
        std::min<uint64_t>(target.capacity - target.held, std::max<uint64_t>(target.stretch_bytes, 1));
    uint64_t got = 0;
    const FileReadResult read = read_input(*target.file, target.buffer.get() + target.held, want, got,
                                           target.control);
    if (read.status != FileReadStatus::ok) return read;
    if (!run_keeps_going(target.control)) return {FileReadStatus::interrupted, 0};
    target.total += got;
    target.held += size_t(got);
    target.at_end = got < want;
    return {};
}

// By induction base <= max(0, position - kMaxPeriod), so the windows a
// period back stay in the buffer.
void keep_from(TargetStretches& target, uint64_t position) {
    const uint64_t keep = std::max(target.base, position - std::min<uint64_t>(position, kMaxPeriod));
    const size_t dropped = size_t(keep - target.base);
    std::memmove(target.buffer.get(), target.buffer.get() + dropped, target.held - dropped);
    target.held -= dropped;
    target.base = keep;
}

void tell_progress(const TargetStretches& target) { tell_progress(target, target.total); }

void tell_progress(const TargetStretches& target, uint64_t done) {
    const RunControl* control = target.control;
    if (control == nullptr || control->progress == nullptr) return;
    // A regular file read past its stated size has no known size.
    const bool sized = target.file->regular && target.total <= target.file->size;
    control->progress(control->context, done, sized ? target.file->size : UINT64_MAX);
}

}  // namespace scan_parts
