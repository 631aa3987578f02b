// Files and folders for one test, removed when the holder goes.  Names carry
// the process id: CTest runs tests as parallel processes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <process.h>
#define PELLORIN_TEST_PID _getpid()
#else
#include <unistd.h>
#define PELLORIN_TEST_PID getpid()
#endif

namespace test_files {

// A path under the system's temporary folder that no other test, process or
// checkout uses: the process id, a tag and a counter.
inline std::filesystem::path unique_path(const char* tag) {
    static int counter = 0;
    return std::filesystem::temp_directory_path() / ("pellorin_" + std::string(tag) + "_" +
                                                     std::to_string(PELLORIN_TEST_PID) + "_" +
                                                     std::to_string(counter++));
}

// A fresh empty folder under the system's temporary folder.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        static int counter = 0;
        path = std::filesystem::temp_directory_path() /
               ("pellorin_test_" + std::to_string(PELLORIN_TEST_PID) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path write(const std::string& name, const void* bytes, size_t size) const {
        const std::filesystem::path file = path / name;
        std::FILE* f = std::fopen(file.string().c_str(), "wb");
        if (f != nullptr) {
            if (size != 0) std::fwrite(bytes, 1, size, f);
            std::fclose(f);
        }
        return file;
    }
    std::filesystem::path write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        return write(name, bytes.data(), bytes.size());
    }
    std::filesystem::path write(const std::string& name, const std::string& text) const {
        return write(name, text.data(), text.size());
    }
};

}  // namespace test_files
