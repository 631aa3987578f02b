#include "fileio/read_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#else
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
inline int open_native(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}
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

// Gives `bytes` room for `capacity` bytes, keeping the first `keep`; false,
// with `bytes` as it was, when memory runs out.
bool grow_file_bytes(FileBytes& bytes, uint64_t keep, uint64_t capacity) {
    if (capacity >= SIZE_MAX) return false;
    FileBytes grown = allocate_file_bytes(capacity);
    if (!grown) return false;
    if (keep) std::memcpy(grown.get(), bytes.get(), size_t(keep));
    bytes = std::move(grown);
    return true;
}

}  // namespace

void FileBytesRelease::operator()(uint8_t* bytes) const { std::free(bytes); }

FileBytes allocate_file_bytes(uint64_t size) {
    if (size >= SIZE_MAX) return nullptr;
    return FileBytes(static_cast<uint8_t*>(std::malloc(size_t(size ? size : 1))));
}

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

FileReadResult read_whole_file(const std::filesystem::path& path, FileBuffer& out,
                               const RunControl* control) {
    out = FileBuffer{};
    InputFile file;
    const FileReadResult opened = open_input(path, file, control);
    if (opened.status != FileReadStatus::ok) return opened;

    // The size at opening, one byte more so that a file that kept its size
    // ends with a read that returns nothing and no second allocation; files
    // that claim nothing start at one chunk.  Past it the room doubles.
    uint64_t capacity = file.size ? file.size + 1 : kInputChunk;
    FileBytes bytes = allocate_file_bytes(capacity);
    if (!bytes) return {FileReadStatus::out_of_memory, 0};
    uint64_t size = 0;
    for (;;) {
        if (size == capacity) {
            if (capacity > UINT64_MAX / 2 || !grow_file_bytes(bytes, size, capacity * 2))
                return {FileReadStatus::out_of_memory, 0};
            capacity *= 2;
        }
        const uint64_t want = capacity - size < kInputChunk ? capacity - size : kInputChunk;
        uint64_t got = 0;
        const FileReadResult read = read_input(file, bytes.get() + size, want, got, control);
        if (read.status != FileReadStatus::ok) return read;
        size += got;
        if (got < want) break;
        if (!run_keeps_going(control, true)) return interrupted();
    }

    const int closed = close_native(file.fd);
    file.fd = -1;
    if (closed != 0) return os_failure(errno);
    out.bytes = std::move(bytes);
    out.size = size;
    return {};
}

std::FILE* open_native_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
    wchar_t wide_mode[8] = {};
    for (int i = 0; i < 7 && mode[i] != '\0'; ++i) wide_mode[i] = wchar_t(mode[i]);
    return _wfopen(path.c_str(), wide_mode);
#else
    return std::fopen(path.c_str(), mode);
#endif
}
