#!/usr/bin/env bash
# Writes the configuration of a namespaced cluster (see vcluster.sh):
#
#   vcluster-config.sh RUN_DIR N [BIN_DIR]
#
# One global configuration file and one administration file for the whole
# cluster, as a site shares them between its machines:
#   RUN_DIR/etc/Vorax_config        global file (VORAX_CONFIG of every machine)
#   RUN_DIR/etc/Vorax_admin         administration file: a machine stanza
#                                   for each of m1..mN
#   RUN_DIR/etc/mK.Vorax_config     local file of machine mK (LOCAL_CONFIG,
#                                   chosen by $(host)): which daemons run there
# Machine m1 is the central manager and runs a job queue daemon; every other
# machine runs an execution daemon (and its starters). Extra lines for the
# global file may be given in VCLUSTER_EXTRA_CONFIG (for example shorter
# intervals in a test); per machine in VCLUSTER_EXTRA_CONFIG_mK.
#
# Every machine sees its own folders at the same path RUN_DIR/local (a bind
# mount in its mount namespace), so one file names them for all.
#
# For one cluster of a set (vcluster.sh up-set) the caller names the
# machines and their roles: VCLUSTER_NAMES (the N host names, in order;
# default m1..mN), VCLUSTER_ETC (where the files go; default RUN_DIR/etc),
# VCLUSTER_SCHEDDS and VCLUSTER_STARTDS (the machines that run a job
# queue daemon and an execution daemon; default the first, and every other
# one), VCLUSTER_EXTRA_ADMIN (stanzas added to the administration file:
# the set's cluster stanzas). The first machine is the central manager.
#
# The one-machine generator, make-config.sh (or VCLUSTER_MAKE_CONFIG), is
# the base when the tree has it: it writes its files into RUN_DIR/base and
# this layer turns them into the cluster's (the folders, the central
# manager and machine lists, the daemons of each machine, the machine
# stanzas; the standard ports, since every machine has its own address).
# Without it a template of this script serves.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
run="${1:?run directory}"
n="${2:?number of machines}"
bin="${3:-${VORAX_BIN_DIR:-$(cd "$here/.." && pwd)/build/bin}}"
admin="${VCLUSTER_ADMIN:-voraxadm}"
make_config="${VCLUSTER_MAKE_CONFIG:-$here/make-config.sh}"
etc="${VCLUSTER_ETC:-$run/etc}"
local="${VCLUSTER_LOCAL:-$run/local}"
mkdir -p "$etc"

machines="${VCLUSTER_NAMES:-}"
if [ -z "$machines" ]; then
    for k in $(seq 1 "$n"); do machines="$machines m$k"; done
    machines="${machines# }"
fi
read -r -a names <<< "$machines"
[ "${#names[@]}" = "$n" ] || { echo "vcluster-config: $n machines, but names: $machines" >&2; exit 1; }
first="${names[0]}"
schedds="${VCLUSTER_SCHEDDS:-$first}"
startds="${VCLUSTER_STARTDS-${names[*]:1}}"
has() { local w; for w in $1; do [ "$w" = "$2" ] && return 0; done; return 1; }

ports=(NEGOTIATOR_STREAM_PORT=9614 COLLECTOR_DGRAM_PORT=9612 SCHEDD_STREAM_PORT=9605
       SCHEDD_STATUS_PORT=9606 STARTD_STREAM_PORT=9611 STARTD_DGRAM_PORT=9615
       MASTER_STREAM_PORT=9616 MASTER_DGRAM_PORT=9617)

# The global file of the one-machine generator, made the cluster's.
from_base() {
    local base="$run/base" args=() p
    for p in "${ports[@]}"; do args+=(--port "$p"); done
    # The namespaced tests read the full debug lines and are timed around
    # this pacing, whatever the one-machine generator ships.
    VORAX_NO_ACCOUNT_CHECK=1 "$make_config" --run "$base" --bin "$bin" --admin "$admin" \
        --scheduler BACKFILL --debug D_FULLDEBUG --interval 2 --cycle-delay 1 "${args[@]}" >/dev/null
    sed -e "s|^LOG = .*|LOG = $local/log|" -e "s|^SPOOL = .*|SPOOL = $local/spool|" \
        -e "s|^EXECUTE = .*|EXECUTE = $local/execute|" -e "s|^COMM = .*|COMM = $local/comm|" \
        -e "s|^ADMIN_FILE = .*|ADMIN_FILE = $etc/Vorax_admin|" \
        -e "s|^CENTRAL_MANAGER_LIST = .*|CENTRAL_MANAGER_LIST = $first|" \
        -e "s|^MACHINE_LIST = .*|MACHINE_LIST = $machines|" \
        -e '/^SCHEDD_RUNS_HERE = /d' -e '/^STARTD_RUNS_HERE = /d' "$base/Vorax_config"
}

# The base's administration file without its one machine's stanza.
base_admin() {
    awk -v host="$(hostname)" '
        $0 ~ "^" host ": *type *= *machine" { skip = 1; next }
        skip && /^[ \t]/ { next }
        { skip = 0; print }' "$run/base/Vorax_admin"
}

own_template() {
cat <<EOF
# Global configuration of a cluster of $n namespaced machines ($machines).
RUN_DIR = $run
LOCAL = $local
LOG = \$(LOCAL)/log
SPOOL = \$(LOCAL)/spool
EXECUTE = \$(LOCAL)/execute
COMM = \$(LOCAL)/comm
RELEASEDIR = $run
BIN = $bin
HISTORY = \$(SPOOL)/history
RESERVATION_HISTORY = \$(SPOOL)/reservation_history
GLOBAL_HISTORY = \$(SPOOL)
ADMIN_FILE = $etc/Vorax_admin

CENTRAL_MANAGER_LIST = $first
MACHINE_LIST = $machines
VORAX_USER = $admin
VORAX_ADMIN = $admin

MASTER = \$(BIN)/Vorax_master
NEGOTIATOR = \$(BIN)/Vorax_negotiator
SCHEDD = \$(BIN)/Vorax_schedd
STARTD = \$(BIN)/Vorax_startd
STARTER = \$(BIN)/Vorax_starter

MASTER_LOG = \$(LOG)/MasterLog
NEGOTIATOR_LOG = \$(LOG)/NegotiatorLog
SCHEDD_LOG = \$(LOG)/ScheddLog
STARTD_LOG = \$(LOG)/StartdLog
STARTER_LOG = \$(LOG)/StarterLog
ERROR_LOG = \$(LOG)/ErrorLog

MASTER_DEBUG = D_FULLDEBUG
CM_DEBUG = D_FULLDEBUG D_NEGOTIATE
SCHEDD_DEBUG = D_FULLDEBUG
STARTD_DEBUG = D_FULLDEBUG

# Every machine has its own address, so every daemon keeps its usual port.
NEGOTIATOR_STREAM_PORT = 9614
COLLECTOR_DGRAM_PORT = 9612
SCHEDD_STREAM_PORT = 9605
SCHEDD_STATUS_PORT = 9606
STARTD_STREAM_PORT = 9611
STARTD_DGRAM_PORT = 9615
MASTER_STREAM_PORT = 9616
MASTER_DGRAM_PORT = 9617

SCHEDULER_TYPE = BACKFILL
ACCT = A_ON
NEGOTIATOR_INTERVAL = 4
NEGOTIATOR_CYCLE_DELAY = 2
POLLING_FREQUENCY = 2
POLLS_PER_UPDATE = 2
MACHINE_UPDATE_INTERVAL = 10
START_DAEMONS = true
X_RUNS_HERE = false
MAX_STARTERS = 2
RESTARTS_PER_HOUR = 12
EOF
}

if [ -x "$make_config" ]; then
    from_base > "$etc/Vorax_config"
else
    own_template > "$etc/Vorax_config"
fi
printf '\n# Each machine: the daemons its master starts.\nLOCAL_CONFIG = %s/$(host).Vorax_config\n' "$etc" \
    >> "$etc/Vorax_config"
if [ -n "${VCLUSTER_EXTRA_CONFIG:-}" ]; then
    printf '\n# Added for this run.\n%s\n' "$VCLUSTER_EXTRA_CONFIG" >> "$etc/Vorax_config"
fi

{
    if [ -x "$make_config" ]; then
        base_admin
    else
        echo "# Administration file of the cluster: one stanza per machine."
        echo "default: type = machine"
        echo "	speed = 1.0"
    fi
    for m in "${names[@]}"; do
        echo
        roles=""
        [ "$m" = "$first" ] && roles="central manager"
        has "$schedds" "$m" && roles="${roles:+$roles, }job queue daemon"
        has "$startds" "$m" && roles="${roles:+$roles, }execution machine"
        echo "# ${roles:-no daemon}"
        echo "$m: type = machine"
        echo "	speed = 1.0"
    done
    if [ -n "${VCLUSTER_EXTRA_ADMIN:-}" ]; then
        printf '\n%s\n' "$VCLUSTER_EXTRA_ADMIN"
    fi
} > "$etc/Vorax_admin"

for m in "${names[@]}"; do
    schedd=false; startd=false
    has "$schedds" "$m" && schedd=true
    has "$startds" "$m" && startd=true
    extra_var="VCLUSTER_EXTRA_CONFIG_$m"
    {
        echo "# Local configuration of $m: the daemons its master starts."
        echo "SCHEDD_RUNS_HERE = $schedd"
        echo "STARTD_RUNS_HERE = $startd"
        if [ -n "${!extra_var:-}" ]; then
            printf '%s\n' "${!extra_var}"
        fi
    } > "$etc/$m.Vorax_config"
done
chmod 0755 "$etc"
chmod 0644 "$etc"/*
