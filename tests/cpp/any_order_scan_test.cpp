// The scan in any order, in memory and read from a file in stretches of
// every size, against the plain any-order scan of scan_oracle.h: cases
// worked out by hand from the rules, the seeded random cases the increasing
// scan is checked on, targets whose blocks are shuffled, repeated windows
// against signatures built from the target's own weak sums, and the control.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "checksum/md4.h"
#include "random_cases.h"
#include "scan_oracle.h"
#include "scan_target.h"
#include "simd_levels.h"
#include "temp_files.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

const uint64_t kStretches[] = {1, 2, 3, 7, 4096};

MatchReport scan_from_file(const std::filesystem::path& path, const BlockSignature& signature, uint64_t stretch,
                           unsigned threads = 1, uint64_t segment = kDefaultSegment) {
    InputFile input;
    EXPECT_EQ(open_input(path, input).status, FileReadStatus::ok);
    MatchReport report;
    EXPECT_EQ(any_order_scan_file(input, signature, report, nullptr, stretch, threads, segment).status,
              FileReadStatus::ok);
    return report;
}

// The scan in memory, from a file in each of the stretch sizes, and with
// workers in segments small and large, gives what the oracle gives, which
// is returned.
MatchReport expect_scans_give_the_oracle(const std::vector<uint8_t>& target, const BlockSignature& signature,
                                         const test_files::TempDir& dir, const uint64_t* stretches,
                                         size_t stretch_count) {
    const MatchReport expected = literal_scan_any_order(target.data(), target.size(), signature);
    MatchReport in_memory;
    any_order_scan(target.data(), target.size(), signature, in_memory);
    EXPECT_TRUE(same_report(in_memory, expected))
        << "in memory: " << describe(in_memory).substr(0, 400) << "\noracle:    " << describe(expected).substr(0, 400);
    const std::filesystem::path file = dir.write("target", target);
    for (size_t i = 0; i < stretch_count; ++i) {
        const MatchReport streamed = scan_from_file(file, signature, stretches[i]);
        EXPECT_TRUE(same_report(streamed, expected))
            << "stretch " << stretches[i] << ": " << describe(streamed).substr(0, 400)
            << "\noracle:    " << describe(expected).substr(0, 400);
    }
    for (const ThreadedScan& threaded : kThreadedScans) {
        const uint64_t segment = segment_for(threaded, target.size());
        const MatchReport streamed = scan_from_file(file, signature, threaded.stretch_bytes, threaded.threads, segment);
        EXPECT_TRUE(same_report(streamed, expected))
            << threaded.threads << " threads, segments of " << segment << ": " << describe(streamed).substr(0, 400)
            << "\noracle:    " << describe(expected).substr(0, 400);
    }
    return expected;
}

class AnyOrderAgainstOracle : public simd_test::AtEveryLevel {};
PELLORIN_AT_EVERY_LEVEL(AnyOrderAgainstOracle);

struct CraftedCase {
    const char* name;
    std::vector<std::string> blocks;  // see signature_from_blocks for '!' and '~'
    uint16_t block_size, last_block_size;
    std::string target;
    std::string expected;
};

// "^i^", "_g_", "aca" and "bab" share one Adler-32 (scan_oracle_test.cpp
// says why).  The answers are worked out by hand from the rules.
const CraftedCase kCrafted[] = {
    // The example file abcdefghij in blocks abcd, efgh, ij.
    {"in place", {"abcd", "efgh", "ij"}, 4, 2, "abcdefghij", "((0, 0), (1, 4), (2, 8)) covering 10"},
    {"two blocks swapped", {"abcd", "efgh", "ij"}, 4, 2, "efghabcdij", "((1, 0), (0, 4), (2, 8)) covering 10"},
    {"a block found once", {"abcd", "efgh", "ij"}, 4, 2, "abcdabcd", "((0, 0),) covering 4"},
    {"the last block first", {"abcd", "efgh", "ij"}, 4, 2, "ijabcdefgh", "((2, 0), (0, 2), (1, 6)) covering 10"},
    {"the last block after a gap", {"abcd", "efgh", "ij"}, 4, 2, "abcdefghZZij",
     "((0, 0), (1, 4), (2, 10)) covering 10"},
    {"only the short window fits", {"abcd", "efgh", "ij"}, 4, 2, "xij", "((2, 1),) covering 2"},
    {"shorter than any window", {"abcd", "efgh", "ij"}, 4, 2, "i", "() covering 0"},
    {"empty target", {"abcd", "efgh", "ij"}, 4, 2, "", "() covering 0"},
    {"no blocks", {}, 4, 2, "abcdefgh", "() covering 0"},
    // Weak-sum collisions: the digest decides, each block in its own place.
    {"collision, in reverse", {"^i^", "bab", "_g_"}, 3, 3, "_g_bab^i^", "((2, 0), (1, 3), (0, 6)) covering 9"},
    {"collision, two groups of one sum", {"aca", "bab", "aca"}, 3, 3, "babaca",
     "((1, 0), (0, 3), (2, 3)) covering 9"},
    {"equal weak sum, other digest", {"~^i^", "^i^"}, 3, 3, "^i^", "((1, 0),) covering 3"},
    {"digest text never comparable", {"!abc", "abc"}, 3, 3, "abcabc", "((1, 0),) covering 3"},
    // Repeated blocks: every one not yet found, at the first window that holds them.
    {"repeated, all at once", {"abc", "abc", "abc"}, 3, 3, "abc", "((0, 0), (1, 0), (2, 0)) covering 9"},
    {"repeated, around another", {"abc", "abc", "xyz", "abc"}, 3, 3, "xyzabcabc",
     "((2, 0), (0, 3), (1, 3), (3, 3)) covering 12"},
    {"repeated, the last one apart", {"ab", "ab", "a"}, 2, 1, "ab", "((0, 0), (1, 0), (2, 0)) covering 5"},
    // The last block is found by its own window alone when L differs from S.
    {"last block never by a full window", {"abcd", "abcd"}, 4, 2, "abcdabcd", "((0, 0),) covering 4"},
    {"both windows match, the longer wins the jump", {"abcd", "ab"}, 4, 2, "abcdab",
     "((0, 0), (1, 0)) covering 6"},
    {"L above S", {"abcd", "efghij"}, 4, 6, "efghijabcd", "((1, 0), (0, 6)) covering 10"},
    {"L above S, both at one position", {"abcd", "abcdef"}, 4, 6, "abcdefabcd", "((0, 0), (1, 0)) covering 10"},
    {"L above S, past the end", {"abcd", "efghij"}, 4, 6, "abcdefghi", "((0, 0),) covering 4"},
    {"one block, its own window only", {"abc"}, 4, 3, "xabc", "((0, 1),) covering 3"},
    {"one block, L equal to S", {"abcd"}, 4, 4, "xabcd", "((0, 1),) covering 4"},
    {"L equal to S, last block anywhere", {"abcd", "efgh"}, 4, 4, "efghXabcd", "((1, 0), (0, 5)) covering 8"},
    {"both windows match, then the window after the longer", {"abcd", "efgh", "abcdef"}, 4, 6, "abcdefghij",
     "((0, 0), (2, 0)) covering 10"},
    // Repeated windows of the last block's size: "bab" fails it, again one
    // period on.  Jumped over at 1, the window at 4 was never examined, so
    // the one at 11 holds no repeat of a failed window; at 27 the run of
    // repeats ends inside the window.
    {"a repeat reaches back past a jump", {"abXa", "aca"}, 4, 3, "babXacababXacababXaca",
     "((0, 1), (1, 11)) covering 7"},
    {"a run of repeats ends inside the last window", {"aca"}, 4, 3, "babacZbabacZbabacZbabacZbabacaxyz",
     "((0, 27),) covering 3"},
    // Empty windows: the same at every position, tested at 0.
    {"L of 0", {"abcd", ""}, 4, 0, "abcd", "((0, 0), (1, 0)) covering 4"},
    {"L of 0, other digest", {"abcd", "~"}, 4, 0, "xabcd", "((0, 1),) covering 4"},
    {"block size 0", {"", "", ""}, 0, 0, "xy", "((0, 0), (1, 0), (2, 0)) covering 0"},
    {"block size 0, then the last window", {"", "", "xy"}, 0, 2, "axy", "((0, 0), (1, 0), (2, 1)) covering 2"},
    {"block size 0, digest skipped", {"", "~", ""}, 0, 0, "ab", "((0, 0), (2, 0)) covering 0"},
    // The look-ahead after matches, with a miss, a jump and blocks out of order.
    {"look-ahead over moved blocks", {"ab", "cd", "ef", "gh", "ij", "k"}, 2, 1, "efghabXcdijk",
     "((2, 0), (3, 2), (0, 4), (1, 7), (4, 9), (5, 11)) covering 11"},
    {"look-ahead ends at a jump of the short window", {"ab", "cd", "ef", "g"}, 2, 1, "abgXcd",
     "((0, 0), (3, 2), (1, 4)) covering 5"},
};

TEST_P(AnyOrderAgainstOracle, CraftedCasesGiveWhatTheRulesSay) {
    const test_files::TempDir dir;
    for (const CraftedCase& c : kCrafted) {
        SCOPED_TRACE(c.name);
        const BlockSignature signature = signature_from_blocks(c.blocks, c.block_size, c.last_block_size);
        const std::vector<uint8_t> target = bytes_of(c.target);
        EXPECT_EQ(describe(literal_scan_any_order(target.data(), target.size(), signature)), c.expected)
            << "the oracle itself";
        expect_scans_give_the_oracle(target, signature, dir, kStretches, std::size(kStretches));
    }
}

// The increasing scan's random cases, and the same described files with the
// target made of their blocks shuffled, some repeated, some dropped, with
// noise between: what the any-order scan is for.
TEST_P(AnyOrderAgainstOracle, SeededRandomCases) {
    const test_files::TempDir dir;
    size_t matches = 0, out_of_order = 0;
    for (uint32_t seed = 0; seed < 300; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const random_cases::RandomCase c = random_cases::random_case(seed);
        const uint64_t stretch = kStretches[seed % std::size(kStretches)];
        matches += expect_scans_give_the_oracle(c.target, c.signature, dir, &stretch, 1).match_count();

        std::mt19937 random(seed);
        const uint32_t size = std::max<uint32_t>(c.signature.block_size, 1);
        std::vector<size_t> order((c.described.size() + size - 1) / size);
        std::iota(order.begin(), order.end(), size_t(0));
        std::shuffle(order.begin(), order.end(), random);
        std::vector<uint8_t> shuffled;
        for (const size_t k : order) {
            if (random() % 8 == 0) continue;
            const std::vector<uint8_t> noise = random_cases::random_text(random, random() % 4, int(seed % 5));
            shuffled.insert(shuffled.end(), noise.begin(), noise.end());
            const auto from = c.described.begin() + long(k * size);
            const auto to = c.described.begin() + long(std::min(c.described.size(), (k + 1) * size));
            shuffled.insert(shuffled.end(), from, to);
            if (random() % 5 == 0) shuffled.insert(shuffled.end(), from, to);
        }
        const MatchReport report = expect_scans_give_the_oracle(shuffled, c.signature, dir, &stretch, 1);
        matches += report.match_count();
        for (size_t i = 1; i < report.match_count(); ++i) out_of_order += report.block_indices[i] < report.block_indices[i - 1];
        if (HasFailure()) break;  // the first failing seed is the useful one
    }
    // The cases do match, and often out of order.
    EXPECT_GT(matches, 5000u);
    EXPECT_GT(out_of_order, 1000u);
}

std::vector<uint8_t> periodic(size_t size, uint32_t period, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> unit(period);
    for (auto& b : unit) b = uint8_t(random());
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = unit[i % period];
    return out;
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
// target's own windows with wrong digests, for the full window and for the
// last block's own: every window passes the weak sum and, but for the few
// right digests placed far on, none matches.  The repeated windows are the
// ones the scan proves to fail without a digest, so a fault in that
// reasoning (a window counted as examined that was jumped over) shows here.
TEST_P(AnyOrderAgainstOracle, RepeatedWindowsGiveTheOracle) {
    const test_files::TempDir dir;
    std::vector<uint8_t> broken(6000, 0);
    for (size_t at : {300u, 301u, 2500u, 2600u, 5000u}) broken[at] = 1;
    std::vector<uint8_t> mixed = periodic(6000, 7, 5);
    const std::vector<uint8_t> other = periodic(6000, 3, 6);
    std::copy(other.begin() + 2000, other.begin() + 4000, mixed.begin() + 2000);
    const std::pair<const char*, std::vector<uint8_t>> targets[] = {
        {"zeros", std::vector<uint8_t>(6000, 0)}, {"period 2", periodic(6000, 2, 1)},
        {"period 7", periodic(6000, 7, 2)},       {"period 65", periodic(6000, 65, 4)},
        {"period 1025", periodic(6000, 1025, 8)}, {"zeros with stray bytes", broken},
        {"period 7 then 3 then 7", mixed},
    };
    const std::pair<uint16_t, uint16_t> sizes[] = {{1, 1}, {5, 5}, {64, 64}, {64, 5}, {5, 64}, {0, 9}, {700, 300}};
    for (const auto& [name, t] : targets) {
        for (const auto& [size, last_size] : sizes) {
            SCOPED_TRACE(testing::Message() << name << " sizes " << size << ", " << last_size);
            const uint32_t phases = std::string(name) == "period 1025" ? 1030 : 70;
            BlockSignature signature;
            signature.block_size = size;
            signature.last_block_size = last_size;
            for (uint32_t at = 0; at < phases; ++at)
                add_block(signature, textbook_adler32(t.data() + at, size), wrong_digest(at));
            // The last block: the weak sum of the target's first short window.
            add_block(signature, textbook_adler32(t.data(), last_size), wrong_digest(7777));
            expect_scans_give_the_oracle(t, signature, dir, kStretches, 3);
            // Right digests far on, among more wrong ones, and the last
            // block's own found late.
            signature.block_num -= 1, signature.weak_hashes.pop_back(), signature.strong_digests.pop_back(),
                signature.strong_comparable.pop_back();
            for (const size_t at : {size_t(4000), size_t(4000) + size + 3}) {
                add_block(signature, textbook_adler32(t.data() + at, size), md4_digest(t.data() + at, size));
                for (uint32_t k = 0; k < 5; ++k)
                    add_block(signature, textbook_adler32(t.data() + at + k, size), wrong_digest(k));
            }
            add_block(signature, textbook_adler32(t.data() + 5100, last_size), md4_digest(t.data() + 5100, last_size));
            const MatchReport found = expect_scans_give_the_oracle(t, signature, dir, kStretches, 3);
            EXPECT_FALSE(found.block_indices.empty());
        }
    }
}

// Long targets made of a described file's blocks, shuffled and edited: read
// in stretches of 1 to 4096 bytes, every window crosses read boundaries, in
// runs of matches and in noise where the sums roll across the boundary.
TEST_P(AnyOrderAgainstOracle, EveryReadBoundaryIsCrossed) {
    const test_files::TempDir dir;
    std::mt19937 random(77);
    for (const uint16_t block_size : {uint16_t(3), uint16_t(7), uint16_t(64), uint16_t(1000)}) {
        SCOPED_TRACE(testing::Message() << "block size " << block_size);
        const std::vector<uint8_t> described = random_cases::random_text(random, 150000, 0);
        BlockSignature signature = signature_of(described, block_size);
        signature.last_block_size = uint16_t(block_size / 2 + 1);  // a last block of its own size, found somewhere
        std::vector<uint8_t> target = random_cases::cut_and_edit(random, described, 0, 5000);
        // Moved far: a piece from the start goes to the end, and the last
        // block's own bytes to the middle.
        target.insert(target.end(), described.begin(), described.begin() + 20000);
        const size_t last_at = size_t(signature.block_num - 1) * block_size;
        target.insert(target.begin() + long(target.size() / 2), described.begin() + long(last_at),
                      described.begin() + long(last_at) + signature.last_block_size);
        const MatchReport oracle = expect_scans_give_the_oracle(target, signature, dir, kStretches, std::size(kStretches));
        EXPECT_GT(oracle.match_count(), 100u);
    }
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

// The control is asked as the scan goes, between digests too (a signature
// that makes every window of one stretch cost a digest), the progress is
// told up to the whole file, and a stop at any question ends the scan with
// an empty report, the control not asked again; with workers too, in
// segments of a quarter MiB, while the last block's window is wanted.
class AnyOrderScanFile : public testing::TestWithParam<unsigned> {};
INSTANTIATE_TEST_SUITE_P(Threads, AnyOrderScanFile, testing::Values(1u, 3u, 8u));

TEST_P(AnyOrderScanFile, AsksTheControlAndStopsWithNothing) {
    const unsigned threads = GetParam();
    const uint64_t segment = 1 << 18;
    const test_files::TempDir dir;
    std::vector<uint8_t> described(1 << 20);
    std::mt19937 random(3);
    for (auto& b : described) b = uint8_t(random());
    // The first half's blocks are missing from the target.
    std::vector<uint8_t> target = described;
    std::reverse(target.begin(), target.begin() + (1 << 19));
    BlockSignature signature = signature_of(described, 4096);
    // A last block of its own size, standing at the end of the target.
    signature.last_block_size = 1000;
    signature.weak_hashes.back() = textbook_adler32(described.data() + described.size() - 1000, 1000);
    signature.strong_digests.back() = md4_digest(described.data() + described.size() - 1000, 1000);
    // Ahead of them, blocks that make every window of the first 2000
    // positions pass its weak sum and cost a digest.
    for (uint32_t at = 0; at < 2000; ++at) {
        signature.weak_hashes.insert(signature.weak_hashes.begin(), textbook_adler32(target.data() + 3 + at, 4096));
        signature.strong_digests.insert(signature.strong_digests.begin(), wrong_digest(at));
        signature.strong_comparable.insert(signature.strong_comparable.begin(), 1);
    }
    signature.block_num = int32_t(signature.weak_hashes.size());
    const std::filesystem::path file = dir.write("target", target);
    // (The oracle sums every window from scratch: too slow here.)
    MatchReport plain;
    any_order_scan(target.data(), target.size(), signature, plain);
    ASSERT_GT(plain.match_count(), 100u);

    Recorder listening;
    RunControl control = listening.control();
    InputFile input;
    ASSERT_EQ(open_input(file, input).status, FileReadStatus::ok);
    MatchReport report;
    ASSERT_EQ(any_order_scan_file(input, signature, report, &control, 1 << 18, threads, segment).status,
              FileReadStatus::ok);
    EXPECT_TRUE(same_report(report, plain));
    EXPECT_GE(listening.asked, 30u);  // 8 MiB of digests in the first stretch alone, and every read
    ASSERT_FALSE(listening.progress.empty());
    for (size_t i = 1; i < listening.progress.size(); ++i)
        EXPECT_GE(listening.progress[i].first, listening.progress[i - 1].first);
    EXPECT_EQ(listening.progress.back(), std::make_pair(uint64_t(target.size()), uint64_t(target.size())));

    // With workers, how often the scan asks while it waits depends on
    // timing; the digests it makes itself ask it some 30 times.
    const std::vector<uint64_t> stops = threads == 1 ? std::vector<uint64_t>{1, 2, listening.asked / 2, listening.asked}
                                                     : std::vector<uint64_t>{1, 2, 7, 20};
    for (const uint64_t stop_at : stops) {
        SCOPED_TRACE(stop_at);
        Recorder stopping;
        stopping.stop_at = stop_at;
        RunControl stop_control = stopping.control();
        InputFile again;
        ASSERT_EQ(open_input(file, again).status, FileReadStatus::ok);
        MatchReport stopped;
        EXPECT_EQ(any_order_scan_file(again, signature, stopped, &stop_control, 1 << 18, threads, segment).status,
                  FileReadStatus::interrupted);
        EXPECT_EQ(stopped.match_count(), 0u);
        EXPECT_EQ(stopped.covered_bytes, 0);
        EXPECT_EQ(stopping.asked, stop_at);
    }
}

}  // namespace
