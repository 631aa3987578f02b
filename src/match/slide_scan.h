// The sliding scan: finds the signature's blocks in the target, in
// increasing block order, jumping past each block found.
#pragma once

#include <cstdint>

#include "fileio/read_file.h"
#include "signature/reader.h"
#include "match/match_report.h"

// Builds the bucket index from the signature (unless the target is empty)
// and scans `length` bytes of `target`, filling `report`.  Reads no byte
// outside the target.
void slide_scan(const uint8_t* target, uint64_t length, const BlockSignature& signature,
                MatchReport& report);

// The same scan over a file read in stretches of a few MiB as it goes, so
// that memory stays small whatever the target's size and the bytes are
// scanned while they are still in cache.  The file is read until a read
// gives less than asked, whatever size it stated (a regular file's size is
// only a hint, for reserving and for the progress total), and the report
// describes the bytes actually read.  An empty target builds no index.  On a
// read error the report is emptied and the error returned.
// `control` (may be null) is asked after every read and at least every few
// milliseconds of scanning; when it says stop, the report is emptied and
// the result is `interrupted`.  It is told the progress after each stretch:
// the bytes read so far, and the stated size, or UINT64_MAX when the file
// is not regular or has outgrown it.
// `stretch_bytes` is the size of each read; only tests choose other than the default.
constexpr uint64_t kDefaultStretch = uint64_t(4) << 20;
FileReadResult slide_scan_file(InputFile& target, const BlockSignature& signature, MatchReport& report,
                               const RunControl* control = nullptr,
                               uint64_t stretch_bytes = kDefaultStretch);
