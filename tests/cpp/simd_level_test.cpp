#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "checksum/cpu_features.h"
#include "checksum/simd_level.h"
#include "checksum/simd_target.h"
#include "simd_levels.h"

namespace {

#if PELLORIN_X86_KERNELS
// Every branch of the decision, for processors this machine is not: the
// variable's text and the processor's features in, the level and the
// refusal out.
TEST(SimdLevel, ChoiceFromTheVariableAndTheProcessor) {
    struct Case {
        const char* value;  // null: unset
        bool avx2, avx512f;
        SimdLevel level;
        const char* problem;  // "" when accepted
    };
    const Case cases[] = {
        // Unset or empty: the widest level the processor runs.
        {nullptr, true, true, SimdLevel::avx512, ""},
        {nullptr, true, false, SimdLevel::avx2, ""},
        {nullptr, false, false, SimdLevel::portable, ""},
        {"", true, true, SimdLevel::avx512, ""},
        // A level the processor runs, narrower ones included.
        {"portable", true, true, SimdLevel::portable, ""},
        {"avx2", true, true, SimdLevel::avx2, ""},
        {"avx512", true, true, SimdLevel::avx512, ""},
        {"portable", false, false, SimdLevel::portable, ""},
        // A level it lacks: refused, and portable meanwhile.
        {"avx512", true, false, SimdLevel::portable,
         "PELLORIN_SIMD=avx512: this processor has no AVX-512F (it can run: portable, avx2)"},
        {"avx2", false, false, SimdLevel::portable, "PELLORIN_SIMD=avx2: this processor has no AVX2 (it can run: portable)"},
        // The AVX-512 level also sums single windows with AVX2.
        {"avx512", false, true, SimdLevel::portable, "PELLORIN_SIMD=avx512: this processor has no AVX2 (it can run: portable)"},
        // Unknown names, spelled exactly as given and cut short when long.
        {"AVX2", true, true, SimdLevel::portable, "PELLORIN_SIMD=AVX2: unknown vector level (use portable, avx2 or avx512)"},
        {"avx2 ", true, true, SimdLevel::portable, "PELLORIN_SIMD=avx2 : unknown vector level (use portable, avx2 or avx512)"},
        {"sse4", true, true, SimdLevel::portable, "PELLORIN_SIMD=sse4: unknown vector level (use portable, avx2 or avx512)"},
        {"avx512avx512avx512avx512avx512avx512avx512avx512", true, true, SimdLevel::portable,
         "PELLORIN_SIMD=avx512avx512avx512avx512avx512avx512avx5...: unknown vector level (use portable, avx2 or avx512)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.value ? c.value : "(unset)") << " avx2 " << c.avx2 << " avx512f "
                                        << c.avx512f);
        const SimdChoice choice =
            simd_choose(c.value, (c.avx2 ? unsigned(kCpuAvx2) : 0u) | (c.avx512f ? unsigned(kCpuAvx512f) : 0u));
        EXPECT_EQ(choice.level, c.level);
        EXPECT_EQ(choice.refused, c.problem[0] != '\0');
        EXPECT_STREQ(choice.problem, c.problem);
    }
}
#endif

// The process's own choice: what PELLORIN_SIMD asked for is in force, or
// the run stops here with the refusal (the test command sets the variable
// only to levels it found on this processor).
TEST(SimdLevel, TheVariableOfThisProcessIsInForce) {
    const char* asked = std::getenv("PELLORIN_SIMD");
    if (asked == nullptr || asked[0] == '\0') {
        EXPECT_STREQ(simd_override_problem(), "");
        // The widest level this processor runs.
        for (const SimdLevel wider : {SimdLevel::avx2, SimdLevel::avx512}) {
            if (int(wider) > int(simd_level())) {
                EXPECT_FALSE(simd_level_supported(wider)) << simd_level_name(wider);
            }
        }
        return;
    }
    ASSERT_STREQ(simd_override_problem(), "");
    EXPECT_STREQ(simd_level_name(simd_level()), asked);
}

// A forced level reaches simd_level() and the release restores the choice.
TEST(SimdLevel, ForcingIsUndoneByTheRelease) {
    const SimdLevel chosen = simd_level();
    {
        const simd_test::ForcedLevel forced(SimdLevel::portable);
        EXPECT_EQ(simd_level(), SimdLevel::portable);
    }
    EXPECT_EQ(simd_level(), chosen);
}

}  // namespace
