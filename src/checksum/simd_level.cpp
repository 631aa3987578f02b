#include "checksum/simd_level.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksum/cpu_features.h"

namespace {

constexpr const char* kNames[] = {"portable", "avx2", "avx512"};

// Kernels exist only in x86-64 builds; elsewhere only portable runs.
constexpr bool kBuildHasVectorKernels =
#if defined(__x86_64__) || defined(_M_X64)
    true;
#else
    false;
#endif

bool supported_by(SimdLevel level, bool has_avx2, bool has_avx512f) {
    switch (level) {
    case SimdLevel::portable: return true;
    case SimdLevel::avx2: return kBuildHasVectorKernels && has_avx2;
    // The AVX-512 level still sums single windows with the AVX2 kernel.
    case SimdLevel::avx512: return kBuildHasVectorKernels && has_avx2 && has_avx512f;
    }
    return false;
}

const char* reason_for(SimdLevel level, bool has_avx2, bool has_avx512f) {
    if (supported_by(level, has_avx2, has_avx512f)) return "";
    if (!kBuildHasVectorKernels) return "this build has no x86-64 vector kernels";
    if (!has_avx2) return "this processor has no AVX2";
    return "this processor has no AVX-512F";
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
    static const SimdChoice choice = simd_choose(getenv_quietly("PELLORIN_SIMD"), cpu_has_avx2(), cpu_has_avx512f());
    return choice;
}

// -1: nothing forced.  Relaxed is enough: a test sets it between runs, on the
// thread that then runs the scan.
std::atomic<int> forced_level{-1};

}  // namespace

SimdChoice simd_choose(const char* value, bool has_avx2, bool has_avx512f) {
    SimdChoice choice;
    const SimdLevel widest = supported_by(SimdLevel::avx512, has_avx2, has_avx512f) ? SimdLevel::avx512
                             : supported_by(SimdLevel::avx2, has_avx2, has_avx512f) ? SimdLevel::avx2
                                                                                     : SimdLevel::portable;
    if (value == nullptr || value[0] == '\0') {
        choice.level = widest;
        return choice;
    }
    int asked = -1;
    for (int i = 0; i < 3; ++i)
        if (std::strcmp(value, kNames[i]) == 0) asked = i;
    choice.level = SimdLevel::portable;
    if (asked < 0) {
        choice.refused = true;
        // %.40s: the message stays one short line whatever was set.
        std::snprintf(choice.problem, sizeof choice.problem,
                      "PELLORIN_SIMD=%.40s%s: unknown vector level (use portable, avx2 or avx512)", value,
                      std::strlen(value) > 40 ? "..." : "");
        return choice;
    }
    const SimdLevel level = SimdLevel(asked);
    if (!supported_by(level, has_avx2, has_avx512f)) {
        choice.refused = true;
        std::snprintf(choice.problem, sizeof choice.problem, "PELLORIN_SIMD=%s: %s (it can run: %s%s%s)",
                      kNames[asked], reason_for(level, has_avx2, has_avx512f), kNames[0],
                      supported_by(SimdLevel::avx2, has_avx2, has_avx512f) ? ", " : "",
                      supported_by(SimdLevel::avx2, has_avx2, has_avx512f) ? kNames[1] : "");
        return choice;
    }
    choice.level = level;
    return choice;
}

SimdLevel simd_level() {
    const int forced = forced_level.load(std::memory_order_relaxed);
    if (forced >= 0) return SimdLevel(forced);
    return process_choice().level;
}

const char* simd_override_problem() { return process_choice().problem; }

const char* simd_level_name(SimdLevel level) { return kNames[int(level)]; }

bool simd_level_supported(SimdLevel level) {
    return supported_by(level, cpu_has_avx2(), cpu_has_avx512f());
}

const char* simd_level_unsupported_reason(SimdLevel level) {
    return reason_for(level, cpu_has_avx2(), cpu_has_avx512f());
}

void simd_force_level_for_tests(SimdLevel level) { forced_level.store(int(level), std::memory_order_relaxed); }

void simd_release_level_for_tests() { forced_level.store(-1, std::memory_order_relaxed); }
