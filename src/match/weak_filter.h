// The hashes of a weak sum that the index is built on and that every window
// of the scan is asked through: the index's key, the first filter's word
// and bits, the second filter's bit.  The scalar forms below are the
// definition; the vector kernels ask the first filter through the lane form
// at the end of this file, built on the same constants, so that a change
// here reaches the index, the portable loop and every kernel at once.
//
// No #pragma once: the scalar part is included once, the lane part once
// more in each vector kernel's file, where PELLORIN_LEVEL is defined.
#ifndef PELLORIN_MATCH_WEAK_FILTER_H
#define PELLORIN_MATCH_WEAK_FILTER_H

#include <cstdint>

// Multiplicative hashing (Knuth): the top bits of w * 2^32/phi spread the
// weak sums of real files evenly.  The multiplier is odd, so the key is a
// bijection on 32-bit values: distinct sums have distinct keys.
constexpr uint32_t kWeakKeyMultiplier = 0x9e3779b1u;
// The first filter's three bits come from bits 17..31 of an independent
// hash, h = (w ^ w >> 15) * multiplier: five bits at each shift.
constexpr uint32_t kFilterBitsFold = 15;
constexpr uint32_t kFilterBitsMultiplier = 0x85ebca77u;
constexpr uint32_t kFilterBitShifts[3] = {27, 22, 17};
// The second filter's bit: the top bits of a third hash.
constexpr uint32_t kSecondFilterFold = 13;
constexpr uint32_t kSecondFilterMultiplier = 0xc2b2ae35u;

// The index's key of a weak sum: slots are sorted by it, and the first
// filter's word is its top bits.
inline uint32_t weak_hash_mix(uint32_t weak) { return weak * kWeakKeyMultiplier; }

// The first filter's word for a weak sum, of 2^(32 - shift) words.
inline uint32_t weak_filter_word(uint32_t weak, uint32_t shift) { return weak_hash_mix(weak) >> shift; }

// The three bits a weak sum sets in its word of the first filter.
inline uint32_t weak_filter_bits(uint32_t weak) {
    const uint32_t h = (weak ^ (weak >> kFilterBitsFold)) * kFilterBitsMultiplier;
    return (1u << (h >> kFilterBitShifts[0])) | (1u << ((h >> kFilterBitShifts[1]) & 31)) |
           (1u << ((h >> kFilterBitShifts[2]) & 31));
}

// Whether the first filter, `words` under `shift`, lets a weak sum through:
// all three of its bits are set in its word.
inline bool weak_filter_passes(const uint32_t* words, uint32_t shift, uint32_t weak) {
    const uint32_t bits = weak_filter_bits(weak);
    return (words[weak_filter_word(weak, shift)] & bits) == bits;
}

inline uint32_t weak_hash_third(uint32_t weak) { return (weak ^ (weak >> kSecondFilterFold)) * kSecondFilterMultiplier; }

// The second filter's bit for a weak sum, of 2^(32 - shift) bits.
inline uint32_t second_filter_bit(uint32_t weak, uint32_t shift) { return weak_hash_third(weak) >> shift; }

#endif  // PELLORIN_MATCH_WEAK_FILTER_H

#if defined(PELLORIN_LEVEL) && !defined(PELLORIN_MATCH_WEAK_FILTER_LANES)
#define PELLORIN_MATCH_WEAK_FILTER_LANES
namespace {

// weak_filter_passes for every lane of `weak` at once, over the primitives
// L of a vector level (match/window_sums_lanes.h lists them): bit j of the
// result is weak_filter_passes(words, shift, lane j).  `shift` holds the
// filter's shift in every lane.
template <class L>
PELLORIN_LEVEL inline uint32_t weak_filter_passes_lanes(const uint32_t* words, typename L::V shift,
                                                        typename L::V weak) {
    using V = typename L::V;
    const V word = L::gather(words, L::shift_right_lanes(L::mul(weak, L::splat(kWeakKeyMultiplier)), shift));
    const V h = L::mul(L::bit_xor(weak, L::shift_right(weak, kFilterBitsFold)), L::splat(kFilterBitsMultiplier));
    const V one = L::splat(1);
    const V low5 = L::splat(31);
    const V bits =
        L::bit_or(L::bit_or(L::shift_left_lanes(one, L::shift_right(h, kFilterBitShifts[0])),
                            L::shift_left_lanes(one, L::bit_and(L::shift_right(h, kFilterBitShifts[1]), low5))),
                  L::shift_left_lanes(one, L::bit_and(L::shift_right(h, kFilterBitShifts[2]), low5)));
    return L::equal_mask(L::bit_and(word, bits), bits);
}

}  // namespace
#endif
