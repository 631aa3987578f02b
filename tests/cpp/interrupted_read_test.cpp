// A read that a signal interrupts (EINTR) is not an error and not the end:
// with no control to ask, the reader retries and every byte arrives.  The
// handler is installed without SA_RESTART, as the Python interpreter does,
// so the blocked read() really returns early.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fileio/read_file.h"
#include "temp_files.h"

namespace {

std::atomic<int> signals_handled{0};
void count_signal(int) { signals_handled.fetch_add(1); }

TEST(InterruptedRead, ASignalDuringAReadIsRetried) {
    const test_files::TempDir dir;
    const std::filesystem::path fifo = dir.path / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction action = {};
    struct sigaction before = {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    signal(SIGPIPE, SIG_IGN);

    std::vector<uint8_t> bytes(5000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 1);
    const pthread_t reader = pthread_self();
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        // The reader is blocked on an empty pipe: each signal interrupts
        // that read.  Then the bytes come in pieces, signals between them.
        for (size_t at = 0, round = 0; at < bytes.size(); ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(round < 5 ? 20 : 1));
            pthread_kill(reader, SIGUSR1);
            if (round < 5) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const size_t n = std::min<size_t>(997, bytes.size() - at);
            if (::write(fd, bytes.data() + at, n) != ssize_t(n)) break;
            at += n;
        }
        ::close(fd);
    });
    std::vector<uint8_t> read_back(bytes.size() + 10);
    uint64_t got = 0;
    FileReadResult opened, read;
    {
        InputFile file;
        opened = open_input(fifo, file);
        if (opened.status == FileReadStatus::ok) read = read_input(file, read_back.data(), read_back.size(), got);
        else  // let the writer's open return, so that it can be joined
            ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    }
    writer.join();
    sigaction(SIGUSR1, &before, nullptr);
    ASSERT_EQ(opened.status, FileReadStatus::ok);
    EXPECT_EQ(read.status, FileReadStatus::ok) << "errno " << read.error_number;
    ASSERT_EQ(got, bytes.size());
    read_back.resize(size_t(got));
    EXPECT_EQ(read_back, bytes);
    EXPECT_GE(signals_handled.load(), 5);
}

}  // namespace
#endif
