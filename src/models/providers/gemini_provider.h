// Google Gemini generateContent adapter. The key travels as the query
// parameter `key`, so the request address is never put in a message.
#pragma once

#include <optional>
#include <string>

#include "models/providers/base_provider.h"

namespace kelvane::models::providers {

class GeminiProvider final : public BaseProvider {
 public:
  explicit GeminiProvider(std::optional<std::string> api_key = std::nullopt, ProviderConfig config = {},
                          bool allow_host_fallback = true);

  // True when the provider has a non-empty API key.
  bool is_available() const override { return has_api_key(); }

  // The JSON body sent for one call: roles mapped to user/model, only the
  // last system message sent as `systemInstruction`.
  Json request_body(const std::vector<Message>& messages, int max_tokens, double temperature) const;

 protected:
  KelvaneResponse send(const ModelSpec& model, const std::vector<Message>& messages, int max_tokens, double temperature,
                       std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) const override;
  std::chrono::milliseconds default_timeout() const override { return std::chrono::seconds(60); }

 private:
  std::string api_base_;  // constant after construction
};

}  // namespace kelvane::models::providers
