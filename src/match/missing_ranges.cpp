#include "match/missing_ranges.h"

#include <algorithm>

std::vector<ByteRange> missing_ranges(const BlockSignature& signature, const MatchReport& report) {
    std::vector<ByteRange> missing;
    const uint64_t file_size = signature.file_size > 0 ? uint64_t(signature.file_size) : 0;
    const uint64_t count = signature.block_num > 0 ? uint64_t(signature.block_num) : 0;
    // Blocks start at k * BlockSize, so in block order their starts never go
    // down: one pass over the found blocks, sorted, leaves the gaps.
    std::vector<uint32_t> found(report.block_indices);
    std::sort(found.begin(), found.end());
    uint64_t covered_to = 0;  // every byte before it is covered, or was reported missing
    for (const uint32_t block : found) {
        if (block >= count) continue;
        const uint64_t size = block + 1 == count ? signature.last_block_size : signature.block_size;
        const uint64_t start = std::min(uint64_t(block) * signature.block_size, file_size);
        const uint64_t end = std::min(start + size, file_size);
        if (start == end) continue;
        if (start > covered_to) missing.push_back({covered_to, start});
        covered_to = std::max(covered_to, end);
    }
    if (covered_to < file_size) missing.push_back({covered_to, file_size});
    return missing;
}
