// The local Ollama server adapter. It has no key and is always available;
// its host is http://127.0.0.1:11434 unless `api_base` (or OLLAMA_HOST, the
// variable Ollama's own tools read) names another.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "models/providers/base_provider.h"

namespace kelvane::models::providers {

// Shown as the second line of the not-running message.
inline constexpr const char* kOllamaDownloadUrl = "https://ollama.com/download";

class OllamaProvider final : public BaseProvider {
 public:
  // The key argument and every key source are ignored: Ollama has no key.
  explicit OllamaProvider(std::optional<std::string> api_key = std::nullopt, ProviderConfig config = {},
                          bool allow_host_fallback = true);

  // The discovered models once discover_local_models has run, else the
  // built-in list.
  std::vector<ModelSpec> models() const override;

  // Asks the server for its installed models (GET /api/tags, 3 s) and
  // remembers them as this adapter's models; gives the built-in models when
  // the server is unreachable, slow, answers a status other than 200 or an
  // unreadable list. Never throws for the server's sake.
  std::vector<ModelSpec> discover_local_models();

  // The installed models as the server lists them within `timeout`, or
  // nothing when it does not answer in time, answers a status other than
  // 200 or an unreadable list. Remembers nothing; never throws.
  std::optional<std::vector<ModelSpec>> installed_models(std::chrono::milliseconds timeout) const;

  // The spec made from one installed model's name and size in bytes.
  static ModelSpec spec_from_local_model(const std::string& name, double size_bytes);

  // The host the adapter talks to ("http://127.0.0.1:11434").
  const std::string& host() const { return api_base_; }

 protected:
  KelvaneResponse send(const ModelSpec& model, const std::vector<Message>& messages, int max_tokens, double temperature,
                       std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) const override;
  std::chrono::milliseconds default_timeout() const override { return std::chrono::seconds(120); }

 private:
  std::string api_base_;  // constant after construction

  mutable Mutex discovered_mutex_;
  std::optional<std::vector<ModelSpec>> discovered_ GUARDED_BY(discovered_mutex_);
};

}  // namespace kelvane::models::providers
