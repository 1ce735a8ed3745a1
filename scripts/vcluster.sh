#!/usr/bin/env bash
# A cluster of several machines on one host, each machine a set of Linux
# namespaces (network, host name, mount). Needs root, iproute2 and
# util-linux.
#
#   vcluster.sh up N [RUN_DIR]      make machines m1..mN; prints RUN_DIR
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
# Every machine mK gets a network namespace with a veth pair to one bridge.
# The bridge lives in a namespace of its own (the hub), so the host's own
# network is not touched: no address, route or NAT is added there, and a
# machine's only routes are its loopback and the private subnet
# ($VCLUSTER_SUBNET, default 10.213.0; machine K has address .(10+K)).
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

valid_machine() {
    case "$1" in ''|*[!0-9]*) die "machine number expected, got '$1'";; esac
    [ "$1" -ge 1 ] && [ "$1" -le "$machines" ] || die "no machine m$1 (cluster of $machines)"
}

# Runs a command inside all three namespaces of machine K.
enter() {
    local k="$1"; shift
    nsenter --wd="$PWD" --net="/run/netns/$(netns_of "$k")" --uts="$run/ns/m$k.uts" --mount="$run/ns/m$k.mnt" \
        env VORAX_MUNGE_SOCKET="$run/local/munge/munge.socket" VORAX_CONFIG="$run/etc/Vorax_config" \
        VORAX_CATALOG_PATH="$(dirname "$bin")/share/nls" PATH="$bin:$PATH" VCLUSTER_MACHINE="m$k" "$@"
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
    local k="$1" ns
    ns="$(netns_of "$k")"
    local d="$run/machines/m$k"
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
                if ! mount -t overlay vorax-etc -o "ro,lowerdir=$2/etc-over:/etc" /etc 2>/dev/null; then
                    for f in hosts passwd group; do mount --bind "$2/etc-over/$f" "/etc/$f"; done
                fi
                mount --bind "$2/machines/$1" "$2/local"' \
        sh "m$k" "$run" || return 1
}

munge_up() {
    local k="$1" sock="$run/local/munge/munge.socket" i
    start_process "$k" munged "" munged --foreground --force --socket="$sock" \
        --key-file="$run/munge.key" --pid-file="$run/local/munge/munged.pid" \
        --log-file="$run/local/munge/munged.log" --seed-file="$run/local/munge/munged.seed" \
        --num-threads=2 || return 1
    for i in $(seq 1 100); do
        enter "$k" munge -n -S "$sock" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "vcluster: munged of m$k does not answer" >&2
    return 1
}

cmd_up() {
    local n="${1:?number of machines}" k
    case "$n" in ''|*[!0-9]*) die "number of machines expected, got '$n'";; esac
    [ "$n" -ge 1 ] && [ "$n" -le 200 ] || die "between 1 and 200 machines"
    [ "$(id -u)" = 0 ] || die "must run as root"
    for p in ip nsenter unshare setpriv; do command -v "$p" >/dev/null || die "$p not found"; done
    run="${2:-}"
    if [ -z "$run" ]; then
        run="$(mktemp -d /tmp/vorax-vc-XXXXXX)" || die "cannot make a run directory"
    else
        mkdir -p "$run" || die "cannot make $run"
        [ ! -e "$run/cluster.env" ] || die "$run already holds a cluster"
    fi
    run="$(cd "$run" && pwd)"
    chmod 0711 "$run"
    machines="$n"
    subnet="${VCLUSTER_SUBNET:-10.213.0}"
    # The tag makes the namespace names of this cluster unique on the host.
    tag="$(basename "$run" | tr -c 'A-Za-z0-9\n' '-' | tail -c 24)"
    bin="${VORAX_BIN_DIR:-$root/build/bin}"
    # Written first, so that a down after any failure below finds it.
    printf 'machines=%q\nsubnet=%q\ntag=%q\nbin=%q\nowner=%q\n' "$machines" "$subnet" "$tag" "$bin" \
        "${VCLUSTER_OWNER:-}" > "$run/cluster.env"

    trap 'echo "vcluster: up failed; removing the half-made cluster" >&2; cmd_down "$run" >/dev/null 2>&1; exit 1' ERR
    set -E -e
    mkdir -p "$run/ns" "$run/local" "$run/pids" "$run/etc" "$run/machines"
    mount --bind "$run/ns" "$run/ns"
    mount --make-private "$run/ns"
    mkdir -p "$run/etc-over"
    {
        echo "127.0.0.1 localhost"
        echo "::1 localhost ip6-localhost ip6-loopback"
        for k in $(seq 1 "$n"); do echo "$subnet.$((10 + k)) m$k"; done
    } > "$run/etc-over/hosts"
    # The cluster's users: the host's and a test user whose home every
    # machine shares (as a site shares homes).
    mkdir -p "$run/home/$test_user"
    {
        grep -v "^$test_user:" /etc/passwd
        echo "$test_user:x:$test_id:$test_id:Vorax test user:$run/home/$test_user:/bin/sh"
        id -u "$admin" >/dev/null 2>&1 ||
            echo "$admin:x:$admin_id:$admin_gid:Vorax administrator:$run/home/$admin:/usr/sbin/nologin"
    } > "$run/etc-over/passwd"
    {
        grep -v "^$test_user:" /etc/group
        echo "$test_user:x:$test_id:"
        getent group "$admin" >/dev/null 2>&1 || echo "$admin:x:$admin_gid:"
    } > "$run/etc-over/group"
    chmod 0755 "$run/etc-over"
    chmod 0644 "$run/etc-over"/*
    chown "$test_id:$test_id" "$run/home/$test_user"
    chmod 0755 "$run/home"
    ip netns add "$(hub_of)"
    ip -n "$(hub_of)" link set lo up
    ip -n "$(hub_of)" link add br0 type bridge
    ip -n "$(hub_of)" link set br0 up
    for k in $(seq 1 "$n"); do machine_up "$k"; done
    "$here/vcluster-config.sh" "$run" "$n" "$bin"
    if [ "${VCLUSTER_NO_MUNGE:-0}" != 1 ]; then
        command -v munged >/dev/null || PATH="$PATH:/usr/sbin:/sbin"
        head -c 1024 /dev/urandom > "$run/munge.key"
        chmod 0600 "$run/munge.key"
        for k in $(seq 1 "$n"); do munge_up "$k"; done
    fi
    set +e +E
    trap - ERR
    echo "$run"
}

# ---------------------------------------------------------------- processes

# start_process K NAME USER COMMAND...: the process writes its own pid
# before it becomes the command, so the pid file holds the command's pid.
start_process() {
    local k="$1" name="$2" user="$3"; shift 3
    local out="$run/machines/m$k/log/$name.out" pidf="$run/pids/m$k.$name.pid"
    rm -f "$pidf"
    enter "$k" sh -c 'echo $$ > "$1"; shift; exec "$@"' sh "$pidf" \
        "$here/vcluster.sh" _as "$user" "$@" \
        </dev/null >"$out" 2>&1 &
    local i
    for i in $(seq 1 50); do [ -s "$pidf" ] && break; sleep 0.02; done
    [ -s "$pidf" ] || { echo "vcluster: $name did not start on m$k" >&2; return 1; }
    printf '%s %s\n' "$name" "$(cat "$pidf")" >> "$run/pids/m$k.pids"
}

cmd_start() {
    load "$1" || die "no cluster in $1"
    local k="$2" name="$3" user=""
    valid_machine "$k"
    case "$name" in ''|*[!A-Za-z0-9_.-]*) die "bad process name '$name'";; esac
    shift 3
    if [ "${1:-}" = --user ]; then user="$2"; shift 2; fi
    [ "${1:-}" = -- ] && shift
    [ $# -gt 0 ] || die "no command"
    start_process "$k" "$name" "$user" "$@" || exit 1
    cat "$run/pids/m$k.$name.pid"
}

cmd_exec() {
    load "$1" || die "no cluster in $1"
    local k="$2" user=""
    valid_machine "$k"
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
            mkdir -p "$groups/m$k" || die "cannot make $groups/m$k"
            start_process "$k" master "" sh -c 'echo $$ > "$0/cgroup.procs" && exec "$@"' \
                "$groups/m$k" "$bin/Vorax_master" -f || exit 1
        else
            start_process "$k" master "" "$bin/Vorax_master" -f || exit 1
        fi
    done
}

cmd_link() {
    load "$1" || die "no cluster in $1"
    valid_machine "$2"
    case "$3" in up|down) ;; *) die "link up or link down";; esac
    ip -n "$(hub_of)" link set "m$2" "$3"
}

cmd_kill() {
    load "$1" || die "no cluster in $1"
    valid_machine "$2"
    local k="$2" keep pid
    keep="$(cat "$run/pids/m$k.munged.pid" 2>/dev/null)"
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
        if [ -f "$run/pids/m$k.pids" ]; then
            while read -r name pid; do
                [ -n "$pid" ] && stop_pid "$pid"
            done < <(tac "$run/pids/m$k.pids")
            rm -f "$run/pids/m$k.pids" "$run/pids/m$k".*.pid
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
        printf 'm%s %s.%s netns %s' "$k" "$subnet" "$((10 + k))" "$(netns_of "$k")"
        [ -e "/run/netns/$(netns_of "$k")" ] && printf ' up' || printf ' missing'
        [ -f "$run/pids/m$k.pids" ] && printf ' processes: %s' "$(tr '\n' ' ' < "$run/pids/m$k.pids")"
        echo
    done
}

verb="${1:-}"
[ $# -gt 0 ] && shift
case "$verb" in
    up) cmd_up "$@" ;;
    down) cmd_down "${1:?run directory}" ;;
    exec) cmd_exec "$@" ;;
    start) cmd_start "$@" ;;
    masters) cmd_masters "${1:?run directory}" "${@:2}" ;;
    link) cmd_link "$@" ;;
    kill) cmd_kill "$@" ;;
    status) cmd_status "${1:?run directory}" ;;
    reap) cmd_reap ;;
    _as) u="$1"; shift; as_user "$u" "$@" ;;
    *) sed -n '2,21p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
