// The portal client's reply decoder: a loopback stand-in of the account
// portal answers every request with the fuzzed status and body (the first
// byte picks the status, the rest is the body, with a Set-Cookie header
// when the body starts with "c").
// Property: a call either returns a reply whose payload is a JSON object
// that can be written out, or throws PortalApiError with a status of 400 or
// more; nothing else escapes.
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "common/errors.h"
#include "common/http_server.h"
#include "common/json.h"
#include "desktop/portal_client.h"
#include "support/fuzz_support.h"

namespace {

using namespace kelvane;

constexpr int kStatuses[] = {200, 201, 204, 301, 302, 400, 401, 403, 404, 409, 422, 429, 500, 502, 503};

struct StandIn {
  std::mutex mutex;
  ServerReply next;
  HttpServer server{HttpServerOptions{}, [this](const ServerRequest&) {
                      const std::lock_guard lock(mutex);
                      return next;
                    }};
  StandIn() { server.start(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static StandIn portal;
  static const desktop::PortalAccountClient client(portal.server.base_url() + "/portal/api", 5);
  std::string_view input = kelvane::fuzz::as_text(data, size);
  {
    const std::lock_guard lock(portal.mutex);
    portal.next = {};
    if (!input.empty()) {
      portal.next.status = kStatuses[static_cast<unsigned char>(input.front()) % std::size(kStatuses)];
      input.remove_prefix(1);
    }
    portal.next.headers = {{"Content-Type", "application/json"}};
    if (input.starts_with("c")) portal.next.headers.push_back({"Set-Cookie", "kelvane_portal_session=t1; Path=/"});
    portal.next.body = std::string(input);
  }
  try {
    const desktop::PortalApiReply reply = client.request("GET", "/auth/me", std::nullopt, std::string("token"));
    kelvane::fuzz::require(reply.payload.is_object(), "a portal reply decoded to something other than an object");
    (void)json::dump_compact(reply.payload);
  } catch (const kelvane::PortalApiError& e) {
    kelvane::fuzz::require(e.status() >= 400, "a portal failure with a status below 400", e.what());
  } catch (const std::exception& e) {
    kelvane::fuzz::property_failed("the portal client threw something other than PortalApiError", e.what());
  }
  return 0;
}
