#include "match/wsync_run.h"

#include <new>
#include <stdexcept>

#include "match/slide_scan.h"

namespace {

void run(const WsyncInput& signature_input, const WsyncInput& target_input, const RunControl* control,
         WsyncOutcome& outcome) {
    (void)control;  // TODO: interruption and progress
    // TODO: the signature from standard input
    const SignatureReadResult read = read_block_signature(signature_input.path, outcome.signature);
    if (read.status == SignatureReadStatus::file_error) {
        outcome.file = read.file;
        outcome.failed_path = WsyncPath::signature;
        outcome.status = read.file.status == FileReadStatus::out_of_memory ? WsyncStatus::out_of_memory
                         : read.file.status == FileReadStatus::interrupted ? WsyncStatus::interrupted
                                                                           : WsyncStatus::file_error;
        return;
    }
    if (read.status == SignatureReadStatus::malformed) {
        outcome.problem = read.problem;
        outcome.status = WsyncStatus::malformed_signature;
        return;
    }

    InputFile target;
    outcome.file = target_input.standard_input ? open_standard_input(target)
                                               : open_input(target_input.path, target);
    if (outcome.file.status == FileReadStatus::ok)
        outcome.file = slide_scan_file(target, outcome.signature, outcome.report);
    if (outcome.file.status != FileReadStatus::ok) {
        outcome.failed_path = WsyncPath::target;
        outcome.status = outcome.file.status == FileReadStatus::interrupted ? WsyncStatus::interrupted
                                                                           : WsyncStatus::file_error;
    }
}

}  // namespace

void wsync_run(const WsyncInput& signature, const WsyncInput& target, const RunControl* control,
               WsyncOutcome& outcome) noexcept {
    try {
        run(signature, target, control, outcome);
    } catch (const std::bad_alloc&) {
        outcome.report = MatchReport{};
        outcome.status = WsyncStatus::out_of_memory;
    } catch (const std::length_error&) {  // a container asked past max_size()
        outcome.report = MatchReport{};
        outcome.status = WsyncStatus::out_of_memory;
    }
}

double covered_ratio(int64_t covered_bytes, int64_t file_size) {
    return double(float(double(covered_bytes) / double(file_size)));
}
