/*
 * Checks how a text is sent to a web address and how the outcome is reported. The publishing tests
 * build the publisher from a test environment's settings and let a loopback server play the
 * receiver, so the request that arrived can be compared with the result returned. An attempt ends
 * in one of four ways: a completed result, a refusal of the arguments, a plain HTTP or transport
 * error, or a delivery whose fate is unknown.
 */
#include "tools/webhook_publisher.h"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "common/http_client.h"
#include "support/loopback_server.h"
#include "support/publisher_env.h"

namespace kelvane::tools {
namespace {

using testing::LoopbackServer;
using testing::ScriptedReply;

TEST(WebhookBody, KeyOrderAndAsciiEscapes) {
  // The objective comes first here, while publish takes the content before the objective.
  // Non-ASCII letters become escapes, so the three Arabic letters turn into 0646, 0634 and 0631
  // and the body stays pure ASCII.
  EXPECT_EQ(webhook_body("نشر", "a \"b\"\n"), R"({"objective":"\u0646\u0634\u0631","content":"a \"b\"\n"})");
}

TEST(ExternalPublisher, SendsTheBodyWithTheMethod) {
  testing::PublisherEnv env;
  LoopbackServer receiver;
  receiver.route("PUT", "/hook", ScriptedReply::json(R"({"received":true})", 202));
  const std::string url = receiver.base_url() + "/hook";
  // The method is given in lower case and must reach the receiver as PUT.
  const Json result = ExternalPublisher(env.settings()).publish(url, "the content", "the objective", "put");

  const auto request = receiver.last_request();
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(request.header("User-Agent"), "KELVANE/1.1 external-publisher");
  EXPECT_EQ(request.body, webhook_body("the objective", "the content"));
  const std::size_t bytes = request.body.size();
  // The three texts are 11, 16 and 13 bytes, 40 together; the body has 53 with its quotes, colons,
  // comma and braces.
  EXPECT_GT(bytes, std::string("the content").size() + std::string("objectivecontent").size() +
                       std::string("the objective").size());
  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["target_url"], url);
  EXPECT_EQ(result["http_method"], "PUT");
  EXPECT_EQ(result["response_status"], 202);
  EXPECT_EQ(result["response_body_preview"], R"({"received":true})");
  EXPECT_EQ(result["published_bytes"], bytes);
  EXPECT_EQ(result["summary"], "Published " + std::to_string(bytes) + " byte(s) to " + url + " with HTTP 202.");
  EXPECT_EQ(result["evidence"], Json::array({"url:" + url, "http_status:202", "bytes:" + std::to_string(bytes)}));
}

TEST(ExternalPublisher, PreviewCutAt1200Characters) {
  testing::PublisherEnv env;
  LoopbackServer receiver;
  std::string long_reply;
  for (int i = 0; i < 700; ++i) long_reply += "ع";
  long_reply += std::string(700, 'x');
  receiver.route("POST", "/", {.status = 200, .body = long_reply});
  const Json result = ExternalPublisher(env.settings()).publish(receiver.base_url() + "/", "c", "o");
  // The cut counts characters, not bytes: 700 two-byte letters and 500 x make 1200 characters in
  // 1900 bytes, and no letter is split.
  EXPECT_EQ(result["response_body_preview"], long_reply.substr(0, 700 * 2 + 500));
}

TEST(ExternalPublisher, RefusalsAndErrors) {
  testing::PublisherEnv env;
  const ExternalPublisher publisher(env.settings());
  for (const char* bad : {"ftp://example.com/x", "file:///etc/passwd", "javascript:alert(1)", "example.com/hook"}) {
    EXPECT_THROW(publisher.publish(bad, "c", "o"), InvalidArgument) << bad;
  }
  LoopbackServer receiver;
  // A line break in the method would end the request line and start a header of the caller's
  // choosing, so it is an argument error.
  EXPECT_THROW(publisher.publish(receiver.base_url(), "c", "o", "POST\r\nX-Injected: 1"), InvalidArgument);
  receiver.route("POST", "/full", {.status = 503, .body = "busy"});
  try {
    publisher.publish(receiver.base_url() + "/full", "c", "o");
    FAIL();
  } catch (const HttpError& error) {
    // A 503 stays an HttpError with its status, unlike the 504 in the next test.
    EXPECT_EQ(error.status(), 503);
  }
  // A receiver that is not there got nothing: that failure passes on as it is.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/hook";
  try {
    publisher.publish(dead, "c", "o");
    FAIL();
  } catch (const HttpTransportError& error) {
    EXPECT_FALSE(error.request_sent());
  }
}

// Once the request is out, a time-out or a gateway's 502/504 leaves the
// delivery unknown; the caller's time limit bounds a slow receiver.
TEST(ExternalPublisher, DeliveryUnknownAfterTheRequestWentOut) {
  testing::PublisherEnv env;
  const ExternalPublisher publisher(env.settings());
  LoopbackServer receiver;
  // The delay is 20 seconds against a limit of 1, so the time-out ends this case.
  receiver.route("POST", "/slow", {.status = 200, .delay = std::chrono::milliseconds(20000)});
  receiver.route("POST", "/gateway", {.status = 504, .body = "upstream timed out"});
  receiver.route("POST", "/dropped", {.drop_connection = true});
  for (const char* path : {"/slow", "/gateway", "/dropped"}) {
    const std::string url = receiver.base_url() + path;
    const std::size_t before = receiver.request_count();
    try {
      publisher.publish(url, "c", "o", "POST", 1, "key-1");
      ADD_FAILURE() << path;
    } catch (const DeliveryUnknown& error) {
      EXPECT_EQ(error.target(), url);
    }
    // Exactly one more request shows both that it arrived and that the publisher did not send it
    // again.
    EXPECT_EQ(receiver.request_count(), before + 1) << path;
    EXPECT_EQ(receiver.last_request().header("Idempotency-Key"), "key-1");
  }
}

TEST(ExternalPublisher, ReplyTooLargeToReadIsDelivered) {
  testing::PublisherEnv env;
  LoopbackServer receiver;
  // These 41943040 bytes are more than the publisher reads; the delivery still counts as
  // completed, since the 200 arrived.
  const std::string huge(40u << 20, 'z');
  receiver.route("POST", "/hook", {.status = 200, .body = huge});
  const Json result = ExternalPublisher(env.settings()).publish(receiver.base_url() + "/hook", "c", "o");
  EXPECT_EQ(receiver.request_count(), 1u);
  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["response_status"], 200);
  EXPECT_EQ(result["response_body_preview"], std::string(1200, 'z'));
  // With a default, a result that lacks the note fails this check instead of raising.
  EXPECT_NE(result.value("reply_note", "").find("was cut"), std::string::npos) << result.dump();
}

}  // namespace
}  // namespace kelvane::tools
