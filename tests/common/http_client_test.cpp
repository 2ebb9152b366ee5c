/*
 * Runs the HTTP client against real peers on the loopback interface and checks what reaches the
 * peer, what comes back and which error a failed call raises. The plain HTTP tests script a
 * LoopbackServer by route or by queue, send through a temporary HttpClient and then read the
 * server's record of requests. Failures pass through one helper that turns a thrown transport
 * error into a value, so its kind and message can be compared. The TLS test makes its own
 * certificates, points OpenSSL's default store at two of them and runs a small Asio server for
 * each identity.
 */
#include "common/http_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "support/loopback_server.h"
#include "support/test_env.h"

namespace kelvane {
namespace {

using testing::LoopbackServer;
using testing::ScriptedReply;
using Kind = HttpTransportError::Kind;
using namespace std::chrono_literals;

// Sends `request` and returns the transport error it raises.
HttpTransportError transport_error(const HttpRequest& request) {
  try {
    HttpClient().send(request);
  } catch (const HttpTransportError& e) {
    return e;
  }
  // ADD_FAILURE records the failure and carries on, where FAIL would return without a value. The
  // placeholder error then lets the caller finish its own checks.
  ADD_FAILURE() << "no transport error for " << request.method;
  return HttpTransportError(Kind::kOther, "none");
}

TEST(HttpClient, SendsTheRequestAndReturnsStatusReasonHeadersAndBody) {
  LoopbackServer server;
  ScriptedReply reply;
  reply.status = 201;
  // Set-Cookie appears twice with another header in between, so the client must keep repeated
  // headers as separate values in order of arrival.
  reply.headers = {{"Set-Cookie", "a=1; Path=/"}, {"X-Thing", "yes"}, {"Set-Cookie", "b=2; HttpOnly"}};
  reply.body = "created";
  server.route("POST", "/items", reply);

  HttpRequest request;
  request.method = "POST";
  // The query is already encoded and must arrive unchanged: the server sees a%20b in the raw query
  // and only query_params() turns it into "a b".
  request.url = server.base_url() + "/items?x=1&name=a%20b";
  request.headers = {{"Authorization", "Bearer t"}, {"X-Empty", ""}};
  request.body = R"({"k":"v"})";
  const HttpResponse response = HttpClient().send(request);

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.reason, "Created");
  EXPECT_EQ(response.body, "created");
  EXPECT_EQ(response.header("x-thing"), "yes");
  EXPECT_EQ(response.header_values("set-cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2; HttpOnly"}));
  EXPECT_FALSE(response.header("missing").has_value());

  const auto seen = server.last_request();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/items");
  EXPECT_EQ(seen.query, "x=1&name=a%20b");
  EXPECT_EQ(seen.query_params().at("name"), "a b");
  EXPECT_EQ(seen.header("authorization"), "Bearer t");
  EXPECT_EQ(seen.header("x-empty"), "");
  EXPECT_EQ(seen.body, R"({"k":"v"})");
}

TEST(HttpClient, ErrorStatusesAreRepliesNotFailures) {
  LoopbackServer server;
  server.enqueue({.status = 503, .body = "busy"});
  server.enqueue({.status = 404});
  HttpRequest request;
  request.url = server.base_url() + "/a";
  EXPECT_EQ(HttpClient().send(request).status, 503);
  const HttpResponse second = HttpClient().send(request);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, "");
  // Two sends gave exactly two requests, so the 503 was not retried behind the caller's back.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(HttpClient, TransportFailuresAreOneErrorTypeWithTheirKind) {
  LoopbackServer server;
  server.route("GET", "/drop", {.drop_connection = true});
  // The header promises 100 bytes and the body has 10, so the reply ends 90 bytes short. That must
  // surface as kReset, not as a short body.
  server.route("GET", "/short", {.headers = {{"Content-Length", "100"}}, .body = "only ten b"});
  // The 3 s delay exceeds both the 200 ms timeout and the 2 s bound in the loop below, so a client
  // that sat out the delay would fail the time check.
  server.route("GET", "/slow", {.body = "late", .delay = 3s});
  server.route("GET", "/big", {.body = std::string(4096, 'x')});

  struct Case {
    std::string name;
    HttpRequest request;
    Kind kind;
  };
  HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/";
  HttpRequest dropped;
  dropped.url = server.base_url() + "/drop";
  HttpRequest truncated;
  truncated.url = server.base_url() + "/short";
  HttpRequest slow;
  slow.url = server.base_url() + "/slow?key=SECRET-KEY";
  slow.timeout = 200ms;
  HttpRequest big;
  big.url = server.base_url() + "/big";
  big.max_reply_bytes = 1024;
  const std::vector<Case> cases = {{"refused", refused, Kind::kRefused},
                                   {"dropped", dropped, Kind::kReset},
                                   {"truncated", truncated, Kind::kReset},
                                   {"timed out", slow, Kind::kTimedOut},
                                   {"too large", big, Kind::kTooLarge}};
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const HttpTransportError e = transport_error(c.request);
    EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
    // Only scheme, host and port are named: paths and queries may carry keys.
    const std::string message = e.what();
    EXPECT_EQ(message.find("SECRET-KEY"), std::string::npos) << c.name;
    EXPECT_EQ(message.find("/slow"), std::string::npos) << c.name;
    EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << c.name << ": " << message;
  }
  EXPECT_NE(std::string(transport_error(slow).what()).find("timeout"), std::string::npos);
}

TEST(HttpClient, CancellationAbandonsTheTransfer) {
  LoopbackServer server;
  // With a 5 s delay and a 20 s timeout, only the flag raised after about 100 ms can end the call
  // inside the 3 s bound.
  server.route("GET", "/slow", {.body = "late", .delay = 5s});
  std::atomic<bool> cancel{false};
  HttpRequest request;
  request.url = server.base_url() + "/slow";
  request.timeout = 20s;
  request.cancel = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const HttpTransportError e = transport_error(request);
  // Joined before any check: destroying a joinable thread ends the process, and the thread still
  // refers to the local flag.
  canceller.join();
  EXPECT_EQ(e.kind(), Kind::kCancelled) << e.what();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A flag raised before the call starts stops it before any request.
  const std::size_t before = server.request_count();
  EXPECT_EQ(transport_error(request).kind(), Kind::kCancelled);
  EXPECT_EQ(server.request_count(), before);
}

TEST(HttpClient, RejectsAddressesThatAreNotHttp) {
  HttpRequest request;
  request.url = "file:///etc/passwd";
  EXPECT_THROW(HttpClient().send(request), InvalidArgument);
  request.url = "not a url";
  EXPECT_THROW(HttpClient().send(request), InvalidArgument);
}

TEST(HttpClient, RefusesLineBreaksThatWouldAddHeadersOfTheirOwn) {
  LoopbackServer server;
  server.route("GET", "/", ScriptedReply{.body = "ok"});
  struct Case {
    const char* name;
    std::string method;
    HttpHeaders headers;
  };
  // The name case uses a bare line feed, so looking for the pair \r\n alone would not be enough.
  for (const Case& c :
       {Case{"value", "GET", {{"X-Key", "a\r\nX-Injected: 1"}}}, Case{"name", "GET", {{"X-Key\nX-Injected", "1"}}},
        Case{"method", "GET /other HTTP/1.1\r\nX: y\r\n", {}}}) {
    HttpRequest request;
    request.url = server.base_url() + "/";
    request.method = c.method;
    request.headers = c.headers;
    EXPECT_THROW(HttpClient().send(request), InvalidArgument) << c.name;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// A self-signed certificate named `subject` for `names`
// ("DNS:localhost,IP:127.0.0.1") and its key, both as PEM.
struct TestCertificate {
  std::string certificate;
  std::string key;
};

TestCertificate make_certificate(const char* subject, const char* names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which extensions such as the
  // alternative names need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // This pointer belongs to the certificate: edits through it change the subject in place, and it
  // must not be freed. The entry has to be added before the name is copied to the issuer.
  X509_NAME* name = X509_get_subject_name(cert);
  // Each certificate its own subject, so a store holding several finds the right one.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* alt = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names);
  X509_add_ext(cert, alt, -1);
  X509_EXTENSION_free(alt);
  // Signing comes last because the signature covers everything set above; a later change would
  // invalidate it.
  X509_sign(cert, key, EVP_sha256());
  // Runs one PEM writer against a memory BIO. BIO_get_mem_data yields a pointer into the BIO's own
  // buffer, so the bytes are copied into a string before BIO_free.
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
  };
  TestCertificate made{pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); }), pem([&](BIO* bio) {
                         PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
                       })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return made;
}

// A TLS peer on 127.0.0.1 that answers every request with 200 "secure".
class TlsServer {
 public:
  explicit TlsServer(const TestCertificate& identity) : tls_(boost::asio::ssl::context::tls_server) {
    tls_.use_certificate_chain(boost::asio::buffer(identity.certificate));
    tls_.use_private_key(boost::asio::buffer(identity.key), boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // Started last, since serve() uses the loaded context and the listening socket. Clients can
    // connect as soon as the constructor returns, because the socket already listens.
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    // The flag is set before the wake-up connection, so that serve() finds it raised when accept
    // returns and leaves its loop.
    stopping_ = true;
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);  // wakes the accept
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    // Handles one connection at a time with blocking calls, so io_ is never run. The stream is new
    // in each round and closes its socket on leaving scope.
    while (!stopping_) {
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io_, tls_);
      boost::system::error_code ec;
      acceptor_.accept(stream.lowest_layer(), ec);
      if (ec || stopping_) continue;
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) continue;  // the client refused the certificate
      boost::asio::streambuf request;
      boost::asio::read_until(stream, request, "\r\n\r\n", ec);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
      boost::asio::write(stream, boost::asio::buffer(reply), ec);
      stream.shutdown(ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(HttpClient, TlsPeersAreVerifiedByChainAndName) {
  // Each refused identity differs in one respect only: other_name is in the store but names
  // another host, while untrusted has the right names but is not in the store.
  const TestCertificate trusted = make_certificate("trusted", "DNS:localhost,IP:127.0.0.1");
  const TestCertificate other_name = make_certificate("other", "DNS:other.test");
  const TestCertificate untrusted = make_certificate("untrusted", "DNS:localhost,IP:127.0.0.1");
  testing::TempDir dir;
  // The system store, for this process, is the two trusted certificates.
  const testing::ScopedEnv store("SSL_CERT_FILE",
                                 dir.write("trusted.pem", trusted.certificate + other_name.certificate).string());
  // Keeps the machine's own certificate directory out of the lookup. OpenSSL searches such a
  // directory by hashed file names, so trusted.pem is not picked up from here.
  const testing::ScopedEnv no_dir("SSL_CERT_DIR", dir.path().string());
  TlsServer good(trusted), wrong_name(other_name), unknown(untrusted);

  HttpRequest request;
  request.timeout = 5s;
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    request.url = "https://" + host + ":" + std::to_string(good.port()) + "/x?key=SECRET";
    const HttpResponse response = HttpClient().send(request);
    EXPECT_EQ(response.status, 200) << host;
    EXPECT_EQ(response.body, "secure") << host;
  }
  struct Case {
    const char* name;
    int port;
  };
  for (const Case& c :
       {Case{"name not in the certificate", wrong_name.port()}, Case{"certificate nobody trusts", unknown.port()}}) {
    request.url = "https://localhost:" + std::to_string(c.port) + "/x?key=SECRET";
    const HttpTransportError e = transport_error(request);
    EXPECT_EQ(e.kind(), Kind::kTls) << c.name << ": " << e.what();
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << c.name;
  }
}

TEST(HttpClient, UrlEncodeKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(url_encode("aZ09-._~"), "aZ09-._~");
  // A space becomes %20, not a plus sign, the slash is escaped too, and é gives one escape for
  // each of its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(url_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace kelvane
