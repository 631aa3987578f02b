#include "fileio/read_file.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
using StatRecord = struct _stat64;
inline int open_native(const std::filesystem::path& path) {
    return _wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
inline int stat_native(int fd, StatRecord* record) { return _fstat64(fd, record); }
inline int duplicate_standard_input() {
    _setmode(0, _O_BINARY);
    return _dup(0);
}
inline int close_native(int fd) { return _close(fd); }
inline int64_t read_native(int fd, uint8_t* into, uint64_t count) {
    return _read(fd, into, unsigned(count));
}
inline bool is_directory(const StatRecord& record) { return (record.st_mode & _S_IFDIR) != 0; }
inline bool is_regular(const StatRecord& record) { return (record.st_mode & _S_IFREG) != 0; }
#else
using StatRecord = struct stat;
#ifdef __linux__
// A FIFO is opened without waiting for its writer; the wait moves to the
// reads, where poll bounds it (see wait_readable).  Linux reports a FIFO
// that never had a writer as not ready, so it still reads as waiting for one,
// never as empty.  The flag is cleared once the file is open.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
#else
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC;
#endif
inline int open_native(const std::filesystem::path& path) { return ::open(path.c_str(), kOpenFlags); }
inline int stat_native(int fd, StatRecord* record) { return ::fstat(fd, record); }
inline int duplicate_standard_input() { return ::fcntl(0, F_DUPFD_CLOEXEC, 0); }
inline int close_native(int fd) { return ::close(fd); }
inline int64_t read_native(int fd, uint8_t* into, uint64_t count) {
    return ::read(fd, into, size_t(count));
}
inline bool is_directory(const StatRecord& record) { return S_ISDIR(record.st_mode); }
inline bool is_regular(const StatRecord& record) { return S_ISREG(record.st_mode); }
#endif

// Reads of at most 1 GiB: Windows' _read takes an unsigned int count.
constexpr uint64_t kMaxChunk = uint64_t(1) << 30;

FileReadResult os_failure(int error_number) {
    return {FileReadStatus::os_error, error_number};
}

// A signal that interrupts a blocking call is the caller's chance to stop:
// its handler has run (or been noted) by the time the call returns EINTR.
FileReadResult interrupted() { return {FileReadStatus::interrupted, EINTR}; }

#ifndef _WIN32
// How long a wait for a pipe, a FIFO or a terminal lasts before the control
// is asked again.  A signal that arrives after the control's last answer but
// before the wait begins interrupts nothing: the slice bounds how long it
// waits to be heard.
constexpr int kWaitSliceMs = 50;

// Waits until a read of a file that is not regular would not block.  With a
// control, every slice (and every interruption) asks it whether to go on;
// without one, it waits as the read itself would.  A poll error is left for
// the read to report.
FileReadResult wait_readable(int fd, const RunControl* control) {
    const bool asks = control != nullptr && control->keep_going != nullptr;
    for (;;) {
        pollfd entry{};
        entry.fd = fd;
        entry.events = POLLIN;
        const int ready = ::poll(&entry, 1, asks ? kWaitSliceMs : -1);
        if (ready > 0) return {};
        if (ready < 0 && errno != EINTR) return {};
        if (asks && !run_keeps_going(control, true)) return interrupted();
    }
}
#endif

}  // namespace

InputFile::~InputFile() {
    if (fd >= 0) close_native(fd);
}

namespace {

// What an opened descriptor is: a directory is refused, a regular file's
// size kept as the hint it is.
FileReadResult take_open_file(InputFile& file) {
    StatRecord record;
    if (stat_native(file.fd, &record) != 0) return os_failure(errno);

    if (is_directory(record)) return os_failure(EISDIR);
    file.regular = is_regular(record);
    file.size = file.regular && record.st_size > 0 ? uint64_t(record.st_size) : 0;
    return {};
}

}  // namespace

FileReadResult open_input(const std::filesystem::path& path, InputFile& file, const RunControl* control) {
    for (;;) {
        file.fd = open_native(path);
        if (file.fd >= 0) break;
        if (errno != EINTR) return os_failure(errno);
        if (!run_keeps_going(control, true)) return interrupted();
    }
#ifndef _WIN32
    // Reads block again from here on (kOpenFlags).  Standard input's
    // descriptor is shared with the process and is left as it is.
    if (kOpenFlags & O_NONBLOCK) {
        const int flags = ::fcntl(file.fd, F_GETFL);
        if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_failure(errno);
    }
#endif
    return take_open_file(file);
}

FileReadResult open_standard_input(InputFile& file) {
    file.fd = duplicate_standard_input();
    if (file.fd < 0) return os_failure(errno);
    return take_open_file(file);
}

FileReadResult read_input(InputFile& file, uint8_t* into, uint64_t count, uint64_t& got,
                          const RunControl* control) {
    got = 0;
    while (got < count) {
        const uint64_t chunk = count - got < kMaxChunk ? count - got : kMaxChunk;
#ifndef _WIN32
        if (!file.regular) {
            const FileReadResult waited = wait_readable(file.fd, control);
            if (waited.status != FileReadStatus::ok) return waited;
        }
#endif
        const int64_t n = read_native(file.fd, into + got, chunk);
        if (n < 0) {
            if (errno != EINTR) return os_failure(errno);
            if (!run_keeps_going(control, true)) return interrupted();
            continue;
        }
        if (n == 0) break;
        got += uint64_t(n);
        // A pipe or a terminal hands over what it has and the next read may
        // block: a signal that arrived meanwhile is heard now, not only when
        // another one breaks that read.
        if (uint64_t(n) < chunk && !run_keeps_going(control, true)) return interrupted();
    }
    return {};
}
