#!/bin/sh
# Resident memory of the idle desktop server: starts kelvane_desktop in
# server mode (no browser, free port, private HOME and TMPDIR), waits for its
# address line, lets it settle, prints VmRSS, then stops it with SIGTERM.
#   bench/desktop_server_memory.sh [build/bin/kelvane_desktop]
set -eu
program=${1:-build/bin/kelvane_desktop}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkfifo "$scratch/out"
HOME="$scratch" TMPDIR="$scratch" XDG_STATE_HOME= "$program" --no-browser --port 0 > "$scratch/out" &
pid=$!
read -r line < "$scratch/out"
echo "$line"
sleep 1
# One request, so the figure covers a server that has served.
address=${line#KELVANE Desktop at }
curl -s -o /dev/null "$address" || true
sleep 0.5
grep -E 'VmRSS|VmHWM' "/proc/$pid/status"
kill -TERM "$pid"
wait "$pid"
echo "exit status $?"
