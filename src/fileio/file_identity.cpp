#include "fileio/file_identity.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32

FileIdentity identity_of_handle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &information)) return {};
    FileIdentity identity;
    identity.known = true;
    identity.volume = information.dwVolumeSerialNumber;
    identity.index = uint64_t(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
    return identity;
}

#else

FileIdentity identity_of_record(const struct stat& record) {
    FileIdentity identity;
    identity.known = true;
    identity.volume = uint64_t(record.st_dev);
    identity.index = uint64_t(record.st_ino);
    return identity;
}

#endif

}  // namespace

#ifdef _WIN32

FileIdentity identity_of_path(const std::filesystem::path& path) {
    // Attributes only, every kind of sharing: the file is neither read nor
    // locked; backup semantics let a folder open too.
    const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return {};
    const FileIdentity identity = identity_of_handle(handle);
    CloseHandle(handle);
    return identity;
}

FileIdentity identity_of_standard_input() {
    // A pipe or a console has no file index: GetFileInformationByHandle
    // fails there, and nothing can be the same file as it.
    return identity_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(0)));
}

#else

FileIdentity identity_of_path(const std::filesystem::path& path) {
    struct stat record;
    if (::stat(path.c_str(), &record) != 0) return {};
    return identity_of_record(record);
}

FileIdentity identity_of_standard_input() {
    struct stat record;
    if (::fstat(STDIN_FILENO, &record) != 0) return {};
    return identity_of_record(record);
}

#endif
