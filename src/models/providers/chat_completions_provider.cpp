/*
 * Builds the profiles of seven chat-completions providers and runs a single request and reply path
 * over them. Each profile function fills a plain data record, and the constructors generated at
 * the end of the file hand that record to the shared class, which resolves headers and host once,
 * at construction. A call then enters send, which takes the JSON from request_body and the URL
 * path, credentials and secrets from virtual methods a subclass may replace, and gives the whole
 * exchange to wire::perform. The reply is read down to its first choice and copied into a
 * KelvaneResponse. Calls are const and change no member.
 */
#include "models/providers/chat_completions_provider.h"

#include <algorithm>

#include "models/providers/provider_wire.h"
#include "models/providers/provider_table.h"

namespace kelvane::models::providers {
namespace {

using T = TaskType;
using M = ModelTier;

ChatCompletionsProfile groq_profile() {
  ChatCompletionsProfile p;
  // The traits come first because the default_api_base lookup further down uses their name as its
  // key into the provider table. The same order holds in each profile function here.
  p.traits = traits_of("groq");
  const std::string n = "groq";
  p.models = {
      builtin_model(n, "llama-3.3-70b-versatile", "LLaMA 3.3 70B (Groq)", M::ULTRA, 131072, 32768, false,
                    {T::CODE, T::REASONING, T::GENERAL}, {"instruct", "fast", "coding"}),
      builtin_model(n, "llama-3.1-8b-instant", "LLaMA 3.1 8B Instant (Groq)", M::FAST, 131072, 8192, false,
                    {T::FAST, T::GENERAL}, {"fast", "instruct"}),
      builtin_model(n, "mixtral-8x7b-32768", "Mixtral 8×7B (Groq)", M::PRO, 32768, 32768, false, {T::CODE, T::GENERAL},
                    {"instruct", "coding", "fast"}),
      builtin_model(n, "gemma2-9b-it", "Gemma 2 9B (Groq)", M::BASE, 8192, 8192, false, {T::GENERAL, T::CREATIVE},
                    {"instruct", "fast"}),
  };
  p.default_api_base = provider_entry(p.traits.name).default_api_base;
  // send appends this text to the API base as it stands, so the leading slash is needed.
  p.path = "/openai/v1/chat/completions";
  // Replaces the profile default of 90 seconds, which the other profiles in this file keep.
  p.timeout = std::chrono::seconds(60);
  p.label = "Groq";
  p.quota_label = "Groq";
  // Passed by send to the reply reader as the flag that makes content mandatory. The other
  // profiles here leave it false.
  p.content_required = true;
  return p;
}

ChatCompletionsProfile deepseek_profile() {
  ChatCompletionsProfile p;
  p.traits = traits_of("deepseek");
  const std::string n = "deepseek";
  p.models = {
      builtin_model(n, "deepseek-chat", "DeepSeek Chat", M::PRO, 64000, 8192, false, {T::CODE, T::GENERAL, T::RESEARCH},
                    {"instruct", "coding", "large-context"}),
      builtin_model(n, "deepseek-reasoner", "DeepSeek Reasoner", M::ULTRA, 64000, 8192, false,
                    {T::REASONING, T::MATH, T::CODE}, {"reasoning", "r1", "instruct"}),
  };
  p.default_api_base = provider_entry(p.traits.name).default_api_base;
  p.path = "/chat/completions";
  p.label = "DeepSeek";
  p.quota_label = "DeepSeek";
  // Matched against the whole model id, so deepseek-chat gets no thinking field. If the id in the
  // table above changes, this entry must change with it.
  p.thinking_models = {"deepseek-reasoner"};
  return p;
}

ChatCompletionsProfile openrouter_profile() {
  ChatCompletionsProfile p;
  p.traits = traits_of("openrouter");
  const std::string n = "openrouter";
  p.models = {
      builtin_model(n, "deepseek/deepseek-r1:free", "DeepSeek R1 Free", M::ULTRA, 64000, 8192, false,
                    {T::REASONING, T::MATH, T::CODE}, {"reasoning", "r1", "free"}),
      builtin_model(n, "meta-llama/llama-3.3-70b-instruct:free", "LLaMA 3.3 70B Free", M::ULTRA, 131072, 8192, false,
                    {T::GENERAL, T::CODE, T::RESEARCH}, {"instruct", "free", "large-context"}),
      builtin_model(n, "qwen/qwen-2.5-72b-instruct:free", "Qwen 2.5 72B Free", M::ULTRA, 32768, 8192, false,
                    {T::CODE, T::GENERAL}, {"coding", "instruct", "free"}),
  };
  p.default_api_base = provider_entry(p.traits.name).default_api_base;
  p.path = "/api/v1/chat/completions";
  p.label = "OpenRouter";
  p.quota_label = "OpenRouter";
  p.fixed_headers = {{"X-Title", "KELVANE"}};
  // The empty list means no extra variables are tried for site_url. Because a fallback is given,
  // the constructor always ends up with a value, so this header goes out with each request.
  p.header_settings = {{"HTTP-Referer", "site_url", {}, std::string(kDefaultSiteUrl)}};
  return p;
}

ChatCompletionsProfile mistral_profile() {
  ChatCompletionsProfile p;
  p.traits = traits_of("mistral");
  const std::string n = "mistral";
  p.models = {
      builtin_model(n, "mistral-small-latest", "Mistral Small Latest", M::PRO, 131072, 8192, false,
                    {T::GENERAL, T::RESEARCH}, {"instruct", "large-context"}),
      builtin_model(n, "mistral-medium-latest", "Mistral Medium Latest", M::ULTRA, 131072, 8192, false,
                    {T::RESEARCH, T::CREATIVE, T::GENERAL}, {"instruct", "large-context", "creative"}),
      builtin_model(n, "codestral-latest", "Codestral Latest", M::ULTRA, 262144, 8192, false, {T::CODE, T::REASONING},
                    {"coding", "large-context", "instruct"}),
  };
  p.default_api_base = provider_entry(p.traits.name).default_api_base;
  p.path = "/v1/chat/completions";
  p.label = "Mistral";
  p.quota_label = "Mistral";
  // Makes request_body lower an excessive max_tokens to the model's own limit instead of passing
  // it on as given.
  p.cap_max_tokens = true;
  return p;
}

ChatCompletionsProfile together_profile() {
  ChatCompletionsProfile p;
  p.traits = traits_of("together");
  const std::string n = "together";
  p.models = {
      builtin_model(n, "openai/gpt-oss-20b", "Together GPT-OSS 20B", M::PRO, 128000, 8192, false, {T::FAST, T::GENERAL},
                    {"fast", "open-model"}),
      builtin_model(n, "Qwen/Qwen2.5-7B-Instruct-Turbo", "Together Qwen 2.5 7B Instruct Turbo", M::BASE, 131072, 8192,
                    false, {T::FAST, T::GENERAL, T::CODE}, {"fast", "coding", "instruct"}),
      builtin_model(n, "meta-llama/Meta-Llama-3.1-8B-Instruct-Turbo", "Together Llama 3.1 8B Instruct Turbo", M::BASE,
                    131072, 8192, false, {T::GENERAL, T::FAST}, {"fast", "instruct", "multilingual"}),
      builtin_model(n, "deepseek-ai/DeepSeek-R1-Distill-Llama-70B", "Together DeepSeek R1 Distill Llama 70B", M::ULTRA,
                    131072, 8192, false, {T::REASONING, T::MATH, T::CODE}, {"reasoning", "r1", "coding"}),
  };
  p.default_api_base = provider_entry(p.traits.name).default_api_base;
  p.path = "/v1/chat/completions";
  p.label = "Together";
  p.quota_label = "Together";
  p.cap_max_tokens = true;
  return p;
}

ChatCompletionsProfile nvidia_profile() {
  ChatCompletionsProfile p;
  p.traits = traits_of("nvidia");
  const std::string n = "nvidia";
  p.models = {
      builtin_model(n, "qwen/qwen3-coder-480b-a35b-instruct", "NVIDIA NIM Qwen3 Coder 480B A35B", M::ULTRA, 262144,
                    8192, false, {T::CODE, T::REASONING, T::RESEARCH}, {"coding", "reasoning", "large-context"}),
      builtin_model(n, "deepseek-ai/deepseek-v3.2", "NVIDIA NIM DeepSeek V3.2", M::ULTRA, 128000, 8192, false,
                    {T::REASONING, T::GENERAL, T::RESEARCH}, {"reasoning", "large-context", "instruct"}),
      builtin_model(n, "meta/llama-3.1-405b-instruct", "NVIDIA NIM Llama 3.1 405B Instruct", M::ULTRA, 128000, 8192,
                    false, {T::GENERAL, T::RESEARCH, T::CREATIVE}, {"large-context", "instruct", "multilingual"}),
      builtin_model(n, "openai/gpt-oss-120b", "NVIDIA NIM GPT-OSS 120B", M::ULTRA, 128000, 8192, false,
                    {T::CODE, T::GENERAL, T::FAST}, {"coding", "open-model", "instruct"}),
  };
  p.default_api_base = provider_entry(p.traits.name).default_api_base;
  p.path = "/v1/chat/completions";
  p.label = "NVIDIA NIM";
  p.quota_label = "NVIDIA NIM";
  // The table mixes models from several vendors, but the cap is worked out for each call from the
  // ModelSpec passed in, so rows with different output limits can share this one flag.
  p.cap_max_tokens = true;
  return p;
}

ChatCompletionsProfile openai_profile() {
  ChatCompletionsProfile p;
  p.traits = traits_of("openai");
  const std::string n = "openai";
  p.models = {
      builtin_model(n, "gpt-5.4-mini", "GPT-5.4 Mini", M::ULTRA, 200000, 16384, false, {T::CODE, T::FAST, T::GENERAL},
                    {"coding", "reasoning", "multilingual"}),
      builtin_model(n, "gpt-5.4", "GPT-5.4", M::ULTRA, 400000, 16384, false, {T::CODE, T::REASONING, T::RESEARCH},
                    {"reasoning", "coding", "large-context"}),
      builtin_model(n, "gpt-4o", "GPT-4o", M::PRO, 128000, 16384, true, {T::RESEARCH, T::CREATIVE, T::GENERAL},
                    {"vision", "multilingual", "large-context"}),
  };
  p.default_api_base = provider_entry(p.traits.name).default_api_base;
  p.path = "/v1/chat/completions";
  p.label = "OpenAI";
  p.quota_label = "OpenAI";
  p.cap_max_tokens = true;
  // The rule looks at the first letter of the id only. gpt-4o merely ends in "o", so it still gets
  // max_tokens and temperature.
  p.o_series_rules = true;
  // Neither entry has a fallback, so a header whose value is not found is left out altogether. The
  // organization can come from either of two extra variables, the project from one.
  p.header_settings = {
      {"OpenAI-Organization", "organization", {"OPENAI_ORGANIZATION", "OPENAI_ORG_ID"}, std::nullopt},
      {"OpenAI-Project", "project", {"OPENAI_PROJECT"}, std::nullopt},
  };
  return p;
}

}  // namespace

ChatCompletionsProvider::ChatCompletionsProvider(ChatCompletionsProfile profile, std::optional<std::string> api_key,
                                                 ProviderConfig config, bool allow_host_fallback)
    : BaseProvider(profile.traits, profile.models, std::move(api_key), std::move(config), allow_host_fallback),
      profile_(std::move(profile)) {
  for (const auto& setting : profile_.header_settings) {
    // A configured value wins over the profile's fallback, and with neither the header is dropped.
    // Both cases are settled here, so send only has to copy the finished list.
    auto value = optional_value(setting.value_name, setting.extra_variables);
    if (!value) value = setting.fallback;
    if (value) setting_headers_.emplace_back(setting.header, *value);
  }
  // Resolved once, so a later change to the configuration or environment does not reach an object
  // that already exists.
  api_base_ = api_base(profile_.default_api_base);
}

bool ChatCompletionsProvider::is_available() const { return has_api_key(); }

HttpHeaders ChatCompletionsProvider::auth_headers() const {
  // A missing key does not throw here: the header then holds just the "Bearer " prefix.
  // is_available is the test for a usable key.
  return {{"Authorization", "Bearer " + api_key().value_or("")}};
}

// Without a key the list still has one entry, an empty string.
std::vector<std::string> ChatCompletionsProvider::secrets() const { return {api_key().value_or("")}; }

Json ChatCompletionsProvider::request_body(const ModelSpec& model, const std::vector<Message>& messages, int max_tokens,
                                           double temperature) const {
  Json wire_messages = Json::array();
  for (const auto& m : messages) wire_messages.push_back(m.to_json());
  // With a model limit of 8192, a request for 20000 is sent as 8192 and one for 1000 stays 1000.
  // Where the profile does not cap, as with Groq, 20000 goes out unchanged.
  const int sent_max = profile_.cap_max_tokens ? std::min(max_tokens, model.max_output_tokens) : max_tokens;
  Json body{{"model", model.id}, {"messages", std::move(wire_messages)}};
  // OpenAI's o-series models take max_completion_tokens in place of max_tokens, and the caller's
  // temperature is silently dropped for them. The profile flag matters as much as the prefix:
  // Together's openai/gpt-oss-20b also begins with "o" but must keep the ordinary fields, and does
  // because its profile leaves the flag off.
  if (profile_.o_series_rules && model.id.starts_with("o")) {
    body["max_completion_tokens"] = sent_max;
  } else {
    body["max_tokens"] = sent_max;
    body["temperature"] = temperature;
  }
  const auto& thinking = profile_.thinking_models;
  // An exact id match is required; for other models the key is absent from the body rather than
  // sent as disabled.
  if (std::find(thinking.begin(), thinking.end(), model.id) != thinking.end()) {
    body["thinking"] = Json{{"type", "enabled"}};
  }
  return body;
}

KelvaneResponse ChatCompletionsProvider::send(const ModelSpec& model, const std::vector<Message>& messages,
                                              int max_tokens, double temperature, std::chrono::milliseconds timeout,
                                              const std::atomic<bool>* cancel) const {
  wire::Exchange exchange;
  // endpoint_path and auth_headers are virtual and an override may throw. Both run before
  // wire::perform, so missing credentials end the call before anything is sent.
  exchange.url = api_base_ + endpoint_path();
  exchange.headers = auth_headers();
  exchange.headers.emplace_back("Content-Type", "application/json");
  // Headers are appended, not merged by name. A name used both here and in the resolved settings
  // would therefore appear twice in the exchange.
  for (const auto& h : profile_.fixed_headers) exchange.headers.push_back(h);
  for (const auto& h : setting_headers_) exchange.headers.push_back(h);
  exchange.body = request_body(model, messages, max_tokens, temperature);
  exchange.timeout = timeout;
  exchange.cancel = cancel;
  exchange.provider_label = profile_.label;
  exchange.status_error_label = profile_.label + " API error";
  exchange.quota_message = "quota_exceeded: " + profile_.quota_label + " rate limit hit";
  exchange.secrets = secrets();

  const wire::Reply reply = wire::perform(exchange);
  const wire::ReplyReader read(profile_.label);
  // Walks from the root to the first entry of choices and on to its message. Further choices are
  // not looked at.
  const Json& root = read.object(reply.json, "the reply");
  const Json& choice = read.first_element(root, "choices");
  const Json& message = read.object_member(choice, "message");

  KelvaneResponse response;
  response.content = read.text(message, "content", profile_.content_required);
  // This is the id that was asked for, not one reported in the reply.
  response.model_id = model.id;
  response.provider = name();
  response.latency_ms = reply.latency_ms;
  // Usage is optional: without it the token fields keep the defaults of KelvaneResponse and the
  // call still succeeds.
  if (auto usage = root.find("usage"); usage != root.end()) {
    response.input_tokens = wire::token_count(*usage, "prompt_tokens");
    response.output_tokens = wire::token_count(*usage, "completion_tokens");
  }
  // The reason sits beside the message in the choice, not inside it, and "stop" is the value to
  // fall back on.
  response.finish_reason = read.text_or(choice, "finish_reason", "stop");
  return response;
}

// Defines the constructor that the header's macro declares, so the two parameter lists must stay
// the same. profile_fn is called during base initialisation, which gives each object a freshly
// built profile of its own.
#define KELVANE_DEFINE_MEMBER(Type, profile_fn)                                                   \
  Type::Type(std::optional<std::string> api_key, ProviderConfig config, bool allow_host_fallback) \
      : ChatCompletionsProvider(profile_fn(), std::move(api_key), std::move(config), allow_host_fallback) {}

// Pairs each class with its profile. The profile functions share one signature, so a wrong pairing
// would still compile. A new member needs a profile function, a line here and a line in the
// header's list.
KELVANE_DEFINE_MEMBER(GroqProvider, groq_profile)
KELVANE_DEFINE_MEMBER(DeepSeekProvider, deepseek_profile)
KELVANE_DEFINE_MEMBER(OpenRouterProvider, openrouter_profile)
KELVANE_DEFINE_MEMBER(MistralProvider, mistral_profile)
KELVANE_DEFINE_MEMBER(TogetherProvider, together_profile)
KELVANE_DEFINE_MEMBER(NvidiaProvider, nvidia_profile)
KELVANE_DEFINE_MEMBER(OpenAIProvider, openai_profile)

#undef KELVANE_DEFINE_MEMBER

}  // namespace kelvane::models::providers
