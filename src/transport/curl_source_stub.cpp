// The command line without libcurl (the Windows build, or a build where
// CMake found none): http(s) sources are refused in one line.
#include "transport/curl_source.h"

void CurlSourceRelease::operator()(CurlSourceState*) const {}

std::string make_curl_source(const std::string&, const CurlOptions&, CurlSourceHolder&, RangeSource&) {
    return "http(s) sources are not built into this pellorin";
}

std::string curl_fetch_whole(const std::string&, uint64_t, const RunControl*, std::vector<uint8_t>&, FetchStats&) {
    return "http(s) sources are not built into this pellorin";
}

bool curl_available() { return false; }
