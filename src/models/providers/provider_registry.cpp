/*
 * Turns the rows of the provider table into factories and builds adapters from them. The table
 * supplies names and order, and a chain of name comparisons here supplies the adapter type, so the
 * two must agree. Listing the classes builds no adapter; one is constructed when its factory is
 * called with a key, a configuration and the fallback flag.
 */
#include "models/providers/provider_registry.h"

#include "common/errors.h"
#include "models/providers/anthropic_provider.h"
#include "models/providers/chat_completions_provider.h"
#include "models/providers/cloudflare_provider.h"
#include "models/providers/gemini_provider.h"
#include "models/providers/ollama_provider.h"
#include "models/providers/provider_table.h"

namespace kelvane::models::providers {
namespace {

template <typename Adapter>
ProviderFactory factory() {
  return [](std::optional<std::string> key, ProviderConfig config, bool fallback) {
    return std::unique_ptr<BaseProvider>(std::make_unique<Adapter>(std::move(key), std::move(config), fallback));
  };
}

// The adapter type of each row of the provider table.
ProviderFactory factory_for(const std::string& name) {
  if (name == "ollama") return factory<OllamaProvider>();
  if (name == "groq") return factory<GroqProvider>();
  if (name == "gemini") return factory<GeminiProvider>();
  if (name == "deepseek") return factory<DeepSeekProvider>();
  if (name == "openrouter") return factory<OpenRouterProvider>();
  if (name == "mistral") return factory<MistralProvider>();
  if (name == "together") return factory<TogetherProvider>();
  if (name == "nvidia") return factory<NvidiaProvider>();
  if (name == "cloudflare") return factory<CloudflareProvider>();
  if (name == "anthropic") return factory<AnthropicProvider>();
  if (name == "openai") return factory<OpenAIProvider>();
  // A table row without a branch above ends here, which makes iter_provider_classes, and so
  // make_provider for every name, throw. Add a row and its branch together.
  throw NotFound("Unknown provider '" + name + "'.");
}

}  // namespace

std::vector<ProviderClass> iter_provider_classes() {
  std::vector<ProviderClass> classes;
  for (const ProviderEntry& entry : provider_table()) {
    classes.push_back(ProviderClass{entry.name, entry.type_name, factory_for(entry.name)});
  }
  return classes;
}

// Reads the table alone, so it needs no factory for a name.
std::vector<std::string> supported_provider_names() {
  std::vector<std::string> names;
  for (const ProviderEntry& entry : provider_table()) names.push_back(entry.name);
  return names;
}

std::unique_ptr<BaseProvider> make_provider(const std::string& name, std::optional<std::string> api_key,
                                            ProviderConfig config, bool allow_host_fallback) {
  // The whole list is built first, but only the matching row's factory runs, so the key and
  // configuration are moved from at most once.
  for (const auto& cls : iter_provider_classes()) {
    if (cls.name == name) return cls.create(std::move(api_key), std::move(config), allow_host_fallback);
  }
  throw NotFound("Unknown provider '" + name + "'.");
}

}  // namespace kelvane::models::providers
