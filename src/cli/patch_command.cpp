#include "cli/patch_command.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "checksum/sha256.h"
#include "cli/json_writer.h"
#include "cli/messages.h"
#include "cli/output_file.h"
#include "cli/progress_line.h"
#include "fileio/file_identity.h"
#include "fileio/local_range_source.h"
#include "fileio/replacement_file.h"
#include "patch/patch_run.h"
#include "transport/curl_source.h"

namespace {

#define PELLORIN_PATCH_USAGE                                                                     \
    "usage: pellorin patch [OPTIONS] SIGNATURE SEED [SEED...] --from SOURCE -o OUT [-f] [--sha256 HEX]\n" \
    "                      [--max-ranges R] [--threads N] [--json]\n"

const char kPatchUsage[] = PELLORIN_PATCH_USAGE "OPTIONS: --progress | -q, --quiet\n";

const char kPatchHelp[] =
    PELLORIN_PATCH_USAGE
    "\n"
    "Rebuilds the file that SIGNATURE describes into OUT: every block some SEED\n"
    "holds (wherever it stands; the first SEED that has it gives it) is copied\n"
    "from there, the rest fetched from SOURCE, the described file itself.  Every\n"
    "block is checked against the signature's weak sum and MD4 digest before it\n"
    "is written; a fetched block that fails is fetched once more, then the run\n"
    "fails.  OUT is written beside and renamed over only once complete and\n"
    "flushed to disk: on any failure, Ctrl-C or SIGTERM it is left as it was.\n"
    "OUT may be one of the seeds (an update in place), never SIGNATURE or a\n"
    "SOURCE path.\n"
    "\n"
    "SIGNATURE is a path, - (standard input) or an http:// or https:// URL;\n"
    "SOURCE an http:// or https:// URL or a path.\n"
    "\n"
    "options:\n"
    "  --from SOURCE   where the missing bytes come from (needed)\n"
    "  -o OUT          the file to write (needed).  An existing file that is not\n"
    "                  one of the seeds is replaced only with -f.  A regular file\n"
    "                  or a new path is replaced only once complete, keeping its\n"
    "                  permissions;\n"
    "                  a symbolic link is followed and stays; - (standard\n"
    "                  output, the summary then on standard error), a FIFO or a\n"
    "                  device gets the finished file and nothing before\n"
    "  -f, --force     replace OUT when it exists (read-only too)\n"
    "  --sha256 HEX    the rebuilt file's SHA-256 must be HEX, or OUT is left as\n"
    "                  it was.  Use it whenever SIGNATURE and SOURCE come from a\n"
    "                  server you do not control: the MD4 digests guard against\n"
    "                  damage in transit, not against a hostile server\n"
    "  --max-ranges R  byte ranges in one request, 1 to 1000 (default: the\n"
    "                  transport's)\n"
    "  --threads N     threads to scan each seed with, 0 for every core (the default)\n"
    "  --json          print the summary as one JSON object: file_size, blocks,\n"
    "                  blocks_reused, bytes_reused, blocks_fetched, bytes_fetched,\n"
    "                  bytes_received, requests, seconds\n"
    "  --progress      show a progress line on standard error even when it is not\n"
    "                  a terminal (by default: only on a terminal, after a second)\n"
    "  -q, --quiet     never show the progress line\n"
    "  --              end of the options: what follows is a file name\n"
    "  -h, --help      this text\n";

// A signature fetched whole is held in memory while it is read: 1 GiB is the
// text of some 20 million blocks, an 80 GB file in blocks of 4096.
constexpr uint64_t kLargestFetchedSignature = uint64_t(1) << 30;

int usage_error(const std::string& message) {
    std::fprintf(stderr, "pellorin: %s\n%s", message.c_str(), kPatchUsage);
    return 2;
}

bool is_url(const std::string& text) {
    return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
}

struct PatchLine {
    std::vector<std::string> operands;
    std::string from, out, sha256;
    bool have_from = false, have_out = false, have_sha256 = false;
    bool json = false, help = false, force = false;
    unsigned max_ranges = 0;
    unsigned threads = 0;
    ProgressMode progress = ProgressMode::automatic;
};

bool parse_whole(const std::string& text, long low, long high, long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

int parse(const std::vector<std::string>& args, PatchLine& line) {
    bool options_ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_ended || arg == "-" || arg.empty() || arg[0] != '-') {
            line.operands.push_back(arg);
            continue;
        }
        if (arg == "--") options_ended = true;
        else if (arg == "--help" || arg == "-h") line.help = true;
        else if (arg == "--json") line.json = true;
        else if (arg == "--force" || arg == "-f") line.force = true;
        else if (arg == "--progress") line.progress = ProgressMode::forced;
        else if (arg == "--quiet" || arg == "-q") line.progress = ProgressMode::off;
        else {
            const size_t equals = arg.find('=');
            const std::string name = arg.rfind("--", 0) == 0 && equals != std::string::npos ? arg.substr(0, equals) : arg;
            if (name != "--from" && name != "-o" && name != "--sha256" && name != "--max-ranges" && name != "--threads")
                return usage_error("unknown option " + arg);
            std::string value;
            if (name != arg) value = arg.substr(equals + 1);
            else if (i + 1 < args.size()) value = args[++i];
            else return usage_error(arg + " needs a value");
            long parsed = 0;
            if (name == "--from") {
                line.from = value;
                line.have_from = true;
            } else if (name == "-o") {
                line.out = value;
                line.have_out = true;
            } else if (name == "--sha256") {
                line.sha256 = value;
                line.have_sha256 = true;
            } else if (name == "--max-ranges") {
                if (!parse_whole(value, 1, 1000, parsed))
                    return usage_error("--max-ranges takes a whole number from 1 to 1000, not '" + value + "'");
                line.max_ranges = unsigned(parsed);
            } else {
                if (!parse_whole(value, 0, long(kMostThreads), parsed))
                    return usage_error("--threads takes a whole number from 0 (every core) to " +
                                       std::to_string(kMostThreads) + ", not '" + value + "'");
                line.threads = unsigned(parsed);
            }
        }
    }
    return 0;
}

void print_summary(const PatchLine& line, const PatchSummary& s, std::FILE* to) {
    if (line.json) {
        JsonWriter w;
        w.out = to;
        json_begin_object(w);
        json_number(w, "file_size", s.file_size);
        json_number(w, "blocks", s.blocks);
        json_number(w, "blocks_reused", s.blocks_reused);
        json_number(w, "bytes_reused", s.bytes_reused);
        json_number(w, "blocks_fetched", s.blocks_fetched);
        json_number(w, "bytes_fetched", s.fetch.payload_bytes);
        json_number(w, "bytes_received", s.fetch.wire_bytes);
        json_number(w, "requests", s.fetch.requests);
        json_real(w, "seconds", s.seconds);
        json_end_object(w);
        std::fputc('\n', to);
        return;
    }
    std::fprintf(to, "rebuilt %s (%llu bytes): %llu of %llu blocks (%llu bytes) from seeds, %llu bytes fetched in "
                "%llu requests (%llu bytes received), %.2f s\n",
                line.out == "-" ? "standard output" : line.out.c_str(), static_cast<unsigned long long>(s.file_size),
                static_cast<unsigned long long>(s.blocks_reused), static_cast<unsigned long long>(s.blocks),
                static_cast<unsigned long long>(s.bytes_reused),
                static_cast<unsigned long long>(s.fetch.payload_bytes),
                static_cast<unsigned long long>(s.fetch.requests),
                static_cast<unsigned long long>(s.fetch.wire_bytes), s.seconds);
}

int report_failure(const PatchLine& line, const PatchOutcome& outcome, bool copied) {
    const std::string signature_name = line.operands[0] == "-" ? "standard input" : line.operands[0];
    const std::string out_name = line.out == "-" ? "standard output" : line.out;
    switch (outcome.status) {
    case PatchStatus::ok: return 0;
    case PatchStatus::signature_error: return failure(signature_name, describe(outcome.file));
    case PatchStatus::malformed_signature:
        return failure(signature_name, "malformed block signature, line " + std::to_string(outcome.problem.line) +
                                           ": " + outcome.problem.message);
    case PatchStatus::not_a_signature: return failure(signature_name, "not a block signature");
    case PatchStatus::inconsistent_signature:
        return failure(signature_name, "inconsistent block signature: " + outcome.message);
    case PatchStatus::seed_error:
        return failure(line.operands[1 + outcome.failed_seed],
                       outcome.message.empty() ? describe(outcome.file) : outcome.message);
    case PatchStatus::output_error: {
        std::string text = outcome.error_number == EINVAL ? outcome.message : std::strerror(outcome.error_number);
        if (outcome.error_number != EINVAL && !outcome.message.empty()) text += " (" + outcome.message + ")";
        return failure(out_name, text);
    }
    case PatchStatus::fetch_failed:
    case PatchStatus::verification_failed: return failure(line.from, outcome.message);
    case PatchStatus::checksum_mismatch:
        return failure(out_name, outcome.message + (copied ? "; nothing was written" : "; left as it was"));
    case PatchStatus::out_of_memory: return failure(out_name, "not enough memory");
    case PatchStatus::interrupted: return failure(out_name, "interrupted");
    }
    return 1;
}

int run(const PatchLine& line) {
    if (line.operands.size() < 2) return usage_error("patch needs a SIGNATURE and at least one SEED");
    if (!line.have_from) return usage_error("patch needs --from SOURCE");
    if (!line.have_out) return usage_error("patch needs -o OUT");
    for (size_t i = 1; i < line.operands.size(); ++i)
        if (line.operands[i] == "-") return usage_error("a SEED cannot be - (it is read at the blocks' offsets)");
    const std::string& signature = line.operands[0];

    // OUT replacing a seed is the update in place the command is for (the
    // rebuilt file is renamed over it last); OUT replacing SIGNATURE or a
    // SOURCE file would destroy what the run reads.
    std::vector<NamedInput> inputs;
    if (!is_url(signature)) inputs.push_back({signature, "SIGNATURE"});
    if (!is_url(line.from)) inputs.push_back({line.from, "SOURCE"});
    bool out_is_seed = false;
    const FileIdentity out_identity = line.out == "-" ? FileIdentity{} : identity_of_path(line.out);
    for (size_t i = 1; i < line.operands.size(); ++i)
        out_is_seed = out_is_seed || same_file(out_identity, identity_of_path(line.operands[i]));
    const std::string refusal = output_refusal(line.out, inputs, line.force || out_is_seed);
    if (!refusal.empty()) return failure(line.out, refusal);

    std::unique_ptr<PatchRequest> request(new PatchRequest);
    if (line.have_sha256 && !sha256_from_hex(line.sha256, request->sha256))
        return usage_error("--sha256 takes 64 hex digits, not '" + line.sha256 + "'");
    request->check_sha256 = line.have_sha256;
    request->threads = line.threads;
    request->plan.max_ranges = line.max_ranges;
    request->output = line.out;
    for (size_t i = 1; i < line.operands.size(); ++i) request->seeds.emplace_back(line.operands[i]);

    // The temporary file is removed on SIGINT and SIGTERM from its creation on.
    remove_temporary_on_signals();
    ProgressLine progress;
    progress_start(progress, line.progress);
    const RunControl control = progress_control(progress);

    FetchStats signature_stats;
    if (is_url(signature)) {
        const std::string problem = curl_fetch_whole(signature, kLargestFetchedSignature, &control,
                                                     request->signature_text, signature_stats);
        if (!problem.empty()) {
            progress_clear(progress);
            return failure(signature, problem);
        }
        request->signature_in_memory = true;
    } else {
        request->signature = signature == "-" ? WsyncInput::standard() : WsyncInput(signature);
    }

    CurlSourceHolder curl;
    LocalSourceHolder local;
    if (is_url(line.from)) {
        CurlOptions options;
        options.max_ranges = line.max_ranges;
        const std::string problem = make_curl_source(line.from, options, curl, request->source);
        if (!problem.empty()) return failure(line.from, problem);
    } else {
        const std::string problem = make_local_source(line.from, local, request->source, &control);
        if (!problem.empty()) return failure(line.from, problem);
    }

    // A regular file, or nothing yet: the update writes beside it and renames
    // over.  Anything else (-, a FIFO, a device, /dev/stdout) is opened as -o
    // opens it and gets the finished file copied to it, nothing before.
    DestinationInfo destination;
    OutputFile out;
    if (line.out != "-") {
        const ReplacementProblem resolved = resolve_destination(line.out, destination);
        if (resolved.failed())
            return failure(line.out, std::string(std::strerror(resolved.error_number)) + " (" + resolved.step + ")");
    }
    const bool copied = line.out == "-" || destination.descriptor || (destination.exists && !destination.regular);
    if (copied) {
        const OutputProblem opened = open_output(line.out, out);
        if (opened.failed()) {
            std::string text = std::strerror(opened.error_number);
            if (!opened.step.empty()) text += " (" + opened.step + ")";
            return failure(line.out == "-" ? "standard output" : line.out, text);
        }
        request->copy_to = out.stream;
    }
    // With the file on standard output, the summary goes to standard error.
    std::FILE* const summary = request->copy_to == stdout ? stderr : stdout;

    std::unique_ptr<PatchOutcome> outcome(new PatchOutcome);
    patch_run(*request, &control, *outcome);
    progress_clear(progress);
    if (outcome->status != PatchStatus::ok) return report_failure(line, *outcome, copied);
    if (copied) {
        const OutputProblem finished = finish_output(out);
        if (finished.failed())
            return failure(line.out == "-" ? "standard output" : line.out, std::strerror(finished.error_number));
    }
    print_summary(line, outcome->summary, summary);
    if (std::fflush(summary) != 0) return failure("standard output", std::strerror(errno));
    return 0;
}

}  // namespace

int run_patch_command(const std::vector<std::string>& args) {
    try {
        PatchLine line;
        if (const int status = parse(args, line)) return status;
        if (line.help) {
            std::fputs(kPatchHelp, stdout);
            return 0;
        }
        return run(line);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "pellorin: not enough memory\n");
        return 1;
    }
}
