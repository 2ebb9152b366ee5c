// Anthropic Messages API adapter.
#pragma once

#include <optional>
#include <string>

#include "models/providers/base_provider.h"

namespace kelvane::models::providers {

class AnthropicProvider final : public BaseProvider {
 public:
  explicit AnthropicProvider(std::optional<std::string> api_key = std::nullopt, ProviderConfig config = {},
                             bool allow_host_fallback = true);

  // True when the provider has a non-empty API key.
  bool is_available() const override { return has_api_key(); }

  // The JSON body sent for one call: system messages gathered into
  // `system` (joined by a blank line), other roles mapped to user/assistant.
  Json request_body(const ModelSpec& model, const std::vector<Message>& messages, int max_tokens,
                    double temperature) const;

 protected:
  KelvaneResponse send(const ModelSpec& model, const std::vector<Message>& messages, int max_tokens, double temperature,
                       std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) const override;
  std::chrono::milliseconds default_timeout() const override { return std::chrono::seconds(90); }

 private:
  std::string api_base_;  // constant after construction
};

}  // namespace kelvane::models::providers
