// The local portal's cost per request: the session check every guarded
// desktop request makes (auth_me), answered in-process and over loopback
// HTTP; the same check through the desktop server with the portal
// embedded, against the desktop's answer without a session (which asks no
// portal), whose difference is what the portal adds to a guarded request;
// and a sign-in, whose cost is the password hash.
//
//   build/bin/portal_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <filesystem>

#include "common/crypto.h"
#include "common/http_client.h"
#include "common/json.h"
#include "desktop/desktop_server.h"
#include "portal/local_portal.h"
#include "portal/portal_server.h"

namespace {

namespace fs = std::filesystem;
using kelvane::Json;

struct PortalWorld {
  PortalWorld() {
    dir = fs::temp_directory_path() /
          ("kelvane-portal-bench-" + kelvane::crypto::to_hex(kelvane::crypto::random_bytes(6)));
    kelvane::portal::LocalPortalServerOptions options;
    options.portal.data_dir = dir;
    server = std::make_unique<kelvane::portal::LocalPortalServer>(options);
    server->start();
    kelvane::HttpRequest request{"POST",
                                 server->api_base_url() + "/auth/register",
                                 {{"Content-Type", "application/json"}},
                                 Json{{"email", "bench@example.com"}, {"password", "bench password"}}.dump()};
    const auto reply = client.send(request);
    const std::string set_cookie = reply.header_values("Set-Cookie").at(0);
    cookie = set_cookie.substr(0, set_cookie.find(';'));
    kelvane::contracts::OperatorSettings settings = kelvane::desktop::desktop_app_settings();
    settings.portal_api_base_url = server->api_base_url();
    desktop = std::make_unique<kelvane::desktop::KelvaneDesktopHttpServer>(kelvane::desktop::DesktopServerOptions{},
                                                                           settings);
    desktop->start();
    // The desktop hands the browser a session id of its own, never the
    // portal's cookie; every call carries the launch token.
    const auto signed_in = client.send(kelvane::HttpRequest{
        "POST",
        desktop->address() + "/api/auth/login",
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + desktop->launch_token()}},
        Json{{"email", "bench@example.com"}, {"password", "bench password"}}.dump()});
    desktop_session = signed_in.header_values("X-Kelvane-Session").at(0);
  }
  ~PortalWorld() {
    desktop->stop(std::chrono::milliseconds{0});
    server->stop();
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir;
  std::unique_ptr<kelvane::portal::LocalPortalServer> server;
  std::unique_ptr<kelvane::desktop::KelvaneDesktopHttpServer> desktop;
  kelvane::HttpClient client;
  std::string cookie;
  std::string desktop_session;
};

PortalWorld& world() {
  static PortalWorld instance;
  return instance;
}

void BM_AuthMeInProcess(benchmark::State& state) {
  auto& w = world();
  kelvane::ServerRequest request;
  request.method = "GET";
  request.path = request.target = "/api/auth/me";
  request.headers = {{"Cookie", w.cookie}};
  for (auto _ : state) {
    const auto reply = w.server->portal().handle(request);
    if (reply.status != 200) state.SkipWithError("auth_me failed");
    benchmark::DoNotOptimize(reply.body);
  }
}
BENCHMARK(BM_AuthMeInProcess)->Unit(benchmark::kMicrosecond);

// What a guarded desktop request adds: one loopback exchange with the portal.
void BM_AuthMeOverLoopbackHttp(benchmark::State& state) {
  auto& w = world();
  const kelvane::HttpRequest request{
      "GET", w.server->api_base_url() + "/auth/me", {{"Accept", "application/json"}, {"Cookie", w.cookie}}, ""};
  for (auto _ : state) {
    const auto reply = w.client.send(request);
    if (reply.status != 200) state.SkipWithError("auth_me failed");
    benchmark::DoNotOptimize(reply.body);
  }
}
BENCHMARK(BM_AuthMeOverLoopbackHttp)->Unit(benchmark::kMicrosecond);

// GET /api/auth/me on the desktop server: with a desktop session it asks
// the embedded portal (one loopback exchange); without one it answers alone.
void desktop_auth_me(benchmark::State& state, bool signed_in) {
  auto& w = world();
  kelvane::HttpRequest request{
      "GET", w.desktop->address() + "/api/auth/me", {{"Authorization", "Bearer " + w.desktop->launch_token()}}, ""};
  if (signed_in) request.headers.push_back({"X-Kelvane-Session", w.desktop_session});
  for (auto _ : state) {
    const auto reply = w.client.send(request);
    if (reply.status != 200) state.SkipWithError("desktop auth/me failed");
    benchmark::DoNotOptimize(reply.body);
  }
}
void BM_DesktopAuthMeSignedIn(benchmark::State& state) { desktop_auth_me(state, true); }
void BM_DesktopAuthMeSignedOut(benchmark::State& state) { desktop_auth_me(state, false); }
BENCHMARK(BM_DesktopAuthMeSignedIn)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DesktopAuthMeSignedOut)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SignIn(benchmark::State& state) {
  auto& w = world();
  kelvane::ServerRequest request;
  request.method = "POST";
  request.path = request.target = "/api/auth/login";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = Json{{"email", "bench@example.com"}, {"password", "bench password"}}.dump();
  for (auto _ : state) {
    const auto reply = w.server->portal().handle(request);
    if (reply.status != 200) state.SkipWithError("sign-in failed");
  }
}
BENCHMARK(BM_SignIn)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
