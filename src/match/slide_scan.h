// The sliding scan: finds the signature's blocks in the target, in
// increasing block order, jumping past each block found (rules and
// shortcuts in slide_scan.cpp).  Reached through scan_target (scan.h).
#pragma once

#include "match/scan_driver.h"

// The increasing order's entry in the table of scan orders.
extern const OrderScan kIncreasingScan;
