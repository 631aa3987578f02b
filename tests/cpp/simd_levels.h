// Running a test once per vector level: the levels as a gtest parameter, a
// holder that forces one for the test's duration, and the skip that says
// which kernels did not run on this machine and why.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "checksum/simd_level.h"

namespace simd_test {

inline std::string kernels_not_run(SimdLevel level) {
    const std::string name = level == SimdLevel::avx512 ? "AVX-512" : level == SimdLevel::avx2 ? "AVX2" : "portable";
    return name + " kernels not run: " + simd_level_unsupported_reason(level);
}

// Forces the level for the holder's life; every early return releases it.
struct ForcedLevel {
    explicit ForcedLevel(SimdLevel level) { simd_force_level_for_tests(level); }
    ~ForcedLevel() { simd_release_level_for_tests(); }
    ForcedLevel(const ForcedLevel&) = delete;
    ForcedLevel& operator=(const ForcedLevel&) = delete;
};

// Fixture base: skips, with the reason, a level this processor cannot run,
// and forces the level otherwise.
class AtEveryLevel : public testing::TestWithParam<SimdLevel> {
protected:
    void SetUp() override {
        if (!simd_level_supported(GetParam())) GTEST_SKIP() << kernels_not_run(GetParam());
        simd_force_level_for_tests(GetParam());
    }
    void TearDown() override { simd_release_level_for_tests(); }
};

inline std::string level_name(const testing::TestParamInfo<SimdLevel>& info) {
    return simd_level_name(info.param);
}

}  // namespace simd_test

#define PELLORIN_AT_EVERY_LEVEL(fixture) \
    INSTANTIATE_TEST_SUITE_P(Level, fixture, testing::ValuesIn(kSimdLevels), simd_test::level_name)
