#!/usr/bin/env bash
# A cluster of several machines on one host, each machine a set of Linux
# namespaces (network, host name, mount). Needs root, iproute2 and
# util-linux.
#
#   vcluster.sh up N [RUN_DIR]      make machines m1..mN; prints RUN_DIR
#   vcluster.sh up-set C:N,C:N... [RUN_DIR]
#                                   make a set of clusters on one hub:
#                                   cluster C gets machines C1..CN;
#                                   prints RUN_DIR
#   vcluster.sh down RUN_DIR        stop everything and remove it (idempotent)
#   vcluster.sh exec RUN_DIR K [--user NAME] -- COMMAND...
#                                   run a command on machine mK
#   vcluster.sh start RUN_DIR K NAME [--user NAME] -- COMMAND...
#                                   start a background process on mK; its
#                                   pid goes into mK's pid file
#   vcluster.sh masters RUN_DIR [--cgroup DIR]
#                                   start the master of every machine
#                                   (in the foreground, -f, pid recorded);
#                                   with --cgroup, mK's master (and all it
#                                   starts) in the cgroup2 group DIR/mK
#   vcluster.sh link RUN_DIR K up|down   take mK's network link down or up
#   vcluster.sh kill RUN_DIR K      stop mK abruptly: SIGKILL every process
#                                   in it but its munged, by pid
#   vcluster.sh status RUN_DIR      what exists of the cluster
#   vcluster.sh reap                take down the clusters under /tmp whose
#                                   owner (VCLUSTER_OWNER at up) has died
#
# K is a machine's number (1..N, in the order the set names them) or its
# host name.
#
# Every machine mK gets a network namespace with a veth pair to one bridge.
# The bridge lives in a namespace of its own (the hub), so the host's own
# network is not touched: no address, route or NAT is added there, and a
# machine's only routes are its loopback and the private subnet
# ($VCLUSTER_SUBNET, default 10.213.0; machine K has address .(10+K), so a
# cluster or set has at most 244 machines).
# Each machine has its own host name (UTS namespace) and its own mount
# namespace, kept alive by bind mounts of the namespace files under
# RUN_DIR/ns, in which
#   /etc             the host's /etc under a read-only overlay of
#                    RUN_DIR/etc-over, whose files are
#     hosts          every machine of the cluster
#     passwd, group  the host's users and groups and the test
#                    user $VCLUSTER_USER (default vxuser, uid and gid
#                    4242, home RUN_DIR/home/vxuser)
#   RUN_DIR/local    shows RUN_DIR/machines/mK (spool, log, execute, comm,
#                    munge), the folders the shared configuration names
# Each machine runs its own munged (one key, RUN_DIR/munge.key, for the
# whole cluster; socket RUN_DIR/local/munge/munge.socket, exported to the
# machine's commands as VORAX_MUNGE_SOCKET, beside VORAX_CONFIG,
# VORAX_CATALOG_PATH and the programs on PATH). The shared configuration is
# written by vcluster-config.sh into RUN_DIR/etc; the administrative
# account is $VCLUSTER_ADMIN (default voraxadm; made known to the machines
# when the host has none).
#
# A set of clusters (up-set): every machine of every cluster on the one
# hub, in every machine's hosts file. Each cluster has what a cluster made
# by up has, under RUN_DIR/C: its configuration (C/etc, with a cluster
# stanza for every cluster of the set, "local = true" in its own), its
# /etc overlay (C/etc-over) and homes (C/home), and its own MUNGE key
# (C/munge.key; VCLUSTER_ONE_KEY=1: one key, RUN_DIR/munge.key, for the
# set). The first cluster's machines know the user alice (uid 4301), the
# second's bob (uid 4302), all the test user. Machine C1 is the central
# manager, a job queue daemon and the cluster's inbound and outbound job
# queue daemon; in the first cluster C2 is a job queue daemon too, every
# other machine an execution machine. VCLUSTER_SSL=1 writes each
# cluster's TLS key and certificate (openssl) under C/ssl, with the
# others' certificates in C/ssl/authorized_keys, and the stanzas ask for
# SSL (with VCLUSTER_SSL_MATERIAL=0 the stanzas and MULTICLUSTER_SSL_DIR
# only: the caller makes the material, with kwclusterauth). VCLUSTER_EXTRA_CONFIG_C adds lines to cluster C's global file,
# VCLUSTER_INBOUND_C names C's inbound hosts (default C1) and
# VCLUSTER_STANZA_C adds lines to C's cluster stanza (include and exclude
# lists, ports).
#
# Environment: VCLUSTER_SUBNET (first three octets), VORAX_BIN_DIR (the
# programs the masters run; default build/bin of the tree),
# VCLUSTER_NO_MUNGE=1 (no munged).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
test_user="${VCLUSTER_USER:-vxuser}"
test_id=4242
# The administrative account (VORAX_USER): the host's when it has one,
# else one the machines alone know.
admin="${VCLUSTER_ADMIN:-voraxadm}"
admin_id="$(id -u "$admin" 2>/dev/null || echo 4241)"
admin_gid="$(id -g "$admin" 2>/dev/null || echo 4241)"
root="$(cd "$here/.." && pwd)"

die() { echo "vcluster: $*" >&2; exit 1; }

# ---------------------------------------------------------------- state

load() {
    run="${1:?run directory}"
    [ -f "$run/cluster.env" ] || return 1
    # shellcheck disable=SC1091
    . "$run/cluster.env"
}

netns_of() { echo "vx-$tag-m$1"; }
hub_of() { echo "vx-$tag-hub"; }

# The host name of machine K, its cluster ("" for a cluster made by up),
# and the folders that are its cluster's.
mname() {
    if [ -z "${names:-}" ]; then echo "m$1"; return; fi
    local a; read -r -a a <<< "$names"; echo "${a[$(($1 - 1))]}"
}
mcluster() {
    if [ -z "${machine_clusters:-}" ]; then echo ""; return; fi
    local a; read -r -a a <<< "$machine_clusters"; echo "${a[$(($1 - 1))]}"
}
cluster_dir() { local c; c="$(mcluster "$1")"; if [ -n "$c" ]; then echo "$run/$c"; else echo "$run"; fi; }
etc_of() { echo "$(cluster_dir "$1")/etc"; }
key_of() {
    if [ -n "$(mcluster "$1")" ] && [ "${one_key:-0}" != 1 ]; then echo "$(cluster_dir "$1")/munge.key"
    else echo "$run/munge.key"; fi
}

# The number of machine K (a number or a host name), or the script ends.
machine_k() {
    local k
    case "$1" in
        '') die "machine expected";;
        *[!0-9]*)
            for k in $(seq 1 "$machines"); do [ "$(mname "$k")" = "$1" ] && { echo "$k"; return 0; }; done
            die "no machine $1";;
    esac
    [ "$1" -ge 1 ] && [ "$1" -le "$machines" ] || die "no machine m$1 (cluster of $machines)"
    echo "$1"
}

# Runs a command inside all three namespaces of machine K.
enter() {
    local k="$1"; shift
    nsenter --wd="$PWD" --net="/run/netns/$(netns_of "$k")" --uts="$run/ns/m$k.uts" --mount="$run/ns/m$k.mnt" \
        env VORAX_MUNGE_SOCKET="$run/local/munge/munge.socket" VORAX_CONFIG="$(etc_of "$k")/Vorax_config" \
        VORAX_CATALOG_PATH="$(dirname "$bin")/share/nls" PATH="$bin:$PATH" VCLUSTER_MACHINE="$(mname "$k")" "$@"
}

as_user() {
    local user="$1"; shift
    if [ -z "$user" ] || [ "$user" = root ]; then exec "$@"; fi
    local uid gid
    uid="$(id -u "$user")" && gid="$(id -g "$user")" || die "no user $user"
    exec setpriv --reuid="$uid" --regid="$gid" --init-groups -- "$@"
}

# ---------------------------------------------------------------- up

machine_up() {
    local k="$1" ns name over
    ns="$(netns_of "$k")"
    name="$(mname "$k")"
    over="$(cluster_dir "$k")/etc-over"
    local d="$run/machines/$name"
    install -d -m 0711 "$d" "$d/munge"
    install -d -m 0700 "$d/spool" "$d/log" "$d/execute/terminated"
    install -d -m 0755 -o "$admin_id" -g "$admin_gid" "$d/comm"
    chmod 0755 "$d/execute"
    ip netns add "$ns" || return 1
    ip -n "$ns" link set lo up || return 1
    ip -n "$ns" link add eth0 type veth peer name "m$k" netns "$(hub_of)" || return 1
    ip -n "$(hub_of)" link set "m$k" master br0 up || return 1
    ip -n "$ns" addr add "$subnet.$((10 + k))/24" dev eth0 || return 1
    ip -n "$ns" link set eth0 up || return 1
    touch "$run/ns/m$k.uts" "$run/ns/m$k.mnt"
    nsenter --net="/run/netns/$ns" \
        unshare --uts="$run/ns/m$k.uts" --mount="$run/ns/m$k.mnt" --propagation private -- \
        sh -ec 'hostname "$1"
                # A read-only overlay of the cluster files on /etc; where
                # overlays are refused, bind mounts of the files themselves
                # (which a host rewriting its own file would detach).
                if ! mount -t overlay vorax-etc -o "ro,lowerdir=$3:/etc" /etc 2>/dev/null; then
                    for f in hosts passwd group; do mount --bind "$3/$f" "/etc/$f"; done
                fi
                mount --bind "$2/machines/$1" "$2/local"' \
        sh "$name" "$run" "$over" || return 1
}

munge_up() {
    local k="$1" sock="$run/local/munge/munge.socket" i
    start_process "$k" munged "" munged --foreground --force --socket="$sock" \
        --key-file="$(key_of "$k")" --pid-file="$run/local/munge/munged.pid" \
        --log-file="$run/local/munge/munged.log" --seed-file="$run/local/munge/munged.seed" \
        --num-threads=2 || return 1
    for i in $(seq 1 100); do
        enter "$k" munge -n -S "$sock" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "vcluster: munged of $(mname "$k") does not answer" >&2
    return 1
}

# The run folder of a new cluster (or set): made, or checked empty of one.
begin_run() {
    [ "$(id -u)" = 0 ] || die "must run as root"
    for p in ip nsenter unshare setpriv; do command -v "$p" >/dev/null || die "$p not found"; done
    run="${1:-}"
    if [ -z "$run" ]; then
        run="$(mktemp -d /tmp/vorax-vc-XXXXXX)" || die "cannot make a run directory"
    else
        mkdir -p "$run" || die "cannot make $run"
        [ ! -e "$run/cluster.env" ] || die "$run already holds a cluster"
    fi
    run="$(cd "$run" && pwd)"
    chmod 0711 "$run"
    subnet="${VCLUSTER_SUBNET:-10.213.0}"
    # The tag makes the namespace names of this cluster unique on the host.
    tag="$(basename "$run" | tr -c 'A-Za-z0-9\n' '-' | tail -c 24)"
    bin="${VORAX_BIN_DIR:-$root/build/bin}"
    # Written first, so that a down after any failure below finds it.
    printf 'machines=%q\nsubnet=%q\ntag=%q\nbin=%q\nowner=%q\nnames=%q\nmachine_clusters=%q\none_key=%q\n' \
        "$machines" "$subnet" "$tag" "$bin" "${VCLUSTER_OWNER:-}" "${names:-}" "${machine_clusters:-}" \
        "${one_key:-0}" > "$run/cluster.env"
}

# The /etc overlay of a cluster in DIR: every machine of the run in its
# hosts file; the host's users, the test user and the given "name:uid"
# users (their homes under HOME_BASE) in passwd and group.
write_overlay() {
    local dir="$1" homes="$2" u name id k; shift 2
    mkdir -p "$dir" "$homes/$test_user"
    {
        echo "127.0.0.1 localhost"
        echo "::1 localhost ip6-localhost ip6-loopback"
        for k in $(seq 1 "$machines"); do echo "$subnet.$((10 + k)) $(mname "$k")"; done
    } > "$dir/hosts"
    {
        grep -v "^$test_user:" /etc/passwd
        echo "$test_user:x:$test_id:$test_id:Vorax test user:$homes/$test_user:/bin/sh"
        for u in "$@"; do
            name="${u%%:*}"; id="${u#*:}"
            echo "$name:x:$id:$id:Vorax test user $name:$homes/$name:/bin/sh"
        done
        id -u "$admin" >/dev/null 2>&1 ||
            echo "$admin:x:$admin_id:$admin_gid:Vorax administrator:$homes/$admin:/usr/sbin/nologin"
    } > "$dir/passwd"
    {
        grep -v "^$test_user:" /etc/group
        echo "$test_user:x:$test_id:"
        for u in "$@"; do echo "${u%%:*}:x:${u#*:}:"; done
        getent group "$admin" >/dev/null 2>&1 || echo "$admin:x:$admin_gid:"
    } > "$dir/group"
    chmod 0755 "$dir"
    chmod 0644 "$dir"/*
    chown "$test_id:$test_id" "$homes/$test_user"
    for u in "$@"; do
        mkdir -p "$homes/${u%%:*}"
        chown "${u#*:}:${u#*:}" "$homes/${u%%:*}"
    done
    chmod 0755 "$homes"
}

hub_up() {
    mkdir -p "$run/ns" "$run/local" "$run/pids" "$run/machines"
    mount --bind "$run/ns" "$run/ns"
    mount --make-private "$run/ns"
    ip netns add "$(hub_of)"
    ip -n "$(hub_of)" link set lo up
    ip -n "$(hub_of)" link add br0 type bridge
    ip -n "$(hub_of)" link set br0 up
}

# One MUNGE key (1024 random bytes, 0600) at PATH, unless it is there.
make_key() {
    [ -f "$1" ] && return 0
    head -c 1024 /dev/urandom > "$1"
    chmod 0600 "$1"
}

mungeds_up() {
    local k
    [ "${VCLUSTER_NO_MUNGE:-0}" != 1 ] || return 0
    command -v munged >/dev/null || PATH="$PATH:/usr/sbin:/sbin"
    for k in $(seq 1 "$machines"); do make_key "$(key_of "$k")"; done
    for k in $(seq 1 "$machines"); do munge_up "$k"; done
}

cmd_up() {
    local n="${1:?number of machines}" k
    case "$n" in ''|*[!0-9]*) die "number of machines expected, got '$n'";; esac
    [ "$n" -ge 1 ] && [ "$n" -le 244 ] || die "between 1 and 244 machines"
    machines="$n"
    names=""
    machine_clusters=""
    begin_run "${2:-}"

    trap 'set +e +E; trap - ERR; echo "vcluster: up failed; removing the half-made cluster" >&2; cmd_down "$run" >/dev/null 2>&1; exit 1' ERR
    set -E -e
    mkdir -p "$run/etc"
    # The cluster's users: the host's and a test user whose home every
    # machine shares (as a site shares homes).
    write_overlay "$run/etc-over" "$run/home"
    hub_up
    for k in $(seq 1 "$n"); do machine_up "$k"; done
    "$here/vcluster-config.sh" "$run" "$n" "$bin"
    mungeds_up
    set +e +E
    trap - ERR
    echo "$run"
}

# The TLS material of every cluster of the set: a key (root, 0600) and a
# self-signed certificate per cluster, named after it, and in each
# cluster's authorized_keys the certificate of every other.
ssl_material() {
    local c o dir
    command -v openssl >/dev/null || die "openssl not found"
    for c in $set_clusters; do
        dir="$run/$c/ssl"
        install -d -m 0755 "$dir" "$dir/authorized_keys"
        openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$c" \
            -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1 || die "openssl failed for $c"
        chmod 0600 "$dir/key.pem"
        chmod 0644 "$dir/cert.pem"
    done
    for c in $set_clusters; do
        for o in $set_clusters; do
            [ "$o" = "$c" ] || install -m 0644 "$run/$o/ssl/cert.pem" "$run/$c/ssl/authorized_keys/$o.pem"
        done
    done
}

# The cluster stanzas of the set as cluster C's administration file has
# them.
set_stanzas() {
    local own="$1" c
    for c in $set_clusters; do
        echo "$c: type = cluster"
        [ "$c" = "$own" ] && echo "	local = true"
        local in_var="VCLUSTER_INBOUND_$c" st_var="VCLUSTER_STANZA_$c"
        echo "	inbound_hosts = ${!in_var:-${c}1}"
        echo "	outbound_hosts = ${c}1"
        [ "${VCLUSTER_SSL:-0}" = 1 ] && echo "	multicluster_security = SSL"
        [ -n "${!st_var:-}" ] && printf '%s\n' "${!st_var}" | sed 's/^/	/'
        echo
    done
}

cmd_up_set() {
    local spec="${1:?clusters, as NAME:N,NAME:N}" part c n k i users
    set_clusters=""
    names=""
    machine_clusters=""
    machines=0
    IFS=, read -r -a parts <<< "$spec"
    for part in "${parts[@]}"; do
        c="${part%%:*}"; n="${part#*:}"
        case "$c" in ''|*[!a-z]*) die "cluster names are lower-case letters, got '$c'";; esac
        case "$n" in ''|*[!0-9]*) die "number of machines expected for $c, got '$n'";; esac
        [ "$n" -ge 1 ] || die "cluster $c needs a machine"
        set_clusters="$set_clusters $c"
        for i in $(seq 1 "$n"); do
            names="$names $c$i"
            machine_clusters="$machine_clusters $c"
        done
        machines=$((machines + n))
    done
    [ "$machines" -le 244 ] || die "between 1 and 244 machines"
    set_clusters="${set_clusters# }"; names="${names# }"; machine_clusters="${machine_clusters# }"
    one_key="${VCLUSTER_ONE_KEY:-0}"
    begin_run "${2:-}"
    printf 'set_clusters=%q\n' "$set_clusters" >> "$run/cluster.env"

    trap 'set +e +E; trap - ERR; echo "vcluster: up-set failed; removing the half-made set" >&2; cmd_down "$run" >/dev/null 2>&1; exit 1' ERR
    set -E -e
    i=0
    for c in $set_clusters; do
        i=$((i + 1))
        users=""
        [ "$i" = 1 ] && users="alice:4301"
        [ "$i" = 2 ] && users="bob:4302"
        mkdir -p "$run/$c/etc"
        # shellcheck disable=SC2086
        write_overlay "$run/$c/etc-over" "$run/$c/home" $users
    done
    hub_up
    for k in $(seq 1 "$machines"); do machine_up "$k"; done
    [ "${VCLUSTER_SSL:-0}" = 1 ] && [ "${VCLUSTER_SSL_MATERIAL:-1}" = 1 ] && ssl_material
    i=0
    for c in $set_clusters; do
        i=$((i + 1))
        local members="" m count=0 extra_var="VCLUSTER_EXTRA_CONFIG_$c" extra schedds
        for k in $(seq 1 "$machines"); do
            [ "$(mcluster "$k")" = "$c" ] || continue
            members="$members $(mname "$k")"
            count=$((count + 1))
        done
        members="${members# }"
        schedds="${c}1"
        [ "$i" = 1 ] && [ "$count" -ge 2 ] && schedds="${c}1 ${c}2"
        startds=""
        for m in $members; do
            [ "$m" = "${c}1" ] && continue
            [ "$i" = 1 ] && [ "$m" = "${c}2" ] && continue
            startds="$startds $m"
        done
        extra="${VCLUSTER_EXTRA_CONFIG:-}"
        [ -n "${!extra_var:-}" ] && extra="$extra"$'\n'"${!extra_var}"
        [ "${VCLUSTER_SSL:-0}" = 1 ] && extra="$extra"$'\n'"MULTICLUSTER_SSL_DIR = $run/$c/ssl"
        VCLUSTER_NAMES="$members" VCLUSTER_ETC="$run/$c/etc" VCLUSTER_LOCAL="$run/local" VCLUSTER_SCHEDDS="$schedds" \
            VCLUSTER_STARTDS="${startds# }" VCLUSTER_EXTRA_ADMIN="$(set_stanzas "$c")" VCLUSTER_EXTRA_CONFIG="$extra" \
            "$here/vcluster-config.sh" "$run/$c" "$count" "$bin"
    done
    mungeds_up
    set +e +E
    trap - ERR
    echo "$run"
}

# ---------------------------------------------------------------- processes

# start_process K NAME USER COMMAND...: the process writes its own pid
# before it becomes the command, so the pid file holds the command's pid.
start_process() {
    local k="$1" name="$2" user="$3"; shift 3
    local m; m="$(mname "$k")"
    local out="$run/machines/$m/log/$name.out" pidf="$run/pids/$m.$name.pid"
    rm -f "$pidf"
    enter "$k" sh -c 'echo $$ > "$1"; shift; exec "$@"' sh "$pidf" \
        "$here/vcluster.sh" _as "$user" "$@" \
        </dev/null >"$out" 2>&1 &
    local i
    for i in $(seq 1 50); do [ -s "$pidf" ] && break; sleep 0.02; done
    [ -s "$pidf" ] || { echo "vcluster: $name did not start on $m" >&2; return 1; }
    printf '%s %s\n' "$name" "$(cat "$pidf")" >> "$run/pids/$m.pids"
}

cmd_start() {
    load "$1" || die "no cluster in $1"
    local k name="$3" user=""
    k="$(machine_k "$2")" || exit 1
    case "$name" in ''|*[!A-Za-z0-9_.-]*) die "bad process name '$name'";; esac
    shift 3
    if [ "${1:-}" = --user ]; then user="$2"; shift 2; fi
    [ "${1:-}" = -- ] && shift
    [ $# -gt 0 ] || die "no command"
    start_process "$k" "$name" "$user" "$@" || exit 1
    cat "$run/pids/$(mname "$k").$name.pid"
}

cmd_exec() {
    load "$1" || die "no cluster in $1"
    local k user=""
    k="$(machine_k "$2")" || exit 1
    shift 2
    if [ "${1:-}" = --user ]; then user="$2"; shift 2; fi
    [ "${1:-}" = -- ] && shift
    [ $# -gt 0 ] || die "no command"
    enter "$k" "$here/vcluster.sh" _as "$user" "$@"
}

cmd_masters() {
    load "$1" || die "no cluster in $1"
    [ -x "$bin/Vorax_master" ] || die "$bin/Vorax_master is not built"
    local groups="" k
    if [ "${2:-}" = --cgroup ]; then
        groups="${3:?cgroup directory}"
        [ -f "$groups/cgroup.procs" ] || die "$groups is no cgroup2 group"
    fi
    for k in $(seq 1 "$machines"); do
        if [ -n "$groups" ]; then
            # Each machine's daemons track their processes in a tree of
            # their own, as on separate hosts.
            local g; g="$groups/$(mname "$k")"
            mkdir -p "$g" || die "cannot make $g"
            start_process "$k" master "" sh -c 'echo $$ > "$0/cgroup.procs" && exec "$@"' \
                "$g" "$bin/Vorax_master" -f || exit 1
        else
            start_process "$k" master "" "$bin/Vorax_master" -f || exit 1
        fi
    done
}

cmd_link() {
    load "$1" || die "no cluster in $1"
    local k
    k="$(machine_k "$2")" || exit 1
    case "$3" in up|down) ;; *) die "link up or link down";; esac
    ip -n "$(hub_of)" link set "m$k" "$3"
}

cmd_kill() {
    load "$1" || die "no cluster in $1"
    local k keep pid
    k="$(machine_k "$2")" || exit 1
    keep="$(cat "$run/pids/$(mname "$k").munged.pid" 2>/dev/null)"
    for pid in $(ip netns pids "$(netns_of "$k")"); do
        [ "$pid" = "$keep" ] || kill -KILL "$pid" 2>/dev/null
    done
    return 0
}

# Stops one pid politely, then firmly; bounded.
stop_pid() {
    local pid="$1" i
    kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null
    for i in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    for i in $(seq 1 20); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
    return 1
}

# ---------------------------------------------------------------- down

cmd_down() {
    load "$1" || { echo "vcluster: no cluster in $1"; return 0; }
    local k ns name pid
    for k in $(seq "$machines" -1 1); do
        ns="$(netns_of "$k")"
        # The processes this script started, by the pids it recorded...
        local m; m="$(mname "$k")"
        if [ -f "$run/pids/$m.pids" ]; then
            # A recorded process that has ended leaves its pid free for
            # any other process: only a pid still inside the machine is
            # stopped.
            while read -r name pid; do
                [ -n "$pid" ] && ip netns identify "$pid" 2>/dev/null | grep -qx "$ns" && stop_pid "$pid"
            done < <(tac "$run/pids/$m.pids")
            rm -f "$run/pids/$m.pids" "$run/pids/$m".*.pid
        fi
        # ...and whatever they left running inside the machine (a master's
        # daemons, a job's processes).
        if [ -e "/run/netns/$ns" ]; then
            for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
            for pid in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$pid"; done
        fi
        for f in "$run/ns/m$k.mnt" "$run/ns/m$k.uts"; do
            mountpoint -q "$f" 2>/dev/null && umount "$f"
            rm -f "$f"
        done
        [ -e "/run/netns/$ns" ] && ip netns del "$ns"
    done
    # Deleting the hub deletes the bridge and the hub ends of the links.
    [ -e "/run/netns/$(hub_of)" ] && ip netns del "$(hub_of)"
    mountpoint -q "$run/ns" 2>/dev/null && umount "$run/ns"
    rm -f "$run/cluster.env"
    echo "vcluster: $run is down"
    return 0
}

# A test that died without its teardown (a crash, a SIGKILL) leaves its
# cluster; the next one takes it down. A cluster without an owner (made by
# hand) or whose owner still runs is left alone.
cmd_reap() {
    local env dir owner
    for env in /tmp/vorax-vc-*/cluster.env; do
        [ -f "$env" ] || continue
        dir="$(dirname "$env")"
        owner="$(sed -n 's/^owner=//p' "$env")"
        case "$owner" in ''|*[!0-9]*) continue;; esac
        kill -0 "$owner" 2>/dev/null && continue
        echo "vcluster: $dir belonged to $owner, which has ended"
        (cmd_down "$dir") && ! grep -q " $dir/" /proc/self/mountinfo && rm -rf "$dir"
    done
    return 0
}

cmd_status() {
    load "$1" || { echo "no cluster in $1"; return 1; }
    local k
    echo "cluster $tag: $machines machines on $subnet.0/24, programs from $bin"
    for k in $(seq 1 "$machines"); do
        printf '%s %s.%s netns %s' "$(mname "$k")" "$subnet" "$((10 + k))" "$(netns_of "$k")"
        [ -e "/run/netns/$(netns_of "$k")" ] && printf ' up' || printf ' missing'
        [ -f "$run/pids/$(mname "$k").pids" ] &&
            printf ' processes: %s' "$(tr '\n' ' ' < "$run/pids/$(mname "$k").pids")"
        echo
    done
}

verb="${1:-}"
[ $# -gt 0 ] && shift
case "$verb" in
    up) cmd_up "$@" ;;
    up-set) cmd_up_set "$@" ;;
    down) cmd_down "${1:?run directory}" ;;
    exec) cmd_exec "$@" ;;
    start) cmd_start "$@" ;;
    masters) cmd_masters "${1:?run directory}" "${@:2}" ;;
    link) cmd_link "$@" ;;
    kill) cmd_kill "$@" ;;
    status) cmd_status "${1:?run directory}" ;;
    reap) cmd_reap ;;
    _as) u="$1"; shift; as_user "$u" "$@" ;;
    *) sed -n '2,29p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
