#!/usr/bin/env bash
# Sets up (packages, builds) and runs every test through CTest, in three
# suites:
#  - the normal build (build/): the unit and integration tests, and the
#    fuzz targets (built with clang into build-fuzz/, AddressSanitizer and
#    UndefinedBehaviorSanitizer on) for a short fixed time each;
#  - the sanitized build (build-asan/): the whole tree again with
#    -fsanitize=address,undefined -fno-sanitize-recover=undefined, every
#    test with leak detection on; the integration tests start the
#    sanitized daemons of that build;
#  - the threads build (build-tsan/): ThreadSanitizer over the execution
#    daemon only, to stay cheap: just its unit tests (tests/daemons/startd),
#    its integration tests (tests/integration/startd), their helpers,
#    Vorax_startd and the starter those tests run (Vorax_starter,
#    kwcheckpriv) are built, and only their tests run; a data race or a
#    lock-order fault in a test or in the daemon it starts fails the test.
#    scripts/tsan.sh runs ThreadSanitizer over the whole tree by hand.
# The CTest summaries are printed at the end; the command fails when any
# suite fails.
#
# Variables: VORAX_SKIP_SANITIZE=1 skips the sanitized and the threads
# suites (local runs only; .ci/run always runs them); VORAX_BENCH_SMOKE=1
# runs a small throughput benchmark and the history's benchmarks over a
# small history before the suites (.ci/run sets it);
# VORAX_BUILD_DIR, VORAX_FUZZ_BUILD_DIR, VORAX_SANITIZE_BUILD_DIR and
# VORAX_TSAN_BUILD_DIR move the build folders; VORAX_JOBS caps the
# parallel jobs (default: every processor).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${VORAX_BUILD_DIR:-$root/build}"
fuzzbuild="${VORAX_FUZZ_BUILD_DIR:-$root/build-fuzz}"
asanbuild="${VORAX_SANITIZE_BUILD_DIR:-$root/build-asan}"
tsanbuild="${VORAX_TSAN_BUILD_DIR:-$root/build-tsan}"
jobs="${VORAX_JOBS:-$(nproc 2>/dev/null || echo 4)}"
export VORAX_JOBS="$jobs"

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

sanitize=1
if [ -n "${VORAX_SKIP_SANITIZE:-}" ]; then sanitize=0; fi
if [ "$sanitize" = 1 ]; then
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$asanbuild" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORAX_SANITIZE=address,undefined -DVORAX_BUILD_BENCH=OFF ${VORAX_CMAKE_ARGS:-} >/dev/null
  cmake --build "$asanbuild" -j "$jobs"
fi

# The threads suite's programs: one test program per tests/**/test_*.cpp
# (named for its path, "/" as "_"), the helpers by file name; its tests are
# those of the suites these programs define.
tsandirs=(tests/daemons/startd tests/integration/startd)
tsantargets=(Vorax_startd Vorax_starter kwcheckpriv)
tsansuites=()
if [ "$sanitize" = 1 ]; then
  while IFS= read -r f; do
    rel="${f#tests/}"
    rel="${rel%.cpp}"
    tsantargets+=("${rel//\//_}")
  done < <(cd "$root" && find "${tsandirs[@]}" -name 'test_*.cpp' | sort)
  while IFS= read -r f; do
    tsantargets+=("$(basename "$f" .cpp)")
  done < <(cd "$root" && find "${tsandirs[@]}" -name 'helper_*.cpp' | sort)
  while IFS= read -r n; do
    tsansuites+=("$n")
  done < <(cd "$root" && grep -rhoE '^(TEST|TEST_F|TEST_P|TYPED_TEST)\([A-Za-z0-9_]+' "${tsandirs[@]}" |
             sed 's/.*(//' | sort -u)
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$tsanbuild" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORAX_SANITIZE=thread -DVORAX_BUILD_BENCH=OFF ${VORAX_CMAKE_ARGS:-} >/dev/null
  cmake --build "$tsanbuild" -j "$jobs" --target "${tsantargets[@]}"
fi

# run_suite NAME DIR [CTEST ARGS]: runs the CTest suite of DIR (with the
# extra arguments), keeps its output in DIR/Testing/suite.log and its
# summary line in $summaries.
summaries=()
failed=0
run_suite() {
  local name="$1" dir="$2" log="$2/Testing/suite.log" rc
  shift 2
  mkdir -p "$dir/Testing"
  echo "== $name suite ($dir)"
  set +e
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600 "$@") 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  local line
  line="$(grep -E 'tests passed, .* tests failed' "$log" | tail -n 1 || true)"
  summaries+=("$name: ${line:-no summary} (ctest status $rc)")
  # The names of the failed tests go with the summary, so that a run whose
  # output is cut still says which ones.
  while IFS= read -r l; do
    summaries+=("  $name failed:$l")
  done < <(sed -n '/The following tests FAILED:/,/^[^[:space:]]/p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' || true)
  if [ "$rc" -ne 0 ]; then failed=1; fi
}

# A small end-to-end throughput run on a one-machine cluster of the normal
# build (VORAX_BENCH_SMOKE=1, as .ci/run sets it): bounded in jobs and time,
# it prints the benchmark's figures and gates nothing.
if [ -n "${VORAX_BENCH_SMOKE:-}" ] && [ -x "$build/bench/throughput" ] && [ "$(id -u)" = 0 ]; then
  echo "== benchmark smoke run (20 jobs, 2 submitters; gates nothing)"
  set +e
  (cd / && timeout 240 "$build/bench/throughput" -n 20 -w 2 -t 150) > "$build/bench/smoke.log" 2>&1
  echo "throughput exit status $?"
  set -e
  grep -E '^\{|jobs/s|latency|did not complete|accepted from' "$build/bench/smoke.log" || tail -n 5 "$build/bench/smoke.log"
fi
# The history's benchmarks over 1,000 records (some 4 MB): the summary, the
# merge and GetHistory from the job queue daemon of the normal build.
if [ -n "${VORAX_BENCH_SMOKE:-}" ] && [ -x "$build/bench/bench_history_summary" ]; then
  echo "== benchmark smoke run (history of 1,000 records; gates nothing)"
  set +e
  VORAX_BENCH_RECORDS=1000 timeout 120 "$build/bench/bench_history_summary" > "$build/bench/smoke-history.log" 2>&1
  echo "bench_history_summary exit status $?"
  set -e
  grep -E '^BM_' "$build/bench/smoke-history.log" || tail -n 5 "$build/bench/smoke-history.log"
fi

run_suite normal "$build"
if [ "$sanitize" = 1 ]; then
  run_suite sanitized "$asanbuild"
  tsanregex="(^|/)($(IFS="|"; echo "${tsansuites[*]}"))\\."
  run_suite threads "$tsanbuild" -R "$tsanregex"
else
  summaries+=("sanitized: skipped (VORAX_SKIP_SANITIZE is set)")
  summaries+=("threads: skipped (VORAX_SKIP_SANITIZE is set)")
fi

echo
echo "== summaries"
printf '%s\n' "${summaries[@]}"
exit "$failed"
