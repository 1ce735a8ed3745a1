#!/usr/bin/env bash
# Builds the whole tree with ThreadSanitizer into build-tsan/ (or
# $VORAX_TSAN_BUILD_DIR) and runs the CTest suite there: every test, and
# the daemons the integration tests start, stop at the first data race or
# lock-order fault. Too slow for every run: scripts/test.sh runs only the
# execution daemon's tests under ThreadSanitizer (in the same folder); run
# this by hand after touching threads or locks elsewhere. Arguments go to
# ctest (e.g. -R NegotiatorStart). VORAX_JOBS caps the parallel jobs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${VORAX_TSAN_BUILD_DIR:-$root/build-tsan}"
jobs="${VORAX_JOBS:-$(nproc 2>/dev/null || echo 4)}"

VORAX_SKIP_BUILD=1 "$here/setup.sh"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORAX_SANITIZE=thread -DVORAX_BUILD_BENCH=OFF ${VORAX_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 900 "$@"
