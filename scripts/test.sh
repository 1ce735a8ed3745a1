#!/usr/bin/env bash
# Sets up (packages, build) and runs every test through CTest: the unit and
# integration tests, and the fuzz targets (built with clang) for a short
# fixed time each.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${VORAX_BUILD_DIR:-$root/build}"
fuzzbuild="${VORAX_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="$(nproc 2>/dev/null || echo 4)"

# Packages first (setup.sh installs what is missing), then the fuzz build.
VORAX_SKIP_BUILD=1 "$here/setup.sh"
fuzzargs=""
if command -v clang++ >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$fuzzbuild" -DVORAX_BUILD_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$fuzzbuild" -j "$jobs" >/dev/null
  fuzzargs="-DVORAX_FUZZ_BIN_DIR=$fuzzbuild/fuzz"
fi

VORAX_CMAKE_ARGS="${VORAX_CMAKE_ARGS:-} $fuzzargs" "$here/setup.sh"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
