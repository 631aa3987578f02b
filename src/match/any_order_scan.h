// The scan in any order: every block the target holds, wherever it stands,
// each found once.
//
// The rules.  N blocks, BlockSize S, LastBlockSize L.  From position 0 on,
// at each position p the window of S bytes is tested when it fits, and,
// while block N - 1 is not yet found and L differs from S, the window of L
// bytes too.  The candidates are the blocks not yet found whose weak sum and
// digest equal those of the window of their own size there (block N - 1's
// is the window of L bytes when L differs from S, every other block's the
// window of S bytes).  All candidates are reported at p, in increasing block
// index, each adding its own size to the covered bytes; the position then
// moves past the longest window that matched (at least one byte), or by one
// byte when none did.  The scan ends where no window that could still match
// fits, or once every block is found.
#pragma once

#include <cstdint>

#include "fileio/read_file.h"
#include "signature/reader.h"
#include "match/match_report.h"
#include "match/slide_scan.h"
#include "match/weak_sum_index.h"

// As scan_target (slide_scan.h), in any order: the same reading in
// stretches, or with `threads` above 1 in segments whose windows of
// BlockSize workers sum, filter and digest ahead, the same progress,
// questions to the control from the calling thread alone, and an emptied
// report on a read error or a stop.  The report is the same for every
// thread count.
FileReadResult scan_target_any_order(TargetStretches& target, const BlockSignature& signature,
                                     const WeakSumIndex& index, unsigned threads, MatchReport& report);

// The same scan over a target held whole in memory, `length` bytes of it:
// for the tests and the fuzzer.
void slide_scan_any_order_memory(const uint8_t* target, uint64_t length, const BlockSignature& signature,
                                 const WeakSumIndex& index, MatchReport& report);
