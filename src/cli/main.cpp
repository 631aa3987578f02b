// The pellorin command: writes block signatures and matches files against them.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "checksum/simd_level.h"
#include "cli/match_output.h"
#include "cli/messages.h"
#include "cli/output_file.h"
#include "cli/patch_command.h"
#include "cli/progress_line.h"
#include "signature/writer.h"
#include "fileio/read_file.h"
#include "match/wsync_run.h"

#ifndef PELLORIN_VERSION
// A build that defines PELLORIN_VERSION itself must give it as a string literal, since
// print_version passes it to a %s.
#define PELLORIN_VERSION "unknown"
#endif

namespace {

const char kUsage[] =
    "usage: pellorin signature [OPTIONS] FILE [--block-size N] [--gzip] [-o OUT [-f]]\n"
    "       pellorin match [OPTIONS] SIGNATURE TARGET [--increasing | --any-order] [--missing] [--json]\n"
    "                      [--threads N]\n"
    "       pellorin patch [OPTIONS] SIGNATURE SEED [SEED...] --from SOURCE -o OUT [-f] [--sha256 HEX]\n"
    "                      [--max-ranges R] [--threads N] [--json]\n"
    "       pellorin --help | -V | --version\n"
    "OPTIONS: --progress | -q, --quiet\n";

const char kHelp[] =
    "Find which blocks of a file another file already holds.\n"
    "\n"
    "commands:\n"
    "  signature   write the block signature of FILE (Adler-32 and MD4 per block)\n"
    "  match       find the blocks of SIGNATURE in TARGET and report where they are\n"
    "  patch       rebuild the file SIGNATURE describes from SEEDs and a SOURCE\n"
    "\n"
    "A FILE, SIGNATURE or TARGET of - is standard input (one of them at most),\n"
    "-o - is standard output, and -- ends the options.\n"
    "Run 'pellorin COMMAND --help' for a command's options.\n";

// Printed straight after kSignatureHelp or kMatchHelp, which both end inside their option list, so
// these lines must keep the same columns and start without a heading.
const char kCommonOptions[] =
    "  --progress      show a progress line on standard error even when it is not\n"
    "                  a terminal (by default: only on a terminal, after a second)\n"
    "  -q, --quiet     never show the progress line\n"
    "  --              end of the options: what follows is a file name\n"
    "  -h, --help      this text\n"
    "  -V, --version   the version\n";

const char kSignatureHelp[] =
    "usage: pellorin signature [OPTIONS] FILE [--block-size N] [--gzip] [-o OUT [-f]]\n"
    "\n"
    "Writes the block signature of FILE (- for standard input).\n"
    "\n"
    "options:\n"
    "  --block-size N  bytes per block, 1 to 65535 (default 4096)\n"
    "  --gzip          write the signature gzip-compressed (about half the bytes);\n"
    "                  match reads either form\n"
    "  -o OUT          write to OUT instead of standard output (- is standard\n"
    "                  output).  OUT is never FILE itself, by whatever path; an\n"
    "                  existing file is replaced only with -f, and only once the\n"
    "                  signature is complete, keeping its permissions; a symbolic\n"
    "                  link is followed and stays; a FIFO, a device or\n"
    "                  /dev/stdout is written directly\n"
    "  -f, --force     replace OUT when it exists (read-only too)\n";

const char kMatchHelp[] =
    "usage: pellorin match [OPTIONS] SIGNATURE TARGET [--increasing | --any-order] [--missing] [--json]\n"
    "                      [--threads N]\n"
    "\n"
    "Finds the blocks that SIGNATURE describes in TARGET and prints how many were\n"
    "found, the share of the described file they cover and each block with its\n"
    "offset in TARGET.  Either may be - for standard input.  By default every\n"
    "block TARGET holds is found, wherever it stands: what an update needs.\n"
    "\n"
    "options:\n"
    "  --increasing    find blocks in increasing order only, as pellorin.wsync\n"
    "                  does by default: a block found early in TARGET hides every\n"
    "                  earlier block that comes after it there\n"
    "  --any-order     find every block TARGET holds, wherever it stands (the\n"
    "                  default)\n"
    "  --missing       print instead the byte ranges of the described file that\n"
    "                  no block found covers, merged, one 'START END' per line\n"
    "                  (END excluded): what is left to fetch\n"
    "  --threads N     threads to scan with, 0 for every core (the default)\n"
    "  --json          print one JSON object: ratio (null when not a number),\n"
    "                  matches as [block, offset] pairs, file_size, block_size,\n"
    "                  last_block_size, and with --missing, missing as\n"
    "                  [start, end] pairs\n";

// Gives back the exit status, 2, so a caller can report and leave in one return statement. Status
// 2 means the command line was wrong; failure() gives 1 for a run that went wrong.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "pellorin: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// The operands past the `wanted` ones, named.
int too_many_operands(const std::vector<std::string>& operands, size_t wanted) {
    const size_t extra = operands.size() - wanted;
    std::string message = extra == 1 ? "one argument too many: " : std::to_string(extra) + " arguments too many: ";
    for (size_t i = wanted; i < operands.size(); ++i) message += (i == wanted ? "" : " ") + operands[i];
    return usage_error(message);
}

// "-" in a message is the stream it stands for.
std::string shown_name(const std::string& path, bool output = false) {
    // Just the bare "-" is a stream; a file of that name can still be reached as "./-", which is
    // shown as typed.
    if (path != "-") return path;
    return output ? "standard output" : "standard input";
}

// The system's text comes first and the step, when there is one, follows in parentheses, as in
// "Permission denied (step)".
std::string describe(const OutputProblem& problem) {
    std::string text = std::strerror(problem.error_number);
    if (!problem.step.empty()) text += " (" + problem.step + ")";
    return text;
}

// The version, then the vector levels this build runs on this processor and
// the one in use, as `curl --version` lists its features: the test and
// bench scripts take the levels from here.  A level that cannot run is named
// on a third line with the reason, "name: reason; ...".
int print_version() {
    std::printf("pellorin %s\n", PELLORIN_VERSION);
    std::string levels, not_run;
    for (const SimdLevel level : kSimdLevels) {
        if (simd_level_supported(level)) levels += std::string(" ") + simd_level_name(level);
        else not_run += (not_run.empty() ? " " : "; ") + std::string(simd_level_name(level)) + ": " +
                        simd_level_unsupported_reason(level);
    }
    std::printf("vector levels:%s (in use: %s)\n", levels.c_str(), simd_level_name(simd_level()));
    if (!not_run.empty()) std::printf("vector levels not run:%s\n", not_run.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// What both commands accept, and the words of one command line sorted out.
struct CommandLine {
    std::vector<std::string> operands;
    ProgressMode progress = ProgressMode::automatic;
    bool help = false;
    bool version = false;
    // signature
    long block_size = 4096;
    bool gzip = false;
    bool have_out = false;
    bool force = false;  // -f: an existing OUT may be replaced
    std::string out;
    // match
    bool json = false;
    bool any_order = true;  // --increasing turns it off
    bool missing = false;
    unsigned threads = 0;  // every core
};

// A whole number from `low` to `high`, all of `text`.
bool parse_whole(const std::string& text, long low, long high, long& value) {
    // from_chars takes no leading blank or plus sign and ignores the locale. The end test refuses
    // trailing text: "4096k" parses as 4096 but stops at the k. A number outside the range, such
    // as 70000 against a limit of 65535, is already stored in `value` when false is returned, so
    // use `value` only after true.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// Parses `args` for `command`; returns 0 to go on, else the exit status of
// a usage error already reported.
int parse_command_line(const std::string& command, const std::vector<std::string>& args, CommandLine& line) {
    const bool signature = command == "signature";
    bool options_ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_ended || arg == "-" || arg.empty() || arg[0] != '-') {
            line.operands.push_back(arg);
        } else if (arg == "--") {
            options_ended = true;
        } else if (arg == "--help" || arg == "-h") {
            line.help = true;
        } else if (arg == "--version" || arg == "-V") {
            line.version = true;
        } else if (arg == "--progress") {
            line.progress = ProgressMode::forced;
        } else if (arg == "--quiet" || arg == "-q") {
            line.progress = ProgressMode::off;
        } else if (signature && (arg == "--force" || arg == "-f")) {
            line.force = true;
        } else if (signature && arg == "--gzip") {
            line.gzip = true;
        } else if (!signature && arg == "--json") {
            line.json = true;
        } else if (!signature && arg == "--any-order") {
            line.any_order = true;
        } else if (!signature && arg == "--increasing") {
            line.any_order = false;
        } else if (!signature && arg == "--missing") {
            line.missing = true;
        } else if (!signature && (arg == "--threads" || arg.rfind("--threads=", 0) == 0)) {
            std::string value;
            if (arg.find('=') != std::string::npos) value = arg.substr(arg.find('=') + 1);
            else if (i + 1 < args.size()) value = args[++i];
            else return usage_error(arg + " needs a value");
            long parsed = 0;
            if (!parse_whole(value, 0, long(kMostThreads), parsed))
                return usage_error("--threads takes a whole number from 0 (every core) to " +
                                   std::to_string(kMostThreads) + ", not '" + value + "'");
            line.threads = unsigned(parsed);
        } else if (signature && (arg == "--block-size" || arg.rfind("--block-size=", 0) == 0 || arg == "-o")) {
            std::string value;
            if (arg.find('=') != std::string::npos) value = arg.substr(arg.find('=') + 1);
            else if (i + 1 < args.size()) value = args[++i];
            else return usage_error(arg + " needs a value");
            if (arg == "-o") {
                // Refused here, before FILE is opened: an empty name would
                // only fail once the whole input had been read.
                if (value.empty()) return usage_error("-o needs a file name (- for standard output)");
                line.out = value;
                line.have_out = true;
                continue;
            }
            long parsed = 0;
            if (!parse_whole(value, 1, 65535, parsed))
                return usage_error("--block-size takes a whole number from 1 to 65535, not '" + value + "'");
            line.block_size = parsed;
        } else {
            return usage_error("unknown option " + arg);
        }
    }
    return 0;
}

int run_signature(const CommandLine& line) {
    if (line.operands.empty()) return usage_error("signature needs a FILE");
    if (line.operands.size() > 1) return too_many_operands(line.operands, 1);
    const std::string& input_path = line.operands[0];
    const std::string out_name = line.have_out ? line.out : "-";
    const uint16_t block_size = uint16_t(line.block_size);
    // Before anything is read: a refusal costs nothing then.
    const std::string refusal = output_refusal(out_name, {{input_path, "FILE"}}, line.force);
    if (!refusal.empty()) return failure(out_name, refusal);

    ProgressLine progress;
    progress_start(progress, line.progress);
    const RunControl control = progress_control(progress);

    InputFile input;
    const FileReadResult opened = input_path == "-" ? open_standard_input(input) : open_input(input_path, input);
    if (opened.status != FileReadStatus::ok) return failure(shown_name(input_path), describe(opened));
    // Before the output is touched (a FIFO's open would wait for a reader).
    if (input.regular && !block_count_fits(input.size, block_size))
        return failure(shown_name(input_path), "more than 2147483647 blocks; choose a larger --block-size");

    OutputFile out;
    const OutputProblem made = open_output(out_name, out);
    if (made.failed()) return failure(shown_name(out_name, true), describe(made));

    const SignatureWriteResult written = write_block_signature(
        input, block_size, out.stream, &control, line.gzip ? SignatureEncoding::gzip : SignatureEncoding::text);
    progress_clear(progress);
    switch (written.status) {
    case SignatureWriteStatus::ok: break;
    case SignatureWriteStatus::read_error:
        return failure(shown_name(input_path), std::strerror(written.error_number));
    case SignatureWriteStatus::too_many_blocks:
        return failure(shown_name(input_path), "more than 2147483647 blocks; choose a larger --block-size");
    case SignatureWriteStatus::write_error:
        return failure(shown_name(out_name, true), std::strerror(written.error_number));
    case SignatureWriteStatus::spool_error:
        return failure("the temporary file of block sums", std::strerror(written.error_number));
    }
    const OutputProblem finished = finish_output(out);
    if (finished.failed()) return failure(shown_name(out_name, true), describe(finished));
    return 0;
}

int run_match(const CommandLine& line) {
    const std::vector<std::string>& paths = line.operands;
    if (paths.size() > 2) return too_many_operands(paths, 2);
    if (paths.size() != 2) return usage_error("match needs a SIGNATURE and a TARGET");
    if (paths[0] == "-" && paths[1] == "-")
        return usage_error("only one of SIGNATURE and TARGET can be - (standard input)");
    const auto input_of = [](const std::string& path) {
        return path == "-" ? WsyncInput::standard() : WsyncInput(path);
    };

    ProgressLine progress;
    progress_start(progress, line.progress);
    const RunControl control = progress_control(progress);
    std::unique_ptr<WsyncOutcome> outcome(new WsyncOutcome);
    WsyncOptions options;
    options.order = line.any_order ? ScanOrder::any : ScanOrder::increasing;
    options.threads = line.threads;
    wsync_run(input_of(paths[0]), input_of(paths[1]), options, &control, *outcome);
    progress_clear(progress);
    const std::string signature_name = shown_name(paths[0]);
    const std::string target_name = shown_name(paths[1]);
    switch (outcome->status) {
    case WsyncStatus::ok: break;
    case WsyncStatus::file_error:
        return failure(outcome->failed_path == WsyncPath::signature ? signature_name : target_name,
                       describe(outcome->file));
    case WsyncStatus::malformed_signature:
        return failure(signature_name, "malformed block signature, line " + std::to_string(outcome->problem.line) +
                                           ": " + outcome->problem.message);
    case WsyncStatus::out_of_memory:
        return outcome->failed_path == WsyncPath::signature
                   ? failure(signature_name, "not enough memory to read it")
                   : failure(target_name, "not enough memory to read and match it");
    case WsyncStatus::interrupted:
        return failure(target_name, "interrupted");
    }
    // A file with none of the six header lines reads as a signature of no
    // blocks; given as SIGNATURE it is far more likely the wrong file (the
    // target twice, the arguments swapped) than a deliberate empty signature.
    if (!outcome->signature.any_header) return failure(signature_name, "not a block signature");

    MatchOutput output;
    output.form = line.json ? MatchOutputForm::json : line.missing ? MatchOutputForm::missing : MatchOutputForm::table;
    output.with_missing = line.missing;
    print_match_output(output, outcome->signature, outcome->report, stdout);
    if (std::fflush(stdout) != 0) return failure("standard output", std::strerror(errno));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    set_standard_output_binary();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage_error("a command is needed");
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        std::fputs("\n", stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (command == "--version" || command == "-V") return print_version();
    if (command != "signature" && command != "match" && command != "patch") return usage_error("unknown command '" + command + "'");
    if (*wsync_configuration_problem() != '\0') {
        std::fprintf(stderr, "pellorin: %s\n", wsync_configuration_problem());
        return 1;
    }
    if (command == "patch") return run_patch_command(args);
    try {
        CommandLine line;
        if (const int status = parse_command_line(command, args, line)) return status;
        const bool signature = command == "signature";
        if (line.help) {
            std::fputs(signature ? kSignatureHelp : kMatchHelp, stdout);
            std::fputs(kCommonOptions, stdout);
            return 0;
        }
        if (line.version) return print_version();
        return signature ? run_signature(line) : run_match(line);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "pellorin: not enough memory\n");
        return 1;
    }
}
