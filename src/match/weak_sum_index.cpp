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

// Sort keys: (mixed weak sum, digest, block).  The block index breaks
// ties, so every run of one weak sum and one digest lists its blocks in
// order, and no two keys are equal.
struct Keyed {
    uint32_t key;
    uint32_t weak;
    IndexedBlock entry;
};

inline bool keyed_less(const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    const int order = compare_digest(a.entry.digest, b.entry.digest);
    if (order != 0) return order < 0;
    return a.entry.block < b.entry.block;
}

// Steps between questions to the control: a few milliseconds of sorting,
// merging or filling, whatever the block count.
constexpr size_t kSortChunk = size_t(1) << 15;
constexpr size_t kAskEvery = size_t(1) << 16;

// Sorts `keyed`, O(n log n) whatever the keys, in steps that each end with a
// question to the control: chunks sorted alone (std::sort), then merged
// pairwise, a pass at a time, through a second array.  False once the
// control said stop.
bool sort_keyed(std::vector<Keyed>& keyed, const RunControl* control) {
    const size_t n = keyed.size();
    for (size_t lo = 0; lo < n; lo += kSortChunk) {
        std::sort(keyed.begin() + ptrdiff_t(lo), keyed.begin() + ptrdiff_t(std::min(n, lo + kSortChunk)), keyed_less);
        if (!run_keeps_going(control)) return false;
    }
    if (n <= kSortChunk) return true;
    std::vector<Keyed> into(n);
    for (size_t width = kSortChunk; width < n; width *= 2) {
        size_t out = 0, asked_at = 0;
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t a = lo, b = std::min(n, lo + width);
            const size_t a_end = b, b_end = std::min(n, lo + 2 * width);
            while (a < a_end || b < b_end) {
                // Up to the next question, no further than either run.
                const size_t stop = out + std::min(kAskEvery, (a_end - a) + (b_end - b));
                while (out < stop) {
                    if (b == b_end || (a < a_end && keyed_less(keyed[a], keyed[b]))) into[out++] = keyed[a++];
                    else into[out++] = keyed[b++];
                }
                if (out - asked_at >= kAskEvery) {
                    asked_at = out;
                    if (!run_keeps_going(control)) return false;
                }
            }
        }
        keyed.swap(into);
        if (!run_keeps_going(control)) return false;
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
    const size_t blocks = signature.weak_hashes.size();

    std::vector<Keyed> keyed;
    keyed.reserve(signature.comparable_digests.size());
    size_t digest = 0;  // the place of block i's digest, when it has one
    for (size_t i = 0; i < blocks; ++i) {
        if (i % kAskEvery == kAskEvery - 1 && !run_keeps_going(control)) return false;
        if (!digest_comparable(signature, i)) continue;
        const uint32_t weak = signature.weak_hashes[i];
        keyed.push_back({weak_hash_mix(weak), weak, {signature.comparable_digests[digest], uint32_t(i)}});
        ++digest;
    }
    if (!sort_keyed(keyed, control)) return false;

    size_t distinct = 0;
    for (size_t i = 0; i < keyed.size(); ++i)
        if (i == 0 || keyed[i].key != keyed[i - 1].key) ++distinct;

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

    index.entries.reserve(keyed.size());
    index.keys.reserve(distinct);
    index.sums.reserve(distinct);
    size_t asked_at = 0;
    for (size_t i = 0; i < keyed.size();) {
        if (i - asked_at >= kAskEvery) {
            asked_at = i;
            if (!run_keeps_going(control)) return false;
        }
        const uint32_t key = keyed[i].key;
        const uint32_t weak = keyed[i].weak;
        const uint32_t first = uint32_t(index.entries.size());
        uint32_t last_block = 0;
        for (; i < keyed.size() && keyed[i].key == key; ++i) {
            index.entries.push_back(keyed[i].entry);
            last_block = std::max(last_block, keyed[i].entry.block);
        }
        index.keys.push_back(key);
        index.sums.push_back({weak, first, uint32_t(index.entries.size()) - first, last_block});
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
