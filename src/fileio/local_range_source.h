// Reading a file at given offsets, and a RangeSource over a local path: the
// described file on a slow disk or a network share, fetched by ranges like
// any server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/run_control.h"
#include "fileio/read_file.h"
#include "patch/range_source.h"

// Reads up to `count` bytes at `offset` of a regular file, retrying
// interrupted and partial reads (asking `control` as read_input does); `got`
// is less than count only at the end of the file.  The file's own position
// is not used, so that one open file may be read at many places.
FileReadResult read_input_at(InputFile& file, uint64_t offset, uint8_t* into, uint64_t count, uint64_t& got,
                             const RunControl* control = nullptr);

struct LocalSourceState;
struct LocalSourceRelease { void operator()(LocalSourceState*) const; };
using LocalSourceHolder = std::unique_ptr<LocalSourceState, LocalSourceRelease>;

// Opens `path` and makes `source` read from it.  A regular file is read at
// the ranges' offsets; anything else (a FIFO, a device) is read forward, the
// bytes between ranges skipped, so ranges that go back before what was read
// fail.  The holder must outlive the source.  Empty on success, else one
// line (the errno text) without the path, and `error_number` (when given)
// the errno value, 0 when the problem is not the platform's.
std::string make_local_source(const std::filesystem::path& path, LocalSourceHolder& holder, RangeSource& source,
                              const RunControl* control = nullptr, int* error_number = nullptr);
