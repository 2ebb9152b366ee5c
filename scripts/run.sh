#!/usr/bin/env bash
# Bootstraps, builds if needed, and runs one mission headless.
# Usage: scripts/run.sh [MISSION] [kelvane_desktop options: --workspace W, --confirm, --dry-run, ...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/build.sh release >/dev/null
request=${1:-"Inspect this computer and report the OS, RAM, and CPU"}
shift || true
exec build/bin/kelvane_desktop --headless-prompt "$request" "$@"
