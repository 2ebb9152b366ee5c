// The fixed, ordered registry of the eleven provider adapters. The order is
// behaviour: the session registers providers in it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/providers/base_provider.h"

namespace kelvane::models::providers {

// Builds one adapter from (key, configuration, host-fallback flag); may throw
// Error when a key or sidecar file cannot be read.
using ProviderFactory = std::function<std::unique_ptr<BaseProvider>(std::optional<std::string> api_key,
                                                                    ProviderConfig config, bool allow_host_fallback)>;

struct ProviderClass {
  std::string name;       // registry name ("ollama")
  std::string type_name;  // adapter type ("OllamaProvider")
  ProviderFactory create;
};

// The adapters in registry order: ollama, groq, gemini, deepseek, openrouter,
// mistral, together, nvidia, cloudflare, anthropic, openai.
std::vector<ProviderClass> iter_provider_classes();

// The eleven names in registry order.
std::vector<std::string> supported_provider_names();

// Builds the named adapter; throws NotFound for an unknown name.
std::unique_ptr<BaseProvider> make_provider(const std::string& name, std::optional<std::string> api_key = {},
                                            ProviderConfig config = {}, bool allow_host_fallback = true);

}  // namespace kelvane::models::providers
