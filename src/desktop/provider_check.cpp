/*
 * Builds one adapter for the named provider, picks a model and reports the outcome in a single
 * JSON object. Ollama and the providers that need a key choose the model in different branches,
 * then share the last step, which sends the request only when `ask` is set. `ok` starts false and
 * turns true only at the two points of success, so an early return just fills in `error`.
 */
#include "desktop/provider_check.h"

#include <memory>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "models/providers/ollama_provider.h"
#include "models/providers/provider_registry.h"

namespace kelvane::desktop {
namespace {

using models::ModelSpec;
using models::providers::OllamaProvider;

// Long enough for a local server to answer its model list.
constexpr auto kOllamaListTimeout = std::chrono::seconds(3);
constexpr std::size_t kAnswerChars = 200;

}  // namespace

Json check_provider(const std::string& name, const models::providers::ProviderConfig& config, bool ask,
                    std::chrono::milliseconds time_limit) {
  Json reply{{"provider", name}, {"ok", false}};
  std::unique_ptr<models::providers::BaseProvider> provider;
  try {
    provider = models::providers::make_provider(name, std::nullopt, config, true);
  } catch (const NotFound&) {
    // Handlers are tried in order, so this one must stay ahead of Error: an unknown name leaves as
    // an exception, not as an `error` field.
    throw;
  } catch (const Error& e) {
    reply["error"] = e.what();
    return reply;
  }
  std::optional<ModelSpec> model;
  if (auto* ollama = dynamic_cast<OllamaProvider*>(provider.get())) {
    reply["host"] = ollama->host();
    const auto installed = ollama->installed_models(kOllamaListTimeout);
    // No value means the server did not answer; an empty list means it answered without models.
    // Each gets its own message.
    if (!installed) {
      reply["error"] = "Ollama is not answering at " + ollama->host() + ". Start it (ollama serve) or set its host.";
      return reply;
    }
    Json ids = Json::array();
    for (const ModelSpec& spec : *installed) ids.push_back(spec.id);
    // Filled in before the emptiness check, so a server without models still reports `models` as
    // [].
    reply["models"] = std::move(ids);
    if (installed->empty()) {
      reply["error"] = "Ollama at " + ollama->host() + " has no local models yet; pull one with `ollama pull MODEL`.";
      return reply;
    }
    model = installed->front();
  } else {
    // The null test comes first because the key is dereferenced next; a key made of blanks counts
    // as missing.
    if (!provider->api_key() || text::trim(*provider->api_key()).empty()) {
      reply["error"] = "No key for " + name + ": save one first.";
      return reply;
    }
    const std::vector<ModelSpec> models = provider->list_models();
    if (models.empty()) {
      reply["error"] = name + " has no model to ask.";
      return reply;
    }
    model = models.front();
  }
  reply["model"] = name + "/" + model->id;
  if (!ask) {
    reply["ok"] = true;
    return reply;
  }
  try {
    models::providers::CallControl control;
    control.time_limit = time_limit;
    const models::KelvaneResponse answer =
        provider->complete(*model, {models::Message{"user", kProviderTestPrompt}}, 16, 0.0, control);
    reply["ok"] = true;
    reply["answer"] = std::string(text::cut(answer.content, kAnswerChars));
    reply["latency_ms"] = answer.latency_ms;
  } catch (const Error& e) {
    // `model` was set before the request, so a failed answer still tells which model was asked.
    reply["error"] = e.what();
  }
  return reply;
}

}  // namespace kelvane::desktop
