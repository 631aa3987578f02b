// The transport of builds without libcurl (the Windows build among them):
// every http(s) source is refused in one line, local paths still work.
#include "transport/curl_source.h"

namespace {
const char kNotBuilt[] = "http(s) sources are not built into this pellorin";
}

struct CurlSourceState {};

void CurlSourceRelease::operator()(CurlSourceState* state) const { delete state; }

std::string make_curl_source(const std::string&, const CurlOptions&, CurlSourceHolder&, RangeSource&) {
    return kNotBuilt;
}

std::string curl_fetch_whole(const std::string&, uint64_t, const RunControl*, std::vector<uint8_t>&, FetchStats&) {
    return kNotBuilt;
}

bool curl_available() { return false; }
