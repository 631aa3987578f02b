// A file written beside the one it replaces, renamed over it only once it is
// complete: whoever reads the destination sees the old file or the finished
// new one, never a part.  The command line's -o and the update's output both
// stand on it.
//
// The temporary file is `.pellorin-XXXXXXXXXXXXXXXX.tmp` in the destination's
// folder (a rename within one file system is atomic).  It is removed on every
// way out but the rename: by the holder's destructor, and, once
// remove_temporary_on_signals has been called, by a handler for SIGHUP,
// SIGINT, SIGQUIT and SIGTERM (SIGINT, SIGTERM and SIGBREAK on Windows) that
// removes it and then ends the process by the same signal.  Only a process
// that owns its signals may ask for that (the command line; never the Python
// module, whose interpreter owns them), and only one replacement at a time is
// covered by the handler then.
//
// Beside it, open_temporary_file: an unnamed scratch file (the signature
// writer's spool), removed when closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

// The errno value of a failed step, and a few words on the step (empty when
// the errno value says it all).
struct ReplacementProblem {
    int error_number = 0;
    std::string step;
    bool failed() const { return error_number != 0; }
};

// Where a path leads once symbolic links are followed (POSIX; Windows
// follows none).  `exists` false: nothing is there yet.  `regular`: a
// regular file.  `descriptor`: the links led into /proc (/dev/stdout,
// /dev/fd/N), where what they name is an open descriptor's file, never a
// file to replace; `path` is then where they entered it.
struct DestinationInfo {
    std::filesystem::path path;
    bool exists = false;
    bool regular = false;
    bool descriptor = false;
};

ReplacementProblem resolve_destination(const std::filesystem::path& name, DestinationInfo& info);

struct ReplacementFile {
    std::FILE* stream = nullptr;        // the temporary file, open for writing
    std::filesystem::path destination;  // links followed
    std::filesystem::path temporary;    // empty once renamed or removed
    // Where the stream stands, when known: a write that continues the last
    // one needs no seek (a seek empties the stream's buffer).
    uint64_t position = UINT64_MAX;
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    // Closes the stream; a temporary file not yet renamed is removed.
    ~ReplacementFile();
};

// Creates the temporary file beside `info.path` (a regular file or nothing,
// as resolve_destination found it).  It takes the owner, group and
// permission bits of the file it will replace (the owner where the process
// may set it), or what creating the destination directly would give it.
ReplacementProblem begin_replacement(const DestinationInfo& info, ReplacementFile& out);

// Writes `size` bytes at `offset` of the temporary file.
ReplacementProblem write_replacement_at(ReplacementFile& file, uint64_t offset, const uint8_t* data, size_t size);

// Flushes, makes the bytes durable (fsync), closes and renames the temporary
// file over the destination.  On failure the temporary file is left for the
// destructor to remove, and the destination is as it was.
ReplacementProblem commit_replacement(ReplacementFile& file);

// Copies the whole temporary file, from its start, to `to` and flushes it:
// for a destination that cannot be replaced (a FIFO, a device, standard
// output), which then gets the finished bytes and nothing before.
ReplacementProblem copy_replacement_to(ReplacementFile& file, std::FILE* to);

// Closes and removes the temporary file now.
void discard_replacement(ReplacementFile& file);

// A temporary file, read and written in binary, removed when closed (or
// when the process ends): std::tmpfile, but on Windows in the user's
// temporary folder under a name the system makes unique (GetTempFileName),
// where msvcrt's tmpfile makes it in the root of the current drive, which
// a user without elevation may not write to, and under names that every
// process counts alike (parallel runs under Wine met a file of the same
// name still being deleted: "Permission denied").  Null on failure, errno
// set.
std::FILE* open_temporary_file();

// Installs the signal handlers described above (once; a signal ignored
// when this is called, as under nohup, stays ignored).
void remove_temporary_on_signals();

#ifndef _WIN32
// Opens what is at `path` (a FIFO, a device, what /dev/fd/N names) for
// writing as it is, as `>` in a shell would, but never creating, truncating
// or renaming over it: the way out for a destination that cannot be replaced.
ReplacementProblem open_in_place(const std::filesystem::path& path, std::FILE*& stream);
#endif
