// The scan's rules in their plainest form, shared by the core tests and the
// fuzz targets: what the real scan must find, whatever its shortcuts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "signature/reader.h"
#include "match/match_report.h"

// A window per position, summed from scratch with a textbook Adler-32 (one
// reduction per byte, none of the core's weak-sum code); the blocks with
// that weak sum walked in increasing index from next_block, each digested
// window compared with the stored digest; the window jumps past a match.
// BlockSize S everywhere except once: the first position at which
// next_block is N - 1 (32-bit, so never for N = 0) takes LastBlockSize.
MatchReport literal_scan(const uint8_t* target, uint64_t length, const BlockSignature& signature);

// The scan in any order, as plainly: each block the target holds, at the
// lowest offset where its window's weak sum and digest equal its own (the
// window of LastBlockSize L for the last block when L differs from
// BlockSize S, of S for every other), once, adding its size; matches may
// overlap.  Listed by offset, then block index.  Written as a walk over
// every position from 0 up, the window of S (when it fits) against every
// block not yet found but the last one when L differs from S, and the
// window of L (when it fits and the last block is not yet found) against
// the last block alone; never a jump.
MatchReport literal_scan_any_order(const uint8_t* target, uint64_t length, const BlockSignature& signature);

// Adler-32 of RFC 1950, one reduction per byte.
uint32_t textbook_adler32(const uint8_t* data, size_t size);

// The signature a writer makes of `described` in blocks of `block_size`
// (the last block the remainder); block size 0 gives no blocks.
BlockSignature signature_of_described(const uint8_t* described, size_t size, uint16_t block_size);
inline BlockSignature signature_of_described(const std::vector<uint8_t>& described, uint16_t block_size) {
    return signature_of_described(described.data(), described.size(), block_size);
}

// A signature with one block per string, weak sum and digest of its bytes,
// whatever the sizes given: the cases that no writer makes (a last block
// longer than BlockSize, blocks of other sizes) are built the same way.
// A string that begins with '!' stands for a block whose stored digest text
// is not comparable (an uppercase hex digit); '~' for one whose weak sum is
// that of the rest of the string but whose digest belongs to other bytes.
BlockSignature signature_from_blocks(const std::vector<std::string>& blocks, uint16_t block_size,
                                     uint16_t last_block_size, int64_t file_size = 0);

// The text of a signature file that reads back as `signature`; a digest that
// is not comparable is written in uppercase.
std::string signature_text(const BlockSignature& signature);

// "((1, 0), (0, 3)) covering 6": the matches as the module reports them.
std::string describe(const MatchReport& report);

bool same_report(const MatchReport& a, const MatchReport& b);
