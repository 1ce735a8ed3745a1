#!/usr/bin/env bash
# Writes the configuration of a one-machine cluster into a fresh private
# run directory and prints that directory on standard output.
#
#   make-config.sh [--run DIR] [--bin DIR] [--admin USER] [--max-starters N]
#                  [--interval SECONDS] [--cycle-delay SECONDS] [--scheduler TYPE]
#                  [--debug FLAGS] [--port KEYWORD=PORT]... [--mail PROGRAM]
#
# --run names an empty directory to use (default: a new one made with
# mktemp -d under $TMPDIR or /tmp); --bin the folder of the programs
# (default: build/bin of this tree); --admin the administrative account
# (VORAX_USER and VORAX_ADMIN; default voraxadm, which must exist unless
# VORAX_NO_ACCOUNT_CHECK is set, as for a run of the negotiator alone);
# --scheduler the SCHEDULER_TYPE (default BACKFILL, the scheduler that
# dispatches; an empty value leaves the daemon's default); --interval the
# polling, update and negotiation intervals (default 2), --cycle-delay the
# NEGOTIATOR_CYCLE_DELAY (default 0: a cycle right after each request),
# --debug the debug flags of every daemon and the starter (default
# D_ALWAYS). These defaults measured fastest (docs/clusters.md, "Pacing
# and logging"); the cluster tests ask for D_FULLDEBUG, 2 and 1.
#
# The run directory gets:
#   Vorax_config, Vorax_admin  the global and the administration file (0644)
#   comm/        the administrative account's, 0755
#   execute/     root's, 0755, with terminated/ 0700
#   spool/ log/  root's, 0700 (the history files live in spool/)
#   jobs/        0755, where the scripts and tests make users' job folders
#   ports        one "KEYWORD PORT" line per listener
#   ports.keeper the pid of the process that keeps the ports reserved
# Every listener gets a port that is free for TCP and UDP on this machine
# now, chosen at random in 20000-32767 (below the kernel's ephemeral range),
# unless --port gives it (the tests hand in ports they chose and reserved
# themselves).
#
# A chosen port is reserved as the tests reserve theirs: an exclusive lock
# (flock) on "${TMPDIR:-/tmp}/vorax-test-ports/PORT", which every run of
# this script and every test process takes before it hands a port out, so
# that no other cluster is given the port between this choice and the
# daemons' binding it, nor while the cluster runs and its master restarts
# a daemon. A keeper process holds the locks (it is no part of the
# cluster) and ends, releasing them, when the run directory is removed,
# when "ports.release" appears in it, or once no master of this run
# (master.pid) has run for VORAX_PORT_HOLD_SECONDS (default 120) in a row.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
run="" bin="${VORAX_BUILD_DIR:-$root/build}/bin" admin=voraxadm
starters=1 interval=2 delay=0 scheduler=BACKFILL debug="D_ALWAYS" mail=""
declare -A given=()
while [ $# -gt 0 ]; do
  case "$1" in
    --run) run="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    --admin) admin="$2"; shift 2 ;;
    --max-starters) starters="$2"; shift 2 ;;
    --interval) interval="$2"; shift 2 ;;
    --cycle-delay) delay="$2"; shift 2 ;;
    --scheduler) scheduler="$2"; shift 2 ;;
    --debug) debug="$2"; shift 2 ;;
    --mail) mail="$2"; shift 2 ;;
    --port)
      case "$2" in
        [A-Z]*_PORT=[0-9]*) given["${2%%=*}"]="${2#*=}" ;;
        *) echo "make-config: --port takes KEYWORD=PORT" >&2; exit 2 ;;
      esac
      shift 2 ;;
    *) echo "make-config: unknown option $1" >&2; exit 2 ;;
  esac
done
for v in "$starters" "$interval" "$delay"; do
  case "$v" in *[!0-9]*|"") echo "make-config: --max-starters, --interval and --cycle-delay take numbers" >&2; exit 2 ;; esac
done
case "$mail" in ''|/*) ;; *) echo "make-config: --mail takes an absolute path" >&2; exit 2 ;; esac
# The daemons start programs from BIN wherever they run: always absolute.
if [ -d "$bin" ]; then bin="$(cd "$bin" && pwd -P)"; fi
case "$admin" in ''|*[!a-z0-9_-]*) echo "make-config: bad account name '$admin'" >&2; exit 2 ;; esac
if [ -z "${VORAX_NO_ACCOUNT_CHECK:-}" ] && ! id -u "$admin" >/dev/null 2>&1; then
  echo "make-config: the administrative account $admin does not exist (scripts/accounts.sh makes it)" >&2
  exit 1
fi

made=""
if [ -z "$run" ]; then
  run="$(mktemp -d "${TMPDIR:-/tmp}/vorax-run-XXXXXX")"
  made="$run"
  trap 'rm -rf "$made"' ERR
else
  mkdir -p "$run"
  if [ -n "$(ls -A "$run")" ]; then echo "make-config: $run is not empty" >&2; exit 1; fi
fi
run="$(cd "$run" && pwd -P)"
# Users read the configuration: the run directory is searchable by all,
# writable by root alone.
chmod 0755 "$run"
install -d -m 0755 -o "$(id -u "$admin" 2>/dev/null || echo 0)" "$run/comm"
install -d -m 0755 "$run/execute" "$run/jobs"
install -d -m 0700 "$run/execute/terminated" "$run/spool" "$run/log"

# A port free for TCP and UDP, not handed out before in this run, and
# reserved for it.
taken=" "
in_use() {
  ss -Htuan 2>/dev/null | awk '{print $5}' | grep -Eq "[:.]$1\$"
}
lockdir="${TMPDIR:-/tmp}/vorax-test-ports"
locking=1
if ! command -v flock >/dev/null 2>&1; then
  echo "make-config: flock is missing: the ports are not reserved until the daemons bind them" >&2
  locking=0
elif [ ! -d "$lockdir" ]; then
  mkdir -p "$lockdir" 2>/dev/null && chmod 1777 "$lockdir" 2>/dev/null || true
fi
lockfds=()
# reserve PORT: this run takes the port's lock (0), or another holds it.
reserve() {
  local f="$lockdir/$1" fd
  [ "$locking" = 1 ] || return 0
  [ -e "$f" ] || : >> "$f" 2>/dev/null || return 1
  [ -r "$f" ] || return 1
  exec {fd}<"$f"
  if flock -n "$fd"; then lockfds+=("$fd"); return 0; fi
  exec {fd}<&-
  return 1
}
# free_port: sets chosen. It runs in this shell (never in a command
# substitution), so that the locks it takes stay with this run.
chosen=""
free_port() {
  local p i
  for i in $(seq 1 400); do
    p=$(( 20000 + (RANDOM * 32768 + RANDOM) % 12768 ))
    case "$taken" in *" $p "*) continue ;; esac
    if ! in_use "$p" && reserve "$p"; then taken="$taken$p "; chosen="$p"; return 0; fi
  done
  echo "make-config: no free port found" >&2
  return 1
}

host="$(hostname)"
sedargs=(-e "s|@RUN_DIR@|$run|g" -e "s|@BIN_DIR@|$bin|g" -e "s|@HOST@|$host|g"
         -e "s|@ADMIN_USER@|$admin|g" -e "s|@MAX_STARTERS@|$starters|g"
         -e "s|@POLLING_FREQUENCY@|$interval|g" -e "s|@NEGOTIATOR_INTERVAL@|$interval|g"
         -e "s|@NEGOTIATOR_CYCLE_DELAY@|$delay|g"
         -e "s|@SCHEDULER_TYPE@|$scheduler|g" -e "s|@DEBUG@|$debug|g" -e "s|@MAIL@|$mail|g")
: > "$run/ports"
for v in "${given[@]}"; do taken="$taken$v "; done
for k in NEGOTIATOR_STREAM_PORT COLLECTOR_DGRAM_PORT SCHEDD_STREAM_PORT SCHEDD_STATUS_PORT \
         STARTD_STREAM_PORT STARTD_DGRAM_PORT MASTER_STREAM_PORT MASTER_DGRAM_PORT; do
  if [ -n "${given[$k]:-}" ]; then p="${given[$k]}"; taken="$taken$p "; else free_port; p="$chosen"; fi
  sedargs+=(-e "s|@$k@|$p|g")
  echo "$k $p" >> "$run/ports"
done
chmod 0644 "$run/ports"
umask 022
sed "${sedargs[@]}" "$root/etc/Vorax_config.in" > "$run/Vorax_config"
sed "${sedargs[@]}" "$root/etc/Vorax_admin.in" > "$run/Vorax_admin"
if grep -q '@[A-Z_]*@' "$run/Vorax_config" "$run/Vorax_admin"; then
  echo "make-config: a field of the templates was left unfilled" >&2
  false
fi
trap - ERR

# The keeper: holds the locks of the ports chosen here (inherited
# descriptors) until the cluster no longer needs them; its sleeps get none
# of them, so that ending the keeper releases them at once.
if [ ${#lockfds[@]} -gt 0 ]; then
  hold="${VORAX_PORT_HOLD_SECONDS:-120}"
  case "$hold" in ''|*[!0-9]*) hold=120 ;; esac
  closefds=""
  for fd in "${lockfds[@]}"; do closefds="$closefds $fd<&-"; done
  (
    # Only the locks are kept: every other inherited descriptor is closed,
    # so that nobody waiting for the end of a pipe of the caller's waits
    # for the keeper.
    exec </dev/null >/dev/null 2>&1
    set +e
    for f in /proc/$BASHPID/fd/*; do
      n="${f##*/}"
      case " ${lockfds[*]} " in *" $n "*) continue ;; esac
      [ "$n" -gt 2 ] 2>/dev/null && eval "exec $n>&-" 2>/dev/null
    done
    idle=$SECONDS
    while [ -d "$run" ] && [ ! -e "$run/ports.release" ]; do
      m="$(cat "$run/master.pid" 2>/dev/null || true)"
      if [ -n "$m" ] && [ -d "/proc/$m" ] && [ ! -s "$run/master.status" ]; then idle=$SECONDS
      elif [ $(( SECONDS - idle )) -ge "$hold" ]; then break
      fi
      eval "sleep 1 $closefds"
    done
  ) &
  echo $! > "$run/ports.keeper"
  chmod 0644 "$run/ports.keeper"
  for fd in "${lockfds[@]}"; do exec {fd}<&-; done
fi
echo "$run"
