/*
 * Talks to an Ollama server: it completes the configured address, lists the installed models and
 * sends chat calls without streaming. The address is fixed at construction and used by both
 * discovery and send. A successful discover_local_models stores its list under discovered_mutex_,
 * and models returns that list from then on, or the built-in table before that. No API key is
 * involved.
 */
#include "models/providers/ollama_provider.h"

#include "common/errors.h"
#include "common/http_client.h"
#include "common/text.h"
#include "models/providers/provider_wire.h"
#include "models/providers/provider_table.h"

namespace kelvane::models::providers {
namespace {

using T = TaskType;
using M = ModelTier;

std::vector<ModelSpec> ollama_models() {
  const std::string n = "ollama";
  return {
      builtin_model(n, "llama3.3", "LLaMA 3.3 (local)", M::ULTRA, 131072, 8192, false,
                    {T::GENERAL, T::CODE, T::REASONING}, {"local", "private", "instruct"}),
      builtin_model(n, "deepseek-r1", "DeepSeek R1 (local)", M::PRO, 32768, 8192, false,
                    {T::REASONING, T::MATH, T::CODE}, {"local", "private", "reasoning", "r1"}),
      builtin_model(n, "mistral", "Mistral 7B (local)", M::BASE, 32768, 8192, false, {T::GENERAL, T::CODE},
                    {"local", "private", "instruct"}),
  };
}

// OLLAMA_HOST may be "host", "host:port" or a full address.
std::string normalise_host(std::string host) {
  if (host.find("://") == std::string::npos) host = "http://" + host;
  const auto authority = host.find("://") + 3;
  const auto slash = host.find('/', authority);
  const std::string hostport =
      host.substr(authority, slash == std::string::npos ? std::string::npos : slash - authority);
  // An IPv6 address such as "[::1]" has colons of its own, so only "]:" proves a port in the
  // bracketed form.
  const bool bracketed = hostport.starts_with("[");
  const bool has_port = bracketed ? hostport.find("]:") != std::string::npos : hostport.find(':') != std::string::npos;
  if (!has_port) host.insert(slash == std::string::npos ? host.size() : slash, ":11434");
  return host;
}

// The match is case-sensitive and finds substrings, so callers pass a lower-case haystack.
bool contains_any(const std::string& haystack, std::initializer_list<const char*> needles) {
  for (const char* n : needles) {
    if (haystack.find(n) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The key argument is accepted for the common constructor shape but ignored. Trailing slashes are
// stripped after the port is added, so that appending "/api/chat" does not produce a double slash.
OllamaProvider::OllamaProvider(std::optional<std::string> /*api_key*/, ProviderConfig config, bool allow_host_fallback)
    : BaseProvider(traits_of("ollama"), ollama_models(), std::nullopt, std::move(config), allow_host_fallback),
      api_base_(normalise_host(api_base(provider_entry("ollama").default_api_base, {"OLLAMA_HOST"}))) {
  while (api_base_.ends_with("/")) api_base_.pop_back();
}

std::vector<ModelSpec> OllamaProvider::models() const {
  // The list is copied while the lock is held, because discovery may replace it from another
  // thread. An empty discovered list still counts and hides the built-in table.
  const MutexLock lock(discovered_mutex_);
  return discovered_ ? *discovered_ : BaseProvider::models();
}

ModelSpec OllamaProvider::spec_from_local_model(const std::string& name, double size_bytes) {
  const double size_gb = size_bytes / 1000000000.0;
  ModelSpec spec;
  spec.id = name;
  spec.provider = "ollama";
  spec.display_name = name + " (local)";
  // Size in decimal gigabytes stands in for capability, with strict limits: 40000000000 bytes is
  // 40 and gives ULTRA, exactly 35 gives PRO, and exactly 10 gives BASE.
  spec.tier = size_gb > 35 ? M::ULTRA : size_gb > 10 ? M::PRO : M::BASE;
  spec.context_window = 8192;
  spec.max_output_tokens = 4096;
  spec.supports_tools = false;
  spec.strong_at = {T::GENERAL};
  spec.tags = {"local", "private"};
  const std::string lower = text::to_lower(name);
  // The name checks are independent, so one model can collect several strengths. "deepseek-r1:8b"
  // matches only "r1" and ends with GENERAL, MATH and REASONING.
  if (contains_any(lower, {"code", "coder", "wizard"})) {
    spec.strong_at.push_back(T::CODE);
    spec.tags.push_back("coding");
  }
  if (contains_any(lower, {"math", "reason", "r1"})) {
    spec.strong_at.push_back(T::MATH);
    spec.strong_at.push_back(T::REASONING);
    spec.tags.push_back("reasoning");
  }
  if (contains_any(lower, {"instruct", "chat"})) spec.tags.push_back("instruct");
  return spec;
}

// Returns nullopt when there is no usable answer, but an empty vector when the server answers with
// an empty list. discover_local_models depends on that difference.
std::optional<std::vector<ModelSpec>> OllamaProvider::installed_models(std::chrono::milliseconds timeout) const {
  HttpRequest request;
  request.url = api_base_ + provider_entry("ollama").discovery_path;
  request.timeout = timeout;
  Json listing;
  try {
    const HttpResponse response = HttpClient().send(request);
    if (response.status != 200) return std::nullopt;
    listing = Json::parse(response.body);
  } catch (const std::exception&) {
    return std::nullopt;  // not running, too slow, or an unreadable answer
  }
  // For a non-object, end() is only a placeholder; the is_object test comes first in the
  // condition, so it is never dereferenced.
  const auto entries = listing.is_object() ? listing.find("models") : listing.end();
  if (!listing.is_object() || entries == listing.end() || !entries->is_array()) return std::nullopt;

  std::vector<ModelSpec> found;
  for (const auto& entry : *entries) {
    // An entry without a string name is skipped and the rest of the list is kept.
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
    const auto size = entry.find("size");
    // An unknown size counts as 0, which puts the model in the BASE tier.
    const double bytes = (size != entry.end() && size->is_number()) ? size->get<double>() : 0.0;
    found.push_back(spec_from_local_model(entry["name"].get<std::string>(), bytes));
  }
  return found;
}

std::vector<ModelSpec> OllamaProvider::discover_local_models() {
  // The request runs before the lock is taken, so a slow server cannot hold up models() during the
  // wait.
  std::optional<std::vector<ModelSpec>> found = installed_models(std::chrono::seconds(3));
  // A failed attempt returns the built-in table and leaves any list stored earlier in place.
  if (!found) return BaseProvider::models();
  const MutexLock lock(discovered_mutex_);
  discovered_ = *found;
  return *found;
}

KelvaneResponse OllamaProvider::send(const ModelSpec& model, const std::vector<Message>& messages, int max_tokens,
                                     double temperature, std::chrono::milliseconds timeout,
                                     const std::atomic<bool>* cancel) const {
  Json wire_messages = Json::array();
  for (const auto& m : messages) wire_messages.push_back(m.to_json());
  wire::Exchange exchange;
  exchange.url = api_base_ + "/api/chat";
  exchange.headers = {{"Content-Type", "application/json"}};
  // With streaming off, the answer arrives as one JSON object, which the reading code below
  // expects. max_tokens is passed on uncapped as num_predict.
  exchange.body = Json{{"model", model.id},
                       {"messages", std::move(wire_messages)},
                       {"stream", false},
                       {"options", Json{{"num_predict", max_tokens}, {"temperature", temperature}}}};
  exchange.timeout = timeout;
  exchange.cancel = cancel;
  exchange.provider_label = "Ollama";
  exchange.status_error_label = "Ollama error";

  wire::Reply reply;
  try {
    reply = wire::perform(exchange);
  } catch (const HttpTransportError& e) {
    using Kind = HttpTransportError::Kind;
    // These two kinds mean no server was reached, so the text is replaced by start and install
    // hints while the kind is kept for callers that test it. Any other transport error is rethrown
    // unchanged.
    if (e.kind() == Kind::kRefused || e.kind() == Kind::kUnresolvable) {
      throw HttpTransportError(
          e.kind(), std::string("Ollama not running. Start it with: ollama serve\nInstall: ") + kOllamaDownloadUrl);
    }
    throw;
  }
  const wire::ReplyReader read("Ollama");
  const Json& root = read.object(reply.json, "the reply");
  const Json& message = read.object_member(root, "message");

  KelvaneResponse response;
  response.content = read.text(message, "content", /*required=*/true);
  response.model_id = model.id;
  response.provider = name();
  response.latency_ms = reply.latency_ms;
  // Ollama puts its token counts at the top level of the reply, not in a usage object.
  response.input_tokens = wire::token_count(root, "prompt_eval_count");
  response.output_tokens = wire::token_count(root, "eval_count");
  const auto done = root.find("done");
  // Only a boolean true counts as finished; a missing, false or non-boolean "done" is reported as
  // "length".
  response.finish_reason = (done != root.end() && done->is_boolean() && done->get<bool>()) ? "stop" : "length";
  return response;
}

}  // namespace kelvane::models::providers
