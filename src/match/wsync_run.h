// One whole comparison, the pipeline: the signature read, its index built,
// the target scanned as it is read.  The Python binding and the command
// line both stand on this.
#pragma once

#include <filesystem>

#include "common/run_control.h"
#include "fileio/read_file.h"
#include "signature/reader.h"
#include "match/match_report.h"
#include "match/scan.h"

enum class WsyncStatus {
    ok,
    file_error,           // `file` says what; `failed_path` which file
    malformed_signature,  // `problem` says what
    out_of_memory,        // `failed_path` says while reading which file
    interrupted,          // the control's keep_going said stop
};

enum class WsyncPath { signature, target };

struct WsyncOutcome {
    WsyncStatus status = WsyncStatus::ok;
    WsyncPath failed_path = WsyncPath::signature;
    FileReadResult file;
    SignatureProblem problem;
    // Out of memory while reading the signature: the blocks it had given.
    uint64_t signature_blocks_read = 0;
    BlockSignature signature;
    MatchReport report;
};

// One input of a run: a file by its path, or the process's standard input.
struct WsyncInput {
    std::filesystem::path path;
    bool standard_input = false;
    WsyncInput() = default;
    WsyncInput(std::filesystem::path p) : path(std::move(p)) {}
    static WsyncInput standard() {
        WsyncInput input;
        input.standard_input = true;
        return input;
    }
};

// More threads than this are refused: beyond the cores of any machine the
// scan could use, they would only cost their stacks.
constexpr unsigned kMostThreads = 1024;

struct WsyncOptions {
    ScanOrder order = ScanOrder::increasing;
    // Threads the scan may use in all, the calling thread included: 0 for
    // every core the process may run on, else at most kMostThreads, and
    // never more than those cores.  The result is the same for every count.
    unsigned threads = 1;
    // Only tests set it: with more than one thread, workers start with the
    // target's first segment, not only where they pay (scan_target).
    bool workers_from_start = false;
};

// Reads the signature to its end, then scans the target as it is read.
// Either may be standard input (reading both from it leaves the target
// empty: the signature has taken every byte).  `control` (may be null) is
// asked after every chunk of the signature, by the scan, and whenever a
// blocking open or read was interrupted by a signal; told to stop, the run
// ends with `interrupted`.  Never throws: running out of memory anywhere
// becomes out_of_memory.  Any status but ok leaves `signature` and `report`
// empty, their memory released.
void wsync_run(const WsyncInput& signature, const WsyncInput& target, const WsyncOptions& options,
               const RunControl* control, WsyncOutcome& outcome) noexcept;

// The covered share of the described file: a double division, rounded to
// single precision and widened again, which is the value callers have always
// been given.  A FileSize of 0 gives NaN or +infinity, as IEEE 754 divides.
double covered_ratio(int64_t covered_bytes, int64_t file_size);

// Empty when this process's configuration can be used, else one line that
// says why not: today only a PELLORIN_SIMD value naming a vector level this
// processor cannot run, or no level at all.  The core never refuses a run
// for it (it falls back to the portable kernels, which give the same
// results); callers that can report it refuse to start instead.
const char* wsync_configuration_problem();
