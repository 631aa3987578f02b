#!/usr/bin/env bash
# Installs what the benchmarks need (the package, rdiff, openssl, curl,
# nginx, matplotlib) and runs one:
#   bench/run.sh [--quick] [--crafted] [--repeats] [--rounds N] [--data DIR]   speed and memory (bench.py)
#   bench/run.sh real [--quick] [--rounds N] [--data DIR]          coverage on real file pairs (real_data.py)
#   bench/run.sh patch [--quick] [--rate B] [--rounds N] [--threads N] [--data DIR]
#                                                                  updates through nginx (patch_bench.py)
# Not part of CI: the first takes minutes and several GiB of disk.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v rdiff >/dev/null || ! command -v openssl >/dev/null || ! command -v curl >/dev/null ||
   ! { command -v nginx >/dev/null || [ -x /usr/sbin/nginx ]; }; then
  if [ "$(id -u)" -ne 0 ]; then echo "install rdiff, openssl, curl and nginx first" >&2; exit 1; fi
  apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends rdiff openssl curl nginx-light >/dev/null
fi
# A virtual environment of its own: systems that follow PEP 668 refuse
# installs into their interpreter, and the benchmark should not touch it.
venv=bench/.venv
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check . matplotlib
script=bench/bench.py
case "${1:-}" in
  real) script=bench/real_data.py; shift ;;
  patch) script=bench/patch_bench.py; shift ;;
esac
# The scripts run the pellorin command from the same environment.
PATH="$PWD/$venv/bin:$PATH" "$venv/bin/python" "$script" "$@"
