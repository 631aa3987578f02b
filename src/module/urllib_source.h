// A RangeSource over Python's own urllib.request, so that the caller's
// certificates, proxies and SSL settings apply and the wheel needs no HTTP
// library.  It takes the interpreter lock only around Python calls.
#pragma once

#include <memory>
#include <string>

#include "patch/range_source.h"

struct UrllibSourceState;
struct UrllibSourceRelease { void operator()(UrllibSourceState*) const; };  // takes the lock itself
using UrllibSourceHolder = std::unique_ptr<UrllibSourceState, UrllibSourceRelease>;

// Called with the interpreter lock held.  `url` is http:// or https://.
// Empty on success, else one line (no Python exception is left set).
// The fetch itself runs with the lock released and takes it as needed; a
// Python exception raised inside is kept in the state and restored by
// urllib_source_restore_error after the run, with the lock held.
std::string make_urllib_source(const std::string& url, unsigned max_ranges,
                               UrllibSourceHolder& holder, RangeSource& source);
// True (and the exception set again) when the last fetch failed by a Python exception.
bool urllib_source_restore_error(UrllibSourceState& state);
