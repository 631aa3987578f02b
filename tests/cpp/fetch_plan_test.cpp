#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patch/fetch_plan.h"

namespace {

std::string text(const std::vector<RangeRequest>& requests) {
    std::string out;
    for (const RangeRequest& request : requests) {
        out += out.empty() ? "[" : " [";
        for (const ByteRange& range : request)
            out += " " + std::to_string(range.start) + "-" + std::to_string(range.end);
        out += " ]";
    }
    return out;
}

struct PlanCase {
    const char* name;
    std::vector<ByteRange> missing;
    FetchPlanOptions options;
    const char* expected;
};

TEST(FetchPlan, MergesAcrossSmallGapsAndGroupsRanges) {
    const PlanCase cases[] = {
        {"nothing missing", {}, {}, ""},
        {"one range", {{10, 20}}, {}, "[ 10-20 ]"},
        // The default gap: 128 merges, 129 does not.
        {"gap at the default merges", {{0, 10}, {138, 150}}, {}, "[ 0-150 ]"},
        {"gap past the default stays", {{0, 10}, {139, 150}}, {}, "[ 0-10 139-150 ]"},
        {"chain of merges", {{0, 10}, {20, 30}, {40, 50}, {1000, 1001}}, {}, "[ 0-50 1000-1001 ]"},
        {"gap option", {{0, 10}, {500, 510}, {2000, 2010}}, {600, 0}, "[ 0-510 2000-2010 ]"},
        {"groups of R", {{0, 1}, {1000, 1001}, {2000, 2001}, {3000, 3001}, {4000, 4001}}, {1, 2},
         "[ 0-1 1000-1001 ] [ 2000-2001 3000-3001 ] [ 4000-4001 ]"},
        {"R of one", {{0, 1}, {1000, 1001}}, {1, 1}, "[ 0-1 ] [ 1000-1001 ]"},
        {"merged before grouped", {{0, 1}, {2, 3}, {1000, 1001}, {1002, 1003}, {5000, 5001}}, {10, 2},
         "[ 0-3 1000-1003 ] [ 5000-5001 ]"},
        {"offsets near 2^64", {{UINT64_MAX - 300, UINT64_MAX - 200}, {UINT64_MAX - 100, UINT64_MAX - 1}}, {},
         "[ 18446744073709551315-18446744073709551614 ]"},
    };
    for (const PlanCase& c : cases) EXPECT_EQ(text(plan_fetch(c.missing, c.options)), c.expected) << c.name;
}

// Every byte missing is in exactly one request, every request holds at most
// R ranges, and bytes are added only across gaps no wider than the threshold.
TEST(FetchPlan, CoversEveryMissingByteOnce) {
    std::vector<ByteRange> missing;
    uint64_t at = 0, seed = 12345;
    for (int i = 0; i < 1000; ++i) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        at += 1 + (seed >> 33) % 400;
        const uint64_t end = at + 1 + (seed >> 20) % 300;
        missing.push_back({at, end});
        at = end;
    }
    for (const FetchPlanOptions options : {FetchPlanOptions{}, FetchPlanOptions{50, 7}, FetchPlanOptions{1, 1}}) {
        const std::vector<RangeRequest> requests = plan_fetch(missing, options);
        const uint64_t gap = options.merge_gap ? options.merge_gap : fetch_plan_default_merge_gap();
        const size_t per = options.max_ranges ? options.max_ranges : fetch_plan_default_max_ranges();
        size_t next_missing = 0;
        uint64_t previous_end = 0;
        bool first = true;
        for (const RangeRequest& request : requests) {
            ASSERT_FALSE(request.empty());
            ASSERT_LE(request.size(), per);
            for (const ByteRange& range : request) {
                ASSERT_LT(range.start, range.end);
                if (!first) {
                    ASSERT_GT(range.start, previous_end + gap) << "gaps this small are merged";
                }
                first = false;
                // The range is a run of missing ranges and the gaps between them.
                ASSERT_LT(next_missing, missing.size());
                ASSERT_EQ(range.start, missing[next_missing].start);
                while (next_missing < missing.size() && missing[next_missing].end <= range.end) {
                    if (missing[next_missing].end < range.end) {
                        ASSERT_LE(missing[next_missing + 1].start - missing[next_missing].end, gap);
                    }
                    ++next_missing;
                }
                ASSERT_EQ(range.end, missing[next_missing - 1].end);
                previous_end = range.end;
            }
        }
        EXPECT_EQ(next_missing, missing.size());
    }
}

}  // namespace
