// The one place that decides which vector instructions the kernels use.
//
// The level is chosen once per process, on first use: the widest the
// processor (and the operating system) supports, unless PELLORIN_SIMD names
// another.  Every kernel user (window_sums, md4_digest_many, weak_sum_exact)
// runs the kernels of that level's table (checksum/kernels.h), so the whole
// process computes with one set of instructions and an override reaches all
// of them.
//
// The core cannot raise, so a refused override does not end anything here:
// the level falls back to portable (always correct, only slower) and
// simd_override_problem() holds the reason.  Callers that can report it (the
// Python binding, the command line) check it before their first run and fail
// with that text.
#pragma once

// A new level is a value here and in kSimdLevels, its rule in
// simd_level.cpp (its name and the processor features it needs, a bit of
// cpu_features.h), and its row in the table of kernels.cpp.  A window-sum or
// MD4 kernel is the level's primitives and the instantiation of
// window_sums_lanes.h or md4_lanes.h, one file each.
enum class SimdLevel {
    portable,  // plain C++, any processor
    avx2,      // AVX2 window sums and exact sums, sixteen MD4s side by side
    avx512,    // AVX-512F window sums and thirty-two MD4s side by side, AVX2 exact sums
};

// Every level, narrowest first.
inline constexpr SimdLevel kSimdLevels[] = {SimdLevel::portable, SimdLevel::avx2, SimdLevel::avx512};

// The level in force for this process (or the one a test forced).
SimdLevel simd_level();

// Empty when PELLORIN_SIMD is unset, empty, or names a level this processor
// runs; otherwise one line saying what was asked and why it was refused,
// e.g. "PELLORIN_SIMD=avx512: this processor has no AVX-512F (it can run:
// portable, avx2)".  The pointer stays valid for the life of the process.
const char* simd_override_problem();

// "portable", "avx2" or "avx512".
const char* simd_level_name(SimdLevel level);

// Whether this build and this processor can run the level's kernels.
bool simd_level_supported(SimdLevel level);

// Why a level cannot run here, as one line ("this processor has no AVX2"),
// or empty when it can.
const char* simd_level_unsupported_reason(SimdLevel level);

// The decision itself, free of the environment and of the processor, so that
// every branch can be tested on any machine: `value` is the variable's text
// (null when unset), `features` the CpuFeature bits the processor offers.
struct SimdChoice {
    SimdLevel level = SimdLevel::portable;
    bool refused = false;  // then `problem` says why and `level` is portable
    char problem[160] = {};
};
SimdChoice simd_choose(const char* value, unsigned features);

// For tests and benchmarks only: run every kernel user at `level` until the
// release, so that one process can run each kernel at every level the
// processor has.  The caller makes sure the level is supported (simd_level_supported)
// and that no scan runs on another thread meanwhile.
void simd_force_level_for_tests(SimdLevel level);
// Back to the level chosen for the process.
void simd_release_level_for_tests();
