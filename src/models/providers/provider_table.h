// The one table of the eleven providers, in registry order: names, the
// key variables and fields of a key set, the public host, the free-tier
// figures, the task types the router favours each for, and the path of a
// public model list the discovery engine reads. The adapters, the
// registry, the quota guardian, the router's affinity rows, discovery, the
// account portal's key fields and the desktop page all read it.
//
// Thread-safety: the table is built once, on first use, and never changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/model_records.h"

namespace kelvane::models::providers {

// A provider's built-in free-tier allowance; 0 means no limit.
struct FreeTier {
  long long tokens_per_day = 0;
  long long tokens_per_month = 0;
  long long requests_per_day = 0;
  long long requests_per_month = 0;
  std::string resets = "daily_utc_midnight";  // "daily_utc_midnight", "monthly", "one_time" or "never"
};

struct ProviderEntry {
  std::string name;       // registry name, lower case ("groq")
  std::string type_name;  // adapter type ("GroqProvider")
  bool has_key = true;    // false: no key at all (Ollama)
  // Key variables tried after KELVANE_<NAME>_KEY, <NAME>_API_KEY and <NAME>_KEY.
  std::vector<std::string> key_aliases;
  // Fields a user's key set may hold (api_key and api_base for every one).
  std::vector<std::string> key_fields;
  std::string default_api_base;         // the public host
  std::optional<FreeTier> free_tier;    // nothing: no free tier (bring your own key)
  std::vector<TaskType> preferred_for;  // task types whose routing favours this provider
  std::string discovery_path;           // path of the model list discovery reads, "" when none

  // KELVANE_<NAME>_KEY, <NAME>_API_KEY, <NAME>_KEY, then the aliases
  // (nothing for a provider without a key).
  std::vector<std::string> key_variables() const;
  // {name, has_key, key_variables, key_fields, default_api_base, free_tier
  // (null or its figures)}: the page's provider list.
  Json to_json() const;
};

// KELVANE_<NAME>_KEY, <NAME>_API_KEY, <NAME>_KEY, then `aliases` not
// already named: the variables a provider's key is looked up in.
std::vector<std::string> standard_key_variables(std::string_view name, const std::vector<std::string>& aliases);

// Every provider, registry order: ollama, groq, gemini, deepseek,
// openrouter, mistral, together, nvidia, cloudflare, anthropic, openai.
const std::vector<ProviderEntry>& provider_table();

// The row of `name`; throws NotFound "Unknown provider 'NAME'." for another.
const ProviderEntry& provider_entry(std::string_view name);

}  // namespace kelvane::models::providers
