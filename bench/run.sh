#!/usr/bin/env bash
# Installs what the benchmark needs (the package, rdiff, openssl, matplotlib)
# and runs it.  Not part of CI: it takes minutes and several GiB of disk.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v rdiff >/dev/null || ! command -v openssl >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then echo "install rdiff and openssl first" >&2; exit 1; fi
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq rdiff openssl >/dev/null
fi
# A virtual environment of its own: systems that follow PEP 668 refuse
# installs into their interpreter, and the benchmark should not touch it.
venv=bench/.venv
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check . matplotlib
# bench.py runs the pellorin command from the same environment.
PATH="$PWD/$venv/bin:$PATH" "$venv/bin/python" bench/bench.py "$@"
