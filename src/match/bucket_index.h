// The table from a window's weak sum to the blocks it may be.
//
// A block is a candidate for a window exactly when its stored weak sum
// equals the window's and it has not been passed yet; among candidates the
// lowest block index whose digest also equals the window's wins.  The index
// is therefore keyed by the full 32-bit weak sum and, within one weak sum,
// ordered by digest and then by block index, so that the winner is one
// binary search away however many blocks share a weak sum.  Blocks whose
// stored digest text can never equal a window's are left out.
#pragma once

#include <cstdint>
#include <vector>

#include "checksum/md4.h"
#include "match/block_signature.h"

struct BucketEntry {
    BlockDigest digest;
    uint32_t block;
};

// One distinct weak sum: its run of entries and the highest block in it.
struct BucketSlot {
    uint32_t weak;
    uint32_t first;
    uint32_t count;  // 0 marks an empty slot
    uint32_t last_block;
};

struct BucketIndex {
    std::vector<BucketEntry> entries;  // sorted by (weak sum, digest, block)
    std::vector<BucketSlot> slots;     // open addressing, power-of-two size
    uint32_t slot_shift = 32;
    // One bit per hash of a weak sum present: a clear bit rejects a window
    // without touching the slots.  Sized to stay in cache.
    std::vector<uint64_t> filter;
    uint32_t filter_shift = 32;
    // A second filter of the same size under an independent hash, asked only
    // for the few windows the first lets through: it turns away most of
    // them before the slots, which live further from the processor.
    std::vector<uint64_t> second_filter;
};

// Multiplicative hashing (Knuth): the top bits of w * 2^32/phi spread any
// set of weak sums evenly.
inline uint32_t weak_hash_mix(uint32_t weak) { return weak * 0x9e3779b1u; }

BucketIndex build_bucket_index(const BlockSignature& signature);

inline uint32_t weak_hash_second(uint32_t weak) { return (weak ^ (weak >> 15)) * 0x85ebca77u; }

inline bool bucket_filter_passes(const BucketIndex& index, uint32_t weak) {
    const uint32_t bit = weak_hash_mix(weak) >> index.filter_shift;
    return (index.filter[bit >> 6] >> (bit & 63)) & 1;
}

inline bool bucket_second_filter_passes(const BucketIndex& index, uint32_t weak) {
    const uint32_t bit = weak_hash_second(weak) >> index.filter_shift;
    return (index.second_filter[bit >> 6] >> (bit & 63)) & 1;
}

// The slot of a weak sum, or null when no comparable block has it.
const BucketSlot* bucket_find(const BucketIndex& index, uint32_t weak);

// The lowest block at or above `next_block` whose weak sum is the slot's and
// whose digest is `digest`; returns false when there is none.  `entry` is the
// position in `entries` of the block found.
bool bucket_find_block(const BucketIndex& index, const BucketSlot& slot,
                       const BlockDigest& digest, uint32_t next_block, uint32_t& block,
                       uint32_t& entry);
