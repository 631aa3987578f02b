// Which vector instructions this processor offers, asked once.  Kernel users
// do not ask here: they run at the level checksum/simd_level.h chose.
#pragma once

// True when the processor and the operating system support AVX2 (the
// operating system must save the wide registers across task switches).
bool cpu_has_avx2();

// True when AVX-512 Foundation is there and the operating system saves its registers.
bool cpu_has_avx512f();
