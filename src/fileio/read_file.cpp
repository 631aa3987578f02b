#include "fileio/read_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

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
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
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

// Pipes and devices have no size to trust: read until end of file.
FileReadResult read_stream(InputFile& file, FileBuffer& out) {
    std::vector<uint8_t> collected;
    uint8_t chunk[65536];
    for (;;) {
        uint64_t got = 0;
        const FileReadResult read = read_input(file, chunk, sizeof chunk, got);
        if (read.status != FileReadStatus::ok) return read;
        collected.insert(collected.end(), chunk, chunk + got);
        if (got < sizeof chunk) break;
    }
    out.size = collected.size();
    out.bytes = allocate_file_bytes(collected.size());
    if (!out.bytes) return {FileReadStatus::out_of_memory, 0};
    std::copy(collected.begin(), collected.end(), out.bytes.get());
    return {};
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

FileReadResult open_input(const std::filesystem::path& path, InputFile& file, const RunControl* control) {
    (void)control;  // TODO
    file.fd = open_native(path);
    if (file.fd < 0) return os_failure(errno);
    StatRecord record;
    if (stat_native(file.fd, &record) != 0) return os_failure(errno);
    if (is_directory(record)) return os_failure(EISDIR);
    file.regular = is_regular(record);
    file.size = file.regular ? uint64_t(record.st_size) : 0;
    return {};
}

FileReadResult open_standard_input(InputFile& file) {
    file.fd = duplicate_standard_input();
    if (file.fd < 0) return os_failure(errno);
    StatRecord record;
    if (stat_native(file.fd, &record) != 0) return os_failure(errno);
    if (is_directory(record)) return os_failure(EISDIR);
    file.regular = is_regular(record);
    file.size = file.regular ? uint64_t(record.st_size) : 0;
    return {};
}

FileReadResult read_input(InputFile& file, uint8_t* into, uint64_t count, uint64_t& got,
                          const RunControl* control) {
    (void)control;  // TODO
    got = 0;
    while (got < count) {
        const uint64_t chunk = count - got < kMaxChunk ? count - got : kMaxChunk;
        const int64_t n = read_native(file.fd, into + got, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) break;
        got += uint64_t(n);
    }
    return {};
}

FileReadResult read_whole_file(const std::filesystem::path& path, FileBuffer& out) {
    out = FileBuffer{};
    InputFile file;
    const FileReadResult opened = open_input(path, file);
    if (opened.status != FileReadStatus::ok) return opened;
    if (!file.regular) {
        try {
            return read_stream(file, out);
        } catch (const std::bad_alloc&) {
            return {FileReadStatus::out_of_memory, 0};
        }
    }

    const uint64_t size = file.size;
    FileBytes bytes = allocate_file_bytes(size);
    if (!bytes) return {FileReadStatus::out_of_memory, 0};
    uint64_t got = 0;
    const FileReadResult read = read_input(file, bytes.get(), size, got);
    if (read.status != FileReadStatus::ok) return read;
    if (got != size) return {FileReadStatus::short_read, 0};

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
