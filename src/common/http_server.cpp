#include "common/http_server.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "common/errors.h"
#include "common/json.h"

namespace kelvane {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long a reply may take to leave, and how long the rest of a refused
// request is drained so the client reads the refusal instead of a reset.
constexpr std::chrono::milliseconds kWriteTimeout{10000};
constexpr std::chrono::milliseconds kDrainTimeout{2000};
constexpr std::size_t kDrainMaxBytes = 64u * 1024u * 1024u;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_loopback()) return true;
  return address.is_v6() && address.to_v6().is_v4_mapped() && address.to_v6().to_v4().is_loopback();
}

std::string host_with_port(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The machine's own addresses and host name, for a non-loopback bind.
std::vector<std::string> own_host_names() {
  std::vector<std::string> names;
  char hostname[256] = {0};
  if (::gethostname(hostname, sizeof(hostname) - 1) == 0 && hostname[0] != '\0') names.emplace_back(hostname);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr) continue;
      const int family = it->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      char text[NI_MAXHOST];
      const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      if (::getnameinfo(it->ifa_addr, len, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0) continue;
      std::string address = text;
      // Link-local addresses carry a zone ("fe80::1%eth0"); browsers send them without it.
      if (const auto zone = address.find('%'); zone != std::string::npos) address.resize(zone);
      names.push_back(address);
    }
    ::freeifaddrs(list);
  }
  return names;
}

std::string reason_phrase(int status) {
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (reason.empty() || reason.front() == '<') return "Unknown";
  return std::string(reason);
}

ServerReply json_reply(int status, const std::string& message) {
  ServerReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  reply.body = json::dump_compact(Json{{"error", message}});
  return reply;
}

// The wire form of a reply: an HTTP/1.0 status line, the headers as given
// (a Content-Length of the handler's own is replaced), then the body. Every
// reply closes its connection.
std::string serialize(const ServerReply& reply) {
  std::string out = "HTTP/1.0 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) {
    if (iequals(name, "Content-Length") || iequals(name, "Connection")) continue;
    // A header may not smuggle a line break into the reply.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
    out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  return out;
}

// What became of reading one request.
enum class ReadOutcome { kComplete, kTooLarge, kHeadersTooLarge, kMalformed, kGone };

ReadOutcome classify(const beast::error_code& ec) {
  if (!ec) return ReadOutcome::kComplete;
  if (ec == http::error::body_limit) return ReadOutcome::kTooLarge;
  if (ec == http::error::header_limit) return ReadOutcome::kHeadersTooLarge;
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
      ec == http::error::partial_message) {
    return ReadOutcome::kGone;
  }
  return ReadOutcome::kMalformed;
}

}  // namespace

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

// Every decoded name=value pair of a query string, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view rest) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percent_decode(pair), "");
    } else {
      out.emplace_back(percent_decode(pair.substr(0, eq)), percent_decode(pair.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> parse_form(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : query_pairs(text)) out[name] = std::move(value);
  return out;
}

std::map<std::string, std::string> ServerRequest::query_params() const { return parse_form(query); }

std::optional<std::string> ServerRequest::query_value(std::string_view name) const {
  for (auto& [key, value] : query_pairs(query)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

// State shared by the server object and its connection threads. A
// connection thread holds it by shared_ptr, so a handler that outlives
// stop() (a long mission) still finds its handler and counters.
struct HttpServer::Impl {
  HttpServerOptions options;
  HttpHandler handler;

  // Constant after start().
  int bound_port = 0;
  std::string bound_host;
  tcp protocol = tcp::v4();
  std::set<std::string> allowed_hosts;  // lower-case "host:port"

  asio::io_context accept_io;
  tcp::acceptor acceptor{accept_io};
  std::thread accept_thread;

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t open_connections = 0;  // guarded by mutex
  std::size_t running_handlers = 0;  // guarded by mutex
  std::set<int> connection_fds;      // guarded by mutex: open connection sockets
  bool started = false;              // guarded by mutex
  bool stopped = false;              // guarded by mutex

  Impl(HttpServerOptions o, HttpHandler h) : options(std::move(o)), handler(std::move(h)) {}

  void compute_allowed_hosts(bool loopback_bind) {
    const int port = bound_port != 0 ? bound_port : options.port;
    std::vector<std::string> names = {bound_host, "localhost", "127.0.0.1", "::1"};
    if (!loopback_bind) {
      for (auto& name : own_host_names()) names.push_back(std::move(name));
    }
    for (const auto& name : names) {
      if (name.empty() || name == "0.0.0.0" || name == "::") continue;
      allowed_hosts.insert(lower_ascii(host_with_port(name, port)));
      // Browsers leave the default port out of the Host header.
      if (port == 80) allowed_hosts.insert(lower_ascii(name.find(':') != std::string::npos ? "[" + name + "]" : name));
    }
    for (const auto& extra : options.extra_allowed_hosts) {
      if (extra.empty()) continue;
      allowed_hosts.insert(lower_ascii(extra));
      const bool has_port = extra.back() != ']' && extra.find(':') != std::string::npos &&
                            (extra.front() == '[' || extra.find(':') == extra.rfind(':'));
      if (!has_port) allowed_hosts.insert(lower_ascii(host_with_port(extra, port)));
    }
  }

  bool host_allowed(const std::optional<std::string>& host) const {
    if (!host) return false;
    std::string value = lower_ascii(*host);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    return allowed_hosts.count(value) > 0;
  }

  // The reply to one complete request: the Host check, then the handler.
  // Nothing when the handler failed (the request ends without a reply).
  std::optional<ServerReply> respond(const ServerRequest& request) {
    if (!host_allowed(request.header("Host"))) return json_reply(403, "Host not allowed.");
    try {
      return handler(request);
    } catch (...) {
      return std::nullopt;
    }
  }

  static ServerRequest to_request(http::request<http::string_body>& message, std::string remote) {
    ServerRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    request.query = q == std::string::npos ? "" : request.target.substr(q + 1);
    request.version = static_cast<int>(message.version());
    for (const auto& field : message)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    request.remote_address = std::move(remote);
    return request;
  }

  std::optional<ServerReply> reply_for(ReadOutcome outcome, http::request_parser<http::string_body>& parser,
                                       std::string remote) {
    switch (outcome) {
      case ReadOutcome::kComplete:
        return respond(to_request(parser.get(), std::move(remote)));
      case ReadOutcome::kTooLarge:
        return json_reply(413, "Request body too large.");
      case ReadOutcome::kHeadersTooLarge:
        return json_reply(431, "Request header fields too large.");
      case ReadOutcome::kMalformed:
        return json_reply(400, "Bad request.");
      case ReadOutcome::kGone:
        return std::nullopt;
    }
    return std::nullopt;
  }

  void count_running(int delta) {
    {
      const std::lock_guard lock(mutex);
      running_handlers = static_cast<std::size_t>(static_cast<long>(running_handlers) + delta);
    }
    changed.notify_all();
  }

  void new_parser(http::request_parser<http::string_body>& parser) const {
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
    parser.body_limit(options.max_body_bytes);
  }

  // One connection, on its own thread: read one request within the read
  // time-out, answer it, close.
  static void serve(std::shared_ptr<Impl> self, int fd) {
    {
      asio::io_context io;
      beast::tcp_stream stream(io);
      beast::error_code ec;
      stream.socket().assign(self->protocol, fd, ec);
      if (ec) ::close(fd);
      std::string remote;
      if (!ec) {
        const auto peer = stream.socket().remote_endpoint(ec);
        if (!ec) {
          auto address = peer.address();
          if (address.is_v6() && address.to_v6().is_v4_mapped()) address = address.to_v6().to_v4();
          remote = address.to_string();
        }
        ec = {};
      }
      beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      self->new_parser(parser);
      stream.expires_after(self->options.read_timeout);
      beast::error_code read_ec;
      http::async_read_header(stream, buffer, parser, [&](beast::error_code e, std::size_t) { read_ec = e; });
      io.run();
      io.restart();
      if (!read_ec && !parser.is_done()) {
        const auto expect = parser.get()[http::field::expect];
        if (parser.get().version() >= 11 && iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                            [&](beast::error_code e, std::size_t) { read_ec = e; });
          io.run();
          io.restart();
        }
        if (!read_ec) {
          http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) { read_ec = e; });
          io.run();
          io.restart();
        }
      }
      const ReadOutcome outcome = classify(read_ec);
      // A request counts as running from its handler's start until its
      // reply is written, so stop() lets it finish within the grace.
      if (outcome == ReadOutcome::kComplete) self->count_running(+1);
      const auto reply = self->reply_for(outcome, parser, std::move(remote));
      if (reply) {
        const std::string wire = serialize(*reply);
        stream.expires_after(kWriteTimeout);
        asio::async_write(stream, asio::buffer(wire), [](beast::error_code, std::size_t) {});
        io.run();
        io.restart();
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      }
      if (outcome == ReadOutcome::kComplete) self->count_running(-1);
      if (reply) {
        if (outcome != ReadOutcome::kComplete) {
          // The client may still be sending the refused request: read and
          // drop the rest for a moment so it sees the refusal, not a reset.
          std::size_t drained = 0;
          std::array<char, 16384> sink;
          stream.expires_after(kDrainTimeout);
          std::function<void()> drain = [&] {
            stream.async_read_some(asio::buffer(sink), [&](beast::error_code e, std::size_t n) {
              drained += n;
              if (!e && drained < kDrainMaxBytes) drain();
            });
          };
          drain();
          io.run();
          io.restart();
        }
      }
      {
        const std::lock_guard lock(self->mutex);
        self->connection_fds.erase(fd);
      }
      stream.socket().close(ec);
    }
    {
      const std::lock_guard lock(self->mutex);
      --self->open_connections;
    }
    self->changed.notify_all();
  }

  void refuse_busy(tcp::socket& socket) {
    const std::string wire = serialize(json_reply(503, "Too many open connections."));
    beast::error_code ec;
    socket.non_blocking(true, ec);
    asio::write(socket, asio::buffer(wire), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  void accept_next(const std::shared_ptr<Impl>& self) {
    acceptor.async_accept([this, self](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        // Out of descriptors or a connection reset before accept: keep listening.
        accept_next(self);
        return;
      }
      bool busy = false;
      {
        const std::lock_guard lock(mutex);
        if (stopped) return;
        busy = open_connections >= options.max_connections;
        if (!busy) ++open_connections;
      }
      if (busy) {
        refuse_busy(socket);
      } else {
        beast::error_code release_ec;
        const int fd = socket.release(release_ec);
        if (release_ec) {
          const std::lock_guard lock(mutex);
          --open_connections;
        } else {
          {
            const std::lock_guard lock(mutex);
            connection_fds.insert(fd);
          }
          try {
            std::thread(&Impl::serve, self, fd).detach();
          } catch (const std::system_error&) {
            // No thread to be had: drop this connection, keep serving.
            const std::lock_guard lock(mutex);
            connection_fds.erase(fd);
            --open_connections;
            ::close(fd);
          }
        }
      }
      accept_next(self);
    });
  }
};

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  Impl& impl = *impl_;
  {
    const std::lock_guard lock(impl.mutex);
    if (impl.started) throw Error("The HTTP server is already started.");
    impl.started = true;
  }
  const std::string label = host_with_port(impl.options.host, impl.options.port);
  try {
    tcp::resolver resolver(impl.accept_io);
    const auto results = resolver.resolve(impl.options.host, std::to_string(impl.options.port),
                                          tcp::resolver::passive | tcp::resolver::numeric_service);
    if (results.empty()) throw Error("Unable to bind " + label + ": the host does not resolve");
    const tcp::endpoint endpoint = results.begin()->endpoint();
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.set_option(asio::socket_base::reuse_address(true));
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen(asio::socket_base::max_listen_connections);
    const auto local = impl.acceptor.local_endpoint();
    impl.bound_port = local.port();
    impl.bound_host = local.address().to_string();
    impl.protocol = endpoint.protocol();
    impl.compute_allowed_hosts(is_loopback(local.address()));
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    throw Error("Unable to bind " + label + ": " + e.what());
  }
  impl.accept_next(impl_);
  impl.accept_thread = std::thread([this] { impl_->accept_io.run(); });
}

void HttpServer::stop(std::chrono::milliseconds grace) {
  Impl& impl = *impl_;
  {
    const std::lock_guard lock(impl.mutex);
    if (!impl.started || impl.stopped) return;
    impl.stopped = true;
  }
  asio::post(impl.accept_io, [&impl] {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
  });
  if (impl.accept_thread.joinable()) impl.accept_thread.join();

  std::unique_lock lock(impl.mutex);
  impl.changed.wait_for(lock, grace, [&impl] { return impl.running_handlers == 0; });
  // Wake every connection still reading or writing; a handler that is still
  // running keeps its thread (and the shared state) until it returns.
  for (const int fd : impl.connection_fds) ::shutdown(fd, SHUT_RDWR);
  impl.changed.wait_for(lock, std::chrono::seconds(5),
                        [&impl] { return impl.open_connections == impl.running_handlers; });
}

std::size_t HttpServer::running_handlers() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->running_handlers;
}

int HttpServer::port() const { return impl_->bound_port; }

std::string HttpServer::base_url() const {
  const std::string host = impl_->bound_host.empty() ? impl_->options.host : impl_->bound_host;
  return "http://" + host_with_port(host, port());
}

std::string HttpServer::handle_raw(std::string_view bytes) {
  Impl& impl = *impl_;
  {
    // Not started: the checks use the configured address.
    const std::lock_guard lock(impl.mutex);
    if (!impl.started && impl.allowed_hosts.empty()) {
      impl.bound_host = impl.options.host;
      beast::error_code ec;
      const auto address = asio::ip::make_address(impl.options.host, ec);
      impl.compute_allowed_hosts(ec ? impl.options.host == "localhost" : is_loopback(address));
      impl.bound_host.clear();
    }
  }
  http::request_parser<http::string_body> parser;
  impl.new_parser(parser);
  parser.eager(true);
  beast::error_code ec;
  std::string_view rest = bytes;
  while (!rest.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec == http::error::need_more) {
      // The parser wants bytes past the end of the input. It must never be
      // handed the same bytes again (its scan state points past them), so
      // this is a client that stopped sending.
      ec = {};
      break;
    }
    if (ec) break;
  }
  ReadOutcome outcome = classify(ec);
  // Bytes that stop short of a whole request: a client that stopped sending
  // (a request body never ends at end of input).
  if ((!ec && !parser.is_done()) || outcome == ReadOutcome::kGone) outcome = ReadOutcome::kMalformed;
  const auto reply = impl.reply_for(outcome, parser, "");
  return reply ? serialize(*reply) : std::string();
}

}  // namespace kelvane
