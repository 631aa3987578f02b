/* CPython's platform description for Windows x64, for building an extension
   against the stable ABI with mingw-w64 on another system.  The Include
   folder of any CPython 3.6 or newer supplies the rest of the headers; its
   own pyconfig.h describes the machine it was built on, so it is left out
   and this one stands in.

   The stable ABI fixes only what an extension sees: LLP64 sizes (long is
   32 bits, pointers and Py_ssize_t 64), UTF-16 wchar_t, functions and data
   imported from python3.dll.  Nothing here selects an interpreter build. */
#ifndef PELLORIN_WINDOWS_PYCONFIG_H
#define PELLORIN_WINDOWS_PYCONFIG_H

#if !defined(_WIN64)
#error "this pyconfig.h describes Windows x64 only"
#endif

#define MS_WINDOWS
#define MS_WIN32
#define MS_WIN64
#define NT_THREADS
#define WITH_THREAD
#define WITH_PYMALLOC 1

/* Every CPython API comes from a DLL: __declspec(dllimport) for the
   interpreter's functions and data, dllexport for PyInit_<name>. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_UINTPTR_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_PID_T 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_LONG_DOUBLE 8
#define SIZEOF__BOOL 1
#define SIZEOF_WCHAR_T 2
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_LONG 4
#define ALIGNOF_MAX_ALIGN_T 8

#define HAVE_LONG_LONG 1
#define HAVE_UINTPTR_T 1
#define HAVE_INTPTR_T 1
#define HAVE_STDINT_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_STDDEF_H 1
#define HAVE_STDLIB_H 1
#define HAVE_WCHAR_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_IO_H 1
#define HAVE_PROCESS_H 1
#define HAVE_FCNTL_H 1
#define STDC_HEADERS 1

/* Py_UNICODE and wchar_t are both UTF-16 code units. */
#define Py_UNICODE_SIZE 2
#define HAVE_USABLE_WCHAR_T
#define PY_UNICODE_TYPE wchar_t

#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1
#define PY_FORMAT_SIZE_T "I64"
#define PY_FORMAT_LONG_LONG "I64"

#endif
