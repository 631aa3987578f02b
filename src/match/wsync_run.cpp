#include "match/wsync_run.h"

#include <new>
#include <stdexcept>

#include "match/slide_scan.h"

namespace {

void run(const std::filesystem::path& signature_path, const std::filesystem::path& target_path,
         WsyncOutcome& outcome) {
    const SignatureReadResult read = read_block_signature(signature_path, outcome.signature);
    if (read.status == SignatureReadStatus::file_error) {
        outcome.file = read.file;
        outcome.failed_path = WsyncPath::signature;
        outcome.status = read.file.status == FileReadStatus::out_of_memory
                             ? WsyncStatus::out_of_memory
                             : WsyncStatus::file_error;
        return;
    }
    if (read.status == SignatureReadStatus::malformed) {
        outcome.problem = read.problem;
        outcome.status = WsyncStatus::malformed_signature;
        return;
    }

    InputFile target;
    outcome.file = open_input(target_path, target);
    if (outcome.file.status == FileReadStatus::ok)
        outcome.file = slide_scan_file(target, outcome.signature, outcome.report);
    if (outcome.file.status != FileReadStatus::ok) {
        outcome.failed_path = WsyncPath::target;
        outcome.status = WsyncStatus::file_error;
    }
}

}  // namespace

void wsync_run(const std::filesystem::path& signature_path,
               const std::filesystem::path& target_path, WsyncOutcome& outcome) noexcept {
    try {
        run(signature_path, target_path, outcome);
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
