#include "checksum/simd_level.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksum/cpu_features.h"
#include "checksum/simd_target.h"

namespace {

// The processor features a level can need, in the order a refusal names
// the first one missing.
struct FeatureName {
    CpuFeature feature;
    const char* missing;
};
constexpr FeatureName kFeatureNames[] = {
    {kCpuAvx2, "this processor has no AVX2"},
    {kCpuAvx512f, "this processor has no AVX-512F"},
};

// The levels in SimdLevel's order, narrowest first, and what each needs.
struct LevelRule {
    const char* name;
    unsigned needs;
};
constexpr LevelRule kLevels[] = {
    {"portable", 0},
    {"avx2", kCpuAvx2},
    // The AVX-512 level still sums single windows with the AVX2 kernel.
    {"avx512", kCpuAvx2 | kCpuAvx512f},
};
constexpr int kLevelCount = int(sizeof kLevels / sizeof kLevels[0]);
static_assert(kLevelCount == int(sizeof kSimdLevels / sizeof kSimdLevels[0]), "one rule per SimdLevel");

// Kernels exist only in x86-64 builds; elsewhere only portable runs.
constexpr bool kBuildHasVectorKernels = PELLORIN_X86_KERNELS != 0;

bool supported_by(int level, unsigned features) {
    const unsigned needs = kLevels[level].needs;
    return needs == 0 || (kBuildHasVectorKernels && (needs & ~features) == 0);
}

const char* reason_for(int level, unsigned features) {
    if (supported_by(level, features)) return "";
    if (!kBuildHasVectorKernels) return "this build has no x86-64 vector kernels";
    for (const FeatureName& f : kFeatureNames)
        if ((kLevels[level].needs & f.feature) && !(features & f.feature)) return f.missing;
    return "";
}

// The names of the levels for which `keep` holds, as "a, b, c" or, with
// `last_joint` " or ", as "a, b or c".  A fixed buffer: the choice is made
// once, maybe when memory has run out, and must not fail.
struct LevelNames {
    char text[96] = {};
};
template <class Keep>
LevelNames names_of(Keep keep, const char* last_joint) {
    int kept[kLevelCount];
    int count = 0;
    for (int level = 0; level < kLevelCount; ++level)
        if (keep(level)) kept[count++] = level;
    LevelNames names;
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        const int n = std::snprintf(names.text + used, sizeof names.text - used, "%s%s",
                                    i == 0 ? "" : i + 1 == count ? last_joint : ", ", kLevels[kept[i]].name);
        if (n < 0 || size_t(n) >= sizeof names.text - used) break;
        used += size_t(n);
    }
    return names;
}

const char* getenv_quietly(const char* name) {
#if defined(_MSC_VER)
#pragma warning(suppress : 4996)  // read once, before any thread could change it
#endif
    return std::getenv(name);
}

// Chosen on first use; a function-local static is initialised exactly once
// even when two threads ask at the same time.
const SimdChoice& process_choice() {
    static const SimdChoice choice = simd_choose(getenv_quietly("PELLORIN_SIMD"), cpu_features());
    return choice;
}

// -1: nothing forced.  Relaxed is enough: a test sets it between runs, on the
// thread that then runs the scan.
std::atomic<int> forced_level{-1};

}  // namespace

SimdChoice simd_choose(const char* value, unsigned features) {
    SimdChoice choice;
    if (value == nullptr || value[0] == '\0') {
        int widest = kLevelCount - 1;
        while (!supported_by(widest, features)) --widest;  // portable always is
        choice.level = SimdLevel(widest);
        return choice;
    }
    int asked = -1;
    for (int level = 0; level < kLevelCount; ++level)
        if (std::strcmp(value, kLevels[level].name) == 0) asked = level;
    choice.level = SimdLevel::portable;
    if (asked >= 0 && supported_by(asked, features)) {
        choice.level = SimdLevel(asked);
        return choice;
    }
    choice.refused = true;
    if (asked < 0) {
        const LevelNames names = names_of([](int) { return true; }, " or ");
        // %.40s: the message stays one short line whatever was set.
        std::snprintf(choice.problem, sizeof choice.problem, "PELLORIN_SIMD=%.40s%s: unknown vector level (use %s)",
                      value, std::strlen(value) > 40 ? "..." : "", names.text);
    } else {
        const LevelNames names = names_of([features](int level) { return supported_by(level, features); }, ", ");
        std::snprintf(choice.problem, sizeof choice.problem, "PELLORIN_SIMD=%s: %s (it can run: %s)",
                      kLevels[asked].name, reason_for(asked, features), names.text);
    }
    return choice;
}

SimdLevel simd_level() {
    const int forced = forced_level.load(std::memory_order_relaxed);
    if (forced >= 0) return SimdLevel(forced);
    return process_choice().level;
}

const char* simd_override_problem() { return process_choice().problem; }

const char* simd_level_name(SimdLevel level) { return kLevels[int(level)].name; }

bool simd_level_supported(SimdLevel level) {
    return supported_by(int(level), cpu_features());
}

const char* simd_level_unsupported_reason(SimdLevel level) {
    return reason_for(int(level), cpu_features());
}

void simd_force_level_for_tests(SimdLevel level) { forced_level.store(int(level), std::memory_order_relaxed); }

void simd_release_level_for_tests() { forced_level.store(-1, std::memory_order_relaxed); }
