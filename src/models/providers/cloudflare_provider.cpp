/*
 * Fits the shared chat-completions path to Cloudflare Workers AI, where the account id is part of
 * the URL and two kinds of credentials are accepted. The constructor looks up the extra values
 * once, and the overrides supply them whenever the base class's send builds an exchange.
 * is_available tests the same conditions without throwing, so when it returns true neither the
 * path nor the header override throws its missing-value error.
 */
#include "models/providers/cloudflare_provider.h"

#include "common/errors.h"
#include "models/providers/provider_table.h"

namespace kelvane::models::providers {
namespace {

using T = TaskType;
using M = ModelTier;

ChatCompletionsProfile cloudflare_profile() {
  ChatCompletionsProfile p;
  p.traits = traits_of("cloudflare");
  const std::string n = "cloudflare";
  p.models = {
      builtin_model(n, "@cf/meta/llama-3.1-8b-instruct", "Workers AI Llama 3.1 8B Instruct", M::BASE, 7968, 4096, false,
                    {T::GENERAL, T::FAST}, {"edge", "fast", "instruct"}),
      builtin_model(n, "@cf/zai-org/glm-4.7-flash", "Workers AI GLM 4.7 Flash", M::PRO, 131072, 8192, false,
                    {T::RESEARCH, T::GENERAL, T::CREATIVE}, {"large-context", "edge", "multilingual"}),
      builtin_model(n, "@cf/openai/gpt-oss-120b", "Workers AI GPT-OSS 120B", M::ULTRA, 131072, 8192, false,
                    {T::CODE, T::REASONING, T::GENERAL}, {"reasoning", "coding", "edge"}),
  };
  p.default_api_base = provider_entry("cloudflare").default_api_base;
  // The "{account_id}" marker must stay in this path. endpoint_path searches for it, and
  // std::string::replace throws std::out_of_range if it is not there.
  p.path = "/client/v4/accounts/{account_id}/ai/v1/chat/completions";
  p.label = "Cloudflare";
  p.quota_label = "Cloudflare Workers AI";
  p.cap_max_tokens = true;
  return p;
}

// An empty value counts as missing, just like an unset one.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

// The base is built first, which the member initialisers rely on: optional_value is one of its
// methods.
CloudflareProvider::CloudflareProvider(std::optional<std::string> api_key, ProviderConfig config,
                                       bool allow_host_fallback)
    : ChatCompletionsProvider(cloudflare_profile(), std::move(api_key), std::move(config), allow_host_fallback),
      account_id_(optional_value("account_id", {"CLOUDFLARE_ACCOUNT_ID", "CF_ACCOUNT_ID"})),
      global_key_(optional_value("global_key", {"CLOUDFLARE_GLOBAL_API_KEY", "CLOUDFLARE_API_KEY"})),
      email_(optional_value("email", {"CLOUDFLARE_EMAIL", "CF_EMAIL"})) {}

bool CloudflareProvider::is_available() const {
  return present(account_id_) && (has_api_key() || (present(global_key_) && present(email_)));
}

std::string CloudflareProvider::endpoint_path() const {
  if (!present(account_id_)) throw Error("Cloudflare account ID is missing");
  std::string path = profile().path;
  const std::string marker = "{account_id}";
  path.replace(path.find(marker), marker.size(), *account_id_);
  return path;
}

HttpHeaders CloudflareProvider::auth_headers() const {
  // The token wins when both kinds are configured. A global key without an e-mail, or the reverse,
  // does not count and falls through to the error.
  if (has_api_key()) return {{"Authorization", "Bearer " + *api_key()}};
  if (present(global_key_) && present(email_)) return {{"X-Auth-Key", *global_key_}, {"X-Auth-Email", *email_}};
  throw Error("Cloudflare credentials are missing");
}

std::vector<std::string> CloudflareProvider::secrets() const {
  return {api_key().value_or(""), global_key_.value_or("")};
}

}  // namespace kelvane::models::providers
