/*
 * Runs model discovery against scripted servers and pins what it reports and what it hands to the
 * router. The first group feeds hand-made discovered models through to_model_spec and infer_tier,
 * with no network involved. The fixture group points the OpenRouter and Groq addresses at loopback
 * servers, runs SelfDiscoveryEngine, and reads both the JSON report and the router's models and
 * scores. A provider has to be registered before a pass for its finds to be attached, so a test
 * that expects attachments registers one first. The last test covers how the settings themselves
 * are derived.
 */
#include "models/model_discovery.h"

#include <gtest/gtest.h>

#include "models/fake_provider.h"
#include "models/model_router.h"
#include "models/providers/ollama_provider.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

namespace kelvane::models {
namespace {

using kelvane::testing::fake_model;
using kelvane::testing::FakeProvider;
using kelvane::testing::FakeScript;
using kelvane::testing::LoopbackServer;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ScriptedReply;
using kelvane::testing::TempDir;

// Fills the fields in DiscoveredModel's declaration order, so a reordering of that struct has to
// be mirrored here. The fixed true and 0.0 are shared by the samples because these tests vary the
// name, window and tags.
DiscoveredModel found(const std::string& provider, const std::string& id, const std::string& name, int context,
                      std::vector<std::string> tags) {
  return {provider, id, name, context, true, std::move(tags), 0.0};
}

// Name, window and given tags are the inputs; tier, strengths, extra tags and capability flags are
// derived. Inferred tags go after the given ones and GENERAL stays first in strong_at, and the
// vector comparisons make that order part of the contract.
TEST(DiscoveryConversion, SpecsInferredFromNames) {
  const ModelSpec coder = to_model_spec(
      found("ollama", "qwen2.5-coder:32b", "Qwen 2.5 Coder 32B (local)", 32768, {"local", "private", "free"}));
  EXPECT_EQ(coder.tier, ModelTier::PRO);
  EXPECT_EQ(coder.strong_at, (std::vector<TaskType>{TaskType::GENERAL, TaskType::CODE}));
  EXPECT_EQ(coder.tags, (std::vector<std::string>{"local", "private", "free", "coding"}));
  EXPECT_FALSE(coder.supports_tools) << "ollama models get no tools";
  // A 32768 window yields 16384 output tokens, while the 4096 window further down yields 4096, so
  // the output limit is not a fixed fraction of the window.
  EXPECT_EQ(coder.max_output_tokens, 16384);

  // The size 8b puts this model in BASE, and the 131072 window earns the large-context tag, which
  // the 32768 models do not get.
  const ModelSpec small = to_model_spec(found("ollama", "llama3.1:8b", "LLaMA 3.1 8B (local)", 131072, {"local"}));
  EXPECT_EQ(small.tier, ModelTier::BASE);
  EXPECT_EQ(small.strong_at, (std::vector<TaskType>{TaskType::GENERAL, TaskType::RESEARCH}));
  EXPECT_EQ(small.tags, (std::vector<std::string>{"local", "large-context"}));

  // No size appears in this name, so the tier falls to FAST even though the name marks a reasoning
  // model.
  const ModelSpec r1 = to_model_spec(found("ollama", "deepseek-r1", "DeepSeek R1 (local)", 32768, {"local"}));
  EXPECT_EQ(r1.tier, ModelTier::FAST);
  EXPECT_EQ(r1.strong_at, (std::vector<TaskType>{TaskType::GENERAL, TaskType::REASONING, TaskType::MATH}));
  EXPECT_EQ(r1.tags, (std::vector<std::string>{"local", "reasoning", "r1"}));

  const ModelSpec phi = to_model_spec(
      found("huggingface", "microsoft/Phi-3.5-mini-instruct", "Phi-3.5 Mini (HF)", 128000, {"huggingface", "free"}));
  EXPECT_EQ(phi.tier, ModelTier::FAST);
  EXPECT_TRUE(phi.supports_tools);

  // The repeated free tag must collapse to one while first-seen order survives, with the inferred
  // fast and vision added behind.
  const ModelSpec flash = to_model_spec(
      found("openrouter", "google/gemini-flash-vl:free", "Gemini Flash VL", 4096, {"free", "free", "openrouter"}));
  EXPECT_EQ(flash.max_output_tokens, 4096);
  EXPECT_TRUE(flash.supports_vision);
  EXPECT_EQ(flash.tags, (std::vector<std::string>{"free", "openrouter", "fast", "vision"}));
  EXPECT_EQ(flash.strong_at, (std::vector<TaskType>{TaskType::GENERAL, TaskType::FAST}));
}

// 405b and 72b give ULTRA, 34b down to 13b PRO, and 8b and 7b BASE, whether a space or a colon
// comes before the size. The word large is enough without a number, and text that matches no rule,
// such as tiny, ends in FAST.
TEST(DiscoveryConversion, TierRulesInOrder) {
  const std::vector<std::pair<std::string, ModelTier>> cases{
      {"llama 405b", ModelTier::ULTRA},  {"mistral-large", ModelTier::ULTRA}, {"qwen 72b", ModelTier::ULTRA},
      {"codellama:34b", ModelTier::PRO}, {"phi 14b", ModelTier::PRO},         {"x 13b", ModelTier::PRO},
      {"mistral 7b", ModelTier::BASE},   {"llama 8b", ModelTier::BASE},       {"tiny", ModelTier::FAST},
  };
  for (const auto& [text, tier] : cases) EXPECT_EQ(infer_tier(text), tier) << text;
}

class DiscoveryPassTest : public ::testing::Test {
 protected:
  // HOME points at a temporary directory and the Groq key variable is cleared, so a developer's
  // own key or key file cannot reach a pass and change the counts.
  DiscoveryPassTest() : home_env_("HOME", home_.path().string()), groq_env_("KELVANE_GROQ_KEY", std::nullopt) {
    settings_.openrouter_api_base = openrouter_.base_url();
    settings_.groq_api_base = groq_.base_url();
    // An empty but valid list is the default, so a test that does not route its own reply gets no
    // OpenRouter models in its counts.
    openrouter_.route("GET", "/api/v1/models", ScriptedReply::json(R"({"data":[]})"));
  }

  // Members are initialised in declaration order and home_env_ reads home_.path(), so home_ has to
  // stay above it.
  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv groq_env_;
  LoopbackServer openrouter_;
  LoopbackServer groq_;
  DiscoverySettings settings_;
  KelvaneRouter router_{RouterOptions{&SystemClock::instance(), [](double, double) { return 0.0; }}};
};

// Three of the ten Ollama finds are already in the adapter's own list: seven are attached and the
// router ends with 3 + 7 = 10 scores. The six Hugging Face finds count as discovered but have no
// registered provider to join.
TEST_F(DiscoveryPassTest, OllamaListAddsSevenModelsOnce) {
  router_.register_provider(
      std::make_shared<providers::OllamaProvider>(std::nullopt, providers::ProviderConfig{}, false));
  SelfDiscoveryEngine engine(&router_, settings_);
  const Json first = engine.run_once();
  EXPECT_EQ(first["discovered"], 16) << "ten Ollama and six Hugging Face models";
  EXPECT_EQ(first["attached"], 7);
  EXPECT_EQ(json::dump_compact(first["providers"]), R"({"ollama":7})");
  EXPECT_EQ(first["models"][0], "ollama/llama3.3");
  EXPECT_EQ(first["models"][15], "huggingface/microsoft/Phi-3.5-mini-instruct");
  EXPECT_EQ(router_.scores().size(), 10u);
  EXPECT_TRUE(router_.score("ollama::qwen2.5-coder:32b"));
  EXPECT_GT(engine.last_run(), 0.0);
  EXPECT_EQ(first["last_run"], engine.last_run());

  // The second pass finds the same ids already known, so nothing is attached, and a provider that
  // gained nothing is left out of the object instead of being listed with 0.
  const Json second = engine.run_once();
  EXPECT_EQ(second["attached"], 0);
  EXPECT_EQ(json::dump_compact(second["providers"]), "{}");
  EXPECT_FALSE(router_.get_provider("huggingface"));
}

TEST_F(DiscoveryPassTest, OpenRouterAttachesOnlyFreeEntries) {
  // An entry is kept when its id carries :free or when both prices read as zero, as text or as a
  // number. The first passes by id in spite of its prices of 1, the second by price. A paid
  // completion, no pricing, a price that is no number and a missing id each drop an entry.
  openrouter_.route("GET", "/api/v1/models", ScriptedReply::json(R"({"data":[
    {"id":"a/free-by-name:free","name":"Free By Name","context_length":131072,"pricing":{"prompt":"1","completion":"1"}},
    {"id":"b/zero-price","pricing":{"prompt":"0","completion":0}},
    {"id":"f/decimal-window:free","context_length":65536.0},
    {"id":"g/odd-window:free","context_length":"lots"},
    {"id":"c/paid-completion","pricing":{"prompt":"0","completion":"0.000002"}},
    {"id":"d/no-pricing"},
    {"id":"e/bad-price","pricing":{"prompt":"zero","completion":"0"}},
    {"name":"no id at all"}
  ]})"));
  auto script = std::make_shared<FakeScript>();
  router_.register_provider(std::make_shared<FakeProvider>(
      "openrouter", std::vector<ModelSpec>{fake_model("openrouter", "builtin", ModelTier::ULTRA)}, script));
  SelfDiscoveryEngine engine(&router_, settings_);
  const Json report = engine.run_once();
  EXPECT_EQ(report["models"][0], "openrouter/a/free-by-name:free");
  EXPECT_EQ(report["models"][1], "openrouter/b/zero-price");
  EXPECT_EQ(report["models"][2], "openrouter/f/decimal-window:free");
  EXPECT_EQ(report["models"][3], "openrouter/g/odd-window:free");
  EXPECT_EQ(report["models"][4], "ollama/llama3.3");
  EXPECT_EQ(json::dump_compact(report["providers"]), R"({"openrouter":4})");
  // The built-in model keeps index 0 and the four finds follow in list order, so report index n is
  // model index n + 1 here.
  const auto models = router_.get_provider("openrouter")->list_models();
  ASSERT_EQ(models.size(), 5u);
  EXPECT_EQ(models[3].context_window, 65536) << "a decimal number is a number too";
  EXPECT_EQ(models[4].context_window, 8192) << "a text is not";
  EXPECT_EQ(models[1].display_name, "Free By Name");
  EXPECT_EQ(models[1].context_window, 131072);
  EXPECT_EQ(models[2].display_name, "b/zero-price") << "the id stands in for a missing name";
  // A missing window gets the same 8192 as an unusable one.
  EXPECT_EQ(models[2].context_window, 8192);
  EXPECT_EQ(models[2].tags, (std::vector<std::string>{"free", "openrouter"}));

  const auto request = openrouter_.last_request();
  EXPECT_EQ(request.header("HTTP-Referer"), settings_.site_url);
  EXPECT_FALSE(request.header("Authorization")) << "the public list needs no key";
}

TEST_F(DiscoveryPassTest, FailingSourcesContributeNothing) {
  openrouter_.route("GET", "/api/v1/models", ScriptedReply::json("not json"));
  SelfDiscoveryEngine engine(&router_, settings_);
  EXPECT_EQ(engine.run_once()["discovered"], 16);
  // The body is a valid list with a free entry, so the unchanged count of 16 shows that an error
  // status rules the body out.
  openrouter_.route("GET", "/api/v1/models", ScriptedReply::json(R"({"data":[{"id":"x:free"}]})", 500));
  const Json refused = engine.run_once();
  EXPECT_EQ(refused["discovered"], 16);
  // Each source that found nothing says why.
  EXPECT_EQ(refused["skipped"],
            Json::array({"openrouter: its model list answered HTTP 500.", "groq: KELVANE_GROQ_KEY is not set"}))
      << refused["skipped"];
  // The port has no listener, so here the connection itself fails, where the earlier cases got a
  // bad answer.
  settings_.openrouter_api_base = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  SelfDiscoveryEngine unreachable(nullptr, settings_);
  const Json report = unreachable.run_once();
  EXPECT_EQ(report["discovered"], 16);
  EXPECT_EQ(report["attached"], 0) << "no router: nothing attached";
}

TEST_F(DiscoveryPassTest, GroqSourceUsesOnlyItsOwnKeyLookup) {
  // The ids are not filtered by kind: whisper is attached along with llama-new-70b, which is why
  // the count below is 2.
  groq_.route("GET", "/openai/v1/models", ScriptedReply::json(R"({"data":[{"id":"llama-new-70b"},{"id":"whisper"}]})"));
  auto script = std::make_shared<FakeScript>();
  router_.register_provider(std::make_shared<FakeProvider>(
      "groq", std::vector<ModelSpec>{fake_model("groq", "builtin", ModelTier::ULTRA)}, script));
  {
    // The braces limit this variable to the first pass; later passes get their key from the file
    // and then from KELVANE_GROQ_KEY.
    ScopedEnv other("GROQ_API_KEY", "from-other-variable");
    SelfDiscoveryEngine engine(&router_, settings_);
    const Json skipped = engine.run_once();
    EXPECT_EQ(skipped["discovered"], 16);
    EXPECT_EQ(groq_.request_count(), 0u) << "no key of its own: no request";
    EXPECT_EQ(skipped["skipped"],
              Json::array({"groq: KELVANE_GROQ_KEY is not set (GROQ_API_KEY is set, but discovery reads only "
                           "KELVANE_GROQ_KEY or the key file ~/.kelvane/keys/groq)"}));
  }
  // The blanks and the newline around the key must be trimmed, since the header below is compared
  // exactly.
  home_.write(".kelvane/keys/groq", "  file-key\n");
  SelfDiscoveryEngine engine(&router_, settings_);
  Json report = engine.run_once();
  EXPECT_EQ(groq_.last_request().header("Authorization"), "Bearer file-key");
  // OpenRouter's empty list is a valid answer and so leaves no skipped entry.
  EXPECT_TRUE(report["skipped"].empty()) << report["skipped"];
  EXPECT_EQ(report["models"][0], "groq/llama-new-70b");
  EXPECT_EQ(json::dump_compact(report["providers"]), R"({"groq":2})");
  const auto spec = router_.get_provider("groq")->get_model("llama-new-70b");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->tier, ModelTier::ULTRA);
  EXPECT_EQ(spec->tags, (std::vector<std::string>{"groq", "fast"}));

  // The key file is still there, so this pins the variable's precedence over it. The same engine
  // picks up the change, so the key is looked up again on a new pass.
  ScopedEnv env_key("KELVANE_GROQ_KEY", "env-key");
  engine.run_once();
  EXPECT_EQ(groq_.last_request().header("Authorization"), "Bearer env-key");
}

TEST_F(DiscoveryPassTest, SettingsFollowTheAdaptersLookup) {
  ScopedEnv host("KELVANE_GROQ_API_BASE", "http://127.0.0.1:1/");
  const DiscoverySettings from_env = discovery_settings_for({}, true);
  // The trailing slash is dropped, so a path such as /openai/v1/models can be appended without
  // doubling it.
  EXPECT_EQ(from_env.groq_api_base, "http://127.0.0.1:1");
  EXPECT_EQ(from_env.openrouter_api_base, "https://openrouter.ai");
  // KELVANE_GROQ_API_BASE is still set during this call, which is what gives the Groq check below
  // its meaning. Values passed in the map count with the fallback off too.
  const DiscoverySettings isolated = discovery_settings_for(
      {{"openrouter", {{"api_base", "http://127.0.0.1:2"}, {"site_url", "https://x.test"}}}}, false);
  EXPECT_EQ(isolated.groq_api_base, "https://api.groq.com") << "host fallback off ignores the environment";
  EXPECT_EQ(isolated.openrouter_api_base, "http://127.0.0.1:2");
  EXPECT_EQ(isolated.site_url, "https://x.test");
}

}  // namespace
}  // namespace kelvane::models
