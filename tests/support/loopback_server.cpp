/*
 * Runs a small HTTP server as coroutines on one io_context thread. The accept loop starts one
 * serve() coroutine per connection, which reads a request, has choose() record it and pick a
 * reply, then writes that reply. Test threads share the script and the recorded requests with the
 * server under a mutex, while sockets and the connection set belong to the server thread alone.
 * Shutdown is therefore posted to that thread and then joined.
 */
#include "support/loopback_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace kelvane::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Folds ASCII letters only, independent of the locale, which is enough for header names.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Decodes form-style text: "a+b%21" becomes "a b!". A percent sign without two hex digits after it
// is kept as it is, so "%4" stays "%4".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int hi = i + 1 < s.size() ? hex(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        out += '%';
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::map<std::string, std::string> RecordedRequest::query_params() const {
  std::map<std::string, std::string> out;
  std::string_view rest = query;
  // Splits on '&' and the first '=' before decoding, so an encoded separator stays inside its
  // value. For example "a=1&&b&a=x%26y" gives a = "x&y" and b = "".
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out[percent_decode(pair)] = "";
    } else {
      out[percent_decode(pair.substr(0, eq))] = percent_decode(pair.substr(eq + 1));
    }
  }
  return out;
}

ScriptedReply ScriptedReply::json(std::string body, int status) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

struct LoopbackServer::Impl {
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io), timer(io) {}
    tcp::socket socket;
    asio::steady_timer timer;
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  std::thread thread;

  // Touched only on the server thread.
  std::set<std::shared_ptr<Connection>> connections;
  bool stopping = false;

  mutable std::mutex mutex;
  std::deque<ScriptedReply> queue;                                      // guarded by mutex
  std::map<std::pair<std::string, std::string>, ScriptedReply> routes;  // guarded by mutex
  Handler handler;                                                      // guarded by mutex
  std::vector<RecordedRequest> recorded;                                // guarded by mutex

  // Records the request before choosing, so a test sees it even when the reply is delayed or the
  // connection is dropped.
  ScriptedReply choose(const RecordedRequest& request) {
    Handler current;
    {
      const std::lock_guard lock(mutex);
      recorded.push_back(request);
      if (!queue.empty()) {
        ScriptedReply reply = std::move(queue.front());
        queue.pop_front();
        return reply;
      }
      // The handler is copied and called after the lock is released, so it may itself call the
      // server's locking methods, such as enqueue() or requests().
      current = handler;
    }
    if (current) {
      if (auto reply = current(request)) return *reply;
    }
    const std::lock_guard lock(mutex);
    if (auto it = routes.find({request.method, request.path}); it != routes.end()) return it->second;
    ScriptedReply missing;
    missing.status = 404;
    missing.body = "no scripted reply for " + request.method + " " + request.path;
    return missing;
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> conn) {
    try {
      // Lives across requests because a read may take in bytes of the next request on the same
      // connection.
      beast::flat_buffer buffer;
      for (;;) {
        // A parser handles a single message, so each request gets a new one. A request over either
        // limit makes the read throw, which closes the connection without recording anything.
        http::request_parser<http::string_body> parser;
        parser.body_limit(64u * 1024u * 1024u);
        parser.header_limit(64u * 1024u);
        co_await http::async_read(conn->socket, buffer, parser, asio::use_awaitable);
        const auto& req = parser.get();

        RecordedRequest rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        // Without a '?' the position is npos and substr(0, npos) keeps the whole target as the
        // path.
        const auto q = rec.target.find('?');
        rec.path = rec.target.substr(0, q);
        rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
        for (const auto& field : req)
          rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        rec.body = req.body();
        const bool keep_alive = req.keep_alive();

        const ScriptedReply reply = choose(rec);
        if (reply.delay.count() > 0) {
          conn->timer.expires_after(reply.delay);
          // Suspends only this connection; others are still served. When stop() cancels the timer,
          // the wait throws and control goes to the cleanup below.
          co_await conn->timer.async_wait(asio::use_awaitable);
        }
        if (reply.drop_connection) break;

        http::response<http::string_body> res;
        res.version(11);
        res.result(static_cast<unsigned>(reply.status));
        bool explicit_length = false;
        for (const auto& [name, value] : reply.headers) {
          if (iequals(name, "Content-Length")) explicit_length = true;
          // insert() adds a field where set() would replace it, so repeated names survive.
          res.insert(name, value);
        }
        res.body() = reply.body;
        // Computes Content-Length from the body unless the script gave one, so a test can announce
        // 10 bytes and send 3.
        if (!explicit_length) res.prepare_payload();
        // A scripted Content-Length may not match the body: never reuse that connection.
        res.keep_alive(keep_alive && !explicit_length);
        co_await http::async_write(conn->socket, res, asio::use_awaitable);
        if (!res.keep_alive()) break;
      }
    } catch (const std::exception&) {
      // The peer went away, the server is stopping or the request was malformed.
    }
    // Reached on every way out of the loop. Errors are ignored because the peer or stop() may have
    // closed the socket already.
    beast::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
    conn->socket.close(ignored);
    connections.erase(conn);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto conn = std::make_shared<Connection>(io);
      try {
        co_await acceptor.async_accept(conn->socket, asio::use_awaitable);
      } catch (const std::exception&) {
        co_return;  // acceptor closed
      }
      // An accept can complete just before stop() runs and resume after it. Such a connection is
      // not in the set stop() closed, so serving it could keep run() from returning.
      if (stopping) co_return;
      connections.insert(conn);
      asio::co_spawn(io, serve(conn), asio::detached);
    }
  }

  void stop() {
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    // Closing a socket only queues the completion of its pending operations; no coroutine resumes
    // inside this loop, so none erases from the set during the iteration.
    for (const auto& conn : connections) {
      conn->timer.cancel();
      conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
      conn->socket.close(ignored);
    }
  }
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Read once before the thread starts and not changed afterwards, so port() and base_url() need
  // no lock.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The pending accept is what keeps run() from returning, so it has to be queued before the
  // thread starts.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

LoopbackServer::~LoopbackServer() {
  // run() returns once the accept loop and the connections have ended, so the join waits for them
  // and the coroutines never outlive the state they use.
  asio::post(impl_->io, [impl = impl_.get()] { impl->stop(); });
  impl_->thread.join();
}

int LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void LoopbackServer::enqueue(ScriptedReply reply) {
  const std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(reply));
}

void LoopbackServer::route(std::string method, std::string path, ScriptedReply reply) {
  const std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(reply);
}

void LoopbackServer::set_handler(Handler handler) {
  const std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t LoopbackServer::request_count() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

RecordedRequest LoopbackServer::last_request() const {
  const std::lock_guard lock(impl_->mutex);
  if (impl_->recorded.empty()) throw std::logic_error("the loopback server has received no request");
  return impl_->recorded.back();
}

int unused_loopback_port() {
  asio::io_context io;
  // The acceptor closes on return, so the port is free at that moment but not reserved: another
  // process may take it later.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace kelvane::testing
