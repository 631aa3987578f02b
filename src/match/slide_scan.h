// The sliding scan: finds the signature's blocks in the target, in
// increasing block order, jumping past each block found.
#pragma once

#include <cstdint>

#include "match/block_signature.h"
#include "match/match_report.h"

// Builds the bucket index from the signature and scans `length` bytes of
// `target`, filling `report`.  Reads no byte outside the target.
void slide_scan(const uint8_t* target, uint64_t length, const BlockSignature& signature,
                MatchReport& report);
