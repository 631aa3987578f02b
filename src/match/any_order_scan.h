// The scan in any order: every block the target holds, wherever it stands,
// each found once.
//
// The rule.  N blocks, BlockSize S, LastBlockSize L.  A block's window is
// of L bytes for block N - 1 when L differs from S, of S bytes for every
// other block.  Each block is found at the lowest offset p of the target
// where its window fits and has the block's weak sum and digest, whether or
// not p lies inside the window of another block found (matches may
// overlap), and is reported once, there, adding its own size to the
// covered bytes.  The report lists the blocks found by offset, then by
// block index.  Equal blocks are thus all found at the first window that
// holds them.
//
// Carried out as a walk over every position from 0 up: at each p the window
// of S bytes when it fits, and, while block N - 1 is not yet found and L
// differs from S, the window of L bytes, against the blocks not yet found
// of that window's size; the position moves on by one byte, match or not,
// and the walk ends where no window that could still match fits, or once
// every block is found.
#pragma once

#include "match/scan_driver.h"

// The order's entry in the table of scan orders (scan.h), with the same
// reading in stretches or segments, progress, questions to the control from
// the calling thread alone, and emptied report on a read error or a stop as
// the increasing order.
extern const OrderScan kAnyOrderScan;
