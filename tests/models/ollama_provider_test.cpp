/*
 * Tests the Ollama adapter against a loopback server or a port where nothing listens: the chat
 * request it sends, its error text, model discovery and the choice of host. Most tests pass
 * api_base in the config and switch the host fallback off, so the machine's own settings cannot
 * redirect a call. The host test does the reverse: it sets the environment step by step and builds
 * a new provider after each change.
 */
#include "models/providers/ollama_provider.h"

#include <gtest/gtest.h>

#include "common/http_client.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

namespace kelvane::models::providers {
namespace {

using kelvane::testing::LoopbackServer;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ScriptedReply;
using kelvane::testing::TempDir;

TEST(OllamaProvider, SendsTheLocalChatFormAndReadsDone) {
  LoopbackServer server;
  server.enqueue(ScriptedReply::json(R"({"message":{"role":"assistant","content":"hi"},"done":true})"));
  const OllamaProvider ollama(std::nullopt, {{"api_base", server.base_url()}}, false);
  const KelvaneResponse r = ollama.complete(ollama.list_models().front(), {{"user", "x"}}, 77, 0.1);
  EXPECT_EQ(r.finish_reason, "stop");
  // The reply has no token counts; a missing count reads as 0 and is not an error.
  EXPECT_EQ(r.output_tokens, 0);
  // The token limit travels as num_predict inside options, and streaming is switched off so the
  // reply is a single JSON document.
  EXPECT_EQ(json::dump_compact(Json::parse(server.last_request().body)),
            R"({"model":"llama3.3","messages":[{"role":"user","content":"x"}],"stream":false,)"
            R"("options":{"num_predict":77,"temperature":0.1}})");

  server.enqueue(ScriptedReply::json(R"({"message":{"role":"assistant"},"done":true})"));
  // A message without content is an error, not an empty answer.
  EXPECT_THROW(ollama.complete(ollama.list_models().front(), {{"user", "x"}}), Error);
}

TEST(OllamaProvider, SaysHowToStartItWhenNothingListens) {
  const std::string base = "http://127.0.0.1:" + std::to_string(kelvane::testing::unused_loopback_port());
  const OllamaProvider ollama(std::nullopt, {{"api_base", base}}, false);
  try {
    ollama.complete(ollama.list_models().front(), {{"user", "x"}});
    FAIL() << "no error";
  } catch (const HttpTransportError& e) {
    // A refused connection keeps its transport error type but gets a text that tells the user what
    // to do.
    EXPECT_STREQ(e.what(), "Ollama not running. Start it with: ollama serve\nInstall: https://ollama.com/download");
  }
  // Discovery falls back to the built-in models.
  OllamaProvider discovering(std::nullopt, {{"api_base", base}}, false);
  const auto found = discovering.discover_local_models();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found.front().id, "llama3.3");
}

TEST(OllamaProvider, DiscoveryBuildsTiersAndTagsFromNamesAndSizes) {
  LoopbackServer server;
  // Five entries, four results: the one without a name is dropped, while the one without a size is
  // kept and becomes BASE.
  server.route("GET", "/api/tags",
               ScriptedReply::json(R"({"models":[{"name":"qwen2.5-coder:32b","size":19800000000},)"
                                   R"({"name":"deepseek-r1:70b","size":42500000000},)"
                                   R"({"name":"Phi3-Chat","size":2200000000},{"name":"nameless-size"},{"size":5}]})"));
  OllamaProvider ollama(std::nullopt, {{"api_base", server.base_url()}}, false);
  const auto found = ollama.discover_local_models();
  ASSERT_EQ(found.size(), 4u);
  using T = TaskType;
  struct Case {
    ModelTier tier;
    std::vector<T> strong_at;
    std::vector<std::string> tags;
  };
  // Same order as the server's list. The 19.8 GB coder model comes out as PRO and the 42.5 GB one
  // as ULTRA; words in the names add the tags and strengths, and "Chat" matches despite its
  // capital.
  const std::vector<Case> expected = {
      {ModelTier::PRO, {T::GENERAL, T::CODE}, {"local", "private", "coding"}},
      {ModelTier::ULTRA, {T::GENERAL, T::MATH, T::REASONING}, {"local", "private", "reasoning"}},
      {ModelTier::BASE, {T::GENERAL}, {"local", "private", "instruct"}},
      {ModelTier::BASE, {T::GENERAL}, {"local", "private"}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(found[i].tier, expected[i].tier) << found[i].id;
    EXPECT_EQ(found[i].strong_at, expected[i].strong_at) << found[i].id;
    EXPECT_EQ(found[i].tags, expected[i].tags) << found[i].id;
    EXPECT_EQ(found[i].provider, "ollama");
    EXPECT_EQ(found[i].display_name, found[i].id + " (local)");
    EXPECT_EQ(found[i].max_output_tokens, 4096);
    EXPECT_FALSE(found[i].supports_tools);
  }
  EXPECT_EQ(ollama.models(), found);  // remembered from now on

  server.route("GET", "/api/tags", {.status = 500, .body = "boom"});
  // A new provider, because the first one remembers its discovered list; the failed request then
  // shows the built-in three.
  OllamaProvider failing(std::nullopt, {{"api_base", server.base_url()}}, false);
  EXPECT_EQ(failing.discover_local_models().size(), 3u);
}

TEST(OllamaProvider, HonoursOllamaHostAfterTheApiBaseSettings) {
  TempDir home;
  // Points HOME at an empty directory, so key files of the person running the tests cannot supply
  // a host.
  const ScopedEnv home_env("HOME", home.path().string());
  const ScopedEnv k1("KELVANE_OLLAMA_API_BASE", std::nullopt);
  const ScopedEnv k2("OLLAMA_API_BASE", std::nullopt);
  {
    const ScopedEnv host("OLLAMA_HOST", std::nullopt);
    EXPECT_EQ(OllamaProvider().host(), "http://127.0.0.1:11434");
  }
  const ScopedEnv host("OLLAMA_HOST", "10.0.0.5");
  // A bare host gets the http scheme and the default port.
  EXPECT_EQ(OllamaProvider().host(), "http://10.0.0.5:11434");
  // With the fallback off, the environment is ignored although OLLAMA_HOST is still set.
  EXPECT_EQ(OllamaProvider(std::nullopt, {}, false).host(), "http://127.0.0.1:11434");
  home.write(".kelvane/keys/ollama.api_base", "http://sidecar:1\n");
  // The saved api_base file does not displace OLLAMA_HOST.
  EXPECT_EQ(OllamaProvider().host(), "http://10.0.0.5:11434");
  const ScopedEnv own("OLLAMA_API_BASE", "https://box.example:8443/");
  // OLLAMA_API_BASE wins while OLLAMA_HOST is still set, and its trailing slash is removed. A
  // config value then beats both.
  EXPECT_EQ(OllamaProvider().host(), "https://box.example:8443");
  EXPECT_EQ(OllamaProvider(std::nullopt, {{"api_base", "http://cfg:2"}}).host(), "http://cfg:2");
}

}  // namespace
}  // namespace kelvane::models::providers
