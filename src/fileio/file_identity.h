// Whether two names lead to one file, whatever the paths say: a file is its
// device and inode on POSIX, its volume serial number and file index on
// Windows.  The command line uses it so that -o never names an input.
#pragma once

#include <cstdint>
#include <filesystem>

struct FileIdentity {
    bool known = false;  // false: nothing there, or it could not be looked up
    uint64_t volume = 0;
    uint64_t index = 0;
};

// The file `path` leads to, symbolic links followed.
FileIdentity identity_of_path(const std::filesystem::path& path);

// The file behind the process's standard input (a pipe or a terminal too).
FileIdentity identity_of_standard_input();

// Both known and the same file.
inline bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.known && b.known && a.volume == b.volume && a.index == b.index;
}
