/*
 * Turns a signature's blocks into a hash table keyed by weak sum, and answers which block a window
 * of the target may be. The build sorts the comparable blocks, so that each distinct weak sum
 * becomes one contiguous run of entries, described by one slot and marked in two bit filters. A
 * query goes the same way: bucket_find probes from the hash to the slot, then bucket_find_block
 * searches that slot's run by digest and block. Both rely on the sort order and probe sequence of
 * the build, so a change to either must be made on both sides.
 */
#include "match/bucket_index.h"

#include <algorithm>
#include <cstring>

namespace {

// The smallest exponent whose power of two is at least n: 5 gives 3, while 0 and 1 give 0.
uint32_t log2_ceil(uint64_t n) {
    uint32_t bits = 0;
    while ((uint64_t(1) << bits) < n) ++bits;
    return bits;
}

inline int compare_digest(const BlockDigest& a, const BlockDigest& b) {
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes);
}

}  // namespace

BucketIndex build_bucket_index(const BlockSignature& signature) {
    BucketIndex index;
    const size_t blocks = signature.weak_hashes.size();

    // Sort keys: (weak sum, digest, block).  The block index breaks ties, so
    // every run of one weak sum and one digest lists its blocks in order.
    struct Keyed {
        uint32_t weak;
        BucketEntry entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(blocks);
    for (size_t i = 0; i < blocks; ++i) {
        if (!signature.strong_comparable[i]) continue;
        // The entry keeps the block's number in the signature, which differs from its place here
        // once a block has been skipped.
        keyed.push_back({signature.weak_hashes[i], {signature.strong_digests[i], uint32_t(i)}});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.weak != b.weak) return a.weak < b.weak;
        const int order = compare_digest(a.entry.digest, b.entry.digest);
        if (order != 0) return order < 0;
        return a.entry.block < b.entry.block;
    });

    size_t distinct = 0;
    for (size_t i = 0; i < keyed.size(); ++i)
        if (i == 0 || keyed[i].weak != keyed[i - 1].weak) ++distinct;

    // At most half the slots in use keeps probe runs short.
    const uint32_t slot_bits = std::max<uint32_t>(1, log2_ceil(distinct * 2));
    index.slots.assign(size_t(1) << slot_bits, BucketSlot{0, 0, 0, 0});
    // Three distinct sums give log2_ceil(6) = 3, so 8 slots and a shift of 29. The minimum of one
    // bit holds the shift at 31 even for no blocks, as shifting a 32-bit value by 32 is undefined.
    index.slot_shift = 32 - slot_bits;
    // Half a 32-bit word per weak sum, at most 2^17 words (512 KiB); the
    // second table 32 bits per weak sum, at most 2^23 bits (1 MiB).
    const uint32_t word_bits = std::min<uint32_t>(17, std::max<uint32_t>(4, log2_ceil((distinct + 1) / 2)));
    index.filter.assign(size_t(1) << word_bits, 0);
    index.filter_shift = 32 - word_bits;
    const uint32_t second_bits = std::min<uint32_t>(23, std::max<uint32_t>(9, log2_ceil(distinct * 32)));
    index.second_filter.assign((size_t(1) << second_bits) / 64, 0);
    index.second_shift = 32 - second_bits;

    index.entries.reserve(keyed.size());
    const uint32_t slot_mask = uint32_t(index.slots.size() - 1);
    // The inner loop advances i over one whole run, so each weak sum is inserted once and probing
    // need not look for an equal one.
    for (size_t i = 0; i < keyed.size();) {
        const uint32_t weak = keyed[i].weak;
        const uint32_t first = uint32_t(index.entries.size());
        uint32_t last_block = 0;
        for (; i < keyed.size() && keyed[i].weak == weak; ++i) {
            index.entries.push_back(keyed[i].entry);
            last_block = std::max(last_block, keyed[i].entry.block);
        }
        uint32_t at = weak_hash_mix(weak) >> index.slot_shift;
        while (index.slots[at].count != 0) at = (at + 1) & slot_mask;
        index.slots[at] = {weak, first, uint32_t(index.entries.size()) - first, last_block};
        index.filter[weak_hash_mix(weak) >> index.filter_shift] |= weak_filter_bits(weak);
        const uint32_t second = weak_hash_third(weak) >> index.second_shift;
        index.second_filter[second >> 6] |= uint64_t(1) << (second & 63);
    }
    return index;
}

const BucketSlot* bucket_find(const BucketIndex& index, uint32_t weak) {
    const uint32_t mask = uint32_t(index.slots.size() - 1);
    for (uint32_t at = weak_hash_mix(weak) >> index.slot_shift;; at = (at + 1) & mask) {
        const BucketSlot& slot = index.slots[at];
        // Tested before the sum, because 0 is a valid weak sum and empty slots hold it too. Half
        // the slots at least are empty, so the probe ends.
        if (slot.count == 0) return nullptr;
        if (slot.weak == weak) return &slot;
    }
}

bool bucket_find_block(const BucketIndex& index, const BucketSlot& slot,
                       const BlockDigest& digest, uint32_t next_block, uint32_t& block,
                       uint32_t& entry) {
    // No block of the run is late enough, whatever its digest.
    if (slot.last_block < next_block) return false;
    const BucketEntry* first = index.entries.data() + slot.first;
    const BucketEntry* last = first + slot.count;
    // Searches for the pair (digest, next_block): with the digest at blocks 2, 5 and 9 and
    // next_block 4, it lands on 5. With next_block 10 it lands past them, on another digest or the
    // run's end, which the check below turns away.
    const BucketEntry* found = std::lower_bound(
        first, last, digest, [next_block](const BucketEntry& entry, const BlockDigest& key) {
            const int order = compare_digest(entry.digest, key);
            return order < 0 || (order == 0 && entry.block < next_block);
        });
    if (found == last || compare_digest(found->digest, digest) != 0) return false;
    block = found->block;
    entry = uint32_t(found - index.entries.data());
    return true;
}
