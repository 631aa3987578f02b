// What `pellorin match` prints once the scan is done, in its three forms:
// the table (the default), the missing byte ranges (--missing) and one JSON
// object (--json, with the ranges too when --missing is given).
#pragma once

#include <cstdio>

#include "match/match_report.h"
#include "signature/reader.h"

enum class MatchOutputForm { table, missing, json };

struct MatchOutput {
    MatchOutputForm form = MatchOutputForm::table;
    bool with_missing = false;  // json: add the "missing" pairs
};

// Writes the report of `signature`'s blocks found in the target to `out`.
// Errors stay in the stream's state, for the caller's flush to find.
void print_match_output(const MatchOutput& output, const BlockSignature& signature, const MatchReport& report,
                        std::FILE* out);
