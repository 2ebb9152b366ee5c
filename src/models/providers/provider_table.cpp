/*
 * Holds the provider rows as data and answers lookups over them. The rows are built on the first
 * call of provider_table and shared by reference from then on; provider_entry scans them for an
 * exact name. Key variable names are derived from a row's name and aliases when asked for, and the
 * JSON form of a row is made from the same data.
 */
#include "models/providers/provider_table.h"

#include <algorithm>

#include "common/errors.h"
#include "common/text.h"

namespace kelvane::models::providers {
namespace {

// The two common fields come first, then the extras in the order given: openai gets api_key,
// api_base, organization, project.
std::vector<std::string> fields(std::initializer_list<const char*> extra) {
  std::vector<std::string> out{"api_key", "api_base"};
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Both monthly figures stay 0, which means no limit, as does a 0 passed in: openrouter's
// daily(200000, 0) limits tokens but not requests.
FreeTier daily(long long tokens, long long requests) { return FreeTier{tokens, 0, requests, 0, "daily_utc_midnight"}; }

// Each row fills ProviderEntry by position, so its values must follow the order in which the
// struct declares its fields. An all-zero FreeTier is a tier without limits, whereas std::nullopt
// means no free tier, and free_tier_limits skips such a row.
std::vector<ProviderEntry> build_table() {
  using T = TaskType;
  return {
      {"ollama",
       "OllamaProvider",
       false,
       {},
       fields({}),
       "http://127.0.0.1:11434",
       FreeTier{0, 0, 0, 0, "never"},
       {},
       "/api/tags"},
      {"groq",
       "GroqProvider",
       true,
       {"GROQ_API_KEY"},
       fields({}),
       "https://api.groq.com",
       daily(500000, 14400),
       {T::CODE, T::MATH, T::FAST, T::REASONING},
       "/openai/v1/models"},
      {"gemini",
       "GeminiProvider",
       true,
       {"GEMINI_API_KEY", "GOOGLE_API_KEY"},
       fields({}),
       "https://generativelanguage.googleapis.com",
       daily(1000000, 1500),
       {T::MATH, T::RESEARCH, T::CREATIVE, T::REASONING},
       ""},
      {"deepseek",
       "DeepSeekProvider",
       true,
       {"DEEPSEEK_API_KEY"},
       fields({}),
       "https://api.deepseek.com",
       daily(500000, 50),
       {T::CODE, T::MATH, T::FAST, T::REASONING},
       ""},
      {"openrouter",
       "OpenRouterProvider",
       true,
       {"OPENROUTER_API_KEY"},
       fields({}),
       "https://openrouter.ai",
       daily(200000, 0),
       {T::RESEARCH},
       "/api/v1/models"},
      {"mistral",
       "MistralProvider",
       true,
       {"MISTRAL_API_KEY"},
       fields({}),
       "https://api.mistral.ai",
       FreeTier{0, 1000000, 0, 10000, "monthly"},
       {T::CODE, T::CREATIVE},
       ""},
      {"together",
       "TogetherProvider",
       true,
       {"TOGETHER_API_KEY"},
       fields({}),
       "https://api.together.xyz",
       FreeTier{0, 0, 0, 0, "one_time"},
       {T::CODE, T::RESEARCH, T::CREATIVE, T::FAST},
       ""},
      {"nvidia",
       "NvidiaProvider",
       true,
       {"NVIDIA_API_KEY", "NGC_API_KEY"},
       fields({}),
       "https://integrate.api.nvidia.com",
       FreeTier{0, 0, 0, 0, "one_time"},
       {},
       ""},
      {"cloudflare",
       "CloudflareProvider",
       true,
       {"CLOUDFLARE_API_TOKEN", "CLOUDFLARE_API_KEY"},
       fields({"account_id", "global_key", "email"}),
       "https://api.cloudflare.com",
       std::nullopt,
       {},
       ""},
      {"anthropic",
       "AnthropicProvider",
       true,
       {"ANTHROPIC_API_KEY"},
       fields({}),
       "https://api.anthropic.com",
       std::nullopt,
       {},
       ""},
      {"openai",
       "OpenAIProvider",
       true,
       {"OPENAI_API_KEY"},
       fields({"organization", "project"}),
       "https://api.openai.com",
       std::nullopt,
       {},
       ""},
  };
}

}  // namespace

// For gemini this gives KELVANE_GEMINI_KEY, GEMINI_API_KEY, GEMINI_KEY, GOOGLE_API_KEY: its first
// alias equals a derived name and is dropped.
std::vector<std::string> standard_key_variables(std::string_view name, const std::vector<std::string>& aliases) {
  std::string upper(name);
  // Changes ASCII a to z only, so the result does not depend on the locale.
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  std::vector<std::string> out{"KELVANE_" + upper + "_KEY", upper + "_API_KEY", upper + "_KEY"};
  for (const auto& alias : aliases) {
    if (std::find(out.begin(), out.end(), alias) == out.end()) out.push_back(alias);
  }
  return out;
}

std::vector<std::string> ProviderEntry::key_variables() const {
  return has_key ? standard_key_variables(name, key_aliases) : std::vector<std::string>{};
}

Json ProviderEntry::to_json() const {
  // Stays null for a provider without a free tier, so a reader can tell that from a tier whose
  // figures are 0.
  Json tier = nullptr;
  if (free_tier) {
    tier = Json{{"tokens_per_day", free_tier->tokens_per_day},
                {"tokens_per_month", free_tier->tokens_per_month},
                {"requests_per_day", free_tier->requests_per_day},
                {"requests_per_month", free_tier->requests_per_month},
                {"resets", free_tier->resets}};
  }
  return Json{{"name", name},
              {"has_key", has_key},
              {"key_variables", key_variables()},
              {"key_fields", key_fields},
              {"default_api_base", default_api_base},
              {"free_tier", std::move(tier)}};
}

const std::vector<ProviderEntry>& provider_table() {
  // C++ initialises a local static once even when threads race here, and references to the rows
  // stay valid because the vector is const.
  static const std::vector<ProviderEntry> table = build_table();
  return table;
}

const ProviderEntry& provider_entry(std::string_view name) {
  for (const auto& entry : provider_table()) {
    if (entry.name == name) return entry;
  }
  throw NotFound("Unknown provider '" + std::string(name) + "'.");
}

}  // namespace kelvane::models::providers
