#!/usr/bin/env bash
# Bootstraps, builds if needed, and runs the main job on a request.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/build.sh release >/dev/null
request=${1:-"Fix the failing test and save a report file"}
exec build/bin/kelvane inspect intent "$request"
