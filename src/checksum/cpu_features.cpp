#include "checksum/cpu_features.h"

#if defined(_MSC_VER)
#include <immintrin.h>
#include <intrin.h>
#endif

namespace {

bool detect_avx2() {
#if defined(__x86_64__) || defined(_M_X64)
#if defined(_MSC_VER)
    int info[4];
    __cpuid(info, 0);
    if (info[0] < 7) return false;
    __cpuid(info, 1);
    const bool os_saves_ymm = (info[2] & (1 << 27)) && ((_xgetbv(0) & 6) == 6);
    __cpuidex(info, 7, 0);
    return os_saves_ymm && (info[1] & (1 << 5));
#else
    return __builtin_cpu_supports("avx2");
#endif
#else
    return false;
#endif
}

bool detect_avx512f() {
#if defined(__x86_64__) || defined(_M_X64)
#if defined(_MSC_VER)
    int info[4];
    __cpuid(info, 0);
    if (info[0] < 7) return false;
    __cpuid(info, 1);
    const bool os_saves_zmm = (info[2] & (1 << 27)) && ((_xgetbv(0) & 0xe6) == 0xe6);
    __cpuidex(info, 7, 0);
    return os_saves_zmm && (info[1] & (1 << 16));
#else
    return __builtin_cpu_supports("avx512f");
#endif
#else
    return false;
#endif
}

}  // namespace

bool cpu_has_avx512f() {
    static const bool has = detect_avx512f();
    return has;
}

bool cpu_has_avx2() {
    static const bool has = detect_avx2();
    return has;
}
