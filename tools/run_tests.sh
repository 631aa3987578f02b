#!/usr/bin/env bash
# Builds everything and runs every test: the C++ core tests through CTest,
# then the Python tests against the installed module.  Installs what it
# lacks: Debian packages through apt-get (as root), Python packages through pip.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
debian_packages=(g++ cmake libgtest-dev zlib1g-dev)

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
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

echo "== installing the Python test tools"
"$PYTHON" -m pip install -q --disable-pip-version-check "pytest>=7" "hypothesis>=6"

echo "== C++ core tests"
cmake -S . -B build/tests -DPELLORIN_BUILD_TESTS=ON -DPELLORIN_BUILD_MODULE=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/tests --parallel
ctest --test-dir build/tests --output-on-failure --parallel "$(nproc)"

echo "== Python tests"
"$PYTHON" -m pip install -q --disable-pip-version-check .
"$PYTHON" -m pytest -q tests/python
