#!/usr/bin/env bash
# Installs the Debian packages the tree needs (only when one is missing)
# and builds the whole tree into build/ (or $VORAX_BUILD_DIR) with
# $VORAX_JOBS parallel jobs (default: every processor).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${VORAX_BUILD_DIR:-$root/build}"

mapfile -t pkgs < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -n "${VORAX_SKIP_BUILD:-}" ]; then exit 0; fi
jobs="${VORAX_JOBS:-$(nproc 2>/dev/null || echo 4)}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${VORAX_BUILD_TYPE:-RelWithDebInfo}" ${VORAX_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs"
