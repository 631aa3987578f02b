#include "checksum/cpu_features.h"

#include "checksum/simd_target.h"

#if PELLORIN_X86_KERNELS && defined(_MSC_VER)
#include <intrin.h>
#endif

namespace {

#if PELLORIN_X86_KERNELS && defined(_MSC_VER)
// A leaf-7 feature bit of the processor, usable only when the operating
// system saves the register state that XCR0's `state_mask` names.
bool leaf7_feature(int ebx_bit, unsigned long long state_mask) {
    int info[4];
    __cpuid(info, 0);
    if (info[0] < 7) return false;
    __cpuid(info, 1);
    if (!(info[2] & (1 << 27)) || (_xgetbv(0) & state_mask) != state_mask) return false;  // OSXSAVE
    __cpuidex(info, 7, 0);
    return (info[1] & (1 << ebx_bit)) != 0;
}
#endif

unsigned detect_features() {
    unsigned features = 0;
#if PELLORIN_X86_KERNELS && defined(_MSC_VER)
    if (leaf7_feature(5, 0x6)) features |= kCpuAvx2;        // SSE and AVX state
    if (leaf7_feature(16, 0xe6)) features |= kCpuAvx512f;   // and the opmask and upper ZMM state
#elif PELLORIN_X86_KERNELS
    if (__builtin_cpu_supports("avx2")) features |= kCpuAvx2;
    if (__builtin_cpu_supports("avx512f")) features |= kCpuAvx512f;
#endif
    return features;
}

}  // namespace

unsigned cpu_features() {
    static const unsigned features = detect_features();
    return features;
}
