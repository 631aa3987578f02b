#include "checksum/md4_multi.h"

#include "checksum/kernels.h"

// In groups of the level's lanes, the last one through the narrower call
// where the level has one and the group fits it; a group too small to be
// worth a call, and the ranges after it, go one by one.  Idle lanes hash
// the group's first range again.
void md4_digest_many(const uint8_t* const* data, uint32_t count, uint32_t size, BlockDigest* out) {
    const Kernels& kernel = kernels();
    uint32_t first = 0;
    while (count - first >= kernel.md4_fewest) {
        const bool narrow = count - first <= kernel.md4_narrow_lanes;
        const uint32_t width = narrow ? kernel.md4_narrow_lanes : kernel.md4_lanes;
        const uint32_t in_group = count - first < width ? count - first : width;
        const uint8_t* lanes[kMd4Lanes];
        BlockDigest digests[kMd4Lanes];
        for (uint32_t i = 0; i < width; ++i) lanes[i] = data[first + (i < in_group ? i : 0)];
        (narrow ? kernel.md4_digest_narrow : kernel.md4_digest_lanes)(lanes, size, digests);
        for (uint32_t i = 0; i < in_group; ++i) out[first + i] = digests[i];
        first += in_group;
        if (in_group < width) return;
    }
    for (; first < count; ++first) out[first] = md4_digest(data[first], size);
}

uint32_t md4_side_by_side() { return kernels().md4_lanes; }
