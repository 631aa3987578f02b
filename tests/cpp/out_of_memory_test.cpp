// Running out of memory at any allocation of a run: the run reports
// out_of_memory (never a file error, never a partial result) and gives back
// everything it took.  This program replaces the global operator new, so
// it is built on its own, apart from the core tests.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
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
// `fail_at` (from 0) fails, as does any that would take the bytes live past
// `byte_budget`.  `live` is allocations minus releases, counted at all
// times, so that a run's balance shows a leak; `live_bytes` their sizes,
// and `peak_bytes` the most they came to since it was last reset.
struct AllocationCounter {
    bool counting = false;
    long long made = 0;
    long long fail_at = -1;
    long long failed = 0;
    long long live = 0;
    uint64_t live_bytes = 0;
    uint64_t peak_bytes = 0;
    uint64_t byte_budget = UINT64_MAX;
} counter;

// Each block starts with its size, 16 bytes ahead of what the caller gets,
// so that malloc's alignment is kept.
constexpr std::size_t kSizeRoom = 16;

void* allocate(std::size_t size) {
    if (counter.counting) {
        if (counter.made++ == counter.fail_at || size > counter.byte_budget - counter.live_bytes) {
            ++counter.failed;
            return nullptr;
        }
    }
    void* p = std::malloc(size + kSizeRoom);
    if (p == nullptr) return nullptr;
    ++counter.live;
    counter.live_bytes += size;
    counter.peak_bytes = std::max(counter.peak_bytes, counter.live_bytes);
    *static_cast<std::size_t*>(p) = size;
    return static_cast<char*>(p) + kSizeRoom;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - kSizeRoom;
    --counter.live;
    counter.live_bytes -= *static_cast<std::size_t*>(block);
    std::free(block);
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
    explicit Counting(long long fail_at, uint64_t byte_budget = UINT64_MAX) {
        counter.made = 0;
        counter.failed = 0;
        counter.fail_at = fail_at;
        counter.byte_budget = byte_budget == UINT64_MAX ? UINT64_MAX : counter.live_bytes + byte_budget;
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

// The memory a signature takes while it is read, against the text it
// holds: a blank line is a value, so a block may cost two bytes of text, and
// then it takes its weak sum and a bit; a real block's digest took 32 bytes
// of text.  At no moment do the reader's allocations come to more than 4
// bytes per byte of the whole text, beside its fixed buffers (a chunk of the
// input, zlib's window and state).  Text of unknown size arrives through the
// streaming reader, as from a pipe.
TEST(SignatureMemory, AtMostFourBytesPerByteOfText) {
    const uint64_t n = uint64_t(1) << 20;
    const std::string head = "# BlockSize\n4096\n# LastBlockSize\n4096\n# BlockNum\n" + std::to_string(n) +
                             "\n# FileSize\n" + std::to_string(n * 4096) + "\n# WeakHash\n";
    const std::string blank = head + std::string(n, '\n') + "# StrongHash\n" + std::string(n, '\n');
    std::string crlf = head;
    for (uint64_t k = 0; k <= 2 * n; ++k) crlf += k == n ? "# StrongHash\r\n" : "\r\n";
    std::string upper = head + std::string(n, '\n') + "# StrongHash\n";
    for (uint64_t k = 0; k < n; ++k) upper += "0123456789ABCDEF0123456789ABCDEF\n";
    std::string real = head;
    std::mt19937 random(11);
    for (uint64_t k = 0; k < n; ++k) real += std::to_string(random() % 10) + "\n";
    real += "# StrongHash\n";
    for (uint64_t k = 0; k < n; ++k) {
        char hex[33];
        BlockDigest digest;
        for (uint8_t& byte : digest.bytes) byte = uint8_t(random());
        digest_to_hex(digest, hex);
        real += std::string(hex) + "\n";
    }
    struct Case {
        const char* name;
        const std::string& text;
        bool compressed;
        bool size_known;
    };
    const Case cases[] = {
        {"blank lines", blank, false, true},
        {"blank lines, size unknown", blank, false, false},
        {"blank lines in gzip form", blank, true, true},
        {"blank CR LF lines", crlf, false, true},
        {"blank CR LF lines, size unknown", crlf, false, false},
        {"uppercase digests", upper, false, true},
        {"real digests, one-digit weak sums", real, false, true},
        {"real digests, size unknown", real, false, false},
    };
    const test_files::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.compressed ? gzip(c.text) : c.text;
        const std::filesystem::path path = dir.write("signature", bytes);
        const uint64_t live_before = counter.live_bytes;
        counter.peak_bytes = counter.live_bytes;
        {
            BlockSignature signature;
            if (c.size_known) {
                ASSERT_EQ(read_block_signature(path, signature).status, SignatureReadStatus::ok);
            } else {
                SignatureParser parser;
                for (size_t at = 0; at < bytes.size(); at += size_t(kInputChunk)) {
                    const size_t step = std::min(bytes.size() - at, size_t(kInputChunk));
                    ASSERT_TRUE(signature_parser_feed(parser, reinterpret_cast<const uint8_t*>(bytes.data()) + at, step));
                }
                ASSERT_TRUE(signature_parser_finish(parser));
                signature = std::move(parser.signature);
            }
            ASSERT_EQ(signature.strong_count, n);
        }
        const uint64_t fixed = uint64_t(256) << 10;
        const uint64_t peak = counter.peak_bytes - live_before;
        EXPECT_LE(peak, 4 * c.text.size() + fixed)
            << double(peak) / double(c.text.size()) << " bytes per byte of text";
        EXPECT_EQ(counter.live_bytes, live_before);
    }
}

// Memory running out while a signature is read is reported with the blocks
// read so far, whatever the source: a file that claims two billion blocks
// and goes on with blank lines, as text or in gzip form, read alone or by a
// whole run.  Everything read is given back.
TEST(SignatureMemory, RunningOutSaysHowManyBlocksWereRead) {
    const test_files::TempDir dir;
    const std::string text = "# BlockNum\n2147483647\n# WeakHash\n" + std::string(size_t(32) << 20, '\n');
    const uint64_t budget = uint64_t(16) << 20;
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "gzip" : "text");
        const std::filesystem::path path = dir.write("claims", compressed ? gzip(text) : text);
        const long long live_before = counter.live;
        {
            BlockSignature signature;
            SignatureReadResult read;
            {
                const Counting counting(-1, budget);
                read = read_block_signature(path, signature);
            }
            EXPECT_EQ(read.status, SignatureReadStatus::file_error);
            EXPECT_EQ(read.file.status, FileReadStatus::out_of_memory);
            // The weak sums alone took the budget, a byte each as they are read.
            EXPECT_GE(read.blocks_read, uint64_t(1) << 16);
            EXPECT_LE(read.blocks_read, budget);
            EXPECT_EQ(signature.weak_hashes.capacity(), 0u);

            WsyncOutcome outcome;
            {
                const Counting counting(-1, budget);
                wsync_run(WsyncInput(path), WsyncInput(path), WsyncOptions{}, nullptr, outcome);
            }
            EXPECT_EQ(outcome.status, WsyncStatus::out_of_memory);
            EXPECT_EQ(outcome.failed_path, WsyncPath::signature);
            EXPECT_EQ(outcome.signature_blocks_read, read.blocks_read);
        }
        EXPECT_EQ(counter.live, live_before) << "allocations not given back";
    }
}

}  // namespace
