// The desktop server's request handling without sockets: raw bytes through
// the HTTP parser, its size and Host checks and the desktop API router
// (HttpServer::handle_raw). The account portal is a closed loopback port, so
// every route that needs a user ends at the portal's 502 and no mission runs.
// "Bearer @" in an input stands for the server's launch token, so inputs
// get past the token check to the routes behind it.
// Property: every input gets one well-formed reply: a status line
// "HTTP/1.x NNN …", header lines, a blank line and a body of exactly the
// Content-Length given; the server never throws.
#include <cstdint>
#include <exception>
#include <string>

#include "common/http_server.h"
#include "common/text.h"
#include "desktop/desktop_server.h"
#include "support/fuzz_support.h"

namespace {

using namespace kelvane;

struct Server {
  desktop::DesktopRequestHandler handler{[] {
    contracts::OperatorSettings settings;
    settings.workspace_root = fuzz::scratch_dir() / "desktop";
    std::filesystem::create_directories(settings.workspace_root);
    settings.portal_api_base_url = "http://127.0.0.1:1/portal/api";
    settings.portal_request_timeout_seconds = 1;
    return settings;
  }()};
  HttpServer server{[] {
                      HttpServerOptions options;
                      options.port = 8765;  // never bound: handle_raw checks Host against it
                      options.max_body_bytes = 2048;
                      options.max_header_bytes = 2048;
                      return options;
                    }(),
                    [this](const ServerRequest& request) { return handler.handle(request); }};
};

void check_reply(std::string_view reply) {
  fuzz::require(reply.starts_with("HTTP/1.1 ") || reply.starts_with("HTTP/1.0 "), "a reply without a status line",
                reply.substr(0, 80));
  const std::string_view code = reply.substr(9, 3);
  fuzz::require(code.size() == 3 && code.find_first_not_of("0123456789") == std::string_view::npos,
                "a reply whose status is not three digits", reply.substr(0, 80));
  const std::size_t end = reply.find("\r\n\r\n");
  fuzz::require(end != std::string_view::npos, "a reply without the blank line after its headers");
  const std::string_view head = reply.substr(0, end + 2);
  const std::string_view body = reply.substr(end + 4);
  std::size_t length = std::string_view::npos;
  for (std::size_t pos = head.find("\r\n") + 2; pos < head.size();) {
    const std::size_t eol = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, eol - pos);
    fuzz::require(line.find(':') != std::string_view::npos, "a reply header line without a colon", line);
    if (text::to_lower(line.substr(0, line.find(':'))) == "content-length") {
      length = std::stoul(std::string(text::trim(line.substr(line.find(':') + 1))));
    }
    pos = eol + 2;
  }
  fuzz::require(length == body.size(), "a reply whose Content-Length is not its body's length", reply.substr(0, 200));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  try {
    std::string input(kelvane::fuzz::as_text(data, size));
    const std::string marker = "Bearer @";
    for (auto at = input.find(marker); at != std::string::npos; at = input.find(marker, at + marker.size())) {
      input.replace(at + marker.size() - 1, 1, server.handler.gate().token());
    }
    check_reply(server.server.handle_raw(input));
  } catch (const std::exception& e) {
    kelvane::fuzz::property_failed("the desktop server threw", e.what());
  }
  return 0;
}
