// The portal client's reply decoder: a loopback stand-in of the account
// portal answers every request with the fuzzed status and body (the first
// byte picks the status, the rest is the body, with a Set-Cookie header
// when the body starts with "c").
// Property: a call either returns a reply whose payload is a JSON object
// that can be written out, or throws PortalApiError with a status of 400 or
// more; nothing else escapes.
//
// The stand-in serves one connection per input on a thread of its own and
// the input waits until that connection is closed and its buffers freed:
// libFuzzer's leak check after an input would otherwise run while a
// connection thread of a threaded server still holds its state, and report
// those live buffers as leaked.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "common/errors.h"
#include "common/json.h"
#include "desktop/portal_client.h"
#include "support/fuzz_support.h"

namespace {

using namespace kelvane;

constexpr int kStatuses[] = {200, 201, 204, 301, 302, 400, 401, 403, 404, 409, 422, 429, 500, 502, 503};

// Answers each connection on 127.0.0.1 with the reply set for it, then
// counts it as served. Lives as long as the process.
class StandIn {
 public:
  StandIn() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      fuzz::property_failed("the portal stand-in cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The raw reply for the next connection; returns the number of
  // connections served so far.
  std::size_t set_reply(std::string wire) {
    const std::lock_guard lock(mutex_);
    reply_ = std::move(wire);
    return served_;
  }

  // Waits until more than `served` connections were answered and closed,
  // and drops the reply text.
  void wait_served(std::size_t served) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return served_ > served; })) {
      fuzz::property_failed("the portal client never reached the stand-in");
    }
    std::string().swap(reply_);
  }

 private:
  void serve() {
    while (true) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      {
        // The client sends a GET without a body: read up to the blank line.
        std::string request;
        char chunk[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(connection, chunk, sizeof chunk);
          if (n <= 0) break;
          request.append(chunk, static_cast<std::size_t>(n));
        }
        std::string wire;
        {
          const std::lock_guard lock(mutex_);
          wire = reply_;
        }
        for (std::size_t sent = 0; sent < wire.size();) {
          const ssize_t n = ::send(connection, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      ::close(connection);
      const std::lock_guard lock(mutex_);
      ++served_;
      changed_.notify_all();
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string reply_;       // guarded by mutex_
  std::size_t served_ = 0;  // guarded by mutex_
};

// An HTTP/1.0 reply with the fuzzed status and body, closed after sending.
std::string reply_text(std::string_view input) {
  int status = 200;
  if (!input.empty()) {
    status = kStatuses[static_cast<unsigned char>(input.front()) % std::size(kStatuses)];
    input.remove_prefix(1);
  }
  std::string wire = "HTTP/1.0 " + std::to_string(status) + " Fuzzed\r\nContent-Type: application/json\r\n";
  if (input.starts_with("c")) wire += "Set-Cookie: kelvane_portal_session=t1; Path=/\r\n";
  wire += "Content-Length: " + std::to_string(input.size()) + "\r\nConnection: close\r\n\r\n";
  wire += input;
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static StandIn portal;
  static const desktop::PortalAccountClient client(portal.base_url() + "/portal/api", 5);
  const std::size_t served = portal.set_reply(reply_text(kelvane::fuzz::as_text(data, size)));
  try {
    const desktop::PortalApiReply reply = client.request("GET", "/auth/me", std::nullopt, std::string("token"));
    kelvane::fuzz::require(reply.payload.is_object(), "a portal reply decoded to something other than an object");
    (void)json::dump_compact(reply.payload);
  } catch (const kelvane::PortalApiError& e) {
    kelvane::fuzz::require(e.status() >= 400, "a portal failure with a status below 400", e.what());
  } catch (const std::exception& e) {
    kelvane::fuzz::property_failed("the portal client threw something other than PortalApiError", e.what());
  }
  portal.wait_served(served);
  return 0;
}
