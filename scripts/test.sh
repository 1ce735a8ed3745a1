#!/usr/bin/env bash
# Sets up (packages, build) and runs every test through CTest.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${VORAX_BUILD_DIR:-$root/build}"

"$here/setup.sh"
jobs="$(nproc 2>/dev/null || echo 4)"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
