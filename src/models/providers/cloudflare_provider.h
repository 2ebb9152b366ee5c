// Cloudflare Workers AI: a chat-completions member whose path carries the
// account id and whose credentials are an API token, or a global key with
// the account's e-mail.
#pragma once

#include <optional>
#include <string>

#include "models/providers/chat_completions_provider.h"

namespace kelvane::models::providers {

class CloudflareProvider final : public ChatCompletionsProvider {
 public:
  // Resolves account_id, global_key and email after the contract's key
  // (configuration, then CLOUDFLARE_ACCOUNT_ID/CF_ACCOUNT_ID,
  // CLOUDFLARE_GLOBAL_API_KEY/CLOUDFLARE_API_KEY, CLOUDFLARE_EMAIL/CF_EMAIL
  // after the standard variables, then sidecar files).
  explicit CloudflareProvider(std::optional<std::string> api_key = std::nullopt, ProviderConfig config = {},
                              bool allow_host_fallback = true);

  // An account id, and either a token or both a global key and an e-mail.
  bool is_available() const override;

 protected:
  // Throws Error "Cloudflare account ID is missing" without an account id.
  std::string endpoint_path() const override;
  // Bearer token, else X-Auth-Key + X-Auth-Email; throws Error
  // "Cloudflare credentials are missing" when neither is complete.
  HttpHeaders auth_headers() const override;
  std::vector<std::string> secrets() const override;

 private:
  // Constant after construction.
  std::optional<std::string> account_id_;
  std::optional<std::string> global_key_;
  std::optional<std::string> email_;
};

}  // namespace kelvane::models::providers
