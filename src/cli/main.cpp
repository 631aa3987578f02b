// The pellorin command: writes block signatures and matches files against them.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "cli/signature_writer.h"
#include "fileio/read_file.h"
#include "match/wsync_run.h"

#ifndef PELLORIN_VERSION
#define PELLORIN_VERSION "unknown"
#endif

namespace {

const char kUsage[] =
    "usage: pellorin signature FILE [--block-size N] [-o OUT]\n"
    "       pellorin match SIGNATURE TARGET [--json]\n"
    "       pellorin --help | --version\n";

const char kHelp[] =
    "Find which blocks of a file another file already holds.\n"
    "\n"
    "commands:\n"
    "  signature   write the block signature of FILE (Adler-32 and MD4 per block)\n"
    "  match       find the blocks of SIGNATURE in TARGET and report where they are\n"
    "\n"
    "Run 'pellorin COMMAND --help' for a command's options.\n";

const char kSignatureHelp[] =
    "usage: pellorin signature FILE [--block-size N] [-o OUT]\n"
    "\n"
    "Writes the block signature of FILE.\n"
    "\n"
    "options:\n"
    "  --block-size N  bytes per block, 1 to 65535 (default 4096)\n"
    "  -o OUT          write to OUT (replaced only once the signature is complete)\n"
    "                  instead of standard output\n";

const char kMatchHelp[] =
    "usage: pellorin match SIGNATURE TARGET [--json]\n"
    "\n"
    "Finds the blocks that SIGNATURE describes in TARGET, in block order, and\n"
    "prints how many were found, the share of the described file they cover and\n"
    "each block with its offset in TARGET.\n"
    "\n"
    "options:\n"
    "  --json  print one JSON object: ratio (null when not a number), matches as\n"
    "          [block, offset] pairs, file_size, block_size, last_block_size\n";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "pellorin: %s\n%s", message.c_str(), kUsage);
    return 2;
}

int failure(const std::string& path, const std::string& problem) {
    std::fprintf(stderr, "pellorin: %s: %s\n", path.c_str(), problem.c_str());
    return 1;
}

std::string describe(const FileReadResult& result) {
    switch (result.status) {
    case FileReadStatus::ok: return "ok";
    case FileReadStatus::os_error: return std::strerror(result.error_number);
    case FileReadStatus::short_read: return "the file shrank while it was being read";
    case FileReadStatus::out_of_memory: return "not enough memory to read it";
    case FileReadStatus::interrupted: return "interrupted";
    }
    return "unknown error";
}

bool is_help(const std::string& arg) { return arg == "--help" || arg == "-h"; }

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// A temporary file beside `out`, renamed over it once complete, so that a
// failure never leaves half a signature where the signature belongs.
std::filesystem::path temporary_beside(const std::filesystem::path& out, std::FILE*& file) {
    const std::filesystem::path folder = out.has_parent_path() ? out.parent_path() : ".";
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate =
            folder / ("." + out.filename().string() + ".tmp" + std::to_string(attempt));
        file = open_native_file(candidate, "wbx");
        if (file != nullptr || errno != EEXIST) return candidate;
    }
    return {};
}

int run_signature(const std::vector<std::string>& args) {
    std::string input_path, out_path;
    long block_size = 4096;
    bool have_out = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (is_help(arg)) {
            std::fputs(kSignatureHelp, stdout);
            return 0;
        }
        std::string value;
        const bool block_option = arg == "--block-size" || arg.rfind("--block-size=", 0) == 0;
        if (block_option || arg == "-o") {
            if (arg.find('=') != std::string::npos) value = arg.substr(arg.find('=') + 1);
            else if (i + 1 < args.size()) value = args[++i];
            else return usage_error(arg + " needs a value");
            if (block_option) {
                long parsed = 0;
                const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
                if (error != std::errc() || end != value.data() + value.size() || parsed < 1 || parsed > 65535)
                    return usage_error("--block-size takes a whole number from 1 to 65535, not '" + value + "'");
                block_size = parsed;
            } else {
                out_path = value;
                have_out = true;
            }
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            return usage_error("unknown option " + arg);
        } else if (input_path.empty()) {
            input_path = arg;
        } else {
            return usage_error("unexpected argument " + arg);
        }
    }
    if (input_path.empty()) return usage_error("signature needs a FILE");

    InputFile input;
    const FileReadResult opened = open_input(input_path, input);
    if (opened.status != FileReadStatus::ok) return failure(input_path, describe(opened));

    std::FILE* raw_out = stdout;
    std::filesystem::path temporary;
    if (have_out) {
        temporary = temporary_beside(out_path, raw_out);
        if (raw_out == nullptr) return failure(out_path, std::strerror(errno));
    }
    std::unique_ptr<std::FILE, FileCloser> owned(have_out ? raw_out : nullptr);
    auto discard = [&] {
        if (!have_out) return;
        owned.reset();
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    };

    const SignatureWriteResult written = write_block_signature(input, uint16_t(block_size), raw_out);
    if (written.status == SignatureWriteStatus::read_error) {
        discard();
        return failure(input_path, std::strerror(written.error_number));
    }
    if (written.status == SignatureWriteStatus::too_many_blocks) {
        discard();
        return failure(input_path, "more than 2147483647 blocks; choose a larger --block-size");
    }
    const bool flushed = written.status == SignatureWriteStatus::ok && std::fflush(raw_out) == 0;
    const int write_errno = written.status == SignatureWriteStatus::ok ? errno : written.error_number;
    if (!have_out) {
        if (!flushed) return failure("standard output", std::strerror(write_errno ? write_errno : EIO));
        return 0;
    }
    const bool closed = std::fclose(owned.release()) == 0;
    if (!flushed || !closed) {
        const int error = write_errno ? write_errno : errno;
        discard();
        return failure(out_path, std::strerror(error ? error : EIO));
    }
    std::error_code renamed;
    std::filesystem::rename(temporary, out_path, renamed);
    if (renamed) {
        discard();
        return failure(out_path, renamed.message());
    }
    return 0;
}

std::string json_number(double value) {
    if (!std::isfinite(value)) return "null";
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

int run_match(const std::vector<std::string>& args) {
    std::vector<std::string> paths;
    bool json = false;
    for (const std::string& arg : args) {
        if (is_help(arg)) {
            std::fputs(kMatchHelp, stdout);
            return 0;
        }
        if (arg == "--json") json = true;
        else if (!arg.empty() && arg[0] == '-' && arg != "-") return usage_error("unknown option " + arg);
        else paths.push_back(arg);
    }
    if (paths.size() != 2) return usage_error("match needs a SIGNATURE and a TARGET");

    std::unique_ptr<WsyncOutcome> outcome(new WsyncOutcome);
    wsync_run(WsyncInput(paths[0]), WsyncInput(paths[1]), nullptr, *outcome);
    switch (outcome->status) {
    case WsyncStatus::ok: break;
    case WsyncStatus::file_error:
        return failure(paths[outcome->failed_path == WsyncPath::signature ? 0 : 1], describe(outcome->file));
    case WsyncStatus::malformed_signature:
        return failure(paths[0], "malformed block signature, line " + std::to_string(outcome->problem.line) +
                                     ": " + outcome->problem.message);
    case WsyncStatus::out_of_memory:
        return failure(paths[1], "not enough memory to read and match it");
    case WsyncStatus::interrupted:
        return failure(paths[1], "interrupted");
    }

    const MatchReport& report = outcome->report;
    const BlockSignature& signature = outcome->signature;
    const double ratio = covered_ratio(report.covered_bytes, signature.file_size);
    if (json) {
        std::string text = "{\"ratio\": " + json_number(ratio) + ", \"matches\": [";
        for (size_t i = 0; i < report.match_count(); ++i) {
            if (i) text += ", ";
            text += "[" + std::to_string(report.block_indices[i]) + ", " + std::to_string(report.offsets[i]) + "]";
        }
        text += "], \"file_size\": " + std::to_string(signature.file_size) +
                ", \"block_size\": " + std::to_string(signature.block_size) +
                ", \"last_block_size\": " + std::to_string(signature.last_block_size) + "}\n";
        std::fputs(text.c_str(), stdout);
    } else {
        std::printf("found %zu of %d blocks, covering ", report.match_count(), int(signature.block_num));
        if (std::isfinite(ratio)) std::printf("%.1f%%", ratio * 100.0);
        else std::printf("an undefined share");
        std::printf(" of the described file (%lld bytes)\n", static_cast<long long>(signature.file_size));
        if (report.match_count() != 0) std::printf("%10s %14s\n", "block", "offset");
        for (size_t i = 0; i < report.match_count(); ++i)
            std::printf("%10u %14lld\n", unsigned(report.block_indices[i]),
                        static_cast<long long>(report.offsets[i]));
    }
    if (std::fflush(stdout) != 0) return failure("standard output", std::strerror(errno));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // The same bytes to standard output as to -o: LF line ends, no text mode.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage_error("a command is needed");
    const std::string command = args[0];
    args.erase(args.begin());
    if (is_help(command)) {
        std::fputs(kUsage, stdout);
        std::fputs("\n", stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("pellorin %s\n", PELLORIN_VERSION);
        return 0;
    }
    try {
        if (command == "signature") return run_signature(args);
        if (command == "match") return run_match(args);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "pellorin: not enough memory\n");
        return 1;
    }
    return usage_error("unknown command '" + command + "'");
}
