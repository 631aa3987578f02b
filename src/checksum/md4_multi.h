// MD4 of several equally long byte ranges at once, for the scan's look-ahead
// over the windows that follow a match and for the weak hits of a run.
#pragma once

#include <cstdint>

#include "checksum/md4.h"

constexpr uint32_t kMd4Lanes = 16;

// out[i] = md4_digest(data[i], size) for i < count, count <= kMd4Lanes.
// With AVX-512 the ranges are hashed side by side, one per vector lane.
void md4_digest_many(const uint8_t* const* data, uint32_t count, uint32_t size, BlockDigest* out);

// How many ranges md4_digest_many hashes side by side at this process's
// vector level: 16, 8, or 1 where it hashes them one by one.
uint32_t md4_side_by_side();

#if defined(__x86_64__) || defined(_M_X64)
// out[i] = md4_digest(data[i], size) for i < 8, the eight ranges hashed side
// by side.  Only for a processor with AVX2 (cpu_has_avx2()).
void md4_digest_8_avx2(const uint8_t* const data[8], uint32_t size, BlockDigest out[8]);
#endif
