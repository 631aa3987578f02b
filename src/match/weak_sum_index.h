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
#include "match/block_signature.h"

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
    // sets three bits in one 32-bit word, so one load answers, and with 16
    // bits per weak sum about 1% of absent sums get through.  Sized to stay
    // in the processor's second-level cache.  Its hashes are public: a
    // signature can saturate it, which then costs each window one bounded
    // lookup, no more.
    std::vector<uint32_t> filter;
    uint32_t filter_shift = 32;  // word index = weak_hash_mix(w) >> filter_shift
    // A plain bit table under a third hash, asked only for the windows the
    // filter lets through: it turns away most of them before the directory,
    // which lives further from the processor.
    std::vector<uint64_t> second_filter;
    uint32_t second_shift = 32;
};

// Multiplicative hashing (Knuth): the top bits of w * 2^32/phi spread the
// weak sums of real files evenly.  The multiplier is odd, so the mix is a
// bijection on 32-bit values: distinct sums have distinct keys.
inline uint32_t weak_hash_mix(uint32_t weak) { return weak * 0x9e3779b1u; }

// The index of the signature's comparable blocks: one sort, O(n log n).
WeakSumIndex build_weak_sum_index(const BlockSignature& signature);

// The three bits a weak sum sets in its filter word, from the top 15 bits of
// an independent hash.
inline uint32_t weak_filter_bits(uint32_t weak) {
    const uint32_t h = (weak ^ (weak >> 15)) * 0x85ebca77u;
    return (1u << (h >> 27)) | (1u << ((h >> 22) & 31)) | (1u << ((h >> 17) & 31));
}

inline uint32_t weak_hash_third(uint32_t weak) { return (weak ^ (weak >> 13)) * 0xc2b2ae35u; }

inline bool index_filter_passes(const WeakSumIndex& index, uint32_t weak) {
    const uint32_t bits = weak_filter_bits(weak);
    return (index.filter[weak_hash_mix(weak) >> index.filter_shift] & bits) == bits;
}

inline bool index_second_filter_passes(const WeakSumIndex& index, uint32_t weak) {
    const uint32_t bit = weak_hash_third(weak) >> index.second_shift;
    return (index.second_filter[bit >> 6] >> (bit & 63)) & 1;
}

// The entry of a weak sum, or null when no comparable block has it.
const IndexedSum* index_find_sum(const WeakSumIndex& index, uint32_t weak);

// The lowest block at or above `next_block` whose weak sum is `sum`'s and
// whose digest is `digest`; returns false when there is none.  `entry` is the
// position in `entries` of the block found.
bool index_find_block(const WeakSumIndex& index, const IndexedSum& sum,
                      const BlockDigest& digest, uint32_t next_block, uint32_t& block,
                      uint32_t& entry);
