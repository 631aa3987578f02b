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
// The first filter's bits: one in each byte of the word, the byte's bit
// chosen by three bits of the key that its word index leaves free.  The
// word is the key's top bits (at most 18 of them, so bits 0..13 are free),
// and the key is a bijection, so the weak sums that share a word differ in
// exactly those low bits: selectors taken there are spread evenly among
// them.  Byte 0's selector is key bits 0..2, byte 1's bits 8..10, byte 2's
// bits 16..18 xor 3..5 and byte 3's bits 24..26 xor 11..13 (the key xor
// itself shifted up by 13, masked to three bits a byte): a mask and a byte
// shuffle in the vector kernels.  One bit a byte in four bytes lets fewer
// absent sums through than three bits anywhere in the word at up to two
// sums a word (0.95% against 1.08% at two, 0.21% against 0.29% at one).
constexpr uint32_t kFilterSelectorShift = 13;
constexpr uint32_t kFilterSelectorMask = 0x07070707u;
// The second filter's bit: the top bits of a third hash.
constexpr uint32_t kSecondFilterFold = 13;
constexpr uint32_t kSecondFilterMultiplier = 0xc2b2ae35u;

// The index's key of a weak sum: slots are sorted by it, and the first
// filter's word is its top bits.
inline uint32_t weak_hash_mix(uint32_t weak) { return weak * kWeakKeyMultiplier; }

// The first filter's word for a weak sum, of 2^(32 - shift) words.
inline uint32_t weak_filter_word(uint32_t weak, uint32_t shift) { return weak_hash_mix(weak) >> shift; }

// The byte selectors of a weak sum: three bits in each byte.
inline uint32_t weak_filter_selectors(uint32_t weak) {
    const uint32_t key = weak_hash_mix(weak);
    return (key ^ (key << kFilterSelectorShift)) & kFilterSelectorMask;
}

// The bits of two bytes' selectors, a table of the 64 pairs: index bits
// 0..2 select the first byte's bit, bits 3..5 the second's.
struct FilterPairBits {
    uint16_t bits[64];
};
constexpr FilterPairBits filter_pair_bits() {
    FilterPairBits table{};
    for (uint32_t pair = 0; pair < 64; ++pair)
        table.bits[pair] = uint16_t((1u << (pair & 7)) | (0x100u << (pair >> 3)));
    return table;
}
inline constexpr FilterPairBits kFilterPairBits = filter_pair_bits();

// The four bits a weak sum sets in its word of the first filter: in byte i,
// bit (selector i).  s | s >> 5 brings byte 1's selector next to byte 0's
// (bits 3..5) and byte 3's next to byte 2's (bits 19..21); the table gives
// each pair's two bytes.
inline uint32_t weak_filter_bits(uint32_t weak) {
    const uint32_t s = weak_filter_selectors(weak);
    const uint32_t pairs = s | s >> 5;
    return kFilterPairBits.bits[pairs & 63] | uint32_t(kFilterPairBits.bits[(pairs >> 16) & 63]) << 16;
}

// Whether the first filter, `words` under `shift`, lets a weak sum through:
// all four of its bits are set in its word.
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
    const V key = L::mul(weak, L::splat(kWeakKeyMultiplier));
    const V word = L::gather(words, L::shift_right_lanes(key, shift));
    const V selectors =
        L::bit_and(L::bit_xor(key, L::shift_left(key, kFilterSelectorShift)), L::splat(kFilterSelectorMask));
    const V bits = L::byte_bits(selectors);
    return L::equal_mask(L::bit_and(word, bits), bits);
}

}  // namespace
#endif
