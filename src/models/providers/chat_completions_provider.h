// The OpenAI-style chat-completions family: one implementation, with each
// member's differences (host, path, time-out, headers, body rules, message
// labels, model table) held as data in a ChatCompletionsProfile.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http_client.h"
#include "models/providers/base_provider.h"

namespace kelvane::models::providers {

// The product's public web address, sent as OpenRouter's HTTP-Referer unless
// the `site_url` value is set (configuration, KELVANE_OPENROUTER_SITE_URL,
// OPENROUTER_SITE_URL or the sidecar file openrouter.site_url).
inline constexpr const char* kDefaultSiteUrl = "https://kelvane.app";

// A header whose value comes from the optional-value lookup.
struct HeaderSetting {
  std::string header;                        // "OpenAI-Organization"
  std::string value_name;                    // "organization"
  std::vector<std::string> extra_variables;  // tried after KELVANE_<NAME>_<VALUE>, <NAME>_<VALUE>
  std::optional<std::string> fallback;       // sent when nothing is found; nothing: header left out
};

struct ChatCompletionsProfile {
  ProviderTraits traits;
  std::vector<ModelSpec> models;             // the built-in table, in order
  std::string default_api_base;              // public host, overridable through `api_base`
  std::string path;                          // endpoint path on the host
  std::chrono::seconds timeout{90};          // the whole exchange
  std::string label;                         // "Groq" in "Groq API error 500: …"
  std::string quota_label;                   // "Groq" in "quota_exceeded: Groq rate limit hit"
  bool cap_max_tokens = false;               // send min(max_tokens, the model's max output)
  bool content_required = false;             // a reply message without `content` is malformed
  std::vector<std::string> thinking_models;  // ids sent `thinking` = {"type": "enabled"}
  bool o_series_rules = false;               // ids beginning "o": max_completion_tokens, no temperature
  HttpHeaders fixed_headers;                 // sent as given
  std::vector<HeaderSetting> header_settings;
};

class ChatCompletionsProvider : public BaseProvider {
 public:
  // Resolves the contract's key, then the profile's header settings and the
  // API host. Throws Error when a key or sidecar file cannot be read.
  ChatCompletionsProvider(ChatCompletionsProfile profile, std::optional<std::string> api_key, ProviderConfig config,
                          bool allow_host_fallback);

  // True when the provider has a non-empty API key.
  bool is_available() const override;

  // The JSON body sent for one call (exposed for tests and diagnostics).
  Json request_body(const ModelSpec& model, const std::vector<Message>& messages, int max_tokens,
                    double temperature) const;

 protected:
  KelvaneResponse send(const ModelSpec& model, const std::vector<Message>& messages, int max_tokens, double temperature,
                       std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) const override;
  std::chrono::milliseconds default_timeout() const override { return profile_.timeout; }

  // The endpoint path; Cloudflare's carries the account id and may throw.
  virtual std::string endpoint_path() const { return profile_.path; }
  // The credential headers; Cloudflare's may throw. Default: Bearer key.
  virtual HttpHeaders auth_headers() const;
  // Values blanked out of reply excerpts.
  virtual std::vector<std::string> secrets() const;

  const ChatCompletionsProfile& profile() const { return profile_; }

 private:
  const ChatCompletionsProfile profile_;
  HttpHeaders setting_headers_;  // resolved header settings; constant after construction
  std::string api_base_;         // constant after construction
};

// Each member takes exactly the contract's three construction arguments.
#define KELVANE_CHAT_COMPLETIONS_MEMBER(Type)                                                    \
  class Type final : public ChatCompletionsProvider {                                            \
   public:                                                                                       \
    explicit Type(std::optional<std::string> api_key = std::nullopt, ProviderConfig config = {}, \
                  bool allow_host_fallback = true);                                              \
  };

KELVANE_CHAT_COMPLETIONS_MEMBER(GroqProvider)
KELVANE_CHAT_COMPLETIONS_MEMBER(DeepSeekProvider)
KELVANE_CHAT_COMPLETIONS_MEMBER(OpenRouterProvider)
KELVANE_CHAT_COMPLETIONS_MEMBER(MistralProvider)
KELVANE_CHAT_COMPLETIONS_MEMBER(TogetherProvider)
KELVANE_CHAT_COMPLETIONS_MEMBER(NvidiaProvider)
KELVANE_CHAT_COMPLETIONS_MEMBER(OpenAIProvider)

#undef KELVANE_CHAT_COMPLETIONS_MEMBER

}  // namespace kelvane::models::providers
