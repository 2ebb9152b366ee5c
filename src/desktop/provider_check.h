// "Test" of one provider from the desktop page: one tiny request to the
// provider as a mission would reach it (the user's saved fields, then this
// machine's own keys and hosts), answered with what came back or why
// nothing did. For Ollama the local server's installed models are listed
// first, and the first one is asked.
//
// Thread-safety: stateless; each call builds its own adapter.
#pragma once

#include <chrono>
#include <string>

#include "common/json.h"
#include "models/providers/base_provider.h"

namespace kelvane::desktop {

// The prompt sent; short, so the test spends next to nothing of a quota.
inline constexpr const char* kProviderTestPrompt = "Reply with the single word OK.";

// {provider, ok, host (Ollama), models (Ollama's installed ids), model
// ("provider/id" asked), answer (first 200 characters) or error}. Without
// `ask` nothing is sent to a model: the answer is only whether the provider
// has a key (Ollama: whether it answers, and its models). Throws NotFound
// for an unknown provider name; every failure of the provider itself is an
// answer with `ok` false.
Json check_provider(const std::string& name, const models::providers::ProviderConfig& config, bool ask = true,
                    std::chrono::milliseconds time_limit = std::chrono::seconds(20));

}  // namespace kelvane::desktop
