#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "checksum/md4.h"
#include "checksum_reference.h"
#include "match/weak_sum_index.h"
#include "scan_target.h"
#include "temp_files.h"

namespace {

BlockSignature signature_of(const std::vector<uint8_t>& data, uint16_t block_size) {
    BlockSignature signature;
    signature.block_size = block_size;
    for (size_t at = 0; at < data.size(); at += block_size) {
        const uint16_t n = uint16_t(std::min<size_t>(block_size, data.size() - at));
        uint16_t s1, s2;
        signature.weak_hashes.push_back(weak_sum_full(data.data(), int64_t(at), n, s1, s2));
        signature.strong_digests.push_back(md4_digest(data.data() + at, n));
        signature.strong_comparable.push_back(1);
        signature.last_block_size = n;
    }
    signature.block_num = int32_t(signature.weak_hashes.size());
    signature.file_size = int64_t(data.size());
    return signature;
}

// One target file in a folder of its own, whose name carries the process
// id: other checkouts may run these tests at the same time.
struct TempFile {
    test_files::TempDir dir;
    std::filesystem::path path;
    explicit TempFile(const std::vector<uint8_t>& bytes) : path(dir.write("target.bin", bytes)) {}
};

// Reading the target in stretches of any size finds exactly what the scan
// over the whole target in memory finds: windows, sums and matches that
// straddle a stretch's end carry over.
TEST(SlideScanFile, StretchesOfAnySizeGiveTheSameMatches) {
    std::mt19937 random(11);
    size_t total_matches = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const uint16_t block_size = uint16_t(std::vector<int>{1, 3, 64, 1000, 4096}[trial % 5]);
        std::vector<uint8_t> described(size_t(random() % 40000));
        for (auto& b : described) b = uint8_t(trial % 3 == 0 ? random() % 2 : random());
        // The target: the described file cut into pieces, some moved, some
        // repeated, some replaced by noise.
        std::vector<uint8_t> target;
        for (size_t at = 0; at < described.size();) {
            const size_t n = std::min<size_t>(described.size() - at, 1 + random() % 9000);
            switch (random() % 4) {
            case 0: for (size_t i = 0; i < n; ++i) target.push_back(uint8_t(random())); break;
            case 1: target.insert(target.end(), described.begin() + at, described.begin() + at + n); // fall through
            default: target.insert(target.end(), described.begin() + at, described.begin() + at + n);
            }
            at += n;
        }
        BlockSignature signature = signature_of(described, block_size);
        if (trial % 7 == 3) signature.last_block_size = uint16_t(random() % 50);  // a last block never found

        MatchReport in_memory;
        slide_scan(target.data(), target.size(), signature, in_memory);
        total_matches += in_memory.match_count();
        const TempFile file(target);
        for (const uint64_t stretch : {uint64_t(1), uint64_t(7), uint64_t(4096), uint64_t(65536), uint64_t(1) << 22}) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << " stretch " << stretch);
            InputFile input;
            ASSERT_EQ(open_input(file.path, input).status, FileReadStatus::ok);
            MatchReport streamed;
            ASSERT_EQ(slide_scan_file(input, signature, streamed, nullptr, stretch).status, FileReadStatus::ok);
            EXPECT_EQ(streamed.block_indices, in_memory.block_indices);
            EXPECT_EQ(streamed.offsets, in_memory.offsets);
            EXPECT_EQ(streamed.covered_bytes, in_memory.covered_bytes);
        }
    }
    EXPECT_GT(total_matches, 1000u);  // the cases do exercise matching
}

// Every rule in its plainest form: a window per position, a linear walk
// over the blocks from next_block up, weak sum then digest.
MatchReport literal_scan(const std::vector<uint8_t>& target, const BlockSignature& signature) {
    MatchReport report;
    const uint32_t n = uint32_t(signature.block_num);
    uint64_t position = 0;
    uint32_t next_block = 0;
    bool switched = false;
    while (position < target.size()) {
        uint32_t window = signature.block_size;
        if (next_block == n - 1 && !switched) window = signature.last_block_size, switched = true;
        if (position + window > target.size()) break;
        uint16_t s1, s2;
        const uint32_t weak = weak_sum_full(target.data(), int64_t(position), uint16_t(window), s1, s2);
        int64_t found = -1;
        bool have_digest = false;
        BlockDigest digest;
        for (uint32_t k = next_block; k < n && found < 0; ++k) {
            if (signature.weak_hashes[k] != weak || !signature.strong_comparable[k]) continue;
            if (!have_digest) digest = md4_digest(target.data() + position, window), have_digest = true;
            if (digest_equal(signature.strong_digests[k], digest)) found = k;
        }
        if (found < 0) {
            ++position;
            continue;
        }
        report.block_indices.push_back(uint32_t(found));
        report.offsets.push_back(int64_t(position));
        report.covered_bytes += window;
        next_block = uint32_t(found) + 1;
        position += window;
    }
    return report;
}

void expect_scans_agree(const std::vector<uint8_t>& target, const BlockSignature& signature) {
    const MatchReport expected = literal_scan(target, signature);
    MatchReport in_memory;
    slide_scan(target.data(), target.size(), signature, in_memory);
    EXPECT_EQ(in_memory.block_indices, expected.block_indices);
    EXPECT_EQ(in_memory.offsets, expected.offsets);
    EXPECT_EQ(in_memory.covered_bytes, expected.covered_bytes);
    const TempFile file(target);
    for (const uint64_t stretch : {uint64_t(1), uint64_t(63), uint64_t(1000), kDefaultStretch}) {
        SCOPED_TRACE(testing::Message() << "stretch " << stretch);
        InputFile input;
        ASSERT_EQ(open_input(file.path, input).status, FileReadStatus::ok);
        MatchReport streamed;
        ASSERT_EQ(slide_scan_file(input, signature, streamed, nullptr, stretch).status, FileReadStatus::ok);
        EXPECT_EQ(streamed.block_indices, expected.block_indices);
        EXPECT_EQ(streamed.offsets, expected.offsets);
    }
    for (const ThreadedScan& threaded : kThreadedScans) {
        const uint64_t segment = segment_for(threaded, target.size());
        SCOPED_TRACE(testing::Message() << threaded.threads << " threads, segments of " << segment);
        InputFile input;
        ASSERT_EQ(open_input(file.path, input).status, FileReadStatus::ok);
        MatchReport streamed;
        ASSERT_EQ(slide_scan_file(input, signature, streamed, nullptr, threaded.stretch_bytes, threaded.threads,
                                  segment).status,
                  FileReadStatus::ok);
        EXPECT_EQ(streamed.block_indices, expected.block_indices);
        EXPECT_EQ(streamed.offsets, expected.offsets);
    }
}

std::vector<uint8_t> periodic(size_t size, uint32_t period, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> unit(period);
    for (auto& b : unit) b = uint8_t(random());
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = unit[i % period];
    return out;
}

uint32_t weak_of(const std::vector<uint8_t>& data, size_t at, uint16_t size) {
    uint16_t s1, s2;
    return weak_sum_full(data.data(), int64_t(at), size, s1, s2);
}

BlockDigest wrong_digest(uint32_t seed) {
    BlockDigest digest{};
    for (int i = 0; i < 16; ++i) digest.bytes[i] = uint8_t(seed * 31 + uint32_t(i));
    return digest;
}

void add_block(BlockSignature& signature, uint32_t weak, const BlockDigest& digest) {
    signature.weak_hashes.push_back(weak);
    signature.strong_digests.push_back(digest);
    signature.strong_comparable.push_back(1);
    signature.block_num = int32_t(signature.weak_hashes.size());
}

// Zeros and short periods, against blocks that hold the weak sums of the
// target's own windows: with wrong digests every window passes the weak sum
// and none may match; with the right digest placed among wrong ones, the
// matches are exactly the literal scan's.  The repeated windows are the ones
// the scan skips, so a fault in that reasoning shows here.
TEST(SlideScan, RepeatedWindowsGiveTheLiteralResult) {
    struct Target {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t phases = 70;  // windows whose sums go into the signature
    };
    std::vector<Target> targets = {
        {"zeros", std::vector<uint8_t>(12000, 0)},
        {"period 2", periodic(12000, 2, 1)},
        {"period 7", periodic(12000, 7, 2)},
        {"period 64", periodic(12000, 64, 3)},
        {"period 65", periodic(12000, 65, 4)},
        {"period 1000", periodic(12000, 1000, 7), 1005},
        {"period 1025", periodic(12000, 1025, 8), 1030},
    };
    // Zeros broken by single bytes, and periods that change along the way.
    std::vector<uint8_t> broken(12000, 0);
    for (size_t at : {300u, 301u, 5000u, 5100u, 11000u}) broken[at] = 1;
    targets.push_back({"zeros with stray bytes", broken});
    std::vector<uint8_t> mixed = periodic(12000, 7, 5);
    const std::vector<uint8_t> other = periodic(12000, 3, 6);
    std::copy(other.begin() + 3000, other.begin() + 7000, mixed.begin() + 3000);
    targets.push_back({"period 7 then 3 then 7", mixed});

    for (const Target& target : targets) {
        for (const uint16_t size : {uint16_t(0), uint16_t(1), uint16_t(5), uint16_t(64), uint16_t(700)}) {
            SCOPED_TRACE(testing::Message() << target.name << " size " << size);
            const std::vector<uint8_t>& t = target.bytes;
            // Wrong digests for the sums of the first windows (every phase of
            // the period), then the right digests of two windows far on.
            BlockSignature signature;
            signature.block_size = size;
            signature.last_block_size = size;
            for (uint32_t at = 0; at < target.phases; ++at) add_block(signature, weak_of(t, at, size), wrong_digest(at));
            expect_scans_agree(t, signature);
            for (const size_t at : {size_t(8000), size_t(8000) + size + 3}) {
                add_block(signature, weak_of(t, at, size), md4_digest(t.data() + at, size));
                for (uint32_t k = 0; k < 5; ++k) add_block(signature, weak_of(t, at + k, size), wrong_digest(k));
            }
            signature.last_block_size = uint16_t(size / 2);
            expect_scans_agree(t, signature);
        }
    }
}

// The weak sum's inverse under the index's multiplier (see weak_sum_index.h).
uint32_t unmix(uint32_t key) {
    const uint32_t m = 0x9e3779b1u;
    uint32_t inverse = m;
    for (int i = 0; i < 5; ++i) inverse *= 2 - m * inverse;
    return key * inverse;
}

// A signature that saturates both filters for the weak sum of a zero window
// without holding that sum: 4095 sums whose keys share its top bits fill
// its filter word, and one more sets its bit in the second table.  Every
// zero window then reaches the lookup, and the result stays the literal one.
TEST(SlideScan, SaturatedFiltersGiveTheLiteralResult) {
    const uint16_t size = 512;
    const std::vector<uint8_t> zeros(30000, 0);
    const uint32_t zero_sum = weak_of(zeros, 0, size);
    const uint32_t key = zero_sum * 0x9e3779b1u;
    BlockSignature signature;
    signature.block_size = size;
    signature.last_block_size = size;
    for (uint32_t low = 0; signature.weak_hashes.size() < 4095; ++low)
        if (((key & 0xfff00000u) | low) != key) add_block(signature, unmix((key & 0xfff00000u) | low), wrong_digest(low));
    // weak_hash_third(w) = (w ^ w >> 13) * 0xc2b2ae35: pick the product, undo both steps.
    const uint32_t third = weak_hash_third(zero_sum);
    uint32_t c_inverse = 0xc2b2ae35u;
    for (int i = 0; i < 5; ++i) c_inverse *= 2 - 0xc2b2ae35u * c_inverse;
    const uint32_t x = (third ^ 1u) * c_inverse;
    add_block(signature, x ^ (x >> 13) ^ (x >> 26), wrong_digest(9999));
    const WeakSumIndex index = build_weak_sum_index(signature);
    ASSERT_TRUE(index_filter_passes(index, zero_sum));
    ASSERT_TRUE(index_second_filter_passes(index, zero_sum));
    ASSERT_EQ(index_find_sum(index, zero_sum), nullptr);
    expect_scans_agree(zeros, signature);
    // And once the zero sum is there too, with its right digest, the zero
    // windows match one after another.
    add_block(signature, zero_sum, md4_digest(zeros.data(), size));
    add_block(signature, zero_sum, wrong_digest(1));
    add_block(signature, zero_sum, md4_digest(zeros.data(), size));
    expect_scans_agree(zeros, signature);
}

// A control that says stop at its `stop_at`-th question, and records the
// progress it is told.
struct Recorder {
    uint64_t asked = 0;
    uint64_t stop_at = 0;  // 0: never
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    RunControl control() {
        RunControl c;
        c.keep_going = [](void* self, bool) {
            Recorder& r = *static_cast<Recorder*>(self);
            return ++r.asked != r.stop_at;
        };
        c.progress = [](void* self, uint64_t done, uint64_t total) {
            static_cast<Recorder*>(self)->progress.emplace_back(done, total);
        };
        c.context = this;
        return c;
    }
};

// The scan asks its control as it goes, stops at the first no with an empty
// report, and tells the progress after each stretch up to the whole file;
// with workers too (segments of a quarter MiB here), the calling thread
// alone asking; in either order.
class AsksTheControl : public testing::TestWithParam<std::tuple<unsigned, ScanOrder>> {};
INSTANTIATE_TEST_SUITE_P(Threads, AsksTheControl,
                         testing::Combine(testing::Values(1u, 3u, 8u),
                                          testing::Values(ScanOrder::increasing, ScanOrder::any)));

TEST_P(AsksTheControl, AndStopsWithNothing) {
    const auto [threads, order] = GetParam();
    const uint64_t segment = 1 << 18;
    std::vector<uint8_t> target(3 << 20);
    std::mt19937 random(3);
    for (auto& b : target) b = uint8_t(random());
    std::fill(target.begin() + (1 << 20), target.begin() + (2 << 20), 0);
    BlockSignature signature = signature_of(target, 1024);
    const TempFile file(target);
    MatchReport plain;
    {
        InputFile input;
        ASSERT_EQ(open_input(file.path, input).status, FileReadStatus::ok);
        ASSERT_EQ(scan_file(order, input, signature, plain, nullptr, 1 << 18).status, FileReadStatus::ok);
        ASSERT_GT(plain.match_count(), 100u);
    }
    Recorder listening;
    RunControl control = listening.control();
    InputFile input;
    ASSERT_EQ(open_input(file.path, input).status, FileReadStatus::ok);
    MatchReport report;
    ASSERT_EQ(scan_file(order, input, signature, report, &control, 1 << 18, threads, segment).status, FileReadStatus::ok);
    EXPECT_EQ(report.block_indices, plain.block_indices);
    EXPECT_EQ(report.offsets, plain.offsets);
    EXPECT_GE(listening.asked, 12u);  // at least once after every read
    ASSERT_FALSE(listening.progress.empty());
    // In any order the last window waits for the read that finds the end
    // (a window is taken short of the end only with the byte after it), so
    // the whole file may be told twice.
    for (size_t i = 1; i < listening.progress.size(); ++i) {
        if (order == ScanOrder::increasing) EXPECT_GT(listening.progress[i].first, listening.progress[i - 1].first);
        else EXPECT_GE(listening.progress[i].first, listening.progress[i - 1].first);
    }
    EXPECT_EQ(listening.progress.back(), std::make_pair(uint64_t(target.size()), uint64_t(target.size())));

    // With workers, how often the scan asks while it waits depends on
    // timing; it asks at least once after each of its twelve reads.
    const std::vector<uint64_t> stops = threads == 1 ? std::vector<uint64_t>{1, 2, listening.asked / 2, listening.asked}
                                                     : std::vector<uint64_t>{1, 2, 7, 12};
    for (const uint64_t stop_at : stops) {
        SCOPED_TRACE(stop_at);
        Recorder stopping;
        stopping.stop_at = stop_at;
        RunControl stop_control = stopping.control();
        InputFile again;
        ASSERT_EQ(open_input(file.path, again).status, FileReadStatus::ok);
        MatchReport stopped;
        EXPECT_EQ(scan_file(order, again, signature, stopped, &stop_control, 1 << 18, threads, segment).status,
                  FileReadStatus::interrupted);
        EXPECT_EQ(stopped.match_count(), 0u);
        EXPECT_EQ(stopped.covered_bytes, 0);
        EXPECT_EQ(stopping.asked, stop_at);  // not asked again once told to stop
    }
}

// Where every window costs a digest (a signature listing the weak sum of
// each of the first 2000 windows of this very target, with wrong digests),
// the questions come between digests, not only between reads: 8 MiB digested
// in one stretch, one run of windows, is asked about many times.
TEST_P(AsksTheControl, BetweenDigestsToo) {
    std::vector<uint8_t> target(1 << 18);
    std::mt19937 random(4);
    for (auto& b : target) b = uint8_t(random());
    BlockSignature signature;
    signature.block_size = 4096;
    signature.last_block_size = 4096;
    for (uint32_t at = 0; at < 2000; ++at) add_block(signature, weak_of(target, at, 4096), wrong_digest(at));
    const TempFile file(target);
    Recorder listening;
    RunControl control = listening.control();
    InputFile input;
    ASSERT_EQ(open_input(file.path, input).status, FileReadStatus::ok);
    MatchReport report;
    const auto [threads, order] = GetParam();
    ASSERT_EQ(scan_file(order, input, signature, report, &control, kDefaultStretch, threads).status,
              FileReadStatus::ok);
    EXPECT_EQ(report.match_count(), 0u);
    EXPECT_GE(listening.asked, 16u);
}

// Workers' sums are used: with eight threads the calling thread sums far
// fewer windows itself than the target has positions, as it does with one
// (a segment whose sums a worker has not finished is summed here, so some
// are always).  A segment that held a byte too few for the last window's
// roll would leave every run to the calling thread, the report unchanged.
class WorkersShareTheSums : public testing::TestWithParam<ScanOrder> {};
INSTANTIATE_TEST_SUITE_P(Order, WorkersShareTheSums, testing::Values(ScanOrder::increasing, ScanOrder::any));

TEST_P(WorkersShareTheSums, TheCallingThreadSumsLittle) {
    const ScanOrder order = GetParam();
    std::vector<uint8_t> target(8 << 20), described(1 << 16);
    std::mt19937 random(31);
    for (auto& b : target) b = uint8_t(random());
    for (auto& b : described) b = uint8_t(random());
    // Blocks of another file, and a last block of its own size (in any
    // order, a second kind of window at every position).
    const BlockSignature signature = signature_of(std::vector<uint8_t>(described.begin(), described.end() - 24), 1024);
    const TempFile file(target);
    const uint64_t positions = target.size() - 1024 + 1;
    for (const unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        InputFile input;
        ASSERT_EQ(open_input(file.path, input).status, FileReadStatus::ok);
        MatchReport report;
        const uint64_t before = scan_positions_summed_here();
        ASSERT_EQ(scan_file(order, input, signature, report, nullptr, kDefaultStretch, threads, 1 << 16).status,
                  FileReadStatus::ok);
        EXPECT_EQ(report.match_count(), 0u);
        // Both kinds count in any order: a position at most twice.
        const uint64_t summed = (scan_positions_summed_here() - before) / (order == ScanOrder::any ? 2 : 1);
        if (threads == 1) EXPECT_GE(summed, positions - 1);
        else EXPECT_LT(summed, positions / 2) << summed << " of " << positions << " positions summed here";
    }
}

// The size a regular file states is a hint: a file that grew or shrank after
// it was opened is scanned as far as it reads, and so is a procfs file,
// which states a size of 0.
TEST(SlideScanFile, ReadsToTheEndWhateverTheStatedSize) {
    std::vector<uint8_t> described(50000);
    std::mt19937 random(8);
    for (auto& b : described) b = uint8_t(random());
    const BlockSignature signature = signature_of(described, 1000);
    for (const size_t first_part : {size_t(0), size_t(1), size_t(20000), size_t(50000)}) {
        for (const unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(testing::Message() << first_part << " bytes at first, " << threads << " threads");
            // Opened while it held first_part bytes, grown to all of them.
            const TempFile file(std::vector<uint8_t>(described.begin(), described.begin() + first_part));
            InputFile input;
            ASSERT_EQ(open_input(file.path, input).status, FileReadStatus::ok);
            std::FILE* f = std::fopen(file.path.string().c_str(), "ab");
            std::fwrite(described.data() + first_part, 1, described.size() - first_part, f);
            std::fclose(f);
            MatchReport grown;
            ASSERT_EQ(slide_scan_file(input, signature, grown, nullptr, 4096, threads, 3000).status, FileReadStatus::ok);
            EXPECT_EQ(grown.match_count(), 50u);
            // Opened whole, cut to first_part bytes before the scan.
            InputFile cut;
            ASSERT_EQ(open_input(file.path, cut).status, FileReadStatus::ok);
            std::filesystem::resize_file(file.path, first_part);
            MatchReport shrunk;
            ASSERT_EQ(slide_scan_file(cut, signature, shrunk, nullptr, 4096, threads, 3000).status, FileReadStatus::ok);
            EXPECT_EQ(shrunk.match_count(), first_part / 1000);
        }
    }
#if defined(__linux__)
    std::vector<uint8_t> version;
    if (std::FILE* f = std::fopen("/proc/version", "rb")) {
        for (int c; (c = std::fgetc(f)) != EOF;) version.push_back(uint8_t(c));
        std::fclose(f);
    }
    if (version.size() >= 8) {
        const BlockSignature proc = signature_of(version, 8);
        InputFile input;
        ASSERT_EQ(open_input("/proc/version", input).status, FileReadStatus::ok);
        ASSERT_TRUE(input.regular);
        MatchReport report;
        ASSERT_EQ(slide_scan_file(input, proc, report).status, FileReadStatus::ok);
        EXPECT_EQ(report.match_count(), size_t(proc.block_num));
    }
#endif
}

// Where a run of repeats meets what the scan did not examine: the windows
// jumped over after a match, the window tried at the last block's size, the
// first window past the run's end.  Each fixture has one window there that
// must match, and repeats an unexamined window or ends the run.
TEST(SlideScan, RepeatsReachNoWindowThatWasNotExamined) {
    struct Case {
        const char* name;
        uint16_t last_size;
        size_t b_at;      // where the window of block 8 stands
        bool one_more;    // a block 9 that never matches, so that 8 is not the last
    };
    // Two stretches of period 7 with different units, then noise.  The
    // first sets up period 7 through failed blocks of all its phases; the
    // window across the seam matches (block 7), and the scan jumps into
    // the second stretch, whose windows repeat ones it jumped over.
    const Case cases[] = {
        {"after a jump", 16, 209, true},
        {"after a jump to the last block", 16, 209, false},
        {"after the last block's own window", 5, 213, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> target = periodic(200, 7, 21);
        const std::vector<uint8_t> second = periodic(200, 7, 22);
        target.insert(target.end(), second.begin(), second.end());
        std::mt19937 random(23);
        for (int i = 0; i < 200; ++i) target.push_back(uint8_t(random()));
        const uint16_t size = 16;
        BlockSignature signature;
        signature.block_size = size;
        signature.last_block_size = c.last_size;
        for (uint32_t at = 0; at < 7; ++at) add_block(signature, weak_of(target, at, size), wrong_digest(at));
        add_block(signature, weak_of(target, 190, size), md4_digest(target.data() + 190, size));
        add_block(signature, weak_of(target, c.b_at, size), md4_digest(target.data() + c.b_at, size));
        if (c.one_more) add_block(signature, 12345, wrong_digest(99));
        const MatchReport expected = literal_scan(target, signature);
        ASSERT_EQ(expected.offsets, (std::vector<int64_t>{190, int64_t(c.b_at)}));
        expect_scans_agree(target, signature);
    }
    // Zeros, then noise: the zero windows fail against a wrong digest, and
    // the first window past them, all zeros but its last byte, matches.
    std::vector<uint8_t> target(5000, 0);
    std::mt19937 random(24);
    for (int i = 0; i < 500; ++i) target.push_back(uint8_t(random() | 1));
    BlockSignature signature;
    signature.block_size = 64;
    signature.last_block_size = 64;
    add_block(signature, weak_of(target, 0, 64), wrong_digest(0));
    add_block(signature, weak_of(target, 5000 - 63, 64), md4_digest(target.data() + 5000 - 63, 64));
    add_block(signature, weak_of(target, 5100, 64), md4_digest(target.data() + 5100, 64));
    ASSERT_EQ(literal_scan(target, signature).offsets, (std::vector<int64_t>{5000 - 63, 5100}));
    expect_scans_agree(target, signature);
}

}  // namespace
