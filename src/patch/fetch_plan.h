// Which requests fetch what the seeds lack: the missing ranges merged across
// small gaps, then grouped a few ranges to a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "match/missing_ranges.h"

struct FetchPlanOptions {
    uint64_t merge_gap = 0;    // ranges at most this far apart become one; 0: the default
    unsigned max_ranges = 0;   // ranges in one request; 0: the default
};

// One request's ranges: increasing, disjoint, none empty.
using RangeRequest = std::vector<ByteRange>;

// `missing` is increasing, disjoint, none empty (as missing_ranges gives it).
// Returns the requests to make, in file order, every byte of `missing`
// in exactly one of them.
std::vector<RangeRequest> plan_fetch(const std::vector<ByteRange>& missing, const FetchPlanOptions& options);

// The defaults that 0 stands for above (fetch_plan.cpp says why these).
unsigned fetch_plan_default_max_ranges();
uint64_t fetch_plan_default_merge_gap();
