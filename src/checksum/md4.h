// MD4 (RFC 1320): the strong digest that confirms a weak-sum hit, and its
// 32-digit lowercase hex text, the form a block signature stores.
#pragma once

#include <cstdint>
#include <cstring>

struct BlockDigest {
    uint8_t bytes[16];  // A, B, C, D, each least significant byte first
};

// The digest of the `size` bytes at `data`, in one call: the scan and the
// writer always have the whole window or block at hand.
BlockDigest md4_digest(const uint8_t* data, uint32_t size);

// The digest's 32 lowercase hex digits and a terminator: the form a block
// signature stores.
void digest_to_hex(const BlockDigest& digest, char text[33]);

// Two 8-byte halves: the scan compares digests in its inner loops.
inline bool digest_equal(const BlockDigest& a, const BlockDigest& b) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.bytes, 8);
    std::memcpy(&a1, a.bytes + 8, 8);
    std::memcpy(&b0, b.bytes, 8);
    std::memcpy(&b1, b.bytes + 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}
