// What is left to fetch: the bytes of the described file that no block
// found covers.
#pragma once

#include <cstdint>
#include <vector>

#include "match/match_report.h"
#include "signature/reader.h"

// A half-open range [start, end) of the described file.
struct ByteRange {
    uint64_t start = 0;
    uint64_t end = 0;
};

// Block k of the described file spans [k * BlockSize, k * BlockSize + its
// size), its size being LastBlockSize for the last block and BlockSize for
// the others.  The result is [0, FileSize) less the blocks `report` found,
// as ranges in increasing order, none empty, none touching the next (they
// are merged).  A block that reaches past FileSize counts up to it (a
// signature's sizes need not add up); a negative FileSize describes nothing.
std::vector<ByteRange> missing_ranges(const BlockSignature& signature, const MatchReport& report);
