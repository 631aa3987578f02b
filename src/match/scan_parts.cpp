#include "match/scan_parts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <random>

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

std::atomic<uint64_t> windows_digested{0};

constexpr uint64_t kPrime = (uint64_t(1) << 61) - 1;

// a * b mod 2^61 - 1, for a, b below it: the 122-bit product's low 61 bits
// plus the rest, since 2^61 = 1 mod p.
inline uint64_t mul_mod(uint64_t a, uint64_t b) {
#if defined(_MSC_VER)
    uint64_t high;
    const uint64_t low = _umul128(a, b, &high);
#else
    const unsigned __int128 product = (unsigned __int128)a * b;
    const uint64_t low = uint64_t(product), high = uint64_t(product >> 64);
#endif
    const uint64_t sum = (low & kPrime) + ((low >> 61) | (high << 3));
    return sum >= kPrime ? sum - kPrime : sum;
}

inline uint64_t add_mod(uint64_t a, uint64_t b) {
    const uint64_t sum = a + b;
    return sum >= kPrime ? sum - kPrime : sum;
}

inline uint64_t sub_mod(uint64_t a, uint64_t b) { return a >= b ? a - b : a + kPrime - b; }

// v mod p for v < 2p.
inline uint64_t reduce_once_mod(uint64_t v) { return v >= kPrime ? v - kPrime : v; }

uint64_t power_mod(uint64_t base, uint32_t exponent) {
    uint64_t result = 1;
    for (; exponent != 0; exponent >>= 1, base = mul_mod(base, base))
        if (exponent & 1) result = mul_mod(result, base);
    return result;
}

// 64 bits from the random device, or none (0) where it has none to give.
uint64_t random_bits() {
    try {
        std::random_device device;
        return (uint64_t(device()) << 32) ^ device();
    } catch (...) {
        return 0;
    }
}

// H_r1 and H_r2 of the n bytes at `bytes` (FailedWindows) through the
// bases' weights: the t = n % 8 leading bytes by Horner's rule (values
// h0), then the rest in groups of eight, group k worth g_k = sum_j c[8k +
// j] r^(7 - j), chained by Horner's rule in r^8: H_r = h0 * r^(n - t) +
// sum_k g_k r^(8(q-1-k)).  The same values as the roll's, whichever way
// they are made.  Both in one pass: each byte is loaded once for the two
// tables, and the two chains' multiplications overlap.
WindowIdentity identity_of(const uint8_t* bytes, uint32_t n, uint64_t r1, uint64_t r2, const IdentityWeights& w1,
                           const IdentityWeights& w2) {
    const uint32_t t = n % 8;
    uint64_t lead1 = 0, lead2 = 0;
    for (uint32_t i = 0; i < t; ++i) {
        lead1 = add_mod(mul_mod(lead1, r1), bytes[i]);
        lead2 = add_mod(mul_mod(lead2, r2), bytes[i]);
    }
    const uint8_t* c = bytes + t;
    const uint64_t(*a)[256] = w1.weight;
    const uint64_t(*b)[256] = w2.weight;
    uint64_t h1 = 0, h2 = 0;
    for (uint32_t i = 0; i + 8 <= n - t; i += 8, c += 8) {
        const uint64_t g1 = a[0][c[0]] + a[1][c[1]] + a[2][c[2]] + a[3][c[3]] + a[4][c[4]] + a[5][c[5]] +
                            a[6][c[6]] + a[7][c[7]];
        const uint64_t g2 = b[0][c[0]] + b[1][c[1]] + b[2][c[2]] + b[3][c[3]] + b[4][c[4]] + b[5][c[5]] +
                            b[6][c[6]] + b[7][c[7]];
        // g < 8p: with 2^61 = 1 (mod p), its high three bits fold onto the
        // low 61, leaving below p + 8, and one subtraction ends it.
        h1 = add_mod(mul_mod(h1, w1.step), reduce_once_mod((g1 & kPrime) + (g1 >> 61)));
        h2 = add_mod(mul_mod(h2, w2.step), reduce_once_mod((g2 & kPrime) + (g2 >> 61)));
    }
    return {add_mod(mul_mod(lead1, w1.lead), h1), add_mod(mul_mod(lead2, w2.lead), h2)};
}

// A base's weights for windows of `size` bytes.
std::shared_ptr<const IdentityWeights> identity_weights(uint64_t r, uint32_t size) {
    auto weights = std::make_shared<IdentityWeights>();
    for (int j = 0; j < 8; ++j) {
        const uint64_t unit = power_mod(r, uint32_t(7 - j));
        uint64_t value = 0;
        for (int b = 0; b < 256; ++b, value = add_mod(value, unit)) weights->weight[j][b] = value;
    }
    weights->step = power_mod(r, 8);
    weights->lead = power_mod(r, size - size % 8);
    return weights;
}

// A base drawn uniformly (to within 2^-3 of it) from [1, p - 1].  Beside
// the random device, the clock and a count of calls: a library whose device
// is a fixed sequence or missing (older mingw-w64 runtimes) still gets
// bases that change every call.
uint64_t draw_base(uint64_t salt) {
    static std::atomic<uint64_t> calls{0};
    uint64_t x = random_bits() ^ salt ^ (calls.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ull);
    x ^= x >> 33, x *= 0xff51afd7ed558ccdull, x ^= x >> 33, x *= 0xc4ceb9fe1a85ec53ull, x ^= x >> 33;
    return 1 + x % (kPrime - 1);
}

inline uint64_t failed_set(const FailedWindows& failed, const WindowIdentity& identity) {
    return (identity.h2 ^ (identity.h1 >> 20)) & (failed.sets - 1);
}

}  // namespace

void count_windows_digested(uint64_t windows) { windows_digested.fetch_add(windows, std::memory_order_relaxed); }

uint64_t windows_digested_total() { return windows_digested.load(std::memory_order_relaxed); }

void start_failed_windows(FailedWindows& failed, uint32_t size, uint64_t length_hint) {
    failed.size = size;
    failed.base1 = failed.base2 = 0;  // drawn when first needed (draw_identity_bases)
    // About a set per four positions: no more identities than windows.
    uint64_t sets = 16;
    while (sets < kMostFailedSets && sets * kFailedWays < length_hint) sets *= 2;
    failed.wanted_sets = sets;
    failed.sets = 0;
    failed.entries = 0;
    failed.table.reset();
    failed.at = UINT64_MAX;
}

// The bases, drawn at the first identity asked: a call that never needs
// one (no weak hit) pays nothing for the random device.
void draw_identity_bases(FailedWindows& failed) {
    const uint64_t clock = uint64_t(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    failed.base1 = draw_base(clock);
    failed.base2 = draw_base(~clock);
    failed.top1 = power_mod(failed.base1, failed.size - 1);
    failed.top2 = power_mod(failed.base2, failed.size - 1);
    failed.weights1 = identity_weights(failed.base1, failed.size);
    failed.weights2 = identity_weights(failed.base2, failed.size);
    failed.victim = failed.base1 ^ (failed.base2 << 1) ^ 1;
}

void copy_identity_bases(const FailedWindows& from, FailedWindows& to) {
    to.size = from.size;
    to.base1 = from.base1, to.base2 = from.base2;
    to.top1 = from.top1, to.top2 = from.top2;
    to.weights1 = from.weights1, to.weights2 = from.weights2;
    to.victim = from.victim;
}

WindowIdentity window_identity(FailedWindows& failed, const Stretch& stretch, uint64_t p, Budget& budget) {
    const uint32_t size = failed.size;
    if (size == 0) return {};  // every empty window is the same
    if (failed.base1 == 0) draw_identity_bases(failed);
    WindowIdentity& id = failed.held;
    const uint64_t at = failed.at;
    if (identity_rolls(failed, stretch, p)) {
        // Roll on: drop the byte leaving, shift, add the byte coming.
        const uint8_t* out = stretch.at(at);
        const uint8_t* in = out + size;
        for (uint64_t steps = p - at; steps != 0; --steps, ++out, ++in) {
            id.h1 = add_mod(mul_mod(sub_mod(id.h1, mul_mod(*out, failed.top1)), failed.base1), *in);
            id.h2 = add_mod(mul_mod(sub_mod(id.h2, mul_mod(*out, failed.top2)), failed.base2), *in);
        }
        budget.work += p - at;
    } else {
        id = identity_of(stretch.at(p), size, failed.base1, failed.base2, *failed.weights1, *failed.weights2);
        budget.work += size;
    }
    failed.at = p;
    return id;
}

uint64_t failed_at(const FailedWindows& failed, const WindowIdentity& identity) {
    if (failed.sets == 0) return UINT64_MAX;
    const FailedWindows::Entry* way = &failed.table[failed_set(failed, identity) * kFailedWays];
    const uint64_t used = identity.h1 | (uint64_t(1) << 63);
    for (uint32_t w = 0; w < kFailedWays; ++w)
        if (way[w].h1 == used && way[w].h2 == identity.h2) return way[w].position;
    return UINT64_MAX;
}

namespace {

// Puts an identity into its set of `failed`'s table: in place of its own
// entry, else into a free way, else over a way the drop generator picks.
void put_failed(FailedWindows& failed, const WindowIdentity& identity, uint64_t position) {
    FailedWindows::Entry* way = &failed.table[failed_set(failed, identity) * kFailedWays];
    const uint64_t used = identity.h1 | (uint64_t(1) << 63);
    for (uint32_t w = 0; w < kFailedWays; ++w) {
        if (way[w].h1 == used && way[w].h2 == identity.h2) {
            way[w].position = position;  // the latest: the likeliest still held
            return;
        }
        if (way[w].h1 == 0) {
            way[w] = {used, identity.h2, position};
            ++failed.entries;
            return;
        }
    }
    failed.victim ^= failed.victim << 13, failed.victim ^= failed.victim >> 7, failed.victim ^= failed.victim << 17;
    way[failed.victim % kFailedWays] = {used, identity.h2, position};
}

// The table at `sets` sets, its entries put again; false (the table as it
// was) when the memory cannot be had.
bool resize_failed(FailedWindows& failed, uint64_t sets) {
    std::unique_ptr<FailedWindows::Entry[]> table(new (std::nothrow) FailedWindows::Entry[size_t(sets * kFailedWays)]());
    if (!table) return false;
    std::unique_ptr<FailedWindows::Entry[]> old = std::move(failed.table);
    const uint64_t old_ways = failed.sets * kFailedWays;
    failed.table = std::move(table);
    failed.sets = sets;
    failed.entries = 0;
    for (uint64_t i = 0; i < old_ways; ++i)
        if (old[i].h1 != 0) put_failed(failed, {old[i].h1 & ~(uint64_t(1) << 63), old[i].h2}, old[i].position);
    return true;
}

}  // namespace

void remember_failed_window(FailedWindows& failed, const WindowIdentity& identity, uint64_t position) {
    // The table starts small and grows fourfold at half full, up to the
    // target's share (wanted_sets): a target with a few thousand distinct
    // failed windows (a crafted period) zeroes 96 KiB, not 6 MiB.  Without
    // memory the scan only digests more: the same report.
    if (failed.sets == 0 && !resize_failed(failed, std::min<uint64_t>(failed.wanted_sets, kFirstFailedSets))) return;
    if (failed.entries * 2 > failed.sets * kFailedWays && failed.sets < failed.wanted_sets)
        resize_failed(failed, std::min(failed.wanted_sets, 4 * failed.sets));
    put_failed(failed, identity, position);
}

bool repeats_window_at(Repeats& repeats, const Stretch& stretch, uint32_t size, Budget& budget, uint64_t p,
                       uint64_t earlier, uint64_t limit) {
    if (earlier < repeats.since || earlier < stretch.base || earlier >= p || p - earlier > UINT32_MAX) return false;
    const uint32_t period = uint32_t(p - earlier);
    if (period == repeats.period) return false;  // asked by repeats_failed_window
    repeats.period = period;
    repeats.run_start = repeats.run_end = p;
    repeats.broken = false;
    return window_repeats(repeats, stretch, size, budget, p, limit);
}

void clear_failed(Repeats& repeats) {
    for (Repeats::Failed& failed : repeats.failed) failed = {0, UINT64_MAX};
}

void remember_failed(Repeats& repeats, uint64_t position, uint32_t weak) {
    repeats.failed[failed_slot(weak)] = {weak, position};
}

bool repeats_failed_window(Repeats& repeats, const Stretch& stretch, uint32_t size, Budget& budget, uint64_t p,
                           uint32_t weak, uint64_t limit) {
    // A period found through FailedWindows may be longer than the bytes a
    // later stretch keeps before p.
    if (repeats.period != 0 && p >= repeats.since + repeats.period && p - repeats.period >= stretch.base &&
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

// By induction base <= max(0, position - look_back), so the windows a
// period back stay in the buffer; the look-back depends only on the
// segment size, fixed for a call, so base is exactly position - look_back
// once position has passed it.
void keep_from(TargetStretches& target, uint64_t position) {
    const uint64_t look_back = look_back_bytes(target);
    const uint64_t keep = std::max(target.base, position - std::min<uint64_t>(position, look_back));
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
