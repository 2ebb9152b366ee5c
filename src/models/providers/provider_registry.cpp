/*
 * Maps provider names to factories that build the matching adapter. Each table row pairs a name
 * with a callable that constructs one concrete type and returns it as a BaseProvider, so
 * make_provider needs no branch per adapter. Listing the rows constructs no adapter; that happens
 * when `create` is called.
 */
#include "models/providers/provider_registry.h"

#include "common/errors.h"
#include "models/providers/anthropic_provider.h"
#include "models/providers/chat_completions_provider.h"
#include "models/providers/cloudflare_provider.h"
#include "models/providers/gemini_provider.h"
#include "models/providers/ollama_provider.h"

namespace kelvane::models::providers {
namespace {

// The lambda captures nothing; the adapter type is fixed by the template argument, so `name` and
// `type_name` must be kept in step with it by hand.
template <typename Adapter>
ProviderClass entry(const char* name, const char* type_name) {
  return ProviderClass{
      name, type_name, [](std::optional<std::string> key, ProviderConfig config, bool fallback) {
        return std::unique_ptr<BaseProvider>(std::make_unique<Adapter>(std::move(key), std::move(config), fallback));
      }};
}

}  // namespace

std::vector<ProviderClass> iter_provider_classes() {
  return {
      entry<OllamaProvider>("ollama", "OllamaProvider"),
      entry<GroqProvider>("groq", "GroqProvider"),
      entry<GeminiProvider>("gemini", "GeminiProvider"),
      entry<DeepSeekProvider>("deepseek", "DeepSeekProvider"),
      entry<OpenRouterProvider>("openrouter", "OpenRouterProvider"),
      entry<MistralProvider>("mistral", "MistralProvider"),
      entry<TogetherProvider>("together", "TogetherProvider"),
      entry<NvidiaProvider>("nvidia", "NvidiaProvider"),
      entry<CloudflareProvider>("cloudflare", "CloudflareProvider"),
      entry<AnthropicProvider>("anthropic", "AnthropicProvider"),
      entry<OpenAIProvider>("openai", "OpenAIProvider"),
  };
}

// Written out separately from iter_provider_classes(), so an adapter added, removed or moved there
// needs the same change here.
std::vector<std::string> supported_provider_names() {
  return {"ollama",   "groq",   "gemini",     "deepseek",  "openrouter", "mistral",
          "together", "nvidia", "cloudflare", "anthropic", "openai"};
}

// The name must match exactly, including case: "groq" is found, "Groq" throws NotFound.
std::unique_ptr<BaseProvider> make_provider(const std::string& name, std::optional<std::string> api_key,
                                            ProviderConfig config, bool allow_host_fallback) {
  for (const auto& cls : iter_provider_classes()) {
    if (cls.name == name) return cls.create(std::move(api_key), std::move(config), allow_host_fallback);
  }
  throw NotFound("Unknown provider '" + name + "'.");
}

}  // namespace kelvane::models::providers
