#include "patch/fetch_plan.h"

#include <algorithm>

// The default gap: 128 bytes.  Two ranges kept apart cost, on top of their
// own bytes, one more part of a multipart/byteranges answer: its delimiter
// and headers, "\r\n--" + a boundary of about 20 characters + "\r\n" +
// "Content-Type: application/octet-stream\r\n" + "Content-Range: bytes
// A-B/N\r\n\r\n", 80 to 100 bytes for files of up to a terabyte.  Merged,
// they cost the gap's bytes instead.  So below about 100 bytes a merge
// always saves bytes, and 128 leaves a margin for longer boundaries.
//
// A range also costs its share of a request: about 300 bytes of response
// headers, and a round trip, which on a realistic link (20 ms at 10 MB/s) is
// worth 200 KB of transfer.  That share is the request's cost over the
// ranges it carries: 200 KB / 100 = 2 KB a range at the default of 100
// ranges a request.  Merging larger gaps would buy back some of that time,
// but every merged byte counts against the goal of at most 1.05 bytes on the
// wire a byte missing, and a gap is never shorter than a block (found blocks
// are whole blocks): at blocks of 512 or more and missing runs of a few
// blocks, merging one gap alone could spend 10% or more.  The requests are
// few anyway (550 missing ranges make 6 requests), so the gap is kept at what
// never costs bytes, and time is saved by carrying many ranges a request.
static const uint64_t kDefaultMergeGap = 128;

// The default number of ranges a request: 100.  Common servers differ:
// nginx takes any number (max_ranges is unset by default), Apache httpd
// answers a request of more than MaxRanges (default 200) ranges with the
// whole file, and CDNs and proxies often allow fewer.  The Range header
// must also fit the servers' header limits, 8 KB a line in nginx
// (large_client_header_buffers) and Apache (LimitRequestFieldSize 8190):
// "bytes=" then 100 ranges of at most 2 x 20 digits, a dash and a comma
// make at most 4.2 KB.  A server that refuses that many ranges makes the
// client halve the number, down to one.
static const unsigned kDefaultMaxRanges = 100;

std::vector<RangeRequest> plan_fetch(const std::vector<ByteRange>& missing, const FetchPlanOptions& options) {
    const uint64_t gap = options.merge_gap != 0 ? options.merge_gap : kDefaultMergeGap;
    const size_t per_request = options.max_ranges != 0 ? options.max_ranges : kDefaultMaxRanges;
    std::vector<ByteRange> merged;
    for (const ByteRange& range : missing) {
        if (range.start >= range.end) continue;
        if (!merged.empty() && range.start >= merged.back().end && range.start - merged.back().end <= gap)
            merged.back().end = std::max(merged.back().end, range.end);
        else
            merged.push_back(range);
    }
    std::vector<RangeRequest> requests;
    for (size_t at = 0; at < merged.size(); at += per_request) {
        const size_t count = std::min(per_request, merged.size() - at);
        requests.emplace_back(merged.begin() + ptrdiff_t(at), merged.begin() + ptrdiff_t(at + count));
    }
    return requests;
}

unsigned fetch_plan_default_max_ranges() { return kDefaultMaxRanges; }
uint64_t fetch_plan_default_merge_gap() { return kDefaultMergeGap; }
