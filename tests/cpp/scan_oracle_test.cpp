// The real scan, in memory and read from a file in stretches of every size,
// against the literal scan of scan_oracle.h: crafted cases whose answers are
// worked out by hand from the rules, seeded random cases built to collide,
// targets long enough to cross many read boundaries, and a target that
// arrives through a pipe a few bytes at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "scan_target.h"
#include "random_cases.h"
#include "scan_oracle.h"
#include "simd_levels.h"
#include "temp_files.h"

namespace {

using random_cases::cut_and_edit;
using random_cases::random_case;
using random_cases::random_text;
using random_cases::RandomCase;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

const uint64_t kStretches[] = {1, 2, 3, 7, 4096};

MatchReport scan_from_file(const std::filesystem::path& path, const BlockSignature& signature, uint64_t stretch,
                           unsigned threads = 1, uint64_t segment = kDefaultSegment) {
    InputFile input;
    EXPECT_EQ(open_input(path, input).status, FileReadStatus::ok);
    MatchReport report;
    EXPECT_EQ(slide_scan_file(input, signature, report, nullptr, stretch, threads, segment).status,
              FileReadStatus::ok);
    return report;
}

// The scan in memory and from a file in every stretch size gives `expected`.
void expect_every_scan_gives(const std::vector<uint8_t>& target, const BlockSignature& signature,
                             const MatchReport& expected, const test_files::TempDir& dir,
                             const uint64_t* stretches, size_t stretch_count) {
    MatchReport in_memory;
    slide_scan(target.data(), target.size(), signature, in_memory);
    EXPECT_TRUE(same_report(in_memory, expected))
        << "in memory: " << describe(in_memory) << "\nexpected:  " << describe(expected);
    const std::filesystem::path file = dir.write("target", target);
    for (size_t i = 0; i < stretch_count; ++i) {
        const MatchReport streamed = scan_from_file(file, signature, stretches[i]);
        EXPECT_TRUE(same_report(streamed, expected)) << "stretch " << stretches[i] << ": " << describe(streamed)
                                                     << "\nexpected:  " << describe(expected);
    }
    for (const ThreadedScan& threaded : kThreadedScans) {
        const uint64_t segment = segment_for(threaded, target.size());
        const MatchReport streamed = scan_from_file(file, signature, threaded.stretch_bytes, threaded.threads, segment);
        EXPECT_TRUE(same_report(streamed, expected)) << threaded.threads << " threads, segments of " << segment
                                                     << ": " << describe(streamed)
                                                     << "\nexpected:  " << describe(expected);
    }
}

class ScanAgainstOracle : public simd_test::AtEveryLevel {};
PELLORIN_AT_EVERY_LEVEL(ScanAgainstOracle);

// Each case: the described file's blocks (see signature_from_blocks for '!'
// and '~'), BlockSize, LastBlockSize, the target and the matches the rules
// give, worked out by hand; the oracle must agree too.
struct CraftedCase {
    const char* name;
    std::vector<std::string> blocks;
    uint16_t block_size, last_block_size;
    std::string target;
    std::string expected;
};

// The three-byte strings (97+t, 99-2t, 97+t) all have one Adler-32: s1 is
// 1 + 293 and s2 = 3 + 3(97+t) + 2(99-2t) + (97+t) for every t.  "^i^" is
// t = -3, "_g_" t = -2, "aca" t = 0, "bab" t = 1.
const CraftedCase kCrafted[] = {
    // Weak-sum collisions among three or more blocks: the digest decides,
    // and the lowest eligible block wins.
    {"collision, a later block first", {"^i^", "bab", "_g_"}, 3, 3, "bab^i^", "((1, 0),) covering 3"},
    {"collision, the highest block first", {"^i^", "bab", "_g_"}, 3, 3, "_g_bab^i^", "((2, 0),) covering 3"},
    {"collision, passed block again", {"^i^", "bab", "_g_"}, 3, 3, "^i^^i^bab_g_",
     "((0, 0), (1, 6), (2, 9)) covering 9"},
    {"collision, lower digests skipped", {"aca", "bab", "^i^", "_g_"}, 3, 3, "_g_aca^i^bab",
     "((3, 0),) covering 3"},
    {"collision, alternating digests", {"bab", "^i^", "bab", "^i^"}, 3, 3, "bab^i^^i^bab",
     "((0, 0), (1, 3), (3, 6)) covering 9"},
    {"collision, every pair", {"^i^", "bab", "_g_", "aca"}, 3, 3, "bab_g_^i^aca^i^_g_",
     "((1, 0), (2, 3), (3, 9)) covering 9"},
    {"equal weak sum, other digest", {"~^i^", "^i^"}, 3, 3, "^i^", "((1, 0),) covering 3"},
    {"digest text never comparable", {"!abc", "abc"}, 3, 3, "abc", "((1, 0),) covering 3"},
    // Repeated blocks: one digest, the next index each time.
    {"repeated, in a row", {"abc", "abc", "abc"}, 3, 3, "abcabcabc", "((0, 0), (1, 3), (2, 6)) covering 9"},
    {"repeated, with a gap", {"abc", "abc", "abc"}, 3, 3, "abcxabcabc", "((0, 0), (1, 4), (2, 7)) covering 9"},
    {"repeated, lowest wins", {"abc", "abc", "abc"}, 3, 3, "abc", "((0, 0),) covering 3"},
    {"repeated, other block between", {"abc", "abc", "xyz", "abc"}, 3, 3, "abcabcabcabc",
     "((0, 0), (1, 3), (3, 6)) covering 9"},
    {"repeated, digest changes under one weak sum", {"bab", "bab", "^i^", "^i^"}, 3, 3, "babbab^i^bab^i^",
     "((0, 0), (1, 3), (2, 6), (3, 12)) covering 12"},
    // The last block's window: LastBlockSize once, right after block N - 2.
    {"whole described file", {"abcd", "efgh", "ij"}, 4, 2, "abcdefghij", "((0, 0), (1, 4), (2, 8)) covering 10"},
    {"shifted", {"abcd", "efgh", "ij"}, 4, 2, "XXabcdefghij", "((0, 2), (1, 6), (2, 10)) covering 10"},
    {"last block tried only after N - 2", {"abcd", "efgh", "ij"}, 4, 2, "abcdefghZZij",
     "((0, 0), (1, 4)) covering 8"},
    {"last window spent early", {"abcd", "efgh", "ij"}, 4, 2, "efghabcdij", "((1, 0),) covering 4"},
    {"block found once", {"abcd", "efgh", "ij"}, 4, 2, "abcdabcd", "((0, 0),) covering 4"},
    {"shorter than a window", {"abcd", "efgh", "ij"}, 4, 2, "abc", "() covering 0"},
    {"L equal to S, found later", {"abcd", "efgh"}, 4, 4, "abcdXXefgh", "((0, 0), (1, 6)) covering 8"},
    {"L above S", {"abcd", "efghij"}, 4, 6, "abcdefghij", "((0, 0), (1, 4)) covering 10"},
    {"L above S, never later", {"abcd", "efghij"}, 4, 6, "abcdXefghij", "((0, 0),) covering 4"},
    {"last window past the end", {"abcd", "efghij"}, 4, 6, "abcdefghi", "((0, 0),) covering 4"},
    {"L of 0 after the last byte", {"abcd", ""}, 4, 0, "abcd", "((0, 0),) covering 4"},
    {"L of 0 inside", {"abcd", ""}, 4, 0, "abcdZ", "((0, 0), (1, 4)) covering 4"},
    {"one block, tried at 0 only", {"abc"}, 4, 3, "xabc", "() covering 0"},
    {"one block at 0", {"abc"}, 4, 3, "abcabc", "((0, 0),) covering 3"},
    {"one block, L equal to S", {"abcd"}, 4, 4, "xabcd", "((0, 1),) covering 4"},
    {"look-ahead reaches the last block", {"ab", "cd", "ef", "gh", "i"}, 2, 1, "abcdefghijkl",
     "((0, 0), (1, 2), (2, 4), (3, 6), (4, 8)) covering 9"},
    {"look-ahead, last block elsewhere", {"ab", "cd", "ef", "gh", "ij", "k"}, 2, 1, "abcdefghijXk",
     "((0, 0), (1, 2), (2, 4), (3, 6), (4, 8)) covering 10"},
    {"look-ahead misses, then rolls", {"ab", "cd", "ef", "gh", "ij", "kl", "mn", "o"}, 2, 1,
     "abcdefghXijklmno", "((0, 0), (1, 2), (2, 4), (3, 6), (4, 9), (5, 11), (6, 13), (7, 15)) covering 15"},
    // BlockSize 0: empty windows match without moving the position.
    {"block size 0", {"", "", ""}, 0, 0, "xy", "((0, 0), (1, 0), (2, 0)) covering 0"},
    {"block size 0, last window missed", {"", "", "xy"}, 0, 2, "axy", "((0, 0), (1, 0)) covering 0"},
    {"block size 0, digest skipped", {"", "~", ""}, 0, 0, "ab", "((0, 0), (2, 0)) covering 0"},
    {"block size 0, last window found", {"", "xy"}, 0, 2, "xyz", "((0, 0), (1, 0)) covering 2"},
    // Nothing to find.
    {"empty target", {"abcd", "efgh", "ij"}, 4, 2, "", "() covering 0"},
    {"no blocks", {}, 4, 2, "abcdefgh", "() covering 0"},
};

TEST_P(ScanAgainstOracle, CraftedCasesGiveWhatTheRulesSay) {
    const test_files::TempDir dir;
    for (const CraftedCase& c : kCrafted) {
        SCOPED_TRACE(c.name);
        const BlockSignature signature = signature_from_blocks(c.blocks, c.block_size, c.last_block_size);
        const std::vector<uint8_t> target = bytes_of(c.target);
        const MatchReport oracle = literal_scan(target.data(), target.size(), signature);
        EXPECT_EQ(describe(oracle), c.expected) << "the oracle itself";
        expect_every_scan_gives(target, signature, oracle, dir, kStretches, std::size(kStretches));
    }
}

TEST_P(ScanAgainstOracle, SeededRandomCases) {
    const test_files::TempDir dir;
    size_t matches = 0, cases_with_repeats = 0;
    for (uint32_t seed = 0; seed < 300; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const RandomCase c = random_case(seed);
        const MatchReport oracle = literal_scan(c.target.data(), c.target.size(), c.signature);
        matches += oracle.match_count();
        std::vector<uint32_t> weak = c.signature.weak_hashes;
        std::sort(weak.begin(), weak.end());
        cases_with_repeats += std::adjacent_find(weak.begin(), weak.end()) != weak.end();
        const uint64_t stretch = kStretches[seed % std::size(kStretches)];
        expect_every_scan_gives(c.target, c.signature, oracle, dir, &stretch, 1);
        if (HasFailure()) break;  // the first failing seed is the useful one
    }
    // The cases do match, and most have blocks that share a weak sum.
    EXPECT_GT(matches, 5000u);
    EXPECT_GT(cases_with_repeats, 150u);
}

// Targets of several hundred KiB: read in stretches of 1 to 4096 bytes,
// every window of a few bytes crosses read boundaries, in the middle of a
// run of matches and in the middle of a long run without any, where the
// sums are rolled across the boundary.
TEST_P(ScanAgainstOracle, EveryReadBoundaryIsCrossed) {
    const test_files::TempDir dir;
    std::mt19937 random(77);
    for (const uint16_t block_size : {uint16_t(1), uint16_t(3), uint16_t(7), uint16_t(64)}) {
        SCOPED_TRACE(testing::Message() << "block size " << block_size);
        // A described file followed closely: matches all along the target.
        // (Random bytes: in a text of few letters an edit lets the lowest
        // eligible block with the same bytes win, far ahead of the true one.)
        const std::vector<uint8_t> described = random_text(random, 200000, 0);
        const BlockSignature close = signature_of(described, block_size);
        const std::vector<uint8_t> edited = cut_and_edit(random, described, 0, 5000);
        // A few blocks far apart in noise: the scan rolls across boundaries.
        // (Not for single bytes, which match somewhere in any noise.)
        const std::vector<uint8_t> few(described.begin(), described.begin() + 40 * block_size + 3);
        const BlockSignature sparse = signature_of(few, block_size);
        std::vector<uint8_t> sparse_target = random_text(random, 400000, 0);
        for (uint32_t k = 0; k < uint32_t(sparse.block_num); ++k) {
            const size_t at = size_t(k) * 9000 + random() % 4000;
            const size_t n = std::min<size_t>(block_size, few.size() - size_t(k) * block_size);
            std::copy_n(few.begin() + long(k) * block_size, n, sparse_target.begin() + long(at));
        }
        const std::pair<const std::vector<uint8_t>*, const BlockSignature*> cases[] = {{&edited, &close},
                                                                                      {&sparse_target, &sparse}};
        for (const auto& [target, signature] : cases) {
            if (block_size == 1 && signature == &sparse) continue;
            const MatchReport oracle = literal_scan(target->data(), target->size(), *signature);
            EXPECT_GT(oracle.match_count(), 30u);
            expect_every_scan_gives(*target, *signature, oracle, dir, kStretches, std::size(kStretches));
        }
    }
}

#ifndef _WIN32
// The reads that are not a regular file's, for either order.
class ScanFromPipe : public testing::TestWithParam<ScanOrder> {};
INSTANTIATE_TEST_SUITE_P(Order, ScanFromPipe, testing::Values(ScanOrder::increasing, ScanOrder::any));

// A pipe hands the scan its bytes a few at a time: every read returns less
// than it asked for, which is not the end of the file.
TEST_P(ScanFromPipe, PartialReadsAreNotTheEnd) {
    const ScanOrder order = GetParam();
    const test_files::TempDir dir;
    std::mt19937 random(31);
    const std::vector<uint8_t> described = random_text(random, 60000, 0);
    const BlockSignature signature = signature_of(described, 5);
    const std::vector<uint8_t> target = cut_and_edit(random, described, 0, 3000);
    const MatchReport oracle = order == ScanOrder::any ? literal_scan_any_order(target.data(), target.size(), signature)
                                                        : literal_scan(target.data(), target.size(), signature);
    ASSERT_GT(oracle.match_count(), 1000u);

    // A reader that stops early must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    const ThreadedScan scans[] = {{1, kDefaultSegment, 7}, {1, kDefaultSegment, kDefaultStretch},
                                  {3, 1000, 7}, {8, 4096, kDefaultStretch}};
    for (const ThreadedScan& scan : scans) {
        const uint64_t stretch = scan.stretch_bytes;
        SCOPED_TRACE(testing::Message() << "stretch " << stretch << ", " << scan.threads << " threads");
        const std::filesystem::path fifo =
            dir.path / ("fifo" + std::to_string(stretch) + "_" + std::to_string(scan.threads));
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::thread writer([&] {
            const int fd = ::open(fifo.c_str(), O_WRONLY);
            if (fd < 0) return;
            std::mt19937 pieces(5);
            for (size_t at = 0; at < target.size();) {
                const size_t n = std::min<size_t>(1 + pieces() % 7, target.size() - at);
                if (::write(fd, target.data() + at, n) != ssize_t(n)) break;
                at += n;
                // Now and then let the reader drain the pipe, so that reads
                // do come back with only a piece or two.
                if (pieces() % 64 == 0) std::this_thread::yield();
            }
            ::close(fd);
        });
        MatchReport streamed;
        FileReadResult opened, scanned;
        bool regular = true;
        {
            InputFile input;
            opened = open_input(fifo, input);
            regular = input.regular;
            if (opened.status == FileReadStatus::ok)
                scanned = scan_file(order, input, signature, streamed, nullptr, stretch, scan.threads,
                                             scan.segment_bytes);
            else  // let the writer's open return, so that it can be joined
                ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
        }  // closed before the join: a writer blocked on a full pipe gets EPIPE
        writer.join();
        ASSERT_EQ(opened.status, FileReadStatus::ok);
        ASSERT_EQ(scanned.status, FileReadStatus::ok);
        EXPECT_FALSE(regular);
        EXPECT_TRUE(same_report(streamed, oracle)) << "from the pipe: " << describe(streamed).substr(0, 300);
    }
}

// A read that fails part way (a non-blocking pipe, empty while its writer
// stays: EAGAIN) ends the scan with that error and nothing found, with
// workers reading ahead or without; so does a failure right at the start.
TEST_P(ScanFromPipe, AReadErrorPartWayEndsTheScanWithNothing) {
    const ScanOrder order = GetParam();
    std::mt19937 random(41);
    const std::vector<uint8_t> described = random_text(random, 40000, 0);
    // One block more than the target holds: the scan needs every byte.
    const BlockSignature signature = signature_of(random_text(random, 40100, 0).data(), 40100, 100);
    const std::vector<uint8_t> target(described.begin(), described.end());
    struct Case {
        unsigned threads;
        uint64_t segment, stretch, bytes;
    };
    const Case cases[] = {{1, kDefaultSegment, 4096, 40000}, {2, 1000, 4096, 40000}, {3, 7, 100, 40000},
                          {8, 4096, kDefaultStretch, 40000}, {3, 1000, 4096, 1}, {3, 65536, 4096, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.bytes << " bytes before the error");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], target.data(), c.bytes), ssize_t(c.bytes));
        ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        MatchReport report;
        FileReadResult scanned;
        {
            InputFile input;
            input.fd = fds[0];
            scanned = scan_file(order, input, signature, report, nullptr, c.stretch, c.threads, c.segment);
        }
        ::close(fds[1]);
        EXPECT_EQ(scanned.status, FileReadStatus::os_error);
        EXPECT_TRUE(scanned.error_number == EAGAIN || scanned.error_number == EWOULDBLOCK) << scanned.error_number;
        EXPECT_EQ(report.match_count(), 0u);
        EXPECT_EQ(report.covered_bytes, 0);
    }
}
#endif

}  // namespace
