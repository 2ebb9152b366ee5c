// LocalPortalServer: a LocalPortal served over HTTP by the common server
// (Host allow-list, body cap, slow-client time-out). Used by
// `kelvane portal serve` and, in-process, by the desktop program when no
// outside portal is configured.
//
// Thread-safety: start/stop by the owner; the rest from any thread.
#pragma once

#include <memory>
#include <string>

#include "portal/local_portal.h"

namespace kelvane {
class HttpServer;
}

namespace kelvane::portal {

struct LocalPortalServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the system picks a free port
  LocalPortalOptions portal;
};

class LocalPortalServer {
 public:
  // Opens the portal (throws Error when its data folder cannot be used);
  // does not bind yet.
  explicit LocalPortalServer(LocalPortalServerOptions options);
  ~LocalPortalServer();
  LocalPortalServer(const LocalPortalServer&) = delete;
  LocalPortalServer& operator=(const LocalPortalServer&) = delete;

  // Binds and serves on the server's own threads; the portal's links use
  // the bound address from then on. Throws Error when it cannot bind.
  void start();
  // Stops serving, letting running requests finish for up to 2 s. Idempotent.
  void stop();

  // "http://HOST:PORT" (valid after start()).
  std::string base_url() const;
  // The address a portal client is given: base_url() + "/api".
  std::string api_base_url() const;

  LocalPortal& portal() { return *portal_; }

 private:
  const LocalPortalServerOptions options_;
  std::unique_ptr<LocalPortal> portal_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace kelvane::portal
