// Marks a function as using AVX2 or AVX-512 instructions, so that only that
// function is compiled for them and the rest of the library runs anywhere.
// Callers choose it at run time (checksum/simd_level.h).  MSVC needs no
// mark: it compiles any intrinsic it is given.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define PELLORIN_AVX2 __attribute__((target("avx2")))
#define PELLORIN_AVX512 __attribute__((target("avx512f")))
#else
#define PELLORIN_AVX2
#define PELLORIN_AVX512
#endif

// GCC 12 warns about the undefined vectors its own AVX-512 header passes
// through to masked built-ins; they are never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
