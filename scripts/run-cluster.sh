#!/usr/bin/env bash
# Sets up (packages, build) and runs a one-machine cluster:
#  1. installs what is missing and builds (scripts/setup.sh);
#  2. creates the administrative account (voraxadm) and the demo user
#     (demo) when they are missing;
#  3. writes the configuration into a fresh run directory and starts
#     munged, then Vorax_master;
#  4. waits until kwstatus lists this machine, then submits
#     etc/hello.cmd as the demo user;
#  5. shows kwq while the job runs, waits for its end and prints its
#     output file and its job history record;
#  6. keeps the cluster up until interrupted (or for VORAX_RUN_SECONDS
#     seconds when that is set), then stops it with kwctl and reports what
#     stopped.
# A program that is not built, or a daemon that does not start, ends the
# command with a non-zero status and the reason.
#
#   run-cluster.sh --negotiator-only   runs the central manager alone on
#     the same configuration for VORAX_RUN_SECONDS (default 12) seconds.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
if [ "${1:-}" = "--machines" ]; then exec "$here/run-vcluster.sh" "${2:?number of machines}"; fi
build="${VORAX_BUILD_DIR:-$root/build}"
bin="$build/bin"
# shellcheck source=cluster-lib.sh
. "$here/cluster-lib.sh"
say() { echo "run-cluster: $*"; }
# Gives back the ports make-config.sh reserved for the run (its keeper
# ends within a second of the release mark).
release_ports() {
  local run="$1" keeper="" i
  [ -d "$run" ] || return 0
  touch "$run/ports.release"
  [ -s "$run/ports.keeper" ] && keeper="$(cat "$run/ports.keeper")"
  [ -n "$keeper" ] || return 0
  for i in $(seq 1 50); do [ -d "/proc/$keeper" ] || break; sleep 0.1; done
}

if [ "$(id -u)" -ne 0 ]; then say "must run as root (the daemons run as root)" >&2; exit 1; fi
"$here/setup.sh"
"$here/accounts.sh" voraxadm demo

if [ "${1:-}" = "--negotiator-only" ]; then
  seconds="${VORAX_RUN_SECONDS:-12}"
  run="$("$here/make-config.sh" --bin "$bin" --scheduler API --debug "D_FULLDEBUG D_NEGOTIATE")"
  say "configuration $run/Vorax_config"
  VORAX_CONFIG="$run/Vorax_config" VORAX_CATALOG_PATH="$build/share/nls" "$bin/Vorax_negotiator" &
  pid=$!
  trap 'kill -TERM "$pid" 2>/dev/null || true; release_ports "$run"' EXIT
  sleep "$seconds"
  say "negotiator (pid $pid) after ${seconds}s:"
  grep -E 'STARTING UP|Dispatching|cycle' "$run/log/NegotiatorLog" | tail -n 8 || true
  kill -TERM "$pid"
  rc=0
  wait "$pid" || rc=$?
  trap - EXIT
  release_ports "$run"
  say "negotiator exited with status $rc; logs kept in $run/log"
  exit "$rc"
fi

missing="$(cluster_missing "$bin" Vorax_master Vorax_negotiator Vorax_schedd Vorax_startd Vorax_starter \
           kwsubmit kwq kwstatus kwctl kwhistdump)"
if [ -n "$missing" ]; then
  say "cannot run the cluster: not built in $bin: $missing" >&2
  say "(run-cluster.sh --negotiator-only runs the central manager alone)" >&2
  exit 1
fi

run="$("$here/make-config.sh" --bin "$bin")"
trap 'release_ports "$run"' EXIT
say "configuration $run/Vorax_config"
eval "$(cluster_env "$run")"
if ! cluster_start "$run"; then
  say "the cluster did not start; logs kept in $run/log" >&2
  exit 1
fi
stopped=0
stop() {
  if [ "$stopped" = 0 ]; then
    stopped=1
    say "stopping the cluster"
    cluster_stop "$run"
    release_ports "$run"
    say "logs kept in $run/log"
  fi
}
trap stop EXIT
trap 'exit 130' INT TERM
say "Vorax_master (pid $(cat "$run/master.pid")) is up"
kwstatus

jobs="$run/jobs/demo"
install -d -m 0700 -o demo -g "$(id -g demo)" "$jobs"
install -m 0644 -o demo "$root/etc/hello.cmd" "$jobs/hello.cmd"
out="$(cd "$jobs" && as_user demo kwsubmit "$jobs/hello.cmd" 2>&1)" || {
  echo "$out" >&2
  say "kwsubmit failed" >&2
  exit 1
}
echo "$out"
job="$(echo "$out" | grep -o '"[^"]*"' | head -n 1 | tr -d '"')"
if [ -z "$job" ]; then say "kwsubmit printed no job identifier" >&2; exit 1; fi
as_user demo kwq || true

history="$(sed -n 's/^HISTORY = //p' "$run/Vorax_config" | sed "s|\$(SPOOL)|$run/spool|")"
deadline=$(( $(date +%s) + ${VORAX_JOB_SECONDS:-120} ))
until [ -f "$history" ] && kwhistdump -l -j "$job" "$history" 2>/dev/null | grep -q .; do
  if [ "$(date +%s)" -ge "$deadline" ]; then
    say "job $job did not end within ${VORAX_JOB_SECONDS:-120}s" >&2
    as_user demo kwq >&2 || true
    exit 1
  fi
  sleep 1
done
say "job $job ended; its output:"
cat "$jobs"/hello.*.out 2>/dev/null || say "(no output file in $jobs)"
say "its history record:"
kwhistdump -j "$job" "$history"

if [ -n "${VORAX_RUN_SECONDS:-}" ]; then
  sleep "$VORAX_RUN_SECONDS"
else
  say "the cluster keeps running; interrupt (Ctrl-C) to stop it"
  while [ ! -s "$run/master.status" ]; do sleep 1; done
  say "Vorax_master ended by itself with status $(cat "$run/master.status")" >&2
  exit 1
fi
