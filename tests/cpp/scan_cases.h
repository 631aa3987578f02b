// What the scan tests of both orders share: small builders of targets and
// signatures, a control that records what it is asked and told, and the
// check that every way of running a scan (in memory, from a file in
// stretches of every size, with workers in segments small and large) gives
// what its order's oracle (scan_oracle.h) gives.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "checksum/md4.h"
#include "scan_oracle.h"
#include "scan_target.h"
#include "simd_levels.h"
#include "temp_files.h"

namespace scan_cases {

inline std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Stretch sizes that put read boundaries inside every short window.
inline const uint64_t kStretches[] = {1, 2, 3, 7, 4096};

// `size` bytes repeating a random unit of `period` bytes.
inline std::vector<uint8_t> periodic(size_t size, uint32_t period, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> unit(period);
    for (auto& b : unit) b = uint8_t(random());
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = unit[i % period];
    return out;
}

// The weak sum of the window of `size` bytes at `at`.
inline uint32_t weak_of(const std::vector<uint8_t>& data, size_t at, uint16_t size) {
    return textbook_adler32(data.data() + at, size);
}

// A digest no window of these tests has.
inline BlockDigest wrong_digest(uint32_t seed) {
    BlockDigest digest{};
    for (int i = 0; i < 16; ++i) digest.bytes[i] = uint8_t(seed * 31 + uint32_t(i));
    return digest;
}

inline void add_block(BlockSignature& signature, uint32_t weak, const BlockDigest& digest) {
    ::add_block(signature, weak, &digest);
    signature.block_num = int32_t(signature.weak_hashes.size());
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

// One target file in a folder of its own, whose name carries the process
// id: other checkouts may run these tests at the same time.
struct TargetFile {
    test_files::TempDir dir;
    std::filesystem::path path;
    explicit TargetFile(const std::vector<uint8_t>& bytes) : path(dir.write("target.bin", bytes)) {}
};

// The order's rules in their plainest form.
inline MatchReport oracle_scan(ScanOrder order, const std::vector<uint8_t>& target, const BlockSignature& signature) {
    return order == ScanOrder::any ? literal_scan_any_order(target.data(), target.size(), signature)
                                   : literal_scan(target.data(), target.size(), signature);
}

inline MatchReport scan_from_file(ScanOrder order, const std::filesystem::path& path, const BlockSignature& signature,
                                  uint64_t stretch, unsigned threads = 1, uint64_t segment = kDefaultSegment,
                                  bool workers_from_start = true) {
    InputFile input;
    EXPECT_EQ(open_input(path, input).status, FileReadStatus::ok);
    MatchReport report;
    EXPECT_EQ(scan_file(order, input, signature, report, nullptr, stretch, threads, segment, workers_from_start).status,
              FileReadStatus::ok);
    return report;
}

// The scan in `order` in memory, from a file in each of the stretch sizes,
// and with workers in segments small and large (kThreadedScans), started
// with the first segment or where they pay (from the first stretch that
// matches little, wherever that leaves the scan), gives `expected`.
inline void expect_scans_give(ScanOrder order, const std::vector<uint8_t>& target, const BlockSignature& signature,
                              const MatchReport& expected, const test_files::TempDir& dir, const uint64_t* stretches,
                              size_t stretch_count) {
    MatchReport in_memory;
    scan_in_memory(order, target.data(), target.size(), signature, in_memory);
    EXPECT_TRUE(same_report(in_memory, expected))
        << "in memory: " << describe(in_memory).substr(0, 400) << "\nexpected:  " << describe(expected).substr(0, 400);
    const std::filesystem::path file = dir.write("target", target);
    for (size_t i = 0; i < stretch_count; ++i) {
        const MatchReport streamed = scan_from_file(order, file, signature, stretches[i]);
        EXPECT_TRUE(same_report(streamed, expected))
            << "stretch " << stretches[i] << ": " << describe(streamed).substr(0, 400)
            << "\nexpected:  " << describe(expected).substr(0, 400);
    }
    for (const ThreadedScan& threaded : kThreadedScans) {
        const uint64_t segment = segment_for(threaded, target.size());
        for (const bool from_start : {true, false}) {
            const MatchReport streamed =
                scan_from_file(order, file, signature, threaded.stretch_bytes, threaded.threads, segment, from_start);
            EXPECT_TRUE(same_report(streamed, expected))
                << threaded.threads << " threads, segments of " << segment
                << (from_start ? ", workers from the start: " : ", workers where they pay: ")
                << describe(streamed).substr(0, 400) << "\nexpected:  " << describe(expected).substr(0, 400);
        }
    }
}

// The same against the order's oracle, whose report is returned.
inline MatchReport expect_scans_give_the_oracle(ScanOrder order, const std::vector<uint8_t>& target,
                                                const BlockSignature& signature, const test_files::TempDir& dir,
                                                const uint64_t* stretches, size_t stretch_count) {
    const MatchReport expected = oracle_scan(order, target, signature);
    expect_scans_give(order, target, signature, expected, dir, stretches, stretch_count);
    return expected;
}

inline const ScanOrder kOrders[] = {ScanOrder::increasing, ScanOrder::any};

inline std::string order_param_name(const testing::TestParamInfo<ScanOrder>& info) {
    return info.param == ScanOrder::any ? "any" : "increasing";
}

// Fixture base for a test in each order at every vector level: skips, with
// the reason, a level this processor cannot run, and forces it otherwise.
class InEachOrderAtEveryLevel : public testing::TestWithParam<std::tuple<ScanOrder, SimdLevel>> {
protected:
    ScanOrder order() const { return std::get<0>(GetParam()); }
    void SetUp() override {
        const SimdLevel level = std::get<1>(GetParam());
        if (!simd_level_supported(level)) GTEST_SKIP() << simd_test::kernels_not_run(level);
        simd_force_level_for_tests(level);
    }
    void TearDown() override { simd_release_level_for_tests(); }
};

inline std::string order_and_level_name(const testing::TestParamInfo<std::tuple<ScanOrder, SimdLevel>>& info) {
    return std::string(std::get<0>(info.param) == ScanOrder::any ? "any_" : "increasing_") +
           simd_level_name(std::get<1>(info.param));
}

}  // namespace scan_cases

#define PELLORIN_IN_EACH_ORDER(fixture) \
    INSTANTIATE_TEST_SUITE_P(Order, fixture, testing::ValuesIn(scan_cases::kOrders), scan_cases::order_param_name)

#define PELLORIN_IN_EACH_ORDER_AT_EVERY_LEVEL(fixture)                                                 \
    INSTANTIATE_TEST_SUITE_P(OrderLevel, fixture,                                                      \
                             testing::Combine(testing::ValuesIn(scan_cases::kOrders),                  \
                                              testing::ValuesIn(kSimdLevels)),               \
                             scan_cases::order_and_level_name)
