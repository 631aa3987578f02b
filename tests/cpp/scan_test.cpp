#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "checksum/md4.h"
#include "checksum_reference.h"
#include "match/weak_sum_index.h"
#include "scan_cases.h"
#include "scan_oracle.h"
#include "scan_target.h"
#include "temp_files.h"

namespace {

using scan_cases::add_block;
using scan_cases::periodic;
using scan_cases::Recorder;
using scan_cases::wrong_digest;
using TempFile = scan_cases::TargetFile;

uint32_t weak_of(const std::vector<uint8_t>& data, size_t at, uint16_t size) { return scan_cases::weak_of(data, at, size); }

// The increasing order's oracle, and every scan checked against it in
// stretches of 1, 63, 1000 bytes and the default, and with workers.
MatchReport literal_scan(const std::vector<uint8_t>& target, const BlockSignature& signature) {
    return scan_cases::oracle_scan(ScanOrder::increasing, target, signature);
}

void expect_scans_agree(ScanOrder order, const std::vector<uint8_t>& target, const BlockSignature& signature) {
    const test_files::TempDir dir;
    const uint64_t stretches[] = {1, 63, 1000, kDefaultStretch};
    scan_cases::expect_scans_give_the_oracle(order, target, signature, dir, stretches, std::size(stretches));
}

void expect_scans_agree(const std::vector<uint8_t>& target, const BlockSignature& signature) {
    expect_scans_agree(ScanOrder::increasing, target, signature);
}

// Reading the target in stretches of any size finds exactly what the scan
// over the whole target in memory finds: windows, sums and matches that
// straddle a stretch's end carry over; in either order.
class ScanFile : public testing::TestWithParam<ScanOrder> {};
PELLORIN_IN_EACH_ORDER(ScanFile);

TEST_P(ScanFile, StretchesOfAnySizeGiveTheSameMatches) {
    const ScanOrder order = GetParam();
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
        BlockSignature signature = signature_of_described(described, block_size);
        if (trial % 7 == 3) signature.last_block_size = uint16_t(random() % 50);  // a last block never found

        MatchReport in_memory;
        scan_in_memory(order, target.data(), target.size(), signature, in_memory);
        total_matches += in_memory.match_count();
        const TempFile file(target);
        for (const uint64_t stretch : {uint64_t(1), uint64_t(7), uint64_t(4096), uint64_t(65536), uint64_t(1) << 22}) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << " stretch " << stretch);
            InputFile input;
            ASSERT_EQ(open_input(file.path, input).status, FileReadStatus::ok);
            MatchReport streamed;
            ASSERT_EQ(scan_file(order, input, signature, streamed, nullptr, stretch).status, FileReadStatus::ok);
            EXPECT_EQ(streamed.block_indices, in_memory.block_indices);
            EXPECT_EQ(streamed.offsets, in_memory.offsets);
            EXPECT_EQ(streamed.covered_bytes, in_memory.covered_bytes);
        }
    }
    EXPECT_GT(total_matches, 1000u);  // the cases do exercise matching
}

// The weak sum's inverse under the index's multiplier (see weak_sum_index.h).
uint32_t unmix(uint32_t key) {
    const uint32_t m = 0x9e3779b1u;
    uint32_t inverse = m;
    for (int i = 0; i < 5; ++i) inverse *= 2 - m * inverse;
    return key * inverse;
}

// A signature that saturates both filters for the weak sum of a zero window
// without holding that sum: 4095 sums whose keys share its top 20 bits fill
// its filter word (their low 12 bits run through every byte's selector),
// and one more sets its bit in the second table.  Every
// zero window then reaches the lookup, and the result stays the literal one,
// in either order.
class SaturatedFilters : public testing::TestWithParam<ScanOrder> {};
PELLORIN_IN_EACH_ORDER(SaturatedFilters);

TEST_P(SaturatedFilters, GiveTheOraclesResult) {
    const ScanOrder order = GetParam();
    const uint16_t size = 512;
    const std::vector<uint8_t> zeros(30000, 0);
    const uint32_t zero_sum = weak_of(zeros, 0, size);
    const uint32_t key = zero_sum * 0x9e3779b1u;
    BlockSignature signature;
    signature.block_size = size;
    signature.last_block_size = size;
    for (uint32_t low = 0; signature.weak_hashes.size() < 4095; ++low)
        if (((key & 0xfffff000u) | low) != key) add_block(signature, unmix((key & 0xfffff000u) | low), wrong_digest(low));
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
    expect_scans_agree(order, zeros, signature);
    // And once the zero sum is there too, with its right digest, the zero
    // windows match one after another.
    add_block(signature, zero_sum, md4_digest(zeros.data(), size));
    add_block(signature, zero_sum, wrong_digest(1));
    add_block(signature, zero_sum, md4_digest(zeros.data(), size));
    expect_scans_agree(order, zeros, signature);
}

// A stop at each of the `stops`-th questions ends the scan with
// `interrupted` and an empty report, the control not asked again once told.
void expect_stops_end_with_nothing(ScanOrder order, const std::filesystem::path& path,
                                   const BlockSignature& signature, unsigned threads, uint64_t segment,
                                   const std::vector<uint64_t>& stops) {
    for (const uint64_t stop_at : stops) {
        SCOPED_TRACE(stop_at);
        Recorder stopping;
        stopping.stop_at = stop_at;
        RunControl stop_control = stopping.control();
        InputFile again;
        ASSERT_EQ(open_input(path, again).status, FileReadStatus::ok);
        MatchReport stopped;
        EXPECT_EQ(scan_file(order, again, signature, stopped, &stop_control, 1 << 18, threads, segment).status,
                  FileReadStatus::interrupted);
        EXPECT_EQ(stopped.match_count(), 0u);
        EXPECT_EQ(stopped.covered_bytes, 0);
        EXPECT_EQ(stopping.asked, stop_at);
    }
}

// The scan asks its control as it goes, stops at the first no with an empty
// report, and tells the progress after each stretch up to the whole file;
// with workers too (segments of a quarter MiB here), the calling thread
// alone asking; in either order.
class AsksTheControl : public testing::TestWithParam<std::tuple<unsigned, ScanOrder>> {};
INSTANTIATE_TEST_SUITE_P(Threads, AsksTheControl,
                         testing::Combine(testing::Values(1u, 2u, 3u, 8u), testing::ValuesIn(scan_cases::kOrders)),
                         [](const testing::TestParamInfo<std::tuple<unsigned, ScanOrder>>& info) {
                             return std::to_string(std::get<0>(info.param)) + "_threads_" +
                                    (std::get<1>(info.param) == ScanOrder::any ? "any" : "increasing");
                         });

TEST_P(AsksTheControl, AndStopsWithNothing) {
    const auto [threads, order] = GetParam();
    const uint64_t segment = 1 << 18;
    std::vector<uint8_t> target(3 << 20);
    std::mt19937 random(3);
    for (auto& b : target) b = uint8_t(random());
    std::fill(target.begin() + (1 << 20), target.begin() + (2 << 20), 0);
    BlockSignature signature = signature_of_described(target, 1024);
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
    expect_stops_end_with_nothing(order, file.path, signature, threads, segment, stops);
}

// Where every window costs a digest (a signature listing the weak sum of
// each of the first 2000 windows of this very target, with wrong digests),
// the questions come between digests, not only between reads: 8 MiB digested
// in one stretch, one run of windows, is asked about many times.  Workers
// never ask (the calling thread asks while it waits for them), and the
// windows they found to be no block the calling thread passes by: the
// questions are counted against the digests it made itself, at least one
// for every 125 of them (half a megabyte).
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
    const uint64_t before = scan_windows_digested(), by_workers = scan_windows_digested_by_workers();
    ASSERT_EQ(scan_file(order, input, signature, report, &control, kDefaultStretch, threads).status,
              FileReadStatus::ok);
    const uint64_t here = (scan_windows_digested() - before) - (scan_windows_digested_by_workers() - by_workers);
    EXPECT_EQ(report.match_count(), 0u);
    if (threads == 1) {
        EXPECT_GE(here, 2000u);
    }
    EXPECT_GE(listening.asked, (here + 124) / 125);
}

// The control is asked as the scan goes, between digests too (a signature
// that makes every window of one stretch cost a digest), the progress is
// told up to the whole file, and a stop at any question ends the scan with
// an empty report, the control not asked again; with workers too, in
// segments of a quarter MiB, while (in any order) the last block's window is
// wanted.
TEST_P(AsksTheControl, WhileTheLastBlocksWindowIsWanted) {
    const auto [threads, order] = GetParam();
    const uint64_t segment = 1 << 18;
    const test_files::TempDir dir;
    std::vector<uint8_t> described(1 << 20);
    std::mt19937 random(3);
    for (auto& b : described) b = uint8_t(random());
    // The first half's blocks are missing from the target.
    std::vector<uint8_t> target = described;
    std::reverse(target.begin(), target.begin() + (1 << 19));
    const BlockSignature described_blocks = signature_of_described(described, 4096);
    BlockSignature signature;
    signature.block_size = described_blocks.block_size;
    signature.file_size = described_blocks.file_size;
    signature.any_header = true;
    // Ahead of them, blocks that make every window of the first 2000
    // positions pass its weak sum and cost a digest.
    for (uint32_t at = 2000; at-- > 0;)
        add_block(signature, textbook_adler32(target.data() + 3 + at, 4096), wrong_digest(at));
    for (size_t k = 0; k + 1 < described_blocks.weak_hashes.size(); ++k)
        add_block(signature, described_blocks.weak_hashes[k], block_digest(described_blocks, k));
    // A last block of its own size, standing at the end of the target.
    signature.last_block_size = 1000;
    add_block(signature, textbook_adler32(described.data() + described.size() - 1000, 1000),
              md4_digest(described.data() + described.size() - 1000, 1000));
    const std::filesystem::path file = dir.write("target", target);
    // (The oracle sums every window from scratch: too slow here.)
    MatchReport plain;
    scan_in_memory(order, target.data(), target.size(), signature, plain);
    ASSERT_GT(plain.match_count(), 100u);

    Recorder listening;
    RunControl control = listening.control();
    InputFile input;
    ASSERT_EQ(open_input(file, input).status, FileReadStatus::ok);
    MatchReport report;
    const uint64_t before = scan_windows_digested(), by_workers = scan_windows_digested_by_workers();
    ASSERT_EQ(scan_file(order, input, signature, report, &control, 1 << 18, threads, segment).status,
              FileReadStatus::ok);
    const uint64_t here = (scan_windows_digested() - before) - (scan_windows_digested_by_workers() - by_workers);
    EXPECT_TRUE(same_report(report, plain));
    // 8 MiB of digests in the first stretch alone, where the calling thread
    // makes them (with one thread it does): a question at least every 125
    // of them, as above; and one after each of the four reads.
    if (threads == 1) {
        EXPECT_GE(here, 2000u);
    }
    EXPECT_GE(listening.asked, std::max<uint64_t>(4, (here + 124) / 125));
    ASSERT_FALSE(listening.progress.empty());
    for (size_t i = 1; i < listening.progress.size(); ++i)
        EXPECT_GE(listening.progress[i].first, listening.progress[i - 1].first);
    EXPECT_EQ(listening.progress.back(), std::make_pair(uint64_t(target.size()), uint64_t(target.size())));

    // With workers, how often the scan asks while it waits, and how many
    // of the digests it makes itself, depends on timing; it asks at least
    // once after each of its four reads.
    const std::vector<uint64_t> stops = threads == 1 ? std::vector<uint64_t>{1, 2, listening.asked / 2, listening.asked}
                                                     : std::vector<uint64_t>{1, 2, 4};
    expect_stops_end_with_nothing(order, file, signature, threads, segment, stops);
}

// Where every window of the target costs a digest of its own (a signature
// listing the weak sum of every window, with wrong digests), the digests
// the calling thread makes between two questions stay few, whoever's work
// they are: its walk's, or a segment's it computes while it would wait for
// a worker (with one to three workers it does; such a segment here is
// tens of thousands of windows).  At most 8192 windows of 64 bytes between
// two questions, half a megabyte: the walk's budget is 2^18 units.
TEST_P(AsksTheControl, WhileTheCallingThreadComputesASegment) {
    const auto [threads, order] = GetParam();
    std::vector<uint8_t> target(1 << 19);
    std::mt19937 random(6);
    for (auto& b : target) b = uint8_t(random());
    BlockSignature signature;
    signature.block_size = signature.last_block_size = 64;
    for (uint32_t at = 0; at + 64 <= target.size(); ++at) add_block(signature, weak_of(target, at, 64), wrong_digest(at));
    const TempFile file(target);
    struct Gaps {
        uint64_t last = 0, most = 0, asked = 0;
    } gaps;
    gaps.last = scan_windows_digested() - scan_windows_digested_by_workers();
    RunControl control;
    control.context = &gaps;
    // A worker's batch is counted in the total a moment before it is
    // counted as a worker's: read in between, the calling thread's count
    // is high by a batch, and lower at the next question.
    control.keep_going = [](void* context, bool) {
        Gaps& g = *static_cast<Gaps*>(context);
        const uint64_t here = scan_windows_digested() - scan_windows_digested_by_workers();
        if (here > g.last) {
            g.most = std::max(g.most, here - g.last);
            g.last = here;
        }
        ++g.asked;
        return true;
    };
    InputFile input;
    ASSERT_EQ(open_input(file.path, input).status, FileReadStatus::ok);
    MatchReport report;
    ASSERT_EQ(scan_file(order, input, signature, report, &control, kDefaultStretch, threads).status,
              FileReadStatus::ok);
    EXPECT_EQ(report.match_count(), 0u);
    EXPECT_GT(gaps.asked, 0u);
    EXPECT_LE(gaps.most, 8192u);
}

// Workers' sums are used: with eight threads the calling thread sums far
// fewer windows itself than the target has positions, as it does with one
// (a segment whose sums a worker has not finished is summed here, so some
// are always).  A segment that held a byte too few for the last window's
// roll would leave every run to the calling thread, the report unchanged.
class WorkersShareTheSums : public testing::TestWithParam<ScanOrder> {};
PELLORIN_IN_EACH_ORDER(WorkersShareTheSums);

TEST_P(WorkersShareTheSums, TheCallingThreadSumsLittle) {
    const ScanOrder order = GetParam();
    std::vector<uint8_t> target(8 << 20), described(1 << 16);
    std::mt19937 random(31);
    for (auto& b : target) b = uint8_t(random());
    for (auto& b : described) b = uint8_t(random());
    // Blocks of another file, and a last block of its own size (in any
    // order, a second kind of window at every position).
    const BlockSignature signature = signature_of_described(std::vector<uint8_t>(described.begin(), described.end() - 24), 1024);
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
        // How much the workers take depends on the machine's load (a
        // segment not ready when the walk comes is summed here); a fault
        // that leaves them unused leaves every position here, so the bound
        // sits well below that and well above what a busy machine gives.
        else EXPECT_LT(summed, positions / 8 * 7) << summed << " of " << positions << " positions summed here";
    }
}

// In any order, where the target matches throughout, the walk takes the
// digests the segments' workers made by the window's position, no identity
// made: the calling thread digests only the windows of runs it summed
// itself (a segment not ready when it came), and a first hit of a weak sum
// is digested by its worker without one.  Were the digests not found by
// position, the walk would digest every block itself, since the first hits
// are in no table keyed by identity.  The report is the one thread's.
TEST(WorkersInAnyOrder, TheWalkTakesTheirDigestsOfAMatchingTarget) {
    const ScanOrder order = ScanOrder::any;
    std::vector<uint8_t> described(4 << 20);
    std::mt19937 random(37);
    for (auto& b : described) b = uint8_t(random());
    const BlockSignature signature = signature_of_described(described, 1024);
    const uint64_t blocks = described.size() / 1024;
    const TempFile file(described);
    MatchReport alone, threaded;
    for (const unsigned threads : {1u, 8u}) {
        InputFile input;
        ASSERT_EQ(open_input(file.path, input).status, FileReadStatus::ok);
        const uint64_t digested = scan_windows_digested(), by_workers = scan_windows_digested_by_workers();
        ASSERT_EQ(scan_file(order, input, signature, threads == 1 ? alone : threaded, nullptr, kDefaultStretch, threads,
                            1 << 16)
                      .status,
                  FileReadStatus::ok);
        if (threads == 1) continue;
        const uint64_t here = (scan_windows_digested() - digested) - (scan_windows_digested_by_workers() - by_workers);
        // As for the sums above: how many runs the walk sums itself is the
        // machine's load; a walk that found no digest by position digests
        // every block.
        EXPECT_LT(here, blocks / 8 * 7) << here << " of " << blocks << " blocks digested by the walk";
    }
    EXPECT_EQ(alone.match_count(), blocks);
    EXPECT_TRUE(same_report(threaded, alone));
}

// Workers start only where they pay: a target the first stretch holds
// whole, one with too few segments left, or, in increasing order, one that
// matches throughout is scanned by the calling thread alone; otherwise the
// rest of the target, from the first stretch that matches little (in any
// order, which sums every position matched or not, from the start, with no
// probe), goes to one worker for every kSegmentsPerWorker segments left
// (kSummingSegmentsPerWorker in any order), up to threads - 1, two at
// least or none.  The report is the one thread's in every case.
class WorkersWhereTheyPay : public testing::TestWithParam<ScanOrder> {};
PELLORIN_IN_EACH_ORDER(WorkersWhereTheyPay);

TEST_P(WorkersWhereTheyPay, StartOnlyForWhatIsLeftAndGiveTheSameReport) {
    const ScanOrder order = GetParam();
    const uint64_t kib = 1024;
    std::mt19937 random(41);
    std::vector<uint8_t> described(1 << 20), other(2 << 20);
    for (auto& b : described) b = uint8_t(random());
    for (auto& b : other) b = uint8_t(random());
    const BlockSignature signature = signature_of_described(described, 1024);
    // Not the last blocks: a scan that has found them all is finished.
    std::vector<uint8_t> matched_then_not(described.begin(), described.begin() + 768 * kib);
    matched_then_not.insert(matched_then_not.end(), other.begin(), other.begin() + 1280 * kib);
    std::vector<uint8_t> not_then_matched(other.begin(), other.begin() + (1 << 20));
    not_then_matched.insert(not_then_matched.end(), described.begin(), described.end());
    struct Case {
        const char* name;
        const std::vector<uint8_t>* target;
        uint64_t stretch, segment;
        unsigned threads;
        unsigned workers[2];  // in increasing order, in any order
    };
    // Segments of 16 KiB: a worker for every 256 KiB left, the decision
    // first made after a probe of 64 KiB; in any order one for every 64 KiB,
    // decided at the start.  2 MiB in stretches of 256 KiB leave 7 workers'
    // worth after the first probe, 32 at the start in any order.
    static_assert(kSegmentsPerWorker == 16 && kSummingSegmentsPerWorker == 4, "the shares below");
    const Case cases[] = {
        {"small: held whole by the first stretch", &other, kDefaultStretch, 16 * kib, 8, {0, 0}},
        {"no match", &other, 256 * kib, 16 * kib, 4, {3, 3}},
        {"no match, more threads than what is left pays", &other, 256 * kib, 16 * kib, 16, {7, 15}},
        // A worker's share is 2 MiB: none after the probe of 512 KiB, none
        // after the stretch; in any order a share is 512 KiB, four in all.
        {"no match, fewer segments left than a worker's", &other, 1800 * kib, 128 * kib, 8, {0, 4}},
        // Never one worker alone: a worker's share of 1 MiB leaves one
        // worker's worth after the first stretch (1.75 MiB), none; in any
        // order the 2 MiB at the start are eight shares of 256 KiB.  A share
        // of 768 KiB leaves two's worth.
        {"no match, one worker's worth left", &other, 256 * kib, 64 * kib, 8, {0, 7}},
        {"no match, two workers' worth left", &other, 256 * kib, 48 * kib, 8, {2, 7}},
        // In any order a share of 2 MiB, the whole target, is one worker's
        // worth: none; of 1 MiB, two.  In increasing order a segment's share
        // of 8 or 4 MiB is more than the target.
        {"no match, one summing worker's worth", &other, 256 * kib, 512 * kib, 8, {0, 0}},
        {"no match, two summing workers' worth", &other, 256 * kib, 256 * kib, 8, {0, 2}},
        // Two workers' worth, but one worker beside the walk in all: none
        // in increasing order; in any order the walk shares the sums with it.
        {"no match, two threads", &other, 256 * kib, 16 * kib, 2, {0, 1}},
        {"full match", &described, 256 * kib, 16 * kib, 8, {0, 7}},
        // Three matching stretches alone; after the fourth's probe, 1.2 MiB
        // left.  In any order 2 MiB at the start, past 7 workers' worth.
        {"three quarters of a matching MiB, then none", &matched_then_not, 256 * kib, 16 * kib, 8, {4, 7}},
        {"none, then a matching MiB", &not_then_matched, 256 * kib, 16 * kib, 16, {7, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFile file(*c.target);
        const auto scan = [&](unsigned threads, MatchReport& report) {
            InputFile input;
            ASSERT_EQ(open_input(file.path, input).status, FileReadStatus::ok);
            ASSERT_EQ(scan_file(order, input, signature, report, nullptr, c.stretch, threads, c.segment, false).status,
                      FileReadStatus::ok);
        };
        MatchReport alone, threaded;
        scan(1, alone);
        const uint64_t before = scan_workers_started();
        scan(c.threads, threaded);
        EXPECT_EQ(scan_workers_started() - before, c.workers[order == ScanOrder::any ? 1 : 0]);
        EXPECT_TRUE(same_report(threaded, alone)) << describe(threaded).substr(0, 400);
        EXPECT_EQ(alone.match_count() > 0, c.target != &other);
    }
}

// A stretch that holds the rest of the target is scanned alone unless its
// work proves costly: decoys (the weak sums of the target's windows, the
// digests of other bytes) every 32nd position of 2 MiB of distinct windows
// cost a digest of 4096 bytes each, and what is left once the work passes
// kCostlyWork goes to workers, one a segment; the same decoys over a period
// of 1024 cost one period's digests, and no thread starts.
TEST_P(WorkersWhereTheyPay, ForATargetHeldWholeOnlyWhereItsDigestsCostMuch) {
    const ScanOrder order = GetParam();
    std::mt19937 random(43);
    std::vector<uint8_t> distinct(2 << 20), periodic(2 << 20);
    for (auto& b : distinct) b = uint8_t(random());
    for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = distinct[i % 1024];
    const BlockDigest other = md4_digest(reinterpret_cast<const uint8_t*>("other bytes"), 11);
    struct Case {
        const char* name;
        const std::vector<uint8_t>* target;
        uint64_t segment;
        unsigned threads, workers;
    };
    const Case cases[] = {
        {"distinct windows throughout", &distinct, 16 << 10, 8, 7},
        // The work passes the mark with about 1.75 MiB left: seven segments
        // of 256 KiB, cut to 16 KiB so that each of 15 workers gets four.
        {"distinct windows throughout, segments cut for 15 workers", &distinct, 256 << 10, 16, 15},
        {"a period of 1024", &periodic, 16 << 10, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockSignature signature;
        signature.block_size = signature.last_block_size = 4096;
        for (size_t p = 0; p + 4096 <= c.target->size(); p += 32)
            add_block(signature, textbook_adler32(c.target->data() + p, 4096), &other);
        signature.block_num = int32_t(signature.weak_hashes.size());
        signature.file_size = int64_t(signature.block_num) * 4096;
        signature.any_header = true;
        const TempFile file(*c.target);
        const auto scan = [&](unsigned threads, MatchReport& report) {
            InputFile input;
            ASSERT_EQ(open_input(file.path, input).status, FileReadStatus::ok);
            ASSERT_EQ(
                scan_file(order, input, signature, report, nullptr, kDefaultStretch, threads, c.segment, false).status,
                FileReadStatus::ok);
        };
        MatchReport alone, threaded;
        scan(1, alone);
        const uint64_t before = scan_workers_started();
        scan(c.threads, threaded);
        EXPECT_EQ(scan_workers_started() - before, c.workers);
        EXPECT_TRUE(same_report(threaded, alone));
        EXPECT_EQ(alone.match_count(), 0u);
    }
}

// The size a regular file states is a hint: a file that grew or shrank after
// it was opened is scanned as far as it reads, and so is a procfs file,
// which states a size of 0.
TEST(SlideScanFile, ReadsToTheEndWhateverTheStatedSize) {
    std::vector<uint8_t> described(50000);
    std::mt19937 random(8);
    for (auto& b : described) b = uint8_t(random());
    const BlockSignature signature = signature_of_described(described, 1000);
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
        const BlockSignature proc = signature_of_described(version, 8);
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
