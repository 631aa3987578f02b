# Sourced by tools/run_tests.sh and tools/python_tests.sh: the vector levels
# a pellorin command runs on this processor, as its --version lists them.
# The core decides them (the processor's features, the operating system's
# support and what the build holds); the scripts never decide again.
#
#   vector_levels COMMAND
# sets levels_run to the level names, narrowest first, levels_missing to
# one "name: reason" per level that cannot run here, and level_in_use to the
# level a run takes when PELLORIN_SIMD does not name one.
vector_levels() {
  local version listed not_run part
  version=$("$1" --version) || { echo "$1 --version failed" >&2; return 1; }
  listed=$(sed -n 's/^vector levels: *\([^(]*\).*/\1/p' <<<"$version")
  level_in_use=$(sed -n 's/^vector levels: .*(in use: *\([a-z0-9]*\)).*/\1/p' <<<"$version")
  if [ -z "$listed" ]; then
    echo "$1 --version names no vector levels" >&2
    return 1
  fi
  read -ra levels_run <<<"$listed"
  levels_missing=()
  not_run=$(sed -n 's/^vector levels not run: *//p' <<<"$version")
  local IFS=';'
  for part in $not_run; do
    part=${part# }
    [ -n "$part" ] && levels_missing+=("$part")
  done
  return 0
}

# The name a level's kernels go by in messages: AVX2, AVX-512, portable.
kernels_name() {
  case $1 in
    avx2) echo AVX2 ;;
    avx512) echo AVX-512 ;;
    *) echo "$1" ;;
  esac
}
