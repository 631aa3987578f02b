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

#include "match/scan_driver.h"

// The order's entry in the table of scan orders (scan.h), with the same
// reading in stretches or segments, progress, questions to the control from
// the calling thread alone, and emptied report on a read error or a stop as
// the increasing order.
extern const OrderScan kAnyOrderScan;
