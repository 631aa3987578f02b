#include "checksum/md4_multi.h"

#include "checksum/simd_level.h"

#if defined(__x86_64__) || defined(_M_X64)
void md4_digest_16_avx512(const uint8_t* const data[16], uint32_t size, BlockDigest out[16]);
#endif

void md4_digest_many(const uint8_t* const* data, uint32_t count, uint32_t size, BlockDigest* out) {
#if defined(__x86_64__) || defined(_M_X64)
    // Below a few ranges the lanes left idle cost more than they save.
    if (count >= 4 && simd_level() == SimdLevel::avx512) {
        const uint8_t* lanes[16];
        BlockDigest digests[16];
        for (uint32_t i = 0; i < 16; ++i) lanes[i] = data[i < count ? i : 0];
        md4_digest_16_avx512(lanes, size, digests);
        for (uint32_t i = 0; i < count; ++i) out[i] = digests[i];
        return;
    }
    if (simd_level() == SimdLevel::avx2) {
        // Eight at a time; a group of fewer than three goes one by one, which
        // is cheaper than idle lanes (one 8-lane call costs about what two
        // or three single digests do).
        uint32_t first = 0;
        for (; count - first >= 3; first += 8) {
            const uint32_t in_group = count - first < 8 ? count - first : 8;
            const uint8_t* lanes[8];
            BlockDigest digests[8];
            for (uint32_t i = 0; i < 8; ++i) lanes[i] = data[first + (i < in_group ? i : 0)];
            md4_digest_8_avx2(lanes, size, digests);
            for (uint32_t i = 0; i < in_group; ++i) out[first + i] = digests[i];
            if (in_group < 8) return;
        }
        for (; first < count; ++first) out[first] = md4_digest(data[first], size);
        return;
    }
#endif
    for (uint32_t i = 0; i < count; ++i) out[i] = md4_digest(data[i], size);
}

uint32_t md4_side_by_side() {
#if defined(__x86_64__) || defined(_M_X64)
    if (simd_level() == SimdLevel::avx512) return 16;
    if (simd_level() == SimdLevel::avx2) return 8;
#endif
    return 1;
}
