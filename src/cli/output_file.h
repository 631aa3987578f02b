// Where the command writes: standard output, or the file named by -o.
//
// The named file is written without destroying anything that was there:
//   - a regular file, or a path that does not exist yet, is written to a
//     temporary file beside it, which replaces it by rename only once the
//     output is complete; a replaced file keeps its permission bits (and its
//     owner and group where the process may set them);
//   - a symbolic link is followed to its end, and that file is written as
//     above: the link itself stays as it is;
//   - anything else (a FIFO, a character device, ...) is opened and written
//     directly, as a shell redirection would, and never renamed over.
// The temporary file is removed on every way out: the holder's destructor
// for returns, a handler for SIGHUP, SIGINT, SIGQUIT and SIGTERM that
// removes it and then ends the process by the same signal.
//
// The temporary file and its rename are fileio's (replacement_file.h); this
// file and output_file.cpp hold the rest of the command line's own calls to
// the platform.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fileio/replacement_file.h"

struct OutputFile {
    std::FILE* stream = nullptr;  // where to write; stdout for "-"
    bool standard_output = false;
    bool via_temporary = false;
    std::filesystem::path destination;  // the file finally written, links followed
    std::filesystem::path temporary;    // when via_temporary
    ReplacementFile replacement;        // when via_temporary: owns `stream` and the temporary file
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Closes what it opened; a temporary file not yet renamed into place is removed.
    ~OutputFile();
};

// What went wrong: the errno value, and a few words on the step that failed
// (empty when the errno value says it all).
struct OutputProblem {
    int error_number = 0;
    std::string step;
    bool failed() const { return error_number != 0; }
};

// Opens `name` for writing: "-" is standard output.
OutputProblem open_output(const std::string& name, OutputFile& out);

// Flushes everything written and, for a temporary file, makes it durable and
// renames it over the destination.  Standard output is only flushed.
OutputProblem finish_output(OutputFile& out);

// An input of the command, by the name it was given ("-": standard input)
// and the word its usage line calls it (FILE, SIGNATURE, SOURCE).
struct NamedInput {
    std::string name;
    const char* role;
};

// Why -o `name` must not be written, in a few words; empty when it may be.
// An output that is one of `inputs` (the same file whatever the path: its
// device and inode, its file id on Windows) is always refused; an existing
// regular file is replaced only when `force` says so (-f).  Standard output
// (-) and what is not a regular file (a FIFO, a device) pass.
std::string output_refusal(const std::string& name, const std::vector<NamedInput>& inputs, bool force);

// Standard output and standard error in binary mode, so that the output
// carries the same bytes as a file written by -o and the messages end in LF
// on Windows too.
void set_standard_output_binary();

bool standard_error_is_terminal();
