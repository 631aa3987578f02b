// libFuzzer target: the reader and the scan together.  After a header of six
// bytes the input is split in two: the first part is either signature text
// or a described file whose signature the target writes itself (so that the
// fuzzer finds matches: it cannot guess an MD4), the second part the target.
// Both scans, the increasing one and the one in any order, in memory and
// read from a file in stretches of a fuzzer-chosen size, and with workers
// in segments of a few bytes, must give exactly what the literal scans of
// tests/cpp/scan_oracle.h give.
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "checksum/md4.h"
#include "checksum_reference.h"
#include "signature/reader.h"
#include "scan_target.h"
#include "scan_oracle.h"

namespace {

// The text a signature writer makes for `described`, with the header's
// choices: the block size, and now and then a LastBlockSize or a strong hash
// that no writer would put there.
std::string written_signature(const uint8_t* described, size_t size, uint32_t block_size, uint8_t flags,
                              uint8_t odd_value) {
    std::string weak, strong;
    uint32_t last = 0, blocks = 0;
    for (size_t at = 0; block_size != 0 && at < size; at += block_size, ++blocks) {
        const uint16_t n = uint16_t(size - at < block_size ? size - at : block_size);
        uint16_t s1, s2;
        char line[40];
        std::snprintf(line, sizeof line, "%" PRIu32 "\n", weak_sum_full(described, int64_t(at), n, s1, s2));
        weak += line;
        char hex[33];
        md4_hex(described + at, n, hex);
        if ((flags & 4) && blocks == odd_value % 4) hex[0] = hex[0] >= 'a' ? char(hex[0] - 32) : '#';
        strong += std::string(hex) + "\n";
        last = n;
    }
    if (flags & 2) last = odd_value;
    const std::string line_end = (flags & 8) ? "\r\n" : "\n";
    std::string text = "# BlockSize\n" + std::to_string(block_size) + "\n# LastBlockSize\n" + std::to_string(last) +
                       "\n# BlockNum\n" + std::to_string(blocks) + "\n# FileSize\n" + std::to_string(size) +
                       "\n# WeakHash\n" + weak + "# StrongHash\n" + strong;
    if (flags & 8) {
        std::string crlf;
        for (const char c : text) crlf += c == '\n' ? line_end : std::string(1, c);
        text = crlf;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHeader = 6;
    if (size < kHeader) return 0;
    const uint8_t flags = data[0];
    const uint32_t block_size = data[1] % 70;  // 0 and sizes around the vector steps
    const uint8_t odd_value = data[2];
    // Stretches of 1 to 64 bytes put read boundaries inside every window;
    // the largest value reads in the default stretch.
    const uint64_t stretch = data[3] == 255 ? kDefaultStretch : 1 + data[3] % 64;
    const size_t rest = size - kHeader;
    const size_t split = rest == 0 ? 0 : (size_t(data[4]) | size_t(data[5]) << 8) % (rest + 1);
    const uint8_t* first = data + kHeader;
    const uint8_t* target = first + split;
    const size_t target_size = rest - split;

    std::string text;
    if (flags & 1) text.assign(reinterpret_cast<const char*>(first), split);
    else text = written_signature(first, split, block_size, flags, odd_value);
    BlockSignature signature;
    SignatureProblem problem;
    if (!parse_block_signature(reinterpret_cast<const uint8_t*>(text.data()), text.size(), signature, problem))
        return 0;

    const MatchReport expected = literal_scan(target, target_size, signature);
    MatchReport in_memory;
    slide_scan(target, target_size, signature, in_memory);
    if (!same_report(in_memory, expected)) __builtin_trap();

    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("pellorin_fuzz_" + std::to_string(getpid()) + ".bin");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) __builtin_trap();
    if (target_size != 0 && std::fwrite(target, 1, target_size, file) != target_size) __builtin_trap();
    std::fclose(file);
    InputFile input;
    if (open_input(path, input).status != FileReadStatus::ok) __builtin_trap();
    MatchReport streamed;
    if (slide_scan_file(input, signature, streamed, nullptr, stretch).status != FileReadStatus::ok) __builtin_trap();
    if (!same_report(streamed, expected)) __builtin_trap();

    const MatchReport expected_any = literal_scan_any_order(target, target_size, signature);
    MatchReport any_in_memory;
    any_order_scan(target, target_size, signature, any_in_memory);
    if (!same_report(any_in_memory, expected_any)) __builtin_trap();
    InputFile again;
    if (open_input(path, again).status != FileReadStatus::ok) __builtin_trap();
    MatchReport any_streamed;
    if (any_order_scan_file(again, signature, any_streamed, nullptr, stretch).status != FileReadStatus::ok)
        __builtin_trap();
    if (!same_report(any_streamed, expected_any)) __builtin_trap();

    // With workers, in segments of a few bytes, in either order: one input
    // in eight, as starting threads costs more than the scans above, and the
    // fuzzer's time is better spent on the rules.
    if (data[5] % 8 != 0) return 0;
    const unsigned threads = 2 + data[3] % 3;
    const uint64_t segment = 1 + data[4] % 61;
    for (const ScanOrder order : {ScanOrder::increasing, ScanOrder::any}) {
        InputFile threaded;
        if (open_input(path, threaded).status != FileReadStatus::ok) __builtin_trap();
        MatchReport report;
        if (scan_file(order, threaded, signature, report, nullptr, stretch, threads, segment).status !=
            FileReadStatus::ok)
            __builtin_trap();
        if (!same_report(report, order == ScanOrder::any ? expected_any : expected)) __builtin_trap();
    }
    return 0;
}
