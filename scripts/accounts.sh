#!/usr/bin/env bash
# Creates the accounts a one-machine cluster needs when they are missing:
#   accounts.sh [ADMIN [USER...]]
# ADMIN (default voraxadm) is the administrative account (VORAX_USER): a
# system account with a home directory and no login shell. Each USER
# (default demo) is an ordinary login account that submits jobs. Nothing
# is done for an account that exists. Needs root.
set -euo pipefail
admin="${1:-voraxadm}"
shift || true
users=("$@")
if [ ${#users[@]} -eq 0 ]; then users=(demo); fi
if [ "$(id -u)" -ne 0 ]; then echo "accounts: must run as root" >&2; exit 1; fi
for n in "$admin" "${users[@]}"; do
  case "$n" in ''|root|*[!a-z0-9_-]*) echo "accounts: bad account name '$n'" >&2; exit 2 ;; esac
done
if ! id -u "$admin" >/dev/null 2>&1; then
  useradd --system --create-home --home-dir "/var/lib/$admin" --shell /usr/sbin/nologin "$admin"
  echo "accounts: created the administrative account $admin"
fi
for u in "${users[@]}"; do
  if ! id -u "$u" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/bash "$u"
    echo "accounts: created the user $u"
  fi
done
