// A scripted HTTP/1.1 server on 127.0.0.1 for tests that talk to outside
// services (model providers, the portal, GitHub, WordPress, webhooks,
// workers). It binds port 0 (the system picks a free port), records every
// request it reads and answers as the test scripted:
//
//   LoopbackServer server;
//   server.route("POST", "/v1/messages", ScriptedReply::json(R"({"ok":true})"));
//   server.enqueue({.status = 429, .body = "slow down"});   // next request only
//   ... point the client at server.base_url() ...
//   EXPECT_EQ(server.last_request().header("x-api-key"), "k");
//
// Reply choice for each request: the oldest queued reply first (each used
// once), else the handler when one is set and it returns a reply, else the
// route for the method and path, else 404 "no scripted reply".
//
// Thread-safety: every member function may be called from any thread while
// the server runs; the handler runs on the server's own thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;  // "POST"
  std::string target;  // path and query as sent ("/v1/x?key=abc")
  std::string path;    // "/v1/x"
  std::string query;   // "key=abc" (no "?"; empty when none)
  HeaderList headers;  // as sent, in order
  std::string body;

  // The first header named `name` (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // The decoded query parameters (a repeated name keeps its last value).
  std::map<std::string, std::string> query_params() const;
};

struct ScriptedReply {
  int status = 200;
  HeaderList headers{};  // sent as given (repeats kept, e.g. several Set-Cookie)
  std::string body{};
  std::chrono::milliseconds delay{0};  // wait before answering (cut short when the server stops)
  bool drop_connection = false;        // read the request, then close without answering

  // A reply with Content-Type application/json.
  static ScriptedReply json(std::string body, int status = 200);
};

class LoopbackServer {
 public:
  using Handler = std::function<std::optional<ScriptedReply>(const RecordedRequest&)>;

  // Binds 127.0.0.1:0 and starts serving on a thread of its own.
  LoopbackServer();
  // Stops serving, cuts short any delayed reply and closes every connection.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Answers the next request not yet answered by an earlier queued reply.
  void enqueue(ScriptedReply reply);
  // Answers every request for `method` and `path` (no query) from now on.
  void route(std::string method, std::string path, ScriptedReply reply);
  // Decides replies in code; return nothing to fall through to the routes.
  void set_handler(Handler handler);

  // Every request read so far, oldest first.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // The newest request; throws std::logic_error when none arrived.
  RecordedRequest last_request() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port with nothing listening on it (bound, then released).
int unused_loopback_port();

}  // namespace kelvane::testing
