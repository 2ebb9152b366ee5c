#!/usr/bin/env bash
# Bootstraps, builds if needed, and runs one mission headless in the folder
# it is called from (or --workspace W), never in this checkout by accident.
# Usage: scripts/run.sh [MISSION] [kelvane_desktop options: --workspace W, --confirm, --dry-run, ...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
(cd "$root" && scripts/bootstrap.sh && scripts/build.sh release >/dev/null)
request=${1:-"Inspect this computer and report the OS, RAM, and CPU"}
shift || true
exec "$root/build/bin/kelvane_desktop" --headless-prompt "$request" "$@"
