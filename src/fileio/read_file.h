// The one place that talks to the platform's file API.  Everything above it
// works on bytes in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "common/run_control.h"

struct FileBytesRelease {
    void operator()(uint8_t* bytes) const;
};
using FileBytes = std::unique_ptr<uint8_t, FileBytesRelease>;

// Uninitialised storage for `size` bytes of a file (at least one byte), or
// null when memory runs out.
FileBytes allocate_file_bytes(uint64_t size);

// A file's bytes, read whole: `size` is the number of bytes read until the
// end of the file, whatever size the file claimed when it was opened.
struct FileBuffer {
    FileBytes bytes;
    uint64_t size = 0;
};

enum class FileReadStatus {
    ok,
    os_error,       // error_number holds the errno value
    short_read,     // a file ended before a size it had to have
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
// interrupted by a signal (a FIFO with no writer blocks in it) asks
// `control` before it is retried, and gives `interrupted` when told to stop.
FileReadResult open_input(const std::filesystem::path& path, InputFile& file,
                          const RunControl* control = nullptr);

// Takes a duplicate of the process's standard input, in binary mode, so that
// closing it leaves the process's own descriptor open.
FileReadResult open_standard_input(InputFile& file);

// Reads up to `count` bytes, retrying interrupted and partial reads; `got`
// is less than count only at the end of the file.  A read interrupted by a
// signal, or one that returned part of what was asked and is about to block
// again, asks `control` first; told to stop, it gives `interrupted`, with
// `got` the bytes already stored.
FileReadResult read_input(InputFile& file, uint8_t* into, uint64_t count, uint64_t& got,
                          const RunControl* control = nullptr);

// Opens `path` as the platform opens native paths (bytes on POSIX, UTF-16 on
// Windows), reads every byte until the end of the file into `out` and closes
// the file again.  The size at opening only sizes the first allocation.
FileReadResult read_whole_file(const std::filesystem::path& path, FileBuffer& out,
                               const RunControl* control = nullptr);

// fopen for a native path (the wide-character open on Windows); null with
// errno set on failure.
std::FILE* open_native_file(const std::filesystem::path& path, const char* mode);
