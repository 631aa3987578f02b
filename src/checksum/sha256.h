// SHA-256 (FIPS 180-4), fed in pieces of any size: the whole output's
// digest, checked against the one the user gave before the output replaces
// anything.  The signature's MD4 digests only guard against damage in
// transit; SHA-256 is what a server the user does not control cannot forge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Sha256 {
    uint32_t state[8];
    uint64_t length = 0;  // bytes fed so far
    uint8_t pending[64];  // the bytes of an unfinished 64-byte block
    size_t held = 0;
};

void sha256_start(Sha256& hash);
void sha256_feed(Sha256& hash, const uint8_t* data, size_t size);
void sha256_finish(Sha256& hash, uint8_t digest[32]);

// The digest as 64 lowercase hex digits.
std::string sha256_hex(const uint8_t digest[32]);

// Reads 64 hex digits (either case) into `digest`; false for anything else.
bool sha256_from_hex(const std::string& text, uint8_t digest[32]);
