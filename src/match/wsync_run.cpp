#include "match/wsync_run.h"

#include <new>
#include <stdexcept>

#include "checksum/simd_level.h"
#include "match/slide_scan.h"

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

// Each file is opened, read to its end and closed before the next step: the
// signature's descriptor is gone before the target is opened.
void run(const WsyncInput& signature_input, const WsyncInput& target_input, const RunControl* control,
         WsyncOutcome& outcome) {
    {
        InputFile signature_file;
        SignatureReadResult read;
        read.file = open_run_input(signature_input, signature_file, control);
        if (read.file.status == FileReadStatus::ok)
            read = read_block_signature(signature_file, outcome.signature, control);
        else
            read.status = SignatureReadStatus::file_error;
        if (read.status == SignatureReadStatus::file_error) {
            outcome.file = read.file;
            outcome.failed_path = WsyncPath::signature;
            outcome.status = status_of(read.file);
            return;
        }
        if (read.status == SignatureReadStatus::malformed) {
            outcome.problem = read.problem;
            outcome.status = WsyncStatus::malformed_signature;
            return;
        }
    }
    if (!run_keeps_going(control)) {
        outcome.status = WsyncStatus::interrupted;
        return;
    }

    InputFile target;
    outcome.file = open_run_input(target_input, target, control);
    if (outcome.file.status == FileReadStatus::ok)
        outcome.file = slide_scan_file(target, outcome.signature, outcome.report, control);
    if (outcome.file.status != FileReadStatus::ok) {
        outcome.failed_path = WsyncPath::target;
        outcome.status = status_of(outcome.file);
    }
}

}  // namespace

void wsync_run(const WsyncInput& signature, const WsyncInput& target, const RunControl* control,
               WsyncOutcome& outcome) noexcept {
    try {
        run(signature, target, control, outcome);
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
