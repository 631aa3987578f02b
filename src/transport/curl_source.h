// The command line's HTTP client: libcurl.  The core never includes this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/run_control.h"
#include "patch/range_source.h"

struct CurlOptions {
    unsigned max_ranges = 0;  // ranges in one request; 0: the default
};

struct CurlSourceState;  // libcurl's handle, the server's known behaviour (ranges, whole file)
struct CurlSourceRelease { void operator()(CurlSourceState*) const; };
using CurlSourceHolder = std::unique_ptr<CurlSourceState, CurlSourceRelease>;

// A RangeSource over `url` (http:// or https://).  The holder must outlive
// the source.  Empty on success, else one line.  Neither this message nor
// the source's name the URL: the caller does.
//
// The source makes requests of up to `max_ranges` ranges, halved when the
// server refuses so many.  A server that answers ranges with the whole file
// is asked for no more ranges: that answer is read as far as each call
// needs and kept open, paused, for the calls that follow in file order.
std::string make_curl_source(const std::string& url, const CurlOptions& options,
                             CurlSourceHolder& holder, RangeSource& source);

// GETs `url` whole into `body` (a signature), bounded by `limit` bytes.
// Empty on success, else one line (without the URL).
std::string curl_fetch_whole(const std::string& url, uint64_t limit, const RunControl* control,
                             std::vector<uint8_t>& body, FetchStats& stats);

// False in builds without libcurl (the Windows build): the command then
// refuses http(s) sources in one line.
bool curl_available();
