/*
 * Joins a LocalPortal to an HTTP server: the constructor opens the portal, and start() creates the
 * server, whose handler passes each request to the portal.
 */
#include "portal/portal_server.h"

#include "common/http_server.h"

namespace kelvane::portal {
namespace {

// Key sets, sign-ins and mission summaries are small; approval syncs carry
// at most a few hundred short records.
constexpr std::size_t kMaxPortalBodyBytes = 1024u * 1024u;

}  // namespace

LocalPortalServer::LocalPortalServer(LocalPortalServerOptions options)
    : options_(std::move(options)), portal_(std::make_unique<LocalPortal>(options_.portal)) {}

// The handler holds a plain pointer to the portal, so serving ends before the members are
// destroyed.
LocalPortalServer::~LocalPortalServer() { stop(); }

void LocalPortalServer::start() {
  HttpServerOptions server_options;
  server_options.host = options_.host;
  server_options.port = options_.port;
  server_options.max_body_bytes = kMaxPortalBodyBytes;
  LocalPortal* portal = portal_.get();
  server_ = std::make_unique<HttpServer>(server_options,
                                         [portal](const ServerRequest& request) { return portal->handle(request); });
  server_->start();
  // With port 0 the real port is known only after binding, so this must follow start().
  portal_->set_public_url(server_->base_url());
}

void LocalPortalServer::stop() {
  // Does nothing before start().
  if (server_) server_->stop(std::chrono::milliseconds{2000});
}

std::string LocalPortalServer::base_url() const { return server_ ? server_->base_url() : ""; }

std::string LocalPortalServer::api_base_url() const { return base_url() + kApiPrefix; }

}  // namespace kelvane::portal
