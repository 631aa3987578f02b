// The answer to a range request, read as it streams in: one parser for every
// transport.  The transport hands over the answer's status and headers, then
// its body in chunks of any size; the parser delivers the bytes asked to a
// RangeSink and keeps track of what is still to come.
//
// What it takes:
//   206 with Content-Range: one part.  It may cover fewer of the ranges asked
//       than were asked (a multi-range request answered by one range): the
//       ranges it covers from the first one not yet received are delivered,
//       the rest stays remaining.
//   206 multipart/byteranges: parts in increasing order, together covering
//       every range asked.  A part may span several ranges asked and the
//       gaps between them (the standard lets a server coalesce ranges); the
//       bytes of such gaps are skipped.
//   200: the whole file; the ranges asked are taken from it, and the parser
//       says complete as soon as the last of them has been delivered, so the
//       transport can stop reading.
//   416, 413, 431 and 400: refused, perhaps for too many ranges (the
//       transport halves the ranges of a request, down to one).
//   Anything else: failed, with the status in the message.
// Errors deliver nothing further: bytes outside what was asked, a part that
// overlaps, goes back or skips bytes asked, a bad or inconsistent
// Content-Range, a bad multipart framing, a body longer than its
// Content-Length.  A body that ends early is not an error of the parser:
// what was delivered was placed exactly, and range_response_remaining says
// what to ask for again.
//
// Memory is bounded whatever the answer: one line of part headers at a
// time, at most kMaxHeaderLine bytes, at most kMaxPartHeaders bytes a part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "match/missing_ranges.h"
#include "patch/range_source.h"

// What the transport read of the answer's head.  Header values as sent,
// empty when absent; content_length -1 when absent.
struct RangeResponseHead {
    long status = 0;
    std::string content_type;
    std::string content_range;
    int64_t content_length = -1;
};

enum class RangeAnswer {
    parts,    // 206: body to feed
    whole,    // 200: body to feed, the whole file
    refused,  // 416, 413, 431, 400: maybe too many ranges
    failed,   // another status, or a head that cannot be read
};

enum class FeedStatus {
    more,      // feed on (or the body has ended early: see remaining)
    complete,  // every range asked has been delivered; nothing more is needed
    failed,    // the answer is bad: `error` says why; nothing more is delivered
    stopped,   // the sink returned false
};

static const size_t kMaxHeaderLine = 1024;
static const size_t kMaxPartHeaders = 8192;

struct RangeResponse {
    // Set by range_response_begin.
    std::vector<ByteRange> asked;
    RangeAnswer answer = RangeAnswer::failed;
    std::string error;  // one line, when failed
    FeedStatus state = FeedStatus::more;  // sticky once not `more`

    // Delivery: every byte before `next` of asked[0..range_index] has been
    // delivered, and none after it.
    size_t range_index = 0;
    uint64_t next = 0;
    uint64_t delivered = 0;

    // The body.
    uint64_t body_bytes = 0;
    int64_t body_limit = -1;  // Content-Length, -1 when unknown
    bool multipart = false;
    std::string delimiter;  // "--" + boundary
    int64_t complete_length = -1;  // the file size that parts' Content-Range gave, -1 until one gave it

    // Multipart state.
    enum class Phase { preamble, part_headers, part_data, after_data, delimiter_line, epilogue } phase = Phase::preamble;
    std::string line;          // the header line being read, without its end
    size_t part_header_bytes = 0;
    bool part_has_range = false;
    uint64_t part_start = 0, part_end = 0;  // the current part's [start, end)
    uint64_t part_at = 0;                   // the file offset of the part's next byte
    uint64_t parts_end = 0;                 // the end of the last part, so far
    bool any_part = false;
    bool part_placeable = true;  // false: a lone part that starts past the first byte wanted
};

// Reads the head.  `asked` are the ranges of the request (increasing,
// disjoint, none empty); for a 200 answer the transport may pass every
// range it still wants, since the whole file holds them all.
RangeAnswer range_response_begin(RangeResponse& response, const RangeResponseHead& head,
                                 const std::vector<ByteRange>& asked);

// Feeds the next `size` bytes of the body.  After complete, failed or
// stopped, further bytes are ignored and the status stays.
FeedStatus range_response_feed(RangeResponse& response, const uint8_t* data, size_t size, const RangeSink& sink);

// The body has ended.  complete, or more (ended early, or a multipart answer
// that left ranges out: see range_response_remaining), or failed.
FeedStatus range_response_finish(RangeResponse& response);

// True when every range asked has been delivered.
bool range_response_complete(const RangeResponse& response);

// The ranges asked not yet delivered, in order (the first may be a range's tail).
std::vector<ByteRange> range_response_remaining(const RangeResponse& response);

// Parses "bytes A-B/N" or "bytes A-B/*" into [start, end) and the complete
// length (-1 for *).  False when it is not that, or B < A, or B >= N.
bool parse_content_range(const std::string& value, uint64_t& start, uint64_t& end, int64_t& complete_length);

// The boundary of "multipart/byteranges; boundary=..." (quoted or not);
// false when the type is another or the boundary is missing or bad.
bool parse_byteranges_boundary(const std::string& content_type, std::string& boundary);
