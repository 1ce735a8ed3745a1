#!/usr/bin/env bash
# The demo across several namespaced machines (see vcluster.sh):
#
#   run-vcluster.sh N        (run-cluster.sh --machines N comes here)
#
# Sets up and builds, makes machines m1..mN (m1 the central manager with a
# job queue daemon, the others execution machines), starts every
# machine's master, submits short jobs on m1 as the test user, shows
# kwstatus on m2 and kwq on the last machine, and takes the cluster down.
# The run folder with every machine's logs is kept. Needs root.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${VORAX_BUILD_DIR:-$root/build}"
n="${1:-3}"
case "$n" in ''|*[!0-9]*) echo "run-vcluster: number of machines expected" >&2; exit 2;; esac
[ "$n" -ge 2 ] || { echo "run-vcluster: at least 2 machines" >&2; exit 2; }
seconds="${VORAX_RUN_SECONDS:-60}"
user="${VCLUSTER_USER:-vxuser}"

"$here/setup.sh"
export VORAX_BIN_DIR="$build/bin"
run="$("$here/vcluster.sh" up "$n")"
trap '"$here/vcluster.sh" down "$run" >/dev/null; echo "run-vcluster: logs kept in $run/machines/*/log"' EXIT
echo "run-vcluster: $n machines in $run; configuration $run/etc/Vorax_config"
vc() { "$here/vcluster.sh" "$@"; }

missing=""
for p in Vorax_master Vorax_negotiator Vorax_schedd Vorax_startd Vorax_starter kwsubmit kwq kwstatus; do
    [ -x "$VORAX_BIN_DIR/$p" ] || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "run-vcluster: not built yet:$missing; showing the machines only"
    for k in $(seq 1 "$n"); do
        vc exec "$run" "$k" -- sh -c 'echo "$(hostname): $(ip -4 -o addr show dev eth0 | awk "{print \$4}")"'
    done
    exit 0
fi

vc masters "$run"
home="$run/home/$user"
jobs=$((2 * (n - 1)))
for i in $(seq 1 "$jobs"); do
    cat > "$home/demo$i.cmd" <<JCF
#!/bin/sh
# @ job_name = demo$i
# @ output = $home/demo$i.out
# @ error = $home/demo$i.err
# @ notification = never
# @ wall_clock_limit = 00:10:00
# @ queue
echo "demo$i ran on \$(hostname)"
JCF
    chown "$(stat -c %u:%g "$home")" "$home/demo$i.cmd"
done
# The execution daemons need a few reports to be known.
for _ in $(seq 1 30); do
    vc exec "$run" 1 --user "$user" -- kwstatus 2>/dev/null | grep -q '^m2 ' && break
    sleep 1
done
for i in $(seq 1 "$jobs"); do
    vc exec "$run" 1 --user "$user" -- sh -c "cd '$home' && kwsubmit demo$i.cmd"
done
deadline=$((SECONDS + seconds))
while [ $SECONDS -lt $deadline ]; do
    done_count=$(cat "$home"/demo*.out 2>/dev/null | grep -c 'ran on' || true)
    [ "$done_count" -ge "$jobs" ] && break
    sleep 1
done
echo "run-vcluster: ${done_count:-0} of $jobs jobs ended within ${seconds}s; their output:"
cat "$home"/demo*.out 2>/dev/null || true
echo "run-vcluster: kwstatus on m2:"
vc exec "$run" 2 --user "$user" -- kwstatus || true
echo "run-vcluster: kwq on m$n:"
vc exec "$run" "$n" --user "$user" -- kwq || true
