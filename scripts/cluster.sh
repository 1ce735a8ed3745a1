#!/usr/bin/env bash
# A one-machine cluster for programs that drive one (the benchmarks):
#   cluster.sh start [make-config options]   prints the run directory
#   cluster.sh stop RUN
#   cluster.sh env RUN                       prints the export lines
# The programs must be built (scripts/setup.sh) and the administrative
# account must exist (scripts/accounts.sh). Needs root.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=cluster-lib.sh
. "$here/cluster-lib.sh"
cmd="${1:-}"
shift || true
case "$cmd" in
  start)
    run="$("$here/make-config.sh" "$@")"
    bin="$(sed -n 's/^BIN = //p' "$run/Vorax_config")"
    missing="$(cluster_missing "$bin" Vorax_master Vorax_negotiator Vorax_schedd Vorax_startd Vorax_starter kwstatus kwctl)"
    if [ -n "$missing" ]; then echo "cluster: not built in $bin: $missing" >&2; rm -rf "$run"; exit 1; fi
    cluster_start "$run" >&2 || exit 1
    echo "$run"
    ;;
  stop) cluster_stop "$1" ;;
  env) cluster_env "$1" ;;
  *) echo "usage: cluster.sh start [options] | stop RUN | env RUN" >&2; exit 2 ;;
esac
