// One whole comparison: the signature read, then the target scanned as it is read.
// The Python binding and the command line both stand on this.
#pragma once

#include <filesystem>

#include "fileio/read_file.h"
#include "match/block_signature.h"
#include "match/match_report.h"

enum class WsyncStatus {
    ok,
    file_error,           // `file` says what; `failed_path` which file
    malformed_signature,  // `problem` says what
    out_of_memory,
};

enum class WsyncPath { signature, target };

struct WsyncOutcome {
    WsyncStatus status = WsyncStatus::ok;
    WsyncPath failed_path = WsyncPath::signature;
    FileReadResult file;
    SignatureProblem problem;
    BlockSignature signature;
    MatchReport report;
};

// Never throws: running out of memory anywhere becomes out_of_memory.
void wsync_run(const std::filesystem::path& signature_path,
               const std::filesystem::path& target_path, WsyncOutcome& outcome) noexcept;

// The covered share of the described file: a double division, rounded to
// single precision and widened again, which is the value callers have always
// been given.  A FileSize of 0 gives NaN or +infinity, as IEEE 754 divides.
double covered_ratio(int64_t covered_bytes, int64_t file_size);
