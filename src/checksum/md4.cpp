#include "checksum/md4.h"

#include <cstring>

#define PELLORIN_LEVEL
#include "checksum/md4_lanes.h"

namespace {

// One lane of plain integers: the one-at-a-time digest, on any processor.
struct ScalarLanes {
    using V = uint32_t;
    static constexpr uint32_t lanes = 1;
    static constexpr bool ternary_logic = false;

    static V splat(uint32_t x) { return x; }
    static V add(V a, V b) { return a + b; }
    static V bit_and(V a, V b) { return a & b; }
    static V bit_or(V a, V b) { return a | b; }
    static V bit_xor(V a, V b) { return a ^ b; }
    template <int s>
    static V rotate_left(V v) { return (v << s) | (v >> (32 - s)); }
    static void load_block(V x[16], const uint8_t* const rows[1], size_t offset) {
        for (int i = 0; i < 16; ++i) x[i] = md4_load_le32(rows[0] + offset + 4 * i);
    }
    static void store(uint32_t* p, V v) { *p = v; }
};

}  // namespace

// The portable row of the table of kernels (checksum/kernels.cpp): two
// chains of plain integers side by side (md4_lanes.h's Md4Pair; on Zen 5,
// GCC 12, 2.6 GB/s against 1.4 for one).
void md4_digest_2(const uint8_t* const data[2], uint32_t size, BlockDigest out[2]) {
    md4_lanes<Md4Pair<ScalarLanes>>(data, size, out);
}

BlockDigest md4_digest(const uint8_t* data, uint32_t size) {
    BlockDigest digest;
    md4_lanes<ScalarLanes>(&data, size, &digest);
    return digest;
}

void digest_to_hex(const BlockDigest& digest, char text[33]) {
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kDigits[digest.bytes[i] >> 4];
        text[2 * i + 1] = kDigits[digest.bytes[i] & 15];
    }
    text[32] = '\0';
}

