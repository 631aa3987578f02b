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
#include <string>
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


// The control's answer can change with no signal to break a wait (a signal
// that came just before the wait began, or a stop asked from elsewhere): a
// wait on a FIFO must still end, at the open or at the read.  The rescuer
// unblocks a wait that never asks, after 10 s, so such a fault fails the
// case instead of hanging the suite.
struct StopFlag {
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
};
bool keep_going_unless_stopped(void* context, bool) {
    StopFlag& flag = *static_cast<StopFlag*>(context);
    flag.asked.fetch_add(1);
    return !flag.stop.load();
}

// A FIFO path in a directory of its own (made by the case), and a control
// that says stop once the flag is set.
struct FifoWithControl {
    const test_files::TempDir dir;
    const std::filesystem::path fifo = dir.path / "fifo";
    StopFlag flag;
    RunControl control;
    FifoWithControl() {
        control.keep_going = keep_going_unless_stopped;
        control.context = &flag;
    }
};

TEST(InterruptedRead, AStopWithNoSignalEndsTheWaitForAFifo) {
    for (const bool writer_connects : {false, true}) {
        SCOPED_TRACE(writer_connects ? "a writer that never writes" : "no writer");
        FifoWithControl fixture;
        const std::filesystem::path& fifo = fixture.fifo;
        StopFlag& flag = fixture.flag;
        const RunControl& control = fixture.control;
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::atomic<bool> returned{false}, rescued{false};
        std::thread helper([&] {
            int held = -1;
            if (writer_connects) held = ::open(fifo.c_str(), O_WRONLY);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            flag.stop = true;
            for (int i = 0; i < 1000 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!returned) {
                rescued = true;
                if (held < 0) held = ::open(fifo.c_str(), O_WRONLY);
            }
            if (held >= 0) ::close(held);
        });
        uint8_t byte = 0;
        uint64_t got = 0;
        FileReadResult result;
        {
            InputFile file;
            result = open_input(fifo, file, &control);
            if (result.status == FileReadStatus::ok) result = read_input(file, &byte, 1, got, &control);
        }
        returned = true;
        helper.join();
        EXPECT_FALSE(rescued) << "the wait never asked the control";
        EXPECT_EQ(result.status, FileReadStatus::interrupted);
        EXPECT_EQ(got, 0u);
        EXPECT_GE(flag.asked.load(), 1);
    }
}

// Not waiting for the writer in the open must not turn a FIFO whose writer
// comes late into an empty file: its bytes arrive, with a control or without.
TEST(InterruptedRead, AFifoWhoseWriterComesLateIsReadWhole) {
    for (const bool with_control : {false, true}) {
        SCOPED_TRACE(with_control ? "with a control" : "without a control");
        FifoWithControl fixture;
        const std::filesystem::path& fifo = fixture.fifo;
        const RunControl& control = fixture.control;
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::thread writer([&] {
            // Several of the reader's wait slices pass before the writer opens.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const int fd = ::open(fifo.c_str(), O_WRONLY);
            if (fd < 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const char text[] = "late bytes";
            if (::write(fd, text, sizeof text - 1) < 0) {}
            ::close(fd);
        });
        uint8_t into[64] = {};
        uint64_t got = 0;
        FileReadResult opened, read;
        {
            InputFile file;
            opened = open_input(fifo, file, with_control ? &control : nullptr);
            if (opened.status == FileReadStatus::ok)
                read = read_input(file, into, sizeof into, got, with_control ? &control : nullptr);
        }
        writer.join();
        ASSERT_EQ(opened.status, FileReadStatus::ok);
        EXPECT_EQ(read.status, FileReadStatus::ok);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(into), size_t(got)), "late bytes");
    }
}

}  // namespace
#endif
