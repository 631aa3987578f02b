#include "patch/patch_run.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>

#include "checksum/md4.h"
#include "checksum/sha256.h"
#include "checksum/weak_sum.h"
#include "fileio/cpu_count.h"
#include "fileio/local_range_source.h"
#include "fileio/replacement_file.h"
#include "match/scan.h"
#include "match/missing_ranges.h"
#include "match/weak_sum_index.h"

namespace {

// Block k spans [k x BlockSize, k x BlockSize + its size): BlockSize for
// every block but the last, LastBlockSize for that one.  With the sizes
// consistent, every byte of [0, FileSize) lies in exactly one block and
// block offset / BlockSize holds byte `offset`.
struct BlockLayout {
    uint64_t block_size = 0;
    uint64_t last_block_size = 0;
    uint64_t count = 0;
    uint64_t file_size = 0;

    uint64_t start(uint64_t k) const { return k * block_size; }
    uint64_t size(uint64_t k) const { return k + 1 == count ? last_block_size : block_size; }
    uint64_t holding(uint64_t offset) const { return offset / block_size; }
};

bool block_verifies(const BlockSignature& signature, uint64_t k, const uint8_t* data, uint64_t size) {
    if (!digest_comparable(signature, k)) return false;
    if (weak_sum_reduce(weak_sum_exact(data, uint32_t(size))) != signature.weak_hashes[k]) return false;
    return digest_equal(md4_digest(data, uint32_t(size)), block_digest(signature, k));
}

std::string range_text(uint64_t start, uint64_t end) {
    return "[" + std::to_string(start) + ", " + std::to_string(end) + ")";
}

struct Run {
    const PatchRequest& request;
    const RunControl* control;
    PatchOutcome& outcome;
    BlockSignature signature;
    BlockLayout layout;
    ReplacementFile output;
    std::vector<uint8_t> written;  // 1 where block k is in the temporary file, verified
    std::vector<uint8_t> block;    // one block's bytes

    bool fail(PatchStatus status, std::string message = std::string()) {
        outcome.status = status;
        outcome.message = std::move(message);
        return false;
    }
    bool fail_file(PatchStatus status, const FileReadResult& file) {
        if (file.status == FileReadStatus::interrupted) return fail(PatchStatus::interrupted);
        if (file.status == FileReadStatus::out_of_memory) return fail(PatchStatus::out_of_memory);
        outcome.file = file;
        return fail(status);
    }
    bool fail_output(const ReplacementProblem& problem) {
        outcome.error_number = problem.error_number;
        return fail(PatchStatus::output_error, problem.step);
    }
    bool going() {
        if (run_keeps_going(control)) return true;
        return fail(PatchStatus::interrupted);
    }
    void progress(uint64_t done, uint64_t total) {
        if (control != nullptr && control->progress != nullptr) control->progress(control->context, done, total);
    }

    bool write_block(uint64_t k, const uint8_t* data) {
        const ReplacementProblem problem = write_replacement_at(output, layout.start(k), data, size_t(layout.size(k)));
        if (problem.failed()) return fail_output(problem);
        written[k] = 1;
        return true;
    }
};

bool read_signature(Run& run) {
    const PatchRequest& request = run.request;
    if (request.signature_in_memory) {
        SignatureProblem problem;
        if (!parse_block_signature(request.signature_text.data(), request.signature_text.size(), run.signature,
                                   problem)) {
            run.outcome.problem = problem;
            return run.fail(PatchStatus::malformed_signature);
        }
        return run.going();
    }
    InputFile file;
    const FileReadResult opened = request.signature.standard_input
                                      ? open_standard_input(file)
                                      : open_input(request.signature.path, file, run.control);
    if (opened.status != FileReadStatus::ok) return run.fail_file(PatchStatus::signature_error, opened);
    const SignatureReadResult read = read_block_signature(file, run.signature, run.control);
    if (read.status == SignatureReadStatus::file_error) {
        if (read.file.status == FileReadStatus::out_of_memory) {
            run.outcome.signature_out_of_memory = true;
            run.outcome.signature_blocks_read = read.blocks_read;
        }
        return run.fail_file(PatchStatus::signature_error, read.file);
    }
    if (read.status == SignatureReadStatus::malformed) {
        run.outcome.problem = read.problem;
        return run.fail(PatchStatus::malformed_signature);
    }
    return run.going();
}

bool check_signature(Run& run) {
    const BlockSignature& signature = run.signature;
    // A file without one header line reads as a signature of no blocks; as
    // SIGNATURE it is far more likely the wrong file (a seed, the arguments
    // swapped), and rebuilding an empty file from it would destroy OUT.
    if (!signature.any_header) return run.fail(PatchStatus::not_a_signature);
    const std::string problem = signature_consistency_problem(signature);
    if (!problem.empty()) return run.fail(PatchStatus::inconsistent_signature, problem);
    const uint64_t count = uint64_t(signature.block_num);
    if (signature.weak_hashes.size() != count || signature.strong_count != count)
        return run.fail(PatchStatus::inconsistent_signature, "BlockNum is not the number of blocks listed");
    for (uint64_t k = 0; k < count; ++k)
        if (!digest_comparable(signature, k))
            return run.fail(PatchStatus::inconsistent_signature,
                            "the MD4 digest of block " + std::to_string(k) +
                                " is not 32 lowercase hex digits, so no bytes can ever match it");
    run.layout.block_size = signature.block_size;
    run.layout.last_block_size = signature.last_block_size;
    run.layout.count = count;
    run.layout.file_size = uint64_t(signature.file_size);
    return true;
}

bool open_output(Run& run) {
    DestinationInfo info;
    if (run.request.copy_to != nullptr) {
        std::error_code failed;
        const std::filesystem::path folder = std::filesystem::temp_directory_path(failed);
        if (failed) {
            run.outcome.error_number = failed.value();
            return run.fail(PatchStatus::output_error, "finding the temporary folder");
        }
        info.path = folder / "pellorin-patch";  // only its folder is used
        const ReplacementProblem begun = begin_replacement(info, run.output);
        if (begun.failed()) return run.fail_output(begun);
        return true;
    }
    const ReplacementProblem resolved = resolve_destination(run.request.output, info);
    if (resolved.failed()) return run.fail_output(resolved);
    if (info.descriptor || (info.exists && !info.regular)) {
        run.outcome.error_number = EINVAL;
        return run.fail(PatchStatus::output_error,
                        "not a regular file: the update writes a file beside it and renames it over");
    }
    const ReplacementProblem begun = begin_replacement(info, run.output);
    if (begun.failed()) return run.fail_output(begun);
    return true;
}

// Where each block was found: the first seed (in the order given) whose scan
// found it, and its offset there.
struct Found {
    std::vector<int32_t> seed;   // -1: in no seed
    std::vector<int64_t> offset;
};

bool scan_seeds(Run& run, Found& found) {
    const uint64_t count = run.layout.count;
    found.seed.assign(size_t(count), -1);
    found.offset.assign(size_t(count), 0);
    if (count == 0) return true;
    uint64_t left = count;
    std::unique_ptr<WeakSumIndex> index;
    const unsigned cores = usable_cores();
    const unsigned threads = run.request.threads == 0 ? cores : std::min(run.request.threads, cores);
    for (size_t i = 0; i < run.request.seeds.size() && left != 0; ++i) {
        run.outcome.failed_seed = i;
        InputFile file;
        const FileReadResult opened = open_input(run.request.seeds[i], file, run.control);
        if (opened.status != FileReadStatus::ok) return run.fail_file(PatchStatus::seed_error, opened);
        // Its blocks are read again at their offsets, which a pipe cannot give.
        if (!file.regular) {
            run.outcome.file = {FileReadStatus::os_error, EINVAL};
            return run.fail(PatchStatus::seed_error, "not a regular file: a seed is read again at its blocks' offsets");
        }
        TargetStretches target;
        const FileReadResult first = read_first_stretch(file, target, run.control);
        if (first.status != FileReadStatus::ok) return run.fail_file(PatchStatus::seed_error, first);
        if (target_is_empty(target)) continue;
        if (!index) {
            index.reset(new WeakSumIndex);
            if (!build_weak_sum_index(run.signature, run.control, *index)) return run.fail(PatchStatus::interrupted);
        }
        MatchReport report;
        const FileReadResult scanned = scan_target(target, ScanInputs{run.signature, *index}, ScanOrder::any, threads, report);
        if (scanned.status != FileReadStatus::ok) return run.fail_file(PatchStatus::seed_error, scanned);
        for (size_t m = 0; m < report.match_count(); ++m) {
            const uint32_t k = report.block_indices[m];
            if (found.seed[k] >= 0) continue;
            found.seed[k] = int32_t(i);
            found.offset[k] = report.offsets[m];
            --left;
        }
    }
    return run.going();
}

// Copies every block found from its seed, each read again at its offset and
// checked before it is written: a seed that changed since its scan gives a
// block that is fetched instead.
bool copy_from_seeds(Run& run, const Found& found) {
    for (size_t i = 0; i < run.request.seeds.size(); ++i) {
        if (std::find(found.seed.begin(), found.seed.end(), int32_t(i)) == found.seed.end()) continue;
        run.outcome.failed_seed = i;
        InputFile file;
        const FileReadResult opened = open_input(run.request.seeds[i], file, run.control);
        if (opened.status != FileReadStatus::ok) return run.fail_file(PatchStatus::seed_error, opened);
        for (uint64_t k = 0; k < run.layout.count; ++k) {
            if (found.seed[k] != int32_t(i)) continue;
            const uint64_t size = run.layout.size(k);
            uint64_t got = 0;
            const FileReadResult read =
                read_input_at(file, uint64_t(found.offset[k]), run.block.data(), size, got, run.control);
            if (read.status != FileReadStatus::ok) return run.fail_file(PatchStatus::seed_error, read);
            if (got == size && block_verifies(run.signature, k, run.block.data(), size)) {
                if (!run.write_block(k, run.block.data())) return false;
                ++run.outcome.summary.blocks_reused;
                run.outcome.summary.bytes_reused += size;
            }
            if ((k & 255) == 0 && !run.going()) return false;
        }
    }
    return run.going();
}

// Gathers the bytes a source delivers into whole blocks, checks each as it
// completes and writes it.  Bytes of blocks already written (a seed's, in a
// gap the plan merged over) are passed over.  A block that fails its check
// is noted with the range it came in, to be asked for once more alone.
struct Gatherer {
    Run* run = nullptr;
    const std::vector<ByteRange>* ranges = nullptr;  // the request being delivered
    uint64_t current = UINT64_MAX;                   // the block being gathered
    uint64_t gathered = 0;                           // its bytes so far
    struct Failed {
        uint64_t block;
        ByteRange range;
    };
    std::vector<Failed> failed;
    uint64_t delivered = 0;
    uint64_t to_fetch = 0;
    bool write_failed = false;
    std::string wrong;  // bytes the source had no business delivering
};

ByteRange range_holding(const std::vector<ByteRange>& ranges, uint64_t offset) {
    for (const ByteRange& range : ranges)
        if (offset >= range.start && offset < range.end) return range;
    return {offset, offset};
}

bool deliver(void* context, uint64_t offset, const uint8_t* data, size_t size) {
    Gatherer& g = *static_cast<Gatherer*>(context);
    if (g.write_failed || !g.wrong.empty()) return false;
    Run& run = *g.run;
    const BlockLayout& layout = run.layout;
    if (offset > layout.file_size || size > layout.file_size - offset) {
        g.wrong = "the source delivered bytes " + range_text(offset, offset + size) + " past the file's end (" +
                  std::to_string(layout.file_size) + ")";
        return false;
    }
    g.delivered += size;
    run.progress(g.delivered, g.to_fetch);
    while (size != 0) {
        const uint64_t k = layout.holding(offset);
        const uint64_t start = layout.start(k), block_size = layout.size(k);
        const uint64_t block_end = start + block_size;
        const bool continues = g.current == k && start + g.gathered == offset;
        if (run.written[k] || (!continues && offset != start)) {
            // Written already, or its start was never delivered: nothing here
            // can complete it.
            const uint64_t skip = std::min<uint64_t>(size, block_end - offset);
            offset += skip;
            data += skip;
            size -= size_t(skip);
            g.current = UINT64_MAX;
            continue;
        }
        if (!continues) {
            g.current = k;
            g.gathered = 0;
        }
        const uint64_t take = std::min<uint64_t>(size, block_size - g.gathered);
        std::memcpy(run.block.data() + g.gathered, data, size_t(take));
        g.gathered += take;
        offset += take;
        data += take;
        size -= size_t(take);
        if (g.gathered < block_size) continue;
        g.current = UINT64_MAX;
        if (block_verifies(run.signature, k, run.block.data(), block_size)) {
            if (!run.write_block(k, run.block.data())) {
                g.write_failed = true;
                return false;
            }
            ++run.outcome.summary.blocks_fetched;
        } else {
            g.failed.push_back({k, range_holding(*g.ranges, start)});
        }
    }
    return true;
}

bool fetch(Run& run, Gatherer& gatherer, const std::vector<ByteRange>& ranges) {
    gatherer.ranges = &ranges;
    gatherer.current = UINT64_MAX;
    RangeSink sink;
    sink.deliver = deliver;
    sink.context = &gatherer;
    const FetchOutcome fetched =
        run.request.source.fetch(run.request.source.context, ranges, sink, run.control, run.outcome.summary.fetch);
    // A sink that said stop is heard whatever the source answers after it.
    if (gatherer.write_failed) return false;  // the status is set
    if (!gatherer.wrong.empty()) return run.fail(PatchStatus::fetch_failed, gatherer.wrong);
    switch (fetched.status) {
    case FetchStatus::ok: return run.going();
    case FetchStatus::failed: return run.fail(PatchStatus::fetch_failed, fetched.message);
    case FetchStatus::interrupted: return run.fail(PatchStatus::interrupted);
    case FetchStatus::out_of_memory: return run.fail(PatchStatus::out_of_memory);
    case FetchStatus::stopped: return run.fail(PatchStatus::fetch_failed, "the source stopped");
    }
    return run.fail(PatchStatus::fetch_failed, "the source stopped");
}

bool fetch_missing(Run& run) {
    if (run.request.source.fetch == nullptr) return run.fail(PatchStatus::fetch_failed, "no source to fetch from");
    MatchReport have;
    for (uint64_t k = 0; k < run.layout.count; ++k) {
        if (!run.written[k]) continue;
        have.block_indices.push_back(uint32_t(k));
        have.offsets.push_back(int64_t(run.layout.start(k)));
        have.covered_bytes += int64_t(run.layout.size(k));
    }
    const std::vector<ByteRange> missing = missing_ranges(run.signature, have);
    have = MatchReport{};
    Gatherer gatherer;
    gatherer.run = &run;
    const std::vector<RangeRequest> plan = plan_fetch(missing, run.request.plan);
    for (const RangeRequest& ranges : plan)
        for (const ByteRange& range : ranges) gatherer.to_fetch += range.end - range.start;
    for (const RangeRequest& ranges : plan)
        if (!fetch(run, gatherer, ranges)) return false;

    // Each block that failed its check, asked for once more on its own.
    const std::vector<Gatherer::Failed> failed = std::move(gatherer.failed);
    gatherer.failed.clear();
    for (const Gatherer::Failed& first : failed) {
        const uint64_t start = run.layout.start(first.block);
        const std::vector<ByteRange> alone{{start, start + run.layout.size(first.block)}};
        gatherer.to_fetch += alone[0].end - alone[0].start;
        if (!fetch(run, gatherer, alone)) return false;
        if (!run.written[first.block])
            return run.fail(PatchStatus::verification_failed,
                            "block " + std::to_string(first.block) + " (bytes " +
                                range_text(alone[0].start, alone[0].end) +
                                ") does not match the signature, as fetched in the range " +
                                range_text(first.range.start, first.range.end) + " and again alone");
    }
    for (uint64_t k = 0; k < run.layout.count; ++k)
        if (!run.written[k])
            return run.fail(PatchStatus::fetch_failed,
                            "the source did not deliver block " + std::to_string(k) + " (bytes " +
                                range_text(run.layout.start(k), run.layout.start(k) + run.layout.size(k)) + ")");
    return true;
}

bool check_sha256(Run& run) {
    if (!run.request.check_sha256) return true;
    if (std::fflush(run.output.stream) != 0) return run.fail_output({errno ? errno : EIO, "writing the temporary file"});
    InputFile file;
    const FileReadResult opened = open_input(run.output.temporary, file, run.control);
    if (opened.status != FileReadStatus::ok) {
        if (opened.status == FileReadStatus::interrupted) return run.fail(PatchStatus::interrupted);
        return run.fail_output({opened.error_number, "reading the temporary file back"});
    }
    Sha256 hash;
    sha256_start(hash);
    std::vector<uint8_t> chunk(static_cast<size_t>(kInputChunk));
    for (;;) {
        uint64_t got = 0;
        const FileReadResult read = read_input(file, chunk.data(), chunk.size(), got, run.control);
        if (read.status == FileReadStatus::interrupted) return run.fail(PatchStatus::interrupted);
        if (read.status != FileReadStatus::ok) return run.fail_output({read.error_number, "reading the temporary file back"});
        sha256_feed(hash, chunk.data(), size_t(got));
        if (got < chunk.size()) break;
        if (!run.going()) return false;
    }
    uint8_t digest[32];
    sha256_finish(hash, digest);
    if (std::memcmp(digest, run.request.sha256, 32) != 0)
        return run.fail(PatchStatus::checksum_mismatch, "the rebuilt file's SHA-256 is " + sha256_hex(digest) +
                                                            ", not the expected " + sha256_hex(run.request.sha256));
    return true;
}

bool patch(Run& run) {
    if (!read_signature(run) || !check_signature(run)) return false;
    run.outcome.summary.file_size = run.layout.file_size;
    run.outcome.summary.blocks = run.layout.count;
    if (!open_output(run)) return false;
    run.written.assign(size_t(run.layout.count), 0);
    run.block.resize(size_t(std::max<uint64_t>(run.layout.block_size, 1)));
    Found found;
    if (!scan_seeds(run, found) || !copy_from_seeds(run, found)) return false;
    found = Found{};
    if (!fetch_missing(run) || !check_sha256(run)) return false;
    if (!run.going()) return false;
    const ReplacementProblem committed = run.request.copy_to != nullptr
                                             ? copy_replacement_to(run.output, run.request.copy_to)
                                             : commit_replacement(run.output);
    if (committed.failed()) return run.fail_output(committed);
    return true;
}

}  // namespace

std::string signature_consistency_problem(const BlockSignature& signature) {
    const int64_t blocks = signature.block_num, file_size = signature.file_size;
    const int64_t block_size = signature.block_size, last = signature.last_block_size;
    if (blocks < 0) return "BlockNum must not be negative";
    if (file_size < 0) return "FileSize must not be negative";
    if (blocks == 0) {
        if (file_size != 0) return "a signature of no blocks (BlockNum 0) must have FileSize 0";
        return {};
    }
    if (block_size <= 0) return "BlockSize must be greater than 0";
    if (last < 1 || last > block_size) return "LastBlockSize must be from 1 to BlockSize";
    // At most (2^31 - 2) x 65535 + 65535 < 2^47: exact in 64 bits.
    const int64_t described = (blocks - 1) * block_size + last;
    if (described != file_size)
        return "FileSize must be (BlockNum - 1) x BlockSize + LastBlockSize = " + std::to_string(described) +
               ", not " + std::to_string(file_size);
    return {};
}

void patch_run(const PatchRequest& request, const RunControl* control, PatchOutcome& outcome) noexcept {
    const auto started = std::chrono::steady_clock::now();
    outcome = PatchOutcome{};
    try {
        Run run{request, control, outcome, {}, {}, {}, {}, {}};
        if (patch(run)) outcome.status = PatchStatus::ok;
    } catch (const std::bad_alloc&) {
        outcome.status = PatchStatus::out_of_memory;
    } catch (const std::length_error&) {
        outcome.status = PatchStatus::out_of_memory;
    }
    outcome.summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}
