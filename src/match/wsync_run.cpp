#include "match/wsync_run.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "checksum/simd_level.h"
#include "fileio/cpu_count.h"
#include "match/scan.h"
#include "match/weak_sum_index.h"

namespace {

WsyncStatus status_of(const FileReadResult& file) {
    switch (file.status) {
    case FileReadStatus::out_of_memory: return WsyncStatus::out_of_memory;
    case FileReadStatus::interrupted: return WsyncStatus::interrupted;
    default: return WsyncStatus::file_error;
    }
}

FileReadResult open_run_input(const WsyncInput& input, InputFile& file, const RunControl* control) {
    return input.standard_input ? open_standard_input(file) : open_input(input.path, file, control);
}

// The signature, read to its end and closed before the target is opened;
// false when the run ends here, `outcome` saying why.
bool read_signature(const WsyncInput& input, const RunControl* control, WsyncOutcome& outcome) {
    InputFile file;
    SignatureReadResult read;
    read.file = open_run_input(input, file, control);
    if (read.file.status == FileReadStatus::ok)
        read = read_block_signature(file, outcome.signature, control);
    else
        read.status = SignatureReadStatus::file_error;
    if (read.status == SignatureReadStatus::file_error) {
        outcome.file = read.file;
        outcome.signature_blocks_read = read.blocks_read;
        outcome.failed_path = WsyncPath::signature;
        outcome.status = status_of(read.file);
        return false;
    }
    if (read.status == SignatureReadStatus::malformed) {
        outcome.problem = read.problem;
        outcome.status = WsyncStatus::malformed_signature;
        return false;
    }
    if (!run_keeps_going(control)) {
        outcome.status = WsyncStatus::interrupted;
        return false;
    }
    return true;
}

// Records how the target's step went; false when that ends the run.
bool target_ok(const FileReadResult& result, WsyncOutcome& outcome) {
    outcome.file = result;
    if (result.status == FileReadStatus::ok) return true;
    outcome.failed_path = WsyncPath::target;
    outcome.status = status_of(result);
    return false;
}

// The pipeline: read the signature, open the target, build the index, scan.
// The index is built only once the target has given bytes: in an empty
// target no window fits, and a signature of millions of blocks then costs
// no more than its reading.
void run(const WsyncInput& signature_input, const WsyncInput& target_input, const WsyncOptions& options,
         const RunControl* control, WsyncOutcome& outcome) {
    outcome.failed_path = WsyncPath::signature;
    if (!read_signature(signature_input, control, outcome)) return;

    // From here on, whatever fails (memory included) concerns the target.
    outcome.failed_path = WsyncPath::target;
    InputFile target_file;
    TargetStretches target;
    if (!target_ok(open_run_input(target_input, target_file, control), outcome)) return;
    if (!target_ok(read_first_stretch(target_file, target, control), outcome)) return;
    if (target_is_empty(target)) return;
    target.workers_from_start = options.workers_from_start;

    WeakSumIndex index;
    // A large index takes a while to build: the control is asked as it goes.
    if (!build_weak_sum_index(outcome.signature, control, index)) {
        outcome.status = WsyncStatus::interrupted;
        return;
    }
    // More threads than cores would only take turns on them, each worker
    // with its segments' memory: a count past the usable cores gets those cores.
    const unsigned cores = usable_cores();
    const unsigned threads = options.threads == 0 ? cores : std::min(options.threads, cores);
    target_ok(scan_target(target, {outcome.signature, index}, options.order, threads, outcome.report), outcome);
}

}  // namespace

void wsync_run(const WsyncInput& signature, const WsyncInput& target, const WsyncOptions& options,
               const RunControl* control, WsyncOutcome& outcome) noexcept {
    try {
        run(signature, target, options, control, outcome);
    } catch (const std::bad_alloc&) {
        outcome.status = WsyncStatus::out_of_memory;
    } catch (const std::length_error&) {  // a container asked past max_size()
        outcome.status = WsyncStatus::out_of_memory;
    }
    // A run that did not finish keeps nothing: whatever it had read or found
    // is released now, not when the caller lets the outcome go.
    if (outcome.status != WsyncStatus::ok) {
        outcome.signature = BlockSignature{};
        outcome.report = MatchReport{};
    }
}

double covered_ratio(int64_t covered_bytes, int64_t file_size) {
    return double(float(double(covered_bytes) / double(file_size)));
}

const char* wsync_configuration_problem() { return simd_override_problem(); }
