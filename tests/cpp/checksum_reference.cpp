#include "checksum_reference.h"

#include <cstring>

namespace {

// The non-negative residue of a truncating remainder.
inline int32_t residue(int32_t value) {
    return (value % int32_t(kAdlerMod) + int32_t(kAdlerMod)) % int32_t(kAdlerMod);
}

inline uint32_t rotate_left(uint32_t x, unsigned s) { return (x << s) | (x >> (32 - s)); }

// RFC 1320 as it reads: three rounds of sixteen steps, each round with its
// function, its order of message words, its shifts and its constant.
void compress_block(uint32_t state[4], const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
               uint32_t(block[4 * i + 3]) << 24;
    static const int kOrder[3][16] = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
        {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15},
        {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15},
    };
    static const unsigned kShifts[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
    static const uint32_t kConstants[3] = {0, 0x5a827999u, 0x6ed9eba1u};
    uint32_t v[4] = {state[0], state[1], state[2], state[3]};  // a, b, c, d
    for (int round = 0; round < 3; ++round) {
        for (int step = 0; step < 16; ++step) {
            // Step k updates a, d, c, b in turn: v[(4 - k % 4) % 4].
            const int target = (4 - step % 4) % 4;
            const uint32_t b = v[(target + 1) % 4], c = v[(target + 2) % 4], d = v[(target + 3) % 4];
            const uint32_t mixed = round == 0 ? (b & c) | (~b & d)
                                   : round == 1 ? (b & c) | (b & d) | (c & d)
                                                : b ^ c ^ d;
            v[target] = rotate_left(v[target] + mixed + x[kOrder[round][step]] + kConstants[round],
                                    kShifts[round][step % 4]);
        }
    }
    for (int i = 0; i < 4; ++i) state[i] += v[i];
}

}  // namespace

uint32_t weak_sum_full(const uint8_t* data, int64_t start, uint16_t size, uint16_t& s1, uint16_t& s2) {
    const ExactWeakSums sums = weak_sum_exact(data + start, size);
    s1 = uint16_t(uint64_t(sums.a) % kAdlerMod);
    s2 = uint16_t(uint64_t(sums.b) % kAdlerMod);
    return weak_sum_pack(s1, s2);
}

uint32_t weak_sum_roll(const uint8_t* data, int64_t position, uint16_t size, uint16_t& s1, uint16_t& s2) {
    const int32_t leaving = data[position - 1];
    const int32_t entering = data[position + size - 1];
    // Removing x from the front lowers every running s1 by x (B of them) and
    // drops the initial 1 of the first one; the new last s1 is added.  The
    // lowest intermediate, 0 - 65535 * 255 + 0 - 1, fits in 32 bits.
    const int32_t a = residue(int32_t(s1) + entering - leaving);
    const int32_t b = residue(int32_t(s2) - int32_t(size) * leaving + a - 1);
    s1 = uint16_t(a);
    s2 = uint16_t(b);
    return weak_sum_pack(s1, s2);
}

void md4_init(Md4Context& context) {
    context.length = 0;
    context.state[0] = 0x67452301u;
    context.state[1] = 0xefcdab89u;
    context.state[2] = 0x98badcfeu;
    context.state[3] = 0x10325476u;
}

void md4_update(Md4Context& context, const uint8_t* data, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) {
        context.pending[context.length++ % 64] = data[i];
        if (context.length % 64 == 0) compress_block(context.state, context.pending);
    }
}

BlockDigest md4_final(Md4Context& context) {
    // 0x80, zeros up to 56 bytes into a block, then the bit count as 64 bits,
    // least significant byte first.
    const uint64_t bits = context.length * 8;
    const uint8_t mark = 0x80, zero = 0;
    md4_update(context, &mark, 1);
    while (context.length % 64 != 56) md4_update(context, &zero, 1);
    uint8_t count[8];
    for (int i = 0; i < 8; ++i) count[i] = uint8_t(bits >> (8 * i));
    md4_update(context, count, 8);

    BlockDigest digest;
    for (int i = 0; i < 16; ++i) digest.bytes[i] = uint8_t(context.state[i / 4] >> (8 * (i % 4)));
    // Wipe through a volatile pointer so the stores are not dropped as dead.
    volatile uint8_t* bytes = reinterpret_cast<volatile uint8_t*>(&context);
    for (size_t i = 0; i < sizeof context; ++i) bytes[i] = 0;
    return digest;
}

void md4_hex(const uint8_t* data, uint16_t size, char text[33]) {
    digest_to_hex(md4_digest(data, size), text);
}
