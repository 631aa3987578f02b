// Running out of memory at any allocation of a run: the run reports
// out_of_memory (never a file error, never a partial result) and gives back
// everything it took.  This program replaces the global operator new, so
// it is built on its own, apart from the core tests.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "match/wsync_run.h"
#include "signature/reader.h"
#include "scan_oracle.h"
#include "temp_files.h"

// The replaced operators below hand out malloc's blocks and give them back
// to free; GCC, seeing both ends inlined, takes that for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// While `counting`: every allocation is counted, and the one numbered
// `fail_at` (from 0) fails.  `live` is allocations minus releases, counted
// at all times, so that a run's balance shows a leak.
struct AllocationCounter {
    bool counting = false;
    long long made = 0;
    long long fail_at = -1;
    long long failed = 0;
    long long live = 0;
} counter;

void* allocate(std::size_t size) {
    if (counter.counting) {
        if (counter.made++ == counter.fail_at) {
            ++counter.failed;
            return nullptr;
        }
    }
    void* p = std::malloc(size ? size : 1);
    if (p != nullptr) ++counter.live;
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    --counter.live;
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) {
    void* p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

struct Counting {
    explicit Counting(long long fail_at) {
        counter.made = 0;
        counter.failed = 0;
        counter.fail_at = fail_at;
        counter.counting = true;
    }
    ~Counting() { counter.counting = false; }
};

// `text` as one gzip member (zlib's memory is its own here: not counted).
std::string gzip(const std::string& text) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, uLong(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
}

// A small run that still takes every step: a signature of some blocks read
// from its file, as text or gzip-compressed (zlib's state and window come
// from the same allocator), a target read and scanned, matches reported; on
// one thread and with workers, whose slots and threads the calling thread
// makes; in either order.
class OutOfMemory : public testing::TestWithParam<std::tuple<unsigned, ScanOrder, bool>> {};
INSTANTIATE_TEST_SUITE_P(Threads, OutOfMemory,
                         testing::Combine(testing::Values(1u, 4u),
                                          testing::Values(ScanOrder::increasing, ScanOrder::any),
                                          testing::Bool()));

TEST_P(OutOfMemory, EveryFailingAllocationGivesOutOfMemoryAndNoLeak) {
    WsyncOptions options;
    options.threads = std::get<0>(GetParam());
    options.workers_from_start = true;  // a target this small would be scanned without them
    options.order = std::get<1>(GetParam());
    const test_files::TempDir dir;
    std::mt19937 random(3);
    std::vector<uint8_t> described(3000);
    for (auto& b : described) b = uint8_t(random());
    const BlockSignature signature = signature_of_described(described, 64);
    std::vector<uint8_t> target(200, 'x');
    target.insert(target.end(), described.begin(), described.end());
    const std::string text = signature_text(signature);
    const WsyncInput signature_path(dir.write("signature", std::get<2>(GetParam()) ? gzip(text) : text));
    const WsyncInput target_path(dir.write("target", target));

    long long allocations = 0;
    {
        WsyncOutcome outcome;
        const Counting counting(-1);
        wsync_run(signature_path, target_path, options, nullptr, outcome);
        allocations = counter.made;
        ASSERT_EQ(outcome.status, WsyncStatus::ok);
        ASSERT_EQ(outcome.report.match_count(), size_t(signature.block_num));
    }
    ASSERT_GT(allocations, 3);
    std::printf("a whole run makes %lld allocations\n", allocations);

    for (long long n = 0; n < allocations; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << allocations << " fails");
        const long long live_before = counter.live;
        {
            WsyncOutcome outcome;
            {
                const Counting counting(n);
                wsync_run(signature_path, target_path, options, nullptr, outcome);
            }
            EXPECT_EQ(counter.failed, 1);
            EXPECT_EQ(outcome.status, WsyncStatus::out_of_memory);
            EXPECT_EQ(outcome.report.match_count(), 0u);
            EXPECT_EQ(outcome.report.covered_bytes, 0);
        }
        EXPECT_EQ(counter.live, live_before) << "allocations not given back";
    }
}

// A gzip stream that inflates to 32 MiB of blank lines takes no more
// allocations to read than one of 100 KiB (a few of the inflater's output
// buffers): its window and buffers are sized once, and the text holds only
// what its values spell.
TEST(GzipSignatureMemory, ABombTakesNoMoreAllocationsThanAFewLines) {
    const test_files::TempDir dir;
    const auto small = dir.write("small.gz", gzip("# BlockNum\n0\n# BlockSize\n" + std::string(size_t(100) << 10, '\n')));
    const auto bomb = dir.write("bomb.gz", gzip("# BlockNum\n0\n# BlockSize\n" + std::string(size_t(32) << 20, '\n')));
    long long made[2] = {0, 0};
    const std::filesystem::path* paths[2] = {&small, &bomb};
    for (int i = 0; i < 2; ++i) {
        const long long live_before = counter.live;
        {
            BlockSignature signature;
            const Counting counting(-1);
            ASSERT_EQ(read_block_signature(*paths[i], signature).status, SignatureReadStatus::ok);
            made[i] = counter.made;
        }
        EXPECT_EQ(counter.live, live_before);
    }
    EXPECT_GT(made[0], 2);
    EXPECT_EQ(made[1], made[0]);
}

}  // namespace
