// MD4 of several equally long byte ranges at once, for the scan's look-ahead
// over the windows that follow a match and for the weak hits of a run.
#pragma once

#include <cstdint>

#include "checksum/md4.h"

constexpr uint32_t kMd4Lanes = 32;

// out[i] = md4_digest(data[i], size) for i < count, count <= kMd4Lanes.
// The ranges are hashed side by side by the level's kernel
// (checksum/kernels.h): one per vector lane with AVX2 or AVX-512, two
// chains of plain integers at the portable level.
void md4_digest_many(const uint8_t* const* data, uint32_t count, uint32_t size, BlockDigest* out);

// How many ranges md4_digest_many hashes side by side at this process's
// vector level: 32 with AVX-512, 16 with AVX2, 2 at the portable level.
uint32_t md4_side_by_side();
