#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fileio/read_file.h"

namespace {

// A name outside ASCII reaches the file through the platform's native path
// type: bytes on POSIX, UTF-16 and the wide-character open on Windows.
TEST(ReadFile, OpensNamesBeyondAscii) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / std::filesystem::u8path(u8"pellorin_\u00fcn\u00efc\u00f8d\u00e9_\u2713.bin");
    {
        std::FILE* file = open_native_file(path, "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("contents", file);
        std::fclose(file);
    }
    FileBuffer buffer;
    ASSERT_EQ(read_whole_file(path, buffer).status, FileReadStatus::ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.bytes.get()), size_t(buffer.size)), "contents");
    std::filesystem::remove(path);
}

TEST(ReadFile, ReportsTheErrorNumber) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    FileBuffer buffer;
    const FileReadResult missing = read_whole_file(folder / "pellorin_no_such_file", buffer);
    EXPECT_EQ(missing.status, FileReadStatus::os_error);
    EXPECT_EQ(missing.error_number, ENOENT);
    const FileReadResult directory = read_whole_file(folder, buffer);
    EXPECT_EQ(directory.status, FileReadStatus::os_error);
#ifdef _WIN32
    EXPECT_EQ(directory.error_number, EACCES);  // as Windows refuses to open a folder as a file
#else
    EXPECT_EQ(directory.error_number, EISDIR);
#endif
}

}  // namespace
