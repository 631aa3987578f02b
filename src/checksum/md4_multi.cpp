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
#endif
    for (uint32_t i = 0; i < count; ++i) out[i] = md4_digest(data[i], size);
}
