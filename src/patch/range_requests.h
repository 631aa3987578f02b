// A RangeSource's fetch over a server that takes byte-range requests, made
// of a transport's single requests: what goes in each request, what is
// asked for again, how often and after how long, when a request carries
// fewer ranges.  The transport (libcurl, urllib) only makes one request and
// feeds its answer to the range parser; it knows nothing of this policy.
//
// The policy, request by request:
//   - a request carries the first `max_ranges` ranges still wanted; once a
//     server has answered with the whole file (200) it is asked for the
//     whole file only, which holds every range;
//   - a refusal (416, 413, 431, 400) of several ranges halves `max_ranges`
//     for this and later calls, down to one; a refusal of one range fails;
//   - a 206 that held none of the first ranges asked halves it too;
//   - whatever an answer delivered is never asked for again: a dropped
//     connection resumes at the first byte not received;
//   - a request that brought no byte (a transient failure of the transport,
//     a 5xx answer, an answer that held nothing asked) is made again after
//     a wait that doubles from 250 ms; after kFetchMaxFailures of them in a
//     row, each wait listening to the run's control, the fetch fails;
//   - any other error status, an answer the parser finds bad, and a
//     failure the transport calls lasting (a certificate, a bad URL) fail at
//     once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/run_control.h"
#include "patch/range_response.h"
#include "patch/range_source.h"

// How a request ended, as the transport saw it.
enum class RequestFailure {
    none,           // the head was read, or the request was cut on purpose (the parser or the sink ended it)
    transient,      // no answer, or a broken one, that another attempt may mend (`problem` says what)
    lasting,        // another attempt would only repeat it (`problem` says what)
    interrupted,    // the run's control said stop
    out_of_memory,
};

// One request's end, filled in by the transport.
struct RangeAttempt {
    RequestFailure failure = RequestFailure::none;
    std::string problem;  // one line, for transient and lasting
    // An answer's head was read and `response` begun on it: on the ranges
    // asked, or on every range wanted for a whole-file answer (200).  A
    // finished body has been told to the parser (range_response_finish).
    bool began = false;
    RangeResponseHead head;
    RangeResponse response;
    FeedStatus status = FeedStatus::more;  // the parser's last word on this answer
};

struct RangeRequester {
    // Makes one request for `asked` (empty: the whole file, which holds
    // every range of `wanted`, the ranges the call still wants in order),
    // feeds its answer to `attempt.response`, delivering to `sink`, and
    // counts into `stats`.  Asks `control` often.  A transport that kept a
    // whole-file answer open may read on in it instead, for `wanted` from
    // where it stopped.
    void (*request)(void* context, const std::vector<ByteRange>& asked, const std::vector<ByteRange>& wanted,
                    const RangeSink& sink, const RunControl* control, FetchStats& stats, RangeAttempt& attempt) = nullptr;
    void* context = nullptr;
};

// What the fetches learned of the server, kept from one call to the next.
struct RangeServer {
    unsigned max_ranges = 0;  // ranges in one request; 0: fetch_plan's default
    bool whole_only = false;  // it answered ranges with the whole file: ask it for no more ranges
};

// Requests in a row that bring no byte before a fetch fails.
constexpr unsigned kFetchMaxFailures = 4;

// A RangeSource's fetch (range_source.h) over `requester`, by the policy
// above.  Never throws: std::bad_alloc, here or from the requester, ends it
// with FetchStatus::out_of_memory.
FetchOutcome fetch_by_requests(const RangeRequester& requester, RangeServer& server,
                               const std::vector<ByteRange>& ranges, const RangeSink& sink,
                               const RunControl* control, FetchStats& stats) noexcept;

// The wait before the attempt that follows `failures` failures in a row
// (from 1): 250 ms doubled each time, asking `control` every 10 ms.  False
// when it said stop.  For a transport's own retries of a whole-file GET.
bool wait_before_retry(unsigned failures, const RunControl* control);

// "A-B,C-D": the ranges as an HTTP Range header lists them (last byte included).
std::string range_list_text(const std::vector<ByteRange>& ranges);
