#include "fileio/replacement_file.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cwchar>
#include <atomic>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// A name no earlier run is likely to have left: 16 random letters and digits
// (about 82 bits), so that a collision with a leftover is retried, never a
// reason to give up.
std::string random_name_part(std::mt19937_64& generator) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string part;
    for (int i = 0; i < 16; ++i) part += kAlphabet[generator() % 36];
    return part;
}

std::mt19937_64 seeded_generator() {
    uint64_t seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) * 0x9e3779b97f4a7c15ull;
#ifdef _WIN32
    seed ^= uint64_t(_getpid()) << 40;
#else
    seed ^= uint64_t(::getpid()) << 40;
#endif
    // Threads of one process (the module's callers) may start replacements
    // in the same clock tick.
    static std::atomic_uint64_t calls{0};
    seed ^= (calls++) * 0xbf58476d1ce4e5b9ull;
    try {
        std::random_device device;
        seed ^= (uint64_t(device()) << 32) | device();
    } catch (...) {
        // the clocks and the process id still tell runs apart
    }
    return std::mt19937_64(seed);
}

fs::path folder_of(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

std::string making_temporary_in(const fs::path& folder) {
    return "making a temporary file in " + folder.string();
}

constexpr int kNameAttempts = 100;

// Whether the signal handlers were installed: only then is the temporary
// file's name kept where the handler finds it.
volatile std::sig_atomic_t g_handlers_installed = 0;
volatile std::sig_atomic_t g_temporary_armed = 0;

#ifdef _WIN32

// ---- Windows: no links are followed; a regular file is replaced by MoveFileEx.

wchar_t g_temporary[32768];

void remove_temporary_and_end(int signal_number) {
    if (g_temporary_armed) _wunlink(g_temporary);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

int error_from_windows(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_DISK_FULL: return ENOSPC;
    default: return EIO;
    }
}

// The handler runs on a thread of its own there: nothing to hold.
struct SignalsHeld {
    SignalsHeld() {}
};

int create_exclusive(const fs::path& candidate) {
    return _wopen(candidate.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

bool remember_temporary(const fs::path& candidate) {
    if (candidate.native().size() >= sizeof g_temporary / sizeof g_temporary[0]) return false;
    wcscpy(g_temporary, candidate.c_str());
    return true;
}

ReplacementProblem set_permissions(int, const DestinationInfo&) { return {}; }

std::FILE* stream_of(int fd) { return _fdopen(fd, "w+b"); }
void close_fd(int fd) { _close(fd); }
bool make_durable(std::FILE* stream) { return _commit(_fileno(stream)) == 0; }
int seek_to(std::FILE* stream, uint64_t offset) { return _fseeki64(stream, int64_t(offset), SEEK_SET); }

ReplacementProblem rename_over(const fs::path& from, const fs::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        return {error_from_windows(GetLastError()), "replacing it with the finished file"};
    return {};
}

void unlink_path(const fs::path& path) { _wunlink(path.c_str()); }

#else

// ---- POSIX.

// The temporary file's path for the signal handler, which may make only
// async-signal-safe calls: a fixed buffer, written while the signals are held.
char g_temporary[8192];
const int kCleanupSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

void remove_temporary_and_end(int signal_number) {
    if (g_temporary_armed) ::unlink(g_temporary);
    // The signal is held while its handler runs: raised again with the
    // default action, it ends the process as soon as the handler returns, so
    // the parent sees the death by that signal it would have seen anyway.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// Holds the cleanup signals for as long as it lives, so that creating,
// renaming or removing the temporary file and recording it happen as one
// step as far as the handler can tell.
struct SignalsHeld {
    sigset_t previous;
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal_number : kCleanupSignals) sigaddset(&held, signal_number);
        sigprocmask(SIG_BLOCK, &held, &previous);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
};

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int create_exclusive(const fs::path& candidate) {
    return open_retrying(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
}

bool remember_temporary(const fs::path& candidate) {
    if (candidate.native().size() >= sizeof g_temporary) return false;
    candidate.native().copy(g_temporary, candidate.native().size());
    g_temporary[candidate.native().size()] = '\0';
    return true;
}

// The finished file takes the place of the old one, so it takes its owner,
// group and permission bits too; a new file gets what creating it directly
// would have given it under this umask.  The owner first: a change of owner
// may clear the set-id bits that the mode then restores.
ReplacementProblem set_permissions(int fd, const DestinationInfo& info) {
    mode_t mode;
    struct stat record;
    if (info.exists && ::stat(info.path.c_str(), &record) == 0) {
        if (::fchown(fd, record.st_uid, record.st_gid) != 0) {
            // only root (or the owner, for a group it belongs to) may: the
            // file is then the caller's own, as any replacement would be
        }
        mode = record.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0) return {errno, "setting the temporary file's permissions"};
    return {};
}

std::FILE* stream_of(int fd) { return ::fdopen(fd, "w+b"); }
void close_fd(int fd) { ::close(fd); }
bool make_durable(std::FILE* stream) { return ::fsync(::fileno(stream)) == 0; }
int seek_to(std::FILE* stream, uint64_t offset) {
    if (offset > uint64_t(INT64_MAX)) return -1;
    return ::fseeko(stream, off_t(offset), SEEK_SET);
}

ReplacementProblem rename_over(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return {errno, "replacing it with the finished file"};
    return {};
}

void unlink_path(const fs::path& path) { ::unlink(path.c_str()); }

// Whether a path lies in /proc, where the links under fd/ stand for open
// descriptors (/dev/stdout and /dev/fd/N lead there): what they name is a
// descriptor's file, pipe or terminal, never a file to replace.
bool in_proc(const fs::path& path) {
    // The folders on the way are resolved (/dev/fd is itself a link into
    // /proc), the last component is not: it may be the link to look at.
    std::error_code failed;
    const fs::path absolute = fs::absolute(path, failed).lexically_normal();
    if (failed) return false;
    const fs::path folder = fs::weakly_canonical(absolute.parent_path(), failed);
    if (failed) return false;
    const std::string text = (folder / absolute.filename()).native();
    return text == "/proc" || text.rfind("/proc/", 0) == 0;
}

#endif

}  // namespace

#ifdef _WIN32

ReplacementProblem resolve_destination(const fs::path& name, DestinationInfo& info) {
    info = DestinationInfo{};
    info.path = name;
    struct _stat64 record;
    if (_wstat64(name.c_str(), &record) != 0) {
        if (errno != ENOENT) return {errno, "looking it up"};
        return {};
    }
    info.exists = true;
    info.regular = (record.st_mode & _S_IFREG) != 0;
    return {};
}

void remove_temporary_on_signals() {
    if (g_handlers_installed) return;
    g_handlers_installed = 1;
    for (int signal_number : {SIGINT, SIGTERM, SIGBREAK}) std::signal(signal_number, remove_temporary_and_end);
}

#else

// Follows symbolic links from `name` to the file they end at; a dangling
// link ends at the path it names.  Nothing past an entry into /proc is followed.
ReplacementProblem resolve_destination(const fs::path& name, DestinationInfo& info) {
    info = DestinationInfo{};
    fs::path path = name;
    struct stat record;
    for (int hops = 0;; ++hops) {
        if (in_proc(path)) {
            info.path = path;
            info.descriptor = true;
            if (::stat(path.c_str(), &record) != 0) return {errno, "looking it up"};
            info.exists = true;
            info.regular = S_ISREG(record.st_mode);
            return {};
        }
        if (::lstat(path.c_str(), &record) != 0) {
            if (errno != ENOENT) return {errno, "looking it up"};
            info.path = path;
            return {};
        }
        if (!S_ISLNK(record.st_mode)) {
            info.path = path;
            info.exists = true;
            info.regular = S_ISREG(record.st_mode);
            return {};
        }
        if (hops == 40) return {ELOOP, "looking it up"};
        std::string target(record.st_size > 0 ? size_t(record.st_size) + 1 : 256, '\0');
        for (;;) {
            const ssize_t length = ::readlink(path.c_str(), &target[0], target.size());
            if (length < 0) return {errno, "looking it up"};
            if (size_t(length) < target.size()) {
                target.resize(size_t(length));
                break;
            }
            target.resize(target.size() * 2);
        }
        const fs::path next(target);
        path = next.is_absolute() ? next : folder_of(path) / next;
    }
}

void remove_temporary_on_signals() {
    if (g_handlers_installed) return;
    g_handlers_installed = 1;
    for (int signal_number : kCleanupSignals) {
        struct sigaction current;
        if (sigaction(signal_number, nullptr, &current) != 0) continue;
        if (current.sa_handler == SIG_IGN) continue;  // as under nohup: stays ignored
        struct sigaction action = {};
        action.sa_handler = remove_temporary_and_end;
        sigemptyset(&action.sa_mask);
        for (int other : kCleanupSignals) sigaddset(&action.sa_mask, other);
        sigaction(signal_number, &action, nullptr);
    }
}

ReplacementProblem open_in_place(const fs::path& path, std::FILE*& stream) {
    const int fd = open_retrying(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0) return {errno, ""};
    stream = ::fdopen(fd, "wb");
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        return {error, ""};
    }
    return {};
}

#endif

ReplacementFile::~ReplacementFile() { discard_replacement(*this); }

ReplacementProblem begin_replacement(const DestinationInfo& info, ReplacementFile& out) {
    out.destination = info.path;
    const fs::path folder = folder_of(info.path);
    std::mt19937_64 generator = seeded_generator();
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        const fs::path candidate = folder / (".pellorin-" + random_name_part(generator) + ".tmp");
        SignalsHeld held;
        if (g_handlers_installed) {
            g_temporary_armed = 0;
            if (!remember_temporary(candidate)) return {ENAMETOOLONG, making_temporary_in(folder)};
        }
        fd = create_exclusive(candidate);
        if (fd >= 0) {
            if (g_handlers_installed) g_temporary_armed = 1;
            out.temporary = candidate;
        } else if (errno != EEXIST) {
            return {errno, making_temporary_in(folder)};
        }
    }
    if (fd < 0) return {EEXIST, making_temporary_in(folder)};
    const ReplacementProblem permissions = set_permissions(fd, info);
    if (permissions.failed()) {
        close_fd(fd);
        return permissions;
    }
    out.stream = stream_of(fd);
    if (out.stream == nullptr) {
        const int error = errno;
        close_fd(fd);
        return {error, making_temporary_in(folder)};
    }
    return {};
}

ReplacementProblem write_replacement_at(ReplacementFile& file, uint64_t offset, const uint8_t* data, size_t size) {
    errno = 0;
    if (offset != file.position) {
        file.position = UINT64_MAX;
        if (seek_to(file.stream, offset) != 0) return {errno ? errno : EIO, "writing the temporary file"};
    }
    if (size != 0 && std::fwrite(data, 1, size, file.stream) != size) {
        file.position = UINT64_MAX;
        return {errno ? errno : EIO, "writing the temporary file"};
    }
    file.position = offset + size;
    return {};
}

ReplacementProblem commit_replacement(ReplacementFile& file) {
    errno = 0;
    if (std::fflush(file.stream) != 0) return {errno ? errno : EIO, ""};
    if (!make_durable(file.stream)) return {errno ? errno : EIO, ""};
    const int closed = std::fclose(file.stream);
    file.stream = nullptr;
    if (closed != 0) return {errno ? errno : EIO, ""};
    SignalsHeld held;
    const ReplacementProblem renamed = rename_over(file.temporary, file.destination);
    if (renamed.failed()) return renamed;
    g_temporary_armed = 0;
    file.temporary.clear();
    return {};
}

ReplacementProblem copy_replacement_to(ReplacementFile& file, std::FILE* to) {
    errno = 0;
    file.position = UINT64_MAX;
    if (std::fflush(file.stream) != 0 || seek_to(file.stream, 0) != 0)
        return {errno ? errno : EIO, "reading the temporary file back"};
    char chunk[1 << 16];
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, file.stream);
        if (got != 0 && std::fwrite(chunk, 1, got, to) != got) return {errno ? errno : EIO, ""};
        if (got < sizeof chunk) break;
    }
    if (std::ferror(file.stream)) return {errno ? errno : EIO, "reading the temporary file back"};
    if (std::fflush(to) != 0) return {errno ? errno : EIO, ""};
    return {};
}

void discard_replacement(ReplacementFile& file) {
    if (file.stream != nullptr) std::fclose(file.stream);
    file.stream = nullptr;
    if (file.temporary.empty()) return;
    SignalsHeld held;
    unlink_path(file.temporary);
    g_temporary_armed = 0;
    file.temporary.clear();
}

#ifdef _WIN32
std::FILE* open_temporary_file() {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length != 0 && length <= MAX_PATH) {
        wchar_t name[MAX_PATH + 1];
        // Makes the file, empty, under a name no other process holds.
        if (GetTempFileNameW(folder, L"pel", 0, name) != 0) {
            // 'D': removed when closed.
            if (std::FILE* file = _wfopen(name, L"w+bD")) return file;
            _wunlink(name);
        }
    }
    return std::tmpfile();
}
#else
std::FILE* open_temporary_file() { return std::tmpfile(); }
#endif
