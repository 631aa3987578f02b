#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "fileio/read_file.h"
#include "temp_files.h"
#include "whole_file.h"

namespace {

// A name outside ASCII reaches the file through the platform's native path
// type: bytes on POSIX, UTF-16 and the wide-character open on Windows.
TEST(ReadFile, OpensNamesBeyondAscii) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / (std::filesystem::u8path(u8"pellorin_\u00fcn\u00efc\u00f8d\u00e9_\u2713_") +=
                                                    std::to_string(PELLORIN_TEST_PID) + ".bin");
    {
        std::FILE* file = open_native_file(path, "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("contents", file);
        std::fclose(file);
    }
    std::string buffer;
    ASSERT_EQ(read_whole_file(path, buffer).status, FileReadStatus::ok);
    EXPECT_EQ(buffer, "contents");
    std::filesystem::remove(path);
}

TEST(ReadFile, ReportsTheErrorNumber) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    std::string buffer;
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

std::filesystem::path unique_temp_path(const char* tag) { return test_files::unique_path(tag); }

// Removes its file when it goes, after any holder declared later has closed it.
struct TempPath {
    std::filesystem::path path;
    ~TempPath() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::FILE* file = open_native_file(path, "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// The size at opening is a hint: a file cut short after it was opened reads
// as the bytes it still holds, one that grew as all it holds, never as a
// failure and never as bytes that were not read.
TEST(ReadFile, ReadsToTheEndWhateverTheSizeAtOpening) {
    const std::string at_opening(100000, 'a');
    const std::string cases[] = {"cut short", std::string(200000, 'b'), ""};
    for (const std::string& when_read : cases) {
        SCOPED_TRACE(when_read.size());
        const TempPath temp{unique_temp_path("read_size")};
        const std::filesystem::path& path = temp.path;
        write_file(path, at_opening);
        InputFile file;  // closed before the file is removed, as Windows needs
        ASSERT_EQ(open_input(path, file).status, FileReadStatus::ok);
        EXPECT_TRUE(file.regular);
        EXPECT_EQ(file.size, at_opening.size());
        std::filesystem::resize_file(path, 0);
        std::FILE* rewrite = open_native_file(path, "r+b");
        ASSERT_NE(rewrite, nullptr);
        std::fwrite(when_read.data(), 1, when_read.size(), rewrite);
        std::fclose(rewrite);

        std::string read(at_opening.size() + when_read.size() + 10, '\0');
        uint64_t got = 0;
        ASSERT_EQ(read_input(file, reinterpret_cast<uint8_t*>(&read[0]), read.size(), got).status,
                  FileReadStatus::ok);
        EXPECT_EQ(read.substr(0, size_t(got)), when_read);

        std::string whole;
        ASSERT_EQ(read_whole_file(path, whole).status, FileReadStatus::ok);
        EXPECT_EQ(whole, when_read);
    }
}

// Files of procfs claim a size of 0 whatever they hold: they are read until
// a read returns nothing, like any other file.
TEST(ReadFile, ReadsProcfsFilesWhole) {
#ifndef __linux__
    GTEST_SKIP() << "no procfs here";
#else
    InputFile probe;
    if (open_input("/proc/version", probe).status != FileReadStatus::ok) GTEST_SKIP() << "no /proc/version";
    EXPECT_TRUE(probe.regular);
    EXPECT_EQ(probe.size, 0u);
    std::string expected;
    std::FILE* file = std::fopen("/proc/version", "rb");
    ASSERT_NE(file, nullptr);
    for (int c; (c = std::fgetc(file)) != EOF;) expected += char(c);
    std::fclose(file);
    ASSERT_FALSE(expected.empty());

    std::string whole;
    ASSERT_EQ(read_whole_file("/proc/version", whole).status, FileReadStatus::ok);
    EXPECT_EQ(whole, expected);
#endif
}

#ifndef _WIN32
// A signal whose handler was installed without SA_RESTART, as CPython
// installs its own, makes a blocked open or read return EINTR: the file
// layer then asks the control, retries when it says go on and gives
// `interrupted` when it says stop.
void on_signal(int) {}

struct BlockingCase {
    const char* name;
    // Blocks until interrupted, given a FIFO with no writer and the read end
    // of a pipe that holds nothing.
    std::function<FileReadResult(const std::filesystem::path& fifo, int pipe_read, const RunControl*)> block;
};

TEST(ReadFile, InterruptedBlockingCallsAskTheControl) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    const BlockingCase cases[] = {
        // The wait is in the open, or (on Linux) in the first read.
        {"open and read of a FIFO with no writer",
         [](const std::filesystem::path& fifo, int, const RunControl* control) {
             InputFile file;
             const FileReadResult opened = open_input(fifo, file, control);
             EXPECT_EQ(file.fd < 0, opened.status != FileReadStatus::ok);
             if (opened.status != FileReadStatus::ok) return opened;
             uint8_t byte = 0;
             uint64_t got = 0;
             const FileReadResult read = read_input(file, &byte, 1, got, control);
             EXPECT_EQ(got, 0u);
             return read;
         }},
        {"read of a pipe that holds nothing",
         [](const std::filesystem::path&, int pipe_read, const RunControl* control) {
             InputFile file;
             file.fd = dup(pipe_read);
             uint8_t buffer[16];
             uint64_t got = 0;
             const FileReadResult read = read_input(file, buffer, sizeof buffer, got, control);
             EXPECT_EQ(got, 0u);
             return read;
         }},
    };
    for (const BlockingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path fifo = unique_temp_path("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);

        // Go on at the first question, stop at the second; each must say
        // that the call is about to block again, which a caller that answers
        // only some questions never skips.
        std::atomic<int> calls{0};
        RunControl control;
        control.context = &calls;
        control.keep_going = [](void* context, bool about_to_block) {
            return !about_to_block || ++*static_cast<std::atomic<int>*>(context) < 2;
        };

        // Signals keep coming until the call returns, so that one lands while
        // it blocks whenever it starts to; after five seconds without an
        // answer the call is released by a writer, and fails the checks
        // instead of hanging.
        std::atomic<bool> done{false};
        const pthread_t blocked = pthread_self();
        std::thread signaller([&] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (done) break;
                if (std::chrono::steady_clock::now() > give_up) {
                    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                    if (writer >= 0) ::close(writer);
                    ::close(pipe_ends[1]);
                    pipe_ends[1] = -1;
                    break;
                }
                pthread_kill(blocked, SIGUSR1);
            }
        });
        const FileReadResult result = c.block(fifo, pipe_ends[0], &control);
        done = true;
        signaller.join();

        EXPECT_EQ(result.status, FileReadStatus::interrupted);
        EXPECT_EQ(calls.load(), 2);
        ::close(pipe_ends[0]);
        if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
        std::filesystem::remove(fifo);
    }
    sigaction(SIGUSR1, &previous, nullptr);
}
#else
TEST(ReadFile, InterruptedBlockingCallsAskTheControl) {
    GTEST_SKIP() << "Windows has no signals that interrupt a blocking read";
}
#endif

}  // namespace
