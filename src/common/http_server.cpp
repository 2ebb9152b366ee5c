#include "common/http_server.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/json_reader.h"
#include "common/mutex.h"

namespace kelvane {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// How long a reply may take to leave, and how long the rest of a refused
// request is drained so the client reads the refusal instead of a reset.
constexpr std::chrono::milliseconds kWriteTimeout{10000};
constexpr std::chrono::milliseconds kDrainTimeout{2000};
constexpr std::size_t kDrainMaxBytes = 64u * 1024u * 1024u;
// A worker that has waited this long for a connection exits, unless it is
// the last one waiting.
constexpr std::chrono::milliseconds kIdleThreadTimeout{2000};
// How long accepting pauses when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptRetryPause{10};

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

// The address of a socket address from accept() or getsockname(), an IPv4
// address mapped into IPv6 as plain IPv4.
asio::ip::address address_of(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    return asio::ip::address_v4(ntohl(v4.sin_addr.s_addr));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), v6.sin6_addr.s6_addr, bytes.size());
  const asio::ip::address_v6 address(bytes, v6.sin6_scope_id);
  if (address.is_v4_mapped()) return address.to_v4();
  return address;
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

// Whether a body is meant as JSON: its first non-blank byte opens an array
// or object. (Form bodies never start so.)
bool looks_like_json(std::string_view body) {
  const auto first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (body[first] == '{' || body[first] == '[');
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

// A connected, non-blocking socket read and written in the calling thread,
// each call bounded by the deadline last set: the synchronous stream Beast's
// parser reads from. Past the deadline a call fails with
// beast::error::timeout.
class DeadlineSocket {
 public:
  explicit DeadlineSocket(int fd) : fd_(fd) {}

  void expires_after(std::chrono::milliseconds timeout) { deadline_ = std::chrono::steady_clock::now() + timeout; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    const asio::mutable_buffer buffer = beast::buffers_front(buffers);
    ec = {};
    if (buffer.size() == 0) return 0;
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (!wait_for(POLLIN, ec)) return 0;
    }
  }
  // The throwing form Beast's stream concept asks for.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // Sends all of `bytes`, or fails with the first error.
  void write_all(std::string_view bytes, beast::error_code& ec) {
    ec = {};
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return;
      }
      if (!wait_for(POLLOUT, ec)) return;
    }
  }

 private:
  // Waits until the socket is ready for `events` (or failed, which the next
  // call reports); false with `ec` set past the deadline.
  bool wait_for(short events, beast::error_code& ec) {
    for (;;) {
      const auto left = deadline_ - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        ec = beast::error::timeout;
        return false;
      }
      // Rounded up, so a wait never ends just short of the deadline.
      const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd p{fd_, events, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(millis, INT32_MAX)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return false;
      }
    }
  }

  int fd_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now();
};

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

// State shared by the server object and its worker threads. A worker holds
// it by shared_ptr, so a handler that outlives stop() (a long mission) still
// finds its handler and counters.
//
// Workers wait in accept() on the listening socket themselves (which wakes
// them only once a client has sent data, TCP_DEFER_ACCEPT). The one the
// system hands a connection takes what has arrived without waiting: a whole
// head is served at once, to the end (body within read_timeout, handler,
// reply); anything less is parked with the head reader, and the worker
// waits for the next connection. The head reader is one thread reading the
// parked heads in a poll() loop, each within head_timeout (past it, or when
// max_pending_heads are parked and another comes, the oldest still sending
// is dropped); a head it completes is served on a thread of its own. So a
// client that never finishes its head costs a slot in the poll set, never
// a worker. When the last waiting worker takes a connection it starts
// another, so one always waits while fewer than max_connections are being
// served; past the limit a connection gets 503. A worker idle for
// kIdleThreadTimeout exits unless it is the last one waiting.
struct HttpServer::Impl {
  HttpServerOptions options;
  HttpHandler handler;

  // Constant after start().
  int bound_port = 0;
  std::string bound_host;
  std::set<std::string> allowed_hosts;  // lower-case "host:port"
  int listen_fd = -1;

  // A connection and the bytes of its head read so far.
  struct Parked {
    int fd = -1;
    std::string head;
    std::string remote;
  };

  Mutex mutex;
  std::condition_variable_any changed;
  std::size_t open_connections GUARDED_BY(mutex) = 0;  // connections being served
  std::size_t running_handlers GUARDED_BY(mutex) = 0;
  std::size_t accepting GUARDED_BY(mutex) = 0;     // workers waiting for a connection
  std::vector<Parked> parked GUARDED_BY(mutex);    // handed to the head reader, not yet taken
  std::set<int> connection_fds GUARDED_BY(mutex);  // sockets of connections being served
  bool started GUARDED_BY(mutex) = false;
  bool stopped GUARDED_BY(mutex) = false;
  int wake_pipe[2] = {-1, -1};  // written to wake the head reader (parked work, or stop())
  std::thread head_reader;      // started by start(), joined by stop()

  Impl(HttpServerOptions o, HttpHandler h) : options(std::move(o)), handler(std::move(h)) {}
  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    for (const int fd : wake_pipe) {
      if (fd >= 0) ::close(fd);
    }
  }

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
    std::size_t hosts = 0;
    for (const auto& header : request.headers) hosts += iequals(header.first, "Host") ? 1 : 0;
    // Two Host headers could be read differently by a proxy and by us.
    if (hosts > 1) return json_reply(400, "Duplicate Host header.");
    if (!host_allowed(request.header("Host"))) return json_reply(403, "Host not allowed.");
    if (looks_like_json(request.body) && !json::json_nesting_within(request.body)) {
      return json_reply(400, json::kJsonTooDeepMessage);
    }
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

  void count_running(int delta) EXCLUDES(mutex) {
    {
      const MutexLock lock(mutex);
      running_handlers = static_cast<std::size_t>(static_cast<long>(running_handlers) + delta);
    }
    changed.notify_all();
  }

  void new_parser(http::request_parser<http::string_body>& parser) const {
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
    parser.body_limit(options.max_body_bytes);
  }

  // One connection whose head the head reader has read (the bytes in
  // `head`): parse it, read the body within the read time-out, answer.
  // The caller closes the socket.
  void serve(int fd, const std::string& head, std::string remote) {
    DeadlineSocket stream(fd);
    beast::flat_buffer buffer;
    const auto room = buffer.prepare(head.size());
    std::memcpy(room.data(), head.data(), head.size());
    buffer.commit(head.size());
    http::request_parser<http::string_body> parser;
    new_parser(parser);
    stream.expires_after(options.read_timeout);
    beast::error_code read_ec;
    http::read_header(stream, buffer, parser, read_ec);
    if (!read_ec && !parser.is_done()) {
      const auto expect = parser.get()[http::field::expect];
      if (parser.get().version() >= 11 && iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
        stream.write_all("HTTP/1.1 100 Continue\r\n\r\n", read_ec);
      }
      if (!read_ec) http::read(stream, buffer, parser, read_ec);
    }
    const ReadOutcome outcome = classify(read_ec);
    // A request counts as running from its handler's start until its
    // reply is written, so stop() lets it finish within the grace.
    if (outcome == ReadOutcome::kComplete) count_running(+1);
    const auto reply = reply_for(outcome, parser, std::move(remote));
    if (reply) {
      beast::error_code ec;
      stream.expires_after(kWriteTimeout);
      stream.write_all(serialize(*reply), ec);
      ::shutdown(fd, SHUT_WR);
    }
    if (outcome == ReadOutcome::kComplete) count_running(-1);
    if (reply && outcome != ReadOutcome::kComplete) {
      // The client may still be sending the refused request: read and
      // drop the rest for a moment so it sees the refusal, not a reset.
      std::size_t drained = 0;
      std::array<char, 16384> sink;
      stream.expires_after(kDrainTimeout);
      beast::error_code ec;
      while (!ec && drained < kDrainMaxBytes) drained += stream.read_some(asio::buffer(sink), ec);
    }
  }

  void refuse_busy(int fd) {
    const std::string wire = serialize(json_reply(503, "Too many open connections."));
    // Never waits: a client that does not read its refusal loses it.
    (void)::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  enum class HeadState { kWhole, kMore, kGone };

  // Adds what has arrived on `fd` to `head` without waiting. kWhole once
  // the head is complete (or too large to wait for: the parser refuses it).
  HeadState read_available(int fd, std::string& head) const {
    std::array<char, 16384> chunk;
    for (;;) {
      const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return HeadState::kMore;
      if (got <= 0) return HeadState::kGone;
      const std::size_t before = head.size();
      head.append(chunk.data(), static_cast<std::size_t>(got));
      const std::size_t from = before >= 3 ? before - 3 : 0;
      if (head.find("\r\n\r\n", from) != std::string::npos || head.size() > options.max_header_bytes) {
        return HeadState::kWhole;
      }
    }
  }

  // Serves a connection already counted in open_connections, then closes it.
  // The thread's OpenSSL state (a handler may hash or sign) is freed before
  // the connection stops counting, so nothing of it is still being freed
  // when stop() has returned and the process exits.
  void serve_counted(int fd, const std::string& head, std::string remote) EXCLUDES(mutex) {
    serve(fd, head, std::move(remote));
    crypto::release_thread_state();
    const MutexLock lock(mutex);
    connection_fds.erase(fd);
    ::close(fd);
    --open_connections;
    changed.notify_all();
  }

  // A parked connection whose head the head reader completed: served on a
  // thread of its own, or 503 past the limit.
  void serve_completed(const std::shared_ptr<Impl>& self, Parked connection) EXCLUDES(mutex) {
    {
      const MutexLock lock(mutex);
      if (!stopped && open_connections < options.max_connections) {
        ++open_connections;
        connection_fds.insert(connection.fd);
        try {
          std::thread([self, connection = std::move(connection)]() mutable {
            self->serve_counted(connection.fd, connection.head, std::move(connection.remote));
          }).detach();
          return;
        } catch (const std::system_error&) {
          --open_connections;
          connection_fds.erase(connection.fd);
        }
      }
    }
    refuse_busy(connection.fd);
  }

  // Starts a worker the caller has counted in `accepting` (under the mutex,
  // then calls this without it). When no thread can be had the count is
  // taken back and false returned.
  bool launch_worker(const std::shared_ptr<Impl>& self) EXCLUDES(mutex) {
    try {
      std::thread(&Impl::work, self).detach();
      return true;
    } catch (const std::system_error&) {
      {
        const MutexLock lock(mutex);
        --accepting;
      }
      changed.notify_all();
      return false;
    }
  }

  // A worker's life: wait for a connection, serve it or park it, wait
  // again; see the class comment. Counted in `accepting` on entry.
  static void work(std::shared_ptr<Impl> self) {
    Impl& impl = *self;
    MutexLock lock(impl.mutex);
    while (!impl.stopped) {
      lock.unlock();
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof(peer);
      const int fd =
          ::accept4(impl.listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      const int error = errno;
      lock.lock();
      if (impl.stopped) {
        if (fd >= 0) ::close(fd);
        break;
      }
      if (fd < 0) {
        // Idle past the time-out: one waiting worker is enough.
        if (error == EAGAIN || error == EWOULDBLOCK) {
          if (impl.accepting > 1) break;
          continue;
        }
        if (error == EINTR || error == ECONNABORTED) continue;
        // Out of descriptors or memory: pause, then keep listening.
        lock.unlock();
        std::this_thread::sleep_for(kAcceptRetryPause);
        lock.lock();
        continue;
      }
      lock.unlock();
      std::string remote;
      if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) remote = address_of(peer).to_string();
      std::string head;
      const HeadState state = impl.read_available(fd, head);
      lock.lock();
      if (state == HeadState::kGone || impl.stopped) {
        ::close(fd);
        continue;
      }
      if (state == HeadState::kMore) {
        // Not a whole head yet: the head reader waits for the rest.
        impl.parked.push_back({fd, std::move(head), std::move(remote)});
        (void)!::write(impl.wake_pipe[1], "p", 1);
        continue;
      }
      if (impl.open_connections >= impl.options.max_connections) {
        lock.unlock();
        impl.refuse_busy(fd);
        lock.lock();
        continue;
      }
      ++impl.open_connections;
      --impl.accepting;
      impl.connection_fds.insert(fd);
      // Without a waiting worker, connections would queue until this one
      // is served; when no thread can be had they do.
      const bool another = impl.accepting == 0;
      if (another) ++impl.accepting;
      lock.unlock();
      if (another) impl.launch_worker(self);

      impl.serve_counted(fd, head, std::move(remote));
      lock.lock();
      ++impl.accepting;
    }
    --impl.accepting;
    impl.changed.notify_all();
  }

  // The head reader's loop; see the class comment.
  static void read_heads(std::shared_ptr<Impl> self) {
    Impl& impl = *self;
    struct Pending {
      Parked connection;
      std::chrono::steady_clock::time_point deadline;
    };
    std::deque<Pending> pending;  // oldest first
    std::vector<pollfd> polled;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      // Past its deadline: closed without a reply, as a client that stopped sending.
      while (!pending.empty() && pending.front().deadline <= now) {
        ::close(pending.front().connection.fd);
        pending.pop_front();
      }
      polled.clear();
      polled.push_back({impl.wake_pipe[0], POLLIN, 0});
      for (const Pending& p : pending) polled.push_back({p.connection.fd, POLLIN, 0});
      auto wait = std::chrono::milliseconds(1000);
      if (!pending.empty()) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(pending.front().deadline - now));
      }
      const int n = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait.count(), 1)));
      if (n < 0 && errno != EINTR) break;
      std::vector<std::size_t> done;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (polled[i + 1].revents == 0) continue;
        Parked& connection = pending[i].connection;
        const HeadState state = impl.read_available(connection.fd, connection.head);
        if (state == HeadState::kMore) continue;
        if (state == HeadState::kGone) {
          ::close(connection.fd);
        } else {
          impl.serve_completed(self, std::move(connection));
        }
        done.push_back(i);
      }
      for (auto it = done.rbegin(); it != done.rend(); ++it) {
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      if (polled[0].revents != 0) {
        std::array<char, 64> drained;
        while (::read(impl.wake_pipe[0], drained.data(), drained.size()) > 0) {
        }
        std::vector<Parked> arrived;
        {
          const MutexLock lock(impl.mutex);
          if (impl.stopped) break;
          arrived.swap(impl.parked);
        }
        const auto deadline = std::chrono::steady_clock::now() + impl.options.head_timeout;
        for (Parked& connection : arrived) {
          // Full: the oldest connection still sending its head makes room.
          if (pending.size() >= impl.options.max_pending_heads && !pending.empty()) {
            ::close(pending.front().connection.fd);
            pending.pop_front();
          }
          pending.push_back({std::move(connection), deadline});
        }
      }
    }
    for (const Pending& p : pending) ::close(p.connection.fd);
    const MutexLock lock(impl.mutex);
    for (const Parked& p : impl.parked) ::close(p.fd);
    impl.parked.clear();
  }
};

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  Impl& impl = *impl_;
  {
    const MutexLock lock(impl.mutex);
    if (impl.started) throw Error("The HTTP server is already started.");
    impl.started = true;
  }
  const std::string label = host_with_port(impl.options.host, impl.options.port);
  const auto fail = [&](const std::string& reason) {
    if (impl.listen_fd >= 0) ::close(impl.listen_fd);
    impl.listen_fd = -1;
    throw Error("Unable to bind " + label + ": " + reason);
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved =
      ::getaddrinfo(impl.options.host.c_str(), std::to_string(impl.options.port).c_str(), &hints, &found);
  if (resolved != 0 || found == nullptr)
    fail(std::string("the host does not resolve (") + ::gai_strerror(resolved) + ")");
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> results(found, &::freeaddrinfo);
  impl.listen_fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl.listen_fd < 0) fail(std::strerror(errno));
  const int on = 1;
  ::setsockopt(impl.listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // A connection is handed to accept() once its client has sent something.
  const int defer_seconds = static_cast<int>(
      std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(impl.options.head_timeout).count()));
  ::setsockopt(impl.listen_fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof(defer_seconds));
  // Bounds each wait in accept(), so idle workers can leave.
  timeval idle{};
  idle.tv_sec = static_cast<time_t>(kIdleThreadTimeout.count() / 1000);
  idle.tv_usec = static_cast<suseconds_t>((kIdleThreadTimeout.count() % 1000) * 1000);
  ::setsockopt(impl.listen_fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof(idle));
  if (::bind(impl.listen_fd, found->ai_addr, found->ai_addrlen) != 0) fail(std::strerror(errno));
  if (::listen(impl.listen_fd, SOMAXCONN) != 0) fail(std::strerror(errno));
  sockaddr_storage local{};
  socklen_t local_len = sizeof(local);
  if (::getsockname(impl.listen_fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) fail(std::strerror(errno));
  const asio::ip::address local_address = address_of(local);
  impl.bound_port = ntohs(local.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(local).sin_port
                                                     : reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  impl.bound_host = local_address.to_string();
  impl.compute_allowed_hosts(is_loopback(local_address));
  if (::pipe2(impl.wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) fail(std::strerror(errno));
  try {
    impl.head_reader = std::thread(&Impl::read_heads, impl_);
  } catch (const std::system_error&) {
    fail("no thread to read request heads on");
  }
  {
    const MutexLock lock(impl.mutex);
    ++impl.accepting;
  }
  if (!impl.launch_worker(impl_)) fail("no thread to accept connections on");
}

void HttpServer::stop(std::chrono::milliseconds grace) {
  Impl& impl = *impl_;
  MutexLock lock(impl.mutex);
  if (!impl.started || impl.stopped || impl.listen_fd < 0) return;
  impl.stopped = true;
  // Refuses new connections and wakes every worker waiting in accept();
  // ends the head reader, which drops the connections still sending heads.
  ::shutdown(impl.listen_fd, SHUT_RD);
  (void)!::write(impl.wake_pipe[1], "x", 1);
  impl.changed.wait(lock, [&impl]() REQUIRES(impl.mutex) { return impl.accepting == 0; });
  lock.unlock();
  if (impl.head_reader.joinable()) impl.head_reader.join();
  lock.lock();
  ::close(impl.listen_fd);
  impl.listen_fd = -1;

  impl.changed.wait_for(lock, grace, [&impl]() REQUIRES(impl.mutex) { return impl.running_handlers == 0; });
  // Wake every connection still reading or writing; a handler that is still
  // running keeps its thread (and the shared state) until it returns.
  for (const int fd : impl.connection_fds) ::shutdown(fd, SHUT_RDWR);
  impl.changed.wait_for(lock, std::chrono::seconds(5),
                        [&impl]() REQUIRES(impl.mutex) { return impl.open_connections == impl.running_handlers; });
}

std::size_t HttpServer::running_handlers() const {
  const MutexLock lock(impl_->mutex);
  return impl_->running_handlers;
}

std::size_t HttpServer::open_connections() const {
  const MutexLock lock(impl_->mutex);
  return impl_->open_connections;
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
    const MutexLock lock(impl.mutex);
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
