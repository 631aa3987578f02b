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
# Installs what it lacks: Debian packages through apt-get (as root; it waits
# up to 10 minutes for another package manager's lock), Python packages
# through pip into virtual environments of its own.  FUZZ_SECONDS sets the
# fuzzing time per target; PYTHON the interpreter that builds the wheel.
# What it prints is the steps and their results; the compilers' and the
# test programs' own output goes to build/run_tests.log (LOG sets the file),
# whose last lines are shown when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
LOG=${LOG:-$PWD/build/run_tests.log}
mkdir -p "$(dirname "$LOG")"
: > "$LOG"
echo "build output: $LOG"

# logged COMMAND...: runs it with its output appended to the log; a failure
# shows the end of the log and ends the run.
logged() {
  echo "\$ $*" >> "$LOG"
  if ! "$@" >> "$LOG" 2>&1; then
    echo "failed: $*; the last lines of $LOG:" >&2
    tail -n 60 "$LOG" >&2
    exit 1
  fi
}

# apt_get ARGS...: apt-get with its output in the log, waiting up to 10
# minutes for a lock another package manager holds (an unattended upgrade,
# another apt-get): DPkg::Lock::Timeout waits for dpkg's lock, and a run
# refused a lock all the same (the package lists' lock of update) is retried.
apt_get() {
  local tries=0 out
  out=$(mktemp)
  until DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@" > "$out" 2>&1; do
    cat "$out" >> "$LOG"
    if grep -q "Could not get lock\|Unable to lock\|is held by process" "$out" && [ $tries -lt 60 ]; then
      [ $tries -eq 0 ] && echo "waiting for another package manager's lock (up to 10 min)"
      tries=$((tries + 1))
      sleep 10
      continue
    fi
    echo "failed: apt-get $*; the last lines of $LOG:" >&2
    tail -n 60 "$LOG" >&2
    rm -f "$out"
    exit 1
  done
  cat "$out" >> "$LOG"
  rm -f "$out"
}

# run_ctest DIR [VAR=VALUE...]: CTest on one build, its whole output in the
# log; printed are its closing lines (the count passed and failed, the tests
# not run, the time) and, when a test fails, everything it printed.
run_ctest() {
  local dir=$1 out status=0
  shift
  out=$(mktemp)
  env "$@" ctest --test-dir "$dir" --output-on-failure --parallel "$JOBS" > "$out" 2>&1 || status=$?
  cat "$out" >> "$LOG"
  if [ $status -ne 0 ]; then cat "$out"; else sed -n '/tests passed/,$p' "$out"; fi
  rm -f "$out"
  return $status
}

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
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
  echo "installed: ${missing[*]}"
fi

logged cmake -S . -B build/tests -G Ninja -DPELLORIN_BUILD_TESTS=ON -DPELLORIN_BUILD_MODULE=OFF \
  -DCMAKE_BUILD_TYPE=Release
# The vector levels this processor runs, as the core decides them: the
# command built with the tests lists them (tools/vector_levels.sh).
logged cmake --build build/tests --parallel "$JOBS" --target pellorin_cli
source tools/vector_levels.sh
vector_levels build/tests/pellorin
simd_levels=("${levels_run[@]}")
simd_missing=()
for line in "${levels_missing[@]}"; do simd_missing+=("$(kernels_name "${line%%:*}") kernels not run: ${line#*: }"); done

echo "== 1. C++ core tests, at each vector level: ${simd_levels[*]}"
logged cmake --build build/tests --parallel "$JOBS"
echo "built build/tests"
for level in "${simd_levels[@]}"; do
  echo "-- PELLORIN_SIMD=$level"
  run_ctest build/tests PELLORIN_SIMD=$level
done
echo "vector levels run: ${simd_levels[*]}"
for line in "${simd_missing[@]}"; do echo "$line"; done

echo "== 2. C++ core tests under AddressSanitizer and UndefinedBehaviorSanitizer"
logged cmake -S . -B build/sanitize -G Ninja -DPELLORIN_BUILD_TESTS=ON -DPELLORIN_BUILD_MODULE=OFF \
  -DPELLORIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
logged cmake --build build/sanitize --parallel "$JOBS"
echo "built build/sanitize"
for level in "${simd_levels[@]}"; do
  echo "-- PELLORIN_SIMD=$level"
  run_ctest build/sanitize PELLORIN_SIMD=$level ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
done

echo "== 3. fuzzing, ${FUZZ_SECONDS} s a target, at the default vector level"
logged env CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DPELLORIN_BUILD_FUZZERS=ON \
  -DPELLORIN_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
logged cmake --build build/fuzz --parallel "$JOBS" --target fuzz_signature_reader fuzz_scan fuzz_range_response
echo "built build/fuzz"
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
logged cmake -S . -B build/mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DPELLORIN_BUILD_TESTS=ON -DPELLORIN_BUILD_MODULE=OFF -DPELLORIN_GTEST_SOURCE=/usr/src/googletest \
  -DCMAKE_BUILD_TYPE=Release
logged cmake --build build/mingw --parallel "$JOBS" --target core_tests out_of_memory_tests
echo "built build/mingw"
for program in core_tests out_of_memory_tests; do
  WINEDEBUG=-all WINEPREFIX="$work/wine" /usr/lib/wine/wine64 "build/mingw/$program.exe" --gtest_brief=1
done

PYTHON="$PYTHON" JOBS="$JOBS" bash tools/python_tests.sh "$work"
echo "all steps passed in $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s; build output in $LOG"
