#!/usr/bin/env bash
# Times `kelvane ask` as a whole process (start-up, provider loading, opening
# the memory database, one routed call, remembering the exchange) against a
# loopback stand-in of the Groq API. Prints the median and other figures in
# milliseconds. Usage: bench/ask_timing.sh [runs] [path/to/kelvane]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-50}
kelvane=${2:-build/bin/kelvane}
[ -x "$kelvane" ] || { echo "build first: scripts/build.sh release" >&2; exit 2; }

work=$(mktemp -d)
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

# A chat-completions stand-in on 127.0.0.1, port chosen by the system.
python3 - "$work/port" <<'PY' &
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REPLY = json.dumps({"choices": [{"message": {"role": "assistant", "content": "pong"}, "finish_reason": "stop"}],
                    "usage": {"prompt_tokens": 12, "completion_tokens": 1}}).encode()

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(REPLY)))
        self.end_headers()
        self.wfile.write(REPLY)
    def log_message(self, *args):
        pass

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
PY
server_pid=$!
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
# Nothing listens here: the Ollama adapter is refused at once if ranked first.
closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

mkdir -p "$work/home"
run_env=(env -i PATH="$PATH" HOME="$work/home" KELVANE_GROQ_KEY=bench-key
         KELVANE_GROQ_API_BASE="http://127.0.0.1:$port" OLLAMA_HOST="127.0.0.1:$closed_port")
"${run_env[@]}" "$kelvane" ask "warm up" >/dev/null

python3 - "$runs" "${run_env[@]}" "$kelvane" <<'PY'
import statistics, subprocess, sys, time
runs = int(sys.argv[1])
command = sys.argv[2:] + ["ask", "ping"]
times = []
for _ in range(runs):
    start = time.perf_counter()
    result = subprocess.run(command, capture_output=True, text=True)
    times.append((time.perf_counter() - start) * 1000.0)
    if result.returncode != 0 or result.stdout != "pong\n":
        sys.exit("kelvane ask failed: " + result.stderr)
times.sort()
print(f"kelvane ask, {runs} runs: median {statistics.median(times):.1f} ms, "
      f"min {times[0]:.1f} ms, p90 {times[int(0.9 * (runs - 1))]:.1f} ms, max {times[-1]:.1f} ms")
PY
