#include "cli/output_file.h"

#include "fileio/file_identity.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// A regular file, or a path where nothing is yet: written beside and
// renamed over, the temporary file removed by the signal handlers too.
OutputProblem open_replacement(const DestinationInfo& info, OutputFile& out) {
    remove_temporary_on_signals();
    const ReplacementProblem begun = begin_replacement(info, out.replacement);
    if (begun.failed()) return {begun.error_number, begun.step};
    out.stream = out.replacement.stream;
    out.via_temporary = true;
    out.temporary = out.replacement.temporary;
    return {};
}

#ifdef _WIN32

// ---- Windows: no links are followed; a regular file is replaced, anything
// else (NUL, CON, a named pipe) written directly.

OutputProblem open_named(const fs::path& path, OutputFile& out) {
    DestinationInfo info;
    const ReplacementProblem resolved = resolve_destination(path, info);
    if (resolved.failed()) return {resolved.error_number, resolved.step};
    out.destination = path;
    struct _stat64 record;
    if (_wstat64(path.c_str(), &record) == 0 && (record.st_mode & _S_IFDIR) != 0) return {EISDIR, ""};
    // Device names (NUL, CON, COM1) do not always stat as devices: ask the
    // open handle instead.  Opening without truncation changes nothing in a
    // file that is then replaced.
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    if (fd >= 0) {
        if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) != FILE_TYPE_DISK) {
            out.stream = _fdopen(fd, "wb");
            if (out.stream == nullptr) {
                const int error = errno;
                _close(fd);
                return {error, ""};
            }
            return {};
        }
        _close(fd);
    }
    return open_replacement(info, out);
}

#else

// ---- POSIX.

// What is there, written as it is (replacement_file.h).
OutputProblem open_in_place(const fs::path& destination, OutputFile& out) {
    const ReplacementProblem opened = ::open_in_place(destination, out.stream);
    return {opened.error_number, opened.step};
}

OutputProblem open_named(const fs::path& path, OutputFile& out) {
    DestinationInfo info;
    const ReplacementProblem resolved = resolve_destination(path, info);
    if (resolved.failed()) return {resolved.error_number, resolved.step};
    out.destination = info.path;

    if (info.descriptor) {
        // /dev/stdout and its like: when it is this process's own standard
        // output or error, written through that descriptor, so that what the
        // shell set up (a pipe, a file's offset, >>) is kept, as "-o -" keeps
        // it; any other descriptor's file is opened and written in place.
        struct stat record;
        if (::stat(info.path.c_str(), &record) != 0) return {errno, "looking it up"};
        for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            struct stat own;
            if (::fstat(fd, &own) == 0 && own.st_dev == record.st_dev && own.st_ino == record.st_ino) {
                out.stream = fd == STDOUT_FILENO ? stdout : stderr;
                out.standard_output = true;
                return {};
            }
        }
        return open_in_place(info.path, out);
    }

    // A FIFO, a device, a directory (which the open refuses): written in
    // place, as `>` in a shell would, and never truncated or renamed over.
    if (info.exists && !info.regular) return open_in_place(info.path, out);
    return open_replacement(info, out);
}

#endif

}  // namespace

OutputFile::~OutputFile() {
    // The replacement closes its own stream and removes its temporary file.
    if (stream != nullptr && !standard_output && !via_temporary) std::fclose(stream);
}

OutputProblem open_output(const std::string& name, OutputFile& out) {
    if (name == "-") {
        out.stream = stdout;
        out.standard_output = true;
        return {};
    }
    return open_named(fs::path(name), out);
}

OutputProblem finish_output(OutputFile& out) {
    errno = 0;
    if (out.via_temporary) {
        const ReplacementProblem committed = commit_replacement(out.replacement);
        out.stream = nullptr;
        if (committed.failed()) return {committed.error_number, committed.step};
        out.temporary.clear();
        out.via_temporary = false;
        return {};
    }
    if (std::fflush(out.stream) != 0) return {errno ? errno : EIO, ""};
    if (out.standard_output) return {};
    const int closed = std::fclose(out.stream);
    out.stream = nullptr;
    if (closed != 0) return {errno ? errno : EIO, ""};
    return {};
}

std::string output_refusal(const std::string& name, const std::vector<NamedInput>& inputs, bool force) {
    if (name == "-") return {};
    const FileIdentity output = identity_of_path(fs::path(name));
    for (const NamedInput& input : inputs) {
        const FileIdentity identity =
            input.name == "-" ? identity_of_standard_input() : identity_of_path(fs::path(input.name));
        if (same_file(output, identity))
            return std::string("is ") + input.role + (input.name == "-" ? " (standard input)" : "") +
                   ", an input: -o never replaces an input";
    }
    DestinationInfo info;
    if (force || resolve_destination(fs::path(name), info).failed()) return {};
    // A lookup that fails is left to the opening, which says why.
    if (info.exists && info.regular && !info.descriptor) return "exists; -f (--force) replaces it";
    return {};
}

void set_standard_output_binary() {
#ifdef _WIN32
    // Standard error too: its one-line messages end in LF on every platform.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
}

bool standard_error_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) != 0;
#endif
}
