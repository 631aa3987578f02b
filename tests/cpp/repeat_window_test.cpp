// The repeat shortcut reads the bytes a period back, so it must look back
// no further than the streamed scan keeps bytes before its position
// (kMaxPeriod), and the scan must keep that many.  A look-back past the
// kept bytes reads memory before the target's buffer: here that memory is
// the test's own and holds bytes that make a window which matches look
// like a repeat of one that failed, so such a read shows as a lost match
// and not only under AddressSanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "scan_oracle.h"
#include "scan_target.h"
#include "temp_files.h"

namespace {

constexpr uint32_t kSize = 16;
constexpr size_t kPrefix = 1 << 16;  // more than any look-back can reach

// The block the target holds once, and the same bytes with the first three
// changed by (+1, -2, +1): the same Adler-32 sums, another digest, so that
// window fails and becomes the one a later window may repeat.
const std::string kBlock(kSize, 'z');
std::string weak_twin() {
    std::string twin = kBlock;
    twin[0] = char(twin[0] + 1);
    twin[1] = char(twin[1] - 2);
    twin[2] = char(twin[2] + 1);
    return twin;
}

// Random filler, the twin at 100, the block `period` bytes after it, more
// filler.
std::vector<uint8_t> target_with_period(uint32_t period) {
    std::mt19937 random(period);
    std::vector<uint8_t> target(100 + period + kSize + 300);
    for (uint8_t& byte : target) byte = uint8_t(128 + random() % 128);  // never 'z'
    const std::string twin = weak_twin();
    std::memcpy(&target[100], twin.data(), kSize);
    std::memcpy(&target[100 + period], kBlock.data(), kSize);
    return target;
}

// The scan of `order` read from `path` in stretches of 64 bytes, its buffer
// moved behind kPrefix bytes of the block's byte value.  The scan owns the
// buffer through the target record; the storage here owns it again before
// the record goes.
MatchReport scan_behind_a_false_repeat(ScanOrder order, const std::filesystem::path& path,
                                       const BlockSignature& signature) {
    InputFile file;
    EXPECT_EQ(open_input(path, file).status, FileReadStatus::ok);
    TargetStretches target;
    EXPECT_EQ(read_first_stretch(file, target, nullptr, 64).status, FileReadStatus::ok);
    // Segments this small keep the look-back at kMaxPeriod exactly
    // (scan_parts::look_back_bytes), the bytes the repeats may reach.
    target.segment_bytes = 64;
    std::unique_ptr<uint8_t[]> storage(new uint8_t[kPrefix + target.capacity]);
    std::memset(storage.get(), kBlock[0], kPrefix);
    std::memcpy(storage.get() + kPrefix, target.buffer.get(), target.held);
    target.buffer.reset(storage.get() + kPrefix);
    struct GiveBack {
        TargetStretches& target;
        ~GiveBack() { target.buffer.release(); }
    } give_back{target};

    const WeakSumIndex index = build_weak_sum_index(signature);
    MatchReport report;
    const FileReadResult scanned = scan_target(target, {signature, index}, order, 1, report);
    EXPECT_EQ(scanned.status, FileReadStatus::ok);
    return report;
}

// Periods up to kMaxPeriod (1024) are compared, and with 64-byte stretches
// any keeping of fewer bytes leaves the twin's changed bytes behind the
// buffer; longer periods are never looked for.
TEST(RepeatWindow, TheLookBackStaysInsideTheKeptBytes) {
    const test_files::TempDir dir;
    // A second block that the target never holds keeps the last-block rule
    // out of the way; both have the one size.
    const BlockSignature signature = signature_from_blocks({kBlock, "never in target!"}, kSize, kSize, 2 * kSize);
    for (const uint32_t period : {600u, 1000u, 1024u, 1025u, 1500u, 3000u}) {
        const std::vector<uint8_t> target = target_with_period(period);
        const std::filesystem::path path = dir.write("target" + std::to_string(period), target);
        const MatchReport expected = literal_scan(target.data(), target.size(), signature);
        ASSERT_EQ(describe(expected), "((0, " + std::to_string(100 + period) + "),) covering 16");
        ASSERT_TRUE(same_report(literal_scan_any_order(target.data(), target.size(), signature), expected));
        for (const ScanOrder order : {ScanOrder::increasing, ScanOrder::any}) {
            SCOPED_TRACE(std::string(order_name(order)) + ", period " + std::to_string(period));
            EXPECT_EQ(describe(scan_behind_a_false_repeat(order, path, signature)), describe(expected));
        }
    }
}

}  // namespace
