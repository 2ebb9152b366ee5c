#include "common/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/cancellation.h"

namespace kelvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Kind = HttpTransportError::Kind;

// How often a waiting call looks at the caller's cancellation flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);
constexpr int kMaxRedirects = 5;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The parts of an http(s) address the client needs.
struct Url {
  std::string scheme;    // "http" or "https"
  std::string userinfo;  // before "@" in the authority (proxy addresses only)
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;      // the given port, else the scheme's default
  std::string target;    // path and query, at least "/"
  bool ipv6 = false;
  bool port_given = false;

  // "host:port" as the Host header and a CONNECT request name it.
  std::string authority() const { return (ipv6 ? "[" + host + "]" : host) + ":" + port; }
  std::string peer() const { return scheme + "://" + authority(); }
  // The Host header: the port is left out when it is the scheme's default.
  std::string host_header() const {
    const bool default_port = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
    return default_port ? (ipv6 ? "[" + host + "]" : host) : authority();
  }
};

// Throws InvalidArgument unless `text` is an http(s) address.
Url parse_url(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) throw InvalidArgument("Not a valid http(s) address.");
  Url url;
  url.scheme = lower_ascii(text.substr(0, scheme_end));
  for (char c : url.scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) throw InvalidArgument("Not a valid http(s) address.");
  }
  if (url.scheme != "http" && url.scheme != "https") {
    throw InvalidArgument("Only http and https addresses are supported.");
  }
  std::string_view rest = text.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (const auto fragment = tail.find('#'); fragment != std::string_view::npos) tail = tail.substr(0, fragment);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw InvalidArgument("Not a valid http(s) address.");
    url.host = std::string(authority.substr(1, close - 1));
    url.ipv6 = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw InvalidArgument("Not a valid http(s) address.");
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) throw InvalidArgument("Not a valid http(s) address.");
  for (char c : url.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || c == '"' || c == '<' || c == '>') {
      throw InvalidArgument("Not a valid http(s) address.");
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') throw InvalidArgument("Not a valid http(s) address.");
  }
  if (port.size() > 5 || (!port.empty() && std::stoi(std::string(port)) > 65535)) {
    throw InvalidArgument("Not a valid http(s) address.");
  }
  url.port_given = !port.empty();
  url.port = port.empty() ? (url.scheme == "https" ? "443" : "80") : std::string(port);
  url.host = lower_ascii(url.host);
  url.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  for (char c : url.target) {
    if (static_cast<unsigned char>(c) <= ' ') throw InvalidArgument("Not a valid http(s) address.");
  }
  return url;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

bool is_loopback_name(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// Whether the environment's no_proxy list names `host` ("*" names all; an
// entry matches the host and its subdomains).
bool listed_in_no_proxy(const std::string& host) {
  std::string list = env("no_proxy");
  if (list.empty()) list = env("NO_PROXY");
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto end = std::min(list.find(',', start), list.size());
    std::string entry = lower_ascii(list.substr(start, end - start));
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry == "*") return true;
    if (!entry.empty() && (host == entry || (host.size() > entry.size() && host.ends_with("." + entry)))) return true;
    start = end + 1;
  }
  return false;
}

// The proxy the environment names for `url` (http_proxy for http, because
// an HTTP_PROXY header can set the upper-case name for CGI programs;
// https_proxy or HTTPS_PROXY for https; then all_proxy), never for this
// machine itself or a host no_proxy lists.
std::optional<Url> proxy_for(const Url& url) {
  if (is_loopback_name(url.host) || listed_in_no_proxy(url.host)) return std::nullopt;
  std::string text = url.scheme == "https" ? env("https_proxy") : env("http_proxy");
  if (text.empty() && url.scheme == "https") text = env("HTTPS_PROXY");
  if (text.empty()) text = env("all_proxy");
  if (text.empty()) text = env("ALL_PROXY");
  if (text.empty()) return std::nullopt;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  try {
    Url proxy = parse_url(text);
    if (proxy.scheme != "http") return std::nullopt;  // only plain proxies are spoken
    if (!proxy.port_given) proxy.port = "1080";       // the customary proxy port
    return proxy;
  } catch (const InvalidArgument&) {
    return std::nullopt;
  }
}

std::string seconds_text(std::chrono::milliseconds ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

std::string base64(std::string_view in) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += i + 1 < in.size() ? kTable[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One TLS client configuration per process: peers verified against the
// system's certificate store (SSL_CERT_FILE and SSL_CERT_DIR honoured).
asio::ssl::context& tls_context() {
  static asio::ssl::context* context = [] {
    auto* made = new asio::ssl::context(asio::ssl::context::tls_client);
    made->set_default_verify_paths();
    made->set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(made->native_handle(), TLS1_2_VERSION);
    return made;
  }();
  return *context;
}

// One exchange (and its redirects) of a call: its own loop, the deadline
// of the whole call and the caller's cancellation flag.
class Exchange {
 public:
  explicit Exchange(const HttpRequest& request)
      : request_(request), deadline_(Clock::now() + std::max(request.timeout, std::chrono::milliseconds(1))) {}

  HttpResponse run(Url url) {
    std::string method = request_.method;
    std::string body = request_.body;
    for (int hop = 0;; ++hop) {
      peer_ = url.peer();
      HttpResponse response = once(url, method, body);
      const int status = response.status;
      const auto location = response.header("Location");
      const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      if (!request_.follow_redirects || !redirect || !location) return response;
      if (hop >= kMaxRedirects) {
        throw HttpTransportError(Kind::kOther, "Request to " + peer_ + " failed (too many redirects)");
      }
      url = resolve_location(url, *location);
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        if (method != "HEAD") method = "GET";
        body.clear();
      }
    }
  }

 private:
  using TcpStream = beast::tcp_stream;
  using TlsStream = asio::ssl::stream<beast::tcp_stream>;

  // A Location header as an absolute address (an address of another
  // scheme is refused as InvalidArgument would refuse it).
  Url resolve_location(const Url& base, const std::string& location) {
    if (location.find("://") != std::string::npos) {
      try {
        return parse_url(location);
      } catch (const InvalidArgument&) {
        throw HttpTransportError(Kind::kOther, "Request to " + peer_ + " failed (redirect to an unsupported address)");
      }
    }
    Url next = base;
    if (location.starts_with("//")) return parse_url(base.scheme + ":" + location);
    if (location.starts_with("/")) {
      next.target = location;
    } else {
      const auto path_end = base.target.find('?');
      const std::string path = base.target.substr(0, path_end);
      next.target = path.substr(0, path.rfind('/') + 1) + location;
    }
    return next;
  }

  // Runs the loop until `done`, closing `socket` (which ends the pending
  // operation) when the deadline passes or the caller cancels.
  // Whether the caller's flag is raised or the thread's cancel check (asked
  // at most every kPollInterval) says stop; the latter is remembered.
  bool cancel_requested() {
    if (request_.cancel != nullptr && request_.cancel->load()) return true;
    if (!cancellation::active()) return false;
    const auto now = Clock::now();
    if (now - last_check_ < cancellation::kPollInterval && last_check_ != Clock::time_point()) return false;
    last_check_ = now;
    mission_cancelled_ = mission_cancelled_ || cancellation::requested();
    return mission_cancelled_;
  }

  void wait(const bool& done, tcp::socket& socket) {
    loop_.restart();  // a loop that ran out of work stays stopped until restarted
    while (!done) {
      if (cancel_requested()) stop(Kind::kCancelled, socket);
      if (Clock::now() >= deadline_) stop(Kind::kTimedOut, socket);
      const auto left = deadline_ - Clock::now();
      loop_.run_one_for(std::min<Clock::duration>(kCancelPoll, std::max<Clock::duration>(left, Clock::duration(0))));
      if (stopped_) break;
    }
    // Let the aborted operation's handler run before its state goes away.
    while (!done) loop_.run_one_for(kCancelPoll);
    if (stopped_) raise_stop();
  }

  void stop(Kind kind, tcp::socket& socket) {
    if (stopped_) return;
    stopped_ = kind;
    boost::system::error_code ignored;
    socket.cancel(ignored);
    socket.close(ignored);
  }

  [[noreturn]] void raise_stop() const {
    if (mission_cancelled_) throw Cancelled();
    if (*stopped_ == Kind::kCancelled) throw HttpTransportError(Kind::kCancelled, "Request to " + peer_ + " cancelled");
    throw HttpTransportError(Kind::kTimedOut, "timeout: no complete reply from " + peer_ + " within " +
                                                  seconds_text(request_.timeout) + " s");
  }

  [[noreturn]] void reset(const boost::system::error_code& ec) const {
    throw HttpTransportError(Kind::kReset,
                             "Connection to " + peer_ + " closed before a complete reply (" + ec.message() + ")");
  }

  void connect(tcp::socket& socket, const std::string& host, const std::string& port, bool is_proxy) {
    tcp::resolver resolver(loop_);
    bool done = false;
    boost::system::error_code error;
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(host, port, [&](const boost::system::error_code& ec, tcp::resolver::results_type found) {
      error = ec;
      endpoints = std::move(found);
      done = true;
    });
    // A resolver query cannot be interrupted through the socket; cancel it.
    loop_.restart();
    while (!done) {
      const bool cancelled = cancel_requested();
      if (cancelled || Clock::now() >= deadline_) {
        stopped_ = cancelled ? Kind::kCancelled : Kind::kTimedOut;
        resolver.cancel();
      }
      loop_.run_one_for(kCancelPoll);
    }
    if (stopped_) raise_stop();
    if (error || endpoints.empty()) {
      throw HttpTransportError(Kind::kUnresolvable, is_proxy ? "Cannot resolve the proxy for " + peer_
                                                             : "Cannot resolve the host of " + peer_);
    }
    done = false;
    asio::async_connect(socket, endpoints, [&](const boost::system::error_code& ec, const tcp::endpoint&) {
      error = ec;
      done = true;
    });
    wait(done, socket);
    if (error) throw HttpTransportError(Kind::kRefused, "Connection to " + peer_ + " refused or unreachable");
  }

  template <typename Stream>
  void write_all(Stream& stream, tcp::socket& socket, http::request<http::string_body>& message) {
    bool done = false;
    boost::system::error_code error;
    http::async_write(stream, message, [&](const boost::system::error_code& ec, std::size_t) {
      error = ec;
      done = true;
    });
    wait(done, socket);
    if (error) reset(error);
  }

  // Reads the final reply (interim 1xx replies are skipped).
  template <typename Stream>
  HttpResponse read_reply(Stream& stream, tcp::socket& socket, bool head) {
    beast::flat_buffer buffer;
    for (;;) {
      http::response_parser<http::string_body> parser;
      parser.header_limit(256 * 1024);
      parser.body_limit(request_.max_reply_bytes);
      if (head) parser.skip(true);
      // Piece by piece: the whole-message read of this Beast release can
      // lose the parser's body-limit error.
      boost::system::error_code error;
      while (!error && !parser.is_done()) {
        bool done = false;
        http::async_read_some(stream, buffer, parser, [&](const boost::system::error_code& ec, std::size_t) {
          error = ec;
          done = true;
        });
        wait(done, socket);
      }
      if (error == http::error::body_limit) {
        throw HttpTransportError(Kind::kTooLarge, "Reply from " + peer_ + " is larger than the limit of " +
                                                      std::to_string(request_.max_reply_bytes) + " bytes");
      }
      if (error) reset(error);
      auto& message = parser.get();
      const int status = static_cast<int>(message.result_int());
      if (status >= 100 && status < 200 && status != 101) continue;
      HttpResponse response;
      response.status = status;
      response.reason = std::string(message.reason());
      for (const auto& field : message) {
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      response.body = std::move(message.body());
      return response;
    }
  }

  http::request<http::string_body> build(const Url& url, const std::string& method, const std::string& body,
                                         const std::optional<Url>& proxy) const {
    http::request<http::string_body> message;
    message.version(11);
    message.method_string(method);
    // Through a plain proxy an http request names the whole address.
    message.target(proxy && url.scheme == "http" ? url.scheme + "://" + url.authority() + url.target : url.target);
    bool has_host = false, has_accept = false;
    for (const auto& [name, value] : request_.headers) {
      has_host = has_host || iequals(name, "Host");
      has_accept = has_accept || iequals(name, "Accept");
    }
    if (!has_host) message.set(http::field::host, url.host_header());
    for (const auto& [name, value] : request_.headers) {
      if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) continue;  // set from the body
      message.insert(name, value);
    }
    if (!has_accept) message.set(http::field::accept, "*/*");
    if (proxy && url.scheme == "http" && !proxy->userinfo.empty()) {
      message.set(http::field::proxy_authorization, "Basic " + base64(percent_decode(proxy->userinfo)));
    }
    const bool sends_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (sends_body && method != "HEAD") {
      message.body() = body;
      message.content_length(body.size());
    }
    return message;
  }

  // Opens a tunnel to `url` through `proxy` on the connected socket.
  void tunnel(TcpStream& stream, const Url& url, const Url& proxy) {
    http::request<http::string_body> connect_request;
    connect_request.version(11);
    connect_request.method(http::verb::connect);
    connect_request.target(url.authority());
    connect_request.set(http::field::host, url.authority());
    if (!proxy.userinfo.empty()) {
      connect_request.set(http::field::proxy_authorization, "Basic " + base64(percent_decode(proxy.userinfo)));
    }
    write_all(stream, stream.socket(), connect_request);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT reply has no body
    bool done = false;
    boost::system::error_code error;
    http::async_read_header(stream, buffer, parser, [&](const boost::system::error_code& ec, std::size_t) {
      error = ec;
      done = true;
    });
    wait(done, stream.socket());
    if (error) reset(error);
    const unsigned status = parser.get().result_int();
    if (status < 200 || status >= 300) {
      throw HttpTransportError(
          Kind::kRefused, "Connection to " + peer_ + " refused by the proxy (status " + std::to_string(status) + ")");
    }
  }

  HttpResponse once(const Url& url, const std::string& method, const std::string& body) {
    const std::optional<Url> proxy = proxy_for(url);
    auto message = build(url, method, body, proxy);
    const bool head = method == "HEAD";
    if (url.scheme == "http") {
      TcpStream stream(loop_);
      connect(stream.socket(), proxy ? proxy->host : url.host, proxy ? proxy->port : url.port, proxy.has_value());
      write_all(stream, stream.socket(), message);
      return read_reply(stream, stream.socket(), head);
    }
    TlsStream stream(loop_, tls_context());
    tcp::socket& socket = beast::get_lowest_layer(stream).socket();
    connect(socket, proxy ? proxy->host : url.host, proxy ? proxy->port : url.port, proxy.has_value());
    if (proxy) tunnel(beast::get_lowest_layer(stream), url, *proxy);
    SSL* ssl = stream.native_handle();
    boost::system::error_code literal;
    asio::ip::make_address(url.host, literal);
    if (literal) {
      // A name: sent for virtual hosting (SNI) and checked against the certificate.
      SSL_set_tlsext_host_name(ssl, url.host.c_str());
      SSL_set1_host(ssl, url.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
    }
    bool done = false;
    boost::system::error_code error;
    stream.async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& ec) {
      error = ec;
      done = true;
    });
    wait(done, socket);
    if (error) throw HttpTransportError(Kind::kTls, "TLS failure with " + peer_ + " (" + error.message() + ")");
    write_all(stream, socket, message);
    return read_reply(stream, socket, head);
  }

  const HttpRequest& request_;
  const Clock::time_point deadline_;
  asio::io_context loop_{1};
  std::string peer_;
  std::optional<Kind> stopped_;
  bool mission_cancelled_ = false;  // the thread's cancel check said stop
  Clock::time_point last_check_{};  // when that check was last asked
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) out.push_back(value);
  }
  return out;
}

HttpClient::HttpClient() = default;

HttpResponse HttpClient::send(const HttpRequest& request) const {
  const Url url = parse_url(request.url);
  // A cancellation raised before the call starts abandons it at once.
  if (request.cancel != nullptr && request.cancel->load()) {
    throw HttpTransportError(Kind::kCancelled, "Request to " + url.peer() + " cancelled");
  }
  if (request.method.empty() || request.method.find_first_of(" \r\n\t") != std::string::npos) {
    throw InvalidArgument("Not a valid HTTP method.");
  }
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find_first_of(": \r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      throw InvalidArgument("A request header holds a line break or is not a valid name.");
    }
  }
  cancellation::throw_if_requested();
  Exchange exchange(request);
  try {
    return exchange.run(url);
  } catch (const HttpTransportError&) {
    throw;
  } catch (const boost::system::system_error& e) {
    throw HttpTransportError(Kind::kOther, "Request to " + url.peer() + " failed (" + e.code().message() + ")");
  }
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace kelvane
