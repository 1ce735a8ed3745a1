#!/usr/bin/env bash
# Sets up (packages, build) and runs a one-machine cluster.
#
# Today the cluster is the central manager alone: the negotiator starts
# from a sample configuration in a fresh run folder, runs its paced
# negotiation cycles for a while and stops on SIGTERM. The job queue,
# execution and master daemons join as they are built.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${VORAX_BUILD_DIR:-$root/build}"
seconds="${VORAX_RUN_SECONDS:-12}"

"$here/setup.sh"

run="$(mktemp -d /tmp/vorax-run-XXXXXX)"
mkdir -p "$run/log" "$run/spool" "$run/execute" "$run/comm"
sed "s|@RUN_DIR@|$run|g" "$root/daemons/negotiator/samples/Vorax_config.in" > "$run/Vorax_config"
echo "run-cluster: configuration $run/Vorax_config"

VORAX_CONFIG="$run/Vorax_config" VORAX_CATALOG_PATH="$build/share/nls" \
  "$build/bin/Vorax_negotiator" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' EXIT

sleep "$seconds"
echo "run-cluster: negotiator (pid $pid) after ${seconds}s:"
grep -E 'STARTING UP|Dispatching|cycle' "$run/log/NegotiatorLog" | tail -n 8 || true
echo "run-cluster: listening sockets:"
ss -ltnp 2>/dev/null | grep -E "pid=$pid," || true

kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
trap - EXIT
echo "run-cluster: negotiator exited with status $rc"
tail -n 2 "$run/log/NegotiatorLog"
echo "run-cluster: logs kept in $run/log"
