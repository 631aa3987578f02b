// The matches of one call, in the order found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct MatchReport {
    std::vector<uint32_t> block_indices;
    std::vector<int64_t> offsets;  // the matched window's offset in the target
    int64_t covered_bytes = 0;     // sum of the matched windows' sizes

    size_t match_count() const { return block_indices.size(); }
};

// The one place a match is written: block `block` found in the window of
// `size` bytes at `offset`.
inline void report_match(MatchReport& report, uint32_t block, uint64_t offset, uint32_t size) {
    report.block_indices.push_back(block);
    report.offsets.push_back(int64_t(offset));
    report.covered_bytes += size;
}
