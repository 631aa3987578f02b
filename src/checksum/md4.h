// MD4 (RFC 1320): the strong digest that confirms a weak-sum hit, and its
// 32-digit lowercase hex text, the form a block signature stores.
#pragma once

#include <cstdint>

struct BlockDigest {
    uint8_t bytes[16];  // A, B, C, D, each least significant byte first
};

// 32 lowercase hex digits and a terminator.
struct DigestHex {
    char text[33];
};

struct Md4Context {
    uint32_t length_low;   // byte count so far, low 29 bits
    uint32_t length_high;  // byte count shifted right by 29
    uint32_t state[4];     // chaining values A, B, C, D
    uint8_t pending[64];   // input not yet compressed
};

void md4_init(Md4Context& context);
void md4_update(Md4Context& context, const uint8_t* data, uint32_t size);
// Pads, compresses the rest and wipes every byte of the context.
BlockDigest md4_final(Md4Context& context);

// One-shot digest: the same result as init, one update and final.
BlockDigest md4_digest(const uint8_t* data, uint32_t size);

void digest_to_hex(const BlockDigest& digest, char text[33]);
void md4_hex(const uint8_t* data, uint16_t size, char text[33]);

bool digest_equal(const BlockDigest& a, const BlockDigest& b);
