// Which vector instructions this processor offers, asked once.  Kernel users
// do not ask here: they run the kernels of the level checksum/simd_level.h
// chose, through checksum/kernels.h.
#pragma once

// One bit per processor feature some vector level needs.  Each is set only
// when the operating system also saves the registers the feature uses across
// task switches.
enum CpuFeature : unsigned {
    kCpuAvx2 = 1u << 0,
    kCpuAvx512f = 1u << 1,  // AVX-512 Foundation
};

// The CpuFeature bits of this processor; 0 in a build without x86-64 kernels.
unsigned cpu_features();
