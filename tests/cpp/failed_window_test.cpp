// A window digested and failed is not digested again, at any distance.
// Each case lists decoys, the weak sums of windows the target holds with
// digests of other bytes, so that every such window passes the weak test
// and fails the digest: a scan that digests each position pays one MD4 a
// position, one that remembers its failures pays about one a distinct
// window.  The reports must be the oracle's; the digest count
// (scan_windows_digested) must stay near the distinct windows, with one
// thread and with workers, who share one table of digests with the walk: a
// window digested by anyone is not digested again by anyone else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "checksum/md4_multi.h"
#include "match/scan_parts.h"
#include "scan_cases.h"
#include "scan_oracle.h"
#include "scan_target.h"
#include "temp_files.h"

namespace {

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& byte : bytes) byte = uint8_t(random());
    return bytes;
}

std::vector<uint8_t> periodic(uint32_t period, size_t size, uint32_t seed) {
    const std::vector<uint8_t> one = random_bytes(period, seed);
    std::vector<uint8_t> target(size);
    for (size_t i = 0; i < size; ++i) target[i] = one[i % period];
    return target;
}

std::string window_at(const std::vector<uint8_t>& target, size_t at, size_t size) {
    return std::string(reinterpret_cast<const char*>(target.data() + at), size);
}

// Decoys ('~': the weak sum of the window, the digest of other bytes) of
// the windows at positions [from, from + count).
void add_decoys(std::vector<std::string>& blocks, const std::vector<uint8_t>& target, size_t from, size_t count,
                size_t size) {
    for (size_t p = from; p < from + count; ++p) blocks.push_back("~" + window_at(target, p, size));
}

struct FailedCase {
    const char* name;
    std::vector<uint8_t> target;
    BlockSignature signature;
    uint64_t distinct;  // windows of distinct bytes the decoys can hit, at most
    // Whether the target holds at most one block: then both orders find the
    // same (the oracle in any order sums every window from scratch, too
    // slow at large blocks).
    bool one_block;
    // What the oracle would say, written out where it is too slow to ask.
    const char* known = nullptr;
};

constexpr uint16_t kSize = 128;

// Data of one period, every phase a decoy.
FailedCase period_case(const char* name, uint32_t period) {
    FailedCase c{name, periodic(period, 96 << 10, period), {}, period, true};
    std::vector<std::string> blocks;
    add_decoys(blocks, c.target, 0, period, kSize);
    c.signature = signature_from_blocks(blocks, kSize, kSize);
    return c;
}

// Data of a period longer than the repeats' slots reach, one phase in 64 a
// decoy: the hits lie too far apart for one window's identity to roll on to
// the next, and each repeats a window that failed a period back.
FailedCase sparse_phases_case() {
    constexpr uint32_t period = 3001;
    FailedCase c{"sparse phases of a long period", periodic(period, 96 << 10, 4), {}, 0, true};
    std::vector<std::string> blocks;
    for (size_t phase = 0; phase < period; phase += 64) add_decoys(blocks, c.target, phase, 1, kSize);
    c.signature = signature_from_blocks(blocks, kSize, kSize);
    c.distinct = blocks.size();
    return c;
}

// A period of 512 with one byte changed every 4096: the bytes a short
// period back nearly always agree, the windows repeat only 4096 on.
FailedCase near_period_case() {
    FailedCase c{"near period", periodic(512, 96 << 10, 3), {}, 4096, true};
    for (size_t i = 0; i < c.target.size(); i += 4096) c.target[i] ^= 0x5a;
    std::vector<std::string> blocks;
    add_decoys(blocks, c.target, 0, 4096, kSize);
    c.signature = signature_from_blocks(blocks, kSize, kSize);
    return c;
}

// Period 1024 with real blocks among decoys: 40 blocks of bytes of their
// own set into the periodic data every 2300 bytes, found in both orders;
// every match moves the scan past a break in the period and must not make
// it forget what failed.
FailedCase matches_between_decoys_case() {
    FailedCase c{"matches between decoys", periodic(1024, 96 << 10, 5), {}, 1024, false};
    const std::vector<uint8_t> own = random_bytes(40 * kSize, 6);
    std::vector<std::string> blocks;
    for (size_t j = 0; j < 40; ++j) {
        std::memcpy(&c.target[j * 2300 + 777], &own[j * kSize], kSize);
        blocks.push_back(window_at(c.target, j * 2300 + 777, kSize));
    }
    add_decoys(blocks, periodic(1024, 2048, 5), 0, 1024, kSize);
    c.signature = signature_from_blocks(blocks, kSize, kSize);
    return c;
}

// A text of a few KiB over and over, each copy behind a header of its own:
// the decoys are the windows of the first copy.
FailedCase repeated_text_case() {
    std::string text;
    std::mt19937 random(9);
    const char* const words[] = {"licence ", "the ", "software ", "copyright ", "holder ", "shall ", "notice, "};
    while (text.size() < 3000) text += words[random() % 7];
    std::string all;
    for (int copy = 0; copy < 30; ++copy) all += "Section " + std::to_string(copy * 7919) + "\n" + text;
    FailedCase c{"repeated text", std::vector<uint8_t>(all.begin(), all.end()), {}, 0, true};
    const size_t header = all.find('\n') + 1;
    std::vector<std::string> blocks;
    add_decoys(blocks, c.target, header, text.size() - kSize + 1, kSize);
    c.signature = signature_from_blocks(blocks, kSize, kSize);
    // The text's windows, and those crossing a header that share a decoy's
    // weak sum by chance.
    c.distinct = text.size() + 30 * (kSize + 16);
    return c;
}

// Distinct windows at a large block size: 200 decoys of windows at random
// positions of random data, and one real block.  Each is digested once.
FailedCase sparse_case() {
    constexpr uint16_t size = 16384;
    FailedCase c{"sparse hits, large blocks", random_bytes(1 << 20, 11), {}, 200, true};
    std::vector<std::string> blocks;
    blocks.push_back(window_at(c.target, 500000, size));
    std::mt19937 random(12);
    for (int k = 0; k < 200; ++k) {
        const size_t p = random() % (c.target.size() - size);
        if (p + size <= 500000 || p >= 500000 + size) blocks.push_back("~" + window_at(c.target, p, size));
    }
    c.signature = signature_from_blocks(blocks, size, size);
    c.known = "((0, 500000),) covering 16384";
    return c;
}

std::vector<FailedCase> failed_cases() {
    std::vector<FailedCase> cases;
    cases.push_back(period_case("period 1025", 1025));
    cases.push_back(period_case("period 4093", 4093));
    cases.push_back(sparse_phases_case());
    cases.push_back(near_period_case());
    cases.push_back(matches_between_decoys_case());
    cases.push_back(repeated_text_case());
    cases.push_back(sparse_case());
    return cases;
}

class FailedWindows : public scan_cases::InEachOrderAtEveryLevel {};
PELLORIN_IN_EACH_ORDER_AT_EVERY_LEVEL(FailedWindows);

TEST_P(FailedWindows, AreDigestedOnceWhateverTheDistance) {
    const ScanOrder order = this->order();
    constexpr uint64_t kSegment = 16 << 10;
    for (const FailedCase& c : failed_cases()) {
        SCOPED_TRACE(c.name);
        MatchReport oracle;
        if (c.known == nullptr)
            oracle = scan_cases::oracle_scan(c.one_block ? ScanOrder::increasing : order, c.target, c.signature);
        const std::string expected = c.known != nullptr ? c.known : describe(oracle);
        const uint64_t matches = c.one_block ? 1 : 40;
        if (!c.one_block) {
            ASSERT_EQ(oracle.match_count(), 40u);
        }
        const uint32_t size = c.signature.block_size;
        const uint64_t positions = c.target.size() - size + 1;
        // Every distinct window once, and after each match the few windows
        // its look-ahead digests.
        const uint64_t most = c.distinct + 2 * kMd4Lanes * (matches + 1) + 64;
        ASSERT_LT(most * 8, positions) << "a case where digesting every position would pass";

        uint64_t before = scan_windows_digested();
        MatchReport in_memory;
        scan_in_memory(order, c.target.data(), c.target.size(), c.signature, in_memory);
        EXPECT_EQ(describe(in_memory), expected);
        EXPECT_LE(scan_windows_digested() - before, most) << "in memory";

        const scan_cases::TargetFile file(c.target);
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            InputFile input;
            ASSERT_EQ(open_input(file.path, input).status, FileReadStatus::ok);
            MatchReport report;
            before = scan_windows_digested();
            // Stretches of 20 KiB: most failed windows lie in stretches long gone.
            ASSERT_EQ(scan_file(order, input, c.signature, report, nullptr, 20 << 10, threads, kSegment).status,
                      FileReadStatus::ok);
            EXPECT_EQ(describe(report), expected);
            // Workers digest every hit whose bytes no one digested before, in
            // any segment.  Beside them, windows digested again where two
            // threads claim one at once or a table way is given up while
            // segments are in flight, which timing decides: a busy machine
            // was seen to pass a batch of lanes a segment.  Up to as many
            // again is allowed; a record that forgot windows at a distance
            // would digest every repeat, several times more (most * 8 is
            // below the positions).
            const uint64_t races = threads == 1 ? 0 : most;
            EXPECT_LE(scan_windows_digested() - before, most + races);
        }
    }
}

}  // namespace

namespace {

// Workers and the walk share their digests: with eight threads a crafted
// case's windows are each digested about once by whoever gets there first,
// the report still the one-thread scan's.  And where the windows outnumber
// the table workers and walk share (every window of a random target a hit,
// real blocks among them), ways are given up and the walk digests what the
// table lost: still the same report, each window digested about once.
TEST_P(FailedWindows, WorkersDigestTheHitsOfTheirSegments) {
    const ScanOrder order = this->order();
    constexpr uint64_t kSegment = 16 << 10;
    std::vector<FailedCase> cases = failed_cases();
    cases.resize(2);  // the periods: every segment holds all their windows
    FailedCase distinct{"every window distinct", random_bytes(96 << 10, 21), {}, 0, false};
    {
        std::vector<std::string> blocks;
        std::vector<bool> real(distinct.target.size(), false);
        for (size_t j = 0; j < 40; ++j) {
            blocks.push_back(window_at(distinct.target, j * 2300 + 777, kSize));
            real[j * 2300 + 777] = true;
        }
        for (size_t p = 0; p + kSize <= distinct.target.size(); ++p)
            if (!real[p]) blocks.push_back("~" + window_at(distinct.target, p, kSize));
        distinct.signature = signature_from_blocks(blocks, kSize, kSize);
        distinct.distinct = distinct.target.size();
    }
    cases.push_back(std::move(distinct));
    for (const FailedCase& c : cases) {
        SCOPED_TRACE(c.name);
        MatchReport expected;
        scan_in_memory(order, c.target.data(), c.target.size(), c.signature, expected);
        const scan_cases::TargetFile file(c.target);
        InputFile input;
        ASSERT_EQ(open_input(file.path, input).status, FileReadStatus::ok);
        MatchReport report;
        const uint64_t before = scan_windows_digested(), by_workers = scan_windows_digested_by_workers();
        const uint64_t passed_before = scan_hits_passed_by();
        ASSERT_EQ(scan_file(order, input, c.signature, report, nullptr, 20 << 10, 8, kSegment).status,
                  FileReadStatus::ok);
        EXPECT_EQ(describe(report), describe(expected));
        const uint64_t digested = scan_windows_digested() - before;
        const uint64_t theirs = scan_windows_digested_by_workers() - by_workers;
        const uint64_t passed = scan_hits_passed_by() - passed_before;
        // Each window about once: a digest a worker made and the walk did
        // not find is made twice, and how often that happens is timing's
        // (as above), so up to as many again is allowed.
        EXPECT_LE(digested, 2 * (c.distinct + 2 * kMd4Lanes * 41 + 64));
        // Who gets to a window first is a matter of timing
        // (on a short target the walk often does): workers share the many
        // windows of the last case whatever the timing.
        if (!c.one_block) {
            EXPECT_GT(theirs, 0u);
        }
        // The windows a worker digested and found to be no block are
        // passed by in the walk (only the 40 real ones can match); how many
        // depends on which segments a worker finished first, as above.
        if (c.distinct == c.target.size()) {
            EXPECT_GT(passed, 0u);
        }
        EXPECT_LE(passed, c.target.size());
    }
}

// A window's identity is made from its bytes or rolled on from the one
// before; both must give the same value, or a window that failed is missed
// (only more digests) or, worse, two windows of other bytes taken as one.
// Sizes of every residue mod 4 (the bytes made apart from the interleaved
// chains), windows of one byte and of the largest size.
TEST(FailedWindowIdentity, MadeFromTheBytesEqualsRolledOn) {
    const std::vector<uint8_t> bytes = random_bytes(70000, 11);
    scan_parts::Stretch stretch{bytes.data(), 0, bytes.size(), true};
    for (const uint32_t size : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 64u, 509u, 510u, 511u, 512u, 65535u}) {
        SCOPED_TRACE(size);
        scan_parts::FailedWindows failed;
        scan_parts::start_failed_windows(failed, size, bytes.size());
        scan_parts::Budget budget;
        const uint64_t last = bytes.size() - size;
        std::vector<uint64_t> positions = {0, 1, 2, 3, 4, 5, 9, last / 2, last / 2 + 1, last - 1, last};
        for (const uint64_t p : positions) {
            // From the bytes: nothing close behind to roll from.
            failed.at = UINT64_MAX;
            const scan_parts::WindowIdentity made = scan_parts::window_identity(failed, stretch, p, budget);
            if (p == 0) continue;
            // Rolled on one byte, from the window before, made from its bytes.
            failed.at = UINT64_MAX;
            scan_parts::window_identity(failed, stretch, p - 1, budget);
            const scan_parts::WindowIdentity rolled = scan_parts::window_identity(failed, stretch, p, budget);
            EXPECT_EQ(made.h1, rolled.h1) << "at " << p;
            EXPECT_EQ(made.h2, rolled.h2) << "at " << p;
        }
        // Windows of other bytes, other identities.
        failed.at = UINT64_MAX;
        const scan_parts::WindowIdentity a = scan_parts::window_identity(failed, stretch, 0, budget);
        failed.at = UINT64_MAX;
        const scan_parts::WindowIdentity b = scan_parts::window_identity(failed, stretch, 1, budget);
        EXPECT_TRUE(a.h1 != b.h1 || a.h2 != b.h2);
    }
}

}  // namespace
