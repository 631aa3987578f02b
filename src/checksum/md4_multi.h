// MD4 of several equally long byte ranges at once, for the scan's look-ahead
// over the windows that follow a match.
#pragma once

#include <cstdint>

#include "checksum/md4.h"

constexpr uint32_t kMd4Lanes = 16;

// out[i] = md4_digest(data[i], size) for i < count, count <= kMd4Lanes.
// With AVX-512 the ranges are hashed side by side, one per vector lane.
void md4_digest_many(const uint8_t* const* data, uint32_t count, uint32_t size, BlockDigest* out);
