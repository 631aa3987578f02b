// Where the bytes that no seed holds come from: the described file itself,
// asked for by byte ranges.  The update asks; a transport answers (libcurl,
// urllib, a Python callable, a local file).  Nothing here knows how.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/run_control.h"
#include "match/missing_ranges.h"

// Receives the bytes of the ranges asked, in the order asked and each
// range's bytes in order, every byte exactly once: `offset` is the place in
// the described file of data[0].  Returning false stops the fetch, which
// then ends with FetchStatus::stopped.
struct RangeSink {
    bool (*deliver)(void* context, uint64_t offset, const uint8_t* data, size_t size) = nullptr;
    void* context = nullptr;
};

enum class FetchStatus {
    ok,             // every byte of every range asked was delivered
    failed,         // `message` says what, naming the source
    interrupted,    // the run's control said stop
    stopped,        // the sink returned false
    out_of_memory,
};

struct FetchOutcome {
    FetchStatus status = FetchStatus::ok;
    std::string message;  // one line, for `failed`
};

// What fetching cost, added to by every call of a source.
struct FetchStats {
    uint64_t payload_bytes = 0;  // bytes of the ranges asked that were delivered
    uint64_t wire_bytes = 0;     // bytes received: headers, multipart framing and bodies
    uint64_t requests = 0;       // requests made, retries and redirects included
};

struct RangeSource {
    // Fetches `ranges` (increasing, disjoint, none empty, all within the
    // described file) and delivers their bytes to `sink` as said above.
    // Asks `control` often enough that Ctrl-C is answered within 0.1 s.
    // A source may split the call into requests of its own (the HTTP ones
    // carry at most R ranges a request).  Calls in increasing file order let
    // a server that answered with the whole file be read on in that one
    // answer, rather than asked for the file again.
    FetchOutcome (*fetch)(void* context, const std::vector<ByteRange>& ranges, const RangeSink& sink,
                          const RunControl* control, FetchStats& stats) = nullptr;
    void* context = nullptr;
};
