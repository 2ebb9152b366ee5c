#include "common/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/loopback_server.h"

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
  ADD_FAILURE() << "no transport error for " << request.method;
  return HttpTransportError(Kind::kOther, "none");
}

TEST(HttpClient, SendsTheRequestAndReturnsStatusReasonHeadersAndBody) {
  LoopbackServer server;
  ScriptedReply reply;
  reply.status = 201;
  reply.headers = {{"Set-Cookie", "a=1; Path=/"}, {"X-Thing", "yes"}, {"Set-Cookie", "b=2; HttpOnly"}};
  reply.body = "created";
  server.route("POST", "/items", reply);

  HttpRequest request;
  request.method = "POST";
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
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(HttpClient, TransportFailuresAreOneErrorTypeWithTheirKind) {
  LoopbackServer server;
  server.route("GET", "/drop", {.drop_connection = true});
  server.route("GET", "/short", {.headers = {{"Content-Length", "100"}}, .body = "only ten b"});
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

TEST(HttpClient, UrlEncodeKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(url_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(url_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace kelvane
