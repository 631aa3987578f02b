// MD4 of eight equally long messages side by side, one per 32-bit lane of an
// AVX2 register.  Register i holds word i of every message, so the 48 steps
// of RFC 1320 run once for all eight.
//
// One message's steps form a single dependency chain, which bounds the
// one-at-a-time digest at about 4 cycles a step.  Eight chains in the lanes
// of one register take a little longer a step (AVX2 has no rotation: two
// shifts and an or, one level deeper than a scalar rotate) for eight times
// the bytes; on Zen 3 that comes to four to five times the one-at-a-time
// speed.  Each step is written so that only the newest chaining value lies
// on the critical path: the message word and the round constant are added to
// the oldest value first, and the round functions take the newest value last.
//
// Loading the words: 128-bit loads paired into registers and transposed
// inside the 128-bit halves measured faster on Zen 3 than a full 8 x 8
// transpose of 256-bit loads (which needs cross-half permutes) and much
// faster than gathers.
#if defined(__x86_64__) || defined(_M_X64)

#include "checksum/simd_target.h"

#include <immintrin.h>

#include <cstring>

#include "checksum/md4.h"

namespace {

// 16 bytes of `low` in the lower half, 16 of `high` in the upper (the
// second load folds into vinserti128).
PELLORIN_AVX2 inline __m256i pair_of_rows(const uint8_t* low, const uint8_t* high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// The four words at rows[l] + offset of all eight messages l: x[j] holds
// word j of every message, message l in lane l.  Rows l and l+4 share a
// register, one in each half, so that a 4 x 4 transpose inside each half
// (two rounds of unpacks) finishes the job and no shuffle crosses halves.
PELLORIN_AVX2 inline void load_quarter(__m256i* x, const uint8_t* const rows[8], size_t offset) {
    const __m256i y0 = pair_of_rows(rows[0] + offset, rows[4] + offset);
    const __m256i y1 = pair_of_rows(rows[1] + offset, rows[5] + offset);
    const __m256i y2 = pair_of_rows(rows[2] + offset, rows[6] + offset);
    const __m256i y3 = pair_of_rows(rows[3] + offset, rows[7] + offset);
    // t0 = r0w0 r1w0 r0w1 r1w1, t1 = r2w0 r3w0 r2w1 r3w1, ... in each half.
    const __m256i t0 = _mm256_unpacklo_epi32(y0, y1), t1 = _mm256_unpacklo_epi32(y2, y3);
    const __m256i t2 = _mm256_unpackhi_epi32(y0, y1), t3 = _mm256_unpackhi_epi32(y2, y3);
    x[0] = _mm256_unpacklo_epi64(t0, t1);
    x[1] = _mm256_unpackhi_epi64(t0, t1);
    x[2] = _mm256_unpacklo_epi64(t2, t3);
    x[3] = _mm256_unpackhi_epi64(t2, t3);
}

template <int s>
PELLORIN_AVX2 inline __m256i rotl(__m256i v) {
    return _mm256_or_si256(_mm256_slli_epi32(v, s), _mm256_srli_epi32(v, 32 - s));
}

// b is the newest chaining value in every step: each function reaches it
// through two operations at most.
PELLORIN_AVX2 inline __m256i fn_f(__m256i b, __m256i c, __m256i d) {  // b ? c : d
    return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
}
PELLORIN_AVX2 inline __m256i fn_g(__m256i b, __m256i c, __m256i d) {  // majority
    return _mm256_or_si256(_mm256_and_si256(b, _mm256_or_si256(c, d)), _mm256_and_si256(c, d));
}
PELLORIN_AVX2 inline __m256i fn_h(__m256i b, __m256i c, __m256i d) {
    return _mm256_xor_si256(b, _mm256_xor_si256(c, d));
}

#define STEP(fn, a, b, c, d, word, s) \
    a = rotl<s>(_mm256_add_epi32(_mm256_add_epi32(a, word), fn(b, c, d)))

// One 64-byte block of each message, x[i] holding word i of every lane.
PELLORIN_AVX2 void compress8(__m256i state[4], const __m256i x[16]) {
    __m256i a = state[0], b = state[1], c = state[2], d = state[3];

    STEP(fn_f, a, b, c, d, x[0], 3);   STEP(fn_f, d, a, b, c, x[1], 7);
    STEP(fn_f, c, d, a, b, x[2], 11);  STEP(fn_f, b, c, d, a, x[3], 19);
    STEP(fn_f, a, b, c, d, x[4], 3);   STEP(fn_f, d, a, b, c, x[5], 7);
    STEP(fn_f, c, d, a, b, x[6], 11);  STEP(fn_f, b, c, d, a, x[7], 19);
    STEP(fn_f, a, b, c, d, x[8], 3);   STEP(fn_f, d, a, b, c, x[9], 7);
    STEP(fn_f, c, d, a, b, x[10], 11); STEP(fn_f, b, c, d, a, x[11], 19);
    STEP(fn_f, a, b, c, d, x[12], 3);  STEP(fn_f, d, a, b, c, x[13], 7);
    STEP(fn_f, c, d, a, b, x[14], 11); STEP(fn_f, b, c, d, a, x[15], 19);

    // The round constant joins the message word off the critical path.
    const __m256i k2 = _mm256_set1_epi32(0x5a827999);
#define W2(k) _mm256_add_epi32(x[k], k2)
    STEP(fn_g, a, b, c, d, W2(0), 3);  STEP(fn_g, d, a, b, c, W2(4), 5);
    STEP(fn_g, c, d, a, b, W2(8), 9);  STEP(fn_g, b, c, d, a, W2(12), 13);
    STEP(fn_g, a, b, c, d, W2(1), 3);  STEP(fn_g, d, a, b, c, W2(5), 5);
    STEP(fn_g, c, d, a, b, W2(9), 9);  STEP(fn_g, b, c, d, a, W2(13), 13);
    STEP(fn_g, a, b, c, d, W2(2), 3);  STEP(fn_g, d, a, b, c, W2(6), 5);
    STEP(fn_g, c, d, a, b, W2(10), 9); STEP(fn_g, b, c, d, a, W2(14), 13);
    STEP(fn_g, a, b, c, d, W2(3), 3);  STEP(fn_g, d, a, b, c, W2(7), 5);
    STEP(fn_g, c, d, a, b, W2(11), 9); STEP(fn_g, b, c, d, a, W2(15), 13);
#undef W2

    const __m256i k3 = _mm256_set1_epi32(0x6ed9eba1);
#define W3(k) _mm256_add_epi32(x[k], k3)
    STEP(fn_h, a, b, c, d, W3(0), 3);  STEP(fn_h, d, a, b, c, W3(8), 9);
    STEP(fn_h, c, d, a, b, W3(4), 11); STEP(fn_h, b, c, d, a, W3(12), 15);
    STEP(fn_h, a, b, c, d, W3(2), 3);  STEP(fn_h, d, a, b, c, W3(10), 9);
    STEP(fn_h, c, d, a, b, W3(6), 11); STEP(fn_h, b, c, d, a, W3(14), 15);
    STEP(fn_h, a, b, c, d, W3(1), 3);  STEP(fn_h, d, a, b, c, W3(9), 9);
    STEP(fn_h, c, d, a, b, W3(5), 11); STEP(fn_h, b, c, d, a, W3(13), 15);
    STEP(fn_h, a, b, c, d, W3(3), 3);  STEP(fn_h, d, a, b, c, W3(11), 9);
    STEP(fn_h, c, d, a, b, W3(7), 11); STEP(fn_h, b, c, d, a, W3(15), 15);
#undef W3

    state[0] = _mm256_add_epi32(state[0], a);
    state[1] = _mm256_add_epi32(state[1], b);
    state[2] = _mm256_add_epi32(state[2], c);
    state[3] = _mm256_add_epi32(state[3], d);
}

#undef STEP

// The block at rows[l] + offset of every message l.
PELLORIN_AVX2 inline void compress8_rows(__m256i state[4], const uint8_t* const rows[8], size_t offset) {
    __m256i x[16];
    load_quarter(x, rows, offset);
    load_quarter(x + 4, rows, offset + 16);
    load_quarter(x + 8, rows, offset + 32);
    load_quarter(x + 12, rows, offset + 48);
    compress8(state, x);
}

// A block that is the same in every message (it holds padding only).
PELLORIN_AVX2 inline void compress8_shared(__m256i state[4], const uint8_t block[64]) {
    __m256i x[16];
    for (int i = 0; i < 16; ++i) {
        uint32_t word;
        std::memcpy(&word, block + 4 * i, 4);  // x86 is little-endian, as MD4's words are
        x[i] = _mm256_set1_epi32(int32_t(word));
    }
    compress8(state, x);
}

}  // namespace

PELLORIN_AVX2 void md4_digest_8_avx2(const uint8_t* const data[8], uint32_t size, BlockDigest out[8]) {
    __m256i state[4] = {_mm256_set1_epi32(0x67452301), _mm256_set1_epi32(int32_t(0xefcdab89u)),
                        _mm256_set1_epi32(int32_t(0x98badcfeu)), _mm256_set1_epi32(0x10325476)};
    const uint32_t whole = size & ~uint32_t(63);
    for (uint32_t offset = 0; offset < whole; offset += 64) compress8_rows(state, data, offset);

    // The padded tail of every message: its last size mod 64 bytes, 0x80,
    // zeros and the bit count (64 bits, least significant byte first).  The
    // 0x80 and the count need 9 bytes, so 56 or more bytes left over push
    // the count into a second block.  All messages are equally long, so the
    // padding is the same in every lane: only the first tail block, and only
    // when some bytes are left over, holds bytes of each message's own.
    const uint32_t used = size - whole;
    const uint32_t tail_blocks = used < 56 ? 1 : 2;
    uint8_t padding[128] = {};
    padding[used] = 0x80;
    const uint64_t bits = uint64_t(size) * 8;
    for (int i = 0; i < 8; ++i) padding[64 * tail_blocks - 8 + i] = uint8_t(bits >> (8 * i));
    if (used == 0) {
        compress8_shared(state, padding);
    } else {
        alignas(32) uint8_t tails[8][64];
        const uint8_t* rows[8];
        for (int l = 0; l < 8; ++l) {
            std::memcpy(tails[l], data[l] + whole, used);
            std::memcpy(tails[l] + used, padding + used, 64 - used);
            rows[l] = tails[l];
        }
        compress8_rows(state, rows, 0);
        if (tail_blocks == 2) compress8_shared(state, padding + 64);
    }

    // Back from one word index per register to one digest per lane: the same
    // two rounds of unpacks leave lane l in the lower half of one register
    // and lane l + 4 in the upper half.  Each word is stored least
    // significant byte first, as md4_digest writes it.
    const __m256i ab_low = _mm256_unpacklo_epi32(state[0], state[1]);
    const __m256i ab_high = _mm256_unpackhi_epi32(state[0], state[1]);
    const __m256i cd_low = _mm256_unpacklo_epi32(state[2], state[3]);
    const __m256i cd_high = _mm256_unpackhi_epi32(state[2], state[3]);
    const __m256i lanes[4] = {_mm256_unpacklo_epi64(ab_low, cd_low), _mm256_unpackhi_epi64(ab_low, cd_low),
                              _mm256_unpacklo_epi64(ab_high, cd_high), _mm256_unpackhi_epi64(ab_high, cd_high)};
    for (int l = 0; l < 4; ++l) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[l].bytes), _mm256_castsi256_si128(lanes[l]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[l + 4].bytes), _mm256_extracti128_si256(lanes[l], 1));
    }
}

#endif
