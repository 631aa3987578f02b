#include "checksum/cpu_features.h"

#if defined(_MSC_VER)
#include <immintrin.h>
#include <intrin.h>
#endif

namespace {

#if defined(_MSC_VER) && defined(_M_X64)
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

bool detect_avx2() {
#if defined(_MSC_VER) && defined(_M_X64)
    return leaf7_feature(5, 0x6);  // SSE and AVX state
#elif defined(__x86_64__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool detect_avx512f() {
#if defined(_MSC_VER) && defined(_M_X64)
    return leaf7_feature(16, 0xe6);  // and the opmask and upper ZMM state
#elif defined(__x86_64__)
    return __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

}  // namespace

bool cpu_has_avx2() {
    static const bool has = detect_avx2();
    return has;
}

bool cpu_has_avx512f() {
    static const bool has = detect_avx512f();
    return has;
}
