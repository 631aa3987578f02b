// MD4 of eight equally long messages side by side, one per 32-bit lane of an
// AVX2 register.  Register i holds word i of every message, so the 48 steps
// of RFC 1320 run once for all eight.
//
// One message's steps form a single dependency chain, which bounds the
// one-at-a-time digest; eight chains in the lanes of one register cost the
// same latency per step (a little more: AVX2 has no rotation, so a rotation
// is two shifts and an or), hence about eight times the bytes per step.
// Each step is written so that only the newest chaining value lies on the
// critical path: the message word and the round constant are added to the
// oldest value first, and the round functions take the newest value last.
#if defined(__x86_64__) || defined(_M_X64)

#include "checksum/simd_target.h"

#include <immintrin.h>

#include <cstring>

#include "checksum/md4.h"

namespace {

// The words 4q .. 4q+3 of block `offset` of all eight messages, one word
// index per register.  Rows l and l+4 share a register, one in each 128-bit
// half, so that a 4 x 4 transpose inside each half (two rounds of unpacks)
// finishes the job and no shuffle crosses the halves; the loads into the
// upper half are folded into vinserti128.
PELLORIN_AVX2 inline void load_quarter(__m256i* x, const uint8_t* const rows[8], size_t offset) {
    __m256i y[4];
    for (int i = 0; i < 4; ++i) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i] + offset));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i + 4] + offset));
        y[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    }
    // t0 = r0w0 r1w0 r0w1 r1w1, t1 = r2w0 r3w0 r2w1 r3w1, ... in each half.
    const __m256i t0 = _mm256_unpacklo_epi32(y[0], y[1]), t1 = _mm256_unpacklo_epi32(y[2], y[3]);
    const __m256i t2 = _mm256_unpackhi_epi32(y[0], y[1]), t3 = _mm256_unpackhi_epi32(y[2], y[3]);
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

// One 64-byte block of each message: row l starts at rows[l] + offset.
PELLORIN_AVX2 inline void compress8(__m256i state[4], const uint8_t* const rows[8], size_t offset) {
    __m256i x[16];
    for (int q = 0; q < 4; ++q) load_quarter(x + 4 * q, rows, offset + 16 * q);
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

}  // namespace

PELLORIN_AVX2 void md4_digest_8_avx2(const uint8_t* const data[8], uint32_t size, BlockDigest out[8]) {
    __m256i state[4] = {_mm256_set1_epi32(0x67452301), _mm256_set1_epi32(int32_t(0xefcdab89u)),
                        _mm256_set1_epi32(int32_t(0x98badcfeu)), _mm256_set1_epi32(0x10325476)};
    const uint32_t whole = size & ~uint32_t(63);
    for (uint32_t offset = 0; offset < whole; offset += 64) compress8(state, data, offset);

    // The padded tail of every message: its last size mod 64 bytes, 0x80,
    // zeros and the bit count (64 bits, least significant byte first).  The
    // 0x80 and the count need 9 bytes, so 56 or more bytes left over push
    // the count into a second block.  All messages are equally long, so the
    // layout is the same in every lane; only the copied bytes differ.
    const uint32_t used = size - whole;
    const uint32_t tail_blocks = used < 56 ? 1 : 2;
    alignas(32) uint8_t tails[8][128];
    const uint8_t* rows[8];
    const uint64_t bits = uint64_t(size) * 8;
    for (int l = 0; l < 8; ++l) {
        uint8_t* tail = tails[l];
        if (used) std::memcpy(tail, data[l] + whole, used);
        tail[used] = 0x80;
        std::memset(tail + used + 1, 0, 64 * tail_blocks - used - 1);
        for (int i = 0; i < 8; ++i) tail[64 * tail_blocks - 8 + i] = uint8_t(bits >> (8 * i));
        rows[l] = tail;
    }
    for (uint32_t block = 0; block < tail_blocks; ++block) compress8(state, rows, 64 * block);

    alignas(32) uint32_t words[4][8];
    for (int i = 0; i < 4; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), state[i]);
    for (int l = 0; l < 8; ++l)
        for (int i = 0; i < 4; ++i)
            for (int byte = 0; byte < 4; ++byte) out[l].bytes[4 * i + byte] = uint8_t(words[i][l] >> (8 * byte));
}

#endif
