#include "cli/output_file.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cwchar>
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

#ifdef _WIN32

// ---- Windows: no links are followed; a regular file is replaced by
// MoveFileEx, anything else (NUL, CON, a named pipe) written directly.

wchar_t g_temporary[32768];
volatile std::sig_atomic_t g_temporary_armed = 0;

void remove_temporary_and_end(int signal_number) {
    if (g_temporary_armed) _wunlink(g_temporary);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void install_cleanup_handlers() {
    for (int signal_number : {SIGINT, SIGTERM, SIGBREAK}) std::signal(signal_number, remove_temporary_and_end);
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

OutputProblem open_named(const fs::path& path, OutputFile& out) {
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
    install_cleanup_handlers();
    const fs::path folder = folder_of(path);
    std::mt19937_64 generator = seeded_generator();
    int temporary_fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && temporary_fd < 0; ++attempt) {
        const fs::path candidate = folder / (".pellorin-" + random_name_part(generator) + ".tmp");
        if (candidate.native().size() >= sizeof g_temporary / sizeof g_temporary[0])
            return {ENAMETOOLONG, making_temporary_in(folder)};
        g_temporary_armed = 0;
        wcscpy(g_temporary, candidate.c_str());
        temporary_fd = _wopen(candidate.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                              _S_IREAD | _S_IWRITE);
        if (temporary_fd >= 0) {
            g_temporary_armed = 1;
            out.temporary = candidate;
            out.via_temporary = true;
        } else if (errno != EEXIST) {
            return {errno, making_temporary_in(folder)};
        }
    }
    if (temporary_fd < 0) return {EEXIST, making_temporary_in(folder)};
    out.stream = _fdopen(temporary_fd, "wb");
    if (out.stream == nullptr) {
        const int error = errno;
        _close(temporary_fd);
        return {error, making_temporary_in(folder)};
    }
    return {};
}

bool make_durable(std::FILE* stream) { return _commit(_fileno(stream)) == 0; }

OutputProblem put_in_place(OutputFile& out) {
    if (!MoveFileExW(out.temporary.c_str(), out.destination.c_str(), MOVEFILE_REPLACE_EXISTING))
        return {error_from_windows(GetLastError()), "replacing it with the finished file"};
    g_temporary_armed = 0;
    out.temporary.clear();
    out.via_temporary = false;
    return {};
}

void remove_temporary(OutputFile& out) {
    g_temporary_armed = 0;
    _wunlink(out.temporary.c_str());
}

#else

// ---- POSIX.

// The temporary file's path for the signal handler, which may make only
// async-signal-safe calls: a fixed buffer, written while the signals are held.
char g_temporary[8192];
volatile std::sig_atomic_t g_temporary_armed = 0;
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

void install_cleanup_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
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

// Follows symbolic links from `path` to the file they end at.  `exists`
// false: nothing is there (a dangling link ends at the path it names).
// `descriptor` true: the links led into /proc, and `path` is where they
// entered it; nothing past it is followed.
int follow_links(fs::path& path, struct stat& record, bool& exists, bool& descriptor) {
    descriptor = false;
    for (int hops = 0;; ++hops) {
        if (in_proc(path)) {
            descriptor = true;
            if (::stat(path.c_str(), &record) != 0) return errno;
            exists = true;
            return 0;
        }
        if (::lstat(path.c_str(), &record) != 0) {
            if (errno != ENOENT) return errno;
            exists = false;
            return 0;
        }
        if (!S_ISLNK(record.st_mode)) {
            exists = true;
            return 0;
        }
        if (hops == 40) return ELOOP;
        std::string target(record.st_size > 0 ? size_t(record.st_size) + 1 : 256, '\0');
        for (;;) {
            const ssize_t length = ::readlink(path.c_str(), &target[0], target.size());
            if (length < 0) return errno;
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

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens what is there for writing as it is: never created, truncated or
// replaced.
OutputProblem open_in_place(const fs::path& destination, OutputFile& out) {
    const int fd = open_retrying(destination.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0) return {errno, ""};
    out.stream = ::fdopen(fd, "wb");
    if (out.stream == nullptr) {
        const int error = errno;
        ::close(fd);
        return {error, ""};
    }
    return {};
}

OutputProblem open_named(const fs::path& path, OutputFile& out) {
    fs::path destination = path;
    struct stat record;
    bool exists = false;
    bool descriptor = false;
    if (const int error = follow_links(destination, record, exists, descriptor)) return {error, "looking it up"};
    out.destination = destination;

    if (descriptor) {
        // /dev/stdout and its like: when it is this process's own standard
        // output or error, written through that descriptor, so that what the
        // shell set up (a pipe, a file's offset, >>) is kept, as "-o -" keeps
        // it; any other descriptor's file is opened and written in place.
        for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            struct stat own;
            if (::fstat(fd, &own) == 0 && own.st_dev == record.st_dev && own.st_ino == record.st_ino) {
                out.stream = fd == STDOUT_FILENO ? stdout : stderr;
                out.standard_output = true;
                return {};
            }
        }
        return open_in_place(destination, out);
    }

    if (exists && !S_ISREG(record.st_mode)) {
        // A FIFO, a device, a directory (which the open refuses): written in
        // place, as `>` in a shell would, and never truncated or renamed over.
        return open_in_place(destination, out);
    }

    install_cleanup_handlers();
    const fs::path folder = folder_of(destination);
    std::mt19937_64 generator = seeded_generator();
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        const fs::path candidate = folder / (".pellorin-" + random_name_part(generator) + ".tmp");
        if (candidate.native().size() >= sizeof g_temporary) return {ENAMETOOLONG, making_temporary_in(folder)};
        SignalsHeld held;
        fd = open_retrying(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            candidate.native().copy(g_temporary, candidate.native().size());
            g_temporary[candidate.native().size()] = '\0';
            g_temporary_armed = 1;
            out.temporary = candidate;
            out.via_temporary = true;
        } else if (errno != EEXIST) {
            return {errno, making_temporary_in(folder)};
        }
    }
    if (fd < 0) return {EEXIST, making_temporary_in(folder)};

    // The finished file takes the place of the old one, so it takes its
    // owner, group and permission bits too; a new file gets what creating it
    // directly would have given it under this umask.  The owner first: a
    // change of owner may clear the set-id bits that the mode then restores.
    mode_t mode;
    if (exists) {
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
    if (::fchmod(fd, mode) != 0) {
        const int error = errno;
        ::close(fd);
        return {error, "setting the temporary file's permissions"};
    }
    out.stream = ::fdopen(fd, "wb");
    if (out.stream == nullptr) {
        const int error = errno;
        ::close(fd);
        return {error, making_temporary_in(folder)};
    }
    return {};
}

bool make_durable(std::FILE* stream) { return ::fsync(::fileno(stream)) == 0; }

OutputProblem put_in_place(OutputFile& out) {
    SignalsHeld held;
    if (::rename(out.temporary.c_str(), out.destination.c_str()) != 0)
        return {errno, "replacing it with the finished file"};
    g_temporary_armed = 0;
    out.temporary.clear();
    out.via_temporary = false;
    return {};
}

void remove_temporary(OutputFile& out) {
    SignalsHeld held;
    ::unlink(out.temporary.c_str());
    g_temporary_armed = 0;
}

#endif

}  // namespace

OutputFile::~OutputFile() {
    if (stream != nullptr && !standard_output) std::fclose(stream);
    if (via_temporary) remove_temporary(*this);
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
    if (std::fflush(out.stream) != 0) return {errno ? errno : EIO, ""};
    if (out.standard_output) return {};
    if (out.via_temporary && !make_durable(out.stream)) return {errno ? errno : EIO, ""};
    const int closed = std::fclose(out.stream);
    out.stream = nullptr;
    if (closed != 0) return {errno ? errno : EIO, ""};
    if (out.via_temporary) return put_in_place(out);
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
