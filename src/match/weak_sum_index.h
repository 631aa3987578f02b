// The index from a window's weak sum to the blocks it may be.
//
// A block is a candidate for a window exactly when its stored weak sum
// equals the window's and it has not been passed yet; among candidates the
// lowest block index whose digest also equals the window's wins.  The index
// is therefore a sorted directory of the distinct weak sums (IndexedSum),
// each owning a run of its blocks (IndexedBlock) ordered by digest and then
// by block index, so that the winner is one binary search away however many
// blocks share a weak sum.  Two filters in front turn away almost every
// window whose sum no block has before the directory is touched.  Blocks
// whose stored digest text can never equal a window's are left out.
#pragma once

#include <cstdint>
#include <vector>

#include "checksum/md4.h"
#include "common/run_control.h"
#include "match/weak_filter.h"
#include "signature/reader.h"

// One block of the signature, as a candidate.
struct IndexedBlock {
    BlockDigest digest;
    uint32_t block;
};

// One distinct weak sum: its run entries[first, first + count) and the
// highest block in it.
struct IndexedSum {
    uint32_t weak;
    uint32_t first;
    uint32_t count;
    uint32_t last_block;
};

// The distinct sums are kept sorted by a mixed key of their weak sum, and a
// directory on the key's top bits says where each group of sums starts.
// With about one directory entry per distinct sum a lookup reads one entry
// and a sum or two; however the weak sums were chosen, building costs one
// sort, O(n log n), and a lookup one binary search in its group, O(log n).
// (Open addressing has no such bound: sums chosen against a public hash can
// pile every sum into one probe run.)
struct WeakSumIndex {
    std::vector<IndexedBlock> entries;  // sorted by (mixed key, digest, block)
    std::vector<uint32_t> keys;         // weak_hash_mix of each distinct weak sum, ascending
    std::vector<IndexedSum> sums;       // parallel to keys
    // Sums [directory[t], directory[t + 1]) are those whose key has top
    // bits t; 2^k + 1 entries, k >= 1.
    std::vector<uint32_t> directory;
    uint32_t directory_shift = 31;  // t = key >> directory_shift
    // A blocked Bloom filter asked for every window: each weak sum present
    // sets four bits (one a byte) in one 32-bit word, so one load answers,
    // and with a word per weak sum (up to 2^17 words) about one absent sum
    // in a thousand gets through (about one in a hundred where more sums
    // than words fill it).  Sized to stay in the processor's second-level
    // cache.  Its hashes are public: a signature can saturate it, which then
    // costs each window one bounded lookup, no more.
    std::vector<uint32_t> filter;
    uint32_t filter_shift = 32;  // word index = weak_filter_word(w, filter_shift)
    // A plain bit table under a third hash, asked only for the windows the
    // filter lets through: it turns away most of them before the directory,
    // which lives further from the processor.
    std::vector<uint64_t> second_filter;
    uint32_t second_shift = 32;
};

// The index of the signature's comparable blocks: one sort, O(n log n).
WeakSumIndex build_weak_sum_index(const BlockSignature& signature);

// The same, the control asked every few milliseconds of the build, however
// many blocks: false, `index` left partly built (to be dropped), once it
// said stop.
bool build_weak_sum_index(const BlockSignature& signature, const RunControl* control, WeakSumIndex& index);

// The filters' hashes are those of match/weak_filter.h.
inline bool index_filter_passes(const WeakSumIndex& index, uint32_t weak) {
    return weak_filter_passes(index.filter.data(), index.filter_shift, weak);
}

inline bool index_second_filter_passes(const WeakSumIndex& index, uint32_t weak) {
    const uint32_t bit = second_filter_bit(weak, index.second_shift);
    return (index.second_filter[bit >> 6] >> (bit & 63)) & 1;
}

// The entry of a weak sum, or null when no comparable block has it.
const IndexedSum* index_find_sum(const WeakSumIndex& index, uint32_t weak);

// The work a lookup past the second filter counts, in the scan's units (about
// a byte of MD4): it may walk a cache-missing binary search.
constexpr uint64_t kLookupWork = 256;

// The filter chain every window's weak sum goes through, in the scans and
// their workers alike: the first filter, the second, then the directory.
// The entry of `weak`, or null when any of them turns it away; `work` grows
// by what was asked past the first filter.  The _past_first form is for
// the sums the kernels already passed through the first filter (a run's
// candidate bits).
inline const IndexedSum* index_lookup_past_first(const WeakSumIndex& index, uint32_t weak, uint64_t& work) {
    work += 16;  // the second table may miss the cache
    if (!index_second_filter_passes(index, weak)) return nullptr;
    work += kLookupWork;
    return index_find_sum(index, weak);
}

inline const IndexedSum* index_lookup(const WeakSumIndex& index, uint32_t weak, uint64_t& work) {
    if (!index_filter_passes(index, weak)) return nullptr;
    return index_lookup_past_first(index, weak, work);
}

// The lowest block at or above `next_block` whose weak sum is `sum`'s and
// whose digest is `digest`; returns false when there is none.  `entry` is the
// position in `entries` of the block found.
bool index_find_block(const WeakSumIndex& index, const IndexedSum& sum,
                      const BlockDigest& digest, uint32_t next_block, uint32_t& block,
                      uint32_t& entry);
