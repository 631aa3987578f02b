// The one place that talks to the platform's file API.  Everything above it
// works on bytes in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

// A file's bytes, read whole.  `bytes` may be null when size is 0.
struct FileBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t size = 0;
};

enum class FileReadStatus {
    ok,
    os_error,       // error_number holds the errno value
    short_read,     // the file ended before the size it had when opened
    out_of_memory,  // the buffer for its bytes could not be allocated
};

struct FileReadResult {
    FileReadStatus status = FileReadStatus::ok;
    int error_number = 0;
};

// Opens `path` as the platform opens native paths (bytes on POSIX, UTF-16 on
// Windows), reads every byte into `out` and closes the file again.
FileReadResult read_whole_file(const std::filesystem::path& path, FileBuffer& out);
