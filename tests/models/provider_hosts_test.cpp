/*
 * Pins which API base addresses a provider adapter may use and what happens when a configured one
 * is refused. The first test calls api_base_refusal directly, where an empty result means the
 * address is accepted and a text gives the reason. The second goes through make_provider and
 * complete to show the rule at work on a call.
 */
#include "models/providers/provider_hosts.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "models/providers/provider_registry.h"
#include "support/loopback_server.h"

namespace kelvane::models::providers {
namespace {

TEST(ProviderHosts, HttpsAnywhereHttpOnlyToThisMachineOrAPrivateNetwork) {
  // 172.16 and 172.31 are the two ends of the private 172 range. The last two IPv6 entries are a
  // unique local address and a private IPv4 address in mapped form.
  for (const char* allowed :
       {"https://api.example.com", "https://api.example.com:8443/v1", "HTTPS://Example.com/", "http://127.0.0.1:11434",
        "http://localhost:11434", "http://[::1]:8080/", "http://10.1.2.3", "http://172.16.0.9:80",
        "http://172.31.255.1", "http://192.168.1.20:11434", "http://[fd12::1]:11434", "http://[::ffff:192.168.0.2]"}) {
    EXPECT_EQ(api_base_refusal(allowed), std::nullopt) << allowed;
  }
  // 172.15, 172.32 and 192.169 lie just outside the private ranges. A local name as a prefix, or a
  // local address before an @, does not make the host local.
  for (const char* refused :
       {"http://api.example.com", "http://8.8.8.8", "http://172.32.0.1", "http://172.15.0.1", "http://192.169.0.1",
        "http://[2001:db8::1]", "http://localhost.example.com", "http://127.0.0.1@evil.example.com", "ftp://127.0.0.1",
        "127.0.0.1:11434", "https://", "http://[::1"}) {
    EXPECT_NE(api_base_refusal(refused), std::nullopt) << refused;
  }
  EXPECT_EQ(api_base_refusal("http://api.example.com").value(),
            "api_base must use https: plain http would send the key and prompts unencrypted to api.example.com. "
            "http is allowed only for this machine or a private network address (such as http://127.0.0.1:11434).");
}

// A host in a user's keys that the rule refuses (saved before the rule, or
// kept by a portal that does not check) gets nothing: every call fails
// with the reason before anything is sent.
TEST(ProviderHosts, AnAdapterSendsNothingToARefusedHostFromTheUsersKeys) {
  const auto refused =
      make_provider("groq", std::nullopt, {{"api_key", "gsk-1"}, {"api_base", "http://api.example.com"}}, false);
  // Building the adapter and listing its models work with a refused address; the error comes at
  // complete.
  const ModelSpec model = refused->list_models().front();
  try {
    refused->complete(model, {Message{"user", "hi"}}, 8);
    FAIL() << "sent to a refused host";
  } catch (const Error& e) {
    // rfind with position 0 tests that the message starts with this text.
    EXPECT_EQ(std::string(e.what()).rfind("Provider groq: api_base must use https", 0), 0u) << e.what();
  }

  testing::LoopbackServer local;
  local.route("POST", "/openai/v1/chat/completions",
              testing::ScriptedReply::json(R"({"choices":[{"message":{"content":"OK"}}],"usage":{}})"));
  const auto allowed =
      make_provider("groq", std::nullopt, {{"api_key", "gsk-1"}, {"api_base", local.base_url()}}, false);
  EXPECT_EQ(allowed->complete(model, {Message{"user", "hi"}}, 8).content, "OK");
}

}  // namespace
}  // namespace kelvane::models::providers
