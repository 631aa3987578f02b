// The one test for a build with x86-64 vector kernels, and what every vector
// file includes instead of <immintrin.h>: the intrinsics, and the marks that
// compile one function for AVX2 or AVX-512 so that the rest of the library
// runs on any x86-64 processor.  Callers reach a level's functions through
// its table of kernels (checksum/kernels.h), chosen at run time.
//
// PELLORIN_X86_KERNELS is 1 where the kernels are compiled (x86-64, by GCC,
// Clang or MSVC) and 0 elsewhere, where only the portable level exists.  A
// vector file wraps its whole body in `#if PELLORIN_X86_KERNELS`.
//
// A function that is not marked cannot hold a marked one inlined, so the
// primitives of a level and the generic code written over them carry the
// level's mark too: a level's file names it once as PELLORIN_LEVEL before it
// includes generic code (match/window_sums_lanes.h, checksum/md4_lanes.h).
//
// MSVC needs no mark: it compiles any intrinsic it is given.
#pragma once

#if defined(__x86_64__) || defined(_M_X64)
#define PELLORIN_X86_KERNELS 1
#else
#define PELLORIN_X86_KERNELS 0
#endif

#if PELLORIN_X86_KERNELS

#if defined(__GNUC__) || defined(__clang__)
#define PELLORIN_AVX2 __attribute__((target("avx2")))
#define PELLORIN_AVX512 __attribute__((target("avx512f")))
#else
#define PELLORIN_AVX2
#define PELLORIN_AVX512
#endif

// GCC 12 warns about the undefined vectors its own AVX-512 header passes
// through to masked built-ins (they are never read).  The warning is issued
// at the header's lines, so turning it off around the include silences it
// there and nowhere else.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // PELLORIN_X86_KERNELS
