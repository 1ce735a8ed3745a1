#!/usr/bin/env bash
# Sets up (packages, build) and runs a one-machine cluster.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${VORAX_BUILD_DIR:-$root/build}"
"$here/setup.sh"
echo "run-cluster: built into $build; programs:"
ls "$build/bin" 2>/dev/null || echo "  (no programs yet)"
