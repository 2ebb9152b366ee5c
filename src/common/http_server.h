// A small HTTP/1.x server for loopback services (the desktop server and the
// local account portal), on Boost.Beast/Asio.
//
// The server parses each request, checks it against the limits below and the
// Host allow-list, and hands every request that passes to one handler
// callable, whose reply it writes back. Requests that fail a check never
// reach the handler:
//   - a Host header that is not an allowed host (see HttpServerOptions)
//     gets 403 {"error": "Host not allowed."};
//   - a body over max_body_bytes gets 413, headers over max_header_bytes 431;
//   - a client that has not sent its whole head within head_timeout, or its
//     body within read_timeout after that, is closed; while heads arrive
//     they wait in one event loop, so slow clients never hold a worker, and
//     when max_pending_heads are waiting the oldest one is dropped;
//   - past max_connections requests at work a new one gets 503 and is closed;
//   - two Host headers get 400, and a JSON body nesting deeper than
//     json::kMaxJsonNesting levels gets 400 {"error": "JSON nesting is
//     deeper than 64 levels."}, before the handler sees either.
// None of these stop the server.
//
// The same parsing and checks can be driven with raw bytes and no socket
// (handle_raw), which tests and fuzzers use.
//
// Threads: each connection that arrives with a whole request head is served
// on a worker thread of its own (so a long handler, such as a mission, never
// holds up other requests), from a pool that grows with the connections
// being served up to max_connections, plus one worker waiting for the next
// connection; workers idle for two seconds leave, down to that one. A
// connection whose head is not complete on arrival is parked with one
// head-reader thread, which waits for the rest of every parked head in a
// poll() loop and serves each completed one on a thread of its own.
//
// Thread-safety: start/stop are called by the owner; the handler may run on
// several threads at once (one per open connection), so it must be
// thread-safe. port(), base_url() and handle_raw() may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"  // HttpHeaders

namespace kelvane {

// Decodes application/x-www-form-urlencoded text (a query string or a form
// body): "+" is a blank, %XX a byte; a repeated name keeps its last value.
std::map<std::string, std::string> parse_form(std::string_view text);

struct ServerRequest {
  std::string method;          // "GET", "POST", ...
  std::string target;          // path and query as sent ("/api/x?a=1")
  std::string path;            // "/api/x" (not decoded)
  std::string query;           // "a=1" (no "?"; empty when none)
  int version = 11;            // 10 for HTTP/1.0, 11 for HTTP/1.1
  HttpHeaders headers;         // as sent, in order
  std::string body;            // the whole body (bounded by max_body_bytes)
  std::string remote_address;  // peer address ("127.0.0.1"); empty in handle_raw

  // The first header named `name` (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // The percent-decoded query parameters (a repeated name keeps its last value).
  std::map<std::string, std::string> query_params() const;
  // The first percent-decoded value of the query parameter `name`, or nothing.
  std::optional<std::string> query_value(std::string_view name) const;
};

struct ServerReply {
  int status = 200;
  HttpHeaders headers;  // sent as given (repeats kept, e.g. several Set-Cookie)
  std::string body;     // Content-Length is set by the server
};

struct HttpServerOptions {
  std::string host = "127.0.0.1";                   // address to bind
  int port = 0;                                     // 0: the system picks a free port
  std::size_t max_body_bytes = 8u * 1024u * 1024u;  // larger bodies get 413
  std::size_t max_header_bytes = 64u * 1024u;       // larger header blocks get 431
  std::chrono::milliseconds head_timeout{5000};     // the request head must arrive within this
  std::chrono::milliseconds read_timeout{15000};    // the body, after the head, within this
  std::size_t max_connections = 128;                // more requests at work at once get 503
  std::size_t max_pending_heads = 1024;             // past this, the oldest head still arriving is dropped
  // Host header values accepted besides the defaults: the bound address,
  // "localhost", "127.0.0.1" and "[::1]", each with ":PORT"; on a
  // non-loopback bind also the machine's own addresses and host name.
  std::vector<std::string> extra_allowed_hosts;
};

using HttpHandler = std::function<ServerReply(const ServerRequest&)>;

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpHandler handler);
  // Stops the server (as stop() with no grace) if it still runs.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting on threads of the server's own. Throws
  // kelvane::Error naming the address when it cannot bind.
  void start();
  // Stops accepting, waits at most `grace` for requests whose handler is
  // running, then closes every connection. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds{0});

  // Requests whose handler is running now (a mission in progress, say).
  // After stop() these keep their threads until the handler returns.
  std::size_t running_handlers() const;
  // Connections accepted and not yet closed, waiting or being served.
  std::size_t open_connections() const;

  // The bound port (valid after start()).
  int port() const;
  // "http://HOST:PORT" for the bound address (IPv6 in brackets).
  std::string base_url() const;

  // Parses `bytes` as one request, applies the same checks as a socket
  // connection (the Host check uses the bound or configured port) and
  // returns the reply exactly as it would be written, status line first.
  // Incomplete input is answered as a client that stopped sending (400).
  std::string handle_raw(std::string_view bytes);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the connection threads
};

}  // namespace kelvane
