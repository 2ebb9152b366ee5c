// Throughput and latency of the desktop server against a Python
// ThreadingHTTPServer answering the same JSON, side by side in one run.
// Each iteration is one whole exchange on a fresh connection (the page's
// clients do not keep connections alive): connect, send, read to close.
// Counters: items_per_second (requests/s over all client threads) and
// p50_us / p99_us (per-thread percentiles, averaged over threads). A run in
// which any exchange failed reports an error instead of figures.
//
//   build/bin/desktop_server_bench --benchmark_filter='Ping|AuthMe'
// BM_Kelvane_Handle times the request handler alone, in this process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/desktop_server.h"

namespace {

// The same two answers as the desktop server's, from the standard library's
// threading server.
constexpr const char* kPythonServer = R"PY(
import json, os, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
ME = json.dumps({"authenticated": False, "manager_email": "manager@kelvane.app"}).encode()
PING = json.dumps({"ok": True}).encode()
class Handler(BaseHTTPRequestHandler):
    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.reply(ME)
    def do_POST(self):
        self.reply(PING)
    def log_message(self, *args):
        pass
class Server(ThreadingHTTPServer):
    request_queue_size = 128
server = Server(("127.0.0.1", 0), Handler)
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// The Python server on a free port. It exits when its standard input
// closes, that is when this program ends, however it ends.
class PythonServer {
 public:
  PythonServer() {
    int out[2];
    int in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(in[0], STDIN_FILENO);
      for (const int fd : {out[0], out[1], in[0], in[1]}) ::close(fd);
      ::execlp("python3", "python3", "-c", kPythonServer, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    // Kept open (close-on-exec) for the life of the program.
    ::fcntl(in[1], F_SETFD, FD_CLOEXEC);
    // The port line may come in more than one write (PYTHONUNBUFFERED).
    std::string line;
    char c = 0;
    while (line.size() < 32 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("python3 server did not start");
    port_ = std::stoi(line);
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
};

struct Servers {
  Servers() : kelvane(kelvane::desktop::DesktopServerOptions{}, kelvane::desktop::desktop_app_settings()) {
    kelvane.start();
  }
  kelvane::desktop::KelvaneDesktopHttpServer kelvane;
  PythonServer python;
};

Servers& servers() {
  static Servers* s = new Servers();  // lives for the run
  return *s;
}

// One exchange on a fresh connection; false when it failed.
bool exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string reply;
  char buf[4096];
  while (ok) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && reply.rfind("HTTP/1.", 0) == 0 && reply.compare(9, 3, "200") == 0;
}

void run(benchmark::State& state, int port, const std::string& request) {
  std::vector<double> micros;
  micros.reserve(100000);
  std::size_t failures = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!exchange(port, request)) ++failures;
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  const auto pct = [&](double p) {
    return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(p * (micros.size() - 1))];
  };
  state.SetItemsProcessed(state.iterations());
  state.counters["p50_us"] = benchmark::Counter(pct(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(pct(0.99), benchmark::Counter::kAvgThreads);
  state.counters["failures"] = static_cast<double>(failures);
  // A figure over failed exchanges would measure nothing.
  if (failures > 0) state.SkipWithError("some exchanges failed");
}

// Requests carry the launch token, as every caller of the desktop must
// (the Python server ignores it).
std::string launch_header() { return "Authorization: Bearer " + servers().kelvane.launch_token() + "\r\n"; }
std::string auth_me(int port) {
  return "GET /api/auth/me HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + launch_header() +
         "Connection: close\r\n\r\n";
}
std::string ping(int port) {
  return "POST /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + launch_header() +
         "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

void BM_Kelvane_AuthMe(benchmark::State& state) {
  run(state, servers().kelvane.port(), auth_me(servers().kelvane.port()));
}
void BM_Python_AuthMe(benchmark::State& state) {
  run(state, servers().python.port(), auth_me(servers().python.port()));
}
void BM_Kelvane_Ping(benchmark::State& state) { run(state, servers().kelvane.port(), ping(servers().kelvane.port())); }
void BM_Python_Ping(benchmark::State& state) { run(state, servers().python.port(), ping(servers().python.port())); }

// The request handler alone, without sockets: what finding the route,
// checking who may call it and making the reply cost. The last route of
// the table and a path no route has walk the whole table.
void BM_Kelvane_Handle(benchmark::State& state, const char* method, const char* path) {
  kelvane::ServerRequest request;
  request.method = method;
  request.target = request.path = path;
  request.headers = {{"Host", "127.0.0.1:1"}, {"Authorization", "Bearer " + servers().kelvane.launch_token()}};
  const auto& handler = servers().kelvane.handler();
  for (auto _ : state) benchmark::DoNotOptimize(handler.handle(request));
}
BENCHMARK_CAPTURE(BM_Kelvane_Handle, auth_me, "GET", "/api/auth/me");
BENCHMARK_CAPTURE(BM_Kelvane_Handle, last_route, "DELETE", "/api/user/keys");
BENCHMARK_CAPTURE(BM_Kelvane_Handle, unknown_path, "GET", "/api/no-such-route");

BENCHMARK(BM_Kelvane_AuthMe)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Python_AuthMe)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Kelvane_Ping)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Python_Ping)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

}  // namespace
