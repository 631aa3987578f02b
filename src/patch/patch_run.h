// The whole update: the described file rebuilt from the blocks local seeds
// hold and the ranges a source gives, every block checked against the
// signature before it is written, the result put in place only once it is
// complete.  The command line and the Python module both stand on this.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/run_control.h"
#include "fileio/read_file.h"
#include "match/wsync_run.h"
#include "patch/fetch_plan.h"
#include "patch/range_source.h"
#include "signature/reader.h"

enum class PatchStatus {
    ok,
    signature_error,         // reading the signature: `file` says what
    malformed_signature,     // `problem` says where and what
    not_a_signature,         // none of the six header lines is there
    inconsistent_signature,  // `message` names the rule broken
    seed_error,              // reading seed number `failed_seed`: `message`, or else `file`, says what
    output_error,            // the output: `error_number` and `message` say what
    fetch_failed,            // the source failed: `message`, one line
    verification_failed,     // a fetched block failed twice: `message` names it and its range
    checksum_mismatch,       // the output's SHA-256 is not the one asked for: `message` gives it
    out_of_memory,
    interrupted,             // the control said stop
};

// What the update did, for the summary record.
struct PatchSummary {
    uint64_t file_size = 0;
    uint64_t blocks = 0;
    uint64_t blocks_reused = 0;  // blocks copied from seeds
    uint64_t bytes_reused = 0;
    uint64_t blocks_fetched = 0;
    FetchStats fetch;            // payload and wire bytes, requests
    double seconds = 0;
};

struct PatchOutcome {
    PatchStatus status = PatchStatus::ok;
    FileReadResult file;
    size_t failed_seed = 0;
    int error_number = 0;
    std::string message;
    SignatureProblem problem;
    // Out of memory while reading the signature file: set, with the blocks
    // it had given by then.
    bool signature_out_of_memory = false;
    uint64_t signature_blocks_read = 0;
    PatchSummary summary;
};

struct PatchRequest {
    // The signature: a file or standard input, or, with signature_in_memory,
    // the bytes in `signature_text` (fetched by the caller).
    WsyncInput signature;
    bool signature_in_memory = false;
    std::vector<uint8_t> signature_text;
    std::vector<std::filesystem::path> seeds;  // scanned in any order; the first that holds a block gives it
    std::filesystem::path output;              // a regular file or a path where nothing is yet
    // When set, `output` is not used: the file is built in a temporary file
    // in the system's temporary folder and, once verified, copied to this
    // stream (a FIFO, a device, standard output), which gets nothing before.
    std::FILE* copy_to = nullptr;
    RangeSource source;
    FetchPlanOptions plan;
    unsigned threads = 1;                      // for each seed's scan, as WsyncOptions::threads
    bool check_sha256 = false;
    uint8_t sha256[32] = {};
};

// Empty when `signature`'s sizes describe a file the blocks can rebuild:
// BlockSize > 0, LastBlockSize from 1 to BlockSize, and FileSize =
// (BlockNum - 1) x BlockSize + LastBlockSize; an empty file is BlockNum 0
// and FileSize 0.  Else the rule broken, in one line.
std::string signature_consistency_problem(const BlockSignature& signature);

// Runs the update.  Nothing is fetched before the signature is read and
// found consistent.  OUT is written only by renaming a complete, verified and
// durable temporary file over it; on any other way out the temporary file is
// removed and OUT is as it was.  OUT may be one of the seeds.  `control`
// (may be null) is asked throughout and handed to the source.  Never throws.
void patch_run(const PatchRequest& request, const RunControl* control, PatchOutcome& outcome) noexcept;
