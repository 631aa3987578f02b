#include "cli/match_output.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "cli/json_writer.h"
#include "match/missing_ranges.h"
#include "match/wsync_run.h"

namespace {

// {"ratio": R, "matches": [[block, offset], ...], "file_size": F,
//  "block_size": B, "last_block_size": L[, "missing": [[start, end], ...]]}
// on one line; the ratio is null when it is not a number.
void print_json(bool with_missing, const BlockSignature& signature, const MatchReport& report, double ratio,
                std::FILE* out) {
    JsonWriter w;
    w.out = out;
    json_begin_object(w);
    json_real(w, "ratio", ratio);
    json_begin_array(w, "matches");
    for (size_t i = 0; i < report.match_count(); ++i) {
        json_begin_array(w, nullptr);
        json_number(w, nullptr, uint64_t(report.block_indices[i]));
        json_number(w, nullptr, int64_t(report.offsets[i]));
        json_end_array(w);
    }
    json_end_array(w);
    json_number(w, "file_size", int64_t(signature.file_size));
    json_number(w, "block_size", uint64_t(signature.block_size));
    json_number(w, "last_block_size", uint64_t(signature.last_block_size));
    if (with_missing) {
        json_begin_array(w, "missing");
        for (const ByteRange& range : missing_ranges(signature, report)) {
            json_begin_array(w, nullptr);
            json_number(w, nullptr, uint64_t(range.start));
            json_number(w, nullptr, uint64_t(range.end));
            json_end_array(w);
        }
        json_end_array(w);
    }
    json_end_object(w);
    std::fputc('\n', out);
}

// One "START END" line per range, END excluded.
void print_missing(const BlockSignature& signature, const MatchReport& report, std::FILE* out) {
    for (const ByteRange& range : missing_ranges(signature, report))
        std::fprintf(out, "%llu %llu\n", static_cast<unsigned long long>(range.start),
                     static_cast<unsigned long long>(range.end));
}

// The summary line, then the blocks found with their offsets, right-aligned.
void print_table(const BlockSignature& signature, const MatchReport& report, double ratio, std::FILE* out) {
    std::fprintf(out, "found %zu of %d blocks, covering ", report.match_count(), int(signature.block_num));
    if (std::isfinite(ratio)) std::fprintf(out, "%.1f%%", ratio * 100.0);
    else std::fputs("an undefined share", out);
    std::fprintf(out, " of the described file (%lld bytes)\n", static_cast<long long>(signature.file_size));
    if (report.match_count() != 0) std::fprintf(out, "%10s %14s\n", "block", "offset");
    for (size_t i = 0; i < report.match_count(); ++i)
        std::fprintf(out, "%10u %14lld\n", unsigned(report.block_indices[i]),
                     static_cast<long long>(report.offsets[i]));
}

}  // namespace

void print_match_output(const MatchOutput& output, const BlockSignature& signature, const MatchReport& report,
                        std::FILE* out) {
    const double ratio = covered_ratio(report.covered_bytes, signature.file_size);
    switch (output.form) {
    case MatchOutputForm::json: return print_json(output.with_missing, signature, report, ratio, out);
    case MatchOutputForm::missing: return print_missing(signature, report, out);
    case MatchOutputForm::table: return print_table(signature, report, ratio, out);
    }
}
