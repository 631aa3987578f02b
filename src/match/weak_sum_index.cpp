#include "match/weak_sum_index.h"

#include <algorithm>
#include <cstring>

namespace {

uint32_t log2_ceil(uint64_t n) {
    uint32_t bits = 0;
    while ((uint64_t(1) << bits) < n) ++bits;
    return bits;
}

// A total order on digests, the same for sorting and searching: by their
// two 8-byte halves as numbers (not memcmp's order, which costs a call).
inline int compare_digest(const BlockDigest& a, const BlockDigest& b) {
    const DigestHalves x = digest_halves(a), y = digest_halves(b);
    if (x.first != y.first) return x.first < y.first ? -1 : 1;
    if (x.second != y.second) return x.second < y.second ? -1 : 1;
    return 0;
}

// Steps between questions to the control: a few milliseconds of sorting,
// merging or filling, whatever the block count.
constexpr size_t kSortChunk = size_t(1) << 15;
constexpr size_t kAskEvery = size_t(1) << 16;

// The order of blocks within one weak sum: by digest, then block index, so
// that every run of one weak sum and one digest lists its blocks in order.
inline bool entry_less(const IndexedBlock& a, const IndexedBlock& b) {
    const int order = compare_digest(a.digest, b.digest);
    if (order != 0) return order < 0;
    return a.block < b.block;
}

// Sorts data[0, n) by entry_less, O(n log n), in steps that each end with a
// question to the control: chunks sorted alone (std::sort), then merged
// pairwise, a pass at a time, through `scratch` (room for n).  False once
// the control said stop.  For the blocks of one weak sum, which a signature
// may make as many as it likes.
bool merge_sort_entries(IndexedBlock* data, size_t n, IndexedBlock* scratch, const RunControl* control) {
    for (size_t lo = 0; lo < n; lo += kSortChunk) {
        std::sort(data + lo, data + std::min(n, lo + kSortChunk), entry_less);
        if (!run_keeps_going(control)) return false;
    }
    IndexedBlock* from = data;
    IndexedBlock* into = scratch;
    for (size_t width = kSortChunk; width < n; width *= 2) {
        size_t out = 0, asked_at = 0;
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t a = lo, b = std::min(n, lo + width);
            const size_t a_end = b, b_end = std::min(n, lo + 2 * width);
            while (a < a_end || b < b_end) {
                // Up to the next question, no further than either run.
                const size_t stop = out + std::min(kAskEvery, (a_end - a) + (b_end - b));
                while (out < stop) {
                    if (b == b_end || (a < a_end && entry_less(from[a], from[b]))) into[out++] = from[a++];
                    else into[out++] = from[b++];
                }
                if (out - asked_at >= kAskEvery) {
                    asked_at = out;
                    if (!run_keeps_going(control)) return false;
                }
            }
        }
        std::swap(from, into);
        if (!run_keeps_going(control)) return false;
    }
    if (from != data) std::copy(from, from + n, data);
    return true;
}

// The blocks in key order: each comparable block as its mixed weak sum in
// the high 32 bits and its index in the low, sorted by a stable radix sort
// of the keys, three passes of 11, 11 and 10 bits (O(n) whatever the
// keys).  The indices come in ascending order, so within a key they stay
// ascending.  Eight bytes a block moved, not the 28 of a block with its
// digest.  False once the control said stop.
constexpr uint32_t kRadixBits[3] = {11, 11, 10};
constexpr uint32_t kRadixShift[3] = {32, 43, 54};

bool blocks_by_key(const BlockSignature& signature, std::vector<uint64_t>& order, const RunControl* control) {
    const size_t blocks = signature.weak_hashes.size();
    order.clear();
    order.reserve(signature.comparable_digests.size());
    std::vector<size_t> counts[3];
    for (int pass = 0; pass < 3; ++pass) counts[pass].assign(size_t(1) << kRadixBits[pass], 0);
    for (size_t i = 0; i < blocks; ++i) {
        if (i % kAskEvery == kAskEvery - 1 && !run_keeps_going(control)) return false;
        if (!digest_comparable(signature, i)) continue;
        const uint64_t item = uint64_t(weak_hash_mix(signature.weak_hashes[i])) << 32 | i;
        order.push_back(item);
        for (int pass = 0; pass < 3; ++pass)
            ++counts[pass][(item >> kRadixShift[pass]) & ((uint64_t(1) << kRadixBits[pass]) - 1)];
    }
    const size_t n = order.size();
    std::vector<uint64_t> scratch(n);
    for (int pass = 0; pass < 3; ++pass) {
        // Counts into starts; then each item to the next place of its
        // digit, in order, so the lower digits' order holds within it.
        size_t start = 0;
        for (size_t& count : counts[pass]) {
            const size_t here = count;
            count = start;
            start += here;
        }
        const uint64_t mask = (uint64_t(1) << kRadixBits[pass]) - 1;
        size_t* const next = counts[pass].data();
        for (size_t i = 0; i < n; ++i) {
            const uint64_t item = order[i];
            scratch[next[(item >> kRadixShift[pass]) & mask]++] = item;
            if (i % kAskEvery == kAskEvery - 1 && !run_keeps_going(control)) return false;
        }
        order.swap(scratch);
    }
    return true;
}

}  // namespace

WeakSumIndex build_weak_sum_index(const BlockSignature& signature) {
    WeakSumIndex index;
    build_weak_sum_index(signature, nullptr, index);
    return index;
}

bool build_weak_sum_index(const BlockSignature& signature, const RunControl* control, WeakSumIndex& index) {
    index = WeakSumIndex{};
    std::vector<uint64_t> order;
    if (!blocks_by_key(signature, order, control)) return false;

    size_t distinct = 0;
    for (size_t i = 0; i < order.size(); ++i)
        if (i == 0 || order[i] >> 32 != order[i - 1] >> 32) ++distinct;

    // About one directory entry per distinct sum, at least two.
    const uint32_t directory_bits = std::min<uint32_t>(31, std::max<uint32_t>(1, log2_ceil(distinct)));
    index.directory_shift = 32 - directory_bits;
    index.directory.assign((size_t(1) << directory_bits) + 1, 0);
    // A 32-bit word per weak sum, at most 2^17 words (512 KiB): about one
    // window in a thousand passes, where half a word let one in ninety
    // through to the second table's cache miss.  The second table 32 bits
    // per weak sum, at most 2^23 bits (1 MiB).
    constexpr uint32_t kMostWordBits = 17;
    static_assert(kMostWordBits <= 32 - 14, "the filter's byte selectors use key bits 0..13");
    const uint32_t word_bits = std::min<uint32_t>(kMostWordBits, std::max<uint32_t>(4, log2_ceil(distinct + 1)));
    index.filter.assign(size_t(1) << word_bits, 0);
    index.filter_shift = 32 - word_bits;
    const uint32_t second_bits = std::min<uint32_t>(23, std::max<uint32_t>(9, log2_ceil(distinct * 32)));
    index.second_filter.assign((size_t(1) << second_bits) / 64, 0);
    index.second_shift = 32 - second_bits;

    index.entries.reserve(order.size());
    index.keys.reserve(distinct);
    index.sums.reserve(distinct);
    std::vector<IndexedBlock> scratch;  // for a weak sum of more than a chunk of blocks
    size_t asked_at = 0;
    for (size_t i = 0; i < order.size();) {
        if (i - asked_at >= kAskEvery) {
            asked_at = i;
            if (!run_keeps_going(control)) return false;
        }
        const uint32_t key = uint32_t(order[i] >> 32);
        const uint32_t weak = signature.weak_hashes[uint32_t(order[i])];
        const uint32_t first = uint32_t(index.entries.size());
        for (; i < order.size() && uint32_t(order[i] >> 32) == key; ++i) {
            const uint32_t block = uint32_t(order[i]);
            index.entries.push_back({block_digest(signature, block), block});
        }
        const uint32_t count = uint32_t(index.entries.size()) - first;
        // Ascending blocks: the last is the highest.
        const uint32_t last_block = index.entries.back().block;
        IndexedBlock* const run = index.entries.data() + first;
        if (count > kSortChunk) {
            scratch.resize(count);
            if (!merge_sort_entries(run, count, scratch.data(), control)) return false;
        } else if (count > 1) {
            std::sort(run, run + count, entry_less);
        }
        index.keys.push_back(key);
        index.sums.push_back({weak, first, count, last_block});
        // Counted here, turned into starts below.
        ++index.directory[(key >> index.directory_shift) + 1];
        index.filter[weak_filter_word(weak, index.filter_shift)] |= weak_filter_bits(weak);
        const uint32_t second = second_filter_bit(weak, index.second_shift);
        index.second_filter[second >> 6] |= uint64_t(1) << (second & 63);
    }
    for (size_t t = 1; t < index.directory.size(); ++t) index.directory[t] += index.directory[t - 1];
    return true;
}

const IndexedSum* index_find_sum(const WeakSumIndex& index, uint32_t weak) {
    const uint32_t key = weak_hash_mix(weak);
    const uint32_t top = key >> index.directory_shift;
    const uint32_t* keys = index.keys.data();
    const uint32_t* first = keys + index.directory[top];
    const uint32_t* last = keys + index.directory[top + 1];
    // Usually zero to two sums; at worst every sum, in log2 steps.
    const uint32_t* found = std::lower_bound(first, last, key);
    if (found == last || *found != key) return nullptr;
    return &index.sums[size_t(found - keys)];
}

bool index_find_block(const WeakSumIndex& index, const IndexedSum& sum,
                      const BlockDigest& digest, uint32_t next_block, uint32_t& block,
                      uint32_t& entry) {
    if (sum.last_block < next_block) return false;
    const IndexedBlock* first = index.entries.data() + sum.first;
    const IndexedBlock* last = first + sum.count;
    const IndexedBlock* found = std::lower_bound(
        first, last, digest, [next_block](const IndexedBlock& entry, const BlockDigest& key) {
            const int order = compare_digest(entry.digest, key);
            return order < 0 || (order == 0 && entry.block < next_block);
        });
    if (found == last || compare_digest(found->digest, digest) != 0) return false;
    block = found->block;
    entry = uint32_t(found - index.entries.data());
    return true;
}
