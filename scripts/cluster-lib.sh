# Functions that start and stop a one-machine cluster, sourced by
# run-cluster.sh, cluster.sh and bench/compare-slurm. They need root.
#
# cluster_start RUN: starts munged with the run's own key and socket, then
#   Vorax_master -f, and waits (VORAX_START_SECONDS, default 60) until
#   kwstatus lists this machine. 0 when the cluster is up; otherwise the
#   master's own message and log are printed, what was started is stopped
#   and the result is 1.
# cluster_stop RUN: kwctl stop (as the administrative account), waits for
#   the master to end, ends what is left running of its process tree by
#   pid (a process that has ended and only waits to be reaped is not
#   running) and stops munged; prints what stopped.
# cluster_env RUN: the environment the programs need, as export lines.
# cluster_missing BIN PROGRAM...: names the programs that are not built.

cluster_admin() { sed -n 's/^VORAX_USER = //p' "$1/Vorax_config"; }

cluster_env() {
  local run="$1" bin
  bin="$(sed -n 's/^BIN = //p' "$run/Vorax_config")"
  printf 'export VORAX_CONFIG=%q\n' "$run/Vorax_config"
  printf 'export VORAX_MUNGE_SOCKET=%q\n' "$run/munge/munge.socket"
  printf 'export VORAX_CATALOG_PATH=%q\n' "$(dirname "$bin")/share/nls"
  printf 'export PATH=%q:$PATH\n' "$bin"
}

cluster_missing() {
  local bin="$1" p missing=()
  shift
  for p in "$@"; do [ -x "$bin/$p" ] || missing+=("$p"); done
  echo "${missing[*]}"
}

# as_user USER CMD...: runs CMD as USER with the cluster's environment and
# a plain PATH (the programs first; none of root's own folders).
as_user() {
  local u="$1" bin
  shift
  bin="$(sed -n 's/^BIN = //p' "$VORAX_CONFIG")"
  runuser -u "$u" -- env VORAX_CONFIG="$VORAX_CONFIG" VORAX_MUNGE_SOCKET="$VORAX_MUNGE_SOCKET" \
    VORAX_CATALOG_PATH="$VORAX_CATALOG_PATH" PATH="$bin:/usr/local/bin:/usr/bin:/bin" "$@"
}

# Whether pid is a live process: one that has ended and waits to be
# reaped (a zombie, state Z or X in /proc/PID/stat) is not.
cluster_alive() {
  local state
  state="$(sed -n 's/^[0-9]* (.*) \(.\) .*/\1/p' "/proc/$1/stat" 2>/dev/null)"
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# The pids of the process tree below pid (pid included), deepest last.
cluster_tree() {
  local p="$1" c
  [ -d "/proc/$p" ] || return 0
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do cluster_tree "$c"; done
}

cluster_start() {
  local run="$1" bin munged i
  eval "$(cluster_env "$run")"
  bin="$(sed -n 's/^BIN = //p' "$run/Vorax_config")"
  munged="$(command -v munged || echo /usr/sbin/munged)"
  install -d -m 0711 "$run/munge"
  dd if=/dev/urandom of="$run/munge/munge.key" bs=1024 count=1 status=none
  chmod 0600 "$run/munge/munge.key"
  "$munged" --force --socket="$run/munge/munge.socket" --key-file="$run/munge/munge.key" \
    --pid-file="$run/munge/munged.pid" --log-file="$run/munge/munged.log" \
    --seed-file="$run/munge/munged.seed" --num-threads=4
  for i in $(seq 1 100); do [ -S "$run/munge/munge.socket" ] && break; sleep 0.1; done
  if [ ! -S "$run/munge/munge.socket" ]; then
    echo "cluster: munged did not start; see $run/munge/munged.log" >&2
    return 1
  fi
  # The master stays in the foreground (-f) so that its status is kept;
  # a wrapper in its own session records both.
  rm -f "$run/master.pid" "$run/master.status"
  setsid bash -c '"$@" >"$0/master.out" 2>&1 </dev/null & echo $! >"$0/master.pid"; wait $!; echo $? >"$0/master.status"' \
    "$run" "$bin/Vorax_master" -f &
  for i in $(seq 1 50); do [ -s "$run/master.pid" ] && break; sleep 0.1; done
  local deadline=$(( $(date +%s) + ${VORAX_START_SECONDS:-60} )) host
  host="$(hostname)"
  while :; do
    if [ -s "$run/master.status" ]; then
      echo "cluster: Vorax_master ended at start with status $(cat "$run/master.status"):" >&2
      cat "$run/master.out" >&2 || true
      tail -n 20 "$run/log/MasterLog" >&2 2>/dev/null || true
      cluster_stop "$run" >/dev/null 2>&1 || true
      return 1
    fi
    # Up when kwstatus lists this machine with its execution daemon
    # reported (the Startd column is no longer "Down").
    if kwstatus 2>/dev/null | awk -v h="$host" '($1 == h || index($1, h ".") == 1) && $5 != "Down" { up = 1 } END { exit !up }'; then
      return 0
    fi
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "cluster: kwstatus did not list $host with its execution daemon up within ${VORAX_START_SECONDS:-60}s:" >&2
      kwstatus >&2 || true
      tail -n 20 "$run/log/MasterLog" >&2 2>/dev/null || true
      cluster_stop "$run" >&2 || true
      return 1
    fi
    sleep 0.5
  done
}

cluster_stop() {
  local run="$1" master="" admin i p before=() left=()
  eval "$(cluster_env "$run")"
  admin="$(cluster_admin "$run")"
  [ -s "$run/master.pid" ] && master="$(cat "$run/master.pid")"
  if [ -n "$master" ] && [ -d "/proc/$master" ]; then
    mapfile -t before < <(cluster_tree "$master")
    for p in "${before[@]}"; do
      echo "$p $(basename "$(tr "\0" " " < /proc/"$p"/cmdline 2>/dev/null | cut -d" " -f1)")"
    done > "$run/stopped.list"
    as_user "$admin" kwctl stop 2>&1 | sed 's/^/cluster: kwctl: /' || true
    for i in $(seq 1 ${VORAX_STOP_SECONDS:-30}0); do cluster_alive "$master" || break; sleep 0.1; done
    for p in "${before[@]}"; do cluster_alive "$p" && left+=("$p"); done
    if [ ${#left[@]} -gt 0 ]; then
      echo "cluster: still running after kwctl stop, killed: ${left[*]}"
      # Whatever the tree has forked since also goes, by pid.
      for p in "${left[@]}"; do mapfile -t -O "${#left[@]}" left < <(cluster_tree "$p"); done
      kill -KILL "${left[@]}" 2>/dev/null || true
    fi
    for i in $(seq 1 50); do [ -s "$run/master.status" ] && break; sleep 0.1; done
    while read -r p n; do echo "cluster: stopped $n (pid $p)"; done < "$run/stopped.list"
    echo "cluster: Vorax_master exited with status $(cat "$run/master.status" 2>/dev/null || echo unknown)"
  fi
  if [ -s "$run/munge/munged.pid" ]; then
    kill -TERM "$(cat "$run/munge/munged.pid")" 2>/dev/null || true
  fi
}
