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

// A digest as two 8-byte numbers: the scan compares digests in its inner
// loops, and the index orders them, by these.
struct DigestHalves {
    uint64_t first;
    uint64_t second;
};

inline DigestHalves digest_halves(const BlockDigest& digest) {
    DigestHalves halves;
    std::memcpy(&halves.first, digest.bytes, 8);
    std::memcpy(&halves.second, digest.bytes + 8, 8);
    return halves;
}

inline bool digest_equal(const BlockDigest& a, const BlockDigest& b) {
    const DigestHalves x = digest_halves(a), y = digest_halves(b);
    return ((x.first ^ y.first) | (x.second ^ y.second)) == 0;
}
