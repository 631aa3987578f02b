// The one place that talks to the platform's file API.  Everything above it
// works on bytes in memory.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/run_control.h"

enum class FileReadStatus {
    ok,
    os_error,       // error_number holds the errno value
    out_of_memory,  // the buffer for its bytes could not be allocated
    interrupted,    // the run's control said stop
};

// The unit in which whole inputs are read: big enough that a read costs
// little per byte, small enough that the control is asked often.
constexpr uint64_t kInputChunk = uint64_t(64) << 10;

struct FileReadResult {
    FileReadStatus status = FileReadStatus::ok;
    int error_number = 0;
};

// An open file descriptor, closed when the holder goes.
struct InputFile {
    int fd = -1;
    bool regular = false;  // a regular file
    // Its size when opened, when regular: a hint, never the length.  Files of
    // procfs and sysfs report 0 or 4096 whatever they hold, and a file may
    // grow or shrink while it is read; only a read that returns nothing ends it.
    uint64_t size = 0;
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();
};

// Opens `path` for reading; a directory is refused with EISDIR.  An open
// interrupted by a signal asks `control` before it is retried, and gives
// `interrupted` when told to stop.  On Linux a FIFO's open does not wait for
// its writer: the first read does.
FileReadResult open_input(const std::filesystem::path& path, InputFile& file,
                          const RunControl* control = nullptr);

// Takes a duplicate of the process's standard input, in binary mode, so that
// closing it leaves the process's own descriptor open.
FileReadResult open_standard_input(InputFile& file);

// Reads up to `count` bytes, retrying interrupted and partial reads; `got`
// is less than count only at the end of the file.  A read interrupted by a
// signal, or one that returned part of what was asked and is about to block
// again, asks `control` first; told to stop, it gives `interrupted`, with
// `got` the bytes already stored.  On POSIX a file that is not regular is
// waited on in slices of 50 ms, each ending in a question to `control`, so a
// signal that came just before a wait began is heard all the same.
FileReadResult read_input(InputFile& file, uint8_t* into, uint64_t count, uint64_t& got,
                          const RunControl* control = nullptr);
