#!/usr/bin/env bash
# Builds everything and runs every test:
#   1. the C++ core tests through CTest, once per vector level this processor
#      runs (PELLORIN_SIMD=portable|avx2|avx512), saying which levels could
#      not run here;
#   2. the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the libFuzzer targets, a bounded time each, under the same sanitizers;
#   4. the core and its tests cross-compiled for Windows x64 (mingw-w64), run under Wine;
#   5. one wheel, tagged cp36-abi3, checked by abi3audit and auditwheel;
#   6. the Python tests against that wheel on every CPython 3.6-3.13 the machine
#      has, each in a fresh virtual environment, and on one of them once per
#      vector level the CPU has;
#   7. the Windows x64 module and command cross-compiled with mingw-w64, and the
#      Python tests run against them under Wine by the official Windows CPython.
# Installs what it lacks: Debian packages through apt-get (as root), Python
# packages through pip into virtual environments of its own.  FUZZ_SECONDS
# sets the fuzzing time per target; PYTHON the interpreter that builds the wheel.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
JOBS=$(nproc)
debian_packages=(g++ cmake ninja-build libgtest-dev zlib1g-dev clang libclang-rt-14-dev
                 g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 libcurl4-openssl-dev nginx-light)

missing=()
for package in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]} (install them, or run this as root)" >&2
    exit 1
  fi
  echo "== installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S . -B build/tests -G Ninja -DPELLORIN_BUILD_TESTS=ON -DPELLORIN_BUILD_MODULE=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
# The vector levels this processor runs, as the core decides them: the
# command built with the tests lists them (tools/vector_levels.sh).
built=$(cmake --build build/tests --parallel "$JOBS" --target pellorin_cli 2>&1) || { echo "$built"; exit 1; }
source tools/vector_levels.sh
vector_levels build/tests/pellorin
simd_levels=("${levels_run[@]}")
simd_missing=()
for line in "${levels_missing[@]}"; do simd_missing+=("$(kernels_name "${line%%:*}") kernels not run: ${line#*: }"); done

echo "== 1. C++ core tests, at each vector level: ${simd_levels[*]}"
cmake --build build/tests --parallel "$JOBS"
for level in "${simd_levels[@]}"; do
  echo "-- PELLORIN_SIMD=$level"
  PELLORIN_SIMD=$level ctest --test-dir build/tests --output-on-failure --parallel "$JOBS"
done
echo "vector levels run: ${simd_levels[*]}"
for line in "${simd_missing[@]}"; do echo "$line"; done

echo "== 2. C++ core tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -G Ninja -DPELLORIN_BUILD_TESTS=ON -DPELLORIN_BUILD_MODULE=OFF \
  -DPELLORIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/sanitize --parallel "$JOBS"
for level in "${simd_levels[@]}"; do
  echo "-- PELLORIN_SIMD=$level"
  PELLORIN_SIMD=$level ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/sanitize --output-on-failure --parallel "$JOBS"
done

echo "== 3. fuzzing, ${FUZZ_SECONDS} s a target, at the default vector level"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DPELLORIN_BUILD_FUZZERS=ON -DPELLORIN_BUILD_MODULE=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz --parallel "$JOBS" --target fuzz_signature_reader fuzz_scan fuzz_range_response
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for target in signature_reader scan range_response; do
  seeds=tests/fuzz/corpus/${target/signature_/}
  mkdir -p "$work/$target"
  # New inputs go to the first folder, a scratch one; the seeds stay as they are.
  ASAN_OPTIONS=detect_leaks=1 build/fuzz/fuzz_$target -max_total_time="$FUZZ_SECONDS" -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$work/$target-" "$work/$target" "$seeds" \
    > "$work/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for target in signature_reader scan range_response; do
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$target.log" | grep -o '[0-9]*$' || true)
  echo "fuzz_$target: ${runs:-?} executions, corpus $(ls "$work/$target" | wc -l) new inputs"
done
if [ $status -ne 0 ]; then
  for target in signature_reader scan range_response; do tail -n 40 "$work/$target.log"; done
  ls "$work"/*-crash-* "$work"/*-leak-* 2>/dev/null || true
  echo "a fuzzer found a failure" >&2
  exit 1
fi

echo "== 4. Windows x64 build of the core and its tests, run under Wine"
cmake -S . -B build/mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DPELLORIN_BUILD_TESTS=ON -DPELLORIN_BUILD_MODULE=OFF -DPELLORIN_GTEST_SOURCE=/usr/src/googletest \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/mingw --parallel "$JOBS" --target core_tests out_of_memory_tests
for program in core_tests out_of_memory_tests; do
  WINEDEBUG=-all WINEPREFIX="$work/wine" /usr/lib/wine/wine64 "build/mingw/$program.exe" --gtest_brief=1
done

PYTHON="$PYTHON" JOBS="$JOBS" bash tools/python_tests.sh "$work"
