// The real scan in each order, in memory, read from a file in stretches of
// every size and with workers, against the literal scans of scan_oracle.h:
// crafted cases whose answers are worked out by hand from the rules, seeded
// random cases built to collide (and their blocks shuffled), targets long
// enough to cross many read boundaries, repeated windows against signatures
// built from the target's own weak sums, and a target that arrives through
// a pipe a few bytes at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "random_cases.h"
#include "scan_cases.h"
#include "scan_oracle.h"
#include "scan_target.h"
#include "simd_levels.h"
#include "temp_files.h"

namespace {

using random_cases::cut_and_edit;
using random_cases::random_case;
using random_cases::random_text;
using random_cases::RandomCase;
using scan_cases::add_block;
using scan_cases::bytes_of;
using scan_cases::expect_scans_give;
using scan_cases::expect_scans_give_the_oracle;
using scan_cases::kStretches;
using scan_cases::oracle_scan;
using scan_cases::periodic;
using scan_cases::wrong_digest;

class ScansAgainstOracle : public scan_cases::InEachOrderAtEveryLevel {};
PELLORIN_IN_EACH_ORDER_AT_EVERY_LEVEL(ScansAgainstOracle);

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
const CraftedCase kIncreasingCases[] = {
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

// The same for the scan in any order.
const CraftedCase kAnyOrderCases[] = {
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
    {"both windows match, a block inside the longer", {"abcd", "efgh", "abcdef"}, 4, 6, "abcdefghij",
     "((0, 0), (2, 0), (1, 4)) covering 14"},
    // Matches overlap: a block is found at its lowest offset, even where
    // that lies inside another block's match, and only there.
    {"a block only inside another's match", {"abcd", "bcde"}, 4, 4, "abcde", "((0, 0), (1, 1)) covering 8"},
    {"every window a match", {"abcd", "bcda", "cdab"}, 4, 4, "abcdab",
     "((0, 0), (1, 1), (2, 2)) covering 12"},
    {"inside a match and later, the lowest wins", {"abcd", "cdef"}, 4, 4, "abcdefXXcdef",
     "((0, 0), (1, 2)) covering 8"},
    {"found later, then inside a later match", {"cdef", "abcd"}, 4, 4, "cdefXabcdef",
     "((0, 0), (1, 5)) covering 8"},
    {"repeated blocks inside a match", {"abab", "baba", "abab"}, 4, 4, "ababab",
     "((0, 0), (2, 0), (1, 1)) covering 12"},
    // A block at every shift inside the first match, listed backwards so
    // that no order of the blocks finds them; "efgh" again at 8.
    {"a block at every shift inside a match", {"efgh", "defg", "cdef", "bcde", "abcd"}, 4, 4, "abcdefghefgh",
     "((4, 0), (3, 1), (2, 2), (1, 3), (0, 4)) covering 20"},
    // Inside the middle of a run of matches, then again alone later: the
    // first, at 5, is the one reported, once.
    {"inside a run of matches and again later", {"abcd", "efgh", "ijkl", "fghi"}, 4, 4, "abcdefghijklXfghi",
     "((0, 0), (1, 4), (3, 5), (2, 8)) covering 16"},
    {"the last block's window inside a match", {"abcd", "efgh", "cd"}, 4, 2, "abcdefghcd",
     "((0, 0), (2, 2), (1, 4)) covering 10"},
    {"a block inside the last block's longer window", {"bcde", "abcdef"}, 4, 6, "abcdefbcde",
     "((1, 0), (0, 1)) covering 10"},
    {"a block inside a match, the last block's window after it", {"abcd", "bcde", "e"}, 4, 1, "abcde",
     "((0, 0), (1, 1), (2, 4)) covering 9"},
    // Repeated windows of the last block's size: "bab" fails it, again one
    // period on; "aca" first stands at 4, inside the match at 1.  At 27 the
    // run of repeats ends inside the window.
    {"a repeat of a failed window beside a match", {"abXa", "aca"}, 4, 3, "babXacababXacababXaca",
     "((0, 1), (1, 4)) covering 7"},
    {"a run of repeats ends inside the last window", {"aca"}, 4, 3, "babacZbabacZbabacZbabacZbabacaxyz",
     "((0, 27),) covering 3"},
    // Empty windows: the same at every position, tested at 0.
    {"L of 0", {"abcd", ""}, 4, 0, "abcd", "((0, 0), (1, 0)) covering 4"},
    {"L of 0, other digest", {"abcd", "~"}, 4, 0, "xabcd", "((0, 1),) covering 4"},
    {"block size 0", {"", "", ""}, 0, 0, "xy", "((0, 0), (1, 0), (2, 0)) covering 0"},
    {"block size 0, then the last window", {"", "", "xy"}, 0, 2, "axy", "((0, 0), (1, 0), (2, 1)) covering 2"},
    {"block size 0, digest skipped", {"", "~", ""}, 0, 0, "ab", "((0, 0), (2, 0)) covering 0"},
    // Blocks out of order after matches, with a miss between.
    {"look-ahead over moved blocks", {"ab", "cd", "ef", "gh", "ij", "k"}, 2, 1, "efghabXcdijk",
     "((2, 0), (3, 2), (0, 4), (1, 7), (4, 9), (5, 11)) covering 11"},
    {"the short window among full ones", {"ab", "cd", "ef", "g"}, 2, 1, "abgXcd",
     "((0, 0), (3, 2), (1, 4)) covering 5"},
};

TEST_P(ScansAgainstOracle, CraftedCasesGiveWhatTheRulesSay) {
    const test_files::TempDir dir;
    const auto run = [&](const CraftedCase& c) {
        SCOPED_TRACE(c.name);
        const BlockSignature signature = signature_from_blocks(c.blocks, c.block_size, c.last_block_size);
        const std::vector<uint8_t> target = bytes_of(c.target);
        const MatchReport oracle = oracle_scan(order(), target, signature);
        EXPECT_EQ(describe(oracle), c.expected) << "the oracle itself";
        expect_scans_give(order(), target, signature, oracle, dir, kStretches, std::size(kStretches));
    };
    if (order() == ScanOrder::any) {
        for (const CraftedCase& c : kAnyOrderCases) run(c);
    } else {
        for (const CraftedCase& c : kIncreasingCases) run(c);
    }
}

// The random cases, and the same described files with the target made of
// their blocks shuffled, some repeated, some dropped, with noise between:
// what the any-order scan is for, and the increasing scan's lowest eligible
// block far from the true one.
TEST_P(ScansAgainstOracle, SeededRandomCases) {
    const test_files::TempDir dir;
    size_t matches = 0, cases_with_repeats = 0, out_of_order = 0;
    for (uint32_t seed = 0; seed < 300; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const RandomCase c = random_case(seed);
        std::vector<uint32_t> weak = c.signature.weak_hashes;
        std::sort(weak.begin(), weak.end());
        cases_with_repeats += std::adjacent_find(weak.begin(), weak.end()) != weak.end();
        const uint64_t stretch = kStretches[seed % std::size(kStretches)];
        matches += expect_scans_give_the_oracle(order(), c.target, c.signature, dir, &stretch, 1).match_count();

        std::mt19937 random(seed);
        const uint32_t size = std::max<uint32_t>(c.signature.block_size, 1);
        std::vector<size_t> blocks((c.described.size() + size - 1) / size);
        std::iota(blocks.begin(), blocks.end(), size_t(0));
        std::shuffle(blocks.begin(), blocks.end(), random);
        std::vector<uint8_t> shuffled;
        for (const size_t k : blocks) {
            if (random() % 8 == 0) continue;
            const std::vector<uint8_t> noise = random_text(random, random() % 4, int(seed % 5));
            shuffled.insert(shuffled.end(), noise.begin(), noise.end());
            const auto from = c.described.begin() + long(k * size);
            const auto to = c.described.begin() + long(std::min(c.described.size(), (k + 1) * size));
            shuffled.insert(shuffled.end(), from, to);
            if (random() % 5 == 0) shuffled.insert(shuffled.end(), from, to);
        }
        const MatchReport report = expect_scans_give_the_oracle(order(), shuffled, c.signature, dir, &stretch, 1);
        matches += report.match_count();
        for (size_t i = 1; i < report.match_count(); ++i)
            out_of_order += report.block_indices[i] < report.block_indices[i - 1];
        if (HasFailure()) break;  // the first failing seed is the useful one
    }
    // The cases do match, most have blocks that share a weak sum, and in
    // any order the blocks are found out of order often.
    EXPECT_GT(matches, 5000u);
    EXPECT_GT(cases_with_repeats, 150u);
    if (order() == ScanOrder::any) {
        EXPECT_GT(out_of_order, 1000u);
    }
}

// Long targets: read in stretches of 1 to 4096 bytes, every window of a few
// bytes crosses read boundaries, in the middle of a run of matches and in
// the middle of a long run without any, where the sums are rolled across
// the boundary.
TEST_P(ScansAgainstOracle, EveryReadBoundaryIsCrossed) {
    const test_files::TempDir dir;
    std::mt19937 random(77);
    if (order() == ScanOrder::increasing) {
        for (const uint16_t block_size : {uint16_t(1), uint16_t(3), uint16_t(7), uint16_t(64)}) {
            SCOPED_TRACE(testing::Message() << "block size " << block_size);
            // A described file followed closely: matches all along the
            // target.  (Random bytes: in a text of few letters an edit lets
            // the lowest eligible block with the same bytes win, far ahead
            // of the true one.)
            const std::vector<uint8_t> described = random_text(random, 200000, 0);
            const BlockSignature close = signature_of_described(described, block_size);
            const std::vector<uint8_t> edited = cut_and_edit(random, described, 0, 5000);
            // A few blocks far apart in noise: the scan rolls across
            // boundaries.  (Not for single bytes, which match somewhere in
            // any noise.)
            const std::vector<uint8_t> few(described.begin(), described.begin() + 40 * block_size + 3);
            const BlockSignature sparse = signature_of_described(few, block_size);
            std::vector<uint8_t> sparse_target = random_text(random, 400000, 0);
            for (uint32_t k = 0; k < uint32_t(sparse.block_num); ++k) {
                const size_t at = size_t(k) * 9000 + random() % 4000;
                const size_t n = std::min<size_t>(block_size, few.size() - size_t(k) * block_size);
                std::copy_n(few.begin() + long(k) * block_size, n, sparse_target.begin() + long(at));
            }
            const std::pair<const std::vector<uint8_t>*, const BlockSignature*> cases[] = {
                {&edited, &close}, {&sparse_target, &sparse}};
            for (const auto& [target, signature] : cases) {
                if (block_size == 1 && signature == &sparse) continue;
                const MatchReport oracle =
                    expect_scans_give_the_oracle(order(), *target, *signature, dir, kStretches, std::size(kStretches));
                EXPECT_GT(oracle.match_count(), 30u);
            }
        }
        return;
    }
    // Any order: a described file's blocks, shuffled and edited.
    for (const uint16_t block_size : {uint16_t(3), uint16_t(7), uint16_t(64), uint16_t(1000)}) {
        SCOPED_TRACE(testing::Message() << "block size " << block_size);
        const std::vector<uint8_t> described = random_text(random, 150000, 0);
        BlockSignature signature = signature_of_described(described, block_size);
        signature.last_block_size = uint16_t(block_size / 2 + 1);  // a last block of its own size, found somewhere
        std::vector<uint8_t> target = cut_and_edit(random, described, 0, 5000);
        // Moved far: a piece from the start goes to the end, and the last
        // block's own bytes to the middle.
        target.insert(target.end(), described.begin(), described.begin() + 20000);
        const size_t last_at = size_t(signature.block_num - 1) * block_size;
        target.insert(target.begin() + long(target.size() / 2), described.begin() + long(last_at),
                      described.begin() + long(last_at) + signature.last_block_size);
        const MatchReport oracle =
            expect_scans_give_the_oracle(order(), target, signature, dir, kStretches, std::size(kStretches));
        EXPECT_GT(oracle.match_count(), 100u);
    }
}

// Large blocks in any order, where a run holds sixteen blocks' windows
// (131072 positions at 8 KiB): a described file followed closely, with a
// byte inserted every 70001 bytes, then again with the bytes inserted
// 35000 bytes further on (so that each block is whole in one copy), so
// that matches run on across several runs' ends, and the last block's own
// bytes in the middle.  Read in stretches of a run's size and of an odd
// one.
TEST_P(ScansAgainstOracle, LargeBlocksAcrossRunsGiveTheOracle) {
    if (order() != ScanOrder::any) GTEST_SKIP() << "the runs of the any order";
    const test_files::TempDir dir;
    std::mt19937 random(91);
    const uint16_t block_size = 8192;
    const std::vector<uint8_t> described = random_text(random, 24 * size_t(block_size) + 5000, 0);
    const BlockSignature signature = signature_of_described(described, block_size);
    std::vector<uint8_t> target;
    for (int copy = 0; copy < 2; ++copy) {
        for (size_t at = 0; at < described.size();) {
            const size_t n = std::min<size_t>(copy == 1 && at == 0 ? 35000 : 70001, described.size() - at);
            target.insert(target.end(), described.begin() + long(at), described.begin() + long(at + n));
            target.push_back(uint8_t(random()));
            at += n;
        }
    }
    const size_t last_at = size_t(signature.block_num - 1) * block_size;
    target.insert(target.begin() + long(target.size() / 2), described.begin() + long(last_at), described.end());
    const uint64_t stretches[] = {uint64_t(1) << 17, 70001};
    const MatchReport oracle = expect_scans_give_the_oracle(order(), target, signature, dir, stretches, 2);
    EXPECT_EQ(oracle.match_count(), uint64_t(signature.block_num));
}

// Zeros and short periods, against blocks that hold the weak sums of the
// target's own windows: with wrong digests every window passes the weak sum
// and none may match; with the right digests placed far on among wrong
// ones, the matches are exactly the oracle's.  The repeated windows are the
// ones the scan proves to fail without a digest, so a fault in that
// reasoning (a window counted as examined that was jumped over) shows here.
// In any order, for the last block's own window too.
TEST_P(ScansAgainstOracle, RepeatedWindowsGiveTheOracle) {
    const test_files::TempDir dir;
    const bool any = order() == ScanOrder::any;
    // Longer targets for the increasing scan, whose checks are fewer.
    const size_t length = any ? 6000 : 12000;
    const size_t far = any ? 4000 : 8000;
    // Zeros broken by single bytes, and periods that change along the way.
    std::vector<uint8_t> broken(length, 0);
    for (const size_t at : any ? std::vector<size_t>{300, 301, 2500, 2600, 5000}
                               : std::vector<size_t>{300, 301, 5000, 5100, 11000})
        broken[at] = 1;
    std::vector<uint8_t> mixed = periodic(length, 7, 5);
    const std::vector<uint8_t> other = periodic(length, 3, 6);
    const long from = any ? 2000 : 3000, to = any ? 4000 : 7000;
    std::copy(other.begin() + from, other.begin() + to, mixed.begin() + from);
    struct Target {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t phases;  // windows whose sums go into the signature
    };
    std::vector<Target> targets = {
        {"zeros", std::vector<uint8_t>(length, 0), 70}, {"period 2", periodic(length, 2, 1), 70},
        {"period 7", periodic(length, 7, 2), 70},       {"period 65", periodic(length, 65, 4), 70},
        {"period 1025", periodic(length, 1025, 8), 1030}, {"zeros with stray bytes", broken, 70},
        {"period 7 then 3 then 7", mixed, 70},
    };
    if (!any) {
        targets.push_back({"period 64", periodic(length, 64, 3), 70});
        targets.push_back({"period 1000", periodic(length, 1000, 7), 1005});
    }
    // (BlockSize, LastBlockSize): in increasing order the last size is the
    // block size at first, half of it with the right digests.
    const std::vector<std::pair<uint16_t, uint16_t>> sizes =
        any ? std::vector<std::pair<uint16_t, uint16_t>>{{1, 1}, {5, 5}, {64, 64}, {64, 5}, {5, 64}, {0, 9}, {700, 300}}
            : std::vector<std::pair<uint16_t, uint16_t>>{{0, 0}, {1, 1}, {5, 5}, {64, 64}, {700, 700}};
    const uint64_t increasing_stretches[] = {1, 63, 1000, kDefaultStretch};
    const uint64_t* stretches = any ? kStretches : increasing_stretches;
    const size_t stretch_count = any ? 3 : std::size(increasing_stretches);
    for (const Target& target : targets) {
        for (const auto& [size, last_size] : sizes) {
            SCOPED_TRACE(testing::Message() << target.name << " sizes " << size << ", " << last_size);
            const std::vector<uint8_t>& t = target.bytes;
            BlockSignature signature;
            signature.block_size = size;
            signature.last_block_size = last_size;
            for (uint32_t at = 0; at < target.phases; ++at)
                add_block(signature, textbook_adler32(t.data() + at, size), wrong_digest(at));
            // In any order the last block: the weak sum of the target's
            // first short window.
            const BlockSignature phases = signature;
            if (any) add_block(signature, textbook_adler32(t.data(), last_size), wrong_digest(7777));
            expect_scans_give_the_oracle(order(), t, signature, dir, stretches, stretch_count);
            signature = phases;
            // Right digests far on, among more wrong ones.
            for (const size_t at : {far, far + size + 3}) {
                add_block(signature, textbook_adler32(t.data() + at, size), md4_digest(t.data() + at, size));
                for (uint32_t k = 0; k < 5; ++k)
                    add_block(signature, textbook_adler32(t.data() + at + k, size), wrong_digest(k));
            }
            if (any) {
                // The last block's own found late.
                add_block(signature, textbook_adler32(t.data() + 5100, last_size),
                          md4_digest(t.data() + 5100, last_size));
            } else {
                signature.last_block_size = uint16_t(size / 2);
            }
            const MatchReport found = expect_scans_give_the_oracle(order(), t, signature, dir, stretches, stretch_count);
            if (any) {
                EXPECT_FALSE(found.block_indices.empty());
            }
        }
    }
}

#ifndef _WIN32
// The reads that are not a regular file's, for either order.
class ScanFromPipe : public testing::TestWithParam<ScanOrder> {};
PELLORIN_IN_EACH_ORDER(ScanFromPipe);

// A pipe hands the scan its bytes a few at a time: every read returns less
// than it asked for, which is not the end of the file.
TEST_P(ScanFromPipe, PartialReadsAreNotTheEnd) {
    const ScanOrder order = GetParam();
    const test_files::TempDir dir;
    std::mt19937 random(31);
    const std::vector<uint8_t> described = random_text(random, 60000, 0);
    const BlockSignature signature = signature_of_described(described, 5);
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

// A read that fails part way ends the scan with that error and nothing
// found, with workers reading ahead or without; so does a failure right at
// the start.  The failure: a local stream socket whose peer closed with bytes
// it never read hands over what it was sent, then ECONNRESET.
TEST_P(ScanFromPipe, AReadErrorPartWayEndsTheScanWithNothing) {
    const ScanOrder order = GetParam();
    std::mt19937 random(41);
    const std::vector<uint8_t> described = random_text(random, 40000, 0);
    // One block more than the target holds: the scan needs every byte.
    const BlockSignature signature = signature_of_described(random_text(random, 40100, 0).data(), 40100, 100);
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
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(::write(fds[1], target.data(), c.bytes), ssize_t(c.bytes));
        ASSERT_EQ(::write(fds[0], "x", 1), 1);
        ::close(fds[1]);
        MatchReport report;
        FileReadResult scanned;
        {
            InputFile input;
            input.fd = fds[0];
            scanned = scan_file(order, input, signature, report, nullptr, c.stretch, c.threads, c.segment);
        }
        EXPECT_EQ(scanned.status, FileReadStatus::os_error);
        EXPECT_EQ(scanned.error_number, ECONNRESET);
        EXPECT_EQ(report.match_count(), 0u);
        EXPECT_EQ(report.covered_bytes, 0);
    }
}
#endif

}  // namespace
