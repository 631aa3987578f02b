#include "checksum/md4.h"

#include <cstring>

namespace {

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Explicit little-endian loads and stores keep the digest right on any host;
// compilers turn these into single moves on little-endian machines.
inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
           uint32_t(p[3]) << 24;
}

inline void store_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline uint32_t f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t g(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }
inline uint32_t h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

#define ROUND1(a, b, c, d, k, s) a = rotl(a + f(b, c, d) + x[k], s)
#define ROUND2(a, b, c, d, k, s) a = rotl(a + g(b, c, d) + x[k] + 0x5a827999u, s)
#define ROUND3(a, b, c, d, k, s) a = rotl(a + h(b, c, d) + x[k] + 0x6ed9eba1u, s)

// Compresses `size` bytes, a positive multiple of 64, into the chaining
// values; returns the position after the last block taken.
const uint8_t* compress(uint32_t state[4], const uint8_t* data, uint64_t size) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    const uint8_t* end = data + size;
    for (; data != end; data += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = load_le32(data + 4 * i);
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        ROUND1(a, b, c, d, 0, 3);  ROUND1(d, a, b, c, 1, 7);
        ROUND1(c, d, a, b, 2, 11); ROUND1(b, c, d, a, 3, 19);
        ROUND1(a, b, c, d, 4, 3);  ROUND1(d, a, b, c, 5, 7);
        ROUND1(c, d, a, b, 6, 11); ROUND1(b, c, d, a, 7, 19);
        ROUND1(a, b, c, d, 8, 3);  ROUND1(d, a, b, c, 9, 7);
        ROUND1(c, d, a, b, 10, 11); ROUND1(b, c, d, a, 11, 19);
        ROUND1(a, b, c, d, 12, 3); ROUND1(d, a, b, c, 13, 7);
        ROUND1(c, d, a, b, 14, 11); ROUND1(b, c, d, a, 15, 19);

        ROUND2(a, b, c, d, 0, 3);  ROUND2(d, a, b, c, 4, 5);
        ROUND2(c, d, a, b, 8, 9);  ROUND2(b, c, d, a, 12, 13);
        ROUND2(a, b, c, d, 1, 3);  ROUND2(d, a, b, c, 5, 5);
        ROUND2(c, d, a, b, 9, 9);  ROUND2(b, c, d, a, 13, 13);
        ROUND2(a, b, c, d, 2, 3);  ROUND2(d, a, b, c, 6, 5);
        ROUND2(c, d, a, b, 10, 9); ROUND2(b, c, d, a, 14, 13);
        ROUND2(a, b, c, d, 3, 3);  ROUND2(d, a, b, c, 7, 5);
        ROUND2(c, d, a, b, 11, 9); ROUND2(b, c, d, a, 15, 13);

        ROUND3(a, b, c, d, 0, 3);  ROUND3(d, a, b, c, 8, 9);
        ROUND3(c, d, a, b, 4, 11); ROUND3(b, c, d, a, 12, 15);
        ROUND3(a, b, c, d, 2, 3);  ROUND3(d, a, b, c, 10, 9);
        ROUND3(c, d, a, b, 6, 11); ROUND3(b, c, d, a, 14, 15);
        ROUND3(a, b, c, d, 1, 3);  ROUND3(d, a, b, c, 9, 9);
        ROUND3(c, d, a, b, 5, 11); ROUND3(b, c, d, a, 13, 15);
        ROUND3(a, b, c, d, 3, 3);  ROUND3(d, a, b, c, 11, 9);
        ROUND3(c, d, a, b, 7, 11); ROUND3(b, c, d, a, 15, 15);

        a += aa; b += bb; c += cc; d += dd;
    }
    state[0] = a; state[1] = b; state[2] = c; state[3] = d;
    return data;
}

#undef ROUND1
#undef ROUND2
#undef ROUND3

void set_initial_state(uint32_t state[4]) {
    state[0] = 0x67452301u;
    state[1] = 0xefcdab89u;
    state[2] = 0x98badcfeu;
    state[3] = 0x10325476u;
}

}  // namespace

BlockDigest md4_digest(const uint8_t* data, uint32_t size) {
    uint32_t state[4];
    set_initial_state(state);
    const uint32_t whole = size & ~uint32_t(63);
    if (whole != 0) compress(state, data, whole);

    // The tail: the bytes after the whole blocks, 0x80, zeros and the 64-bit
    // bit count, in one block, or in two when fewer than 9 bytes are left
    // after the tail for the 0x80 and the count.  The bit count is size * 8:
    // its low 32 bits are size << 3, its high ones size >> 29.
    uint8_t tail[128];
    uint32_t used = size - whole;
    if (used != 0) std::memcpy(tail, data + whole, used);  // data may be null when size is 0
    tail[used++] = 0x80;
    const uint32_t blocks = used > 56 ? 128 : 64;
    std::memset(tail + used, 0, blocks - 8 - used);
    store_le32(tail + blocks - 8, size << 3);
    store_le32(tail + blocks - 4, size >> 29);
    compress(state, tail, blocks);

    BlockDigest digest;
    for (int i = 0; i < 4; ++i) store_le32(digest.bytes + 4 * i, state[i]);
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

