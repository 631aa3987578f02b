// The sliding scan: finds the signature's blocks in the target, in
// increasing block order, jumping past each block found.
#pragma once

#include <cstdint>

#include "fileio/read_file.h"
#include "match/block_signature.h"
#include "match/match_report.h"

// Builds the bucket index from the signature and scans `length` bytes of
// `target`, filling `report`.  Reads no byte outside the target.
void slide_scan(const uint8_t* target, uint64_t length, const BlockSignature& signature,
                MatchReport& report);

// The same scan over a file read in stretches of a few MiB as it goes, so
// that memory stays small whatever the target's size and the bytes are
// scanned while they are still in cache.  The report holds only what was
// found in bytes actually read; on a read error it is emptied and the error
// returned.  A regular file that ends before its size at opening is a short read.
// `stretch_bytes` is the size of each read; only tests choose other than the default.
// `control` (may be null) is asked often enough to stop the scan promptly and
// told the progress.
constexpr uint64_t kDefaultStretch = uint64_t(4) << 20;
FileReadResult slide_scan_file(InputFile& target, const BlockSignature& signature, MatchReport& report,
                               const RunControl* control = nullptr,
                               uint64_t stretch_bytes = kDefaultStretch);
